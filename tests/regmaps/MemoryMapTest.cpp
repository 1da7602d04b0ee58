// Where each controller keeps its tables in memory, for every DPIHW, every
// memory size and every table number, read from the shadow with no device
// traffic; numbers outside the maps answer a safe address.
#include <gtest/gtest.h>

#include <climits>

#include "ChipFixture.h"

namespace {

using Row = std::array<unsigned, 8>;

// Rows by DPIHW: shading areas 0-2, motor tables, user data, gamma tables,
// image buffer (two layouts on the GL646).
const Row kGL646[4] = {
    {0x0000, 0x02A0, 0x0540, 0x0800, 0x0820, 0x0900, 0x0C00, 0x1500},
    {0x0000, 0x0550, 0x0AA0, 0x1000, 0x1020, 0x1100, 0x1400, 0x1D00},
    {0x0000, 0x0A80, 0x1500, 0x1F80, 0x1FA0, 0x2000, 0x2300, 0x2C00},
    {0, 0, 0, 0, 0, 0, 0, 0},
};
const Row kGL841[4] = {
    {0x0000, 0x02A0, 0x0540, 0x0800, 0x08A0, 0x0900, 0x0900, 0x0000},
    {0x0000, 0x0550, 0x0AA0, 0x1000, 0x10A0, 0x1100, 0x1100, 0x0000},
    {0x0000, 0x0A80, 0x1500, 0x2000, 0x20A0, 0x2100, 0x2100, 0x0000},
    {0, 0, 0, 0, 0, 0, 0, 0},
};
const unsigned kImageStart[4] = {0x840, 0x1080, 0x2100, 0x4200};
// User-data base by DRAMSEL 0-7, for DPIHW 0 and for the others.
const std::pair<unsigned, unsigned> kUserBase[8] = {
    {0xFFC0, 0xFF00},   {0xFFC0, 0xFF00},     {0x3FFC0, 0x3FF00}, {0x7FEC0, 0x7FF80},
    {0xFFFC0, 0xFFF00}, {0x1FFEC0, 0x1FFF80}, {0xFFC0, 0xFF00},   {0xFFC0, 0xFF00},
};

class MemoryMaps : public ChipTest {
 protected:
  void SetUp() override {
    ChipTest::SetUp();
    OpenAt(vscan::Chip::GL846, 0x602);
  }
  // Register 0x05 with DPIHW and the GL646 gamma layout, its other bits set to
  // show that they play no part; DRAMSEL likewise in register 0x0B.
  void Set05(int dpihw, int k = 0) { chips.m_reg[0x05] = uint8_t(dpihw << 6 | k << 4 | 0x0F); }
  void Set0B(int dramsel) { chips.m_reg[0x0B] = uint8_t(0xF8 | dramsel); }
  void TearDown() override {
    EXPECT_TRUE(Sent().empty()) << "an address needed device traffic";
    ChipTest::TearDown();
  }
};

TEST_F(MemoryMaps, StaticTablesHoldTheirWords) {
  for (int d = 0; d < 4; ++d)
    for (int w = 0; w < 8; ++w) {
      EXPECT_EQ(AllChips::Memap646()[d][w], kGL646[d][w]) << d << "," << w;
      EXPECT_EQ(AllChips::Memap841()[d][w], kGL841[d][w]) << d << "," << w;
    }
}

TEST_F(MemoryMaps, GL646AnswersFromItsRow) {
  for (int d = 0; d < 4; ++d)
    for (int k = 0; k < 4; ++k) {
      SCOPED_TRACE(testing::Message() << "DPIHW " << d << " k " << k);
      Set05(d, k);
      const Row& m = kGL646[d];
      for (int n = 0; n < 5; ++n) EXPECT_EQ(chips.CGL646::MotorAddr(n), m[3] + 16 * n);
      for (int n = 0; n < 3; ++n) EXPECT_EQ(chips.CGL646::UserAddr(n), m[4] + n);
      for (int n = 0; n < 3; ++n) EXPECT_EQ(chips.CGL646::GammaAddr(n), m[5] + n * (0x100 + 0x300 * k));
      for (int n = 0; n < 8; ++n) EXPECT_EQ(chips.CGL646::ShadingAddr(n), m[n]);
      // Layouts 2 and 3 have no word of their own: the start of layout 1.
      EXPECT_EQ(chips.CGL646::ImageAddr(), k == 0 ? m[6] : m[7]);
    }
  // The row's own examples.
  Set05(1, 1);
  EXPECT_EQ(chips.CGL646::ImageAddr(), 0x1D00u);
  Set05(1, 0);
  EXPECT_EQ(chips.CGL646::ImageAddr(), 0x1400u);
  Set05(0, 1);
  EXPECT_EQ(chips.CGL646::GammaAddr(2), 0x1100);
  Set05(0, 0);
  EXPECT_EQ(chips.CGL646::GammaAddr(2), 0x0B00);
}

TEST_F(MemoryMaps, GL841AnswersFromItsRow) {
  for (int d = 0; d < 4; ++d) {
    SCOPED_TRACE(testing::Message() << "DPIHW " << d);
    Set05(d, 3);
    const Row& m = kGL841[d];
    for (int n = 0; n < 5; ++n) EXPECT_EQ(chips.CGL841::MotorAddr(n), m[3] + 32 * n);
    for (int n = 0; n < 3; ++n) EXPECT_EQ(chips.CGL841::UserAddr(n), m[4] + n);
    for (int n = -1; n < 4; ++n) EXPECT_EQ(chips.CGL841::GammaAddr(n), 0u);
    for (int n = 0; n < 8; ++n) EXPECT_EQ(chips.CGL841::ShadingAddr(n), m[n]);
    EXPECT_EQ(chips.CGL841::ImageAddr(), m[6]);
  }
  Set05(2);
  EXPECT_EQ(chips.CGL841::MotorAddr(3), 0x2060);
  EXPECT_EQ(chips.CGL841::UserAddr(1), 0x20A1u);
}

// Sixteen-bit answers wrap; a shading area outside the row is area 0's start.
TEST_F(MemoryMaps, GL646AndGL841OutsideTheirRows) {
  Set05(2, 1);
  EXPECT_EQ(chips.CGL646::MotorAddr(0x1000), (0x1F80 + 0x10000) & 0xFFFF);
  EXPECT_EQ(chips.CGL646::GammaAddr(64), (0x2000 + 64 * 0x400) & 0xFFFF);
  EXPECT_EQ(chips.CGL841::MotorAddr(-1), 0x2000 - 32);
  for (int n : {8, 9, 31, 32, 1000, -1, INT_MIN, INT_MAX}) {
    EXPECT_EQ(chips.CGL646::ShadingAddr(n), 0) << n;
    EXPECT_EQ(chips.CGL841::ShadingAddr(n), 0) << n;
  }
  Set05(3, 3);
  EXPECT_EQ(chips.CGL646::ImageAddr(), 0u);
  EXPECT_EQ(chips.CGL646::ShadingAddr(8), 0);
}

TEST_F(MemoryMaps, GL843FamilyAnswersByDpihwAndDramsel) {
  for (int s = 0; s < 8; ++s)
    for (int d = 0; d < 4; ++d) {
      SCOPED_TRACE(testing::Message() << "DRAMSEL " << s << " DPIHW " << d);
      Set05(d, 3);
      Set0B(s);
      const unsigned base = d == 0 ? kUserBase[s].first : kUserBase[s].second;
      for (int n = 0; n < 3; ++n) {
        EXPECT_EQ(chips.CGL843::UserAddr(n), base + n);
        EXPECT_EQ(chips.CGL843Ex::UserAddr(n), base + n);
        EXPECT_EQ(chips.CGL846::UserAddr(n), base + n);
        EXPECT_EQ(chips.CGL848::UserAddr(n), base + n);
      }
      EXPECT_EQ(chips.CGL843::ImageAddr(), kImageStart[d]);
      EXPECT_EQ(chips.CGL843Ex::ImageAddr(), kImageStart[d]);
      EXPECT_EQ(chips.CGL846::ImageAddr(), kImageStart[d]);
      EXPECT_EQ(chips.CGL848::ImageAddr(), kImageStart[d]);
      for (int n = -1; n < 6; ++n) {
        EXPECT_EQ(chips.CGL843::MotorAddr(n), 0);
        EXPECT_EQ(chips.CGL843Ex::MotorAddr(n), 0);
        EXPECT_EQ(chips.CGL843::GammaAddr(n), 0u);
        EXPECT_EQ(chips.CGL843Ex::GammaAddr(n), 0u);
        EXPECT_EQ(chips.CGL843::ShadingAddr(n), 0);
        EXPECT_EQ(chips.CGL843Ex::ShadingAddr(n), 0);
        EXPECT_EQ(chips.CGL846::ShadingAddr(n), 0u);
      }
    }
  Set0B(3);
  Set05(0);
  EXPECT_EQ(chips.CGL843::UserAddr(1), 0x7FEC1u);
  Set05(2);
  EXPECT_EQ(chips.CGL843::UserAddr(1), 0x7FF81u);
}

TEST_F(MemoryMaps, GL846AndGL848MotorAndGammaTables) {
  for (int n = 0; n < 5; ++n) EXPECT_EQ(chips.CGL846::MotorAddr(n), 0x10000000u + 0x4000u * n);
  for (int n = 1; n < 6; ++n) EXPECT_EQ(chips.CGL848::MotorAddr(n), 0x10000000u + 0x4000u * (n - 1));
  EXPECT_EQ(chips.CGL846::MotorAddr(4), 0x10010000u);
  const std::pair<int, unsigned> gamma[] = {{0, 0x1000000}, {1, 0x1000200},  {2, 0x1000400},
                                            {3, 0x1000000}, {-1, 0x1000000}, {INT_MAX, 0x1000000}};
  for (auto [n, addr] : gamma) {
    EXPECT_EQ(chips.CGL846::GammaAddr(n), addr) << n;
    EXPECT_EQ(chips.CGL848::GammaAddr(n), addr) << n;
  }
}

}  // namespace

namespace {

// The device keeps user record 1 where the maps put it: a record written at
// the map's address is the device's record 1, for every DPIHW and DRAMSEL.
class DeviceUserRecords : public ChipTest {};

TEST_F(DeviceUserRecords, LieWhereTheMapsPutThem) {
  struct Case {
    vscan::Chip chip;
    uint16_t bcd;
    const Row* rows;  // GL646 and GL841: the memory map; else the user bases
  };
  const Case cases[] = {{vscan::Chip::GL646, 0x101, kGL646},
                        {vscan::Chip::GL841, 0x302, kGL841},
                        {vscan::Chip::GL843, 0x400, nullptr},
                        {vscan::Chip::GL843Ex, 0x500, nullptr},
                        {vscan::Chip::GL846, 0x600, nullptr}};
  for (const Case& c : cases) {
    OpenAt(c.chip, c.bcd);
    for (int s = 0; s < (c.rows ? 1 : 8); ++s)
      for (int d = 0; d < 4; ++d) {
        SCOPED_TRACE(testing::Message() << "chip " << int(c.chip) << " DRAMSEL " << s << " DPIHW " << d);
        scanner->SetRegister(0x05, uint8_t(d << 6));
        scanner->SetRegister(0x0B, uint8_t(s));
        const unsigned address = 1 + (c.rows ? c.rows[d][4] : d == 0 ? kUserBase[s].first : kUserBase[s].second);
        std::vector<uint8_t> record(32);
        for (size_t i = 0; i < record.size(); ++i) record[i] = uint8_t(i * 7 + s * 16 + d + 1);
        unsigned len = unsigned(record.size());
        ASSERT_TRUE(chips.WriteData(address, record.data(), len));
        EXPECT_EQ(scanner->UserRecord(1), record);
      }
  }
}

}  // namespace
