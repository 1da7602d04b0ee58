/*
 * Maps IOKit-style calls onto usbp backends and devices. A lookup by vendor and product id yields
 * device services; a device interface made from one is opened, given a configuration and asked for
 * interface services, and an interface interface made from one of those claims the interface and
 * moves data through its pipes. The device interface, its services and its interface interfaces
 * share one UsbDevice, so closing the device also affects the interfaces working on it. Backend
 * result codes are passed through unchanged, as the IOReturn constants are defined from them.
 * Nothing here takes a lock, so the open flags and iterator positions rely on the caller for
 * ordering between threads.
 */
#include "IOUSB.h"

#include <algorithm>
#include <functional>

namespace iokit {

// One type serves for both kinds of service: with interface empty it stands for the whole device,
// otherwise for that interface of the device. The factories and registry readers below branch on
// this.
class IOService {
 public:
  std::shared_ptr<usbp::UsbDevice> device;
  std::optional<usbp::InterfaceDescriptor> interface;  // set for interface services
};

// A snapshot taken when the search ran; devices plugged in later do not appear. Holders of the
// same io_iterator_t share the position in next.
class IOIterator {
 public:
  std::vector<io_service_t> items;
  size_t next = 0;
};

IOReturn IOMasterPort(unsigned, unsigned* port) {
  if (port) *port = 1;
  return kIOReturnSuccess;
}

// The ids are left unset. The caller must fill in both, or the search below finds nothing.
std::optional<MatchingDictionary> IOServiceMatching(const char* className) {
  if (!className) return std::nullopt;
  MatchingDictionary d;
  d.className = className;
  return d;
}

// Finding nothing is not an error: the result is success with an empty iterator, also for a class
// name other than "IOUSBDevice" or a missing id.
IOReturn IOServiceGetMatchingServices(unsigned, const MatchingDictionary& matching, io_iterator_t* iterator) {
  if (!iterator) return kIOReturnBadArgument;
  auto it = std::make_shared<IOIterator>();
  if (matching.className == "IOUSBDevice" && matching.idVendor && matching.idProduct) {
    for (usbp::UsbBackend* backend : usbp::Backends()) {
      // The ids are 32 bits wide in the dictionary and only their low 16 bits are compared, so
      // 0x11234 searches for 0x1234.
      for (auto& device : backend->Devices(uint16_t(*matching.idVendor), uint16_t(*matching.idProduct))) {
        auto service = std::make_shared<IOService>();
        service->device = device;
        it->items.push_back(service);
      }
    }
  }
  *iterator = it;
  return kIOReturnSuccess;
}

// Moves the shared position on although the reference is const. Null means the end, or a null
// iterator.
io_service_t IOIteratorNext(const io_iterator_t& iterator) {
  if (!iterator || iterator->next >= iterator->items.size()) return nullptr;
  return iterator->items[iterator->next++];
}

// An interface service answers only its two interface keys and does not fall back to those of its
// device. The location is text in the backend, so its hash is used as the number, masked to 31
// bits to keep it non-negative; it is good for comparing within a run, not for storing, as
// std::hash promises no fixed values.
std::optional<int64_t> IORegistryEntryNumber(const io_service_t& service, const char* key) {
  if (!service || !service->device || !key) return std::nullopt;
  const std::string k = key;
  if (service->interface) {
    if (k == "bInterfaceNumber") return service->interface->number;
    if (k == "bInterfaceClass") return service->interface->interfaceClass;
    return std::nullopt;
  }
  // Where the device is attached: another number for a device plugged in anew.
  if (k == "locationID") return int64_t(std::hash<std::string>{}(service->device->Location()) & 0x7FFFFFFF);
  usbp::DeviceFacts f = service->device->Facts();
  if (k == "idVendor") return f.vendorId;
  if (k == "idProduct") return f.productId;
  if (k == "bcdDevice") return f.bcdDevice;
  if (k == "iSerialNumber") return f.serialIndex;
  return std::nullopt;
}

// The has flags decide, not the text, so a device without a string gives nullopt rather than an
// empty string. Interface services have no strings.
std::optional<std::string> IORegistryEntryString(const io_service_t& service, const char* key) {
  if (!service || !service->device || service->interface || !key) return std::nullopt;
  usbp::DeviceFacts f = service->device->Facts();
  const std::string k = key;
  if (k == "USB Product Name" && f.hasProductName) return f.productName;
  if (k == "USB Serial Number" && f.hasSerialNumber) return f.serialNumber;
  return std::nullopt;
}

std::unique_ptr<IOUSBDeviceInterface> IOCreateDeviceInterface(const io_service_t& service) {
  if (!service || !service->device || service->interface) return nullptr;
  return std::make_unique<IOUSBDeviceInterface>(service->device);
}

std::unique_ptr<IOUSBInterfaceInterface> IOCreateInterfaceInterface(const io_service_t& service) {
  if (!service || !service->device || !service->interface) return nullptr;
  return std::make_unique<IOUSBInterfaceInterface>(service->device, *service->interface);
}

// ---- device interface ----

IOUSBDeviceInterface::IOUSBDeviceInterface(std::shared_ptr<usbp::UsbDevice> device) : device_(std::move(device)) {}

// Closes only what this object opened, so dropping an unopened interface leaves the shared device
// as it is.
IOUSBDeviceInterface::~IOUSBDeviceInterface() {
  if (open_) device_->Close();
}

// open_ guards against a second open through this object; a device opened through another object
// is left for the backend to refuse.
IOReturn IOUSBDeviceInterface::USBDeviceOpen() {
  if (open_) return kIOReturnExclusiveAccess;
  int r = device_->Open();
  if (r == usbp::kSuccess) open_ = true;
  return r;
}

IOReturn IOUSBDeviceInterface::USBDeviceClose() {
  if (!open_) return kIOReturnNotOpen;
  device_->Close();
  open_ = false;
  return kIOReturnSuccess;
}

IOReturn IOUSBDeviceInterface::GetNumberOfConfigurations(uint8_t* count) {
  if (!count) return kIOReturnBadArgument;
  *count = uint8_t(device_->Facts().configurations.size());
  return kIOReturnSuccess;
}

// index is a position from 0, not a configuration value. The value to hand to SetConfiguration is
// the one returned in bConfigurationValue.
IOReturn IOUSBDeviceInterface::GetConfigurationDescriptorPtr(uint8_t index, IOUSBConfigurationDescriptor* d) {
  usbp::DeviceFacts f = device_->Facts();
  if (!d || index >= f.configurations.size()) return kIOReturnBadArgument;
  d->bConfigurationValue = f.configurations[index].configurationValue;
  d->bNumInterfaces = uint8_t(f.configurations[index].interfaces.size());
  return kIOReturnSuccess;
}

// The value is remembered only on success, because CreateInterfaceIterator uses it to choose which
// interfaces to list.
IOReturn IOUSBDeviceInterface::SetConfiguration(uint8_t value) {
  if (!open_) return kIOReturnNotOpen;
  int r = device_->SetConfiguration(value);
  if (r == usbp::kSuccess) configuration_ = value;
  return r;
}

// SetConfiguration must have succeeded on this object first. Until then configuration_ is 0, and
// when no configuration has that value the call succeeds with an empty iterator.
IOReturn IOUSBDeviceInterface::CreateInterfaceIterator(const IOUSBFindInterfaceRequest& req, io_iterator_t* iterator) {
  if (!iterator) return kIOReturnBadArgument;
  if (!open_) return kIOReturnNotOpen;
  auto it = std::make_shared<IOIterator>();
  usbp::DeviceFacts f = device_->Facts();
  // Points into the local copy f, so it must not outlive this call; the services below get their
  // own copy of the descriptor.
  const usbp::ConfigurationDescriptor* config = nullptr;
  for (auto& c : f.configurations)
    if (c.configurationValue == configuration_) config = &c;
  if (config) {
    // The wanted value is 16 bits wide so that "don't care" (0xFFFF) differs from every 8-bit
    // value: 0x00FF matches only 0xFF.
    auto matches = [](uint16_t want, uint8_t have) { return want == kIOUSBFindInterfaceDontCare || want == have; };
    for (auto& intf : config->interfaces) {
      if (!matches(req.bInterfaceClass, intf.interfaceClass) ||
          !matches(req.bInterfaceSubClass, intf.interfaceSubClass) ||
          !matches(req.bInterfaceProtocol, intf.interfaceProtocol) || !matches(req.bAlternateSetting, intf.alternate))
        continue;
      auto s = std::make_shared<IOService>();
      s->device = device_;
      s->interface = intf;
      it->items.push_back(s);
    }
  }
  *iterator = it;
  return kIOReturnSuccess;
}

IOReturn IOUSBDeviceInterface::GetDeviceVendor(uint16_t* v) {
  if (!v) return kIOReturnBadArgument;
  *v = device_->Facts().vendorId;
  return kIOReturnSuccess;
}

IOReturn IOUSBDeviceInterface::GetDeviceProduct(uint16_t* v) {
  if (!v) return kIOReturnBadArgument;
  *v = device_->Facts().productId;
  return kIOReturnSuccess;
}

IOReturn IOUSBDeviceInterface::GetDeviceReleaseNumber(uint16_t* v) {
  if (!v) return kIOReturnBadArgument;
  *v = device_->Facts().bcdDevice;
  return kIOReturnSuccess;
}

IOReturn IOUSBDeviceInterface::ResetDevice() {
  if (!open_) return kIOReturnNotOpen;
  return device_->Reset();
}

// The device is closed whatever the result, since the old handle may not survive the new
// enumeration. The caller has to find the device again and open it.
IOReturn IOUSBDeviceInterface::USBDeviceReEnumerate(uint32_t) {
  if (!open_) return kIOReturnNotOpen;
  int r = device_->ReEnumerate();
  device_->Close();
  open_ = false;
  return r;
}

IOReturn IOUSBDeviceInterface::DeviceRequest(IOUSBDevRequest* request) {
  return DeviceRequestTO(request, kDefaultTimeoutMs, kDefaultTimeoutMs);
}

// Only the completion time-out is used. wLenDone is cleared before the checks and then set even
// when the transfer fails, so it does not keep a count from an earlier request.
IOReturn IOUSBDeviceInterface::DeviceRequestTO(IOUSBDevRequest* request, unsigned, unsigned completionTimeoutMs) {
  if (!request) return kIOReturnBadArgument;
  request->wLenDone = 0;
  if (!open_) return kIOReturnNotOpen;
  if (request->wLength && !request->pData) return kIOReturnBadArgument;
  usbp::ControlSetup setup{request->bmRequestType, request->bRequest, request->wValue, request->wIndex,
                           request->wLength};
  uint32_t done = 0;
  int r = device_->Control(setup, static_cast<uint8_t*>(request->pData), &done, completionTimeoutMs);
  request->wLenDone = done;
  return r;
}

// ---- interface interface ----

IOUSBInterfaceInterface::IOUSBInterfaceInterface(std::shared_ptr<usbp::UsbDevice> device,
                                                 usbp::InterfaceDescriptor descriptor)
    : device_(std::move(device)), descriptor_(std::move(descriptor)) {}

// Gives back a claim still held; the device itself stays open, as the device interface is in
// charge of that.
IOUSBInterfaceInterface::~IOUSBInterfaceInterface() {
  if (open_) device_->ReleaseInterface(descriptor_.number);
}

// Succeeds only while the shared device is open, because the claim goes through its handle.
IOReturn IOUSBInterfaceInterface::USBInterfaceOpen() {
  if (open_) return kIOReturnExclusiveAccess;
  int r = device_->ClaimInterface(descriptor_.number);
  if (r == usbp::kSuccess) open_ = true;
  return r;
}

IOReturn IOUSBInterfaceInterface::USBInterfaceClose() {
  if (!open_) return kIOReturnNotOpen;
  device_->ReleaseInterface(descriptor_.number);
  open_ = false;
  return kIOReturnSuccess;
}

IOReturn IOUSBInterfaceInterface::GetInterfaceClass(uint8_t* v) {
  if (!v) return kIOReturnBadArgument;
  *v = descriptor_.interfaceClass;
  return kIOReturnSuccess;
}

IOReturn IOUSBInterfaceInterface::GetInterfaceSubClass(uint8_t* v) {
  if (!v) return kIOReturnBadArgument;
  *v = descriptor_.interfaceSubClass;
  return kIOReturnSuccess;
}

// Unlike the class and subclass, the endpoint count is given only while the interface is open.
IOReturn IOUSBInterfaceInterface::GetNumEndpoints(uint8_t* count) {
  if (!count) return kIOReturnBadArgument;
  if (!open_) return kIOReturnNotOpen;
  *count = uint8_t(descriptor_.endpoints.size());
  return kIOReturnSuccess;
}

// Pipe reference 1 is endpoints[0]. Null for 0, the control pipe, and for anything past the last
// endpoint; callers turn that into kIOReturnBadArgument, so the control pipe cannot be read,
// written or aborted through this class.
const usbp::EndpointDescriptor* IOUSBInterfaceInterface::Endpoint(uint8_t pipeRef) const {
  if (pipeRef == 0 || pipeRef > descriptor_.endpoints.size()) return nullptr;
  return &descriptor_.endpoints[pipeRef - 1];
}

// Null outputs are skipped, and none is written when the call fails.
IOReturn IOUSBInterfaceInterface::GetPipeProperties(uint8_t pipeRef, uint8_t* direction, uint8_t* number,
                                                    uint8_t* transferType, uint16_t* maxPacketSize,
                                                    uint8_t* interval) {
  if (!open_) return kIOReturnNotOpen;
  uint8_t dir, num, type, ival;
  uint16_t mps;
  // The control pipe has no endpoint descriptor in the list, so its properties are fixed values.
  if (pipeRef == 0) {
    dir = kUSBAnyDirn;
    num = 0;
    type = kUSBControl;
    mps = 64;
    ival = 0;
  } else {
    const usbp::EndpointDescriptor* ep = Endpoint(pipeRef);
    if (!ep) return kIOReturnBadArgument;
    dir = ep->IsIn() ? kUSBIn : kUSBOut;
    // The low four bits are the endpoint number and the top bit is the direction: address 0x82 is
    // number 2, in.
    num = ep->address & 0x0F;
    type = uint8_t(ep->type);
    mps = ep->maxPacketSize;
    ival = ep->interval;
  }
  if (direction) *direction = dir;
  if (number) *number = num;
  if (transferType) *transferType = type;
  if (maxPacketSize) *maxPacketSize = mps;
  if (interval) *interval = ival;
  return kIOReturnSuccess;
}

IOReturn IOUSBInterfaceInterface::ReadPipe(uint8_t pipeRef, void* buffer, uint32_t* size) {
  return ReadPipeTO(pipeRef, buffer, size, kDefaultTimeoutMs, kDefaultTimeoutMs);
}

// size carries the room in the buffer in and the bytes received out. It is zeroed before the other
// checks, so a refused call reports no data.
IOReturn IOUSBInterfaceInterface::ReadPipeTO(uint8_t pipeRef, void* buffer, uint32_t* size, unsigned noDataTimeoutMs,
                                             unsigned completionTimeoutMs) {
  if (!size) return kIOReturnBadArgument;
  uint32_t want = *size;
  *size = 0;
  if (!open_) return kIOReturnNotOpen;
  const usbp::EndpointDescriptor* ep = Endpoint(pipeRef);
  if (!ep || !ep->IsIn()) return kIOReturnBadArgument;
  if (want == 0) return kIOReturnSuccess;
  if (!buffer) return kIOReturnBadArgument;
  // The backend takes a single time-out, so the longer one is used: 1000 and 5000 wait up to 5000
  // ms.
  unsigned timeout = std::max(noDataTimeoutMs, completionTimeoutMs);
  uint32_t done = 0;
  int r = device_->Transfer(ep->address, static_cast<uint8_t*>(buffer), want, &done, timeout);
  *size = done;
  if (r == usbp::kStall) device_->Abort(ep->address);  // clear the halt: the pipe stays usable
  return r;
}

IOReturn IOUSBInterfaceInterface::WritePipe(uint8_t pipeRef, const void* buffer, uint32_t size) {
  return WritePipeTO(pipeRef, buffer, size, kDefaultTimeoutMs, kDefaultTimeoutMs);
}

// A size of 0 still goes to the device as an empty transfer, whereas a read of 0 bytes returns
// without one.
IOReturn IOUSBInterfaceInterface::WritePipeTO(uint8_t pipeRef, const void* buffer, uint32_t size, unsigned noDataTimeoutMs,
                                              unsigned completionTimeoutMs) {
  if (!open_) return kIOReturnNotOpen;
  const usbp::EndpointDescriptor* ep = Endpoint(pipeRef);
  if (!ep || ep->IsIn()) return kIOReturnBadArgument;
  if (size && !buffer) return kIOReturnBadArgument;
  unsigned timeout = std::max(noDataTimeoutMs, completionTimeoutMs);
  uint32_t done = 0;
  // The cast is needed because Transfer has one buffer type for both directions; for an out
  // endpoint the data is only read.
  int r = device_->Transfer(ep->address, static_cast<uint8_t*>(const_cast<void*>(buffer)), size, &done, timeout);
  if (r == usbp::kStall) device_->Abort(ep->address);  // clear the halt: the pipe stays usable
  // There is no output for the count, so a write that ends short is reported as an error instead
  // of passing for a complete one.
  if (r == usbp::kSuccess && done != size) r = kIOReturnError;
  return r;
}

IOReturn IOUSBInterfaceInterface::AbortPipe(uint8_t pipeRef) {
  if (!open_) return kIOReturnNotOpen;
  const usbp::EndpointDescriptor* ep = Endpoint(pipeRef);
  if (!ep) return kIOReturnBadArgument;
  return device_->Abort(ep->address);
}

// Reaches the endpoint even when no transfer is running; the mark it leaves is kept by the device,
// not by this object.
IOReturn IOUSBInterfaceInterface::AbortPipePending(uint8_t pipeRef) {
  if (!open_) return kIOReturnNotOpen;
  const usbp::EndpointDescriptor* ep = Endpoint(pipeRef);
  if (!ep) return kIOReturnBadArgument;
  return device_->AbortPending(ep->address);
}

// Ignored on a closed interface, so a pending abort has to be cleared before USBInterfaceClose.
void IOUSBInterfaceInterface::ClearPendingAbort(uint8_t pipeRef) {
  if (!open_) return;
  if (const usbp::EndpointDescriptor* ep = Endpoint(pipeRef)) device_->ClearAbort(ep->address);
}

}  // namespace iokit
