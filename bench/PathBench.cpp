// The path of one page through the application, timed: a 300 dpi colour
// letter page (8.5 x 11 inches) scanned by the colour command on the virtual
// scanner at clock rate 1 (the device's own timing), into the File target's
// JPEG and into the PDF target's one-page PDF. For each it prints the time
// of every phase, the time from the last line to the file, and the peak
// memory; then the PDF's writing against the JPEG file's.
//
// The phases, from the scan request:
//   start        to the first scan the device starts (a calibration pass)
//   calibration  to the page's own scan
//   scanning     to the read that completes the page
//   stop         the driver's stop call
//   processing   from the stop to the save, and the preview
//   writing      the output step less its preview: the file (for the PDF,
//                its BMP, the PDF and the read-back check)
// Then the same JPEG page on the other models with their settings files:
// the lamp model gl843 with its lamp cold and warm (after the start-up
// preview, its carriage home), gl846's feeder front, and the product right
// after its start-up preview (the program's first scan), each with its
// phases and the last line to the file.
// DRAVEX_CLOCK_RATE other than 1 is taken as given (and printed).
#include "AppScan.h"

namespace {

using appscan::Request;
using appscan::Result;

void Print(const char* what, const Result& r) {
  const double mb = 1024.0 * 1024.0;
  const double processing = r.saveStart - r.stopReturn + r.showTime;
  const double writing = r.fileDone - r.saveStart - r.showTime;
  std::printf("%s: %u x %u pixels, %s\n", what, r.pixels, r.lines, appscan::fs::path(r.file).filename().c_str());
  std::printf("  start        %7.3f s\n", r.firstPass);
  std::printf("  calibration  %7.3f s\n", r.pageStart - r.firstPass);
  std::printf("  scanning     %7.3f s\n", r.lastLine - r.pageStart);
  std::printf("  stop         %7.3f s (%.3f s from the last line to the stop's call)\n", r.stopReturn - r.stopCall,
              r.stopCall - r.lastLine);
  std::printf("  processing   %7.3f s\n", processing);
  std::printf("  writing      %7.3f s (the save %.3f s, then %.3f s)\n", writing, r.saveEnd - r.saveStart,
              writing - (r.saveEnd - r.saveStart));
  std::printf("  request to file: %.3f s\n", r.fileDone);
  std::printf("  last line to file: %.3f s (goal 0.5)\n", r.fileDone - r.lastLine);
  std::printf("  peak memory: %.1f MB over the %.1f MB before the request = %.2f x the page's %.1f MB\n",
              (r.peakBytes - r.baseBytes) / mb, r.baseBytes / mb, (r.peakBytes - r.baseBytes) / r.pageBytes,
              r.pageBytes / mb);
}

}  // namespace

int main(int argc, char** argv) {
  setenv("DRAVEX_USB_BACKENDS", "virtual", 1);
  if (!std::getenv("DRAVEX_CLOCK_RATE")) setenv("DRAVEX_CLOCK_RATE", "1", 1);
  std::string tmpl = (appscan::fs::temp_directory_path() / "path-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const appscan::fs::path dir = tmpl;
  Request jpeg;
  jpeg.dpi = 300;
  Request pdf = jpeg;
  pdf.pdf = true;
  const Result a = appscan::RunChild((dir / "jpeg").string(), jpeg);
  const Result b = appscan::RunChild((dir / "pdf").string(), pdf);
  struct Other {
    const char* what;
    Request q;
  };
  std::vector<Other> others;
  auto other = [&](const char* what, const char* model, bool feeder, bool preview, bool awaitHome) {
    Request q = jpeg;
    q.model = model;
    q.feeder = feeder;
    q.preview = preview;
    q.awaitHome = awaitHome;
    others.push_back({what, q});
  };
  other("gl843, lamp cold", "gl843", false, false, false);
  other("gl843, lamp warm", "gl843", false, true, true);
  other("gl846, feeder front", "gl846", true, false, false);
  other("product, after the start-up preview", "default", false, true, false);
  std::vector<Result> results;
  std::vector<bool> ran;
  for (size_t i = 0; i < others.size(); ++i) {
    // Arguments: the other cases to run, each a part of its name.
    bool run = argc < 2;
    for (int k = 1; k < argc; ++k) run = run || std::strstr(others[i].what, argv[k]);
    results.push_back(run ? appscan::RunChild((dir / ("model" + std::to_string(i))).string(), others[i].q) : Result{});
    ran.push_back(run);
  }
  appscan::fs::remove_all(dir);
  if (!a.ok || !b.ok) {
    std::fprintf(stderr, "path_bench: a scan did not give its file\n");
    return 1;
  }
  std::printf("clock rate %s\n", std::getenv("DRAVEX_CLOCK_RATE"));
  Print("300 dpi colour letter into JPEG", a);
  Print("300 dpi colour letter into PDF", b);
  const double wa = a.fileDone - a.saveStart - a.showTime, wb = b.fileDone - b.saveStart - b.showTime;
  std::printf("PDF writing / JPEG writing: %.3f / %.3f s = %.2f x (goal 2)\n", wb, wa, wb / wa);
  // The PDF target first saves the page as BMP (its file P), then makes the
  // PDF; the PDF alone against the JPEG file's save.
  const double pdfAlone = wb - (b.saveEnd - b.saveStart);
  std::printf("  of it the BMP P %.3f s; the PDF and its read-back alone / JPEG writing: %.3f / %.3f s = %.2f x\n",
              b.saveEnd - b.saveStart, pdfAlone, wa, pdfAlone / wa);
  int status = 0;
  for (size_t i = 0; i < others.size(); ++i) {
    const Result& r = results[i];
    char what[160];
    std::snprintf(what, sizeof what, "%s: 300 dpi colour letter into JPEG", others[i].what);
    if (!ran[i]) continue;
    if (!r.ok) {
      std::printf("%s: no file\n", what);
      status = 1;
      continue;
    }
    Print(what, r);
    std::printf("  last line to file / the product's: %.3f / %.3f s\n", r.fileDone - r.lastLine,
                a.fileDone - a.lastLine);
    std::printf("  start and calibration / the product's: %.3f / %.3f s\n", r.pageStart, a.pageStart);
  }
  return status;
}
