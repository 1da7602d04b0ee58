// Chunked runs and the blank-page test.
#include "ImageApi.h"
#include "TestPages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <lcms2.h>
#include <unistd.h>

namespace {

// Compares the operations that ImageApi runs in pieces with the functions that treat the whole
// image at once, and checks the blank-page decision, which rests on how many bytes a page takes as
// JPEG. The pages come from a fixed formula, so they look random but are the same on each run and
// byte comparisons hold. The resize probe and the colour profile path are static state: a test
// sets them before its run and clears them afterwards, or later tests would run with them.
RxImage noise(uint32_t type, uint32_t w, uint32_t h, unsigned seed) {
  RxImage img = RX_Build(0, type, nullptr, w, uint32_t(RX_MinBytesPerLine(type, w)), h, 300, 300, 0, 0, 0, 0);
  for (size_t i = 0; i < img->block->dataSize(); ++i) img->row(0)[i] = uint8_t((i * 2654435761u + seed) >> 13);
  return img;
}

TEST(BlankPage, LimitsByTypeAndSensitivity) {
  // The limit is a share of bytes per line x lines. A grey page of 1000000 bytes has 6.3% at
  // sensitivity 15, so 63000; a colour page of 6000000 bytes has 1% at sensitivity 1, so 60000.
  // The share does not grow evenly: grey goes 5.3, 5.5, 5.8 and 6.3% from 12 to 15. Sensitivities
  // outside 1 to 15 get 0.
  struct Case { uint32_t type, bpl, lines; int sensitivity; uint64_t limit; } cases[] = {
      {RX_TYPE_GRAY8, 1000, 1000, 15, 63000},   {RX_TYPE_COLOR24, 3000, 2000, 1, 60000},
      {RX_TYPE_GRAY8, 1000, 1000, 13, 55000},   {RX_TYPE_GRAY8, 1000, 1000, 12, 53000},
      {RX_TYPE_GRAY8, 1000, 1000, 14, 58000},   {RX_TYPE_COLOR24, 3000, 2000, 15, 144000},
      {RX_TYPE_LINEART, 319, 3300, 1, 105270},  {RX_TYPE_LINEART, 319, 3300, 15, 252648},
      {RX_TYPE_GRAY16, 100, 10, 5, 1000},       // no table: the whole page
      {RX_TYPE_GRAY8, 1000, 1000, 0, 0},        {RX_TYPE_GRAY8, 1000, 1000, 16, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ImageApi::BlankPageLimit(c.type, c.bpl, c.lines, c.sensitivity), c.limit)
        << c.type << " s" << c.sensitivity;
}

uint32_t jpegSize(const tagRX_IMAGE_OBJECT& img) {
  RxBlankContext counter;
  const tagRX_SAVE_OPTIONS o{0, 75};
  // No file name is given: the callback receives the stream and counts it. The largest possible
  // limit keeps the count from being cut short.
  EXPECT_EQ(RX_Save(nullptr, RX_FORMAT_JPEG, o, img, ImageApi::Rastorix_Status_RBPageCallback, &counter, ~0ul), RX_OK);
  return counter.saved;
}

TEST(BlankPage, AStreamExactlyAtTheLimitIsNotBlank) {
  RxImage img = noise(RX_TYPE_GRAY8, 200, 100, 1);
  const uint32_t size = jpegSize(*img);
  const tagRX_SAVE_OPTIONS o{0, 75};
  // Each save gets a fresh context, so that neither count starts from the other's total.
  RxBlankContext at, above;
  // Reaching the limit makes the save fail, and that failure is what marks a page as printed; a
  // blank page must stay strictly below it. With the limit one byte higher the same stream passes.
  EXPECT_NE(RX_Save(nullptr, RX_FORMAT_JPEG, o, *img, ImageApi::Rastorix_Status_RBPageCallback, &at, size), RX_OK);
  EXPECT_EQ(at.saved, size);
  EXPECT_EQ(RX_Save(nullptr, RX_FORMAT_JPEG, o, *img, ImageApi::Rastorix_Status_RBPageCallback, &above, size + 1),
            RX_OK);
  EXPECT_EQ(above.saved, size);
}

TEST(BlankPage, AnEmptyPageIsClosedAndAPrintedOneKept) {
  ImageApi api;
  RxImage white = RX_Build(0, RX_TYPE_GRAY8, nullptr, 400, 400, 400, 100, 100, 0, 0, 0, 0);
  std::memset(white->row(0), 250, white->block->dataSize());
  // An empty result means the page was dropped. It was moved in, so the caller has nothing left to
  // release.
  EXPECT_FALSE(api.OnRemoveBlankPage(std::move(white), 8));
  RxImage printed = noise(RX_TYPE_GRAY8, 400, 400, 7);
  tagRX_IMAGE_OBJECT* before = printed.get();
  // Noise compresses badly, so it passes even the widest grey limit: 6.3% of 160000 bytes is
  // 10080.
  RxImage out = api.OnRemoveBlankPage(std::move(printed), 15);
  EXPECT_EQ(out.get(), before);
}

TEST(BlankPage, ASensitivityOutsideOneToFifteenKeepsThePage) {
  ImageApi api;
  for (int s : {0, 16, -3}) {
    RxImage white = RX_Build(0, RX_TYPE_GRAY8, nullptr, 50, 50, 50, 100, 100, 0, 0, 0, 0);
    tagRX_IMAGE_OBJECT* before = white.get();
    RxImage out = api.OnRemoveBlankPage(std::move(white), s);
    EXPECT_EQ(out.get(), before) << s;
    // A kept page could also mean that it was found printed; the message shows that the
    // sensitivity was refused instead.
    EXPECT_NE(RX_LastError().find("sensitivity"), std::string::npos);
  }
}

TEST(FilterRun, MatchesTheWholeImageFilterAlsoForFewRows) {
  ImageApi api;
  const tagRX_FILTER* kernels[2];
  tagRX_FILTER three{}, five{};
  three.size = 0, five.size = 1;
  for (int j = 0; j < 5; ++j)
    for (int i = 0; i < 5; ++i) five.kernel[j][i] = 1 + (i + j) % 3, three.kernel[j % 3][i % 3] = (i == j) ? 4 : 1;
  kernels[0] = &three, kernels[1] = &five;
  // One and two lines are fewer than either kernel is high, and four fewer than the 5 x 5 one, so
  // rows above and below the image are needed at once. The larger counts leave inner rows whose
  // neighbours may fall into another piece.
  for (uint32_t lines : {1u, 2u, 4u, 5u, 13u, 60u})
    for (const tagRX_FILTER* f : kernels) {
      RxImage img = noise(RX_TYPE_COLOR24, 17, lines, lines);
      RxImage run = api.OnFilter(*img, f);
      RxImage whole = RX_ApplyFilter(*img, *f);
      ASSERT_TRUE(run) << lines;
      ASSERT_EQ(run->height(), lines);
      EXPECT_EQ(std::memcmp(run->row(0), whole->row(0), whole->block->dataSize()), 0) << lines << " " << f->size;
    }
}

TEST(FilterRun, LineArtCannotBeginAndComesBackAsItWas) {
  ImageApi api;
  RxImage img = noise(RX_TYPE_LINEART, 16, 4, 3);
  tagRX_FILTER f{};
  // The input is only borrowed, so on failure the caller still gets an image of its own with the
  // same bytes.
  RxImage out = api.OnFilter(*img, &f);
  ASSERT_TRUE(out);
  EXPECT_EQ(std::memcmp(out->row(0), img->row(0), img->block->dataSize()), 0);
}

TEST(ResizeRun, MatchesTheWholeImageResize) {
  ImageApi api;
  // Covers shrinking, enlarging, ratios that are not whole numbers, and a target of a single row,
  // where piece borders do not fall on whole source rows.
  struct Case { uint32_t w, h, tw, th; } cases[] = {
      {40, 30, 20, 15}, {40, 30, 100, 90}, {10, 3, 31, 70}, {64, 64, 7, 5}, {5, 40, 5, 1},
  };
  for (const Case& c : cases) {
    RxImage img = noise(RX_TYPE_GRAY8, c.w, c.h, c.w);
    RxImage run = api.OnReSize(*img, int(c.tw), int(c.th));
    RxImage whole = RX_ResizePixels(*img, c.tw, c.th);
    ASSERT_EQ(run->width(), c.tw);
    ASSERT_EQ(run->height(), c.th);
    EXPECT_EQ(std::memcmp(run->row(0), whole->row(0), whole->block->dataSize()), 0) << c.tw << " x " << c.th;
  }
}

TEST(ResizeRun, AShortFlushReturnsTheInputAndLeavesNothingBehind) {
  ImageApi api;
  RxImage img = noise(RX_TYPE_GRAY8, 10, 5, 9);
  int calls = 0;
  ImageApi::SetResizeProbe([&](uint32_t asked, uint32_t& done) {
    ++calls;
    // The first call passes untouched; from the second on, a complete result is reported as one
    // row short. Growing 5 rows to 60 leaves output to be flushed after the input has been handed
    // over.
    if (asked > 0 && done == asked && calls > 1) done = asked - 1;  // the flush comes up short
  });
  RxImage out = api.OnReSize(*img, 10, 60);
  // The probe refers to the local counter, so it must be gone before the test returns.
  ImageApi::SetResizeProbe(nullptr);
  EXPECT_GE(calls, 2);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->width(), 10u);
  EXPECT_EQ(out->height(), 5u);
  EXPECT_EQ(std::memcmp(out->row(0), img->row(0), img->block->dataSize()), 0);
}

TEST(ResizeRun, RefusesNegativeAndHugeTargets) {
  ImageApi api;
  RxImage img = noise(RX_TYPE_GRAY8, 10, 5, 9);
  // 200000 is over the longest side allowed. 100000 x 100000 stays within it on both sides but
  // would need 10 GB, so the area has to be checked as well.
  for (auto [w, h] : {std::pair{-1, 5}, {5, 0}, {200000, 5}, {100000, 100000}}) {
    RxImage out = api.OnReSize(*img, w, h);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->width(), 10u) << w << " x " << h;
  }
}

TEST(ColourMatching, WithAnSRGBProfileTheColoursStay) {
  const std::string profile = (std::filesystem::temp_directory_path() / ("imaging-test-srgb-" + std::to_string(getpid()) + ".icc")).string();
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  ASSERT_TRUE(cmsSaveProfileToFile(srgb, profile.c_str()));
  cmsCloseProfile(srgb);
  ImageApi api;
  ImageApi::SetColorProfilePath(profile);
  // Fewer than ten rows make a tenth of none: the run still goes row by row.
  for (uint32_t lines : {1u, 3u, 23u}) {
    RxImage img = noise(RX_TYPE_COLOR24, 20, lines, 4);
    RxImage out = api.OnColorMatchin(*img);
    ASSERT_TRUE(out);
    int worst = 0;
    for (size_t i = 0; i < img->block->dataSize(); ++i)
      worst = std::max(worst, std::abs(out->row(0)[i] - img->row(0)[i]));
    // The trip through the profile rounds, so a level may move by up to two steps, but not more.
    EXPECT_LE(worst, 2) << lines;
  }
  ImageApi::SetColorProfilePath("");
  std::filesystem::remove(profile);
}

TEST(ColourMatching, AGrayProfileChangesEveryRow) {
  const std::string profile = (std::filesystem::temp_directory_path() / ("imaging-test-linear-gray-" + std::to_string(getpid()) + ".icc")).string();
  cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
  cmsHPROFILE p = cmsCreateGrayProfile(cmsD50_xyY(), linear);
  // The profile keeps its own copy of the curve, so the curve can be freed before the profile is
  // saved.
  cmsFreeToneCurve(linear);
  ASSERT_TRUE(cmsSaveProfileToFile(p, profile.c_str()));
  cmsCloseProfile(p);
  ImageApi api;
  ImageApi::SetColorProfilePath(profile);
  for (uint32_t lines : {1u, 7u, 31u}) {
    RxImage img = RX_Build(0, RX_TYPE_GRAY8, nullptr, 9, 9, lines, 300, 300, 0, 0, 0, 0);
    std::memset(img->row(0), 128, img->block->dataSize());
    RxImage out = api.OnColorMatchin(*img);
    ASSERT_TRUE(out);
    // Linear 0.5 encoded with gamma 2.2 is about 186.
    for (uint32_t y = 0; y < lines; ++y) EXPECT_NEAR(out->row(y)[4], 186, 4) << lines << " row " << y;
    EXPECT_EQ(img->row(0)[4], 128);  // input kept
  }
  ImageApi::SetColorProfilePath("");
  std::filesystem::remove(profile);
}

TEST(ColourMatching, AMissingProfileLeavesTheColoursAndAFewRowsWork) {
  ImageApi api;
  ImageApi::SetColorProfilePath("/nonexistent/profile.icc");
  RxImage img = noise(RX_TYPE_COLOR24, 5, 3, 2);
  RxImage out = api.OnColorMatchin(*img);
  // Cleared before the ASSERT, which would leave the function and keep the path set for the tests
  // that follow.
  ImageApi::SetColorProfilePath("");
  ASSERT_TRUE(out);
  EXPECT_EQ(std::memcmp(out->row(0), img->row(0), img->block->dataSize()), 0);
}

}  // namespace
