// The device watch while nothing changes, at clock rate 1 (the driver's real
// pauses, the virtual scanner's real answers): the application started on
// the virtual scanner, its first-tick preview left out, then 100 ticks 0.2 s
// apart. Figures, each a ratio measured in this run:
//
//   tick:  the main thread's time in a tick, on average over the 100 ticks,
//          against the 200 ms period (the bound is 5 ms, 0.025 of it);
//   split: the ticks that ask the device (every fifth) and the others, each
//          against the period;
//   ask:   one unit-ready call through the driver client, against the period:
//          what a watch that asked on every tick would spend.
#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Application.h"
#include "BenchHome.h"
#include "Controller.h"
#include "RecordingServices.h"
#include "Scanner.h"
#include "VirtualScanner.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTicks = 100;
constexpr double kPeriodMs = 200;
constexpr int kAsks = 20;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / double(v.size());
}

}  // namespace

int main() {
  setenv("DRAVEX_USB_BACKENDS", "virtual", 1);
  setenv("DRAVEX_CLOCK_RATE", "1", 1);
  std::string tmpl = (fs::temp_directory_path() / "watch-tick-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const std::string home = tmpl;
  UseBenchHome(home);

  int status = 1;
  {
    int argc = 1;
    char name[] = "watch-tick-bench";
    char* argv[] = {name, nullptr};
    QApplication qt(argc, argv);
    vscan::InstallBackend();
    vscan::VirtualBus::Instance().DetachAll();
    const auto scanner = vscan::VirtualBus::Instance().Attach(vscan::Model("default"));
    Application application(std::make_unique<RecordingServices>());
    if (application.start() < 0) {
      Controller& c = application.controller();
      if (c.mTimer) c.mTimer->stop();
      c.bFirstOpen = false;

      std::vector<double> all, asking, others;
      for (int i = 0; i < kTicks; ++i) {
        const bool asks = c.iWatchTicks % 5 == 0;
        const auto t0 = Clock::now();
        c.DoTimer(c.mTimer);
        const double ms = Ms(Clock::now() - t0);
        QCoreApplication::processEvents();
        all.push_back(ms);
        (asks ? asking : others).push_back(ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(int(kPeriodMs)));
      }
      std::vector<double> asks;
      for (int i = 0; i < kAsks; ++i) {
        const auto t0 = Clock::now();
        Scanner.IsConnected();
        asks.push_back(Ms(Clock::now() - t0));
        std::this_thread::sleep_for(std::chrono::milliseconds(int(kPeriodMs)));
      }
      const bool connected = c.ConnectName == "connect";
      const double mean = Mean(all);
      std::printf("watch tick at clock rate 1, %d ticks, nothing changing (%s)\n", kTicks,
                  connected ? "connected" : "NOT CONNECTED");
      std::printf("tick: %.2f ms on average / %.0f ms period = ratio %.4f (bound 5 ms = 0.0250)\n", mean, kPeriodMs,
                  mean / kPeriodMs);
      std::printf("  longest tick: %.2f ms / %.0f ms period = ratio %.4f\n",
                  *std::max_element(all.begin(), all.end()), kPeriodMs,
                  *std::max_element(all.begin(), all.end()) / kPeriodMs);
      std::printf("  asking ticks (%zu): %.2f ms / %.0f ms period = ratio %.4f\n", asking.size(), Mean(asking),
                  kPeriodMs, Mean(asking) / kPeriodMs);
      std::printf("  other ticks (%zu): %.3f ms / %.0f ms period = ratio %.4f\n", others.size(), Mean(others),
                  kPeriodMs, Mean(others) / kPeriodMs);
      std::printf("ask: one unit-ready call %.2f ms / %.0f ms period = ratio %.4f (asking on every tick)\n",
                  Mean(asks), kPeriodMs, Mean(asks) / kPeriodMs);
      status = connected ? 0 : 1;
    } else {
      std::fprintf(stderr, "watch_tick_bench: the application did not start\n");
    }
  }
  fs::remove_all(home);
  return status;
}
