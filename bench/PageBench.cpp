// A whole letter page in colour through the installed library's function
// table, on the virtual scanner, at 300 and 600 dpi and clock rates 1 and 4.
// Two figures per scan, each against a reference from the same run:
//  - the driver's and the platform layer's CPU time from the start to the
//    stop (the process's CPU time less what the virtual scanner counts as its
//    own work and less the clock reads of that count), against the time
//    USB 2.0 needs to carry the page at 40 MB/s;
//  - the virtual scanner's CPU time per delivered line while the page's
//    lines are read, against one pass over the line's bytes (a copy).
// Beside them, for reading the first figure: the CPU time one blocking wait
// costs this machine (a sleep of a line's time and the wake-up after it), and
// the driver's and platform's CPU per line in such waits; the driver waits
// twice a line as its scan task and reader are built (the task for the
// line's bytes, the reader for the task's announcement).
// Arguments: dpi values and rates to run instead (for example 300 4).
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Clock.h"
#include "ScanApi.h"
#include "VirtualScanner.h"

namespace {

constexpr double kUsbBytesPerSecond = 40e6;
constexpr double kPageWidth = 2550, kPageHeight = 3300;  // 8.5 x 11 in, in 1/300 inch

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double WallSeconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Seconds of one read of the thread's CPU clock, the best of many.
double ClockRead() {
  double best = 1e9;
  for (int round = 0; round < 20; ++round) {
    const double t0 = WallSeconds();
    for (int i = 0; i < 1000; ++i) platform::ThreadCpuNanos();
    best = std::min(best, (WallSeconds() - t0) / 1000);
  }
  return best;
}

template <typename F>
F Slot(SCANAPI_ENTRY* table, int slot) {
  return reinterpret_cast<F>(table[slot]);
}

// Seconds of one copy of n bytes, the best of many.
double OnePass(size_t n) {
  std::vector<unsigned char> a(n, 1), b(n);
  double best = 1e9;
  for (int round = 0; round < 20; ++round) {
    const double t0 = WallSeconds();
    for (int i = 0; i < 1000; ++i) {
      std::memcpy(b.data(), a.data(), n);
      a[size_t(i) % n] = b[(size_t(i) * 7) % n];
    }
    best = std::min(best, (WallSeconds() - t0) / 1000);
  }
  return best;
}

// CPU seconds of one blocking sleep of the given real time, the median of a run.
double SleepCost(double seconds) {
  std::vector<double> costs;
  for (int i = 0; i < 101; ++i) {
    const double c0 = CpuSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    costs.push_back(CpuSeconds() - c0);
  }
  std::sort(costs.begin(), costs.end());
  return costs[costs.size() / 2];
}

struct Figures {
  bool ok = false;
  unsigned lines = 0, bytesPerLine = 0;
  double wall = 0, driver = 0, usb = 0;  // seconds
  double devicePerLine = 0, onePass = 0;  // seconds
  double sleepCost = 0;  // seconds of CPU of one blocking wait of a line's time
};

Figures ScanOnce(SCANAPI_ENTRY* table, int dpi, double rate) {
  Figures f;
  platform::SetScaledMode(rate);
  vscan::VirtualBus::Instance().DetachAll();
  std::shared_ptr<vscan::VirtualScanner> scanner = vscan::VirtualBus::Instance().Attach(vscan::Model("default"));
  scanner->CountWork(true);
  tagSCANAPI_VERSION_INFO version = {{1, 0, 0, 3}};
  if (Slot<SCANAPI_Register>(table, 0)(&version) != SCANAPI_OK) {
    std::fprintf(stderr, "register failed\n");
    return f;
  }
  tagSCANAPI_SCAN_PROPERTY r{};
  r.Source = SCANAPI_SOURCE_FLATBED;
  r.PixelType = SCANAPI_MODE_COLOR;
  r.BitDepth = 8;
  r.XResolution = r.YResolution = unsigned(dpi);
  r.Width = kPageWidth;
  r.Height = kPageHeight;
  r.Unit = SCANAPI_UNIT_300;
  tagSCANAPI_IMAGE_INFO layout{};
  Slot<SCANAPI_GetImageLayout>(table, 5)(&r, &layout);
  f.bytesPerLine = layout.BytesPerLine;
  tagSCANAPI_STARTSCAN start{};
  start.pScanProperty = &r;
  start.Flags[1] = 2 << 5;  // front
  start.GrayChannel = SCANAPI_CHANNEL_AUTO;
  const unsigned chunk = std::max(1u, layout.Lines / 10);
  std::vector<unsigned char> buffer(size_t(layout.BytesPerLine) * chunk);

  const double cpu0 = CpuSeconds(), wall0 = WallSeconds();
  const uint64_t device0 = scanner->WorkNanos(), calls0 = scanner->WorkCalls();
  int result = Slot<SCANAPI_StartScan>(table, 6)(&start);
  const uint64_t device1 = scanner->WorkNanos();
  const uint64_t made1 = scanner->ScanLines().linesMade;
  while (result == SCANAPI_OK && f.lines < layout.Lines) {
    unsigned got = 0;
    result = Slot<SCANAPI_Read>(table, 7)(buffer.data(), unsigned(buffer.size()), &got);
    f.lines += got;
    if (got == 0) break;
  }
  const uint64_t device2 = scanner->WorkNanos();
  const uint64_t made2 = scanner->ScanLines().linesMade;
  Slot<SCANAPI_StopScan>(table, 8)();
  const uint64_t device3 = scanner->WorkNanos(), calls3 = scanner->WorkCalls();
  f.wall = WallSeconds() - wall0;
  f.driver = CpuSeconds() - cpu0 - double(device3 - device0) * 1e-9 - double(calls3 - calls0) * ClockRead();
  Slot<SCANAPI_Unregister>(table, 1)();
  vscan::VirtualBus::Instance().DetachAll();
  f.ok = result == SCANAPI_OK && f.lines == layout.Lines;
  f.usb = double(layout.BytesPerLine) * layout.Lines / kUsbBytesPerSecond;
  f.devicePerLine = made2 > made1 ? double(device2 - device1) * 1e-9 / double(made2 - made1) : 0;
  f.onePass = OnePass(layout.BytesPerLine);
  f.sleepCost = SleepCost(f.wall / std::max(f.lines, 1u));
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("DRAVEX_USB_BACKENDS", "virtual", 1);
  std::vector<int> dpis;
  std::vector<double> rates;
  for (int i = 1; i < argc; ++i) {
    const double v = std::atof(argv[i]);
    if (v >= 100)
      dpis.push_back(int(v));
    else if (v > 0)
      rates.push_back(v);
  }
  if (dpis.empty()) dpis = {300, 600};
  if (rates.empty()) rates = {1, 4};
  vscan::VirtualBus::Instance().DetachAll();
  vscan::InstallBackend();
  void* handle = dlopen(DRAVEX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  auto get = handle ? reinterpret_cast<SCANAPI_ENTRY* (*)(void)>(dlsym(handle, "SCANAPI_GetFunctionTable")) : nullptr;
  if (!get) {
    std::fprintf(stderr, "cannot load %s: %s\n", DRAVEX_MODULE_PATH, dlerror());
    return 1;
  }
  SCANAPI_ENTRY* table = get();
  int status = 0;
  std::printf("%-22s %8s %8s %10s %10s %8s  %12s %10s %8s\n", "page", "lines", "wall s", "driver s", "USB 2.0 s",
              "ratio", "device/line", "one pass", "ratio");
  std::vector<std::string> summary;
  for (int dpi : dpis)
    for (double rate : rates) {
      const Figures f = ScanOnce(table, dpi, rate);
      char name[64];
      std::snprintf(name, sizeof name, "colour %d dpi, rate %g", dpi, rate);
      if (!f.ok) {
        std::printf("%-22s failed after %u lines\n", name, f.lines);
        status = 1;
        continue;
      }
      std::printf("%-22s %8u %8.2f %10.3f %10.3f %8.4f  %10.1fus %8.3fus %8.0f\n", name, f.lines, f.wall, f.driver,
                  f.usb, f.driver / f.usb, f.devicePerLine * 1e6, f.onePass * 1e6, f.devicePerLine / f.onePass);
      char line[256];
      std::snprintf(line, sizeof line,
                    "%s: driver and platform CPU / USB 2.0 time = %.4f; device CPU per line / one pass = %.0f", name,
                    f.driver / f.usb, f.devicePerLine / f.onePass);
      summary.push_back(line);
      std::snprintf(line, sizeof line,
                    "%s: one blocking wait costs %.1f us of CPU; driver and platform CPU per line / one wait = %.2f",
                    name, f.sleepCost * 1e6, f.driver / f.lines / std::max(f.sleepCost, 1e-9));
      summary.push_back(line);
    }
  std::printf("ratios: the driver's and the platform's CPU per page / the page's USB 2.0 time at 40 MB/s (goal\n"
              "        0.05); the device's CPU per line / one pass over the line's bytes\n");
  for (const std::string& line : summary) std::printf("%s\n", line.c_str());
  return status;
}
