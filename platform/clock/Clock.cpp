#include "Clock.h"

#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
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

void StartScaled(ClockState& s, double rate) {
  if (!(rate > 0)) rate = 1.0;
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
    double rate = 1.0;
    if (const char* r = std::getenv("DRAVEX_CLOCK_RATE")) {
      char* end = nullptr;
      double v = std::strtod(r, &end);
      if (end != r && v > 0) rate = v;
    }
    StartScaled(s, rate);
  }
  s.configured.store(true, std::memory_order_release);
}

}  // namespace

namespace detail {
bool StepMode() {
  Configure();
  return State().step.load();
}
std::chrono::nanoseconds RealDuration(uint64_t virtualMicros) {
  Configure();
  double ns = double(virtualMicros) * 1000.0 / State().rate.load();
  return std::chrono::nanoseconds(int64_t(ns));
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
  double elapsedNs = double(RealNanos() - s.realStartNanos.load()) * s.rate.load();
  return s.baseMicros.load() + uint64_t(elapsedNs / 1000.0);
}

uint32_t TickCount() {
  uint32_t t = uint32_t(NowMicros() * 60 / 1000000);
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
