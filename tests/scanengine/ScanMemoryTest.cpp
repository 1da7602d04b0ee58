// The GL846's memory layout: shading blocks of 8 KiB from block 10, the
// image-buffer boundaries and the gray-channel code, read back from the
// virtual scanner's registers; layouts the block registers cannot hold are
// refused.
#include <gtest/gtest.h>

#include "EngineDevice.h"

namespace {

class ScanMemory : public EngineDeviceTest {
 protected:
  void SetUp() override {
    EngineDeviceTest::SetUp();
    Open("default");
  }
  // The flatbed record's physical dpi and width, the sensor, sides and depth.
  bool Layout(int dpi, double width, bool ccd, int side, int filter, int dramsel, bool fastGray = false) {
    ReflectionCap.Mode.XResolution[3] = unsigned(dpi);
    ReflectionCap.Mode.MaxWidth = width;
    scan.m_nSource = 0;
    scan.m_nSide = side;
    scan.m_bFastGray = fastGray;
    scan._CISSET(ccd ? 0 : 1, false);
    scan._FILTER(filter, false);
    scan.Put(0x0B, 0x07, unsigned(dramsel));
    tagIMG image{};
    image.bits = filter ? 8 : 24;
    return scan.SDRAMPreSetting(image, 0);
  }
  std::vector<int> Blocks() const {
    std::vector<int> b;
    for (int r = 0xD0; r <= 0xD5; ++r) b.push_back(scanner->Register(uint8_t(r)));
    return b;
  }
  // Register writes the device took since the last Mark().
  void Mark() { mark_ = scanner->RegisterWrites().size(); }
  size_t Written() const { return scanner->RegisterWrites().size() - mark_; }
  size_t mark_ = 0;
  std::vector<int> Boundaries() const {
    std::vector<int> b;
    for (int i = 0; i < 12; ++i) b.push_back(Pair(0xE0 + 2 * i));
    return b;
  }
};

// CCD, flatbed colour, 2400 dpi x 8.5 in: S = 40800; 40800 x 3 x 256 / 252 /
// 1024 = 121, >> 2 = 30, + 1 = 31 blocks a channel; t = 124. Memory 16384
// (DRAMSEL 4): L = (16384 - 164) / 6 = 2703, six areas from 164 that end
// within the memory.
TEST_F(ScanMemory, CcdColourOneSided) {
  ASSERT_TRUE(Layout(2400, 8.5, true, 2, 0, 4));
  EXPECT_EQ(Blocks()[0], 10);
  EXPECT_EQ(Blocks()[1], 10);
  EXPECT_EQ(Blocks()[2], 10);
  EXPECT_EQ(scan.m_nShadingAddr[0], 0x10000000 + 10 * 0x2000);
  EXPECT_EQ(scan.m_nShadingAddr[1], 0x10000000 + 41 * 0x2000);
  EXPECT_EQ(scan.m_nShadingAddr[2], 0x10000000 + 72 * 0x2000);
  EXPECT_EQ(scan.m_nShadingAddr[3], 0);
  EXPECT_EQ(scan.m_wBufferBlocks, 2703);
  EXPECT_EQ(Boundaries(),
            (std::vector<int>{164, 2866, 2867, 5569, 5570, 8272, 8273, 10975, 10976, 13678, 13679, 16381}));
  EXPECT_EQ(scanner->Register(0xF8), 0x05);
}

// Contact sensor, gray on green: three buffers a side, factor 1: 1200 dpi x
// 8.5 in gives 20 >> 2 + 1 = 6 blocks, t = 72; two areas of 8136 shared by
// the three groups.
TEST_F(ScanMemory, CisGrayOneSided) {
  ASSERT_TRUE(Layout(1200, 8.5, false, 2, 2, 4));
  EXPECT_EQ(scan.m_nShadingAddr[1], 0x10000000 + 16 * 0x2000);
  EXPECT_EQ(scan.m_nShadingAddr[2], 0x10000000 + 22 * 0x2000);
  EXPECT_EQ(scan.m_wBufferBlocks, 8136);
  const std::vector<int> group = {112, 8247, 8248, 16383};
  std::vector<int> want;
  for (int g = 0; g < 3; ++g) want.insert(want.end(), group.begin(), group.end());
  EXPECT_EQ(Boundaries(), want);
  EXPECT_EQ(scanner->Register(0xF8), 0x23);
}

// Both sides on a CCD: t = 31 x 2 x 4 = 248; rear blocks 103, 134, 165; the
// front and rear first blocks trade registers 0xD1 and 0xD4.
TEST_F(ScanMemory, CcdTwoSided) {
  ASSERT_TRUE(Layout(2400, 8.5, true, 6, 0, 4));
  EXPECT_EQ(Blocks(), (std::vector<int>{10, 103, 10, 103, 10, 103}));
  EXPECT_EQ(scan.m_nShadingAddr[3], 0x10000000 + 103 * 0x2000);
  EXPECT_EQ(scan.m_nShadingAddr[5], 0x10000000 + 165 * 0x2000);
  EXPECT_EQ(Boundaries()[0], 288);
  // Gray on green: 0xD0 takes the rear block, 0xD1 the front one.
  ASSERT_TRUE(Layout(2400, 8.5, true, 6, 2, 4));
  EXPECT_EQ(Blocks(), (std::vector<int>{103, 10, 10, 103, 10, 103}));
  // Gray on red: 0xD1 the rear block.
  ASSERT_TRUE(Layout(2400, 8.5, true, 6, 1, 4));
  EXPECT_EQ(Blocks(), (std::vector<int>{10, 103, 10, 103, 10, 103}));
  EXPECT_EQ(scanner->Register(0xF8), 0x01);
}

// A one-sided layout leaves the rear registers and addresses of an earlier
// two-sided one; FastGray keeps to the front areas.
TEST_F(ScanMemory, OneSidedKeepsTheRearAreas) {
  ASSERT_TRUE(Layout(2400, 8.5, true, 6, 0, 4));
  ASSERT_TRUE(Layout(1200, 8.5, false, 2, 0, 4));
  EXPECT_EQ(Blocks(), (std::vector<int>{10, 10, 10, 103, 10, 103}));
  EXPECT_EQ(scan.m_nShadingAddr[3], 0x10000000 + 103 * 0x2000);
  ASSERT_TRUE(Layout(1200, 8.5, false, 6, 0, 4, true));
  EXPECT_EQ(Blocks(), (std::vector<int>{10, 10, 10, 103, 10, 103}));
}

// DRAMSEL 1: 1024 units; L = (1024 - 164) / 6 = 143.
TEST_F(ScanMemory, SmallestMemory) {
  ASSERT_TRUE(Layout(2400, 8.5, true, 2, 0, 1));
  EXPECT_EQ(scan.m_wBufferBlocks, 143);
  EXPECT_EQ(Boundaries()[0], 164);
  EXPECT_EQ(Boundaries()[1], 306);
  EXPECT_EQ(Boundaries()[11], 1021);
}

// Two-sided CCD at 4800 dpi x 12 in: 86 blocks a channel; the rear blocks
// 268, 354, 440 do not fit the one-byte block registers (they would wrap to
// 12, 98, 184, over the front areas): refused, nothing written. One-sided
// the same size fits (10, 96, 182).
TEST_F(ScanMemory, BlocksPastTheRegistersRefused) {
  ASSERT_TRUE(Layout(2400, 8.5, true, 6, 0, 4));
  const auto before = Blocks();
  const auto boundaries = Boundaries();
  Mark();
  EXPECT_FALSE(Layout(4800, 12.0, true, 6, 0, 4));
  EXPECT_EQ(Written(), 0u);
  EXPECT_EQ(Blocks(), before);
  EXPECT_EQ(Boundaries(), boundaries);
  EXPECT_EQ(scan.m_nShadingAddr[3], 0x10000000 + 103 * 0x2000);
  ASSERT_TRUE(Layout(4800, 12.0, true, 2, 0, 4));
  EXPECT_EQ(scan.m_nShadingAddr[1], 0x10000000 + 96 * 0x2000);
  EXPECT_EQ(scan.m_nShadingAddr[2], 0x10000000 + 182 * 0x2000);
  // One-sided at 9600 dpi x 12 in: 172 blocks, 10 + 2 x 172 passes 255.
  EXPECT_FALSE(Layout(9600, 12.0, true, 2, 0, 4));
}

// Memory that the shading space fills, and a DRAMSEL without a size, are
// refused. CIS both sides, 4800 dpi x 17 in: 41 blocks, t = 41 x 6 x 4 = 984;
// 1024 units leave nothing after 984 + 40.
TEST_F(ScanMemory, NoRoomForImageBuffersRefused) {
  Mark();
  EXPECT_FALSE(Layout(4800, 17.0, false, 6, 0, 1));
  EXPECT_FALSE(Layout(1200, 8.5, false, 2, 0, 0));
  EXPECT_FALSE(Layout(1200, 8.5, false, 2, 0, 7));
  EXPECT_EQ(Written(), 0u);
  EXPECT_TRUE(Layout(4800, 17.0, false, 6, 0, 2));
}

// The six colour areas share the memory there is, as the two gray areas do:
// with DRAMSEL 6 (65536 units) six of (65536 - 112) / 6 = 10904 end at 65535;
// DRAMSEL 5 at 112 + 6 x 5442 - 1 = 32763; the gray areas at the memory's end.
TEST_F(ScanMemory, ImageBuffersLieInTheMemory) {
  ASSERT_TRUE(Layout(1200, 8.5, false, 2, 0, 6));
  EXPECT_EQ(scan.m_wBufferBlocks, 10904);
  EXPECT_EQ(Boundaries()[11], 65535);
  ASSERT_TRUE(Layout(1200, 8.5, false, 2, 0, 5));
  EXPECT_EQ(Boundaries()[11], 32763);
  ASSERT_TRUE(Layout(1200, 8.5, false, 2, 2, 6));
  EXPECT_EQ(Boundaries()[3], 65535);
}

// A feeder whose record gives half the sensor's resolution (two-sided
// levels at half the x dpi): the whole line's entries are one per period of
// the 1200 dpi sensor, so the areas are sized for it (unit 6, not 3), and the
// back's image from block 10 no longer runs into the front's from block 19.
TEST_F(ScanMemory, AreasHoldTheWholeLineAtTheSensorsResolution) {
  Open("gl846");
  scan.Setting(CRegistry::kProp_HwDpi, {1200});
  scan.Setting(CRegistry::kProp_SensorSpeed, {1});
  AdfCap.Mode.XResolution[3] = 600;
  AdfCap.Mode.MaxWidth = 8.5;
  scan.m_nSource = 4;
  scan.m_nSide = 6;
  scan.m_bFastGray = false;
  scan._CISSET(1, false);
  scan._FILTER(0, false);
  scan.Put(0x0B, 0x07, 4u);
  tagIMG image{};
  image.bits = 24;
  ASSERT_TRUE(scan.SDRAMPreSetting(image, 0));
  EXPECT_EQ(scan.m_nShadingAddr[1] - scan.m_nShadingAddr[0], 6 * 0x2000);
  EXPECT_EQ(scan.m_nShadingAddr[3], 0x10000000 + 28 * 0x2000);
  // The whole line of 10200 periods and 32 lead-in, 12 bytes each in pages
  // of 504: within the front's three areas.
  const int image846 = (10200 + 32) * 12 / 504 * 512 + 512;
  EXPECT_LE(scan.m_nShadingAddr[0] + image846, scan.m_nShadingAddr[3]);
}

// Below release number 0x600 the memory map is the chip's own.
TEST_F(ScanMemory, OlderChipsUntouched) {
  scan.Bcd(0x500);
  Mark();
  tagIMG image{};
  image.bits = 24;
  EXPECT_TRUE(scan.SDRAMPreSetting(image, 0));
  EXPECT_EQ(Written(), 0u);
}

}  // namespace
