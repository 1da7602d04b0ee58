// The front panel: buttons on the GPIO port and in the interrupt status byte.
#include "Device.h"

#include "Clock.h"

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

// The planned press comes a moment after the scan is over, as a person
// presses once it is: a second after the first interrupt read that follows
// the scan's end (the driver reads none while it scans).
void Panel::ScanEnded() {
  if (pressAfter_ == 0 || --pressAfter_ > 0) return;
  press_ = PlannedPress::AfterNextRead;
}

uint8_t Panel::TakeInterrupt() {
  const uint64_t now = platform::NowMicros();
  if (press_ == PlannedPress::AfterNextRead) {
    press_ = PlannedPress::Timed;
    pressDueAt_ = now + kPressAfterReadMicros;
  } else if (press_ == PlannedPress::Timed && now >= pressDueAt_) {
    press_ = PlannedPress::None;
    Press(pressIndex_);
    Release(pressIndex_);
  }
  uint8_t v = interrupt_;
  interrupt_ = 0;
  return v;
}

}  // namespace vscan
