// The contract between the IOKit-shaped USB layer (IOUSB.h) and the code that
// reaches devices: one backend per kind of bus. Two exist: libusb-1.0 for real
// scanners and the virtual scanner, which runs in process.
//
// A backend lists the devices it can reach; every device is a UsbDevice. The
// layer above calls a device's operations from any thread, one call at a time
// per device (the driver serialises its device work), but for Abort, which
// may come from another thread while a transfer runs. A backend must answer
// every call within the time-out it is given: a device that stops answering
// makes a call fail, never hang.
//
// Results are UsbResult codes; kSuccess is 0.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace usbp {

enum UsbResult : int {
  kSuccess = 0,
  kError = -1,        // any other failure
  kNoDevice = -2,     // the device is gone (unplugged)
  kTimeout = -3,      // nothing (or not everything) arrived in time
  kStall = -4,        // the endpoint or the control request stalled
  kOverflow = -5,     // the device sent more than was asked for
  kNotOpen = -6,      // the device or interface is not open
  kBadArgument = -7,  // a bad endpoint, length or descriptor index
  kBusy = -8,         // the device or interface is held elsewhere
  kNotPermitted = -9,  // refused by policy or by the system
  kAborted = -10       // ended by an abort of its endpoint
};

const char* UsbResultName(int result);

enum class EndpointType : uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };

struct EndpointDescriptor {
  uint8_t address = 0;  // bit 7 set: IN
  EndpointType type = EndpointType::Bulk;
  uint16_t maxPacketSize = 64;
  uint8_t interval = 0;
  bool IsIn() const { return (address & 0x80) != 0; }
};

struct InterfaceDescriptor {
  uint8_t number = 0;
  uint8_t alternate = 0;
  uint8_t interfaceClass = 0xFF;
  uint8_t interfaceSubClass = 0;
  uint8_t interfaceProtocol = 0;
  std::vector<EndpointDescriptor> endpoints;  // in descriptor order
};

struct ConfigurationDescriptor {
  uint8_t configurationValue = 1;
  std::vector<InterfaceDescriptor> interfaces;
};

// What a device says of itself before it is opened: the properties that the
// layer above shows as registry entries.
struct DeviceFacts {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t bcdDevice = 0;
  uint8_t serialIndex = 0;      // iSerialNumber
  std::string productName;      // "USB Product Name"; empty when not known
  std::string serialNumber;     // "USB Serial Number"; empty when not known
  bool hasProductName = false;
  bool hasSerialNumber = false;
  std::vector<ConfigurationDescriptor> configurations;
};

struct ControlSetup {
  uint8_t bmRequestType = 0;  // bit 7 set: device to host
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;
};

// One attached device as a backend sees it.
class UsbDevice {
 public:
  virtual ~UsbDevice() = default;

  // Facts and descriptors. Valid while attached; never blocks.
  virtual DeviceFacts Facts() = 0;
  // A stable identity for this attachment (to tell two equal devices apart).
  virtual std::string Location() = 0;

  // Open and close the device for this process. Open may refuse (kNotPermitted,
  // kBusy, kNoDevice). Close of a device not open is harmless.
  virtual int Open() = 0;
  virtual void Close() = 0;

  virtual int SetConfiguration(uint8_t configurationValue) = 0;
  virtual int ClaimInterface(uint8_t number) = 0;
  virtual int ReleaseInterface(uint8_t number) = 0;

  // A control transfer on endpoint 0. For IN requests data receives at most
  // setup.wLength bytes; for OUT requests it holds setup.wLength bytes.
  // *transferred gets the bytes moved in the data stage, also on failure.
  virtual int Control(const ControlSetup& setup, uint8_t* data, uint32_t* transferred, unsigned timeoutMs) = 0;

  // A bulk or interrupt transfer on the given endpoint address. An IN transfer
  // ends at a short packet, at length, or at the time-out; *transferred gets the
  // bytes moved, also when the result is kTimeout.
  virtual int Transfer(uint8_t endpoint, uint8_t* data, uint32_t length, uint32_t* transferred, unsigned timeoutMs) = 0;

  // Drops whatever is queued on the endpoint and clears a halt on it. A
  // transfer on the endpoint under way on another thread ends at once with
  // kAborted (*transferred: the bytes that came before); transfers begun
  // after the abort are not affected.
  virtual int Abort(uint8_t endpoint) = 0;
  // The same, and the abort stays: a transfer on the endpoint that begins
  // later ends at once with kAborted, until ClearAbort. The backend looks at
  // it where it submits a transfer, under the lock the abort takes, so that
  // an abort made just before a submit is never lost.
  virtual int AbortPending(uint8_t endpoint) = 0;
  virtual void ClearAbort(uint8_t endpoint) = 0;

  // A port reset. The device stays attached and keeps its configuration state.
  virtual int Reset() = 0;
  // The device is dropped from the bus and comes back as if plugged in anew.
  // The handle stays usable for Facts only; the caller closes it.
  virtual int ReEnumerate() = 0;
};

class UsbBackend {
 public:
  virtual ~UsbBackend() = default;
  virtual const char* Name() const = 0;
  // The devices currently attached that carry this vendor and product id, in a
  // stable order. Never blocks for long; a backend without a bus returns none.
  virtual std::vector<std::shared_ptr<UsbDevice>> Devices(uint16_t vendorId, uint16_t productId) = 0;
};

// The registry of backends, in the order their devices are listed:
// libusb first (unless DRAVEX_USB_BACKENDS=virtual), then the virtual scanner
// (loaded when DRAVEX_VIRTUAL_SCANNER is set, or installed by a test).
std::vector<UsbBackend*> Backends();

// The backends a DRAVEX_USB_BACKENDS value turns on: a comma-separated list of
// "libusb" and "virtual". Null or empty: both. Unknown names are reported on
// standard error and left out; a list with no known name means both.
struct BackendChoice {
  bool libusb = true;
  bool virtualScanner = true;
};
BackendChoice ParseBackendList(const char* list);

// Installs the virtual scanner's backend (tests that link it call this).
// nullptr removes it.
void SetVirtualBackend(UsbBackend* backend);

// Name of the exported C function of the virtual scanner module that returns
// its UsbBackend*. Its argument is the model named by DRAVEX_VIRTUAL_SCANNER.
inline constexpr const char* kVirtualEntryPoint = "dravex_virtual_scanner_backend";
using VirtualEntry = UsbBackend* (*)(const char* model);

}  // namespace usbp
