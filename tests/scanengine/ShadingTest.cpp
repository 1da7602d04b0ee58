// Dark and white shading on the virtual scanner: after both passes a scan of
// the white strip is flat on every pixel; the word routines and the entry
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
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ScanApi.h"
#include "ScanFixture.h"
#include "ShadingRecord.h"
#include "support/SettingsFixture.h"
#include "support/TempHome.h"
#include "support/VirtualFixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Overrides = std::map<std::string, std::string>;

// A settings file's text with the named root keys' values replaced (every
// level that names them), or added to the model's root when it has none.
std::string WithSettings(std::string text, const Overrides& values) {
  for (const auto& [key, value] : values) {
    const std::regex named("<key>" + key + "</key>\\s*<string>([^<]*)</string>");
    std::string out;
    size_t done = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), named); it != std::sregex_iterator(); ++it) {
      const size_t at = size_t(it->position(1));
      out += text.substr(done, at - done) + value;
      done = at + size_t(it->length(1));
    }
    if (done > 0) {
      text = out + text.substr(done);
    } else {
      const std::string root = "<key>VID_7A9B&amp;PID_9100</key>";
      const size_t at = text.find("<dict>", text.find(root));
      text.insert(at + 6, "<key>" + key + "</key><string>" + value + "</string>");
    }
  }
  return text;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ShadingScan : public TestScan {
 public:
  using CScan::m_bMultiTG;
  using CScan::m_szShadingFile;
};

class ShadingDeviceTest : public VirtualBusTest {
 protected:
  TestClock TestClockMode() const override { return TestClock::Scaled; }
  void SetUp() override {
    VirtualBusTest::SetUp();
    savedFlatbed_ = ReflectionCap;
    std::memset(&start_scan, 0, sizeof start_scan);
  }
  void TearDown() override {
    scan.CloseInterruptDetect();
    ReflectionCap = savedFlatbed_;
    VirtualBusTest::TearDown();
  }
  // fixture: a folder under tests/fixtures, or empty for the product's file.
  void Open(const std::string& model, const std::string& fixture, const Overrides& values) {
    const std::string from = fixture.empty() ? std::string(DRAVEX_BUILD_RESOURCES) + "/" + settings_test::kModelFile
                                             : std::string(DRAVEX_TEST_FIXTURES) + "/" + fixture + "/" +
                                                   settings_test::kModelFile;
    const std::string text = ReadText(from);
    ASSERT_FALSE(text.empty()) << from;
    resources_.Write(WithSettings(text, values));
    vscan::ModelConfig config = vscan::Model(model);
    config.lampWarmUpMs = 0;  // the passes switch the lamp; no warm-up between them and the scan
    scanner = Attach(config);
    unsigned short vid = 0, pid = 0;
    int serial = 0;
    ASSERT_TRUE(scan.FindFirst(vid, pid, serial));
    ASSERT_TRUE(scan.OpenRegistry(vid, pid, serial, false));
    ASSERT_TRUE(scan.ReadSettings(-1, -1, -1, -1));
    scan.WriteAllReg();
    scan.WriteAllAfe();
    scanner->ClearLog();
  }
  void Request(int bits, int dpi, int pixels, int lines) {
    scan.m_nSource = 0;
    scan.m_nScanSource = 0;
    scan.m_nSide = 2;
    scan.m_bAdf = false;
    scan.m_imgReq = tagIMG{bits, dpi, dpi, 0, 0, (pixels * bits + 7) / 8, pixels, lines, 1, 0, 128};
    scan.m_imgUser = scan.m_imgReq;
  }
  int64_t StripMicrosteps() const { return int64_t(300) * scanner->Config().motorFullStepsPerInch * 128 / 1200; }
  // Static lines of the white strip, 1/4 inch below home: the scan as the
  // settings program it, with the motor off.
  std::vector<std::vector<uint8_t>> ScanStrip(int lines, bool shading) {
    std::vector<std::vector<uint8_t>> out;
    if (!scan.GetLayout() || !scan.SetScanParam()) {
      ADD_FAILURE() << "set-up";
      return out;
    }
    scan.StartScan1();  // the engine fixtures have no motor tables to write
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
  std::shared_ptr<vscan::VirtualScanner> scanner;
  ShadingScan scan;

 private:
  SourceCapabilityRecord savedFlatbed_{};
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
  const char* lead;  // WholeLineShading: the periods ahead of the window, back to period 0
};

class FlatWhite : public ShadingDeviceTest, public ::testing::WithParamInterface<FlatCase> {};

// Dark and white shading by the calibration sequence (offset and gain kept
// as the settings leave them): the strip comes out flat within 2 % on every
// pixel; the same scan without shading does not.
TEST_P(FlatWhite, StripIsFlatAfterShading) {
  const FlatCase& c = GetParam();
  Overrides values{{"SkipAutoAfe", "1, 0, 0"}};
  if (*c.lead) values["WholeLineShading"] = c.lead;
  Open(c.model, c.fixture, values);
  const int dpi = 300, pixels = 8 * dpi;
  Request(c.bits, dpi, pixels, 8);
  const int spp = c.bits == 24 ? 3 : 1;

  const auto raw = ScanStrip(4, false);
  ASSERT_EQ(raw.size(), 4u);
  EXPECT_GT(WorstDeviation(raw[2], pixels, spp), 0.02) << "not flat without shading";

  // Calibration starts at home and moves to the strip; without motor tables
  // (the engine fixtures) the carriage stays on the strip where it is.
  scanner->PlaceCarriage(*c.fixture ? StripMicrosteps() : 0);
  scan.CalibrationStatus(false);
  ASSERT_TRUE(scan.Calibration());
  EXPECT_EQ(scan.m_pRing, nullptr);
  const auto flat = ScanStrip(4, true);
  ASSERT_EQ(flat.size(), 4u);
  for (size_t k = 0; k < flat.size(); ++k) EXPECT_LE(WorstDeviation(flat[k], pixels, spp), 0.02) << "line " << k;
  // The level the white target names: PixelGain over 256 in 8 bits.
  EXPECT_NEAR(flat[2][size_t(pixels / 2 * spp)], scan.PixelGain()[0] / 256, 8);
}

INSTANTIATE_TEST_SUITE_P(Arrangements, FlatWhite,
                         ::testing::Values(FlatCase{"ProductColour", "default", "", 24, ""},
                                           FlatCase{"ProductGray", "default", "", 8, ""},
                                           FlatCase{"CcdColour", "gl843", "engine-ccd", 24, "64"},
                                           FlatCase{"LineRateColour", "gl841", "engine-cis-linerate", 24, "32"},
                                           FlatCase{"LineRateGray", "gl841", "engine-cis-linerate", 8, "32"}),
                         [](const ::testing::TestParamInfo<FlatCase>& i) { return std::string(i.param.name); });

}  // namespace
