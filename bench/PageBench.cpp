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
// the driver's and platform's CPU per line in such waits; the blocking waits
// per line of the scan task and the reader together, counted from the two
// threads' voluntary context switches from the first read to the last; and
// the first figure's parts: the start (calibration and set-up), the reads
// and the stop. Each figure is the median of kRuns scans, printed with the
// machine's load average (1 minute) before and after them: the machine is
// shared.
// Arguments: dpi values and rates to run instead (for example 300 4).
#include <dirent.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Clock.h"
#include "ScanApi.h"
#include "VirtualScanner.h"

namespace {

constexpr double kUsbBytesPerSecond = 40e6;
constexpr int kRuns = 5;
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

// The process's threads by id.
std::set<long> Threads() {
  std::set<long> ids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ids.insert(std::atol(e->d_name));
    closedir(d);
  }
  return ids;
}

// Voluntary context switches of a thread of this process: its blocking waits.
long VoluntarySwitches(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string key;
  long value = 0;
  while (in >> key)
    if (key == "voluntary_ctxt_switches:") {
      in >> value;
      return value;
    }
  return 0;
}

long OwnVoluntarySwitches() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw;
}

double Load() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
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
  double start = 0, reads = 0, stop = 0;  // the driver's seconds of each phase
  double devicePerLine = 0, onePass = 0;  // seconds
  double sleepCost = 0;  // seconds of CPU of one blocking wait of a line's time
  long taskWaits = 0, readerWaits = 0;  // voluntary context switches while the page is read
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

  const double clockRead = ClockRead();
  // The driver's CPU from a mark: the process's, less the device's work and its clock reads.
  struct Mark {
    double cpu;
    uint64_t device, calls;
  };
  auto mark = [&] { return Mark{CpuSeconds(), scanner->WorkNanos(), scanner->WorkCalls()}; };
  auto driverSince = [&](const Mark& m, const Mark& n) {
    return n.cpu - m.cpu - double(n.device - m.device) * 1e-9 - double(n.calls - m.calls) * clockRead;
  };
  const double wall0 = WallSeconds();
  const Mark m0 = mark();
  int result = Slot<SCANAPI_StartScan>(table, 6)(&start);
  const Mark m1 = mark();
  const uint64_t made1 = scanner->ScanLines().linesMade;
  // The scan task starts with the first read: the thread that was not there before it.
  const std::set<long> before = Threads();
  const long reader0 = OwnVoluntarySwitches();
  long task = 0;
  while (result == SCANAPI_OK && f.lines < layout.Lines) {
    unsigned got = 0;
    result = Slot<SCANAPI_Read>(table, 7)(buffer.data(), unsigned(buffer.size()), &got);
    if (task == 0)
      for (long id : Threads())
        if (!before.count(id)) task = id;
    f.lines += got;
    if (got == 0) break;
  }
  f.readerWaits = OwnVoluntarySwitches() - reader0;
  f.taskWaits = task ? VoluntarySwitches(task) : 0;
  const Mark m2 = mark();
  const uint64_t made2 = scanner->ScanLines().linesMade;
  Slot<SCANAPI_StopScan>(table, 8)();
  const Mark m3 = mark();
  f.wall = WallSeconds() - wall0;
  f.start = driverSince(m0, m1);
  f.reads = driverSince(m1, m2);
  f.stop = driverSince(m2, m3);
  f.driver = driverSince(m0, m3);
  Slot<SCANAPI_Unregister>(table, 1)();
  vscan::VirtualBus::Instance().DetachAll();
  f.ok = result == SCANAPI_OK && f.lines == layout.Lines;
  f.usb = double(layout.BytesPerLine) * layout.Lines / kUsbBytesPerSecond;
  f.devicePerLine = made2 > made1 ? double(m2.device - m1.device) * 1e-9 / double(made2 - made1) : 0;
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
  std::printf("%-22s %8s %8s %10s %10s %8s  %12s %10s %8s %11s %6s\n", "page (median of 5)", "lines", "wall s",
              "driver s", "USB 2.0 s", "ratio", "device/line", "one pass", "ratio", "waits/line", "load");
  std::vector<std::string> summary;
  for (int dpi : dpis)
    for (double rate : rates) {
      char name[64];
      std::snprintf(name, sizeof name, "colour %d dpi, rate %g", dpi, rate);
      const double load0 = Load();
      std::vector<Figures> runs;
      bool ok = true;
      for (int run = 0; run < kRuns && ok; ++run) {
        runs.push_back(ScanOnce(table, dpi, rate));
        ok = runs.back().ok;
      }
      const double load1 = Load();
      if (!ok) {
        std::printf("%-22s failed after %u lines\n", name, runs.back().lines);
        status = 1;
        continue;
      }
      // The median of each figure over the runs.
      auto median = [&](auto get) {
        std::vector<double> v;
        for (const Figures& r : runs) v.push_back(double(get(r)));
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
      };
      const Figures& f = runs.front();
      const double wall = median([](const Figures& r) { return r.wall; });
      const double driver = median([](const Figures& r) { return r.driver; });
      const double ratio = median([](const Figures& r) { return r.driver / r.usb; });
      const double device = median([](const Figures& r) { return r.devicePerLine; });
      const double pass = median([](const Figures& r) { return r.onePass; });
      const double deviceRatio = median([](const Figures& r) { return r.devicePerLine / r.onePass; });
      const double waits = median([](const Figures& r) { return double(r.taskWaits + r.readerWaits) / r.lines; });
      const double taskWaits = median([](const Figures& r) { return double(r.taskWaits) / r.lines; });
      const double readerWaits = median([](const Figures& r) { return double(r.readerWaits) / r.lines; });
      const double start = median([](const Figures& r) { return r.start / r.usb; });
      const double reads = median([](const Figures& r) { return r.reads / r.usb; });
      const double stop = median([](const Figures& r) { return r.stop / r.usb; });
      const double sleepCost = median([](const Figures& r) { return r.sleepCost; });
      const double perWait = median([](const Figures& r) { return r.driver / r.lines / std::max(r.sleepCost, 1e-9); });
      char load[48];
      std::snprintf(load, sizeof load, "load %.1f to %.1f", load0, load1);
      std::printf("%-22s %8u %8.2f %10.3f %10.3f %8.4f  %10.1fus %8.3fus %8.0f %11.3f  %s\n", name, f.lines, wall,
                  driver, f.usb, ratio, device * 1e6, pass * 1e6, deviceRatio, waits, load);
      char line[320];
      std::snprintf(line, sizeof line,
                    "%s: driver and platform CPU / USB 2.0 time = %.4f (%s); device CPU per line / one pass = %.0f",
                    name, ratio, load, deviceRatio);
      summary.push_back(line);
      std::snprintf(line, sizeof line,
                    "%s: of that, start / USB 2.0 time = %.4f, reads %.4f, stop %.4f (%s)", name, start, reads,
                    stop, load);
      summary.push_back(line);
      std::snprintf(line, sizeof line,
                    "%s: blocking waits / line, scan task and reader = %.3f (task %.3f, reader %.3f) (%s)", name,
                    waits, taskWaits, readerWaits, load);
      summary.push_back(line);
      std::snprintf(line, sizeof line,
                    "%s: one blocking wait costs %.1f us of CPU; driver and platform CPU per line / one wait = %.2f",
                    name, sleepCost * 1e6, perWait);
      summary.push_back(line);
    }
  std::printf("ratios: the driver's and the platform's CPU per page / the page's USB 2.0 time at 40 MB/s (goal\n"
              "        at most 0.05 at each resolution and rate); the device's CPU per line / one pass over the\n"
              "        line's bytes; blocking waits per line (goal at most 0.1)\n");
  for (const std::string& line : summary) std::printf("%s\n", line.c_str());
  return status;
}
