// The button and panel task against the virtual scanner's panel, the device
// lock it shares with callers, and the feeder paper test.
#include <gtest/gtest.h>

#include <atomic>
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
  // Presses and releases a button, then waits until the task has read it
  // and ended that round (it holds the lock for the whole round).
  void Press(size_t index) {
    scanner->PressButton(index);
    scanner->ReleaseButton(index);
    ASSERT_TRUE(WaitUntil([&] { return scanner->InterruptStatus() == 0; }));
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
  platform::SleepMs(500);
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

// 100 calls from two threads, each taking the lock and writing to the device,
// while the task acts on a press in nearly every round.
TEST_F(ButtonTaskTest, CallersAllGetTheLockWhileTheTaskRuns) {
  Open();
  StartTask();
  std::atomic<int> granted{0}, inside{0}, overlaps{0}, taskInside{0};
  std::atomic<bool> done{false};
  auto caller = [&](int line) {
    for (int k = 0; k < 50; ++k) {
      if (!CScanApi::Lock(true, 1000)) continue;
      ++granted;
      if (inside++ != 0) ++overlaps;
      const uint64_t from = LastRequest();
      drv->LedOn(line, k % 2 == 0, true);
      // The task made no interrupt read while this caller held the lock.
      if (StatusReadsAfter(from) != 0) ++taskInside;
      --inside;
      CScanApi::Lock(false, 1000);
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

// The task holds the lock through the pause before a paper load; a stop then
// ends the pause, and the lock is free once the task has ended.
TEST_F(ButtonTaskTest, AStopWhileTheTaskHoldsTheLockLeavesItFree) {
  Open("gl846");
  Setting(K::kProp_Buttons, {2, 0});
  Setting(K::kProp_ButtonID, {0x01, 0x02});
  Setting(K::kProp_ButtonIDMask, {0x20, 0x10});
  Setting(K::kProp_HomeSwitch, {0xA6, 0x10, 0x10});
  Setting(K::kProp_SheetfedLoadPaperDelayTime, {100000});
  StartTask();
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

// ---- the feeder paper test (single-threaded: step clock) ----

namespace {

class PaperReadyTest : public ApiDeviceTest {};

TEST_F(PaperReadyTest, ReadsTheDocumentSensorWithTheSwitchAtTheFeederAndPutsItBack) {
  struct Case {
    int source;
    bool sheets;
    bool ready;  // from release 0x600 the document sensor as read
  };
  for (const Case& c : {Case{0, false, true}, Case{0, true, false}, Case{4, false, true}, Case{4, true, false}}) {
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
