// The USB bridge: decodes vendor request 0xA0 by the protocol generation of
// the device's release number. A function the generation does not know stalls.
#include <cstdio>

#include "Device.h"

namespace vscan {

Generation GenerationOf(uint16_t bcd) {
  if (bcd < 0x200) return Generation::First;
  if (bcd < 0x400) return Generation::Second;
  if (bcd < 0x600) return Generation::Third;
  return Generation::Fourth;
}

std::string Hex(const uint8_t* data, size_t n, size_t limit) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < n && i < limit; ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", data[i]);
    s += buf;
  }
  if (n > limit) s += " ...";
  return s;
}

namespace {
enum : uint16_t {
  kBulkSetup = 0x82,
  kRegAddr = 0x83,
  kRegRead = 0x84,
  kRegWrite = 0x85,
  kUsbReg = 0x8C,
  kEndTransfer = 0x8D,
  kStatus = 0x8E,
};

// Status selectors of REQ_STATUS.
constexpr uint16_t kStatusSpeed = 0x00;
constexpr uint16_t kStatusBusy = 0x18;
constexpr uint16_t kStatusRegister = 0x22;  // low byte; register in the high byte
}  // namespace

void Bridge::PowerOn() {
  regs_.fill(0);
  selected_ = 0;
  busyPolls_ = 0;
  wrongMarkers_ = 0;
}

Generation Bridge::Gen() const { return device_.Gen(); }

int Bridge::Control(const usbp::ControlSetup& s, uint8_t* data, uint32_t* transferred, std::string* text) {
  *transferred = 0;
  if (s.bRequest != 0xA0 || (s.bmRequestType & 0x60) != 0x40) {
    *text = "unknown request: stall";
    return usbp::kStall;
  }
  if (s.bmRequestType & 0x80) {
    int r = In(s.wValue, s.wIndex, data, s.wLength, text);
    if (r == usbp::kSuccess) *transferred = s.wLength;
    return r;
  }
  int r = Out(s.wValue, s.wIndex, data, s.wLength, text);
  if (r == usbp::kSuccess) *transferred = s.wLength;
  return r;
}

int Bridge::Out(uint16_t function, uint16_t index, const uint8_t* data, uint16_t length, std::string* text) {
  char buf[96];
  switch (function) {
    case kRegAddr:
      if (index != 0 || length == 0) break;
      if (length == 1) {
        selected_ = data[0];
        std::snprintf(buf, sizeof buf, "select register 0x%02X", selected_);
        *text = buf;
        return usbp::kSuccess;
      }
      // (register, value) pairs, applied in order; any generation accepts the
      // two-byte form, longer lists need the second generation.
      if (length % 2 != 0 || length > 64 || (length > 2 && Gen() == Generation::First)) break;
      *text = "write registers";
      for (uint16_t i = 0; i < length; i += 2) {
        device_.controller.WriteRegister(data[i], data[i + 1]);
        std::snprintf(buf, sizeof buf, " %02X=%02X", data[i], data[i + 1]);
        *text += buf;
      }
      return usbp::kSuccess;
    case kRegWrite:
      if (Gen() != Generation::First || index != 0 || length != 1) break;
      device_.controller.WriteRegister(selected_, data[0]);
      std::snprintf(buf, sizeof buf, "write register %02X=%02X", selected_, data[0]);
      *text = buf;
      return usbp::kSuccess;
    case kUsbReg:
      if (length == 0 && index == 0 && Gen() == Generation::First) {
        *text = "end of bulk transfer";
        return usbp::kSuccess;
      }
      if (length != 1 || index >= regs_.size()) break;
      regs_[index] = data[0];
      std::snprintf(buf, sizeof buf, "bridge register %u := 0x%02X", index, data[0]);
      *text = buf;
      return usbp::kSuccess;
    case kEndTransfer:
      if (length != 1 || index != 0) break;
      *text = "end of bulk transfer";
      return usbp::kSuccess;
    default:
      break;
  }
  std::snprintf(buf, sizeof buf, "unknown OUT function 0x%02X index 0x%04X length %u: stall", function, index, length);
  *text = buf;
  return usbp::kStall;
}

int Bridge::In(uint16_t function, uint16_t index, uint8_t* data, uint16_t length, std::string* text) {
  char buf[96];
  switch (function) {
    case kRegRead:
      if (Gen() == Generation::Fourth || index != 0 || length != 1) break;
      data[0] = device_.controller.ReadRegister(selected_);
      std::snprintf(buf, sizeof buf, "read register %02X -> %02X", selected_, data[0]);
      *text = buf;
      return usbp::kSuccess;
    case kStatus:
      if (Gen() == Generation::First) break;
      if ((index & 0xFF) == kStatusRegister && Gen() == Generation::Fourth) {
        if (length != 2) break;
        uint8_t r = uint8_t(index >> 8);
        data[0] = device_.controller.ReadRegister(r);
        data[1] = 0x55;
        if (wrongMarkers_ > 0) {
          --wrongMarkers_;
          data[1] = 0x54;
        }
        std::snprintf(buf, sizeof buf, "read register %02X -> %02X", r, data[0]);
        *text = buf;
        return usbp::kSuccess;
      }
      if (index == kStatusSpeed && length == 1) {
        data[0] = device_.config.highSpeed ? 0x00 : 0x08;
        *text = device_.config.highSpeed ? "speed: high" : "speed: full";
        return usbp::kSuccess;
      }
      if (index == kStatusBusy && length == 1) {
        bool busy = busyPolls_ != 0;
        if (busyPolls_ > 0) --busyPolls_;
        data[0] = busy ? 0x0C : 0x00;
        *text = busy ? "status: busy" : "status: idle";
        return usbp::kSuccess;
      }
      break;
    default:
      break;
  }
  std::snprintf(buf, sizeof buf, "unknown IN function 0x%02X index 0x%04X length %u: stall", function, index, length);
  *text = buf;
  return usbp::kStall;
}

}  // namespace vscan
