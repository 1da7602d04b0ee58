// The device's share of the CPU time of a memory read through the driver:
// a read of controller memory (4 MiB, and 64 KiB) with the driver's
// CIOUSB::ReadData from the virtual scanner, against the same transfer
// served by the device alone (its set-up request and the bulk read the
// driver makes). The share is device time / driver-path time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include "CIOUSB.h"
#include "Clock.h"
#include "VirtualScanner.h"

namespace {

constexpr unsigned kMost = 4u << 20;
constexpr uint32_t kAddress = 0x00100000;  // DRAM, away from tables and the image port

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct Rig {
  Rig() {
    platform::SetStepMode();
    vscan::VirtualBus::Instance().DetachAll();
    vscan::InstallBackend();
    scanner = vscan::VirtualBus::Instance().Attach(vscan::Model("default"));
    unsigned short vid = 0, pid = 0;
    int serial = 0;
    if (!usb.FindFirst(vid, pid, serial)) {
      std::fprintf(stderr, "no virtual scanner\n");
      std::exit(1);
    }
    std::vector<uint8_t> fill(kMost);
    for (size_t i = 0; i < fill.size(); ++i) fill[i] = uint8_t(i * 31 + (i >> 12));
    scanner->SetMemory(kAddress, fill);
  }
  // The driver's read.
  bool DriverRead(std::vector<uint8_t>& buf, unsigned kBytes) {
    unsigned int len = kBytes;
    return usb.ReadData(kAddress, buf.data(), len) && len == kBytes;
  }
  // The same transfer at the device: the address-form set-up, then the bulk
  // read the driver's BulkRead makes (whole packets).
  bool DeviceRead(std::vector<uint8_t>& buf, unsigned kBytes) {
    uint8_t header[8] = {uint8_t(kAddress), uint8_t(kAddress >> 8), uint8_t(kAddress >> 16), uint8_t(kAddress >> 24),
                         uint8_t(kBytes),   uint8_t(kBytes >> 8),   uint8_t(kBytes >> 16),   uint8_t(kBytes >> 24)};
    usbp::ControlSetup setup;
    setup.bmRequestType = 0x40;
    setup.bRequest = 0xA0;
    setup.wValue = 0x82;
    setup.wIndex = 0;
    setup.wLength = 8;
    uint32_t done = 0;
    if (scanner->Control(setup, header, &done, 1000) != usbp::kSuccess) return false;
    uint32_t got = 0;
    return scanner->Transfer(0x82, buf.data(), kBytes, &got, 3000) == usbp::kSuccess && got == kBytes;
  }
  std::shared_ptr<vscan::VirtualScanner> scanner;
  CIOUSB usb;
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

void DriverMemoryRead(benchmark::State& state) {
  Rig& rig = TheRig();
  const unsigned kBytes = unsigned(state.range(0));
  std::vector<uint8_t> buf(kBytes);
  double driver = 0, device = 0;
  for (auto _ : state) {
    const double t0 = CpuSeconds();
    if (!rig.DriverRead(buf, kBytes)) state.SkipWithError("driver read failed");
    const double t1 = CpuSeconds();
    if (!rig.DeviceRead(buf, kBytes)) state.SkipWithError("device read failed");
    const double t2 = CpuSeconds();
    driver += t1 - t0;
    device += t2 - t1;
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
  const double mib = double(state.iterations()) * kBytes / (1 << 20);
  state.counters["driver_ms_per_MiB"] = driver * 1e3 / mib;
  state.counters["device_ms_per_MiB"] = device * 1e3 / mib;
  state.counters["device_share"] = driver > 0 ? device / driver : 0;
}
BENCHMARK(DriverMemoryRead)->Arg(kMost)->Arg(64 << 10)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
