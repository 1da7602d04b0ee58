// Pixel operations of the imaging layer. Every operation keeps its input and
// returns a new image, or null with RX_LastError() saying why.
#pragma once

#include "Imaging/Image.h"

#include <memory>
#include <vector>

struct tagRX_GAMMA {
  double channel[3];  // red, green, blue
  double master;
};

// {highlight, midtone, shadow}; midtone 50 is linear.
struct tagRX_LEVELS {
  int32_t channel[3][3];
  int32_t master[3];
};

struct tagRX_MAP_PARAM {
  int32_t channel[3];
  int32_t master;
};

// A tone map: one table, or three (red, green, blue) when per channel.
struct tagRX_MAP {
  uint8_t perChannel = 0;
  uint32_t entries = 0;
  uint32_t reserved = 0;
  std::unique_ptr<uint16_t[]> table;
};
void me_FreeMemory(tagRX_MAP& map);

struct tagRX_CONVERT_METHOD {
  uint32_t method;  // 3: threshold
  uint32_t value;
};
struct tagRX_CONVERT_OPTIONS {
  uint32_t flags;
  const tagRX_CONVERT_METHOD* method;
};

struct tagRX_FILTER {
  uint32_t size;  // 0: 3 x 3, 1: 5 x 5 (a 3 x 3 kernel uses the top-left corner)
  uint32_t second;
  int32_t kernel[5][5];
};

// Edge widths to fill; unit 0 pixels, 1 millimetres.
struct tagRX_EDGE {
  int32_t unit;
  double left, top, right, bottom;
};

struct tagRX_COLOR_BYTE {
  uint8_t red, green, blue;
};
struct tagRX_COLOR_WORD {
  uint16_t red, green, blue;
};
union tagRX_COLOR {
  tagRX_COLOR_BYTE byte;
  tagRX_COLOR_WORD word;
};

// Turns the image counterclockwise by the angle; the new corners take the
// background (three 16-bit channels, red, green, blue). Multiples of 90 are exact.
RxImage RX_Rotate(const tagRX_IMAGE_OBJECT& image, double degrees, const tagRX_COLOR_WORD& background, long key = 0,
                  void* status = nullptr, unsigned long user = 0);
RxImage RX_Resize_by_Resolution(const tagRX_IMAGE_OBJECT& image, uint32_t xDpi, uint32_t yDpi, long key = 0,
                                void* status = nullptr, unsigned long user = 0);
RxImage RX_ResizePixels(const tagRX_IMAGE_OBJECT& image, uint32_t pixels, uint32_t lines);
RxImage RX_ApplyGamma(const tagRX_IMAGE_OBJECT& image, const tagRX_GAMMA& gamma, long key = 0, void* status = nullptr,
                      unsigned long user = 0);
// Hue in degrees, saturation and lightness -100 to 100.
int RX_ApplyHSL(const tagRX_IMAGE_OBJECT* image, RxImage* result, int hue, int saturation, int lightness,
                long key = 0, void* status = nullptr, unsigned long user = 0);
// Brightness and contrast -100 to 100; map.perChannel and map.entries say the shape.
int RX_Brightness2Map(const tagRX_MAP_PARAM& param, tagRX_MAP& map);
int RX_Contrast2Map(const tagRX_MAP_PARAM& param, tagRX_MAP& map);
// first = second after first.
int RX_MergeMap(const tagRX_MAP& second, tagRX_MAP& first);
RxImage RX_ApplyMap(const tagRX_IMAGE_OBJECT& image, const tagRX_MAP& map, long key = 0, void* status = nullptr,
                    unsigned long user = 0);
// Gamma, a tone map, and hue, saturation and lightness on the image itself
// (its flag bit 3 says a caller allows it): 0, or a status with the image
// as it was.
int RX_ApplyGammaInPlace(tagRX_IMAGE_OBJECT& image, const tagRX_GAMMA& gamma);
int RX_ApplyMapInPlace(tagRX_IMAGE_OBJECT& image, const tagRX_MAP& map);
int RX_ApplyHSLInPlace(tagRX_IMAGE_OBJECT& image, int hue, int saturation, int lightness);
RxImage RX_ApplyHistogram(const tagRX_IMAGE_OBJECT& image, const tagRX_LEVELS& levels, long key = 0,
                          void* status = nullptr, unsigned long user = 0);
// Levels that clip the given tenths of a percent of the pixels at each end.
int RX_AutoDensity(const tagRX_IMAGE_OBJECT& image, int highlight, int shadow, tagRX_LEVELS& levels);
RxImage RX_Convert(const tagRX_IMAGE_OBJECT& image, uint32_t targetType, const tagRX_CONVERT_OPTIONS* options,
                   long key = 0, void* status = nullptr, unsigned long user = 0);
RxImage RX_ApplyFilter(const tagRX_IMAGE_OBJECT& image, const tagRX_FILTER& filter, long key = 0,
                       void* status = nullptr, unsigned long user = 0);
// Flip type 0 left-right, 1 top-bottom, 2 both.
RxImage RX_Flip(const tagRX_IMAGE_OBJECT& image, int flipType, uint32_t flags, long key = 0, void* status = nullptr,
                unsigned long user = 0);
RxImage RX_Invert(const tagRX_IMAGE_OBJECT& image, long key = 0, void* status = nullptr, unsigned long user = 0);
RxImage RX_Equalize(const tagRX_IMAGE_OBJECT& image, long key = 0, void* status = nullptr, unsigned long user = 0);
RxImage RX_FillEdge(const tagRX_IMAGE_OBJECT& image, const tagRX_EDGE* edge, const tagRX_COLOR* color, long key = 0,
                    void* status = nullptr, unsigned long user = 0);

// Helpers shared with the chunked runs.
// One filtered row from the n rows around it (n = 3 or 5, clamped at the edges).
void RX_FilterRow(const tagRX_FILTER& filter, uint32_t type, uint32_t pixels, const uint8_t* const* rows,
                  uint8_t* out);
bool RX_FilterSupports(uint32_t type);

// Separable resampler: area average when shrinking, linear when enlarging.
class RxResampler {
 public:
  RxResampler(uint32_t type, uint32_t srcPixels, uint32_t srcLines, uint32_t dstPixels, uint32_t dstLines);
  // Source rows [first, first + count) that output row y needs.
  uint32_t firstSource(uint32_t y) const { return contribY_[y].first; }
  uint32_t lastSource(uint32_t y) const { return contribY_[y].first + contribY_[y].count - 1; }
  // rowAt(k) gives source row k.
  template <class RowAt>
  void outputRow(uint32_t y, RowAt rowAt, uint8_t* out);
  void releaseBelow(uint32_t sourceRow);

 private:
  struct Contrib {
    uint32_t first, count, offset;
  };
  static void build(uint32_t src, uint32_t dst, std::vector<Contrib>& c, std::vector<float>& w);
  const std::vector<float>& horizontal(uint32_t k, const uint8_t* src);
  void writeRow(const std::vector<float>& acc, uint8_t* out) const;

  uint32_t type_, dstPixels_, channels_;
  std::vector<Contrib> contribX_, contribY_;
  std::vector<uint32_t> firstX_, countX_, offsetX_;
  std::vector<float> weightX_, weightY_;
  std::vector<std::vector<float>> cache_;
  std::vector<float> acc_;
};

template <class RowAt>
void RxResampler::outputRow(uint32_t y, RowAt rowAt, uint8_t* out) {
  const Contrib& c = contribY_[y];
  acc_.assign(size_t(dstPixels_) * channels_, 0.0f);
  float* acc = acc_.data();
  const size_t n = acc_.size();
  for (uint32_t i = 0; i < c.count; ++i) {
    const float* h = horizontal(c.first + i, rowAt(c.first + i)).data();
    const float w = weightY_[c.offset + i];
    for (size_t k = 0; k < n; ++k) acc[k] += w * h[k];
  }
  writeRow(acc_, out);
}
