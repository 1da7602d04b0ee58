#include "Clock.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace platform {
namespace {

// Step mode starts one hour after "boot", so tick values are large and stable.
constexpr uint64_t kStepStartMicros = 3600ull * 1000000ull;

struct ClockState {
  std::atomic<bool> configured{false};
  std::atomic<bool> step{false};
  std::atomic<double> rate{1.0};
  std::atomic<uint64_t> stepNow{kStepStartMicros};
  // Scaled mode: virtual = base + (real - realStart) * rate.
  std::atomic<uint64_t> baseMicros{0};
  std::atomic<int64_t> realStartNanos{0};
  std::mutex configLock;
};

ClockState& State() {
  static ClockState s;
  return s;
}

int64_t RealNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint64_t BootMicros() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

// Rates outside these bounds would stop the clock, run it backwards or
// overflow its conversions.
constexpr double kMinRate = 0.001;
constexpr double kMaxRate = 100000.0;
// The longest real wait handed to the machine's clock: about 30 years.
constexpr double kMaxRealNanos = 1e18;

bool RateUsable(double rate) { return rate >= kMinRate && rate <= kMaxRate; }

void StartScaled(ClockState& s, double rate) {
  if (!RateUsable(rate)) rate = 1.0;
  s.rate = rate;
  s.baseMicros = BootMicros();
  s.realStartNanos = RealNanos();
  s.step = false;
}

void Configure() {
  ClockState& s = State();
  if (s.configured.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> g(s.configLock);
  if (s.configured.load()) return;
  const char* mode = std::getenv("DRAVEX_CLOCK_MODE");
  if (mode && std::strcmp(mode, "step") == 0) {
    s.step = true;
    s.stepNow = kStepStartMicros;
  } else {
    if (mode && *mode && std::strcmp(mode, "scaled") != 0)
      std::fprintf(stderr, "dravex: DRAVEX_CLOCK_MODE=%s is not a clock mode (step or scaled); the clock runs scaled\n",
                   mode);
    std::string problem;
    const double rate = detail::RateFromText(std::getenv("DRAVEX_CLOCK_RATE"), &problem);
    if (!problem.empty()) std::fprintf(stderr, "dravex: %s\n", problem.c_str());
    StartScaled(s, rate);
  }
  s.configured.store(true, std::memory_order_release);
}

}  // namespace

namespace detail {
double RateFromText(const char* text, std::string* problem) {
  if (!text) return 1.0;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  while (end && *end && std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (end == text || !end || *end != 0) {
    if (problem) *problem = std::string("DRAVEX_CLOCK_RATE=") + text + " is not a number; the clock runs at rate 1";
    return 1.0;
  }
  if (!RateUsable(v)) {
    if (problem) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "DRAVEX_CLOCK_RATE=%s is outside %g to %g; the clock runs at rate 1", text,
                    kMinRate, kMaxRate);
      *problem = buf;
    }
    return 1.0;
  }
  return v;
}

bool StepMode() {
  Configure();
  return State().step.load();
}
std::chrono::nanoseconds RealDuration(uint64_t virtualMicros) {
  Configure();
  const double ns = double(virtualMicros) * 1000.0 / State().rate.load();
  return std::chrono::nanoseconds(ns < kMaxRealNanos ? int64_t(ns) : int64_t(kMaxRealNanos));
}
}  // namespace detail

ClockMode GetClockMode() { return detail::StepMode() ? ClockMode::Step : ClockMode::Scaled; }

double ClockRate() {
  Configure();
  return State().step ? 1.0 : State().rate.load();
}

bool ClockIsReal() { return !detail::StepMode() && State().rate.load() == 1.0; }

uint64_t NowMicros() {
  Configure();
  ClockState& s = State();
  if (s.step) return s.stepNow.load();
  const double elapsedMicros = double(RealNanos() - s.realStartNanos.load()) * s.rate.load() / 1000.0;
  // Held below 2^63: far beyond any run at the largest rate.
  return s.baseMicros.load() + (elapsedMicros > 0 ? uint64_t(std::min(elapsedMicros, 9.2e18)) : 0);
}

uint32_t TickCount() {
  const uint64_t now = NowMicros();
  uint32_t t = uint32_t(now / 1000000 * 60 + now % 1000000 * 60 / 1000000);
  return t == 0 ? 1 : t;
}

void usleep(uint64_t micros) {
  if (detail::StepMode()) {
    AdvanceMicros(micros);
    return;
  }
  if (micros) std::this_thread::sleep_for(detail::RealDuration(micros));
}

void SetStepMode() {
  ClockState& s = State();
  std::lock_guard<std::mutex> g(s.configLock);
  s.step = true;
  s.stepNow = kStepStartMicros;
  s.configured = true;
}

void SetScaledMode(double rate) {
  ClockState& s = State();
  std::lock_guard<std::mutex> g(s.configLock);
  StartScaled(s, rate);
  s.configured = true;
}

void AdvanceMicros(uint64_t micros) {
  if (detail::StepMode()) State().stepNow.fetch_add(micros);
}

}  // namespace platform
