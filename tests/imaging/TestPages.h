// Synthetic pages for the imaging tests and the benchmark.
#pragma once

#include "Imaging/Image.h"
#include "Imaging/Ops.h"

#include <cmath>
#include <cstring>

namespace testpages {

inline void fillRect(tagRX_IMAGE_OBJECT& img, int l, int t, int r, int b, uint8_t v) {
  const uint32_t bpp = RX_BytesPerPixel(img.type());
  for (int y = std::max(t, 0); y < std::min<int>(b, int(img.height())); ++y)
    std::memset(img.row(uint32_t(y)) + size_t(std::max(l, 0)) * bpp, v,
                size_t(std::min<int>(r, int(img.width())) - std::max(l, 0)) * bpp);
}

// A canvas of the given half inches at dpi, dark (12) around a white paper
// inset by l, t, r, b pixels, with lines of text, a photo and a black marker
// square at (paper left + dpi, paper top + dpi).
inline RxImage page(uint32_t type, uint32_t dpi, uint32_t halfInchesW, uint32_t halfInchesH, int l, int t, int r,
                    int b) {
  const uint32_t w = dpi * halfInchesW / 2, h = dpi * halfInchesH / 2;
  RxImage img = RX_Build(0, type, nullptr, w, uint32_t(RX_MinBytesPerLine(type, w)), h, dpi, dpi, 0, 0, 0, 0);
  fillRect(*img, 0, 0, int(w), int(h), 12);
  const int pl = l, pt = t, pr = int(w) - r, pb = int(h) - b;
  fillRect(*img, pl, pt, pr, pb, 240);
  const int d = int(dpi);
  // Text: lines of words.
  for (int y = pt + d * 2; y + d / 10 < pb - d / 2; y += d / 6) {
    int x = pl + d / 2;
    for (int k = 0; x < pr - d / 2; ++k) {
      const int word = d / 6 + (k * 37 % 5) * d / 20;
      fillRect(*img, x, y, std::min(x + word, pr - d / 2), y + d / 12, 30);
      x += word + d / 12;
    }
    if (y > pt + d * 4 && y < pt + d * 5) y += d / 2;
  }
  // A photo: a smooth gradient block.
  const int ql = (pl + pr) / 2, qt = pt + d / 2, qr = pr - d / 2, qb = pt + d * 3 / 2;
  const uint32_t bpp = RX_BytesPerPixel(type);
  for (int y = qt; y < qb; ++y)
    for (int x = ql; x < qr; ++x)
      for (uint32_t c = 0; c < bpp; ++c)
        img->row(uint32_t(y))[size_t(x) * bpp + c] = uint8_t(40 + (x - ql) * 180 / (qr - ql) + c * 10);
  fillRect(*img, pl + d, pt + d, pl + d + d / 10, pt + d + d / 10, 0);
  return img;
}

// A letter page (8.5 x 11 inches).
inline RxImage letterPage(uint32_t type, uint32_t dpi, int l, int t, int r, int b) {
  return page(type, dpi, 17, 22, l, t, r, b);
}

// Position of the first black pixel (value below 8) in scan order, or -1.
inline std::pair<int, int> findMarker(const tagRX_IMAGE_OBJECT& img) {
  const uint32_t bpp = RX_BytesPerPixel(img.type());
  for (uint32_t y = 0; y < img.height(); ++y)
    for (uint32_t x = 0; x < img.width(); ++x)
      if (img.row(y)[size_t(x) * bpp] < 8) return {int(x), int(y)};
  return {-1, -1};
}

}  // namespace testpages
