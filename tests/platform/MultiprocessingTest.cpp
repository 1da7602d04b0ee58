// Tasks, semaphores and queues of the tasks layer, in both clock modes.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>

#include "Clock.h"
#include "Multiprocessing.h"
#include "support/TestClock.h"

using namespace mp;

namespace {

constexpr OSStatus kStopStatus = -29297;

class MultiprocessingTest : public ::testing::TestWithParam<TestClock> {
 protected:
  void SetUp() override { UseClock(GetParam()); }
  void TearDown() override { platform::SetStepMode(); }
  bool Step() const { return GetParam() == TestClock::Step; }

  // The next notice of a queue. In step mode a wait does not block, so this
  // tries until the notice is there.
  static OSStatus NextNotice(MPQueueID q, void** p1, void** p2, void** p3) {
    OSStatus err;
    while ((err = MPWaitOnQueue(q, p1, p2, p3, 100)) == kMPTimeoutErr) std::this_thread::yield();
    return err;
  }
};

INSTANTIATE_TEST_SUITE_P(Clocks, MultiprocessingTest, ::testing::Values(TestClock::Step, TestClock::Scaled),
                         [](const auto& info) { return ClockName(info.param); });

// ---- semaphores ----

struct CountCase {
  MPSemaphoreCount maximum, initial;
  int signals;      // signals given
  int accepted;     // of them noErr, the others kMPSemaphoreFullErr
  int waitsTaken;   // immediate waits that get a count before the first time-out
};

TEST_P(MultiprocessingTest, SemaphoreCountsUpToItsMaximumAndNoFurther) {
  const CountCase cases[] = {
      {1, 0, 1, 1, 1}, {1, 1, 1, 0, 1}, {3, 0, 5, 3, 3}, {3, 2, 2, 1, 3}, {80, 80, 1, 0, 80}, {80, 0, 0, 0, 0},
  };
  for (const CountCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "max " << c.maximum << " initial " << c.initial << " signals " << c.signals);
    MPSemaphoreID s = nullptr;
    ASSERT_EQ(MPCreateSemaphore(c.maximum, c.initial, &s), noErr);
    int accepted = 0;
    for (int i = 0; i < c.signals; ++i) {
      OSStatus err = MPSignalSemaphore(s);
      EXPECT_TRUE(err == noErr || err == kMPSemaphoreFullErr) << err;
      accepted += err == noErr;
    }
    EXPECT_EQ(accepted, c.accepted);
    int taken = 0;
    while (MPWaitOnSemaphore(s, kDurationImmediate) == noErr) ++taken;
    EXPECT_EQ(taken, c.waitsTaken);
    EXPECT_EQ(MPDeleteSemaphore(s), noErr);
  }
}

TEST_P(MultiprocessingTest, SemaphoreRefusesImpossibleCounts) {
  MPSemaphoreID s = nullptr;
  EXPECT_EQ(MPCreateSemaphore(0, 0, &s), kMPParamErr);
  EXPECT_EQ(MPCreateSemaphore(2, 3, &s), kMPParamErr);
  EXPECT_EQ(MPCreateSemaphore(2, 0, nullptr), kMPParamErr);
}

TEST_P(MultiprocessingTest, EmptySemaphoreTimesOutAfterItsDuration) {
  MPSemaphoreID s = nullptr;
  ASSERT_EQ(MPCreateSemaphore(4, 0, &s), noErr);
  uint64_t t0 = platform::NowMicros();
  EXPECT_EQ(MPWaitOnSemaphore(s, 50), kMPTimeoutErr);
  uint64_t waited = platform::NowMicros() - t0;
  if (Step())
    EXPECT_EQ(waited, 50'000u);
  else
    EXPECT_GE(waited, 50'000u);
  // An immediate try neither waits nor counts.
  t0 = platform::NowMicros();
  EXPECT_EQ(MPWaitOnSemaphore(s, kDurationImmediate), kMPTimeoutErr);
  if (Step()) {
    EXPECT_EQ(platform::NowMicros(), t0);
  }
  // The time-out took nothing: one signal gives exactly one count.
  EXPECT_EQ(MPSignalSemaphore(s), noErr);
  EXPECT_EQ(MPWaitOnSemaphore(s, 50), noErr);
  EXPECT_EQ(MPWaitOnSemaphore(s, kDurationImmediate), kMPTimeoutErr);
  EXPECT_EQ(MPDeleteSemaphore(s), noErr);
}

TEST_P(MultiprocessingTest, DeletedSemaphoreIsAnInvalidHandle) {
  MPSemaphoreID s = nullptr;
  ASSERT_EQ(MPCreateSemaphore(1, 1, &s), noErr);
  EXPECT_EQ(MPDeleteSemaphore(s), noErr);
  EXPECT_EQ(MPWaitOnSemaphore(s, 10), kMPInvalidIDErr);
  EXPECT_EQ(MPSignalSemaphore(s), kMPInvalidIDErr);
  EXPECT_EQ(MPDeleteSemaphore(s), kMPInvalidIDErr);
  EXPECT_EQ(MPWaitOnSemaphore(nullptr, 10), kMPInvalidIDErr);
  MPSemaphoreID other = nullptr;
  ASSERT_EQ(MPCreateSemaphore(1, 0, &other), noErr);
  EXPECT_NE(other, s);  // handles are not reused
  EXPECT_EQ(MPDeleteSemaphore(other), noErr);
}

// A task that waits on a semaphore until it is told to stop.
struct Waiter {
  MPSemaphoreID sem = nullptr;
  std::latch entered{1};
  std::atomic<OSStatus> last{1};
  std::atomic<int> waits{0};
  std::atomic<bool> returned{false};
  std::atomic<uint64_t> lastWaitMicros{0};
  static OSStatus Entry(void* p) {
    auto* w = static_cast<Waiter*>(p);
    w->entered.count_down();
    OSStatus err;
    do {
      uint64_t t0 = platform::NowMicros();
      err = MPWaitOnSemaphore(w->sem, 36000);
      w->lastWaitMicros = platform::NowMicros() - t0;
      ++w->waits;
    } while (err == kMPTimeoutErr);
    w->last = err;
    w->returned = true;
    return 7;
  }
};

TEST_P(MultiprocessingTest, StopWakesATaskWaitingOnASemaphoreAndJoinsIt) {
  Waiter w;
  ASSERT_EQ(MPCreateSemaphore(2, 0, &w.sem), noErr);
  MPQueueID q = nullptr;
  ASSERT_EQ(MPCreateQueue(&q), noErr);
  MPTaskID task = nullptr;
  int tag = 0;
  ASSERT_EQ(MPCreateTask(Waiter::Entry, &w, 0, q, &w, &tag, 0, &task), noErr);
  w.entered.wait();
  ASSERT_EQ(MPTerminateTask(task, kStopStatus), noErr);
  // Joined: the entry has returned before the terminate did.
  EXPECT_TRUE(w.returned);
  EXPECT_EQ(w.last, kMPTaskStoppedErr);
  // In real time the stop cut the 36 s wait short.
  if (!Step()) {
    EXPECT_LT(w.lastWaitMicros.load(), 36'000'000u);
  }
  // The stop took no count.
  EXPECT_EQ(MPSignalSemaphore(w.sem), noErr);
  EXPECT_EQ(MPWaitOnSemaphore(w.sem, kDurationImmediate), noErr);
  // The termination notice carries the stop status.
  void *p1 = nullptr, *p2 = nullptr, *p3 = nullptr;
  ASSERT_EQ(NextNotice(q, &p1, &p2, &p3), noErr);
  EXPECT_EQ(p1, &w);
  EXPECT_EQ(p2, &tag);
  EXPECT_EQ(intptr_t(p3), kStopStatus);
  // The handle is gone; terminating again changes nothing.
  EXPECT_EQ(MPTerminateTask(task, kStopStatus), noErr);
  EXPECT_EQ(MPDeleteSemaphore(w.sem), noErr);
  EXPECT_EQ(MPDeleteQueue(q), noErr);
}

TEST_P(MultiprocessingTest, DeletingASemaphoreWakesItsWaiter) {
  Waiter w;
  ASSERT_EQ(MPCreateSemaphore(1, 0, &w.sem), noErr);
  MPTaskID task = nullptr;
  ASSERT_EQ(MPCreateTask(Waiter::Entry, &w, 0, nullptr, nullptr, nullptr, 0, &task), noErr);
  w.entered.wait();
  ASSERT_EQ(MPDeleteSemaphore(w.sem), noErr);
  // The waiter returns by itself, without a stop.
  while (!w.returned) std::this_thread::yield();
  // Deleted while it waited, or gone before its next wait began.
  EXPECT_TRUE(w.last == kMPDeletedErr || w.last == kMPInvalidIDErr) << w.last;
  if (!Step()) {
    EXPECT_LT(w.lastWaitMicros.load(), 36'000'000u);
  }
  EXPECT_EQ(MPTerminateTask(task, kStopStatus), noErr);
}

// ---- tasks ----

// A task that holds a lock while it sleeps, until it is told to stop.
struct Holder {
  std::mutex lock;
  std::latch holding{1};
  std::atomic<int> rounds{0};
  std::atomic<bool> released{false};
  static OSStatus Entry(void* p) {
    auto* h = static_cast<Holder*>(p);
    while (!MPTaskShouldStop()) {
      std::lock_guard<std::mutex> g(h->lock);
      if (h->rounds++ == 0) h->holding.count_down();
      MPTaskSleep(100000);  // 100 s, holding the lock
    }
    h->released = true;
    return noErr;
  }
};

TEST_P(MultiprocessingTest, TaskStoppedWhileHoldingALockLetsGoOfIt) {
  Holder h;
  MPTaskID task = nullptr;
  ASSERT_EQ(MPCreateTask(Holder::Entry, &h, 0, nullptr, nullptr, nullptr, 0, &task), noErr);
  h.holding.wait();
  uint64_t t0 = platform::NowMicros();
  ASSERT_EQ(MPTerminateTask(task, kStopStatus), noErr);
  if (!Step()) {
    EXPECT_LT(platform::NowMicros() - t0, 100'000'000u);  // the sleep was cut short
  }
  EXPECT_TRUE(h.released);
  ASSERT_TRUE(h.lock.try_lock());
  h.lock.unlock();
}

struct Sleeper {
  std::atomic<uint64_t> slept{0};
  std::atomic<OSStatus> result{1};
  static OSStatus Entry(void* p) {
    auto* s = static_cast<Sleeper*>(p);
    uint64_t t0 = platform::NowMicros();
    s->result = MPTaskSleep(120);
    s->slept = platform::NowMicros() - t0;
    return 42;
  }
};

TEST_P(MultiprocessingTest, TaskThatEndsByItselfReportsItsResult) {
  Sleeper s;
  MPQueueID q = nullptr;
  ASSERT_EQ(MPCreateQueue(&q), noErr);
  MPTaskID task = nullptr;
  ASSERT_EQ(MPCreateTask(Sleeper::Entry, &s, 0, q, &s, nullptr, 0, &task), noErr);
  void *p1 = nullptr, *p3 = nullptr;
  ASSERT_EQ(NextNotice(q, &p1, nullptr, &p3), noErr);
  EXPECT_EQ(p1, &s);
  EXPECT_EQ(intptr_t(p3), 42);
  EXPECT_EQ(s.result, noErr);
  EXPECT_GE(s.slept, 120'000u);  // in step mode other threads' waits add to it
  EXPECT_EQ(MPTerminateTask(task, kStopStatus), noErr);
  EXPECT_EQ(MPDeleteQueue(q), noErr);
}

// A task that tries to terminate itself once the creator has stored its handle.
struct SelfStopper {
  MPTaskID self = nullptr;
  std::latch stored{1};
  static OSStatus Entry(void* p) {
    auto* s = static_cast<SelfStopper*>(p);
    s->stored.wait();
    return MPTerminateTask(s->self, kStopStatus);
  }
};

TEST_P(MultiprocessingTest, TaskCannotTerminateItselfAndUnknownTasksAreRefused) {
  SelfStopper s;
  MPQueueID q = nullptr;
  ASSERT_EQ(MPCreateQueue(&q), noErr);
  MPTaskID task = nullptr;
  ASSERT_EQ(MPCreateTask(SelfStopper::Entry, &s, 0, q, nullptr, nullptr, 0, &task), noErr);
  s.self = task;
  s.stored.count_down();
  void* p3 = nullptr;
  ASSERT_EQ(NextNotice(q, nullptr, nullptr, &p3), noErr);
  EXPECT_EQ(intptr_t(p3), kMPParamErr);
  EXPECT_EQ(MPTerminateTask(task, kStopStatus), noErr);
  EXPECT_EQ(MPTerminateTask(reinterpret_cast<MPTaskID>(uintptr_t(1) << 40), kStopStatus), kMPInvalidIDErr);
  EXPECT_EQ(MPTerminateTask(nullptr, kStopStatus), kMPInvalidIDErr);
  EXPECT_EQ(MPCreateTask(nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, &task), kMPParamErr);
  EXPECT_EQ(MPDeleteQueue(q), noErr);
}

TEST_P(MultiprocessingTest, QueueKeepsNoticesInOrderAndTimesOutWhenEmpty) {
  MPQueueID q = nullptr;
  ASSERT_EQ(MPCreateQueue(&q), noErr);
  int a = 0, b = 0;
  EXPECT_EQ(MPNotifyQueue(q, &a, nullptr, nullptr), noErr);
  EXPECT_EQ(MPNotifyQueue(q, &b, nullptr, nullptr), noErr);
  void* p = nullptr;
  EXPECT_EQ(MPWaitOnQueue(q, &p, nullptr, nullptr, 10), noErr);
  EXPECT_EQ(p, &a);
  EXPECT_EQ(MPWaitOnQueue(q, &p, nullptr, nullptr, 10), noErr);
  EXPECT_EQ(p, &b);
  uint64_t t0 = platform::NowMicros();
  EXPECT_EQ(MPWaitOnQueue(q, &p, nullptr, nullptr, 30), kMPTimeoutErr);
  EXPECT_GE(platform::NowMicros() - t0, 30'000u);
  EXPECT_EQ(MPDeleteQueue(q), noErr);
  EXPECT_EQ(MPNotifyQueue(q, &a, nullptr, nullptr), kMPInvalidIDErr);
}

}  // namespace
