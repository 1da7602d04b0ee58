// One colour scan through the application's colour command, on the virtual
// scanner, in a child process of its own (so that one scan's memory never
// counts for another), with the times of its steps and its peak memory.
//
// The times come from outside the steps: the driver's table entries for the
// start, the reads and the stop are wrapped where the application calls
// them; the calibration passes show as scans the virtual scanner starts; the
// application's own steps show in its call log ("lumafolio.calls").
#pragma once

#include <sys/resource.h>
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
#include "ScanApi.h"
#include "Scanner.h"
#include "VirtualScanner.h"

namespace appscan {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline int64_t Now() { return Clock::now().time_since_epoch().count(); }
inline double Seconds(int64_t from, int64_t to) {
  return double(to - from) * double(Clock::period::num) / Clock::period::den;
}

// What to scan: the colour command at dpi, into the File target's JPEG or
// the PDF target's one-page PDF, a letter page (8.5 x 11 inches) at the top
// of the glass or the whole glass.
struct Request {
  int dpi = 300;
  bool pdf = false;
  bool toned = false;  // gamma, saturation, brightness and contrast set
  bool bmp = false;    // the File target's BMP (the page as read), for a reference program
  bool letter = true;
  // The model (its settings file from the tests' fixtures but for the
  // product's own), its feeder's front instead of the glass, and the
  // start-up preview first: then, with awaitHome, the scan waits until the
  // preview's carriage is home (its lamp warm), else it follows at once, as
  // the program's first scan does.
  std::string model = "default";
  bool feeder = false;
  bool preview = false;
  bool awaitHome = false;
};

// The figures a child sends back. Times in seconds from the scan request.
struct Result {
  bool ok = false;
  double firstPass = 0;   // the first scan the device started (a calibration pass, else the page)
  double pageStart = 0;   // the page's own scan started
  double lastLine = 0;    // the read that completed the page returned
  double stopCall = 0, stopReturn = 0;
  double saveStart = 0;   // setSaveFile:SavePath:
  double saveEnd = 0;     // the preview's call, right after the save
  double showTime = 0;    // the preview's share of the output step
  double fileDone = 0;    // the status line names the file: it is complete
  double toneStart = 0;   // DoImageProcess
  double peakBytes = 0;   // VmHWM of the process
  double baseBytes = 0;   // VmRSS just before the request
  double scannerBytes = 0;  // the virtual scanner's device and the most its image buffer held
  double pageBytes = 0;   // of the finished page
  double processPeakBytes = 0;  // the whole process's peak, as its parent's wait sees it (ru_maxrss)
  uint32_t pixels = 0, lines = 0;
  char file[1024] = {};
};

inline double StatusBytes(const char* key) {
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

// The driver entries the application calls, wrapped.
struct Marks {
  std::atomic<int64_t> lastRead{0}, stopCall{0}, stopReturn{0};
};
inline Marks gMarks;
inline SCANAPI_ENTRY gRead = nullptr, gStop = nullptr;

inline int TimedRead(unsigned char* buffer, unsigned int size, unsigned int* count) {
  const int r = reinterpret_cast<SCANAPI_Read>(gRead)(buffer, size, count);
  if (count && *count > 0) gMarks.lastRead = Now();
  return r;
}
inline int TimedStop() {
  gMarks.stopCall = Now();
  const int r = reinterpret_cast<SCANAPI_StopScan>(gStop)();
  gMarks.stopReturn = Now();
  return r;
}
inline void WrapTable() {
  SCANAPI_ENTRY* table = SCANAPI_GetFunctionTable();
  if (!gRead) gRead = table[7], gStop = table[8];
  table[7] = reinterpret_cast<SCANAPI_ENTRY>(&TimedRead);
  table[8] = reinterpret_cast<SCANAPI_ENTRY>(&TimedStop);
}

// The application's calls after the request, in order, with their times.
struct Call {
  std::string name;
  int64_t at;
};
inline std::vector<Call> gCalls;
inline void OnMessage(QtMsgType, const QMessageLogContext& context, const QString& message) {
  if (!context.category || std::strcmp(context.category, "lumafolio.calls") != 0) return;
  gCalls.push_back({message.toStdString(), Now()});
}

inline Result ScanInChild(const std::string& home, const Request& q) {
  Result r;
  UseBenchHome(home);
  setenv("QT_LOGGING_RULES", "lumafolio.calls.debug=true", 1);
  int argc = 1;
  char name[] = "app-scan-bench";
  char* argv[] = {name, nullptr};
  QApplication qt(argc, argv);
  qInstallMessageHandler(OnMessage);

  if (q.model != "default")
    setenv("DRAVEX_RESOURCES", (std::string(DRAVEX_BENCH_FIXTURES) + "/models/" + q.model).c_str(), 1);
  const double before = StatusBytes("VmRSS:");
  vscan::InstallBackend();
  vscan::VirtualBus::Instance().DetachAll();
  std::shared_ptr<vscan::VirtualScanner> scanner = vscan::VirtualBus::Instance().Attach(vscan::Model(q.model));
  const double device = StatusBytes("VmRSS:") - before;

  Application application(std::make_unique<RecordingServices>());
  if (application.start() >= 0) return r;
  Controller& c = application.controller();
  if (c.mTimer) c.mTimer->stop();
  c.bFirstOpen = false;
  c.iScanUtility = q.pdf ? kTargetPDF : kTargetFile;
  c.iFileFormat = q.pdf ? 0 : q.bmp ? 1 : 2;
  c.iFileOption = 0;
  c.iPropertiesJPEG = 8;
  c.iPropertiesPDF = 8;
  c.iColorResoution = q.dpi;
  c.iColorDescreen = 0;
  c.fDefineGamma = 1.0f;
  c.fColorGamma = q.toned ? 1.2f : 1.0f;
  c.iColorSaturation = q.toned ? 10 : 0;
  c.iColorBrightness = q.toned ? 10 : 0;
  c.iColorConstrast = q.toned ? 10 : 0;
  c.bAutoCrop = c.bAutoDeskew = false;
  c.iRotation = 0;
  if (q.feeder) {
    // The feeder's stored shading made on its calibration sheet first, then
    // an A4 sheet laid in the tray.
    c.iScanType = 1;  // the feeder's front
    scanner->LoadCalibrationSheet(11700);
    if (reinterpret_cast<SCANAPI_DoCalibration>(SCANAPI_GetFunctionTable()[24])(SCANAPI_SOURCE_ADF) != 0) return r;
    scanner->LoadFeeder({11700});
  }
  if (q.preview) {
    c.setPreview(nullptr);
    for (int i = 0; q.awaitHome && i < 12000; ++i) {
      const vscan::CarriageView k = scanner->Carriage();
      if (k.atHome && !k.moving) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (q.letter) {
    // 11 of the glass's 11.7 inches from its top, the whole width (the
    // selection's y runs up from the view's bottom).
    const float W = float(c.previewImage->width()), H = float(c.previewImage->height());
    const float h = 3300.0f * (H - 1) / 3510.0f + 1;
    c.previewImage->setSelectedRect(RectF{0, H - h, W, h});
  } else {
    c.previewImage->setSelectedRect(RectF{});  // the whole glass
  }
  WrapTable();

  // The scans the device starts, and the most its image buffer held.
  std::atomic<bool> done{false};
  std::atomic<int64_t> firstPass{0}, lastPass{0};
  std::atomic<uint64_t> buffered{0};
  scanner->ClearStartedScans();
  std::thread watch([&] {
    size_t passes = 0;
    while (!done) {
      const size_t n = scanner->StartedScans().size();
      if (n != passes) {
        const int64_t now = Now();
        if (passes == 0) firstPass = now;
        lastPass = now;
        passes = n;
      }
      const vscan::ScanCounts counts = scanner->ScanLines();
      if (counts.bytesHeld > buffered) buffered = counts.bytesHeld;
      std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
  });
  gCalls.clear();
  r.baseBytes = StatusBytes("VmRSS:");
  // The peak from here on (the kernel's high-water mark reset).
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
  const int64_t request = Now();
  c.setColorScan(nullptr);
  done = true;
  watch.join();
  r.peakBytes = StatusBytes("VmHWM:");
  r.scannerBytes = device + double(buffered);

  int64_t saveStart = 0, fileDone = 0, toneStart = 0, showStart = 0, shown = 0;
  for (size_t i = 0; i < gCalls.size(); ++i) {
    const Call& k = gCalls[i];
    if (k.name == "DoImageProcess") toneStart = k.at;
    if (k.name == "setSaveFile:SavePath:" && !saveStart) saveStart = k.at;
    if (k.name == "upDateScanMessage:") fileDone = k.at;
    // The preview: from its call to the output step's next one.
    if (k.name == "showPreviewImage:SavePath:" && !showStart && i + 1 < gCalls.size())
      showStart = k.at, shown = gCalls[i + 1].at;
  }
  const std::string file = c.sSavePathByClosePreview;
  const std::string made = q.pdf ? file.substr(0, file.size() - 3) + "pdf" : file;
  r.ok = !file.empty() && fs::exists(made) && saveStart && fileDone && gMarks.lastRead && gMarks.stopReturn && obj1;
  if (!r.ok) return r;
  r.firstPass = Seconds(request, firstPass ? firstPass.load() : request);
  r.pageStart = Seconds(request, lastPass ? lastPass.load() : request);
  r.lastLine = Seconds(request, gMarks.lastRead);
  r.stopCall = Seconds(request, gMarks.stopCall);
  r.stopReturn = Seconds(request, gMarks.stopReturn);
  r.toneStart = Seconds(request, toneStart ? toneStart : saveStart);
  r.saveStart = Seconds(request, saveStart);
  r.saveEnd = Seconds(request, showStart ? showStart : fileDone);
  r.showTime = showStart ? Seconds(showStart, shown) : 0;
  r.fileDone = Seconds(request, fileDone);
  r.pixels = obj1->width();
  r.lines = obj1->height();
  r.pageBytes = double(obj1->width()) * obj1->height() * 3;
  std::snprintf(r.file, sizeof r.file, "%s", made.c_str());
  return r;
}

inline Result RunChild(const std::string& home, const Request& q) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    // The application's messages are not the benchmark's.
    if (!std::getenv("APP_SCAN_VERBOSE")) {
      if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) _exit(2);
    }
    const Result r = ScanInChild(home, q);
    if (write(pipeFds[1], &r, sizeof r) != ssize_t(sizeof r)) _exit(2);
    _exit(r.ok ? 0 : 1);
  }
  close(pipeFds[1]);
  Result r;
  const bool got = read(pipeFds[0], &r, sizeof r) == ssize_t(sizeof r);
  close(pipeFds[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!got) r.ok = false;
  r.processPeakBytes = double(usage.ru_maxrss) * 1024;
  return r;
}

}  // namespace appscan
