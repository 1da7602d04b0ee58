// The line path of a scan: assembly and delivery of 8-bit colour lines at the
// product's full width (8.5 in at 600 dpi, 5100 pixels) from the line ring
// into the caller's buffer, against memcpy of the same bytes in the same run;
// and the driver's CPU time per scanned megabyte (the task's placement of a
// line in the ring, its announcement, the delivery) against the time USB 2.0
// needs to carry that megabyte at 40 MB/s; and, from whole scans on the
// virtual scanner, the scan task's CPU time per line on the line path of a
// whole-scan transfer, read in its batches (the read from the device into the
// ring, the placement, the announcement; the device's own work left out)
// against memcpy of the line. The three ratios are printed at the end.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Clock.h"
#include "Scan.h"
#include "VirtualScanner.h"

namespace {

constexpr int kPixels = 5100;
constexpr int kBytes = kPixels * 3;
constexpr double kUsbBytesPerSecond = 40e6;

// The engine with a one-sided colour ring set up and its semaphores, as a
// scan's start leaves them; no device.
class Rig : public CScan {
 public:
  Rig() {
    platform::SetStepMode();
    m_nSource = 0;
    m_nSide = 2;
    m_imgHw = tagIMG{24, 600, 600, 0, 0, kBytes, kPixels, 1000, 1, 0, 128};
    m_imgReq = m_imgHw;
    m_imgUser = m_imgHw;
    if (!SetScanBuf()) std::abort();
    mp::MPCreateSemaphore(mp::MPSemaphoreCount(m_nRingLines), mp::MPSemaphoreCount(m_nRingLines), &m_semFree);
    mp::MPCreateSemaphore(mp::MPSemaphoreCount(m_nRingLines), 0, &m_semReady);
    out.assign(kBytes, 0);
    write = m_pRing;
  }
  ~Rig() override {
    mp::MPDeleteSemaphore(m_semFree);
    mp::MPDeleteSemaphore(m_semReady);
  }
  // Delivery of one line that is ready.
  bool Deliver() {
    mp::MPSignalSemaphore(m_semReady);
    const bool ok = GetLine(out.data());
    mp::MPWaitOnSemaphore(m_semFree, 0);
    return ok;
  }
  // What the driver does for one scanned line: the task takes a slot, which
  // the line is read into, and announces it; the reader takes it.
  bool ScanLine() {
    mp::MPWaitOnSemaphore(m_semFree, 0);
    write += kBytes;
    if (write >= m_pRingEnd) write = m_pRing;
    mp::MPSignalSemaphore(m_semReady);
    return GetLine(out.data());
  }
  std::vector<uint8_t> out;
  unsigned char* write;
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

void BM_LineDelivery(benchmark::State& state) {
  Rig& rig = TheRig();
  for (auto _ : state) benchmark::DoNotOptimize(rig.Deliver());
  state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
  state.counters["lines/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LineDelivery);

void BM_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> a(kBytes, 1), b(kBytes);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), kBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
}
BENCHMARK(BM_Memcpy);

void BM_DriverPerScannedLine(benchmark::State& state) {
  Rig& rig = TheRig();
  for (auto _ : state) benchmark::DoNotOptimize(rig.ScanLine());
  state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
}
BENCHMARK(BM_DriverPerScannedLine);

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The engine on the product's virtual scanner, its settings read at the root
// level: flatbed colour scans at 600 dpi, kPixels wide, uncalibrated, one
// transfer for the whole scan, read in the batches its ring is made for. The
// clock runs fast, so that the device's lines are mostly there when the task
// asks for them.
class ScanRig : public CScan {
 public:
  static constexpr int kLines = 1536;
  ScanRig() {
    platform::SetScaledMode(1024);
    vscan::InstallBackend();
    vscan::VirtualBus::Instance().DetachAll();
    scanner = vscan::VirtualBus::Instance().Attach(vscan::Model("default"));
    unsigned short vid = 0, pid = 0;
    int serial = 0;
    if (!FindFirst(vid, pid, serial) || !OpenRegistry(vid, pid, serial, false) || !ReadSettings(-1, -1, -1, -1)) {
      std::fprintf(stderr, "no virtual scanner\n");
      std::exit(1);
    }
    WriteAllReg();
    WriteAllAfe();
    scanner->CountWork(true);
  }
  ~ScanRig() override { vscan::VirtualBus::Instance().DetachAll(); }
  // The scan task's CPU seconds per line over one scan: the process's CPU
  // while the lines are read, less the reader's (this thread's) and the
  // device's; 0 when the scan fails.
  double TaskPerLine() {
    m_nSource = m_nScanSource = 0;
    m_nSide = 2;
    m_bAdf = false;
    m_imgReq = tagIMG{24, 600, 600, 0, 0, kBytes, kPixels, kLines, 1, 0, 128};
    m_imgUser = m_imgReq;
    if (!GetLayout() || !SetScanParam()) return 0;
    if (!StartScan1()) return 0;
    batch = WholeScanBatch();
    _DVDSET(0, false);
    if (!StartScan2(1)) return 0;
    std::vector<unsigned char> line(size_t(m_imgHw.bytesPerLine));
    const double cpu0 = CpuSeconds();
    const uint64_t reader0 = platform::ThreadCpuNanos(), device0 = scanner->WorkNanos();
    int got = 0;
    while (got < kLines && GetLine(line.data())) ++got;
    const double task = CpuSeconds() - cpu0 - double(platform::ThreadCpuNanos() - reader0) * 1e-9 -
                        double(scanner->WorkNanos() - device0) * 1e-9;
    StopScan();
    CloseInterruptDetect();
    MoveToPos(0);
    return got == kLines ? task / kLines : 0;
  }
  std::shared_ptr<vscan::VirtualScanner> scanner;
  int batch = 0;
};

// Seconds per line of f over n lines.
template <class F>
double PerLine(F f, int n) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // The two ratios, from the same run.
  Rig& rig = TheRig();
  std::vector<uint8_t> a(kBytes, 1), b(kBytes);
  constexpr int n = 20000;
  double best[3] = {1e9, 1e9, 1e9};
  for (int round = 0; round < 5; ++round) {
    best[0] = std::min(best[0], PerLine([&] { rig.Deliver(); }, n));
    best[1] = std::min(best[1], PerLine([&] {
                         std::memcpy(b.data(), a.data(), kBytes);
                         benchmark::ClobberMemory();
                       }, n));
    best[2] = std::min(best[2], PerLine([&] { rig.ScanLine(); }, n));
  }
  const double mb = 1e6 / kBytes;  // lines per MB
  double task = 1e9;
  int batch = 0;
  {
    ScanRig scans;
    for (int round = 0; round < 5; ++round) {
      const double t = scans.TaskPerLine();
      if (t > 0) task = std::min(task, t);
    }
    batch = scans.batch;
  }
  std::printf("line path: %.0f lines/s; memcpy: %.0f lines/s; line path / memcpy speed = %.3f\n", 1 / best[0],
              1 / best[1], best[1] / best[0]);
  std::printf("driver CPU per scanned MB: %.3f ms; USB 2.0 per MB: %.3f ms; ratio = %.4f\n", best[2] * mb * 1e3,
              1e3 / (kUsbBytesPerSecond / 1e6), best[2] * mb / (1e6 / kUsbBytesPerSecond));
  std::printf("scan task per line in batches of %d: %.2f us; memcpy: %.2f us; task / memcpy = %.3f\n", batch,
              task * 1e6, best[1] * 1e6, task / best[1]);
  benchmark::Shutdown();
  return 0;
}
