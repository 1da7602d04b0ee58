// A page for the virtual glass, drawn in page pixels and written as a PNG:
// white paper with black blocks, gray patches and, when asked for, coloured
// patches; and the edges of a row of samples, for comparing a scan with it.
#pragma once

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pngpage {

struct Rect {
  int x0, y0, x1, y1;
};

// A page at `dpi` (300 unless set): the whole glass by default, with two
// blocks and three gray patches below them, clear of the rows and columns
// the edges are read on.
struct Page {
  int width = 2550, height = 3510;
  int dpi = 300;
  std::vector<Rect> blocks = {{600, 300, 1200, 900}, {1800, 1500, 2100, 2400}};
  struct Patch {
    Rect r;
    uint8_t level;
  };
  std::vector<Patch> patches = {{{1300, 2500, 1700, 2700}, 64}, {{1300, 2750, 1700, 2950}, 128},
                                {{1300, 3000, 1700, 3200}, 192}};
  struct ColourPatch {
    Rect r;
    std::array<uint8_t, 3> rgb;
  };
  std::vector<ColourPatch> colours;  // none: the page is written as gray

  static bool In(const Rect& r, int x, int y) { return x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1; }
  std::array<uint8_t, 3> Rgb(int x, int y) const {
    for (const Rect& r : blocks)
      if (In(r, x, y)) return {0, 0, 0};
    for (const Patch& p : patches)
      if (In(p.r, x, y)) return {p.level, p.level, p.level};
    for (const ColourPatch& c : colours)
      if (In(c.r, x, y)) return c.rgb;
    return {255, 255, 255};
  }
  uint8_t At(int x, int y) const { return Rgb(x, y)[1]; }
};

inline void WritePng(const std::string& path, const Page& page) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  const bool colour = !page.colours.empty();
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_IHDR(png, info, png_uint_32(page.width), png_uint_32(page.height), 8,
               colour ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  const auto ppm = png_uint_32(std::lround(page.dpi / 0.0254));
  png_set_pHYs(png, info, ppm, ppm, PNG_RESOLUTION_METER);
  // Flat fields: unfiltered rows and the fastest compression keep the file
  // small and quick to write and to read.
  png_set_filter(png, 0, PNG_FILTER_NONE);
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  // Each row painted rectangle by rectangle, in the reverse of the order in
  // which Rgb() finds them, so that a row holds what Rgb() gives.
  const size_t spp = colour ? 3 : 1;
  std::vector<uint8_t> row(size_t(page.width) * spp);
  auto paint = [&](const Rect& r, int y, const std::array<uint8_t, 3>& rgb) {
    if (y < r.y0 || y >= r.y1) return;
    for (int x = std::max(r.x0, 0); x < std::min(r.x1, page.width); ++x)
      for (size_t c = 0; c < spp; ++c) row[size_t(x) * spp + c] = colour ? rgb[c] : rgb[1];
  };
  for (int y = 0; y < page.height; ++y) {
    std::fill(row.begin(), row.end(), uint8_t(255));
    for (auto c = page.colours.rbegin(); c != page.colours.rend(); ++c) paint(c->r, y, c->rgb);
    for (auto p = page.patches.rbegin(); p != page.patches.rend(); ++p) paint(p->r, y, {p->level, p->level, p->level});
    for (auto b = page.blocks.rbegin(); b != page.blocks.rend(); ++b) paint(*b, y, {0, 0, 0});
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

// Positions where a row of samples crosses the middle between its extremes.
inline std::vector<int> Edges(const std::vector<int>& v) {
  if (v.empty()) return {};
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  const int mid = (*lo + *hi) / 2;
  std::vector<int> out;
  for (size_t i = 1; i < v.size(); ++i)
    if ((v[i - 1] < mid) != (v[i] < mid)) out.push_back(int(i));
  return out;
}

}  // namespace pngpage
