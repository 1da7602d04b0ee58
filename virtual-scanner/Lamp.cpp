// The lamps: LAMPPWR powers the lamp that XPASEL selects (0 the reflective
// lamp, 1 the transparency lamp); LAMPSTS reports the selected lamp. A lamp
// warms up on the shared clock from the moment it gets power. The lamp-off
// timer (LAMPDOG armed, LAMPTIM minutes times 2^MTLLAMP) switches the lamps
// off and clears LAMPPWR; LAMPPWM (GL841) dims the lamp to its share of 256.
#include <algorithm>
#include <cstdint>

#include "ChipFields.h"
#include "Clock.h"
#include "Device.h"

namespace vscan {

void Lamps::PowerOn() {
  on_.fill(false);
  since_.fill(0);
  armed_ = false;
  armedAt_ = 0;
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
  if (!(on_[0] || on_[1]) || now < OffAt()) return;
  on_.fill(false);
  if (const FieldPlace* f = FindChipField(device_.config.chip, "LAMPPWR"))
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
  if ((on_[0] || on_[1]) && platform::NowMicros() >= OffAt()) on_.fill(false);
  const bool power = device_.Written("LAMPPWR") != 0;
  const bool ta = device_.Written("XPASEL") != 0;
  const std::array<bool, 2> now = {power && !ta, power && ta && device_.config.hasTransparencyLamp};
  for (size_t i = 0; i < 2; ++i) {
    if (now[i] && !on_[i]) since_[i] = platform::NowMicros();
    on_[i] = now[i];
  }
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
  const uint64_t warmUp = uint64_t(std::max(device_.config.lampWarmUpMs, 0)) * 1000;
  const uint64_t burnt = platform::NowMicros() - v.onSinceMicros;
  v.warm = burnt >= warmUp;
  v.brightness = (v.warm ? 1.0 : 0.6 + 0.4 * double(burnt) / double(warmUp)) * Pwm();
  return v;
}

double Lamps::BrightnessAt(int lamp, uint64_t at) const {
  if (lamp < 0 || lamp > 1 || !on_[size_t(lamp)] || at >= OffAt()) return 0;
  const uint64_t warmUp = uint64_t(std::max(device_.config.lampWarmUpMs, 0)) * 1000;
  const uint64_t burnt = at > since_[size_t(lamp)] ? at - since_[size_t(lamp)] : 0;
  return (burnt >= warmUp ? 1.0 : 0.6 + 0.4 * double(burnt) / double(warmUp)) * Pwm();
}

LampView VirtualScanner::Lamp(int lamp) const {
  std::lock_guard g(lock_);
  return device_->lamps.View(lamp);
}

}  // namespace vscan
