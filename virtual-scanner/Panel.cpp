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

void Panel::PressAfterScans(size_t index, int scans, std::optional<uint64_t> intoMicros) {
  if (scans < 0 || (scans == 0 && !intoMicros)) return;
  planned_.push_back({index, scansEnded_ + uint64_t(scans), intoMicros});
}

void Panel::PressOnce(size_t index) {
  Press(index);
  Release(index);
}

void Panel::ScanStarted(uint64_t at) {
  scanRuns_ = true;
  scanStart_ = at;
}

// A press planned into this scan, once its time has come.
void Panel::ScanRunning(uint64_t now) {
  if (!scanRuns_) return;
  for (size_t i = 0; i < planned_.size();) {
    const Planned& p = planned_[i];
    if (p.intoMicros && p.afterScans == scansEnded_ && now >= scanStart_ + *p.intoMicros) {
      const size_t index = p.index;
      planned_.erase(planned_.begin() + long(i));
      PressOnce(index);
    } else {
      ++i;
    }
  }
}

// The presses planned into this scan that it ended before; those planned
// after it come a moment after the scan is over, as a person presses once
// it is: a second after the first interrupt read that follows the scan's
// end (the driver reads none while it scans).
void Panel::ScanEnded() {
  const bool timedDue = scanRuns_;
  scanRuns_ = false;
  for (size_t i = 0; i < planned_.size();) {
    const Planned& p = planned_[i];
    const bool after = !p.intoMicros && p.afterScans == scansEnded_ + 1;
    const bool into = p.intoMicros && timedDue && p.afterScans == scansEnded_;
    if (after || into) {
      const size_t index = p.index;
      planned_.erase(planned_.begin() + long(i));
      if (into)
        PressOnce(index);
      else
        afterRead_.push_back({index, false, 0});
    } else {
      ++i;
    }
  }
  ++scansEnded_;
}

uint8_t Panel::TakeInterrupt() {
  const uint64_t now = platform::NowMicros();
  for (size_t i = 0; i < afterRead_.size();) {
    AfterRead& a = afterRead_[i];
    if (!a.read) {
      a.read = true;
      a.dueAt = now + kPressAfterReadMicros;
      ++i;
    } else if (now >= a.dueAt) {
      const size_t index = a.index;
      afterRead_.erase(afterRead_.begin() + long(i));
      PressOnce(index);
    } else {
      ++i;
    }
  }
  uint8_t v = interrupt_;
  interrupt_ = 0;
  return v;
}

}  // namespace vscan
