// A 600 dpi colour letter page (8.5 x 11 inches, 5100 x 6600 pixels)
// scanned through the application's colour command, on the virtual
// scanner's chart, with gamma, saturation, brightness and contrast set, to a
// JPEG file, and to a one-page PDF. Figures, each a ratio measured in this
// run:
//
//   memory: the peak resident memory of the process that scans, against the
//           page's bytes (5100 x 6600 x 3); the virtual scanner's own share
//           (its device, and the bytes its image buffer holds at most) is
//           told apart, and the rest is the application's; and the growth
//           over the memory before the scan request;
//           and a page of the whole glass into JPEG and into PDF after the
//           start-up preview, the whole process's peak (as its parent's wait
//           sees it) against that page;
//   time:   from the scanner's stop returning (the carriage's return is not
//           counted) to the JPEG file written, against ImageMagick's convert
//           doing the same tone steps and the JPEG encoding on the same page
//           (read from a BMP of it), single-threaded as the application is,
//           and with its threads.
//
// Each scan runs in a child process of its own (AppScan.h), so that one's
// memory never counts for another.
#include "AppScan.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using appscan::Request;
using appscan::Result;

namespace {

constexpr int kDpi = 600;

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

  Request toned;
  toned.dpi = kDpi;
  toned.toned = true;
  Request plainRequest = toned;
  plainRequest.toned = false;
  plainRequest.bmp = true;
  Request pdfRequest = toned;
  pdfRequest.pdf = true;
  // The toned scan twice: the faster time (the machine may be busy), the
  // larger peak.
  Result jpeg = appscan::RunChild((dir / "toned").string(), toned);
  const Result again = appscan::RunChild((dir / "again").string(), toned);
  const Result pdf = appscan::RunChild((dir / "pdf").string(), pdfRequest);
  const Result plain = appscan::RunChild((dir / "plain").string(), plainRequest);
  Request glassJpeg = toned;
  glassJpeg.letter = false;
  glassJpeg.preview = true;  // as the program scans: after its start-up preview
  Request glassPdf = glassJpeg;
  glassPdf.pdf = true;
  const Result wholeJpeg = appscan::RunChild((dir / "glass-jpeg").string(), glassJpeg);
  const Result wholePdf = appscan::RunChild((dir / "glass-pdf").string(), glassPdf);
  if (!jpeg.ok || !again.ok || !pdf.ok || !plain.ok || !wholeJpeg.ok || !wholePdf.ok) {
    std::fprintf(stderr, "scan_jpeg_bench: a scan did not give its file\n");
    fs::remove_all(dir);
    return 1;
  }
  const auto after = [](const Result& r) { return r.saveEnd - r.stopReturn; };
  const double afterStop = std::min(after(jpeg), after(again));
  if (again.peakBytes > jpeg.peakBytes) jpeg = again;
  const double mb = 1024.0 * 1024.0;
  std::printf("page: %u x %u x 3 = %.1f MB\n", jpeg.pixels, jpeg.lines, jpeg.pageBytes / mb);
  for (const auto& [what, r] : {std::pair<const char*, const Result&>{"JPEG", jpeg}, {"PDF", pdf}}) {
    std::printf("into %s: peak resident memory: %.1f MB = %.2f x the page\n", what, r.peakBytes / mb,
                r.peakBytes / r.pageBytes);
    std::printf("  of it the virtual scanner's own (its device and image buffer): %.1f MB = %.2f x the page\n",
                r.scannerBytes / mb, r.scannerBytes / r.pageBytes);
    std::printf("  the application's: %.1f MB = %.2f x the page (limit 1.5)\n", (r.peakBytes - r.scannerBytes) / mb,
                (r.peakBytes - r.scannerBytes) / r.pageBytes);
    std::printf("  grown over the %.1f MB before the request: %.1f MB = %.2f x the page\n", r.baseBytes / mb,
                (r.peakBytes - r.baseBytes) / mb, (r.peakBytes - r.baseBytes) / r.pageBytes);
  }
  for (const auto& [what, r] : {std::pair<const char*, const Result&>{"JPEG", wholeJpeg}, {"PDF", wholePdf}})
    std::printf(
        "the whole glass (%u x %u) into %s: the process's peak %.1f MB = %.3f x the page's %.1f MB (goal 1.5)\n",
        r.pixels, r.lines, what, r.processPeakBytes / mb, r.processPeakBytes / r.pageBytes, r.pageBytes / mb);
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

  std::printf("stop returned to JPEG file written: %.2f s (last line to the stop's return %.2f s, not counted)\n",
              afterStop, jpeg.stopReturn - jpeg.lastLine);
  std::printf("  against convert, one thread: %.2f s = %.2f x (limit 1.5)\n", single, afterStop / single);
  std::printf("  against convert, its threads: %.2f s = %.2f x\n", threaded, afterStop / threaded);
  return 0;
}
