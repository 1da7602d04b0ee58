// The two-sided dark and white passes on the two-sided feeder: both sides of
// a white sheet come out flat after them; a pass that is off does nothing;
// a failed read leaves both sides without records. The scan runs on the
// scaled clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "Clock.h"
#include "EngineDevice.h"
#include "ScanApi.h"
#include "support/TempHome.h"

namespace {

class DuplexShadingTest : public ScaledEngineDeviceTest {
 protected:
  // Both sides of the feeder at dpi, colour, pixels wide: laid out and set up.
  void SetUpScan(int bits, int dpi, int pixels, int lines) {
    scan.Request(4, 6, bits, dpi, pixels, lines);
    ASSERT_TRUE(scan.GetLayout());
    ASSERT_TRUE(scan.SetScanParam());
    // The feeder's motor and home input, as the feeder's shading runs select them.
    scan.HomeSel(4);
    scan.MotorSel(4);
  }
  // SHDAREA (register 0x01 bit 1) set: the shading entries follow the scan
  // window, one per output pixel.
  void ShadeTheWindow() {
    scan.Put(0x01, 0x02, 1);
    ASSERT_TRUE(scan.WriteReg(uint8_t(0x01), scan.m_reg[0x01]));
  }
  std::set<std::string> Records() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home.Path()))
      if (e.path().extension() == ".SHD") names.insert(e.path().filename().string());
    return names;
  }
  TempHome home;
};

// Off (DVDSET 0): both passes answer true at once and write nothing; the
// rear-pass flag stays as it was.
TEST_F(DuplexShadingTest, OffPassesDoNothing) {
  Open("gl846", "generation-feeder-plain");
  SetUpScan(24, 300, 300, 10);
  scan._DVDSET(0, false);
  scan.m_bRearPass = true;
  scanner->ClearLog();
  CScan::SHADING s{4, 24, 300, 0};
  EXPECT_TRUE(scan.DuplexDarkShading());
  EXPECT_TRUE(scan.DuplexWhiteShading(&s));
  EXPECT_TRUE(scanner->Requests().empty());
  EXPECT_TRUE(scan.m_bRearPass);
  EXPECT_EQ(scan.m_pRing, nullptr);
  EXPECT_TRUE(Records().empty());
}

// The scanner gone in the middle of the white lines: false, no record for
// either side, the rear-pass flag clear, the work buffer released.
TEST_F(DuplexShadingTest, FailedReadWritesNoRecord) {
  Open("gl846", "generation-feeder-plain");
  scanner->LoadCalibrationSheet(11000);
  ASSERT_TRUE(scan.AdfLoadPaper(true));
  SetUpScan(24, 300, 300, 10);
  scanner->FaultAtLine(vscan::ScanFault::Unplug, 4);  // the third pair's first line
  CScan::SHADING s{4, 24, 300, 0};
  EXPECT_FALSE(scan.DuplexWhiteShading(&s));
  EXPECT_FALSE(scan.m_bRearPass);
  EXPECT_EQ(scan.m_pRing, nullptr);
  EXPECT_TRUE(Records().empty());
}

// After the two passes both sides of the white calibration sheet read flat
// within 2 % in every channel, at the white target; each side's record is
// written. With a level that has the controller's line art the passes still
// read whole lines (the scan then reads its lines without it).
class DuplexShadingFlatTest : public DuplexShadingTest, public testing::WithParamInterface<bool> {};

TEST_P(DuplexShadingFlatTest, BothSidesFlat) {
  const bool lineArtLevel = GetParam();
  Open("gl846", "generation-feeder-plain");
  constexpr int kPixels = 600, kLines = 40;
  scanner->LoadCalibrationSheet(11000);
  ASSERT_TRUE(scan.AdfLoadPaper(true));
  // The sheet under both sensors (the back one 2.75 in along the path).
  ASSERT_TRUE(scan.MoveAdf(600, false));
  scan.WaitMotorStop(10000);
  SetUpScan(24, 300, kPixels, kLines);
  // The passes make one entry per pixel of the scan window.
  ShadeTheWindow();
  if (lineArtLevel) scan._LINEART(1, false);
  CScan::SHADING s{4, 24, 300, 0};
  ASSERT_TRUE(scan.DuplexDarkShading());
  // The light was off for the dark lines: it warms up again before the
  // white ones, and before the scan's.
  const uint64_t warmUp = uint64_t(scanner->Config().lampWarmUpMs);
  ASSERT_TRUE(scan.WriteAllReg());
  platform::SleepMs(warmUp);
  ASSERT_TRUE(scan.DuplexWhiteShading(&s));
  EXPECT_EQ(Records(), (std::set<std::string>{"ACBF300.SHD", "ACBR300.SHD"}));

  EXPECT_EQ(scan._LINEART(false), lineArtLevel ? 1 : 0);
  scan._LINEART(0, false);
  ASSERT_TRUE(scan.StartScan1());
  ShadeTheWindow();
  platform::SleepMs(warmUp);
  scan._DVDSET(1, false);
  ASSERT_TRUE(scan.StartScan2(1));
  std::vector<uint8_t> line(size_t(scan.m_imgHw.bytesPerLine));
  const int n = scan.m_imgHw.pixelsPerLine;
  std::vector<double> sum[2][3];
  for (auto& side : sum)
    for (auto& c : side) c.assign(size_t(n), 0);
  int pairs = 0;
  for (; pairs < kLines / 2; ++pairs) {
    bool ok = true;
    for (int side = 0; side < 2 && ok; ++side) {
      scan.m_bDuplexFront = side == 0;
      ok = scan.GetLine(line.data());
      for (int k = 0; ok && k < n; ++k)
        for (int c = 0; c < 3; ++c) sum[side][c][size_t(k)] += line[size_t(3 * k + c)];
    }
    if (!ok) break;
  }
  EXPECT_TRUE(scan.StopScan());
  ASSERT_EQ(pairs, kLines / 2);
  const double target = 250;  // paper white, 8 bits
  for (int side = 0; side < 2; ++side)
    for (int c = 0; c < 3; ++c) {
      SCOPED_TRACE(testing::Message() << (side ? "back" : "front") << " channel " << c);
      std::vector<double> v(sum[side][c]);
      for (double& x : v) x /= pairs;
      double mean = 0;
      for (double x : v) mean += x;
      mean /= double(v.size());
      const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
      EXPECT_NEAR(mean, target, target * 0.03);
      EXPECT_LE(mean - *lo, mean * 0.02);
      EXPECT_LE(*hi - mean, mean * 0.02);
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, DuplexShadingFlatTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "LineArtLevel" : "Plain"; });

}  // namespace
