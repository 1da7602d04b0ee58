// The analog front end: 48 registers of 16 bits and the signal path they set.
// Per colour channel an offset DAC shifts the sensor signal and a programmable
// gain amplifier scales the sum before the 16-bit converter. Internal to the
// virtual scanner.
#pragma once

#include <array>
#include <cstdint>

#include "VirtualScanner.h"

namespace vscan {

class FrontEnd {
 public:
  explicit FrontEnd(FrontEndKind kind) : kind_(kind) { PowerOn(); }
  void PowerOn() { regs_.fill(0); }
  void Write(uint8_t a, uint16_t value);
  uint16_t Read(uint8_t a) const { return a < regs_.size() ? regs_[a] : 0; }
  FrontEndKind Kind() const { return kind_; }

  // Channel 0 red, 1 green, 2 blue; signals are in converter counts at gain 1
  // (65535 is the converter's full scale).
  // The amplifier's gain under the channel's gain code.
  double Gain(int channel) const;
  // What the offset DAC adds to the signal under the channel's offset code.
  double OffsetShift(int channel) const;
  // The converter's output for an input level: gain x (input + shift),
  // rounded, limited to 0-65535; 0 for any other channel.
  uint16_t Output(int channel, double input) const;
  // The mode registers: the WM8199 and ES8140 convert only while enabled
  // (register 0x01 bit 0).
  bool Converts() const;

 private:
  FrontEndKind kind_;
  std::array<uint16_t, 48> regs_{};
};

}  // namespace vscan
