// The virtual bus and the module's entry point.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "Device.h"

namespace vscan {

VirtualBus& VirtualBus::Instance() {
  static VirtualBus bus;
  return bus;
}

std::vector<std::shared_ptr<usbp::UsbDevice>> VirtualBus::Devices(uint16_t vendorId, uint16_t productId) {
  std::vector<std::shared_ptr<VirtualScanner>> devices;
  {
    std::lock_guard<std::mutex> g(lock_);
    devices = devices_;
  }
  std::vector<std::shared_ptr<usbp::UsbDevice>> out;
  for (auto& d : devices)
    if (d->Plugged() && d->Config().vendorId == vendorId && d->Config().productId == productId) out.push_back(d);
  return out;
}

std::shared_ptr<VirtualScanner> VirtualBus::Attach(const ModelConfig& config) {
  auto device = std::make_shared<VirtualScanner>(config);
  std::lock_guard<std::mutex> g(lock_);
  devices_.push_back(device);
  return device;
}

void VirtualBus::Detach(const std::shared_ptr<VirtualScanner>& device) {
  std::lock_guard<std::mutex> g(lock_);
  devices_.erase(std::remove(devices_.begin(), devices_.end(), device), devices_.end());
}

void VirtualBus::DetachAll() {
  std::lock_guard<std::mutex> g(lock_);
  devices_.clear();
}

std::shared_ptr<VirtualScanner> VirtualBus::Replug(const std::shared_ptr<VirtualScanner>& device) {
  std::lock_guard<std::mutex> g(lock_);
  auto at = std::find(devices_.begin(), devices_.end(), device);
  if (!device || at == devices_.end()) return nullptr;
  std::shared_ptr<VirtualScanner> fresh(new VirtualScanner(device->Retire()));
  *at = fresh;
  return fresh;
}

std::vector<std::shared_ptr<VirtualScanner>> VirtualBus::Attached() const {
  std::lock_guard<std::mutex> g(lock_);
  return devices_;
}

void InstallBackend() { usbp::SetVirtualBackend(&VirtualBus::Instance()); }

bool PlanColourPress(VirtualScanner& device, const std::string& scans) {
  const auto& buttons = device.Config().buttons;
  const auto colour = std::find_if(buttons.begin(), buttons.end(), [](const PanelButton& b) { return b.name == "Color"; });
  char* end = nullptr;
  const long n = std::strtol(scans.c_str(), &end, 10);
  if (scans.empty() || *end != '\0' || n < 1 || n > 1000000) {
    std::fprintf(stderr, "virtual scanner: DRAVEX_VIRTUAL_COLOR_PRESS_AFTER \"%s\" is not a number of scans from 1 up; no press\n",
                 scans.c_str());
    return false;
  }
  if (colour == buttons.end()) {
    std::fprintf(stderr, "virtual scanner: the model has no Color button; no press\n");
    return false;
  }
  device.PressButtonAfterScans(size_t(colour - buttons.begin()), int(n));
  return true;
}

}  // namespace vscan

extern "C" __attribute__((visibility("default"))) usbp::UsbBackend* dravex_virtual_scanner_backend(const char* model) {
  vscan::VirtualBus& bus = vscan::VirtualBus::Instance();
  vscan::ModelConfig config;
  if (!vscan::FindModel(model ? model : "", &config)) return nullptr;
  if (bus.Attached().empty()) {
    auto device = bus.Attach(config);
    // The demonstration keeps the persistent state in the file it names.
    const char* state = std::getenv("DRAVEX_VIRTUAL_STATE");
    std::string error;
    if (state && *state && !device->UseStateFile(state, &error))
      std::fprintf(stderr, "virtual scanner: %s; starting without it\n", error.c_str());
    // The colour button pressed by the scanner itself after that many scans.
    if (const char* after = std::getenv("DRAVEX_VIRTUAL_COLOR_PRESS_AFTER"); after && *after)
      vscan::PlanColourPress(*device, after);
  }
  return &bus;
}
