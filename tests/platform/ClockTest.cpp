#include <gtest/gtest.h>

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

TEST(TickCount, IsNeverZero) {
  platform::SetStepMode();
  // Run the 32-bit tick counter up to its wrap.
  uint64_t toWrap = (uint64_t(1) << 32) - TickCount();
  platform::AdvanceMicros(toWrap * 1000000 / 60 + 1);
  EXPECT_NE(TickCount(), 0u);
  platform::SetStepMode();
}

}  // namespace
