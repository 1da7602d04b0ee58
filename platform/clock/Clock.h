// The one clock of the system: TickCount, sleeps and timed waits.
//
// Two modes, chosen from the environment at first use (or set by a test):
//  - step mode (DRAVEX_CLOCK_MODE=step): time is virtual; every sleep and every
//    timed wait that runs out advances it at once. For single-threaded tests:
//    the same requests give the same bytes and nothing really sleeps.
//  - scaled real time (DRAVEX_CLOCK_RATE=N, default 1): virtual time runs N times
//    faster than the machine's clock; sleeps and timed waits last 1/N as long.
//    While a ClockHold lives (the virtual scanner at work), virtual time stands
//    still for every thread: a device that is slower than the time it models
//    makes the system slower, never late.
//
// Nothing in the driver or the virtual scanner sleeps or reads a clock except
// through this header.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace platform {

enum class ClockMode { Scaled, Step };

// Current mode and rate (rate is 1 in step mode).
ClockMode GetClockMode();
double ClockRate();
// True when the clock runs as the machine's clock does (scaled mode at rate 1).
bool ClockIsReal();

// Virtual time in microseconds. Monotonic.
uint64_t NowMicros();

// 1/60 s since the machine started (virtual), 32 bits, never 0.
uint32_t TickCount();

// Sleep for the given virtual time.
void usleep(uint64_t micros);
inline void SleepMs(uint64_t ms) { usleep(ms * 1000); }

// Waits on cv until pred() holds or the virtual time-out runs out.
// Returns pred()'s final value. In step mode a wait that would block
// advances virtual time by the whole time-out.
template <class Pred>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t timeoutMicros, Pred pred);

// Waits on cv, as WaitFor does, for what another thread is doing. In step
// mode virtual time is left to that thread: the wait does not advance it, and
// ends by pred() or, at the latest, after the time-out as the machine's time.
template <class Pred>
bool WaitForOther(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t timeoutMicros, Pred pred);

// Virtual time stands still while one lives (scaled mode; nothing in step
// mode). Holds nest and may overlap across threads: time runs again when the
// last ends. A sleep or timed wait of the holding thread lets its own hold go
// for as long as it waits, so that modelled time passes. Never held across a
// wait on another thread.
class ClockHold {
 public:
  ClockHold();
  ~ClockHold();
  ClockHold(const ClockHold&) = delete;
  ClockHold& operator=(const ClockHold&) = delete;

 private:
  bool held_;
};

// Real time spent without the clock's knowledge: a machine slower than it is.
// For the virtual scanner's test settings only.
void SpendRealMicros(uint64_t micros);

// The virtual time the calling thread has spent in sleeps and timed waits
// on the scaled clock, in microseconds, each up to its own length: what it
// did not spend computing.
uint64_t ThreadWaitedMicros();

// CPU time of the calling thread, in nanoseconds (for a component that
// counts its own work).
uint64_t ThreadCpuNanos();

// Test control.
void SetStepMode();                 // virtual time, starting at a fixed value
void SetScaledMode(double rate);    // scaled real time
void AdvanceMicros(uint64_t micros);  // step mode only; ignored otherwise

namespace detail {
// The real duration of a virtual one at the current rate, held to about 30
// years so that no conversion overflows.
std::chrono::nanoseconds RealDuration(uint64_t virtualMicros);
// A DRAVEX_CLOCK_RATE text as a rate: a number from 0.001 to 100000; anything
// else gives 1 and says why in *problem. Null gives 1 quietly.
double RateFromText(const char* text, std::string* problem);
bool StepMode();
// The real time a timed wait with `virtualMicros` left gives the machine's
// wait before it looks at the clock again: the remaining time at the rate,
// and while another thread holds the clock at least a short slice, so that
// a hold does not turn the wait into a spin.
std::chrono::nanoseconds WaitSlice(uint64_t virtualMicros);
// NowMicros() + micros, held at the largest value.
uint64_t DeadlineAfter(uint64_t micros);
// A wait of the calling thread for at most `micros`: lets its holds go while
// it lives, takes them again, and counts the virtual time it lasted, up to
// `micros` (a late wake-up is the machine's time, not the wait's).
class OwnHoldPause {
 public:
  explicit OwnHoldPause(uint64_t micros);
  ~OwnHoldPause();
  OwnHoldPause(const OwnHoldPause&) = delete;
  OwnHoldPause& operator=(const OwnHoldPause&) = delete;

 private:
  int depth_;
  uint64_t began_, micros_;
};
}  // namespace detail

template <class Pred>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t timeoutMicros, Pred pred) {
  if (pred()) return true;
  if (detail::StepMode()) {
    AdvanceMicros(timeoutMicros);
    return pred();
  }
  detail::OwnHoldPause pause(timeoutMicros);
  const uint64_t deadline = detail::DeadlineAfter(timeoutMicros);
  // The machine's wait may end before the virtual time-out when the clock was
  // held meanwhile: then it waits again for what is left.
  for (;;) {
    const uint64_t now = NowMicros();
    if (now >= deadline) return pred();
    if (cv.wait_for(lock, detail::WaitSlice(deadline - now), pred)) return true;
  }
}

template <class Pred>
bool WaitForOther(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t timeoutMicros, Pred pred) {
  if (!detail::StepMode()) return WaitFor(cv, lock, timeoutMicros, pred);
  constexpr uint64_t kLongest = uint64_t(1e15);  // about 30 years
  return cv.wait_for(lock, std::chrono::microseconds(std::min(timeoutMicros, kLongest)), pred);
}

}  // namespace platform

// The platform's name for the tick count, used as the driver's code calls it.
inline uint32_t TickCount() { return platform::TickCount(); }
