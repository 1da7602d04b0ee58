// The libusb-1.0 backend: real scanners.
#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "Clock.h"
#include "UsbBackend.h"

namespace usbp {
namespace {

// libusb returns byte counts as positive numbers, so everything from 0 up is success.
int FromLibusb(int r) {
  if (r >= 0) return kSuccess;
  switch (r) {
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND: return kNoDevice;
    case LIBUSB_ERROR_TIMEOUT: return kTimeout;
    case LIBUSB_ERROR_PIPE: return kStall;
    case LIBUSB_ERROR_OVERFLOW: return kOverflow;
    case LIBUSB_ERROR_INVALID_PARAM: return kBadArgument;
    case LIBUSB_ERROR_BUSY: return kBusy;
    case LIBUSB_ERROR_ACCESS: return kNotPermitted;
    default: return kError;
  }
}

// To libusb a time-out of 0 means no limit. It becomes 1 ms here, so that each transfer ends by
// itself.
unsigned Bounded(unsigned timeoutMs) { return timeoutMs == 0 ? 1 : timeoutMs; }

// A scanner the system does not let this user open is not "no scanner": say
// so, once per device, with the way out.
void ReportNoAccess(libusb_device* dev) {
  static std::mutex lock;
  static std::set<std::pair<int, int>> told;
  std::lock_guard<std::mutex> g(lock);
  // insert reports false for a pair already told. A scanner plugged in again usually gets a new
  // address and so is reported again.
  if (!told.insert({libusb_get_bus_number(dev), libusb_get_device_address(dev)}).second) return;
  std::fprintf(stderr,
               "dravex: no permission to open the scanner on USB bus %u, device %u; install the udev rule "
               "(see README, \"Real scanners\") and plug the scanner in again\n",
               libusb_get_bus_number(dev), libusb_get_device_address(dev));
}

// The status of a finished asynchronous transfer as a result.
int FromStatus(libusb_transfer_status status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED: return kSuccess;
    case LIBUSB_TRANSFER_TIMED_OUT: return kTimeout;
    // Cancelled transfers are the ones Cancel stopped, or Transfer itself when events could not be
    // handled; callers see both as aborted.
    case LIBUSB_TRANSFER_CANCELLED: return kAborted;
    case LIBUSB_TRANSFER_STALL: return kStall;
    case LIBUSB_TRANSFER_NO_DEVICE: return kNoDevice;
    case LIBUSB_TRANSFER_OVERFLOW: return kOverflow;
    default: return kError;
  }
}

// Runs inside libusb's event handling, possibly on another thread's call, and only sets the
// completed flag of the waiting Transfer. It must not free the transfer, as Transfer still reads
// its status and length.
void LIBUSB_CALL TransferDone(libusb_transfer* transfer) { *static_cast<int*>(transfer->user_data) = 1; }

// One device with at most one open handle. Transfers may run on one thread while another aborts
// them; inFlightLock_ covers the sets the two share, but not handle_, so Close must not overlap
// with other calls.
class LibusbDevice final : public UsbDevice {
 public:
  // Takes its own reference on the device, because Devices drops the list's references right
  // after. The context is borrowed from Backend.
  LibusbDevice(libusb_context* ctx, libusb_device* dev, DeviceFacts facts)
      : ctx_(ctx), dev_(libusb_ref_device(dev)), facts_(std::move(facts)) {}
  ~LibusbDevice() override {
    Close();
    libusb_unref_device(dev_);
  }

  DeviceFacts Facts() override { return facts_; }

  // Bus and address, for example "usb:1-7". The address changes when the device is plugged in
  // anew, which is what locationID relies on.
  std::string Location() override {
    char buf[32];
    std::snprintf(buf, sizeof buf, "usb:%u-%u", libusb_get_bus_number(dev_), libusb_get_device_address(dev_));
    return buf;
  }

  // The clock is checked first, so that a real scanner is not driven with time-outs and pauses
  // that pass at another speed.
  int Open() override {
    if (!platform::ClockIsReal()) {
      std::fprintf(stderr,
                   "dravex: refusing to open a real scanner while the clock runs at %g times real time "
                   "(unset DRAVEX_CLOCK_RATE and DRAVEX_CLOCK_MODE); a faster clock is for the virtual scanner only\n",
                   platform::ClockRate());
      return kNotPermitted;
    }
    if (handle_) return kBusy;
    int r = libusb_open(dev_, &handle_);
    if (r != 0) {
      // The other methods take a null handle_ as "not open", so it must be null after a failure.
      handle_ = nullptr;
      if (r == LIBUSB_ERROR_ACCESS) ReportNoAccess(dev_);
      return FromLibusb(r);
    }
    // Lets libusb detach a kernel driver when an interface is claimed and attach it again on
    // release. The result is ignored, as not every platform supports this.
    libusb_set_auto_detach_kernel_driver(handle_, 1);
    return kSuccess;
  }

  // Claims are released before the handle they belong to is closed. A second call does nothing, so
  // the destructor can call it at any time.
  void Close() override {
    if (!handle_) return;
    for (auto& [n, claimed] : claimed_)
      if (claimed) libusb_release_interface(handle_, n);
    claimed_.clear();
    libusb_close(handle_);
    handle_ = nullptr;
  }

  int SetConfiguration(uint8_t value) override {
    if (!handle_) return kNotOpen;
    int current = -1;
    // Setting the configuration that is already active would make the device reset its state, so
    // that case is answered without a request.
    if (libusb_get_configuration(handle_, &current) == 0 && current == value) return kSuccess;
    return FromLibusb(libusb_set_configuration(handle_, value));
  }

  int ClaimInterface(uint8_t number) override {
    if (!handle_) return kNotOpen;
    int r = libusb_claim_interface(handle_, number);
    if (r == 0) claimed_[number] = true;
    return FromLibusb(r);
  }

  int ReleaseInterface(uint8_t number) override {
    if (!handle_) return kNotOpen;
    claimed_[number] = false;
    return FromLibusb(libusb_release_interface(handle_, number));
  }

  // This is a synchronous call that is not entered in inFlight_, so an abort cannot cut it short;
  // only its time-out ends it.
  int Control(const ControlSetup& s, uint8_t* data, uint32_t* transferred, unsigned timeoutMs) override {
    *transferred = 0;
    if (!handle_) return kNotOpen;
    int r = libusb_control_transfer(handle_, s.bmRequestType, s.bRequest, s.wValue, s.wIndex, data, s.wLength,
                                    Bounded(timeoutMs));
    if (r >= 0) {
      *transferred = uint32_t(r);
      return kSuccess;
    }
    return FromLibusb(r);
  }

  // Submitted asynchronously and waited for with the time-out, so that an
  // abort from another thread can cancel it.
  int Transfer(uint8_t endpoint, uint8_t* data, uint32_t length, uint32_t* transferred, unsigned timeoutMs) override {
    *transferred = 0;
    if (!handle_) return kNotOpen;
    libusb_transfer* t = libusb_alloc_transfer(0);
    if (!t) return kError;
    // The callback writes to this local through user_data. From a successful submit on, the method
    // must not return until it is set.
    int completed = 0;
    if (IsInterrupt(endpoint))
      libusb_fill_interrupt_transfer(t, handle_, endpoint, data, int(length), TransferDone, &completed,
                                     Bounded(timeoutMs));
    else
      libusb_fill_bulk_transfer(t, handle_, endpoint, data, int(length), TransferDone, &completed, Bounded(timeoutMs));
    {
      // The check, the submit and the insert are one step under the lock. An AbortPending from
      // another thread thus either comes first and is found in pending_, or comes later and finds
      // the transfer in inFlight_; there is no gap in which it is lost.
      std::lock_guard<std::mutex> g(inFlightLock_);
      if (pending_.count(endpoint)) {
        libusb_free_transfer(t);
        return kAborted;
      }
      const int r = libusb_submit_transfer(t);
      if (r != 0) {
        libusb_free_transfer(t);
        return FromLibusb(r);
      }
      inFlight_.insert(t);
    }
    // Passing the flag to libusb covers the case where another thread handled this transfer's
    // event: the call then returns instead of waiting for an event that has already gone by.
    while (!completed) {
      const int r = libusb_handle_events_completed(ctx_, &completed);
      if (r != 0 && r != LIBUSB_ERROR_INTERRUPTED && !completed) {
        // The events cannot be handled: the transfer is cancelled and
        // waited for, so that its buffer is not written to afterwards.
        libusb_cancel_transfer(t);
        while (!completed) libusb_handle_events_completed(ctx_, &completed);
      }
    }
    {
      // Removed under the lock before it is freed, so that Cancel cannot touch a freed transfer.
      std::lock_guard<std::mutex> g(inFlightLock_);
      inFlight_.erase(t);
    }
    *transferred = uint32_t(std::max(t->actual_length, 0));
    // Status and length are read before the free. The length counts for failed transfers too: a
    // read that times out after 512 bytes reports 512 with kTimeout.
    const int result = FromStatus(t->status);
    libusb_free_transfer(t);
    return result;
  }

  int Abort(uint8_t endpoint) override { return Cancel(endpoint, false); }
  int AbortPending(uint8_t endpoint) override { return Cancel(endpoint, true); }
  void ClearAbort(uint8_t endpoint) override {
    std::lock_guard<std::mutex> g(inFlightLock_);
    pending_.erase(endpoint);
  }

  int Reset() override {
    if (!handle_) return kNotOpen;
    int r = libusb_reset_device(handle_);
    // Here "not found" means that the device came back as a new one and the handle is no longer
    // valid. The reset did happen, so it counts as success, but the device must then be found and
    // opened again.
    return r == LIBUSB_ERROR_NOT_FOUND ? kSuccess : FromLibusb(r);
  }

  int ReEnumerate() override {
    if (!handle_) return kNotOpen;
    // The closest libusb has: a reset that makes the device enumerate again.
    libusb_reset_device(handle_);
    // The reset's result is not used, since losing the handle is the expected outcome;
    // USBDeviceReEnumerate closes the device next.
    return kSuccess;
  }

 private:
  // Only asks for the cancellation; the thread in Transfer sees it finish and returns kAborted.
  // With stays, the endpoint also refuses new transfers until ClearAbort.
  int Cancel(uint8_t endpoint, bool stays) {
    if (!handle_) return kNotOpen;
    {
      std::lock_guard<std::mutex> g(inFlightLock_);
      if (stays) pending_.insert(endpoint);
      for (libusb_transfer* t : inFlight_)
        if (t->endpoint == endpoint) libusb_cancel_transfer(t);
    }
    // Done after the lock is released, because this request blocks and a finishing Transfer needs
    // the lock to take itself off the list.
    return FromLibusb(libusb_clear_halt(handle_, endpoint));
  }

  // The first descriptor with this address decides, across all configurations and alternate
  // settings. An unknown address is treated as bulk.
  bool IsInterrupt(uint8_t endpoint) const {
    for (auto& c : facts_.configurations)
      for (auto& i : c.interfaces)
        for (auto& e : i.endpoints)
          if (e.address == endpoint) return e.type == EndpointType::Interrupt;
    return false;
  }

  libusb_context* ctx_;
  libusb_device* dev_;
  libusb_device_handle* handle_ = nullptr;
  DeviceFacts facts_;
  std::map<uint8_t, bool> claimed_;
  // The transfers submitted and not yet finished, for an abort to cancel.
  std::mutex inFlightLock_;
  std::set<libusb_transfer*> inFlight_;
  std::set<uint8_t> pending_;  // endpoints whose abort stays
};

// Owns the libusb context that its devices borrow, so they must be gone before it is destroyed.
class Backend final : public UsbBackend {
 public:
  const char* Name() const override { return "libusb"; }

  // Lists the bus afresh on each call and makes new device objects, so two calls give separate
  // objects, each with its own handle, for the same scanner.
  std::vector<std::shared_ptr<UsbDevice>> Devices(uint16_t vid, uint16_t pid) override {
    std::vector<std::shared_ptr<UsbDevice>> out;
    std::lock_guard<std::mutex> g(lock_);
    if (!Init()) return out;
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx_, &list);
    if (n < 0) return out;
    for (ssize_t i = 0; i < n; ++i) {
      libusb_device_descriptor dd{};
      // A device whose descriptor cannot be read is passed over, and the others are still listed.
      if (libusb_get_device_descriptor(list[i], &dd) != 0) continue;
      if (dd.idVendor != vid || dd.idProduct != pid) continue;
      out.push_back(std::make_shared<LibusbDevice>(ctx_, list[i], ReadFacts(list[i], dd)));
    }
    // The 1 drops the list's reference on each device; those kept in out live on through the
    // reference LibusbDevice took.
    libusb_free_device_list(list, 1);
    return out;
  }

  ~Backend() override {
    if (ctx_) libusb_exit(ctx_);
  }

 private:
  // A failed libusb_init (no USB bus) means no devices, not an error.
  bool Init() {
    // libusb_init is tried once and a failure is remembered. Called with lock_ held, which guards
    // tried_ and ctx_.
    if (tried_) return ctx_ != nullptr;
    tried_ = true;
    if (libusb_init(&ctx_) != 0) ctx_ = nullptr;
    return ctx_ != nullptr;
  }

  static DeviceFacts ReadFacts(libusb_device* dev, const libusb_device_descriptor& dd) {
    DeviceFacts f;
    f.vendorId = dd.idVendor;
    f.productId = dd.idProduct;
    f.bcdDevice = dd.bcdDevice;
    f.serialIndex = dd.iSerialNumber;
    for (uint8_t c = 0; c < dd.bNumConfigurations; ++c) {
      libusb_config_descriptor* cd = nullptr;
      // An unreadable configuration is left out, so positions in the list can differ from the
      // device's own configuration indexes.
      if (libusb_get_config_descriptor(dev, c, &cd) != 0) continue;
      ConfigurationDescriptor config;
      config.configurationValue = cd->bConfigurationValue;
      for (int i = 0; i < cd->bNumInterfaces; ++i) {
        const libusb_interface& itf = cd->interface[i];
        // Each alternate setting becomes an entry of its own with the same interface number, which
        // lets a search select by bAlternateSetting.
        for (int a = 0; a < itf.num_altsetting; ++a) {
          const libusb_interface_descriptor& id = itf.altsetting[a];
          InterfaceDescriptor intf;
          intf.number = id.bInterfaceNumber;
          intf.alternate = id.bAlternateSetting;
          intf.interfaceClass = id.bInterfaceClass;
          intf.interfaceSubClass = id.bInterfaceSubClass;
          intf.interfaceProtocol = id.bInterfaceProtocol;
          for (int e = 0; e < id.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& ed = id.endpoint[e];
            EndpointDescriptor ep;
            ep.address = ed.bEndpointAddress;
            // The low two bits hold the transfer type: 2 is bulk, 3 is interrupt.
            ep.type = EndpointType(ed.bmAttributes & 3);
            // The low 11 bits are the packet size; the bits above them count extra transactions at
            // high speed. 0x1400 gives 0x400, that is 1024 bytes.
            ep.maxPacketSize = ed.wMaxPacketSize & 0x7FF;
            ep.interval = ed.bInterval;
            intf.endpoints.push_back(ep);
          }
          config.interfaces.push_back(intf);
        }
      }
      libusb_free_config_descriptor(cd);
      f.configurations.push_back(config);
    }
    // The strings need the device opened; without permission they stay absent.
    libusb_device_handle* h = nullptr;
    const int opened = libusb_open(dev, &h);
    if (opened == LIBUSB_ERROR_ACCESS) ReportNoAccess(dev);
    if (opened == 0) {
      unsigned char buf[256];
      // String index 0 means the device has no such string, and a failed or empty read also leaves
      // it absent. The text is copied out, so buf can be used again for the serial number.
      if (dd.iProduct && libusb_get_string_descriptor_ascii(h, dd.iProduct, buf, sizeof buf) > 0) {
        f.productName = reinterpret_cast<char*>(buf);
        f.hasProductName = true;
      }
      if (dd.iSerialNumber && libusb_get_string_descriptor_ascii(h, dd.iSerialNumber, buf, sizeof buf) > 0) {
        f.serialNumber = reinterpret_cast<char*>(buf);
        f.hasSerialNumber = true;
      }
      libusb_close(h);
    }
    return f;
  }

  std::mutex lock_;
  bool tried_ = false;
  libusb_context* ctx_ = nullptr;
};

}  // namespace

// Built on first use and shared from then on, so the process has one libusb context. The result is
// not null even when libusb cannot start; Devices is then empty.
UsbBackend* LibusbBackend() {
  static Backend backend;
  return &backend;
}

}  // namespace usbp
