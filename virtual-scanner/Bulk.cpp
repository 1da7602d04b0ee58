// The bulk pipes: byte streams against the length the last set-up announced.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Clock.h"
#include "Device.h"

namespace vscan {

namespace {
uint32_t LE32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Data ports of the port form, by controller register number.
constexpr uint8_t kPortMemoryRead = 0x45;
constexpr uint8_t kPortMemoryWrite = 0x3C;
constexpr uint8_t kPortTableWrite = 0x28;
constexpr uint8_t kPortTableRead = 0x4E;

constexpr uint32_t kImageAddress = 0x10000000;  // the image port from release number 0x600
constexpr uint32_t kSpiFirst = 0x03000000, kSpiEnd = 0x03000010;
constexpr uint32_t kApbFirst = 0x01000000, kApbEnd = 0x01000A80;
bool TakenWhole(uint32_t a) { return (a >= kSpiFirst && a < kSpiEnd) || (a >= kApbFirst && a < kApbEnd); }
}  // namespace

void BulkEngine::PowerOn() {
  target_ = Target::None;
  remaining_ = 0;
  out_.clear();
  regReply_.clear();
  regReplyPos_ = 0;
  busyUntil_ = 0;
  budget_ = -1;
}

bool BulkEngine::Busy() const { return platform::NowMicros() < busyUntil_; }

// A new set-up replaces whatever the last one left unsent.
int BulkEngine::PortSetup(uint8_t port, const uint8_t* h, std::string* text) {
  End();
  const bool write = h[0] == 1;
  const bool registers = h[1] == 0x11;
  const uint32_t length = LE32(h + 4);
  char buf[128];
  std::snprintf(buf, sizeof buf, "bulk set-up: %s %u bytes, %s, port 0x%02X, mode 0x%02X", write ? "write" : "read",
                length, registers ? "registers" : "data", port, h[2]);
  *text = buf;
  if (h[0] > 1 || (h[1] != 0 && h[1] != 0x11)) return usbp::kStall;
  if (registers) {
    if (write) {
      target_ = Target::RegisterPairs;
    } else {
      // A register bulk read: value and register number of the registers
      // from the selected one on.
      target_ = Target::RegisterRead;
      regReply_.assign(length, 0);
      for (uint32_t i = 0; i + 1 < length; i += 2) {
        uint8_t r = uint8_t(port + i / 2);
        regReply_[i] = device_.controller.ReadRegister(r);
        regReply_[i + 1] = r;
      }
      regReplyPos_ = 0;
    }
  } else if (write && port == kPortMemoryWrite) {
    target_ = Target::MemoryWrite;
  } else if (!write && port == kPortMemoryRead) {
    // While a scan runs or lines wait, the memory-read port serves them.
    target_ = device_.scan.Serving() ? Target::ImageRead : Target::MemoryRead;
  } else if (write && port == kPortTableWrite) {
    target_ = Target::SramWrite;
  } else if (!write && port == kPortTableRead) {
    target_ = Target::SramRead;
  } else {
    *text += ": no such port";
    return usbp::kStall;
  }
  remaining_ = announced_ = length;
  return usbp::kSuccess;
}

int BulkEngine::AddressSetup(uint16_t direction, const uint8_t* h, std::string* text) {
  End();
  const uint32_t address = LE32(h), length = LE32(h + 4);
  char buf[128];
  std::snprintf(buf, sizeof buf, "bulk set-up: %s %u bytes at 0x%08X", direction == 1 ? "write" : "read", length,
                address);
  *text = buf;
  if (direction != 0 && direction != 1 && direction != 8) return usbp::kStall;
  busAddress_ = address;
  remaining_ = announced_ = length;
  if (direction == 1) {
    target_ = Target::BusWrite;
  } else if (address == kImageAddress && device_.scan.Serving()) {
    target_ = Target::ImageRead;  // motor and shading memory stay reachable elsewhere
  } else {
    target_ = Target::BusRead;
    if (TakenWhole(address)) {
      regReply_.assign(length, 0);
      device_.BusRead(address, regReply_.data(), length);
      regReplyPos_ = 0;
    }
  }
  return usbp::kSuccess;
}

// Applies OUT data the device holds back until an access is whole.
void BulkEngine::Commit() {
  if (target_ == Target::BusWrite && !out_.empty()) device_.BusWrite(busAddress_, out_.data(), out_.size());
  out_.clear();
}

void BulkEngine::End() {
  Commit();
  target_ = Target::None;
  remaining_ = 0;
  regReply_.clear();
}

// The next n IN bytes of the transfer, in blocks.
void BulkEngine::Fill(uint8_t* out, uint32_t n) {
  Memories& m = device_.memory;
  switch (target_) {
    case Target::MemoryRead:
      m.dram.Read(m.dramPointer, out, n);
      m.dramPointer += n;
      return;
    case Target::SramRead:
      for (uint32_t i = 0; i < n; ++i) out[i] = m.sram.Get(m.sramPointer++);
      return;
    case Target::ImageRead:
      device_.scan.Read(out, n);
      return;
    case Target::RegisterRead:
    case Target::BusRead:
      if (target_ == Target::RegisterRead || !regReply_.empty()) {
        const size_t have = regReplyPos_ < regReply_.size() ? std::min<size_t>(n, regReply_.size() - regReplyPos_) : 0;
        std::memcpy(out, regReply_.data() + regReplyPos_, have);
        std::memset(out + have, 0, n - have);
        regReplyPos_ += have;
        return;
      }
      m.dram.Read(busAddress_, out, n);
      busAddress_ += n;
      return;
    default:
      std::memset(out, 0, n);
  }
}

// An image read: what the buffer holds now; when the host wants more and
// more is due before its time-out, the caller waits once, until the last
// bytes the read wants are due (or its time-out, a full buffer or a planted
// fault, whichever comes first), and asks again.
int BulkEngine::ImageTransfer(uint8_t* data, uint32_t length, uint32_t* transferred, uint64_t deadline,
                              uint64_t* sleepUntil, bool* again) {
  uint32_t packet = 64;
  for (auto& e : device_.config.endpoints)
    if (e.type == usbp::EndpointType::Bulk && e.IsIn()) packet = e.maxPacketSize;
  const uint64_t now = platform::NowMicros();
  // The lines due before a planted fault reach the host before it strikes,
  // however late the host came: what a whole packet of them, or the rest of
  // the read, is sent first.
  uint64_t until = now;
  if (const uint64_t fault = device_.scan.FaultDue(); fault && fault <= now) {
    device_.scan.Update(fault - 1);
    const uint64_t have = device_.scan.Available();
    if (have >= packet || have >= std::min(length, remaining_)) until = fault - 1;
  }
  device_.scan.Update(until);
  // A pipe that halted meanwhile sends nothing more.
  for (auto& e : device_.config.endpoints)
    if (e.type == usbp::EndpointType::Bulk && e.IsIn() && e.address == device_.bulkStall) return usbp::kStall;
  uint32_t want = std::min(length, remaining_);
  bool silent = false;
  if (budget_ >= 0 && int64_t(want) > budget_) {
    want = uint32_t(budget_);
    silent = true;
  }
  // Whole packets only, unless the data at hand ends the transfer or fills
  // the host's buffer.
  uint32_t take = uint32_t(std::min<uint64_t>(want, device_.scan.Available()));
  if (take < want && take < remaining_) take -= take % packet;
  const uint32_t got = uint32_t(device_.scan.Read(data, take));
  remaining_ -= got;
  if (budget_ >= 0) budget_ -= got;
  *transferred = got;
  if (remaining_ == 0) target_ = Target::None;
  if (got == length) return usbp::kSuccess;
  if (got == want && !silent) {
    // The announced transfer ends here: a short packet ends the host's read.
    if (remaining_ == 0 && got % packet != 0) return usbp::kSuccess;
    if (remaining_ == 0) {
      *sleepUntil = deadline;
      return usbp::kTimeout;
    }
  }
  const uint64_t next = silent ? 0 : device_.scan.NextDue();
  if (next && next <= deadline) {
    const uint64_t need = std::min<uint64_t>(length - got, remaining_);
    const uint64_t held = device_.scan.Available();
    const uint64_t last = std::max(device_.scan.DueFor(need > held ? need - held : 1), next);
    *sleepUntil = std::max(std::min(last, deadline), now);
    *again = true;
    return usbp::kSuccess;
  }
  *sleepUntil = deadline;
  return usbp::kTimeout;
}

int BulkEngine::Transfer(bool in, uint8_t* data, uint32_t length, uint32_t* transferred, unsigned timeoutMs,
                         unsigned* waitMs, uint64_t deadline, uint64_t* sleepUntil, bool* again) {
  *transferred = 0;
  *waitMs = 0;
  const bool active = target_ != Target::None &&
                      in == (target_ == Target::MemoryRead || target_ == Target::SramRead ||
                             target_ == Target::RegisterRead || target_ == Target::BusRead ||
                             target_ == Target::ImageRead);
  // A pipe with nothing announced in its direction NAKs until the host gives up.
  if (!active || length == 0) {
    if (length == 0) return usbp::kSuccess;
    *waitMs = timeoutMs;
    return usbp::kTimeout;
  }
  uint32_t packet = 64;
  for (auto& e : device_.config.endpoints)
    if (e.type == usbp::EndpointType::Bulk && e.IsIn() == in) packet = e.maxPacketSize;

  if (in && target_ == Target::ImageRead && !(length % packet != 0 && remaining_ > length))
    return ImageTransfer(data, length, transferred, deadline, sleepUntil, again);

  uint32_t n = std::min(length, remaining_);
  bool silent = false;
  if (budget_ >= 0 && int64_t(n) > budget_) {
    n = uint32_t(budget_);
    silent = true;
  }

  if (in) {
    // A host buffer that ends inside a packet while the device has more: the
    // packet does not fit.
    if (!silent && length % packet != 0 && remaining_ > length) {
      uint32_t fits = length - length % packet;
      uint32_t consumed = std::min(remaining_, fits + packet);
      Fill(data, fits);
      std::vector<uint8_t> lost(consumed - fits);
      Fill(lost.data(), uint32_t(lost.size()));
      remaining_ -= consumed;
      *transferred = fits;
      if (budget_ >= 0) budget_ -= consumed;
      return usbp::kOverflow;
    }
    Fill(data, n);
    remaining_ -= n;
    if (budget_ >= 0) budget_ -= n;
    *transferred = n;
    if (remaining_ == 0 && target_ != Target::None) target_ = Target::None;
    if (n == length) return usbp::kSuccess;
    // A short packet ends the transfer; at a packet boundary the device sends
    // no zero-length packet and the host waits.
    if (!silent && n % packet != 0) return usbp::kSuccess;
    *waitMs = timeoutMs;
    return usbp::kTimeout;
  }

  // OUT: the device takes exactly what was announced and drops the padding
  // of the last packet.
  Memories& m = device_.memory;
  switch (target_) {
    case Target::MemoryWrite:
      m.dram.Write(m.dramPointer, data, n);
      m.dramPointer += n;
      break;
    case Target::SramWrite:
      m.sram.Write(m.sramPointer, data, n);
      m.sramPointer = uint16_t(m.sramPointer + n);
      break;
    case Target::RegisterPairs:
      out_.insert(out_.end(), data, data + n);
      for (size_t i = 0; i + 1 < out_.size(); i += 2) device_.controller.WriteRegister(out_[i], out_[i + 1]);
      out_.erase(out_.begin(), out_.begin() + (out_.size() & ~size_t(1)));
      break;
    case Target::BusWrite:
      if (TakenWhole(busAddress_)) {
        out_.insert(out_.end(), data, data + n);
      } else {
        m.dram.Write(busAddress_, data, n);
        busAddress_ += n;
      }
      break;
    default: break;
  }
  remaining_ -= n;
  if (budget_ >= 0) budget_ -= n;
  if (remaining_ == 0) {
    Commit();
    // The controller stays busy while it stores what came.
    busyUntil_ = platform::NowMicros() + 1000 + announced_;
    target_ = Target::None;
  }
  const uint32_t excess = length - n;
  if (!silent && (excess == 0 || (remaining_ == 0 && excess < packet))) {
    *transferred = length;
    return usbp::kSuccess;
  }
  *transferred = n;
  *waitMs = timeoutMs;
  return usbp::kTimeout;
}

}  // namespace vscan
