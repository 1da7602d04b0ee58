// The line path of a scan: assembly and delivery of 8-bit colour lines at the
// product's full width (8.5 in at 600 dpi, 5100 pixels) from the line ring
// into the caller's buffer, against memcpy of the same bytes in the same run;
// and the driver's CPU time per scanned megabyte (the task's placement of a
// line in the ring, its announcement, the delivery) against the time USB 2.0
// needs to carry that megabyte at 40 MB/s. Both ratios are printed at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Clock.h"
#include "Scan.h"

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
    staging.assign(kBytes, 0);
    for (int i = 0; i < kBytes; ++i) staging[size_t(i)] = uint8_t(i * 7);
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
  // What the driver does for one scanned line: the task takes a slot,
  // copies the line read into it and announces it; the reader takes it.
  bool ScanLine() {
    mp::MPWaitOnSemaphore(m_semFree, 0);
    std::memcpy(write, staging.data(), kBytes);
    write += kBytes;
    if (write >= m_pRingEnd) write = m_pRing;
    mp::MPSignalSemaphore(m_semReady);
    return GetLine(out.data());
  }
  std::vector<uint8_t> staging, out;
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
  std::printf("line path: %.0f lines/s; memcpy: %.0f lines/s; line path / memcpy speed = %.3f\n", 1 / best[0],
              1 / best[1], best[1] / best[0]);
  std::printf("driver CPU per scanned MB: %.3f ms; USB 2.0 per MB: %.3f ms; ratio = %.4f\n", best[2] * mb * 1e3,
              1e3 / (kUsbBytesPerSecond / 1e6), best[2] * mb / (1e6 / kUsbBytesPerSecond));
  benchmark::Shutdown();
  return 0;
}
