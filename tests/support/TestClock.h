// The clock a test runs on: step mode for single-threaded tests, scaled real
// time for a test that runs a task, at the rate DRAVEX_CLOCK_RATE names
// (kDefaultScaledRate when unset).
#pragma once

#include <cstdlib>
#include <string>

#include "Clock.h"

enum class TestClock { Step, Scaled };

inline constexpr double kDefaultScaledRate = 10.0;

inline double ScaledTestRate() {
  if (const char* r = std::getenv("DRAVEX_CLOCK_RATE")) {
    char* end = nullptr;
    double v = std::strtod(r, &end);
    if (end != r && v > 0) return v;
  }
  return kDefaultScaledRate;
}

inline void UseClock(TestClock clock) {
  if (clock == TestClock::Step)
    platform::SetStepMode();
  else
    platform::SetScaledMode(ScaledTestRate());
}

inline std::string ClockName(TestClock clock) { return clock == TestClock::Step ? "Step" : "Scaled"; }
