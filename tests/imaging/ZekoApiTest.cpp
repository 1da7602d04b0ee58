// ZekoApi: descreen, threshold, auto-crop and deskew.
#include "ImageApi.h"
#include "TestPages.h"
#include "ZekoApi.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

namespace {

using testpages::letterPage;

// These tests pin down ZekoApi in two stages: first the small calculations it makes (angle
// rounding, crop rectangle, number parsing, background ranges, kernels), then whole pages passed
// through descreening, thresholding, filtering and auto-crop. The page operations take ownership
// of the image and hand one back, so a test reads sizes, marker positions or a raw pointer before
// the move and compares afterwards. Synthetic pages with known margins and angles supply the
// expected values. measuredSkew runs the analysis alone, to check both the angle it reports and
// the pages that auto-crop has straightened.
TEST(AngleRounding, TruncatesToHundredthsAndAddsAHalf) {
  // The half hundredth is added with its sign unchanged, so the result is lopsided: 0.1 becomes
  // 0.10 + 0.005 = 0.105 and is turned, while -0.1 becomes -0.10 + 0.005 = -0.095 and is left
  // alone. A negative skew needs -0.11 to pass.
  struct Case { double angle, rounded; bool straightens; } cases[] = {
      {0.1, 0.105, true}, {-0.1, -0.095, false}, {-0.11, -0.105, true}, {0.0, 0.005, false},
      {0.099, 0.095, false}, {2.5, 2.505, true}, {-5.0, -4.995, true}, {0.0951, 0.095, false},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(ZekoApi::RoundAngle(c.angle), c.rounded, 1e-12) << c.angle;
    // Straightens is given the rounded angle here, as 0.099 rounds to 0.095 and 0.1 to 0.105, on
    // opposite sides of the limit.
    EXPECT_EQ(ZekoApi::Straightens(ZekoApi::RoundAngle(c.angle)), c.straightens) << c.angle;
  }
  // The limit is 0.1 held in single precision: 0.1 in double is just below it.
  EXPECT_FALSE(ZekoApi::Straightens(0.1));
  // The limit itself counts as skewed, on both sides of zero, so the comparison is inclusive and
  // works on the magnitude.
  EXPECT_TRUE(ZekoApi::Straightens(double(0.1f)));
  EXPECT_TRUE(ZekoApi::Straightens(-double(0.1f)));
}

// Fields not named here are zero from the braces.
tagRX_IMAGE_BLOCK block(uint32_t pixels, uint32_t lines, uint32_t dpi) {
  tagRX_IMAGE_BLOCK b{};
  b.type = RX_TYPE_COLOR24, b.pixels = pixels, b.lines = lines, b.xDpi = dpi, b.yDpi = dpi;
  return b;
}

TEST(CropRectangle, ScaledFromTheAnalysisCutToThePageAndInset) {
  // The wanted corners are left and top plus the inset, right and bottom minus it. In the 600 dpi
  // case the small rectangle crosses over: 10 x 4 + 23 = 63 on the left, 20 x 4 - 23 = 57 on the
  // right. PageRect hands that back as it is, and refusing it is the work of UsableRect.
  struct Case { tagZEKOS_AUTOCROP_RESULT r; uint32_t pageDpi, pageW, pageH; bool analysed; tagRECT want; } cases[] = {
      // 300 dpi analysed at 150: doubled, then 300 x 10 / 254 = 11 in.
      {{100, 50, 1000, 1500, 0}, 300, 2550, 3300, true, {211, 111, 1989, 2989}},
      // Cut to the page before the inset.
      {{100, 50, 1300, 1700, 0}, 300, 2550, 3300, true, {211, 111, 2539, 3289}},
      // 150 dpi analysed as it is: not cut, inset 5.
      {{100, 50, 1300, 1700, 0}, 150, 1275, 1650, false, {105, 55, 1295, 1695}},
      // 600 dpi: times 4, inset 23.
      {{10, 10, 20, 20, 0}, 600, 5100, 6600, true, {63, 63, 57, 57}},
      // 1200 dpi: times 8, inset 12000 / 254 = 47 (a divisor of 256 would give 46).
      {{100, 50, 1000, 1500, 0}, 1200, 10200, 13200, true, {847, 447, 7953, 11953}},
  };
  for (const Case& c : cases) {
    const tagRX_IMAGE_BLOCK page = block(c.pageW, c.pageH, c.pageDpi);
    // The analysis block has a resolution but no size, so the expected values can depend on the
    // ratio of the two resolutions alone.
    const tagRX_IMAGE_BLOCK analysis = block(0, 0, 150);
    // A null analysis means the result is already in page pixels: no scaling and no cut to the
    // page, which is why 1295 may exceed a page width of 1275.
    const tagRECT r = ZekoApi::PageRect(c.r, page, c.analysed ? &analysis : nullptr);
    EXPECT_EQ(r.left, c.want.left);
    EXPECT_EQ(r.top, c.want.top);
    EXPECT_EQ(r.right, c.want.right);
    EXPECT_EQ(r.bottom, c.want.bottom);
  }
}

TEST(CropRectangle, EmptyInvertedAndOffPageRectanglesAreNotUsed) {
  // Right and bottom are exclusive. One pixel in the last corner, 2549 to 2550, is still usable,
  // whereas a left edge at 2550 or a right edge at 0 shares no pixel with the page.
  struct Case { tagRECT r; bool usable; } cases[] = {
      {{211, 111, 1989, 2989}, true},  {{0, 0, 2550, 3300}, true},   {{2549, 3299, 2550, 3300}, true},
      {{100, 100, 100, 200}, false},   {{100, 100, 200, 100}, false}, {{300, 100, 200, 200}, false},
      {{2550, 0, 2600, 100}, false},   {{0, 3300, 100, 3400}, false}, {{-50, -50, 0, 10}, false},
      {{-50, 10, 10, -5}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ZekoApi::UsableRect(c.r, 2550, 3300), c.usable)
        << c.r.left << "," << c.r.top << "," << c.r.right << "," << c.r.bottom;
}

TEST(TransformStringToInt, DigitsWithAnOptionalMinus) {
  ZekoApi api;
  // The whole text must be a number: "3a" gives 0 and not 3. Values past either end of an int also
  // give 0 instead of being held at the limit, so a caller can't tell a refused text from a real
  // "0".
  struct Case { const char* text; int value; } cases[] = {
      {"30", 30}, {"-1", -1}, {"3a", 0}, {"", 0}, {"-", 0}, {"0", 0}, {"+5", 0}, {" 5", 0}, {"1-", 0},
      {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1}, {"2147483648", 0}, {"99999999999999999999", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(api.TransformStringToInt(c.text), c.value) << '"' << c.text << '"';
}

TEST(GetAutoCropInfo, FillsRangesZeroToThreeAndLeavesTheRest) {
  ZekoApi api;
  tagZEKOS_BACKGROUND_COLOR bg;
  // The 0x77 pattern makes a field that was written, even with zero, differ from one that was left
  // alone.
  std::memset(&bg, 0x77, sizeof bg);
  // A count of 1 does not limit the filling: four ranges are expected all the same.
  bg.count = 1;
  api.GetAutoCropInfo(&bg);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(bg.ranges[i].low.byte.red, 0);
    EXPECT_EQ(bg.ranges[i].low.word.blue, 0);
    EXPECT_EQ(bg.ranges[i].high.byte.red, 30);
    EXPECT_EQ(bg.ranges[i].high.byte.green, 30);
    EXPECT_EQ(bg.ranges[i].high.byte.blue, 30);
    EXPECT_EQ(bg.ranges[i].high.word.blue, 0);  // zeroed before the bytes went in
  }
  EXPECT_EQ(bg.count, 1u);
  // The fifth range still shows the pattern, so the call must stop after index 3.
  EXPECT_EQ(bg.ranges[4].low.byte.red, 0x77);
}

TEST(Descreen, KernelsOfTheThreeLevels) {
  const tagRX_FILTER* f1 = ZekoApi::DescreenFilter(1);
  const tagRX_FILTER* f2 = ZekoApi::DescreenFilter(2);
  const tagRX_FILTER* f3 = ZekoApi::DescreenFilter(3);
  ASSERT_TRUE(f1 && f2 && f3);
  EXPECT_EQ(f1->size, 1u);
  // The size field is not the kernel's width: level 2 holds 0 here although its kernel has three
  // rows of three.
  EXPECT_EQ(f2->size, 0u);
  EXPECT_EQ(f1->kernel[2][2], 10);
  EXPECT_EQ(f1->kernel[0][2], 2);
  EXPECT_EQ(f2->kernel[0][2], 2);  // 1 1 2 / 1 1 1 / 2 4 2, not symmetric
  // Indices are row, then column. A transposed table would swap the 4 here with the 1 of
  // kernel[1][2] on the next line.
  EXPECT_EQ(f2->kernel[2][1], 4);
  EXPECT_EQ(f2->kernel[1][2], 1);
  EXPECT_EQ(f3->kernel[1][1], 12);
  EXPECT_EQ(f2->kernel[3][3], 0);
  EXPECT_EQ(ZekoApi::DescreenFilter(0), nullptr);
  EXPECT_EQ(ZekoApi::DescreenFilter(4), nullptr);
}

// Energy of the halftone's period along one row (a DFT bin).
double periodicEnergy(const tagRX_IMAGE_OBJECT& img, uint32_t period) {
  double total = 0;
  // Every seventh row is sampled, an odd step, so rows from both phases of the checkerboard take
  // part.
  for (uint32_t y = 0; y < img.height(); y += 7) {
    // The sum starts afresh for each row. Rows where the squares are shifted by half a period have
    // the opposite sign, and adding them before squaring would nearly cancel the pattern.
    std::complex<double> acc = 0;
    for (uint32_t x = 0; x < img.width(); ++x)
      acc += double(img.row(y)[x]) * std::polar(1.0, -2 * M_PI * x / period);
    // norm is the squared magnitude, so half the energy means about 0.71 of the amplitude.
    total += std::norm(acc);
  }
  return total;
}

TEST(Descreen, EveryLevelLowersTheHalftoneEnergy) {
  ZekoApi api;
  for (int level : {1, 2, 3}) {
    RxImage img = RX_Build(0, RX_TYPE_GRAY8, nullptr, 120, 120, 60, 300, 300, 0, 0, 0, 0);
    for (uint32_t y = 0; y < 60; ++y)
      for (uint32_t x = 0; x < 120; ++x) img->row(y)[x] = ((x / 2 + y / 2) % 2) ? 220 : 40;  // period 4
    // Measured before the move, since the page belongs to ZekosDescreen afterwards.
    const double before = periodicEnergy(*img, 4);
    RxImage out = api.ZekosDescreen(std::move(img), level);
    ASSERT_TRUE(out);
    EXPECT_LT(periodicEnergy(*out, 4), before * 0.5) << "level " << level;
  }
}

TEST(Descreen, ALevelOutsideOneToThreeKeepsThePage) {
  ZekoApi api;
  for (int level : {0, 4, -1, 1000}) {
    RxImage img = RX_Build(0, RX_TYPE_GRAY8, nullptr, 8, 8, 8, 300, 300, 0, 0, 0, 0);
    img->row(3)[3] = 200;
    // The address is kept to show that the very same image object comes back, not a copy of it.
    tagRX_IMAGE_OBJECT* before = img.get();
    RxImage out = api.ZekosDescreen(std::move(img), level);
    EXPECT_EQ(out.get(), before);
    EXPECT_EQ(out->row(3)[3], 200);
    // The page is returned as if all were well, so the error text is the sign that the level was
    // refused.
    EXPECT_NE(RX_LastError().find("descreen level"), std::string::npos);
  }
}

TEST(Threshold, FallsBetweenInkAndPaper) {
  ZekoApi api;
  RxImage img = RX_Build(0, RX_TYPE_GRAY8, nullptr, 100, 100, 100, 300, 300, 0, 0, 0, 0);
  // Ink fills the left 30 columns with 40 to 49 and paper the rest with 200 to 219, leaving a wide
  // empty gap for the threshold.
  for (uint32_t y = 0; y < 100; ++y)
    for (uint32_t x = 0; x < 100; ++x) img->row(y)[x] = (x < 30) ? uint8_t(40 + y % 10) : uint8_t(200 + x % 20);
  const unsigned t = api.ZekosCalculateThreshold(*img);
  EXPECT_GE(t, 50u);  // ink runs 40 to 49: white from 50 up
  // 200 is still allowed, because a value equal to the threshold counts as white and the darkest
  // paper is 200.
  EXPECT_LE(t, 200u);
}

TEST(DeskewFilter, SharpensWithTheListedKernel) {
  ZekoApi api;
  RxImage img = RX_Build(0, RX_TYPE_GRAY8, nullptr, 5, 5, 5, 300, 300, 0, 0, 0, 0);
  // One call can fill all five rows because the image was built with 5 bytes per line, so the rows
  // follow each other without padding.
  std::memset(img->row(0), 100, 25);
  // With 122 the quotient is whole, 2860 / 22 = 130, so the result does not depend on how the
  // filter rounds.
  img->row(2)[2] = 122;
  RxImage out = api.DoAutoDeskewFilter(*img, 0, nullptr, 0);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->row(0)[0], 100);  // flat areas stay (kernel sum 22)
  EXPECT_EQ(out->row(2)[2], 130);  // (30 x 122 - 8 x 100) / 22
  EXPECT_EQ(img->row(2)[2], 122);  // input kept
}

// Paper inset by these pixels at 300 dpi; even values so that the 150-dpi
// analysis sees the edges on whole pixels, odd ones so that it does not.
struct CropCase {
  uint32_t dpi, type;
  // Margins are left, top, right and bottom in pixels of the page itself; the test subtracts them
  // from its width and height unscaled.
  int l, t, r, b;
};

TEST(AutoCrop, FindsThePageWithinTwoPixelsOfTheInsetEdge) {
  const CropCase cases[] = {
      {150, RX_TYPE_COLOR24, 60, 45, 70, 50},
      {300, RX_TYPE_COLOR24, 120, 90, 140, 100},
      {300, RX_TYPE_GRAY8, 121, 93, 137, 101},
  };
  ZekoApi api;
  for (const CropCase& c : cases) {
    RxImage img = letterPage(c.type, c.dpi, c.l, c.t, c.r, c.b);
    const int w = int(img->width()), h = int(img->height());
    // The marker's position before and after the crop tells where the crop began, which the size
    // alone can't show.
    const auto [mx, my] = testpages::findMarker(*img);
    // Integer division, as in the crop itself: 11 pixels at 300 dpi and 5 at 150.
    const int inset = int(c.dpi) * 10 / 254;
    RxImage out = api.ZekosAutoCrop(std::move(img), false);
    ASSERT_TRUE(out);
    const int wantW = (w - c.r - inset) - (c.l + inset), wantH = (h - c.b - inset) - (c.t + inset);
    EXPECT_NEAR(int(out->width()), wantW, 2) << c.dpi;
    EXPECT_NEAR(int(out->height()), wantH, 2) << c.dpi;
    const auto [ox, oy] = testpages::findMarker(*out);
    // Cropping moves the marker towards the origin by the columns cut off: for a left margin of
    // 120 at 300 dpi that is 120 + 11 = 131.
    EXPECT_NEAR(mx - ox, c.l + inset, 2) << c.dpi;
    EXPECT_NEAR(my - oy, c.t + inset, 2) << c.dpi;
  }
}

double measuredSkew(const tagRX_IMAGE_OBJECT& img) {
  tagZEKOS_BACKGROUND_COLOR bg{};
  bg.count = 1;
  // The ranges have to be filled before the analysis runs, because the parameters only point at
  // bg.
  ZekoApi().GetAutoCropInfo(&bg);
  tagZEKOS_AUTOCROP_PARAM p{};
  p.background = &bg;
  std::unique_ptr<tagZEKOS_AUTOCROP_RESULT> r;
  uint32_t unused;
  EXPECT_EQ(ZEKOS_AutoCrop(img, p, &unused, &r), RX_OK);
  // No result gives 99, far from any angle tested, so a missing answer fails the caller's
  // comparison where a 0 could pass for a straight page.
  return r ? r->angle : 99;
}

TEST(Deskew, RecoversKnownAnglesWithinATenthOfADegree) {
  const tagRX_COLOR_WORD black{0, 0, 0};
  for (double angle : {-5.0, -2.3, -0.7, 0.4, 1.0, 3.6, 5.0}) {
    RxImage page = testpages::page(RX_TYPE_GRAY8, 150, 10, 12, 60, 60, 60, 60);
    // The corners opened by the turn are filled with black, which lies inside the 0 to 30
    // background ranges, so they are not taken for paper.
    RxImage turned = RX_Rotate(*page, angle, black);
    // The analysis gives the angle that straightens the page.
    EXPECT_NEAR(measuredSkew(*turned), -angle, 0.1) << angle;
  }
}

TEST(Deskew, AutoCropStraightensARotatedPage) {
  const tagRX_COLOR_WORD black{0, 0, 0};
  ZekoApi api;
  struct Case { double angle; uint32_t type, dpi; } cases[] = {{3.0, RX_TYPE_GRAY8, 300}, {-1.5, RX_TYPE_COLOR24, 150}};
  for (const auto& [angle, type, dpi] : cases) {
    const int margin = int(dpi) / 2;
    RxImage page = testpages::page(type, dpi, 10, 12, margin, margin, margin, margin);
    // The paper's size is noted here because the page is released before the crop runs.
    const uint32_t paperW = page->width() - 2 * margin, paperH = page->height() - 2 * margin;
    // The division is done in integers before doubling: 2 x 11 = 22 pixels at 300 dpi, 2 x 5 = 10
    // at 150.
    const double inset = 2.0 * (dpi * 10 / 254);
    RxImage turned = RX_Rotate(*page, angle, black);
    page.reset();
    RxImage out = api.ZekosAutoCrop(std::move(turned), true);
    ASSERT_TRUE(out);
    // The second crop finds the straightened paper and insets it by 1 mm; straight.
    EXPECT_NEAR(double(out->width()), double(paperW) - inset, 6) << angle;
    EXPECT_NEAR(double(out->height()), double(paperH) - inset, 6) << angle;
    const uint32_t bpp = RX_BytesPerPixel(type);
    // The cropped page has lost its dark surround, which the analysis needs to find the paper's
    // edges, so it is laid on a dark page with a border of 20 pixels.
    RxImage onDark = RX_Build(0, type, nullptr, out->width() + 40, (out->width() + 40) * bpp, out->height() + 40,
                              dpi, dpi, 0, 0, 0, 0);
    for (uint32_t y = 0; y < out->height(); ++y) std::memcpy(onDark->row(y + 20) + 20 * bpp, out->row(y), out->bpl());
    EXPECT_NEAR(measuredSkew(*onDark), 0.0, 0.1) << angle;
  }
}

TEST(AutoCrop, APageWithNothingToFindStaysUncropped) {
  ZekoApi api;
  // All background: no page at all.
  RxImage dark = RX_Build(0, RX_TYPE_GRAY8, nullptr, 300, 300, 200, 150, 150, 0, 0, 0, 0);
  tagRX_IMAGE_OBJECT* before = dark.get();
  RxImage out = api.ZekosAutoCrop(std::move(dark), true);
  EXPECT_EQ(out.get(), before);
  EXPECT_EQ(out->width(), 300u);
  // A speck smaller than the two insets: the rectangle would be inverted.
  RxImage speck = RX_Build(0, RX_TYPE_GRAY8, nullptr, 300, 300, 200, 150, 150, 0, 0, 0, 0);
  // The speck is 6 pixels wide and the inset at 150 dpi is 5 a side: left becomes 105 and right
  // 101, which UsableRect refuses.
  testpages::fillRect(*speck, 100, 100, 106, 106, 255);
  before = speck.get();
  out = api.ZekosAutoCrop(std::move(speck), false);
  EXPECT_EQ(out.get(), before);
  EXPECT_EQ(out->height(), 200u);
}

}  // namespace
