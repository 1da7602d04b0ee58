/*
 * Decides which USB backends the process uses and hands them out as a list. DRAVEX_USB_BACKENDS is
 * parsed into two switches, and the virtual scanner comes either from a module opened with dlopen
 * or from a backend installed by SetVirtualBackend. Both ways end in one process-wide Registry
 * behind a mutex, which is set up by whichever of Backends and SetVirtualBackend is called first.
 * A test or tool that wants its own virtual backend without the module being loaded must therefore
 * install it before the first call of Backends.
 */
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "CoreFoundation.h"
#include "UsbBackend.h"

#ifndef DRAVEX_VSCANNER_INSTALL_MODULE
#define DRAVEX_VSCANNER_INSTALL_MODULE ""
#endif
// The module's name for the loader's own search (a package's library folder).
#ifndef DRAVEX_VSCANNER_SONAME
#define DRAVEX_VSCANNER_SONAME "libdravex_vscanner.so"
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
    case kAborted: return "aborted";
    default: return "unknown";
  }
}

// Names are trimmed of blanks and tabs and matched case-sensitively, and an unknown name is
// reported but does not spoil the rest: " virtual, foo" warns about "foo" and gives {false, true}.
// A list without one known name falls back to the default choice, just as a null or empty list
// does.
BackendChoice ParseBackendList(const char* list) {
  if (!list || !*list) return {};
  bool libusb = false, virt = false;
  std::string text = list;
  // The test is <= so that a trailing comma yields one last empty name, which is skipped: for
  // "libusb," at goes 0, 7, 8 and the loop ends.
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    std::string name = text.substr(at, end - at);
    const size_t first = name.find_first_not_of(" \t");
    name = first == std::string::npos ? "" : name.substr(first, name.find_last_not_of(" \t") - first + 1);
    if (name == "libusb")
      libusb = true;
    else if (name == "virtual")
      virt = true;
    else if (!name.empty())
      std::fprintf(stderr, "dravex: DRAVEX_USB_BACKENDS: unknown backend \"%s\" (known: libusb, virtual)\n",
                   name.c_str());
    at = end + 1;
  }
  if (!libusb && !virt) {
    std::fprintf(stderr, "dravex: DRAVEX_USB_BACKENDS names no known backend; using libusb and virtual\n");
    return {};
  }
  return {libusb, virt};
}

namespace {

// The state below is read and written only with lock held.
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

void ReadBackendList(Registry& r) {
  const BackendChoice c = ParseBackendList(std::getenv("DRAVEX_USB_BACKENDS"));
  r.useLibusb = c.libusb;
  r.useVirtual = c.virtualScanner;
}

// Returns null unless DRAVEX_VIRTUAL_SCANNER is set. The first module that opens and has the entry
// point decides: if it does not know the model, the result is null and later candidates are not
// tried. The handle is not closed, because the backend's code lives in the module.
UsbBackend* LoadVirtualModule() {
  const char* model = std::getenv("DRAVEX_VIRTUAL_SCANNER");
  if (!model) return nullptr;
  // The module named, else the build tree's when this library is a build
  // tree's, else the one beside this library, where it was installed, or
  // wherever the loader finds it.
  const std::string library = cf::LibraryFolder();
  std::string candidates[] = {
      std::getenv("DRAVEX_VIRTUAL_SCANNER_MODULE") ? std::getenv("DRAVEX_VIRTUAL_SCANNER_MODULE") : "",
#ifdef DRAVEX_TREE_VSCANNER
      cf::BuildTreePath(DRAVEX_TREE_VSCANNER),
#endif
      library.empty() ? std::string() : library + "/" DRAVEX_VSCANNER_SONAME, DRAVEX_VSCANNER_INSTALL_MODULE,
      DRAVEX_VSCANNER_SONAME};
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
    // Set before loading, so a module that fails to load is not looked for again on later calls.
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

// Passing null takes the virtual backend away; it does not bring the module back, since loaded is
// already true.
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
