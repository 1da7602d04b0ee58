// ImageApi: the image operations as the application sends them.
#include "ImageApi.h"
#include "TestPages.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

// Drives the image operations of ImageApi on small synthetic pages and compares sizes, flags and
// single pixels with values worked out by hand. Operations that take a page by move hand one back,
// so the tests note the raw pointer first and compare it afterwards: the same address means the
// page was kept, a different one that a new page was made. Operations that take a reference leave
// their input with the caller. The file chooser is static state shared by every ImageApi, so a
// test that sets it puts it back to null.
RxImage page(uint32_t type, uint32_t w = 16, uint32_t h = 8, uint8_t v = 100) {
  RxImage img = RX_Build(0, type, nullptr, w, uint32_t(RX_MinBytesPerLine(type, w)), h, 300, 300, 0, 0, 0, 0);
  // One fill from the first row covers the whole page, because the rows lie one after another
  // without gaps. The value is a byte, so it is a grey level only for 8-bit samples.
  std::memset(img->row(0), v, img->block->dataSize());
  return img;
}

TEST(BuildFormatScan, SizesFromTheAreaInThreeHundredthsAndTheMode) {
  // Pixels are area x dpi / 300: 2550 at 150 dpi gives 1275, and 3 bytes each make 3825 per row.
  // Line art packs eight pixels to a byte, rounded up: 2550 / 8 = 318.75, so 319.
  struct Case { int mode; double w, h; unsigned dpi; uint32_t type, pixels, lines, bpl; } cases[] = {
      {0, 2550, 3510, 300, RX_TYPE_LINEART, 2550, 3510, 319},
      {2, 2550, 3510, 150, RX_TYPE_COLOR24, 1275, 1755, 3825},
      {1, 2550, 3510, 100, RX_TYPE_GRAY8, 850, 1170, 850},
      {0, 1, 1, 300, RX_TYPE_LINEART, 1, 1, 1},
  };
  ImageApi api;
  for (const Case& c : cases) {
    RxImage img = api.BuildFormatScan(0, c.mode, c.w, c.h, c.dpi);
    ASSERT_TRUE(img) << RX_LastError();
    EXPECT_EQ(img->type(), c.type);
    EXPECT_EQ(img->width(), c.pixels);
    EXPECT_EQ(img->height(), c.lines);
    EXPECT_EQ(img->bpl(), c.bpl);
    EXPECT_EQ(img->block->xDpi, c.dpi);
    // Masked, so that other flag bits may be set without failing the case.
    EXPECT_EQ(img->flags & RX_FLAG_BIT1, RX_FLAG_BIT1);
  }
}

TEST(BuildFormatScan, NegativeHugeAndEmptyAreasAreRefused) {
  ImageApi api;
  // NAN needs its own case because comparisons with it are false, so a plain "too small" or "too
  // large" check lets it through. The last case is 1 x 149 / 300, about 0.497 of a pixel, which
  // leaves no whole pixel.
  struct Case { int mode; double w, h; unsigned dpi; } cases[] = {
      {2, -2550, 3510, 300}, {2, 2550, -1, 300},  {2, 1e12, 3510, 300}, {2, 2550, 3510, 4000000000u},
      {0, 0, 3510, 300},     {2, 2550, 3510, 0}, {3, 2550, 3510, 300},  {2, NAN, 100, 300},
      {2, 131073.0 * 300, 10, 1},  // one past the widest image
      {1, 1, 1, 149},              // 0.997 pixels truncate to none
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(api.BuildFormatScan(0, c.mode, c.w, c.h, c.dpi)) << c.w << " x " << c.h << " @" << c.dpi;
    EXPECT_FALSE(RX_LastError().empty());
  }
  // Exactly at the widest image it is built.
  RxImage widest = api.BuildFormatScan(0, 0, 131072.0 * 300, 300, 1);
  // 131072 x 300 at 1 dpi is 131072 pixels and a height of 300 is one line; as line art the row
  // takes only 16384 bytes.
  ASSERT_TRUE(widest);
  EXPECT_EQ(widest->width(), 131072u);
}

TEST(OnGamma, OneReturnsTheSameImageAndOtherValuesMakeANewOne) {
  ImageApi api;
  RxImage img = page(RX_TYPE_GRAY8);
  // Kept only for comparing addresses; it must not be dereferenced once the page has been moved
  // into the call.
  tagRX_IMAGE_OBJECT* before = img.get();
  img = api.OnGamma(std::move(img), 1.0);
  EXPECT_EQ(img.get(), before);
  img = api.OnGamma(std::move(img), 1.5);
  ASSERT_TRUE(img);
  EXPECT_NE(img->row(0)[0], 100);
  EXPECT_GT(img->row(0)[0], 100);  // 1/1.5 brightens the midtones
}

TEST(OnGamma, AColourImageGetsTheMasterGammaOnEveryChannel) {
  ImageApi api;
  RxImage img = api.OnGamma(page(RX_TYPE_COLOR24), 2.0);
  EXPECT_EQ(img->row(0)[0], img->row(0)[1]);
  EXPECT_EQ(img->row(0)[1], img->row(0)[2]);
  // 255 x sqrt(100 / 255) is about 159.7, so 159 and 160 both pass whichever way the table rounds.
  EXPECT_NEAR(img->row(0)[0], 255 * std::sqrt(100 / 255.0), 1);
}

TEST(OnGamma, AGammaOfZeroKeepsThePage) {
  ImageApi api;
  RxImage img = page(RX_TYPE_GRAY8);
  tagRX_IMAGE_OBJECT* before = img.get();
  img = api.OnGamma(std::move(img), 0.0);
  EXPECT_EQ(img.get(), before);
  // The returned page alone looks like success, so the error text is what tells the caller that
  // the gamma was refused.
  EXPECT_FALSE(RX_LastError().empty());
}

// Saturation 0 (with hue and lightness 0) changes nothing: the preview skips
// the conversion to HSL and back, as the scan does. In a child, with the
// page's rows read-only, the very image comes back with its pixels as they
// were; saturation 10 converts, and its first write into the rows ends the
// child.
TEST(OnHsl, SaturationZeroSkipsTheConversion) {
  for (const int saturation : {0, 10}) {
    // A write to a read-only page kills the process, so each saturation gets a child of its own
    // and the test program lives on to judge the exit code.
    const int code = testsupport::RunInChild([saturation] {
      ImageApi api;
      // 1800 x 400 is 720000 bytes, enough to hold many whole memory pages.
      RxImage img = RX_Build(0, RX_TYPE_COLOR24, nullptr, 600, 1800, 400, 300, 300, 0, 0, 0, 0);
      if (!img) return 3;
      // Neighbouring bytes and successive rows differ, so a changed or shifted pixel shows in the
      // comparison.
      for (size_t i = 0; i < img->block->dataSize(); ++i) img->row(0)[i] = uint8_t(i * 7 + i / 1800);
      const std::vector<uint8_t> before(img->row(0), img->row(0) + img->block->dataSize());
      const size_t pageSize = size_t(sysconf(_SC_PAGESIZE));
      // mprotect works on whole memory pages. The start is rounded up and the end down, so the
      // image header, the palette and foreign heap data sharing the edge pages stay writable. With
      // 4096-byte pages, fewer than 4096 bytes at either end go unprotected.
      const uintptr_t first = (reinterpret_cast<uintptr_t>(img->row(0)) + pageSize - 1) / pageSize * pageSize;
      const uintptr_t end = (reinterpret_cast<uintptr_t>(img->row(0)) + before.size()) / pageSize * pageSize;
      if (end <= first || mprotect(reinterpret_cast<void*>(first), end - first, PROT_READ) != 0) return 3;
      const tagRX_IMAGE_OBJECT* given = img.get();
      img = api.OnHsl(std::move(img), 0, saturation, 0);
      // Write access has to return before the image is destroyed, since its memory goes back to an
      // allocator that may write into it.
      mprotect(reinterpret_cast<void*>(first), end - first, PROT_READ | PROT_WRITE);
      // Checked before the pixels: a new image with equal pixels would still mean that the
      // conversion had run.
      if (img.get() != given) return 2;
      return std::memcmp(img->row(0), before.data(), before.size()) == 0 ? 0 : 1;
    });
    if (saturation == 0)
      EXPECT_EQ(code, 0) << "1: pixels changed, 2: another image, 3: no test, -1: the rows were written";
    else
      EXPECT_NE(code, 0) << "saturation " << saturation << " left the rows unwritten";
  }
}

TEST(OnBrightness, ZeroAndZeroReturnTheSameImage) {
  ImageApi api;
  RxImage img = page(RX_TYPE_GRAY8);
  tagRX_IMAGE_OBJECT* before = img.get();
  img = api.OnBrightness(std::move(img), 0, 0);
  EXPECT_EQ(img.get(), before);
}

TEST(OnBrightness, ContrastAloneAndBothTogether) {
  ImageApi api;
  RxImage img = page(RX_TYPE_GRAY8, 4, 1, 200);
  img = api.OnBrightness(std::move(img), 0, 20);
  EXPECT_GT(img->row(0)[0], 200);  // contrast stretches away from the middle
  // Both pages start at 160, above the middle, so the contrast step has to move the level that
  // brightness alone produces; equal results would mean that contrast was dropped.
  RxImage both = api.OnBrightness(page(RX_TYPE_GRAY8, 4, 1, 160), 20, 20);
  RxImage brightOnly = api.OnBrightness(page(RX_TYPE_GRAY8, 4, 1, 160), 20, 0);
  EXPECT_NE(both->row(0)[0], brightOnly->row(0)[0]);
}

TEST(OnBrightness, SixteenBitGrayGetsAFullMap) {
  ImageApi api;
  RxImage img = RX_Build(0, RX_TYPE_GRAY16, nullptr, 2, 4, 1, 300, 300, 0, 0, 0, 0);
  const uint16_t v[2] = {1000, 40000};
  // Rows are byte pointers, so 16-bit samples go in and out through memcpy rather than a cast.
  std::memcpy(img->row(0), v, 4);
  img = api.OnBrightness(std::move(img), 10, 0);
  uint16_t out[2];
  std::memcpy(out, img->row(0), 4);
  EXPECT_GT(out[0], 1000);
  EXPECT_GT(out[1], 40000);
  // A level widened from 8 bits as v x 256 + 255 would have 0xFF as its low byte.
  EXPECT_NE(out[0] & 0xFF, 0xFF);  // not an 8-bit map stretched
}

TEST(OnBrightness, AMapThatCannotBeMadeKeepsThePage) {
  ImageApi api;
  RxImage img = page(RX_TYPE_GRAY8);
  tagRX_IMAGE_OBJECT* before = img.get();
  img = api.OnBrightness(std::move(img), 500, 0);  // outside -100 to 100
  ASSERT_TRUE(img);
  EXPECT_EQ(img.get(), before);
  EXPECT_EQ(img->row(0)[0], 100);
  // Here the brightness is valid and only the contrast is out of range; the same page coming back
  // shows that the valid half was not applied on its own into a new image.
  img = api.OnBrightness(std::move(img), 10, -300);
  EXPECT_EQ(img.get(), before);
}

TEST(OnHistogram, FullRangeLeavesAGrayPageAsItIs) {
  ImageApi api;
  RxImage img = page(RX_TYPE_GRAY8);
  RxImage out = api.OnHistogram(*img, 255, 0);
  ASSERT_TRUE(out);
  EXPECT_NE(out.get(), img.get());  // kept input: the result is the caller's own
  EXPECT_EQ(std::memcmp(out->row(0), img->row(0), img->block->dataSize()), 0);
  RxImage stretched = api.OnHistogram(*img, 200, 0);
  // 100 x 255 / 200 = 127.5, rounded up to 128.
  EXPECT_EQ(stretched->row(0)[0], 128);
}

TEST(Conversions, ThresholdGrayAndColour) {
  ImageApi api;
  // Level and threshold are both 100: a pixel equal to the threshold turns white, so the first
  // eight pixels give 0xFF.
  RxImage bw = api.OnConvertBwThreshold(page(RX_TYPE_GRAY8, 16, 2, 100), 100);
  ASSERT_EQ(bw->type(), RX_TYPE_LINEART);
  EXPECT_EQ(bw->row(0)[0], 0xFF);
  RxImage black = api.OnConvertBwThreshold(page(RX_TYPE_GRAY8, 16, 2, 100), 0x10000 + 101);  // cut to 16 bits: 101
  EXPECT_EQ(black->row(0)[0], 0x00);
  RxImage g = api.OnConvertGray8(page(RX_TYPE_COLOR24));
  EXPECT_EQ(g->type(), RX_TYPE_GRAY8);
  RxImage kept = page(RX_TYPE_GRAY8);
  RxImage c = api.OnConvertColor24(*kept);
  EXPECT_EQ(c->type(), RX_TYPE_COLOR24);
  // Byte 2 of a pixel is red, in BGR order; the grey level is copied to it unchanged.
  EXPECT_EQ(c->row(0)[2], 100);
}

TEST(Rotation, OnRotateTurnsOnWhite) {
  ImageApi api;
  RxImage img = api.OnRotate(page(RX_TYPE_GRAY8, 20, 20, 0), 45);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->row(0)[0], 255);
  // A quarter turn moves corners onto corners, so the white one checked here was another corner of
  // the 45 degree result.
  img = api.OnRotate(std::move(img), 90);
  EXPECT_EQ(img->row(0)[0], 255);
}

TEST(Resample, OnReSizeByResolutionAndBadDpi) {
  ImageApi api;
  // The page is built at 300 dpi, so 100 dpi divides both sides by three.
  RxImage img = api.OnReSizeByResolution(page(RX_TYPE_COLOR24, 300, 30), 100);
  EXPECT_EQ(img->width(), 100u);
  EXPECT_EQ(img->height(), 10u);
  tagRX_IMAGE_OBJECT* before = img.get();
  img = api.OnReSizeByResolution(std::move(img), -5);
  EXPECT_EQ(img.get(), before);
}

TEST(FillEdge, FillsTheBorderInPixels) {
  ImageApi api;
  // As the checks below show, the last four values act as left 2, top 1, right 0 and bottom 3. On
  // ten rows a bottom of 3 whitens rows 7 to 9 and leaves row 6 black; a border of 0 leaves column
  // 9 alone.
  tagRX_EDGE edge{0, 2, 1, 0, 3};
  tagRX_COLOR colour{};
  colour.byte = {255, 255, 255};
  RxImage img = api.OnFillEdge(page(RX_TYPE_GRAY8, 10, 10, 0), edge, colour);
  EXPECT_EQ(img->row(5)[1], 255);
  EXPECT_EQ(img->row(5)[2], 0);
  EXPECT_EQ(img->row(0)[5], 255);
  EXPECT_EQ(img->row(6)[5], 0);
  EXPECT_EQ(img->row(7)[5], 255);
  EXPECT_EQ(img->row(5)[9], 0);
}

TEST(Misc, FlipInvertEqualizeAutoDensity) {
  ImageApi api;
  RxImage img = page(RX_TYPE_GRAY8, 4, 1, 0);
  const uint8_t v[4] = {10, 20, 30, 40};
  std::memcpy(img->row(0), v, 4);
  // The temporary image lives until the end of the full statement, so its row can be read here
  // without being stored.
  EXPECT_EQ(api.OnFlip(*img, 0)->row(0)[0], 40);
  EXPECT_EQ(api.OnInver(*img)->row(0)[0], 245);
  EXPECT_EQ(api.OnEqualize(*img)->row(0)[3], 255);
  // This call takes its page by value, hence the copy. The range 10 to 40 is stretched to 0 to
  // 255.
  RxImage dense = api.OnAutoDensity(RX_Copy(*img, nullptr), 0, 0);
  EXPECT_EQ(dense->row(0)[0], 0);
  EXPECT_EQ(dense->row(0)[3], 255);
}

TEST(LoadImage, TheChooserNamesTheFile) {
  ImageApi api;
  ImageApi::SetFileChooser([] { return std::string(); });
  EXPECT_FALSE(api.LoadImage());
  ImageApi::SetFileChooser([] { return std::string("/nonexistent/file.bmp"); });
  EXPECT_FALSE(api.LoadImage());
  ImageApi::SetFileChooser(nullptr);
}

}  // namespace

namespace {

// 16-bit levels run on the 16-bit scale; channels are not clipped at 255.
TEST(OnHistogram, SixteenBitImagesUseTheirOwnFullScale) {
  ImageApi api;
  // A highlight of 65535 is the identity. With 32767, 40000 would become about 80002 and is held
  // at 65535.
  struct Case { uint32_t type; int highlight; uint16_t in[2], out[2]; } cases[] = {
      {RX_TYPE_GRAY16, 65535, {1000, 40000}, {1000, 40000}},
      {RX_TYPE_COLOR48, 65535, {1000, 40000}, {1000, 40000}},
      {RX_TYPE_GRAY16, 32767, {1000, 40000}, {2000, 65535}},   // 1000 x 65535 / 32767 = 2000.06
      {RX_TYPE_COLOR48, 32767, {1000, 40000}, {2000, 65535}},
  };
  for (const Case& c : cases) {
    const uint32_t ch = RX_Channels(c.type);
    RxImage img = RX_Build(0, c.type, nullptr, 2, 4 * ch, 1, 300, 300, 0, 0, 0, 0);
    uint16_t px[6];
    // i / ch gives the pixel: with three channels, samples 0 to 2 take the first value and 3 to 5
    // the second. The buffer's six entries are two pixels of three channels.
    for (uint32_t i = 0; i < 2 * ch; ++i) px[i] = c.in[i / ch];
    std::memcpy(img->row(0), px, 4 * ch);
    RxImage out = api.OnHistogram(*img, c.highlight, 0);
    ASSERT_TRUE(out) << RX_LastError();
    std::memcpy(px, out->row(0), 4 * ch);
    for (uint32_t i = 0; i < 2 * ch; ++i) EXPECT_EQ(px[i], c.out[i / ch]) << c.type << " at " << c.highlight;
  }
}

}  // namespace

namespace {

TEST(LoadImage, AChosenFileIsReadWithFlagBitsZeroToTwo) {
  ImageApi api;
  // The process id keeps test programs running at the same time from sharing the file.
  const std::string file = ::testing::TempDir() + "load-image-" + std::to_string(getpid()) + ".bmp";
  RxImage img = page(RX_TYPE_GRAY8, 6, 3, 77);
  ASSERT_EQ(api.SaveImage(*img, 0, file.c_str(), -1), RX_OK);
  ImageApi::SetFileChooser([&] { return file; });
  RxImage loaded = api.LoadImage();
  // The chooser holds a reference to the local file name, so it must be cleared before this test
  // returns. Clearing it and deleting the file come before the ASSERT, which leaves the function
  // when it fails.
  ImageApi::SetFileChooser(nullptr);
  std::remove(file.c_str());
  ASSERT_TRUE(loaded) << RX_LastError();
  EXPECT_EQ(loaded->type(), RX_TYPE_GRAY8);
  EXPECT_EQ(loaded->width(), 6u);
  EXPECT_EQ(loaded->row(2)[5], 77);
  EXPECT_EQ(loaded->flags, RX_FLAG_BIT0 | RX_FLAG_BIT1 | RX_FLAG_BIT2);
}

}  // namespace
