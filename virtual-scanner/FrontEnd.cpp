// The analog front end's registers and signal path, by kind.
#include "FrontEnd.h"

#include <algorithm>
#include <cmath>

#include "Device.h"

namespace vscan {

namespace {

// WM8199 and ES8140: one serial register map.
constexpr uint8_t kOperation = 0x01;  // bit 0: enabled (0: powered down, converts nothing)
constexpr uint16_t kEnable = 0x01;
constexpr uint16_t kMono = 0x04;  // one-channel mode
constexpr uint8_t kSetup = 0x02;  // bit 2: the offset DAC works the other way round
constexpr uint16_t kInvertOffset = 0x04;
constexpr uint8_t kChannelSelect = 0x03;  // bits 7-6: the one channel (0 red, 1 green, 2 blue)
constexpr uint8_t kDac[3] = {0x20, 0x21, 0x22};
constexpr uint8_t kDacAll = 0x23;  // written to all three DACs
constexpr uint8_t kPga[3] = {0x28, 0x29, 0x2A};
constexpr uint8_t kPgaAll = 0x2B;  // written to all three amplifiers

// AD9826 and HT82V36.
constexpr uint8_t kConfig = 0x00;
constexpr uint16_t kWideRange = 0x80;     // 4 V input range, else 2 V
constexpr uint16_t kInternalRef = 0x40;   // the board wires no external reference
constexpr uint16_t kThreeChannel = 0x20;  // else one-channel mode
constexpr uint16_t kPowerDown = 0x04;
constexpr uint16_t kOneByte = 0x01;          // the high byte only
constexpr uint16_t kConfigAtPowerOn = 0xF8;  // 4 V, internal reference, three channels, CDS, 4 V clamp
constexpr uint8_t kMux = 0x01;
constexpr uint16_t kRgbOrder = 0x80;      // else B-G-R
constexpr uint16_t kSelectRed = 0x40;     // then green 0x20, blue 0x10: the one channel
constexpr uint16_t kMuxAtPowerOn = 0xC0;  // R-G-B, red
constexpr uint8_t kGain[3] = {0x02, 0x03, 0x04};
constexpr uint8_t kOffset[3] = {0x05, 0x06, 0x07};  // 9 bits, sign and magnitude

constexpr double kCounts = 65536;  // converter counts of full scale

bool SerialMap(FrontEndKind k) {
  return k == FrontEndKind::WM8199 || k == FrontEndKind::ES8140;
}

}  // namespace

void FrontEnd::PowerOn() {
  regs_.fill(0);
  if (SerialMap(kind_)) return;
  regs_[kConfig] = kConfigAtPowerOn;
  regs_[kMux] = kMuxAtPowerOn;
}

void FrontEnd::Write(uint8_t a, uint16_t value) {
  if (a >= regs_.size()) return;
  regs_[a] = value;
  if (!SerialMap(kind_)) return;
  if (a == kDacAll)
    for (uint8_t r : kDac) regs_[r] = value;
  if (a == kPgaAll)
    for (uint8_t r : kPga) regs_[r] = value;
}

double FrontEnd::Gain(int channel) const {
  if (channel < 0 || channel > 2) return 0;
  switch (kind_) {
    case FrontEndKind::WM8199: {
      const int code = regs_[kPga[channel]] & 0xFF;
      return 208.0 / (283 - code);
    }
    case FrontEndKind::ES8140: {
      const int code = regs_[kPga[channel]] & 0x0F;
      return 0.5 + code / 4.0;
    }
    case FrontEndKind::AD9826: {
      const int code = regs_[kGain[channel]] & 0x3F;
      return 378.0 / (378 - 5 * code);  // 1 to 6
    }
    case FrontEndKind::HT82V36: {
      const int code = regs_[kGain[channel]] & 0x3F;
      return 368.55 / (368.55 - 4.85 * code);  // 1 to 5.85
    }
  }
  return 0;
}

double FrontEnd::OffsetShift(int channel) const {
  if (channel < 0 || channel > 2) return 0;
  switch (kind_) {
    case FrontEndKind::WM8199:
    case FrontEndKind::ES8140: {
      const int code = regs_[kDac[channel]] & 0xFF;
      const double direction = (regs_[kSetup] & kInvertOffset) ? -1 : 1;
      // WM8199: +-260 mV in 255 steps about the middle code, 3 V full scale.
      // ES8140: a step of 1/408 of full scale, nothing added at code 204.
      if (kind_ == FrontEndKind::WM8199) return direction * (code - 127.5) * (520.0 / 255) / 3000 * kCounts;
      return direction * (code - 204) * kCounts / 408;
    }
    case FrontEndKind::AD9826:
    case FrontEndKind::HT82V36: {
      const int word = regs_[kOffset[channel]] & 0x1FF;
      const int code = (word & 0x100) ? -(word & 0xFF) : word;
      // Steps of 300/256 mV against a 2 V or 4 V input range.
      const double range = (regs_[kConfig] & kWideRange) ? 4000 : 2000;
      return code * (300.0 / 256) / range * kCounts;
    }
  }
  return 0;
}

bool FrontEnd::Converts() const {
  if (SerialMap(kind_)) return (regs_[kOperation] & kEnable) != 0;
  return (regs_[kConfig] & kInternalRef) && !(regs_[kConfig] & kPowerDown);
}

int FrontEnd::Input(int slot) const {
  if (slot < 0 || slot > 2) return slot;
  if (SerialMap(kind_)) return (regs_[kOperation] & kMono) ? std::min((regs_[kChannelSelect] >> 6) & 3, 2) : slot;
  const uint16_t mux = regs_[kMux];
  if (!(regs_[kConfig] & kThreeChannel)) {
    for (int c = 0; c < 3; ++c)
      if (mux & (kSelectRed >> c)) return c;
    return 0;  // none selected: the first input
  }
  return (mux & kRgbOrder) ? slot : 2 - slot;
}

double FrontEnd::InputScale() const {
  return SerialMap(kind_) || (regs_[kConfig] & kWideRange) ? 1 : 2;
}

uint16_t FrontEnd::OutputMask() const {
  return !SerialMap(kind_) && (regs_[kConfig] & kOneByte) ? 0xFF00 : 0xFFFF;
}

uint16_t FrontEnd::Output(int channel, double input) const {
  if (channel < 0 || channel > 2 || !Converts()) return 0;
  const int in = Input(channel);
  const double out = std::round(Gain(in) * (input * InputScale() + OffsetShift(in)));
  if (!(out > 0)) return 0;
  return uint16_t((out >= 65535 ? 65535 : uint16_t(out)) & OutputMask());
}

uint16_t VirtualScanner::FrontEndOutput(int channel, double input) const {
  std::lock_guard g(lock_);
  return device_->frontEnd.Output(channel, input);
}

}  // namespace vscan
