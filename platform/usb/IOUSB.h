// An IOKit-shaped USB layer: devices matched by vendor and product id, registry
// properties, a device interface and an interface interface with the operations
// the driver calls, named as it calls them. Under it sit the backends of
// UsbBackend.h.
//
// Differences from the platform this stands in for, kept small on purpose:
//  - objects are C++ values held by shared or unique pointers; "release" is
//    reset();
//  - registry properties are read as numbers and strings directly;
//  - the plug-in and QueryInterface steps collapse into one factory call;
//  - master and notification ports do not exist (see IOMasterPort);
//  - every transfer has a time-out; ReadPipe, WritePipe and DeviceRequest use
//    kDefaultTimeoutMs;
//  - a pipe that stalls has its halt cleared before the call returns.
//
// Pipe references: 0 is the default control pipe; the interface's endpoints are
// pipe references 1 to n in descriptor order. GetNumEndpoints gives n.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "UsbBackend.h"

namespace iokit {

using IOReturn = int;
inline constexpr IOReturn kIOReturnSuccess = usbp::kSuccess;
inline constexpr IOReturn kIOReturnError = usbp::kError;
inline constexpr IOReturn kIOReturnNoDevice = usbp::kNoDevice;
inline constexpr IOReturn kIOReturnTimeout = usbp::kTimeout;
inline constexpr IOReturn kIOUSBPipeStalled = usbp::kStall;
inline constexpr IOReturn kIOReturnOverrun = usbp::kOverflow;
inline constexpr IOReturn kIOReturnNotOpen = usbp::kNotOpen;
inline constexpr IOReturn kIOReturnBadArgument = usbp::kBadArgument;
inline constexpr IOReturn kIOReturnExclusiveAccess = usbp::kBusy;
inline constexpr IOReturn kIOReturnNotPermitted = usbp::kNotPermitted;
inline constexpr IOReturn kIOReturnAborted = usbp::kAborted;

inline constexpr unsigned kDefaultTimeoutMs = 5000;

// Pipe directions and transfer types as GetPipeProperties reports them.
enum : uint8_t { kUSBOut = 0, kUSBIn = 1, kUSBNone = 2, kUSBAnyDirn = 3 };
enum : uint8_t { kUSBControl = 0, kUSBIsoc = 1, kUSBBulk = 2, kUSBInterrupt = 3 };
inline constexpr uint16_t kIOUSBFindInterfaceDontCare = 0xFFFF;

struct IOUSBDevRequest {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;
  void* pData = nullptr;
  uint32_t wLenDone = 0;  // bytes transferred in the data stage
};

struct IOUSBFindInterfaceRequest {
  uint16_t bInterfaceClass = kIOUSBFindInterfaceDontCare;
  uint16_t bInterfaceSubClass = kIOUSBFindInterfaceDontCare;
  uint16_t bInterfaceProtocol = kIOUSBFindInterfaceDontCare;
  uint16_t bAlternateSetting = kIOUSBFindInterfaceDontCare;
};

struct IOUSBConfigurationDescriptor {
  uint8_t bConfigurationValue = 0;
  uint8_t bNumInterfaces = 0;
};

// A registry entry: a USB device or one of its interfaces.
class IOService;
using io_service_t = std::shared_ptr<IOService>;

class IOIterator;
using io_iterator_t = std::shared_ptr<IOIterator>;

// A matching dictionary: a class name and optional vendor and product ids.
struct MatchingDictionary {
  std::string className;
  std::optional<int32_t> idVendor;
  std::optional<int32_t> idProduct;
};

// There is no master port: always succeeds and sets port to 1.
IOReturn IOMasterPort(unsigned bootstrap, unsigned* port);
std::optional<MatchingDictionary> IOServiceMatching(const char* className);
// Every device of every backend that matches, real devices first.
IOReturn IOServiceGetMatchingServices(unsigned masterPort, const MatchingDictionary& matching, io_iterator_t* iterator);
io_service_t IOIteratorNext(const io_iterator_t& iterator);
template <class T>
void IOObjectRelease(std::shared_ptr<T>& object) { object.reset(); }

// Registry properties of a device: numbers "idVendor", "idProduct",
// "bcdDevice", "iSerialNumber", "locationID"; strings "USB Product Name",
// "USB Serial Number".
// Absent when the device does not have them.
std::optional<int64_t> IORegistryEntryNumber(const io_service_t& service, const char* key);
std::optional<std::string> IORegistryEntryString(const io_service_t& service, const char* key);

class IOUSBInterfaceInterface;

class IOUSBDeviceInterface {
 public:
  explicit IOUSBDeviceInterface(std::shared_ptr<usbp::UsbDevice> device);
  ~IOUSBDeviceInterface();
  IOUSBDeviceInterface(const IOUSBDeviceInterface&) = delete;
  IOUSBDeviceInterface& operator=(const IOUSBDeviceInterface&) = delete;

  IOReturn USBDeviceOpen();
  IOReturn USBDeviceClose();
  IOReturn GetNumberOfConfigurations(uint8_t* count);
  IOReturn GetConfigurationDescriptorPtr(uint8_t index, IOUSBConfigurationDescriptor* descriptor);
  IOReturn SetConfiguration(uint8_t configurationValue);
  IOReturn CreateInterfaceIterator(const IOUSBFindInterfaceRequest& request, io_iterator_t* iterator);
  IOReturn GetDeviceVendor(uint16_t* vendor);
  IOReturn GetDeviceProduct(uint16_t* product);
  IOReturn GetDeviceReleaseNumber(uint16_t* release);
  IOReturn ResetDevice();
  IOReturn USBDeviceReEnumerate(uint32_t options);
  IOReturn DeviceRequest(IOUSBDevRequest* request);
  IOReturn DeviceRequestTO(IOUSBDevRequest* request, unsigned noDataTimeoutMs, unsigned completionTimeoutMs);

  bool IsOpen() const { return open_; }
  const std::shared_ptr<usbp::UsbDevice>& Device() const { return device_; }

 private:
  std::shared_ptr<usbp::UsbDevice> device_;
  bool open_ = false;
  uint8_t configuration_ = 0;
};

class IOUSBInterfaceInterface {
 public:
  IOUSBInterfaceInterface(std::shared_ptr<usbp::UsbDevice> device, usbp::InterfaceDescriptor descriptor);
  ~IOUSBInterfaceInterface();
  IOUSBInterfaceInterface(const IOUSBInterfaceInterface&) = delete;
  IOUSBInterfaceInterface& operator=(const IOUSBInterfaceInterface&) = delete;

  IOReturn USBInterfaceOpen();
  IOReturn USBInterfaceClose();
  IOReturn GetInterfaceClass(uint8_t* value);
  IOReturn GetInterfaceSubClass(uint8_t* value);
  IOReturn GetNumEndpoints(uint8_t* count);
  IOReturn GetPipeProperties(uint8_t pipeRef, uint8_t* direction, uint8_t* number, uint8_t* transferType,
                             uint16_t* maxPacketSize, uint8_t* interval);
  // Reads up to *size bytes; *size gets the bytes received.
  IOReturn ReadPipe(uint8_t pipeRef, void* buffer, uint32_t* size);
  IOReturn ReadPipeTO(uint8_t pipeRef, void* buffer, uint32_t* size, unsigned noDataTimeoutMs,
                      unsigned completionTimeoutMs);
  IOReturn WritePipe(uint8_t pipeRef, const void* buffer, uint32_t size);
  IOReturn WritePipeTO(uint8_t pipeRef, const void* buffer, uint32_t size, unsigned noDataTimeoutMs,
                       unsigned completionTimeoutMs);
  // Drops what is queued on the pipe and clears its halt; a read or write of
  // the pipe under way on another thread returns kIOReturnAborted at once.
  IOReturn AbortPipe(uint8_t pipeRef);
  // The same, and the abort stays pending: a read of the pipe that begins
  // later returns kIOReturnAborted at once, until ClearPendingAbort. An abort
  // asked just before a read is submitted is not lost.
  IOReturn AbortPipePending(uint8_t pipeRef);
  void ClearPendingAbort(uint8_t pipeRef);

  bool IsOpen() const { return open_; }

 private:
  const usbp::EndpointDescriptor* Endpoint(uint8_t pipeRef) const;
  std::shared_ptr<usbp::UsbDevice> device_;
  usbp::InterfaceDescriptor descriptor_;
  bool open_ = false;
};

// The plug-in step and the interface query in one: a device interface for a
// device service, an interface interface for an interface service. Null when
// the service is of the other kind or gone.
std::unique_ptr<IOUSBDeviceInterface> IOCreateDeviceInterface(const io_service_t& service);
std::unique_ptr<IOUSBInterfaceInterface> IOCreateInterfaceInterface(const io_service_t& service);

}  // namespace iokit
