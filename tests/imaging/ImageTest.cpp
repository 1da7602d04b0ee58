// The image object and the pixel operations of the imaging layer.
#include "Imaging/Image.h"
#include "Imaging/Ops.h"
#include "TestPages.h"

#include <gtest/gtest.h>

namespace {

// Checks the image object and the pixel operations directly, without ImageApi in between. The
// tests build a tiny page whose pixel values reveal where they came from, run one RX_ function on
// it and compare the result with numbers small enough to work out on paper. The operations read
// their source by reference and return a separate image, so one source can serve several calls in
// a row. A refused request returns an empty image, which is why results are tested before their
// rows are read.
RxImage gray(uint32_t w, uint32_t h, uint8_t v = 0) {
  RxImage img = RX_Build(0, RX_TYPE_GRAY8, nullptr, w, w, h, 300, 300, 0, 0, 0, 0);
  testpages::fillRect(*img, 0, 0, int(w), int(h), v);
  return img;
}

TEST(ImageObject, BlockLayoutPutsPaletteAndRowsAtTheirOffsets) {
  RxImage img = RX_Build(0, RX_TYPE_COLOR24, nullptr, 5, 15, 2, 200, 100, 0, 0, 0, 0);
  ASSERT_TRUE(img);
  auto* base = reinterpret_cast<uint8_t*>(img->block.get());
  EXPECT_EQ(reinterpret_cast<uint8_t*>(img->block->palette), base + 64);
  // The palette takes 256 entries of 4 bytes: 64 + 1024 = 1088. The room is kept in a 24-bit image
  // too, so the rows start at the same offset.
  EXPECT_EQ(img->row(0), base + 1088);
  // Rows follow each other at exactly the given 15 bytes, not padded to a multiple of four.
  EXPECT_EQ(img->row(1), base + 1088 + 15);
  EXPECT_EQ(img->block->xDpi, 200u);
  EXPECT_EQ(img->block->yDpi, 100u);
}

TEST(ImageObject, BytesPerLinePerType) {
  // Line art rounds up to whole bytes, so 8 pixels fit in one byte and 9 need two. The 16-bit
  // types take two bytes per channel: 7 x 3 x 2 = 42.
  struct Case { uint32_t type; uint64_t pixels, bpl; } cases[] = {
      {RX_TYPE_LINEART, 1, 1}, {RX_TYPE_LINEART, 8, 1}, {RX_TYPE_LINEART, 9, 2}, {RX_TYPE_LINEART, 2550, 319},
      {RX_TYPE_GRAY8, 7, 7},   {RX_TYPE_COLOR24, 7, 21}, {RX_TYPE_GRAY16, 7, 14}, {RX_TYPE_COLOR48, 7, 42},
  };
  for (const Case& c : cases) EXPECT_EQ(RX_MinBytesPerLine(c.type, c.pixels), c.bpl) << c.type << " " << c.pixels;
}

TEST(ImageObject, NewGrayAndLineArtImagesHaveTheirOwnPalette) {
  RxImage g = RX_Build(0, RX_TYPE_GRAY8, nullptr, 4, 4, 1, 300, 300, 0, 0, 0, 0);
  for (int i : {0, 1, 128, 255}) EXPECT_EQ(g->block->palette[i][1], i);
  RxImage l = RX_Build(0, RX_TYPE_LINEART, nullptr, 4, 1, 1, 300, 300, 0, 0, 0, 0);
  // A clear bit is black and a set bit white, which the threshold conversion also relies on.
  EXPECT_EQ(l->block->palette[0][0], 0);
  EXPECT_EQ(l->block->palette[1][0], 255);
}

TEST(ImageObject, TheTwoSwitchesSetFlagBitsOneAndTwo) {
  // The switches are 1 and 0, so bit 1 is added to the flags passed in and bit 2 stays clear.
  RxImage img = RX_Build(0, RX_TYPE_GRAY8, nullptr, 4, 4, 1, 300, 300, 1, 0, RX_FLAG_BIT3, 0);
  EXPECT_EQ(img->flags, RX_FLAG_BIT1 | RX_FLAG_BIT3);
}

TEST(ImageObject, BuildRefusesSizesOutOfRange) {
  // The sizes have to be multiplied in 64 bits: 0xFFFFFFFF x 2 cut to 32 bits is 0xFFFFFFFE, and
  // other products can wrap to a small block that the rows would overrun.
  struct Case { uint32_t type, pixels, bpl, lines; } cases[] = {
      {RX_TYPE_GRAY8, 0, 1, 1},                    // no pixels
      {RX_TYPE_GRAY8, 1, 1, 0},                    // no lines
      {RX_TYPE_GRAY8, kRxMaxSide + 1, kRxMaxSide + 1, 1},
      {RX_TYPE_GRAY8, 4, 3, 1},                    // rows shorter than the pixels
      {RX_TYPE_COLOR24, 100000, 300000, 100000},   // 30 GB
      {RX_TYPE_GRAY8, 0xFFFFFFFFu, 0xFFFFFFFFu, 2},  // would wrap in 32 bits
      {5, 4, 4, 4},                                // unknown type
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(RX_Build(0, c.type, nullptr, c.pixels, c.bpl, c.lines, 300, 300, 0, 0, 0, 0))
        << c.pixels << " x " << c.lines;
    EXPECT_FALSE(RX_LastError().empty());
  }
}

TEST(ImageObject, CopyOfRectangles) {
  RxImage img = gray(10, 6);
  for (uint32_t y = 0; y < 6; ++y)
    for (uint32_t x = 0; x < 10; ++x) img->row(y)[x] = uint8_t(y * 10 + x);
  // Right and bottom are exclusive, so 2 to 5 is three columns. Pixels hold y x 10 + x, so a first
  // value of 12 means row 1, column 2. The rectangle 8,4 to 20,20 is cut to 10,6, leaving 2 x 2
  // pixels that begin with 48. Clamping can also leave nothing, as with -5,-5 to 0,0, and that is
  // refused.
  struct Case { tagRECT r; bool ok; uint32_t w, h; uint8_t first; } cases[] = {
      {{2, 1, 5, 4}, true, 3, 3, 12},
      {{-3, -2, 3, 2}, true, 3, 2, 0},      // clamped to the image
      {{8, 4, 20, 20}, true, 2, 2, 48},
      {{0, 0, 10, 6}, true, 10, 6, 0},      // exactly the image
      {{3, 3, 3, 5}, false, 0, 0, 0},       // empty
      {{5, 1, 2, 4}, false, 0, 0, 0},       // inverted
      {{10, 0, 14, 6}, false, 0, 0, 0},     // right of the image
      {{-5, -5, 0, 0}, false, 0, 0, 0},     // above and left
  };
  for (const Case& c : cases) {
    RxImage out = RX_Copy(*img, &c.r);
    ASSERT_EQ(bool(out), c.ok) << c.r.left << "," << c.r.top << "," << c.r.right << "," << c.r.bottom;
    // A refused rectangle has no image behind it, so there are no sizes to read.
    if (!out) continue;
    EXPECT_EQ(out->width(), c.w);
    EXPECT_EQ(out->height(), c.h);
    EXPECT_EQ(out->row(0)[0], c.first);
  }
}

TEST(ImageObject, LineArtCopyAtAnOddOffsetShiftsTheBits) {
  RxImage img = RX_Build(0, RX_TYPE_LINEART, nullptr, 20, 3, 1, 300, 300, 0, 0, 0, 0);
  for (uint32_t x = 0; x < 20; ++x) RX_SetLineArtBit(img->row(0), x, x % 3 == 0);
  // Pixel 5 lies inside a byte, so each output byte is put together from two source bytes.
  const tagRECT r{5, 0, 17, 1};
  RxImage out = RX_Copy(*img, &r);
  ASSERT_TRUE(out);
  for (uint32_t x = 0; x < 12; ++x) EXPECT_EQ(RX_LineArtBit(out->row(0), x), (x + 5) % 3 == 0) << x;
  // Twelve pixels fill one byte and the upper half of the next; the lower four bits are the ones
  // past the width.
  EXPECT_EQ(out->row(0)[1] & 0x0F, 0);  // bits past the width stay clear
}

TEST(Rotate, QuarterTurnsAreExactAndCounterclockwise) {
  RxImage img = gray(3, 2);
  // 0 1 2 / 3 4 5
  for (uint32_t i = 0; i < 6; ++i) img->row(i / 3)[i % 3] = uint8_t(i);
  // Unequal resolutions make the swap visible: after a quarter turn the 150 dpi axis runs across.
  img->block->xDpi = 300, img->block->yDpi = 150;
  const tagRX_COLOR_WORD white{0xFFFF, 0xFFFF, 0xFFFF};
  RxImage q1 = RX_Rotate(*img, 90, white);
  ASSERT_EQ(q1->width(), 2u);
  ASSERT_EQ(q1->height(), 3u);
  // Counterclockwise: the right column comes to the top.
  const uint8_t want1[3][2] = {{2, 5}, {1, 4}, {0, 3}};
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 2; ++x) EXPECT_EQ(q1->row(y)[x], want1[y][x]);
  EXPECT_EQ(q1->block->xDpi, 150u);
  // Half a turn is the same in both directions, so -180 has to bring the last pixel, 5, to the
  // front.
  RxImage q2 = RX_Rotate(*img, -180, white);
  EXPECT_EQ(q2->row(0)[0], 5);
  EXPECT_EQ(q2->row(1)[2], 0);
  // Three quarter turns counterclockwise are one clockwise: the rows become 3 0, 4 1 and 5 2.
  RxImage q3 = RX_Rotate(*img, 270, white);
  EXPECT_EQ(q3->row(0)[0], 3);
  EXPECT_EQ(q3->row(2)[1], 2);
}

TEST(Rotate, AGeneralAngleTurnsTheSameWayAsAQuarterTurn) {
  RxImage img = gray(40, 30, 255);
  // The block sits off centre so that the direction matters. Counterclockwise it lands in rows 2
  // to 9, clockwise in rows 30 to 37; a wrong turn would make 160 pixels differ, far over the
  // limit below.
  testpages::fillRect(*img, 30, 10, 38, 20, 0);  // dark block near the right edge
  const tagRX_COLOR_WORD white{0xFFFF, 0xFFFF, 0xFFFF};
  RxImage exact = RX_Rotate(*img, 90, white);
  RxImage near = RX_Rotate(*img, 89.999, white);
  ASSERT_EQ(near->width(), exact->width());
  ASSERT_EQ(near->height(), exact->height());
  int differing = 0;
  for (uint32_t y = 0; y < exact->height(); ++y)
    for (uint32_t x = 0; x < exact->width(); ++x) differing += std::abs(exact->row(y)[x] - near->row(y)[x]) > 40;
  EXPECT_LT(differing, 4);
}

TEST(Rotate, CornersTakeTheBackground) {
  RxImage img = RX_Build(0, RX_TYPE_COLOR24, nullptr, 50, 150, 50, 300, 300, 0, 0, 0, 0);
  testpages::fillRect(*img, 0, 0, 50, 50, 128);
  // Channels are 16 bits wide and the image keeps the high byte, so 0x8000 becomes 0x80. Three
  // different values expose swapped channels, since pixels are stored blue first.
  const tagRX_COLOR_WORD bg{0xFF00, 0x0000, 0x8000};  // red, green, blue
  RxImage out = RX_Rotate(*img, 30, bg);
  ASSERT_TRUE(out);
  // The canvas grows to hold the turned page: 50 x (cos 30 + sin 30) is about 68 pixels.
  EXPECT_GT(out->width(), 50u);
  const uint8_t* corner = out->row(0);
  EXPECT_EQ(corner[0], 0x80);  // blue
  EXPECT_EQ(corner[1], 0x00);
  EXPECT_EQ(corner[2], 0xFF);  // red
}

TEST(Resize, ByResolutionScalesSizeAndKeepsLevels) {
  RxImage img = gray(300, 200, 100);
  testpages::fillRect(*img, 0, 0, 150, 200, 200);
  RxImage half = RX_Resize_by_Resolution(*img, 150, 150);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->width(), 150u);
  EXPECT_EQ(half->height(), 100u);
  EXPECT_EQ(half->block->xDpi, 150u);
  // The edge between the levels falls at column 75 of the halved image; columns 10 and 140 are far
  // enough away that no blending reaches them.
  EXPECT_EQ(half->row(50)[10], 200);
  EXPECT_EQ(half->row(50)[140], 100);
  // The two axes scale separately: 300 x 600 / 300 = 600 and 200 x 450 / 300 = 300.
  RxImage up = RX_Resize_by_Resolution(*img, 600, 450);
  EXPECT_EQ(up->width(), 600u);
  EXPECT_EQ(up->height(), 300u);
  EXPECT_FALSE(RX_Resize_by_Resolution(*img, 0, 150));
}

TEST(Convert, ThresholdGivesWhiteFromTheThresholdUp) {
  RxImage img = gray(4, 1);
  const uint8_t v[4] = {0, 127, 128, 255};
  std::memcpy(img->row(0), v, 4);
  const tagRX_CONVERT_METHOD m{3, 128};
  // The options only point to the method, so it has to outlive the call.
  const tagRX_CONVERT_OPTIONS o{0, &m};
  RxImage bw = RX_Convert(*img, RX_TYPE_LINEART, &o);
  ASSERT_TRUE(bw);
  EXPECT_EQ(bw->bpl(), 1u);
  // The leftmost pixel is the highest bit, and 128 itself counts as white: 0011 0000.
  EXPECT_EQ(bw->row(0)[0], 0x30);  // bits: 0 0 1 1, then clear
}

TEST(Convert, ColourToGrayWeighsTheChannels) {
  RxImage img = RX_Build(0, RX_TYPE_COLOR24, nullptr, 3, 9, 1, 300, 300, 0, 0, 0, 0);
  const uint8_t px[9] = {0, 0, 255, 0, 255, 0, 255, 0, 0};  // red, green, blue in BGR order
  std::memcpy(img->row(0), px, 9);
  RxImage g = RX_Convert(*img, RX_TYPE_GRAY8, nullptr);
  // Weights of 0.299, 0.587 and 0.114 times 255 give 76.2, 149.7 and 29.1, rounded to the nearest
  // level.
  EXPECT_EQ(g->row(0)[0], 76);
  EXPECT_EQ(g->row(0)[1], 150);
  EXPECT_EQ(g->row(0)[2], 29);
}

TEST(Maps, ShapesAndMerge) {
  tagRX_MAP map;
  map.entries = 256;
  map.perChannel = 0;
  tagRX_MAP_PARAM p{};
  p.master = 20;
  ASSERT_EQ(RX_Brightness2Map(p, map), RX_OK);
  EXPECT_GT(map.table[100], 100);
  tagRX_MAP second;
  second.entries = 256;
  second.perChannel = 0;
  p.master = 50;
  ASSERT_EQ(RX_Contrast2Map(p, second), RX_OK);
  // Saved first because the merge overwrites the map. The first argument is applied after the
  // second: the old output at 100 becomes the index into the contrast table.
  const uint16_t before = map.table[100];
  ASSERT_EQ(RX_MergeMap(second, map), RX_OK);
  EXPECT_EQ(map.table[100], second.table[before]);
  tagRX_MAP wide;
  wide.entries = 65536;
  wide.perChannel = 1;
  second.perChannel = 1;
  // One map has a table per channel and the other a single shared one, so they cannot be merged.
  EXPECT_NE(RX_MergeMap(second, map), RX_OK);
  p.master = 101;
  EXPECT_NE(RX_Brightness2Map(p, wide), RX_OK);
  // A refused map must be left without a table, so that a caller cannot apply it by mistake.
  EXPECT_FALSE(wide.table);
}

TEST(Filter, KernelIsNormalisedByItsSum) {
  RxImage img = gray(5, 5, 80);
  tagRX_FILTER f{};
  // Size 0 means a 3 x 3 kernel. Its weights add up to 32, so a flat page of 80 gives 80 x 32 / 32
  // = 80, at the borders too, where some neighbours lie outside the image.
  f.size = 0;
  f.kernel[0][0] = 1, f.kernel[0][1] = 4, f.kernel[0][2] = 1;
  f.kernel[1][0] = 4, f.kernel[1][1] = 12, f.kernel[1][2] = 4;
  f.kernel[2][0] = 1, f.kernel[2][1] = 4, f.kernel[2][2] = 1;
  RxImage out = RX_ApplyFilter(*img, f);
  for (uint32_t y = 0; y < 5; ++y)
    for (uint32_t x = 0; x < 5; ++x) EXPECT_EQ(out->row(y)[x], 80);
  f.size = 2;
  EXPECT_FALSE(RX_ApplyFilter(*img, f));
}

TEST(Flip, TypesZeroOneTwo) {
  RxImage img = gray(2, 2);
  img->row(0)[0] = 1, img->row(0)[1] = 2, img->row(1)[0] = 3, img->row(1)[1] = 4;
  // On rows 1 2 and 3 4, type 0 mirrors left to right, type 1 top to bottom and type 2 both, so
  // the first pixel alone tells them apart.
  EXPECT_EQ(RX_Flip(*img, 0, 0)->row(0)[0], 2);
  EXPECT_EQ(RX_Flip(*img, 1, 0)->row(0)[0], 3);
  EXPECT_EQ(RX_Flip(*img, 2, 0)->row(0)[0], 4);
  EXPECT_FALSE(RX_Flip(*img, 3, 0));
}

}  // namespace
