// The virtual bus and the module's entry point.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "Device.h"

namespace vscan {

// The function-local static is built on the first call, and C++ makes that safe against concurrent
// first calls. Every caller shares this one bus, so pointers to it stay valid until static
// destruction.
VirtualBus& VirtualBus::Instance() {
  static VirtualBus bus;
  return bus;
}

std::vector<std::shared_ptr<usbp::UsbDevice>> VirtualBus::Devices(uint16_t vendorId, uint16_t productId) {
  std::vector<std::shared_ptr<VirtualScanner>> devices;
  {
    // The lock covers only the copy. The copied shared_ptrs keep each device alive through the
    // filtering below even if Detach runs meanwhile, and Plugged() is called without the bus lock
    // held.
    std::lock_guard<std::mutex> g(lock_);
    devices = devices_;
  }
  std::vector<std::shared_ptr<usbp::UsbDevice>> out;
  // An unplugged device stays in devices_ but is left out here, so the result can be shorter than
  // what Attached() gives for the same bus.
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

// Removes by pointer identity. A device that is not on the bus changes nothing, and one still held
// elsewhere lives on after the bus drops its reference.
void VirtualBus::Detach(const std::shared_ptr<VirtualScanner>& device) {
  std::lock_guard<std::mutex> g(lock_);
  devices_.erase(std::remove(devices_.begin(), devices_.end(), device), devices_.end());
}

void VirtualBus::DetachAll() {
  std::lock_guard<std::mutex> g(lock_);
  devices_.clear();
}

// Puts a new object in the old one's slot, so the order of devices_ is kept. Returns null when the
// device is null or not attached. The lock is held throughout, so no other bus call sees the list
// between the two.
std::shared_ptr<VirtualScanner> VirtualBus::Replug(const std::shared_ptr<VirtualScanner>& device) {
  std::lock_guard<std::mutex> g(lock_);
  auto at = std::find(devices_.begin(), devices_.end(), device);
  if (!device || at == devices_.end()) return nullptr;
  // The new scanner is built from what Retire() hands over. Retire() runs under the bus lock, so
  // it must not call back into a bus method that takes lock_.
  std::shared_ptr<VirtualScanner> fresh(new VirtualScanner(device->Retire()));
  *at = fresh;
  return fresh;
}

// Returns a copy, so callers can iterate without the lock; unplugged devices are included, unlike
// in Devices().
std::vector<std::shared_ptr<VirtualScanner>> VirtualBus::Attached() const {
  std::lock_guard<std::mutex> g(lock_);
  return devices_;
}

void InstallBackend() { usbp::SetVirtualBackend(&VirtualBus::Instance()); }

namespace {

// A count of scans: decimal digits, at most a million.
bool ParseScans(const std::string& text, long* n) {
  // The digit check refuses the signs and leading blanks that strtol would accept, and seven
  // digits at most keep the value within a long.
  if (text.empty() || text.size() > 7 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *n = std::strtol(text.c_str(), nullptr, 10);
  // Seven digits still allow up to 9999999, hence this second limit. *n has been written by now
  // even when the result is false.
  return *n <= 1000000;
}

// Seconds into a scan: decimal digits with an optional fraction, then "s";
// at most an hour.
bool ParseSeconds(const std::string& text, uint64_t* micros) {
  if (text.size() < 2 || text.back() != 's') return false;
  const std::string number = text.substr(0, text.size() - 1);
  // Without a dot, the substr below takes the whole number. A second dot ends up in the fraction
  // and fails its digit check.
  const size_t dot = number.find('.');
  const std::string whole = number.substr(0, dot);
  const std::string fraction = dot == std::string::npos ? "" : number.substr(dot + 1);
  if (whole.empty() || whole.size() > 4 || whole.find_first_not_of("0123456789") != std::string::npos) return false;
  // Six fraction digits reach exactly one microsecond. "5.s" fails here for its empty fraction,
  // and ".5s" already failed for its empty whole part.
  if (dot != std::string::npos && (fraction.empty() || fraction.size() > 6 ||
                                   fraction.find_first_not_of("0123456789") != std::string::npos))
    return false;
  uint64_t us = uint64_t(std::strtoul(whole.c_str(), nullptr, 10)) * 1000000;
  // The first fraction digit is worth 100000 microseconds, each later one a tenth of that: "2.25s"
  // gives 2000000 + 200000 + 50000 = 2250000.
  uint64_t scale = 100000;
  for (char d : fraction) {
    us += uint64_t(d - '0') * scale;
    scale /= 10;
  }
  // "3600s" passes and "3600.1s" does not. *micros is written only on success.
  if (us > 3600ull * 1000000) return false;
  *micros = us;
  return true;
}

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  // The casts matter because tolower is undefined for negative char values other than EOF.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

// Parses the whole comma-separated list into a plan before scheduling anything, so one bad item
// means no press at all.
bool PlanPresses(VirtualScanner& device, const std::string& presses) {
  struct Press {
    size_t index;
    int scans;
    std::optional<uint64_t> into;
  };
  static const char* const kNames[] = {"delete", "color", "gray", "text"};
  const auto& buttons = device.Config().buttons;
  std::vector<Press> plan;
  size_t from = 0;
  // Runs at least once, and an empty item names no button, so an empty string or a trailing comma
  // as in "gray@1," fails the whole list.
  while (true) {
    const size_t comma = presses.find(',', from);
    const std::string item = presses.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    const size_t at = item.find('@');
    const std::string name = item.substr(0, at);
    // This match is case-sensitive, while the model's own button names are compared without case:
    // "color" finds a button called "COLOR", but "Color" is refused.
    if (std::find(std::begin(kNames), std::end(kNames), name) == std::end(kNames)) {
      std::fprintf(stderr, "virtual scanner: DRAVEX_VIRTUAL_PRESS: \"%s\" names no button (delete, color, gray, text); no press\n",
                   item.c_str());
      return false;
    }
    const auto button = std::find_if(buttons.begin(), buttons.end(), [&](const PanelButton& b) { return SameName(b.name, name); });
    if (button == buttons.end()) {
      std::fprintf(stderr, "virtual scanner: the model has no %s button; no press\n", name.c_str());
      return false;
    }
    const std::string when = at == std::string::npos ? "" : item.substr(at + 1);
    const size_t plus = when.find('+');
    long scans = 0;
    uint64_t into = 0;
    // A time after the plus allows a count of zero: "gray@0+1.5s" gives scans 0 and into 1500000,
    // while plain "gray@0" is refused. An item without "@" leaves the count empty and fails too.
    const bool timed = plus != std::string::npos;
    if (!ParseScans(when.substr(0, plus), &scans) || (!timed && scans < 1) ||
        (timed && !ParseSeconds(when.substr(plus + 1), &into))) {
      std::fprintf(stderr,
                   "virtual scanner: DRAVEX_VIRTUAL_PRESS: \"%s\" is not BUTTON@N (N scans from 1 up) or BUTTON@N+Ts; "
                   "no press\n",
                   item.c_str());
      return false;
    }
    plan.push_back({size_t(button - buttons.begin()), int(scans), timed ? std::optional<uint64_t>(into) : std::nullopt});
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  for (const Press& p : plan) device.PressButtonAfterScans(p.index, p.scans, p.into);
  return true;
}

bool PlanColourPress(VirtualScanner& device, const std::string& scans) {
  long n = 0;
  // Checking for a bare count first keeps the text appended below to a single item; "3+2s" or
  // "3,gray@1" stops here.
  if (!ParseScans(scans, &n) || n < 1) {
    std::fprintf(stderr, "virtual scanner: DRAVEX_VIRTUAL_COLOR_PRESS_AFTER \"%s\" is not a number of scans from 1 up; no press\n",
                 scans.c_str());
    return false;
  }
  return PlanPresses(device, "color@" + scans);
}

}  // namespace vscan

// Returns the shared bus, or null for an unknown model; a null model is looked up as an empty
// name. The bus is a static object, so the caller must not delete it.
extern "C" __attribute__((visibility("default"))) usbp::UsbBackend* dravex_virtual_scanner_backend(const char* model) {
  vscan::VirtualBus& bus = vscan::VirtualBus::Instance();
  vscan::ModelConfig config;
  if (!vscan::FindModel(model ? model : "", &config)) return nullptr;
  // The device is attached and the environment read only while the bus is empty. Later calls still
  // check the model name but leave the attached devices as they are.
  if (bus.Attached().empty()) {
    auto device = bus.Attach(config);
    // The demonstration keeps the persistent state in the file it names.
    const char* state = std::getenv("DRAVEX_VIRTUAL_STATE");
    std::string error;
    // A state file that cannot be used is reported but not fatal: the device stays attached. Here
    // and below, an empty variable counts as unset.
    if (state && *state && !device->UseStateFile(state, &error))
      std::fprintf(stderr, "virtual scanner: %s; starting without it\n", error.c_str());
    // The buttons pressed by the scanner itself after that many scans.
    if (const char* after = std::getenv("DRAVEX_VIRTUAL_COLOR_PRESS_AFTER"); after && *after)
      vscan::PlanColourPress(*device, after);
    if (const char* presses = std::getenv("DRAVEX_VIRTUAL_PRESS"); presses && *presses)
      vscan::PlanPresses(*device, presses);
    // The faults a person sets, each while the file named exists.
    if (const char* hang = std::getenv("DRAVEX_VIRTUAL_HANG"); hang && *hang) device->HangWhileFileExists(hang);
    if (const char* silent = std::getenv("DRAVEX_VIRTUAL_SILENT"); silent && *silent)
      device->SilentWhileFileExists(silent);
    if (const char* unplug = std::getenv("DRAVEX_VIRTUAL_UNPLUG"); unplug && *unplug)
      device->UnpluggedWhileFileExists(unplug);
    if (const char* hold = std::getenv("DRAVEX_VIRTUAL_HOLD"); hold && *hold) device->HeldWhileFileExists(hold);
  }
  return &bus;
}
