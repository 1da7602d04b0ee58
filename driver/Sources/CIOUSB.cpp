// The connection to the scanner: the object's life, the device search by
// the known ids, opening and reopening the device, its pipes and its names.
#include "CIOUSB.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <string>

#include "CIOUSBShared.h"
#include "Clock.h"
#include "ConsoleDebugging.h"
#include "DeviceIds.h"

using namespace iokit;
using namespace ciousb;

namespace {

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
  if (m_bHung) return m_bOpened && Reconnect(0, true);
  if (OpenService()) return true;
  return m_bOpened && Reconnect(0);
}

// A scanner that was unplugged and plugged in again is a new device with a
// new address: the old one never opens again. Search the bus by the ids of
// the device last opened, and its serial number when it had one, for a
// bounded time.
bool CIOUSB::Reconnect(uint32_t limit, bool elsewhere) {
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
        if (elsewhere && IORegistryEntryNumber(service, "locationID") == m_openedLocation) continue;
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
  m_bHung = false;
  m_bOpened = true;
  ++m_nOpens;
  m_openedSerial = IORegistryEntryString(m_service, "USB Serial Number");
  m_openedLocation = IORegistryEntryNumber(m_service, "locationID");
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
