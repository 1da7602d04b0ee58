// Scan parameter steps no product level reaches: the averaging switch that
// forces a divisor at low resolutions, the vertical cap of bulk reads, and
// below 0x600 the FastGray halving of the lines and the sensor gap in lines
// from AdfCaps. A GL843 CCD (0x400) at 2400 dpi, SensorSpeed 1.
#include <gtest/gtest.h>

#include "EngineDevice.h"

namespace {

using settings_test::Dict;
using settings_test::Key;
using settings_test::Str;

std::string StepsModel() {
  return settings_test::ModelPlist(
      Key("HwDpi") + Str("2400") + Key("SensorSpeed") + Str("1") + Key("UnitDpi") + Str("600") + Key("MotorDpi") +
      Str("2400, 600") + Key("DisableHWAverage") + Str("1") + Key("ScanBulk") + Str("65536, 4") + Key("AdfCaps") +
      Str("0, 0, 50, 0, 0") + Key("Reflection") +
      Dict(Key("Gray") + Dict(Key("300") + Dict("")) + Key("Color") + Dict(Key("300") + Dict(""))));
}

class ScanParamSteps : public EngineDeviceTest {
 protected:
  void SetUp() override {
    EngineDeviceTest::SetUp();
    temp_.Write(StepsModel());
    scanner = Attach(vscan::Model("gl843"));
    unsigned short vid = 0, pid = 0;
    int serial = 0;
    ASSERT_TRUE(scan.FindFirst(vid, pid, serial));
    ASSERT_TRUE(scan.OpenRegistry(vid, pid, serial, false));
    ASSERT_TRUE(scan.ReadSettings(-1, -1, -1, -1));
  }
  settings_test::TempResources temp_;
};

struct StepCase {
  const char* name;
  bool fastGray;
  int bits, xdpi, ydpi, yorg, pixels, lines;
  // Expected hardware image and gap.
  int hXdpi, hYdpi, hYorg, hPixels, hLines, gap;
};

// 150 dpi with averaging off: 150 is not above 2400 / 15 = 160, so x 160,
// pixels (1500 x 160 + 149) / 150 = 1600. Gap (int)(300 x 0.3 / 2) = 45, replaced
// by 3 x (50 x 300 / 200) = 225; FastGray halves 100 lines to 50. Bulk
// reads above the sensor's 2400 dpi take 2400: 480 lines -> 240, origin 96
// -> 48, gap 3 x (50 x 2400 / 200) = 1800; colour (24 bits) is not capped
// (gap 3 x (50 x 4800 / 200) = 3600).
TEST_F(ScanParamSteps, Table) {
  const StepCase cases[] = {
      {"averaging off at 150, FastGray", true, 8, 150, 300, 0, 1500, 100, 160, 300, 0, 1600, 50, 225},
      {"bulk cap of gray", false, 8, 150, 4800, 96, 1500, 480, 160, 2400, 48, 1600, 240, 1800},
      {"colour not capped", false, 24, 150, 4800, 96, 1500, 480, 160, 4800, 96, 1600, 480, 3600},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    scan.m_nSource = 0;
    scan.m_nSide = 2;
    scan.m_bFastGray = c.fastGray;
    scan.m_imgReq =
        tagIMG{c.bits, c.xdpi, c.ydpi, 0, c.yorg, (c.pixels * c.bits + 7) / 8, c.pixels, c.lines, 1, 0, 128};
    scan.SetScanParam();
    const tagIMG& H = scan.m_imgHw;
    EXPECT_EQ(H.xdpi, c.hXdpi);
    EXPECT_EQ(H.ydpi, c.hYdpi);
    EXPECT_EQ(H.yorg, c.hYorg);
    EXPECT_EQ(H.pixelsPerLine, c.hPixels);
    EXPECT_EQ(H.lines, c.hLines);
    EXPECT_EQ(scan.m_nDuplexGap, c.gap);
  }
}

}  // namespace
