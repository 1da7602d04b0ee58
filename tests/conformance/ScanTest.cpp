// Flatbed scans through the table of a page laid on the virtual glass: every
// pixel type, whole pages and one-inch windows, a resolution the sensor
// lacks, the gamma map, bottom-up lines; the start callback; the starts that
// fail and what they leave.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "conformance/ScanClient.h"

namespace {

using namespace scanclient;
namespace fs = std::filesystem;

class FlatbedScan : public ScaledClientTest {
 protected:
  void SetUp() override {
    ScaledClientTest::SetUp();
    dir = fs::temp_directory_path() / ("dravex-scan-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    WritePng((dir / "page.png").string(), page);
    t.t = api.t;
    g_log = &log;
  }
  void TearDown() override {
    g_log = nullptr;
    ScaledClientTest::TearDown();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // The product without calibration measurements, the page named by the environment.
  void OpenWithPage(const std::string& model = "default", const std::string& fixture = "api-scan") {
    setenv("DRAVEX_VIRTUAL_PAGE", (dir / "page.png").string().c_str(), 1);
    Open(model, fixture);
    unsetenv("DRAVEX_VIRTUAL_PAGE");
  }
  // The edges of the blocks across a row through the first block and along a
  // column through it, in output pixels, against the page's within one pixel.
  void CheckEdges(const Scanned& s, const tagSCANAPI_SCAN_PROPERTY& r, int channel = 1) {
    const int type = r.PixelType, depth = r.BitDepth;
    const double sx = r.XResolution / 300.0, sy = r.YResolution / 300.0;
    const int pixels = int(std::lround(r.Width * sx));
    const Rect& b = page.blocks[0];
    const int ch = type == SCANAPI_MODE_COLOR ? channel : 0;
    // Across, through the middle of the block's part in the window.
    const double midY = (std::max<double>(b.y0, +(r.Top)) + std::min<double>(b.y1, r.Top + r.Height)) / 2;
    const double midX = (std::max<double>(b.x0, +(r.Left)) + std::min<double>(b.x1, r.Left + r.Width)) / 2;
    const int row = int((midY - r.Top) * sy);
    ASSERT_LT(unsigned(row), s.linesGot);
    std::vector<int> across;
    for (int x = 0; x < pixels; ++x) across.push_back(Sample(s.Line(unsigned(row)), x, type, depth, ch));
    std::vector<double> want;
    for (const Rect& k : page.blocks)
      if (k.y0 <= midY && midY < k.y1)
        for (int x : {k.x0, k.x1}) {
          const double p = (x - r.Left) * sx;
          if (p > 0 && p < pixels - 1) want.push_back(p);
        }
    const std::vector<int> got = Edges(across);
    ASSERT_EQ(got.size(), want.size()) << "row " << row << ", levels " << *std::min_element(across.begin(), across.end())
                                       << " to " << *std::max_element(across.begin(), across.end());
    for (size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(got[k], want[k], 1.0) << "across, edge " << k;
    // Along.
    const int col = int((midX - r.Left) * sx);
    if (col < 0 || col >= pixels) return;
    std::vector<int> along;
    for (unsigned y = 0; y < s.linesGot; ++y) along.push_back(Sample(s.Line(y), col, type, depth, ch));
    std::vector<double> wantY;
    for (int y : {b.y0, b.y1}) {
      const double p = (y - r.Top) * sy;
      if (p > 0 && p < s.linesGot - 1) wantY.push_back(p);
    }
    const std::vector<int> gotY = Edges(along);
    ASSERT_EQ(gotY.size(), wantY.size()) << "column " << col;
    for (size_t k = 0; k < wantY.size(); ++k) EXPECT_NEAR(gotY[k], wantY[k], 1.0) << "along, edge " << k;
  }

  fs::path dir;
  Page page;
  ScanApiTable t;
  CallbackLog log;
};

struct PageCase {
  const char* name;
  int type, depth, dpi;
  double left, top, width, height;  // 1/300 inch
};

class FlatbedPages : public FlatbedScan, public ::testing::WithParamInterface<PageCase> {};

// Each pixel type, whole pages and windows: the page's lines and bytes, the
// blocks where the page has them.
TEST_P(FlatbedPages, TheScanIsThePage) {
  const PageCase& c = GetParam();
  OpenWithPage();
  tagSCANAPI_SCAN_PROPERTY r = Request(0, c.type, c.depth, c.dpi, c.left, c.top, c.width, c.height);
  const Scanned s = ScanPage(t, StartRecord(&r));
  ASSERT_EQ(s.start, 0);
  EXPECT_EQ(s.read, 0);
  EXPECT_EQ(s.stop, 0);
  EXPECT_EQ(s.linesGot, s.linesAsked);
  EXPECT_EQ(s.linesAsked, unsigned(std::lround(c.height * c.dpi / 300)));
  CheckEdges(s, r);
}

const PageCase kPages[] = {
    {"LineArt100", 0, 1, 100, 0, 0, 2550, 3510},
    {"LineArt300", 0, 1, 300, 0, 0, 2550, 3510},
    {"Gray8At100", 1, 8, 100, 0, 0, 2550, 3510},
    {"Gray8At300", 1, 8, 300, 0, 0, 2550, 3510},
    {"Gray16At100", 1, 16, 100, 0, 0, 2550, 3510},
    {"Gray16At300", 1, 16, 300, 0, 0, 2550, 3510},
    {"Colour24At100", 2, 8, 100, 0, 0, 2550, 3510},
    {"Colour24At300", 2, 8, 300, 0, 0, 2550, 3510},
    {"Colour48At100", 2, 16, 100, 0, 0, 2550, 3510},
    {"Colour48At300", 2, 16, 300, 0, 0, 2550, 3510},
    // About an inch over the first block's top left corner.
    {"LineArt600Window", 0, 1, 600, 450, 150, 300, 300},
    {"Gray8At600Window", 1, 8, 600, 450, 150, 300, 300},
    {"Gray16At1200Window", 1, 16, 1200, 450, 150, 300, 300},
    {"Colour24At1200Window", 2, 8, 1200, 450, 150, 300, 300},
    {"Colour48At600Window", 2, 16, 600, 450, 150, 300, 300},
    // A resolution the sensor lacks: resampled across and along.
    {"Gray8At400Window", 1, 8, 400, 450, 150, 300, 300},
    {"Colour24At400Window", 2, 8, 400, 450, 150, 300, 300},
    {"LineArt400Window", 0, 1, 400, 450, 150, 300, 300},
};
INSTANTIATE_TEST_SUITE_P(Table, FlatbedPages, ::testing::ValuesIn(kPages),
                         [](const auto& info) { return std::string(info.param.name); });


// Mean absolute difference of two 8-bit images of the same size.
double MeanDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  for (size_t k = 0; k < a.size(); ++k) sum += std::abs(int(a[k]) - int(b[k]));
  return sum / double(a.size());
}

// An inverting map on the start record, through the controller's tables
// (8 bits) and the host's (16 bits): the blocks come out lighter than the
// paper, where the page has them.
TEST_F(FlatbedScan, AnInvertingGammaMapTurnsThePageOver) {
  OpenWithPage();
  std::vector<uint16_t> map(65536);
  for (size_t k = 0; k < map.size(); ++k) map[k] = uint16_t(65535 - k);
  for (int depth : {8, 16}) {
    SCOPED_TRACE(depth);
    tagSCANAPI_SCAN_PROPERTY r = Request(0, 1, depth, 100, 0, 0, 2550, 3510);
    tagSCANAPI_STARTSCAN start = StartRecord(&r);
    start.pGammaMap = map.data();
    const Scanned inverted = ScanPage(t, start);
    ASSERT_EQ(inverted.start, 0);
    ASSERT_EQ(inverted.linesGot, inverted.linesAsked);
    CheckEdges(inverted, r);
    const Rect& b = page.blocks[0];
    const int y = (b.y0 + b.y1) / 2 / 3, inside = (b.x0 + b.x1) / 2 / 3, outside = b.x1 / 3 + 50;
    auto level = [&](const Scanned& sc, int x) { return Sample(sc.Line(unsigned(y)), x, 1, depth, 0); };
    EXPECT_GT(level(inverted, inside), level(inverted, outside) + 30);
    // Without the map, the other way round.
    const Scanned plain = ScanPage(t, StartRecord(&r));
    ASSERT_EQ(plain.linesGot, plain.linesAsked);
    EXPECT_LT(level(plain, inside) + 30, level(plain, outside));
  }
}

// Bottom-up lines: one read of the whole page is the top-down page upside down.
TEST_F(FlatbedScan, BottomUpLinesAreThePageUpsideDown) {
  OpenWithPage();
  tagSCANAPI_SCAN_PROPERTY r = Request(0, 1, 8, 100, 0, 0, 2550, 3510);
  const Scanned down = ScanPage(t, StartRecord(&r), 1170);
  tagSCANAPI_STARTSCAN start = StartRecord(&r);
  start.Flags[0] = 0x04;
  const Scanned up = ScanPage(t, start, 1170);
  ASSERT_EQ(up.start, 0);
  ASSERT_EQ(up.linesGot, 1170u);
  std::vector<uint8_t> flipped(up.image.size());
  for (unsigned y = 0; y < up.linesGot; ++y)
    std::memcpy(flipped.data() + size_t(y) * up.bytesPerLine, up.Line(up.linesGot - 1 - y), up.bytesPerLine);
  EXPECT_LT(MeanDifference(flipped, down.image), 2.0);
}

// The start callback's codes: on the contact sensor no warm-up codes; code
// 2 (value 0) before the calibration of settings that keep no stored
// shading; 3 once programmed, last. A carriage away from home adds code 0
// once, value 0, first; nothing is told of the carriage's moves.
TEST_F(FlatbedScan, TheStartCallbackCodes) {
  OpenWithPage();
  tagSCANAPI_SCAN_PROPERTY r = Request(0, 1, 8, 100, 450, 150, 300, 300);
  using V = std::vector<int>;
  const int calibrate = SCANAPI_CALLBACK_CALIBRATE, programmed = SCANAPI_CALLBACK_PROGRAMMED;
  Scanned s = ScanPage(t, StartRecord(&r));
  EXPECT_EQ(s.start, 0);
  EXPECT_EQ(log.codes, (V{calibrate, programmed}));
  EXPECT_EQ(log.values, (std::vector<unsigned long>(log.codes.size(), 0)));

  // The origin found, a carriage away from home.
  scanner->PlaceCarriage(int64_t(2) * scanner->Config().motorFullStepsPerInch * 128);
  log = CallbackLog{};
  s = ScanPage(t, StartRecord(&r));
  EXPECT_EQ(s.start, 0);
  EXPECT_EQ(s.linesGot, s.linesAsked);
  EXPECT_EQ(log.codes, (V{int(SCANAPI_CALLBACK_NOT_HOME), calibrate, programmed}));
  EXPECT_EQ(log.values, (std::vector<unsigned long>(log.codes.size(), 0)));
  ASSERT_GT(s.linesGot, 75u);
  EXPECT_GT(s.Line(25)[25], s.Line(75)[75] + 40) << "the paper, the block";
}

// A tube-lamp model: code 1 every 100 ms of the warm-up with the ticks still
// to wait, falling, before code 2 and code 3; a carriage away from home is
// told once, first.
TEST_F(FlatbedScan, TheStartCallbackCodesOfALampModel) {
  OpenWithPage("gl843", "models/gl843");
  scanner->PlaceCarriage(int64_t(2) * scanner->Config().motorFullStepsPerInch * 128);
  tagSCANAPI_SCAN_PROPERTY r = Request(0, 1, 8, 100, 450, 150, 300, 300);
  const Scanned s = ScanPage(t, StartRecord(&r));
  EXPECT_EQ(s.start, 0);
  EXPECT_EQ(s.linesGot, s.linesAsked);
  ASSERT_GE(log.codes.size(), 4u);
  EXPECT_EQ(log.codes.front(), SCANAPI_CALLBACK_NOT_HOME);
  EXPECT_EQ(log.values.front(), 0u);
  size_t k = 1;
  for (; k < log.codes.size() && log.codes[k] == SCANAPI_CALLBACK_WARMUP; ++k) {
    EXPECT_GT(log.values[k], 0u);
    if (k > 1) {
      EXPECT_LT(log.values[k], log.values[k - 1]) << "falling";
    }
  }
  EXPECT_GE(k, 3u) << "warm-up codes";
  const std::vector<int> rest(log.codes.begin() + long(k), log.codes.end());
  EXPECT_EQ(rest, (std::vector<int>{SCANAPI_CALLBACK_CALIBRATE, SCANAPI_CALLBACK_PROGRAMMED}));
  EXPECT_EQ(std::count(log.codes.begin(), log.codes.end(), int(SCANAPI_CALLBACK_NOT_HOME)), 1);
}

struct AnswerCase {
  const char* name;
  int code, answer, result;
};

class StartAnswers : public FlatbedScan, public ::testing::WithParamInterface<AnswerCase> {};

// An answer to each code: answers to codes 0 and 2 are not heard; any
// answer but 0 to code 3 cancels the scan, negative ones too. A start that did not start leaves nothing to read
// or stop, the lock free, and the next scan starts.
TEST_P(StartAnswers, TheAnswerAndWhatItLeaves) {
  const AnswerCase& c = GetParam();
  OpenWithPage();
  if (c.code == SCANAPI_CALLBACK_NOT_HOME) scanner->PlaceCarriage(int64_t(scanner->Config().motorFullStepsPerInch) * 128);
  tagSCANAPI_SCAN_PROPERTY r = Request(0, 1, 8, 100, 450, 150, 300, 300);
  log.answerCode = c.code;
  log.answer = c.answer;
  tagSCANAPI_STARTSCAN start = StartRecord(&r);
  ASSERT_EQ(t.Start(&start), c.result);
  std::vector<uint8_t> buffer(100 * 30);
  unsigned lines = 77;
  if (c.result != 0) {
    EXPECT_EQ(t.Read(buffer.data(), unsigned(buffer.size()), &lines), SCANAPI_ERR_NOT_REGISTERED);
    EXPECT_EQ(lines, 77u);
    EXPECT_EQ(t.Stop(), SCANAPI_ERR_NOT_REGISTERED);
  } else {
    EXPECT_EQ(t.Read(buffer.data(), unsigned(buffer.size()), &lines), 0);
    EXPECT_EQ(lines, 30u);
    EXPECT_EQ(t.Stop(), 0);
  }
  // The lock is free at once: a taker waits no tick.
  const uint64_t t0 = platform::NowMicros();
  EXPECT_EQ(t.Lock(true), 0);
  EXPECT_LT(Ticks(platform::NowMicros() - t0), 30u) << "well inside the taker's 60-tick wait";
  EXPECT_EQ(t.Lock(false), 0);
  log.answerCode = -1;
  const Scanned next = ScanPage(t, StartRecord(&r));
  EXPECT_EQ(next.start, 0);
  EXPECT_EQ(next.linesGot, next.linesAsked);
}

const AnswerCase kAnswers[] = {
    {"NotHomeOneIsNotHeard", SCANAPI_CALLBACK_NOT_HOME, 1, 0},
    {"NotHomeSevenIsNotHeard", SCANAPI_CALLBACK_NOT_HOME, 7, 0},
    {"CalibrateOneIsNotHeard", SCANAPI_CALLBACK_CALIBRATE, 1, 0},
    {"CalibrateNineIsNotHeard", SCANAPI_CALLBACK_CALIBRATE, 9, 0},
    {"ProgrammedZeroScans", SCANAPI_CALLBACK_PROGRAMMED, 0, 0},
    {"ProgrammedSevenCancels", SCANAPI_CALLBACK_PROGRAMMED, 7, 7},
    {"ProgrammedOneCancels", SCANAPI_CALLBACK_PROGRAMMED, 1, 1},
    {"ProgrammedBusyCancels", SCANAPI_CALLBACK_PROGRAMMED, SCANAPI_ERR_BUSY, SCANAPI_ERR_BUSY},
    {"ProgrammedNotReadyCancels", SCANAPI_CALLBACK_PROGRAMMED, SCANAPI_ERR_NO_DEVICE, SCANAPI_ERR_NO_DEVICE},
};
INSTANTIATE_TEST_SUITE_P(Table, StartAnswers, ::testing::ValuesIn(kAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

// The lamp warm-up of a tube-lamp model: code 1 every 100 ms with the ticks
// still to wait, falling; answer 9 ends the wait, answer 1 cancels the start.
TEST_F(FlatbedScan, TheWarmUpCodesEndAndCancel) {
  OpenWithPage("gl843", "models/gl843");
  tagSCANAPI_SCAN_PROPERTY r = Request(0, 1, 8, 100, 450, 150, 300, 300);
  // Cancel at the third warm-up call.
  log.answerCode = SCANAPI_CALLBACK_WARMUP;
  log.answer = 1;
  log.answerAt = 3;
  tagSCANAPI_STARTSCAN start = StartRecord(&r);
  EXPECT_EQ(t.Start(&start), SCANAPI_CANCELLED);
  EXPECT_EQ(log.codes, (std::vector<int>(3, SCANAPI_CALLBACK_WARMUP)));
  EXPECT_EQ(t.Stop(), SCANAPI_ERR_NOT_REGISTERED) << "the start stopped itself";
  EXPECT_EQ(t.Lock(true), 0);
  EXPECT_EQ(t.Lock(false), 0);
  // Answer 9 at the second: the wait ends there, the start goes on to calibration.
  log = CallbackLog{};
  log.answerCode = SCANAPI_CALLBACK_WARMUP;
  log.answer = 9;
  log.answerAt = 2;
  start = StartRecord(&r);
  ASSERT_EQ(t.Start(&start), 0);
  ASSERT_GE(log.codes.size(), 3u);
  EXPECT_EQ(std::count(log.codes.begin(), log.codes.end(), int(SCANAPI_CALLBACK_WARMUP)), 2);
  EXPECT_EQ(log.codes.back(), SCANAPI_CALLBACK_PROGRAMMED);
  EXPECT_EQ(t.Stop(), 0);
  EXPECT_EQ(t.Lock(true), 0);
  EXPECT_EQ(t.Lock(false), 0);
}

// A start that fails says why, in one line on standard error: settings
// without a motor table, without a level for the resolution, a film scan with
// the transparency adapter unplugged.
TEST_F(FlatbedScan, AStartThatFailsSaysWhyOnStandardError) {
  struct Case {
    const char* model;
    const char* fixture;
    int source;
    const char* why;
  };
  const Case cases[] = {
      {"gl843", "engine-ccd", 0, "StartScan1: no motor table for the model"},
      {"gl841-early", "api-early", 0, "StartScan1: no settings level for 150 dpi"},
      {"gl843", "models/gl843", 1, "Calibration: the transparency adapter is not ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    if (registered > 0) {
      Close();
      vscan::VirtualBus::Instance().DetachAll();
    }
    OpenWithPage(c.model, c.fixture);
    if (c.source == 1) scanner->SetAdapterPlugged(false);
    tagSCANAPI_SCAN_PROPERTY r = Request(c.source, 1, 8, 150, 0, 0, 300, 300);
    tagSCANAPI_STARTSCAN start = StartRecord(&r);
    start.pfnCallback = nullptr;
    ::testing::internal::CaptureStderr();
    const int result = t.Start(&start);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, SCANAPI_ERR_FAILED);
    const size_t at = err.find(c.why);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(c.why, at + 1), std::string::npos) << "said once: " << err;
  }
}

// Requests the layout or the capability record refuses: -95 before anything
// is prepared; the scan after them starts.
TEST_F(FlatbedScan, RefusedRequestsPrepareNothing) {
  OpenWithPage();
  struct Bad {
    const char* what;
    tagSCANAPI_SCAN_PROPERTY r;
  };
  auto with = [](auto f) {
    tagSCANAPI_SCAN_PROPERTY r = Request(0, 1, 8, 100, 450, 150, 300, 300);
    f(r);
    return r;
  };
  const Bad bad[] = {
      {"source 5", with([](auto& r) { r.Source = tagSCANAPI_SOURCE(5); })},
      {"negative source", with([](auto& r) { r.Source = tagSCANAPI_SOURCE(-1); })},
      {"film: no such source", with([](auto& r) { r.Source = SCANAPI_SOURCE_POSITIVE; })},
      {"feeder: no such source", with([](auto& r) { r.Source = SCANAPI_SOURCE_ADF; })},
      {"pixel type 3", with([](auto& r) { r.PixelType = tagSCANAPI_MODE(3); })},
      {"unit 4", with([](auto& r) { r.Unit = tagSCANAPI_UNIT(4); })},
      {"below the least resolution", with([](auto& r) { r.XResolution = r.YResolution = 50; })},
      {"above the largest resolution", with([](auto& r) { r.XResolution = r.YResolution = 2400; })},
      {"wider than the glass", with([](auto& r) { r.Width = 2600; })},
      {"longer than the glass", with([](auto& r) { r.Top = 3400; })},
      {"no width", with([](auto& r) { r.Width = 0; })},
      {"gray of 4 bits", with([](auto& r) { r.BitDepth = 4; })},
      {"gray of 32 bits", with([](auto& r) { r.BitDepth = 32; })},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    tagSCANAPI_SCAN_PROPERTY r = b.r;
    tagSCANAPI_STARTSCAN start = StartRecord(&r);
    log.codes.clear();
    scanner->ClearLog();
    EXPECT_EQ(t.Start(&start), SCANAPI_ERR_BAD_ARGUMENT);
    EXPECT_TRUE(log.codes.empty());
    EXPECT_TRUE(scanner->Requests().empty()) << "nothing asked of the scanner";
    std::vector<uint8_t> buffer(3000);
    unsigned lines = 0;
    EXPECT_EQ(t.Read(buffer.data(), 3000, &lines), SCANAPI_ERR_NOT_REGISTERED);
    EXPECT_EQ(t.Stop(), SCANAPI_ERR_NOT_REGISTERED);
  }
  tagSCANAPI_SCAN_PROPERTY r = Request(0, 1, 8, 100, 450, 150, 300, 300);
  const Scanned s = ScanPage(t, StartRecord(&r));
  EXPECT_EQ(s.start, 0);
  EXPECT_EQ(s.linesGot, s.linesAsked);
}

// After the stop: a read and a second stop find no scan; the page is not
// counted again.
TEST_F(FlatbedScan, AfterTheStopThereIsNothingToReadOrStop) {
  OpenWithPage();
  tagSCANAPI_SCAN_PROPERTY r = Request(0, 1, 8, 100, 450, 150, 300, 300);
  const Scanned s = ScanPage(t, StartRecord(&r));
  ASSERT_EQ(s.stop, 0);
  std::vector<uint8_t> buffer(3000);
  unsigned lines = 5;
  EXPECT_EQ(t.Read(buffer.data(), 3000, &lines), SCANAPI_ERR_NOT_REGISTERED);
  EXPECT_EQ(lines, 5u);
  scanner->ClearLog();
  EXPECT_EQ(t.Stop(), SCANAPI_ERR_NOT_REGISTERED);
  EXPECT_TRUE(scanner->Requests().empty());
  // A stop before any start, too.
  Close();
  Open("default", "api-scan");
  EXPECT_EQ(t.Stop(), SCANAPI_ERR_NOT_REGISTERED);
}

// A reserved field that is not 0 fails the start after the carriage came
// home; the stop runs and the next scan starts.
TEST_F(FlatbedScan, AReservedFieldFailsTheStartAndReleasesTheLock) {
  OpenWithPage();
  scanner->PlaceCarriage(int64_t(scanner->Config().motorFullStepsPerInch) * 128);
  tagSCANAPI_SCAN_PROPERTY r = Request(0, 1, 8, 100, 450, 150, 300, 300);
  tagSCANAPI_STARTSCAN start = StartRecord(&r);
  start.Reserved = 1;
  EXPECT_EQ(t.Start(&start), SCANAPI_ERR_FAILED);
  ASSERT_FALSE(log.codes.empty());
  EXPECT_EQ(std::count(log.codes.begin(), log.codes.end(), int(SCANAPI_CALLBACK_NOT_HOME)), int(log.codes.size()))
      << "the way home told, no calibration";
  EXPECT_EQ(t.Stop(), SCANAPI_ERR_NOT_REGISTERED);
  const uint64_t t0 = platform::NowMicros();
  EXPECT_EQ(t.Lock(true), 0);
  EXPECT_LT(Ticks(platform::NowMicros() - t0), 30u) << "well inside the taker's 60-tick wait";
  EXPECT_EQ(t.Lock(false), 0);
  const Scanned s = ScanPage(t, StartRecord(&r));
  EXPECT_EQ(s.start, 0);
}

// The product's own settings: the start measures the front end and the
// shading. White paper is then flat within 2 % on every pixel, and the
// blocks' edges across where the page has them.
TEST_F(FlatbedScan, CalibratedWhiteIsFlat) {
  OpenWithPage("default", "");
  for (int dpi : {100, 300}) {
    SCOPED_TRACE(dpi);
    tagSCANAPI_SCAN_PROPERTY r = Request(0, 1, 8, dpi, 0, 0, 2550, 3510);
    const Scanned s = ScanPage(t, StartRecord(&r));
    ASSERT_EQ(s.start, 0);
    ASSERT_EQ(s.linesGot, s.linesAsked);
    const double k = dpi / 300.0;
    const Rect white{150, 2500, 1200, 3200};  // left of the patches, clear of the blocks
    double sum = 0;
    int n = 0;
    for (int y = int(white.y0 * k); y < int(white.y1 * k); ++y)
      for (int x = int(white.x0 * k); x < int(white.x1 * k); ++x, ++n) sum += s.Line(unsigned(y))[x];
    const double w = sum / n;
    EXPECT_GT(w, 150);
    for (int y = int(white.y0 * k); y < int(white.y1 * k); ++y)
      for (int x = int(white.x0 * k); x < int(white.x1 * k); ++x)
        ASSERT_NEAR(s.Line(unsigned(y))[x], w, 0.02 * w) << x << ", " << y;
    // Across: the row through the first block.
    const Rect& b = page.blocks[0];
    std::vector<int> across;
    for (int x = 0; x < int(2550 * k); ++x) across.push_back(s.Line(unsigned((b.y0 + b.y1) / 2 * k))[x]);
    const std::vector<int> got = Edges(across);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NEAR(got[0], b.x0 * k, 1.0);
    EXPECT_NEAR(got[1], b.x1 * k, 1.0);
  }
}

// Gray patches within 3 levels of their share of the white and within 6 of
// their page values, paper white near full scale, and the edges along where
// the page has them, after calibration.
TEST_F(FlatbedScan, CalibratedGraysAndEdgesAlong) {
  OpenWithPage("default", "");
  for (int dpi : {100, 300}) {
    SCOPED_TRACE(dpi);
    tagSCANAPI_SCAN_PROPERTY r = Request(0, 1, 8, dpi, 0, 0, 2550, 3510);
    const Scanned s = ScanPage(t, StartRecord(&r));
    ASSERT_EQ(s.linesGot, s.linesAsked);
    CheckEdges(s, r);
    const double k = dpi / 300.0;
    auto mean = [&](const Rect& a) {
      double sum = 0;
      int n = 0;
      for (int y = int(a.y0 * k); y < int(a.y1 * k); ++y)
        for (int x = int(a.x0 * k); x < int(a.x1 * k); ++x, ++n) sum += s.Line(unsigned(y))[x];
      return sum / n;
    };
    const double w = mean(Rect{150, 2500, 1200, 3200});
    EXPECT_NEAR(w, kPaperWhite, 3.0) << "paper white";
    for (const Page::Patch& p : page.patches) {
      const double got = mean(Rect{p.r.x0 + 30, p.r.y0 + 30, p.r.x1 - 30, p.r.y1 - 30});
      EXPECT_NEAR(got, w * p.level / 255.0, 3.0) << "patch " << int(p.level);
      EXPECT_NEAR(got, p.level, 6.0) << "patch " << int(p.level) << " against its page value";
    }
  }
}

struct LevelCase {
  const char* name;
  int type, depth, dpi;
};

class CalibratedLevels : public FlatbedScan, public ::testing::WithParamInterface<LevelCase> {};

// After the product's calibration paper white reads near full scale and
// each gray patch its page value, in levels of 255 at every depth: a window
// over the paper left of the patches and the patches.
TEST_P(CalibratedLevels, PaperWhiteAndPatchesAtTheirPageValues) {
  const LevelCase& c = GetParam();
  OpenWithPage("default", "");
  const double left = 100, top = 2450;
  tagSCANAPI_SCAN_PROPERTY r = Request(0, c.type, c.depth, c.dpi, left, top, 1700, 800);
  const Scanned s = ScanPage(t, StartRecord(&r));
  ASSERT_EQ(s.start, 0);
  ASSERT_EQ(s.linesGot, s.linesAsked);
  const double k = c.dpi / 300.0;
  const int channels = c.type == SCANAPI_MODE_COLOR ? 3 : 1;
  for (int ch = 0; ch < channels; ++ch) {
    SCOPED_TRACE(::testing::Message() << "channel " << ch);
    auto mean = [&](const Rect& a) {
      double sum = 0;
      int n = 0;
      for (int y = int((a.y0 - top) * k); y < int((a.y1 - top) * k); ++y)
        for (int x = int((a.x0 - left) * k); x < int((a.x1 - left) * k); ++x, ++n)
          sum += Level(s.Line(unsigned(y)), x, c.type, c.depth, ch);
      return sum / n;
    };
    EXPECT_NEAR(mean(Rect{150, 2500, 1200, 3200}), kPaperWhite, 3.0) << "paper white";
    for (const Page::Patch& p : page.patches)
      EXPECT_NEAR(mean(Rect{p.r.x0 + 30, p.r.y0 + 30, p.r.x1 - 30, p.r.y1 - 30}), p.level, 6.0)
          << "patch " << int(p.level);
  }
}

const LevelCase kLevels[] = {
    {"Gray8At150", 1, 8, 150},    {"Gray8At300", 1, 8, 300},   {"Colour24At150", 2, 8, 150},
    {"Colour24At300", 2, 8, 300}, {"Gray16At300", 1, 16, 300}, {"Colour48At150", 2, 16, 150},
};
INSTANTIATE_TEST_SUITE_P(Table, CalibratedLevels, ::testing::ValuesIn(kLevels),
                         [](const auto& info) { return std::string(info.param.name); });

// A device that stops sending: a later read of a 300 dpi page fails after
// its budget of one 36 s wait for a line.
TEST_F(FlatbedScan, AReadFailsOnceNoLineCameFor36Seconds) {
  OpenWithPage();
  tagSCANAPI_SCAN_PROPERTY r = Request(0, 1, 8, 300, 0, 0, 2550, 3510);
  tagSCANAPI_STARTSCAN start = StartRecord(&r);
  ASSERT_EQ(t.Start(&start), 0);
  std::vector<uint8_t> buffer(2550 * 100);
  unsigned lines = 0;
  ASSERT_EQ(t.Read(buffer.data(), unsigned(buffer.size()), &lines), 0);
  EXPECT_EQ(lines, 100u);
  scanner->StopBulkAfter(0);
  const uint64_t t0 = platform::NowMicros();
  int result = 0;
  unsigned total = 0;
  while (result == 0 && total < 3510) {
    result = t.Read(buffer.data(), unsigned(buffer.size()), &lines);
    total += lines;
  }
  const uint64_t waited = platform::NowMicros() - t0;
  EXPECT_EQ(result, SCANAPI_ERR_FAILED);
  EXPECT_GE(waited, 36'000'000u);
  EXPECT_LT(waited, 2 * 36'000'000u) << "one wait, not one per retry";
  // The stop's own writes to the silent pipes run out of time: the device
  // is given up as one that does not answer.
  EXPECT_EQ(t.Stop(), SCANAPI_ERR_NO_DEVICE);
}

// A read waiting for a device that sends nothing ends within half a second
// of real time once another thread stops the scan (it answered after 36 s
// before): the read answers 1 with the lines it had, the stop 0; a second
// stop finds nothing, the lock is free and the next scan scans.
TEST_F(FlatbedScan, AStopFromAnotherThreadEndsAWaitingReadWithinHalfASecond) {
  OpenWithPage();
  tagSCANAPI_SCAN_PROPERTY r = Request(0, 1, 8, 300, 0, 0, 2550, 3510);
  tagSCANAPI_STARTSCAN start = StartRecord(&r);
  ASSERT_EQ(t.Start(&start), 0);
  std::vector<uint8_t> buffer(2550 * 100);
  unsigned lines = 0;
  ASSERT_EQ(t.Read(buffer.data(), unsigned(buffer.size()), &lines), 0);
  scanner->StopBulkAfter(0);
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> returned{false};
  int result = 0;
  unsigned got = 0, total = 0;
  Clock::time_point readEnd;
  std::thread reader([&] {
    do {
      result = t.Read(buffer.data(), unsigned(buffer.size()), &got);
      total += got;
    } while (result == 0 && total < 3410);
    readEnd = Clock::now();
    returned = true;
  });
  platform::SleepMs(2000);  // of the clock
  EXPECT_FALSE(returned.load()) << "the read waits for lines";
  const Clock::time_point t0 = Clock::now();
  const int stopped = t.Stop();
  reader.join();
  const auto real = std::chrono::duration_cast<std::chrono::milliseconds>(readEnd - t0).count();
  EXPECT_LT(real, 500) << "milliseconds of real time from the stop to the read's end";
  EXPECT_EQ(result, SCANAPI_CANCELLED);
  EXPECT_EQ(stopped, 0);
  scanner->StopBulkAfter(-1);
  EXPECT_EQ(t.Stop(), SCANAPI_ERR_NOT_REGISTERED);
  EXPECT_EQ(t.Read(buffer.data(), unsigned(buffer.size()), &got), SCANAPI_ERR_NOT_REGISTERED);
  // The lock is free: the take waits out at most the button task's round,
  // far less than its own bound.
  const uint64_t c0 = platform::NowMicros();
  EXPECT_EQ(t.Lock(true), 0);
  EXPECT_LT(Ticks(platform::NowMicros() - c0), 30u);
  EXPECT_EQ(t.Lock(false), 0);
  ExpectAnInchScans(t);
}

// A stop from another thread while the start waits for the carriage ends
// the start within half a second of real time: it answers 1, the stop 0, the
// carriage goes on home; the next scan scans.
TEST_F(FlatbedScan, AStopFromAnotherThreadEndsTheStartWithinHalfASecond) {
  OpenWithPage();
  scanner->PlaceCarriage(int64_t(8) * scanner->Config().motorFullStepsPerInch * 128);
  tagSCANAPI_SCAN_PROPERTY r = Request(0, 1, 8, 100, 450, 150, 300, 300);
  std::atomic<int> waits{0};
  log.onCode = [&](int code) {
    if (code == SCANAPI_CALLBACK_NOT_HOME) ++waits;
  };
  using Clock = std::chrono::steady_clock;
  int result = 0;
  Clock::time_point startEnd;
  std::thread starter([&] {
    tagSCANAPI_STARTSCAN start = StartRecord(&r);
    result = t.Start(&start);
    startEnd = Clock::now();
  });
  // Told once that the carriage is away, then the carriage on its way home.
  ASSERT_TRUE(WaitUntil([&] { return waits.load() == 1 && scanner->Carriage().moving; }));
  platform::SleepMs(300);
  const Clock::time_point t0 = Clock::now();
  const int stopped = t.Stop();
  starter.join();
  log.onCode = nullptr;
  const auto real = std::chrono::duration_cast<std::chrono::milliseconds>(startEnd - t0).count();
  EXPECT_LT(real, 500) << "milliseconds of real time from the stop to the start's end";
  EXPECT_EQ(result, SCANAPI_CANCELLED);
  EXPECT_EQ(stopped, 0);
  const vscan::CarriageView v = scanner->Carriage();
  EXPECT_TRUE(v.atHome || (v.moving && v.runDirection == -1)) << "home, or on its way";
  EXPECT_EQ(t.Stop(), SCANAPI_ERR_NOT_REGISTERED);
  ExpectAnInchScans(t);
}

// The product's own calibration in passes: a stop from another thread as
// the second pass's scan begins ends the start with 1 at once, without the
// passes after it and without code 3; the carriage goes home unwaited, and
// the next scan scans.
TEST_F(FlatbedScan, AStopAtACalibrationPassEndsTheStart) {
  OpenWithPage("default", "");
  tagSCANAPI_SCAN_PROPERTY r = Request(0, 1, 8, 100, 450, 150, 300, 300);
  scanner->ClearStartedScans();
  const uint64_t a0 = platform::NowMicros();
  Scanned all = ScanPage(t, StartRecord(&r));
  ASSERT_EQ(all.start, 0);
  // Code 2 once, its answer not heard; 3 last.
  EXPECT_EQ(log.codes, (std::vector<int>{SCANAPI_CALLBACK_CALIBRATE, SCANAPI_CALLBACK_PROGRAMMED}));
  const size_t passes = scanner->StartedScans().size();
  ASSERT_GE(passes, 3u);
  const auto programmed = std::find(log.codes.begin(), log.codes.end(), int(SCANAPI_CALLBACK_PROGRAMMED));
  ASSERT_NE(programmed, log.codes.end());
  const uint64_t whole = Ticks(log.micros[size_t(programmed - log.codes.begin())] - a0);
  log = CallbackLog{};
  scanner->ClearStartedScans();
  int result = 99;
  std::atomic<uint64_t> ended{0};
  std::thread starter([&] {
    tagSCANAPI_STARTSCAN start = StartRecord(&r);
    result = t.Start(&start);
    ended = platform::NowMicros();
  });
  ASSERT_TRUE(WaitUntil([&] { return scanner->StartedScans().size() >= 2; }, 60000));
  const uint64_t t0 = platform::NowMicros();
  EXPECT_EQ(t.Stop(), 0);
  starter.join();
  EXPECT_EQ(result, SCANAPI_CANCELLED);
  // The passes end at the stop; the start then runs its own stop (about 40
  // ticks on this model) before it answers.
  const uint64_t took = Ticks(ended.load() - t0);
  EXPECT_LT(took, 60u) << "a second of the clock";
  EXPECT_LT(took, whole) << "the start ends at the stop, not after the passes";
  EXPECT_EQ(std::count(log.codes.begin(), log.codes.end(), int(SCANAPI_CALLBACK_PROGRAMMED)), 0);
  EXPECT_LT(scanner->StartedScans().size(), passes) << "the passes after the stop did not run";
  EXPECT_EQ(t.Stop(), SCANAPI_ERR_NOT_REGISTERED);
  EXPECT_EQ(t.Lock(true), 0);
  EXPECT_EQ(t.Lock(false), 0);
  ExpectAnInchScans(t);
}

// The scanner leaves the bus before the scan's first data: the read waiting
// for it fails with -89 within a second of the clock (not after its 36 s),
// and so does the stop that follows; plugged in again, the scanner scans.
TEST_F(FlatbedScan, AnUnplugBeforeTheFirstDataIsToldWithinASecond) {
  OpenWithPage();
  tagSCANAPI_SCAN_PROPERTY r = Request(0, 1, 8, 300, 0, 0, 2550, 3510);
  tagSCANAPI_STARTSCAN start = StartRecord(&r);
  ASSERT_EQ(t.Start(&start), 0);
  scanner->FaultAtLine(vscan::ScanFault::Unplug, 0);
  std::vector<uint8_t> buffer(2550 * 10);
  unsigned lines = 7;
  uint64_t t0 = platform::NowMicros();
  EXPECT_EQ(t.Read(buffer.data(), unsigned(buffer.size()), &lines), SCANAPI_ERR_FAILED);
  EXPECT_LT(Ticks(platform::NowMicros() - t0), 60u) << "ticks of the failing read";
  EXPECT_EQ(lines, 0u);
  EXPECT_FALSE(scanner->Plugged());
  t0 = platform::NowMicros();
  EXPECT_EQ(t.Stop(), 0);
  EXPECT_LT(Ticks(platform::NowMicros() - t0), 60u) << "ticks of the stop";
  scanner = vscan::VirtualBus::Instance().Replug(scanner);
  ASSERT_NE(scanner, nullptr);
  EXPECT_EQ(t.At<SCANAPI_TestUnitReady>(10)(), 0);
  ExpectAnInchScans(t);
}

// The scanner leaves the bus, or stalls its image pipe, in the middle of the
// page: the scan task's read fails at once, and so does the read waiting for
// its lines, with -89 within a second of the clock, after the lines before
// the fault. (It used to answer only after the whole 36 s line wait.) A
// device that merely stops sending still gets that wait (the test above).
TEST_F(FlatbedScan, ADeviceFaultMidPageFailsTheWaitingReadWithinASecond) {
  for (vscan::ScanFault fault : {vscan::ScanFault::Unplug, vscan::ScanFault::Stall}) {
    SCOPED_TRACE(fault == vscan::ScanFault::Unplug ? "unplug" : "stall");
    if (registered > 0) {
      Close();
      vscan::VirtualBus::Instance().DetachAll();
    }
    OpenWithPage();
    // Gray at 300 dpi: the device's lines are the caller's, one for one.
    tagSCANAPI_SCAN_PROPERTY r = Request(0, 1, 8, 300, 0, 0, 2550, 3510);
    tagSCANAPI_STARTSCAN start = StartRecord(&r);
    ASSERT_EQ(t.Start(&start), 0);
    constexpr unsigned kChunk = 10;
    std::vector<uint8_t> buffer(2550 * kChunk);
    unsigned lines = 0, total = 0;
    ASSERT_EQ(t.Read(buffer.data(), unsigned(buffer.size()), &lines), 0);
    total += lines;
    const uint64_t at = scanner->ScanLines().linesMade + 500;
    scanner->FaultAtLine(fault, at);
    int result = 0;
    uint64_t waited = 0;
    while (result == 0 && total < 3510) {
      const uint64_t t0 = platform::NowMicros();
      result = t.Read(buffer.data(), unsigned(buffer.size()), &lines);
      waited = platform::NowMicros() - t0;
      total += lines;
    }
    EXPECT_EQ(result, SCANAPI_ERR_FAILED);
    EXPECT_LT(waited, 1'000'000u) << "microseconds of the failing read";
    EXPECT_GE(total, at - 2) << "the lines before the fault";
    EXPECT_LE(total, at + 1);
    // The stop after an unplug is told within the second too (it used to
    // look for the device for 2 s).
    const uint64_t t0 = platform::NowMicros();
    EXPECT_EQ(t.Stop(), 0);
    if (fault == vscan::ScanFault::Unplug) {
      EXPECT_LT(platform::NowMicros() - t0, 1'000'000u) << "microseconds of the stop";
    }
  }
}

// A machine too slow for the device's timing: every line costs the device
// more real time than the line lasts at the clock's rate. The scan takes
// longer and still brings the whole page, the blocks where the page has them.
TEST_F(FlatbedScan, ADeviceSlowerThanTheClockMakesTheScanSlowerNotFailed) {
  platform::SetScaledMode(20);
  OpenWithPage();
  scanner->SetLineDelay(500);
  tagSCANAPI_SCAN_PROPERTY r = Request(0, 2, 8, 300, 0, 0, 2550, 3510);
  const Scanned s = ScanPage(t, StartRecord(&r));
  ASSERT_EQ(s.start, 0);
  EXPECT_EQ(s.read, 0);
  EXPECT_EQ(s.stop, 0);
  EXPECT_EQ(s.linesGot, s.linesAsked);
  CheckEdges(s, r);
}

// One line with the carriage standing: the query gives its size from the
// source's width and keeps the gains and offsets; the capture brings it;
// not while a scan holds the scanner.
TEST_F(FlatbedScan, OneLineCapture) {
  OpenWithPage();
  tagSCANAPI_READ_ONE_IMAGE_LINE q{};
  q.Flags = 0x04;
  q.Source = SCANAPI_SOURCE_FLATBED;
  q.PixelType = SCANAPI_MODE_COLOR;
  q.Resolution = 150;
  for (int c = 0; c < 3; ++c) {
    q.Gain[c] = 10;
    q.Offset[c] = short(-5);
  }
  ASSERT_EQ(t.ReadOne(&q), 0);
  EXPECT_EQ(+(q.PixelsPerLine), 1275);  // 8.5 in
  EXPECT_EQ(+(q.BytesPerLine), 3828);   // 3825 to a multiple of 4
  q.Flags = 0;
  ASSERT_EQ(t.ReadOne(&q), 0);
  EXPECT_EQ(+(q.BytesPerLine), 3825);
  std::vector<uint8_t> line(size_t(+(q.BytesPerLine)), 0xA5);
  q.pLine = line.data();
  EXPECT_EQ(t.ReadOne(&q), 0);
  EXPECT_TRUE(std::any_of(line.begin(), line.end(), [](uint8_t v) { return v != 0xA5; }));
  q.Source = tagSCANAPI_SOURCE(7);
  EXPECT_EQ(t.ReadOne(&q), SCANAPI_ERR_BAD_ARGUMENT);
  q.Source = SCANAPI_SOURCE_FLATBED;
  tagSCANAPI_SCAN_PROPERTY r = Request(0, 1, 8, 100, 450, 150, 300, 300);
  tagSCANAPI_STARTSCAN start = StartRecord(&r);
  ASSERT_EQ(t.Start(&start), 0);
  EXPECT_EQ(t.ReadOne(&q), SCANAPI_ERR_BUSY);
  EXPECT_EQ(t.Stop(), 0);
}

// The gains and offsets of a one-line capture are the capture's alone: on the
// feeder model, whose settings skip the front end's measurement, the page
// after captures at high and low gains reads as the page before them.
TEST_F(FlatbedScan, ACapturesGainsAreItsOwn) {
  OpenWithPage("gl846", "api-scan-feeder");
  tagSCANAPI_SCAN_PROPERTY r = Request(0, 1, 8, 100, 450, 150, 300, 300);
  auto mean = [](const uint8_t* p, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += p[i];
    return n > 0 ? sum / double(n) : 0.0;
  };
  const Scanned before = ScanPage(t, StartRecord(&r));
  ASSERT_EQ(before.linesGot, before.linesAsked);
  std::vector<double> captured;
  for (short gain : {0, 60}) {
    tagSCANAPI_READ_ONE_IMAGE_LINE q{};
    q.Source = SCANAPI_SOURCE_FLATBED;
    q.PixelType = SCANAPI_MODE_GRAY;
    q.Resolution = 100;
    for (int c = 0; c < 3; ++c) q.Gain[c] = gain;
    ASSERT_EQ(t.ReadOne(&q), 0);
    std::vector<uint8_t> line(size_t(+(q.BytesPerLine)));
    q.pLine = line.data();
    ASSERT_EQ(t.ReadOne(&q), 0);
    captured.push_back(mean(line.data(), line.size()));
  }
  EXPECT_GT(captured[1], captured[0] + 40) << "the capture takes its gains";
  const Scanned after = ScanPage(t, StartRecord(&r));
  ASSERT_EQ(after.linesGot, after.linesAsked);
  EXPECT_NEAR(mean(after.image.data(), after.image.size()), mean(before.image.data(), before.image.size()), 2.0);
}

// The environment's page: the product model finds it without a fixture's help.
TEST_F(FlatbedScan, TheEnvironmentsPageIsWhatTheProductScans) {
  OpenWithPage("default", "api-scan");
  EXPECT_NEAR(scanner->PageTruth(900 * 4, 840 + 600 * 4).g, 0, 0.05) << "the block lies at the document origin";
  tagSCANAPI_SCAN_PROPERTY r = Request(0, 2, 8, 150, 0, 0, 2550, 3510);
  const Scanned s = ScanPage(t, StartRecord(&r));
  ASSERT_EQ(s.linesGot, s.linesAsked);
  CheckEdges(s, r, 0);
  CheckEdges(s, r, 2);
}
}  // namespace

// The scanner's own presses (the DRAVEX_VIRTUAL_PRESS plan): each button
// once its scans of the document have ended, or that long into the scan
// after them; the calibration passes count for nothing.
TEST_F(FlatbedScan, TheScannersOwnPressesComeAfterTheirScansOrIntoTheNext) {
  OpenWithPage();
  ASSERT_TRUE(vscan::PlanPresses(*scanner, "gray@1,text@1+0.4s,delete@3"));
  tagSCANAPI_SCAN_PROPERTY r = Request(0, 1, 8, 150, 450, 150, 600, 900);
  const auto reported = [&] {
    unsigned char button = 0, count = 0;
    WaitUntil([&] { return t.Button(&button, &count) == 0 && button != 0; }, 2000);
    return int(button);
  };
  // The first scan: gray as it ends.
  EXPECT_EQ(ScanPage(t, StartRecord(&r)).linesGot, 900u * 150 / 300);
  EXPECT_EQ(reported(), 3);
  // The second: text 0.4 s into it, while its lines still come.
  tagSCANAPI_IMAGE_INFO layout{};
  ASSERT_EQ(t.Layout(&r, &layout), 0);
  tagSCANAPI_STARTSCAN start = StartRecord(&r);
  ASSERT_EQ(t.Start(&start), 0);
  std::vector<uint8_t> line(layout.BytesPerLine);
  uint64_t first = 0, pressedAt = 0;
  unsigned lines = 0, pressedLine = 0;
  while (lines < layout.Lines) {
    unsigned got = 0;
    const uint64_t before = platform::NowMicros();
    ASSERT_EQ(t.Read(line.data(), unsigned(line.size()), &got), 0);
    if (lines == 0) first = before;
    lines += got;
    if (!pressedAt && scanner->InterruptStatus() == 4) {
      pressedAt = platform::NowMicros();
      pressedLine = lines;
    }
  }
  EXPECT_EQ(t.Stop(), 0);
  ASSERT_NE(pressedAt, 0u) << "no press during the scan";
  EXPECT_GE(pressedAt - first, 400000u);
  EXPECT_LT(pressedLine, layout.Lines);
  EXPECT_EQ(reported(), 4);
  // Nothing after the second; delete after the third.
  unsigned char button = 0, count = 0;
  EXPECT_EQ(t.Button(&button, &count), 0);
  EXPECT_EQ(button, 0);
  EXPECT_EQ(ScanPage(t, StartRecord(&r)).linesGot, layout.Lines);
  EXPECT_EQ(reported(), 1);
}

// What the plan takes and what it refuses, with nothing planned.
TEST_F(FlatbedScan, ThePressPlansThatAreRefused) {
  Open("default", "api-scan");
  for (const char* good : {"color@1", "gray@1,delete@2,text@3", "gray@2+3s", "text@0+0.5s", "delete@12+1.25s"})
    EXPECT_TRUE(vscan::PlanPresses(*scanner, good)) << good;
  for (const char* bad : {"", "colour@1", "Color@1", "color", "color@", "color@0", "color@-1", "color@x", "color@1+",
                          "color@1+3", "color@1+s", "color@1+3.s", "color@1+99999s", "gray@1,,text@2", "gray@1,"})
    EXPECT_FALSE(vscan::PlanPresses(*scanner, bad)) << bad;
  // The feeder model's panel has no gray button.
  Close();
  vscan::VirtualBus::Instance().DetachAll();
  Open("gl846", "api-feeder");
  EXPECT_FALSE(vscan::PlanPresses(*scanner, "gray@1"));
  EXPECT_FALSE(vscan::PlanColourPress(*scanner, "1"));
}
