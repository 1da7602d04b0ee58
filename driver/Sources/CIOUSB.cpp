#include "CIOUSB.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Clock.h"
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
      m_wSpiDiv(4),
      m_wSpiCtrl(1) {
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

  if (!OpenUsb(0, 0)) return false;

  vid = m_wVendor;
  pid = m_wProduct;
  serial = m_nSerial;
  return true;
}

bool CIOUSB::OpenUsb(unsigned short, unsigned short) {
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
  if (m_pDev->DeviceRequest(&request) != kIOReturnSuccess || request.wLenDone != request.wLength) return false;
  // An IN request hands its data over only when all of it arrived.
  if (in && !buffer.empty()) std::memcpy(data, buffer.data(), buffer.size());
  return true;
}

bool CIOUSB::ControlWrite(unsigned short wValue, unsigned int length, unsigned char* data, unsigned int wIndex) {
  for (int failures = 0;; ++failures) {
    platform::usleep(5000);
    if (VendorRequest(false, wValue, length, data, wIndex)) return true;
    if (failures >= kMaxReportedFailures) return false;
    std::printf("Control Write fail! = %d\n", failures);
    platform::usleep(15000);
  }
}

bool CIOUSB::ControlRead(unsigned short wValue, unsigned int length, unsigned char* data, unsigned int wIndex) {
  for (int failures = 0;; ++failures) {
    platform::usleep(5000);
    if (VendorRequest(true, wValue, length, data, wIndex)) return true;
    if (failures >= kMaxReportedFailures) return false;
    std::printf("ControlRead fail = %d!\n", failures);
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
  return m_pDev->DeviceRequest(&request) == kIOReturnSuccess;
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
  const unsigned bytes = unsigned(pairs.size());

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
  return (b >> (bit & 7)) & 1;
}

// A read-modify-write of one register on the device. When the read fails
// nothing is written: the byte's other bits are unknown.
bool CIOUSB::WriteRegBit(unsigned char r, unsigned char shift, unsigned char width, unsigned char value) {
  unsigned char b = 0;
  if (!ReadRegs(r, &b, 1)) return false;
  unsigned mask = ((1u << width) - 1u) << shift;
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

unsigned int CIOUSB::AdfReadRegs(unsigned char r, int n) {
  unsigned char reply[64] = {};
  SetRegAddr(r);
  SetRegBulk(64, false);
  BulkRead(reply, 64);
  if (n > 32) n = 32;
  unsigned int v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | reply[2 * i];
  return v;
}

// ---------------------------------------------------------------------------
// Bulk transfers

bool CIOUSB::SetBulkMode(unsigned char, unsigned char, unsigned int) { return false; }
bool CIOUSB::SetRegBulk(unsigned int, bool) { return false; }
bool CIOUSB::BulkWrite(unsigned char*, unsigned int) { return false; }
bool CIOUSB::BulkRead(unsigned char*, unsigned int) { return false; }
