// The USB function: descriptors, open and configuration state, the request
// log, fault injection, reset, re-enumeration and unplugging.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Clock.h"
#include "Device.h"

namespace vscan {

namespace {
// Plays the USB side of the scanner for a host. Control and Transfer bring the file-driven faults
// up to date, go through the plug, open or claim state and the planted faults in a fixed order,
// and only then pass the request to the bridge or the bulk pipes; the outcome goes to the log. A
// host must open, configure and claim, in that order, before a transfer goes through, and being
// pulled off the bus undoes all three. The device is guarded by lock_, while abortLock_ and
// holdLock_ guard the abort counts and the control hold, so that another thread can end a wait.
std::vector<usbp::EndpointDescriptor> DefaultEndpoints(bool highSpeed) {
  // 512 bytes is the bulk packet size of high speed, 64 the largest that full speed allows.
  uint16_t bulk = highSpeed ? 512 : 64;
  return {{0x01, usbp::EndpointType::Bulk, bulk, 0},
          {0x82, usbp::EndpointType::Bulk, bulk, 0},
          {0x83, usbp::EndpointType::Interrupt, 1, highSpeed ? uint8_t(8) : uint8_t(10)}};
}

// Pulled off the bus: a power loss for the motor; the host's handles are
// gone.
void PullOff(Device& d) {
  d.mechanics.PowerOn();  // the motor stops with the power
  d.usb.plugged = false;
  d.usb.open = false;
  d.usb.claimed = false;
  // Configuration 0 is USB's unconfigured state, and ClaimInterface refuses it, so after a replug
  // the host has to configure the device again.
  d.usb.configuration = 0;
}

// Counts a request against the unplug control; true when the device pulled
// itself off the bus before answering it.
bool UnplugDue(Device& d) {
  // A negative count means the control is off. A device already off the bus doesn't use up the
  // count.
  if (!d.usb.plugged || d.usb.unplugAfterRequests < 0) return false;
  // With a count of 2, two requests are answered (2 to 1, 1 to 0) and the third finds 0 and pulls
  // the device off.
  if (d.usb.unplugAfterRequests > 0) {
    --d.usb.unplugAfterRequests;
    return false;
  }
  // Disarmed as it fires, or the first request after a replug would pull the device off again.
  d.usb.unplugAfterRequests = -1;
  PullOff(d);
  return true;
}

// The longest a host that polls takes for its own work from one answer to
// its next request on a machine that keeps up: a few bus transactions.
constexpr uint64_t kPollMicros = 1000;

// The calling thread's last answer: from which device, when, and the
// thread's time in waits then.
struct LastAnswer {
  // Compared by address only. Null until the thread has had its first answer, so it matches no
  // scanner before that.
  const void* device = nullptr;
  uint64_t at = 0;
  // A running total for the thread, not the length of one wait; HostCaughtUp takes the difference
  // of two readings.
  uint64_t waited = 0;
};
// Initial-exec: the library is loaded at run time, and a slot of dynamic TLS
// trips the leak checker's walk of the main thread at exit.
thread_local LastAnswer tLastAnswer __attribute__((tls_model("initial-exec")));

// A request of a thread that since its last answer from this device took
// longer for its own work (the time it did not wait) than a quick host would:
// a loaded machine. The feed it polls waits for it, so that the paper stops
// where the quick host's stop would have stopped it.
void HostCaughtUp(const void* self, Device& d) {
  const LastAnswer& last = tLastAnswer;
  // Without an earlier answer from this same device there is no gap to measure, so a thread's
  // first request and one that follows another scanner's answer are left out.
  if (last.device != self || platform::GetClockMode() == platform::ClockMode::Step) return;
  const uint64_t gap = platform::NowMicros() - last.at;
  const uint64_t waited = platform::ThreadWaitedMicros() - last.waited;
  // The values are unsigned, so a wait that measures longer than the gap has to give 0 instead of
  // wrapping to a huge busy time.
  const uint64_t busy = gap > waited ? gap - waited : 0;
  // Only the part beyond the quick host's allowance counts: a gap of 5000 with 1500 waited is 3500
  // busy, and 2500 is passed on.
  if (busy > kPollMicros) d.mechanics.HostBusy(last.at, busy - kPollMicros);
}

// Taken at the end of a request, so that the time spent answering isn't charged to the host's next
// gap.
void Answered(const void* self) {
  tLastAnswer = {self, platform::NowMicros(), platform::ThreadWaitedMicros()};
}

}  // namespace

// The device lock, which can also measure the CPU time spent under it. The members it sets are
// shared by all callers, so they are touched only while m_ is held.
void VirtualScanner::WorkLock::lock() {
  m_.lock();
  hold_.emplace();
  // Read once and kept for unlock: if CountWork switches counting on while the lock is held,
  // unlock must not subtract a start time that was never taken.
  counted_ = counting.load(std::memory_order_relaxed);
  if (counted_) cpuStart_ = platform::ThreadCpuNanos();
}

// Undoes lock in reverse order. The totals are atomic because WorkNanos and WorkCalls read them
// without taking the lock.
void VirtualScanner::WorkLock::unlock() {
  if (counted_) {
    cpu.fetch_add(platform::ThreadCpuNanos() - cpuStart_, std::memory_order_relaxed);
    calls.fetch_add(1, std::memory_order_relaxed);
  }
  // Must come before m_ is released; afterwards the next owner may already be filling hold_ again.
  hold_.reset();
  m_.unlock();
}

// Takes effect with the next lock; a section already running keeps the choice it started with.
void VirtualScanner::CountWork(bool on) { lock_.counting = on; }
uint64_t VirtualScanner::WorkNanos() const { return lock_.cpu.load(); }
uint64_t VirtualScanner::WorkCalls() const { return lock_.calls.load(); }

VirtualScanner::VirtualScanner(ModelConfig config) : device_(std::make_unique<Device>(std::move(config))) {
  // Endpoints that the model brings itself are kept; the defaults only fill an empty list.
  if (device_->config.endpoints.empty()) device_->config.endpoints = DefaultEndpoints(device_->config.highSpeed);
}

// Puts a new scanner around an existing device, such as the one Retire hands out. The device is
// powered up afresh and its USB state replaced, which also drops the fault file paths.
VirtualScanner::VirtualScanner(std::unique_ptr<Device> device) : device_(std::move(device)) {
  UsbState& u = device_->usb;
  device_->PowerOn();
  u = UsbState{};  // a new attachment: nothing open, nothing counted, no faults pending
  // The stall is kept outside UsbState, so the assignment above doesn't clear it.
  device_->bulkStall = 0;
}

std::unique_ptr<Device> VirtualScanner::Retire() {
  std::lock_guard g(lock_);
  PullOff(*device_);
  std::unique_ptr<Device> blocks = std::move(device_);
  // Built from the blocks that were just moved out, since device_ is null at this point and the
  // methods here use it without a check.
  device_ = std::make_unique<Device>(blocks->config);
  device_->usb.plugged = false;
  device_->usb.retired = true;
  return blocks;
}

namespace {
// An empty path means that no file was named, and so no fault.
bool FileThere(const std::string& path) { return !path.empty() && ::access(path.c_str(), F_OK) == 0; }

// The faults of the files that exist now, and the end of those whose file
// is gone.
void FileFaults(Device& d) {
  UsbState& u = d.usb;
  // Acts only when the file appears or goes, not at each request, so StopAfter isn't called over
  // and over while nothing changes. The hold below works the same way.
  if (!u.silentFile.empty() && FileThere(u.silentFile) != u.silentOn) {
    u.silentOn = !u.silentOn;
    d.bulk.StopAfter(u.silentOn ? 0 : -1);
  }
  if (!u.holdFile.empty() && FileThere(u.holdFile) != u.holdOn) {
    u.holdOn = !u.holdOn;
    d.mechanics.Hold(u.holdOn);
  }
  if (!u.unplugFile.empty()) {
    // The unplug file is compared with the real plug state: a device that is already off the bus
    // isn't pulled off a second time.
    const bool out = FileThere(u.unplugFile);
    if (out && u.plugged) {
      PullOff(d);
      // Remembers that the file caused this unplugging. Removing the file then brings back only
      // such a device, not one that was taken off through Unplug.
      u.unpluggedByFile = true;
    } else if (!out && u.unpluggedByFile && !u.retired) {
      // Coming back is a power-up, as in Plug, not a mere change of the flag.
      d.PowerOn();
      u.plugged = true;
      u.unpluggedByFile = false;
    }
  }
}
}  // namespace

// Looked up at each request and not kept as a state, because a hang has nothing to switch on or
// off in the device.
bool UsbState::Hung() const { return hung || FileThere(hangFile); }

// Only the path is stored. The file is looked at when FileFaults next runs, which happens in
// Control, Transfer and Plugged.
void VirtualScanner::SilentWhileFileExists(const std::string& path) {
  std::lock_guard g(lock_);
  device_->usb.silentFile = path;
}

void VirtualScanner::UnpluggedWhileFileExists(const std::string& path) {
  std::lock_guard g(lock_);
  device_->usb.unplugFile = path;
}

void VirtualScanner::HeldWhileFileExists(const std::string& path) {
  std::lock_guard g(lock_);
  device_->usb.holdFile = path;
}

void VirtualScanner::Hang(bool hung) {
  std::lock_guard g(lock_);
  device_->usb.hung = hung;
}

void VirtualScanner::HangWhileFileExists(const std::string& path) {
  std::lock_guard g(lock_);
  device_->usb.hangFile = path;
}

void VirtualScanner::UnplugAfterRequests(int n) {
  std::lock_guard g(lock_);
  // 0 is a valid setting and pulls the device off at the next request; each negative value becomes
  // the single off value. Control requests and transfers draw on the same count.
  device_->usb.unplugAfterRequests = n < 0 ? -1 : n;
}

void VirtualScanner::SetHostLatency(uint64_t realMicros) {
  std::lock_guard g(lock_);
  // Real time, not simulated: Control and Transfer copy it under the lock and spend it after
  // letting go, so other threads aren't held up.
  device_->usb.hostLatencyMicros = realMicros;
}

// Counts the bytes that transfers really move. With 1000 and transfers of 512, the first completes
// and leaves 488; the second asks for more than that, is cut to 488 and ends with the device gone.
void VirtualScanner::UnplugAfterBytes(int64_t n) {
  std::lock_guard g(lock_);
  device_->usb.unplugAfterBytes = n < 0 ? -1 : n;
}

// Defaulted here because deleting through unique_ptr needs the complete Device type.
VirtualScanner::~VirtualScanner() = default;

const ModelConfig& VirtualScanner::Config() const { return device_->config; }

void VirtualScanner::FailNextRequests(int n) {
  std::lock_guard g(lock_);
  device_->usb.failNext = n;
  // Clears a delay left from an earlier FailRequestsAfter, so that the failures start with the
  // next request.
  device_->usb.failAfter = 0;
}

// With after 2 and n 3, two control requests go through and the next three fail. Requests refused
// earlier, for an unplugged, closed or hung device, use up neither count.
void VirtualScanner::FailRequestsAfter(int after, int n) {
  std::lock_guard g(lock_);
  device_->usb.failNext = n;
  device_->usb.failAfter = after;
}

void VirtualScanner::Unplug() {
  std::lock_guard g(lock_);
  PullOff(*device_);
}

void VirtualScanner::Plug() {
  std::lock_guard g(lock_);
  // Plugging in a device that is already there must not power it up again, since that would reset
  // its state.
  if (device_->usb.plugged || device_->usb.retired) return;
  device_->PowerOn();
  device_->usb.plugged = true;
}

bool VirtualScanner::Plugged() const {
  std::lock_guard g(lock_);
  // Lets a caller that only polls this method see the unplug file appear and go, without sending a
  // request.
  FileFaults(*device_);
  return device_->usb.plugged;
}

void VirtualScanner::SetBusyPolls(int n) {
  std::lock_guard g(lock_);
  device_->bridge.SetBusyPolls(n);
}

void VirtualScanner::WrongMarkerOnNextReads(int n) {
  std::lock_guard g(lock_);
  device_->bridge.WrongMarkerOnNextReads(n);
}

void VirtualScanner::StallNextBulk(uint8_t endpoint) {
  std::lock_guard g(lock_);
  // The endpoint goes on answering with a stall; Abort on that endpoint, Reset or ReEnumerate
  // clears the halt.
  device_->bulkStall = endpoint;
}

void VirtualScanner::StopBulkAfter(int64_t bytes) {
  std::lock_guard g(lock_);
  device_->bulk.StopAfter(bytes);
}

void VirtualScanner::FailFlashPrograms(int n) {
  std::lock_guard g(lock_);
  device_->flash.failPrograms = n;
}

void VirtualScanner::SetFlashStuckBusy(bool stuck) {
  std::lock_guard g(lock_);
  device_->flash.stuckBusy = stuck;
}

void VirtualScanner::PressButton(size_t index) {
  std::lock_guard g(lock_);
  device_->panel.Press(index);
}

void VirtualScanner::PressButtonAfterScans(size_t index, int scans, std::optional<uint64_t> intoMicros) {
  std::lock_guard g(lock_);
  device_->panel.PressAfterScans(index, scans, intoMicros);
}

void VirtualScanner::ReleaseButton(size_t index) {
  std::lock_guard g(lock_);
  device_->panel.Release(index);
}

std::vector<uint8_t> VirtualScanner::Memory(uint32_t address, size_t n) const {
  std::lock_guard g(lock_);
  std::vector<uint8_t> out(n);
  device_->memory.dram.Read(address, out.data(), n);
  return out;
}

void VirtualScanner::SetMemory(uint32_t address, const std::vector<uint8_t>& bytes) {
  std::lock_guard g(lock_);
  device_->memory.dram.Write(address, bytes.data(), bytes.size());
}

std::vector<uint8_t> VirtualScanner::TableMemory(uint16_t address, size_t n) const {
  std::lock_guard g(lock_);
  std::vector<uint8_t> out(n);
  device_->memory.sram.Read(address, out.data(), n);
  return out;
}

std::vector<uint8_t> VirtualScanner::SlaveMemory(uint32_t address, size_t n) const {
  std::lock_guard g(lock_);
  std::vector<uint8_t> out(n);
  device_->memory.slave.Read(address, out.data(), n);
  return out;
}

uint16_t VirtualScanner::BusWord(uint32_t address) const {
  std::lock_guard g(lock_);
  // An odd address gives the word that contains it, and a word never written reads 0, as in
  // Device::BusRead.
  auto it = device_->memory.apb.find(address & ~1u);
  return it == device_->memory.apb.end() ? 0 : it->second;
}

std::vector<uint8_t> VirtualScanner::Flash(uint32_t address, size_t n) const {
  std::lock_guard g(lock_);
  std::vector<uint8_t> out(n);
  auto& data = device_->flash.Data();
  // Addresses wrap at the end of the flash: two bytes from the last address are the last byte and
  // the first.
  for (size_t i = 0; i < n; ++i) out[i] = data[(address + i) % data.size()];
  return out;
}

// Puts bytes straight into the array, wrapping like Flash. This bypasses erase and program
// commands, so bits may also go from 0 to 1.
void VirtualScanner::SetFlash(uint32_t address, const std::vector<uint8_t>& bytes) {
  std::lock_guard g(lock_);
  auto& data = device_->flash.Data();
  for (size_t i = 0; i < bytes.size(); ++i) data[(address + i) % data.size()] = bytes[i];
}

int VirtualScanner::FlashEraseCount() const {
  std::lock_guard g(lock_);
  return device_->flash.eraseCount;
}

int VirtualScanner::FlashProgramCount() const {
  std::lock_guard g(lock_);
  return device_->flash.programCount;
}

uint8_t VirtualScanner::InterruptStatus() const {
  std::lock_guard g(lock_);
  return device_->panel.Interrupt();
}

std::vector<LoggedRequest> VirtualScanner::Requests() const {
  std::lock_guard g(lock_);
  return device_->log.Items();
}

std::vector<LoggedRequest> VirtualScanner::VendorRequests(uint16_t function) const {
  std::vector<LoggedRequest> out;
  // Requests takes the lock itself and returns a copy, so the filtering runs without holding up
  // the device.
  for (auto& r : Requests())
    if (r.IsVendor(function)) out.push_back(r);
  return out;
}

void VirtualScanner::ClearLog() {
  std::lock_guard g(lock_);
  device_->log.Clear();
}

std::vector<RegisterWrite> VirtualScanner::RegisterWrites() const {
  std::lock_guard g(lock_);
  return device_->controller.Writes();
}

uint8_t VirtualScanner::Register(uint8_t r) const {
  std::lock_guard g(lock_);
  return device_->controller.Raw(r);
}

uint8_t VirtualScanner::RegisterAsRead(uint8_t r) const {
  std::lock_guard g(lock_);
  return device_->controller.ReadRegister(r);
}

void VirtualScanner::SetRegister(uint8_t r, uint8_t value) {
  std::lock_guard g(lock_);
  device_->controller.SetRaw(r, value);
}

uint16_t VirtualScanner::FrontEndRegister(uint8_t a) const {
  std::lock_guard g(lock_);
  return device_->frontEnd.Read(a);
}

void VirtualScanner::SetFrontEndRegister(uint8_t a, uint16_t value) {
  std::lock_guard g(lock_);
  device_->frontEnd.Write(a, value);
}

uint8_t VirtualScanner::BridgeRegister(uint8_t r) const {
  std::lock_guard g(lock_);
  return device_->bridge.Register(r);
}

int VirtualScanner::OpenCount() const {
  std::lock_guard g(lock_);
  return device_->usb.openCount;
}

int VirtualScanner::ResetCount() const {
  std::lock_guard g(lock_);
  return device_->usb.resetCount;
}

int VirtualScanner::ReEnumerateCount() const {
  std::lock_guard g(lock_);
  return device_->usb.reEnumerateCount;
}

// ---- usbp::UsbDevice ----

usbp::DeviceFacts VirtualScanner::Facts() {
  std::lock_guard g(lock_);
  const ModelConfig& c = device_->config;
  usbp::DeviceFacts f;
  f.vendorId = c.vendorId;
  f.productId = c.productId;
  f.bcdDevice = c.bcdDevice;
  f.serialIndex = c.serialIndex;
  f.productName = c.productName;
  f.serialNumber = c.serialNumber;
  f.hasProductName = c.hasProductName;
  f.hasSerialNumber = c.hasSerialNumber;
  // A model without a configuration reports an empty list here, and SetConfiguration then refuses
  // every value.
  if (c.hasConfiguration) {
    usbp::ConfigurationDescriptor config;
    config.configurationValue = c.configurationValue;
    usbp::InterfaceDescriptor intf;
    intf.number = 0;
    // 0xFF is USB's vendor-specific class.
    intf.interfaceClass = 0xFF;
    intf.endpoints = c.endpoints;
    config.interfaces.push_back(intf);
    f.configurations.push_back(config);
  }
  return f;
}

std::string VirtualScanner::Location() {
  char buf[48];
  // The object's address tells scanners that exist at the same time apart.
  std::snprintf(buf, sizeof buf, "virtual:%p", static_cast<void*>(this));
  return buf;
}

int VirtualScanner::Open() {
  std::lock_guard g(lock_);
  if (!device_->usb.plugged) return usbp::kNoDevice;
  // One handle at a time: a second open is refused until Close, or until the device leaves the bus
  // or re-enumerates.
  if (device_->usb.open) return usbp::kBusy;
  device_->usb.open = true;
  ++device_->usb.openCount;
  return usbp::kSuccess;
}

// Works on an unplugged device too, so the state file is still written after the cable came out.
// The configuration value is left alone, so a host that reopens can claim without setting it
// again.
void VirtualScanner::Close() {
  std::lock_guard g(lock_);
  device_->usb.open = false;
  device_->usb.claimed = false;
  std::string error;
  // Close has no result to return, so a failed save is reported on stderr.
  if (!device_->stateFile.empty() && !vscan::SaveState(*device_, device_->stateFile, &error))
    std::fprintf(stderr, "virtual scanner: %s\n", error.c_str());
}

int VirtualScanner::SetConfiguration(uint8_t value) {
  std::lock_guard g(lock_);
  if (!device_->usb.plugged) return usbp::kNoDevice;
  if (!device_->usb.open) return usbp::kNotOpen;
  if (!device_->config.hasConfiguration || value != device_->config.configurationValue) return usbp::kBadArgument;
  device_->usb.configuration = value;
  return usbp::kSuccess;
}

int VirtualScanner::ClaimInterface(uint8_t number) {
  std::lock_guard g(lock_);
  if (!device_->usb.plugged) return usbp::kNoDevice;
  // An open but unconfigured device gives the same answer as a closed one, since its interfaces
  // aren't usable yet.
  if (!device_->usb.open || device_->usb.configuration == 0) return usbp::kNotOpen;
  if (number != 0) return usbp::kBadArgument;
  if (device_->usb.claimed) return usbp::kBusy;
  device_->usb.claimed = true;
  return usbp::kSuccess;
}

// Succeeds without a claim and on an unplugged device, so a host can clean up in any state.
int VirtualScanner::ReleaseInterface(uint8_t number) {
  std::lock_guard g(lock_);
  if (number != 0) return usbp::kBadArgument;
  device_->usb.claimed = false;
  return usbp::kSuccess;
}

// Arms a hold for one control request: with 2, two pass and the third blocks until ReleaseControl.
// It has its own lock, so a held request doesn't keep other threads from the device.
void VirtualScanner::HoldControlAfter(int after) {
  std::lock_guard g(holdLock_);
  holdAfter_ = after;
}

bool VirtualScanner::HoldingControl() const {
  std::lock_guard g(holdLock_);
  return holding_;
}

void VirtualScanner::ReleaseControl() {
  {
    std::lock_guard g(holdLock_);
    // Also drops a hold that is armed but not yet reached.
    holdAfter_ = -1;
    holding_ = false;
  }
  holdWake_.notify_all();
}

int VirtualScanner::Control(const usbp::ControlSetup& setup, uint8_t* data, uint32_t* transferred,
                            unsigned timeoutMs) {
  {
    std::unique_lock g(holdLock_);
    // The count passes from 0 to -1 as it fires, so requests after the held one aren't caught.
    if (holdAfter_ >= 0 && holdAfter_-- == 0) {
      holding_ = true;
      // The condition is tested again after each wake-up, because a condition variable may wake
      // without a notify.
      holdWake_.wait(g, [&] { return !holding_; });
    }
  }
  uint64_t latency = 0;
  // Read before the request runs, so that an abort arriving between the answer and the wait below
  // still shows as a changed count.
  const uint64_t aborts = AbortsOf(0);
  const int result = ControlLocked(setup, data, transferred, timeoutMs, &latency);
  // Spent after ControlLocked has released the device.
  if (latency) platform::SpendRealMicros(latency);
  // No answer: the host waits out its time-out, unless it aborts the request.
  if (result == usbp::kTimeout && !WaitUnlessAborted(0, aborts, platform::NowMicros() + uint64_t(timeoutMs) * 1000))
    return usbp::kAborted;
  return result;
}

// Answers one control request under the device lock and leaves the waiting to Control. The tests
// run from the outside in: on the bus, open, answering, planted failure, and last the bridge. Each
// outcome is logged, refusals included.
int VirtualScanner::ControlLocked(const usbp::ControlSetup& setup, uint8_t* data, uint32_t* transferred,
                                  unsigned timeoutMs, uint64_t* latency) {
  std::lock_guard g(lock_);
  Device& d = *device_;
  // Must come before the checks, so that a fault file that has just appeared already counts for
  // this request.
  FileFaults(d);
  HostCaughtUp(this, d);
  *transferred = 0;
  LoggedRequest entry;
  entry.sequence = ++d.sequence;
  entry.timeMicros = platform::NowMicros();
  entry.kind = RequestKind::Control;
  entry.bmRequestType = setup.bmRequestType;
  entry.bRequest = setup.bRequest;
  entry.wValue = setup.wValue;
  entry.wIndex = setup.wIndex;
  entry.wLength = setup.wLength;
  // Bit 7 of bmRequestType is the direction: set means device to host.
  const bool in = setup.bmRequestType & 0x80;
  // Outgoing data is logged before the checks, so a refused request still shows what the host
  // sent.
  if (!in && data) entry.data.assign(data, data + setup.wLength);

  int result;
  // UnplugDue has a side effect: it counts the request, and may pull the device off right here.
  if (!d.usb.plugged || UnplugDue(d)) {
    result = usbp::kNoDevice;
    entry.text = "unplugged";
  } else if (!d.usb.open) {
    result = usbp::kNotOpen;
    entry.text = "not open";
  } else if (d.usb.Hung()) {
    result = usbp::kTimeout;
    entry.text = "no answer in " + std::to_string(timeoutMs) + " ms";
  } else if (d.usb.failNext > 0 && d.usb.failAfter-- <= 0) {
    // The test has taken the delay below 0; it is put back so that it rests at 0 during a run of
    // failures.
    d.usb.failAfter = 0;
    --d.usb.failNext;
    result = usbp::kError;
    entry.text = "injected failure";
  } else {
    result = d.bridge.Control(setup, data, transferred, &entry.text);
    // Incoming data is logged only on success, and only as many bytes as arrived.
    if (in && result == usbp::kSuccess && data) entry.data.assign(data, data + *transferred);
  }
  entry.result = result;
  d.log.Push(std::move(entry));
  *latency = d.usb.hostLatencyMicros;
  Answered(this);
  return result;
}

namespace {
// Gives the two directions of an endpoint number separate slots: 0x02 maps to 2 and 0x82 to 18.
// The result stays within 0 to 31, and the control pipe uses slot 0.
size_t AbortSlot(uint8_t endpoint) { return (endpoint & 0x0F) | ((endpoint & 0x80) ? 16 : 0); }
}  // namespace

// Repeats TransferPart until it has the full length or is told not to go on. The device lock is
// free between the parts, so other threads can work on the device during a wait.
int VirtualScanner::Transfer(uint8_t endpoint, uint8_t* data, uint32_t length, uint32_t* transferred,
                             unsigned timeoutMs) {
  *transferred = 0;
  // An image read that finds too little waits on the shared clock until the
  // next data is due, never past the host's time-out.
  // An abort of the endpoint from another thread ends the wait at once.
  const uint64_t deadline = platform::NowMicros() + uint64_t(timeoutMs) * 1000;
  uint64_t aborts = 0;
  {
    std::lock_guard a(abortLock_);
    // A standing abort from AbortPending refuses the transfer before it reaches the device, so it
    // leaves no log entry.
    if (abortStays_[AbortSlot(endpoint)]) return usbp::kAborted;
    // Kept for the whole transfer, so an abort during any part or wait is noticed at the next wait
    // that is still to come.
    aborts = aborts_[AbortSlot(endpoint)];
  }
  for (;;) {
    uint32_t got = 0;
    uint64_t sleepUntil = 0;
    bool again = false;
    const int result =
        TransferPart(endpoint, data ? data + *transferred : nullptr, length - *transferred, &got, timeoutMs, deadline,
                     &sleepUntil, &again);
    *transferred += got;
    // After an abort the bytes that earlier parts brought stay counted in transferred. A
    // sleepUntil of 0 means there is nothing to wait for.
    if (!WaitUnlessAborted(endpoint, aborts, sleepUntil)) return usbp::kAborted;
    if (!again || *transferred >= length) return result;
  }
}

uint64_t VirtualScanner::AbortsOf(uint8_t endpoint) {
  std::lock_guard g(abortLock_);
  return aborts_[AbortSlot(endpoint)];
}

// Returns true when the time has run out and false when an abort cut the wait short.
bool VirtualScanner::WaitUnlessAborted(uint8_t endpoint, uint64_t aborts, uint64_t until) {
  std::unique_lock g(abortLock_);
  const uint64_t now = platform::NowMicros();
  // Also keeps the unsigned difference below from wrapping when the time has already passed.
  if (until <= now) return true;
  // A change of the count, not a flag, marks the abort, so nobody has to reset it and all waiters
  // on the endpoint see it.
  return !platform::WaitFor(abortWake_, g, until - now, [&] { return aborts_[AbortSlot(endpoint)] != aborts; });
}

// Makes one attempt under the device lock and never sleeps for the time-out itself: it reports
// through sleepUntil how long to wait and through again whether to try once more.
int VirtualScanner::TransferPart(uint8_t endpoint, uint8_t* data, uint32_t length, uint32_t* transferred,
                                 unsigned timeoutMs, uint64_t deadline, uint64_t* sleepUntil, bool* again) {
  *transferred = 0;
  int result;
  unsigned waitMs = 0;
  uint64_t latency = 0;
  bool hung = false;
  {
    std::lock_guard g(lock_);
    Device& d = *device_;
    FileFaults(d);
    HostCaughtUp(this, d);
    LoggedRequest entry;
    entry.sequence = ++d.sequence;
    entry.timeMicros = platform::NowMicros();
    entry.endpoint = endpoint;
    entry.wLength = uint16_t(length);
    const usbp::EndpointDescriptor* ep = nullptr;
    // An address the model doesn't list leaves ep null, which is refused below before anything
    // uses it.
    for (auto& e : d.config.endpoints)
      if (e.address == endpoint) ep = &e;
    const bool in = endpoint & 0x80;
    entry.kind = ep && ep->type == usbp::EndpointType::Interrupt ? RequestKind::InterruptIn
                 : in                                             ? RequestKind::BulkIn
                                                                  : RequestKind::BulkOut;
    // The log keeps at most the first 512 bytes of a transfer, which keeps large image reads from
    // filling it.
    if (!in && data) entry.data.assign(data, data + std::min<uint32_t>(length, 512));
    if (!d.usb.plugged || UnplugDue(d)) {
      result = usbp::kNoDevice;
    } else if (!d.usb.claimed) {
      result = usbp::kNotOpen;
    } else if (!ep) {
      result = usbp::kBadArgument;
    } else if ((hung = d.usb.Hung())) {
      result = usbp::kTimeout;
      // The device has no answer, so the host is made to wait out its full time-out, once the lock
      // is free.
      waitMs = timeoutMs;
    } else if (ep->type == usbp::EndpointType::Interrupt) {
      result = usbp::kTimeout;  // the interrupt endpoint has nothing to say
      waitMs = timeoutMs;
    } else if (d.bulkStall == endpoint) {
      result = usbp::kStall;
    } else if (d.usb.unplugAfterBytes >= 0 && length > d.usb.unplugAfterBytes) {
      // The cable comes out in the middle of the transfer.
      const uint32_t part = uint32_t(d.usb.unplugAfterBytes);
      // With nothing left before the cable comes out, the bulk pipe isn't asked at all.
      if (part > 0) d.bulk.Transfer(in, data, part, transferred, timeoutMs, &waitMs, deadline, sleepUntil, again);
      *again = false;
      waitMs = 0;
      // Disarmed, so that the device can be plugged in again and used.
      d.usb.unplugAfterBytes = -1;
      PullOff(d);
      result = usbp::kNoDevice;
    } else {
      result = d.bulk.Transfer(in, data, length, transferred, timeoutMs, &waitMs, deadline, sleepUntil, again);
      if (!d.usb.plugged) {
        // The cable came out while the transfer ran (a fault planted at a
        // line): it fails at once, with what came before.
        result = usbp::kNoDevice;
        *again = false;
        *sleepUntil = 0;
        waitMs = 0;
      }
      // Can't fall below 0: a transfer longer than the remaining count was caught by the branch
      // above.
      if (d.usb.unplugAfterBytes >= 0) d.usb.unplugAfterBytes -= *transferred;
      if (in && data) entry.data.assign(data, data + std::min<uint32_t>(*transferred, 512));
    }
    entry.result = result;
    char buf[64];
    if (hung)
      std::snprintf(buf, sizeof buf, "no answer in %u ms", timeoutMs);
    else
      std::snprintf(buf, sizeof buf, "%s %u of %u bytes", usbp::UsbResultName(result), *transferred, length);
    entry.text = buf;
    d.log.Push(std::move(entry));
    latency = d.usb.hostLatencyMicros;
    Answered(this);
  }
  if (latency) platform::SpendRealMicros(latency);
  // Turned into a point in time only now, so the wait starts after the latency was spent.
  if (waitMs) *sleepUntil = platform::NowMicros() + uint64_t(waitMs) * 1000;
  return result;
}

int VirtualScanner::AbortPending(uint8_t endpoint) {
  {
    std::lock_guard a(abortLock_);
    // The flag has to be set before the abort. The other way round, a transfer starting between
    // the two would see neither a standing abort nor a change in the count.
    abortStays_[AbortSlot(endpoint)] = true;
  }
  return Abort(endpoint);
}

// Lets new transfers through again. The abort count stays as it is, since transfers compare it
// only with their own starting value.
void VirtualScanner::ClearAbort(uint8_t endpoint) {
  std::lock_guard a(abortLock_);
  abortStays_[AbortSlot(endpoint)] = false;
}

// Wakes the waiting transfer first and takes the device lock only afterwards, so the wake-up isn't
// delayed by whoever holds the device. The two locks are never held together here.
int VirtualScanner::Abort(uint8_t endpoint) {
  {
    std::lock_guard a(abortLock_);
    // Counted even when no transfer is waiting; one that starts later takes the new count as its
    // base and isn't affected.
    ++aborts_[AbortSlot(endpoint)];
  }
  abortWake_.notify_all();
  std::lock_guard g(lock_);
  Device& d = *device_;
  LoggedRequest entry;
  entry.sequence = ++d.sequence;
  entry.timeMicros = platform::NowMicros();
  entry.kind = RequestKind::Abort;
  entry.endpoint = endpoint;
  entry.text = "abort pipe";
  entry.result = d.usb.plugged ? usbp::kSuccess : usbp::kNoDevice;
  // Logged before the plug check returns, so an abort on a missing device is on record too.
  d.log.Push(entry);
  if (!d.usb.plugged) return usbp::kNoDevice;
  if (d.bulkStall == endpoint) d.bulkStall = 0;  // the halt is cleared
  return usbp::kSuccess;
}

// The handle, the claim and the configuration survive a port reset, unlike in ReEnumerate.
int VirtualScanner::Reset() {
  std::lock_guard g(lock_);
  Device& d = *device_;
  LoggedRequest entry;
  entry.sequence = ++d.sequence;
  entry.timeMicros = platform::NowMicros();
  entry.kind = RequestKind::Reset;
  entry.text = "port reset";
  if (!d.usb.plugged) {
    entry.result = usbp::kNoDevice;
    d.log.Push(entry);
    return usbp::kNoDevice;
  }
  ++d.usb.resetCount;  // registers and memories stay as they are; the bulk pipes start afresh
  d.bulk.End();
  d.bulkStall = 0;
  d.log.Push(entry);
  return usbp::kSuccess;
}

int VirtualScanner::ReEnumerate() {
  std::lock_guard g(lock_);
  Device& d = *device_;
  LoggedRequest entry;
  entry.sequence = ++d.sequence;
  entry.timeMicros = platform::NowMicros();
  entry.kind = RequestKind::ReEnumerate;
  entry.text = "re-enumerate";
  if (!d.usb.plugged) {
    entry.result = usbp::kNoDevice;
    d.log.Push(entry);
    return usbp::kNoDevice;
  }
  ++d.usb.reEnumerateCount;  // back on the bus unconfigured; registers and memories kept
  d.bulk.End();
  d.bulkStall = 0;
  // The old handle ends here while the device stays plugged in, so the host has to open, configure
  // and claim once more.
  d.usb.open = false;
  d.usb.claimed = false;
  d.usb.configuration = 0;
  d.log.Push(entry);
  return usbp::kSuccess;
}

}  // namespace vscan
