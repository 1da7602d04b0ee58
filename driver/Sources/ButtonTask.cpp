// The button and panel task of the scan engine, the polling loop that nothing
// starts, and the feeder's paper test the task uses.
#include "ButtonTask.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>

#include "Clock.h"
#include "DriverShared.h"
#include "Multiprocessing.h"
#include "Scan.h"

std::atomic<bool> bLoop{true};
std::atomic<bool> g_bPollingFlag{true};
std::atomic<unsigned char> g_InterruptValue{0};

namespace {

constexpr mp::OSStatus kTerminationStatus = -29297;
constexpr int kSettleMs = 100;      // after an open, before a close
constexpr int kLockMs = 100;        // bound of the task's lock take: 1 tick
constexpr int kReleaseMs = 1000;
constexpr int kReadPauseMs = 100;   // paces the rounds after an empty interrupt read
constexpr int kIdleRoundMs = 10;    // a round with nothing to read
constexpr int kMaxButtons = 8;      // values of ButtonID and ButtonIDMask

// Button actions by ButtonIDMask value.
constexpr int kCountUp = 0x01;
constexpr int kCountDown = 0x02;
constexpr int kConsume4 = 0x04;
constexpr int kConsume8 = 0x08;
constexpr int kLatch = 0x10;
constexpr int kLoadPaper = 0x20;

constexpr int kSourceAdf = 4;
constexpr int kSourceSheetfed = 8;
constexpr int kDefaultLoadUnits = 1000;
constexpr int kDefaultLoadDelayMs = 500;
constexpr int kLoadWaitTicks = 10000;

// The polling thread exists (PollingRegister to PollingUnregister).
std::atomic<bool> g_bPollingThread{false};

// The object whose button task runs. A program that ends without closing it
// still stops the task before the statics the task uses (the clock's, the
// device's) are destroyed: exit handlers and static destructors run in the
// reverse order of their registration, and the handler is registered at the
// first open, after the registration's first clock use and device request.
std::atomic<CScan*> g_pTaskOwner{nullptr};

void EndTaskAtExit() {
  if (CScan* owner = g_pTaskOwner.load()) owner->CloseInterruptDetect();
}

}  // namespace

bool CScan::OpenInterruptDetect() {
  if (m_hInterruptTask) return false;
  // The last task's queue only ever received its termination notice.
  if (m_InterruptQueue) mp::MPDeleteQueue(m_InterruptQueue);
  m_InterruptQueue = nullptr;
  mp::MPCreateQueue(&m_InterruptQueue);
  mp::MPTaskID task = nullptr;
  if (mp::MPCreateTask(InterruptEventDetectThread, this, 0, m_InterruptQueue, nullptr, nullptr, 0, &task) !=
      mp::noErr)
    return false;
  m_hInterruptTask = task;
  static const bool atExit = std::atexit(EndTaskAtExit) == 0;
  (void)atExit;
  g_pTaskOwner = this;
  platform::SleepMs(kSettleMs);
  return m_hInterruptTask != nullptr;
}

// The task is asked to stop and joined: it ends its round, with the device
// lock released, and never dies in the middle of one.
void CScan::CloseInterruptDetect() {
  CScan* self = this;
  g_pTaskOwner.compare_exchange_strong(self, nullptr);
  if (!m_hInterruptTask) return;
  platform::SleepMs(kSettleMs);
  mp::MPTerminateTask(m_hInterruptTask, kTerminationStatus);
  m_hInterruptTask = nullptr;
}

mp::OSStatus CScan::InterruptEventDetectThread(void* self) {
  static_cast<CScan*>(self)->WaitInterruptEvent();
  return mp::noErr;
}

void CScan::WaitInterruptEvent() {
  while (!mp::MPTaskShouldStop()) {
    // The eject the last stop left, in a round of its own.
    if (!Scanning() && EjectPending()) {
      if (RoundLock(true, kLockMs)) {
        FinishEject();
        RoundLock(false, kReleaseMs);
      }
      continue;
    }
    if (Scanning() || g_ButtonID.load() != 0) {
      mp::MPTaskSleep(kIdleRoundMs);
      continue;
    }
    // Skip the round when a caller holds the lock beyond the bound. The
    // settings are read under the lock.
    if (!RoundLock(true, kLockMs)) continue;
    if (EMITest() != 0) {
      RoundLock(false, kReleaseMs);
      mp::MPTaskSleep(kIdleRoundMs);
      continue;
    }
    // The return the last stop left under way is finished once the carriage
    // is at rest: parked, the motor supplies off.
    if (ReturnPending() && !MotorRunning()) WaitCarriageHome();
    unsigned char ev = 0;
    Interrupt(ev, 0);
    const bool pressed = ev != 0;
    if (pressed) {
      const int* buttons = Buttons();
      if (buttons[1] != 0) ev = static_cast<unsigned char>(ev & buttons[1]);
      const int* ids = ButtonID();
      const int* masks = ButtonIDMask();
      const int n = std::clamp(buttons[0], 0, kMaxButtons);
      int i = 0;
      while (i < n && ids[i] != ev) ++i;
      const int action = i < n ? masks[i] : 0;
      const int top = ApplyEnLed() != 0 ? 16 : 9;
      switch (action) {
        case kCountUp:
        case kCountDown:
          ev = 0;
          if (!Scanning()) {
            int count = g_Button_UpDown_Count.load() + (action == kCountUp ? 1 : -1);
            if (count > top) count = 1;
            if (count < 1) count = top;
            g_Button_UpDown_Count = static_cast<unsigned char>(count);
            SetSevenSegment(count);
          }
          break;
        case kConsume4:
        case kConsume8:
          ev = 0;
          break;
        case kLatch:
          g_ButtonID = ids[i];
          break;
        case kLoadPaper:
          ev = 0;
          if (!Scanning() && IsADFPaperReady()) {
            int units = kDefaultLoadUnits;
            if (SheetfedCaps()[5] != 0) units = SheetfedCaps()[5];
            if (SheetfedLoadPaperStep() != 0) units = SheetfedLoadPaperStep();
            const int delay = SheetfedLoadPaperDelayTime() != 0 ? SheetfedLoadPaperDelayTime() : kDefaultLoadDelayMs;
            // A stop during the pause ends the round without moving.
            if (mp::MPTaskSleep(delay) != mp::noErr) break;
            MotorPowerSel(true, kSourceSheetfed);
            if (!MoveCarriage(units, true)) WriteFastTable();
            WaitMotorStop(kLoadWaitTicks);
            MotorPowerSel(false, -1);
          }
          break;
        default:
          break;
      }
      if (g_ButtonID.load() == 0 && ev != 0) g_ButtonID = ev;
    }
    RoundLock(false, kReleaseMs);
    // Nothing pressed: the pause of the interrupt read, with the lock free.
    if (!pressed) mp::MPTaskSleep(kReadPauseMs);
  }
}

bool CScan::PollingRegister() {
  if (g_bPollingThread.load()) return false;
  bLoop = true;
  if (pthread_create(&m_hPollingThread, nullptr, PollingThread, this) != 0) return false;
  g_bPollingThread = true;
  return true;
}

// The thread ends by the flag and is joined.
bool CScan::PollingUnregister() {
  if (!g_bPollingThread.load()) return false;
  bLoop = false;
  pthread_join(m_hPollingThread, nullptr);
  g_bPollingThread = false;
  return true;
}

void* CScan::PollingThread(void* self) {
  static_cast<CScan*>(self)->Polling();
  return nullptr;
}

void CScan::Polling() {
  while (bLoop.load()) {
    while (!g_bPollingFlag.load() && bLoop.load()) platform::SleepMs(kReadPauseMs);
    if (!bLoop.load()) break;
    unsigned char v = 0;
    if (Lock(true, kLockMs)) {
      Interrupt(v, 0);
      Lock(false, kReleaseMs);
    }
    if (v != 0)
      g_InterruptValue = v;
    else
      platform::SleepMs(kReadPauseMs);
  }
}

bool CScan::IsADFPaperReady() {
  const int source = m_nSource;
  if (source != kSourceAdf) HomeSel(kSourceAdf);
  const bool loaded = !DocSensor();
  if (source != kSourceAdf) HomeSel(source);
  return loaded;
}
