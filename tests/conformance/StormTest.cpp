// A storm of seeded random sequences of calls through both entries (the
// records of TableCalls.h, bad arguments among them): sessions of table
// calls, sessions of command blocks with their calibration, fresh devices;
// after each session a page of the built-in chart is scanned through the
// table as a client scans it, and checked by its pixels against the same
// page scanned in a fresh process with the same settings file: the chart's
// white field, a gray patch, the dark block and its edges. On the product's
// model, on the GL846 with its feeder and on the GL843's CCD, on the scaled
// clock; the table's calibration of every source and the carriage's moves
// among the calls.
//
// CI runs a bounded count of calls per case; DRAVEX_STORM_CALLS=N runs N
// calls per case instead, DRAVEX_STORM_SEED=K other seeds, and
// DRAVEX_STORM_FIXTURE=F the GL846 on the settings fixture F; each case
// prints its counts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "conformance/ScanClient.h"
#include "fuzz/TableCalls.h"
#include "support/ChildProcess.h"
#include "support/PageChecks.h"
#include "support/TempHome.h"

namespace {

using namespace tablecalls;

constexpr uint64_t kCallsPerCase = 300;

struct StormCase {
  const char* name;
  const char* model;
  const char* fixture;  // "": the product's own settings
  uint32_t seed;
};

// The page: gray and colour at 100 dpi, 3 x 8 inches from the document's
// corner: the left block, the first gray patches, the white field.
constexpr int kDpi = 100, kWidth300 = 900, kHeight300 = 2400;

tagSCANAPI_SCAN_PROPERTY PageRequest(bool colour) {
  return scanclient::Request(SCANAPI_SOURCE_FLATBED, colour ? SCANAPI_MODE_COLOR : SCANAPI_MODE_GRAY, 8, kDpi, 0, 0,
                             kWidth300, kHeight300);
}

using Scan = scanclient::Scanned;

// Reads a started scan of `lines` lines into page until they all came, a
// read answered otherwise than 0, or 200 reads in a row brought none; the
// lines that came, and the last read's answer in result.
inline unsigned ReadToEnd(unsigned char* page, size_t bytesPerLine, unsigned lines, int* result) {
  unsigned done = 0;
  *result = SCANAPI_OK;
  for (int idle = 0; idle < 200 && done < lines && *result == SCANAPI_OK;) {
    Settle(std::chrono::milliseconds(2));
    unsigned got = 0;
    *result = At<SCANAPI_Read>(7)(page + bytesPerLine * done, unsigned(bytesPerLine * (lines - done)), &got);
    done += got;
    idle = got == 0 ? idle + 1 : 0;
  }
  return done;
}

// A page as a client scans it: the start, reads to its end, the stop.
Scan ScanPage(bool colour) {
  Scan s;
  tagSCANAPI_SCAN_PROPERTY r = PageRequest(colour);
  tagSCANAPI_IMAGE_INFO layout{};
  if (At<SCANAPI_GetImageLayout>(5)(&r, &layout) != SCANAPI_OK) {
    s.start = -1;
    return s;
  }
  s.bytesPerLine = layout.BytesPerLine;
  s.linesAsked = layout.Lines;
  tagSCANAPI_STARTSCAN start = scanclient::StartRecord(&r);
  start.pfnCallback = nullptr;
  s.start = At<SCANAPI_StartScan>(6)(&start);
  if (s.start != SCANAPI_OK) return s;
  s.image.assign(size_t(s.bytesPerLine) * s.linesAsked, 0);
  s.linesGot = ReadToEnd(s.image.data(), s.bytesPerLine, s.linesAsked, &s.read);
  s.stop = At<SCANAPI_StopScan>(8)();
  return s;
}

// What the check reads of a page, per channel: the white field's and the
// gray patch's levels, the block's level and where its edges cross.
struct Figures {
  std::vector<double> white, gray, dark;
  std::vector<std::vector<double>> edges;
};

Figures Measure(const Scan& s, bool colour, const std::vector<vscan::ChartFeature>& features) {
  pagecheck::Image im;
  im.spp = colour ? 3 : 1;
  im.pixels = int(s.bytesPerLine) / im.spp;
  for (unsigned y = 0; y < s.linesGot; ++y) im.lines.emplace_back(s.Line(y), s.Line(y) + s.bytesPerLine);
  im.pitchX = im.pitchY = 1200.0 / kDpi;
  pagecheck::Rect white{}, gray{}, block{};
  for (const vscan::ChartFeature& f : features) {
    const pagecheck::Rect r{double(f.x0), f.y0 - pagecheck::kDocumentY, double(f.x1), f.y1 - pagecheck::kDocumentY};
    if (f.name == "white") white = r;
    if (f.name == "gray-1") gray = r;
    if (f.name == "block-left") block = r;
  }
  Figures out;
  auto mean = [&](const pagecheck::Rect& r, int c) {
    pagecheck::Area a;
    return pagecheck::InnerArea(im, r, &a) ? pagecheck::Mean(im, a, c) : NAN;
  };
  for (int c = 0; c < im.spp; ++c) {
    out.white.push_back(mean(white, c));
    out.gray.push_back(mean(gray, c));
    out.dark.push_back(mean(block, c));
    std::vector<double> crossings;
    for (const pagecheck::Edge& e : pagecheck::BlockEdges(im, block, c)) crossings.push_back(e.got);
    out.edges.push_back(crossings);
  }
  return out;
}

// Levels within 4 of the fresh process's (of 255), edges within a pixel.
constexpr double kLevels = 4, kEdge = 1.0;

// What differs between a page and the reference; empty when nothing does.
std::string Compare(const Figures& got, const Figures& ref) {
  char text[160];
  std::string out;
  auto level = [&](const char* what, const std::vector<double>& g, const std::vector<double>& r) {
    for (size_t c = 0; c < r.size(); ++c)
      if (!(std::fabs(g[c] - r[c]) <= kLevels)) {
        std::snprintf(text, sizeof text, " %s[%zu] %.1f (fresh process %.1f)", what, c, g[c], r[c]);
        out += text;
      }
  };
  level("white", got.white, ref.white);
  level("gray", got.gray, ref.gray);
  level("dark", got.dark, ref.dark);
  for (size_t c = 0; c < ref.edges.size(); ++c)
    for (size_t e = 0; e < ref.edges[c].size(); ++e) {
      const double g = e < got.edges[c].size() ? got.edges[c][e] : NAN;
      if (!(std::fabs(g - ref.edges[c][e]) <= kEdge)) {
        std::snprintf(text, sizeof text, " edge %zu[%zu] at %.2f px (fresh process %.2f)", e, c, g, ref.edges[c][e]);
        out += text;
      }
    }
  return out;
}

std::string Problems(const Scan& s) {
  if (s.start != 0 || s.read != 0 || s.stop != 0 || s.linesGot != s.linesAsked || s.linesGot == 0)
    return " start " + std::to_string(s.start) + " read " + std::to_string(s.read) + " stop " +
           std::to_string(s.stop) + ", " + std::to_string(s.linesGot) + " of " + std::to_string(s.linesAsked) + " lines";
  return {};
}

class Storm : public ::testing::TestWithParam<StormCase> {
 protected:
  void SetUp() override {
    UseClock(TestClock::Scaled);
    vscan::VirtualBus::Instance().DetachAll();
    vscan::InstallBackend();
    const StormCase& c = GetParam();
    const char* other = getenv("DRAVEX_STORM_FIXTURE");
    const char* fx = other && *other && std::string(c.model) != "default" ? other : c.fixture;
    if (*fx)
      setenv("DRAVEX_RESOURCES", settings_test::FixtureFolder(fx).c_str(), 1);
    else
      unsetenv("DRAVEX_RESOURCES");
  }
  void TearDown() override {
    EndTable();
    ScannerDriverRelease();
    vscan::VirtualBus::Instance().DetachAll();
    g_device.reset();
    unsetenv("DRAVEX_RESOURCES");
  }

  void Attach() {
    vscan::VirtualBus::Instance().DetachAll();
    g_device = vscan::VirtualBus::Instance().Attach(vscan::Model(GetParam().model));
    g_device->SetImageBufferBytes(kDeviceBufferBytes);
    if (g_device->Config().hasFeeder) g_device->LoadFeeder({11000, 11000, 11000});
  }
  bool BeginTable() {
    if (ShareCount > 0) return true;
    if (Register() != SCANAPI_OK) return false;
    api->CloseInterruptDetect();
    return true;
  }
  // A client's end: its scan stopped, every registration it holds ended.
  static void EndTable() {
    if (api && api->m_bStopPending) At<SCANAPI_StopScan>(8)();
    while (ShareCount > 0) At<SCANAPI_Unregister>(1)();
  }

  // The fresh process's page: attach, register, scan, write the lines.
  std::vector<Figures> Reference() {
    const std::string path = home.Path() + "/reference";
    const int code = testsupport::RunInChild([&] {
      Attach();
      if (!BeginTable()) return 2;
      std::ofstream out(path, std::ios::binary);
      for (bool colour : {false, true}) {
        const Scan s = ScanPage(colour);
        if (!Problems(s).empty()) {
          std::fprintf(stderr, "fresh process page:%s\n", Problems(s).c_str());
          return 3;
        }
        const uint32_t n = uint32_t(s.image.size());
        out.write(reinterpret_cast<const char*>(&n), sizeof n);
        out.write(reinterpret_cast<const char*>(s.image.data()), n);
      }
      EndTable();
      return out.good() ? 0 : 4;
    });
    std::vector<Figures> ref;
    EXPECT_EQ(code, 0) << "the page in a fresh process";
    std::ifstream in(path, std::ios::binary);
    for (bool colour : {false, true}) {
      Scan s;
      uint32_t n = 0;
      in.read(reinterpret_cast<char*>(&n), sizeof n);
      s.image.resize(n);
      in.read(reinterpret_cast<char*>(s.image.data()), n);
      tagSCANAPI_SCAN_PROPERTY r = PageRequest(colour);
      tagSCANAPI_IMAGE_INFO layout{};
      Attach();
      EXPECT_TRUE(BeginTable());
      EXPECT_EQ(At<SCANAPI_GetImageLayout>(5)(&r, &layout), SCANAPI_OK);
      EndTable();
      s.bytesPerLine = layout.BytesPerLine;
      s.linesGot = s.linesAsked = layout.Lines;
      EXPECT_EQ(size_t(n), size_t(s.bytesPerLine) * s.linesGot);
      if (size_t(n) != size_t(s.bytesPerLine) * s.linesGot) s.linesGot = 0;
      ref.push_back(Measure(s, colour, features));
    }
    return ref;
  }

  TempHome home;
  std::vector<vscan::ChartFeature> features;
};

TEST_P(Storm, EveryPageMatchesAFreshProcess) {
  const StormCase& c = GetParam();
  const char* env = getenv("DRAVEX_STORM_CALLS");
  const uint64_t budget = env && *env ? std::strtoull(env, nullptr, 10) : kCallsPerCase;
  Attach();
  features = g_device->ChartFeatures();
  const std::vector<Figures> ref = Reference();
  ASSERT_EQ(ref.size(), 2u);
  // The reference shows the chart: paper, a gray patch between it and the
  // dark block, and where the block's edges cross.
  for (const Figures& f : ref)
    for (size_t ch = 0; ch < f.white.size(); ++ch) {
      EXPECT_GT(f.white[ch], f.dark[ch] + 60) << ch;
      EXPECT_GT(f.gray[ch], f.dark[ch] + 10) << ch;
      EXPECT_LT(f.gray[ch], f.white[ch] - 30) << ch;
      EXPECT_GE(f.edges[ch].size(), 2u) << ch;
      for (double e : f.edges[ch]) EXPECT_FALSE(std::isnan(e)) << ch;
    }
  if (HasFailure()) return;

  // The origin and warm-up as a fresh registration has them: a session may
  // move the origin or change the warm-up, as a client may; the page's
  // client sets them back.
  Attach();
  ASSERT_TRUE(BeginTable());
  tagSCANAPI_XY origin{}, adfOrigin{};
  unsigned warmUp = 0;
  ASSERT_EQ(At<SCANAPI_ScannerOrigin>(18)(_SCANAPI_INPUT_SOURCE{SCANAPI_SOURCE_FLATBED, 0}, SCANAPI_UNIT_300, &origin,
                                          nullptr, ORIGIN_GET),
            SCANAPI_OK);
  const bool feeder = g_device->Config().hasFeeder;
  if (feeder) {
    ASSERT_EQ(At<SCANAPI_ScannerOrigin>(18)(_SCANAPI_INPUT_SOURCE{SCANAPI_SOURCE_ADF, 0}, SCANAPI_UNIT_300,
                                            &adfOrigin, nullptr, ORIGIN_GET),
              SCANAPI_OK);
  }
  // The get tells the milliseconds left, the whole time with the lamp off
  // (a fresh device); the set takes seconds.
  At<SCANAPI_WarmUpTime>(19)(_SCANAPI_INPUT_SOURCE{SCANAPI_SOURCE_FLATBED, 0}, &warmUp, false);
  warmUp = (warmUp + 999) / 1000;
  EndTable();

  const char* seedText = getenv("DRAVEX_STORM_SEED");
  const uint32_t seed = seedText && *seedText ? uint32_t(std::strtoul(seedText, nullptr, 10)) * 16 + c.seed : c.seed;
  std::mt19937 rng(seed);
  std::vector<uint8_t> bytes(16384);
  g_calls = 0;
  g_calibrate = true;
  uint64_t pages = 0, failures = 0, sessions = 0;
  while (g_calls < budget) {
    for (uint8_t& b : bytes) b = uint8_t(rng());
    Input in(bytes.data(), bytes.size());
    const int kind = int(rng() % 10);
    const int records = 1 + int(rng() % 24);
    const uint64_t before = g_calls;
    std::string what;
    if (kind < 6) {
      what = "table";
      if (BeginTable())
        for (int k = 0; k < records && !in.Empty(); ++k) TableRecord(in);
      // Half the time the page's client is a fresh registration.
      if (rng() % 2 == 0) EndTable();
    } else if (kind < 9) {
      what = "command blocks";
      EndTable();
      Command(SCANDRV_OPEN, nullptr, 0);
      for (int k = 0; k < records && !in.Empty(); ++k) CommandRecord(in);
      if (rng() % 2 == 0) {
        Command(SCANDRV_END_SCAN, nullptr, 0);
        Command(SCANDRV_UNLOCK, nullptr, 0);
        Command(SCANDRV_CLOSE, nullptr, 0);
      }
      ScannerDriverRelease();
    } else {
      what = "a fresh device";
      EndTable();
      Attach();
    }
    ++sessions;
    // The page, by a client that ends what it started and sets the origin
    // and the warm-up back.
    const bool colour = pages % 2 == 1;
    std::string problem;
    if (!BeginTable()) {
      problem = " no registration";
    } else {
      At<SCANAPI_StopScan>(8)();
      At<SCANAPI_Lock>(2)(false);
      tagSCANAPI_XY o = origin, a = adfOrigin;
      At<SCANAPI_ScannerOrigin>(18)(_SCANAPI_INPUT_SOURCE{SCANAPI_SOURCE_FLATBED, 0}, SCANAPI_UNIT_300, &o, nullptr,
                                    ORIGIN_SET_STORE);
      if (feeder)
        At<SCANAPI_ScannerOrigin>(18)(_SCANAPI_INPUT_SOURCE{SCANAPI_SOURCE_ADF, 0}, SCANAPI_UNIT_300, &a, nullptr,
                                      ORIGIN_SET_STORE);
      unsigned w = warmUp;
      EXPECT_EQ(At<SCANAPI_WarmUpTime>(19)(_SCANAPI_INPUT_SOURCE{SCANAPI_SOURCE_FLATBED, 0}, &w, true), SCANAPI_OK);
      const Scan s = ScanPage(colour);
      problem = Problems(s);
      if (problem.empty()) problem = Compare(Measure(s, colour, features), ref[colour ? 1 : 0]);
    }
    ++pages;
    if (!problem.empty()) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << ", after " << before << " calls and " << what << " to call " << g_calls
                    << ": the " << (colour ? "colour" : "gray") << " page:" << problem;
    }
  }
  g_calibrate = false;
  std::printf("[storm] %s seed %u: %llu calls in %llu sessions, %llu pages checked, %llu failures\n", c.name, seed,
              static_cast<unsigned long long>(g_calls), static_cast<unsigned long long>(sessions),
              static_cast<unsigned long long>(pages), static_cast<unsigned long long>(failures));
}

// Command blocks alone, then pages through the table: parameters of bytes
// that ask for a film scan with infrared, and its calibration; parameters
// of a feeder scan, its prepare, reads and end, the close. Settings refuse
// the source they do not offer; the pages after each are the fresh
// process's, on the device the command blocks used and on a fresh one.
class SourceBlocks : public Storm {
 protected:
  void ExpectThePages() {
    for (int page = 0; page < 3; ++page) {
      SCOPED_TRACE(page);
      if (page == 2) Attach();
      ASSERT_TRUE(BeginTable());
      const bool colour = page == 1;
      const Scan s = ScanPage(colour);
      ASSERT_EQ(Problems(s), "");
      EXPECT_EQ(Compare(Measure(s, colour, features), ref[colour ? 1 : 0]), "");
      EndTable();
    }
  }
  std::vector<Figures> ref;
};

TEST_P(SourceBlocks, OfSourcesTheModelLacksLeaveThePagesAlone) {
  Attach();
  features = g_device->ChartFeatures();
  ref = Reference();
  ASSERT_EQ(ref.size(), 2u);
  std::mt19937 rng(1);
  tagSCANDRV_SCAN_REQUEST film;
  for (size_t i = 0; i < sizeof film; ++i) reinterpret_cast<unsigned char*>(&film)[i] = uint8_t(rng());
  ASSERT_EQ(film.Def.Flags & (kImgDefPositive | kImgDefInfrared), kImgDefPositive | kImgDefInfrared);
  {
    SCOPED_TRACE("film");
    Attach();
    ASSERT_EQ(Command(SCANDRV_OPEN, nullptr, 0), SCANDRV_OK);
    EXPECT_EQ(Command(SCANDRV_SCAN_PARAM, &film, sizeof film), SCANDRV_ERR_SOURCE);
    Command(SCANDRV_CALIBRATE, nullptr, 0);
    ScannerDriverRelease();
    ExpectThePages();
  }
  {
    SCOPED_TRACE("feeder");
    Attach();
    // The feeder settings and the GL846 model's file offer the feeder.
    const std::string fixture = GetParam().fixture;
    const bool offered = fixture == "api-scan-feeder" || fixture == "models/gl846";
    tagSCANDRV_SCAN_REQUEST feeder{};
    feeder.Def = tagIMGDEF{kImgDefFeeder, 0, 0, 300, 300, 100, 100, IMGDEF_GRAY8, {0, 0}};
    ASSERT_EQ(Command(SCANDRV_OPEN, nullptr, 0), SCANDRV_OK);
    EXPECT_EQ(Command(SCANDRV_SCAN_PARAM, &feeder, sizeof feeder), offered ? SCANDRV_OK : SCANDRV_ERR_SOURCE);
    Command(SCANDRV_PREPARE_SCAN, nullptr, 0);
    std::vector<unsigned char> block(100 * 40);
    for (int k = 0; k < 3; ++k) Command(SCANDRV_READ_LINES, block.data(), unsigned(block.size()));
    Command(SCANDRV_END_SCAN, nullptr, 0);
    Command(SCANDRV_CLOSE, nullptr, 0);
    ScannerDriverRelease();
    ExpectThePages();
  }
}

INSTANTIATE_TEST_SUITE_P(Models, Storm,
                         ::testing::Values(StormCase{"Product1", "default", "", 1},
                                           StormCase{"Product2", "default", "", 2},
                                           StormCase{"Gl846First", "gl846", "models/gl846", 1},
                                           StormCase{"Gl846Second", "gl846", "models/gl846", 2},
                                           // Settings that skip the front end's measurement: what
                                           // a call leaves in the front end shows in the pages.
                                           StormCase{"Gl846Unmeasured", "gl846", "api-scan-feeder", 3},
                                           StormCase{"Gl843", "gl843", "models/gl843", 1}),
                         [](const ::testing::TestParamInfo<StormCase>& i) { return std::string(i.param.name); });
INSTANTIATE_TEST_SUITE_P(Models, SourceBlocks,
                         ::testing::Values(StormCase{"Product", "default", "", 0},
                                           StormCase{"Gl846", "gl846", "models/gl846", 0},
                                           StormCase{"Gl846Unmeasured", "gl846", "api-scan-feeder", 0}),
                         [](const ::testing::TestParamInfo<StormCase>& i) { return std::string(i.param.name); });

}  // namespace
