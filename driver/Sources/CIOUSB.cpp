#include "CIOUSB.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Clock.h"
#include "ConsoleDebugging.h"
#include "DeviceIds.h"

using namespace iokit;

namespace {

constexpr unsigned short REQ_BULK_SETUP = 0x82;
constexpr unsigned short REQ_REG_ADDR = 0x83;
constexpr unsigned short REQ_REG_READ = 0x84;
constexpr unsigned short REQ_REG_WRITE = 0x85;
constexpr unsigned short REQ_STATUS = 0x8E;

constexpr int kMaxReportedFailures = 5;

// The leading decimal number of a string, as the platform's string-to-int
// conversion reads it: blanks, an optional sign, digits; 0 when there is none;
// clamped to the int range.
int StringIntValue(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  long long v = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    v = v * 10 + (s[i] - '0');
    if (v > INT_MAX) return negative ? INT_MIN : INT_MAX;
  }
  return int(negative ? -v : v);
}

}  // namespace

CIOUSB::CIOUSB()
    : m_notifyPort(nullptr),
      m_nPending(0),
      m_nResidue(0),
      m_nDevIndex(0),
      m_bHiSpeed(false),
      m_nSysClock(30),
      m_wVendor(0),
      m_wProduct(0),
      m_wBcdDevice(0),
      m_nSerial(0),
      m_wSerialIndex(0),
      m_masterPort(0),
      m_byInterrupt(0),
      m_pRegBuf(GetRegBuf()),
      m_pAfeBuf(GetAfeBuf()),
      m_nOutPipe(0),
      m_nInPipe(0),
      m_nInMaxPacket(0),
      m_nCarry(0),
      m_byButtonState(0),
      m_bButtonHeld(0),
      m_byButtonSaved(0),
      m_wSpiDiv(4),  // the values the SPI set-up would write
      m_wSpiCtrl(1),
      m_bGone(false) {
  std::memset(m_szSerial, 0, sizeof m_szSerial);
  std::memset(m_carry, 0, sizeof m_carry);
}

// The interface and device objects close themselves when released.
CIOUSB::~CIOUSB() {
  m_pIntf.reset();
  m_pDev.reset();
  IOObjectRelease(m_service);
  IOObjectRelease(m_iterator);
  m_cfProductName.reset();
  m_masterPort = 0;
}

// ---------------------------------------------------------------------------
// Device search and connection

bool CIOUSB::FindFirst(unsigned short& vid, unsigned short& pid, int& serial) {
  return FindDevice(vid, pid, serial, true);
}

bool CIOUSB::FindNext(unsigned short& vid, unsigned short& pid, int& serial) {
  return FindDevice(vid, pid, serial, false);
}

bool CIOUSB::FindDevice(unsigned short& vid, unsigned short& pid, int& serial, bool first) {
  if (first)
    m_nDevIndex = 0;
  else
    ++m_nDevIndex;

  if (first) {
    if (m_masterPort == 0) {
      if (IOMasterPort(0, &m_masterPort) != kIOReturnSuccess || m_masterPort == 0) {
        m_masterPort = 0;
        return false;
      }
    }
    std::optional<MatchingDictionary> matching = IOServiceMatching("IOUSBDevice");
    if (!matching) {
      m_masterPort = 0;
      return false;
    }
    matching->idVendor = kScannerVendorId;
    matching->idProduct = kScannerProductId;
    IOObjectRelease(m_iterator);  // a new search replaces the old one
    if (IOServiceGetMatchingServices(m_masterPort, *matching, &m_iterator) != kIOReturnSuccess) return false;
  }

  m_service = IOIteratorNext(m_iterator);
  if (!m_service) return false;

  m_cfProductName = IORegistryEntryString(m_service, "USB Product Name");
  std::optional<std::string> serialText = IORegistryEntryString(m_service, "USB Serial Number");
  m_nSerial = serialText ? StringIntValue(*serialText) : 0;

  // A device of the search that cannot be opened is not looked for elsewhere.
  m_bOpened = false;
  if (!OpenUsb(0, 0)) return false;

  vid = m_wVendor;
  pid = m_wProduct;
  serial = m_nSerial;
  return true;
}

namespace {
// How long a reopen looks for a replugged scanner, and how often.
constexpr uint32_t kReconnectTicks = 120;
constexpr unsigned kReconnectPollMs = 100;
}  // namespace

bool CIOUSB::OpenUsb(unsigned short, unsigned short) {
  if (OpenService()) return true;
  return m_bOpened && Reconnect(kReconnectTicks);
}

bool CIOUSB::FindAgain() {
  if (OpenService()) return true;
  return m_bOpened && Reconnect(0);
}

// A scanner that was unplugged and plugged in again is a new device with a
// new address: the old one never opens again. Search the bus by the ids of
// the device last opened, and its serial number when it had one, for a
// bounded time.
bool CIOUSB::Reconnect(uint32_t limit) {
  const uint32_t start = TickCount();
  for (;;) {
    MatchingDictionary matching;
    matching.className = "IOUSBDevice";
    matching.idVendor = m_wVendor;
    matching.idProduct = m_wProduct;
    io_iterator_t iterator;
    if (IOServiceGetMatchingServices(m_masterPort, matching, &iterator) == kIOReturnSuccess) {
      const io_service_t old = m_service;
      while (io_service_t service = IOIteratorNext(iterator)) {
        std::optional<std::string> serial = IORegistryEntryString(service, "USB Serial Number");
        if (m_openedSerial && serial != m_openedSerial) continue;
        m_service = service;
        if (OpenService()) {
          m_cfProductName = IORegistryEntryString(m_service, "USB Product Name");
          return true;
        }
        m_service = old;
      }
    }
    if (TickCount() - start >= limit) return false;
    platform::SleepMs(kReconnectPollMs);
  }
}

bool CIOUSB::OpenService() {
  if (!m_service) return false;

  // An earlier connection is given up before the current service is opened anew.
  m_pIntf.reset();
  m_pDev.reset();
  m_nInPipe = m_nOutPipe = 0;
  m_nCarry = 0;

  m_wVendor = uint16_t(IORegistryEntryNumber(m_service, "idVendor").value_or(0));
  m_wProduct = uint16_t(IORegistryEntryNumber(m_service, "idProduct").value_or(0));
  m_wBcdDevice = uint16_t(IORegistryEntryNumber(m_service, "bcdDevice").value_or(0));
  m_wSerialIndex = uint16_t(IORegistryEntryNumber(m_service, "iSerialNumber").value_or(0));

  std::unique_ptr<IOUSBDeviceInterface> dev = IOCreateDeviceInterface(m_service);
  if (!dev) return false;
  if (dev->USBDeviceOpen() != kIOReturnSuccess) return false;

  m_pDev = std::move(dev);
  if (configureDevice(m_pDev.get()) != 0 || getInterfaceNumber(0, m_pDev.get()) != 0 || findPipes() != 0) {
    m_pIntf.reset();
    m_pDev->USBDeviceClose();
    m_pDev.reset();
    return false;
  }

  m_pDev->GetDeviceVendor(&m_wVendor);
  m_pDev->GetDeviceProduct(&m_wProduct);
  m_pDev->GetDeviceReleaseNumber(&m_wBcdDevice);
  m_bGone = false;
  m_bOpened = true;
  m_openedSerial = IORegistryEntryString(m_service, "USB Serial Number");
  if (m_openedSerial && m_openedSerial->empty()) m_openedSerial.reset();
  return true;
}

int CIOUSB::configureDevice(IOUSBDeviceInterface* dev) {
  uint8_t count = 0;
  if (dev->GetNumberOfConfigurations(&count) != kIOReturnSuccess || count == 0) return -1;
  IOUSBConfigurationDescriptor config;
  if (dev->GetConfigurationDescriptorPtr(0, &config) != kIOReturnSuccess) return -1;
  if (dev->SetConfiguration(config.bConfigurationValue) != kIOReturnSuccess) return -1;
  return 0;
}

int CIOUSB::getInterfaceNumber(int, IOUSBDeviceInterface* dev) {
  IOUSBFindInterfaceRequest request;  // every field kIOUSBFindInterfaceDontCare
  io_iterator_t iterator;
  IOReturn r = dev->CreateInterfaceIterator(request, &iterator);
  if (r != kIOReturnSuccess) return r;
  io_service_t service = IOIteratorNext(iterator);
  if (!service) return -1;
  std::unique_ptr<IOUSBInterfaceInterface> intf = IOCreateInterfaceInterface(service);
  IOObjectRelease(service);
  if (!intf) return -1;
  m_pIntf = std::move(intf);
  uint8_t intfClass = 0, intfSubClass = 0;
  m_pIntf->GetInterfaceClass(&intfClass);
  return m_pIntf->GetInterfaceSubClass(&intfSubClass);
}

// Every failure closes and releases the interface, so that nothing is left
// for a later close to release twice.
int CIOUSB::findPipes() {
  m_nInPipe = 0;
  m_nOutPipe = 0;
  if (!m_pIntf) return -1;

  IOReturn r = m_pIntf->USBInterfaceOpen();
  if (r != kIOReturnSuccess) {
    m_pIntf.reset();
    return r;
  }
  uint8_t n = 0;
  if (m_pIntf->GetNumEndpoints(&n) != kIOReturnSuccess) {
    m_pIntf->USBInterfaceClose();
    m_pIntf.reset();
    return -1;
  }
  int inMaxPacket = 0;
  for (uint8_t p = 0; p < n; ++p) {
    uint8_t direction = 0, number = 0, type = 0, interval = 0;
    uint16_t maxPacket = 0;
    if (m_pIntf->GetPipeProperties(p, &direction, &number, &type, &maxPacket, &interval) != kIOReturnSuccess) {
      m_nInPipe = m_nOutPipe = 0;
      m_pIntf->USBInterfaceClose();
      m_pIntf.reset();
      return -1;
    }
    if (direction == kUSBOut) {
      m_nOutPipe = p;
    } else if (direction == kUSBIn) {
      m_nInPipe = p;
      inMaxPacket = maxPacket;
    }
  }
  // The carried-over bytes of a bulk read live in a 512-byte buffer: a larger
  // IN packet cannot be served.
  if (m_nInPipe != 0 && m_nOutPipe != 0 && inMaxPacket > 0 && inMaxPacket <= int(sizeof m_carry)) {
    m_nInMaxPacket = inMaxPacket;
    return 0;
  }
  m_nInPipe = m_nOutPipe = 0;
  m_pIntf->USBInterfaceClose();
  m_pIntf.reset();
  return -2;
}

bool CIOUSB::CloseUsb() {
  bool hiSpeed = false;
  if (m_pIntf) {
    hiSpeed = IsHispeed();
    m_pIntf->USBInterfaceClose();
    m_pIntf.reset();
  }
  if (m_pDev) {
    m_pDev->ResetDevice();
    if (hiSpeed)
      m_pDev->USBDeviceClose();
    else
      m_pDev->USBDeviceReEnumerate(0);
    m_pDev.reset();
  }
  m_nInPipe = m_nOutPipe = 0;
  m_nCarry = 0;
  return true;
}

bool CIOUSB::IsHispeed() {
  if (Bcd() < 0x200) {
    m_bHiSpeed = false;
    return false;
  }
  unsigned char status = 0;
  ControlRead(REQ_STATUS, 1, &status, 0);  // a failed read leaves 0: high speed
  m_bHiSpeed = (status & 0x08) == 0;
  return m_bHiSpeed;
}

char* CIOUSB::DeviceName() {
  if (!m_cfProductName) return nullptr;
  m_szProductName = *m_cfProductName;
  return m_szProductName.data();
}

// Reads the serial-number string of the current device. The search stays
// where it is, so the open device remains the current one and can be
// reopened after it comes back.
bool CIOUSB::GetSerialNumberString() {
  if (!m_service) return false;
  IORegistryEntryNumber(m_service, "iSerialNumber");
  std::optional<std::string> serial = IORegistryEntryString(m_service, "USB Serial Number");
  if (serial && !serial->empty()) {
    std::memset(m_szSerial, 0, sizeof m_szSerial);
    std::strncpy(m_szSerial, serial->c_str(), sizeof m_szSerial - 1);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Vendor requests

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
  const IOReturn r = m_pDev->DeviceRequest(&request);
  Gone(r);
  if (r != kIOReturnSuccess || request.wLenDone != request.wLength) return false;
  // An IN request hands its data over only when all of it arrived.
  if (in && !buffer.empty()) std::memcpy(data, buffer.data(), buffer.size());
  return true;
}

void CIOUSB::Gone(IOReturn r) {
  if (r == kIOReturnNoDevice) m_bGone = true;
}

// A device that is gone is not asked again: retries and waits end at once.
bool CIOUSB::ControlWrite(unsigned short wValue, unsigned int length, unsigned char* data, unsigned int wIndex) {
  for (int failures = 0;; ++failures) {
    if (m_bGone) return false;
    platform::usleep(5000);
    if (VendorRequest(false, wValue, length, data, wIndex)) return true;
    if (failures >= kMaxReportedFailures || m_bGone) return false;
    LogPrint("Control Write fail! = %d\n", failures);
    platform::usleep(15000);
  }
}

bool CIOUSB::ControlRead(unsigned short wValue, unsigned int length, unsigned char* data, unsigned int wIndex) {
  for (int failures = 0;; ++failures) {
    if (m_bGone) return false;
    platform::usleep(5000);
    if (VendorRequest(true, wValue, length, data, wIndex)) return true;
    if (failures >= kMaxReportedFailures || m_bGone) return false;
    LogPrint("ControlRead fail = %d!\n", failures);
    platform::usleep(15000);
  }
}

bool CIOUSB::SetRegAddr(unsigned char r) { return ControlWrite(REQ_REG_ADDR, 1, &r, 0); }

bool CIOUSB::WriteUsbReg(unsigned char reg, unsigned char& value) { return ControlWrite(0x8C, 1, &value, reg); }

bool CIOUSB::MyWriteReg(unsigned char r, unsigned char value) {
  if (!m_pDev) return false;
  unsigned char pair[2] = {r, value};
  IOUSBDevRequest request;
  request.bmRequestType = 0x40;
  request.bRequest = 0xA0;
  request.wValue = REQ_REG_ADDR;
  request.wIndex = 0;
  request.wLength = 2;
  request.pData = pair;
  const IOReturn result = m_pDev->DeviceRequest(&request);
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

// ---------------------------------------------------------------------------
// Bulk transfers

namespace {
constexpr unsigned short REQ_BUS_READ = 0x8A;
constexpr unsigned short REQ_BUS_WRITE = 0x8B;
constexpr unsigned short REQ_USB_REG = 0x8C;
constexpr unsigned short REQ_END_TRANSFER = 0x8D;

constexpr unsigned kPipeTimeoutMs = 3000;
constexpr unsigned kMaxControlChunk = 64;
constexpr unsigned kWriteChunk = 0xFE00;

constexpr unsigned kApbFirst = 0x01000000;
constexpr unsigned kApbLast = 0x01000A7F;

void PutLE32(unsigned char* p, unsigned int v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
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
  if (!m_pIntf || m_bGone) return false;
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
// time-out, and a read counts only when all it asked for arrived.
bool CIOUSB::BulkRead(void* buf, unsigned int& len) {
  if (!m_pIntf || m_bGone) return false;
  const unsigned packet = InPacket();
  auto* dest = static_cast<unsigned char*>(buf);
  unsigned want = len;
  if (m_nCarry >= want) {
    std::memcpy(dest, m_carry, want);
    std::memmove(m_carry, m_carry + want, m_nCarry - want);
    m_nCarry = static_cast<unsigned short>(m_nCarry - want);
    return true;
  }
  if (m_nCarry > 0) {
    std::memcpy(dest, m_carry, m_nCarry);
    dest += m_nCarry;
    want -= m_nCarry;
    m_nCarry = 0;
  }
  const unsigned tail = want % packet;
  const unsigned whole = want - tail;
  std::memset(dest, 0, whole);
  uint32_t got = whole;
  const unsigned timeoutMs = PipeTimeoutMs(want);
  if (whole > 0) {
    const IOReturn r = m_pIntf->ReadPipeTO(m_nInPipe, dest, &got, timeoutMs, timeoutMs);
    Gone(r);
    if (r != kIOReturnSuccess || got != whole) return false;
  }
  if (tail > 0) {
    uint32_t received = packet;
    IOReturn r = m_pIntf->ReadPipeTO(m_nInPipe, m_carry, &received, timeoutMs, timeoutMs);
    Gone(r);
    if (r != kIOReturnSuccess || received < tail) {
      // A short last packet: hand over what came and fail.
      if (received > 0 && received < tail) std::memcpy(dest + whole, m_carry, received);
      m_nCarry = 0;
      return false;
    }
    std::memcpy(dest + whole, m_carry, tail);
    std::memmove(m_carry, m_carry + tail, received - tail);
    m_nCarry = static_cast<unsigned short>(received - tail);
  }
  return true;
}

bool CIOUSB::CancelBulkWrite() { return m_pIntf && m_pIntf->AbortPipe(m_nOutPipe) == kIOReturnSuccess; }

bool CIOUSB::CancelBulk() {
  unsigned char zero = 0;
  return ControlWrite(REQ_END_TRANSFER, 1, &zero, 0);
}

bool CIOUSB::SetupBulkLength(unsigned int address, unsigned int length, unsigned char direction) {
  unsigned char header[8];
  PutLE32(header, address);
  PutLE32(header + 4, length);
  return ControlWrite(REQ_BULK_SETUP, 8, header, direction);
}

bool CIOUSB::SetupBulkLength1(unsigned int address, unsigned int length, unsigned char direction) {
  return SetupBulkLength(address, length, direction);
}

bool CIOUSB::SetBulkMode(unsigned char direction, unsigned char value, unsigned int length) {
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
  if (Bcd() >= 0x600) return SetupBulkLength(address, length, 0);
  return SetRegAddr(0x45) && SetBulkMode(0, 0, length);
}

bool CIOUSB::ReadRawData(void* buf, unsigned int& n) {
  if (n > m_nPending) n = m_nPending;
  if (n == 0) return true;
  if (!BulkRead(buf, n)) {
    LogPrint("ReadRawData is error !! \n");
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
  if (ok) ok = BusyPoll();
  return ok;
}

bool CIOUSB::PatchReadTransaction() {
  unsigned n = (m_nPending + m_nResidue) % InPacket();
  if (n == 0) return false;
  unsigned char drop[512];
  unsigned len = n;
  return BulkRead(drop, len);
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
  if (ok) ok = BusyPoll();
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

// ---------------------------------------------------------------------------
// Controller memory

bool CIOUSB::ReadData(unsigned int address, void* buf, unsigned int& len) {
  if (Bcd() >= 0x600) return ReadTransaction(buf, len, address);
  bool ok = Bcd() >= 0x400 ? WriteReg(0x29, static_cast<unsigned int>(address))
                           : WriteReg(0x2A, static_cast<unsigned short>(address));
  return ok && ReadTransaction(buf, len, address);
}

bool CIOUSB::WriteData(unsigned int address, void* buf, unsigned int& len) {
  if (Bcd() >= 0x600) return WriteTransaction(buf, len, address);
  bool ok = Bcd() >= 0x400 ? WriteReg(0x29, static_cast<unsigned int>(address))
                           : WriteReg(0x2A, static_cast<unsigned short>(address));
  return ok && WriteTransaction(buf, len, address);
}

bool CIOUSB::WriteData1(unsigned int address, void* buf, unsigned int& len) { return WriteData(address, buf, len); }

// Host order to little-endian and back: nothing to do on a little-endian host.
bool CIOUSB::WriteDataInt16Host(unsigned int address, void* buf, unsigned int& len) {
  static_assert(std::endian::native == std::endian::little, "a big-endian host needs the word swaps");
  return WriteData(address, buf, len);
}

bool CIOUSB::WriteDataInt32Host(unsigned int address, void* buf, unsigned int& len) {
  static_assert(std::endian::native == std::endian::little, "a big-endian host needs the word swaps");
  return WriteData(address, buf, len);
}

void CIOUSB::SwapUInt16inUInt32(unsigned int* words, unsigned int count) {
  for (unsigned i = 0; i < count; ++i) words[i] = (words[i] << 16) | (words[i] >> 16);
}

namespace {
// The same on a buffer of any alignment.
void SwapHalves(void* buf, unsigned count) {
  auto* p = static_cast<unsigned char*>(buf);
  for (unsigned i = 0; i < count; ++i) {
    unsigned int w;
    std::memcpy(&w, p + 4 * i, 4);
    CIOUSB::SwapUInt16inUInt32(&w, 1);
    std::memcpy(p + 4 * i, &w, 4);
  }
}
}  // namespace

// The halves are swapped back over the words that were swapped, whatever
// length the write handed back.
bool CIOUSB::WriteDataInt16swap16BitIn32Host(unsigned int address, void* buf, unsigned int& len) {
  const unsigned words = len / 4;
  SwapHalves(buf, words);
  bool ok = WriteDataInt16Host(address, buf, len);
  SwapHalves(buf, words);
  return ok;
}


bool CIOUSB::WriteSramData(unsigned short address, void* buf, unsigned int& len) {
  if (Bcd() >= 0x600) {
    m_nPending = len;
    return SetupBulkLength(address, len, 1) && WriteRawData(buf, len);
  }
  if (Bcd() < 0x300) return true;
  DumpSramData(address, static_cast<unsigned char*>(buf), len);
  m_nPending = len;
  bool ok = WriteReg(0x5B, address) && SetRegAddr(0x28) && SetBulkMode(1, 0, len) && WriteRawData(buf, len);
  EndWriteTransaction();
  return ok;
}

bool CIOUSB::WriteSramDataInt16Host(unsigned short address, void* buf, unsigned int& len) {
  static_assert(std::endian::native == std::endian::little, "a big-endian host needs the word swaps");
  return WriteSramData(address, buf, len);
}

bool CIOUSB::ReadSramData(unsigned short address, void* buf, unsigned int& len) {
  if (Bcd() < 0x300) return true;
  // A read transaction of its own: nothing of an earlier one is carried in.
  const unsigned packet = InPacket();
  m_nPending = len;
  m_nResidue = (packet - len % packet) % packet;
  m_nCarry = 0;
  if (Bcd() >= 0x600) return SetupBulkLength(address, len, 0) && ReadRawData(buf, len);
  return WriteReg(0x5B, address) && SetRegAddr(0x4E) && SetBulkMode(0, 0, len) && ReadRawData(buf, len) &&
         EndReadTransaction(nullptr);
}

// Slave memory through control requests: the transfer address, then the data
// in pieces of at most 64 bytes. Nothing is sent to a wrong address: a failed
// address request fails the transfer.
bool CIOUSB::Slave_WriteBulkData(unsigned int address, unsigned char* data, unsigned int length) {
  unsigned char a[4];
  PutLE32(a, address);
  if (!ControlWrite(REQ_BUS_WRITE, 4, a, 11)) return false;
  unsigned off = 0;
  while (length - off > kMaxControlChunk) {
    if (!ControlWrite(REQ_BUS_WRITE, kMaxControlChunk, data + off, 12)) return false;
    off += kMaxControlChunk;
  }
  return ControlWrite(REQ_BUS_WRITE, length - off, data + off, 12);
}

bool CIOUSB::Slave_ReadBulkData(unsigned int address, unsigned char* data, unsigned int length) {
  unsigned char a[4];
  PutLE32(a, address);
  if (!ControlWrite(REQ_BUS_WRITE, 4, a, 11)) return false;
  unsigned off = 0;
  while (length - off > kMaxControlChunk) {
    if (!ControlRead(REQ_BUS_READ, kMaxControlChunk, data + off, 12)) return false;
    off += kMaxControlChunk;
  }
  return ControlRead(REQ_BUS_READ, length - off, data + off, 12);
}

bool CIOUSB::APBWriteAddr(unsigned int address) {
  unsigned char a[4];
  PutLE32(a, address);
  return ControlWrite(REQ_BUS_WRITE, 4, a, 6);
}

bool CIOUSB::APBWriteData(unsigned int value) {
  unsigned char v[4];
  PutLE32(v, value);
  return ControlWrite(REQ_BUS_WRITE, 4, v, 5);
}

bool CIOUSB::APBReadData(unsigned int* value) {
  unsigned char v[4] = {};
  if (!ControlRead(REQ_BUS_READ, 4, v, 5)) return false;
  *value = unsigned(v[0]) | unsigned(v[1]) << 8 | unsigned(v[2]) << 16 | unsigned(v[3]) << 24;
  return true;
}

bool CIOUSB::AHBWriteAddr(unsigned int address) {
  unsigned char a[4];
  PutLE32(a, address);
  return ControlWrite(REQ_BUS_WRITE, 4, a, 3);
}

// ---------------------------------------------------------------------------
// Serial flash

namespace {
// The serial-flash controller's words on the bus (release number 0x602).
constexpr unsigned kSpiDivider = 0x03000000;
constexpr unsigned kSpiStart = 0x03000004;
constexpr unsigned kSpiStatus = 0x03000006;
constexpr unsigned kSpiLength = 0x03000008;
constexpr unsigned kSpiCommandLo = 0x0300000A;
constexpr unsigned kSpiCommandHi = 0x0300000C;
constexpr unsigned kSpiFifo = 0x0300000E;

constexpr unsigned short kSpiRxDone = 1;
constexpr unsigned short kSpiTxDone = 2;

constexpr unsigned kSpiPiece = 32;       // data bytes per SPI command
constexpr unsigned kFlashPage = 256;     // a program never crosses a page
constexpr unsigned kFlashSector = 0x10000;

constexpr uint32_t kSpiWaitTicks = 9999;
constexpr uint32_t kWipWaitTicks = 60000;

// Little-endian words as bytes for the bus.
std::vector<unsigned char> Words(std::initializer_list<unsigned short> words) {
  std::vector<unsigned char> b;
  for (unsigned short w : words) {
    b.push_back(static_cast<unsigned char>(w));
    b.push_back(static_cast<unsigned char>(w >> 8));
  }
  return b;
}
}  // namespace

bool CIOUSB::SPI_WriteBusData(unsigned int address, unsigned short word) {
  std::vector<unsigned char> b = Words({word});
  unsigned len = 2;
  return WriteBulkData(address, b.data(), len);
}

bool CIOUSB::SPI_ReadBusData(unsigned int address, unsigned short* word) {
  unsigned char b[2] = {};
  unsigned len = 2;
  if (!ReadBulkData(address, b, len)) return false;
  *word = static_cast<unsigned short>(b[0] | b[1] << 8);
  return true;
}

bool CIOUSB::SPI_WriteTxData(unsigned char* data, unsigned int length) {
  return WriteBulkData(kSpiFifo, data, length);
}

bool CIOUSB::SPI_ReadRxData(unsigned char* data, unsigned int length) { return ReadBulkData(kSpiFifo, data, length); }

// Polls the status word for a done bit, for at most 9999 ticks.
bool CIOUSB::SpiWaitStatus(unsigned short bit, bool clear, bool pause) {
  const uint32_t start = TickCount();
  for (;;) {
    unsigned short status = 0;
    if (!SPI_ReadBusData(kSpiStatus, &status)) return false;
    if (status & bit) return clear ? SPI_WriteBusData(kSpiStatus, bit) : true;
    if (TickCount() - start > kSpiWaitTicks) return false;
    if (pause) platform::usleep(100000);
  }
}

bool CIOUSB::SPI_WaitRxDone() { return SpiWaitStatus(kSpiRxDone, false, false); }
bool CIOUSB::SPI_WaitRxDone_Clear() { return SpiWaitStatus(kSpiRxDone, true, false); }
bool CIOUSB::SPI_WaitTxDone_Clear() { return SpiWaitStatus(kSpiTxDone, true, true); }

bool CIOUSB::SFlash_WREN() {
  return SPI_WriteBusData(kSpiLength, 0) && SPI_WriteBusData(kSpiFifo, 0x0606) && SPI_WriteBusData(kSpiStart, 0x20) &&
         SPI_WaitTxDone_Clear();
}

bool CIOUSB::SFlash_WRDI() {
  return SPI_WriteBusData(kSpiLength, 0) && SPI_WriteBusData(kSpiFifo, 0x0404) && SPI_WriteBusData(kSpiStart, 0x20) &&
         SPI_WaitTxDone_Clear();
}

bool CIOUSB::SFlash_ChkWIP() {
  const uint32_t start = TickCount();
  std::vector<unsigned char> rdsr = Words({0x0800, 0x0505, 0x0505});
  for (;;) {
    unsigned len = unsigned(rdsr.size());
    unsigned short status = 0;
    bool ok = WriteBulkData(kSpiLength, rdsr.data(), len) && SPI_WriteBusData(kSpiStart, 0x10) &&
              SPI_WaitRxDone_Clear() && SPI_ReadBusData(kSpiFifo, &status);
    if (ok && (status & 1) == 0) return true;
    if (!ok || TickCount() - start >= kWipWaitTicks) return false;
  }
}

bool CIOUSB::SPI_init() {
  if (Bcd() == 0x602) {
    m_wSpiDiv = 4;
    if (!SPI_WriteBusData(kSpiDivider, m_wSpiDiv)) return false;
    m_wSpiCtrl = 1;
    return SPI_WriteBusData(kSpiDivider + 2, m_wSpiCtrl);
  }
  unsigned char one = 1, zeros[4] = {};
  return ControlWrite(REQ_BUS_WRITE, 1, &one, 7) && ControlWrite(REQ_BUS_WRITE, 4, zeros, 9);
}

// The bridge firmware's flash data: the start address, then pieces of at most
// 64 bytes with wIndex 15.
bool CIOUSB::BridgeFlashData(bool write, unsigned int address, unsigned char* data, unsigned int length,
                             unsigned int index) {
  unsigned char a[4];
  PutLE32(a, address);
  if (!ControlWrite(REQ_BUS_WRITE, 4, a, 11)) return false;
  unsigned off = 0;
  auto piece = [&](unsigned n) {
    return write ? ControlWrite(REQ_BUS_WRITE, n, data + off, index) : ControlRead(REQ_BUS_READ, n, data + off, index);
  };
  while (length - off > kMaxControlChunk) {
    if (!piece(kMaxControlChunk)) return false;
    off += kMaxControlChunk;
  }
  return piece(length - off);
}

// Flash addresses have 24 bits; a range beyond them, or with no data, sends
// nothing.
static bool FlashRangeOk(unsigned int address, unsigned int length, const void* data) {
  return uint64_t(address) + length <= 0x1000000 && (length == 0 || data != nullptr);
}

bool CIOUSB::SFlash_Read(unsigned int address, unsigned char* data, unsigned int length) {
  if (!FlashRangeOk(address, length, data)) return false;
  if (length == 0) return true;
  if (Bcd() != 0x602) return BridgeFlashData(false, address, data, length, 15);
  // The controller moves whole words: an odd start or end reads one byte more.
  const unsigned first = address & ~1u;
  const unsigned end = (address + length + 1) & ~1u;
  std::vector<unsigned char> bytes(end - first);
  std::vector<unsigned char> fifo(kSpiPiece * 8);
  for (unsigned a = first; a < end;) {
    const unsigned c = std::min(end - a, kSpiPiece);
    std::vector<unsigned char> cmd =
        Words({1, static_cast<unsigned short>(0x2000 + c / 2 - 1), static_cast<unsigned short>(a & 0xFFFF),
               static_cast<unsigned short>(0x0300 + ((a >> 16) & 0xFF))});
    unsigned len = unsigned(cmd.size());
    if (!WriteBulkData(kSpiStatus, cmd.data(), len) || !SPI_WriteBusData(kSpiStart, 0x0810) || !SPI_WaitRxDone() ||
        !SPI_ReadRxData(fifo.data(), c * 8))
      return false;
    for (unsigned k = 0; k < c / 2; ++k) {
      bytes[a - first + 2 * k] = fifo[16 * k];
      bytes[a - first + 2 * k + 1] = fifo[16 * k + 1];
    }
    a += c;
  }
  if (length) std::memcpy(data, bytes.data() + (address - first), length);
  return SPI_WriteBusData(kSpiStatus, kSpiRxDone);
}

// One page program of c bytes (even, at most 32, inside one page) at an even
// address: write enable, the data into the FIFO, the command, the start, and
// the wait until the flash has finished.
bool CIOUSB::SpiProgram(unsigned int address, const unsigned char* data, unsigned int c) {
  std::vector<unsigned char> fifo(c * 8, 0);
  for (unsigned k = 0; k < c / 2; ++k) {
    fifo[16 * k] = data[2 * k];
    fifo[16 * k + 1] = data[2 * k + 1];
  }
  std::vector<unsigned char> cmd = Words({static_cast<unsigned short>(0x2000 + c / 2 - 1),
                                          static_cast<unsigned short>(address & 0xFFFF),
                                          static_cast<unsigned short>(0x0200 + ((address >> 16) & 0xFF))});
  std::vector<unsigned char> go = Words({m_wSpiDiv, m_wSpiCtrl, 0x0820});
  unsigned cmdLen = unsigned(cmd.size()), goLen = unsigned(go.size());
  return SFlash_WREN() && SPI_WriteTxData(fifo.data(), c * 8) && WriteBulkData(kSpiLength, cmd.data(), cmdLen) &&
         WriteBulkData(kSpiDivider, go.data(), goLen) && SPI_WaitTxDone_Clear() && SFlash_ChkWIP();
}

// Programs length bytes at address. The flash takes one page program at a
// time: each needs its own write enable, must not cross a 256-byte page and
// must finish before the next starts. Odd edges are padded with 0xFF, which
// programs nothing.
bool CIOUSB::SFlash_Write(unsigned int address, unsigned char* data, unsigned int length) {
  if (!FlashRangeOk(address, length, data)) return false;
  if (length == 0) return true;
  if (Bcd() != 0x602) return BridgeFlashData(true, address, data, length, 15);
  const unsigned first = address & ~1u;
  const unsigned end = (address + length + 1) & ~1u;
  std::vector<unsigned char> bytes(end - first, 0xFF);
  if (length) std::memcpy(bytes.data() + (address - first), data, length);
  for (unsigned a = first; a < end;) {
    const unsigned toPage = kFlashPage - a % kFlashPage;
    const unsigned c = std::min({end - a, kSpiPiece, toPage});
    if (!SpiProgram(a, bytes.data() + (a - first), c)) return false;
    a += c;
  }
  return SFlash_WRDI();
}

bool CIOUSB::SFlash_SectorErase(unsigned int address) {
  if (Bcd() != 0x602) return SFlash_BlockErase(address);
  std::vector<unsigned char> cmd = Words({0x0802, 0xD8D8, 0xD8D8});
  unsigned len = unsigned(cmd.size());
  return SFlash_WREN() && WriteBulkData(kSpiLength, cmd.data(), len) &&
         SPI_WriteBusData(kSpiFifo, static_cast<unsigned short>(((address >> 16) & 0xFF) * 0x0101)) &&
         SPI_WriteBusData(kSpiFifo, static_cast<unsigned short>(((address >> 8) & 0xFF) * 0x0101)) &&
         SPI_WriteBusData(kSpiFifo, static_cast<unsigned short>((address & 0xFF) * 0x0101)) &&
         SPI_WriteBusData(kSpiStart, 0x20) && SPI_WaitTxDone_Clear() && SFlash_ChkWIP() && SFlash_WRDI();
}

bool CIOUSB::SFlash_Erase(unsigned int address, unsigned int length) {
  if (!FlashRangeOk(address, length, &address)) return false;
  for (uint64_t off = 0; off < length; off += kFlashSector)
    if (!SFlash_SectorErase(static_cast<unsigned int>(address + off))) return false;
  return true;
}

bool CIOUSB::SFlash_ChipErase() {
  if (Bcd() != 0x602) return ControlWrite(REQ_BUS_WRITE, 0, nullptr, 16);
  return SFlash_WREN() && SPI_WriteBusData(kSpiLength, 0) && SPI_WriteBusData(kSpiFifo, 0xC7C7) &&
         SPI_WriteBusData(kSpiStart, 0x20) && SPI_WaitTxDone_Clear() && SFlash_ChkWIP() && SFlash_WRDI();
}

bool CIOUSB::SFlash_BlockErase(unsigned int address) {
  unsigned char a[3] = {static_cast<unsigned char>(address >> 16), static_cast<unsigned char>(address >> 8),
                        static_cast<unsigned char>(address)};
  return ControlWrite(REQ_BUS_WRITE, 3, a, 17);
}

bool CIOUSB::SFlash_RDID() {
  if (Bcd() != 0x602) {
    unsigned char id[3] = {};
    return ControlRead(REQ_BUS_READ, 3, id, 16);
  }
  if (!SPI_WriteBusData(kSpiLength, 0x0802) || !SPI_WriteBusData(kSpiCommandLo, 0x9F9F) ||
      !SPI_WriteBusData(kSpiCommandHi, 0x9F9F) || !SPI_WriteBusData(kSpiStart, 0x10) || !SPI_WaitRxDone_Clear())
    return false;
  for (int i = 0; i < 3; ++i) {
    unsigned short word = 0;
    if (!SPI_ReadBusData(kSpiFifo, &word)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Bridge clocks, buttons and interrupt status

namespace {
struct ClockCode {
  int mhz;
  unsigned char fourth;  // 0x600 and up (system and AHB clock); 0: not allowed
  unsigned char older;   // 0x300 to 0x5FF
};
constexpr ClockCode kClockCodes[] = {
    {12, 0x00, 0x84}, {24, 0x0A, 0x94}, {30, 0x0B, 0xA4}, {40, 0x0C, 0xD4}, {48, 0x0D, 0xB4}, {60, 0x0E, 0xC4},
};

unsigned char ClockCodeFor(int mhz, bool fourth) {
  for (const ClockCode& c : kClockCodes)
    if (c.mhz == mhz) return fourth ? c.fourth : c.older;
  return 0;
}
}  // namespace

bool CIOUSB::SysClock(int mhz) {
  m_nSysClock = mhz;
  if (Bcd() < 0x300) return true;
  unsigned char code = ClockCodeFor(mhz, Bcd() >= 0x600);
  if (code == 0) return false;
  return WriteUsbReg(16, code);
}

bool CIOUSB::AhbClock(int mhz, bool) {
  if (Bcd() < 0x600) return true;
  unsigned char code = ClockCodeFor(mhz, true);
  if (code == 0) return false;
  return WriteUsbReg(19, code);
}

bool CIOUSB::SetBulkDelay(int delay) {
  unsigned char byte = static_cast<unsigned char>(delay);
  if (delay == -1) {
    int d = EppMode()[1];
    byte = static_cast<unsigned char>(d != 0 ? d : 2);
  }
  return ControlWrite(REQ_USB_REG, 1, &byte, 15);
}

bool CIOUSB::HasInterruptStatus() const { return Bcd() > 0x3FF || Bcd() == 0x306 || Bcd() == 0x302; }

// One poll of the interrupt status byte. A failed read reports no event: the
// byte of an earlier read is not reported again.
bool CIOUSB::Interrupt(unsigned char& code, int ms) {
  code = 0;
  if (!HasInterruptStatus()) return false;
  unsigned char status = 0;
  if (ControlRead(REQ_STATUS, 1, &status, 0x21)) m_byInterrupt = status;
  else status = 0;
  if (status != 0)
    code = status;
  else if (ms > 0)
    platform::SleepMs(unsigned(ms));
  return code != 0;
}

bool CIOUSB::Interrupt() {
  if (!HasInterruptStatus()) return false;
  unsigned char status = 0;
  return ControlRead(REQ_STATUS, 1, &status, 0x21);
}

unsigned char CIOUSB::GetPushButtonID(unsigned char value) {
  if (Buttons()[0] < 0) return 0;
  switch (value & 0x3B) {
    case 0x19:
    case 0x39: return 2;
    case 0x1A:
    case 0x3A: return 1;
    default: return 0;
  }
}

bool CIOUSB::ReadButtonID(unsigned char& id, int tries) {
  id = 0;
  if (Bcd() < 0x600) return false;
  const unsigned char idle = static_cast<unsigned char>(ButtonIORead()[1]);
  unsigned char zero = 0;
  if (!ControlWrite(0x89, 1, &zero, 0)) return false;
  unsigned char b = 0;
  for (int count = 0;;) {
    unsigned char level = 0;
    bool ok = ControlRead(REQ_BUS_READ, 1, &level, 0);
    platform::usleep(1000);
    // A failed read is no button: the state of the last good read stays.
    if (!ok) return false;
    b = level & idle;
    if (b == idle) break;
    if (++count > tries) break;
  }
  const int* buttons = Buttons();
  const int* masks = ButtonIDMask();
  const int* ids = ButtonID();
  for (int i = 0; i < buttons[0] && i < 8; ++i) {  // the settings hold 8 buttons
    if (masks[i] != 0x20) continue;
    int x = b ^ idle;
    if (x > ids[i]) {
      x &= ids[i];
      b = static_cast<unsigned char>(b | x);
      m_bButtonHeld = 1;
      m_byButtonSaved = m_byButtonState;
    }
  }
  if (b != m_byButtonState || ButtonContinue() == 1) {
    m_byButtonState = b;
    if (m_bButtonHeld) {
      m_byButtonState = m_byButtonSaved;
      m_bButtonHeld = 0;
      m_byButtonSaved = 0;
    }
    id = GetPushButtonID(b);
  }
  return id != 0;
}
