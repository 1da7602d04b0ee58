// Two-sided raw pairs split into front and back lines, colour-to-gray pairs,
// the one-sided feeder mirror and multi-sample averaging.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ScanFixture.h"

namespace {

struct Mirror {
  int manual, front, back;
};

// A 24-bit raw pair of three pixels: first half (10+k, 20+k, 30+k), second
// half (40+k, 50+k, 60+k).
TEST(DuplexImage, ColourPairByMirrorSettings) {
  struct Case {
    Mirror m;
    bool mirrorFront, mirrorBack;
  };
  for (const Case& c : {Case{{0, 0, 0}, true, false}, Case{{1, 0, 0}, false, false}, Case{{1, 1, 1}, true, true},
                        Case{{1, 0, 1}, false, true}}) {
    TestScan s;
    s.Hw(24, 300, 300, 3, 1);
    s.Setting(CRegistry::kProp_AdfManualSetParam, {c.m.manual});
    s.Setting(CRegistry::kProp_AdfDoMirrorImage, {c.m.front, c.m.back});
    unsigned char raw[18], front[9], back[9];
    for (int k = 0; k < 3; ++k)
      for (int i = 0; i < 3; ++i) {
        raw[3 * k + i] = uint8_t(10 * (i + 1) + k);
        raw[9 + 3 * k + i] = uint8_t(10 * (i + 4) + k);
      }
    s.DuplexImageProcess(raw, front, back, 9, 24);
    for (int k = 0; k < 3; ++k) {
      const int f = c.mirrorFront ? 2 - k : k, r = c.mirrorBack ? 2 - k : k;
      EXPECT_EQ(front[3 * k], 40 + f);
      EXPECT_EQ(front[3 * k + 1], 20 + f);
      EXPECT_EQ(front[3 * k + 2], 60 + f);
      EXPECT_EQ(back[3 * k], 10 + r);
      EXPECT_EQ(back[3 * k + 1], 50 + r);
      EXPECT_EQ(back[3 * k + 2], 30 + r);
    }
  }
}

// Gray: the second half is the front, the first half the back.
TEST(DuplexImage, GrayHalves) {
  for (int manual : {0, 1}) {
    TestScan s;
    s.Hw(8, 300, 300, 4, 1);
    s.Setting(CRegistry::kProp_AdfManualSetParam, {manual});
    unsigned char raw[8] = {1, 2, 3, 4, 5, 6, 7, 8}, front[4], back[4];
    s.DuplexImageProcess(raw, front, back, 4, 8);
    const unsigned char wantFront[2][4] = {{8, 7, 6, 5}, {5, 6, 7, 8}};
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(front[k], wantFront[manual][k]);
      EXPECT_EQ(back[k], 1 + k);
    }
  }
  TestScan s;
  s.Hw(16, 300, 300, 2, 1);
  unsigned short raw[4] = {100, 200, 300, 400}, front[2], back[2];
  s.DuplexImageProcess(reinterpret_cast<unsigned char*>(raw), reinterpret_cast<unsigned char*>(front),
                       reinterpret_cast<unsigned char*>(back), 4, 16);
  EXPECT_EQ(front[0], 400);
  EXPECT_EQ(front[1], 300);
  EXPECT_EQ(back[0], 100);
  // Line art writes nothing.
  unsigned char a[2] = {1, 2}, f[1] = {0xEE}, b[1] = {0xEE};
  s.DuplexImageProcess(a, f, b, 1, 1);
  EXPECT_EQ(f[0], 0xEE);
  EXPECT_EQ(b[0], 0xEE);
}

TEST(DuplexColorToGray, FrontFirstSampleBackSecond) {
  TestScan s;
  s.Hw(8, 300, 300, 2, 1);
  s.Setting(CRegistry::kProp_AdfManualSetParam, {1});
  unsigned char raw[6] = {1, 2, 3, 4, 5, 6}, front[2], back[2];
  s.DuplexColorToGray(raw, front, back, 8);
  EXPECT_EQ(front[0], 1);
  EXPECT_EQ(front[1], 4);
  EXPECT_EQ(back[0], 2);
  EXPECT_EQ(back[1], 5);
  s.Setting(CRegistry::kProp_AdfManualSetParam, {0});
  s.DuplexColorToGray(raw, front, back, 8);
  EXPECT_EQ(front[0], 4);
  EXPECT_EQ(back[0], 2);
}

// Calibration pairs of 16-bit samples: the front mirrored, the back as read.
TEST(DuplexShading, GrayAndColour) {
  TestScan s;
  unsigned short gray[8] = {1, 2, 3, 4, 5, 6, 7, 8}, gf[4], gb[4];
  s.DuplexShadingProcess(reinterpret_cast<unsigned char*>(gray), reinterpret_cast<unsigned char*>(gf),
                         reinterpret_cast<unsigned char*>(gb), 8, 16, 4);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(gf[k], 8 - k);
    EXPECT_EQ(gb[k], 1 + k);
  }
  unsigned short c[12] = {10, 20, 30, 11, 21, 31, 40, 50, 60, 41, 51, 61}, cf[6], cb[6];
  s.DuplexShadingProcess(reinterpret_cast<unsigned char*>(c), reinterpret_cast<unsigned char*>(cf),
                         reinterpret_cast<unsigned char*>(cb), 12, 48, 2);
  const unsigned short wantF[6] = {41, 21, 61, 40, 20, 60}, wantB[6] = {10, 50, 30, 11, 51, 31};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(cf[i], wantF[i]) << i;
    EXPECT_EQ(cb[i], wantB[i]) << i;
  }
}

// An 8-bit colour line's half holds 4 pixels of 3 bytes; as 16-bit samples
// it holds 2, and no more are written: each side stays within its 12 bytes.
TEST(DuplexShading, StaysWithinTheHalf) {
  TestScan s;
  std::vector<unsigned char> raw(24);
  for (int i = 0; i < 24; ++i) raw[size_t(i)] = uint8_t(i);
  std::vector<unsigned char> front(24, 0xEE), back(24, 0xEE);
  s.DuplexShadingProcess(raw.data(), front.data(), back.data(), 12, 24, 4);
  for (int i = 12; i < 24; ++i) {
    EXPECT_EQ(front[size_t(i)], 0xEE) << i;
    EXPECT_EQ(back[size_t(i)], 0xEE) << i;
  }
  // Within the half: back pixel 0 = first-half samples 0 and 2, second-half
  // sample 1 (words of bytes 0-1, 14-15, 4-5).
  EXPECT_EQ(back[0], 0);
  EXPECT_EQ(back[2], 14);
  EXPECT_EQ(back[4], 4);
}

TEST(SingleImageL2R, MirrorsByDepth) {
  TestScan s;
  unsigned char rgb[6] = {1, 2, 3, 4, 5, 6};
  s.SingleImageL2R(rgb, 24, 2);
  EXPECT_EQ(rgb[0], 4);
  EXPECT_EQ(rgb[5], 3);
  unsigned char bw[2] = {0xF0, 0x0F};
  s.SingleImageL2R(bw, 1, 16);
  EXPECT_EQ(bw[0], 0xF0);
  EXPECT_EQ(bw[1], 0x0F);
  unsigned short g[3] = {1, 2, 3};
  s.SingleImageL2R(reinterpret_cast<unsigned char*>(g), 16, 3);
  EXPECT_EQ(g[0], 3);
  EXPECT_EQ(g[1], 2);
}

// Each share is truncated before it is added.
TEST(MultiSampling, TruncatedShares) {
  TestScan s;
  s.Setting(CRegistry::kProp_MultiSampling, {3});
  unsigned char samples[6] = {2, 255, 2, 255, 2, 255};  // three lines of 2 pixels
  unsigned char dest[2] = {0, 0};
  s.AverageMultiSamplingImageProcess(samples, dest, 2, 8, 2);
  EXPECT_EQ(dest[0], 0);
  EXPECT_EQ(dest[1], 255);
  unsigned short w[6] = {65535, 7, 65535, 7, 65535, 7}, wd[2] = {0, 0};
  s.AverageMultiSamplingImageProcess(reinterpret_cast<unsigned char*>(w), reinterpret_cast<unsigned char*>(wd), 4,
                                     16, 2);
  EXPECT_EQ(wd[0], 65535);
  EXPECT_EQ(wd[1], 6);
  s.Setting(CRegistry::kProp_MultiSampling, {0});
  unsigned char d2[2] = {9, 9};
  s.AverageMultiSamplingImageProcess(samples, d2, 2, 8, 2);
  EXPECT_EQ(d2[0], 9);
}

}  // namespace
