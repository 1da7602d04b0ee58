// The serial EEPROM: 64 words of 16 bits behind the controller's EPROMSEL
// (register 0x0A bit 3, GL843 family and GL846). A byte written to register
// 0x8B while it is selected is a Microwire command: 0x30 enables writing,
// 0x00 disables it, 0x80 + address reads a word into registers 0x8F (low
// byte) and 0x8E (high byte). Register 0x4F bit 4 is set while the EEPROM
// shifts a command. Other commands are not taken.
#include "Clock.h"
#include "Device.h"

namespace vscan {

namespace {
// Shift times at 1 MHz: 9 command bits, and 16 data bits more for a read.
constexpr uint64_t kCommandMicros = 9;
constexpr uint64_t kReadMicros = 25;
}  // namespace

void Eeprom::PowerOn() {
  writeEnabled_ = false;
  latched_ = false;
  latch_ = 0;
  busyUntil_ = 0;
}

bool Eeprom::Present() const {
  return device_.config.hasEeprom && device_.Has("EPROMSEL");
}

bool Eeprom::Selected() const {
  return device_.Written("EPROMSEL") != 0;
}

bool Eeprom::Busy() const {
  return platform::NowMicros() < busyUntil_;
}

void Eeprom::Command(uint8_t c) {
  if (!Selected() || Busy()) return;
  const uint64_t now = platform::NowMicros();
  if ((c & 0xC0) == 0x80) {
    latch_ = words[c & 0x3F];
    latched_ = true;
    busyUntil_ = now + kReadMicros;
  } else if (c == 0x30 || c == 0x00) {
    writeEnabled_ = c == 0x30;
    busyUntil_ = now + kCommandMicros;
  }
}

void VirtualScanner::SetEeprom(uint8_t address, const std::vector<uint16_t>& words) {
  std::lock_guard g(lock_);
  for (size_t i = 0; i < words.size(); ++i) device_->eeprom.words[(address + i) & 63] = words[i];
}

std::vector<uint16_t> VirtualScanner::Eeprom() const {
  std::lock_guard g(lock_);
  return {device_->eeprom.words.begin(), device_->eeprom.words.end()};
}

}  // namespace vscan
