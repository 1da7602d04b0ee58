/*
 * Writes images as JPEG and reads JPEG data into images through libjpeg. Saving converts types
 * that JPEG cannot hold, then compress feeds rows to the library while CountingDestination passes
 * on the encoded bytes in buffers of up to 4096. Reading checks the header against the data size
 * before image memory is taken, then decodes straight into the rows of the new image. In both
 * directions a fatal error jumps out of the library to the setjmp of compress or decompress, which
 * destroys the codec object and reports a status.
 */
#include "Imaging/Codecs.h"
#include "Imaging/Ops.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

namespace rxio {
namespace {

// base must stay the first member: onError gets a pointer to it and casts that to the whole
// struct.
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  int status;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg does not expect this handler to return, so it saves the text and jumps; the function
// that called setjmp must still be running.
void onError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}
void onMessage(j_common_ptr, int) {}

// Destination that counts the bytes for the callback and keeps them, or
// hands them on, when asked.
struct CountingDestination {
  // First for the same reason as in ErrorManager: the callbacks cast cinfo->dest back to this
  // struct.
  jpeg_destination_mgr base;
  JOCTET buffer[4096];
  Bytes* out;
  const ByteSink* sink = nullptr;
  RX_STATUS_PROC status;
  void* context;
  unsigned long user;
  ErrorManager* err;

  // A refusing sink or callback ends the save by a jump, with the status set first so that
  // compress can tell it from a library error. The last call may bring n = 0, when the data ended
  // exactly at a full buffer; the sink is then skipped, but the callback still runs.
  void deliver(size_t n) {
    if (out) out->insert(out->end(), buffer, buffer + n);
    if (sink && n > 0 && !(*sink)(buffer, n)) {
      err->status = RX_ERR_IO;
      std::longjmp(err->jump, 1);
    }
    if (status && !status(context, uint32_t(n), user)) {
      err->status = RX_ERR_STOPPED;
      std::longjmp(err->jump, 1);
    }
  }
};

void initDestination(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<CountingDestination*>(cinfo->dest);
  d->base.next_output_byte = d->buffer;
  d->base.free_in_buffer = sizeof d->buffer;
}
boolean emptyBuffer(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<CountingDestination*>(cinfo->dest);
  // The library calls this when the buffer is full and wants the whole of it written, whatever
  // free_in_buffer says.
  d->deliver(sizeof d->buffer);
  d->base.next_output_byte = d->buffer;
  d->base.free_in_buffer = sizeof d->buffer;
  return TRUE;
}
void termDestination(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<CountingDestination*>(cinfo->dest);
  // Delivers the partly filled last buffer: 1096 bytes free means 3000 to hand on. It runs from
  // jpeg_finish_compress, so a save that fails earlier leaves this tail undelivered.
  d->deliver(sizeof d->buffer - d->base.free_in_buffer);
}

int compress(const tagRX_IMAGE_OBJECT& image, int quality, CountingDestination& dest, ErrorManager& err) {
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&err.base);
  err.base.error_exit = onError;
  err.base.emit_message = onMessage;
  // The default for errors raised by the library itself, as onError leaves the status alone;
  // deliver overwrites it.
  err.status = RX_ERR_FORMAT;
  dest.err = &err;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    if (err.status == RX_ERR_STOPPED) return RX_Fail(RX_ERR_STOPPED, "JPEG save stopped by its callback");
    if (err.status == RX_ERR_IO) return RX_Fail(RX_ERR_IO, "JPEG data not written");
    return RX_Fail(RX_ERR_FORMAT, std::string("JPEG encoding failed: ") + err.message);
  }
  jpeg_create_compress(&cinfo);
  dest.base.init_destination = initDestination;
  dest.base.empty_output_buffer = emptyBuffer;
  dest.base.term_destination = termDestination;
  cinfo.dest = &dest.base;
  cinfo.image_width = image.width();
  cinfo.image_height = image.height();
  const bool colour = image.type() == RX_TYPE_COLOR24;
  cinfo.input_components = colour ? 3 : 1;
  cinfo.in_color_space = colour ? JCS_EXT_BGR : JCS_GRAYSCALE;
  // Needs in_color_space, and resets quality and density, so it stands after the first and before
  // the others.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.density_unit = 1;
  cinfo.X_density = uint16_t(std::min<uint32_t>(image.block->xDpi, 65535));
  cinfo.Y_density = uint16_t(std::min<uint32_t>(image.block->yDpi, 65535));
  cinfo.write_JFIF_header = TRUE;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // The library takes a non-const row but does not write to it when compressing.
    JSAMPROW row = const_cast<JSAMPROW>(image.row(cinfo.next_scanline));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return RX_OK;
}

}  // namespace

namespace {

int encodeJpegTo(const tagRX_IMAGE_OBJECT& in, int quality, Bytes* out, const ByteSink* sink, RX_STATUS_PROC status,
                 void* context, unsigned long user) {
  if (quality == -1 || quality == 0) quality = 75;
  if (quality < 1 || quality > 100) return RX_Fail(RX_ERR_PARAM, "JPEG quality " + std::to_string(quality));
  // JPEG holds 8-bit gray and colour; other types are converted first.
  RxImage converted;
  const tagRX_IMAGE_OBJECT* image = &in;
  if (in.type() != RX_TYPE_GRAY8 && in.type() != RX_TYPE_COLOR24) {
    // Line art and 16-bit gray become 8-bit gray; 48-bit colour becomes 24-bit.
    const uint32_t target = RX_Channels(in.type()) == 3 ? RX_TYPE_COLOR24 : RX_TYPE_GRAY8;
    converted = RX_Convert(in, target, nullptr);
    if (!converted) return RX_ERR_MEMORY;
    image = converted.get();
  }
  if (image->width() > JPEG_MAX_DIMENSION || image->height() > JPEG_MAX_DIMENSION)
    return RX_Fail(RX_ERR_PARAM, "image too large for JPEG");
  // Cleared after the checks, so refused arguments leave the old content; a failure during
  // encoding leaves the bytes delivered so far.
  if (out) out->clear();
  ErrorManager err{};
  auto dest = std::make_unique<CountingDestination>();
  dest->out = out;
  dest->sink = sink;
  dest->status = status;
  dest->context = context;
  dest->user = user;
  return compress(*image, quality, *dest, err);
}

}  // namespace

int encodeJpeg(const tagRX_IMAGE_OBJECT& image, int quality, Bytes* out, RX_STATUS_PROC status, void* context,
               unsigned long user) {
  return encodeJpegTo(image, quality, out, nullptr, status, context, user);
}

int encodeJpeg(const tagRX_IMAGE_OBJECT& image, int quality, const ByteSink& sink) {
  return encodeJpegTo(image, quality, nullptr, &sink, nullptr, nullptr, 0);
}

namespace {

// Warnings while decoding are corrupt or missing data (a stream cut short is
// padded by the library with a warning): each ends the decoding as an error,
// but those that say nothing of the pixels.
void onDecodeMessage(j_common_ptr cinfo, int level) {
  // Levels below 0 are warnings; the others are trace messages, which are dropped.
  if (level < 0 && !jpegWarningIsHarmless(cinfo->err->msg_code)) onError(cinfo);
}

// Every 8 x 8 block of the coarsest component costs at least one bit of
// Huffman-coded data, so the stream's bytes bound the pixels it can hold.
// Arithmetic-coded data may be denser; it is held to the same bound.
uint64_t mostPixels(const jpeg_decompress_struct& cinfo, size_t size) {
  int maxH = 1, maxV = 1, least = 16;
  for (int c = 0; c < cinfo.num_components; ++c) {
    const jpeg_component_info& comp = cinfo.comp_info[c];
    maxH = std::max(maxH, comp.h_samp_factor), maxV = std::max(maxV, comp.v_samp_factor);
    least = std::min(least, std::max(1, comp.h_samp_factor * comp.v_samp_factor));
  }
  // With 2 x 2 luma and 1 x 1 chroma a byte allows 8 * 64 * 4 / 1 = 2048 pixels; a single
  // component allows 512 whatever its factors, since they cancel out.
  return uint64_t(size) * 8 * 64 * uint64_t(maxH * maxV) / uint64_t(least);
}

int decompress(const uint8_t* data, size_t size, RxImage& out, ErrorManager& err) {
  jpeg_decompress_struct cinfo;
  cinfo.err = jpeg_std_error(&err.base);
  err.base.error_exit = onError;
  err.base.emit_message = onDecodeMessage;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    out.reset();
    return RX_Fail(RX_ERR_FORMAT, std::string("JPEG data is truncated or corrupt: ") + err.message);
  }
  jpeg_create_decompress(&cinfo);
  // The library's own working memory (whole-image buffers of progressive
  // data) stays within the image-size limit.
  cinfo.mem->max_memory_to_use = long(kRxMaxBytes);
  jpeg_mem_src(&cinfo, data, (unsigned long)size);
  jpeg_read_header(&cinfo, TRUE);
  const bool gray = cinfo.jpeg_color_space == JCS_GRAYSCALE;
  if (!gray && cinfo.num_components != 3) {
    jpeg_destroy_decompress(&cinfo);
    return RX_Fail(RX_ERR_FORMAT, "JPEG of " + std::to_string(cinfo.num_components) + " components is not read");
  }
  if (uint64_t(cinfo.image_width) * cinfo.image_height > mostPixels(cinfo, size)) {
    const std::string what = std::to_string(cinfo.image_width) + " x " + std::to_string(cinfo.image_height);
    jpeg_destroy_decompress(&cinfo);
    return RX_Fail(RX_ERR_FORMAT, "JPEG of " + what + " pixels cannot come from " + std::to_string(size) + " bytes");
  }
  // Reading the header sets a default here, so the choice must come after it and before the start
  // of decoding.
  cinfo.out_color_space = gray ? JCS_GRAYSCALE : JCS_EXT_BGR;
  // Without a usable density 72 is taken. Unit 2 counts per centimetre: 118 gives 118 * 2.54 + 0.5
  // = 300.22, stored as 300.
  uint32_t xDpi = 72, yDpi = 72;
  if (cinfo.density_unit == 1 && cinfo.X_density && cinfo.Y_density)
    xDpi = cinfo.X_density, yDpi = cinfo.Y_density;
  else if (cinfo.density_unit == 2 && cinfo.X_density && cinfo.Y_density)
    xDpi = uint32_t(cinfo.X_density * 2.54 + 0.5), yDpi = uint32_t(cinfo.Y_density * 2.54 + 0.5);
  const uint32_t type = gray ? RX_TYPE_GRAY8 : RX_TYPE_COLOR24;
  out = RX_Build(0, type, nullptr, cinfo.image_width, uint32_t(RX_MinBytesPerLine(type, cinfo.image_width)),
                 cinfo.image_height, xDpi, yDpi, 0, 0, 0, 0);
  if (!out) {
    jpeg_destroy_decompress(&cinfo);
    return RX_ERR_MEMORY;
  }
  jpeg_start_decompress(&cinfo);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out->row(cinfo.output_scanline);
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  // Reads on to the end marker, so damage after the last row can still fail the decoding.
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return RX_OK;
}
}  // namespace

// An unknown JFIF revision, an ICC profile marker left aside, and the scan
// parameters a sequential file does not use: the pixels decode whole.
constexpr int kHarmlessWarnings[] = {JWRN_JFIF_MAJOR, JWRN_BOGUS_ICC, JWRN_NOT_SEQUENTIAL};

bool jpegWarningIsHarmless(int code) {
  return std::find(std::begin(kHarmlessWarnings), std::end(kHarmlessWarnings), code) != std::end(kHarmlessWarnings);
}

bool jpegMessageIsHarmless(const std::string& text) {
  // Each warning's text up to its first value, from the library's own table.
  static const std::vector<std::string> starts = [] {
    jpeg_error_mgr err;
    jpeg_std_error(&err);
    std::vector<std::string> list;
    for (int code : kHarmlessWarnings) {
      // A code past the end of the table gives an empty start, which the search below skips, as an
      // empty prefix would match any text.
      const std::string pattern = code <= err.last_jpeg_message ? err.jpeg_message_table[code] : "";
      list.push_back(pattern.substr(0, pattern.find('%')));
    }
    return list;
  }();
  return std::any_of(starts.begin(), starts.end(),
                     [&](const std::string& start) { return !start.empty() && text.rfind(start, 0) == 0; });
}

int decodeJpeg(const uint8_t* data, size_t size, RxImage& out) {
  ErrorManager err{};
  return decompress(data, size, out, err);
}

}  // namespace rxio
