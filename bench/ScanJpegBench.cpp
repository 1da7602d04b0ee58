// A 600 dpi colour letter page (the whole glass, 5100 x 7020 pixels) scanned
// to a JPEG file through the application's colour command, on the virtual
// scanner's chart, with gamma, saturation, brightness and contrast set. Two
// figures, each a ratio measured in this run:
//
//   memory: the peak resident memory of the process that scans, against the
//           page's bytes (5100 x 7020 x 3); the virtual scanner's own share
//           (its device, and the bytes its image buffer holds at most) is
//           told apart, and the rest is the application's;
//   time:   from the last line read (the scanner's count of lines read stops)
//           to the file written, against ImageMagick's convert doing the same
//           tone steps and the JPEG encoding on the same page (read from a
//           BMP of it), single-threaded as the application is, and with its
//           threads.
//
// Each scan runs in a child process of its own, so that one's memory never
// counts for another.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QLoggingCategory>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

constexpr double kPageBytes = 5100.0 * 7020 * 3;
constexpr int kDpi = 600;

// The figures a child sends back.
struct Result {
  bool ok = false;
  double peakBytes = 0;        // VmHWM
  double scannerBytes = 0;     // the virtual scanner's device and the most its image buffer took
  double pipelineSeconds = 0;  // last line read to file written
  double stopSeconds = 0;      // last line read to the tone steps' start
  char file[1024] = {};
};

double StatusBytes(const char* key) {
  double kb = 0;
  if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    const size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, key, n) == 0) kb = std::atof(line + n);
    std::fclose(f);
  }
  return kb * 1024;
}

// When the calls of the command were recorded (the "lumafolio.calls" log).
std::atomic<int64_t> gToneStart{0}, gWritten{0};
void Calls(QtMsgType, const QMessageLogContext& context, const QString& message) {
  if (!context.category || std::strcmp(context.category, "lumafolio.calls") != 0) return;
  const int64_t now = Clock::now().time_since_epoch().count();
  if (message == "DoImageProcess") gToneStart = now;
  if (message == "showPreviewImage:SavePath:") gWritten = now;
}

// One colour scan of the whole glass at 600 dpi; toned: the bench's tone
// steps and JPEG, else none and BMP (the page as read, for convert).
Result ScanInChild(const std::string& home, bool toned) {
  Result r;
  UseBenchHome(home);
  setenv("QT_LOGGING_RULES", "lumafolio.calls.debug=true", 1);
  int argc = 1;
  char name[] = "scan-jpeg-bench";
  char* argv[] = {name, nullptr};
  QApplication qt(argc, argv);
  qInstallMessageHandler(Calls);

  const double before = StatusBytes("VmRSS:");
  vscan::InstallBackend();
  vscan::VirtualBus::Instance().DetachAll();
  std::shared_ptr<vscan::VirtualScanner> scanner = vscan::VirtualBus::Instance().Attach(vscan::Model("default"));
  const double device = StatusBytes("VmRSS:") - before;

  Application application(std::make_unique<RecordingServices>());
  if (application.start() >= 0) return r;
  Controller& c = application.controller();
  if (c.mTimer) c.mTimer->stop();
  c.bFirstOpen = false;
  c.iScanUtility = kTargetFile;
  c.iFileFormat = toned ? 2 : 1;
  c.iPropertiesJPEG = 8;
  c.iColorResoution = kDpi;
  c.iColorDescreen = 0;
  c.fDefineGamma = 1.0f;
  c.fColorGamma = toned ? 1.2f : 1.0f;
  c.iColorSaturation = toned ? 10 : 0;
  c.iColorBrightness = toned ? 10 : 0;
  c.iColorConstrast = toned ? 10 : 0;
  c.bAutoCrop = c.bAutoDeskew = false;
  c.iRotation = 0;
  c.previewImage->setSelectedRect(RectF{});  // the whole glass

  // The scanner's count of lines read, watched: when it last grew, and the
  // most memory its image buffer took.
  std::atomic<bool> done{false};
  std::atomic<int64_t> lastRead{0};
  std::atomic<uint64_t> buffered{0};
  std::thread watch([&] {
    uint64_t lines = 0;
    while (!done) {
      const vscan::ScanCounts n = scanner->ScanLines();
      if (n.linesRead != lines) {
        lines = n.linesRead;
        lastRead = Clock::now().time_since_epoch().count();
      }
      if (n.bytesHeld > buffered) buffered = n.bytesHeld;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  c.setColorScan(nullptr);
  done = true;
  watch.join();

  const std::string file = c.sSavePathByClosePreview;
  r.ok = !file.empty() && fs::exists(file) && gToneStart > 0 && gWritten > 0;
  r.peakBytes = StatusBytes("VmHWM:");
  r.scannerBytes = device + double(buffered);
  const double tick = double(Clock::period::num) / Clock::period::den;
  r.pipelineSeconds = double(gWritten - lastRead) * tick;
  r.stopSeconds = double(gToneStart - lastRead) * tick;
  std::snprintf(r.file, sizeof r.file, "%s", file.c_str());
  return r;
}

Result RunChild(const std::string& home, bool toned) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    const Result r = ScanInChild(home, toned);
    if (write(pipeFds[1], &r, sizeof r) != ssize_t(sizeof r)) _exit(2);
    _exit(r.ok ? 0 : 1);
  }
  close(pipeFds[1]);
  Result r;
  const bool got = read(pipeFds[0], &r, sizeof r) == ssize_t(sizeof r);
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!got) r.ok = false;
  return r;
}

// Seconds of one run of the program (its start and its reading included).
double Seconds(const std::string& command) {
  const auto t0 = Clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  // The scan's clock ten times real time: the line path keeps up, and the
  // steps after the last line are the processor's alone.
  setenv("DRAVEX_USB_BACKENDS", "virtual", 1);
  if (!std::getenv("DRAVEX_CLOCK_RATE")) setenv("DRAVEX_CLOCK_RATE", "10", 1);
  std::string tmpl = (fs::temp_directory_path() / "scan-jpeg-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;

  // The toned scan twice: the faster time (the machine may be busy), the
  // larger peak.
  Result toned = RunChild((dir / "toned").string(), true);
  const Result again = RunChild((dir / "again").string(), true);
  if (again.ok && toned.ok) {
    toned.pipelineSeconds = std::min(toned.pipelineSeconds, again.pipelineSeconds);
    toned.stopSeconds = std::min(toned.stopSeconds, again.stopSeconds);
    if (again.peakBytes > toned.peakBytes) toned.peakBytes = again.peakBytes, toned.scannerBytes = again.scannerBytes;
  }
  const Result plain = RunChild((dir / "plain").string(), false);
  if (!toned.ok || !again.ok || !plain.ok) {
    std::fprintf(stderr, "scan_jpeg_bench: a scan did not give its file\n");
    fs::remove_all(dir);
    return 1;
  }
  if (std::system("command -v convert >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "scan_jpeg_bench: ImageMagick's convert is not installed\n");
    fs::remove_all(dir);
    return 1;
  }
  const std::string steps = " -gamma 1.2 -modulate 100,110 -brightness-contrast 10x10 -quality 80 ";
  const std::string out = (dir / "magick.jpg").string();
  const std::string page = std::string("'") + plain.file + "'";
  double single = -1, threaded = -1;
  for (int i = 0; i < 3; ++i) {
    const double s = Seconds("convert -limit thread 1 " + page + steps + "'" + out + "'");
    const double t = Seconds("convert " + page + steps + "'" + out + "'");
    if (s > 0 && (single < 0 || s < single)) single = s;
    if (t > 0 && (threaded < 0 || t < threaded)) threaded = t;
  }
  fs::remove_all(dir);
  if (single < 0 || threaded < 0) {
    std::fprintf(stderr, "scan_jpeg_bench: convert failed\n");
    return 1;
  }

  const double mb = 1024.0 * 1024.0;
  std::printf("page: 5100 x 7020 x 3 = %.1f MB\n", kPageBytes / mb);
  std::printf("peak resident memory: %.1f MB = %.2f x the page\n", toned.peakBytes / mb, toned.peakBytes / kPageBytes);
  std::printf("  of it the virtual scanner's own (its device and image buffer): %.1f MB = %.2f x the page\n",
              toned.scannerBytes / mb, toned.scannerBytes / kPageBytes);
  std::printf("  the application's: %.1f MB = %.2f x the page (limit 1.5)\n", (toned.peakBytes - toned.scannerBytes) / mb,
              (toned.peakBytes - toned.scannerBytes) / kPageBytes);
  std::printf("last line read to file written: %.2f s (%.2f s of it the scanner's stop)\n", toned.pipelineSeconds,
              toned.stopSeconds);
  std::printf("  against convert, one thread: %.2f s = %.2f x (limit 1.5)\n", single, toned.pipelineSeconds / single);
  std::printf("  against convert, its threads: %.2f s = %.2f x\n", threaded, toned.pipelineSeconds / threaded);
  return 0;
}
