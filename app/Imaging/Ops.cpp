/*
 * Turns, resamples, recolours, converts, filters and flips page images. An operation on a const
 * image writes into a new one and leaves its input alone; the in-place variants hand the same
 * image to the shared worker as source and target. Gamma, maps, levels and equalizing come down to
 * lookup tables, which lutsInto applies. Pixels lie in memory as blue, green, red, while gamma,
 * level and map records run red, green, blue, which is why indexes such as 2 - c appear.
 * RxResampler fixes its weights when constructed and keeps horizontally scaled source rows until
 * releaseBelow drops them.
 */
#include "Imaging/Ops.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

bool is16(uint32_t type) { return type == RX_TYPE_GRAY16 || type == RX_TYPE_COLOR48; }
uint32_t fullScale(uint32_t type) { return is16(type) ? 65535u : 255u; }

template <class T>
T* samples(uint8_t* row) {
  return reinterpret_cast<T*>(row);
}
template <class T>
const T* samples(const uint8_t* row) {
  return reinterpret_cast<const T*>(row);
}

// Sample i of a row of an 8- or 16-bit type.
inline uint32_t sampleAt(const uint8_t* row, size_t i, bool wide) {
  // Copied bytewise, as a row of odd length can put 16-bit samples at odd addresses.
  if (wide) {
    uint16_t v;
    std::memcpy(&v, row + 2 * i, 2);
    return v;
  }
  return row[i];
}
inline void setSample(uint8_t* row, size_t i, bool wide, uint32_t v) {
  if (wide) {
    // Higher bits are cut off, so v must already be within the range of the type.
    const uint16_t w = uint16_t(v);
    std::memcpy(row + 2 * i, &w, 2);
  } else {
    row[i] = uint8_t(v);
  }
}

RxImage unsupported(const char* what, uint32_t type) {
  // Gives a null image for direct return; gammaLuts and mapLuts use just the message and return
  // their own status.
  RX_Fail(RX_ERR_UNSUPPORTED, std::string(what) + " does not handle image type " + std::to_string(type));
  return nullptr;
}

// Applies per-sample lookup tables (one per channel in blue, green, red order
// of the pixel, or one for all).
// The source's samples through the tables into dst, an image of the same
// type and size (the source itself, to work in place).
void lutsInto(const tagRX_IMAGE_OBJECT& image, tagRX_IMAGE_OBJECT& out, const std::vector<uint16_t>* luts[3]) {
  // Tables need 256 or 65536 entries to match the type, since lookups are not checked. An output
  // sample depends on the same input sample alone, which is what lets source and target be one
  // image.
  const uint32_t type = image.type();
  const bool wide = is16(type);
  const uint32_t ch = RX_Channels(type);
  const size_t n = size_t(image.width()) * ch;
  for (uint32_t y = 0; y < image.height(); ++y) {
    const uint8_t* src = image.row(y);
    uint8_t* dst = out.row(y);
    if (!wide && ch == 3) {
      const uint16_t *b = luts[0]->data(), *g = luts[1]->data(), *r = luts[2]->data();
      for (size_t i = 0; i < n; i += 3) {
        dst[i] = uint8_t(b[src[i]]);
        dst[i + 1] = uint8_t(g[src[i + 1]]);
        dst[i + 2] = uint8_t(r[src[i + 2]]);
      }
    } else if (!wide) {
      const uint16_t* l = luts[0]->data();
      for (size_t i = 0; i < n; ++i) dst[i] = uint8_t(l[src[i]]);
    } else {
      // For one channel i % ch is 0, so luts[0] serves alone.
      for (size_t i = 0; i < n; ++i) setSample(dst, i, wide, (*luts[i % ch])[sampleAt(src, i, wide)]);
    }
  }
}

RxImage applyLuts(const tagRX_IMAGE_OBJECT& image, const std::vector<uint16_t>* luts[3]) {
  RxImage out = RX_BuildLike(image, image.width(), image.height());
  if (!out) return nullptr;
  lutsInto(image, *out, luts);
  return out;
}

// The limits come before the rounding, so huge or infinite values never reach lround; in between,
// halves round up: 127.5 gives 128.
uint16_t clampTo(double v, uint32_t full) {
  if (v <= 0) return 0;
  if (v >= full) return uint16_t(full);
  return uint16_t(std::lround(v));
}

}  // namespace

// entries and perChannel stay as they are; merging or applying the map is refused from then on
// because the table is null.
void me_FreeMemory(tagRX_MAP& map) { map.table.reset(); }

// ---- rotation

namespace {

template <class T, uint32_t CH>
void rotateGeneral(const tagRX_IMAGE_OBJECT& src, tagRX_IMAGE_OBJECT& dst, double c, double s, const T* bg) {
  // Works backwards: for an output pixel it finds the source position in fixed point with 16
  // fraction bits and blends the four pixels around it. Going from output to source leaves no
  // holes in the result.
  constexpr int kBits = 16;
  constexpr double kOne = double(1 << kBits);
  // Centres lie midway between the first and last pixel: a width of 5 turns about 2, a width of 4
  // about 1.5.
  const double cx = (double(src.width()) - 1) / 2.0, cy = (double(src.height()) - 1) / 2.0;
  const double ox = (double(dst.width()) - 1) / 2.0, oy = (double(dst.height()) - 1) / 2.0;
  const int64_t sw = src.width(), sh = src.height();
  std::vector<const T*> rows(src.height());
  for (uint32_t y = 0; y < src.height(); ++y) rows[y] = samples<T>(src.row(y));
  const int64_t stepX = std::llround(c * kOne), stepY = std::llround(s * kOne);
  for (uint32_t y = 0; y < dst.height(); ++y) {
    T* out = samples<T>(dst.row(y));
    const double dy = double(y) - oy;
    // Computed afresh from doubles for each row, so the rounding error of the steps adds up along
    // a row but not down the page.
    int64_t fx = std::llround((-ox * c - dy * s + cx) * kOne);
    int64_t fy = std::llround((-ox * s + dy * c + cy) * kOne);
    for (uint32_t x = 0; x < dst.width(); ++x, fx += stepX, fy += stepY) {
      T* px = out + size_t(x) * CH;
      // The right shift rounds down for negative values too: -0.25 is held as -16384 and gives -1,
      // not 0.
      const int64_t x0 = fx >> kBits, y0 = fy >> kBits;
      // The neighbours at x0 + 1 and y0 + 1 must exist as well, hence limits one short of the
      // size.
      if (x0 >= 0 && y0 >= 0 && x0 < sw - 1 && y0 < sh - 1) {
        // Inside: bilinear with 8-bit weights.
        const uint64_t ax = uint64_t(fx >> 8) & 0xFF, ay = uint64_t(fy >> 8) & 0xFF;
        const T* p0 = rows[size_t(y0)] + size_t(x0) * CH;
        const T* p1 = rows[size_t(y0) + 1] + size_t(x0) * CH;
        for (uint32_t k = 0; k < CH; ++k) {
          // Weights add up to 256 per direction: 100 and 200 with ax = 64 give 32000, which is 125
          // * 256. The second direction makes the factor 65536, taken out by the shift, with 32768
          // added to round.
          const uint64_t top = p0[k] * (256 - ax) + p0[k + CH] * ax;
          const uint64_t bottom = p1[k] * (256 - ax) + p1[k + CH] * ax;
          px[k] = T((top * (256 - ay) + bottom * ay + 32768) >> 16);
        }
        continue;
      }
      // The four neighbours all lie outside the source here, so the result is plain background.
      if (x0 < -1 || y0 < -1 || x0 >= sw || y0 >= sh) {
        for (uint32_t k = 0; k < CH; ++k) px[k] = bg[k];
        continue;
      }
      // On the border: the background stands in for the missing neighbours.
      const double ax = double(fx - (x0 << kBits)) / kOne, ay = double(fy - (y0 << kBits)) / kOne;
      const double wts[4] = {(1 - ax) * (1 - ay), ax * (1 - ay), (1 - ax) * ay, ax * ay};
      const int64_t xs[4] = {x0, x0 + 1, x0, x0 + 1}, ys[4] = {y0, y0, y0 + 1, y0 + 1};
      double acc[CH] = {};
      for (int q = 0; q < 4; ++q) {
        const bool inside = xs[q] >= 0 && ys[q] >= 0 && xs[q] < sw && ys[q] < sh;
        const T* sp = inside ? rows[size_t(ys[q])] + size_t(xs[q]) * CH : bg;
        for (uint32_t k = 0; k < CH; ++k) acc[k] += wts[q] * sp[k];
      }
      // The weights add up to 1, so the sum stays in the range of T and adding 0.5 is enough to
      // round it.
      for (uint32_t k = 0; k < CH; ++k) px[k] = T(acc[k] + 0.5);
    }
  }
}

void rotateLineArt(const tagRX_IMAGE_OBJECT& src, tagRX_IMAGE_OBJECT& dst, double c, double s, bool bgWhite) {
  // Takes the nearest source pixel, as one bit cannot hold a blend. Positions are worked out anew
  // for each pixel, so no stepping error builds up.
  const double cx = (double(src.width()) - 1) / 2.0, cy = (double(src.height()) - 1) / 2.0;
  const double ox = (double(dst.width()) - 1) / 2.0, oy = (double(dst.height()) - 1) / 2.0;
  for (uint32_t y = 0; y < dst.height(); ++y) {
    uint8_t* out = dst.row(y);
    const double dy = double(y) - oy;
    for (uint32_t x = 0; x < dst.width(); ++x) {
      const double dx = double(x) - ox;
      const long sx = std::lround(dx * c - dy * s + cx), sy = std::lround(dx * s + dy * c + cy);
      bool white = bgWhite;
      if (sx >= 0 && sy >= 0 && sx < long(src.width()) && sy < long(src.height()))
        white = RX_LineArtBit(src.row(uint32_t(sy)), uint32_t(sx));
      RX_SetLineArtBit(out, x, white);
    }
  }
}

// Quarter turns counterclockwise: 1, 2 or 3.
RxImage rotateQuarter(const tagRX_IMAGE_OBJECT& src, int quarters) {
  const uint32_t w = src.width(), h = src.height();
  const bool swap = quarters != 2;
  RxImage out = RX_BuildLike(src, swap ? h : w, swap ? w : h);
  if (!out) return nullptr;
  // A quarter turn lays the old columns along the rows, so the two resolutions change places.
  if (swap) std::swap(out->block->xDpi, out->block->yDpi);
  const uint32_t type = src.type();
  if (type == RX_TYPE_LINEART) {
    for (uint32_t y = 0; y < out->height(); ++y) {
      uint8_t* dst = out->row(y);
      for (uint32_t x = 0; x < out->width(); ++x) {
        uint32_t sx, sy;
        // Output (0, 0) takes source (w - 1, 0): the top right corner moves to the top left.
        if (quarters == 1) { sx = w - 1 - y; sy = x; }
        else if (quarters == 2) { sx = w - 1 - x; sy = h - 1 - y; }
        else { sx = y; sy = h - 1 - x; }
        RX_SetLineArtBit(dst, x, RX_LineArtBit(src.row(sy), sx));
      }
    }
    return out;
  }
  const uint32_t bpp = RX_BytesPerPixel(type);
  if (quarters == 2) {
    for (uint32_t y = 0; y < h; ++y) {
      const uint8_t* s = src.row(h - 1 - y);
      uint8_t* d = out->row(y);
      for (uint32_t x = 0; x < w; ++x) std::memcpy(d + size_t(x) * bpp, s + size_t(w - 1 - x) * bpp, bpp);
    }
    return out;
  }
  // Blocked transposition for cache use.
  constexpr uint32_t B = 64;
  const size_t srcBpl = src.bpl();
  // An output row reads down or up a source column and so touches another source line at each
  // pixel; tiles of 64 reuse the same lines for up to 64 output rows.
  for (uint32_t by = 0; by < out->height(); by += B)
    for (uint32_t bx = 0; bx < out->width(); bx += B)
      for (uint32_t y = by; y < std::min(by + B, out->height()); ++y) {
        uint8_t* d = out->row(y) + size_t(bx) * bpp;
        const uint32_t sx = quarters == 1 ? w - 1 - y : y;
        const uint8_t* sp = quarters == 1 ? src.row(bx) + size_t(sx) * bpp : src.row(h - 1 - bx) + size_t(sx) * bpp;
        // Moving right in the output goes down a source column for one quarter turn and up it for
        // three.
        const ptrdiff_t step = quarters == 1 ? ptrdiff_t(srcBpl) : -ptrdiff_t(srcBpl);
        // Cuts the tile at the right edge: a width of 100 gives runs of 64 and 36.
        const uint32_t n = std::min(bx + B, out->width()) - bx;
        if (bpp == 3) {
          for (uint32_t i = 0; i < n; ++i, d += 3, sp += step) d[0] = sp[0], d[1] = sp[1], d[2] = sp[2];
        } else if (bpp == 1) {
          for (uint32_t i = 0; i < n; ++i, ++d, sp += step) *d = *sp;
        } else {
          for (uint32_t i = 0; i < n; ++i, d += bpp, sp += step) std::memcpy(d, sp, bpp);
        }
      }
  return out;
}

}  // namespace

RxImage RX_Rotate(const tagRX_IMAGE_OBJECT& image, double degrees, const tagRX_COLOR_WORD& background, long, void*,
                  unsigned long) {
  if (!std::isfinite(degrees)) {
    RX_Fail(RX_ERR_PARAM, "rotation angle is not a number");
    return nullptr;
  }
  // fmod keeps the sign, so -90 needs the added 360 to become 270, which is three quarters.
  double a = std::fmod(degrees, 360.0);
  if (a < 0) a += 360.0;
  const double q = a / 90.0;
  // Angles within rounding noise of a right angle go to exact pixel moves, with no blending and no
  // background.
  if (std::fabs(q - std::round(q)) < 1e-9) {
    // An angle just below 360 rounds to 4 quarters; the remainder turns that into 0.
    const int quarters = int(std::lround(q)) % 4;
    if (quarters == 0) return RX_Copy(image, nullptr);
    return rotateQuarter(image, quarters);
  }
  const double r = a * M_PI / 180.0, c = std::cos(r), s = std::sin(r);
  const double w = image.width(), h = image.height();
  // The box around the turned page: 1000 x 500 at 30 degrees needs 866.03 + 250 by 500 + 433.01,
  // which gives 1116 x 933.
  const double nw = std::fabs(w * c) + std::fabs(h * s), nh = std::fabs(w * s) + std::fabs(h * c);
  // Rounds to nearest, but 1e-6 stops floating-point noise on an exact half from adding a column.
  // A result below 1 is raised to 1.
  const uint32_t ow = uint32_t(std::max(1.0, std::floor(nw + 0.5 - 1e-6)));
  const uint32_t oh = uint32_t(std::max(1.0, std::floor(nh + 0.5 - 1e-6)));
  RxImage out = RX_BuildLike(image, ow, oh);
  if (!out) return nullptr;
  const uint32_t type = image.type();
  // Inverse map from the output offset to the source, y pointing down.
  const double ic = c, is = s;
  if (type == RX_TYPE_LINEART) {
    // Red stands for the whole background here, as it does for gray images; the upper half of its
    // 16-bit range counts as white.
    rotateLineArt(image, *out, ic, is, background.red > 0x7FFF);
  } else if (is16(type)) {
    const uint16_t bg[3] = {background.blue, background.green, background.red};
    const uint16_t g[3] = {background.red, background.red, background.red};
    if (type == RX_TYPE_COLOR48)
      rotateGeneral<uint16_t, 3>(image, *out, ic, is, bg);
    else
      rotateGeneral<uint16_t, 1>(image, *out, ic, is, g);
  } else {
    // The high byte of a 16-bit colour word serves as its 8-bit value.
    const uint8_t bg[3] = {uint8_t(background.blue >> 8), uint8_t(background.green >> 8), uint8_t(background.red >> 8)};
    const uint8_t g[3] = {uint8_t(background.red >> 8), 0, 0};
    if (type == RX_TYPE_COLOR24)
      rotateGeneral<uint8_t, 3>(image, *out, ic, is, bg);
    else
      rotateGeneral<uint8_t, 1>(image, *out, ic, is, g);
  }
  return out;
}

// ---- resampling

RxResampler::RxResampler(uint32_t type, uint32_t srcPixels, uint32_t srcLines, uint32_t dstPixels, uint32_t dstLines)
    : type_(type), dstPixels_(dstPixels), channels_(RX_Channels(type)) {
  // Weights for both directions are worked out once, here. The cache gets an empty vector for each
  // source row, and empty means not yet computed.
  build(srcPixels, dstPixels, contribX_, weightX_);
  build(srcLines, dstLines, contribY_, weightY_);
  cache_.resize(srcLines);
}

void RxResampler::build(uint32_t src, uint32_t dst, std::vector<Contrib>& c, std::vector<float>& w) {
  c.resize(dst);
  w.clear();
  // Above 1 the axis shrinks and an output pixel averages the source span it covers; otherwise it
  // blends the two nearest source pixels. The weights of one output pixel add up to 1 and lie
  // together in w, starting at its offset.
  const double scale = double(src) / double(dst);
  for (uint32_t i = 0; i < dst; ++i) {
    Contrib& ci = c[i];
    ci.offset = uint32_t(w.size());
    if (scale > 1.0) {
      // Shrinking 10 to 4 gives a scale of 2.5: output 1 spans 2.5 to 5, so pixels 2, 3 and 4
      // overlap it by 0.5, 1 and 1 and weigh 0.2, 0.4 and 0.4.
      const double a = i * scale, b = std::min<double>(src, (i + 1) * scale);
      uint32_t k0 = uint32_t(a);
      const uint32_t k1 = std::min<uint32_t>(src - 1, uint32_t(std::ceil(b) - 1));
      ci.first = k0;
      for (uint32_t k = k0; k <= k1; ++k) {
        const double ov = std::min<double>(b, k + 1) - std::max<double>(a, k);
        w.push_back(float(std::max(0.0, ov) / (b - a)));
      }
      ci.count = k1 - k0 + 1;
    } else {
      // Enlarging 2 to 4: output 1 falls at 0.25 and weighs its pixels 0.75 and 0.25. Output 0
      // falls at -0.25, is clamped to 0 and takes pixel 0 alone.
      double pos = (i + 0.5) * scale - 0.5;
      pos = std::clamp(pos, 0.0, double(src - 1));
      const uint32_t k0 = uint32_t(pos);
      const double f = pos - k0;
      ci.first = k0;
      // A second weight is stored if there is a next pixel and it counts, so the span does not
      // reach past the end of the row.
      if (k0 + 1 < src && f > 0) {
        ci.count = 2;
        w.push_back(float(1 - f));
        w.push_back(float(f));
      } else {
        ci.count = 1;
        w.push_back(1.0f);
      }
    }
  }
}

namespace {
template <class T, uint32_t CH>
void horizontalPass(const T* src, float* h, uint32_t dstPixels, const uint32_t* first, const uint32_t* count,
                    const uint32_t* offset, const float* weight) {
  // Sums stay unrounded floats; rounding is left to writeRow, so it does not add up over the two
  // directions.
  for (uint32_t x = 0; x < dstPixels; ++x) {
    const T* sp = src + size_t(first[x]) * CH;
    const float* w = weight + offset[x];
    float acc[CH] = {};
    for (uint32_t i = 0; i < count[x]; ++i, sp += CH)
      for (uint32_t k = 0; k < CH; ++k) acc[k] += w[i] * float(sp[k]);
    for (uint32_t k = 0; k < CH; ++k) h[size_t(x) * CH + k] = acc[k];
  }
}
}  // namespace

const std::vector<float>& RxResampler::horizontal(uint32_t k, const uint8_t* src) {
  std::vector<float>& h = cache_[k];
  // A cached row is returned without looking at src, so k must stand for the same source row
  // throughout. The reference holds until releaseBelow drops row k.
  if (!h.empty()) return h;
  h.assign(size_t(dstPixels_) * channels_, 0.0f);
  if (type_ != RX_TYPE_LINEART) {
    // Splits the contributions into parallel arrays once, on first use, as horizontalPass takes
    // them in that form.
    if (firstX_.empty())
      for (const Contrib& c : contribX_) firstX_.push_back(c.first), countX_.push_back(c.count), offsetX_.push_back(c.offset);
    const uint32_t* f = firstX_.data();
    const uint32_t* n = countX_.data();
    const uint32_t* o = offsetX_.data();
    switch (type_) {
      case RX_TYPE_GRAY8: horizontalPass<uint8_t, 1>(src, h.data(), dstPixels_, f, n, o, weightX_.data()); break;
      case RX_TYPE_COLOR24: horizontalPass<uint8_t, 3>(src, h.data(), dstPixels_, f, n, o, weightX_.data()); break;
      case RX_TYPE_GRAY16:
        horizontalPass<uint16_t, 1>(samples<uint16_t>(src), h.data(), dstPixels_, f, n, o, weightX_.data());
        break;
      default: horizontalPass<uint16_t, 3>(samples<uint16_t>(src), h.data(), dstPixels_, f, n, o, weightX_.data());
    }
    return h;
  }
  for (uint32_t x = 0; x < dstPixels_; ++x) {
    const Contrib& c = contribX_[x];
    float acc = 0;
    // White counts 255 and black 0, to match the cut at 127.5 in writeRow.
    for (uint32_t i = 0; i < c.count; ++i) acc += weightX_[c.offset + i] * (RX_LineArtBit(src, c.first + i) ? 255.0f : 0.0f);
    h[x] = acc;
  }
  return h;
}

void RxResampler::writeRow(const std::vector<float>& acc, uint8_t* out) const {
  if (type_ == RX_TYPE_LINEART) {
    // Half of the weight on white gives 127.5 and turns the pixel white.
    for (uint32_t x = 0; x < dstPixels_; ++x) RX_SetLineArtBit(out, x, acc[x] >= 127.5f);
    return;
  }
  if (is16(type_)) {
    uint16_t* o = samples<uint16_t>(out);
    // Adding 0.5 before the cut to an integer rounds; the clamp catches sums that float error has
    // pushed past the range.
    for (size_t i = 0; i < acc.size(); ++i) o[i] = uint16_t(std::clamp(acc[i] + 0.5f, 0.0f, 65535.0f));
  } else {
    for (size_t i = 0; i < acc.size(); ++i) out[i] = uint8_t(std::clamp(acc[i] + 0.5f, 0.0f, 255.0f));
  }
}

void RxResampler::releaseBelow(uint32_t sourceRow) {
  // Swapping with a new vector gives the memory back, which clear would not. Released rows look
  // uncomputed and would be worked out again if asked for.
  for (uint32_t k = 0; k < sourceRow && k < cache_.size(); ++k)
    if (!cache_[k].empty()) std::vector<float>().swap(cache_[k]);
}

RxImage RX_ResizePixels(const tagRX_IMAGE_OBJECT& image, uint32_t pixels, uint32_t lines) {
  RxImage out = RX_BuildLike(image, pixels, lines);
  if (!out) return nullptr;
  RxResampler rs(image.type(), image.width(), image.height(), pixels, lines);
  for (uint32_t y = 0; y < lines; ++y) {
    // Output rows run from top to bottom and their source spans move down with them, so rows above
    // the current span are done with and need not fill memory.
    rs.releaseBelow(rs.firstSource(y));
    rs.outputRow(y, [&](uint32_t k) { return image.row(k); }, out->row(y));
  }
  return out;
}

RxImage RX_Resize_by_Resolution(const tagRX_IMAGE_OBJECT& image, uint32_t xDpi, uint32_t yDpi, long, void*,
                                unsigned long) {
  const uint32_t sx = image.block->xDpi, sy = image.block->yDpi;
  if (xDpi == 0 || yDpi == 0 || sx == 0 || sy == 0) {
    RX_Fail(RX_ERR_PARAM, "resolution 0 cannot be resampled");
    return nullptr;
  }
  // Adding half the divisor rounds to nearest: 1000 pixels taken from 300 to 200 dpi give 200150 /
  // 300 = 667.
  const uint64_t w = (uint64_t(image.width()) * xDpi + sx / 2) / sx;
  const uint64_t h = (uint64_t(image.height()) * yDpi + sy / 2) / sy;
  if (w == 0 || h == 0 || w > kRxMaxSide || h > kRxMaxSide) {
    RX_Fail(RX_ERR_MEMORY, "resampled size " + std::to_string(w) + " x " + std::to_string(h) + " is out of range");
    return nullptr;
  }
  // With an unchanged size the pixels are copied exactly and just the resolution changes.
  RxImage out = (w == image.width() && h == image.height()) ? RX_Copy(image, nullptr)
                                                            : RX_ResizePixels(image, uint32_t(w), uint32_t(h));
  if (out) {
    // Up to here the result carries the resolution of the source.
    out->block->xDpi = xDpi;
    out->block->yDpi = yDpi;
  }
  return out;
}

// ---- tone operations

namespace {
// The gamma tables of a type, in pixel order; a status.
int gammaLuts(uint32_t type, const tagRX_GAMMA& gamma, std::vector<uint16_t> lut[3]) {
  if (type == RX_TYPE_LINEART) {
    unsupported("gamma", type);
    return RX_ERR_UNSUPPORTED;
  }
  const bool perChannel = RX_Channels(type) == 3;
  // The exponents are 1 / g, so g must be above 0. Channel values count for colour alone; a gray
  // image ignores them, even bad ones.
  auto valid = [](double g) { return std::isfinite(g) && g > 0; };
  if (!valid(gamma.master) || (perChannel && !(valid(gamma.channel[0]) && valid(gamma.channel[1]) &&
                                               valid(gamma.channel[2]))))
    return RX_Fail(RX_ERR_PARAM, "gamma must be above 0");
  const uint32_t full = fullScale(type);
  for (int c = 0; c < 3; ++c) {
    // Pixel order is blue, green, red; the record's is red, green, blue.
    const double g = perChannel ? gamma.channel[2 - c] : 1.0;
    lut[c].resize(full + 1);
    for (uint32_t v = 0; v <= full; ++v) {
      // The channel acts first, then the master. With a channel of 1 and a master of 2, an 8-bit
      // 64 becomes the square root of 0.251, about 0.501, stored as 128. Black and full scale stay
      // where they are.
      const double x = std::pow(std::pow(double(v) / full, 1.0 / g), 1.0 / gamma.master);
      lut[c][v] = clampTo(x * full, full);
    }
  }
  return RX_OK;
}
}  // namespace

RxImage RX_ApplyGamma(const tagRX_IMAGE_OBJECT& image, const tagRX_GAMMA& gamma, long, void*, unsigned long) {
  std::vector<uint16_t> lut[3];
  if (gammaLuts(image.type(), gamma, lut) != RX_OK) return nullptr;
  const std::vector<uint16_t>* luts[3] = {&lut[0], &lut[1], &lut[2]};
  return applyLuts(image, luts);
}

int RX_ApplyGammaInPlace(tagRX_IMAGE_OBJECT& image, const tagRX_GAMMA& gamma) {
  std::vector<uint16_t> lut[3];
  // Bad input returns before a pixel is touched, so the image stays as it was.
  if (int st = gammaLuts(image.type(), gamma, lut)) return st;
  const std::vector<uint16_t>* luts[3] = {&lut[0], &lut[1], &lut[2]};
  lutsInto(image, image, luts);
  return RX_OK;
}

namespace {
// Takes and gives values from 0 to 1; the hue is a fraction of the colour circle.
void rgbToHsl(double r, double g, double b, double& h, double& s, double& l) {
  const double mx = std::max({r, g, b}), mn = std::min({r, g, b});
  l = (mx + mn) / 2;
  // Gray has no hue, and d would be 0 in the divisions below.
  if (mx == mn) {
    h = s = 0;
    return;
  }
  const double d = mx - mn;
  s = l > 0.5 ? d / (2 - mx - mn) : d / (mx + mn);
  if (mx == r)
    h = (g - b) / d + (g < b ? 6 : 0);
  else if (mx == g)
    h = (b - r) / d + 2;
  else
    h = (r - g) / d + 4;
  // The branches count in sixths of the circle: pure blue gives 4, so 0.667.
  h /= 6;
}
double hueToRgb(double p, double q, double t) {
  // Callers pass a hue moved by at most a third of the circle, so one step of wrapping is enough.
  if (t < 0) t += 1;
  if (t > 1) t -= 1;
  if (t < 1.0 / 6) return p + (q - p) * 6 * t;
  if (t < 0.5) return q;
  if (t < 2.0 / 3) return p + (q - p) * (2.0 / 3 - t) * 6;
  return p;
}
}  // namespace

namespace {
int hslUsable(const tagRX_IMAGE_OBJECT& image, int saturation, int lightness) {
  if (saturation < -100 || saturation > 100 || lightness < -100 || lightness > 100)
    return RX_Fail(RX_ERR_PARAM, "saturation and lightness must lie in -100 to 100");
  if (image.type() == RX_TYPE_LINEART) return RX_Fail(RX_ERR_UNSUPPORTED, "line art has no hue or saturation");
  return RX_OK;
}

// Hue, saturation and lightness of image's pixels into out, an image of
// the same type and size (image itself, to work in place).
void hslInto(const tagRX_IMAGE_OBJECT* image, tagRX_IMAGE_OBJECT* out, int hue, int saturation, int lightness) {
  const uint32_t type = image->type();
  const bool wide = is16(type);
  const double full = fullScale(type);
  // Saturation becomes a factor from 0 to 2, lightness a share from -1 to 1 and hue a fraction of
  // a turn.
  const double sf = 1.0 + saturation / 100.0, lf = lightness / 100.0, hs = hue / 360.0;
  const uint32_t ch = RX_Channels(type);
  for (uint32_t y = 0; y < image->height(); ++y) {
    const uint8_t* src = image->row(y);
    uint8_t* dst = out->row(y);
    for (uint32_t x = 0; x < image->width(); ++x) {
      if (ch == 1) {
        double l = sampleAt(src, x, wide) / full;
        // Moves part of the way to white or black: lightness 50 takes 0.4 to 0.7, and -50 takes it
        // to 0.2. Gray pixels change in nothing else, so hue and saturation are ignored for them.
        l = lf >= 0 ? l + (1 - l) * lf : l * (1 + lf);
        setSample(dst, x, wide, clampTo(l * full, uint32_t(full)));
        continue;
      }
      const size_t i = size_t(x) * 3;
      double h, s, l;
      rgbToHsl(sampleAt(src, i + 2, wide) / full, sampleAt(src, i + 1, wide) / full, sampleAt(src, i, wide) / full,
               h, s, l);
      // The added 1 keeps the sum from falling below 0 for a hue down to -360.
      h = std::fmod(h + hs + 1.0, 1.0);
      s = std::clamp(s * sf, 0.0, 1.0);
      l = lf >= 0 ? l + (1 - l) * lf : l * (1 + lf);
      // Without saturation the three channels stay equal to the lightness.
      double r = l, g = l, b = l;
      if (s > 0) {
        // q and p are the highest and lowest channel values of the colour; hueToRgb picks between
        // them, with red and blue a third of the circle to either side of green.
        const double q = l < 0.5 ? l * (1 + s) : l + s - l * s, p = 2 * l - q;
        r = hueToRgb(p, q, h + 1.0 / 3);
        g = hueToRgb(p, q, h);
        b = hueToRgb(p, q, h - 1.0 / 3);
      }
      setSample(dst, i + 2, wide, clampTo(r * full, uint32_t(full)));
      setSample(dst, i + 1, wide, clampTo(g * full, uint32_t(full)));
      setSample(dst, i, wide, clampTo(b * full, uint32_t(full)));
    }
  }
}
}  // namespace

int RX_ApplyHSL(const tagRX_IMAGE_OBJECT* image, RxImage* result, int hue, int saturation, int lightness, long,
                void*, unsigned long) {
  // The result is replaced on success alone, so a failure leaves the image it held.
  if (!image || !result) return RX_Fail(RX_ERR_PARAM, "no image for hue, saturation and lightness");
  if (int st = hslUsable(*image, saturation, lightness)) return st;
  RxImage out = RX_BuildLike(*image, image->width(), image->height());
  if (!out) return RX_ERR_MEMORY;
  hslInto(image, out.get(), hue, saturation, lightness);
  *result = std::move(out);
  return RX_OK;
}

int RX_ApplyHSLInPlace(tagRX_IMAGE_OBJECT& image, int hue, int saturation, int lightness) {
  if (int st = hslUsable(image, saturation, lightness)) return st;
  hslInto(&image, &image, hue, saturation, lightness);
  return RX_OK;
}

namespace {
int makeMap(const tagRX_MAP_PARAM& param, tagRX_MAP& map, double (*curve)(double x, int value)) {
  // entries and perChannel are inputs: the caller sets them in the map beforehand, and they decide
  // the size of the table.
  if (map.entries != 256 && map.entries != 65536)
    return RX_Fail(RX_ERR_PARAM, "a map has 256 or 65536 entries, not " + std::to_string(map.entries));
  auto inRange = [](int v) { return v >= -100 && v <= 100; };
  if (!inRange(param.master) ||
      (map.perChannel && !(inRange(param.channel[0]) && inRange(param.channel[1]) && inRange(param.channel[2]))))
    return RX_Fail(RX_ERR_PARAM, "brightness and contrast must lie in -100 to 100");
  const uint32_t tables = map.perChannel ? 3 : 1;
  std::unique_ptr<uint16_t[]> table(new (std::nothrow) uint16_t[size_t(tables) * map.entries]);
  if (!table) return RX_Fail(RX_ERR_MEMORY, "out of memory for a map");
  const double full = map.entries - 1.0;
  for (uint32_t t = 0; t < tables; ++t) {
    // Value 0 leaves either curve unchanged, so a single table follows the master alone.
    const int channel = map.perChannel ? param.channel[t] : 0;
    for (uint32_t v = 0; v < map.entries; ++v) {
      // Clamping comes after both curves, so a channel brightness of 100 and a master of -100
      // cancel out instead of clipping.
      const double x = curve(curve(v / full, channel), param.master);
      table[size_t(t) * map.entries + v] = clampTo(x * full, uint32_t(full));
    }
  }
  // Replaced once the new table is complete; the error returns above keep the old one.
  map.table = std::move(table);
  return RX_OK;
}
// A value of 100 moves by half the scale. 40 adds 0.2, so 100 in a map of 256 entries becomes 151.
double brightnessCurve(double x, int b) { return x + b / 200.0; }
double contrastCurve(double x, int c) {
  // The slope around mid-gray: 50 doubles it and -100 makes it 0, which is flat gray. For 100 the
  // max avoids a division by 0 and gives a slope of 100.
  const double k = c >= 0 ? 100.0 / std::max(1, 100 - c) : (100.0 + c) / 100.0;
  return (x - 0.5) * k + 0.5;
}
}  // namespace

int RX_Brightness2Map(const tagRX_MAP_PARAM& param, tagRX_MAP& map) { return makeMap(param, map, brightnessCurve); }
int RX_Contrast2Map(const tagRX_MAP_PARAM& param, tagRX_MAP& map) { return makeMap(param, map, contrastCurve); }

int RX_MergeMap(const tagRX_MAP& second, tagRX_MAP& first) {
  if (!first.table || !second.table || first.entries != second.entries || first.perChannel != second.perChannel)
    return RX_Fail(RX_ERR_PARAM, "maps of different shapes cannot be merged");
  const uint32_t tables = first.perChannel ? 3 : 1;
  for (uint32_t t = 0; t < tables; ++t)
    for (uint32_t v = 0; v < first.entries; ++v) {
      uint16_t& e = first.table[size_t(t) * first.entries + v];
      // The merged map acts as first, then second: if first takes 10 to 20 and second takes 20 to
      // 35, the entry for 10 becomes 35. Values in first index second, so they must stay below
      // entries.
      e = second.table[size_t(t) * first.entries + e];
    }
  return RX_OK;
}

namespace {
// The map's tables for the type; a status.
int mapLuts(uint32_t type, const tagRX_MAP& map, std::vector<uint16_t> lut[3]) {
  if (type == RX_TYPE_LINEART) {
    unsupported("a tone map", type);
    return RX_ERR_UNSUPPORTED;
  }
  // The count must fit the sample range, 256 for 8-bit and 65536 for 16-bit types, as the lookups
  // in lutsInto rely on it.
  if (!map.table || map.entries != fullScale(type) + 1)
    return RX_Fail(RX_ERR_PARAM, "map of " + std::to_string(map.entries) + " entries does not fit image type " +
                                     std::to_string(type));
  // A single table fills lut[0] alone; mapOrder then points the three channels at it.
  const uint32_t tables = map.perChannel ? 3 : 1;
  for (uint32_t t = 0; t < tables; ++t)
    lut[t].assign(map.table.get() + size_t(t) * map.entries, map.table.get() + size_t(t + 1) * map.entries);
  return RX_OK;
}
// Tables are red, green, blue; pixels blue, green, red.
void mapOrder(const tagRX_MAP& map, std::vector<uint16_t> lut[3], const std::vector<uint16_t>* luts[3]) {
  const bool three = map.perChannel;
  // The pointers lead into lut, which must therefore live until the tables have been applied.
  luts[0] = &lut[three ? 2 : 0];
  luts[1] = &lut[three ? 1 : 0];
  luts[2] = &lut[0];
}
}  // namespace

RxImage RX_ApplyMap(const tagRX_IMAGE_OBJECT& image, const tagRX_MAP& map, long, void*, unsigned long) {
  std::vector<uint16_t> lut[3];
  if (mapLuts(image.type(), map, lut) != RX_OK) return nullptr;
  const std::vector<uint16_t>* luts[3];
  mapOrder(map, lut, luts);
  return applyLuts(image, luts);
}

int RX_ApplyMapInPlace(tagRX_IMAGE_OBJECT& image, const tagRX_MAP& map) {
  std::vector<uint16_t> lut[3];
  if (int st = mapLuts(image.type(), map, lut)) return st;
  const std::vector<uint16_t>* luts[3];
  mapOrder(map, lut, luts);
  lutsInto(image, image, luts);
  return RX_OK;
}

namespace {
bool levelLut(const int32_t triple[3], uint32_t full, std::vector<uint16_t>& lut) {
  // The triple runs highlight, midtone, shadow.
  const double hi = triple[0], mid = triple[1], lo = triple[2];
  // Equal ends would divide by 0 below, and so would a midtone of 0.
  if (hi <= lo || mid <= 0 || hi > full || lo < 0) return false;
  lut.resize(full + 1);
  for (uint32_t v = 0; v <= full; ++v) {
    const double x = std::clamp((v - lo) / (hi - lo), 0.0, 1.0);
    // A midtone of 50 gives a straight line, 25 squares x and darkens, 100 takes the root and
    // brightens. With highlight 205, midtone 50 and shadow 5, the value 105 has x = 0.5 and
    // becomes 128.
    lut[v] = clampTo(std::pow(x, 50.0 / mid) * full, full);
  }
  return true;
}
}  // namespace

RxImage RX_ApplyHistogram(const tagRX_IMAGE_OBJECT& image, const tagRX_LEVELS& levels, long, void*, unsigned long) {
  const uint32_t type = image.type();
  if (type == RX_TYPE_LINEART) return unsupported("levels", type);
  const uint32_t full = fullScale(type);
  std::vector<uint16_t> master, lut[3];
  if (!levelLut(levels.master, full, master)) {
    RX_Fail(RX_ERR_PARAM, "levels need shadow < highlight <= full scale and a positive midtone");
    return nullptr;
  }
  const bool perChannel = RX_Channels(type) == 3;
  for (int c = 0; c < 3; ++c) {
    if (perChannel) {
      std::vector<uint16_t> ch;
      if (!levelLut(levels.channel[2 - c], full, ch)) {
        RX_Fail(RX_ERR_PARAM, "channel levels need shadow < highlight <= full scale and a positive midtone");
        return nullptr;
      }
      lut[c].resize(full + 1);
      // The levels of the channel act first, and the master's act on their result.
      for (uint32_t v = 0; v <= full; ++v) lut[c][v] = master[ch[v]];
    } else {
      // Gray follows the master; its channel triples are not even checked.
      lut[c] = master;
    }
  }
  const std::vector<uint16_t>* luts[3] = {&lut[0], &lut[1], &lut[2]};
  return applyLuts(image, luts);
}

int RX_AutoDensity(const tagRX_IMAGE_OBJECT& image, int highlight, int shadow, tagRX_LEVELS& levels) {
  const uint32_t type = image.type();
  if (type == RX_TYPE_LINEART) return RX_Fail(RX_ERR_UNSUPPORTED, "line art has no levels");
  // Both clips count thousandths of the pixels.
  if (highlight < 0 || shadow < 0 || highlight + shadow >= 1000)
    return RX_Fail(RX_ERR_PARAM, "density clips must be 0 or more and together below 1000");
  const uint32_t full = fullScale(type), ch = RX_Channels(type);
  const bool wide = is16(type);
  std::vector<uint64_t> hist[3];
  for (uint32_t c = 0; c < ch; ++c) hist[c].assign(full + 1, 0);
  for (uint32_t y = 0; y < image.height(); ++y) {
    const uint8_t* row = image.row(y);
    for (size_t i = 0; i < size_t(image.width()) * ch; ++i) ++hist[i % ch][sampleAt(row, i, wide)];
  }
  const uint64_t total = uint64_t(image.width()) * image.height();
  auto triple = [&](const std::vector<uint64_t>& h, int32_t out[3]) {
    // With 1,000,000 pixels a shadow of 5 lets up to 5000 of the darkest be clipped.
    const uint64_t lowCut = total * uint64_t(shadow) / 1000, highCut = total * uint64_t(highlight) / 1000;
    uint32_t lo = 0, hi = full;
    // Moves up while the pixels passed stay within the cut, and stops at the first level that
    // would exceed it. With a clip of 0 it passes empty levels alone.
    for (uint64_t acc = 0; lo < full && acc + h[lo] <= lowCut; ++lo) acc += h[lo];
    for (uint64_t acc = 0; hi > 0 && acc + h[hi] <= highCut; --hi) acc += h[hi];
    // An image of one level can leave lo and hi equal, which levelLut refuses. 200 becomes the
    // pair 200 and 201, and 255 becomes 254 and 255.
    if (hi <= lo) hi = std::min(full, lo + 1), lo = hi - 1;
    out[0] = int32_t(hi);
    out[1] = 50;
    out[2] = int32_t(lo);
  };
  // Neutral triples come first, so that those not measured below change nothing: gray images then
  // set the master, colour images the channels.
  for (int c = 0; c < 3; ++c) levels.channel[c][0] = int32_t(full), levels.channel[c][1] = 50, levels.channel[c][2] = 0;
  levels.master[0] = int32_t(full), levels.master[1] = 50, levels.master[2] = 0;
  if (ch == 1) {
    triple(hist[0], levels.master);
  } else {
    for (int c = 0; c < 3; ++c) triple(hist[c], levels.channel[2 - c]);
  }
  return RX_OK;
}

// ---- conversions

namespace {
// Gray value 0 to 255 (or 65535 for wide) of pixel x.
inline uint32_t grayOf(const uint8_t* row, uint32_t x, uint32_t type) {
  switch (type) {
    // Line art comes out on the 8-bit scale, so RX_Convert can treat it like an 8-bit source.
    case RX_TYPE_LINEART: return RX_LineArtBit(row, x) ? 255 : 0;
    case RX_TYPE_GRAY8: return row[x];
    case RX_TYPE_GRAY16: return sampleAt(row, x, true);
    case RX_TYPE_COLOR24: {
      const uint8_t* p = row + size_t(x) * 3;
      // Weights are thousandths of blue, green and red, and 500 rounds: pure red gives 76745 /
      // 1000 = 76.
      return (114u * p[0] + 587u * p[1] + 299u * p[2] + 500u) / 1000u;
    }
    default: {
      const uint64_t b = sampleAt(row, size_t(x) * 3, true), g = sampleAt(row, size_t(x) * 3 + 1, true),
                     r = sampleAt(row, size_t(x) * 3 + 2, true);
      return uint32_t((114u * b + 587u * g + 299u * r + 500u) / 1000u);
    }
  }
}
}  // namespace

RxImage RX_Convert(const tagRX_IMAGE_OBJECT& image, uint32_t targetType, const tagRX_CONVERT_OPTIONS* options, long,
                   void*, unsigned long) {
  const uint32_t type = image.type();
  if (!RX_ValidType(targetType)) {
    RX_Fail(RX_ERR_PARAM, "image type " + std::to_string(targetType) + " is not known");
    return nullptr;
  }
  uint32_t threshold = 128;
  // A given method is checked whatever the target, but its value is used for line art alone.
  if (options && options->method) {
    if (options->method->method != 3) {
      RX_Fail(RX_ERR_PARAM, "conversion method " + std::to_string(options->method->method) + " is not known");
      return nullptr;
    }
    if (targetType == RX_TYPE_LINEART) threshold = options->method->value;
  }
  const uint32_t w = image.width(), h = image.height();
  const uint64_t bpl = RX_MinBytesPerLine(targetType, w);
  // The null palette gives the target type its own default rather than the palette of the source.
  // Flags come from the options when there are some, else from the source.
  RxImage out = RX_Build(0, targetType, nullptr, w, uint32_t(bpl), h, image.block->xDpi, image.block->yDpi, 0, 0,
                         options ? options->flags : image.flags, 0);
  if (!out) return nullptr;
  const bool srcWide = is16(type), dstWide = is16(targetType);
  const uint32_t srcCh = RX_Channels(type);
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* src = image.row(y);
    uint8_t* dst = out->row(y);
    for (uint32_t x = 0; x < w; ++x) {
      if (targetType == RX_TYPE_LINEART) {
        uint32_t g = grayOf(src, x, type);
        // The threshold is on the 8-bit scale, so wide values lose their low byte first.
        if (srcWide) g >>= 8;
        RX_SetLineArtBit(dst, x, g >= threshold);
      } else if (RX_Channels(targetType) == 1) {
        uint32_t g = grayOf(src, x, type);
        if (srcWide && !dstWide) g >>= 8;
        // A factor of 257 stretches the range exactly: 255 becomes 65535 and 128 becomes 32896.
        if (!srcWide && dstWide) g *= 257;
        setSample(dst, x, dstWide, g);
      } else {
        for (uint32_t c = 0; c < 3; ++c) {
          // A gray or line-art source repeats its value in the three channels.
          uint32_t v = srcCh == 3 ? sampleAt(src, size_t(x) * 3 + c, srcWide) : grayOf(src, x, type);
          if (srcWide && !dstWide) v >>= 8;
          if (!srcWide && dstWide) v *= 257;
          setSample(dst, size_t(x) * 3 + c, dstWide, v);
        }
      }
    }
  }
  return out;
}

// ---- filter

bool RX_FilterSupports(uint32_t type) { return type != RX_TYPE_LINEART && RX_ValidType(type); }

void RX_FilterRow(const tagRX_FILTER& filter, uint32_t type, uint32_t pixels, const uint8_t* const* rows,
                  uint8_t* out) {
  // rows needs n pointers, with the row being filtered in the middle. out must not be one of them,
  // since later pixels still read the unfiltered neighbours.
  const int n = filter.size == 0 ? 3 : 5, r = n / 2;
  int64_t sum = 0;
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) sum += filter.kernel[j][i];
  // Kernels that sum to 0 or less, such as edge finders, are used without scaling.
  const int64_t div = sum > 0 ? sum : 1;
  const bool wide = is16(type);
  const uint32_t ch = RX_Channels(type), full = fullScale(type);
  const int64_t last = int64_t(pixels) - 1;
  for (uint32_t x = 0; x < pixels; ++x) {
    for (uint32_t c = 0; c < ch; ++c) {
      int64_t acc = 0;
      for (int j = 0; j < n; ++j) {
        const uint8_t* row = rows[j];
        for (int i = 0; i < n; ++i) {
          // Beyond the sides the outermost pixel repeats: at x = 0 the position -1 becomes 0.
          const int64_t sx = std::clamp<int64_t>(int64_t(x) + i - r, 0, last);
          acc += int64_t(filter.kernel[j][i]) * sampleAt(row, size_t(sx) * ch + c, wide);
        }
      }
      // Integer division cuts towards 0, so half the divisor is added away from 0: -14 with a
      // divisor of 9 becomes -18 / 9 = -2.
      const int64_t v = (acc >= 0 ? acc + div / 2 : acc - div / 2) / div;
      setSample(out, size_t(x) * ch + c, wide, uint32_t(std::clamp<int64_t>(v, 0, full)));
    }
  }
}

RxImage RX_ApplyFilter(const tagRX_IMAGE_OBJECT& image, const tagRX_FILTER& filter, long, void*, unsigned long) {
  const uint32_t type = image.type();
  if (!RX_FilterSupports(type)) return unsupported("a kernel filter", type);
  // Checked here because RX_FilterRow takes a nonzero size as 5 x 5.
  if (filter.size > 1) {
    RX_Fail(RX_ERR_PARAM, "filter size " + std::to_string(filter.size) + " is neither 0 (3 x 3) nor 1 (5 x 5)");
    return nullptr;
  }
  RxImage out = RX_BuildLike(image, image.width(), image.height());
  if (!out) return nullptr;
  const int n = filter.size == 0 ? 3 : 5, r = n / 2;
  const int64_t last = int64_t(image.height()) - 1;
  const uint8_t* rows[5];
  for (uint32_t y = 0; y < image.height(); ++y) {
    // Top and bottom rows repeat in the same way: at y = 0 a 3 x 3 kernel gets rows 0, 0 and 1.
    for (int j = 0; j < n; ++j) rows[j] = image.row(uint32_t(std::clamp<int64_t>(int64_t(y) + j - r, 0, last)));
    RX_FilterRow(filter, type, image.width(), rows, out->row(y));
  }
  return out;
}

// ---- flip, invert, equalize, fill edge

RxImage RX_Flip(const tagRX_IMAGE_OBJECT& image, int flipType, uint32_t, long, void*, unsigned long) {
  if (flipType < 0 || flipType > 2) {
    RX_Fail(RX_ERR_PARAM, "flip type " + std::to_string(flipType) + " is not 0, 1 or 2");
    return nullptr;
  }
  RxImage out = RX_BuildLike(image, image.width(), image.height());
  if (!out) return nullptr;
  const uint32_t w = image.width(), h = image.height(), bpp = RX_BytesPerPixel(image.type());
  // 0 mirrors left to right, 1 top to bottom and 2 both, which equals a half turn.
  const bool lr = flipType != 1, tb = flipType != 0;
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* src = image.row(tb ? h - 1 - y : y);
    uint8_t* dst = out->row(y);
    if (!lr) {
      // The line length of the result is used, as a source line may carry extra bytes.
      std::memcpy(dst, src, out->bpl());
    } else if (image.type() == RX_TYPE_LINEART) {
      for (uint32_t x = 0; x < w; ++x) RX_SetLineArtBit(dst, x, RX_LineArtBit(src, w - 1 - x));
    } else {
      for (uint32_t x = 0; x < w; ++x) std::memcpy(dst + size_t(x) * bpp, src + size_t(w - 1 - x) * bpp, bpp);
    }
  }
  return out;
}

RxImage RX_Invert(const tagRX_IMAGE_OBJECT& image, long, void*, unsigned long) {
  RxImage out = RX_Copy(image, nullptr);
  if (!out) return nullptr;
  const uint32_t w = image.width();
  const size_t used = image.type() == RX_TYPE_LINEART ? (w + 7) / 8 : size_t(w) * RX_BytesPerPixel(image.type());
  for (uint32_t y = 0; y < image.height(); ++y) {
    uint8_t* row = out->row(y);
    // Flipping the bits gives full scale minus the value, for 16-bit samples too, whatever their
    // byte order.
    for (size_t i = 0; i < used; ++i) row[i] = uint8_t(~row[i]);
    // Inverting also turned the spare bits of the last byte; this sets them to 0.
    if (image.type() == RX_TYPE_LINEART && (w & 7)) row[w / 8] &= uint8_t(0xFF00u >> (w & 7));
  }
  return out;
}

RxImage RX_Equalize(const tagRX_IMAGE_OBJECT& image, long, void*, unsigned long) {
  const uint32_t type = image.type();
  if (type == RX_TYPE_LINEART) return unsupported("equalize", type);
  const uint32_t full = fullScale(type);
  // Colours are counted by their gray value, and one table then serves the three channels alike.
  std::vector<uint64_t> hist(full + 1, 0);
  for (uint32_t y = 0; y < image.height(); ++y)
    for (uint32_t x = 0; x < image.width(); ++x) {
      uint32_t g = grayOf(image.row(y), x, type);
      ++hist[std::min(g, full)];
    }
  const uint64_t total = uint64_t(image.width()) * image.height();
  std::vector<uint16_t> lut(full + 1);
  uint64_t acc = 0;
  for (uint32_t v = 0; v <= full; ++v) {
    acc += hist[v];
    // Maps a level to the share of pixels at or below it: 250 of 1000 gives 250 * 255 / 1000 = 63
    // in 8 bits. The top level reaches full scale.
    lut[v] = uint16_t(acc * full / total);
  }
  const std::vector<uint16_t>* luts[3] = {&lut, &lut, &lut};
  return applyLuts(image, luts);
}

RxImage RX_FillEdge(const tagRX_IMAGE_OBJECT& image, const tagRX_EDGE* edge, const tagRX_COLOR* color, long, void*,
                    unsigned long) {
  if (!edge || !color) {
    RX_Fail(RX_ERR_PARAM, "fill edge needs an edge and a colour");
    return nullptr;
  }
  const double widths[4] = {edge->left, edge->top, edge->right, edge->bottom};
  for (double v : widths)
    if (!std::isfinite(v) || v < 0) {
      RX_Fail(RX_ERR_PARAM, "edge widths must be 0 or more");
      return nullptr;
    }
  RxImage out = RX_Copy(image, nullptr);
  if (!out) return nullptr;
  auto px = [&](double v, uint32_t dpi, uint32_t limit) {
    // Unit 1 is millimetres: 10 at 300 dpi gives 118.11, so 118 pixels. With other units the width
    // is taken as pixels.
    const double p = edge->unit == 1 ? v * dpi / 25.4 : v;
    // Limited to the image side before the conversion, as a huge width would not fit the integer.
    return uint32_t(std::min<double>(limit, std::floor(p + 0.5)));
  };
  const uint32_t w = image.width(), h = image.height();
  const uint32_t l = px(edge->left, image.block->xDpi, w), r = px(edge->right, image.block->xDpi, w);
  const uint32_t t = px(edge->top, image.block->yDpi, h), b = px(edge->bottom, image.block->yDpi, h);
  const uint32_t type = image.type();
  const bool wide = is16(type);
  // 16-bit images take the word colour and the others the byte colour, so the values match the
  // sample range.
  const uint32_t rgbw[3] = {color->word.red, color->word.green, color->word.blue};
  const uint32_t rgb8[3] = {color->byte.red, color->byte.green, color->byte.blue};
  const uint32_t* rgb = wide ? rgbw : rgb8;
  const uint32_t gray = (299u * rgb[0] + 587u * rgb[1] + 114u * rgb[2] + 500u) / 1000u;
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* row = out->row(y);
    for (uint32_t x = 0; x < w; ++x) {
      // Skips the inside: with w = 100 and 10 on both sides, columns 0 to 9 and 90 to 99 are
      // filled. Edges that meet fill the whole image.
      if (!(y < t || y >= h - std::min(b, h) || x < l || x >= w - std::min(r, w))) continue;
      if (type == RX_TYPE_LINEART)
        RX_SetLineArtBit(row, x, gray >= 128);
      else if (RX_Channels(type) == 1)
        setSample(row, x, wide, gray);
      else
        for (int c = 0; c < 3; ++c) setSample(row, size_t(x) * 3 + c, wide, rgb[2 - c]);
    }
  }
  return out;
}
