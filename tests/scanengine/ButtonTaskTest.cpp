// The button and panel task against the virtual scanner's panel, the device
// lock it shares with callers, and the feeder paper test.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "ButtonTask.h"
#include "support/ApiFixture.h"

namespace {

using K = CRegistry;

// The product's panel: Delete, Color, Gray, Text latch codes 1-4; Up and
// Down (codes 5, 6) step the display.
constexpr size_t kColor = 1, kGray = 2, kUp = 4, kDown = 5;

class ButtonTaskTest : public ApiTaskTest {
 protected:
  void StartTask() { ASSERT_TRUE(drv->OpenInterruptDetect()); }
  // A panel whose first button loads paper after a pause of pauseMs, paper
  // in the feeder, and the task running.
  void PaperLoadPanel(int pauseMs) {
    Open("gl846");
    Setting(K::kProp_Buttons, {2, 0});
    Setting(K::kProp_ButtonID, {0x01, 0x02});
    Setting(K::kProp_ButtonIDMask, {0x20, 0x10});
    Setting(K::kProp_HomeSwitch, {0xA6, 0x10, 0x10});
    Setting(K::kProp_SheetfedLoadPaperDelayTime, {pauseMs});
    scanner->LoadFeeder({11000});
    StartTask();
  }
  // Presses and releases a button, then waits until the task has read it
  // and ended that round (it holds the lock for the whole round).
  void Press(size_t index) {
    scanner->PressButton(index);
    scanner->ReleaseButton(index);
    ASSERT_TRUE(WaitUntil([&] { return scanner->InterruptStatus() == 0; }));
    // A take waits the task's round out, however long its display writes last.
    ASSERT_TRUE(CScanApi::Lock(true, 1000));
    CScanApi::Lock(false, 1000);
  }
};

TEST_F(ButtonTaskTest, OpensOnceAndAStopEndsItWithin200Ms) {
  Open();
  StartTask();
  EXPECT_FALSE(drv->OpenInterruptDetect());  // one task
  ASSERT_TRUE(WaitForStatusReads(3));
  const uint64_t t0 = platform::NowMicros();
  drv->CloseInterruptDetect();
  EXPECT_LT(platform::NowMicros() - t0, 200'000u);
  // Ended: no further reads, the lock free.
  const uint64_t mark = LastRequest();
  platform::SleepMs(400);
  EXPECT_EQ(StatusReadsAfter(mark), 0u);
  EXPECT_FALSE(LockHeld());
  // It opens again.
  EXPECT_TRUE(drv->OpenInterruptDetect());
  EXPECT_TRUE(WaitForStatusReads(1));
}

// A program that ends while the task polls, with no close and no
// unregistration: the task is stopped before the statics it uses (the
// clock's, the device's) are destroyed. Under the thread checker a task
// still polling while they go fails the exit status.
TEST_F(ButtonTaskTest, AProgramEndingWhileTheTaskPollsStopsItFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Open();
        if (!drv->OpenInterruptDetect() || !WaitForStatusReads(3)) std::_Exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Each open gets a queue for the task's termination notice; the last one
// goes when the next is made.
TEST_F(ButtonTaskTest, AReopenReleasesTheLastTasksQueue) {
  struct Driver : CScanApi {
    using CScan::m_InterruptQueue;
  };
  scanner = Attach(vscan::Model("default"));
  Driver d;
  unsigned short vid = 0, pid = 0;
  int serial = 0;
  ASSERT_TRUE(d.FindFirst(vid, pid, serial));
  ASSERT_TRUE(d.OpenRegistry(vscan::kVendorId, vscan::kProductId, 0, false));
  ASSERT_TRUE(d.ReadSettings(-1, -1, -1, -1));
  ASSERT_TRUE(d.OpenInterruptDetect());
  const mp::MPQueueID first = d.m_InterruptQueue;
  d.CloseInterruptDetect();
  // The closed task's notice is there, with the termination status.
  void* status = nullptr;
  ASSERT_EQ(mp::MPWaitOnQueue(first, nullptr, nullptr, &status, 1000), mp::noErr);
  EXPECT_EQ(intptr_t(status), -29297);
  ASSERT_TRUE(d.OpenInterruptDetect());
  EXPECT_NE(d.m_InterruptQueue, first);
  EXPECT_EQ(mp::MPNotifyQueue(first, nullptr, nullptr, nullptr), mp::kMPInvalidIDErr);
  d.CloseInterruptDetect();
}

struct LatchCase {
  const char* name;
  uint8_t code;                   // the code the pressed button raises
  std::vector<int> buttons;       // Buttons: count, mask
  int mask;                       // ButtonIDMask of the button with that code
  int latched;                    // g_ButtonID after the press
};

TEST_F(ButtonTaskTest, PressesAreLatchedOrConsumedByTheirAction) {
  const LatchCase cases[] = {
      {"latch", 0x02, {2, 0}, 0x10, 0x02},
      {"no action latches the code", 0x02, {2, 0}, 0x00, 0x02},
      {"consumed 4", 0x02, {2, 0}, 0x04, 0},
      {"consumed 8", 0x02, {2, 0}, 0x08, 0},
      {"unknown action", 0x02, {2, 0}, 0x40, 0x02},
      {"code of no button", 0x09, {2, 0}, 0x10, 0x09},
      {"masked, then of no button", 0x19, {2, 0x0F}, 0x10, 0x09},
      {"masked to a button", 0x12, {2, 0x0F}, 0x04, 0},
      {"beyond the button count", 0x02, {1, 0}, 0x04, 0x02},
  };
  for (const LatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    vscan::ModelConfig m = vscan::Model("default");
    m.buttons = {{"A", 0x01, 0}, {"B", c.code, 0}};
    Open(m);
    Setting(K::kProp_Buttons, {c.buttons[0], c.buttons[1]});
    Setting(K::kProp_ButtonID, {0x01, 0x02});
    Setting(K::kProp_ButtonIDMask, {0x10, c.mask});
    g_ButtonID = 0;
    StartTask();
    Press(1);
    EXPECT_EQ(g_ButtonID.load(), c.latched);
    drv.reset();
    vscan::VirtualBus::Instance().DetachAll();
  }
}

TEST_F(ButtonTaskTest, ALatchedPressHoldsBackFurtherPressesAndIsReportedOnce) {
  Open();
  StartTask();
  Press(kColor);
  EXPECT_EQ(g_ButtonID.load(), 2);
  // While a code is latched the task reads nothing.
  scanner->PressButton(kGray);
  scanner->ReleaseButton(kGray);
  const uint64_t mark = LastRequest();
  // The skipped rounds pause: the process uses well under the window's
  // real time of processor time (a spinning task would use all of it).
  const std::clock_t cpu0 = std::clock();
  platform::SleepMs(500);
  const double cpu = double(std::clock() - cpu0) / CLOCKS_PER_SEC;
  EXPECT_LT(cpu, 0.5 * 0.5 / platform::ClockRate());
  EXPECT_EQ(StatusReadsAfter(mark), 0u);
  EXPECT_EQ(scanner->InterruptStatus(), 3);
  EXPECT_EQ(g_ButtonID.load(), 2);
  // Cleared: the waiting press comes in, once.
  g_ButtonID = 0;
  ASSERT_TRUE(WaitUntil([] { return g_ButtonID.load() == 3; }));
  g_ButtonID = 0;
  ASSERT_TRUE(WaitForStatusReads(3));
  EXPECT_EQ(g_ButtonID.load(), 0);
}

struct CountCase {
  int applyEnLed;
  int start;
  size_t button;
  int count;
  char digit;
};

TEST_F(ButtonTaskTest, UpAndDownStepTheDisplayAndWrap) {
  const CountCase cases[] = {
      {0, 8, kUp, 9, '9'},   {0, 9, kUp, 1, '1'},    {0, 1, kDown, 9, '9'}, {0, 5, kDown, 4, '4'},
      {0, 0, kDown, 9, '9'}, {1, 9, kUp, 10, 'A'},   {1, 15, kUp, 16, 'H'}, {1, 16, kUp, 1, '1'},
      {1, 1, kDown, 16, 'H'}, {1, 12, kDown, 11, 'b'},
  };
  Open();
  for (const CountCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "ApplyEnLed " << c.applyEnLed << " from " << c.start);
    Setting(K::kProp_ApplyEnLed, {c.applyEnLed});
    g_Button_UpDown_Count = static_cast<unsigned char>(c.start);
    StartTask();
    Press(c.button);
    EXPECT_EQ(g_Button_UpDown_Count.load(), c.count);
    EXPECT_EQ(scanner->SevenSegmentDigit(), c.digit);
    EXPECT_EQ(g_ButtonID.load(), 0);
    drv->CloseInterruptDetect();
  }
}

TEST_F(ButtonTaskTest, WithEMITestNoInterruptIsRead) {
  Open();
  Setting(K::kProp_EMITest, {1});
  scanner->PressButton(kColor);
  const uint64_t mark = LastRequest();
  StartTask();
  platform::SleepMs(500);
  EXPECT_EQ(StatusReadsAfter(mark), 0u);
  EXPECT_EQ(scanner->InterruptStatus(), 2);
  EXPECT_EQ(g_ButtonID.load(), 0);
}

// 100 calls from two threads, each taking the lock once and writing to the
// device, while the task acts on a press in nearly every round. The task's
// rounds are waited out; the other caller's hold (a write and this test's
// look at the log), which a loaded machine stretches at the clock's rate, is
// given 10 s of the clock.
TEST_F(ButtonTaskTest, CallersAllGetTheLockWhileTheTaskRuns) {
  Open();
  StartTask();
  std::atomic<int> granted{0}, inside{0}, overlaps{0}, taskInside{0};
  std::atomic<bool> done{false};
  auto caller = [&](int line) {
    for (int k = 0; k < 50; ++k) {
      if (!CScanApi::Lock(true, 60000)) continue;
      ++granted;
      if (inside++ != 0) ++overlaps;
      const uint64_t from = LastRequest();
      drv->LedOn(line, k % 2 == 0, true);
      // The task made no interrupt read while this caller held the lock.
      if (StatusReadsAfter(from) != 0) ++taskInside;
      --inside;
      CScanApi::Lock(false, 60000);
    }
  };
  std::thread a(caller, 24), b(caller, 25);
  std::thread presser([&] {
    for (int k = 0; !done; ++k) {
      if (scanner->InterruptStatus() == 0) {
        scanner->PressButton(k % 2 ? kUp : kDown);
        scanner->ReleaseButton(k % 2 ? kUp : kDown);
      }
      platform::SleepMs(2);
    }
  });
  a.join();
  b.join();
  done = true;
  presser.join();
  EXPECT_EQ(granted.load(), 100);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(taskInside.load(), 0);
}

// A round of the task that outlasts a take's bound (the pause before a paper
// load, a second, and the load) is waited out: the take gets the lock once the
// paper is loaded. A take that does not wait fails at once meanwhile.
TEST_F(ButtonTaskTest, ATakeWaitsOutTheTasksRound) {
  PaperLoadPanel(1000);
  const int64_t carriage = scanner->Carriage().microsteps;
  scanner->PressButton(0);
  ASSERT_TRUE(WaitUntil([&] { return scanner->InterruptStatus() == 0; }));
  ASSERT_TRUE(WaitUntil(LockHeld));
  EXPECT_FALSE(CScanApi::Lock(true, 0));
  const uint64_t t0 = platform::NowMicros();
  ASSERT_TRUE(CScanApi::Lock(true, 1000)) << "a bound of 10 ticks";
  EXPECT_GT(platform::NowMicros() - t0, 10 * 1'000'000u / 60) << "the round outlasted the bound";
  EXPECT_FALSE(scanner->Carriage().moving);
  EXPECT_NE(scanner->Carriage().microsteps, carriage) << "the paper loaded";
  EXPECT_TRUE(CScanApi::Lock(false, 1000));
}

// A round longer than any the task's own bounds allow (a pause before the
// paper load of more than an hour) is waited out no longer than those bounds:
// then the take's own bound runs, and the take fails with the round going on.
TEST_F(ButtonTaskTest, ATakeWaitsOutARoundNoLongerThanTheLongestRound) {
  platform::SetScaledMode(1000.0);  // the bound is minutes of the clock
  constexpr int kPauseMs = 4'000'000;
  PaperLoadPanel(kPauseMs);
  scanner->PressButton(0);
  ASSERT_TRUE(WaitUntil([&] { return scanner->InterruptStatus() == 0; }));
  ASSERT_TRUE(WaitUntil(LockHeld));
  const uint64_t t0 = platform::NowMicros();
  EXPECT_FALSE(CScanApi::Lock(true, 1000));
  const uint64_t waited = platform::NowMicros() - t0;
  EXPECT_GE(waited, uint64_t(CScan::kRoundWaitTicks + 10) * (1'000'000 / 60));
  EXPECT_LT(waited, uint64_t(kPauseMs) * 1000) << "the round was not waited out";
  EXPECT_TRUE(LockHeld());
  drv->CloseInterruptDetect();
  EXPECT_TRUE(CScanApi::Lock(true, 1000));
  EXPECT_TRUE(CScanApi::Lock(false, 1000));
}

// The task holds the lock through the pause before a paper load; a stop then
// ends the pause, and the lock is free once the task has ended.
TEST_F(ButtonTaskTest, AStopWhileTheTaskHoldsTheLockLeavesItFree) {
  PaperLoadPanel(100000);
  scanner->PressButton(0);
  ASSERT_TRUE(WaitUntil([&] { return scanner->InterruptStatus() == 0; }));
  ASSERT_TRUE(WaitUntil(LockHeld));
  const int64_t carriage = scanner->Carriage().microsteps;
  const uint64_t t0 = platform::NowMicros();
  drv->CloseInterruptDetect();
  EXPECT_LT(platform::NowMicros() - t0, 200'000u);
  EXPECT_FALSE(LockHeld());
  EXPECT_TRUE(CScanApi::Lock(true, 0));
  CScanApi::Lock(false, 0);
  // The load did not start.
  EXPECT_FALSE(scanner->Carriage().moving);
  EXPECT_EQ(scanner->Carriage().microsteps, carriage);
}

TEST_F(ButtonTaskTest, DestroyingTheDriverObjectEndsTheTask) {
  Open();
  StartTask();
  ASSERT_TRUE(WaitForStatusReads(2));
  drv.reset();
  const uint64_t mark = LastRequest();
  platform::SleepMs(400);
  EXPECT_EQ(StatusReadsAfter(mark), 0u);
  EXPECT_FALSE(LockHeld());
}

TEST_F(ButtonTaskTest, PollingThreadKeepsTheLastCodeAndEndsByItsFlag) {
  Open();
  g_InterruptValue = 0;
  ASSERT_TRUE(drv->PollingRegister());
  EXPECT_FALSE(drv->PollingRegister());
  scanner->PressButton(kGray);
  EXPECT_TRUE(WaitUntil([] { return g_InterruptValue.load() == 3; }));
  EXPECT_TRUE(drv->PollingUnregister());
  EXPECT_FALSE(drv->PollingUnregister());
  const uint64_t mark = LastRequest();
  platform::SleepMs(300);
  EXPECT_EQ(StatusReadsAfter(mark), 0u);
  g_InterruptValue = 0;
}

// ---- the device lock without the task ----

class DeviceLockTest : public ApiTaskTest {};

TEST_F(DeviceLockTest, ATakeWaitsItsBoundAndFailsWhileTheLockIsHeld) {
  struct Case {
    int ms;
    uint64_t bound;  // virtual microseconds: ms / 100 ticks
  };
  ASSERT_TRUE(CScanApi::Lock(true, 1000));
  for (const Case& c : {Case{1000, 10 * 1000000 / 60}, Case{100, 1000000 / 60}, Case{99, 0}}) {
    SCOPED_TRACE(c.ms);
    const uint64_t t0 = platform::NowMicros();
    EXPECT_FALSE(CScanApi::Lock(true, c.ms));
    const uint64_t waited = platform::NowMicros() - t0;
    EXPECT_GE(waited, c.bound);
    EXPECT_LT(waited, c.bound + 200'000);
  }
  // A release frees it whoever took it.
  EXPECT_TRUE(CScanApi::Lock(false, 1000));
  EXPECT_TRUE(CScanApi::Lock(true, 0));
  EXPECT_TRUE(CScanApi::Lock(false, 0));
  EXPECT_TRUE(CScanApi::Lock(false, 0));
  EXPECT_FALSE(LockHeld());
}

}  // namespace

// ---- single-threaded: the step clock ----

namespace {

class PaperReadyTest : public ApiDeviceTest {};
class PanelLineTest : public ApiDeviceTest {};

// The product's green, red and ready LEDs are lines 24 (blinks), 25 (blinks)
// and 26 (no blink field).
TEST_F(PanelLineTest, LinesSwitchOnOffAndBlink) {
  Open();
  using vscan::LedState;
  EXPECT_TRUE(drv->LedOn(24, true, true));
  EXPECT_EQ(scanner->Led("green"), LedState::On);
  EXPECT_TRUE(drv->LedFlash(24, true));
  EXPECT_EQ(scanner->Led("green"), LedState::Blinking);
  EXPECT_EQ(scanner->Field("LEDCNT"), 5u);
  // Off first stops the blinking.
  EXPECT_TRUE(drv->LedOn(24, false, true));
  EXPECT_EQ(scanner->Led("green"), LedState::Off);
  EXPECT_TRUE(drv->LedOn(24, true, true));
  EXPECT_EQ(scanner->Led("green"), LedState::On);
  // A level not written now waits for the batch write.
  EXPECT_TRUE(drv->LedOn(25, true, false));
  EXPECT_EQ(scanner->Led("red"), LedState::Off);
  EXPECT_TRUE(drv->WriteAllReg());
  EXPECT_EQ(scanner->Led("red"), LedState::On);
  // No blink field: nothing changes.
  EXPECT_TRUE(drv->LedOn(26, true, true));
  EXPECT_TRUE(drv->LedFlash(26, true));
  EXPECT_EQ(scanner->Led("ready"), LedState::On);
  // Lines outside 1-27 write nothing.
  scanner->ClearLog();
  for (int line : {0, 28, -1}) EXPECT_TRUE(drv->LedOn(line, true, true));
  EXPECT_TRUE(scanner->Requests().empty());
}

TEST_F(PanelLineTest, DisplayShowsTheGlyphsOfTheTableAndNothingElse) {
  Open();
  struct Case {
    int glyph;
    char digit;
  };
  for (const Case& c : {Case{1, '1'}, Case{7, '7'}, Case{9, '9'}, Case{11, 'b'}, Case{14, 'E'}, Case{16, 'H'},
                        Case{17, ' '}, Case{8, '8'}}) {
    SCOPED_TRACE(c.glyph);
    EXPECT_TRUE(drv->SetSevenSegment(c.glyph));
    EXPECT_EQ(scanner->SevenSegmentDigit(), c.digit);
  }
  // Glyph 0 and glyphs outside the table show nothing; the display keeps its glyph.
  scanner->ClearLog();
  for (int glyph : {0, 18, 255, -1}) EXPECT_FALSE(drv->SetSevenSegment(glyph)) << glyph;
  EXPECT_TRUE(scanner->Requests().empty());
  EXPECT_EQ(scanner->SevenSegmentDigit(), '8');
  // A model without a display.
  Setting(K::kProp_SevenSegmentID, {0, 0, 0, 0, 0, 0, 0});
  EXPECT_FALSE(drv->SetSevenSegment(3));
  EXPECT_TRUE(scanner->Requests().empty());
}

// The display is written only for a glyph it does not show: a line of it set
// on or off on its own, a write that failed and a forgotten record make the next
// showing write again. The product's display is lines 17 to 23.
TEST_F(PanelLineTest, TheDisplayIsWrittenOnlyWhenItWouldShowSomethingElse) {
  Open();
  ASSERT_TRUE(drv->SetSevenSegment(3));
  struct Step {
    const char* what;
    std::function<void()> before;
    int glyph;
    bool writes;
    char digit;
  };
  const std::vector<Step> steps = {
      {"the glyph shown", [] {}, 3, false, '3'},
      {"another glyph", [] {}, 5, true, '5'},
      {"another LED set", [&] { drv->LedOn(25, true, true); }, 5, false, '5'},
      {"a segment set on its own", [&] { drv->LedOn(17, false, true); }, 5, true, '5'},
      {"a segment switched on by itself",
       [&] {
         drv->LedOn(18, true, true);  // b beside 5's segments: a 9
         EXPECT_EQ(scanner->SevenSegmentDigit(), '9');
       },
       5, true, '5'},
      {"a segment blinking", [&] { drv->LedFlash(18, true); }, 5, true, '5'},
      {"the record forgotten", [&] { drv->ForgetSevenSegment(); }, 5, true, '5'},
      {"glyph 0", [] {}, 0, false, '5'},
      {"a failed write",
       [&] {
         scanner->FailNextRequests(100);
         drv->ShowSevenSegment(6);
         scanner->FailNextRequests(0);
       },
       6, true, '6'},
      {"the glyph shown again", [] {}, 6, false, '6'},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.before();
    scanner->ClearLog();
    drv->ShowSevenSegment(s.glyph);
    EXPECT_EQ(!scanner->Requests().empty(), s.writes);
    EXPECT_EQ(scanner->SevenSegmentDigit(), s.digit);
  }
}

TEST_F(PaperReadyTest, ReadsTheDocumentSensorWithTheSwitchAtTheFeederAndPutsItBack) {
  struct Case {
    int source;
    bool sheets;
    bool ready;  // sheets in the tray cover the document sensor
  };
  for (const Case& c : {Case{0, false, false}, Case{0, true, true}, Case{4, false, false}, Case{4, true, true}}) {
    SCOPED_TRACE(::testing::Message() << "source " << c.source << " sheets " << c.sheets);
    Open("gl846");
    Setting(K::kProp_HomeSwitch, {0xA6, 0x10, 0x10});
    drv->m_nSource = c.source;
    ASSERT_TRUE(drv->HomeSel(c.source));
    if (c.sheets) scanner->LoadFeeder({11000});
    const uint8_t before = scanner->Register(0xA6);
    const size_t written = scanner->RegisterWrites().size();
    EXPECT_EQ(drv->IsADFPaperReady(), c.ready);
    EXPECT_EQ(scanner->Register(0xA6), before);
    const std::vector<vscan::RegisterWrite> writes = scanner->RegisterWrites();
    bool switched = false;
    for (size_t i = written; i < writes.size(); ++i)
      if (writes[i].reg == 0xA6 && (writes[i].value & 0x10) == 0) switched = true;
    EXPECT_EQ(switched, c.source != 4);
    drv.reset();
    vscan::VirtualBus::Instance().DetachAll();
  }
}

}  // namespace
