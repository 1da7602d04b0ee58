/*
 * Encodes and decodes PNG in memory through libpng. PngIo is what the callbacks share: the input
 * with its read position, or the output buffer, and the text of an error. libpng reports failure
 * by a long jump, which lands in the setjmp branch of encodePng or decode, where its structs are
 * freed and the text becomes the returned error. A jump runs no destructors, so vectors and
 * strings are created before setjmp or by the caller.
 */
#include "Imaging/Codecs.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <png.h>

namespace rxio {
namespace {

struct PngIo {
  const Bytes* in = nullptr;
  size_t at = 0;
  Bytes* out = nullptr;
  std::string message;
};

void onError(png_structp png, png_const_charp msg) {
  auto* io = static_cast<PngIo*>(png_get_error_ptr(png));
  // The text is copied before the jump, since msg may lie in a frame the jump discards. libpng
  // requires that this handler does not return.
  io->message = msg;
  png_longjmp(png, 1);
}
// Replaces libpng's default, which prints warnings to stderr.
void onWarning(png_structp, png_const_charp) {}

void writeData(png_structp png, png_bytep data, png_size_t n) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
  io->out->insert(io->out->end(), data, data + n);
}
void flushData(png_structp) {}
void readData(png_structp png, png_bytep data, png_size_t n) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
  // png_error does not return, so a short input never reaches the copy.
  if (io->at + n > io->in->size()) png_error(png, "PNG data is truncated");
  std::memcpy(data, io->in->data() + io->at, n);
  io->at += n;
}

}  // namespace

int encodePng(const tagRX_IMAGE_OBJECT& image, Bytes& out) {
  out.clear();
  PngIo io;
  io.out = &out;
  const uint32_t type = image.type();
  const int depth = int(RX_BitsPerSample(type));
  const int colour = RX_Channels(type) == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
  std::vector<uint8_t> rowBuf(size_t(image.bpl()) + 8);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &io, onError, onWarning);
  if (!png) return RX_Fail(RX_ERR_MEMORY, "PNG writer could not start");
  png_infop info = png_create_info_struct(png);
  // Returns 0 when set; any later libpng error comes back here with another value.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return RX_Fail(RX_ERR_FORMAT, "PNG encoding failed: " + io.message);
  }
  png_set_write_fn(png, &io, writeData, flushData);
  png_set_IHDR(png, info, image.width(), image.height(), depth, colour, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // PNG states resolution per metre: 300 dpi is about 11811.
  png_set_pHYs(png, info, perMetreFromDpi(image.block->xDpi), perMetreFromDpi(image.block->yDpi),
               PNG_RESOLUTION_METER);
  png_write_info(png, info);
  // Row transforms are set after png_write_info. The rows hold blue first, PNG wants red first.
  if (colour == PNG_COLOR_TYPE_RGB) png_set_bgr(png);
  if (depth == 16) png_set_swap(png);  // samples are little-endian in memory
  for (uint32_t y = 0; y < image.height(); ++y) {
    std::memcpy(rowBuf.data(), image.row(y), image.bpl());
    png_write_row(png, rowBuf.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return RX_OK;
}

namespace {

// Bytes of compressed image data in the file: its IDAT chunks, as far as they
// lie in it.
uint64_t imageDataBytes(const Bytes& data) {
  uint64_t total = 0;
  // Starts behind the 8 byte signature. A chunk is length, type, data and checksum, 12 bytes
  // besides its data.
  for (size_t at = 8; at + 8 <= data.size();) {
    const uint64_t length = uint64_t(data[at]) << 24 | uint64_t(data[at + 1]) << 16 | uint64_t(data[at + 2]) << 8 |
                            data[at + 3];
    // A length reaching past the data is cut to what is there: an IDAT at 33 claiming 1000 bytes
    // in a file of 545 counts 504. The end always lies beyond the start, so the loop moves on.
    const uint64_t end = std::min<uint64_t>(at + 12 + length, data.size());
    if (std::memcmp(&data[at + 4], "IDAT", 4) == 0) total += end - std::min<uint64_t>(at + 8, end);
    at = size_t(end);
  }
  return total;
}

// Deflate gives at most 1032 bytes for one it holds.
constexpr uint64_t kMostInflation = 1032;

int decode(const Bytes& data, RxImage& out, PngIo& io, std::vector<png_bytep>& rows) {
  io.in = &data;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &io, onError, onWarning);
  if (!png) return RX_Fail(RX_ERR_MEMORY, "PNG reader could not start");
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    // Drops a half-filled image.
    out.reset();
    return RX_Fail(RX_ERR_FORMAT, "PNG data is corrupt: " + io.message);
  }
  png_set_read_fn(png, &io, readData);
  png_read_info(png, info);
  png_uint_32 w, h;
  int depth, colour, interlace;
  png_get_IHDR(png, info, &w, &h, &depth, &colour, &interlace, nullptr, nullptr);
  // The checks made here also fail through png_error, to share the one cleanup path.
  if (w > kRxMaxSide || h > kRxMaxSide) png_error(png, "PNG size is out of range");
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  // Only 2 and 4 bit gray is widened; 1 bit stays as it is and becomes line art.
  if (colour == PNG_COLOR_TYPE_GRAY && depth > 1 && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (colour & PNG_COLOR_MASK_ALPHA) png_set_strip_alpha(png);
  // Transparency given by a colour key or palette is first made an alpha channel, then dropped
  // like any other.
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png), png_set_strip_alpha(png);
  if (depth == 16) png_set_swap(png);
  png_set_bgr(png);
  if (interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(png);
  // Makes the transforms count in info, so the output type and row size are asked for after it.
  // colour and depth keep the file's own values, which the size check below needs.
  png_read_update_info(png, info);
  const int outColour = png_get_color_type(png, info), outDepth = png_get_bit_depth(png, info);
  const bool rgb = outColour & PNG_COLOR_MASK_COLOR;
  uint32_t type = rgb ? (outDepth == 16 ? RX_TYPE_COLOR48 : RX_TYPE_COLOR24)
                      : outDepth == 1 ? RX_TYPE_LINEART : outDepth == 16 ? RX_TYPE_GRAY16 : RX_TYPE_GRAY8;
  png_uint_32 xp = 0, yp = 0;
  int unit = 0;
  uint32_t xDpi = 72, yDpi = 72;
  if (png_get_pHYs(png, info, &xp, &yp, &unit) && unit == PNG_RESOLUTION_METER && xp && yp)
    xDpi = dpiFromPerMetre(xp), yDpi = dpiFromPerMetre(yp);
  const size_t rowBytes = png_get_rowbytes(png, info);
  // libpng will write rowBytes into each row, so the image's layout has to match exactly.
  if (rowBytes != RX_MinBytesPerLine(type, w)) png_error(png, "PNG row layout is not supported");
  // The rows as stored, a filter byte each, at the file's own depth.
  const int stored = colour == PNG_COLOR_TYPE_RGB         ? 3
                     : colour == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                     : colour == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                           : 1;
  const uint64_t inflated = uint64_t(h) * (1 + (uint64_t(w) * unsigned(stored) * unsigned(depth) + 7) / 8);
  const uint64_t held = imageDataBytes(data);
  // Refuses an impossible size before memory is taken for it. 1000 x 1000 pixels of 8 bit RGB
  // inflate to 3001000 bytes and need at least 2907 bytes of image data.
  if (inflated > held * kMostInflation + kMostInflation) {
    // A plain array, as the jump out of here would skip a string's destructor.
    char text[128];
    std::snprintf(text, sizeof text, "PNG of %u x %u pixels cannot come from %llu bytes of image data", unsigned(w),
                  unsigned(h), (unsigned long long)held);
    png_error(png, text);
  }
  out = RX_Build(0, type, nullptr, w, uint32_t(rowBytes), h, xDpi, yDpi, 0, 0, 0, 0);
  if (!out) png_error(png, "out of memory");
  rows.resize(h);
  for (uint32_t y = 0; y < h; ++y) rows[y] = out->row(y);
  // Runs all the passes of an interlaced file, which is why it needs every row pointer at once.
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return RX_OK;
}
}  // namespace

int decodePng(const Bytes& data, RxImage& out) {
  PngIo io;
  // Lives here and not in decode, so that it is freed normally after a jump.
  std::vector<png_bytep> rows;
  return decode(data, out, io, rows);
}

}  // namespace rxio
