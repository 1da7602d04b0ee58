#include "Clock.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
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
  // Scaled mode: virtual = base + (real - realStart - held) * rate, where held
  // is the real time the clock stood still and real stands at heldSince while
  // a hold lasts (0: none). Written under holdLock with the sequence count odd;
  // read without a lock.
  std::atomic<uint32_t> sequence{0};
  std::atomic<uint64_t> baseMicros{0};
  std::atomic<int64_t> realStartNanos{0};
  std::atomic<int64_t> heldNanos{0};
  std::atomic<int64_t> heldSince{0};
  std::mutex holdLock;
  std::condition_variable released;  // the last hold ended
  std::atomic<int> holders{0};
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

// A change of the scaled clock's figures, seen whole by every reader. Every
// access is sequentially consistent: a reader that finds the same even count
// before and after its reads read no figure of a change.
class Writing {
 public:
  explicit Writing(ClockState& s) : s_(s) { s_.sequence.fetch_add(1); }
  ~Writing() { s_.sequence.fetch_add(1); }

 private:
  ClockState& s_;
};

void StartScaled(ClockState& s, double rate) {
  if (!RateUsable(rate)) rate = 1.0;
  std::lock_guard<std::mutex> g(s.holdLock);
  Writing w(s);
  s.rate = rate;
  s.baseMicros = BootMicros();
  s.realStartNanos = RealNanos();
  s.heldNanos = 0;
  s.heldSince = s.holders.load() > 0 ? RealNanos() : 0;
  s.step = false;
}

uint64_t ScaledNow(ClockState& s) {
  for (;;) {
    const uint32_t q = s.sequence.load();
    if (q & 1) continue;
    // The machine's time is read inside the sequence: a hold that begins
    // after it begins later.
    const int64_t real = RealNanos();
    const int64_t since = s.heldSince.load();
    const int64_t start = s.realStartNanos.load();
    const int64_t held = s.heldNanos.load();
    const uint64_t base = s.baseMicros.load();
    const double rate = s.rate.load();
    if (s.sequence.load() != q) continue;
    const double elapsedMicros = double((since ? since : real) - start - held) * rate / 1000.0;
    // Held below 2^63: far beyond any run at the largest rate.
    return base + (elapsedMicros > 0 ? uint64_t(std::min(elapsedMicros, 9.2e18)) : 0);
  }
}

// The holds of one thread, counted so that its own waits can let them go.
thread_local int tHolds = 0;
// The virtual time one thread spent in sleeps and timed waits.
thread_local uint64_t tWaitedMicros = 0;

void TakeHolds(int n) {
  ClockState& s = State();
  std::lock_guard<std::mutex> g(s.holdLock);
  if (s.holders.fetch_add(n) == 0) {
    Writing w(s);
    s.heldSince = RealNanos();
  }
}

void DropHolds(int n) {
  ClockState& s = State();
  std::lock_guard<std::mutex> g(s.holdLock);
  if (s.holders.fetch_sub(n) == n) {
    {
      Writing w(s);
      s.heldNanos = s.heldNanos.load() + (RealNanos() - s.heldSince.load());
      s.heldSince = 0;
    }
    s.released.notify_all();
  }
}

// The slice a timed wait takes while another thread holds the clock.
constexpr std::chrono::nanoseconds kHeldSlice = std::chrono::microseconds(100);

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

std::chrono::nanoseconds WaitSlice(uint64_t virtualMicros) {
  const std::chrono::nanoseconds real = RealDuration(virtualMicros);
  if (State().holders.load() > 0) return std::max(real, kHeldSlice);
  return real;
}

uint64_t DeadlineAfter(uint64_t micros) {
  const uint64_t now = NowMicros();
  return micros > UINT64_MAX - now ? UINT64_MAX : now + micros;
}

OwnHoldPause::OwnHoldPause(uint64_t micros) : depth_(tHolds), began_(NowMicros()), micros_(micros) {
  if (depth_ == 0) return;
  tHolds = 0;
  DropHolds(depth_);
}

OwnHoldPause::~OwnHoldPause() {
  const uint64_t now = NowMicros();
  tWaitedMicros += std::min(now > began_ ? now - began_ : 0, micros_);
  if (depth_ == 0) return;
  TakeHolds(depth_);
  tHolds = depth_;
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
  return ScaledNow(s);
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
  if (!micros) return;
  detail::OwnHoldPause pause(micros);
  ClockState& s = State();
  const uint64_t deadline = detail::DeadlineAfter(micros);
  for (;;) {
    const uint64_t now = NowMicros();
    if (now >= deadline) return;
    {
      std::unique_lock<std::mutex> lk(s.holdLock);
      if (s.holders.load() > 0) {
        // Virtual time stands still: nothing to wait for until it runs again.
        s.released.wait(lk, [&] { return s.holders.load() == 0; });
        continue;
      }
    }
    std::this_thread::sleep_for(detail::RealDuration(deadline - now));
  }
}

ClockHold::ClockHold() : held_(!detail::StepMode()) {
  if (!held_) return;
  TakeHolds(1);
  ++tHolds;
}

ClockHold::~ClockHold() {
  if (!held_) return;
  --tHolds;
  DropHolds(1);
}

void SpendRealMicros(uint64_t micros) { std::this_thread::sleep_for(std::chrono::microseconds(micros)); }

uint64_t ThreadWaitedMicros() { return tWaitedMicros; }

uint64_t ThreadCpuNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return uint64_t(ts.tv_sec) * 1000000000 + uint64_t(ts.tv_nsec);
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
