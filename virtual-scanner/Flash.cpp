// The serial flash and the SPI controller that drives it at release number 0x602.
#include <algorithm>

#include "Clock.h"
#include "Device.h"

namespace vscan {

namespace {
// Both sizes must stay powers of two, because addresses are rounded down by masking with size - 1:
// 0x12345 lies in the sector at 0x10000 and the page at 0x12300.
constexpr uint32_t kSector = 0x10000;
constexpr uint32_t kPage = 256;
// Busy times of the flash, in microseconds of the shared clock.
constexpr uint64_t kProgramMicros = 3000;
constexpr uint64_t kSectorEraseMicros = 150000;
constexpr uint64_t kChipEraseMicros = 2000000;
}  // namespace

bool SerialFlash::Busy() const { return stuckBusy || platform::NowMicros() < busyUntil_; }

uint8_t SerialFlash::Status() const { return uint8_t((Busy() ? 1 : 0) | (wel_ ? 2 : 0)); }

void SerialFlash::WriteEnable(bool on) {
  // A change of the latch that arrives while busy is dropped, so the host has to wait for idle
  // before it enables the next program or erase.
  if (!Busy()) wel_ = on;
}

void SerialFlash::PageProgram(uint32_t address, const uint8_t* bytes, size_t n) {
  if (Busy() || !wel_) return;
  wel_ = false;
  ++programCount;
  busyUntil_ = platform::NowMicros() + kProgramMicros;
  // A planned failure still spends the latch, the count and the busy time, so only reading the
  // data back shows that nothing was stored.
  if (failPrograms > 0) {
    --failPrograms;
    return;
  }
  const uint32_t page = (address % Size()) & ~(kPage - 1);
  // The offset wraps inside the page: four bytes at 0x1FE land at 0x1FE, 0x1FF, 0x100 and 0x101.
  // The AND can only clear bits, so 0x3C written over 0xF0 leaves 0x30.
  for (size_t i = 0; i < n; ++i) data_[page | ((address + i) & (kPage - 1))] &= bytes[i];
}

void SerialFlash::SectorErase(uint32_t address) {
  if (Busy() || !wel_) return;
  wel_ = false;
  ++eraseCount;
  busyUntil_ = platform::NowMicros() + kSectorEraseMicros;
  const uint32_t first = (address % Size()) & ~(kSector - 1);
  // The end is clamped for a flash whose size is no multiple of the sector, which makes its last
  // sector short.
  std::fill(data_.begin() + first, data_.begin() + std::min<size_t>(first + kSector, data_.size()), 0xFF);
}

void SerialFlash::ChipErase() {
  if (Busy() || !wel_) return;
  wel_ = false;
  ++eraseCount;
  busyUntil_ = platform::NowMicros() + kChipEraseMicros;
  std::fill(data_.begin(), data_.end(), 0xFF);
}

void SerialFlash::Read(uint32_t address, uint8_t* out, size_t n) const {
  // Busy is asked again for each byte, so a read that outlasts the busy time turns from 0xFF to
  // real data midway. Addresses past the end wrap to 0.
  for (size_t i = 0; i < n; ++i) out[i] = Busy() ? 0xFF : data_[(address + i) % Size()];
}

bool SerialFlash::WaitIdle() const {
  // A stuck flash has no end time to sleep towards, so this fails at once.
  if (stuckBusy) return false;
  uint64_t now = platform::NowMicros();
  if (now < busyUntil_) platform::usleep(busyUntil_ - now);
  return true;
}

// ---- SPI controller ----

namespace {
enum : uint32_t { kDivider = 0x0, kControl = 0x2, kStart = 0x4, kStatus = 0x6, kLengthMode = 0x8, kCommandLo = 0xA,
                  kCommandHi = 0xC, kFifo = 0xE };
constexpr uint16_t kRxDone = 1, kTxDone = 2;
}  // namespace

void SpiController::PowerOn() {
  divider_ = control_ = status_ = lengthMode_ = commandLo_ = commandHi_ = 0;
  tx_.clear();
  rx_.clear();
}

// A write to the FIFO is a port: two bytes are one word; longer accesses
// carry one data word in the first two bytes of each 16-byte group. Other
// addresses take consecutive words, in order.
void SpiController::Write(uint32_t address, const uint8_t* bytes, size_t n) {
  uint32_t offset = address & 0xF;
  if (offset == kFifo) {
    if (n == 2) {
      tx_.push_back(uint16_t(bytes[0] | bytes[1] << 8));
    } else {
      // A group needs both its bytes: 32 bytes queue two words, from bytes 0-1 and 16-17, while 17
      // bytes queue just one.
      for (size_t g = 0; g + 1 < n; g += 16) tx_.push_back(uint16_t(bytes[g] | bytes[g + 1] << 8));
    }
    return;
  }
  // Words apply in ascending order, so a run from offset 0 reaches the start register before the
  // length and command registers; those must be set by an earlier write. A run stops at the end of
  // the 16-byte window.
  for (size_t i = 0; i + 1 < n && offset + i < 0x10; i += 2) WriteWord(uint32_t(offset + i), uint16_t(bytes[i] | bytes[i + 1] << 8));
}

void SpiController::Read(uint32_t address, uint8_t* out, size_t n) {
  // Bytes that no word fills, such as the rest of each 16-byte FIFO group, read 0.
  std::fill(out, out + n, 0);
  uint32_t offset = address & 0xF;
  auto pop = [&] {
    if (rx_.empty()) return uint16_t(0);
    uint16_t w = rx_.front();
    rx_.pop_front();
    return w;
  };
  if (offset == kFifo) {
    if (n == 2) {
      uint16_t w = pop();
      out[0] = uint8_t(w);
      out[1] = uint8_t(w >> 8);
    } else {
      for (size_t g = 0; g + 1 < n; g += 16) {
        uint16_t w = pop();
        out[g] = uint8_t(w);
        out[g + 1] = uint8_t(w >> 8);
      }
    }
    return;
  }
  for (size_t i = 0; i + 1 < n && offset + i < 0x10; i += 2) {
    // Offsets without a readable register stay 0; a run that reaches the FIFO offset takes nothing
    // from the queue.
    uint16_t w = 0;
    switch (offset + i) {
      case kDivider: w = divider_; break;
      case kControl: w = control_; break;
      case kStatus: w = status_; break;
      case kLengthMode: w = lengthMode_; break;
      case kCommandLo: w = commandLo_; break;
      case kCommandHi: w = commandHi_; break;
      default: break;
    }
    out[i] = uint8_t(w);
    out[i + 1] = uint8_t(w >> 8);
  }
}

void SpiController::WriteWord(uint32_t offset, uint16_t word) {
  switch (offset) {
    case kDivider: divider_ = word; break;
    case kControl: control_ = word; break;
    case kStart: Start(word); break;
    case kStatus: status_ &= uint16_t(~word); break;  // write 1 to clear
    case kLengthMode: lengthMode_ = word; break;
    case kCommandLo: commandLo_ = word; break;
    case kCommandHi: commandHi_ = word; break;
    default: break;
  }
}

// Runs the whole transfer before returning, from the registers and queued words as they stand. A
// known start code sets its done bit even when the command matches nothing; an unknown code
// changes nothing.
void SpiController::Start(uint16_t how) {
  SerialFlash& flash = device_.flash;
  auto takeTx = [&] {
    if (tx_.empty()) return uint16_t(0);
    uint16_t w = tx_.front();
    tx_.pop_front();
    return w;
  };
  // With commandHi_ 0x0312 and commandLo_ 0x3456 the command is 0x03 and the address 0x123456.
  const uint32_t dataAddress = uint32_t(commandLo_) | uint32_t(commandHi_ & 0xFF) << 16;
  const uint8_t dataCommand = uint8_t(commandHi_ >> 8);
  // The low byte holds the count less one: 0x207F means 128 words, or 256 bytes.
  const size_t words = (lengthMode_ & 0xFF) + 1;
  switch (how) {
    case 0x20: {  // a command with transmit
      if (lengthMode_ == 0) {
        uint8_t cmd = uint8_t(takeTx());
        if (cmd == 0x06) flash.WriteEnable(true);
        if (cmd == 0x04) flash.WriteEnable(false);
        if (cmd == 0xC7) flash.ChipErase();
      } else if (lengthMode_ == 0x0802 && (commandLo_ & 0xFF) == 0xD8) {
        uint32_t a = 0;
        // One address byte per word, highest first: 0x01, 0x20, 0x00 give 0x012000.
        for (int i = 0; i < 3; ++i) a = a << 8 | (takeTx() & 0xFF);
        flash.SectorErase(a);
      }
      // Leftover words would otherwise be taken as the start of the next command.
      tx_.clear();
      // This reports the end of the transfer, not of the flash's work; an erase just begun still
      // shows as busy in the flash's own status.
      status_ |= kTxDone;
      break;
    }
    case 0x10: {  // a command with receive
      uint8_t cmd = uint8_t(commandLo_);
      if (lengthMode_ == 0x0800 && cmd == 0x05) {
        uint8_t s = flash.Status();
        // The byte fills both halves of the word, so status 3 arrives as 0x0303.
        rx_.push_back(uint16_t(s * 0x0101));
      } else if (lengthMode_ == 0x0802 && cmd == 0x9F) {
        for (uint8_t b : device_.config.flashId) rx_.push_back(uint16_t(b * 0x0101));
      }
      status_ |= kRxDone;
      break;
    }
    case 0x0810: {  // data read
      if ((lengthMode_ & 0xFF00) == 0x2000 && dataCommand == 0x03) {
        std::vector<uint8_t> bytes(words * 2);
        flash.Read(dataAddress, bytes.data(), bytes.size());
        for (size_t i = 0; i < words; ++i) rx_.push_back(uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8));
      }
      status_ |= kRxDone;
      break;
    }
    case 0x0820: {  // data program
      if ((lengthMode_ & 0xFF00) == 0x2000 && dataCommand == 0x02) {
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < words; ++i) {
          // The data must be queued before the start: each missing word counts as 0 and would
          // clear two bytes of the page.
          uint16_t w = takeTx();
          bytes.push_back(uint8_t(w));
          bytes.push_back(uint8_t(w >> 8));
        }
        flash.PageProgram(dataAddress, bytes.data(), bytes.size());
      }
      tx_.clear();
      status_ |= kTxDone;
      break;
    }
    default:
      break;
  }
}

}  // namespace vscan
