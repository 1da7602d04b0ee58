/*
 * Builds, copies and releases page images and keeps the last error text for each thread. RX_Build
 * is where image memory is made: it checks type, size and line length, then puts header, palette
 * and rows into a single block. RX_BuildLike and RX_Copy go through it, so its limits hold for
 * their results too. Failures give null or a status, with the reason left by RX_Fail for
 * RX_LastError.
 */
#include "Imaging/Image.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {
thread_local std::string tLastError;
}

const std::string& RX_LastError() { return tLastError; }

// Hands the status back so that callers can record and return in one statement. A later success
// does not clear the text, so it means something only right after a failure.
int RX_Fail(int status, std::string message) {
  tLastError = std::move(message);
  return status;
}

// The block comes from calloc in RX_Build, so it must go back through free, not delete.
void RxBlockDeleter::operator()(tagRX_IMAGE_BLOCK* block) const { std::free(block); }

uint32_t RX_BytesPerPixel(uint32_t type) {
  switch (type) {
    case RX_TYPE_GRAY8: return 1;
    case RX_TYPE_COLOR24: return 3;
    case RX_TYPE_GRAY16: return 2;
    case RX_TYPE_COLOR48: return 6;
    default: return 0;
  }
}

uint32_t RX_Channels(uint32_t type) { return type == RX_TYPE_COLOR24 || type == RX_TYPE_COLOR48 ? 3 : 1; }

uint32_t RX_BitsPerSample(uint32_t type) {
  switch (type) {
    case RX_TYPE_LINEART: return 1;
    case RX_TYPE_GRAY16:
    case RX_TYPE_COLOR48: return 16;
    default: return 8;
  }
}

bool RX_ValidType(uint32_t type) {
  return type == RX_TYPE_LINEART || type == RX_TYPE_GRAY8 || type == RX_TYPE_COLOR24 || type == RX_TYPE_GRAY16 ||
         type == RX_TYPE_COLOR48;
}

// Line art packs eight pixels to a byte, rounded up: 10 pixels take 2 bytes, while 10 pixels of
// 24-bit colour take 30. An unknown type also gives 0.
uint64_t RX_MinBytesPerLine(uint32_t type, uint64_t pixels) {
  if (pixels == 0 || pixels > kRxMaxSide) return 0;
  return type == RX_TYPE_LINEART ? (pixels + 7) / 8 : pixels * RX_BytesPerPixel(type);
}

RxImage RX_Build(int, uint32_t type, const uint8_t (*palette)[4], uint32_t pixels, uint32_t bytesPerLine,
                 uint32_t lines, uint32_t xDpi, uint32_t yDpi, int bit1, int bit2, uint32_t flags, int) {
  if (!RX_ValidType(type)) {
    RX_Fail(RX_ERR_PARAM, "image type " + std::to_string(type) + " is not known");
    return nullptr;
  }
  const uint64_t minBpl = RX_MinBytesPerLine(type, pixels);
  if (minBpl == 0 || lines == 0 || lines > kRxMaxSide) {
    RX_Fail(RX_ERR_MEMORY, "image size " + std::to_string(pixels) + " x " + std::to_string(lines) +
                               " is outside 1 to " + std::to_string(kRxMaxSide));
    return nullptr;
  }
  if (bytesPerLine < minBpl) {
    RX_Fail(RX_ERR_PARAM, "bytes per line " + std::to_string(bytesPerLine) + " below " + std::to_string(minBpl));
    return nullptr;
  }
  // Multiplied in 64 bits, as 65536 x 65536 would wrap to 0 in 32 bits and slip under the limit.
  const uint64_t bytes = uint64_t(bytesPerLine) * lines;
  if (bytes > kRxMaxBytes) {
    RX_Fail(RX_ERR_MEMORY, "image of " + std::to_string(bytes) + " bytes is larger than the limit");
    return nullptr;
  }
  void* memory = std::calloc(1, kRxRowsOffset + size_t(bytes));
  if (!memory) {
    RX_Fail(RX_ERR_MEMORY, "out of memory for an image of " + std::to_string(bytes) + " bytes");
    return nullptr;
  }
  // Initialises the header alone; the rows behind it are already zero from calloc.
  auto* block = new (memory) tagRX_IMAGE_BLOCK{};
  block->type = type;
  block->pixels = pixels;
  block->bytesPerLine = bytesPerLine;
  block->lines = lines;
  block->xDpi = xDpi;
  block->yDpi = yDpi;
  if (palette) {
    std::memcpy(block->palette, palette, sizeof block->palette);
  } else if (type == RX_TYPE_GRAY8) {
    for (int i = 0; i < 256; ++i) block->palette[i][0] = block->palette[i][1] = block->palette[i][2] = uint8_t(i);
  } else if (type == RX_TYPE_LINEART) {
    block->palette[1][0] = block->palette[1][1] = block->palette[1][2] = 255;
  }
  auto image = std::make_unique<tagRX_IMAGE_OBJECT>();
  image->block.reset(block);
  // The two values can add their bits but not clear bits set in the flag word.
  image->flags = flags | (bit1 ? RX_FLAG_BIT1 : 0u) | (bit2 ? RX_FLAG_BIT2 : 0u);
  return image;
}

// Lines get the least length for the type, so they may be shorter than those of a padded source;
// step through source and result by their own line lengths.
RxImage RX_BuildLike(const tagRX_IMAGE_OBJECT& like, uint32_t pixels, uint32_t lines) {
  const uint64_t bpl = RX_MinBytesPerLine(like.type(), pixels);
  if (bpl == 0 || bpl > UINT32_MAX) {
    RX_Fail(RX_ERR_MEMORY, "image width " + std::to_string(pixels) + " is out of range");
    return nullptr;
  }
  return RX_Build(0, like.type(), like.block->palette, pixels, uint32_t(bpl), lines, like.block->xDpi,
                  like.block->yDpi, 0, 0, like.flags, 0);
}

RxImage RX_Copy(const tagRX_IMAGE_OBJECT& image, const tagRECT* rect, long, void*, unsigned long) {
  int64_t left = 0, top = 0, right = image.width(), bottom = image.height();
  if (rect) {
    if (rect->right <= rect->left || rect->bottom <= rect->top) {
      RX_Fail(RX_ERR_PARAM, "rectangle is empty or inverted");
      return nullptr;
    }
    left = std::max<int64_t>(rect->left, 0);
    top = std::max<int64_t>(rect->top, 0);
    right = std::min<int64_t>(rect->right, image.width());
    bottom = std::min<int64_t>(rect->bottom, image.height());
    if (right <= left || bottom <= top) {
      RX_Fail(RX_ERR_PARAM, "rectangle lies off the image");
      return nullptr;
    }
  }
  const uint32_t w = uint32_t(right - left), h = uint32_t(bottom - top);
  RxImage out = RX_BuildLike(image, w, h);
  if (!out) return nullptr;
  if (image.type() == RX_TYPE_LINEART) {
    for (uint32_t y = 0; y < h; ++y) {
      const uint8_t* src = image.row(uint32_t(top) + y);
      uint8_t* dst = out->row(y);
      if ((left & 7) == 0) {
        std::memcpy(dst, src + left / 8, out->bpl());
        // Clears the bits past the last pixel: for w = 10 the mask is 0xC0, which keeps the two
        // pixels of the second byte.
        if (w & 7) dst[w / 8] &= uint8_t(0xFF00u >> (w & 7));
      } else {
        // A start inside a byte shifts the bits, so they are moved singly; the spare bits stay 0
        // from the build.
        for (uint32_t x = 0; x < w; ++x) RX_SetLineArtBit(dst, x, RX_LineArtBit(src, uint32_t(left) + x));
      }
    }
  } else {
    const uint32_t bpp = RX_BytesPerPixel(image.type());
    for (uint32_t y = 0; y < h; ++y)
      std::memcpy(out->row(y), image.row(uint32_t(top) + y) + size_t(left) * bpp, size_t(w) * bpp);
  }
  return out;
}

void RX_Close(RxImage&& image) { image.reset(); }
