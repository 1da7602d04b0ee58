// Line assembly: raw ring lines as the device lays them out (line distance,
// stagger, planes, 16-bit samples) become the document's lines; mirroring,
// smoothing, line art; the compressed-stream decoder against hand-made codes
// and an encoder of the stream format.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "ScanFixture.h"

namespace {

// The document the tests scan: a sample per row, pixel and channel.
uint8_t Doc(int row, int x, int c) { return uint8_t(row * 7 + x * 13 + c * 50 + 3); }

TestScan* Prepared(TestScan& s, unsigned short bcd, bool cis, int bits, int xdpi, int ydpi, int pixels, int lineSpace,
                   int staggered) {
  s.Bcd(bcd);
  s.Setting(CRegistry::kProp_HwDpi, {600});
  s.Setting(CRegistry::kProp_LineSpace, {lineSpace});
  s.Setting(CRegistry::kProp_StaggeredLine, {staggered});
  s._CISSET(cis ? 1 : 0, false);
  s.Hw(bits, xdpi, ydpi, pixels, 100);
  s.m_imgReq = s.m_imgHw;
  EXPECT_TRUE(s.SetScanBuf());
  return &s;
}

// Pixel-rate colour with a line distance of 4 and 8 scan lines: raw line j
// shows document row j - d on channel c. The device writes raw line j into
// slot j mod ring lines; the reader takes output line k once raw line k + 8
// is in. Forty lines go round the 16-line ring more than twice.
TEST(LineAssembly, PixelRateColourLineDistance) {
  TestScan s;
  s.Setting(CRegistry::kProp_ScanBufLines, {7});
  Prepared(s, 0x602, false, 24, 300, 300, 10, 8, 0);
  ASSERT_EQ(s.m_nRingLines, 16);
  const int bpl = 30, d[3] = {0, 4, 8};
  auto write = [&](int j) {
    unsigned char* slot = s.m_pRing + (j % 16) * bpl;
    for (int x = 0; x < 10; ++x)
      for (int c = 0; c < 3; ++c) slot[3 * x + c] = Doc(j - d[c], x, c);
  };
  for (int j = 0; j < 8; ++j) write(j);
  for (int k = 0; k < 40; ++k) {
    write(k + 8);
    unsigned char out[30];
    GetColorLine<unsigned char*>(out, s.m_pLine, s.m_pRing, s.m_pRingEnd, 10, s.m_nPixelStep, s.m_nLineLength,
                                 nullptr, 0);
    for (int x = 0; x < 10; ++x)
      for (int c = 0; c < 3; ++c) ASSERT_EQ(out[3 * x + c], Doc(k, x, c)) << "line " << k << " x " << x;
  }
}

// Fractional distances (ydpi 200: phases 600, 400, 200) mix a line with the
// one before: slot j holds 10 j everywhere. Red: slot 0 whole; green:
// (400 x 30 + 200 x 20) / 600 = 26; blue: (200 x 60 + 400 x 50) / 600 = 53.
TEST(LineAssembly, ColourPhasesMixTheLineBefore) {
  TestScan s;
  Prepared(s, 0x602, false, 24, 300, 200, 4, 8, 0);
  ASSERT_TRUE(s.m_bLinePhase);
  const int bpl = 12;
  for (int j = 0; j < s.m_nRingLines; ++j)
    for (int i = 0; i < bpl; ++i) s.m_pRing[j * bpl + i] = uint8_t(10 * j);
  unsigned char out[12];
  GetColorLine<unsigned char*>(out, s.m_pLine, s.m_pRing, s.m_pRingEnd, 4, s.m_nPixelStep, s.m_nLineLength,
                               s.m_nLinePhase, s.m_nPhaseModulus);
  for (int x = 0; x < 4; ++x) {
    EXPECT_EQ(out[3 * x], 0);
    EXPECT_EQ(out[3 * x + 1], 26);
    EXPECT_EQ(out[3 * x + 2], 53);
  }
}

// Line-rate colour: three planes of 10 pixels per raw line.
TEST(LineAssembly, LineRateColourPlanes) {
  TestScan s;
  Prepared(s, 0x302, true, 24, 300, 300, 10, 0, 0);
  for (int x = 0; x < 10; ++x)
    for (int c = 0; c < 3; ++c) s.m_pRing[c * 10 + x] = Doc(0, x, c);
  unsigned char out[30];
  GetColorLine<unsigned char*>(out, s.m_pLine, s.m_pRing, s.m_pRingEnd, 10, s.m_nPixelStep, s.m_nLineLength,
                               nullptr, 0);
  for (int x = 0; x < 10; ++x)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(out[3 * x + c], Doc(0, x, c));
  EXPECT_EQ(s.m_pLine[0], s.m_pRing + 30);
}

// Staggered gray: the odd pixels of raw line j show row j - 4. With the
// member phases (all equal to the modulus) and without, the output is the
// document, over 30 lines of a 12-line ring.
TEST(LineAssembly, StaggeredGrayRows) {
  for (bool phases : {false, true}) {
    TestScan s;
    Prepared(s, 0x602, false, 8, 600, 600, 10, 0, 4);
    ASSERT_EQ(s.m_nStagger, 4);
    const int bpl = 10, R = s.m_nRingLines;
    auto write = [&](int j) {
      unsigned char* slot = s.m_pRing + (j % R) * bpl;
      for (int x = 0; x < 10; ++x) slot[x] = Doc(x & 1 ? j - 4 : j, x, 0);
    };
    for (int j = 0; j < 4; ++j) write(j);
    for (int k = 0; k < 30; ++k) {
      write(k + 4);
      unsigned char out[10];
      GetStaggeredGrayLine<unsigned char*>(out, s.m_pLine, s.m_pRing, s.m_pRingEnd, 10, s.m_nPixelStep,
                                           phases ? s.m_nLinePhase : nullptr, s.m_nPhaseModulus, 0);
      for (int x = 0; x < 10; ++x) ASSERT_EQ(out[x], Doc(k, x, 0)) << "line " << k << " x " << x;
    }
  }
}

// Staggered colour: six positions, the odd pixels 4 sensor lines behind.
TEST(LineAssembly, StaggeredColourRows) {
  TestScan s;
  Prepared(s, 0x602, false, 24, 600, 600, 10, 8, 4);
  ASSERT_EQ(s.m_nStagger, 4);
  const int bpl = 30, R = s.m_nRingLines;
  const int d[3] = {0, 8, 16};
  auto write = [&](int j) {
    unsigned char* slot = s.m_pRing + (j % R) * bpl;
    for (int x = 0; x < 10; ++x)
      for (int c = 0; c < 3; ++c) slot[3 * x + c] = Doc(j - d[c] - (x & 1 ? 4 : 0), x, c);
  };
  for (int j = 0; j < 20; ++j) write(j);
  for (int k = 0; k < 40; ++k) {
    write(k + 20);
    unsigned char out[30];
    GetStaggeredColorLine<unsigned char*>(out, s.m_pLine, s.m_pRing, s.m_pRingEnd, 10, s.m_nPixelStep, nullptr, 0, 0);
    for (int x = 0; x < 10; ++x)
      for (int c = 0; c < 3; ++c) ASSERT_EQ(out[3 * x + c], Doc(k, x, c)) << "line " << k << " x " << x;
  }
}

// An odd pixel count takes its last pixel from the even position; with the
// skipped pixels each call still consumes one ring line of 11 pixels.
TEST(LineAssembly, StaggeredOddCountAndSkipConsumeOneLine) {
  unsigned char ring[22];
  for (int i = 0; i < 22; ++i) ring[i] = uint8_t(100 + i);
  unsigned char* pos[2] = {ring, ring + 1};
  unsigned char out[9];
  GetStaggeredGrayLine<unsigned char*>(out, pos, ring, ring + 22, 9, 2, nullptr, 0, 2);
  for (int x = 0; x < 9; ++x) EXPECT_EQ(out[x], 100 + x);
  EXPECT_EQ(pos[0], ring + 11);
  EXPECT_EQ(pos[1], ring + 12);
  GetStaggeredGrayLine<unsigned char*>(out, pos, ring, ring + 22, 9, 2, nullptr, 0, 2);
  EXPECT_EQ(out[0], 111);
  EXPECT_EQ(pos[0], ring);
  EXPECT_EQ(pos[1], ring + 1);
}

// Gray with skipped pixels: 8 of 10 pixels, one ring line consumed.
TEST(LineAssembly, GrayWithSkip) {
  unsigned char ring[20];
  for (int i = 0; i < 20; ++i) ring[i] = uint8_t(i);
  unsigned char* pos[1] = {ring};
  unsigned char out[8];
  GetGrayLine<unsigned char*>(out, pos, ring, ring + 20, 8, 1, 2);
  EXPECT_EQ(out[7], 7);
  EXPECT_EQ(pos[0], ring + 10);
}

// 16-bit samples arrive low byte first and come out as host values.
TEST(LineAssembly, SixteenBitByteOrder) {
  alignas(2) unsigned char ring[8] = {0x34, 0x12, 0xCD, 0xAB, 0x01, 0x80, 0xFF, 0x00};
  unsigned short* r = reinterpret_cast<unsigned short*>(ring);
  unsigned short* pos[1] = {r};
  unsigned short out[4];
  GetGrayLine<unsigned short*>(out, pos, r, r + 4, 4, 1, 0);
  EXPECT_EQ(out[0], 0x1234);
  EXPECT_EQ(out[1], 0xABCD);
  EXPECT_EQ(out[2], 0x8001);
  EXPECT_EQ(out[3], 0x00FF);
  // 48-bit colour, one pixel of three interleaved samples.
  alignas(2) unsigned char c[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  unsigned short* cr = reinterpret_cast<unsigned short*>(c);
  unsigned short* cp[3] = {cr, cr + 1, cr + 2};
  unsigned short co[3];
  GetColorLine<unsigned short*>(co, cp, cr, cr + 3, 1, 3, 3, nullptr, 0);
  EXPECT_EQ(co[0], 0x0201);
  EXPECT_EQ(co[1], 0x0403);
  EXPECT_EQ(co[2], 0x0605);
}

// Interpolation of 16-bit samples near full scale does not overflow.
TEST(LineAssembly, StaggeredPhasesWide) {
  unsigned short ring[8] = {65535, 65535, 65535, 65535, 0, 0, 0, 0};  // line 0, line 1 of 4 samples
  unsigned short* pos[2] = {ring + 4, ring + 5};
  int phases[2] = {300, 600};
  unsigned short out[4];
  GetStaggeredGrayLine<unsigned short*>(out, pos, ring, ring + 8, 4, 2, phases, 600, 0);
  EXPECT_EQ(out[0], 32767);  // (300 x 0 + 300 x 65535) / 600
  EXPECT_EQ(out[1], 0);
}

TEST(LineAssembly, Mirror) {
  unsigned char rgb[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  gMirrorImage<unsigned char*, unsigned char>(rgb, 0, 3, 3);
  const unsigned char want[9] = {7, 8, 9, 4, 5, 6, 1, 2, 3};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(rgb[i], want[i]);
  unsigned short g[4] = {10, 20, 30, 40};
  gMirrorImage<unsigned char*, unsigned short>(reinterpret_cast<unsigned char*>(g), 0, 1, 4);
  EXPECT_EQ(g[0], 40);
  EXPECT_EQ(g[3], 10);
}

TEST(LineAssembly, GrayToBw) {
  TestScan s;
  s.m_nBwThreshold = 0x180;  // the low byte counts: 128
  const unsigned char gray[10] = {0, 255, 127, 128, 200, 10, 128, 129, 0, 255};
  unsigned char bw[3] = {0x00, 0x00, 0xAA};
  s.GrayToBw(const_cast<unsigned char*>(gray), bw, 10, 2);
  EXPECT_EQ(bw[0], 0x5B);  // 0 1 0 1 1 0 1 1
  EXPECT_EQ(bw[1], 0x7F);  // pixel 8 black, pixel 9 white, the rest 1
  EXPECT_EQ(bw[2], 0xAA);  // beyond the output bytes
  unsigned char one[2] = {0x00, 0x33};
  s.GrayToBw(const_cast<unsigned char*>(gray), one, 10, 1);
  EXPECT_EQ(one[0], 0x5B);
  EXPECT_EQ(one[1], 0x33);
}

// The smoothing pass covers no more pixels than the line holds: 4 requested
// pixels at the hardware x dpi of an 8-pixel hardware line.
TEST(LineAssembly, SmoothingStaysInTheLine) {
  TestScan s;
  s.Hw(8, 600, 600, 8, 1);
  s.m_imgReq = s.m_imgHw;
  s.m_imgReq.pixelsPerLine = 4;
  s.m_imgUser = s.m_imgReq;
  unsigned char line[8] = {10, 20, 30, 40, 250, 250, 250, 250};
  s.AveragePixel(line);
  const unsigned char want[8] = {15, 25, 35, 40, 250, 250, 250, 250};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(line[i], want[i]) << i;
  // Thresholded: only pairs that differ by at most 10 are smoothed.
  unsigned char t[8] = {10, 15, 40, 45, 0, 0, 0, 0};
  s.AveragePixelThreshold(t, 10);
  const unsigned char wantT[8] = {12, 15, 42, 45, 0, 0, 0, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(t[i], wantT[i]) << i;
  // Threshold 0 leaves a line without equal neighbours as it is.
  unsigned char u[4] = {1, 2, 3, 4};
  s.AveragePixelThreshold(u, 0);
  EXPECT_EQ(u[0], 1);
  EXPECT_EQ(u[2], 3);
}

TEST(LineAssembly, SmoothingColour16) {
  TestScan s;
  s.Hw(48, 600, 600, 2, 1);
  s.m_imgReq = s.m_imgHw;
  unsigned short line[6] = {100, 1000, 65535, 300, 3000, 65535};
  s.AveragePixel(line);
  EXPECT_EQ(line[0], 200);
  EXPECT_EQ(line[1], 2000);
  EXPECT_EQ(line[2], 65535);
  EXPECT_EQ(line[3], 300);
}

TEST(LineAssembly, CheckEndianessKeepsHostOrder) {
  TestScan s;
  s.Hw(48, 600, 600, 1, 1);
  s.m_imgReq = s.m_imgHw;
  unsigned short line[3] = {0x1234, 0xABCD, 0x0001};
  s.CheckEndianess(line);
  EXPECT_EQ(line[0], 0x1234);
  EXPECT_EQ(line[1], 0xABCD);
  EXPECT_EQ(line[2], 0x0001);
}

// ---- the compressed stream ----

// An encoder of the stream format: each difference (mod 256, taken as
// -128..127) in the smallest category that holds it.
struct BitWriter {
  std::vector<uint8_t> bytes;
  int bits = 0;
  void Put(unsigned v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (bits % 8 == 0) bytes.push_back(0);
      if (v >> i & 1) bytes.back() |= uint8_t(0x80 >> (bits % 8));
      ++bits;
    }
  }
  void Code(int diff) {
    int d = ((diff % 256) + 256) % 256;
    if (d > 127) d -= 256;
    if (d == 0) return Put(0, 2);
    int k = 0;
    while ((1 << k) <= (d < 0 ? -d : d)) ++k;
    static const unsigned prefix[9] = {0, 0x1, 0x4, 0x5, 0xC, 0xD, 0x1C, 0x1D, 0x1E};
    static const int length[9] = {0, 2, 3, 3, 4, 4, 5, 5, 5};
    Put(prefix[k], length[k]);
    Put(unsigned(d > 0 ? d : d + (1 << k) - 1), k);
  }
};

struct Stream {
  std::vector<uint8_t> data;
  size_t at = 0;
  int reads = 0;
  bool fail = false;
  // The device sends what is left and pads the transfer with zeros.
  static bool Read(void* self, void* buffer, unsigned int& length) {
    Stream& s = *static_cast<Stream*>(self);
    ++s.reads;
    if (s.fail) return false;
    unsigned char* out = static_cast<unsigned char*>(buffer);
    const size_t n = std::min<size_t>(length, s.data.size() - s.at);
    std::copy(s.data.begin() + long(s.at), s.data.begin() + long(s.at + n), out);
    std::fill(out + n, out + length, 0);
    s.at += n;
    length = unsigned(n);
    return true;
  }
};

std::vector<uint8_t> DecodeLines(Stream& in, int lines, int bytes, int bits) {
  std::vector<uint8_t> out(size_t(lines) * bytes);
  unpack::Open();
  for (int l = 0; l < lines; ++l) EXPECT_TRUE(unpack::Line(out.data() + size_t(l) * bytes, bytes, bits, Stream::Read, &in));
  unpack::Close();
  return out;
}

// 01 1: +1; 100 11: +3; 101 000: 0 - 7; 00: repeat -> 1, 4, 253, 253.
TEST(Decoder, HandMadeCodes) {
  Stream in{{0x73, 0xA0}};
  EXPECT_EQ(DecodeLines(in, 1, 4, 8), (std::vector<uint8_t>{1, 4, 253, 253}));
  EXPECT_FALSE(unpack::IsOpen());
}

// Category 8 with +128 and with -128 gives the same sample; the bit after
// 1111 is ignored.
TEST(Decoder, CategoryEightBothWays) {
  Stream plus{{0xF4, 0x00}};   // 1111 0 10000000
  Stream minus{{0xFB, 0xF8}};  // 1111 1 01111111
  EXPECT_EQ(DecodeLines(plus, 1, 1, 8)[0], 128);
  EXPECT_EQ(DecodeLines(minus, 1, 1, 8)[0], 128);
}

// Random gray lines long enough to cross several window refills at
// whatever bit offset; predictors carry from line to line.
TEST(Decoder, RandomGrayAcrossRefills) {
  std::mt19937 rng(7);
  const int lines = 4, bytes = 50000;
  std::vector<uint8_t> image(size_t(lines) * bytes);
  for (auto& v : image) v = uint8_t(rng());
  BitWriter w;
  int prev = 0;
  for (uint8_t v : image) {
    w.Code(v - prev);
    prev = v;
  }
  Stream in{w.bytes};
  ASSERT_GT(in.data.size(), 3u * 65472u);
  EXPECT_EQ(DecodeLines(in, lines, bytes, 8), image);
  EXPECT_GE(in.reads, 4);
}

// Colour: three codes a pixel, each channel predicted from the same channel
// of the pixel before, across lines; a smooth chart and random pixels.
TEST(Decoder, ColourChartAndRandom) {
  std::mt19937 rng(11);
  const int lines = 3, pixels = 30000, bytes = 3 * pixels;
  std::vector<uint8_t> image(size_t(lines) * bytes);
  for (int l = 0; l < lines; ++l)
    for (int x = 0; x < pixels; ++x)
      for (int c = 0; c < 3; ++c)
        image[size_t(l) * bytes + 3 * x + c] = l == 1 ? uint8_t(rng()) : uint8_t((x / 40) * 16 + c * 60 + l);
  BitWriter w;
  int prev[3] = {0, 0, 0};
  for (size_t i = 0; i < image.size(); ++i) {
    w.Code(image[i] - prev[i % 3]);
    prev[i % 3] = image[i];
  }
  Stream in{w.bytes};
  EXPECT_EQ(DecodeLines(in, lines, bytes, 24), image);
}

// A colour pixel of three 00 codes repeats the pixel before, also the first
// pixel of a line after the last of the line before.
TEST(Decoder, RepeatAcrossTheLine) {
  BitWriter w;
  w.Code(10), w.Code(20), w.Code(30);  // line 0: (10, 20, 30)
  w.Code(0), w.Code(0), w.Code(0);     // line 1: the same
  Stream in{w.bytes};
  EXPECT_EQ(DecodeLines(in, 2, 3, 24), (std::vector<uint8_t>{10, 20, 30, 10, 20, 30}));
}

TEST(Decoder, FailedRefillStops) {
  Stream in{{0x00}};
  in.fail = true;
  unsigned char line[4] = {9, 9, 9, 9};
  unpack::Open();
  EXPECT_FALSE(unpack::Line(line, 4, 8, Stream::Read, &in));
  unpack::Close();
  EXPECT_EQ(in.reads, 1);
}

}  // namespace
