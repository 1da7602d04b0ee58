// The controller's register file and its registers with side effects.
#include "ChipFields.h"
#include "Device.h"

namespace vscan {

namespace {
// Registers of the indirect front-end access, in this chip family's numbering.
constexpr uint8_t kAfeAddress = 0x51;
constexpr uint8_t kAfeDataHigh = 0x3A;
constexpr uint8_t kAfeDataLow = 0x3B;
constexpr uint8_t kAfeReadHigh = 0x46;
constexpr uint8_t kAfeReadLow = 0x47;
// Memory address registers: the DRAM address counts 32-byte units in
// 0x2A-0x2B (0x29-0x2B on the GL843 layouts); the table-memory address counts
// bytes in 0x5B-0x5C. The pointers latch when the low byte is written.
constexpr uint8_t kDramAddressTop = 0x29;
constexpr uint8_t kDramAddressHigh = 0x2A;
constexpr uint8_t kDramAddressLow = 0x2B;
constexpr uint8_t kSramAddressHigh = 0x5B;
constexpr uint8_t kSramAddressLow = 0x5C;
}  // namespace

void Controller::PowerOn() {
  regs_.fill(0);
  pinned_.fill(0);
  writes_.Clear();
}

void Controller::SetRaw(uint8_t r, uint8_t value) {
  regs_[r] = value;
  device_.LiveBits(r, &pinned_[r]);
}

void Controller::Override(uint8_t r, uint8_t mask, uint8_t value) {
  overridden_[r] = true;
  overrides_[r] = value;
  overrideMasks_[r] = mask;
  WriteRegister(r, regs_[r]);
}

void Controller::WriteRegister(uint8_t r, uint8_t value) {
  if (overridden_[r]) value = uint8_t((value & ~overrideMasks_[r]) | (overrides_[r] & overrideMasks_[r]));
  const uint8_t old = regs_[r];
  regs_[r] = value;
  writes_.Push({r, value});
  // The front end latches its word when the low data byte arrives.
  if (r == kAfeDataLow) {
    device_.frontEnd.Write(regs_[kAfeAddress], uint16_t(regs_[kAfeDataHigh] << 8 | value));
  }
  if (r == kDramAddressLow && !device_.IsGL846()) {
    uint32_t units = uint32_t(regs_[kDramAddressHigh]) << 8 | value;
    if (device_.config.chip == Chip::GL843 || device_.config.chip == Chip::GL843Ex)
      units |= uint32_t(regs_[kDramAddressTop]) << 16;
    device_.memory.dramPointer = units * 32;
  }
  if (r == kSramAddressLow) device_.memory.sramPointer = uint16_t(regs_[kSramAddressHigh] << 8 | value);
  device_.RegisterWritten(r, old, value);
  device_.scan.RegisterWritten(r, old, value);
  if (const FieldPlace* dog = device_.Place("LAMPDOG"); dog && dog->reg == r)
    device_.lamps.TimerWritten(old, value, dog->mask);
}

uint8_t Controller::ReadRegister(uint8_t r) const {
  if (r == kAfeReadHigh || r == kAfeReadLow) {
    uint16_t word = device_.frontEnd.Read(regs_[kAfeAddress]);
    // From the fourth generation the read-back is 8 bits wide: bit 7 of the
    // word comes in bit 0 of the high register, bits 6-0 in the low one; the
    // other bits of both carry whatever the port holds (here the word's own
    // higher bits), and the host masks them off.
    if (device_.Gen() == Generation::Fourth) return r == kAfeReadHigh ? uint8_t(word >> 7) : uint8_t(word);
    return r == kAfeReadHigh ? uint8_t(word >> 8) : uint8_t(word);
  }
  // Status and input bits answer from the device's state, unless pinned.
  uint8_t mask = 0;
  const uint8_t live = device_.LiveBits(r, &mask);
  mask = uint8_t(mask & ~pinned_[r]);
  return uint8_t((regs_[r] & ~mask) | (live & mask));
}

// ---- control ----

void VirtualScanner::OverrideRegister(uint8_t r, uint8_t value, uint8_t mask) {
  std::lock_guard g(lock_);
  device_->controller.Override(r, mask, value);
}

void VirtualScanner::ReleaseOverride(uint8_t r) {
  std::lock_guard g(lock_);
  device_->controller.ReleaseOverride(r);
}

}  // namespace vscan
