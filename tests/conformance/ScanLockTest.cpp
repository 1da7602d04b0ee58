// The device lock belongs to the scan that took it, not to the thread that
// started it: a stop on another thread releases it. And an unregistration
// from inside the start's callback ends the registration without deleting
// the driver object under the start.
#include <future>
#include <thread>

#include "conformance/ScanClient.h"

namespace {

using namespace scanclient;

class ScanLock : public ScaledClientTest {
 protected:
  void SetUp() override {
    ScaledClientTest::SetUp();
    t.t = api.t;
    ASSERT_EQ(t.t, SCANAPI_GetFunctionTable()) << "the table of the linked library";
    g_log = &log;
  }
  void TearDown() override {
    g_log = nullptr;
    ScaledClientTest::TearDown();
  }
  static _EVENT_RETID Event(_EVENT_ID, int, void*) { return EVENT_HANDLED; }
  tagSCANAPI_SCAN_PROPERTY r = Request(0, 1, 8, 100, 450, 150, 300, 300);
  ScanApiTable t;
  CallbackLog log;
};

// The start and its first lines on one thread, the stop on another: then the
// lock is free for a third, the next start is not refused, and the button
// task, which takes the lock each round, latches a press again.
TEST_F(ScanLock, AStopOnAnotherThreadReleasesWhatTheStartTook) {
  Open("default", "api-scan");
  ASSERT_EQ(t.Events(&Event, nullptr, true), 0);  // the button task runs between scans
  // The starting thread lives on until the end, so that no later thread
  // can be given its id.
  std::promise<void> started, done;
  std::thread starter([&] {
    tagSCANAPI_STARTSCAN start = StartRecord(&r);
    EXPECT_EQ(t.Start(&start), 0);
    std::vector<uint8_t> lines(100 * 10);
    unsigned got = 0;
    EXPECT_EQ(t.Read(lines.data(), unsigned(lines.size()), &got), 0);
    EXPECT_EQ(got, 10u);
    started.set_value();
    done.get_future().wait();
  });
  started.get_future().wait();
  int stopped = -1;
  std::thread stopper([&] { stopped = t.Stop(); });
  stopper.join();
  EXPECT_EQ(stopped, 0);

  int taken = -1;
  uint64_t waited = 99;
  std::thread taker([&] {
    const uint64_t t0 = platform::NowMicros();
    taken = t.Lock(true);
    waited = Ticks(platform::NowMicros() - t0);
    if (taken == 0) t.Lock(false);
  });
  taker.join();
  EXPECT_EQ(taken, 0);
  EXPECT_LT(waited, 10u) << "the lock was free, or the button task's round ended";

  const Scanned next = ScanPage(t, StartRecord(&r));
  EXPECT_EQ(next.start, 0);
  EXPECT_EQ(next.linesGot, next.linesAsked);

  scanner->PressButton(1);
  scanner->ReleaseButton(1);
  unsigned char button = 0, count = 0;
  EXPECT_TRUE(WaitUntil([&] { return t.Button(&button, &count) == 0 && button != 0; }));
  EXPECT_EQ(button, 2);
  done.set_value();
  starter.join();
}

// The lock a scan holds is not a thread's: the thread that started the scan
// cannot release it, and no other thread takes it until the stop.
TEST_F(ScanLock, TheScansLockIsNoThreadsToRelease) {
  Open("default", "api-scan");
  tagSCANAPI_STARTSCAN start = StartRecord(&r);
  ASSERT_EQ(t.Start(&start), 0);
  EXPECT_EQ(t.Lock(false), -100);
  int taken = 0;
  std::thread taker([&] { taken = t.Lock(true); });
  taker.join();
  EXPECT_EQ(taken, -100);
  EXPECT_EQ(t.Stop(), 0);
  EXPECT_EQ(t.Lock(true), 0);
  EXPECT_EQ(t.Lock(false), 0);
}

struct EndCase {
  const char* name;
  int code;          // the callback code at which the client unregisters
  bool registerAgain;  // and registers again, still inside the callback
  int result;
};

class ScanLockEnds : public ScanLock, public ::testing::WithParamInterface<EndCase> {};

// The client ends its registration from inside the start's callback: the
// start answers "not registered" once it is back, stops what it prepared and
// the object goes; no further callback comes. Registering again at once
// takes the object back and the start goes on. Either way the next
// registration scans.
TEST_P(ScanLockEnds, AnUnregistrationInsideTheStartCallback) {
  const EndCase& c = GetParam();
  Open("default", "api-scan");
  if (c.code == SCANAPI_CALLBACK_NOT_HOME) scanner->PlaceCarriage(int64_t(scanner->Config().motorFullStepsPerInch) * 128);
  log.onCode = [&](int code) {
    if (code != c.code || log.seen > 0) return;
    ++log.seen;
    EXPECT_EQ(t.Unregister(), 0);
    --registered;
    if (c.registerAgain) {
      EXPECT_EQ(t.Register(), 0);
      ++registered;
    }
  };
  log.answerCode = -1;
  tagSCANAPI_STARTSCAN start = StartRecord(&r);
  EXPECT_EQ(t.Start(&start), c.result);
  if (c.registerAgain) {
    EXPECT_EQ(log.codes.back(), SCANAPI_CALLBACK_PROGRAMMED) << "the start went on";
    std::vector<uint8_t> lines(100 * 10);
    unsigned got = 0;
    EXPECT_EQ(t.Read(lines.data(), unsigned(lines.size()), &got), 0);
    EXPECT_EQ(got, 10u);
    EXPECT_EQ(t.Stop(), 0);
  } else {
    EXPECT_EQ(log.codes.back(), c.code) << "no callback after the registration ended";
    EXPECT_EQ(t.Lock(true), SCANAPI_ERR_NOT_REGISTERED) << "the object is gone";
    EXPECT_EQ(t.Stop(), SCANAPI_ERR_NOT_REGISTERED);
    ASSERT_EQ(t.Register(), 0);
    ++registered;
  }
  log.onCode = nullptr;
  const Scanned next = ScanPage(t, StartRecord(&r));
  EXPECT_EQ(next.start, 0);
  EXPECT_EQ(next.linesGot, next.linesAsked);
}

const EndCase kEnds[] = {
    {"NotHome", SCANAPI_CALLBACK_NOT_HOME, false, SCANAPI_ERR_NOT_REGISTERED},
    {"Calibrate", SCANAPI_CALLBACK_CALIBRATE, false, SCANAPI_ERR_NOT_REGISTERED},
    {"Programmed", SCANAPI_CALLBACK_PROGRAMMED, false, SCANAPI_ERR_NOT_REGISTERED},
    {"CalibrateAndRegisterAgain", SCANAPI_CALLBACK_CALIBRATE, true, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, ScanLockEnds, ::testing::ValuesIn(kEnds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
