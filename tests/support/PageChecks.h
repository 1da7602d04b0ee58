// A scanned page against what lies on the glass: the page's features on the
// document (1/1200 inch from the document origin), the scan as lines of
// pixels placed on the document, where a block's edges cross, and a field's
// mean level over its inner part; the figures of the whole comparison (edges,
// gray and colour patches, white fields) for the scan tests of the engine and
// of the function table alike.
#pragma once

#include <algorithm>
#include <cmath>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "VirtualScanner.h"

namespace pagecheck {

// A rectangle of the document, 1/1200 inch from the document origin.
struct Rect {
  double x0, y0, x1, y1;
};

// What a page shows: black blocks with sharp edges, gray patches with their
// reflectance relative to paper white (the strip's level), colour patches
// with their three channels in levels of 255 of the page, white fields.
struct Page {
  std::vector<Rect> blocks;
  std::vector<std::pair<Rect, double>> patches;
  std::vector<std::pair<Rect, std::array<double, 3>>> colours;
  std::vector<Rect> white;
};

constexpr double kDocumentY = 840;  // the document origin on the glass, 1/1200 in
constexpr double kPaper = 0.90;     // paper white and the strip

// The built-in chart as the device lists it.
inline Page ChartPage(const std::vector<vscan::ChartFeature>& features) {
  Page p;
  for (const auto& f : features) {
    const Rect r{double(f.x0), f.y0 - kDocumentY, double(f.x1), f.y1 - kDocumentY};
    if (f.name.rfind("block-", 0) == 0) {
      p.blocks.push_back(r);
      p.patches.push_back({r, f.reflectance.g / kPaper});
    }
    if (f.name.rfind("gray-", 0) == 0) p.patches.push_back({r, f.reflectance.g / kPaper});
    if (f.name == "white") p.white.push_back(r);
  }
  // Paper between the left block, the right block's column and the gray row.
  p.white.push_back({3000, 1800, 3600, 2400});
  return p;
}

// The scan as delivered: lines of pixels of spp samples of `bits` (1: line
// art, a pixel a bit; 8; 16: host-order words), where its first pixel and
// line lie on the document and how far apart they are (1/1200 in).
struct Image {
  std::vector<std::vector<uint8_t>> lines;
  int pixels = 0, spp = 1, bits = 8;
  double x0 = 0, y0 = 0, pitchX = 1, pitchY = 1;
  // Sample c of pixel px as a level of 255 (line art 0 or 255, 16 bits the word over 257).
  double At(int line, int px, int c) const {
    const std::vector<uint8_t>& l = lines[size_t(line)];
    if (bits == 1) return (l[size_t(px) / 8] & (0x80 >> (px % 8))) ? 255 : 0;
    if (bits == 16) {
      uint16_t v;
      std::memcpy(&v, l.data() + 2 * (size_t(px) * size_t(spp) + size_t(c)), 2);
      return v / 257.0;
    }
    return l[size_t(px * spp + c)];
  }
  int Rows() const { return int(lines.size()); }
  double Col(double x) const { return (x - x0) / pitchX; }
  double Row(double y) const { return (y - y0) / pitchY; }
};

// Where a profile crosses the middle of its two sides near the expected
// place (in pixels, pixel i's centre at i + 0.5); NaN when it does not.
inline double Crossing(const std::vector<double>& v, double want) {
  const int n = int(v.size());
  const int w = int(std::lround(want));
  const int a = std::max(0, w - 8), b = std::min(n - 1, w + 8);
  if (b - a < 8) return NAN;
  const double lo = std::min(v[size_t(a)], v[size_t(b)]), hi = std::max(v[size_t(a)], v[size_t(b)]);
  if (hi - lo < 40) return NAN;
  const double mid = (lo + hi) / 2;
  double best = NAN;
  for (int i = a + 1; i <= b; ++i) {
    if ((v[size_t(i - 1)] < mid) == (v[size_t(i)] < mid)) continue;
    const double x = i - 0.5 + (mid - v[size_t(i - 1)]) / (v[size_t(i)] - v[size_t(i - 1)]);
    if (std::isnan(best) || std::fabs(x - want) < std::fabs(best - want)) best = x;
  }
  return best;
}

// An edge of a block in the image: where the page puts it and where channel
// c crosses it (pixels; NaN when it does not).
struct Edge {
  double want, got;
};

// The block's edges that lie in the image: across (left, right) on the row
// through the middle of the block's part in the image, along (top, bottom)
// on the column through it.
inline std::vector<Edge> BlockEdges(const Image& im, const Rect& b, int c) {
  std::vector<Edge> edges;
  const int rows = im.Rows();
  auto inside = [&](double p, int n) { return p >= 4 && p <= n - 4; };
  const double ry = im.Row((std::max(b.y0, im.y0) + std::min(b.y1, im.y0 + rows * im.pitchY)) / 2);
  if (ry >= 0 && ry < rows && im.Row(b.y0) < ry && ry < im.Row(b.y1)) {
    std::vector<double> v;
    for (int i = 0; i < im.pixels; ++i) v.push_back(im.At(int(ry), i, c));
    for (double x : {b.x0, b.x1})
      if (inside(im.Col(x), im.pixels)) edges.push_back({im.Col(x), Crossing(v, im.Col(x))});
  }
  const double cx = im.Col((std::max(b.x0, im.x0) + std::min(b.x1, im.x0 + im.pixels * im.pitchX)) / 2);
  if (cx >= 0 && cx < im.pixels && im.Col(b.x0) < cx && cx < im.Col(b.x1)) {
    std::vector<double> v;
    for (int j = 0; j < rows; ++j) v.push_back(im.At(j, int(cx), c));
    for (double y : {b.y0, b.y1})
      if (inside(im.Row(y), rows)) edges.push_back({im.Row(y), Crossing(v, im.Row(y))});
  }
  return edges;
}

// The pixels of a rectangle's inner part (60/1200 inch in from each side)
// that lie in the image.
struct Area {
  int i0 = 0, i1 = 0, j0 = 0, j1 = 0;
};
inline bool InnerArea(const Image& im, const Rect& r, Area* a) {
  a->i0 = std::max(0, int(std::ceil(im.Col(r.x0 + 60))));
  a->i1 = std::min(im.pixels, int(im.Col(r.x1 - 60)));
  a->j0 = std::max(0, int(std::ceil(im.Row(r.y0 + 60))));
  a->j1 = std::min(im.Rows(), int(im.Row(r.y1 - 60)));
  return a->i1 - a->i0 >= 4 && a->j1 - a->j0 >= 4;
}

// Channel c's mean over an area.
inline double Mean(const Image& im, const Area& a, int c) {
  double sum = 0;
  for (int j = a.j0; j < a.j1; ++j)
    for (int i = a.i0; i < a.i1; ++i) sum += im.At(j, i, c);
  return sum / ((a.i1 - a.i0) * double(a.j1 - a.j0));
}

// Paper white as calibration makes it, in levels of 255 at every depth.
constexpr double kPaperWhite = 250;

struct Figures {
  double edge = 0;  // largest edge error, pixels
  int edges = 0;    // edges measured
  double flat = 0;  // largest deviation of a white pixel from its field's mean, fraction
  double whiteLevel = 0;
  double gray = 0;    // largest patch error against its share of the white target, levels of 255
  double page = 0;    // largest distance of a gray patch from its page value, levels
  double paper = 0;   // largest distance of a white field from paper white, levels
  double streak = 0;  // largest difference of a patch's column from the patch, levels
  double colour = 0;  // largest distance of a colour patch's channel from the page's, levels
  int patches = 0;
  int colourPatches = 0;
  std::vector<double> grayLevels;    // each gray patch's mean, in the page's order (the first channel)
  std::vector<double> colourLevels;  // each colour patch's channels' means, patch by patch
};

// The comparison. target[c] is the white target of channel c in levels of
// 255 (the patches' share of it is what calibration promises); row gives,
// for a gray image read on one colour row, the row (0 red, 1 green, 2 blue)
// whose values the colour patches show; -1: the image's own channels.
inline Figures Measure(const Image& im, const Page& page, const std::vector<double>& target, int row = -1) {
  Figures f;
  for (int c = 0; c < im.spp; ++c) {
    for (const Rect& b : page.blocks)
      for (const Edge& e : BlockEdges(im, b, c)) {
        f.edge = std::max(f.edge, std::isnan(e.got) ? 99.0 : std::fabs(e.got - e.want));
        ++f.edges;
      }
    // A patch's level over its inner part, and each of its columns against
    // that level: the sensor's pixel-to-pixel dark and response show in the
    // columns, the noise averages out along them.
    for (const auto& [r, level] : page.patches) {
      Area a;
      if (!InnerArea(im, r, &a)) continue;
      const double mean = Mean(im, a, c);
      for (int i = a.i0; i < a.i1; ++i) {
        double sum = 0;
        for (int j = a.j0; j < a.j1; ++j) sum += im.At(j, i, c);
        f.streak = std::max(f.streak, std::fabs(sum / (a.j1 - a.j0) - mean));
      }
      f.gray = std::max(f.gray, std::fabs(mean - level * target[size_t(c)]));
      f.page = std::max(f.page, std::fabs(mean - level * 255));
      if (c == 0) f.grayLevels.push_back(mean);
      ++f.patches;
    }
    for (const auto& [r, rgb] : page.colours) {
      Area a;
      if (!InnerArea(im, r, &a)) continue;
      const double mean = Mean(im, a, c);
      f.colour = std::max(f.colour, std::fabs(mean - rgb[size_t(im.spp == 3 ? c : row < 0 ? 1 : row)]));
      f.colourLevels.push_back(mean);
      ++f.colourPatches;
    }
    for (const Rect& r : page.white) {
      Area a;
      if (!InnerArea(im, r, &a)) continue;
      const double mean = Mean(im, a, c);
      for (int j = a.j0; j < a.j1; ++j)
        for (int i = a.i0; i < a.i1; ++i) f.flat = std::max(f.flat, std::fabs(im.At(j, i, c) - mean) / mean);
      // The white field is paper: a patch of level 1.
      f.gray = std::max(f.gray, std::fabs(mean - target[size_t(c)]));
      f.paper = std::max(f.paper, std::fabs(mean - kPaperWhite));
      f.whiteLevel = mean;
      ++f.patches;
    }
  }
  return f;
}

}  // namespace pagecheck
