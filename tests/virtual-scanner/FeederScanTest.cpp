// Feeder scans of the two-sided GL846 model: the page ends PSTFED lines
// after its trailing edge has left the feeder sensor, and the two sensors'
// lines come in pairs, the back's line first.
#include "ScanFixture.h"

namespace {

class FeederScan : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    Open("gl846");  // feeder: 600 full steps per inch
    // The feeder's motor, and the document sensor on the home-sensor input.
    ASSERT_TRUE(WriteRegister(0xA6, 0x02));
    ASSERT_TRUE(WriteFastTable(std::vector<uint16_t>(512, 1000)));
  }
  // The sheet brought forward by n feeder steps with a fast feed.
  void PreFeed(int n) {
    const int fmovno = std::min(n / 2, 128);
    ASSERT_TRUE(FastFeed({fmovno, n - 2 * fmovno, false, false, 0, 0}));
    AdvanceTo(scanner->Carriage().runEndMicros);
  }
  Setup Page() const {
    Setup s;
    s.motor = true;  // 2.4 ms lines at 1.2 ms steps of 1/600 inch: 300 lines per inch
    s.x = 3100;      // x 3100 to 3500: paper on the front, the mirrored right block on the back
    s.periods = 400;
    s.dpiSet = 600;
    s.depth = 8;
    s.lines = 2000;  // far more than the page has
    return s;
  }
};

TEST_F(FeederScan, ThePageEndsPostFeedLinesAfterTheSensorClears) {
  scanner->LoadFeeder({2000});
  PreFeed(1261);
  ASSERT_EQ(Get("ADFSNR"), 0) << "paper at the feeder sensor";
  Setup s = Page();
  Program(s);
  Warm();
  Set("ADFSEL", 1);
  Set("PSTFED", 30);
  Set("CLRLNCNT", 1);
  Start();
  // The trailing edge leaves the sensor (2 in) once the leading edge is at 4 in.
  const double lead = (1261.0 + s.stepNo) / 600;
  const int toClear = int(std::ceil((4.0 - lead) * 300));
  const vscan::ScanGeometry g = scanner->Scan();
  ASSERT_TRUE(g.twoSided);
  EXPECT_EQ(int(g.lines), 2 * (toClear + 30)) << "pairs of lines";
  std::vector<uint8_t> img;
  ASSERT_TRUE(ReadImage(&img, size_t(g.lines) * g.lineBytes));
  EXPECT_EQ(Get("SCANCNT"), toClear) << "the lines up to the paper end, not the post-feed's";
  EXPECT_EQ(Get("DATAENB"), 0);
  EXPECT_EQ(Get("BUFEMPTY"), 1);
  // Nothing follows the page; the paper has moved on past the sensor.
  AdvanceTo(scanner->Carriage().runEndMicros);
  EXPECT_EQ(scanner->ScanLines().linesMade, g.lines);
  EXPECT_EQ(Get("ADFSNR"), 1);
  EXPECT_NEAR(double(scanner->Feeder().inPath.at(0).leadingEdgeMils), (lead + (toClear + 30) / 300.0) * 1000, 10);
}

TEST_F(FeederScan, PairsCarryTheBackFirstAndTheFrontSecond) {
  scanner->LoadFeeder({5000});
  PreFeed(1261);
  Setup s = Page();
  s.x = 1550;       // two photosites a period: 3100 to 3500, paper on the page, the right block mirrored
  s.periods = 200;
  s.lines = 1000;   // sensor lines: 500 pairs
  Program(s);
  Set("CCDLMT", 1);  // the two-sided gray cycle: the back's line, then the front's
  Warm();
  Set("ADFSEL", 1);
  Start();
  const vscan::ScanGeometry g = scanner->Scan();
  ASSERT_EQ(g.lines, 1000u);
  ASSERT_EQ(g.pixels, 100) << "half the sensor's resolution: 600 dpi at DPISET 600";
  std::vector<uint8_t> img;
  ASSERT_TRUE(ReadImage(&img, size_t(g.lines) * g.lineBytes));
  auto mean = [&](size_t line) {
    double sum = 0;
    for (size_t k = 0; k < g.lineBytes; ++k) sum += img[line * g.lineBytes + k];
    return sum / g.lineBytes;
  };
  // Sensor line i (the delivered line i) is taken with the leading edge at
  // lead(i), 1/300 inch a line; the back sensor 2.75 in along the path, the
  // front 2.25 in; both see their side mirrored across.
  const double lead0 = (1261.0 + s.stepNo) / 600;
  auto lead = [&](size_t i) { return lead0 + (double(i) + 0.5) / 300; };
  const double x = 3300, mirrored = 10200 - x;
  // A pair whose front line lies 1.75 in into the sheet, below the blocks,
  // and whose back line 0.5 in earlier, in the (mirrored) right block.
  const size_t pair = size_t(((2.25 + 1.75 - lead0) * 300 - 0.5) / 2);
  const double frontRow = (lead(2 * pair + 1) - 2.25) * 1200, backRow = (lead(2 * pair) - 2.75) * 1200;
  ASSERT_NEAR(scanner->SheetTruth(0, true, x, backRow).g, 0.03, 1e-6);
  ASSERT_NEAR(scanner->SheetTruth(0, false, mirrored, frontRow).g, 0.90, 1e-6);
  EXPECT_LT(mean(2 * pair), 30) << "back: black";
  EXPECT_GT(mean(2 * pair + 1), 60) << "front: paper";
  // A front line 1 in into the sheet: the right block where the page is
  // mirrored (the page itself is paper at x).
  const size_t front = size_t((2.25 + 1.0 - lead0) * 300) | 1;
  const double row = (lead(front) - 2.25) * 1200;
  ASSERT_NEAR(scanner->SheetTruth(0, false, mirrored, row).g, 0.03, 1e-6);
  ASSERT_NEAR(scanner->SheetTruth(0, false, x, row).g, 0.90, 1e-6);
  EXPECT_LT(mean(front), 30) << "front: the page mirrored";
  // Before the leading edge reaches either sensor both read the feeder's background.
  EXPECT_NEAR(mean(0), mean(1), 5);
}

}  // namespace

namespace {

TEST_F(FeederScan, ColourPairsMixTheSidesChannelByChannel) {
  scanner->LoadFeeder({5000});
  PreFeed(1261);
  Setup s = Page();
  s.filter = 0;
  s.x = 1550;
  s.periods = 200;
  s.lines = 200;  // 600 sensor lines: 100 pairs
  Program(s);
  Set("CCDLMT", 5);  // six sensor lines a pair: back red, front green, back blue, front red, back green, front blue
  Set("ADFSEL", 1);
  Start();
  const vscan::ScanGeometry g = scanner->Scan();
  ASSERT_EQ(g.lines, 200u);
  std::vector<uint8_t> img;
  ASSERT_TRUE(ReadImage(&img, size_t(g.lines) * g.lineBytes));
  // Pair 94: its sensor lines 564 to 569 with the leading edge at about
  // 4 in, the front's rows below the blocks, the back's in the right block.
  const double lead0 = (1261.0 + s.stepNo) / 600;
  for (int i = 0; i < 6; ++i) {
    const double at = lead0 + (564 + i + 0.5) / 300;
    if (i % 2 == 0)
      ASSERT_NEAR(scanner->SheetTruth(0, true, 3300, (at - 2.75) * 1200).g, 0.03, 1e-6);
    else
      ASSERT_NEAR(scanner->SheetTruth(0, false, 10200 - 3300, (at - 2.25) * 1200).g, 0.90, 1e-6);
  }
  auto mean = [&](size_t line, int c) {
    double sum = 0;
    for (size_t k = 0; k < size_t(g.pixels); ++k) sum += img[line * g.lineBytes + 3 * k + size_t(c)];
    return sum / g.pixels;
  };
  EXPECT_LT(mean(188, 0), 30) << "first line, red: the back";
  EXPECT_GT(mean(188, 1), 60) << "first line, green: the front";
  EXPECT_LT(mean(188, 2), 30) << "first line, blue: the back";
  EXPECT_GT(mean(189, 0), 60);
  EXPECT_LT(mean(189, 1), 30);
  EXPECT_GT(mean(189, 2), 60);
}

TEST_F(FeederScan, AJamStopsThePaperUnderTheSensor) {
  scanner->LoadFeeder({5000});
  PreFeed(1261);
  Setup s = Page();
  s.lines = 500;
  Program(s);
  Warm();
  Set("ADFSEL", 1);
  scanner->FaultAtLine(vscan::ScanFault::Jam, 400);  // pair 200
  Start();
  const vscan::ScanGeometry g = scanner->Scan();
  std::vector<uint8_t> img;
  ASSERT_TRUE(ReadImage(&img, size_t(g.lines) * g.lineBytes));
  EXPECT_EQ(Get("DOCJAM"), 1);
  const int64_t lead = scanner->Feeder().inPath.at(0).leadingEdgeMils;
  // From the jam on both sensors read the same rows.
  auto line = [&](size_t i) { return std::vector<uint8_t>(img.begin() + long(i * g.lineBytes), img.begin() + long((i + 1) * g.lineBytes)); };
  for (size_t pair = 201; pair < 500; pair += 50) {
    for (size_t side = 0; side < 2; ++side) {
      const std::vector<uint8_t> a = line(400 + side), b = line(2 * pair + side);
      double diff = 0;
      for (size_t k = 0; k < a.size(); ++k) diff += std::abs(int(a[k]) - int(b[k]));
      EXPECT_LT(diff / double(a.size()), 2) << pair << " " << side;
    }
  }
  AdvanceTo(scanner->Carriage().runEndMicros);
  EXPECT_EQ(scanner->Feeder().inPath.at(0).leadingEdgeMils, lead) << "the paper stays";
}

TEST_F(FeederScan, TheCoverOpenedMidPageClearsCoverSensor) {
  scanner->LoadFeeder({5000});
  PreFeed(1261);
  Setup s = Page();
  s.lines = 100;
  Program(s);
  Warm();
  Set("ADFSEL", 1);
  EXPECT_EQ(Get("COVERSNR"), 1);
  scanner->FaultAtLine(vscan::ScanFault::CoverOpen, 50);
  Start();
  std::vector<uint8_t> img;
  ASSERT_TRUE(ReadImage(&img, size_t(scanner->Scan().lines) * scanner->Scan().lineBytes));
  EXPECT_EQ(Get("COVERSNR"), 0);
}

}  // namespace
