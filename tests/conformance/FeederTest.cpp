// Feeder scans through the table: front, back and both sides of a fed sheet,
// the page end of a short sheet, paper faults at the start and mid-page, the
// eject after the stop has answered, and the next page fed ahead by the stop.
#include <numeric>

#include "conformance/FeederFixture.h"

namespace {

using namespace scanclient;

struct FaultCase {
  const char* name;
  std::vector<int> sheets;
  std::function<void(FeederScan&)> setup;
  int result;
};

// The paper at the start: the feeder's state as a result, the driver's
// copies of the records untouched.
TEST_F(FeederScan, ThePaperAtTheStart) {
  const FaultCase cases[] = {
      {"empty: nothing in the tray", {}, [](FeederScan&) {}, SCANAPI_ADF_EMPTY},
      {"not ready: a short sheet at the feeder sensor, past the document sensor", {1000},
       [](FeederScan& f) { f.LoadPaper(); }, SCANAPI_ERR_PAPER_NOT_READY},
      {"cover open", {11000}, [](FeederScan& f) { f.Device().SetCoverOpen(true); }, SCANAPI_ERR_COVER_OPEN},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    vscan::VirtualBus::Instance().DetachAll();
    OpenFeeder(c.sheets);
    c.setup(*this);
    std::memset(&start_scan, 0x5A, sizeof start_scan);
    std::memset(&scan_property, 0x5A, sizeof scan_property);
    const tagSCANAPI_STARTSCAN startBefore = start_scan;
    const tagSCANAPI_SCAN_PROPERTY propertyBefore = scan_property;
    tagSCANAPI_SCAN_PROPERTY r = Request(SCANAPI_SOURCE_ADF, 1, 8, 300, 0, 0, 2550, 3300);
    tagSCANAPI_STARTSCAN start = StartRecord(&r);
    EXPECT_EQ(t.Start(&start), c.result);
    EXPECT_EQ(std::memcmp(&start_scan, &startBefore, sizeof start_scan), 0);
    EXPECT_EQ(std::memcmp(&scan_property, &propertyBefore, sizeof scan_property), 0);
    EXPECT_TRUE(log.codes.empty());
    EXPECT_EQ(t.Stop(), SCANAPI_ERR_NOT_REGISTERED);
    Close();
  }
}

// The load feeds the sheet until the feeder sensor sees it and the driver,
// which polls the sensor, stops the rollers. A host that answers late (a
// loaded machine, here 3 ms of real time after every answer, 60 ms of the
// clock at rate 20) stops the sheet where a quick host does: within one poll's
// feed past the sensor (the request's 5 ms pause and a millisecond of the
// host's own), so that the page's leading edge lies where the scan expects it.
TEST_F(FeederScan, TheLoadStopsTheSheetAtTheSensorHoweverLateTheHost) {
  // On the step clock: the sheet moves only in the driver's pauses, and the
  // host's own time, which a loaded machine stretches, is not the feed's.
  platform::SetStepMode();
  for (uint64_t latency : {0, 3000}) {
    SCOPED_TRACE(::testing::Message() << "host latency " << latency << " us");
    vscan::VirtualBus::Instance().DetachAll();
    OpenFeeder({5500}, "api-scan-feeder-page");
    Device().SetHostLatency(latency);
    LoadPaper();
    Device().SetHostLatency(0);
    const vscan::FeederView v = Device().Feeder();
    ASSERT_EQ(v.inPath.size(), 1u);
    const int64_t past = v.inPath[0].leadingEdgeMils - Device().Config().feederSensorMils;
    EXPECT_GE(past, 0);
    EXPECT_LE(past, 60) << "mils past the feeder sensor";
    Close();
  }
}

// The pages the driver counts as fed ahead, reached through a member pointer.
struct PageCount : CScanApi {
  using CScan::m_nAdfPageCount;
};
int& PrefedPages(CScanApi& d) { return d.*(&PageCount::m_nAdfPageCount); }

// A batch that ran empty, a sheet that stopped short, an open cover: the
// paper check forgets the pages fed ahead, so that the next start, which asks
// to continue a pre-fed page as the application always does, is a first
// page again, with its calibration.
TEST_F(FeederScan, ThePaperCheckForgetsThePagesFedAhead) {
  const FaultCase cases[] = {
      {"empty", {}, [](FeederScan&) {}, SCANAPI_PAPER_EMPTY},
      {"not ready", {1000}, [](FeederScan& f) { f.LoadPaper(); }, SCANAPI_PAPER_NOT_READY},
      {"cover open", {11000}, [](FeederScan& f) { f.Device().SetCoverOpen(true); }, SCANAPI_PAPER_COVER_OPEN},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    vscan::VirtualBus::Instance().DetachAll();
    OpenFeeder(c.sheets);
    c.setup(*this);
    ASSERT_NE(::api, nullptr);
    PrefedPages(*::api) = 2;
    tagSCANAPI_DEVICE_STATUS s{};
    s.Request = kStatusPaper;
    ASSERT_EQ(api.Status(SCANAPI_SOURCE_ADF, &s), 0);
    EXPECT_EQ(+(s.Paper), c.result);
    EXPECT_EQ(PrefedPages(*::api), 0);
    Close();
  }
  // The batch reloaded after the empty tray: warm-up and calibration run.
  vscan::VirtualBus::Instance().DetachAll();
  OpenFeeder({});
  PrefedPages(*::api) = 2;
  tagSCANAPI_DEVICE_STATUS s{};
  s.Request = kStatusPaper;
  ASSERT_EQ(api.Status(SCANAPI_SOURCE_ADF, &s), 0);
  scanner->LoadFeeder({11000});
  tagSCANAPI_SCAN_PROPERTY r = Request(SCANAPI_SOURCE_ADF, 1, 8, 300, 0, 0, 2550, 3300);
  tagSCANAPI_STARTSCAN start = StartRecord(&r);
  start.Flags[0] = 0x80;
  ASSERT_EQ(Begin(start), 0);
  EXPECT_NE(std::find(log.codes.begin(), log.codes.end(), int(SCANAPI_CALLBACK_CALIBRATE)), log.codes.end());
  EXPECT_EQ(t.Stop(), 0);
}

// The paper state through the status entry, and whether the panel reads the
// feeder as ready, by release: paper over the document sensor reads the same
// on every release; the feeder sensor's part differs from release 0x600 on.
TEST_F(FeederScan, ThePaperStateByRelease) {
  struct State {
    const char* name;
    std::vector<int> sheets;
    bool load, covered;
  };
  const State states[] = {
      {"tray empty", {}, false, false},
      {"tray loaded", {11000}, false, true},
      {"a sheet at the feeder sensor, still over the document sensor", {11000}, true, true},
      {"a short sheet at the feeder sensor, past the document sensor", {1000}, true, false},
  };
  constexpr int E = SCANAPI_PAPER_EMPTY, R = SCANAPI_PAPER_READY, N = SCANAPI_PAPER_NOT_READY;
  // The virtual model's feeder moves and reports its sensor from the third
  // generation on; at 0x257 only the document sensor is read.
  struct Release {
    uint16_t bcd;
    bool feeder;
    int paper[4];
  };
  // Both sides of 0x258, where the document sensor's input turns over, and
  // of 0x600, where the paper states change.
  const Release releases[] = {
      {0x257, false, {}},          {0x258, false, {}},          {0x400, true, {E, R, N, E}},
      {0x5FF, true, {E, R, N, E}}, {0x600, true, {E, R, R, N}}, {0x602, true, {E, R, R, N}},
  };
  for (const Release& rel : releases) {
    for (size_t i = 0; i < std::size(states); ++i) {
      const State& st = states[i];
      if (!rel.feeder && st.load) continue;
      SCOPED_TRACE(::testing::Message() << std::hex << "release 0x" << rel.bcd << ": " << st.name);
      vscan::VirtualBus::Instance().DetachAll();
      vscan::ModelConfig m = vscan::Model("gl846");
      m.bcdDevice = rel.bcd;
      Open(m, "api-scan-feeder");
      scanner->LoadFeeder(st.sheets);
      // Below 0x600 the load feeds the fast-move setting in steps as it stands:
      // far enough to reach the feeder sensor, where the load stops.
      if (rel.bcd < 0x600 && ::api) *::api->PropSlots(CRegistry::kProp_AdfScanFastMove) = 20000;
      if (st.load) LoadPaper();
      EXPECT_EQ(scanner->Feeder().documentCovered, st.covered);
      if (rel.feeder) {
        EXPECT_EQ(scanner->Feeder().sensorCovered, st.load);
        tagSCANAPI_DEVICE_STATUS s{};
        s.Request = kStatusPaper;
        ASSERT_EQ(api.Status(SCANAPI_SOURCE_ADF, &s), 0);
        EXPECT_EQ(+(s.Paper), rel.paper[i]);
      }
      ASSERT_NE(::api, nullptr);
      EXPECT_EQ(::api->IsADFPaperReady(), st.covered);
      Close();
    }
  }
}

// A jam as the scan starts and an open cover in the middle of the page: the
// read reports them; the next start reports the jam once (an open cover as
// no paper).
TEST_F(FeederScan, FaultsMidPage) {
  struct Mid {
    const char* name;
    bool atStart;
    vscan::ScanFault fault;
    int read, nextStart;
  } cases[] = {
      {"jam at the start", true, vscan::ScanFault::Jam, SCANAPI_ERR_PAPER_JAM, SCANAPI_ERR_PAPER_JAM},
      {"cover open mid-page", false, vscan::ScanFault::CoverOpen, SCANAPI_ERR_COVER_OPEN, SCANAPI_ADF_EMPTY},
  };
  for (const Mid& c : cases) {
    SCOPED_TRACE(c.name);
    vscan::VirtualBus::Instance().DetachAll();
    OpenFeeder({11000});
    tagSCANAPI_SCAN_PROPERTY r = Request(SCANAPI_SOURCE_ADF, 1, 8, 300, 0, 0, 2550, 3300);
    tagSCANAPI_STARTSCAN start = StartRecord(&r);
    if (c.atStart) {
      LoadPaper();
      scanner->SetFeederJam(true);
      ASSERT_EQ(Begin(start, false), 0);
    } else {
      ASSERT_EQ(Begin(start), 0);
      scanner->FaultAtLine(c.fault, 200);
    }
    Scanned s;
    s.bytesPerLine = 2550;
    s.linesAsked = 3300;
    const std::vector<int> results = ReadAll(s, 100);
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.back(), c.read);
    EXPECT_LT(s.linesGot, 3300u);
    EXPECT_EQ(t.Stop(), 0);
    tagSCANAPI_STARTSCAN again = StartRecord(&r);
    EXPECT_EQ(t.Start(&again), c.nextStart);
    EXPECT_EQ(t.Stop(), SCANAPI_ERR_NOT_REGISTERED);
    Close();
  }
}

// A sheet shorter than the request: with the page-end flag the read stops
// at the page's end with 6, and every read after it gives 6 and no line;
// without it the page's lines come, those past the end the background
// value, or the start record's front fill byte.
TEST_F(FeederScan, ThePageEndOfAShortSheet) {
  struct End {
    const char* name;
    unsigned char flags2;
    int fill;  // -1: the read stops
  } cases[] = {
      {"page-end flag", 0x01, -1},
      {"background", 0x00, 200},
      {"own fill", 0x10, 77},
  };
  for (const End& c : cases) {
    SCOPED_TRACE(c.name);
    vscan::VirtualBus::Instance().DetachAll();
    OpenFeeder({3000});
    tagSCANAPI_SCAN_PROPERTY r = Request(SCANAPI_SOURCE_ADF, 1, 8, 300, 0, 0, 2550, 3300);
    tagSCANAPI_STARTSCAN start = StartRecord(&r);
    start.Flags[2] = c.flags2;
    start.FrontFill = 77;
    start.BackFill = 99;
    ASSERT_EQ(Begin(start), 0);
    Scanned s;
    s.bytesPerLine = 2550;
    s.linesAsked = 3300;
    const std::vector<int> results = ReadAll(s, 100);
    EXPECT_GT(g_iScannerReadLines.load(), 0);
    if (c.fill < 0) {
      ASSERT_GE(results.size(), 2u);
      EXPECT_EQ(results.back(), SCANAPI_PAGE_ENDED);
      EXPECT_EQ(results[results.size() - 2], SCANAPI_PAGE_ENDED);
      EXPECT_LT(s.linesGot, 3300u);
      EXPECT_EQ(int(s.linesGot), g_iScannerReadLines.load()) << "the page's lines, no more";
      unsigned lines = 9;
      std::vector<uint8_t> more(2550 * 10);
      EXPECT_EQ(t.Read(more.data(), unsigned(more.size()), &lines), SCANAPI_PAGE_ENDED);
      EXPECT_EQ(lines, 0u);
    } else {
      EXPECT_EQ(s.linesGot, 3300u);
      for (int r2 : results) EXPECT_EQ(r2, 0);
      const uint8_t* last = s.Line(3299);
      EXPECT_TRUE(std::all_of(last, last + 2550, [&](uint8_t v) { return v == c.fill; }));
      const uint8_t* atEnd = s.Line(unsigned(g_iScannerReadLines.load()));
      EXPECT_EQ(atEnd[1000], c.fill) << "from the page's end on";
    }
    EXPECT_EQ(t.Stop(), 0);
    Close();
  }
}

// Bottom-up lines of a read that the page end cuts short lie where the count
// says: at the start of the buffer.
TEST_F(FeederScan, BottomUpLinesOfAShortReadLieWhereTheCountSays) {
  OpenFeeder({3000});
  tagSCANAPI_SCAN_PROPERTY r = Request(SCANAPI_SOURCE_ADF, 1, 8, 300, 0, 0, 2550, 3300);
  tagSCANAPI_STARTSCAN start = StartRecord(&r);
  start.Flags[0] = 0x04;
  start.Flags[2] = 0x01;
  ASSERT_EQ(Begin(start), 0);
  std::vector<uint8_t> buffer(2550 * 500);
  int result = 0;
  unsigned lines = 0;
  for (int k = 0; k < 20 && result == 0; ++k) {
    std::fill(buffer.begin(), buffer.end(), 0xA5);
    result = t.Read(buffer.data(), unsigned(buffer.size()), &lines);
  }
  ASSERT_EQ(result, SCANAPI_PAGE_ENDED);
  ASSERT_GT(lines, 0u);
  ASSERT_LT(lines, 500u);
  EXPECT_TRUE(std::any_of(buffer.begin(), buffer.begin() + 2550, [](uint8_t v) { return v != 0xA5; }));
  EXPECT_TRUE(std::any_of(buffer.begin() + (lines - 1) * 2550, buffer.begin() + lines * 2550,
                          [](uint8_t v) { return v != 0xA5; }));
  EXPECT_EQ(t.Stop(), 0);
}

// Each side of a fed sheet: the front and the back through the one-sided
// read, both through the two-sided one.
TEST_F(FeederScan, EachSideDeliversItsLines) {
  for (int side : {2, 4, 6}) {
    SCOPED_TRACE(side);
    vscan::VirtualBus::Instance().DetachAll();
    OpenFeeder({11000}, "api-scan-feeder-whole");
    tagSCANAPI_SCAN_PROPERTY r = Request(SCANAPI_SOURCE_ADF, 1, 8, 300, 0, 0, 2550, 3300);
    tagSCANAPI_STARTSCAN start = StartRecord(&r);
    start.Flags[1] = uint8_t(side << 5);
    ASSERT_EQ(Begin(start), 0);
    std::vector<uint8_t> f(2550 * 100), b(2550 * 100);
    unsigned lines = 0;
    if (side == 6)
      EXPECT_EQ(t.ReadDuplex(f.data(), b.data(), unsigned(f.size()), &lines), 0);
    else
      EXPECT_EQ(t.Read(f.data(), unsigned(f.size()), &lines), 0);
    EXPECT_EQ(lines, 100u);
    EXPECT_EQ(t.Stop(), 0);
    Close();
  }
}

// Both sides of a short sheet with the page-end flag: 6 once, then lines of
// fill until the page's lines are used up.
TEST_F(FeederScan, TwoSidedPageEndAnswersSixOnce) {
  OpenFeeder({3000});
  tagSCANAPI_SCAN_PROPERTY r = Request(SCANAPI_SOURCE_ADF, 1, 8, 300, 0, 0, 2550, 3300);
  tagSCANAPI_STARTSCAN start = StartRecord(&r);
  start.Flags[1] = 6 << 5;
  start.Flags[2] = 0x11;
  start.FrontFill = 77;
  start.BackFill = 99;
  ASSERT_EQ(Begin(start), 0);
  std::vector<uint8_t> f(2550 * 100), b(2550 * 100);
  std::vector<int> results;
  unsigned total = 0;
  for (int k = 0; k < 80 && total < 3300; ++k) {
    unsigned lines = 0;
    results.push_back(t.ReadDuplex(f.data(), b.data(), unsigned(f.size()), &lines));
    total += lines;
    if (results.back() < 0) break;
  }
  EXPECT_EQ(std::count(results.begin(), results.end(), int(SCANAPI_PAGE_ENDED)), 1);
  EXPECT_EQ(results.back(), 0);
  EXPECT_EQ(total, 3300u);
  EXPECT_EQ(f[1000], 77);
  EXPECT_EQ(b[1000], 99);
  EXPECT_EQ(t.Stop(), 0);
}

// Side field 7 is both sides as 6 is: the window widened about the middle,
// each side cut back to the caller's width.
TEST_F(FeederScan, SideSevenIsWidenedAndCroppedAsSix) {
  for (int side : {6, 7}) {
    SCOPED_TRACE(side);
    vscan::VirtualBus::Instance().DetachAll();
    OpenFeeder({11000}, "api-scan-feeder-whole");
    tagSCANAPI_SCAN_PROPERTY r = Request(SCANAPI_SOURCE_ADF, 1, 8, 300, 300, 0, 600, 600);
    tagSCANAPI_STARTSCAN start = StartRecord(&r);
    start.Flags[1] = uint8_t(side << 5);
    ASSERT_EQ(Begin(start), 0);
    EXPECT_DOUBLE_EQ(+(scan_property.Left), 300);
    EXPECT_DOUBLE_EQ(+(scan_property.Width), 1950) << "to the mirror of the window";
    EXPECT_DOUBLE_EQ(+(user_property.Width), 600);
    std::vector<uint8_t> f(600 * 50 + 599, 0xA5), b(600 * 50 + 599, 0xA5);
    unsigned lines = 0;
    EXPECT_EQ(t.ReadDuplex(f.data(), b.data(), unsigned(f.size()), &lines), 0);
    EXPECT_EQ(lines, 50u) << "lines of the caller's width";
    EXPECT_EQ(f[600 * 50], 0xA5) << "nothing past them";
    EXPECT_EQ(t.Stop(), 0);
    Close();
  }
}

// The first row of a gray page whose mean differs from the top row's by
// more than half the page's range of row means: where the sheet's picture
// first changes; -1 on a flat page.
int FirstEdgeRow(const Scanned& s) {
  std::vector<double> means;
  for (unsigned y = 0; y < s.linesGot; ++y) {
    const uint8_t* line = s.Line(y);
    means.push_back(std::accumulate(line, line + s.bytesPerLine, 0.0) / s.bytesPerLine);
  }
  if (means.empty()) return -1;
  const auto [lo, hi] = std::minmax_element(means.begin(), means.end());
  if (*hi - *lo < 32) return -1;
  const double top = means[0], half = (*hi - *lo) / 2;
  return int(std::find_if(means.begin(), means.end(), [&](double m) { return std::abs(m - top) > half; }) -
             means.begin());
}

// The top 3 inches of the sheet in the feeder at 300 dpi gray, read to the
// page's end.
void ReadThreeInches(FeederScan& f, Scanned& s, bool load) {
  tagSCANAPI_SCAN_PROPERTY r = Request(SCANAPI_SOURCE_ADF, 1, 8, 300, 0, 0, 2550, 900);
  tagSCANAPI_STARTSCAN start = StartRecord(&r);
  ASSERT_EQ(f.Begin(start, load), 0);
  s.bytesPerLine = 2550;
  s.linesAsked = 900;
  f.ReadAll(s, 100);
  ASSERT_EQ(s.linesGot, s.linesAsked) << "read to its end";
}

// The sheet ejected and fed out: no sensor sees paper, the motor at rest.
bool FeederEmptyAndStill(vscan::VirtualScanner& d) {
  const vscan::FeederView v = d.Feeder();
  return !v.sensorCovered && !v.documentCovered && !d.Carriage().moving;
}

// A page read to its end, the sheet still at the feeder sensor: the stop
// answers once the scan has ended; the sheet is ejected and fed out after
// that, with no call after the stop, and the feeder is left empty.
TEST_F(FeederScan, TheStopAnswersBeforeTheSheetIsEjected) {
  OpenFeeder({11000});
  Scanned s;
  ReadThreeInches(*this, s, true);
  EXPECT_GT(FirstEdgeRow(s), 0) << "the sheet's picture on the page";
  ASSERT_TRUE(scanner->Feeder().sensorCovered);
  // What the stop waited on the clock (the machine's own delays, which a
  // loaded machine stretches at the clock's rate, are not the stop's).
  const uint64_t waited0 = platform::ThreadWaitedMicros();
  EXPECT_EQ(t.Stop(), 0);
  const uint64_t answered = platform::NowMicros();
  EXPECT_LT(Ticks(platform::ThreadWaitedMicros() - waited0), 30u) << "the stop";
  ASSERT_TRUE(WaitUntil([&] { return FeederEmptyAndStill(*scanner); }, 20000));
  EXPECT_GT(Ticks(platform::NowMicros() - answered), 30u) << "the sheet left the sensor after the stop answered";
  const vscan::FeederView v = scanner->Feeder();
  ASSERT_EQ(v.inPath.size(), 1u);
  EXPECT_GT(v.inPath[0].leadingEdgeMils - 11000, Device().Config().feederSensorMils) << "its trailing edge past the sensor";
}

// The paper state asked for as soon as the stop has answered is the one the
// eject leaves: the feeder empty, the sheet past its sensor at the answer.
TEST_F(FeederScan, ThePaperStateAfterTheStopWaitsForTheEject) {
  OpenFeeder({11000});
  Scanned s;
  ReadThreeInches(*this, s, true);
  EXPECT_EQ(t.Stop(), 0);
  tagSCANAPI_DEVICE_STATUS status{};
  status.Request = kStatusPaper;
  ASSERT_EQ(api.Status(SCANAPI_SOURCE_ADF, &status), 0);
  EXPECT_EQ(+(status.Paper), SCANAPI_PAPER_EMPTY);
  EXPECT_TRUE(FeederEmptyAndStill(*scanner));
}

// The next page started as soon as the stop has answered waits for the last
// page's eject: it reads the next sheet as a start made once the eject is
// over reads it (the picture at the same rows); and the close right after a
// stop ejects the sheet.
TEST_F(FeederScan, TheNextStartAndTheCloseWaitForTheEject) {
  int edges[2] = {-1, -1};
  for (const bool atOnce : {false, true}) {
    SCOPED_TRACE(atOnce ? "started at once" : "started after the eject");
    vscan::VirtualBus::Instance().DetachAll();
    OpenFeeder({11000, 11000});
    Scanned first, second;
    ReadThreeInches(*this, first, true);
    EXPECT_EQ(t.Stop(), 0);
    if (!atOnce) {
      ASSERT_TRUE(WaitUntil([&] { return !scanner->Feeder().sensorCovered && !scanner->Carriage().moving; }, 20000));
    }
    ReadThreeInches(*this, second, false);
    edges[atOnce] = FirstEdgeRow(second);
    EXPECT_EQ(t.Stop(), 0);
    Close();
    EXPECT_TRUE(FeederEmptyAndStill(*scanner)) << "the second sheet out";
  }
  EXPECT_GT(edges[0], 0);
  EXPECT_NEAR(edges[1], edges[0], 2) << "the second sheet read as it lies after the eject";
}

struct PrefetchCase {
  const char* name;
  int dpi, depth;
  unsigned char flags2;
  bool fedAhead;
};

class Prefetch : public FeederScan, public ::testing::WithParamInterface<PrefetchCase> {};

// The stop of a page read to its end feeds and starts the next one when
// asked and the page allows it; the next start then goes on at once, without
// calibration (no callback codes).
TEST_P(Prefetch, TheNextPage) {
  const PrefetchCase& c = GetParam();
  OpenFeeder({3000});
  tagSCANAPI_SCAN_PROPERTY r = Request(SCANAPI_SOURCE_ADF, 1, c.depth, c.dpi, 0, 0, 2550, 3300);
  tagSCANAPI_STARTSCAN start = StartRecord(&r);
  start.Flags[0] = kStartPrefed;
  start.Flags[2] = c.flags2;
  ASSERT_EQ(Begin(start), 0);
  Scanned s;
  s.bytesPerLine = r.BitDepth > 8 ? 2 * 2550 * c.dpi / 300 : 2550 * c.dpi / 300;
  s.linesAsked = 3300 * unsigned(c.dpi) / 300;
  ReadAll(s, 100);
  ASSERT_EQ(s.linesGot, s.linesAsked) << "read to its end";
  // The page ended past the sheet's trailing edge; once the feed after the
  // page end has stopped (a moving feeder would pick it), the next page laid
  // in the tray covers the document sensor, the feeder sensor free.
  ASSERT_TRUE(WaitUntil([&] { return !scanner->Carriage().moving; }, 5000));
  scanner->LoadFeeder({11000});
  EXPECT_TRUE(scanner->Feeder().documentCovered);
  EXPECT_FALSE(scanner->Feeder().sensorCovered);
  EXPECT_EQ(t.Stop(), 0);
  EXPECT_EQ(*scanner->Field("SCAN") == 1, c.fedAhead);
  EXPECT_EQ(*scanner->Field("ADFSEL") == 1, c.fedAhead);
  if (!c.fedAhead) return;
  log.codes.clear();
  tagSCANAPI_STARTSCAN next = StartRecord(&r);
  next.Flags[0] = kStartPrefed;
  next.Flags[2] = c.flags2;
  // The sheet fed ahead is picked from the tray and moves on to the document
  // sensor; on its way there no sensor sees it, and a start then finds the
  // feeder empty.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const vscan::FeederView v = scanner->Feeder();
        return v.inTray == 0 && v.documentCovered;
      },
      5000));
  EXPECT_EQ(t.Start(&next), 0);
  EXPECT_TRUE(log.codes.empty()) << "no warm-up, origin or calibration";
  std::vector<uint8_t> lines(2550 * 100);
  unsigned got = 0;
  EXPECT_EQ(t.Read(lines.data(), unsigned(lines.size()), &got), 0);
  EXPECT_EQ(got, 100u);
  EXPECT_EQ(t.Stop(), 0);
}

const PrefetchCase kPrefetch[] = {
    {"Asked", 300, 8, 0x02, true},
    {"NotAsked", 300, 8, 0x00, false},
    {"TurnedOff", 300, 8, 0x0A, false},
    {"At600Dpi", 600, 8, 0x02, false},
    {"Of16Bits", 300, 16, 0x02, false},
};
INSTANTIATE_TEST_SUITE_P(Table, Prefetch, ::testing::ValuesIn(kPrefetch),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
