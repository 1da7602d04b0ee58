// Scan parameters on the other arrangements (CCD on the GL843, contact
// sensor with line-rate colour on the GL841, a two-sided feeder on the
// GL846), the calibration request, the gray channel, the contact sensor's
// lamps, the mirror buffer and the display; the object's defaults.
#include <gtest/gtest.h>

#include "Api.h"
#include "EngineDevice.h"
#include "support/ApiFixture.h"

namespace {

class ScanSetup : public EngineDeviceTest {
 protected:
  void Request(int source, int side, int bits, int dpi, int xorg, int pixels, int lines) {
    scan.m_nSource = source;
    scan.m_nSide = side;
    scan.m_imgReq = tagIMG{bits, dpi, dpi, xorg, 0, (pixels * bits + 7) / 8, pixels, lines, 1, 0, 128};
  }
};

// GL843: a window under 512 pixels is widened to 512 and the pad noted; a
// 511-pixel window becomes 512 by the odd rounding, without pad. 600 dpi on
// the 2400 dpi sensor: divisor 4.
TEST_F(ScanSetup, Gl843PadsNarrowWindows) {
  Open("gl843", "engine-ccd");
  Request(0, 2, 24, 600, 0, 300, 100);
  ASSERT_TRUE(scan.SetScanParam());
  EXPECT_EQ(scan.m_imgHw.xdpi, 600);
  EXPECT_EQ(scan.m_imgHw.pixelsPerLine, 512);
  EXPECT_EQ(scan.m_nPadPixels, 212);
  EXPECT_EQ(scan.m_imgHw.bytesPerLine, 1536);
  Request(0, 2, 24, 600, 0, 511, 100);
  ASSERT_TRUE(scan.SetScanParam());
  EXPECT_EQ(scan.m_imgHw.pixelsPerLine, 512);
  EXPECT_EQ(scan.m_nPadPixels, 0);
}

// The CCD's rows from its settings: 32 sensor lines at 2400 dpi are 8 and 16
// lines at 600 dpi; the ring holds the 17 lines and two batches of 64 of the
// whole-scan transfer's 512-pixel lines, in whole batches: 192 lines.
TEST_F(ScanSetup, CcdRingFromTheSettings) {
  Open("gl843", "engine-ccd");
  Request(0, 2, 24, 600, 0, 300, 100);
  ASSERT_TRUE(scan.SetScanParam());
  ASSERT_TRUE(scan.SetScanBuf());
  EXPECT_EQ(scan.m_nStagger, 0);
  EXPECT_EQ(scan.m_nDiscardLines, 17);
  EXPECT_EQ(scan.WholeScanBatch(), 64);
  EXPECT_EQ(scan.m_nRingLines, 192);
  EXPECT_EQ(scan.m_pLine[1] - scan.m_pRing, 8 * 1536 + 1);
  EXPECT_EQ(scan.m_pLine[2] - scan.m_pRing, 16 * 1536 + 2);
}

// GL841 contact sensor: colour in three planes; below 0x600 the sensor gap
// is in lines: 300 x 0.3 / 2 = 45.
TEST_F(ScanSetup, LineRateContactSensor) {
  Open("gl841", "engine-cis-linerate");
  Request(0, 2, 24, 300, 0, 1000, 100);
  ASSERT_TRUE(scan.SetScanParam());
  EXPECT_EQ(scan.m_nDuplexGap, 45);
  EXPECT_TRUE(scan.IsLineRate());
  ASSERT_TRUE(scan.SetScanBuf());
  EXPECT_EQ(scan.m_nPixelStep, 1);
  EXPECT_EQ(scan.m_pLine[1] - scan.m_pRing, 1000);
  EXPECT_EQ(scan.m_pLine[2] - scan.m_pRing, 2000);
  EXPECT_EQ(scan.m_nDiscardLines, 1);
  EXPECT_TRUE(scanner->Lamp(0).on);
}

// Both sides of the feeder: the level of half the x dpi (ADF, Duplex, 150),
// CCDLMT 5, the rear shading areas (unit 6 at the sensor's 1200 dpi x 8.5 in,
// which the whole line's entries take though the feeder's record says 600;
// six buffers a side), the gap 3 x (50 x 1200 / 100) / 2 = 900 motor steps,
// no controller averaging; then two rings.
TEST_F(ScanSetup, TwoSidedFeeder) {
  Open("gl846", "engine-feeder");
  Request(4, 6, 24, 300, 0, 2000, 100);
  ASSERT_TRUE(scan.SetScanParam());
  EXPECT_EQ(scan.m_nLevelDpi, 150);
  EXPECT_EQ(scan.m_imgHw.xdpi, 300);
  EXPECT_EQ(DevField("CCDLMT"), 5);
  // Controller averaging off, queued for the scan start.
  EXPECT_EQ(scan.m_reg[0x03] >> 6 & 1, 0);
  EXPECT_TRUE(scan.IsLinked(0x03, false));
  EXPECT_EQ(scan.m_nDuplexGap, 900);
  std::vector<int> blocks;
  for (int r = 0xD0; r <= 0xD5; ++r) blocks.push_back(scanner->Register(uint8_t(r)));
  EXPECT_EQ(blocks, (std::vector<int>{10, 28, 10, 28, 10, 28}));
  EXPECT_EQ(scan.m_nShadingAddr[5], 0x10000000 + 40 * 0x2000);
  ASSERT_TRUE(scan.SetDuplexScanBuf());
  EXPECT_EQ(scan.m_nTotalLines, 102);  // 100 + 1, made even
  // Two whole-scan batches of 64 lines (1 MB of 6000-byte lines is more).
  EXPECT_EQ(scan.WholeScanBatch(), 64);
  EXPECT_EQ(scan.m_nRingLines, 128);
}

// Both sides at 600 dpi, the pairs at 1200 lines an inch: the controller's
// line count adds the sensor gap twice and the scan task's lines add it once,
// as the scan parameters count it from release 0x600, in the feeder motor's
// steps (3 x (50 x steps an inch / 100) / 2), whatever the lines the gap
// spans at the scan's resolution.
TEST_F(ScanSetup, TwoSidedLineCountsAddTheGapInMotorSteps) {
  struct Case {
    const char* fixture;
    int gap;
  } cases[] = {{"engine-feeder", 900}, {"engine-feeder-steps600", 450}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    Open("gl846", c.fixture);
    Request(4, 6, 8, 1200, 0, 2000, 100);
    ASSERT_TRUE(scan.SetScanParam());
    ASSERT_EQ(scan.m_imgHw.ydpi, 1200);
    EXPECT_EQ(scan.m_nDuplexGap, c.gap);
    ASSERT_TRUE(scan.StartScan1());
    ASSERT_TRUE(scan.WriteAllReg());
    EXPECT_EQ(scan.m_nTotalLines, 102);  // 100 + 1, made even
    EXPECT_EQ(DevField("LINCNT"), 102 + scan.LineAdd() + 2 * c.gap);
    int task = 102 + scan.LineAdd() + c.gap;
    EXPECT_EQ(scan.TaskLines(), task + task % 2);
  }
}

// Both sides with bulk units or the compressed stream: the scan task's
// paths for them fill the one-sided ring only, so the start refuses them
// before it writes anything; one side with bulk units is served.
TEST_F(ScanSetup, TwoSidedBulkOrCompressedRefused) {
  for (const char* how : {"bulk units", "compressed stream"}) {
    SCOPED_TRACE(how);
    Open("gl846", "engine-feeder");
    Request(4, 6, 24, 300, 0, 2000, 100);
    ASSERT_TRUE(scan.SetScanParam());
    if (how[0] == 'b')
      scan.Setting(CRegistry::kProp_ScanBulk, {65536, 4});
    else
      scan.Put(0x01, 0x08, 1);  // COMPENB
    scanner->ClearLog();
    EXPECT_FALSE(scan.StartScan1());
    EXPECT_TRUE(scanner->Requests().empty()) << "nothing sent";
    EXPECT_EQ(scan.m_pRingFront, nullptr);
    EXPECT_FALSE(scan.StartScan2(1));
    EXPECT_FALSE(scan.Scanning());
  }
  Request(4, 2, 24, 300, 0, 2000, 100);
  ASSERT_TRUE(scan.SetScanParam());
  scan.Setting(CRegistry::kProp_ScanBulk, {65536, 4});
  EXPECT_TRUE(scan.ReadPathServesSides());
}

// One side of the feeder with the front mirrored: the window moves to its
// mirror place on the 5100-unit page: 300 x 5100 / 600 - (100 + 1000) = 1450;
// a window past the page's width ends at 0.
TEST_F(ScanSetup, MirroredFeederWindow) {
  Open("gl846", "engine-feeder");
  Request(4, 2, 24, 300, 100, 1000, 10);
  ASSERT_TRUE(scan.SetScanParam());
  EXPECT_EQ(scan.m_imgReq.xorg, 1450);
  EXPECT_EQ(scan.m_imgHw.xorg, 1450);
  EXPECT_EQ(scan.m_imgHw.pixelsPerLine, 1000);
  Request(4, 2, 24, 300, 2000, 1000, 10);
  ASSERT_TRUE(scan.SetScanParam());
  EXPECT_EQ(scan.m_imgReq.xorg, 0);
}

// The calibration request: the flatbed's width (8.5 in -> 85 tenths), one
// line, the layout copies, the shading header: 3 x (5100 x 300 / 600)
// entries, one plane on the GL846 and three planes on the line-rate GL841.
TEST_F(ScanSetup, ShadingRequest) {
  Open("default");
  ReflectionCap.Mode.XResolution[3] = 1200;
  CScan::SHADING s{0, 24, 300, 0};
  EXPECT_TRUE(scan.SetShadingParam(&s));
  EXPECT_EQ(scan.m_imgReq.pixelsPerLine, 2550);
  EXPECT_EQ(scan.m_imgReq.bytesPerLine, 7650);
  EXPECT_EQ(scan.m_imgReq.lines, 1);
  EXPECT_EQ(scan.m_imgReq.brightness, 128);
  EXPECT_EQ(scan.m_imgHw.xdpi, 300);
  EXPECT_EQ(scan.m_AreaPage[1], 420);
  EXPECT_EQ(scan.m_AreaPage[2], 5100);
  EXPECT_EQ(scan.m_AreaShading[1], 120);
  EXPECT_EQ(scan.m_ShadingHeader.dpi, 300u);
  EXPECT_EQ(scan.m_ShadingHeader.count, 7650u);
  EXPECT_EQ(scan.m_ShadingHeader.planeLength, 1u);

  Open("gl841", "engine-cis-linerate");
  CScan::SHADING g{0, 8, 600, 0};
  EXPECT_TRUE(scan.SetShadingParam(&g));
  EXPECT_EQ(scan.m_imgReq.pixelsPerLine, 5100);
  EXPECT_EQ(scan.m_ShadingHeader.count, 3u * 5100u);
  EXPECT_EQ(scan.m_ShadingHeader.planeLength, 5100u);
}

// The gray channel by sensor, TrueGray and the request.
TEST(GrayOutputFilter, Table) {
  struct Case {
    bool cis;
    int trueGray, mode, channel, xdpi, bits, before, after;
  } cases[] = {
      {false, 0, 2, 1, 300, 24, 0, 0},   // colour: unchanged
      {false, 0, 1, 4, 300, 8, 3, 3},    // no such channel: unchanged
      {false, 0, 1, 3, 300, 8, 0, 3},    // blue asked
      {true, 0, 1, 0, 300, 8, 0, 2},     // contact sensor, automatic: green
      {false, 0, 1, 0, 300, 8, 0, 2},    // no true gray: green
      {false, 1, 1, 0, 600, 8, 0, 1},    // true gray above 300 dpi: red
      {false, 1, 1, 0, 300, 16, 0, 2},   // true gray at 300 dpi: green
      {false, 1, 1, 0, 300, 24, 3, 3},   // true gray, colour bits: unchanged
      {false, 1, 1, 0, 1200, 8, 0, 2},   // true gray above 600 dpi: green
      {false, 0, 0, 1, 300, 1, 0, 1},    // line art, red asked
  };
  for (const Case& c : cases) {
    TestScan s;
    s.Bcd(0x602);
    s._CISSET(c.cis ? 1 : 0, false);
    s.Setting(CRegistry::kProp_TrueGray, {c.trueGray});
    s.m_imgReq.xdpi = c.xdpi;
    s.m_imgReq.bits = c.bits;
    s.m_nGrayChannel = c.before;
    s.SetGrayOutputFilter(c.mode, c.channel);
    EXPECT_EQ(s.m_nGrayChannel, c.after) << c.cis << " " << c.trueGray << " " << c.channel << " " << c.xdpi;
  }
}

// The contact sensor's lamps for a gray channel, on the device.
TEST_F(ScanSetup, ContactSensorLamps) {
  Open("default");
  ASSERT_TRUE(scan.CisLampControl(0, true));
  EXPECT_EQ(DevField("XPASEL"), 1);
  EXPECT_EQ(DevField("LAMPPWR"), 1);
  EXPECT_EQ(DevField("GPO28"), 0);
  ASSERT_TRUE(scan.CisLampControl(3, true));
  EXPECT_EQ(DevField("LAMPPWR"), 0);
  EXPECT_EQ(DevField("GPO28"), 1);
  ASSERT_TRUE(scan.CisLampControl(1, true));  // the lamp used last
  EXPECT_EQ(DevField("XPASEL"), 1);
  EXPECT_EQ(DevField("LAMPPWR"), 1);
  EXPECT_EQ(DevField("GPO28"), 0);
  ASSERT_TRUE(scan.CisLampControl(2, false));
  EXPECT_EQ(DevField("LAMPPWR"), 0);
  EXPECT_EQ(DevField("GPO28"), 0);
}

// The adapter lamp through its register triple: on sets the value's bits
// under the mask, off their complement; the other bits stay.
TEST_F(ScanSetup, AdapterLamp) {
  Open("default");
  EXPECT_TRUE(scan.CisTaLamp(true));  // no triple: nothing to do
  scan.Setting(CRegistry::kProp_CisTALampMask, {0x6C, 0x0C, 0x04});
  scanner->SetRegister(0x6C, 0xF3);
  ASSERT_TRUE(scan.CisTaLamp(true));
  EXPECT_EQ(scanner->Register(0x6C), 0xF7);
  ASSERT_TRUE(scan.CisTaLamp(false));
  EXPECT_EQ(scanner->Register(0x6C), 0xFB);
  EXPECT_EQ(DevField("LAMPPWR"), 0);
  // The register cannot be read: it is not written.
  scanner->FailRequestsAfter(1, 8);
  EXPECT_FALSE(scan.CisTaLamp(true));
  EXPECT_EQ(scanner->Register(0x6C), 0xFB);
}

TEST_F(ScanSetup, MirrorBuffer) {
  Open("default");
  scan.Hw(24, 300, 300, 3, 1);
  ASSERT_TRUE(scan.OpenMirrorBuf());
  unsigned char line[9] = {};
  unsigned char* buf = scan.SetMirrorBuf(line);
  ASSERT_EQ(buf, scan.m_pMirrorBuf);
  for (int i = 0; i < 9; ++i) buf[i] = uint8_t(i + 1);
  scan.MirrorImage();
  const unsigned char want[9] = {7, 8, 9, 4, 5, 6, 1, 2, 3};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(line[i], want[i]);
  EXPECT_TRUE(scan.CloseMirrorBuf());
  EXPECT_EQ(scan.m_pMirrorBuf, nullptr);
}

// The display shows the button count through the driver object's panel
// lines, sent with the set-up's register batch.
class ScanDisplay : public ApiDeviceTest {};

TEST_F(ScanDisplay, ShowsTheCount) {
  Open();
  g_Button_UpDown_Count = 3;
  drv->m_imgReq = tagIMG{24, 300, 300, 0, 0, 30, 10, 10, 1, 0, 128};
  const bool ok = drv->SetScanParam();
  ASSERT_TRUE(ok);
  EXPECT_EQ(scanner->SevenSegmentDigit(), '3');
}

TEST(ScanObject, Defaults) {
  TestScan s;
  EXPECT_EQ(s.m_nScanStatus, 0);
  EXPECT_EQ(s.m_nPollDelay, 500);
  EXPECT_FALSE(s.Scanning());
  EXPECT_FALSE(s.IsScanThreadActive());
  EXPECT_FALSE(s.CalibrationStatus());
  EXPECT_EQ(s.m_pRing, nullptr);
  EXPECT_EQ(s.m_pRingFront, nullptr);
  EXPECT_EQ(s.m_pRingBack, nullptr);
  EXPECT_EQ(s.m_pMirrorBuf, nullptr);
  EXPECT_EQ(s.m_semFree, nullptr);
  EXPECT_EQ(s.m_hScanTask, nullptr);
  EXPECT_EQ(s.m_nGrayChannel, 0);
  s.PrefetchScanning(true);
  s.AutoAdfScanning(true);
  EXPECT_FALSE(s.IsPrefetchScanning(1));
  EXPECT_FALSE(s.IsAutoAdfScanning(0xFFFFFFFF));
  EXPECT_FALSE(s.InterruptOccupy(1));
  EXPECT_FALSE(s.InterruptRelease());
  s.CalibrationStatus(true);
  EXPECT_TRUE(s.CalibrationStatus());
  s.Scanning(true);
  EXPECT_TRUE(s.Scanning());
  EXPECT_EQ(s.abs(-7), 7);
  EXPECT_EQ(s.abs(7), 7);
  unsigned char a = 1, b = 2;
  unsigned char *pa = &a, *pb = &b;
  s.Xchg(pa, pb);
  EXPECT_EQ(*pa, 2);
  EXPECT_EQ(*pb, 1);
  EXPECT_FALSE(s.IsShadingDataExist());
  EXPECT_EQ(s.CreateOpenFile(nullptr, 0), 0);
  EXPECT_TRUE(s.AfePreset());
  EXPECT_TRUE(s.GetLayout());
}

}  // namespace

namespace {

using settings_test::Data;
using settings_test::Dict;
using settings_test::Key;
using settings_test::Str;

// A GL846 contact-sensor model without SensorSpeed and UnitDpi, with a busy
// line on 0x6C bit 0, a mirrored feeder and one 300 dpi colour level.
std::string ZeroSettingsModel() {
  return settings_test::ModelPlist(
      Key("0") + Data({0x01, 0x80, 0x04, 0x00, 0x05, 0x40, 0x0B, 0x6C}) + Key("HwDpi") + Str("1200") +
      Key("SensorSpeed") + Str("0") + Key("UnitDpi") + Str("0") + Key("MotorDpi") + Str("1200, 600") +
      Key("SystemClock") + Str("48") + Key("DeviceBusyReg") + Str("0x6C, 0x01") + Key("AdfHorizontalMirror") +
      Str("1") + Key("AreaPage") + Str("0, 420, 5100, 7020, 1") +
      Key("Reflection") + Dict(Key("Color") + Dict(Key("300") + Dict(Key("2C") + Data({0x01, 0x2C})))) +
      Key("ADF") + Dict(Key("Color") + Dict(Key("300") + Dict(Key("2C") + Data({0x01, 0x2C})))));
}

class ZeroSettings : public EngineDeviceTest {
 protected:
  void SetUp() override {
    EngineDeviceTest::SetUp();
    temp_.Write(ZeroSettingsModel());
    scanner = Attach(vscan::Model("default"));
    unsigned short vid = 0, pid = 0;
    int serial = 0;
    ASSERT_TRUE(scan.FindFirst(vid, pid, serial));
    ASSERT_TRUE(scan.OpenRegistry(vid, pid, serial, false));
    ASSERT_TRUE(scan.ReadSettings(-1, -1, -1, -1));
  }
  settings_test::TempResources temp_;
};

// No SensorSpeed counts as 1: 300 dpi on the 1200 dpi sensor is divisor 4.
// The busy line is cleared on the device.
TEST_F(ZeroSettings, SensorSpeedZeroCountsAsOne) {
  scanner->SetRegister(0x6C, 0x03);
  scan.m_nSource = 0;
  scan.m_nSide = 2;
  scan.m_imgReq = tagIMG{24, 300, 300, 40, 0, 3000, 1000, 10, 1, 0, 128};
  ASSERT_TRUE(scan.SetScanParam());
  EXPECT_EQ(scan.m_imgHw.xdpi, 300);
  EXPECT_EQ(scan.m_imgHw.pixelsPerLine, 1000);
  EXPECT_EQ(scanner->Register(0x6C), 0x02);
}

// Without UnitDpi the mirror place of a feeder window is unknown: the window
// stays where it was asked; the calibration request has no entries.
TEST_F(ZeroSettings, UnitDpiZeroKeepsTheWindow) {
  scan.m_nSource = 4;
  scan.m_nSide = 2;
  scan.m_imgReq = tagIMG{24, 300, 300, 40, 0, 3000, 1000, 10, 1, 0, 128};
  scan.SetScanParam();
  EXPECT_EQ(scan.m_imgReq.xorg, 40);
  CScan::SHADING s{0, 24, 300, 0};
  EXPECT_TRUE(scan.SetShadingParam(&s));
  EXPECT_EQ(scan.m_ShadingHeader.count, 0u);
}

// Without SensorSpeed or UnitDpi the window and the move have nothing to
// divide by: the scan start refuses before it writes anything.
TEST_F(ZeroSettings, TheStartRefusesNoSpeedOrUnit) {
  scan.m_nSource = 0;
  scan.m_nSide = 2;
  scan.m_imgReq = tagIMG{24, 300, 300, 40, 0, 3000, 1000, 10, 1, 0, 128};
  ASSERT_TRUE(scan.SetScanParam());
  scanner->ClearLog();
  EXPECT_FALSE(scan.StartScan1());
  EXPECT_TRUE(scanner->Requests().empty()) << "nothing sent";
  EXPECT_EQ(scan.m_pRing, nullptr);
}

// A count the glyph table has no row for shows nothing.
TEST_F(ScanDisplay, CountPastTheGlyphsShowsNothing) {
  Open();
  g_Button_UpDown_Count = 200;
  drv->m_imgReq = tagIMG{24, 300, 300, 0, 0, 30, 10, 10, 1, 0, 128};
  const bool ok = drv->SetScanParam();
  ASSERT_TRUE(ok);
  EXPECT_EQ(scanner->SevenSegments(), 0);
}

}  // namespace

namespace {

// A hardware image the scan start would divide by (a resolution of 0, a
// line of no bytes, as an unknown depth gives) or a sensor speed above the
// sensor's resolution: refused before anything is written, no ring.
TEST_F(EngineDeviceTest, TheStartRefusesWhatItWouldDivideBy) {
  struct Case {
    const char* name;
    int xdpi, ydpi, bits;
    int speed;  // SensorSpeed, 0: the settings'
  } cases[] = {
      {"no x resolution", 0, 300, 8, 0},
      {"no y resolution", 300, 0, 8, 0},
      {"no bytes a line", 300, 300, 0, 0},
      {"a speed above the sensor's dpi", 300, 300, 8, 2400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open("default");
    scan.m_nSource = 0;
    scan.m_nSide = 2;
    scan.m_imgReq = tagIMG{8, 300, 300, 0, 0, 1000, 1000, 10, 1, 0, 128};
    ASSERT_TRUE(scan.SetScanParam());
    if (c.speed > 0) scan.Setting(CRegistry::kProp_SensorSpeed, {c.speed});
    scan.m_imgHw.xdpi = c.xdpi;
    scan.m_imgHw.ydpi = c.ydpi;
    scan.m_imgHw.bits = c.bits;
    scan.m_imgHw.bytesPerLine = (scan.m_imgHw.pixelsPerLine * c.bits + 7) / 8;
    scanner->ClearLog();
    EXPECT_FALSE(scan.StartScan1());
    EXPECT_TRUE(scanner->Requests().empty()) << "nothing sent";
    EXPECT_EQ(scan.m_pRing, nullptr);
  }
}

// Every mode and resolution the product's file offers sets up: a full-width
// window at each level gives a hardware line the memory layout and the ring
// take, with the level's line period and exposures in the shadow.
TEST_F(EngineDeviceTest, ProductEveryLevelSetsUp) {
  Open("default");
  ReflectionCap.Mode.XResolution[3] = 1200;
  ReflectionCap.Mode.MaxWidth = 8.5;
  for (int bits : {1, 8, 16, 24, 48})
    for (int dpi : {75, 100, 150, 200, 300, 600, 1200}) {
      SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(dpi) + " dpi");
      scan.m_nSource = 0;
      scan.m_nSide = 2;
      const int pixels = dpi * 85 / 10;
      scan.m_imgReq = tagIMG{bits, dpi, dpi, 0, 0, (pixels * bits + 7) / 8, pixels, 100, 1, 0, 128};
      ASSERT_TRUE(scan.SetScanParam());
      EXPECT_EQ(scan.m_nLevelDpi, dpi);
      EXPECT_LE(scan.m_imgHw.xdpi, 600);
      EXPECT_GT(scan.m_imgHw.bytesPerLine, 0);
      EXPECT_GT(int(scan._LPERIOD(false)), 5132);
      EXPECT_GT(int(scan._EXPG(false)), 0);
      ASSERT_TRUE(scan.SetScanBuf());
      // The whole-scan transfer's batches: at least 32 lines, or the scan's
      // lines; two of them besides the lines that prime the ring, in whole
      // batches.
      const int batch = scan.WholeScanBatch();
      EXPECT_GE(batch, std::min(32, scan.m_nTotalLines));
      EXPECT_GE(scan.m_nRingLines, scan.m_nDiscardLines - 1 + 2 * batch);
      EXPECT_EQ(scan.m_nRingLines % batch, 0);
    }
}

}  // namespace
