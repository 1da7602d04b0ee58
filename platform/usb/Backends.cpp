#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "UsbBackend.h"

#ifndef DRAVEX_VSCANNER_BUILD_MODULE
#define DRAVEX_VSCANNER_BUILD_MODULE ""
#endif
#ifndef DRAVEX_VSCANNER_INSTALL_MODULE
#define DRAVEX_VSCANNER_INSTALL_MODULE ""
#endif

namespace usbp {

UsbBackend* LibusbBackend();  // LibusbBackend.cpp

const char* UsbResultName(int result) {
  switch (result) {
    case kSuccess: return "success";
    case kError: return "error";
    case kNoDevice: return "no device";
    case kTimeout: return "time-out";
    case kStall: return "stall";
    case kOverflow: return "overflow";
    case kNotOpen: return "not open";
    case kBadArgument: return "bad argument";
    case kBusy: return "busy";
    case kNotPermitted: return "not permitted";
    default: return "unknown";
  }
}

namespace {

struct Registry {
  std::mutex lock;
  bool loaded = false;
  bool useLibusb = true;
  bool useVirtual = true;
  UsbBackend* virtualBackend = nullptr;
  bool virtualInstalled = false;  // set by SetVirtualBackend: wins over the module
};

Registry& TheRegistry() {
  static Registry r;
  return r;
}

// DRAVEX_USB_BACKENDS: a comma-separated list of "libusb" and "virtual";
// unset means both.
void ReadBackendList(Registry& r) {
  const char* list = std::getenv("DRAVEX_USB_BACKENDS");
  if (!list || !*list) return;
  std::string s = list;
  r.useLibusb = s.find("libusb") != std::string::npos;
  r.useVirtual = s.find("virtual") != std::string::npos;
}

UsbBackend* LoadVirtualModule() {
  const char* model = std::getenv("DRAVEX_VIRTUAL_SCANNER");
  if (!model) return nullptr;
  std::string candidates[] = {
      std::getenv("DRAVEX_VIRTUAL_SCANNER_MODULE") ? std::getenv("DRAVEX_VIRTUAL_SCANNER_MODULE") : "",
      DRAVEX_VSCANNER_BUILD_MODULE, DRAVEX_VSCANNER_INSTALL_MODULE, "libdravex_vscanner.so"};
  for (const std::string& path : candidates) {
    if (path.empty()) continue;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) continue;
    auto entry = reinterpret_cast<VirtualEntry>(dlsym(handle, kVirtualEntryPoint));
    if (!entry) {
      std::fprintf(stderr, "dravex: %s has no virtual scanner entry point\n", path.c_str());
      continue;
    }
    UsbBackend* backend = entry(model);
    if (!backend) std::fprintf(stderr, "dravex: the virtual scanner has no model \"%s\"\n", model);
    return backend;
  }
  std::fprintf(stderr, "dravex: DRAVEX_VIRTUAL_SCANNER is set but the virtual scanner module was not found\n");
  return nullptr;
}

}  // namespace

std::vector<UsbBackend*> Backends() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> g(r.lock);
  if (!r.loaded) {
    r.loaded = true;
    ReadBackendList(r);
    if (r.useVirtual && !r.virtualInstalled) r.virtualBackend = LoadVirtualModule();
  }
  std::vector<UsbBackend*> out;
  if (r.useLibusb)
    if (UsbBackend* b = LibusbBackend()) out.push_back(b);
  if (r.useVirtual && r.virtualBackend) out.push_back(r.virtualBackend);
  return out;
}

void SetVirtualBackend(UsbBackend* backend) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> g(r.lock);
  if (!r.loaded) {
    r.loaded = true;
    ReadBackendList(r);
  }
  r.virtualBackend = backend;
  r.virtualInstalled = backend != nullptr;
}

}  // namespace usbp
