// The front panel: buttons on the GPIO port and in the interrupt status byte.
#include "Device.h"

namespace vscan {

void Panel::PowerOn() {
  pressed_.assign(device_.config.buttons.size(), false);
  interrupt_ = 0;
}

// A press raises the button's code in the interrupt status byte (kept until
// read) and pulls its bit low on the GPIO port while held.
void Panel::Press(size_t index) {
  if (index >= device_.config.buttons.size()) return;
  pressed_.resize(device_.config.buttons.size(), false);
  pressed_[index] = true;
  if (device_.HasInterruptStatus()) interrupt_ = device_.config.buttons[index].interruptCode;
}

void Panel::Release(size_t index) {
  if (index < pressed_.size()) pressed_[index] = false;
}

uint8_t Panel::Level() const {
  uint8_t level = device_.config.gpioIdle;
  for (size_t i = 0; i < pressed_.size(); ++i)
    if (pressed_[i]) level = uint8_t(level & ~device_.config.buttons[i].gpioBit);
  return level;
}

void Panel::PressAfterScans(size_t index, int scans) {
  pressIndex_ = index;
  pressAfter_ = scans > 0 ? scans : 0;
}

void Panel::ScanEnded() {
  if (pressAfter_ == 0 || --pressAfter_ > 0) return;
  Press(pressIndex_);
  Release(pressIndex_);
}

uint8_t Panel::TakeInterrupt() {
  uint8_t v = interrupt_;
  interrupt_ = 0;
  return v;
}

}  // namespace vscan
