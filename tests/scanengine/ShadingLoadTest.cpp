// Loading stored shading on the virtual scanner: the record that fits the
// scan is read from the flash or from files, restores the front end and
// reaches the shading memory; a bad record fails and keeps the last good one.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "ScanFixture.h"
#include "ShadingRecord.h"
#include "support/SettingsFixture.h"
#include "support/TempHome.h"
#include "support/VirtualFixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 11 + (i >> 7));
  return b;
}

// The entries as the shading memory of a controller from 0x400 holds them:
// pages of 512 bytes, 504 of them (42 pixels) data, the last 8 zero.
Bytes Packed(const Bytes& entries) {
  Bytes out;
  for (size_t at = 0; at < entries.size(); at += 504) {
    const size_t n = std::min<size_t>(504, entries.size() - at);
    out.insert(out.end(), entries.begin() + long(at), entries.begin() + long(at + n));
    if (n == 504) out.insert(out.end(), 8, 0);
  }
  return out;
}

tagSHADING_HEADER Header(unsigned dpi, unsigned count, uint16_t base) {
  tagSHADING_HEADER h{};
  for (int c = 0; c < 3; ++c) {
    h.offset[c] = uint16_t(base + c);
    h.gain[c] = uint16_t(base + 0x10 + c);
  }
  h.dpi = dpi;
  h.planeLength = 1;
  h.count = count;
  return h;
}

constexpr unsigned kArea0 = 0x10000000 + 10 * 0x2000;
constexpr unsigned kArea3 = 0x10000000 + 100 * 0x2000;

class ShadingLoadTest : public VirtualBusTest {
 protected:
  void SetUp() override {
    VirtualBusTest::SetUp();
    resources_.emplace("");
    scanner = Attach(vscan::Model("default"));
    ASSERT_NO_FATAL_FAILURE(OpenFirstDevice(scan));
    ASSERT_TRUE(scan.ReadSettings(0, 24, 300, 2));
    scan.Setting(CRegistry::kProp_ShadingFile, {300, 600, 0, 0});
    scan.Setting(CRegistry::kProp_WholeLineShading, {0});
    scan.Setting(CRegistry::kProp_Slave, {0});
    scan.m_nShadingAddr[0] = int(kArea0);
    scan.m_nShadingAddr[3] = int(kArea3);
    scan.m_nSource = 0;
    scan.m_nSide = 2;
    scan.m_bFastGray = scan.m_bTrueGray = scan.m_bRearPass = false;
    scan.Hw(24, 400, 400, 100, 10);
  }
  void UseFlash(bool on) {
    scan.Setting(CRegistry::kProp_FlashRAM, {on});
    scan.Setting(CRegistry::kProp_SaveShadingToFlash, {on});
  }
  // A record of n pixels stored where the load of (source, dpi) looks.
  Bytes Store(int source, int dpi, int side, bool rear, uint16_t base, size_t pixels) {
    const Bytes entries = Pattern(pixels * 12, uint8_t(base));
    scan.m_nSide = side;
    scan.m_bRearPass = rear;
    scan.m_ShadingHeader = Header(unsigned(dpi), unsigned(pixels * 3), base);
    if (scan.FlashRAM()) {
      scan.GetShadingFlashAddrSize(&scan.m_nShadingFlashAddr, &scan.m_nShadingFlashSize, source, 24, dpi, side, rear,
                                   false);
      scan.WriteShadingDataToFlash(const_cast<uint8_t*>(entries.data()), unsigned(entries.size()));
    } else {
      EXPECT_TRUE(scan.GetShadingFileName(source, 24, dpi));
      EXPECT_TRUE(scan.SaveShadingFile(const_cast<uint8_t*>(entries.data()), unsigned(entries.size()), 1));
    }
    scan.m_bRearPass = false;
    return entries;
  }
  void ExpectFrontEnd(uint16_t base) {
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(scan.CAfe::Offset(c, false), base + c) << c;
      EXPECT_EQ(scan.ReadGain(c, false), base + 0x10 + c) << c;
    }
  }

  TempHome home;
  std::optional<settings_test::FixtureResources> resources_;
  std::shared_ptr<vscan::VirtualScanner> scanner;
  TestScan scan;
};

// 400 dpi takes the 600 record, from the flash and from a file.
TEST_F(ShadingLoadTest, OneRecordReachesTheShadingMemory) {
  for (bool flash : {true, false}) {
    SCOPED_TRACE(flash ? "flash" : "file");
    UseFlash(flash);
    scanner->SetMemory(kArea0, Bytes(Packed(Bytes(100 * 12)).size(), 0xEE));
    Store(0, 300, 2, false, 0x20, 100);
    const Bytes entries = Store(0, 600, 2, false, 0x40, 100);
    scan.m_ShadingHeader = Header(75, 3, 0);
    ASSERT_TRUE(scan.SetShadingData());
    EXPECT_EQ(scan.m_ShadingHeader.dpi, 600u);
    ExpectFrontEnd(0x40);
    EXPECT_EQ(scanner->Memory(kArea0, Packed(entries).size()), Packed(entries));
    EXPECT_FALSE(scan.m_bRearPass);
  }
}

// With the software-gamma flag a record from a file fills the software
// correction table with its entries; the controller's shading division goes
// off and nothing reaches the shading memory.
TEST_F(ShadingLoadTest, SoftGammaTakesTheEntriesIntoTheSoftwareTable) {
  UseFlash(false);
  const Bytes before(Packed(Bytes(100 * 12)).size(), 0xEE);
  scanner->SetMemory(kArea0, before);
  const Bytes entries = Store(0, 600, 2, false, 0x40, 100);
  scan.m_bSoftGamma = true;
  ASSERT_TRUE(scan.SetShadingData());
  scan.m_bSoftGamma = false;
  EXPECT_EQ(scan.m_SoftShading, entries);
  EXPECT_EQ(scan._DVDSET(true), 0);
  EXPECT_EQ(scanner->Memory(kArea0, before.size()), before);
  ExpectFrontEnd(0x40);
}

// A record that fails its check fails the load and leaves the header, the
// front end and the shading memory as the last good load left them.
TEST_F(ShadingLoadTest, BadRecordsKeepTheLastGoodOne) {
  UseFlash(true);
  const Bytes good = Store(0, 600, 2, false, 0x40, 100);
  ASSERT_TRUE(scan.SetShadingData());
  struct Case {
    const char* what;
    Bytes region;
  } cases[] = {
      {"erased", Bytes(0x10000, 0xFF)},
      {"garbage", Pattern(0x10000, 0x5A)},
  };
  for (const Case& c : cases) {
    scanner->SetFlash(0x40000, c.region);
    EXPECT_FALSE(scan.SetShadingData()) << c.what;
    EXPECT_EQ(scan.m_ShadingHeader.dpi, 600u) << c.what;
    EXPECT_EQ(scan.m_ShadingHeader.count, 300u) << c.what;
    ExpectFrontEnd(0x40);
    EXPECT_EQ(scanner->Memory(kArea0, Packed(good).size()), Packed(good)) << c.what;
  }
  // No listed resolution reaches 1200.
  scan.Hw(24, 1200, 1200, 100, 10);
  EXPECT_FALSE(scan.SetShadingData());
  // A film source has no flash region: no record, whatever the last region was.
  scan.Hw(24, 400, 400, 100, 10);
  scan.m_nSource = 1;
  EXPECT_FALSE(scan.SetShadingData());
}

// Two sides from two files: the front record to the second side's area, the
// rear one to the first; the rear-pass flag is clear before and after.
TEST_F(ShadingLoadTest, TwoSidedFilesGoToBothAreas) {
  UseFlash(false);
  scan.Setting(CRegistry::kProp_AdfDuplex, {1});
  const Bytes front = Store(4, 300, 6, false, 0x40, 60);
  const Bytes rear = Store(4, 300, 6, true, 0x60, 60);
  scan.m_nSource = 4;
  scan.m_nSide = 6;
  scan.Hw(24, 600, 600, 60, 10);  // two sides: the 300 record
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(scan.SetShadingData()) << pass;
    EXPECT_FALSE(scan.m_bRearPass);
    EXPECT_EQ(scanner->Memory(kArea3, Packed(front).size()), Packed(front));
    EXPECT_EQ(scanner->Memory(kArea0, Packed(rear).size()), Packed(rear));
    ExpectFrontEnd(0x40);  // restored from the front record only
  }
  // The rear record missing: false, the front end already restored.
  ASSERT_TRUE(scan.GetShadingFileName(4, 24, 300));
  scan.m_bRearPass = true;
  ASSERT_TRUE(scan.GetShadingFileName(4, 24, 300));
  scan.m_bRearPass = false;
  std::remove(scan.m_szShadingFile);
  EXPECT_FALSE(scan.SetShadingData());
  EXPECT_FALSE(scan.m_bRearPass);
}

// Two sides from the flash: the pair's half-sector regions share a sector,
// so writing the rear record must keep the front one; a rear record whose
// entry count differs from the front's is refused.
TEST_F(ShadingLoadTest, TwoSidedFlashRecordsShareASector) {
  UseFlash(true);
  scan.Setting(CRegistry::kProp_AdfDuplex, {1});
  const Bytes front = Store(4, 300, 6, false, 0x40, 60);
  const Bytes rear = Store(4, 300, 6, true, 0x60, 60);
  EXPECT_EQ(scan.m_nShadingFlashAddr, 0xA8000u);
  scan.m_nSource = 4;
  scan.m_nSide = 6;
  scan.Hw(24, 600, 600, 60, 10);
  ASSERT_TRUE(scan.SetShadingData());
  EXPECT_FALSE(scan.m_bRearPass);
  EXPECT_EQ(scan.m_ShadingHeader.gain[0], 0x50);
  EXPECT_EQ(scan.m_ShadingHeaderRear.gain[0], 0x70);
  EXPECT_EQ(scanner->Memory(kArea3, Packed(front).size()), Packed(front));
  EXPECT_EQ(scanner->Memory(kArea0, Packed(rear).size()), Packed(rear));
  ExpectFrontEnd(0x40);

  Store(4, 300, 6, true, 0x60, 59);
  const size_t packed = Packed(rear).size();
  scanner->SetMemory(kArea0, Bytes(packed, 0));
  EXPECT_FALSE(scan.SetShadingData());
  EXPECT_FALSE(scan.m_bRearPass);
  EXPECT_EQ(scanner->Memory(kArea0, packed), Bytes(packed, 0));
}

}  // namespace
