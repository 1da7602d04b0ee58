// Page images and the core services of the imaging layer: the image block,
// its palette and flags, build, copy and release, status codes and limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Image types.
enum : uint32_t {
  RX_TYPE_LINEART = 0,  // 1 bit, most significant bit first, 0 black, 1 white
  RX_TYPE_GRAY8 = 3,
  RX_TYPE_COLOR24 = 6,  // blue, green, red
  RX_TYPE_GRAY16 = 7,   // native-endian 16-bit samples
  RX_TYPE_COLOR48 = 8,  // blue, green, red, 16 bits each
};

// Flag word bits. Bit 1 marks a scan image; bit 3 allows an operation to
// work on its input in place (ours never do: kept inputs are const).
enum : uint32_t {
  RX_FLAG_BIT0 = 1u << 0,
  RX_FLAG_BIT1 = 1u << 1,
  RX_FLAG_BIT2 = 1u << 2,
  RX_FLAG_BIT3 = 1u << 3,
};

// Status codes; 0 is success.
enum : int {
  RX_OK = 0,
  RX_ERR_PARAM = -1,        // bad argument
  RX_ERR_MEMORY = -2,       // size refused or allocation failed
  RX_ERR_IO = -3,           // file could not be opened, read or written
  RX_ERR_FORMAT = -4,       // corrupt, truncated or unsupported file
  RX_ERR_STOPPED = -5,      // a callback stopped the operation
  RX_ERR_UNSUPPORTED = -6,  // image type not handled by the operation
  RX_ERR_PARTIAL = -7       // pages left out of a document; the others are written
};

// Largest image accepted: a side and the pixel bytes.
inline constexpr uint32_t kRxMaxSide = 131072;
inline constexpr uint64_t kRxMaxBytes = uint64_t(1) << 30;
inline constexpr size_t kRxRowsOffset = 1088;

struct tagRX_IMAGE_BLOCK {
  uint32_t type;
  uint32_t pixels;        // pixels per line
  uint32_t bytesPerLine;
  uint32_t lines;
  uint32_t xDpi;
  uint32_t yDpi;
  uint8_t reserved[40];
  uint8_t palette[256][4];  // blue, green, red, 0

  uint8_t* row(uint32_t y) { return reinterpret_cast<uint8_t*>(this) + kRxRowsOffset + size_t(y) * bytesPerLine; }
  const uint8_t* row(uint32_t y) const {
    return reinterpret_cast<const uint8_t*>(this) + kRxRowsOffset + size_t(y) * bytesPerLine;
  }
  uint8_t* data() { return row(0); }
  const uint8_t* data() const { return row(0); }
  size_t dataSize() const { return size_t(bytesPerLine) * lines; }
};
static_assert(sizeof(tagRX_IMAGE_BLOCK) == kRxRowsOffset);
static_assert(offsetof(tagRX_IMAGE_BLOCK, palette) == 64);

struct RxBlockDeleter {
  void operator()(tagRX_IMAGE_BLOCK* block) const;
};

// One page image. Owned through RxImage and released exactly once when that
// goes away; operations take kept images by const reference and consumed ones
// as RxImage&&.
struct tagRX_IMAGE_OBJECT {
  std::unique_ptr<tagRX_IMAGE_BLOCK, RxBlockDeleter> block;
  uint32_t flags = 0;

  uint32_t type() const { return block->type; }
  uint32_t width() const { return block->pixels; }
  uint32_t height() const { return block->lines; }
  uint32_t bpl() const { return block->bytesPerLine; }
  uint8_t* row(uint32_t y) { return block->row(y); }
  const uint8_t* row(uint32_t y) const { return block->row(y); }
};
using RxImage = std::unique_ptr<tagRX_IMAGE_OBJECT>;

struct tagRECT {
  int32_t left;
  int32_t top;
  int32_t right;   // exclusive
  int32_t bottom;  // exclusive
};

// The last error of this thread, for logs and alerts.
const std::string& RX_LastError();
int RX_Fail(int status, std::string message);

// Bytes per pixel (0 for line art), samples per pixel, bits per sample.
uint32_t RX_BytesPerPixel(uint32_t type);
uint32_t RX_Channels(uint32_t type);
uint32_t RX_BitsPerSample(uint32_t type);
bool RX_ValidType(uint32_t type);
// Least bytes per line of a type; 0 when the width is out of range.
uint64_t RX_MinBytesPerLine(uint32_t type, uint64_t pixels);

// A new image with zeroed rows, or null (RX_LastError says why). The two 0/1
// values set flag bits 1 and 2 beside the flag word. A null palette gives gray
// and line-art images their own ramp and {black, white}.
RxImage RX_Build(int zero, uint32_t type, const uint8_t (*palette)[4], uint32_t pixels, uint32_t bytesPerLine,
                 uint32_t lines, uint32_t xDpi, uint32_t yDpi, int bit1, int bit2, uint32_t flags, int reserved);
// A new image shaped like another (type, size, palette, resolution, flags).
RxImage RX_BuildLike(const tagRX_IMAGE_OBJECT& like, uint32_t pixels, uint32_t lines);

// Copy of the rectangle (clamped to the image) or of the whole image for null.
// An empty or inverted rectangle, or one wholly off the image, gives null.
RxImage RX_Copy(const tagRX_IMAGE_OBJECT& image, const tagRECT* rect, long key = 0, void* status = nullptr,
                unsigned long user = 0);
void RX_Close(RxImage&& image);

// Sample access helpers for 8- and 16-bit types.
inline bool RX_LineArtBit(const uint8_t* row, uint32_t x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }
inline void RX_SetLineArtBit(uint8_t* row, uint32_t x, bool white) {
  const uint8_t mask = uint8_t(0x80u >> (x & 7));
  if (white)
    row[x >> 3] |= mask;
  else
    row[x >> 3] &= uint8_t(~mask);
}
