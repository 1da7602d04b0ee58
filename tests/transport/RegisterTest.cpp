// The register shadows and their dirty lists.
#include <gtest/gtest.h>

#include <vector>

#include "Register.h"

namespace {

// Drives the register shadows and their dirty lists with no device behind them. Tests set values
// in m_reg and m_afe, mark them through SetLink, SetLinks or SetRegs, and use Records to see the
// bytes a flush would carry. A controller record is two bytes, address then value; a front-end
// record takes six.
class Shadow : public CRegister {
 public:
  using CRegister::m_afe;
  using CRegister::m_reg;
  std::vector<unsigned char> Records(bool afe, unsigned room = 1024) {
    std::vector<unsigned char> buf(room);
    // len goes in as the room and comes back as the bytes filled, so an empty list gives an empty
    // vector.
    unsigned len = room;
    GetAddrData(buf.data(), len, afe);
    buf.resize(len);
    return buf;
  }
};

using Bytes = std::vector<unsigned char>;

TEST(Shadow, StartsZeroWithEmptyLists) {
  Shadow s;
  for (int r = 0; r < MAXREGS; ++r) EXPECT_EQ(s.GetRegs(static_cast<unsigned char>(r), 1), 0u);
  for (int a = 0; a < MAXAFEREGS; ++a) EXPECT_EQ(s.m_afe[a], 0);
  EXPECT_TRUE(s.Records(false).empty());
  EXPECT_TRUE(s.Records(true).empty());
}

TEST(Shadow, MarkingKeepsTheOrderOfFirstMarking) {
  Shadow s;
  s.m_reg[0x38] = 0xAA;
  s.m_reg[0x10] = 0xBB;
  s.SetLink(0x38, false);
  s.SetLink(0x10, false);
  s.SetLink(0x38, false);
  EXPECT_EQ(s.Records(false), (Bytes{0x38, 0xAA, 0x10, 0xBB}));
  EXPECT_EQ(s.Records(false), (Bytes{0x38, 0xAA, 0x10, 0xBB}));  // reading leaves the list
}

TEST(Shadow, UnmarkingKeepsTheRestInOrder) {
  struct Case {
    unsigned char removed;
    Bytes left;
  } cases[] = {
      {1, {2, 0, 3, 0, 4, 0}},  // head
      {4, {1, 0, 2, 0, 3, 0}},  // tail
      {2, {1, 0, 3, 0, 4, 0}},  // middle
      {9, {1, 0, 2, 0, 3, 0, 4, 0}},  // not on the list
  };
  for (const Case& c : cases) {
    Shadow s;
    for (unsigned char r : {1, 2, 3, 4}) s.SetLink(r, false);
    s.ClearLink(c.removed, false);
    EXPECT_EQ(s.Records(false), c.left) << int(c.removed);
    s.SetLink(c.removed, false);  // comes back at the tail
    // The last pair starts two bytes before the end, so this is the address of the newest record.
    EXPECT_EQ(s.Records(false).end()[-2], c.removed);
  }
}

TEST(Shadow, BatchRecordsAreWholeWithinTheRoom) {
  Shadow s;
  for (unsigned char r : {5, 6, 7}) s.SetLink(r, false);
  // Three pairs need 6 bytes; a room of 5 takes two whole pairs and leaves the third out.
  EXPECT_EQ(s.Records(false, 5).size(), 4u);
  s.m_afe[0x28] = 0x01A5;
  s.SetLink(0x28, true);
  EXPECT_EQ(s.Records(true, 5).size(), 0u);
  // The front-end address goes to 0x51, the high byte of 0x01A5 to 0x3A and the low byte to 0x3B.
  EXPECT_EQ(s.Records(true), (Bytes{0x51, 0x28, 0x3A, 0x01, 0x3B, 0xA5}));
}

TEST(Shadow, MultiByteValuesAreBigEndianAndMarkedInOrder) {
  Shadow s;
  s.SetRegs(0x38, 0x1234, 2);
  EXPECT_EQ(s.m_reg[0x38], 0x12);
  EXPECT_EQ(s.m_reg[0x39], 0x34);
  EXPECT_EQ(s.GetRegs(0x38, 2), 0x1234u);
  s.SetRegs(0x3D, 0xABCDEF, 3);
  EXPECT_EQ(s.m_reg[0x3D], 0xAB);
  EXPECT_EQ(s.m_reg[0x3F], 0xEF);
  EXPECT_EQ(s.GetRegs(0x3D, 3), 0xABCDEFu);
  EXPECT_EQ(s.Records(false), (Bytes{0x38, 0x12, 0x39, 0x34, 0x3D, 0xAB, 0x3E, 0xCD, 0x3F, 0xEF}));
  EXPECT_EQ(s.GetRegs(0x38, 0), 0u);
  EXPECT_EQ(s.GetRegs(0x38, -1), 0u);
}

TEST(Shadow, EndianHelpers) {
  unsigned char b[4] = {0x01, 0x02, 0x03, 0x04};
  // The count limits the conversion to the first three bytes; 0x04 plays no part.
  EXPECT_EQ(CRegister::Big2LittleEndian(b, 3), 0x010203u);
  CRegister::Little2BigEndian(b, 0xA1B2, 2);
  EXPECT_EQ(b[0], 0xA1);
  EXPECT_EQ(b[1], 0xB2);
}

// Register 255 and front-end registers past 47 do not exist: marking them is
// refused instead of corrupting the lists.
TEST(Shadow, RegistersOutsideTheShadowsAreRefused) {
  Shadow s;
  s.SetLink(0x10, false);
  s.SetLink(0xFF, false);
  // The address is one byte wide, so the third step, 0xFE + 2, wraps to 0x00.
  s.SetLinks(0xFE, 3, false);  // 0xFE, 0xFF (refused), 0x00
  EXPECT_EQ(s.Records(false), (Bytes{0x10, 0, 0xFE, 0, 0x00, 0}));
  s.SetRegs(0xFE, 0xA1B2, 2);  // only 0xFE exists
  EXPECT_EQ(s.m_reg[0xFE], 0xA1);
  // The missing low register reads as zero, giving 0xA1 << 8.
  EXPECT_EQ(s.GetRegs(0xFE, 2), 0xA100u);
  s.SetLink(48, true);
  s.SetAfe(200, 0x1234);
  EXPECT_TRUE(s.Records(true).empty());
}

}  // namespace
