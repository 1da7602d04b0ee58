// The one clock of the system: TickCount, sleeps and timed waits.
//
// Two modes, chosen from the environment at first use (or set by a test):
//  - step mode (DRAVEX_CLOCK_MODE=step): time is virtual; every sleep and every
//    timed wait that runs out advances it at once. For single-threaded tests:
//    the same requests give the same bytes and nothing really sleeps.
//  - scaled real time (DRAVEX_CLOCK_RATE=N, default 1): virtual time runs N times
//    faster than the machine's clock; sleeps and timed waits last 1/N as long.
//
// Nothing in the driver or the virtual scanner sleeps or reads a clock except
// through this header.
#pragma once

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
}  // namespace detail

template <class Pred>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t timeoutMicros, Pred pred) {
  if (pred()) return true;
  if (detail::StepMode()) {
    AdvanceMicros(timeoutMicros);
    return pred();
  }
  return cv.wait_for(lock, detail::RealDuration(timeoutMicros), pred);
}

}  // namespace platform

// The platform's name for the tick count, used as the driver's code calls it.
inline uint32_t TickCount() { return platform::TickCount(); }
