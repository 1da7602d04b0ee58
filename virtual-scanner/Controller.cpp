// The controller's register file and its registers with side effects.
#include "Device.h"

namespace vscan {

namespace {
// Registers of the indirect front-end access, in this chip family's numbering.
constexpr uint8_t kAfeAddress = 0x51;
constexpr uint8_t kAfeDataHigh = 0x3A;
constexpr uint8_t kAfeDataLow = 0x3B;
constexpr uint8_t kAfeReadHigh = 0x46;
constexpr uint8_t kAfeReadLow = 0x47;
}  // namespace

void Controller::PowerOn() {
  regs_.fill(0);
  writes_.Clear();
}

void Controller::WriteRegister(uint8_t r, uint8_t value) {
  regs_[r] = value;
  writes_.Push({r, value});
  // The front end latches its word when the low data byte arrives.
  if (r == kAfeDataLow) {
    uint16_t word = uint16_t(regs_[kAfeDataHigh] << 8 | value);
    if (device_.Gen() == Generation::Fourth) word &= 0xFF;  // an 8-bit serial port
    device_.frontEnd.Write(regs_[kAfeAddress], word);
  }
}

uint8_t Controller::ReadRegister(uint8_t r) const {
  if (r == kAfeReadHigh || r == kAfeReadLow) {
    uint16_t word = device_.frontEnd.Read(regs_[kAfeAddress]);
    if (device_.Gen() == Generation::Fourth)
      return r == kAfeReadHigh ? uint8_t((word >> 7) & 1) : uint8_t(word & 0x7F);
    return r == kAfeReadHigh ? uint8_t(word >> 8) : uint8_t(word);
  }
  return regs_[r];
}

}  // namespace vscan
