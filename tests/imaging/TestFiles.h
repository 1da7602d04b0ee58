// A temporary folder, whole-file reads and writes, and page images with
// content for the file tests of the imaging layer.
#pragma once

#include "Imaging/Image.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testfiles {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty vector, the same as an empty file.
inline std::vector<uint8_t> slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
// Replaces whatever the file held; the stream's destructor flushes and closes it, so the bytes can
// be read back on return.
inline void spit(const fs::path& p, const std::vector<uint8_t>& d) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size()));
}

// Bytes that change from pixel to pixel, for the lossless formats.
inline RxImage pattern(uint32_t type, uint32_t w, uint32_t h, uint32_t dpi, unsigned seed = 0) {
  RxImage img = RX_Build(0, type, nullptr, w, uint32_t(RX_MinBytesPerLine(type, w)), h, dpi, dpi, 0, 0, 0, 0);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t i = 0; i < img->bpl(); ++i) img->row(y)[i] = uint8_t((y * 7 + i * 3 + seed) & 0xFF);
  // Clears the bits after the last pixel, which sit low in the row's last byte: for w = 53, 53 & 7
  // is 5 and 0xFF00 >> 5 ends in 0xF8, keeping five bits. A width divisible by 8 must skip this,
  // as the mask would be 0.
  if (type == RX_TYPE_LINEART && (w & 7))
    for (uint32_t y = 0; y < h; ++y) img->row(y)[img->bpl() - 1] &= uint8_t(0xFF00u >> (w & 7));
  return img;
}

// Smooth content for the lossy formats.
inline RxImage smooth(uint32_t type, uint32_t w, uint32_t h, uint32_t dpi, unsigned shade) {
  RxImage img = RX_Build(0, type, nullptr, w, uint32_t(RX_MinBytesPerLine(type, w)), h, dpi, dpi, 0, 0, 0, 0);
  const uint32_t bpp = RX_BytesPerPixel(type);
  // Neighbouring pixels differ by 1 and channels by 40, wrapping past 255 to 0.
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t c = 0; c < bpp; ++c) img->row(y)[x * bpp + c] = uint8_t((shade + x + y + c * 40) & 0xFF);
  return img;
}

// A failed ASSERT returns from this helper only, so the calling test runs on.
inline void expectSamePixels(const tagRX_IMAGE_OBJECT& a, const tagRX_IMAGE_OBJECT& b) {
  ASSERT_EQ(a.type(), b.type());
  ASSERT_EQ(a.width(), b.width());
  ASSERT_EQ(a.height(), b.height());
  for (uint32_t y = 0; y < a.height(); ++y) ASSERT_EQ(std::memcmp(a.row(y), b.row(y), a.bpl()), 0) << "row " << y;
}

// A fresh folder for each test, removed afterwards.
class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template must be a writable string, and dir is
    // taken from it afterwards.
    std::string tmpl = (fs::temp_directory_path() / "imaging-files-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string path(const std::string& name) const { return (dir / name).string(); }
  // Counts direct children only; an equal count before and after a failed write shows that no
  // temporary file stayed behind.
  size_t entries() const { return size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator())); }
  fs::path dir;
};

}  // namespace testfiles
