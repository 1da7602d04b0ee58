// The driver client over a scripted table: the records it hands over, the
// chunks it reads in, where the lines land whatever the reads deliver, the
// layouts and starts it refuses, failed reads, stop requests, the warm-up
// window; the two callbacks.
#include <QCursor>
#include <QGuiApplication>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Clock.h"
#include "ImageApi.h"
#include "Progress.h"
#include "Scanner.h"
#include "app/FakeDriver.h"
#include "app/ProgressProbe.h"

namespace {

class ScriptedClient : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    CScanner::ClearStopRequest();
  }
  void TearDown() override {
    CScanner::ClearStopRequest();
    ProgressEnd();
    AppTest::TearDown();
  }
  static fakedriver::Script& Script() { return fakedriver::S(); }
  // A page of `pixels` x `lines` at 300 dpi (area in 1/300 inch = pixels).
  static _tagMYSCANINFO Page(uint32_t mode, int pixels, int lines, uint8_t side = 0) {
    _tagMYSCANINFO r{};
    r.bySide = side;
    r.dwMode = mode;
    r.dwDpi = 300;
    r.dGamma = 1.0;
    r.iWidth = pixels;
    r.iHeight = lines;
    return r;
  }
  static RxImage ImageFor(const _tagMYSCANINFO& r) {
    return ImageApi().BuildFormatScan(0, int(r.dwMode), r.iWidth, r.iHeight, r.dwDpi);
  }
  static size_t Count(const std::string& call) {
    const auto& c = Script().calls;
    return size_t(std::count(c.begin(), c.end(), call));
  }
  // Rows 0 to filled - 1 carry their line's byte, the others are still 0.
  static ::testing::AssertionResult RowsFilled(const tagRX_IMAGE_OBJECT& image, uint32_t filled) {
    for (uint32_t y = 0; y < image.height(); ++y) {
      const uint8_t want = y < filled ? uint8_t(y + 1) : 0;
      const uint8_t* row = image.row(y);
      for (uint32_t x = 0; x < image.bpl(); ++x)
        if (row[x] != want)
          return ::testing::AssertionFailure() << "row " << y << " byte " << x << " is " << int(row[x]) << ", not "
                                               << int(want);
    }
    return ::testing::AssertionSuccess();
  }

  // A client over a table with a fresh script.
  void Fresh() { client = std::make_unique<CScanner>(fakedriver::Table()); }

  std::unique_ptr<CScanner> client = std::make_unique<CScanner>(fakedriver::Table());
};

struct RecordCase {
  const char* name;
  uint32_t mode;
  uint8_t side;
  unsigned short depth;
  unsigned char sideField;
};

class ScriptedRecords : public ScriptedClient, public ::testing::WithParamInterface<RecordCase> {};

// The scan request record from the request, and the start record: flags
// 0xD3, the side field, green for gray, fill bytes 128, the start callback
// and the gamma map.
TEST_P(ScriptedRecords, TheClientFillsTheScanAndStartRecords) {
  const RecordCase& c = GetParam();
  _tagMYSCANINFO r = Page(c.mode, 300, 90, c.side);
  r.bySource = SCANAPI_SOURCE_FLATBED;
  r.dwDpi = 150;
  r.iLeft = 30;
  r.iTop = 60;
  RxImage front = ImageFor(r), back = ImageFor(r);
  ASSERT_TRUE(client->DoScanRastorix(r, front.get(), back.get())) << client->ScanResult();
  const tagSCANAPI_SCAN_PROPERTY& p = Script().property;
  EXPECT_EQ(+p.Source, +SCANAPI_SOURCE_FLATBED);
  EXPECT_EQ(+p.ModeIndex, 0u);
  EXPECT_EQ(+p.PixelType, int(c.mode));
  EXPECT_EQ(+p.BitDepth, c.depth);
  EXPECT_EQ(+p.XResolution, 150u);
  EXPECT_EQ(+p.YResolution, 150u);
  EXPECT_EQ(+p.Left, 30.0);
  EXPECT_EQ(+p.Top, 60.0);
  EXPECT_EQ(+p.Width, 300.0);
  EXPECT_EQ(+p.Height, 90.0);
  EXPECT_EQ(+p.Unit, +SCANAPI_UNIT_300);
  EXPECT_EQ(+p.Alignment, 0);
  EXPECT_EQ(+p.FullArea, 0);
  const tagSCANAPI_STARTSCAN& s = Script().start;
  EXPECT_TRUE(s.pScanProperty != nullptr);
  EXPECT_EQ(s.Flags[0], 0xD3);
  EXPECT_EQ(s.Flags[1], c.sideField << 5);
  EXPECT_EQ(s.Flags[2], 0);
  EXPECT_EQ(+s.Reserved, 0u);
  EXPECT_TRUE(s.pfnCallback == &ScanProc);
  EXPECT_TRUE(s.pGammaMap != nullptr);
  EXPECT_EQ(+s.GrayChannel, +SCANAPI_CHANNEL_GREEN);
  EXPECT_EQ(+s.FrontFill, 128);
  EXPECT_EQ(+s.BackFill, 128);
  // The map on the start record is the request's.
  std::unique_ptr<unsigned short[]> map = client->CreateUIMap(16, r);
  ASSERT_EQ(Script().gamma.size(), 65536u);
  EXPECT_TRUE(std::equal(Script().gamma.begin(), Script().gamma.end(), map.get()));
  EXPECT_EQ(Count(c.side == 3 ? "ReadDuplex" : "Read"), 12u) << "45 lines in chunks of 4";
}

const RecordCase kRecords[] = {
    {"LineArtOneSided", 0, 0, 1, 2}, {"GrayFront", 1, 1, 8, 2},         {"ColourBack", 2, 2, 8, 4},
    {"GrayBothSides", 1, 3, 8, 6},   {"ColourOtherSide", 2, 7, 8, 2},
};
INSTANTIATE_TEST_SUITE_P(Table, ScriptedRecords, ::testing::ValuesIn(kRecords),
                         [](const auto& info) { return std::string(info.param.name); });

// A tenth of the page per read up to 1009 lines, else 100 lines; at least one.
TEST_F(ScriptedClient, ReadsAreATenthOfThePageUpTo1009LinesElse100) {
  const struct {
    int lines;
    unsigned chunk;
  } cases[] = {{1009, 100}, {1010, 100}, {2000, 100}, {999, 99}, {10, 1}, {9, 1}, {5, 1}, {1, 1}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.lines) + " lines");
    Fresh();
    const _tagMYSCANINFO r = Page(1, 24, k.lines);
    RxImage image = ImageFor(r);
    ASSERT_TRUE(client->DoScanRastorix(r, image.get(), nullptr));
    const std::vector<unsigned>& bytes = Script().readBytes;
    EXPECT_EQ(bytes.size(), (k.lines + k.chunk - 1) / k.chunk);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [&](unsigned b) { return b == 24 * k.chunk; }));
    EXPECT_TRUE(RowsFilled(*image, uint32_t(k.lines)));
  }
}

// Reads that deliver fewer lines than the chunk holds: each read's lines
// follow the last row written.
TEST_F(ScriptedClient, ShortReadsFillTheRowsInOrder) {
  Script().linesPerRead = {3, 7, 1, 10, 4};
  const _tagMYSCANINFO r = Page(2, 40, 100);
  RxImage image = ImageFor(r);
  ASSERT_TRUE(client->DoScanRastorix(r, image.get(), nullptr)) << client->ScanResult();
  EXPECT_TRUE(RowsFilled(*image, 100));
}

// A read that reports more lines than its buffer held, and reads past the
// page's end: nothing is written past the buffer's lines or the image's rows.
TEST_F(ScriptedClient, LinesBeyondTheBufferOrThePageAreNotWritten) {
  Script().overReport = 25;
  const _tagMYSCANINFO r = Page(1, 16, 95);  // chunks of 9: the eleventh read brings 4 lines too many
  RxImage image = ImageFor(r);
  ASSERT_TRUE(client->DoScanRastorix(r, image.get(), nullptr)) << client->ScanResult();
  EXPECT_TRUE(RowsFilled(*image, 95));
  EXPECT_EQ(Count("Read"), 11u) << "no read after the last row";
}

// A layout whose lines or bytes per line differ from the image's is refused
// before the start; the image is left as it was.
TEST_F(ScriptedClient, ALayoutOtherThanTheImagesIsRefused) {
  const struct {
    const char* what;
    int extraLines, extraBytes;
    uint32_t imageMode;
  } cases[] = {
      {"a line more", 1, 0, 1}, {"a line less", -1, 0, 1}, {"a byte more", 0, 1, 1}, {"a colour image", 0, 0, 2}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Fresh();
    Script().extraLines = k.extraLines;
    Script().extraBytes = k.extraBytes;
    const _tagMYSCANINFO r = Page(1, 30, 50);
    RxImage image = ImageFor(Page(k.imageMode, 30, 50));
    EXPECT_FALSE(client->DoScanRastorix(r, image.get(), nullptr));
    EXPECT_EQ(client->ScanResult(), SCANAPI_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Count("StartScan"), 0u);
    EXPECT_TRUE(RowsFilled(*image, 0));
  }
}

// Both sides need a back image of the page's layout; both are filled.
TEST_F(ScriptedClient, BothSidesFillTheFrontAndTheBackImage) {
  const _tagMYSCANINFO r = Page(1, 20, 30, 3);
  RxImage front = ImageFor(r), back = ImageFor(r), narrow = ImageFor(Page(1, 19, 30));
  EXPECT_FALSE(client->DoScanRastorix(r, front.get(), nullptr));
  EXPECT_EQ(client->ScanResult(), SCANAPI_ERR_BAD_ARGUMENT);
  EXPECT_FALSE(client->DoScanRastorix(r, front.get(), narrow.get()));
  EXPECT_EQ(Count("StartScan"), 0u);
  Script().linesPerRead = {2, 1};
  ASSERT_TRUE(client->DoScanRastorix(r, front.get(), back.get())) << client->ScanResult();
  EXPECT_TRUE(RowsFilled(*front, 30));
  EXPECT_TRUE(RowsFilled(*back, 30));
  EXPECT_EQ(Count("Read"), 0u);
}

// The failures before the start: each with the driver's code or ours, nothing started.
TEST_F(ScriptedClient, NotReadyNoSourceAndARefusedAreaAreFailures) {
  const struct {
    const char* what;
    void (*set)(fakedriver::Script&);
    int code;
  } cases[] = {
      {"not ready", [](fakedriver::Script& s) { s.unitReady = SCANAPI_ERR_NO_DEVICE; }, SCANAPI_ERR_NO_DEVICE},
      {"no flatbed", [](fakedriver::Script& s) { s.hasFlatbed = false; }, SCANAPI_ERR_NOT_SUPPORTED},
      {"area refused", [](fakedriver::Script& s) { s.layoutResult = SCANAPI_ERR_BAD_ARGUMENT; }, SCANAPI_ERR_BAD_ARGUMENT},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Fresh();
    k.set(Script());
    const _tagMYSCANINFO r = Page(1, 30, 50);
    RxImage image = ImageFor(r);
    EXPECT_FALSE(client->DoScanRastorix(r, image.get(), nullptr));
    EXPECT_EQ(client->ScanResult(), k.code);
    EXPECT_EQ(Count("StartScan"), 0u);
  }
}

// A refused start is a failure with the driver's code: no read, no stop, no window.
TEST_F(ScriptedClient, ARefusedStartIsAFailureWithTheDriversCode) {
  for (int code : {SCANAPI_ERR_BUSY, SCANAPI_ADF_EMPTY, SCANAPI_ERR_FAILED}) {
    SCOPED_TRACE(code);
    Fresh();
    Script().startResult = code;
    const _tagMYSCANINFO r = Page(1, 30, 50);
    RxImage image = ImageFor(r);
    EXPECT_FALSE(client->DoScanRastorix(r, image.get(), nullptr));
    EXPECT_EQ(client->ScanResult(), code);
    EXPECT_EQ(Script().calls.back(), "StartScan");
    EXPECT_EQ(ProgressWindows(), 0);
  }
}

// A failed read ends the page: the failure carries the read's code, the
// scan is stopped, the rows read are kept.
TEST_F(ScriptedClient, AFailedReadIsAFailureAndTheScanIsStopped) {
  Script().failReadAt = 3;
  Script().readFailure = SCANAPI_ERR_PAPER_JAM;
  const _tagMYSCANINFO r = Page(1, 30, 50);
  RxImage image = ImageFor(r);
  EXPECT_FALSE(client->DoScanRastorix(r, image.get(), nullptr));
  EXPECT_EQ(client->ScanResult(), SCANAPI_ERR_PAPER_JAM);
  EXPECT_EQ(Script().calls.back(), "StopScan");
  EXPECT_TRUE(RowsFilled(*image, 15));
  EXPECT_EQ(ProgressWindows(), 0);
}

// From before the start to the stop the window is up ("Preparing the
// scanner..." inside the start call, the page's title while it is read) and
// the cursor shows that the application is busy; afterwards neither.
TEST_F(ScriptedClient, TheWindowIsUpBeforeTheStartAndTheCursorIsBusyThroughout) {
  std::vector<std::string> titles;
  std::vector<int> cursors;
  auto look = [&] {
    titles.push_back(ShownProgress() ? Title(ShownProgress()) : "none");
    cursors.push_back(QGuiApplication::overrideCursor() ? int(QGuiApplication::overrideCursor()->shape()) : -1);
  };
  Script().onStart = [&] { OnMainThread(look); };
  Script().onRead = [&](int) { OnMainThread(look); };
  const _tagMYSCANINFO r = Page(1, 30, 20);
  RxImage image = ImageFor(r);
  ASSERT_TRUE(client->DoScanRastorix(r, image.get(), nullptr));
  ASSERT_GE(titles.size(), 2u);
  EXPECT_EQ(titles[0], "Preparing the scanner...");
  EXPECT_EQ(titles[1], "Please wait while scanning...");
  EXPECT_EQ(cursors, std::vector<int>(cursors.size(), int(Qt::BusyCursor)));
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
  EXPECT_EQ(ProgressWindows(), 0);
}

// A stop request (a signal's) ends the reads between two chunks and stops
// the scan; one made before the start starts nothing.
TEST_F(ScriptedClient, AStopRequestEndsTheReadsBetweenChunks) {
  Script().onRead = [](int read) {
    if (read == 2) CScanner::RequestStop();
  };
  const _tagMYSCANINFO r = Page(1, 30, 50);
  RxImage image = ImageFor(r);
  EXPECT_FALSE(client->DoScanRastorix(r, image.get(), nullptr));
  EXPECT_EQ(client->ScanResult(), SCANAPI_CANCELLED);
  EXPECT_EQ(Count("Read"), 3u);
  EXPECT_EQ(Script().calls.back(), "StopScan");
  EXPECT_TRUE(RowsFilled(*image, 15));
  EXPECT_EQ(ProgressWindows(), 0);

  Fresh();
  EXPECT_FALSE(client->DoScanRastorix(r, image.get(), nullptr));
  EXPECT_EQ(client->ScanResult(), SCANAPI_CANCELLED);
  EXPECT_EQ(Count("StartScan"), 0u);
}

// The start and the reads run on one thread, not the main one, which goes
// on taking its events: a stop asked there (Cancel) while a read waits for
// a device that sends nothing calls the driver's stop from another thread,
// which ends the read; the stop is made once, and the lines read stay.
TEST_F(ScriptedClient, ACancelDuringAWaitingReadStopsTheScanFromAnotherThread) {
  std::mutex m;
  std::condition_variable stopped;
  bool stopCalled = false;
  Script().onStop = [&] {
    const std::lock_guard<std::mutex> hold(m);
    stopCalled = true;
    stopped.notify_all();
  };
  Script().onRead = [&](int read) {
    if (read != 1) return;
    // The device sends nothing until the stop comes.
    QMetaObject::invokeMethod(qApp, [] { CScanner::RequestStop(); }, Qt::QueuedConnection);
    std::unique_lock<std::mutex> hold(m);
    stopped.wait_for(hold, std::chrono::seconds(10), [&] { return stopCalled; });
    Script().failReadAt = read;
    Script().readFailure = SCANAPI_CANCELLED;
  };
  const _tagMYSCANINFO r = Page(1, 30, 50);
  RxImage image = ImageFor(r);
  EXPECT_FALSE(client->DoScanRastorix(r, image.get(), nullptr));
  EXPECT_EQ(client->ScanResult(), SCANAPI_CANCELLED);
  ASSERT_TRUE(stopCalled);
  EXPECT_EQ(Count("StopScan"), 1u);
  EXPECT_EQ(Count("Read"), 2u);
  EXPECT_TRUE(RowsFilled(*image, 5));
  const auto& calls = Script().calls;
  const auto at = [&](const std::string& call) {
    return Script().threads[size_t(std::find(calls.begin(), calls.end(), call) - calls.begin())];
  };
  EXPECT_NE(at("StartScan"), std::this_thread::get_id());
  EXPECT_EQ(at("Read"), at("StartScan"));
  EXPECT_NE(at("StopScan"), at("Read"));
  EXPECT_EQ(ProgressWindows(), 0);
}

// The start's codes 0 (the carriage away from home) and 2 (the origin search,
// a calibration) tell; the driver does not hear their answers, and the stop
// itself ends the start: they answer 0 before and after a stop is asked.
TEST_F(ScriptedClient, TheStartsNoticesAnswerZeroOnceAStopIsAsked) {
  EXPECT_EQ(ScanProc(SCANAPI_CALLBACK_NOT_HOME, 0), 0);
  EXPECT_EQ(ScanProc(SCANAPI_CALLBACK_CALIBRATE, 0), 0);
  CScanner::RequestStop();
  EXPECT_EQ(ScanProc(SCANAPI_CALLBACK_NOT_HOME, 0), 0);
  EXPECT_EQ(ScanProc(SCANAPI_CALLBACK_CALIBRATE, 0), 0);
  EXPECT_EQ(ScanProc(SCANAPI_CALLBACK_PROGRAMMED, 0), 0);
}

// Reads that keep their lines back, on the driver's clock: the first read
// (no pace known) tells nothing however long it takes; a later one 5 s past
// the page's longest read so far tells how long the scanner has sent
// nothing, and the title comes back with the lines.
TEST_F(ScriptedClient, AReadLongPastThePagesPaceIsToldUntilItsLinesCome) {
  auto title = [] {
    std::string t;
    OnMainThread([&] { t = ShownProgress() ? Title(ShownProgress()) : "none"; });
    return t;
  };
  // The title once the window's timer has changed it, or after a bound of
  // real time.
  auto changed = [&](int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::string t = title();
    while (t == "Please wait while scanning..." && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      t = title();
    }
    return t;
  };
  std::vector<std::string> seen;
  Script().onRead = [&](int read) {
    if (read == 0) platform::SleepMs(8000);
    if (read == 2) platform::SleepMs(15000);
    seen.push_back(read == 0 ? changed(1000) : read == 2 ? changed(5000) : title());
  };
  const _tagMYSCANINFO r = Page(1, 30, 50);
  RxImage image = ImageFor(r);
  ASSERT_TRUE(client->DoScanRastorix(r, image.get(), nullptr));
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0], "Please wait while scanning...");
  EXPECT_EQ(seen[1], "Please wait while scanning...");
  EXPECT_EQ(seen[2], "The scanner has sent nothing for 15 s.");
  EXPECT_EQ(seen[3], "Please wait while scanning...");
  EXPECT_EQ(ProgressWindows(), 0);
}

// The warm-up's window closes before the page's opens; a stop request
// during the warm-up cancels the start.
TEST_F(ScriptedClient, TheWarmUpWindowClosesBeforeThePagesOpens) {
  Script().warmUp = {1700, 1694, 1688, 66, 60, 54, 5};
  std::vector<std::string> shown;
  Script().onRead = [&](int) {
    OnMainThread([&] {
      shown.push_back(ShownProgress() ? Title(ShownProgress()) : "none");
      shown.push_back(std::to_string(ProgressWindows()));
    });
  };
  const _tagMYSCANINFO r = Page(1, 30, 20);
  RxImage image = ImageFor(r);
  ASSERT_TRUE(client->DoScanRastorix(r, image.get(), nullptr));
  EXPECT_EQ(Script().warmUpAnswers, std::vector<int>(7, 0));
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(shown[0], "Please wait while scanning...");
  EXPECT_EQ(shown[1], "1");
  EXPECT_EQ(ProgressWindows(), 0);

  // A stop request at the second step: the start is cancelled, the window closed.
  Fresh();
  Script().warmUp = {1700, 1694, 1688};
  Script().onWarmUp = [](int step) {
    if (step == 1) CScanner::RequestStop();
  };
  EXPECT_FALSE(client->DoScanRastorix(r, image.get(), nullptr));
  EXPECT_EQ(client->ScanResult(), SCANAPI_CANCELLED);
  EXPECT_EQ(Script().warmUpAnswers, (std::vector<int>{0, SCANAPI_CANCELLED}));
  EXPECT_EQ(Count("Read"), 0u);
  EXPECT_EQ(ProgressWindows(), 0);
}

// The warm-up percentage: (60 - whole seconds left) x 1.6, truncated; 1700
// ticks (28 s) show 51; more than 60 s left show 0, never less; 59 ticks or
// fewer close the window. Each warm-up opens its window.
TEST_F(ScriptedClient, TheWarmUpShowsItsPercentageWithin0To100) {
  EXPECT_EQ(ScanProc(SCANAPI_CALLBACK_WARMUP, 1700), 0);
  ASSERT_NE(ShownProgress(), nullptr);
  EXPECT_EQ(Title(ShownProgress()), "Warming up...");
  EXPECT_EQ(Percentage(ShownProgress()), "51%");
  EXPECT_EQ(ScanProc(SCANAPI_CALLBACK_WARMUP, 59), 0);
  EXPECT_EQ(ProgressWindows(), 0);

  // Two minutes of warm-up, in steps of 100 ms.
  int last = -1;
  for (long v = 7200; v > 59; v -= 6) {
    ASSERT_EQ(ScanProc(SCANAPI_CALLBACK_WARMUP, static_cast<unsigned long>(v)), 0);
    ASSERT_NE(ShownProgress(), nullptr) << v;
    const int p = std::stoi(Percentage(ShownProgress()));
    ASSERT_GE(p, 0) << v << " ticks";
    ASSERT_LE(p, 100) << v << " ticks";
    ASSERT_GE(p, last) << v << " ticks";
    if (v >= 3600) {
      EXPECT_EQ(p, 0) << v << " ticks: 60 s or more left";
    }
    last = p;
  }
  EXPECT_EQ(last, 94);
  EXPECT_EQ(ProgressWindows(), 1);
  EXPECT_EQ(ScanProc(SCANAPI_CALLBACK_WARMUP, 0), 0);
  EXPECT_EQ(ProgressWindows(), 0);
}

TEST_F(ScriptedClient, TheStartCallbacksOtherCodes) {
  const struct {
    int code;
    int answer;
  } cases[] = {{0, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, SCANAPI_ERR_FAILED}, {100, SCANAPI_ERR_FAILED}};
  for (const auto& k : cases) {
    EXPECT_EQ(ScanProc(tagSCANAPI_CALLBACK_CODE(k.code), 600), k.answer) << "code " << k.code;
    EXPECT_EQ(ProgressWindows(), 0) << "code " << k.code;
  }
}

// Event 1, the only one the driver sends, passes on to older callbacks.
TEST_F(ScriptedClient, TheEventCallbackHandlesEvent2Only) {
  EXPECT_EQ(fnCallBackEvent(EVENT_DEVICE_STATE, 1, nullptr), 2);
  EXPECT_EQ(fnCallBackEvent(EVENT_DEVICE_STATE, 0, nullptr), 2);
  EXPECT_EQ(fnCallBackEvent(_EVENT_ID(2), 1, nullptr), 1);
  EXPECT_EQ(fnCallBackEvent(_EVENT_ID(0), 1, nullptr), 2);
  EXPECT_EQ(fnCallBackEvent(_EVENT_ID(3), 1, nullptr), 2);
}

}  // namespace
