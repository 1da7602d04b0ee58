// A scanned page against what lies on the glass: black blocks whose edges
// must sit where the page has them, gray and colour patches at their levels,
// white fields flat and at paper white. The figures of the comparison, for
// the scan tests of the engine and of the function table alike.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace pagefigures {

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
    return l[size_t(px) * size_t(spp) + size_t(c)];
  }
};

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

// The comparison. target[c] is the white target of channel c in levels of
// 255 (the patches' share of it is what calibration promises); channels
// gives, for a gray image read on one colour row, the row (0 red, 1 green,
// 2 blue) whose values the colour patches show; -1: the image's own
// channels.
inline Figures Measure(const Image& im, const Page& page, const std::vector<double>& target, int row = -1) {
  Figures f;
  const int rows = int(im.lines.size());
  auto col = [&](double x) { return (x - im.x0) / im.pitchX; };
  auto line = [&](double y) { return (y - im.y0) / im.pitchY; };
  auto inside = [&](double p, int n) { return p >= 4 && p <= n - 4; };
  // The inner part of a rectangle that lies in the image, in pixels.
  auto area = [&](const Rect& r, int* i0, int* i1, int* j0, int* j1) {
    *i0 = std::max(0, int(std::ceil(col(r.x0 + 60)))), *i1 = std::min(im.pixels, int(col(r.x1 - 60)));
    *j0 = std::max(0, int(std::ceil(line(r.y0 + 60)))), *j1 = std::min(rows, int(line(r.y1 - 60)));
    return *i1 - *i0 >= 4 && *j1 - *j0 >= 4;
  };
  auto mean = [&](int c, int i0, int i1, int j0, int j1) {
    double sum = 0;
    for (int j = j0; j < j1; ++j)
      for (int i = i0; i < i1; ++i) sum += im.At(j, i, c);
    return sum / ((i1 - i0) * double(j1 - j0));
  };
  for (int c = 0; c < im.spp; ++c) {
    for (const Rect& b : page.blocks) {
      // Across, on a row through the block's part in the image; along, on a
      // column through it.
      const double ry = line((std::max(b.y0, im.y0) + std::min(b.y1, im.y0 + rows * im.pitchY)) / 2);
      if (ry >= 0 && ry < rows && line(b.y0) < ry && ry < line(b.y1)) {
        std::vector<double> v;
        for (int i = 0; i < im.pixels; ++i) v.push_back(im.At(int(ry), i, c));
        for (double x : {b.x0, b.x1}) {
          if (!inside(col(x), im.pixels)) continue;
          const double got = Crossing(v, col(x));
          f.edge = std::max(f.edge, std::isnan(got) ? 99.0 : std::fabs(got - col(x)));
          ++f.edges;
        }
      }
      const double cx = col((std::max(b.x0, im.x0) + std::min(b.x1, im.x0 + im.pixels * im.pitchX)) / 2);
      if (cx >= 0 && cx < im.pixels && col(b.x0) < cx && cx < col(b.x1)) {
        std::vector<double> v;
        for (int j = 0; j < rows; ++j) v.push_back(im.At(j, int(cx), c));
        for (double y : {b.y0, b.y1}) {
          if (!inside(line(y), rows)) continue;
          const double got = Crossing(v, line(y));
          f.edge = std::max(f.edge, std::isnan(got) ? 99.0 : std::fabs(got - line(y)));
          ++f.edges;
        }
      }
    }
    // A patch's level over its inner part, and each of its columns against
    // that level: the sensor's pixel-to-pixel dark and response show in the
    // columns, the noise averages out along them.
    for (const auto& [r, level] : page.patches) {
      int i0, i1, j0, j1;
      if (!area(r, &i0, &i1, &j0, &j1)) continue;
      std::vector<double> columns;
      for (int i = i0; i < i1; ++i) columns.push_back(mean(c, i, i + 1, j0, j1));
      double m = 0;
      for (double v : columns) m += v;
      m /= double(columns.size());
      f.gray = std::max(f.gray, std::fabs(m - level * target[size_t(c)]));
      f.page = std::max(f.page, std::fabs(m - level * 255));
      for (double v : columns) f.streak = std::max(f.streak, std::fabs(v - m));
      if (c == 0) f.grayLevels.push_back(m);
      ++f.patches;
    }
    for (const auto& [r, rgb] : page.colours) {
      int i0, i1, j0, j1;
      if (!area(r, &i0, &i1, &j0, &j1)) continue;
      const double m = mean(c, i0, i1, j0, j1);
      f.colour = std::max(f.colour, std::fabs(m - rgb[size_t(im.spp == 3 ? c : row < 0 ? 1 : row)]));
      f.colourLevels.push_back(m);
      ++f.colourPatches;
    }
    for (const Rect& r : page.white) {
      int i0, i1, j0, j1;
      if (!area(r, &i0, &i1, &j0, &j1)) continue;
      const double m = mean(c, i0, i1, j0, j1);
      for (int j = j0; j < j1; ++j)
        for (int i = i0; i < i1; ++i) f.flat = std::max(f.flat, std::fabs(im.At(j, i, c) - m) / m);
      // The white field is paper: a patch of level 1.
      f.gray = std::max(f.gray, std::fabs(m - target[size_t(c)]));
      f.paper = std::max(f.paper, std::fabs(m - kPaperWhite));
      f.whiteLevel = m;
      ++f.patches;
    }
  }
  return f;
}

}  // namespace pagefigures
