// Scans through the table: a page laid on the virtual glass, the start,
// reads in the application's chunks, the stop; and the page compared with
// what came back.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

#include "conformance/Client.h"
#include "support/PageChecks.h"
#include "support/PngPage.h"

namespace scanclient {

using pngpage::Edges;
using pngpage::Page;
using pngpage::Rect;
using pngpage::WritePng;

// The scan request of a window in 1/300 inch.
inline tagSCANAPI_SCAN_PROPERTY Request(int source, int type, int depth, int dpi, double left, double top,
                                        double width, double height, int ydpi = 0) {
  tagSCANAPI_SCAN_PROPERTY r{};
  r.Source = tagSCANAPI_SOURCE(source);
  r.PixelType = tagSCANAPI_MODE(type);
  r.BitDepth = static_cast<unsigned short>(depth);
  r.XResolution = unsigned(dpi);
  r.YResolution = unsigned(ydpi ? ydpi : dpi);
  r.Left = left;
  r.Top = top;
  r.Width = width;
  r.Height = height;
  r.Unit = SCANAPI_UNIT_300;
  return r;
}

// What a scan brought: the start's, the reads' and the stop's results, the lines.
struct Scanned {
  int start = 0, read = 0, stop = 0;
  unsigned bytesPerLine = 0, linesAsked = 0, linesGot = 0;
  std::vector<uint8_t> image;
  const uint8_t* Line(unsigned y) const { return image.data() + size_t(y) * bytesPerLine; }
};

// The start callback's codes, and the answer to give to one of them.
struct CallbackLog {
  std::vector<int> codes;
  std::vector<unsigned long> values;  // each code's value
  std::vector<uint64_t> micros;       // and when it came (the clock)
  std::vector<uint64_t> waited;       // the calling thread's waits on the clock by then
  int answerCode = -1, answer = 0, answerAt = 1;  // the answerAt-th time the code comes
  int seen = 0;
  std::function<void(int)> onCode;  // run at every code
};
inline CallbackLog* g_log = nullptr;
inline int LogCallback(tagSCANAPI_CALLBACK_CODE code, unsigned long value) {
  if (!g_log) return 0;
  g_log->codes.push_back(code);
  g_log->values.push_back(value);
  g_log->micros.push_back(platform::NowMicros());
  g_log->waited.push_back(platform::ThreadWaitedMicros());
  if (g_log->onCode) g_log->onCode(code);
  if (code == g_log->answerCode && ++g_log->seen == g_log->answerAt) return g_log->answer;
  return 0;
}

inline tagSCANAPI_STARTSCAN StartRecord(tagSCANAPI_SCAN_PROPERTY* r) {
  tagSCANAPI_STARTSCAN s{};
  s.pScanProperty = r;
  s.Flags[1] = 2 << 5;  // front
  s.pfnCallback = &LogCallback;
  s.GrayChannel = SCANAPI_CHANNEL_AUTO;
  return s;
}

struct ScanApiTable : Table {
  int Start(tagSCANAPI_STARTSCAN* s) const { return At<SCANAPI_StartScan>(6)(s); }
  int Read(unsigned char* b, unsigned n, unsigned* lines) const { return At<SCANAPI_Read>(7)(b, n, lines); }
  int Stop() const { return At<SCANAPI_StopScan>(8)(); }
  int ReadOne(tagSCANAPI_READ_ONE_IMAGE_LINE* r) const { return At<SCANAPI_ReadOneImageLine>(21)(r); }
  int Events(SCANAPI_EVENT_CALLBACK cb, void* user, bool set) const {
    return At<SCANAPI_ScannerEventCallback>(30)(cb, user, set);
  }
  int ReadDuplex(unsigned char* f, unsigned char* b, unsigned n, unsigned* lines) const {
    return At<SCANAPI_ReadDuplex>(33)(f, b, n, lines);
  }
};

// A scan through the table: the start, reads of `chunk` lines (0: a tenth of
// the page) until the page's lines came or a read answered otherwise than 0,
// the stop.
inline Scanned ScanPage(const ScanApiTable& api, tagSCANAPI_STARTSCAN start, unsigned chunk = 0) {
  Scanned s;
  tagSCANAPI_IMAGE_INFO layout{};
  EXPECT_EQ(api.Layout(start.pScanProperty, &layout), 0);
  s.bytesPerLine = layout.BytesPerLine;
  s.linesAsked = layout.Lines;
  s.start = api.Start(&start);
  if (s.start != 0) return s;
  if (chunk == 0) chunk = std::max(1u, s.linesAsked / 10);
  s.image.assign(size_t(s.bytesPerLine) * (s.linesAsked + chunk), 0xA5);
  while (s.linesGot < s.linesAsked) {
    unsigned got = 0;
    s.read = api.Read(s.image.data() + size_t(s.linesGot) * s.bytesPerLine, chunk * s.bytesPerLine, &got);
    s.linesGot += got;
    if (s.read != 0 || got == 0) break;
  }
  s.stop = api.Stop();
  s.image.resize(size_t(s.bytesPerLine) * s.linesGot);
  return s;
}

// An inch of gray at 100 dpi near the glass's top left corner, started
// without a callback and read to its end: the scanner still scans.
inline void ExpectAnInchScans(const ScanApiTable& api) {
  tagSCANAPI_SCAN_PROPERTY r = Request(0, 1, 8, 100, 450, 150, 300, 300);
  tagSCANAPI_STARTSCAN s = StartRecord(&r);
  s.pfnCallback = nullptr;
  const Scanned scanned = ScanPage(api, s);
  EXPECT_EQ(scanned.start, 0);
  EXPECT_EQ(scanned.linesGot, scanned.linesAsked);
}

// The chart's left block and the white field in a gray page at 100 dpi, 3
// by 8 inches from the document's corner: the block dark against the paper
// (calibrated or not), the block's edges where the chart has them.
inline void ExpectTheChart(const Scanned& s, const std::vector<vscan::ChartFeature>& features) {
  ASSERT_EQ(s.start, 0);
  ASSERT_EQ(s.read, 0);
  ASSERT_EQ(s.linesGot, s.linesAsked);
  pagecheck::Image im;
  im.pixels = int(s.bytesPerLine);
  for (unsigned y = 0; y < s.linesGot; ++y) im.lines.emplace_back(s.Line(y), s.Line(y) + s.bytesPerLine);
  im.pitchX = im.pitchY = 12;
  pagecheck::Rect white{}, block{};
  for (const vscan::ChartFeature& f : features) {
    const pagecheck::Rect r{double(f.x0), f.y0 - pagecheck::kDocumentY, double(f.x1), f.y1 - pagecheck::kDocumentY};
    if (f.name == "white") white = r;
    if (f.name == "block-left") block = r;
  }
  pagecheck::Area w, b;
  ASSERT_TRUE(pagecheck::InnerArea(im, white, &w));
  ASSERT_TRUE(pagecheck::InnerArea(im, block, &b));
  const double paper = pagecheck::Mean(im, w, 0), dark = pagecheck::Mean(im, b, 0);
  EXPECT_GT(paper, dark + 40) << "the block's level " << dark;
  const std::vector<pagecheck::Edge> edges = pagecheck::BlockEdges(im, block, 0);
  EXPECT_GE(edges.size(), 2u);
  for (const pagecheck::Edge& e : edges) EXPECT_NEAR(e.got, e.want, 1.5);
}

inline void ExpectTheChartScans(const ScanApiTable& api, const vscan::VirtualScanner& device) {
  tagSCANAPI_SCAN_PROPERTY r = Request(0, SCANAPI_MODE_GRAY, 8, 100, 0, 0, 900, 2400);
  tagSCANAPI_STARTSCAN s = StartRecord(&r);
  s.pfnCallback = nullptr;
  ExpectTheChart(ScanPage(api, s), device.ChartFeatures());
}

// Sample c of pixel x of a line of the scan's pixel type and depth (line art: 0 or 255).
inline int Sample(const uint8_t* line, int x, int type, int depth, int c) {
  if (type == SCANAPI_MODE_LINEART) return (line[x / 8] & (0x80 >> (x % 8))) ? 255 : 0;
  const int spp = type == SCANAPI_MODE_COLOR ? 3 : 1;
  if (depth > 8) {
    uint16_t v;
    std::memcpy(&v, line + 2 * (size_t(x) * spp + c), 2);
    return v >> 8;
  }
  return line[size_t(x) * spp + c];
}

// What calibrated paper white reads, in levels of 255 at every depth.
constexpr double kPaperWhite = 250;

// Sample c of pixel x as a level of 255 (16 bits: the word over 257).
inline double Level(const uint8_t* line, int x, int type, int depth, int c) {
  if (depth > 8 && type != SCANAPI_MODE_LINEART) {
    const int spp = type == SCANAPI_MODE_COLOR ? 3 : 1;
    uint16_t v;
    std::memcpy(&v, line + 2 * (size_t(x) * spp + c), 2);
    return v / 257.0;
  }
  return Sample(line, x, type, depth, c);
}

}  // namespace scanclient
