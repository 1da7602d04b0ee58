/*
 * Writes images as uncompressed BMP and reads BMP back, row by row in both directions. Both
 * readers, one over bytes in memory and one over an open file, take the same path: parseBmpHeaders
 * checks sizes and offsets, the palette is copied in, finishBmpLayout settles the image type, and
 * convertRow turns each row. The order is needed because the type depends on the palette and the
 * conversion on the type. The file reader holds one piece of consecutive rows and loads another
 * when a row outside it is asked for, so asking from the top down costs the fewest reads.
 */
#include "Imaging/Codecs.h"
#include "Imaging/Ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace rxio {
namespace {

// Numbers are split into bytes by shifting, low byte first as BMP has them, so the host's byte
// order plays no part: 0x1234 is written as 34 12.
void put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
// The caller must have checked that the bytes from at onward exist; parseBmpHeaders does so once
// with its 54-byte test.
uint32_t get32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t get16(const Bytes& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

}  // namespace

int encodeBmp(const tagRX_IMAGE_OBJECT& in, const BmpSink& sink) {
  // 16-bit images are written as 8-bit.
  RxImage narrowed;
  // narrowed owns the converted copy and must live as long as image points into it; other types
  // are used in place, uncopied.
  const tagRX_IMAGE_OBJECT* image = &in;
  if (in.type() == RX_TYPE_GRAY16 || in.type() == RX_TYPE_COLOR48) {
    narrowed = RX_Convert(in, in.type() == RX_TYPE_GRAY16 ? RX_TYPE_GRAY8 : RX_TYPE_COLOR24, nullptr);
    if (!narrowed) return RX_ERR_MEMORY;
    image = narrowed.get();
  }
  const uint32_t type = image->type();
  const uint16_t bits = type == RX_TYPE_LINEART ? 1 : type == RX_TYPE_GRAY8 ? 8 : 24;
  const uint32_t colours = bits == 1 ? 2 : bits == 8 ? 256 : 0;
  // Rows are padded to whole 32-bit words: 10 pixels of 24 bits are 240 bits, (240 + 31) / 32
  // gives 8 words, so 32 bytes.
  const uint64_t stride = ((uint64_t(image->width()) * bits + 31) / 32) * 4;
  const uint64_t pixelBytes = stride * image->height();
  const uint64_t offset = 14 + 40 + uint64_t(colours) * 4;
  // The header keeps these sizes in 32 bits, so the sum is made in 64 and refused here, before the
  // casts below could cut it.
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
  // A positive height tells readers that the rows lie bottom up, which the row loop below must
  // match.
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
    // Index 0 is black and 1 white for line art; gray gets the full ramp, by which finishBmpLayout
    // knows the file as gray again.
    const uint8_t v = bits == 1 ? uint8_t(i ? 255 : 0) : uint8_t(i);
    out.push_back(v), out.push_back(v), out.push_back(v), out.push_back(0);
  }
  if (!sink(out.data(), out.size(), uint64_t(offset + pixelBytes))) return RX_Fail(RX_ERR_IO, "BMP not written");
  // Bottom row first, one row at a time.
  const size_t used = bits == 1 ? (image->width() + 7) / 8 : size_t(image->width()) * (bits / 8);
  // Only the first used bytes are overwritten for each row, so the padding up to stride stays
  // zero.
  Bytes row(size_t(stride), 0);
  for (uint32_t y = image->height(); y-- > 0;) {
    std::memcpy(row.data(), image->row(y), used);
    // Bits past the last pixel are cleared. At width 10 the last byte holds 2 pixels: 0xFF00 >> 2
    // is 0x3FC0, cut to 0xC0, which keeps the top two bits.
    if (bits == 1 && (image->width() & 7)) row[used - 1] &= uint8_t(0xFF00u >> (image->width() & 7));
    if (!sink(row.data(), row.size(), uint64_t(offset + pixelBytes))) return RX_Fail(RX_ERR_IO, "BMP not written");
  }
  return RX_OK;
}

int encodeBmp(const tagRX_IMAGE_OBJECT& image, Bytes& out) {
  out.clear();
  return encodeBmp(image, [&](const uint8_t* data, size_t n, uint64_t total) {
    // The first piece finds out empty and reserves the whole file size, so the rows that follow
    // append without moving the bytes.
    if (out.empty()) out.reserve(size_t(total));
    out.insert(out.end(), data, data + n);
    return true;
  });
}

namespace {

// A BMP's pixel layout, from its headers and palette.
struct BmpLayout {
  uint32_t offset = 0, w = 0, h = 0, colours = 0, xDpi = 72, yDpi = 72, type = 0;
  uint16_t bits = 0;
  bool topDown = false, invert = false;
  // stride is a row's length in the file, padding included; bpl is its length in the image.
  // paletteAt, like offset, counts from the start of the file.
  uint64_t paletteAt = 0, stride = 0, bpl = 0;
  uint8_t palette[256][4] = {};

  // An index beyond the palette reads as black, so pixel values need no range check of their own.
  uint8_t pal(uint32_t i, int c) const { return i < colours ? palette[i][c] : uint8_t(0); }
};

// The headers (the first 54 bytes at least) of a file of size bytes: the
// layout but for the palette, and every check that needs no pixel.
int parseBmpHeaders(const Bytes& d, uint64_t size, BmpLayout& l) {
  // size is that of the whole file, while d may hold no more than its first 54 bytes: fields are
  // read from d, but extents are checked against size.
  if (size < 54 || d.size() < 54 || d[0] != 'B' || d[1] != 'M')
    return RX_Fail(RX_ERR_FORMAT, "BMP header is truncated");
  l.offset = get32(d, 10);
  const uint32_t header = get32(d, 14);
  if (header < 40 || 14 + uint64_t(header) > size) return RX_Fail(RX_ERR_FORMAT, "BMP info header is truncated");
  const int32_t w = int32_t(get32(d, 18)), hRaw = int32_t(get32(d, 22));
  l.bits = get16(d, 28);
  const uint32_t compression = get32(d, 30);
  l.colours = get32(d, 46);
  if (compression != 0) return RX_Fail(RX_ERR_FORMAT, "compressed BMP is not read");
  if (l.bits != 1 && l.bits != 8 && l.bits != 24 && l.bits != 32)
    return RX_Fail(RX_ERR_FORMAT, "BMP of " + std::to_string(l.bits) + " bits per pixel is not read");
  if (w <= 0 || hRaw == 0 || hRaw == INT32_MIN || uint32_t(w) > kRxMaxSide)
    return RX_Fail(RX_ERR_FORMAT, "BMP size is out of range");
  l.topDown = hRaw < 0;
  l.w = uint32_t(w);
  // A negative height means rows stored top down: -100 gives topDown and h = 100.
  l.h = uint32_t(l.topDown ? -int64_t(hRaw) : hRaw);
  if (l.h > kRxMaxSide) return RX_Fail(RX_ERR_FORMAT, "BMP size is out of range");
  // A count of zero or one too large means a full palette: at 8 bits both 0 and 300 become 256.
  // This also keeps the palette copy within its 256 entries.
  if (l.bits <= 8 && (l.colours == 0 || l.colours > (1u << l.bits))) l.colours = 1u << l.bits;
  if (l.bits > 8) l.colours = 0;
  l.paletteAt = 14 + uint64_t(header);
  if (l.paletteAt + uint64_t(l.colours) * 4 > size) return RX_Fail(RX_ERR_FORMAT, "BMP palette is truncated");
  // The pixels follow the headers and the palette.
  if (l.offset < l.paletteAt + uint64_t(l.colours) * 4)
    return RX_Fail(RX_ERR_FORMAT, "BMP pixel data offset " + std::to_string(l.offset) + " lies inside its headers");
  l.stride = ((uint64_t(l.w) * l.bits + 31) / 32) * 4;
  // Once this holds, each file row lies within size, and decodeBmp indexes its buffer without
  // checking again.
  if (uint64_t(l.offset) + l.stride * l.h > size) return RX_Fail(RX_ERR_FORMAT, "BMP pixel data is truncated");
  const uint32_t xDpi = dpiFromPerMetre(get32(d, 38)), yDpi = dpiFromPerMetre(get32(d, 42));
  l.xDpi = xDpi ? xDpi : 72, l.yDpi = yDpi ? yDpi : 72;
  return RX_OK;
}

// The type once the palette is in.
void finishBmpLayout(BmpLayout& l) {
  // Gray needs all 256 entries equal to their own index; a shorter or reordered palette makes the
  // page 24-bit colour.
  bool grayRamp = l.bits == 8;
  for (uint32_t i = 0; grayRamp && i < 256; ++i)
    grayRamp = i < l.colours && l.pal(i, 0) == i && l.pal(i, 1) == i && l.pal(i, 2) == i;
  l.type = l.bits == 1 ? RX_TYPE_LINEART : grayRamp ? RX_TYPE_GRAY8 : RX_TYPE_COLOR24;
  l.bpl = RX_MinBytesPerLine(l.type, l.w);
  // Palette entries lie blue, green, red, so the weights follow that order. White weighs 255000
  // and black 0; a palette with white first sets invert, and set bits end up as the lighter
  // colour.
  auto lum = [&](uint32_t i) { return 114u * l.pal(i, 0) + 587u * l.pal(i, 1) + 299u * l.pal(i, 2); };
  l.invert = l.bits == 1 && lum(0) > lum(1);
}

RxImage buildFor(const BmpLayout& l) {
  return RX_Build(0, l.type, nullptr, l.w, uint32_t(l.bpl), l.h, l.xDpi, l.yDpi, 0, 0, 0, 0);
}

// Row y of the file (in its order) into dst, the image's row of it.
void convertRow(const BmpLayout& l, const uint8_t* src, uint8_t* dst) {
  if (l.bits == 1) {
    for (size_t i = 0; i < l.bpl; ++i) dst[i] = l.invert ? uint8_t(~src[i]) : src[i];
    // Inverting turns zero padding bits into ones, so they are cleared after the loop, not before.
    if (l.w & 7) dst[l.bpl - 1] &= uint8_t(0xFF00u >> (l.w & 7));
  } else if (l.type == RX_TYPE_GRAY8) {
    std::memcpy(dst, src, l.w);
  } else if (l.bits == 8) {
    for (uint32_t x = 0; x < l.w; ++x)
      for (int c = 0; c < 3; ++c) dst[size_t(x) * 3 + c] = l.pal(src[x], c);
  } else if (l.bits == 24) {
    std::memcpy(dst, src, size_t(l.w) * 3);
  } else {
    for (uint32_t x = 0; x < l.w; ++x) std::memcpy(dst + size_t(x) * 3, src + size_t(x) * 4, 3);
  }
}

}  // namespace

int decodeBmp(const Bytes& d, RxImage& out) {
  BmpLayout l;
  if (int st = parseBmpHeaders(d, d.size(), l)) return st;
  if (l.colours) std::memcpy(l.palette, d.data() + l.paletteAt, size_t(l.colours) * 4);
  finishBmpLayout(l);
  out = buildFor(l);
  if (!out) return RX_ERR_MEMORY;
  // y counts rows in file order: in a bottom-up file of 100 rows, row 0 lands in image row 99.
  for (uint32_t y = 0; y < l.h; ++y)
    convertRow(l, d.data() + l.offset + l.stride * y, out->row(l.topDown ? y : l.h - 1 - y));
  return RX_OK;
}

struct BmpFileRows::State {
  std::string path;
  int fd = -1;
  BmpLayout layout;
  Bytes piece, row;
  uint32_t first = 0, count = 0;  // the file's rows in the piece

  ~State() {
    if (fd >= 0) ::close(fd);
  }
  bool readAt(void* buf, size_t n, uint64_t at) const { return rxio::readAt(fd, buf, n, at); }
};

BmpFileRows::BmpFileRows() : s_(std::make_unique<State>()) {}
BmpFileRows::~BmpFileRows() = default;

int BmpFileRows::open(const std::string& path) {
  State& s = *s_;
  s.path = path;
  s.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (s.fd < 0 || ::fstat(s.fd, &st) != 0)
    return RX_Fail(RX_ERR_IO, "cannot open " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return RX_Fail(RX_ERR_IO, path + " is not a file");
  const uint64_t size = uint64_t(st.st_size);
  // A file under 54 bytes gives a short head, which the header check refuses as truncated instead
  // of the read failing.
  Bytes head(size_t(std::min<uint64_t>(size, 54)));
  if (!s.readAt(head.data(), head.size(), 0)) return RX_Fail(RX_ERR_IO, "cannot read " + path);
  BmpLayout& l = s.layout;
  if (int bad = parseBmpHeaders(head, size, l)) return bad;
  if (l.colours && !s.readAt(&l.palette[0][0], size_t(l.colours) * 4, l.paletteAt))
    return RX_Fail(RX_ERR_IO, "cannot read " + path);
  finishBmpLayout(l);
  // Pieces of about a megabyte.
  const uint64_t rows = std::clamp<uint64_t>((uint64_t(1) << 20) / l.stride, 1, l.h);
  s.piece.resize(size_t(l.stride * rows));
  s.row.resize(size_t(l.bpl));
  return RX_OK;
}

// The file's row of image row y, in the piece (read first when it is not).
const uint8_t* BmpFileRows::fileRow(uint32_t y) {
  State& s = *s_;
  const BmpLayout& l = s.layout;
  if (y >= l.h) return nullptr;
  const uint32_t at = l.topDown ? y : l.h - 1 - y;
  // count starts at 0, so the first request finds no row here and loads a piece.
  if (at < s.first || at >= s.first + s.count) {
    // The next rows asked for, top first: further on in a top-down file,
    // back towards its start in a bottom-up one.
    const uint32_t most = uint32_t(s.piece.size() / l.stride);
    // Bottom up with 100 rows and most = 40, image row 0 is file row 99, so rows 60 to 99 are
    // loaded and serve the next 39 requests. At file row 19 the piece starts at 0 and holds 20
    // rows.
    s.first = l.topDown ? at : at + 1 >= most ? at + 1 - most : 0;
    s.count = l.topDown ? std::min(most, l.h - at) : at + 1 - s.first;
    if (!s.readAt(s.piece.data(), size_t(l.stride * s.count), l.offset + l.stride * s.first)) {
      // A failed read may have overwritten part of the piece, so it is marked empty and the next
      // request reads again.
      s.count = 0;
      RX_Fail(RX_ERR_FORMAT, s.path + ": BMP pixel data is truncated");
      return nullptr;
    }
  }
  return s.piece.data() + l.stride * (at - s.first);
}

bool BmpFileRows::rowInto(uint32_t y, uint8_t* dst) {
  const uint8_t* row = fileRow(y);
  if (row) convertRow(s_->layout, row, dst);
  return row != nullptr;
}

// The row function captures this object, so it must outlive the PageRows, and open must have
// succeeded first.
PageRows BmpFileRows::page() {
  const BmpLayout& l = s_->layout;
  PageRows p;
  p.type = l.type, p.width = l.w, p.height = l.h, p.xDpi = l.xDpi, p.yDpi = l.yDpi;
  // A 24-bit row is the image's row as it lies in the file.
  if (l.bits == 24)
    p.row = [this](uint32_t y) { return fileRow(y); };
  else
    p.row = [this](uint32_t y) -> const uint8_t* { return rowInto(y, s_->row.data()) ? s_->row.data() : nullptr; };
  return p;
}

int readBmpFile(const std::string& path, RxImage& out) {
  BmpFileRows rows;
  if (int st = rows.open(path)) return st;
  const PageRows page = rows.page();
  out = RX_Build(0, page.type, nullptr, page.width, uint32_t(RX_MinBytesPerLine(page.type, page.width)), page.height,
                 page.xDpi, page.yDpi, 0, 0, 0, 0);
  if (!out) return RX_ERR_MEMORY;
  for (uint32_t y = 0; y < page.height; ++y)
    if (!rows.rowInto(y, out->row(y))) {
      // A half-filled page is dropped rather than handed over; fileRow has already recorded the
      // reason.
      out.reset();
      return RX_ERR_FORMAT;
    }
  return RX_OK;
}

}  // namespace rxio
