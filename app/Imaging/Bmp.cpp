#include "Imaging/Codecs.h"
#include "Imaging/Ops.h"

#include <cstring>

namespace rxio {
namespace {

void put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
uint32_t get32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t get16(const Bytes& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

}  // namespace

int encodeBmp(const tagRX_IMAGE_OBJECT& in, const BmpSink& sink) {
  // 16-bit images are written as 8-bit.
  RxImage narrowed;
  const tagRX_IMAGE_OBJECT* image = &in;
  if (in.type() == RX_TYPE_GRAY16 || in.type() == RX_TYPE_COLOR48) {
    narrowed = RX_Convert(in, in.type() == RX_TYPE_GRAY16 ? RX_TYPE_GRAY8 : RX_TYPE_COLOR24, nullptr);
    if (!narrowed) return RX_ERR_MEMORY;
    image = narrowed.get();
  }
  const uint32_t type = image->type();
  const uint16_t bits = type == RX_TYPE_LINEART ? 1 : type == RX_TYPE_GRAY8 ? 8 : 24;
  const uint32_t colours = bits == 1 ? 2 : bits == 8 ? 256 : 0;
  const uint64_t stride = ((uint64_t(image->width()) * bits + 31) / 32) * 4;
  const uint64_t pixelBytes = stride * image->height();
  const uint64_t offset = 14 + 40 + uint64_t(colours) * 4;
  if (offset + pixelBytes > UINT32_MAX) return RX_Fail(RX_ERR_MEMORY, "image too large for BMP");
  Bytes out;
  out.reserve(size_t(offset));
  out.push_back('B');
  out.push_back('M');
  put32(out, uint32_t(offset + pixelBytes));
  put32(out, 0);
  put32(out, uint32_t(offset));
  put32(out, 40);
  put32(out, image->width());
  put32(out, image->height());
  put16(out, 1);
  put16(out, bits);
  put32(out, 0);
  put32(out, uint32_t(pixelBytes));
  put32(out, perMetreFromDpi(image->block->xDpi));
  put32(out, perMetreFromDpi(image->block->yDpi));
  put32(out, colours);
  put32(out, 0);
  for (uint32_t i = 0; i < colours; ++i) {
    const uint8_t v = bits == 1 ? uint8_t(i ? 255 : 0) : uint8_t(i);
    out.push_back(v), out.push_back(v), out.push_back(v), out.push_back(0);
  }
  if (!sink(out.data(), out.size(), uint64_t(offset + pixelBytes))) return RX_Fail(RX_ERR_IO, "BMP not written");
  // Bottom row first, one row at a time.
  const size_t used = bits == 1 ? (image->width() + 7) / 8 : size_t(image->width()) * (bits / 8);
  Bytes row(size_t(stride), 0);
  for (uint32_t y = image->height(); y-- > 0;) {
    std::memcpy(row.data(), image->row(y), used);
    if (bits == 1 && (image->width() & 7)) row[used - 1] &= uint8_t(0xFF00u >> (image->width() & 7));
    if (!sink(row.data(), row.size(), uint64_t(offset + pixelBytes))) return RX_Fail(RX_ERR_IO, "BMP not written");
  }
  return RX_OK;
}

int encodeBmp(const tagRX_IMAGE_OBJECT& image, Bytes& out) {
  out.clear();
  return encodeBmp(image, [&](const uint8_t* data, size_t n, uint64_t total) {
    if (out.empty()) out.reserve(size_t(total));
    out.insert(out.end(), data, data + n);
    return true;
  });
}

int decodeBmp(const Bytes& d, RxImage& out) {
  if (d.size() < 54 || d[0] != 'B' || d[1] != 'M') return RX_Fail(RX_ERR_FORMAT, "BMP header is truncated");
  const uint32_t offset = get32(d, 10), header = get32(d, 14);
  if (header < 40 || 14 + uint64_t(header) > d.size()) return RX_Fail(RX_ERR_FORMAT, "BMP info header is truncated");
  const int32_t w = int32_t(get32(d, 18)), hRaw = int32_t(get32(d, 22));
  const uint16_t bits = get16(d, 28);
  const uint32_t compression = get32(d, 30);
  uint32_t colours = get32(d, 46);
  if (compression != 0) return RX_Fail(RX_ERR_FORMAT, "compressed BMP is not read");
  if (bits != 1 && bits != 8 && bits != 24 && bits != 32)
    return RX_Fail(RX_ERR_FORMAT, "BMP of " + std::to_string(bits) + " bits per pixel is not read");
  if (w <= 0 || hRaw == 0 || hRaw == INT32_MIN || uint32_t(w) > kRxMaxSide)
    return RX_Fail(RX_ERR_FORMAT, "BMP size is out of range");
  const bool topDown = hRaw < 0;
  const uint32_t h = uint32_t(topDown ? -int64_t(hRaw) : hRaw);
  if (h > kRxMaxSide) return RX_Fail(RX_ERR_FORMAT, "BMP size is out of range");
  if (bits <= 8 && (colours == 0 || colours > (1u << bits))) colours = 1u << bits;
  const uint64_t paletteAt = 14 + uint64_t(header);
  if (bits <= 8 && paletteAt + uint64_t(colours) * 4 > d.size()) return RX_Fail(RX_ERR_FORMAT, "BMP palette is truncated");
  // The pixels follow the headers and the palette.
  if (offset < paletteAt + (bits <= 8 ? uint64_t(colours) * 4 : 0))
    return RX_Fail(RX_ERR_FORMAT, "BMP pixel data offset " + std::to_string(offset) + " lies inside its headers");
  const uint64_t stride = ((uint64_t(w) * bits + 31) / 32) * 4;
  if (uint64_t(offset) + stride * h > d.size()) return RX_Fail(RX_ERR_FORMAT, "BMP pixel data is truncated");
  const uint32_t xDpi = dpiFromPerMetre(get32(d, 38)), yDpi = dpiFromPerMetre(get32(d, 42));
  auto pal = [&](uint32_t i, int c) { return i < colours ? d[size_t(paletteAt + i * 4 + c)] : uint8_t(0); };
  bool grayRamp = bits == 8;
  for (uint32_t i = 0; grayRamp && i < 256; ++i)
    grayRamp = i < colours && pal(i, 0) == i && pal(i, 1) == i && pal(i, 2) == i;
  const uint32_t type = bits == 1 ? RX_TYPE_LINEART : grayRamp ? RX_TYPE_GRAY8 : RX_TYPE_COLOR24;
  const uint64_t bpl = RX_MinBytesPerLine(type, uint32_t(w));
  out = RX_Build(0, type, nullptr, uint32_t(w), uint32_t(bpl), h, xDpi ? xDpi : 72, yDpi ? yDpi : 72, 0, 0, 0, 0);
  if (!out) return RX_ERR_MEMORY;
  auto lum = [&](uint32_t i) { return 114u * pal(i, 0) + 587u * pal(i, 1) + 299u * pal(i, 2); };
  const bool invert = bits == 1 && lum(0) > lum(1);
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* src = d.data() + offset + stride * (topDown ? y : h - 1 - y);
    uint8_t* dst = out->row(y);
    if (bits == 1) {
      for (size_t i = 0; i < bpl; ++i) dst[i] = invert ? uint8_t(~src[i]) : src[i];
      if (uint32_t(w) & 7) dst[bpl - 1] &= uint8_t(0xFF00u >> (uint32_t(w) & 7));
    } else if (type == RX_TYPE_GRAY8) {
      std::memcpy(dst, src, size_t(w));
    } else if (bits == 8) {
      for (int32_t x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c) dst[size_t(x) * 3 + c] = pal(src[x], c);
    } else {
      const uint32_t bpp = bits / 8;
      for (int32_t x = 0; x < w; ++x) std::memcpy(dst + size_t(x) * 3, src + size_t(x) * bpp, 3);
    }
  }
  return RX_OK;
}

}  // namespace rxio
