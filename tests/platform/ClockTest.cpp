#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Clock.h"

namespace {

TEST(StepClock, SleepAdvancesVirtualTimeAtOnce) {
  platform::SetStepMode();
  uint64_t t0 = platform::NowMicros();
  uint32_t k0 = TickCount();
  platform::usleep(2'000'000);
  EXPECT_EQ(platform::NowMicros() - t0, 2'000'000u);
  EXPECT_EQ(TickCount() - k0, 120u);
}

TEST(StepClock, StartsAtTheSameTickEveryTime) {
  platform::SetStepMode();
  uint32_t first = TickCount();
  platform::usleep(12345);
  platform::SetStepMode();
  EXPECT_EQ(TickCount(), first);
  EXPECT_NE(first, 0u);
}

TEST(StepClock, TimedWaitThatRunsOutAdvancesByTheTimeout) {
  platform::SetStepMode();
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(m);
  uint64_t t0 = platform::NowMicros();
  EXPECT_FALSE(platform::WaitFor(cv, lock, 250'000, [] { return false; }));
  EXPECT_EQ(platform::NowMicros() - t0, 250'000u);
  t0 = platform::NowMicros();
  EXPECT_TRUE(platform::WaitFor(cv, lock, 250'000, [] { return true; }));
  EXPECT_EQ(platform::NowMicros(), t0);
}

// A wait for another thread leaves step time to it: the thread's sleep is
// what passes, and a wait that runs out advances nothing.
TEST(StepClock, AWaitForAnotherThreadLeavesTheTimeToIt) {
  platform::SetStepMode();
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::unique_lock<std::mutex> lock(m);
  uint64_t t0 = platform::NowMicros();
  std::thread t([&] {
    platform::usleep(700'000);
    std::lock_guard<std::mutex> g(m);
    done = true;
    cv.notify_all();
  });
  EXPECT_TRUE(platform::WaitForOther(cv, lock, 60'000'000, [&] { return done; }));
  EXPECT_EQ(platform::NowMicros() - t0, 700'000u);
  lock.unlock();
  t.join();
  lock.lock();
  t0 = platform::NowMicros();
  EXPECT_FALSE(platform::WaitForOther(cv, lock, 20'000, [] { return false; }));
  EXPECT_EQ(platform::NowMicros(), t0);
}

TEST(ScaledClock, VirtualTimeRunsFasterThanRealTime) {
  platform::SetScaledMode(1000.0);
  EXPECT_EQ(platform::GetClockMode(), platform::ClockMode::Scaled);
  EXPECT_FALSE(platform::ClockIsReal());
  uint64_t t0 = platform::NowMicros();
  platform::usleep(500'000);  // half a second of virtual time
  EXPECT_GE(platform::NowMicros() - t0, 500'000u);
  platform::SetStepMode();
}

TEST(ScaledClock, TimedWaitEndsWhenSignalled) {
  platform::SetScaledMode(100.0);
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  std::thread t([&] {
    std::lock_guard<std::mutex> g(m);
    ready = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(m);
  EXPECT_TRUE(platform::WaitFor(cv, lock, 60'000'000, [&] { return ready; }));
  lock.unlock();
  t.join();
  platform::SetStepMode();
}

// A thread's time in waits: each sleep and timed wait up to its own length
// (a late wake-up is the machine's), a wait that ends early as long as it
// lasted, nothing for computing or a wait whose condition already holds.
TEST(ScaledClock, ThreadWaitedCountsTheWaitsUpToTheirLength) {
  platform::SetScaledMode(1000.0);
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(m);
  uint64_t w0 = platform::ThreadWaitedMicros();
  platform::usleep(200'000);
  EXPECT_EQ(platform::ThreadWaitedMicros() - w0, 200'000u);
  w0 = platform::ThreadWaitedMicros();
  EXPECT_FALSE(platform::WaitFor(cv, lock, 300'000, [] { return false; }));
  EXPECT_EQ(platform::ThreadWaitedMicros() - w0, 300'000u);
  w0 = platform::ThreadWaitedMicros();
  EXPECT_TRUE(platform::WaitFor(cv, lock, 300'000, [] { return true; }));
  platform::SpendRealMicros(2'000);  // 2 s of virtual time, computing
  EXPECT_EQ(platform::ThreadWaitedMicros(), w0);
  // Another thread's waits are its own.
  uint64_t other = 0;
  std::thread t([&] {
    const uint64_t before = platform::ThreadWaitedMicros();
    platform::usleep(100'000);
    other = platform::ThreadWaitedMicros() - before;
  });
  t.join();
  EXPECT_EQ(other, 100'000u);
  EXPECT_EQ(platform::ThreadWaitedMicros(), w0);
  lock.unlock();
  platform::SetStepMode();
}

// A hold stops virtual time for every thread: a hold's own real time passes
// unseen, and time runs on from where it stood.
TEST(HeldClock, VirtualTimeStandsStillWhileHeld) {
  platform::SetScaledMode(1000.0);
  uint64_t t0 = 0, t1 = 0;
  {
    platform::ClockHold hold;
    t0 = platform::NowMicros();
    platform::SpendRealMicros(20'000);  // 20 s of virtual time at this rate
    t1 = platform::NowMicros();
  }
  EXPECT_EQ(t1, t0);
  EXPECT_LT(platform::NowMicros() - t0, 20'000'000u);
  platform::SetStepMode();
}

// The holding thread's own sleeps and timed waits let its hold go, so that
// modelled time passes; its hold is back afterwards.
TEST(HeldClock, TheHoldersOwnSleepAndWaitPassVirtualTime) {
  platform::SetScaledMode(1000.0);
  platform::ClockHold hold;
  uint64_t t0 = platform::NowMicros();
  platform::usleep(300'000);
  EXPECT_GE(platform::NowMicros() - t0, 300'000u);
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(m);
  t0 = platform::NowMicros();
  EXPECT_FALSE(platform::WaitFor(cv, lock, 300'000, [] { return false; }));
  EXPECT_GE(platform::NowMicros() - t0, 300'000u);
  const uint64_t t1 = platform::NowMicros();
  platform::SpendRealMicros(5'000);
  EXPECT_EQ(platform::NowMicros(), t1) << "held again";
  lock.unlock();
  platform::SetStepMode();
}

// Another thread's sleep and timed wait end only after the hold: their
// virtual time cannot pass while it stands still.
TEST(HeldClock, OtherThreadsWaitOutTheHold) {
  platform::SetScaledMode(1000.0);
  for (bool timedWait : {false, true}) {
    SCOPED_TRACE(timedWait);
    std::atomic<bool> released{false}, started{false};
    std::atomic<bool> endedAfterRelease{false};
    std::thread t;
    {
      platform::ClockHold hold;
      t = std::thread([&] {
        started = true;
        if (timedWait) {
          std::mutex m;
          std::condition_variable cv;
          std::unique_lock<std::mutex> lock(m);
          platform::WaitFor(cv, lock, 1000, [] { return false; });
        } else {
          platform::usleep(1000);  // 1 us of real time at this rate
        }
        endedAfterRelease = released.load();
      });
      while (!started) std::this_thread::yield();
      platform::SpendRealMicros(20'000);
      released = true;
    }
    t.join();
    EXPECT_TRUE(endedAfterRelease);
  }
  platform::SetStepMode();
}

// In step mode a hold changes nothing: sleeps advance by exactly their time.
TEST(HeldClock, StepModeIgnoresHolds) {
  platform::SetStepMode();
  platform::ClockHold hold;
  const uint64_t t0 = platform::NowMicros();
  platform::usleep(1234);
  EXPECT_EQ(platform::NowMicros() - t0, 1234u);
}

TEST(TickCount, IsNeverZero) {
  platform::SetStepMode();
  // Run the 32-bit tick counter up to its wrap.
  uint64_t toWrap = (uint64_t(1) << 32) - TickCount();
  platform::AdvanceMicros(toWrap * 1000000 / 60 + 1);
  EXPECT_NE(TickCount(), 0u);
  platform::SetStepMode();
}

}  // namespace
