// The lamps: LAMPPWR powers the lamp that XPASEL selects (0 the reflective
// lamp, 1 the transparency lamp); LAMPSTS reports the selected lamp. A lamp
// warms up on the shared clock while it has power and cools while it has
// none, so that one put out for a moment (the dark lines of a calibration)
// is lit again nearly as bright as it was. The lamp-off
// timer (LAMPDOG armed, LAMPTIM minutes times 2^MTLLAMP) switches the lamps
// off and clears LAMPPWR; LAMPPWM (GL841) dims the lamp to its share of 256.
// A pulsed lamp (a CCD's cold-cathode lamp) follows LAMPPWR's edges: a
// rising edge lights it, a falling edge puts it out, a write that keeps the
// level changes nothing; its timer puts it out and leaves LAMPPWR as it was.
#include <algorithm>
#include <cstdint>

#include "ChipFields.h"
#include "Clock.h"
#include "Device.h"

namespace vscan {

void Lamps::PowerOn() {
  on_.fill(false);
  since_.fill(0);
  changed_.fill(0);
  warmth_.fill(0);
  armed_ = false;
  armedAt_ = 0;
  level_ = false;
  latch_ = false;
}

double Lamps::Warmth(size_t lamp, uint64_t at) const {
  const uint64_t span = at > changed_[lamp] ? at - changed_[lamp] : 0;
  if (on_[lamp]) {
    const int warmUp = device_.config.lampWarmUpMs;
    return warmUp <= 0 ? 1.0 : std::min(1.0, warmth_[lamp] + double(span) / (1000.0 * warmUp));
  }
  const int coolDown = device_.config.lampCoolDownMs;
  return coolDown <= 0 ? 0.0 : std::max(0.0, warmth_[lamp] - double(span) / (1000.0 * coolDown));
}

void Lamps::Switch(size_t lamp, bool on, uint64_t at) {
  if (on == on_[lamp]) return;
  warmth_[lamp] = Warmth(lamp, at);
  changed_[lamp] = at;
  if (on) since_[lamp] = at;
  on_[lamp] = on;
}

uint64_t Lamps::OffAt() const {
  if (!armed_) return UINT64_MAX;
  const uint64_t minutes = uint64_t(device_.Written("LAMPTIM")) << device_.Written("MTLLAMP");
  if (minutes == 0) return UINT64_MAX;  // a count of 0 never runs out
  uint64_t from = armedAt_;  // counted from the arming or the lamp's lighting, the later
  for (size_t i = 0; i < 2; ++i)
    if (on_[i]) from = std::max(from, since_[i]);
  return from + minutes * 60 * 1000000;
}

double Lamps::Pwm() const {
  // On the GL646 the field shares register 0x2A with the memory address.
  if (device_.config.chip != Chip::GL841) return 1;
  const uint32_t duty = device_.Written("LAMPPWM");
  return duty ? double(duty) / 256 : 1;
}

void Lamps::Expire(uint64_t now) {
  if (!(on_[0] || on_[1])) return;
  const uint64_t off = OffAt();
  if (now < off) return;
  for (size_t i = 0; i < 2; ++i) Switch(i, false, off);
  latch_ = false;
  if (device_.config.pulsedLamp) return;
  level_ = false;
  if (const FieldPlace* f = device_.Place("LAMPPWR"))
    device_.controller.ClearBits(f->reg, f->mask);
}

void Lamps::TimerWritten(uint8_t old, uint8_t value, uint8_t dogMask) {
  const uint64_t now = platform::NowMicros();
  if ((value & dogMask) && !(old & dogMask)) {
    armed_ = true;
    armedAt_ = now;
  } else if (!(value & dogMask)) {
    armed_ = false;
  }
}

void Lamps::Update() {
  // A timer that ran out has put the lamps off; a write of LAMPPWR 1 lights them again.
  const uint64_t at = platform::NowMicros();
  const uint64_t off = OffAt();
  if ((on_[0] || on_[1]) && at >= off) {
    for (size_t i = 0; i < 2; ++i) Switch(i, false, off);
    latch_ = false;
  }
  const bool power = device_.Written("LAMPPWR") != 0;
  if (!device_.config.pulsedLamp)
    latch_ = power;
  else if (power != level_)
    latch_ = power;  // an edge
  level_ = power;
  const bool ta = device_.Written("XPASEL") != 0;
  const std::array<bool, 2> now = {latch_ && !ta, latch_ && ta && device_.config.hasTransparencyLamp};
  for (size_t i = 0; i < 2; ++i) Switch(i, now[i], at);
}

bool Lamps::SelectedOn() const {
  const_cast<Lamps*>(this)->Expire(platform::NowMicros());
  return on_[device_.Written("XPASEL") != 0 ? 1 : 0];
}

LampView Lamps::View(int lamp) const {
  const_cast<Lamps*>(this)->Expire(platform::NowMicros());
  LampView v;
  if (lamp < 0 || lamp > 1 || !on_[size_t(lamp)] || !device_.usb.plugged) return v;
  v.on = true;
  v.onSinceMicros = since_[size_t(lamp)];
  const double warmth = Warmth(size_t(lamp), platform::NowMicros());
  v.warm = warmth >= 1.0;
  v.brightness = (0.6 + 0.4 * warmth) * Pwm();
  return v;
}

double Lamps::BrightnessAt(int lamp, uint64_t at) const {
  if (lamp < 0 || lamp > 1 || !on_[size_t(lamp)] || at >= OffAt()) return 0;
  return (0.6 + 0.4 * Warmth(size_t(lamp), at)) * Pwm();
}

LampView VirtualScanner::Lamp(int lamp) const {
  std::lock_guard g(lock_);
  return device_->lamps.View(lamp);
}

}  // namespace vscan
