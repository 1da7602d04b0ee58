// The front end's offset and gain against the virtual scanner: after the
// offset routine the optical black reads 0, after the gain routine the white
// strip reads the target, on each kind of front end; the line readers against
// the controller's test pattern; the exits, unreachable targets, divisors of
// 0, a line that never comes, and the two-sided routines on the feeder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "EngineDevice.h"
#include "ScanApi.h"

namespace {

constexpr int kShadingLine = 120;  // AreaShading[1] of every model used here, 1/600 inch

class AfeCalibrationTest : public EngineDeviceTest {
 protected:
  // A model whose lamp gives its full light at once, so that the white read
  // and the check after it see the same light.
  void OpenModel(const std::string& model, const std::string& fixture = "") {
    resources_.reset();
    resources_.emplace(fixture);
    vscan::VirtualBus::Instance().DetachAll();
    vscan::ModelConfig config = vscan::Model(model);
    config.lampWarmUpMs = 0;
    scanner = Attach(config);
    ASSERT_NO_FATAL_FAILURE(OpenAtRoot(scan));
  }
  // A flatbed scan's parameters (or a two-sided feeder's), the carriage on
  // the white strip at the shading line.
  void Prepare(int bits, int side = 2, int source = 0) {
    scan.Request(source, side, bits, 300, 600, 10);
    if (bits <= 16) scan.SetGrayOutputFilter(1, 0);
    ASSERT_TRUE(scan.GetLayout());
    ASSERT_TRUE(scan.SetScanParam());
    const vscan::ModelConfig& c = scanner->Config();
    scanner->PlaceCarriage(int64_t(2 * kShadingLine) * 128 * c.motorFullStepsPerInch / 1200);
    scan.Position(kShadingLine);
    if (!scan.IsCis()) scan._LAMPPWR(1, true);
  }
  bool Colour() { return scan.IsColor(); }
  // The front-end channels a line carries: all three, or the gray one.
  std::vector<int> Channels() {
    if (Colour()) return {0, 1, 2};
    return {scan._FILTER(false) - 1};
  }
  // What the device holds dark in the optical-black pixels of the offset
  // window as the shadow describes it (one output pixel per pixel period):
  // masked periods, or photosites with the lamp off.
  double TrueDark(int channel) {
    const vscan::ModelConfig& c = scanner->Config();
    const int first = c.opticalBlackPeriods + c.dummyPeriods;
    const int str = scan._STRPIXEL(false);
    const int b = scan.OpticalBlack()[0] - 1, n = scan.OpticalBlack()[1];
    double sum = 0;
    for (int k = b; k < b + n; ++k) {
      const int period = str + k;
      if (period < first) {
        sum += scanner->PeriodDark(period);
        continue;
      }
      double p = 0;
      for (int s = 0; s < c.sensorSpeed; ++s) p += scanner->SensorDark((period - first) * c.sensorSpeed + s, channel);
      sum += p / c.sensorSpeed;
    }
    return sum / n;
  }
  // The level the front end makes of an input, unclamped: its response is
  // linear, so two inputs that it converts within its range give it (NaN
  // when none do).
  double Level(int channel, double input) {
    for (double a : {2000.0, 8000.0, 20000.0, 40000.0}) {
      const double y1 = scanner->FrontEndOutput(channel, input + a);
      const double y2 = scanner->FrontEndOutput(channel, input + 2 * a);
      if (y1 > 0 && y2 < 65535) return 2 * y1 - y2;
    }
    return std::nan("");
  }
  double GainOf(int channel) {
    return (scanner->FrontEndOutput(channel, 6000) - double(scanner->FrontEndOutput(channel, 4000))) / 2000;
  }
  // One offset code's worth of level at unit gain, by front-end kind.
  double OffsetStep() {
    switch (scan.AfeIs()) {
      case CAfe::kWM8199:
        return 44.55;
      case CAfe::kES8140:
        return 160.6;
      default:
        return 38.4;
    }
  }
  // Within a code step and the converter's noise, which the extrapolation
  // from the two reads enlarges (up to about 2.5 times on the AD9826 and
  // HT82V36, whose zero lies far beyond the reference codes).
  void ExpectDarkAtZero(const char* when) {
    for (int c : Channels()) {
      const double level = Level(c, TrueDark(c));
      EXPECT_LE(std::fabs(level), GainOf(c) * (OffsetStep() + 150)) << when << " channel " << c;
    }
  }
  // A white line over the gain routine's window, read at the codes the
  // routines left, with the shading correction still off.
  std::vector<int> WhiteNow() {
    const int d = scan._DUMMY(false);
    const int right = scan.m_Origin[0] * scan.m_AreaPage[4] + scan.m_AreaPage[0] + scan.m_AreaPage[2];
    scan._STRPIXEL(d, false);
    scan._ENDPIXEL(d + right * scan.SensorDpi() / (scan.SensorSpeed() * scan.UnitDpi()), false);
    scan._DPISET(scan.AsicDpi(), false);
    scan._DVDSET(0, false);
    scan._LAMPPWR(1, false);
    EXPECT_TRUE(scan.WriteAllReg());
    std::vector<unsigned char> line(size_t(scan.LineBytes()));
    int white[3] = {-1, -1, -1};
    EXPECT_TRUE(scan.ScanWhite(line.data(), unsigned(line.size()), white, 4));
    return {white[0], white[1], white[2]};
  }
  std::vector<int> GainCodes() { return {scan.ReadGain(0, false), scan.ReadGain(1, false), scan.ReadGain(2, false)}; }
  std::vector<int> OffsetCodes() {
    return {scan.CAfe::Offset(0, false), scan.CAfe::Offset(1, false), scan.CAfe::Offset(2, false)};
  }
  std::optional<settings_test::FixtureResources> resources_;
  std::vector<uint16_t> DeviceFrontEnd() {
    std::vector<uint16_t> out;
    for (uint8_t a = 0; a < 48; ++a) out.push_back(scanner->FrontEndRegister(a));
    return out;
  }
};

// ---- the targets, per front-end kind ----

struct TargetCase {
  const char* name;
  const char* model;
  const char* fixture;
  int bits;
  int kind;
  int dummyPixel;  // -1: as the settings give it
};

class Targets : public AfeCalibrationTest, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(Targets, DarkAtZeroWhiteAtLineGain) {
  const TargetCase& t = GetParam();
  OpenModel(t.model, t.fixture);
  Prepare(t.bits);
  ASSERT_EQ(scan.AfeIs(), t.kind);
  // The gain routine's second offset pass reads its optical black DummyPixel
  // periods further on; on the CCD that must still be masked (periods 0-63).
  if (t.dummyPixel >= 0) scan.Setting(CRegistry::kProp_DummyPixel, {t.dummyPixel});

  ASSERT_TRUE(scan.ZeroOffset());
  EXPECT_EQ(scan._STRPIXEL(false), scan._TGW(false) + 2 * scan._TGSHLD(false));
  EXPECT_EQ(scan._ENDPIXEL(false) - scan._STRPIXEL(false), 512);
  for (int c : Channels()) EXPECT_NEAR(GainOf(c), 1.0, 0.03) << c;
  ExpectDarkAtZero("unit gain");
  EXPECT_EQ(scan._DVDSET(false), 1);  // put back, queued

  ASSERT_TRUE(scan.MaximizeGain());
  for (int c : Channels()) EXPECT_GT(GainOf(c), 1.3) << c;
  ExpectDarkAtZero("new gain");
  const std::vector<int> white = WhiteNow();
  for (int c : Channels()) EXPECT_NEAR(white[size_t(c)], scan.LineGain()[c], 0.04 * scan.LineGain()[c]) << c;
  if (!Colour()) {
    // One dark and one white level for all three: the same codes.
    EXPECT_EQ(GainCodes()[0], GainCodes()[1]);
    EXPECT_EQ(GainCodes()[1], GainCodes()[2]);
    EXPECT_EQ(OffsetCodes()[0], OffsetCodes()[2]);
  }
}

INSTANTIATE_TEST_SUITE_P(FrontEnds, Targets,
                         ::testing::Values(TargetCase{"ProductColour", "default", "", 24, CAfe::kWM8199, -1},
                                           TargetCase{"ProductGray", "default", "", 8, CAfe::kWM8199, -1},
                                           TargetCase{"LineRateColour", "gl841", "engine-cis-linerate", 24,
                                                      CAfe::kWM8199, -1},
                                           TargetCase{"CcdColour", "gl843", "engine-ccd", 24, CAfe::kAD9826, 16},
                                           TargetCase{"Ht82v36Colour", "gl846", "afe-feeder", 24, CAfe::kHT82V36, -1}),
                         [](const ::testing::TestParamInfo<TargetCase>& i) { return std::string(i.param.name); });

// The ES8140, on a GL646 board that carries one: its offset follows the
// built-in slope from the highest reference code (RefDac, else 0), which
// must leave the dark level inside the converter's range. Without RefDac,
// and the DAC not inverted, code 0 sinks it below the converter's 0: both
// reads give 0 and the offset stays on code 0.
struct Es8140Case {
  const char* name;
  int invop;
  int refDac[2];
  bool reaches;
};

class Es8140Test : public AfeCalibrationTest, public ::testing::WithParamInterface<Es8140Case> {
 protected:
  void OpenBoard(int invop, const int* refDac) {
    resources_.reset();
    resources_.emplace("board-gl646");
    vscan::VirtualBus::Instance().DetachAll();
    vscan::ModelConfig config = vscan::Model("gl646");
    config.lampWarmUpMs = 0;
    scanner = Attach(config);
    ASSERT_NO_FATAL_FAILURE(OpenFirstDevice(scan));
    ASSERT_TRUE(scan.ReadSettings(-1, -1, -1, -1));
    ASSERT_EQ(scan.AfeIs(), CAfe::kES8140);
    scan.Setting(CRegistry::kProp_OpticalBlack, {1, 16});
    scan.Setting(CRegistry::kProp_LineGain, {50000, 50000, 50000});
    scan.Setting(CRegistry::kProp_RefDac, {refDac[0], refDac[1]});
    const unsigned short setup = scan.GetAfeBuf()[0x02];
    scan.SetAfe(0x02, static_cast<unsigned short>(invop ? setup | 0x04 : setup & ~0x04));
    scan.SetLink(0x02, true);
    scan.Setting(CRegistry::kProp_DummyPixel, {16});  // masked up to period 63
    scan.Setting(CRegistry::kProp_AreaPage, {0, 420, 5100, 7020, 1});
    scan.Setting(CRegistry::kProp_AreaShading, {0, kShadingLine, 5100, 0, 0});
    scan.Put(0x17, 0x3F, 16);  // TGW
    scan.Put(0x1D, 0x1F, 8);   // TGSHLD
    scan._FILTER(0, false);
    scan._DVDSET(1, false);
    ASSERT_TRUE(scan.GetLayout());
    ASSERT_TRUE(scan.WriteAllReg());
    ASSERT_TRUE(scan.WriteAllAfe());
    scanner->PlaceCarriage(int64_t(2 * kShadingLine) * 128 * scanner->Config().motorFullStepsPerInch / 1200);
    scan.Position(kShadingLine);
    scan._LAMPPWR(1, true);
  }
};

TEST_P(Es8140Test, OffsetAndGain) {
  const Es8140Case& t = GetParam();
  OpenBoard(t.invop, t.refDac);
  ASSERT_TRUE(scan.ZeroOffset());
  if (!t.reaches) {
    EXPECT_EQ(OffsetCodes(), std::vector<int>(3, 0));
    for (int c = 0; c < 3; ++c) EXPECT_LT(Level(c, TrueDark(c)), -20000) << c;
    return;
  }
  ExpectDarkAtZero("unit gain");
  ASSERT_TRUE(scan.MaximizeGain());
  ExpectDarkAtZero("new gain");
  const std::vector<int> white = WhiteNow();
  // A gain step of 0.25 is up to 15 % of the factor here.
  for (int c = 0; c < 3; ++c) {
    EXPECT_LE(white[size_t(c)], 50000 * 1.03) << c;
    EXPECT_GE(white[size_t(c)], 50000 * 0.85) << c;
  }
}

INSTANTIATE_TEST_SUITE_P(Codes, Es8140Test,
                         ::testing::Values(Es8140Case{"Inverted", 1, {230, 180}, true},
                                           Es8140Case{"ReferenceCodes", 0, {180, 230}, true},
                                           Es8140Case{"CodeZeroOutOfReach", 0, {0, 0}, false}),
                         [](const ::testing::TestParamInfo<Es8140Case>& i) { return std::string(i.param.name); });

// From home the offset routine first goes to the shading line.
TEST_F(AfeCalibrationTest, OffsetFromHomeMovesToTheShadingLine) {
  OpenModel("default");
  Prepare(24);
  scanner->PlaceCarriage(0);
  scan.Position(0);
  ASSERT_TRUE(scan.ZeroOffset());
  EXPECT_EQ(scanner->CarriageUnits(), kShadingLine);
  EXPECT_EQ(scan.Position(), kShadingLine);
  ExpectDarkAtZero("from home");
}

// ---- the line readers, against the test pattern ----

// Output pixel k of channel c reads 256 k + 0x5500 c under the test pattern.
TEST_F(AfeCalibrationTest, LineReadersOnTheTestPattern) {
  struct Case {
    const char* model;
    const char* fixture;
    int bits;
  } cases[] = {{"default", "", 24}, {"default", "", 8}, {"gl841", "engine-cis-linerate", 24}};
  for (const Case& t : cases) {
    SCOPED_TRACE(std::string(t.model) + " " + std::to_string(t.bits));
    OpenModel(t.model, t.fixture);
    Prepare(t.bits);
    ASSERT_TRUE(scan.ZeroOffset());  // leaves the 512-pixel offset window
    scan.Setting(CRegistry::kProp_OpticalBlack, {5, 8});
    scan._OPTEST(int{2}, true);  // the test pattern
    const unsigned bytes = unsigned(scan.LineBytes());
    std::vector<unsigned char> line(bytes);
    int dark[3] = {-1, -1, -1}, white[3] = {-1, -1, -1};
    ASSERT_TRUE(scan.ScanDark(line.data(), bytes, dark));
    // Pixels 4-11: mean 256 x 7.5.
    const int gray = scan._FILTER(false) - 1;
    for (int c = 0; c < 3; ++c) EXPECT_EQ(dark[c], 1920 + 0x5500 * (Colour() ? c : gray)) << c;
    ASSERT_TRUE(scan.ScanWhite(line.data(), bytes, white, 4));
    // 512 pixels: the brightest group of four before the ramp wraps.
    for (int c = 0; c < 3; ++c) {
      int best = 0;
      const int base = 0x5500 * (Colour() ? c : gray);
      for (int g = 0; g < 512; g += 4) {
        int sum = 0;
        for (int k = g; k < g + 4; ++k) sum += (256 * k + base) & 0xFFFF;
        best = std::max(best, sum / 4);
      }
      EXPECT_EQ(white[c], best) << c;
    }
    EXPECT_EQ(*scanner->Field("SCAN"), 0u);
  }
}

// ---- exits ----

TEST_F(AfeCalibrationTest, TestPatternOrNoShadingChangesNothing) {
  struct Case {
    int optest, dvdset;
  } cases[] = {{2, 1}, {0, 0}, {1, 0}};
  for (const Case& t : cases) {
    SCOPED_TRACE(std::to_string(t.optest) + " " + std::to_string(t.dvdset));
    OpenModel("default");
    Prepare(24);
    scan._OPTEST(t.optest, false);
    scan._DVDSET(t.dvdset, false);
    ASSERT_TRUE(scan.WriteAllReg());
    const std::vector<uint16_t> afe = DeviceFrontEnd();
    const int str = scan._STRPIXEL(false);
    scanner->ClearLog();
    EXPECT_TRUE(scan.ZeroOffset());
    EXPECT_TRUE(scan.MaximizeGain());
    EXPECT_TRUE(scan.DuplexZeroOffset());
    EXPECT_TRUE(scan.DuplexMaximizeGain());
    EXPECT_EQ(DeviceFrontEnd(), afe);
    EXPECT_EQ(scan._STRPIXEL(false), str);
    EXPECT_EQ(scan._DVDSET(false), t.dvdset);
    EXPECT_FALSE(scanner->Scan().started);
    EXPECT_EQ(scanner->CarriageUnits(), kShadingLine);
  }
  // At home the offset routine still goes to the shading line first.
  scan.Position(0);
  scanner->PlaceCarriage(0);
  EXPECT_TRUE(scan.ZeroOffset());
  EXPECT_EQ(scanner->CarriageUnits(), kShadingLine);
  EXPECT_FALSE(scanner->Scan().started);
}

// ---- targets out of reach ----

// A target outside the amplifier's range ends on its limit code after one
// read; the routine still succeeds and the offset is set at that gain.
TEST_F(AfeCalibrationTest, UnreachableWhiteEndsOnTheLimitCode) {
  struct Case {
    int target;
    int code;    // WM8199 gain code
    bool above;  // the white ends above the target
  } cases[] = {{8000, 0, true}, {1000000, 255, false}};
  for (const Case& t : cases) {
    SCOPED_TRACE(t.target);
    OpenModel("default");
    Prepare(24);
    scan.Setting(CRegistry::kProp_LineGain, {t.target, t.target, t.target});
    ASSERT_TRUE(scan.ZeroOffset());
    ASSERT_TRUE(scan.MaximizeGain());
    EXPECT_EQ(GainCodes(), std::vector<int>(3, t.code));
    const std::vector<int> white = WhiteNow();
    for (int c = 0; c < 3; ++c) {
      if (t.above)
        EXPECT_GT(white[size_t(c)], t.target);
      else
        EXPECT_EQ(white[size_t(c)], 65535);  // the converter's top, still short of the target
    }
  }
}

// With an adapter area the white is read where the carriage moved to, and
// the carriage goes home after it; a move that fails reads nothing.
TEST_F(AfeCalibrationTest, AdapterAreaMoveAndItsFailure) {
  OpenModel("default");
  Prepare(24);
  ASSERT_TRUE(scan.ZeroOffset());
  scan.Setting(CRegistry::kProp_CisTAShadingArea, {600, 60, 2400, 0});
  ASSERT_TRUE(scan.MaximizeGain());
  EXPECT_EQ(scanner->CarriageUnits(), 0);
  EXPECT_TRUE(scan.IsHome());
  const int str = scan._TGW(false) + 2 * scan._TGSHLD(false) + scan.DummyPixel();
  for (int c = 0; c < 3; ++c) EXPECT_GT(GainOf(c), 1.3) << c;
  EXPECT_EQ(scan._STRPIXEL(false), str);

  // No motor tables in these settings: the move cannot start.
  OpenModel("gl841", "engine-cis-linerate");
  Prepare(24);
  ASSERT_TRUE(scan.ZeroOffset());
  const std::vector<int> gains = GainCodes();
  scan.Setting(CRegistry::kProp_CisTAShadingArea, {600, 60, 2400, 0});
  const uint64_t lines = scanner->ScanLines().linesMade;
  EXPECT_FALSE(scan.MaximizeGain());
  EXPECT_EQ(GainCodes(), gains);
  EXPECT_EQ(scanner->ScanLines().linesMade, lines);
  EXPECT_EQ(scan._DVDSET(false), 1);  // put back all the same
}

// A settings divisor of 0 reads nothing and keeps unit gain.
TEST_F(AfeCalibrationTest, ZeroDivisorsReadNothing) {
  for (int key : {int(CRegistry::kProp_SensorSpeed), int(CRegistry::kProp_UnitDpi)}) {
    SCOPED_TRACE(key);
    OpenModel("default");
    Prepare(24);
    ASSERT_TRUE(scan.ZeroOffset());
    const std::vector<int> gains = GainCodes();
    scan.Setting(key, {0});
    const uint64_t lines = scanner->ScanLines().linesMade;
    EXPECT_FALSE(scan.MaximizeGain());
    EXPECT_EQ(GainCodes(), gains);
    EXPECT_EQ(scanner->ScanLines().linesMade, lines);
  }
}

// Optical black that the line does not hold is not read; a span past 512
// pixels widens the window to a multiple of 256.
TEST_F(AfeCalibrationTest, OpticalBlackAndTheOffsetWindow) {
  struct Case {
    int first, count;
    bool ok;
    int width;
  } cases[] = {{1, 400, true, 512}, {500, 100, true, 768}, {0, 0, false, 512}, {1, 0, false, 512}, {-3, 4, false, 512}};
  OpenModel("default");
  Prepare(24);
  for (const Case& t : cases) {
    SCOPED_TRACE(std::to_string(t.first) + " " + std::to_string(t.count));
    scan.Setting(CRegistry::kProp_OpticalBlack, {t.first, t.count});
    EXPECT_EQ(scan.ZeroOffset(), t.ok);
    EXPECT_EQ(scan._ENDPIXEL(false) - scan._STRPIXEL(false), t.width);
  }
}

// The controller's own offset mode takes the smallest factor for all three.
TEST_F(AfeCalibrationTest, ControllerOffsetModeSharesTheSmallestGain) {
  OpenModel("default");
  Prepare(24);
  ASSERT_TRUE(scan.ZeroOffset());
  scan.Setting(CRegistry::kProp_LineGain, {50000, 40000, 60000});
  scan.Put(0x87, 0x09, 0x09);  // AUTOCONF, ENOFFSET
  ASSERT_EQ(scan._CISSET(false), 1);
  ASSERT_TRUE(scan.MaximizeGain());
  const std::vector<int> g = GainCodes();
  EXPECT_EQ(g[0], g[1]);
  EXPECT_EQ(g[1], g[2]);
  // Green's target over the brightest of the three whites is the smallest.
  const std::vector<int> white = WhiteNow();
  EXPECT_NEAR(white[1], 40000, 0.04 * 40000);
}

// A line that never comes: false a little after 1000 ticks, SCAN left set.
TEST_F(AfeCalibrationTest, ALineThatNeverComes) {
  OpenModel("default");
  Prepare(24);
  ASSERT_TRUE(scan.ZeroOffset());
  const uint8_t status = scanner->RegisterAsRead(0x41);
  scanner->SetRegister(0x41, uint8_t(status | 0x40));  // BUFEMPTY stays 1
  std::vector<unsigned char> line(size_t(scan.LineBytes()));
  int dark[3] = {0, 0, 0};
  const uint32_t t0 = TickCount();
  EXPECT_FALSE(scan.ScanDark(line.data(), unsigned(line.size()), dark));
  const uint32_t spent = TickCount() - t0;
  EXPECT_GT(spent, 1000u);
  EXPECT_LT(spent, 1100u);
  EXPECT_EQ(*scanner->Field("SCAN"), 1u);
  const std::vector<int> offsets = OffsetCodes();
  EXPECT_FALSE(scan.ZeroOffset());
  EXPECT_EQ(OffsetCodes(), std::vector<int>(3, scan.MinRefDAC()));
  EXPECT_NE(OffsetCodes(), offsets);
  scanner->ReleaseRegister(0x41);
}

// ---- two-sided ----

// Both sides in one read of two lines; the offset window is the scan's.
TEST_F(AfeCalibrationTest, TwoSidedOffsetAndGain) {
  OpenModel("gl846", "afe-feeder");
  Prepare(24, 6, 4);
  scan._ADFSEL(1, false);
  ASSERT_TRUE(scan.WriteAllReg());
  const int offsetBefore = scan.CAfe::Offset(1, false);
  ASSERT_TRUE(scan.DuplexZeroOffset());
  EXPECT_EQ(scan._LINCNT(false), 6);
  EXPECT_EQ(scan._DPISET(false), scan.m_imgHw.xdpi * scan.AsicDpi() / (scan.SensorDpi() / scan.SensorSpeed()));
  EXPECT_EQ(scan._ENDPIXEL(false) - scan._STRPIXEL(false),
            scan.m_imgHw.pixelsPerLine * scan.SensorDpi() / (scan.SensorSpeed() * scan.m_imgHw.xdpi));
  EXPECT_TRUE(scanner->Scan().twoSided);
  EXPECT_NE(scan.CAfe::Offset(1, false), offsetBefore);
  ASSERT_TRUE(scan.DuplexMaximizeGain());
  for (int c = 0; c < 3; ++c) EXPECT_GT(GainOf(c), 1.3) << c;
}

// A two-sided gray white read has no white levels: no gain from it.
TEST_F(AfeCalibrationTest, TwoSidedGrayKeepsUnitGain) {
  OpenModel("gl846", "afe-feeder");
  Prepare(8, 6, 4);
  scan._ADFSEL(1, false);
  ASSERT_TRUE(scan.WriteAllReg());
  ASSERT_TRUE(scan.DuplexZeroOffset());
  EXPECT_EQ(scan._LINCNT(false), 2);
  EXPECT_FALSE(scan.DuplexMaximizeGain());
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(GainOf(c), 1.0, 0.03) << c;
}

// A one-sided read in the two-sided side mode holds one line: nothing is
// split into (or copied past) it.
TEST_F(AfeCalibrationTest, OneSidedReadInTheTwoSidedMode) {
  OpenModel("gl846", "afe-feeder");
  Prepare(24, 6, 4);
  ASSERT_TRUE(scan.ZeroOffset());
  const unsigned bytes = unsigned(scan.LineBytes());
  std::vector<unsigned char> line(bytes + 64, 0xA5);
  int dark[3] = {-1, -1, -1};
  EXPECT_TRUE(scan.ScanDark(line.data(), bytes, dark));
  EXPECT_EQ(std::count(line.begin() + bytes, line.end(), 0xA5), 64);
}

TEST_F(AfeCalibrationTest, PresetDoesNothing) {
  OpenModel("default");
  scanner->ClearLog();
  EXPECT_TRUE(scan.AfePreset());
  EXPECT_TRUE(scanner->Requests().empty());
}

}  // namespace
