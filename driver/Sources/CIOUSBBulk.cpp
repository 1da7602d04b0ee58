// Bulk transfers on the two pipes with the carried-over bytes of a read, the
// bulk set-up requests, and the read and write transactions built on them.
#include <algorithm>
#include <bit>
#include <cstring>

#include "CIOUSB.h"
#include "CIOUSBShared.h"
#include "Clock.h"
#include "ConsoleDebugging.h"

using namespace iokit;
using namespace ciousb;

namespace {
constexpr unsigned kPipeTimeoutMs = 3000;
constexpr unsigned kWriteChunk = 0xFE00;

constexpr unsigned kApbFirst = 0x01000000;
constexpr unsigned kApbLast = 0x01000A7F;
}  // namespace

// The packet size of the IN pipe. Transaction residues are counted in it, not
// in a fixed 512: at full speed a read ended early then still cancels what the
// device holds, instead of leaving it to lead the next read.
unsigned CIOUSB::InPacket() const { return m_nInMaxPacket > 0 ? unsigned(m_nInMaxPacket) : 512u; }

namespace {
// A pipe transfer gets time enough for its length at full speed (about 1 MB/s).
unsigned PipeTimeoutMs(unsigned len) { return kPipeTimeoutMs + len / 1024; }
}  // namespace

bool CIOUSB::BulkWrite(void* buf, unsigned int& len) {
  if (!m_pIntf || DeviceGone()) return false;
  const unsigned packet = Hispeed() ? 512 : 64;
  const unsigned whole = len - len % packet;
  const unsigned tail = len - whole;
  auto* p = static_cast<unsigned char*>(buf);
  const unsigned timeoutMs = PipeTimeoutMs(len);
  if (whole > 0) {
    const IOReturn r = m_pIntf->WritePipeTO(m_nOutPipe, p, whole, timeoutMs, timeoutMs);
    Gone(r);
    if (r != kIOReturnSuccess) return false;
  }
  if (tail > 0) {
    unsigned char last[512] = {};
    std::memcpy(last, p + whole, tail);
    const IOReturn r = m_pIntf->WritePipeTO(m_nOutPipe, last, packet, timeoutMs, timeoutMs);
    Gone(r);
    if (r != kIOReturnSuccess) {
      CancelBulkWrite();
      return false;
    }
  }
  return true;
}

// Reads len bytes: carried-over bytes first, then whole packets, then one more
// packet whose surplus is carried to the next read. Every pipe read has a
// time-out, and a read counts only when all it asked for arrived; a read that
// fails leaves in len the bytes that did arrive, in order at buf.
bool CIOUSB::BulkRead(void* buf, unsigned int& len) {
  m_bReadTimedOut = false;
  if (!m_pIntf || DeviceGone()) {
    len = 0;
    return false;
  }
  const unsigned packet = InPacket();
  auto* dest = static_cast<unsigned char*>(buf);
  unsigned want = len;
  if (m_nCarry >= want) {
    std::memcpy(dest, m_carry, want);
    std::memmove(m_carry, m_carry + want, m_nCarry - want);
    m_nCarry = static_cast<unsigned short>(m_nCarry - want);
    return true;
  }
  const unsigned carried = m_nCarry;
  if (m_nCarry > 0) {
    std::memcpy(dest, m_carry, m_nCarry);
    dest += m_nCarry;
    want -= m_nCarry;
    m_nCarry = 0;
  }
  const unsigned tail = want % packet;
  const unsigned whole = want - tail;
  uint32_t got = whole;
  const unsigned timeoutMs = PipeTimeoutMs(want);
  // A read cut short by an abort from another thread is no device error.
  // An image read begun as the reads are cut ends at once, sending nothing;
  // one the cut finds under way is aborted, also when its pipe read has not
  // been submitted yet (the abort stays pending at the pipe).
  auto readPipe = [&](void* into, uint32_t* size) {
    if (!m_bImageRead) return m_pIntf->ReadPipeTO(m_nInPipe, into, size, timeoutMs, timeoutMs);
    {
      const std::lock_guard<std::mutex> g(m_cutMutex);
      if (m_bImageReadsCut) {
        *size = 0;
        return IOReturn(kIOReturnAborted);
      }
      m_bImageInFlight = true;
    }
    if (s_beforeImageRead) s_beforeImageRead();
    const IOReturn r = m_pIntf->ReadPipeTO(m_nInPipe, into, size, timeoutMs, timeoutMs);
    const std::lock_guard<std::mutex> g(m_cutMutex);
    m_bImageInFlight = false;
    m_pIntf->ClearPendingAbort(m_nInPipe);
    return r;
  };
  auto wanting = [](IOReturn r) { return r == kIOReturnTimeout || r == kIOReturnAborted; };
  if (whole > 0) {
    const IOReturn r = readPipe(dest, &got);
    Gone(r, m_bImageRead);
    if (r != kIOReturnSuccess || got != whole) {
      // What did not come reads as zeros.
      if (got < whole) std::memset(dest + got, 0, whole - got);
      m_bReadTimedOut = wanting(r);
      len = carried + std::min<unsigned>(got, whole);
      return false;
    }
  }
  if (tail > 0) {
    uint32_t received = packet;
    IOReturn r = readPipe(m_carry, &received);
    Gone(r, m_bImageRead);
    if (r != kIOReturnSuccess || received < tail) {
      // A short last packet: hand over what came and fail.
      const unsigned part = received < tail ? received : 0;
      if (part > 0) std::memcpy(dest + whole, m_carry, part);
      m_nCarry = 0;
      m_bReadTimedOut = wanting(r);
      len = carried + whole + part;
      return false;
    }
    m_bShortPacket = received < packet;
    std::memcpy(dest + whole, m_carry, tail);
    std::memmove(m_carry, m_carry + tail, received - tail);
    m_nCarry = static_cast<unsigned short>(received - tail);
  }
  return true;
}

void (*CIOUSB::s_beforeImageRead)() = nullptr;

// Only an image read under way is aborted: register and feeder-status reads
// through the same pipe go on.
bool CIOUSB::CutImageReads() {
  const std::lock_guard<std::mutex> g(m_cutMutex);
  m_bImageReadsCut = true;
  if (!m_bImageInFlight) return false;
  m_pIntf->AbortPipePending(m_nInPipe);
  return true;
}

bool CIOUSB::CancelBulkWrite() { return m_pIntf && m_pIntf->AbortPipe(m_nOutPipe) == kIOReturnSuccess; }

bool CIOUSB::CancelBulk() {
  unsigned char zero = 0;
  return ControlWrite(REQ_END_TRANSFER, 1, &zero, 0);
}

bool CIOUSB::SetupBulkLength(unsigned int address, unsigned int length, unsigned char direction) {
  m_bShortPacket = false;
  unsigned char header[8];
  PutLE32(header, address);
  PutLE32(header + 4, length);
  return ControlWrite(REQ_BULK_SETUP, 8, header, direction);
}

bool CIOUSB::SetupBulkLength1(unsigned int address, unsigned int length, unsigned char direction) {
  return SetupBulkLength(address, length, direction);
}

bool CIOUSB::SetBulkMode(unsigned char direction, unsigned char value, unsigned int length) {
  m_bShortPacket = false;
  unsigned char mode = 0;
  if (Bcd() >= 0x400) {
    if (direction == 0) {
      const int* epp = EppMode();
      bool hs = IsHispeed();
      int fromSetting = hs ? epp[0] : epp[2];
      unsigned char delay = 2;
      if (fromSetting != 0) {
        mode = static_cast<unsigned char>(fromSetting);
        delay = static_cast<unsigned char>(hs ? epp[1] : epp[3]);
      } else {
        mode = 0x82;
      }
      WriteUsbReg(15, delay);
    }
  } else if (Bcd() >= 0x200) {
    mode = 0x82;
  }
  return PortSetup(direction, value, mode, length);
}

bool CIOUSB::PortSetup(unsigned char direction, unsigned char value, unsigned char mode, unsigned int length) {
  unsigned char header[8] = {direction, value, mode, 0};
  PutLE32(header + 4, length);
  return ControlWrite(REQ_BULK_SETUP, 8, header, 0);
}

// The high-speed mode of the setting, else 0x82, whatever the release number.
bool CIOUSB::SetDataBulk(unsigned int length, bool write) {
  int m = EppMode()[0];
  return PortSetup(write ? 1 : 0, 0, static_cast<unsigned char>(m != 0 ? m : 0x82), length);
}

bool CIOUSB::SetRegBulk(unsigned int length, bool write) {
  int m = EppMode()[0];
  return PortSetup(write ? 1 : 0, 0x11, static_cast<unsigned char>(m != 0 ? m : 0x82), length);
}

bool CIOUSB::WriteBulkData(unsigned int address, unsigned char* data, unsigned int& length) {
  return SetupBulkLength(address, length, 1) && BulkWrite(data, length);
}

bool CIOUSB::ReadBulkData(unsigned int address, unsigned char* data, unsigned int& length) {
  if (address >= kApbFirst && address <= kApbLast) {
    if (length < 2) return false;
    for (unsigned i = 0; i < length / 2; ++i) {
      unsigned int value = 0;
      if (!APBWriteAddr(address + 2 * i) || !APBReadData(&value)) return false;
      data[2 * i] = static_cast<unsigned char>(value);
      data[2 * i + 1] = static_cast<unsigned char>(value >> 8);
    }
    return true;
  }
  return SetupBulkLength(address, length, 0) && BulkRead(data, length);
}

// ---------------------------------------------------------------------------
// Transactions

bool CIOUSB::StartReadTransaction(unsigned int length, unsigned int address) {
  const unsigned packet = InPacket();
  m_nPending = length;
  m_nResidue = (packet - length % packet) % packet;
  m_nCarry = 0;
  m_bShortPacket = false;
  if (Bcd() >= 0x600) return SetupBulkLength(address, length, 0);
  return SetRegAddr(0x45) && SetBulkMode(0, 0, length);
}

bool CIOUSB::ReadRawData(void* buf, unsigned int& n) {
  if (n > m_nPending) n = m_nPending;
  if (n == 0) return true;
  if (m_bImageReadsCut) {
    n = 0;
    m_bReadTimedOut = true;
    return false;
  }
  m_bImageRead = true;
  const bool read = BulkRead(buf, n);
  m_bImageRead = false;
  if (!read) {
    LogPrint("ReadRawData is error !! \n");
    m_nPending -= std::min(n, m_nPending);
    return false;
  }
  m_nPending -= n;
  return true;
}

bool CIOUSB::ReadRawDataInt16Host(void* buf, unsigned int& n) {
  static_assert(std::endian::native == std::endian::little, "a big-endian host needs the word swaps");
  return ReadRawData(buf, n);
}

// Busy poll after a transfer: up to 256 reads while the controller reports busy.
bool CIOUSB::BusyPoll() {
  bool ok = true;
  for (int polls = 0; polls < 256; ++polls) {
    unsigned char status = 0x0C;
    ok = ControlRead(REQ_STATUS, 1, &status, 0x18);
    if (!ok || (status & 0x0C) == 0) break;
  }
  return ok;
}

bool CIOUSB::EndReadTransaction(int* cancelled) {
  if (cancelled) *cancelled = 0;
  if (Bcd() < 0x200) {
    bool ok = true;
    if (m_nPending > 0) ok = ControlWrite(REQ_USB_REG, 0, nullptr, 0);
    m_nCarry = 0;
    return ok;
  }
  const unsigned packet = InPacket();
  m_nResidue = (m_nPending + m_nResidue) % packet;
  if (m_nResidue != 0 && m_nPending < m_nResidue) m_nPending = 0;  // the rest came in the last, short packet
  m_nCarry = 0;
  bool ok = true;
  if (m_nPending > 0) {
    ok = CancelBulk();
    if (cancelled) *cancelled = 1;
  }
  // A transfer cut short (a page given up) does not wait for a controller
  // that may have stopped answering.
  if (ok && !m_bImageReadsCut) ok = BusyPoll();
  return ok;
}

// A transfer that ended in its short packet has nothing more to send.
bool CIOUSB::PatchReadTransaction() {
  unsigned n = (m_nPending + m_nResidue) % InPacket();
  if (n == 0 || m_bImageReadsCut || m_bShortPacket) return false;
  unsigned char drop[512];
  unsigned len = n;
  // The rest of the image stream: an image read.
  m_bImageRead = true;
  const bool read = BulkRead(drop, len);
  m_bImageRead = false;
  return read;
}

bool CIOUSB::ReadTransaction(void* buf, unsigned int& len, unsigned int address) {
  auto* p = static_cast<unsigned char*>(buf);
  unsigned done = 0;
  bool ok = true;
  while (ok && done < len) {
    unsigned n = len - done;
    ok = StartReadTransaction(n, address);
    if (!ok) break;
    platform::usleep(10000);
    ok = ReadRawData(p + done, n);
    if (!ok) break;
    platform::usleep(10000);
    ok = EndReadTransaction(nullptr);
    if (ok) done += n;
  }
  len = done;
  return ok;
}

bool CIOUSB::StartWriteTransaction(unsigned int length, unsigned int address) {
  m_nPending = length;
  m_nResidue = (64 - length % 64) % 64;
  if (Bcd() >= 0x600) return SetupBulkLength(address, length, 1);
  if (length > 0xFFFF) return false;
  return SetRegAddr(0x3C) && SetBulkMode(1, 0, length);
}

bool CIOUSB::StartWriteTransaction1(unsigned int length, unsigned int address) {
  return StartWriteTransaction(length, address);
}

bool CIOUSB::WriteRawData(void* buf, unsigned int& n) {
  if (n > m_nPending) n = m_nPending;
  if (n == 0) return true;
  platform::usleep(100000);
  return BulkWrite(buf, n);
}

bool CIOUSB::EndWriteTransaction() {
  if (Bcd() < 0x200) return m_nPending > 0 ? ControlWrite(REQ_USB_REG, 0, nullptr, 0) : true;
  m_nResidue = (m_nPending + m_nResidue) % 64;
  bool ok = true;
  if (m_nPending > 0) ok = CancelBulk();
  // A transfer cut short (a page given up) does not wait for a controller
  // that may have stopped answering.
  if (ok && !m_bImageReadsCut) ok = BusyPoll();
  return ok;
}

bool CIOUSB::WriteTransaction(void* buf, unsigned int& len, unsigned int address) {
  auto* p = static_cast<unsigned char*>(buf);
  unsigned done = 0;
  bool ok = true;
  while (ok && done < len) {
    unsigned chunk = len - done;
    if (Bcd() < 0x600 && chunk > kWriteChunk) chunk = kWriteChunk;
    ok = StartWriteTransaction(chunk, address);
    if (ok) ok = WriteRawData(p + done, chunk);
    EndWriteTransaction();
    if (ok) done += chunk;
  }
  len = done;
  return ok;
}

// The same transaction: its start operation is the same as well.
bool CIOUSB::WriteTransaction1(void* buf, unsigned int& len, unsigned int address) {
  return WriteTransaction(buf, len, address);
}
