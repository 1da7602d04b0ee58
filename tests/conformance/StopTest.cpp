// The scan's calls under one owner: two stops at once, a start and a read
// while a stop runs, a stop from another thread in each step of the start,
// the cut of an image read that has not reached its pipe yet, and the start
// after a cancelled start that then failed. The overlaps are made certain by
// the virtual scanner's hold of a control request, not left to chance; the
// times are the driver's clock.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "CIOUSB.h"
#include "conformance/ScanClient.h"

namespace {

using namespace scanclient;
namespace fs = std::filesystem;

class StopOwner : public ScaledClientTest {
 protected:
  void SetUp() override {
    ScaledClientTest::SetUp();
    t.t = api.t;
    g_log = &log;
    dir = fs::temp_directory_path() / ("dravex-stop-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    WritePng((dir / "page.png").string(), page);
  }
  void TearDown() override {
    CIOUSB::s_beforeImageRead = nullptr;
    if (scanner) scanner->ReleaseControl();
    g_log = nullptr;
    ScaledClientTest::TearDown();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void OpenWithPage(const std::string& model = "default", const std::string& fixture = "api-scan") {
    setenv("DRAVEX_VIRTUAL_PAGE", (dir / "page.png").string().c_str(), 1);
    Open(model, fixture);
    unsetenv("DRAVEX_VIRTUAL_PAGE");
  }
  // The whole page at 300 dpi, gray, started.
  void StartTheWholePage() {
    OpenWithPage();
    wholePage = Request(0, 1, 8, 300, 0, 0, 2550, 3510);
    wholeStart = StartRecord(&wholePage);
    ASSERT_EQ(t.Start(&wholeStart), 0);
  }
  // A thread reading the whole page until a read fails; its last answer in
  // *result, then `after`.
  std::thread ReadTheWholePage(int* result, std::function<void()> after = {}) {
    return std::thread([this, result, after] {
      std::vector<uint8_t> buffer(2550 * 50);
      unsigned got = 0, total = 0;
      do {
        *result = t.Read(buffer.data(), unsigned(buffer.size()), &got);
        total += got;
      } while (*result == 0 && total < 3510);
      if (after) after();
    });
  }
  tagSCANAPI_SCAN_PROPERTY wholePage{};
  tagSCANAPI_STARTSCAN wholeStart{};
  // The inch at the first block's top left corner scans as the page has it:
  // the block's corner dark, the paper around it white, its edges in place.
  void ExpectTheCornerScans() {
    tagSCANAPI_SCAN_PROPERTY q = Request(0, 1, 8, 100, 450, 150, 300, 300);
    tagSCANAPI_STARTSCAN s = StartRecord(&q);
    s.pfnCallback = nullptr;
    const Scanned got = ScanPage(t, s);
    ASSERT_EQ(got.start, 0);
    ASSERT_EQ(got.linesGot, got.linesAsked);
    EXPECT_EQ(got.stop, 0);
    // Levels as this fixture's uncalibrated sensor gives them.
    const int paper = got.Line(25)[25], block = got.Line(75)[75];
    EXPECT_GT(paper, block + 40) << "the paper, the block";
    EXPECT_NEAR(got.Line(75)[25], paper, 12);
    EXPECT_NEAR(got.Line(25)[75], paper, 12);
    EXPECT_NEAR(got.Line(90)[90], block, 12);
    std::vector<int> across(got.Line(75), got.Line(75) + 100), along;
    for (unsigned y = 0; y < got.linesGot; ++y) along.push_back(got.Line(y)[75]);
    const std::vector<int> x = Edges(across), y = Edges(along);
    ASSERT_EQ(x.size(), 1u);
    ASSERT_EQ(y.size(), 1u);
    EXPECT_NEAR(x[0], 50, 1.5);
    EXPECT_NEAR(y[0], 50, 1.5);
  }
  uint64_t LastRequest() const {
    const std::vector<vscan::LoggedRequest> all = scanner->Requests();
    return all.empty() ? 0 : all.back().sequence;
  }

  fs::path dir;
  Page page;
  ScanApiTable t;
  CallbackLog log;
  tagSCANAPI_SCAN_PROPERTY r = Request(0, 1, 8, 100, 450, 150, 300, 300);
};

// One stop holds the scanner (its first control request held by the
// device): a second stop waits for it and answers -94, a start and a read
// made meanwhile answer -86 and 1 at once, and nothing reaches the scanner
// until the hold ends. The first stop answers 0; the next page is right.
TEST_F(StopOwner, TwoStopsAtOnceRunOneStop) {
  OpenWithPage();
  tagSCANAPI_STARTSCAN start = StartRecord(&r);
  ASSERT_EQ(t.Start(&start), 0);
  std::vector<uint8_t> buffer(100 * 10);
  unsigned got = 0;
  ASSERT_EQ(t.Read(buffer.data(), unsigned(buffer.size()), &got), 0);
  ASSERT_EQ(got, 10u);

  scanner->HoldControlAfter(0);
  int first = 99, second = 99;
  std::atomic<bool> secondEnded{false};
  std::thread one([&] { first = t.Stop(); });
  ASSERT_TRUE(WaitUntil([&] { return scanner->HoldingControl(); }));
  const uint64_t mark = LastRequest();
  std::thread two([&] {
    second = t.Stop();
    secondEnded = true;
  });
  tagSCANAPI_STARTSCAN again = StartRecord(&r);
  EXPECT_EQ(t.Start(&again), SCANAPI_ERR_BUSY);
  got = 7;
  EXPECT_EQ(t.Read(buffer.data(), unsigned(buffer.size()), &got), SCANAPI_CANCELLED);
  platform::SleepMs(300);  // of the clock
  EXPECT_FALSE(secondEnded.load()) << "the second stop waits for the first";
  EXPECT_EQ(LastRequest(), mark) << "nothing reached the scanner while the first stop was held";
  EXPECT_TRUE(log.codes.size() == 0 || log.codes.back() == SCANAPI_CALLBACK_PROGRAMMED) << "no callback of the refused start";
  scanner->ReleaseControl();
  one.join();
  two.join();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, SCANAPI_ERR_NOT_REGISTERED);
  EXPECT_EQ(t.Stop(), SCANAPI_ERR_NOT_REGISTERED) << "no scan left";
  ExpectTheCornerScans();
}

// The stop of a scan given up while its image read is between the look at
// the cut and its pipe read, the device silent in its image data: the read
// ends by the cut, not by its pipe time-out, and the stop is back within
// half a second of the clock.
std::atomic<int> g_imageReads{0};
std::atomic<bool> g_paused{false}, g_stopping{false};
vscan::VirtualScanner* g_device = nullptr;

TEST_F(StopOwner, TheCutOfAnImageReadAboutToBeginIsNotLost) {
  ASSERT_NO_FATAL_FAILURE(StartTheWholePage());
  g_imageReads = 0;
  g_paused = g_stopping = false;
  g_device = scanner.get();
  // The third image read of the page pauses before its pipe read, the device
  // falls silent, and the read waits there until the stop has cut.
  CIOUSB::s_beforeImageRead = [] {
    if (++g_imageReads != 3) return;
    g_device->StopBulkAfter(0);
    g_paused = true;
    while (!g_stopping) platform::SleepMs(1);
    platform::SleepMs(50);
  };
  int result = 0;
  std::thread reader = ReadTheWholePage(&result);
  ASSERT_TRUE(WaitUntil([&] { return g_paused.load(); }, 20000));
  g_stopping = true;
  const uint64_t t0 = platform::NowMicros();
  const int stopped = t.Stop();
  const uint64_t took = platform::NowMicros() - t0;
  reader.join();
  CIOUSB::s_beforeImageRead = nullptr;
  EXPECT_EQ(stopped, 0);
  EXPECT_EQ(result, SCANAPI_CANCELLED);
  EXPECT_LT(took, 500'000u) << "microseconds of the clock from the stop to its end";
  scanner->StopBulkAfter(-1);
  ExpectTheCornerScans();
}

// The reader waits for a line while the scan task sends nothing and makes no
// read (held before its pipe read until the reader is back, for two seconds
// at most): the stop wakes the reader's wait itself, within half a second.
std::atomic<bool> g_readerBack{false};

TEST_F(StopOwner, TheStopWakesTheReadersWait) {
  ASSERT_NO_FATAL_FAILURE(StartTheWholePage());
  g_imageReads = 0;
  g_paused = g_readerBack = false;
  g_device = scanner.get();
  CIOUSB::s_beforeImageRead = [] {
    if (++g_imageReads != 3) return;
    g_device->StopBulkAfter(0);
    g_paused = true;
    const uint64_t end = platform::NowMicros() + 2'000'000;
    while (!g_readerBack && platform::NowMicros() < end) platform::SleepMs(1);
  };
  int result = 0;
  std::atomic<uint64_t> back{0};
  std::thread reader = ReadTheWholePage(&result, [&] {
    back = platform::NowMicros();
    g_readerBack = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return g_paused.load(); }, 20000));
  platform::SleepMs(200);  // the reader has taken every line there was
  const uint64_t t0 = platform::NowMicros();
  EXPECT_EQ(t.Stop(), 0);
  reader.join();
  CIOUSB::s_beforeImageRead = nullptr;
  EXPECT_EQ(result, SCANAPI_CANCELLED);
  EXPECT_LT(back.load() - t0, 500'000u) << "microseconds of the clock from the stop to the read's end";
  scanner->StopBulkAfter(-1);
  ExpectTheCornerScans();
}

// The scanner leaves the bus during the start's calibration and a stop comes
// from another thread at once: the start's lost-device path (the device
// looked for again) and the stop's cut share nothing unguarded; the start
// does not start, the stop answers, and the scanner plugged in again scans.
TEST_F(StopOwner, AnUnplugAndAStopFromAnotherThreadDuringTheStart) {
  OpenWithPage("default", "");
  scanner->ClearStartedScans();
  int result = 99;
  std::thread starter([&] {
    tagSCANAPI_STARTSCAN start = StartRecord(&r);
    result = t.Start(&start);
  });
  ASSERT_TRUE(WaitUntil([&] { return !scanner->StartedScans().empty(); }, 60000));
  scanner->Unplug();
  const int stopped = t.Stop();
  starter.join();
  EXPECT_NE(result, 0);
  EXPECT_TRUE(stopped == 0 || stopped == SCANAPI_ERR_NOT_REGISTERED) << stopped;
  scanner = vscan::VirtualBus::Instance().Replug(scanner);
  ASSERT_NE(scanner, nullptr);
  EXPECT_EQ(t.At<SCANAPI_TestUnitReady>(10)(), 0);
  ExpectAnInchScans(t);
}

// A stop from another thread in each step of the start, as the step begins:
// a carriage wait (the carriage away from home, moving), the warm-up (its
// first callback), a calibration pass (the device sees its scan begin). The
// start answers 1 within half a second of the clock from the stop, the stop
// 0, and the next page is right.
enum class Phase { CarriageWait, WarmUp, CalibrationPass };
struct PhaseCase {
  const char* name;
  const char* model;
  const char* fixture;
  Phase phase;
};

class StopInPhase : public StopOwner, public ::testing::WithParamInterface<PhaseCase> {};

TEST_P(StopInPhase, TheStartEndsWithinHalfASecond) {
  const PhaseCase& c = GetParam();
  OpenWithPage(c.model, c.fixture);
  if (c.phase == Phase::CarriageWait)
    scanner->PlaceCarriage(int64_t(8) * scanner->Config().motorFullStepsPerInch * 128);
  std::atomic<bool> warm{false};
  log.onCode = [&](int code) {
    if (code == SCANAPI_CALLBACK_WARMUP) warm = true;
  };
  scanner->ClearStartedScans();
  std::atomic<uint64_t> ended{0};
  int result = 99;
  std::thread starter([&] {
    tagSCANAPI_STARTSCAN start = StartRecord(&r);
    result = t.Start(&start);
    ended = platform::NowMicros();
  });
  const bool seen = WaitUntil(
      [&] {
        switch (c.phase) {
          case Phase::CarriageWait: return scanner->Carriage().moving;
          case Phase::WarmUp: return warm.load();
          case Phase::CalibrationPass: return !scanner->StartedScans().empty();
        }
        return false;
      },
      60000);
  EXPECT_TRUE(seen);
  EXPECT_EQ(ended.load(), 0u) << "the start is under way";
  const uint64_t t0 = platform::NowMicros();
  const int stopped = t.Stop();
  starter.join();
  log.onCode = nullptr;
  EXPECT_EQ(stopped, 0);
  EXPECT_EQ(result, SCANAPI_CANCELLED);
  EXPECT_LT(ended.load() - t0, 500'000u) << "microseconds of the clock from the stop to the start's end";
  EXPECT_EQ(t.Stop(), SCANAPI_ERR_NOT_REGISTERED);
  if (std::string(c.model) == "default") ExpectTheCornerScans();
  else ExpectAnInchScans(t);
}

const PhaseCase kPhases[] = {
    {"CarriageWait", "default", "api-scan", Phase::CarriageWait},
    {"WarmUp", "gl843", "models/gl843", Phase::WarmUp},
    {"CalibrationPass", "default", "", Phase::CalibrationPass},
};
INSTANTIATE_TEST_SUITE_P(Table, StopInPhase, ::testing::ValuesIn(kPhases),
                         [](const auto& info) { return std::string(info.param.name); });

// A start cancelled (by the warm-up's answer 1, or by a stop from another
// thread), then a start that fails another way (a reserved field): the next
// start, whose callback answers 0 and which nobody stops, scans.
struct AfreshCase {
  const char* name;
  bool byStop;
};

class StartsAfresh : public StopOwner, public ::testing::WithParamInterface<AfreshCase> {};

TEST_P(StartsAfresh, AfterACancelledStartThatThenFailed) {
  const AfreshCase& c = GetParam();
  OpenWithPage("gl843", "models/gl843");
  tagSCANAPI_STARTSCAN start = StartRecord(&r);
  if (c.byStop) {
    std::atomic<bool> warm{false};
    log.onCode = [&](int code) {
      if (code == SCANAPI_CALLBACK_WARMUP) warm = true;
    };
    int result = 99;
    std::thread starter([&] { result = t.Start(&start); });
    EXPECT_TRUE(WaitUntil([&] { return warm.load(); }, 60000));
    EXPECT_EQ(t.Stop(), 0);
    starter.join();
    log.onCode = nullptr;
    EXPECT_EQ(result, SCANAPI_CANCELLED);
  } else {
    log.answerCode = SCANAPI_CALLBACK_WARMUP;
    log.answer = 1;
    EXPECT_EQ(t.Start(&start), SCANAPI_CANCELLED);
    log.answerCode = -1;
  }
  tagSCANAPI_STARTSCAN reserved = StartRecord(&r);
  reserved.Reserved = 1;
  EXPECT_EQ(t.Start(&reserved), SCANAPI_ERR_FAILED);
  for (int k = 0; k < 2; ++k) {
    log = CallbackLog{};
    const Scanned s = ScanPage(t, StartRecord(&r));
    EXPECT_EQ(s.start, 0) << "start " << k;
    EXPECT_EQ(s.linesGot, s.linesAsked);
    EXPECT_EQ(s.stop, 0);
    ASSERT_FALSE(log.codes.empty());
    EXPECT_EQ(log.codes.back(), SCANAPI_CALLBACK_PROGRAMMED);
  }
}

const AfreshCase kAfresh[] = {{"WarmUpAnswer", false}, {"StopFromAnotherThread", true}};
INSTANTIATE_TEST_SUITE_P(Table, StartsAfresh, ::testing::ValuesIn(kAfresh),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
