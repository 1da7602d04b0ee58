// The device's own bar: shading entries computed from its own dark and white
// lines make a scan of the chart flat on white and right on the gray
// patches; entries taken from a sensor of another seed do not.
#include "ScanFixture.h"

namespace {

constexpr double kTarget = 50000;        // white target, 16-bit
constexpr double kUnity = 0x2000;        // GAIN4 clear
constexpr uint8_t kBlock = 10;           // the shading area's first 8 KB block
constexpr double kLevel = 3 * 65535.0 / 255;  // three levels of 255

class Shading : public ScanTest {
 protected:
  // The chart's scan window: the gray patches down to the white field, at
  // 75 dpi across (DPISET 150) and 16/1200 inch per line.
  Setup Window() const {
    Setup s;
    s.x = 300;  // x 600 on the glass
    s.periods = 4500;
    s.dpiSet = 150;
    s.lines = 8;
    s.depth = 16;
    return s;
  }

  // The mean of n static lines per pixel at the strip (y 300), lamp on or off.
  std::vector<double> Lines(bool lamp) {
    Setup s = Window();
    s.lamp = lamp;
    PlaceAt(300);
    Program(s);
    if (lamp) Warm();
    Start();
    const std::vector<uint8_t> img = ReadLines(s.lines);
    EXPECT_TRUE(Set("SCAN", 0));
    const int n = scanner->Scan().pixels;
    std::vector<double> mean(size_t(n), 0);
    for (int j = 0; j < s.lines; ++j)
      for (int k = 0; k < n; ++k) mean[size_t(k)] += Sample16(img, size_t(j) * size_t(n) + size_t(k)) / s.lines;
    return mean;
  }

  // Entries {dark, gain} from the device's own dark and white lines.
  std::vector<std::pair<uint16_t, uint16_t>> Entries() {
    const std::vector<double> dark = Lines(false), white = Lines(true);
    std::vector<std::pair<uint16_t, uint16_t>> e;
    for (size_t k = 0; k < dark.size(); ++k) {
      const double gain = kTarget * kUnity / std::max(white[k] - dark[k], 1.0);
      e.push_back({uint16_t(std::lround(dark[k])), uint16_t(std::min(65535.0, std::round(gain)))});
    }
    return e;
  }

  // Uploaded as the GL846 keeps them: 42 pixels of six words (dark and gain
  // of red, green, blue) in each 512-byte page, at 0x10000000 + 0x2000 x block.
  void Upload(const std::vector<std::pair<uint16_t, uint16_t>>& e) {
    std::vector<uint8_t> bytes(((e.size() + 41) / 42) * 512, 0);
    for (size_t k = 0; k < e.size(); ++k)
      for (int c = 0; c < 3; ++c) {
        uint8_t* w = bytes.data() + (k / 42) * 512 + (k % 42) * 12 + size_t(c) * 4;
        w[0] = uint8_t(e[k].first);
        w[1] = uint8_t(e[k].first >> 8);
        w[2] = uint8_t(e[k].second);
        w[3] = uint8_t(e[k].second >> 8);
      }
    unsigned int len = unsigned(bytes.size());
    ASSERT_TRUE(usb.WriteData(0x10000000 + 0x2000 * kBlock, bytes.data(), len));
    for (uint8_t r = 0xD0; r <= 0xD2; ++r) WriteRegister(r, kBlock);
  }

  struct Verdict {
    double worstWhite = 0;  // largest deviation from the white field's mean, relative
    double worstGray = 0;   // largest patch mean's distance from its level, counts
  };

  // A moving scan of the chart with shading on, judged on the white field
  // and the gray patches.
  Verdict ScanChart() {
    Setup s = Window();
    s.shading = true;
    s.motor = true;
    s.lines = 460;
    s.entry = 375;  // 0.15 ms steps: 16 steps per 2.4 ms line
    s.stepNo = 4;
    const int startY = 3200;
    s.feedl = startY - s.stepNo;
    PlaceAt(0);
    Program(s);
    Start();
    const std::vector<uint8_t> img = ReadLines(s.lines);
    const int n = scanner->Scan().pixels;
    auto at = [&](int k, int j) { return double(Sample16(img, size_t(j) * size_t(n) + size_t(k))); };
    // Pixel k's centre x and line j's centre y on the glass.
    auto lineOf = [&](double y) { return int((y - startY) / 16 - 0.5); };
    auto pixelOf = [&](double x) { return int((x - 600) / 16 - 0.5); };
    Verdict v;
    for (const vscan::ChartFeature& f : scanner->ChartFeatures()) {
      const bool white = f.name == "white", gray = f.name.rfind("gray-", 0) == 0;
      if (!white && !gray) continue;
      const int k0 = pixelOf(f.x0) + 2, k1 = pixelOf(f.x1) - 1, j0 = lineOf(f.y0) + 2, j1 = lineOf(f.y1) - 1;
      EXPECT_LT(k0, k1);
      EXPECT_LT(j0, j1);
      EXPECT_LT(j1, s.lines);
      double sum = 0;
      int count = 0;
      for (int j = j0; j < j1; ++j)
        for (int k = k0; k < k1; ++k) {
          sum += at(k, j);
          ++count;
        }
      const double mean = sum / count;
      if (white) {
        for (int j = j0; j < j1; ++j)
          for (int k = k0; k < k1; ++k) v.worstWhite = std::max(v.worstWhite, std::fabs(at(k, j) / mean - 1));
      } else {
        // Its reflectance relative to the white strip's, times the target.
        const double want = f.reflectance.g / 0.90 * kTarget;
        v.worstGray = std::max(v.worstGray, std::fabs(mean - want));
      }
    }
    return v;
  }
};

TEST_F(Shading, OwnEntriesMakeTheChartFlatAndTheGraysRight) {
  Open("default");
  Upload(Entries());
  const Verdict v = ScanChart();
  EXPECT_LT(v.worstWhite, 0.02);
  EXPECT_LT(v.worstGray, kLevel);
}

TEST_F(Shading, EntriesOfAnotherSensorDoNot) {
  Open("default");
  const uint64_t own = scanner->Config().sensorSeed;
  scanner->SetSensorSeed(own + 1);
  const auto other = Entries();
  scanner->SetSensorSeed(own);
  Upload(other);
  const Verdict v = ScanChart();
  EXPECT_GT(v.worstWhite, 0.02);
}

TEST_F(Shading, WithoutShadingTheWhiteFieldIsNotFlat) {
  Open("default");
  Upload(Entries());
  Setup s = Window();  // DVDSET off: the entries are not applied
  s.lines = 2;
  PlaceAt(300);
  Program(s);
  Start();
  const std::vector<uint8_t> img = ReadLines(2);
  double lo = 1e9, hi = 0;
  for (int k = 2; k < scanner->Scan().pixels - 2; ++k) {
    lo = std::min(lo, double(Sample16(img, size_t(k))));
    hi = std::max(hi, double(Sample16(img, size_t(k))));
  }
  EXPECT_GT(hi / lo - 1, 0.02);
}

}  // namespace

namespace {

// Where each chip reads its entries: the GL846 from the 8 KB block its
// registers name, in 512-byte pages of 42 pixels; the GL843 family from
// memory 0 in the same pages; the GL841's line-rate sensor from one plane
// per channel at its memory map's shading areas.
struct LayoutCase {
  const char* name;
  const char* model;
};

class ShadingLayout : public Shading, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(ShadingLayout, EntriesAreReadWhereTheChipKeepsThem) {
  Open(GetParam().model);
  const vscan::Chip chip = scanner->Config().chip;
  const int n = 100;
  auto gainOf = [](int k) { return uint16_t(kUnity * (1 + (k % 7) / 8.0)); };
  std::vector<uint8_t> bytes;
  auto put = [&](size_t at, uint16_t dark, uint16_t gain) {
    if (bytes.size() < at + 4) bytes.resize(at + 4, 0);
    bytes[at] = uint8_t(dark);
    bytes[at + 1] = uint8_t(dark >> 8);
    bytes[at + 2] = uint8_t(gain);
    bytes[at + 3] = uint8_t(gain >> 8);
  };
  if (chip == vscan::Chip::GL841) {
    for (int c = 0; c < 3; ++c) {
      bytes.clear();
      for (int k = 0; k < n; ++k) put(size_t(k) * 4, 0, gainOf(k));
      unsigned int len = unsigned(bytes.size());
      ASSERT_TRUE(usb.WriteData(ShadingAddr841(c), bytes.data(), len));
    }
  } else {
    for (int k = 0; k < n; ++k)
      for (int c = 0; c < 3; ++c) put(size_t(k / 42) * 512 + size_t(k % 42) * 12 + size_t(c) * 4, 0, gainOf(k));
    unsigned int len = unsigned(bytes.size());
    if (chip == vscan::Chip::GL846) {
      ASSERT_TRUE(usb.WriteData(0x10000000 + 0x2000 * kBlock, bytes.data(), len));
      for (uint8_t r = 0xD0; r <= 0xD2; ++r) WriteRegister(r, kBlock);
    } else {
      ASSERT_TRUE(usb.WriteData(0, bytes.data(), len));
    }
  }
  PlaceAt(300);
  Setup s;
  s.shading = true;
  s.x = 100;
  s.periods = n;
  s.dpiSet = 1200 / scanner->Config().sensorSpeed;
  s.lines = 1;
  Program(s);
  Warm();
  Start();
  const std::vector<uint8_t> img = ReadLines(1);
  ASSERT_EQ(scanner->Scan().pixels, n);
  for (int k = 0; k < n; ++k) {
    const double raw = Expected(Photosite(s, k), 1, 0.9);
    const double factor = gainOf(k) / kUnity;
    EXPECT_NEAR(Sample16(img, size_t(k)), raw * factor, kNoise * factor + 1) << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Chips, ShadingLayout,
                         ::testing::Values(LayoutCase{"GL846", "gl846"}, LayoutCase{"GL843Ex", "gl843ex"},
                                           LayoutCase{"GL841", "gl841"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

TEST_F(Shading, WholeLineEntriesCountPixelPeriodsFromTheLinesStart) {
  Open("default");
  // Entry j for period j: a gain that differs from period to period.
  const int periods = 400;
  auto gainOf = [](int j) { return uint16_t(kUnity * (1 + (j % 5) / 4.0)); };
  std::vector<uint8_t> bytes(((periods + 41) / 42) * 512, 0);
  for (int j = 0; j < periods; ++j)
    for (int c = 0; c < 3; ++c) {
      uint8_t* w = bytes.data() + size_t(j / 42) * 512 + size_t(j % 42) * 12 + size_t(c) * 4;
      w[2] = uint8_t(gainOf(j));
      w[3] = uint8_t(gainOf(j) >> 8);
    }
  unsigned int len = unsigned(bytes.size());
  ASSERT_TRUE(usb.WriteData(0x10000000 + 0x2000 * kBlock, bytes.data(), len));
  for (uint8_t r = 0xD0; r <= 0xD2; ++r) WriteRegister(r, kBlock);
  PlaceAt(300);
  Setup s;
  s.shading = true;
  s.x = 100;
  s.periods = 100;
  s.lines = 1;
  Program(s);
  WriteRegister(0x01, 0x80 | 0x20);  // CISSET, DVDSET, SHDAREA 0
  Warm();
  Start();
  const std::vector<uint8_t> img = ReadLines(1);
  for (int k = 0; k < s.periods; ++k) {
    const int p = Photosite(s, k);
    const double factor = gainOf(FirstPeriod() + s.x + k) / kUnity;
    const double want = (Expected(p, 1, 0.9) + Expected(p + 1, 1, 0.9)) / 2 * factor;
    EXPECT_NEAR(Sample16(img, size_t(k)), want, kNoise * factor + 1) << k;
  }
}

}  // namespace
