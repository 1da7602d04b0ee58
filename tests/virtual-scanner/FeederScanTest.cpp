// Feeder scans of the two-sided GL846 model: the page ends PSTFED lines
// after its trailing edge has left the feeder sensor, and the two sensors'
// lines come in pairs, the back's line first.
#include "ScanFixture.h"

namespace {

class FeederScan : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    Open(FeederSteps("gl846", 600));  // feeder: 600 full steps per inch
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

// Colour to gray (two-sided, FILTER 0, CCDLMT 2): three sensor lines at the
// sensor's resolution make one colour line, the front's line in sample 0,
// the back's in sample 1, no sensor in sample 2, under the one LED colour
// the board lights: red, green with XPASEL, blue on GPO28 alone.
TEST_F(FeederScan, ColourToGrayCarriesTheFrontAndTheBackInOneLine) {
  double paper[3] = {};
  for (int light = 0; light < 3; ++light) {
    SCOPED_TRACE(light);
    if (light > 0) SetUp();
    scanner->LoadFeeder({5000});
    PreFeed(1261);
    Setup s = Page();
    s.filter = 0;
    s.depth = 16;
    s.lines = 200;  // 600 sensor lines
    s.lamp = light < 2;
    Program(s);
    ASSERT_TRUE(Set("CCDLMT", 2) && Set("XPASEL", light == 1) && Set("GPO28", light == 2));
    Set("ADFSEL", 1);
    Start();
    const vscan::ScanGeometry g = scanner->Scan();
    ASSERT_TRUE(g.colourToGray);
    ASSERT_EQ(g.lines, 200u) << "one line a cycle of three sensor lines";
    ASSERT_EQ(g.pixels, 200) << "the sensor's resolution: 600 dpi at DPISET 600";
    ASSERT_EQ(g.lineBytes, 200u * 3 * 2);
    std::vector<uint8_t> img;
    ASSERT_TRUE(ReadImage(&img, size_t(g.lines) * g.lineBytes));
    auto mean = [&](size_t line, int c) {
      double sum = 0;
      for (size_t k = 0; k < size_t(g.pixels); ++k) sum += Sample16(img, line * size_t(g.pixels) * 3 + 3 * k + size_t(c));
      return sum / g.pixels / 257;
    };
    // Line 188, sensor lines 564 to 566: the leading edge at about 4 in,
    // the front's row below the blocks, the back's in the right block.
    const double lead0 = (1261.0 + s.stepNo) / 600;
    ASSERT_NEAR(scanner->SheetTruth(0, false, 10200 - 3300, (lead0 + 564.5 / 300 - 2.25) * 1200).g, 0.90, 1e-6);
    ASSERT_NEAR(scanner->SheetTruth(0, true, 3300, (lead0 + 565.5 / 300 - 2.75) * 1200).g, 0.03, 1e-6);
    paper[light] = mean(188, 0);
    EXPECT_GT(mean(188, 0), 60) << "sample 0: the front's paper";
    EXPECT_LT(mean(188, 1), 30) << "sample 1: the back's black block";
    EXPECT_LT(mean(188, 2), 30) << "sample 2: no sensor, the front end's offset";
  }
  EXPECT_NEAR(paper[1] / paper[0], 0.95, 0.01) << "green";
  EXPECT_NEAR(paper[2] / paper[0], 0.85, 0.01) << "blue";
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

// The feeder's start: from the tray the rollers feed until the sheet lies at
// the feeder sensor (2 in, 1200 steps), then PREFED steps more; FEEDL only
// bounds that search.
namespace {

class FeederStart : public FeederScan {
 protected:
  // A sheet of the chart in the tray, the window on the left block (x 1000
  // to 1400 of 1/1200 inch) on the front.
  Setup Sheet(int feedl, int prefed) {
    scanner->LoadFeeder({5000});
    Setup s = Page();
    s.x = 1000;
    s.lines = 400;
    s.feedl = feedl;
    Program(s);
    Warm();
    Set("ADFSEL", 1);
    Set("PREFED", prefed);
    Set("PSTFED", 30);
    Set("CLRLNCNT", 1);
    return s;
  }
};

struct PrefedCase {
  int prefed;
  size_t firstDark;  // the first pair whose front line reads the block
};

class FeederPrefed : public FeederStart, public ::testing::WithParamInterface<PrefedCase> {};

// The block's top edge lies 0.5 in behind the leading edge, so the front
// line (2.25 in) reaches it with the leading edge at 2.75 in: 0.75 in less
// PREFED past the sensor, 300 lines an inch.
TEST_P(FeederPrefed, TheFirstLineFollowsTheSensorAndThePreFeed) {
  const PrefedCase c = GetParam();
  Setup s = Sheet(9000, c.prefed);  // FEEDL: 15 in
  ASSERT_EQ(Get("ADFSNR"), 1) << "the sheet lies in the tray";
  Start();
  const vscan::ScanGeometry g = scanner->Scan();
  ASSERT_FALSE(g.noSheet);
  EXPECT_EQ(g.leadSteps, uint64_t(1200 + c.prefed));
  ASSERT_EQ(g.lines, 800u);
  std::vector<uint8_t> img;
  ASSERT_TRUE(ReadImage(&img, size_t(g.lines) * g.lineBytes));
  auto front = [&](size_t pair) {
    double sum = 0;
    for (size_t k = 0; k < g.lineBytes; ++k) sum += img[(2 * pair + 1) * g.lineBytes + k];
    return sum / g.lineBytes;
  };
  size_t dark = 0;
  while (dark < 400 && front(dark) > 30) ++dark;
  EXPECT_EQ(dark, c.firstDark);
  EXPECT_GT(front(0), 60) << "paper or background before the block";
  (void)s;
}

INSTANTIATE_TEST_SUITE_P(FeederStart, FeederPrefed,
                         ::testing::Values(PrefedCase{0, 225}, PrefedCase{60, 195}, PrefedCase{150, 150}));

// The search takes the acceleration's steps and FEEDL's: one step short of
// the sensor no line comes; the scan ends with the search and the motor stops.
TEST_F(FeederStart, NoSheetWithinFeedLengthGivesNoLine) {
  Setup s = Sheet(1200 - 4 - 1, 36);
  Start();
  const vscan::ScanGeometry g = scanner->Scan();
  EXPECT_TRUE(g.noSheet);
  EXPECT_EQ(g.lines, 0u);
  EXPECT_EQ(Get("DATAENB"), 1) << "searching";
  const uint64_t end = scanner->Carriage().runEndMicros;
  AdvanceTo(end);
  EXPECT_EQ(Get("DATAENB"), 0);
  EXPECT_EQ(Get("BUFEMPTY"), 1);
  EXPECT_EQ(Get("SCANCNT"), 0);
  EXPECT_EQ(scanner->ScanLines().linesMade, 0u);
  EXPECT_FALSE(scanner->Carriage().moving);
  // Acceleration, FEEDL and deceleration: the sheet went no further.
  EXPECT_NEAR(double(scanner->Feeder().inPath.at(0).leadingEdgeMils), (1200 - 1 + s.stepNo) * 1000.0 / 600, 2);
}

TEST_F(FeederStart, TheSheetAtTheLastSearchStepIsFound) {
  Sheet(1200 - 4, 0);
  Start();
  const vscan::ScanGeometry g = scanner->Scan();
  EXPECT_FALSE(g.noSheet);
  EXPECT_EQ(g.leadSteps, 1200u);
  EXPECT_EQ(g.lines, 800u);
}

// Paper already at the sensor: PREFED counts from the start, no earlier
// than the end of the acceleration.
TEST_F(FeederStart, PaperAtTheSensorCountsFromTheStart) {
  scanner->LoadFeeder({5000});
  PreFeed(1261);
  Setup s = Page();
  s.lines = 100;
  Program(s);
  Set("ADFSEL", 1);
  Set("PREFED", 50);
  Start();
  EXPECT_EQ(scanner->Scan().leadSteps, 50u);
  EXPECT_EQ(scanner->Scan().lines, 200u);
}

// The flatbed keeps its start: the acceleration and FEEDL, whatever PREFED says.
TEST_F(FeederStart, TheFlatbedIgnoresThePreFeed) {
  ASSERT_TRUE(WriteRegister(0xA6, 0x04));  // the flatbed's motor
  scanner->PlaceCarriage(0);
  Setup s = Page();
  s.lines = 10;
  s.feedl = 600;
  Program(s);
  Set("PREFED", 300);
  Start();
  const vscan::ScanGeometry g = scanner->Scan();
  EXPECT_FALSE(g.feeder);
  EXPECT_NEAR(g.y0, (600.0 + s.stepNo) * 1200 / scanner->Config().motorFullStepsPerInch, 1e-6);
}

}  // namespace
