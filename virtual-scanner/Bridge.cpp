// The USB bridge: decodes vendor request 0xA0 by the protocol generation of
// the device's release number. A function the generation does not know stalls.
#include <algorithm>
#include <cstdio>

#include "Clock.h"
#include "Device.h"

namespace vscan {

// The bounds are half-open, so a release number on a boundary belongs to the later generation:
// 0x1FF is First, 0x200 is Second, 0x400 is Third and 0x600 is Fourth.
Generation GenerationOf(uint16_t bcd) {
  if (bcd < 0x200) return Generation::First;
  if (bcd < 0x400) return Generation::Second;
  if (bcd < 0x600) return Generation::Third;
  return Generation::Fourth;
}

// Formats at most limit bytes for the log text and marks a cut with an ellipsis: three bytes 01 02
// 03 with limit 2 give "01 02 ...". The four-byte buffer just holds a space, two digits and the
// terminator.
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
// Function codes, carried in wValue of request 0xA0. The same number may be valid in one direction
// only, because Out and In each have their own switch.
enum : uint16_t {
  kBulkSetup = 0x82,
  kRegAddr = 0x83,
  kRegRead = 0x84,
  kRegWrite = 0x85,
  kUsbReg = 0x8C,
  kGpioArm = 0x89,
  kBusRead = 0x8A,
  kBusWrite = 0x8B,
  kEndTransfer = 0x8D,
  kStatus = 0x8E,
};

// Sub-codes (wIndex) of the bus requests.
enum : uint16_t {
  kBusButtons = 0,
  kBusAhbAddress = 3,
  kBusApbData = 5,
  kBusApbAddress = 6,
  kBusFlashSetup7 = 7,
  kBusFlashSetup9 = 9,
  kBusTransferAddress = 11,
  kBusSlaveData = 12,
  kBusFlashData = 15,
  kBusFlashChipErase = 16,  // OUT; IN: identification
  kBusFlashSectorErase = 17,
};
constexpr uint16_t kStatusInterrupt = 0x21;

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
  gpioArmed_ = false;
}

Generation Bridge::Gen() const { return device_.Gen(); }

// Both directions report all or nothing: on success the whole wLength counts as transferred, on a
// stall nothing does. A handler must therefore refuse a length it does not fill or consume
// completely.
int Bridge::Control(const usbp::ControlSetup& s, uint8_t* data, uint32_t* transferred, std::string* text) {
  *transferred = 0;
  // Runs before the request is decoded, so that a register or status read sees the scan as it
  // stands now and a write acts on that state.
  device_.scan.Update(platform::NowMicros());  // the lines due by now

  // Bits 5 and 6 of bmRequestType hold the request type, and 0x40 there means vendor. Bit 7, the
  // direction, is tested separately below.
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
  // Each case checks generation, index and length before it changes anything. A break out of the
  // switch means refusal and ends in the stall at the bottom, with the request spelled out in the
  // text.
  switch (function) {
    case kRegAddr:
      if (index != 0 || length == 0) break;
      if (length == 1) {
        // The selection stays until the next one. kRegWrite and kRegRead use it as their register,
        // and the port form of the bulk set-up uses it as its data port.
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
    // Second half of the First generation's two-step write: kRegAddr with one byte picks the
    // register, then this supplies the value.
    case kRegWrite:
      if (Gen() != Generation::First || index != 0 || length != 1) break;
      device_.controller.WriteRegister(selected_, data[0]);
      std::snprintf(buf, sizeof buf, "write register %02X=%02X", selected_, data[0]);
      *text = buf;
      return usbp::kSuccess;
    case kBulkSetup:
      if (length != 8) break;
      // The Fourth generation names a bus address in the eight bytes and passes the direction in
      // wIndex. Earlier ones keep the direction in the bytes and take the port from the selected
      // register, so their index must be 0.
      if (Gen() == Generation::Fourth) return device_.bulk.AddressSetup(index, data, text);
      if (index != 0) break;
      return device_.bulk.PortSetup(selected_, data, text);
    case kGpioArm:
      if (Gen() != Generation::Fourth || length != 1) break;
      gpioArmed_ = true;
      *text = "arm button read";
      return usbp::kSuccess;
    case kBusWrite:
      return BusOut(index, data, length, text);
    case kUsbReg:
      // An empty request is the First generation's way to end a bulk transfer. In the others it
      // fails the length check below and stalls.
      if (length == 0 && index == 0 && Gen() == Generation::First) {
        device_.bulk.End();
        *text = "end of bulk transfer";
        return usbp::kSuccess;
      }
      if (length != 1 || index >= regs_.size()) break;
      // Board decodes the system clock from register 16 and the AHB clock from register 19 each
      // time it is asked, so a new value takes effect without further notice.
      regs_[index] = data[0];
      std::snprintf(buf, sizeof buf, "bridge register %u := 0x%02X", index, data[0]);
      *text = buf;
      return usbp::kSuccess;
    case kEndTransfer:
      if (length != 1 || index != 0) break;
      // Ending also applies bus-write data that the bulk engine was still holding back. The value
      // of the data byte is ignored.
      device_.bulk.End();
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
    case kBusRead:
      return BusIn(index, data, length, text);
    case kStatus:
      if (Gen() == Generation::First) break;
      if (index == kStatusInterrupt && length == 1 && device_.HasInterruptStatus()) {
        data[0] = device_.panel.TakeInterrupt();
        std::snprintf(buf, sizeof buf, "interrupt status 0x%02X", data[0]);
        *text = buf;
        return usbp::kSuccess;
      }
      // The register number travels in the high byte of the index: 0x4122 reads register 0x41.
      // This replaces kRegRead, which the Fourth generation refuses.
      if ((index & 0xFF) == kStatusRegister && Gen() == Generation::Fourth) {
        if (length != 2) break;
        uint8_t r = uint8_t(index >> 8);
        data[0] = device_.controller.ReadRegister(r);
        // The second byte is a marker that normally reads 0x55. While wrongMarkers_ is above zero,
        // each read uses up one count and answers 0x54 instead; the register value itself stays
        // correct.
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
        // The count is tested before it is lowered, so a count of 2 gives two busy answers and the
        // third depends on the bulk engine alone. Only a positive count is used up; a negative one
        // would keep the answer busy.
        bool busy = busyPolls_ != 0 || device_.bulk.Busy();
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

namespace {
// Little-endian: bytes 00 00 00 10 give 0x10000000. Each byte is widened before its shift, since a
// top byte of 0x80 or more would overflow a signed int.
uint32_t LE32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
}  // namespace

// The bridge firmware's bus requests (OUT): APB, slave memory and the serial
// flash behind the transfer address.
int Bridge::BusOut(uint16_t index, const uint8_t* data, uint16_t length, std::string* text) {
  char buf[96];
  Memories& m = device_.memory;
  SerialFlash& flash = device_.flash;
  // The APB, AHB and slave memory requests need the Fourth generation. The transfer address and
  // the flash requests work in all of them.
  const bool fourth = Gen() == Generation::Fourth;
  switch (index) {
    // Checked but not stored, because a Fourth generation bulk set-up brings its own address.
    case kBusAhbAddress:
      if (!fourth || length != 4) break;
      *text = "AHB address";
      return usbp::kSuccess;
    case kBusApbAddress:
      if (!fourth || length != 4) break;
      m.apbAddress = LE32(data);
      std::snprintf(buf, sizeof buf, "APB address 0x%08X", m.apbAddress);
      *text = buf;
      return usbp::kSuccess;
    case kBusApbData:
      if (!fourth || length != 4) break;
      // Words are keyed by even address, so 0x01000A01 and 0x01000A00 name the same word. Only the
      // low two of the four bytes count, and the APB address does not advance.
      m.apb[m.apbAddress & ~1u] = uint16_t(data[0] | data[1] << 8);
      *text = "APB data";
      return usbp::kSuccess;
    case kBusTransferAddress:
      if (length != 4) break;
      // One cursor serves slave memory and flash, for reads as well as writes. Each successful
      // data request moves it on by its length, so consecutive blocks need only one address.
      m.transferAddress = LE32(data);
      std::snprintf(buf, sizeof buf, "transfer address 0x%08X", m.transferAddress);
      *text = buf;
      return usbp::kSuccess;
    case kBusSlaveData:
      if (!fourth || length == 0 || length > 64) break;
      m.slave.Write(m.transferAddress, data, length);
      m.transferAddress += length;
      *text = "slave memory write";
      return usbp::kSuccess;
    case kBusFlashSetup7:
    case kBusFlashSetup9:
      *text = "flash set-up";
      return usbp::kSuccess;
    case kBusFlashData: {
      if (length == 0 || length > 64) break;
      // The firmware programs page by page, enabling each program and
      // waiting for the flash in between.
      uint16_t done = 0;
      while (done < length) {
        uint32_t a = m.transferAddress + done;
        // Ends each piece at a 256-byte page boundary. With address 0x1F0 and 64 bytes, the first
        // pass programs 16 bytes up to 0x200 and the second the other 48.
        uint16_t n = uint16_t(std::min<uint32_t>(length - done, 256 - a % 256));
        if (!flash.WaitIdle()) {
          *text = "flash busy: stall";
          return usbp::kStall;
        }
        flash.WriteEnable(true);
        // A drop in failPrograms during the call is how a failed program shows. The stall then
        // leaves the transfer address unmoved, although earlier pages of this request may already
        // be programmed.
        int before = flash.failPrograms;
        flash.PageProgram(a, data + done, n);
        if (flash.failPrograms < before) {
          *text = "flash program failed: stall";
          return usbp::kStall;
        }
        done = uint16_t(done + n);
      }
      m.transferAddress += length;
      std::snprintf(buf, sizeof buf, "flash program %u bytes", length);
      *text = buf;
      return usbp::kSuccess;
    }
    // The direction decides the meaning of this index: OUT with no data erases the chip, while IN
    // with three bytes returns the identification.
    case kBusFlashChipErase:
      if (length != 0) break;
      if (!flash.WaitIdle()) {
        *text = "flash busy: stall";
        return usbp::kStall;
      }
      flash.WriteEnable(true);
      flash.ChipErase();
      *text = "flash chip erase";
      return usbp::kSuccess;
    case kBusFlashSectorErase: {
      if (length != 3) break;
      // The sector address comes high byte first, unlike the four-byte addresses: 01 20 00 is
      // 0x012000. The transfer address is neither used nor moved.
      uint32_t a = uint32_t(data[0]) << 16 | uint32_t(data[1]) << 8 | data[2];
      if (!flash.WaitIdle()) {
        *text = "flash busy: stall";
        return usbp::kStall;
      }
      flash.WriteEnable(true);
      flash.SectorErase(a);
      std::snprintf(buf, sizeof buf, "flash sector erase 0x%06X", a);
      *text = buf;
      return usbp::kSuccess;
    }
    default:
      break;
  }
  std::snprintf(buf, sizeof buf, "unknown bus write index %u length %u: stall", index, length);
  *text = buf;
  return usbp::kStall;
}

int Bridge::BusIn(uint16_t index, uint8_t* data, uint16_t length, std::string* text) {
  char buf[96];
  Memories& m = device_.memory;
  const bool fourth = Gen() == Generation::Fourth;
  switch (index) {
    case kBusButtons:
      if (!fourth || length != 1) break;
      data[0] = device_.panel.Level();
      std::snprintf(buf, sizeof buf, "button level 0x%02X", data[0]);
      *text = buf;
      return usbp::kSuccess;
    case kBusApbData: {
      if (!fourth || length != 4) break;
      // Uses find so that reading a word never written yields 0 without adding it to the map. The
      // answer's upper two bytes are zeroed because all four are reported as sent.
      auto it = m.apb.find(m.apbAddress & ~1u);
      uint16_t w = it == m.apb.end() ? 0 : it->second;
      data[0] = uint8_t(w);
      data[1] = uint8_t(w >> 8);
      data[2] = data[3] = 0;
      std::snprintf(buf, sizeof buf, "APB 0x%08X -> 0x%04X", m.apbAddress, w);
      *text = buf;
      return usbp::kSuccess;
    }
    case kBusSlaveData:
      if (!fourth || length == 0 || length > 64) break;
      m.slave.Read(m.transferAddress, data, length);
      m.transferAddress += length;
      *text = "slave memory read";
      return usbp::kSuccess;
    case kBusFlashData:
      if (length == 0 || length > 64) break;
      // A program or erase may still be running from an earlier request, so the read waits for it
      // and stalls if the flash does not become idle.
      if (!device_.flash.WaitIdle()) {
        *text = "flash busy: stall";
        return usbp::kStall;
      }
      device_.flash.Read(m.transferAddress, data, length);
      m.transferAddress += length;
      std::snprintf(buf, sizeof buf, "flash read %u bytes", length);
      *text = buf;
      return usbp::kSuccess;
    case kBusFlashChipErase:  // IN: the identification
      if (length != 3) break;
      // Comes from the configuration rather than the flash model, so it needs no wait for an idle
      // flash.
      std::copy(device_.config.flashId, device_.config.flashId + 3, data);
      *text = "flash identification";
      return usbp::kSuccess;
    default:
      break;
  }
  std::snprintf(buf, sizeof buf, "unknown bus read index %u length %u: stall", index, length);
  *text = buf;
  return usbp::kStall;
}

}  // namespace vscan
