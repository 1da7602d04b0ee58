// Line rings: ring sizes, counters, read positions and phases per scan kind,
// worked by hand from the sensor's distances; bulk units; two-sided rings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ScanFixture.h"

namespace {

struct RingCase {
  std::string name;
  unsigned short bcd;
  bool cis;
  int bits, xdpi, ydpi, pixels, lines;
  int lineSpace, staggered, strpixel, pixelBGR, style, scanBufLines;
  // Expected.
  int stagger, discard, ringLines, totalLines, step, lineLength;
  std::vector<long> positions;  // byte offsets from the ring start
  std::vector<int> phases;
  bool linePhase;
};

std::string Name(const testing::TestParamInfo<RingCase>& i) { return i.param.name; }

class RingLayout : public testing::TestWithParam<RingCase> {};

// S = 600 dpi throughout. bpl: 24 bits x 10 pixels = 30; 8 bits = 10;
// 16 bits = 20; 48 bits = 60; line art 16 pixels = 2. The settings ask for
// a whole-scan transfer: lines this short are read 64 at a time, and the
// ring holds two such batches besides the lines that prime it, in whole
// batches: 128 lines for a discard count of 1, 192 for the larger ones.
INSTANTIATE_TEST_SUITE_P(
    Kinds, RingLayout,
    testing::Values(
        // d1 = 8 x 300 / 600 = 4, d2 = 8; discard 8 + 1.
        RingCase{"ColourWholeLines", 0x602, false, 24, 300, 300, 10, 100, 8, 0, 0, 0, 0, 0,
                 0, 9, 192, 109, 3, 30, {0, 4 * 30 + 1, 8 * 30 + 2}, {600, 600, 600}, false},
        // d1 = 1600 / 600 -> 2 rem -> 3, d2 = 3200 / 600 -> 5 rem -> 6.
        RingCase{"ColourFractionalLines", 0x602, false, 24, 300, 200, 10, 100, 8, 0, 0, 0, 0, 0,
                 0, 7, 192, 107, 3, 30, {0, 3 * 30 + 1, 6 * 30 + 2}, {600, 400, 200}, true},
        // d1 = off(-8) = -2 + 1 = -1, d2 = off(-16) = -5 + 1 = -4: base 4 lines on;
        // rising addresses blue, green, red take the offsets 0, 8, 16.
        RingCase{"ColourNegativeDistance", 0x602, false, 24, 300, 200, 10, 100, -8, 0, 0, 0, 0, 0,
                 0, 5, 192, 105, 3, 30, {4 * 30, 3 * 30 + 1, 2}, {200, 400, 600}, true},
        RingCase{"ColourBlueFirstSwap", 0x602, false, 24, 300, 300, 10, 100, 8, 0, 0, 1, 0, 0,
                 0, 9, 192, 109, 3, 30, {8 * 30 + 2, 4 * 30 + 1, 0}, {600, 600, 600}, false},
        RingCase{"ColourBlueFirstAsked", 0x602, false, 24, 300, 300, 10, 100, 8, 0, 0, 1, 2, 0,
                 0, 9, 192, 109, 3, 30, {0, 4 * 30 + 1, 8 * 30 + 2}, {600, 600, 600}, false},
        RingCase{"ColourExtraRingLines", 0x602, false, 24, 300, 300, 10, 100, 8, 0, 0, 0, 0, 3,
                 0, 9, 12, 109, 3, 30, {0, 4 * 30 + 1, 8 * 30 + 2}, {600, 600, 600}, false},
        // Three planes of 10 bytes per line.
        RingCase{"ColourLineRate", 0x302, true, 24, 300, 300, 10, 100, 0, 0, 0, 0, 0, 0,
                 0, 1, 128, 101, 1, 30, {0, 10, 20}, {600, 600, 600}, false},
        // 16-bit samples: 2 bytes per channel, step 3 words, line 30 words.
        RingCase{"Colour48", 0x602, false, 48, 300, 300, 10, 100, 8, 0, 0, 0, 0, 0,
                 0, 9, 192, 109, 3, 30, {0, 4 * 60 + 2, 8 * 60 + 4}, {600, 600, 600}, false},
        // x dpi = S: stagger 4 (even STRPIXEL - TGW - 2 TGSHLD); s = 4, s1 = 12, s2 = 20.
        RingCase{"ColourStaggered", 0x602, false, 24, 600, 600, 10, 100, 8, 4, 0, 0, 0, 0,
                 4, 21, 192, 121, 6, 30,
                 {0, 8 * 30 + 1, 16 * 30 + 2, 4 * 30 + 3, 12 * 30 + 3 + 1, 20 * 30 + 3 + 2},
                 {600, 600, 600, 600, 600, 600}, false},
        RingCase{"Gray", 0x602, false, 8, 300, 300, 10, 100, 8, 4, 0, 0, 0, 0,
                 0, 1, 128, 101, 1, 10, {0}, {600}, false},
        RingCase{"GrayStaggered", 0x602, false, 8, 600, 600, 10, 100, 8, 4, 0, 0, 0, 0,
                 4, 5, 192, 105, 2, 10, {0, 4 * 10 + 1}, {600, 600}, false},
        // Odd parity: the even pixels lag by 4 lines.
        RingCase{"GrayStaggeredOddParity", 0x602, false, 8, 600, 600, 10, 100, 8, 4, 1, 0, 0, 0,
                 -4, 5, 192, 105, 2, 10, {4 * 10, 1}, {600, 600}, false},
        RingCase{"Gray16", 0x602, false, 16, 300, 300, 10, 100, 8, 4, 0, 0, 0, 0,
                 0, 1, 128, 101, 1, 10, {0}, {600}, false},
        RingCase{"LineArt", 0x602, false, 1, 300, 300, 16, 100, 8, 4, 0, 0, 0, 0,
                 0, 1, 128, 101, 0, 0, {0}, {}, false}),
    Name);

TEST_P(RingLayout, OneSided) {
  const RingCase& c = GetParam();
  TestScan s;
  s.Bcd(c.bcd);
  s.Setting(CRegistry::kProp_HwDpi, {600});
  s.Setting(CRegistry::kProp_LineSpace, {c.lineSpace});
  s.Setting(CRegistry::kProp_StaggeredLine, {c.staggered});
  s.Setting(CRegistry::kProp_PixelBGR, {c.pixelBGR});
  s.Setting(CRegistry::kProp_ScanBufLines, {c.scanBufLines});
  s._CISSET(c.cis ? 1 : 0, false);
  s._STRPIXEL(c.strpixel, false);
  s.m_nSource = 0;
  s.Hw(c.bits, c.xdpi, c.ydpi, c.pixels, c.lines, c.style);
  ASSERT_TRUE(s.SetScanBuf());
  EXPECT_EQ(s.m_nStagger, c.stagger);
  EXPECT_EQ(s.m_nDiscardLines, c.discard);
  EXPECT_EQ(s.m_nRingLines, c.ringLines);
  EXPECT_EQ(s.m_nTotalLines, c.totalLines);
  EXPECT_EQ(s.m_nPixelStep, c.step);
  EXPECT_EQ(s.m_nLineLength, c.lineLength);
  EXPECT_EQ(s.m_pRingEnd - s.m_pRing, long(c.ringLines) * s.m_imgHw.bytesPerLine);
  for (size_t i = 0; i < c.positions.size(); ++i)
    EXPECT_EQ(s.m_pLine[i] - s.m_pRing, c.positions[i]) << "position " << i;
  if (!c.phases.empty()) {
    EXPECT_EQ(s.m_nPhaseModulus, 600);
  }
  for (size_t i = 0; i < c.phases.size(); ++i) EXPECT_EQ(s.m_nLinePhase[i], c.phases[i]) << "phase " << i;
  EXPECT_EQ(s.m_bLinePhase, c.linePhase);
}

// A whole-scan transfer is read in batches of about 1 MB, 32 to 64 lines and
// no more than the scan's lines, into a ring of whole batches that holds two
// besides the lines that prime it; scans read in chunks or bulk units, and
// rings sized by the settings, keep the settings' or the 7 lines. Two sides
// are read in whole line pairs, front and back, into rings of their own;
// colour made gray on the way has no whole-scan transfer.
TEST(LineRing, WholeScanBatchesAndTheirRing) {
  struct Case {
    const char* name;
    int side;
    bool fastGray;
    int bits, pixels, lines, limitScan, bulk, scanBufLines;
    int batch, ringLines;
  };
  const Case cases[] = {
      // 7650 bytes: 137 lines of 1 MB, held to 64; two batches after one priming line.
      {"colour 2550 pixels", 2, false, 24, 2550, 3300, 0, 0, 0, 64, 128},
      // 61200 bytes: 17 lines of 1 MB, raised to 32.
      {"colour 16 bits 10200 pixels", 2, false, 48, 10200, 3300, 0, 0, 0, 32, 64},
      // 31770 bytes: 33 lines of 1 MB; one side takes them all.
      {"colour 10590 pixels", 2, false, 24, 10590, 3300, 0, 0, 0, 33, 66},
      // Two sides: the 33 lines are 16 pairs, 32 lines; ring 1 + 63.
      {"two-sided colour 10590 pixels", 6, false, 24, 10590, 3300, 0, 0, 0, 32, 64},
      {"two-sided colour made gray", 6, true, 24, 10590, 3300, 0, 0, 0, 0, 8},
      // The scan's 21 lines (20 and the priming line) are one batch.
      {"a short scan", 2, false, 24, 2550, 20, 0, 0, 0, 21, 42},
      {"chunks", 2, false, 24, 2550, 3300, 7650 * 8, 0, 0, 0, 8},
      {"bulk units", 2, false, 24, 2550, 3300, 0, 65536, 0, 0, 8},
      {"the settings' ring", 2, false, 24, 2550, 3300, 0, 0, 40, 64, 41},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestScan s;
    s.Bcd(0x602);
    s.Setting(CRegistry::kProp_HwDpi, {600});
    s.Setting(CRegistry::kProp_LimitScan, {c.limitScan});
    s.Setting(CRegistry::kProp_ScanBulk, {c.bulk, 1});
    s.Setting(CRegistry::kProp_ScanBufLines, {c.scanBufLines});
    s.m_nSource = c.side == 6 ? 4 : 0;
    s.m_nSide = c.side;
    s.m_bFastGray = c.fastGray;
    s.Hw(c.bits, 300, 300, c.pixels, c.lines);
    ASSERT_TRUE(c.side == 6 ? s.SetDuplexScanBuf() : s.SetScanBuf());
    ASSERT_EQ(s.m_nDiscardLines, 1);
    EXPECT_EQ(s.WholeScanBatch(), c.batch);
    if (c.bulk == 0) {
      EXPECT_EQ(s.m_nRingLines, c.ringLines);
    }
  }
}

// The lead-in of DiscardLine (1/100 inch) counts on the flatbed only.
TEST(LineRing, DiscardLineOnFlatbedOnly) {
  for (int source : {0, 4}) {
    TestScan s;
    s.Bcd(0x602);
    s.Setting(CRegistry::kProp_HwDpi, {600});
    s.Setting(CRegistry::kProp_DiscardLine, {10});
    s.m_nSource = source;
    s.Hw(1, 300, 300, 16, 100);
    ASSERT_TRUE(s.SetScanBuf());
    EXPECT_EQ(s.m_nTotalLines, source == 0 ? 100 + 1 + 30 : 100 + 1) << "source " << source;
  }
}

// 16 lines of 1000 bytes in units of 65536, at least 4 units: 4 units, a
// spare line behind them, 262 whole lines.
TEST(LineRing, BulkUnits) {
  TestScan s;
  s.Bcd(0x602);
  s.Setting(CRegistry::kProp_HwDpi, {600});
  s.Setting(CRegistry::kProp_ScanBufLines, {15});
  s.Setting(CRegistry::kProp_ScanBulk, {65536, 4});
  s.Hw(1, 300, 300, 8000, 100);
  ASSERT_EQ(s.m_imgHw.bytesPerLine, 1000);
  ASSERT_TRUE(s.SetScanBuf());
  EXPECT_EQ(s.m_nBulkSlots, 4);
  EXPECT_EQ(s.m_nRingLines, 262);
  EXPECT_EQ(s.m_pRingEnd - s.m_pRing, 4 * 65536);
  // The spare line behind the end is there to be written.
  s.m_pRingEnd[999] = 0x5A;
  EXPECT_EQ(s.GetScanBulk(0), 65536);
  EXPECT_EQ(s.GetScanBulk(1), 4);
}

// The box values apply only with the box flag, which nothing sets.
TEST(LineRing, BoxValuesUnused) {
  TestScan s;
  s.Setting(CRegistry::kProp_ScanBulk, {4096, 2});
  s.Setting(CRegistry::kProp_BoxScanBulk, {8192, 3});
  s.Setting(CRegistry::kProp_LimitScan, {5});
  s.Setting(CRegistry::kProp_BoxLimitScan, {7});
  EXPECT_EQ(s.GetScanBulk(0), 4096);
  EXPECT_EQ(s.GetScanBulk(1), 2);
  EXPECT_EQ(s.GetLimitScan(), 5);
}

// Sheet feeder, both sides: 11 lines + 1 discard + a gap of 3 = 15, made
// even; ring 1 + 8 = 9, made even. Two rings of the same geometry; the
// one-sided ring is left alone.
TEST(LineRing, TwoSidedSheetFeeder) {
  TestScan s;
  s.Bcd(0x602);
  s.Setting(CRegistry::kProp_HwDpi, {600});
  s.Setting(CRegistry::kProp_ScanBufLines, {8});
  s.m_nSource = 8;
  s.m_nDuplexGap = 3;
  s.Hw(8, 300, 300, 10, 11);
  s.m_pRing = new unsigned char[4];
  unsigned char* oneSided = s.m_pRing;
  ASSERT_TRUE(s.SetDuplexScanBuf());
  EXPECT_EQ(s.m_nTotalLines, 16);
  EXPECT_EQ(s.m_nRingLines, 10);
  EXPECT_EQ(s.m_pRing, oneSided);
  ASSERT_NE(s.m_pRingFront, nullptr);
  ASSERT_NE(s.m_pRingBack, nullptr);
  EXPECT_NE(s.m_pRingFront, s.m_pRingBack);
  EXPECT_EQ(s.m_pRingFrontEnd - s.m_pRingFront, 100);
  EXPECT_EQ(s.m_pRingBackEnd - s.m_pRingBack, 100);
  EXPECT_EQ(s.m_pLineFront[0], s.m_pRingFront);
  EXPECT_EQ(s.m_pLineBack[0], s.m_pRingBack);
  // The ADF adds no gap lines: 12 stays even.
  s.m_nSource = 4;
  ASSERT_TRUE(s.SetDuplexScanBuf());
  EXPECT_EQ(s.m_nTotalLines, 12);
  s.FreeDuplexScanBuf();
  EXPECT_EQ(s.m_pRingFront, nullptr);
  EXPECT_EQ(s.m_pRingBackEnd, nullptr);
}

// Colour read positions in both rings, blue first in both.
TEST(LineRing, TwoSidedPositionsInEachRing) {
  TestScan s;
  s.Bcd(0x602);
  s.Setting(CRegistry::kProp_HwDpi, {600});
  s.Setting(CRegistry::kProp_LineSpace, {8});
  s.Setting(CRegistry::kProp_PixelBGR, {1});
  s.m_nSource = 4;
  s.Hw(24, 300, 300, 10, 100);
  ASSERT_TRUE(s.SetDuplexScanBuf());
  const long expected[3] = {8 * 30 + 2, 4 * 30 + 1, 0};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(s.m_pLineFront[i] - s.m_pRingFront, expected[i]);
    EXPECT_EQ(s.m_pLineBack[i] - s.m_pRingBack, expected[i]);
  }
}

// A hardware line without bytes has no ring: a clear failure.
TEST(LineRing, EmptyLineRefused) {
  TestScan s;
  s.Setting(CRegistry::kProp_HwDpi, {600});
  s.Hw(8, 300, 300, 0, 10);
  EXPECT_FALSE(s.SetScanBuf());
  EXPECT_EQ(s.m_pRing, nullptr);
}

}  // namespace
