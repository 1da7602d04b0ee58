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
  // Every register 0 but the AD9826's and HT82V36's configuration and
  // multiplexer words, which come up in three-channel mode.
  void PowerOn();
  void Write(uint8_t a, uint16_t value);
  uint16_t Read(uint8_t a) const { return a < regs_.size() ? regs_[a] : 0; }
  FrontEndKind Kind() const { return kind_; }

  // Channel 0 red, 1 green, 2 blue; signals are in converter counts at gain 1
  // (65535 is the converter's full scale).
  // The amplifier's gain under the channel's gain code.
  double Gain(int channel) const;
  // What the offset DAC adds to the signal under the channel's offset code.
  double OffsetShift(int channel) const;
  // The converter's output in a channel's slot for the level on the input
  // that slot samples (Input): gain x (input x InputScale + shift) under
  // that input's codes, rounded, limited to 0-65535 and to OutputMask; 0
  // for any other channel and while it does not convert.
  uint16_t Output(int channel, double input) const;
  // The mode registers. Whether the converter works: the WM8199 and ES8140
  // while enabled (0x01 bit 0); the AD9826 and HT82V36 on their internal
  // reference (0x00 bit 6) and not powered down (0x00 bit 2).
  bool Converts() const;
  // The input (0 red, 1 green, 2 blue) sampled in the controller's channel
  // slot: the slot's own in three-channel mode (the AD family's B-G-R order,
  // 0x01 bit 7 clear, swaps red and blue); in one-channel mode (WM8199 and
  // ES8140 0x01 bit 2 with 0x03 bits 7-6; AD family 0x00 bit 5 clear with
  // 0x01 bits 6-4) the selected input in every slot.
  int Input(int slot) const;
  // The signal against the 4 V input range the levels are given at: 2 on
  // the AD family's 2 V range, else 1.
  double InputScale() const;
  // The sample bits delivered: the AD family's one-byte output (0x00 bit 0)
  // gives its high byte only.
  uint16_t OutputMask() const;

 private:
  FrontEndKind kind_;
  std::array<uint16_t, 48> regs_{};
};

}  // namespace vscan
