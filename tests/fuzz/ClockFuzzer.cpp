// Fuzzes the clock's conversions: any bytes as a DRAVEX_CLOCK_RATE text and as
// a rate handed to the clock directly, and any virtual duration converted at
// the rate that results. Built with UndefinedBehaviorSanitizer, so a
// float-to-integer overflow in a conversion ends the run.
#include <cstdint>
#include <cstring>
#include <string>

#include "Clock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t micros = 0;
  double raw = 1.0;
  if (size >= 16) {
    std::memcpy(&micros, data, 8);
    std::memcpy(&raw, data + 8, 8);
    data += 16;
    size -= 16;
  }
  const std::string text(reinterpret_cast<const char*>(data), size);  // read as C text: up to a zero byte

  std::string problem;
  const double rate = platform::detail::RateFromText(text.c_str(), &problem);
  if (!(rate >= 0.001 && rate <= 100000) || (rate != 1.0 && !problem.empty())) __builtin_trap();

  for (double r : {rate, raw}) {
    platform::SetScaledMode(r);
    const double used = platform::ClockRate();
    if (!(used >= 0.001 && used <= 100000)) __builtin_trap();
    if (platform::detail::RealDuration(micros).count() < 0) __builtin_trap();
    const uint64_t before = platform::NowMicros();
    TickCount();
    if (platform::NowMicros() < before) __builtin_trap();  // never backwards
  }
  platform::SetStepMode();
  platform::AdvanceMicros(micros);
  if (TickCount() == 0) __builtin_trap();
  return 0;
}
