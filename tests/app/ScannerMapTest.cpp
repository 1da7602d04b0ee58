// The scan's gamma map from the request: the edge values of gamma, brightness
// and contrast, line art without gamma and contrast, gamma 0 or below.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "Scanner.h"
#include "app/FakeDriver.h"

namespace {

_tagMYSCANINFO Request(uint32_t mode, double gamma, int brightness, int contrast) {
  _tagMYSCANINFO r{};
  r.dwMode = mode;
  r.dwDpi = 100;
  r.dGamma = gamma;
  r.iBrightness = brightness;
  r.iContrast = contrast;
  return r;
}

constexpr long kN = 65536, kMax = kN - 1, kMid = 32768;

class ScanGammaMap : public ::testing::Test {
 protected:
  // The first of the three tables, after checking that the other two equal it.
  std::vector<unsigned short> Map(const _tagMYSCANINFO& r, int bits = 16) {
    const size_t n = size_t(1) << bits;
    std::unique_ptr<unsigned short[]> map = client.CreateUIMap(bits, r);
    EXPECT_NE(map, nullptr);
    if (!map) return {};
    std::vector<unsigned short> t(map.get(), map.get() + n);
    for (int k = 1; k < 3; ++k) EXPECT_TRUE(std::equal(t.begin(), t.end(), map.get() + k * n)) << "table " << k;
    return t;
  }
  CScanner client{fakedriver::Table()};
};

// Gray, gamma 1, no brightness or contrast: the identity above mid, one
// lower from entry 1 to mid, entry 0 stays.
TEST_F(ScanGammaMap, TheNeutralGrayMapIsTheIdentityOneLowerUpToMid) {
  const std::vector<unsigned short> t = Map(Request(1, 1.0, 0, 0));
  ASSERT_EQ(t.size(), size_t(kN));
  EXPECT_EQ(t[0], 0);
  long wrong = 0;
  for (long i = 1; i < kN; ++i) wrong += t[size_t(i)] != (i <= kMid ? i - 1 : i);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(t[size_t(kMid)], kMid - 1);
  EXPECT_EQ(t[size_t(kMid) + 1], kMid + 1);
  EXPECT_EQ(Map(Request(2, 1.0, 0, 0)), t) << "colour as gray";
}

// Contrast 100: the lowest entry up to mid, the highest above it.
TEST_F(ScanGammaMap, FullContrastLeavesTwoValues) {
  const std::vector<unsigned short> t = Map(Request(1, 1.0, 0, 100));
  EXPECT_EQ(std::set<unsigned short>(t.begin(), t.end()), (std::set<unsigned short>{0, kMax}));
  EXPECT_EQ(t[size_t(kMid)], 0);
  EXPECT_EQ(t[size_t(kMid) + 1], kMax);
}

// Contrast -100: every entry takes mid's value.
TEST_F(ScanGammaMap, LeastContrastLeavesOneValue) {
  const std::vector<unsigned short> t = Map(Request(1, 1.0, 0, -100));
  EXPECT_EQ(std::set<unsigned short>(t.begin(), t.end()), (std::set<unsigned short>{kMid}));
}

// Contrast 50 stretches about mid: d = e = 16384.
TEST_F(ScanGammaMap, HalfContrastStretchesAboutMid) {
  const std::vector<unsigned short> t = Map(Request(1, 1.0, 0, 50));
  EXPECT_EQ(t[16384], 0);
  EXPECT_EQ(t[16385], 2);
  EXPECT_EQ(t[size_t(kMid)], kMid);
  EXPECT_EQ(t[size_t(kMid) + 1], kMid + 2);
  EXPECT_EQ(t[size_t(kMid) + 16383], kMax - 1);
  EXPECT_EQ(t[size_t(kMid) + 16384], kMax);
}

// Brightness 10 adds 10 x 327 + 1 before clamping, -10 takes as much away;
// line art gets only that, whatever its gamma and contrast.
TEST_F(ScanGammaMap, BrightnessShiftsLineArtWithoutGammaOrContrast) {
  const std::vector<unsigned short> up = Map(Request(0, 2.2, 10, 50));
  EXPECT_EQ(up[0], 3271);
  EXPECT_EQ(up[1000], 4271);
  EXPECT_EQ(up[size_t(kMax - 3271)], kMax);
  EXPECT_EQ(up[size_t(kMax - 3272)], kMax - 1);
  EXPECT_EQ(up[size_t(kMax)], kMax);
  const std::vector<unsigned short> down = Map(Request(0, 0.5, -10, -50));
  EXPECT_EQ(down[3271], 0);
  EXPECT_EQ(down[3272], 1);
  EXPECT_EQ(down[size_t(kMax)], kMax - 3271);
  // 256 entries: n / 200 is 1, so 10 adds 11.
  const std::vector<unsigned short> small = Map(Request(0, 1.0, 10, 0), 8);
  EXPECT_EQ(small[0], 11);
  EXPECT_EQ(small[244], 255);
  EXPECT_EQ(small[243], 254);
}

// A gamma of 0 or below would divide by zero: the map is shaped as with gamma 1.
TEST_F(ScanGammaMap, GammaOfZeroOrBelowLeavesTheGammaStepOut) {
  const std::vector<unsigned short> neutral = Map(Request(1, 1.0, 0, 0));
  for (double g : {0.0, -0.0, -1.5}) {
    SCOPED_TRACE(g);
    EXPECT_EQ(Map(Request(1, g, 0, 0)), neutral);
  }
}

// Gamma above 1 lifts the middle and keeps both ends.
TEST_F(ScanGammaMap, GammaLiftsTheMiddleAndKeepsTheEnds) {
  const std::vector<unsigned short> t = Map(Request(1, 2.0, 0, 0));
  EXPECT_EQ(t[0], 0);
  EXPECT_EQ(t[size_t(kMax)], kMax);
  // sqrt(1/4) of the range at a quarter, one lower (below mid, contrast 0).
  EXPECT_EQ(t[16384], 32768 - 1);
  EXPECT_TRUE(std::is_sorted(t.begin(), t.end()));
}

}  // namespace
