// Vendor requests on the control pipe and what is built on them: the
// controller's registers one by one, in runs and as the whole shadow, their
// bits, and the front end's registers.
#include <cstring>
#include <vector>

#include "CIOUSB.h"
#include "CIOUSBShared.h"
#include "Clock.h"
#include "ConsoleDebugging.h"

using namespace iokit;
using namespace ciousb;

namespace {
constexpr int kMaxReportedFailures = 5;
// A vendor request gets the time of a pipe transfer: a device that answers
// takes milliseconds, one that does not is given up after this.
constexpr unsigned kControlTimeoutMs = 3000;
}  // namespace

bool CIOUSB::VendorRequest(bool in, unsigned short wValue, unsigned int length, unsigned char* data,
                           unsigned int wIndex) {
  if (!m_pDev) return false;
  std::vector<unsigned char> buffer(length & 0xFFFF);
  if (!in && !buffer.empty()) std::memcpy(buffer.data(), data, buffer.size());
  IOUSBDevRequest request;
  request.bmRequestType = in ? 0xC0 : 0x40;
  request.bRequest = 0xA0;
  request.wValue = wValue;
  request.wIndex = uint16_t(wIndex);
  request.wLength = uint16_t(length);
  request.pData = buffer.empty() ? nullptr : buffer.data();
  const IOReturn r = m_pDev->DeviceRequestTO(&request, kControlTimeoutMs, kControlTimeoutMs);
  Gone(r);
  if (r != kIOReturnSuccess || request.wLenDone != request.wLength) return false;
  // An IN request hands its data over only when all of it arrived.
  if (in && !buffer.empty()) std::memcpy(data, buffer.data(), buffer.size());
  return true;
}

void CIOUSB::Gone(IOReturn r, bool imageRead) {
  if (r == kIOReturnNoDevice) m_bGone = true;
  if (r == kIOReturnTimeout && !imageRead && !m_bHung.exchange(true)) LogPrint("The scanner does not answer\n");
}

// A device that is gone or hung is not asked again: retries and waits end at
// once. A time-out is therefore never retried.
bool CIOUSB::ControlWrite(unsigned short wValue, unsigned int length, unsigned char* data, unsigned int wIndex) {
  for (int failures = 0;; ++failures) {
    if (DeviceGone()) return false;
    platform::usleep(5000);
    if (VendorRequest(false, wValue, length, data, wIndex)) return true;
    if (failures >= kMaxReportedFailures || DeviceGone()) return false;
    LogPrint("Control Write fail! = %d\n", failures);
    platform::usleep(15000);
  }
}

bool CIOUSB::ControlRead(unsigned short wValue, unsigned int length, unsigned char* data, unsigned int wIndex) {
  for (int failures = 0;; ++failures) {
    if (DeviceGone()) return false;
    platform::usleep(5000);
    if (VendorRequest(true, wValue, length, data, wIndex)) return true;
    if (failures >= kMaxReportedFailures || DeviceGone()) return false;
    LogPrint("ControlRead fail = %d!\n", failures);
    platform::usleep(15000);
  }
}

bool CIOUSB::SetRegAddr(unsigned char r) { return ControlWrite(REQ_REG_ADDR, 1, &r, 0); }

bool CIOUSB::WriteUsbReg(unsigned char reg, unsigned char& value) { return ControlWrite(0x8C, 1, &value, reg); }

bool CIOUSB::MyWriteReg(unsigned char r, unsigned char value) {
  if (!m_pDev || DeviceGone()) return false;
  unsigned char pair[2] = {r, value};
  IOUSBDevRequest request;
  request.bmRequestType = 0x40;
  request.bRequest = 0xA0;
  request.wValue = REQ_REG_ADDR;
  request.wIndex = 0;
  request.wLength = 2;
  request.pData = pair;
  const IOReturn result = m_pDev->DeviceRequestTO(&request, kControlTimeoutMs, kControlTimeoutMs);
  Gone(result);
  return result == kIOReturnSuccess;
}

// ---------------------------------------------------------------------------
// Controller registers

bool CIOUSB::WriteReg(unsigned char r, unsigned char value) {
  bool ok;
  if (Bcd() >= 0x200) {
    unsigned char pair[2] = {r, value};
    ok = ControlWrite(REQ_REG_ADDR, 2, pair, 0);
  } else {
    ok = ControlWrite(REQ_REG_ADDR, 1, &r, 0) && ControlWrite(REQ_REG_WRITE, 1, &value, 0);
  }
  if (r < MAXREGS) m_reg[r] = value;
  ClearLink(r, false);
  return ok;
}

bool CIOUSB::WriteReg(unsigned char r, unsigned short value) {
  unsigned char pairs[4] = {r, static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(r + 1),
                            static_cast<unsigned char>(value)};
  return WriteRegs(0xFF, pairs, 4, true);
}

bool CIOUSB::WriteReg(unsigned char r, unsigned int value) {
  unsigned char pairs[6] = {r, static_cast<unsigned char>(value >> 16),
                            static_cast<unsigned char>(r + 1), static_cast<unsigned char>(value >> 8),
                            static_cast<unsigned char>(r + 2), static_cast<unsigned char>(value)};
  return WriteRegs(0xFF, pairs, 6, true);
}

bool CIOUSB::WriteRegs(unsigned char r, unsigned char* data, unsigned int n, bool update) {
  // At most every register once: a longer list is a caller's mistake.
  if (n > (r == 0xFF ? 2u * MAXREGS : unsigned(MAXREGS))) return false;
  std::vector<unsigned char> pairs;
  if (r == 0xFF) {
    pairs.assign(data, data + n);
  } else {
    pairs.reserve(2 * n);
    for (unsigned i = 0; i < n; ++i) {
      pairs.push_back(static_cast<unsigned char>(r + i));
      pairs.push_back(data[i]);
    }
  }
  unsigned bytes = unsigned(pairs.size());

  bool ok = true;
  if (Bcd() >= 0x200) {
    for (unsigned off = 0; off < bytes && ok; off += 64) {
      unsigned chunk = bytes - off < 64 ? bytes - off : 64;
      ok = ControlWrite(REQ_REG_ADDR, chunk, pairs.data() + off, 0);
    }
  } else {
    ok = SetBulkMode(1, 0x11, bytes) && BulkWrite(pairs.data(), bytes);
  }

  if (update) {
    for (unsigned i = 0; i + 1 < bytes; i += 2) {
      unsigned char reg = pairs[i];
      if (reg >= MAXREGS) continue;  // register 255 does not exist
      m_reg[reg] = pairs[i + 1];
      ClearLink(reg, false);
    }
  }
  return ok;
}

bool CIOUSB::WriteAllReg() {
  unsigned char pairs[2 * MAXREGS];
  unsigned int len = sizeof pairs;
  GetAddrData(pairs, len, false);
  bool ok = true;
  if (len > 0) ok = WriteRegs(0xFF, pairs, len, false);
  ClearAllLink(false);
  DumpAllRegistersToConsole();
  return ok;
}

bool CIOUSB::ReadReg(unsigned char r, unsigned char* value) {
  if (Bcd() >= 0x600) {
    unsigned char buf[2] = {0, 0};
    if (!ControlRead(REQ_STATUS, 2, buf, unsigned(r) * 256 + 0x22)) return false;
    if (buf[1] != 0x55) return false;
    *value = buf[0];
    return true;
  }
  return SetRegAddr(r) && ControlRead(REQ_REG_READ, 1, value, 0);
}

bool CIOUSB::ReadRegs(unsigned char r, unsigned char* buf, unsigned int n) {
  for (unsigned i = 0; i < n; ++i)
    if (!ReadReg(static_cast<unsigned char>(r + i), buf + i)) return false;
  return true;
}

bool CIOUSB::ReadReg(unsigned char r, unsigned short* value) {
  unsigned char b[2];
  if (!ReadRegs(r, b, 2)) return false;
  *value = static_cast<unsigned short>(b[0] * 256 + b[1]);
  return true;
}

bool CIOUSB::ReadReg(unsigned char r, unsigned int* value) {
  unsigned char b[3];
  if (!ReadRegs(r, b, 3)) return false;
  *value = unsigned(b[0]) * 65536 + unsigned(b[1]) * 256 + b[2];
  return true;
}

int CIOUSB::ReadRegBit(unsigned char r, unsigned char bit) {
  unsigned char b = 0;
  ReadRegs(r, &b, 1);
  return bit < 8 ? (b >> bit) & 1 : 0;
}

// A read-modify-write of one register on the device. When the read fails
// nothing is written: the byte's other bits are unknown.
bool CIOUSB::WriteRegBit(unsigned char r, unsigned char shift, unsigned char width, unsigned char value) {
  if (shift >= 8 || width == 0) return false;
  unsigned char b = 0;
  if (!ReadRegs(r, &b, 1)) return false;
  unsigned mask = (width >= 8 ? 0xFFu : (1u << width) - 1u) << shift;
  b = static_cast<unsigned char>((b & ~mask) | (unsigned(value) << shift));
  return WriteReg(r, b);
}

// ---------------------------------------------------------------------------
// Front-end registers

bool CIOUSB::WriteAfe(unsigned char a, unsigned short word) {
  unsigned char record[6] = {0x51, a, 0x3A, static_cast<unsigned char>(word >> 8), 0x3B,
                             static_cast<unsigned char>(word)};
  bool ok = WriteRegs(0xFF, record, 6, false);
  ClearLink(a, true);
  return ok;
}

bool CIOUSB::WriteAllAfe() {
  unsigned char records[6 * MAXAFEREGS];
  unsigned int len = sizeof records;
  GetAddrData(records, len, true);
  bool ok = true;
  for (unsigned off = 0; off < len && ok; off += 6) ok = WriteRegs(0xFF, records + off, 6, false);
  ClearAllLink(true);
  return ok;
}

// Nothing is read back when the selection failed; below 0x600 the word is
// then left as it was.
bool CIOUSB::ReadAfe(unsigned char a, unsigned short* word) {
  bool ok = WriteReg(static_cast<unsigned char>(0x51), a);
  if (Bcd() >= 0x600) {
    unsigned char hi = 0, lo = 0;
    ok = ok && ReadReg(0x46, &hi) && ReadReg(0x47, &lo);
    *word = ok ? static_cast<unsigned short>(((hi & 1) << 7) | (lo & 0x7F)) : 0;
    return ok;
  }
  return ok && ReadReg(0x46, word);
}

// Reads registers as a register bulk read. The reply must not take bytes
// carried over from an image read in progress, nor leave its own behind, so
// the carried bytes are set aside around it.
unsigned int CIOUSB::AdfReadRegs(unsigned char r, int n) {
  unsigned char reply[64] = {};
  unsigned char savedCarry[sizeof m_carry];
  const unsigned short savedCount = m_nCarry;
  std::memcpy(savedCarry, m_carry, savedCount);
  m_nCarry = 0;
  unsigned len = sizeof reply;
  SetRegAddr(r);
  SetRegBulk(64, false);
  BulkRead(reply, len);
  std::memcpy(m_carry, savedCarry, savedCount);
  m_nCarry = savedCount;
  if (n > 32) n = 32;
  unsigned int v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | reply[2 * i];
  return v;
}
