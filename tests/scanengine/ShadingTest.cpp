// Dark and white shading on the virtual scanner: after both passes a scan of
// the white strip is flat on every pixel; after the whole calibration black
// reads black and gray patches their share of the white; the word routines and the entry
// writers against hand-computed rows; the skips; the upload's packing per
// controller kind; the record the white pass writes when stored shading is
// made; bad settings refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "EngineDevice.h"
#include "ScanApi.h"
#include "ScanFixture.h"
#include "ShadingRecord.h"
#include "support/SettingsFixture.h"
#include "support/TempHome.h"
#include "support/VirtualFixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using settings_test::Overrides;
using settings_test::WithSettings;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

constexpr double kStrip = 0.90;      // the white strip's reflectance: paper white
constexpr double kPaperWhite = 250;  // what calibrated paper white reads, of 255

class ShadingDeviceTest : public ScaledEngineDeviceTest {
 protected:
  // fixture: a folder under tests/fixtures, or empty for the product's file.
  void Open(const std::string& model, const std::string& fixture, const Overrides& values) {
    const std::string text = fixture.empty()
                                 ? ReadText(std::string(DRAVEX_BUILD_RESOURCES) + "/" + settings_test::kModelFile)
                                 : settings_test::FixtureText(fixture);
    ASSERT_FALSE(text.empty()) << (fixture.empty() ? "the product's settings" : fixture);
    resources_.Write(WithSettings(text, values));
    vscan::ModelConfig config = vscan::Model(model);
    config.lampWarmUpMs = 0;  // the passes switch the lamp; no warm-up between them and the scan
    // A calibration before opened the button task: it ends before the
    // device it polls is opened anew.
    scan.CloseInterruptDetect();
    vscan::VirtualBus::Instance().DetachAll();
    scanner = Attach(config);
    ASSERT_NO_FATAL_FAILURE(OpenAtRoot(scan));
    scanner->ClearLog();
  }
  void Request(int bits, int dpi, int pixels, int lines) { scan.Request(0, 2, bits, dpi, pixels, lines); }
  int64_t StripMicrosteps() const { return int64_t(300) * scanner->Config().motorFullStepsPerInch * 128 / 1200; }
  // Static lines of the white strip, 1/4 inch below home: the scan as the
  // settings program it, with the motor off.
  std::vector<std::vector<uint8_t>> ScanStrip(int lines, bool shading) {
    std::vector<std::vector<uint8_t>> out;
    // A calibrated scan starts from what the calibration set up.
    if (!shading && (!scan.GetLayout() || !scan.SetScanParam())) {
      ADD_FAILURE() << "set-up";
      return out;
    }
    if (!scan.StartScan1()) {
      ADD_FAILURE() << "StartScan1";
      return out;
    }
    scan._MTRPWR(0, false);
    scan._AGOHOME(0, false);
    if (!shading) scan._DVDSET(0, false);
    scanner->PlaceCarriage(StripMicrosteps());
    if (!scan.StartScan2(1)) {
      ADD_FAILURE() << "StartScan2";
      return out;
    }
    std::vector<uint8_t> line(size_t(scan.m_imgHw.bytesPerLine) + 16);
    for (int i = 0; i < lines && scan.GetLine(line.data()); ++i) out.push_back(line);
    EXPECT_TRUE(scan.StopScan());
    return out;
  }

  TempHome home;
  settings_test::TempResources resources_;
};

// The largest deviation of a pixel from its channel's mean over the line, as
// a fraction of the mean.
double WorstDeviation(const std::vector<uint8_t>& line, int pixels, int spp) {
  double worst = 0;
  for (int c = 0; c < spp; ++c) {
    double sum = 0;
    for (int i = 0; i < pixels; ++i) sum += line[size_t(i * spp + c)];
    const double mean = sum / pixels;
    if (mean <= 0) return 1.0;
    for (int i = 0; i < pixels; ++i) worst = std::max(worst, std::fabs(line[size_t(i * spp + c)] - mean) / mean);
  }
  return worst;
}

struct FlatCase {
  const char* name;
  const char* model;
  const char* fixture;
  int bits;
  const char* skip = "1, 0, 0";  // SkipAutoAfe: offset and gain as the settings leave them
};

class FlatWhite : public ShadingDeviceTest, public ::testing::WithParamInterface<FlatCase> {};

// Dark and white shading by the calibration sequence (offset and gain kept
// as the settings leave them, or measured first): the strip comes out flat within 2 % on every
// pixel; the same scan without shading does not.
TEST_P(FlatWhite, StripIsFlatAfterShading) {
  const FlatCase& c = GetParam();
  Overrides values{{"SkipAutoAfe", c.skip}};
  Open(c.model, c.fixture, values);
  const int dpi = 300, pixels = 8 * dpi;
  Request(c.bits, dpi, pixels, 8);
  const int spp = c.bits == 24 ? 3 : 1;

  const auto raw = ScanStrip(4, false);
  ASSERT_EQ(raw.size(), 4u);
  EXPECT_GT(WorstDeviation(raw[2], pixels, spp), 0.02) << "not flat without shading";

  // Calibration starts at home and moves to the strip.
  scanner->PlaceCarriage(0);
  scan.CalibrationStatus(false);
  ASSERT_TRUE(scan.Calibration());
  EXPECT_EQ(scan.m_pRing, nullptr);
  const auto flat = ScanStrip(4, true);
  ASSERT_EQ(flat.size(), 4u);
  for (size_t k = 0; k < flat.size(); ++k) EXPECT_LE(WorstDeviation(flat[k], pixels, spp), 0.02) << "line " << k;
  // The level the white target names, PixelGain over 256 in 8 bits: the
  // strip (paper white) near full scale.
  EXPECT_NEAR(flat[2][size_t(pixels / 2 * spp)], scan.PixelGain()[0] / 256, 8);
  for (int ch = 0; ch < spp; ++ch) {
    double sum = 0;
    for (int i = 0; i < pixels; ++i) sum += flat[2][size_t(i * spp + ch)];
    EXPECT_NEAR(sum / pixels, kPaperWhite, 3.0) << "channel " << ch;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Arrangements, FlatWhite,
    ::testing::Values(FlatCase{"ProductColour", "default", "", 24},
                      FlatCase{"ProductColourWithOffsetAndGain", "default", "", 24, "0, 0, 0"},
                      FlatCase{"ProductGray", "default", "", 8},
                      FlatCase{"CcdColour", "gl843", "models/gl843", 24},
                      FlatCase{"CcdColourWithOffsetAndGain", "gl843", "models/gl843", 24, "0, 0, 0"},
                      FlatCase{"LineRateGrayWithOffsetAndGain", "gl841", "models/gl841", 8, "0, 0, 0"},
                      FlatCase{"LineRateColour", "gl841", "models/gl841", 24},
                      FlatCase{"LineRateGray", "gl841", "models/gl841", 8, ""}),
    [](const ::testing::TestParamInfo<FlatCase>& i) { return std::string(i.param.name); });

// ---- the calibrated levels ----

struct LevelCase {
  const char* name;
  const char* model;
  const char* fixture;
  int bits;
};

class CalibratedLines : public ShadingDeviceTest {
 protected:
  // The mean of each channel over pixels [from, to) of the static lines,
  // the first line left out.
  static std::vector<double> Mean(const std::vector<std::vector<uint8_t>>& lines, int from, int to, int spp) {
    std::vector<double> out(size_t(spp), 0);
    int n = 0;
    for (size_t k = 1; k < lines.size(); ++k, ++n)
      for (int i = from; i < to; ++i)
        for (int c = 0; c < spp; ++c) out[size_t(c)] += lines[k][size_t(i * spp + c)];
    for (double& v : out) v /= double(n) * (to - from);
    return out;
  }
  // Calibrated static lines with the carriage at y (1/1200 inch), the lamp
  // on or off.
  std::vector<std::vector<uint8_t>> Lines(double y, bool lamp) {
    std::vector<std::vector<uint8_t>> out;
    if (!scan.StartScan1()) {
      ADD_FAILURE() << "StartScan1";
      return out;
    }
    scan._MTRPWR(0, false);
    scan._AGOHOME(0, false);
    scan._GMMENB(0, false);  // an identity gamma: the samples' high bytes
    scan._LAMPPWR(lamp ? 1 : 0, false);
    scanner->PlaceCarriage(int64_t(y * scanner->Config().motorFullStepsPerInch * 128 / 1200));
    if (!scan.StartScan2(1)) {
      ADD_FAILURE() << "StartScan2";
      return out;
    }
    std::vector<uint8_t> line(size_t(scan.m_imgHw.bytesPerLine) + 16);
    for (int i = 0; i < 4 && scan.GetLine(line.data()); ++i) out.push_back(line);
    EXPECT_TRUE(scan.StopScan());
    return out;
  }
};

class CalibratedLevels : public CalibratedLines, public ::testing::WithParamInterface<LevelCase> {};

// The whole calibration (front-end offset and gain, dark and white shading),
// then static lines at 300 dpi from the document's left edge: with the lamp
// off they read black, paper white reads near full scale, and over the
// chart's row of gray patches each patch reads its share of the white strip,
// within 3 levels of 255, and its own level within 6.
TEST_P(CalibratedLevels, BlackIsZeroAndGraysTheirShare) {
  const LevelCase& c = GetParam();
  Open(c.model, c.fixture, {{"SkipAutoAfe", "0, 0, 0"}});
  const int dpi = 300, pixels = 8 * dpi, spp = c.bits == 24 ? 3 : 1;
  Request(c.bits, dpi, pixels, 8);
  scanner->PlaceCarriage(0);  // the calibration moves to the strip
  scan.CalibrationStatus(false);
  ASSERT_TRUE(scan.Calibration());

  const auto black = Lines(300, false);
  const auto white = Lines(300, true);
  ASSERT_EQ(black.size(), 4u);
  ASSERT_EQ(white.size(), 4u);
  const std::vector<double> dark = Mean(black, 0, pixels, spp), paper = Mean(white, 0, pixels, spp);
  for (int ch = 0; ch < spp; ++ch) {
    EXPECT_LE(dark[size_t(ch)], 3.0) << "black, channel " << ch;
    EXPECT_NEAR(paper[size_t(ch)], kPaperWhite, 3.0) << "white, channel " << ch;
  }
  // The gray row: patch i from x = 600 + 1500 i to 1800 + 1500 i, its middle
  // half measured (pixel p lies at x = 4 p + 2).
  std::vector<vscan::ChartFeature> grays;
  for (const auto& f : scanner->ChartFeatures())
    if (f.name.rfind("gray-", 0) == 0) grays.push_back(f);
  ASSERT_FALSE(grays.empty());
  const auto row = Lines((grays[0].y0 + grays[0].y1) / 2.0, true);
  ASSERT_EQ(row.size(), 4u);
  for (const auto& f : grays) {
    const int from = (3 * f.x0 + f.x1) / 16, to = (f.x0 + 3 * f.x1) / 16;
    if (to > pixels) continue;
    const std::vector<double> got = Mean(row, from, to, spp);
    for (int ch = 0; ch < spp; ++ch) {
      EXPECT_NEAR(got[size_t(ch)], paper[size_t(ch)] * f.reflectance.g / kStrip, 3.0) << f.name << ", channel " << ch;
      EXPECT_NEAR(got[size_t(ch)], 255 * f.reflectance.g / kStrip, 6.0) << f.name << ", channel " << ch;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Models, CalibratedLevels,
                         ::testing::Values(LevelCase{"ProductGray", "default", "", 8},
                                           LevelCase{"ProductColour", "default", "", 24},
                                           LevelCase{"FeederModelGray", "gl846", "api-scan-feeder-page", 8},
                                           LevelCase{"FeederModelColour", "gl846", "api-scan-feeder-page", 24},
                                           LevelCase{"CcdGray", "gl843", "models/gl843", 8},
                                           LevelCase{"CcdColour", "gl843", "models/gl843", 24}),
                         [](const ::testing::TestParamInfo<LevelCase>& i) { return std::string(i.param.name); });

// The scan's per-channel exposure trims (PostTG) after the calibration: the
// product's contact sensor calibrated at its exposures (5400 pixel clocks,
// its white), the scan's red at the whole, green at half, blue at a quarter
// of them, or all three at half. Each channel's paper white reads its share
// of the calibrated white, in colour and in gray on the green.
TEST_F(CalibratedLines, TrimmedExposuresShowInTheWhite) {
  struct Case {
    int bits;
    const char* postTg;
    double share[3];
  };
  const Case cases[] = {
      {24, "100, 50, 25, 0, 0, 0, 0, 0, 0", {1, 0.5, 0.25}},
      {24, "50, 50, 50, 0, 0, 0, 0, 0, 0", {0.5, 0.5, 0.5}},
      {24, "0, 0, 0, 0, 0, 0, 0, 0, 0", {1, 1, 1}},
      {8, "100, 50, 25, 0, 0, 0, 0, 0, 0", {0.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, PostTG " + c.postTg);
    Open("default", "", {{"SkipAutoAfe", "0, 0, 0"}, {"PostTG", c.postTg}});
    const int dpi = 300, pixels = 8 * dpi, spp = c.bits == 24 ? 3 : 1;
    Request(c.bits, dpi, pixels, 8);
    scanner->PlaceCarriage(0);
    scan.CalibrationStatus(false);
    ASSERT_TRUE(scan.Calibration());
    const auto white = Lines(300, true);
    ASSERT_EQ(white.size(), 4u);
    const std::vector<double> paper = Mean(white, 0, pixels, spp);
    for (int ch = 0; ch < spp; ++ch)
      EXPECT_NEAR(paper[size_t(ch)], kPaperWhite * c.share[ch], 3.0) << "channel " << ch;
  }
}

// ---- word routines and entry writers, on the object alone ----

class ShadingUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    scan.Bcd(0x602);
    scan.Setting(CRegistry::kProp_HwDpi, {1200});
    scan.Setting(CRegistry::kProp_SensorSpeed, {1});
    scan.Setting(CRegistry::kProp_UnitDpi, {600});
    scan.Hw(24, 300, 300, 100, 1);
  }
  void Gain4(bool on) { scan.Put(0x06, 0x08, on); }
  void Cis(bool on) { scan.Put(0x01, 0x80, on); }
  TestScan scan;
};

TEST_F(ShadingUnit, WordRoutines) {
  // Words 1..10 as a column of step 2 in a row of 20 (odd places 1000).
  std::vector<unsigned short> w(20, 1000);
  for (int i = 0; i < 10; ++i) w[size_t(2 * i)] = static_cast<unsigned short>(i + 1);
  EXPECT_EQ(scan.AveWord(w.data(), 10, 2), 5);  // 55 / 10
  EXPECT_EQ(scan.AveWord(w.data(), 3, 2), 2);   // 6 / 3
  EXPECT_EQ(scan.AveWord(w.data(), 0, 2), 0);
  EXPECT_EQ(scan.AveWord(w.data(), -1, 2), 0);
  // Groups of 4: {1..4} 2, {5..8} 6, {9, 10} 9.
  EXPECT_EQ(scan.MaxWord(w.data(), 10, 2, 4), 9);
  EXPECT_EQ(scan.MinWord(w.data(), 10, 2, 4), 2);
  EXPECT_EQ(scan.MaxWord(w.data(), 10, 2, 10), 5);
  EXPECT_EQ(scan.MinWord(w.data(), 10, 2, 3), 2);  // {1,2,3} {4,5,6} {7,8,9} {10}
  EXPECT_EQ(scan.MaxWord(w.data(), 0, 2, 4), 0);
  EXPECT_EQ(scan.MinWord(w.data(), 0, 2, 4), 0xFFFF);
  EXPECT_EQ(scan.MaxWord(w.data(), 10, 2, 0), 0) << "no groups of 0 words";
  std::vector<unsigned short> big = {65535, 65535, 65535};
  EXPECT_EQ(scan.AveWord(big.data(), 3, 1), 65535) << "the sum in 32 bits";
}

// Rows 0..row-1 ascending per column; the word of row `row` goes in place.
TEST_F(ShadingUnit, SortWordInsertsPerColumn) {
  // Two columns, rows: {10, 5}, {20, 6}, {30, 7}, then {15, 9}.
  std::vector<unsigned short> w = {10, 5, 20, 6, 30, 7, 15, 9};
  scan.SortWord(w.data(), 3, 2);
  EXPECT_EQ(w, (std::vector<unsigned short>{10, 5, 15, 6, 20, 7, 30, 9}));
  std::vector<unsigned short> same = {4, 3, 2, 1};
  scan.SortWord(same.data(), 0, 4);
  EXPECT_EQ(same, (std::vector<unsigned short>{4, 3, 2, 1}));
  std::vector<unsigned short> first = {5, 1};
  scan.SortWord(first.data(), 1, 1);
  EXPECT_EQ(first, (std::vector<unsigned short>{1, 5}));
}

TEST_F(ShadingUnit, AverageWordByLayout) {
  // Six pixels: R 10.., G 100.., B 1000.. interleaved; or three planes.
  std::vector<unsigned short> line;
  for (int p = 0; p < 6; ++p)
    for (int c = 0; c < 3; ++c) line.push_back(static_cast<unsigned short>((c == 0 ? 10 : c == 1 ? 100 : 1000) + p));
  int out[3] = {};
  scan._FILTER(0, false);
  scan.AverageWord(out, 18, line.data());
  EXPECT_EQ(out[0], 12);  // (10+..+15) / 6
  EXPECT_EQ(out[1], 102);
  EXPECT_EQ(out[2], 1002);
  scan.Bcd(0x302);  // a contact sensor on the GL841 is line-rate
  Cis(true);
  scan.AverageWord(out, 18, line.data());
  EXPECT_EQ(out[0], (10 + 100 + 1000 + 11 + 101 + 1001) / 6);
  scan.Bcd(0x602);
  scan._FILTER(2, false);
  scan.AverageWord(out, 6, line.data());
  EXPECT_EQ(out[0], (10 + 100 + 1000 + 11 + 101 + 1001) / 6);
  EXPECT_EQ(out[1], out[0]);
  EXPECT_EQ(out[2], out[0]);
}

TEST_F(ShadingUnit, SmoothingKeepsDefects) {
  scan.Setting(CRegistry::kProp_PixelDarkFilter, {16, 0, 0, 4, 0, 3});
  std::vector<unsigned short> dark = {10, 12, 11, 13, 12, 40}, scratch(6);
  scan.SmoothDarkShading(dark.data(), scratch.data(), 6, 1, 3);
  EXPECT_EQ(scratch, (std::vector<unsigned short>{11, 12, 12, 21, 26, 40}));
  EXPECT_EQ(dark, (std::vector<unsigned short>{11, 12, 12, 13, 12, 40}));
}

// Entries of one channel: the CIS base, the unity by GAIN4, the smoothing
// apart for even and odd pixels at the sensor's resolution.
TEST_F(ShadingUnit, DarkEntries) {
  std::vector<unsigned int> entries(9), means = {300, 1, 1, 302, 1, 1, 305, 1, 1};
  Cis(true);
  Gain4(false);
  EXPECT_EQ(scan.SetDarkShading(entries.data(), means.data(), 3, 3), 5);
  EXPECT_EQ(entries[0], 0x20000000u);
  EXPECT_EQ(entries[3], 0x20000002u);
  EXPECT_EQ(entries[6], 0x20000005u);
  EXPECT_EQ(entries[1], 0u) << "other channels untouched";
  std::vector<unsigned int> zeros(3, 0), e0(3);
  EXPECT_EQ(scan.SetDarkShading(e0.data(), zeros.data(), 3, 1), 0) << "base 0";
  EXPECT_EQ(e0[2], 0x20000000u);
  Cis(false);
  Gain4(true);
  EXPECT_EQ(scan.SetDarkShading(entries.data(), means.data(), 3, 3), 0);
  EXPECT_EQ(entries[0], 0x4000012Cu);
  EXPECT_EQ(entries[6], 0x40000131u);

  // Even and odd pixels apart (x resolution = sensor resolution): a
  // threshold that would flatten 10 and 50 together leaves both.
  scan.Setting(CRegistry::kProp_PixelDarkFilter, {16, 0, 0, 100, 0, 2});
  scan.Hw(24, 1200, 1200, 4, 1);
  std::vector<unsigned int> alt = {10, 50, 10, 50, 10, 50}, out(6);
  scan.SetDarkShading(out.data(), alt.data(), 6, 1);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(out[size_t(k)] & 0xFFFF, k % 2 ? 50u : 10u) << k;
  scan.Hw(24, 300, 300, 4, 1);  // one window over all: means of neighbours
  std::vector<unsigned int> alt2 = {10, 50, 10, 50, 10, 50};
  scan.SetDarkShading(out.data(), alt2.data(), 6, 1);
  EXPECT_EQ(out[0] & 0xFFFF, 30u);
  EXPECT_EQ(out[5] & 0xFFFF, 50u);
}

TEST_F(ShadingUnit, WhiteGains) {
  struct Case {
    bool gain4;
    unsigned target, mean, gain;
  } cases[] = {
      {true, 50000, 40000, 0x5000},  {true, 50000, 0, 0xFFFF},      {true, 60000, 10000, 0xFFFF},
      {false, 50000, 40000, 0x2800}, {false, 60000, 10000, 0xC000}, {true, 300000, 65535, 0xFFFF},
  };
  for (const Case& c : cases) {
    Gain4(c.gain4);
    std::vector<unsigned int> entries = {0x1234, 0x77, 0x77}, means = {c.mean, 1, 1};
    scan.SetWhiteShading(entries.data(), means.data(), 1, 3, c.target);
    EXPECT_EQ(entries[0], c.gain << 16 | 0x1234) << c.target << "/" << c.mean;
    EXPECT_EQ(entries[1], 0x77u);
  }
}

// ---- the upload's packing and the record's cut ----

TEST_F(ShadingUnit, PackingByController) {
  struct Case {
    unsigned short bcd;
    int words, length;
    std::vector<std::pair<int, int>> at;  // destination word, source word (-1: a gap, zero)
  } cases[] = {
      {0x600, 1800, 3656, {{0, 0}, {251, 251}, {252, -1}, {255, -1}, {256, 252}, {1792 + 35, 1799}}},
      {0x400, 504, 1024, {{252, -1}, {256, 252}, {507, 503}, {508, -1}, {511, -1}}},
      {0x3A0, 600, 1204, {{509, 509}, {510, -1}, {511, -1}, {512, 510}, {601, 599}}},
      {0x2A0, 600, 1200, {{0, 0}, {510, 510}, {599, 599}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bcd);
    scan.Bcd(c.bcd);
    std::vector<unsigned short> src(size_t(c.words)), dst(size_t(c.words) + 64, 0xEEEE);
    for (int i = 0; i < c.words; ++i) src[size_t(i)] = static_cast<unsigned short>(i + 1);
    EXPECT_EQ(scan.NormalizeWriteBuf(dst.data(), src.data(), c.words), c.length);
    for (auto [d, s] : c.at) EXPECT_EQ(dst[size_t(d)], s < 0 ? 0 : s + 1) << d;
  }
  EXPECT_EQ(scan.NormalizeWriteBuf(nullptr, nullptr, 10), 0);
}

TEST_F(ShadingUnit, LineRateRecordCut) {
  scan.Setting(CRegistry::kProp_HwDpi, {600});
  scan.m_AreaPage[0] = scan.m_AreaPage[4] = 0;
  scan.m_Origin[0] = 0;
  scan.Hw(24, 300, 300, 100, 1);
  const int plane = 200;
  std::vector<uint32_t> rec(size_t(3 * plane));
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < plane; ++k)
      rec[size_t(c * plane + k)] = (uint32_t(k % 2 ? 11 : 10) + 100u * uint32_t(c)) | uint32_t(0x2000 + k) << 16;
  scan.m_ShadingHeader.dpi = 600;
  scan.m_ShadingHeader.planeLength = plane;
  EXPECT_EQ(scan.AbstractShadingData(reinterpret_cast<unsigned char*>(rec.data())), 400);
  // Pairs of 10, 11 carry their remainder: 10, 11, 10, 11 ...; gains
  // 0x2000 + (2j + 2j + 1) / 2 with the half carried the same way.
  EXPECT_EQ(rec[0] & 0xFFFF, 10u);
  EXPECT_EQ(rec[1] & 0xFFFF, 11u);
  EXPECT_EQ(rec[2] & 0xFFFF, 10u);
  EXPECT_EQ(rec[0] >> 16, 0x2000u);
  EXPECT_EQ(rec[1] >> 16, 0x2003u);
  EXPECT_EQ(rec[100] & 0xFFFF, 110u) << "plane 1 follows plane 0";
  EXPECT_EQ(rec[201] & 0xFFFF, 211u);

  // A window past the plane (a record for a narrower page) is refused and
  // the record left alone; so is a pixel-rate record.
  const std::vector<uint32_t> before = rec;
  scan.m_imgHw.xorg = 20;
  EXPECT_EQ(scan.AbstractShadingData(reinterpret_cast<unsigned char*>(rec.data())), 0);
  scan.m_imgHw.xorg = 0;
  scan.m_ShadingHeader.planeLength = 1;
  EXPECT_EQ(scan.AbstractShadingData(reinterpret_cast<unsigned char*>(rec.data())), 0);
  scan.m_ShadingHeader.planeLength = plane;
  scan.Setting(CRegistry::kProp_SensorSpeed, {0});
  EXPECT_EQ(scan.AbstractShadingData(reinterpret_cast<unsigned char*>(rec.data())), 0) << "SensorSpeed 0";
  EXPECT_EQ(rec, before);
}

TEST_F(ShadingUnit, StoredShadingQueriesAnswerNothing) {
  scan.Setting(CRegistry::kProp_ShadingFile, {300, 600, 0, 0});
  EXPECT_FALSE(scan.IsShadingDataExist());
  char path[8] = "keep";
  int length = 77;
  EXPECT_FALSE(scan.GetShadingPath(path, length));
  EXPECT_STREQ(path, "keep");
  EXPECT_EQ(length, 77);
}

// ---- the passes on the device, step clock ----

class ShadingPassTest : public ShadingDeviceTest {
 protected:
  TestClock TestClockMode() const override { return TestClock::Step; }
  // The product at 300 dpi colour, set up as the calibration sets it up.
  void Product(const Overrides& values) {
    Open("default", "", values);
    Request(24, 300, 600, 8);
    scan.SetScanParam();
    scan.Position(0);
    scan.GetLayout();
    scanner->ClearLog();
  }
  // The controller's test pattern in place of the sensor (OPTEST).
  void TestPattern() { scan._OPTEST(int{1}, false); }
};

// Skipped: nothing is written to the device, the work buffer is left alone.
TEST_F(ShadingPassTest, Skips) {
  struct Case {
    const char* what;
    bool dark;
    int optest, dvdset, lines;
  } cases[] = {
      {"dark, OPTEST", true, 1, 1, 16},
      {"dark, DVDSET 0", true, 0, 0, 16},
      {"dark, no dark lines", true, 0, 1, 0},
      {"white, DVDSET 0", false, 0, 0, 16},
  };
  unsigned char marker[4];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Product({{"PixelDarkFilter", std::to_string(c.lines) + ", 2, 2, 0, 0, 0"}});
    scan.Put(0x06, 0x07, unsigned(c.optest));
    scan._DVDSET(c.dvdset, false);
    scan.m_pRing = marker;
    const std::vector<uint8_t> reg(scan.m_reg, scan.m_reg + MAXREGS);
    EXPECT_TRUE(c.dark ? scan.DarkShading() : scan.WhiteShading());
    EXPECT_TRUE(scanner->Requests().empty());
    EXPECT_EQ(scan.m_pRing, marker);
    EXPECT_EQ(std::vector<uint8_t>(scan.m_reg, scan.m_reg + MAXREGS), reg) << "the shadow";
    scan.m_pRing = nullptr;
  }
}

// Settings the passes divide by, and counts that leave nothing to average:
// refused before anything is written.
TEST_F(ShadingPassTest, BadSettingsAreRefused) {
  struct Case {
    const char* what;
    bool dark;
    Overrides values;
  } cases[] = {
      {"dark, N = L + H", true, {{"PixelDarkFilter", "4, 2, 2, 0, 0, 0"}}},
      {"dark, L negative", true, {{"PixelDarkFilter", "4, -1, 0, 0, 0, 0"}}},
      {"white, N < L + H", false, {{"PixelGainFilter", "3, 2, 2, 600, 0, 0"}}},
      {"dark, SensorSpeed 0", true, {{"SensorSpeed", "0"}}},
      {"white, UnitDpi 0", false, {{"UnitDpi", "0"}}},
      {"dark, back move without MotorDpi", true, {{"PixelDarkFilter", "16, 2, 2, 0, 120, 0"}, {"MotorDpi", "0, 0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Product(c.values);
    EXPECT_FALSE(c.dark ? scan.DarkShading() : scan.WhiteShading());
    EXPECT_TRUE(scanner->Requests().empty());
    EXPECT_EQ(scan.m_pRing, nullptr);
  }
}

// A contact sensor on film: no dark lines, the offset corrections applied
// and recorded.
TEST_F(ShadingPassTest, ContactSensorOnFilmReadsNoDarkLines) {
  Product({{"PixelDark", "3, -2, 5"}});
  scan.m_nSource = 1;
  EXPECT_TRUE(scan.DarkShading());
  EXPECT_EQ(scan.m_pRing, nullptr);
  EXPECT_EQ(scanner->Scan().started, false) << "no dark lines";
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(scan.m_ShadingHeader.offset[c], scan.CAfe::Offset(c, false)) << c;
    EXPECT_EQ(scanner->FrontEndRegister(uint8_t(0x20 + c)), scan.CAfe::Offset(c, false)) << c;
  }
}

// The white pass alone over the controller's test pattern (no dark pass:
// DVDSET off for the white lines, dark levels 0): every gain as the ramp
// gives it, packed 42 pixels to a 512-byte page after the 32 lead-in pixels.
TEST_F(ShadingPassTest, WhitePassUploadsPackedGains) {
  Product({});
  TestPattern();
  ASSERT_TRUE(scan.WhiteShading());
  EXPECT_EQ(scan.m_pRing, nullptr);
  EXPECT_EQ(scan._DVDSET(false), 1);
  const int lead = 32, pixels = 5100;  // the whole line at 600 dpi
  const unsigned unity = scan._GAIN4(false) ? 0x4000 : 0x2000;
  const unsigned area = unsigned(scan.m_nShadingAddr[0]);
  ASSERT_NE(area, 0u);
  const Bytes mem = scanner->Memory(area, size_t(lead + pixels) * 12 / 504 * 512 + 512);
  auto word = [&](int pixel, int w) {
    const size_t at = size_t(pixel / 42) * 512 + size_t(pixel % 42) * 12 + size_t(w) * 2;
    return mem[at] | mem[at + 1] << 8;
  };
  for (int w = 0; w < 6; ++w) EXPECT_EQ(word(0, w), 0) << "lead-in";
  for (int k : {0, 1, 9, 10, 41, 100, 5099}) {
    for (int c = 0; c < 3; ++c) {
      const unsigned v = (256u * unsigned(k) + 0x5500u * unsigned(c)) & 0xFFFF;
      const unsigned target = unsigned(scan.PixelGain()[c]);
      const unsigned gain = v == 0 ? 0xFFFF : std::min<unsigned>(target * unity / v, 0xFFFF);
      EXPECT_EQ(word(lead + k, 2 * c), 0) << k;
      EXPECT_EQ(word(lead + k, 2 * c + 1), int(gain)) << "pixel " << k << " channel " << c;
    }
  }
  for (int b = 504; b < 512; ++b) EXPECT_EQ(mem[size_t(b)], 0) << "gap " << b;
  for (int c = 0; c < 3; ++c) EXPECT_EQ(scan.m_ShadingHeader.gain[c], scan.ReadGain(c, false));
}

// The post-gain set by MultiTG and the flag: only the third set asks for
// more front-end gain here, which the front end then takes.
TEST_F(ShadingPassTest, PostGainSet) {
  struct Case {
    int multiTG;
    bool flag, raised;
  } cases[] = {{5, false, true}, {2, true, true}, {2, false, false}, {0, true, false}, {4, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.multiTG * 10 + c.flag);
    Product({{"MultiTG", std::to_string(c.multiTG)}, {"PostGain", "0, 0, 0, 0, 0, 0, 150, 150, 150"}});
    scan.m_bMultiTG = c.flag;
    TestPattern();
    const int before = scan.ReadGain(1, false);
    ASSERT_TRUE(scan.WhiteShading());
    EXPECT_EQ(scan.ReadGain(1, false) != before, c.raised);
    EXPECT_EQ(scan.m_ShadingHeader.gain[1], scan.ReadGain(1, false));
  }
}

// With stored shading being made, the white pass writes the record that the
// load reads back into the same shading memory, in a file and in the flash.
TEST_F(ShadingPassTest, GeneratedRecordLoadsBack) {
  for (bool flash : {false, true}) {
    SCOPED_TRACE(flash ? "flash" : "file");
    Product({{"ShadingFile", "300, 0, 0, 0"},
             {"FlashRAM", flash ? "1" : "0"},
             {"SaveShadingToFlash", flash ? "1" : "0"},
             {"ShadingPositionTestLine", "1"}});
    ASSERT_TRUE(scan.GetShadingFileName(0, 24, 300));
    if (flash)
      scan.GetShadingFlashAddrSize(&scan.m_nShadingFlashAddr, &scan.m_nShadingFlashSize, 0, 24, 300, 2, false, false);
    scan.m_ShadingHeader = tagSHADING_HEADER{};
    scan.m_ShadingHeader.dpi = 300;
    scan.m_ShadingHeader.planeLength = 1;
    scanner->PlaceCarriage(0);
    ASSERT_TRUE(scan.DarkShading());
    ASSERT_TRUE(scan.WhiteShading());
    const unsigned area = unsigned(scan.m_nShadingAddr[0]);
    const int words = (5100 + 32) * 6;  // the measured line and the lead-in
    const size_t bytes = size_t(words / 252) * 512 + size_t(words % 252) * 2;
    const Bytes uploaded = scanner->Memory(area, bytes);
    // The test line: pixels 200-209 of the measured line carry zero entries.
    for (int p = 200; p < 210; ++p) {
      const int q = 32 + p;
      for (int b = 0; b < 12; ++b) EXPECT_EQ(uploaded[size_t(q / 42) * 512 + size_t(q % 42) * 12 + size_t(b)], 0);
    }
    const size_t next = size_t((32 + 210) / 42) * 512 + size_t((32 + 210) % 42) * 12;
    EXPECT_NE(uploaded[next + 2] | uploaded[next + 3], 0) << "pixel 210's gain";

    if (flash) {
      const tagSHADING_HEADER h = shading::GetHeader(scanner->Flash(scan.m_nShadingFlashAddr, 24).data());
      EXPECT_EQ(h.count, 5100u * 3);
    } else {
      std::ifstream f(scan.m_szShadingFile, std::ios::binary | std::ios::ate);
      EXPECT_EQ(size_t(f.tellg()), 24u + 5100u * 12u);
    }
    scanner->SetMemory(area, Bytes(bytes, 0xEE));
    scan.Hw(24, 300, 300, 600, 8);
    ASSERT_TRUE(scan.SetShadingData());
    EXPECT_EQ(scanner->Memory(area, bytes), uploaded);
  }
}

// Stored shading made where the controller shades the scan window only
// (SHDAREA 1): both passes measure the stored window, so the record keeps
// the dark pass's levels for the line it describes.
TEST_F(ShadingPassTest, StoredWindowForBothPasses) {
  Product({{"ShadingFile", "300, 0, 0, 0"}});
  scan.Put(0x01, 0x02, 1);  // SHDAREA
  ASSERT_TRUE(scan.GetShadingFileName(0, 24, 300));
  scan.m_ShadingHeader = tagSHADING_HEADER{};
  scan.m_ShadingHeader.dpi = 300;
  scanner->PlaceCarriage(0);
  ASSERT_TRUE(scan.DarkShading());
  EXPECT_EQ(scanner->Scan().pixels, 5100) << "the stored window, not the scan's 600 pixels";
  ASSERT_TRUE(scan.WhiteShading());
  std::vector<unsigned char> bytes;
  shading::Record r;
  ASSERT_TRUE(shading::ReadFile(scan.m_szShadingFile, 300, bytes, &r));
  ASSERT_EQ(r.header.count, 5100u * 3);
  int darkLevels = 0;
  for (size_t k = 0; k < r.header.count; ++k) darkLevels += (r.entries[4 * k] | r.entries[4 * k + 1]) != 0;
  EXPECT_GT(darkLevels, int(r.header.count) / 2) << "the dark levels of the dark pass";
}

// Gray on a pixel-rate controller with no values dropped: the packed image of
// three copies per entry is larger than the work buffer after the results.
TEST_F(ShadingPassTest, GrayWithoutTrimming) {
  Open("default", "", {{"PixelDarkFilter", "4, 0, 0, 0, 0, 0"}, {"PixelGainFilter", "4, 0, 0, 600, 0, 0"}});
  Request(8, 300, 600, 8);
  scan.SetScanParam();
  scan.Position(0);
  scan.GetLayout();
  ASSERT_FALSE(scan.IsColor());
  ASSERT_TRUE(scan.DarkShading());
  ASSERT_TRUE(scan.WhiteShading());
  const unsigned area = unsigned(scan.m_nShadingAddr[0]);
  const Bytes mem = scanner->Memory(area, 512);
  const size_t p = 32 + 5;  // a pixel of the line, in the first page: its three entries alike
  EXPECT_EQ(Bytes(mem.begin() + long(p * 12), mem.begin() + long(p * 12 + 4)),
            Bytes(mem.begin() + long(p * 12 + 8), mem.begin() + long(p * 12 + 12)));
  EXPECT_EQ(Bytes(mem.begin() + long(p * 12), mem.begin() + long(p * 12 + 4)),
            Bytes(mem.begin() + long(p * 12 + 4), mem.begin() + long(p * 12 + 8)));
  EXPECT_NE(mem[p * 12 + 3], 0);
}

// The dark lines away from the shading line: out by PixelDarkFilter[4] and
// back past it by the dark lines' travel; with stored shading, home instead.
TEST_F(ShadingPassTest, DarkLinesMoveOutAndBack) {
  for (bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "stored" : "measured");
    Product({{"PixelDarkFilter", "16, 2, 2, 0, 120, 0"}, {"ShadingFile", stored ? "300, 0, 0, 0" : "0, 0, 0, 0"}});
    const int start = 600;
    scanner->PlaceCarriage(int64_t(start) * scanner->Config().motorFullStepsPerInch * 128 / scan.UnitDpi());
    scan.Position(start);
    ASSERT_TRUE(scan.DarkShading());
    const int u = scan.UnitDpi();
    const int back = 120 + (scan._STEPNO(false) >> scan._STEPSEL(false)) * u / scan.MotorDpi()[0] +
                     scan._LINCNT(false) * u / scan.PixelGainFilter()[3] + 1;
    const int want = stored ? 0 : start + 120 - back;
    EXPECT_EQ(scan.Position(), want);
    EXPECT_NEAR(double(scanner->CarriageUnits()), want, 1.0);
    delete[] scan.m_pRing;
    scan.m_pRing = nullptr;
  }
}

// The white lines' run: the driver's carriage position after the pass is
// where the carriage stopped, on every chip's way of ending the run.
TEST_F(ShadingPassTest, WhiteLinesLeaveThePositionWhereTheCarriageStopped) {
  for (const char* model : {"gl646", "gl841-early", "gl841"}) {
    SCOPED_TRACE(model);
    Open(model, std::string("models/") + model, {});
    Request(8, 600, 600, 8);
    ASSERT_TRUE(scan.SetScanParam());
    scan.Position(0);
    ASSERT_TRUE(scan.GetLayout());
    scanner->PlaceCarriage(0);
    ASSERT_TRUE(scan.WhiteShading());
    const double perUnit = double(scanner->Config().motorFullStepsPerInch) * 128 / scan.UnitDpi();
    const double stopped = double(scanner->Carriage().microsteps) / perUnit;
    EXPECT_GT(stopped, 0) << "the white lines move the carriage";
    EXPECT_NEAR(scan.Position(), stopped, 0.5);
  }
}

// A lead-in wider than the buffer's 192-byte margin: the entries ahead of the
// line are zero, none is read from outside the buffer.
TEST_F(ShadingPassTest, WideLeadIn) {
  Product({{"WholeLineShading", "100"}});
  ASSERT_TRUE(scan.DarkShading());
  ASSERT_NE(scan.m_pRing, nullptr);
  const unsigned area = unsigned(scan.m_nShadingAddr[0]);
  const Bytes mem = scanner->Memory(area, 100 * 12 + 24);
  EXPECT_TRUE(std::all_of(mem.begin(), mem.begin() + 504, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(mem[size_t(100 / 42) * 512 + size_t(100 % 42) * 12 + 3], scan._GAIN4(false) ? 0x40 : 0x20)
      << "the line's first gain: unity";
  ASSERT_TRUE(scan.WhiteShading());
  EXPECT_EQ(scan.m_pRing, nullptr);
}

// ---- failures, on the scaled clock: the data waits are bounded in ticks ----

class ShadingFailureTest : public ShadingDeviceTest {};

// No data within the wait, or a failed read: false; the light is back, the
// saved fields and DVDSET are restored; a failed read clears SCAN; the white
// pass frees the work buffer in any case.
TEST_F(ShadingFailureTest, NoDataOrFailedRead) {
  for (bool dark : {true, false}) {
    for (bool stall : {false, true}) {
      SCOPED_TRACE(std::string(dark ? "dark" : "white") + (stall ? ", failed read" : ", no data"));
      Open("default", "", {});
      Request(24, 300, 600, 8);
      scan.SetScanParam();
      scan.Position(0);
      scan.GetLayout();
      scan._GMMENB(1, false);
      const int feedl = scan._FEEDL(false);
      if (stall)
        scanner->StallNextBulk(0x82);
      else
        scanner->SetRegister(0x41, uint8_t(scanner->RegisterAsRead(0x41) | 0x40));  // BUFEMPTY held at 1
      testing::internal::CaptureStderr();
      EXPECT_FALSE(dark ? scan.DarkShading() : scan.WhiteShading());
      testing::internal::GetCapturedStderr();
      scanner->ReleaseRegister(0x41);
      EXPECT_EQ(scan._DVDSET(false), 1);
      EXPECT_EQ(scan._GMMENB(false), 1);
      EXPECT_EQ(scan._FEEDL(false), feedl);
      EXPECT_TRUE(scanner->Lamp(0).on);
      if (stall) {
        EXPECT_EQ(scanner->Register(0x01) & 0x01, 0) << "SCAN cleared";
      }
      if (dark) {
        delete[] scan.m_pRing;
        scan.m_pRing = nullptr;
      } else {
        EXPECT_EQ(scan.m_pRing, nullptr);
      }
    }
  }
}

}  // namespace
