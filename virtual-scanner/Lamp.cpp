// The lamps: LAMPPWR powers the lamp that XPASEL selects (0 the reflective
// lamp, 1 the transparency lamp); LAMPSTS reports the selected lamp. A lamp
// warms up on the shared clock from the moment it gets power.
#include <algorithm>

#include "Clock.h"
#include "Device.h"

namespace vscan {

void Lamps::PowerOn() {
  on_.fill(false);
  since_.fill(0);
}

void Lamps::Update() {
  const bool power = device_.Written("LAMPPWR") != 0;
  const bool ta = device_.Written("XPASEL") != 0;
  const std::array<bool, 2> now = {power && !ta, power && ta && device_.config.hasTransparencyLamp};
  for (size_t i = 0; i < 2; ++i) {
    if (now[i] && !on_[i]) since_[i] = platform::NowMicros();
    on_[i] = now[i];
  }
}

bool Lamps::SelectedOn() const {
  return on_[device_.Written("XPASEL") != 0 ? 1 : 0];
}

LampView Lamps::View(int lamp) const {
  LampView v;
  if (lamp < 0 || lamp > 1 || !on_[size_t(lamp)] || !device_.usb.plugged) return v;
  v.on = true;
  v.onSinceMicros = since_[size_t(lamp)];
  const uint64_t warmUp = uint64_t(std::max(device_.config.lampWarmUpMs, 0)) * 1000;
  const uint64_t burnt = platform::NowMicros() - v.onSinceMicros;
  v.warm = burnt >= warmUp;
  v.brightness = v.warm ? 1.0 : 0.6 + 0.4 * double(burnt) / double(warmUp);
  return v;
}

double Lamps::BrightnessAt(int lamp, uint64_t at) const {
  if (lamp < 0 || lamp > 1 || !on_[size_t(lamp)]) return 0;
  const uint64_t warmUp = uint64_t(std::max(device_.config.lampWarmUpMs, 0)) * 1000;
  const uint64_t burnt = at > since_[size_t(lamp)] ? at - since_[size_t(lamp)] : 0;
  return burnt >= warmUp ? 1.0 : 0.6 + 0.4 * double(burnt) / double(warmUp);
}

LampView VirtualScanner::Lamp(int lamp) const {
  std::lock_guard g(lock_);
  return device_->lamps.View(lamp);
}

}  // namespace vscan
