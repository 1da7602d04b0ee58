// Scans of the virtual scanner, programmed as a driver programs them: static
// lines, moving scans of the chart, each arrangement and depth, status while
// lines wait, a slow reader against a full buffer, waits on the shared clock,
// faults mid-read.
#include "ScanFixture.h"


// ---- static lines ----

TEST_F(ScanTest, StaticLinesShowDarkLevelWhiteStripAndOpticalBlack) {
  Open("default");
  PlaceAt(300);  // on the white strip
  Setup s;
  s.x = -FirstPeriod();  // from the line's first period: optical black, dummy, then photosites
  s.periods = FirstPeriod() + 200;
  s.lines = 2;
  for (bool lamp : {false, true}) {
    SCOPED_TRACE(lamp ? "lamp on" : "lamp off");
    s.lamp = lamp;
    Program(s);
    Warm();
    Start();
    const std::vector<uint8_t> img = ReadLines(s.lines);
    ASSERT_EQ(img.size(), size_t(s.lines) * size_t(s.periods) * 2);
    const int c = 1;
    double lo = 1e9, hi = 0;
    for (int k = 0; k < s.periods; ++k) {
      const double v = Sample16(img, size_t(k));
      if (k < FirstPeriod()) {
        // Masked and dummy periods read the dark level, lamp or not.
        EXPECT_GT(v, scanner->FrontEndOutput(c, 1600 * 0.74) - kNoise) << k;
        EXPECT_LT(v, scanner->FrontEndOutput(c, 1600 * 1.26) + kNoise) << k;
        continue;
      }
      const int p = (k - FirstPeriod()) * 2;
      const double want = (Expected(p, c, lamp ? 0.90 : 0) + Expected(p + 1, c, lamp ? 0.90 : 0)) / 2;
      EXPECT_NEAR(v, want, kNoise) << k;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    if (lamp) {
      EXPECT_GT(hi, 20000);
      EXPECT_GT(hi / lo, 1.03) << "the uncorrected white strip is visibly not flat";
    }
    EXPECT_EQ(scanner->Carriage().microsteps, 300 * kMicro) << "static lines: the carriage stays";
    ASSERT_TRUE(Set("SCAN", 0));
  }
}

TEST_F(ScanTest, StaticLinesComeOnePerLinePeriod) {
  Open("default");
  PlaceAt(300);
  Setup s;
  s.lines = 4;
  Program(s);
  Warm();
  Start();  // MOVE is the last request of the start
  const uint64_t t0 = platform::NowMicros();
  std::vector<uint8_t> img;
  ASSERT_TRUE(ReadImage(&img, 4 * scanner->Scan().lineBytes));
  // Lines due 2.4 ms apart cost their time on the clock, not a failed read.
  const uint64_t took = platform::NowMicros() - t0;
  EXPECT_GE(took, 4 * 2400u);
  EXPECT_LT(took, 4 * 2400u + 10000) << "not the read's 3 s time-out";
  EXPECT_NEAR(scanner->Scan().linePeriodMicros, 2400, 1);
}

// The device counts its own processor time (for the benchmarks) only while
// asked: the lines' making counts, nothing does before or after.
TEST_F(ScanTest, TheDeviceCountsItsOwnWorkOnlyWhileAsked) {
  Open("default");
  PlaceAt(300);
  Setup s;
  s.lines = 8;
  s.periods = 2000;
  Program(s);
  Warm();
  Start();
  EXPECT_EQ(scanner->WorkCalls(), 0u);
  scanner->CountWork(true);
  ReadLines(4);
  scanner->CountWork(false);
  const uint64_t calls = scanner->WorkCalls(), nanos = scanner->WorkNanos();
  EXPECT_GT(calls, 0u);
  EXPECT_GT(nanos, 0u);
  ReadLines(4);
  EXPECT_EQ(scanner->WorkCalls(), calls);
  EXPECT_EQ(scanner->WorkNanos(), nanos);
}

// ---- live status ----

TEST_F(ScanTest, StatusFollowsTheBufferAndTheLineCounter) {
  Open("default");
  PlaceAt(300);
  Setup s;
  s.lines = 3;
  s.tgtime = 5;  // lines 32 x 2.4 ms apart: time for a few register reads in between
  Program(s);
  Warm();
  EXPECT_EQ(Get("BUFEMPTY"), 1);
  EXPECT_EQ(Get("DATAENB"), 0);
  Set("CLRLNCNT", 1);
  Start();
  const uint64_t t0 = platform::NowMicros();
  EXPECT_EQ(Get("DATAENB"), 1);
  EXPECT_EQ(Get("BUFEMPTY"), 1) << "no line before its period has passed";
  EXPECT_EQ(Get("VALIDWORD"), 0);
  AdvanceTo(t0 + 76800 + 100);
  const int bytes = int(scanner->Scan().lineBytes);
  EXPECT_EQ(bytes, 400);
  EXPECT_EQ(Get("BUFEMPTY"), 0);
  EXPECT_EQ(Get("VALIDWORD"), bytes / 2) << "VALIDWORD counts 16-bit words";
  EXPECT_EQ(Get("SCANCNT"), 1);
  AdvanceTo(t0 + 3 * 76800 + 100);
  EXPECT_EQ(Get("SCANCNT"), 3);
  EXPECT_EQ(Get("DATAENB"), 0) << "all lines taken";
  EXPECT_EQ(Get("VALIDWORD"), 3 * bytes / 2);
  ReadLines(3);
  EXPECT_EQ(Get("BUFEMPTY"), 1);
  EXPECT_EQ(Get("VALIDWORD"), 0);
  EXPECT_EQ(scanner->ScanLines().linesRead, 3u);
  Set("CLRLNCNT", 1);
  EXPECT_EQ(Get("SCANCNT"), 0);
}

TEST_F(ScanTest, ScanCountBelow0x600ThroughARegisterBulkRead) {
  Open("gl843ex");
  PlaceAt(300);
  Setup s;
  s.lines = 5;
  s.dpiSet = 1200;
  Program(s);
  Warm();
  Start();
  AdvanceTo(platform::NowMicros() + 6 * 2400 + 100);
  // The register bulk read from 0x4B: register 0x4B, 0x4C, 0x4D at offsets 0, 2, 4.
  unsigned char reply[64] = {0};
  unsigned int len = 64;
  ASSERT_TRUE(usb.SetRegAddr(0x4B));
  ASSERT_TRUE(usb.SetRegBulk(64, false));
  ASSERT_TRUE(usb.BulkRead(reply, len));
  EXPECT_EQ(reply[0] << 16 | reply[2] << 8 | reply[4], 5);
  EXPECT_EQ(reply[1], 0x4B);
}

// ---- moving scans ----

struct ChartCase {
  const char* name;
  int dpiSet;  // across: 600 x DPISET / 1200 dpi
  int entry;   // step time: 2.4 ms lines at 1.2 ms steps give 600 lines per inch
  double unitsPerLine;
};

class ChartScan : public ScanTest, public ::testing::WithParamInterface<ChartCase> {};

TEST_P(ChartScan, LinesMatchTheChartWithinOnePixel) {
  const ChartCase& cc = GetParam();
  Open("default");
  // The left block's top-left corner on the glass.
  const vscan::ChartFeature* block = nullptr;
  const std::vector<vscan::ChartFeature> features = scanner->ChartFeatures();
  for (const auto& f : features)
    if (f.name == "block-left") block = &f;
  ASSERT_NE(block, nullptr);
  Setup s;
  s.motor = true;
  s.x = (block->x0 - 200) / 2;  // periods of 1/600 inch
  s.periods = 200;
  s.dpiSet = cc.dpiSet;
  s.entry = cc.entry;
  s.lines = 60;
  s.stepNo = 4;
  const int startY = block->y0 - 100;
  s.feedl = startY - s.stepNo;  // one full step is 1/1200 inch
  Program(s);
  Warm();
  Start();
  const std::vector<uint8_t> img = ReadLines(s.lines);
  const vscan::ScanGeometry g = scanner->Scan();
  ASSERT_EQ(g.pixels, s.periods * s.dpiSet / 1200);
  EXPECT_NEAR(g.yDpi, 1200 / cc.unitsPerLine, 0.01);
  const int c = 1, per = PhotositesPerPixel(s);
  // What pixel k of line j should read with the chart shifted by (dx, dy).
  auto want = [&](int k, int j, int dx, int dy) {
    const double y = startY + (j + dy + 0.5) * cc.unitsPerLine;
    double sum = 0;
    for (int i = 0; i < per; ++i) {
      const int p = Photosite(s, k + dx) + i;
      sum += Expected(p, c, scanner->PageTruth(PhotositeX(p), y)[c]);
    }
    return sum / per;
  };
  int misses = 0, edges = 0, dark = 0, light = 0;
  for (int j = 1; j + 1 < s.lines; ++j)
    for (int k = 1; k + 1 < g.pixels; ++k) {
      const double v = Sample16(img, size_t(j) * size_t(g.pixels) + size_t(k));
      const double w = want(k, j, 0, 0);
      (v < 8000 ? dark : light) += 1;
      if (std::fabs(v - w) <= kNoise + 0.005 * w) continue;
      ++edges;  // off here: an edge pixel, right within a pixel either way
      bool near = false;
      for (int dx = -1; dx <= 1 && !near; ++dx)
        for (int dy = -1; dy <= 1 && !near; ++dy) {
          const double lo = std::min(want(k, j, 0, 0), want(k, j, dx, dy)) - kNoise;
          const double hi = std::max(want(k, j, 0, 0), want(k, j, dx, dy)) + kNoise;
          near = v >= lo && v <= hi;
        }
      if (!near) ++misses;
    }
  EXPECT_EQ(misses, 0);
  EXPECT_GT(dark, g.pixels * 2) << "the window crosses the block's edges";
  EXPECT_GT(light, g.pixels * 2);
  EXPECT_LT(edges, 2 * (g.pixels + s.lines)) << "only at the edges";
}

INSTANTIATE_TEST_SUITE_P(Resolutions, ChartScan,
                         ::testing::Values(ChartCase{"600dpi", 1200, 3000, 2.0}, ChartCase{"300dpi", 600, 1500, 4.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScanTest, MotorRunsTheScanAndGoesHomeWhenAsked) {
  Open("default");
  Setup s;
  s.motor = true;
  s.home = true;
  s.lines = 10;
  s.feedl = 500;
  Program(s);
  Warm();
  Start();
  EXPECT_EQ(Get("MOTORENB"), 1);
  ReadLines(s.lines);
  EXPECT_GT(scanner->Carriage().microsteps, 500 * kMicro);
  EXPECT_EQ(Get("HOMESNR"), 0);
  AdvanceTo(platform::NowMicros() + 2000000);
  EXPECT_EQ(scanner->Carriage().microsteps, 0) << "AGOHOME: back at the home sensor";
  EXPECT_EQ(Get("MOTORENB"), 0);
  EXPECT_EQ(Get("HOMESNR"), 1);
}

// ---- arrangements and depths ----

struct FormatCase {
  const char* name;
  const char* model;
  int filter;
  int depth;
  vscan::ScanArrangement arrangement;
  int bytesPerPixel100;  // bytes of a 100-pixel line (a line-rate plane)
  int sensorLinesPerLine;
};

class Formats : public ScanTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(Formats, SamplesAndLayoutFollowTheRegisters) {
  const FormatCase& fc = GetParam();
  Open(fc.model);
  PlaceAt(300);
  Setup s;
  s.filter = fc.filter;
  s.depth = fc.depth;
  s.periods = scanner->Config().sensorSpeed == 2 ? 100 : 100;
  s.dpiSet = 1200;
  s.lines = 3;
  Program(s);
  Warm();
  Start();
  const vscan::ScanGeometry g = scanner->Scan();
  EXPECT_EQ(g.arrangement, fc.arrangement);
  ASSERT_EQ(g.pixels, 100);
  EXPECT_EQ(int(g.lineBytes), fc.bytesPerPixel100);
  const int planes = fc.arrangement == vscan::ScanArrangement::LineRate ? 3 : 1;
  const std::vector<uint8_t> img = ReadLines(s.lines * planes);
  EXPECT_EQ(Get("SCANCNT"), s.lines * planes * fc.sensorLinesPerLine);
  const int per = PhotositesPerPixel(s);
  for (int line = 0; line < s.lines * planes; ++line)
    for (int k = 0; k < g.pixels; ++k)
      for (int c = 0; c < 3; ++c) {
        int ch;
        size_t at;
        if (fc.arrangement == vscan::ScanArrangement::Gray) {
          if (c) continue;
          ch = fc.filter - 1;
          at = size_t(line) * g.lineBytes + size_t(k) * size_t(fc.depth / 8);
        } else if (fc.arrangement == vscan::ScanArrangement::LineRate) {
          if (c) continue;
          ch = line % 3;
          at = size_t(line) * g.lineBytes + size_t(k) * size_t(fc.depth / 8);
        } else {
          ch = c;
          at = size_t(line) * g.lineBytes + (size_t(k) * 3 + size_t(c)) * size_t(fc.depth / 8);
        }
        double want = 0;
        for (int i = 0; i < per; ++i) want += Expected(Photosite(s, k) + i, ch, 0.90) / per;
        if (fc.depth == 16)
          EXPECT_NEAR(img[at] | img[at + 1] << 8, want, kNoise) << line << " " << k << " " << c;
        else
          EXPECT_NEAR(img[at], want / 256, kNoise / 256 + 1) << line << " " << k << " " << c;
      }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, Formats,
    ::testing::Values(FormatCase{"Gray8", "default", 2, 8, vscan::ScanArrangement::Gray, 100, 1},
                      FormatCase{"Gray16Red", "default", 1, 16, vscan::ScanArrangement::Gray, 200, 1},
                      FormatCase{"CisColour8", "default", 0, 8, vscan::ScanArrangement::PixelRate, 300, 3},
                      FormatCase{"CisColour16", "gl846", 0, 16, vscan::ScanArrangement::PixelRate, 600, 3},
                      FormatCase{"CcdColour8", "gl843ex", 0, 8, vscan::ScanArrangement::PixelRate, 300, 1},
                      FormatCase{"LineRateColour16", "gl841", 0, 16, vscan::ScanArrangement::LineRate, 200, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScanTest, LineArtPacksMsbFirstWhiteAsOne) {
  Open("default");
  PlaceAt(520);  // the left origin mark: black left of x 240, the strip right of it
  Setup s;
  s.depth = 1;
  s.x = 100;  // x 200 to 280: the mark's edge at pixel 20
  s.periods = 40;
  s.lines = 1;
  Program(s);
  Warm();
  Start();
  ASSERT_EQ(scanner->Scan().lineBytes, 5u);
  const std::vector<uint8_t> img = ReadLines(1);
  EXPECT_EQ(img[0], 0x00);
  EXPECT_EQ(img[1], 0x00);
  EXPECT_EQ(img[2], 0x0F) << "pixels 20 to 23 white";
  EXPECT_EQ(img[3], 0xFF);
  EXPECT_EQ(img[4], 0xFF);
}

TEST_F(ScanTest, GammaMapsEightBitSamples) {
  Open("default");
  PlaceAt(300);
  Setup s;
  s.depth = 8;
  s.gamma = true;
  s.lines = 1;
  Program(s);
  // An inverting table on every channel: entry i is the output at (i + 1) x 256.
  std::vector<uint8_t> table(512);
  for (int i = 0; i < 256; ++i) {
    const uint16_t v = uint16_t((255 - i) << 8);
    table[2 * size_t(i)] = uint8_t(v);
    table[2 * size_t(i) + 1] = uint8_t(v >> 8);
  }
  for (int ch = 0; ch < 3; ++ch) {
    unsigned int len = 512;
    ASSERT_TRUE(usb.WriteData(0x01000000 + 0x200 * unsigned(ch), table.data(), len));
  }
  Set("GGMM_Z", 0xFFFF);
  Warm();
  Start();
  const std::vector<uint8_t> img = ReadLines(1);
  for (int k = 0; k < 10; ++k) {
    const double raw = (Expected(Photosite(s, k), 1, 0.9) + Expected(Photosite(s, k) + 1, 1, 0.9)) / 2;
    EXPECT_NEAR(img[size_t(k)], 255 - raw / 256, 2) << k;
  }
}

// ---- the buffer ----

TEST_F(ScanTest, ASlowReaderLosesNoLineAndTheMotorWaits) {
  Setup s;
  s.motor = true;
  s.lines = 40;
  s.feedl = 1200;
  auto scan = [&](bool slow, bool* sawPause) {
    Open("default");
    Program(s);
    Warm();
    scanner->SetImageBufferBytes(3 * 400);
    Start();
    std::vector<uint8_t> all, part;
    if (!slow) {
      EXPECT_TRUE(ReadImage(&all, size_t(s.lines) * 400));
      return all;
    }
    for (int i = 0; i < s.lines; ++i) {
      AdvanceTo(platform::NowMicros() + 20000);
      const vscan::ScanCounts n = scanner->ScanLines();
      EXPECT_LE(n.bytesBuffered, 3u * 400);
      if (n.paused) {
        *sawPause = true;
        const int64_t at = scanner->Carriage().microsteps;
        AdvanceTo(platform::NowMicros() + 5000);
        EXPECT_EQ(scanner->Carriage().microsteps, at) << "the motor stands while the buffer is full";
        EXPECT_EQ(Get("MOTORENB"), 1);
      }
      EXPECT_TRUE(ReadImage(&part, 400)) << i;
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  };
  bool paused = false;
  const std::vector<uint8_t> fast = scan(false, &paused);
  const std::vector<uint8_t> slow = scan(true, &paused);
  EXPECT_TRUE(paused);
  EXPECT_EQ(slow, fast) << "the same lines, none lost or repeated";
  const vscan::ScanCounts n = scanner->ScanLines();
  EXPECT_EQ(n.linesMade, 40u);
  EXPECT_EQ(n.linesRead, 40u);
  EXPECT_EQ(n.linesDropped, 0u);
}

TEST_F(ScanTest, StoppingTheScanDropsUnreadLines) {
  Open("default");
  PlaceAt(300);
  Setup s;
  s.lines = 5;
  s.tgtime = 5;  // 76.8 ms lines
  Program(s);
  Start();
  AdvanceTo(platform::NowMicros() + 3 * 76800 + 100);
  ASSERT_TRUE(Set("SCAN", 0));
  EXPECT_EQ(scanner->ScanLines().linesDropped, 3u);
  EXPECT_EQ(Get("BUFEMPTY"), 1);
  EXPECT_EQ(Get("DATAENB"), 0);
  EXPECT_EQ(scanner->ScanLines().linesMade, 3u) << "no line after SCAN 0";
}

TEST_F(ScanTest, MemoryAtTheImageAddressIsMemoryWithoutAScan) {
  Open("default");
  std::vector<uint16_t> table(16, 0x1234);
  ASSERT_TRUE(WriteMotorTable(1, table));
  std::vector<uint8_t> back(32);
  unsigned int len = 32;
  ASSERT_TRUE(usb.ReadData(0x10000000, back.data(), len));
  EXPECT_EQ(back[0], 0x34);
  EXPECT_EQ(back[1], 0x12);
}

// ---- faults mid-read ----

TEST_F(ScanTest, UnplugOrStallMidReadFailsWithinTheTimeOut) {
  for (vscan::ScanFault fault : {vscan::ScanFault::Unplug, vscan::ScanFault::Stall}) {
    SCOPED_TRACE(fault == vscan::ScanFault::Unplug ? "unplug" : "stall");
    Open("default");
    PlaceAt(300);
    Setup s;
    s.lines = 50;
    Program(s);
    scanner->FaultAtLine(fault, 10);
    Start();
    std::vector<uint8_t> img;
    const uint64_t t0 = platform::NowMicros();
    EXPECT_FALSE(ReadImage(&img, 50 * 400));
    EXPECT_LE(platform::NowMicros() - t0, 3000000u + 100000u);
    EXPECT_EQ(scanner->Plugged(), fault != vscan::ScanFault::Unplug);
    if (fault == vscan::ScanFault::Unplug) {
      EXPECT_EQ(scanner->ScanLines().linesMade, 10u) << "a power loss ends the scan";
    } else {
      EXPECT_GE(scanner->ScanLines().linesMade, 10u) << "a stalled pipe does not stop the scan";
    }
  }
}

// A read of lines not yet made waits once, until the last line it wants is
// due, not once a line; one that meets a planted fault gets the lines before
// it and then fails, also when it comes late for them.
TEST_F(ScanTest, AReadWaitsOnceForItsLastLineAndEndsAtAFault) {
  struct Case {
    const char* name;
    bool fault;
    uint64_t lateMicros;  // the host comes this much after the fault's line
  };
  for (const Case& c : {Case{"no fault", false, 0}, Case{"unplug", true, 0}, Case{"unplug, late", true, 40000}}) {
    SCOPED_TRACE(c.name);
    Open("default");
    PlaceAt(300);
    Setup s;
    s.depth = 8;
    s.lines = 40;
    Program(s);
    if (c.fault) scanner->FaultAtLine(vscan::ScanFault::Unplug, 24);
    Start();
    const uint32_t line = scanner->Scan().lineBytes;
    // 32 lines of whole packets: no packet of a later line is waited for.
    const unsigned want = 32 * line - 32 * line % 512;
    unsigned len = want;
    ASSERT_TRUE(usb.SetupBulkLength(0x10000000, 40 * line, 0));
    if (c.lateMicros) platform::usleep(24 * 2400 + c.lateMicros);
    scanner->ClearLog();
    std::vector<uint8_t> out(want);
    const bool ok = usb.BulkRead(out.data(), len);
    size_t parts = 0;
    for (const auto& r : scanner->Requests()) parts += r.kind == vscan::RequestKind::BulkIn;
    if (!c.fault) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(len, want);
      EXPECT_LE(parts, 2u) << "what was there, then the rest";
      EXPECT_EQ(scanner->ScanLines().linesMade, (want + line - 1) / line) << "not a line past the last wanted";
    } else {
      EXPECT_FALSE(ok);
      EXPECT_FALSE(scanner->Plugged());
      // Every whole packet of the 24 lines before the fault.
      EXPECT_EQ(len, 24 * line - 24 * line % 512);
      EXPECT_LE(parts, 3u);
    }
  }
}

// ---- CCD rows, stagger, the transparency adapter ----

TEST_F(ScanTest, CcdColourRowsSeeTheGlassALineDistanceApart) {
  Open("gl843");  // 2400 dpi: rows 32 sensor lines (16/1200 inch) apart
  PlaceAt(610);   // red on the black bar (600-720), green at 594 and blue at 578 on the strip
  const std::vector<uint8_t> img = ReadOneCcdLine(0);
  for (int k = 0; k < 40; ++k) {
    EXPECT_LT(img[size_t(3 * k)], 20) << k;
    EXPECT_GT(img[size_t(3 * k + 1)], 60) << k;
    EXPECT_GT(img[size_t(3 * k + 2)], 60) << k;
  }
}

// A gray line is the row its FILTER names, at that row's distance: the
// carriage placed so that the row lies just on the black bar (600-720) or
// just short of it on the strip, whatever the other rows see.
TEST_F(ScanTest, CcdGrayReadsTheRowItsFilterNames) {
  for (int filter : {1, 2, 3})
    for (bool onBar : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "FILTER " << filter << (onBar ? ", on the bar" : ", short of it"));
      Open("gl843");  // rows 16/1200 inch apart, odd photosites 2/1200 behind
      const double row = onBar ? 612 : 590;
      PlaceAt(row + 16 * (filter - 1));
      const std::vector<uint8_t> img = ReadOneCcdLine(filter);
      for (int k = 0; k < 40; ++k) {
        if (onBar)
          EXPECT_LT(img[size_t(k)], 20) << k;
        else
          EXPECT_GT(img[size_t(k)], 60) << k;
      }
    }
}

TEST_F(ScanTest, StaggeredOddPhotositesSeeTheGlassBehindTheEvenOnes) {
  Open("gl843");  // odd photosites 4 sensor lines (2/1200 inch) behind
  PlaceAt(601);   // even photosites on the bar, odd ones at 599 on the strip
  const std::vector<uint8_t> img = ReadOneCcdLine(1);
  for (int k = 0; k < 40; ++k) {
    if (k % 2) {
      EXPECT_GT(img[size_t(k)], 60) << k;
    } else {
      EXPECT_LT(img[size_t(k)], 20) << k;
    }
  }
}

TEST_F(ScanTest, TheTransparencyLampLightsOnlyTheAdaptersArea) {
  Open("gl843ex");
  PlaceAt(300);
  // x 2300 to 2500: the adapter's area begins at 2400
  const std::vector<uint8_t> img = ReadOneAdapterLine(2300, Setup{}.filter);
  ASSERT_TRUE(scanner->Lamp(1).on);
  for (int k = 0; k < 200; ++k) {
    if (k < 98) {
      EXPECT_LT(img[size_t(k)], 10) << k;
    } else if (k > 101) {
      EXPECT_GT(img[size_t(k)], 60) << k;
    }
  }
}

// A negative in the holder: the clear window stays clear, the document comes
// inverted on the orange base (the chart's paper dense, its black block
// nearly the base), whichever lamp the driver chose before.
TEST_F(ScanTest, ANegativeShowsTheDocumentInvertedOnItsBase) {
  Open("gl843ex");
  const double block = 840 + 1200, clear = 300;  // the right block's rows; the window above the origin
  const vscan::Rgb positivePaper = scanner->FilmTruth(6400, block);
  EXPECT_NEAR(positivePaper.g, 0.90, 1e-6);
  scanner->LoadFilm(vscan::Film::kNegative);
  const double base[3] = {0.80, 0.55, 0.35};
  const vscan::Rgb window = scanner->FilmTruth(6400, clear), paper = scanner->FilmTruth(6400, block),
                   black = scanner->FilmTruth(6800, block), outside = scanner->FilmTruth(2000, block);
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    EXPECT_NEAR(window[c], 0.90, 1e-6);
    EXPECT_NEAR(paper[c], base[c] * std::pow(10.0, -1.8), 1e-4);
    EXPECT_NEAR(black[c], base[c] * std::pow(10.0, -1.8 * 0.03 / 0.90), 1e-4);
    EXPECT_EQ(outside[c], 0);
  }
  // What the sensor reads across the block's left edge (x 6600).
  PlaceAt(block);
  const std::vector<uint8_t> img = ReadOneAdapterLine(6500, 0);
  auto mean = [&](int from, int to, int c) {
    double sum = 0;
    for (int k = from; k < to; ++k) sum += img[size_t(3 * k + c)];
    return sum / (to - from);
  };
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    EXPECT_LT(mean(10, 80, c), 0.3 * mean(120, 190, c)) << "the paper not dense";
    EXPECT_NEAR(mean(120, 190, c) / mean(120, 190, 0), base[c] / base[0], 0.1) << "not the base's colour";
  }
}

TEST_F(ScanTest, MoveWithoutScanIsAMoveNotAScan) {
  Open("default");
  Setup s;
  s.motor = true;
  Program(s);
  ASSERT_TRUE(Set("MOVE", 1));
  AdvanceTo(platform::NowMicros() + 1000000);
  EXPECT_FALSE(scanner->Scan().started);
  EXPECT_EQ(scanner->ScanLines().linesMade, 0u);
  EXPECT_EQ(Get("BUFEMPTY"), 1);
}

// A scan's run ends with FSHDEC steps down the table where the release has
// the field (from 0x200, also in the GL646's layout), else with the whole
// acceleration: the carriage stops that much nearer.
TEST_F(ScanTest, TheRunDeceleratesFshdecStepsFromRelease0x200) {
  struct Case {
    const char* model;
    int64_t shorter;  // full steps fewer with FSHDEC 1 than with 0
  } cases[] = {{"gl646", 0}, {"gl841-early", 8 - 1}, {"gl841", 2 * 8 - 1}};
  for (const Case& c : cases) {
    int64_t end[2] = {};
    for (int fshdec = 0; fshdec < 2; ++fshdec) {
      Open(c.model);
      Setup s;
      s.motor = true;
      s.stepNo = 8;
      s.feedl = 20;
      Program(s);
      ASSERT_TRUE(WriteRegister(0x69, uint8_t(fshdec)));
      Warm();
      Start();
      ReadLines(s.lines);
      AdvanceTo(platform::NowMicros() + 2000000);
      ASSERT_FALSE(scanner->Carriage().moving) << c.model;
      end[fshdec] = scanner->Carriage().microsteps;
    }
    EXPECT_EQ(end[0] - end[1], c.shorter * kMicro) << c.model;
  }
}

// The early GL841 (release 0x200, the GL646's layout) has the GL841's own
// fields where the GL841 has them: the line counter clears, a backward scan
// runs towards home, the lamp timer's multiplier counts; the GL646 has none.
TEST_F(ScanTest, TheEarlyGl841sOwnFieldsAct) {
  for (const char* model : {"gl646", "gl841-early"}) {
    SCOPED_TRACE(model);
    Open(model);
    const bool early = scanner->Config().bcdDevice >= 0x200;
    ASSERT_EQ(Has("CLRLNCNT"), early);
    ASSERT_EQ(Has("BACKSCAN"), early);
    ASSERT_EQ(Has("MTLLAMP"), early);
    ASSERT_EQ(Has("GPIO12"), early);
    if (!early) continue;
    PlaceAt(6000);
    const int64_t from = scanner->Carriage().microsteps;
    Setup s;
    s.motor = true;
    s.lines = 4;
    Program(s);
    ASSERT_TRUE(Set("BACKSCAN", 1));
    Warm();
    Start();
    ReadLines(s.lines);
    AdvanceTo(platform::NowMicros() + 2000000);
    ASSERT_FALSE(scanner->Carriage().moving);
    EXPECT_LT(scanner->Carriage().microsteps, from) << "the backward scan ran towards home";
    EXPECT_EQ(Get("SCANCNT"), s.lines);
    ASSERT_TRUE(Set("CLRLNCNT", 1));
    EXPECT_EQ(Get("SCANCNT"), 0);
    // LAMPTIM 1 x 2^2 minutes.
    ASSERT_TRUE(Set("LAMPPWR", 1) && Set("MTLLAMP", 2) && Set("LAMPTIM", 1) && Set("LAMPDOG", 1));
    const uint64_t armed = platform::NowMicros();
    AdvanceTo(armed + 4 * 60000000ull - 1000000);
    EXPECT_TRUE(scanner->Lamp(0).on);
    AdvanceTo(armed + 4 * 60000000ull);
    EXPECT_FALSE(scanner->Lamp(0).on);
  }
}

TEST_F(ScanTest, TheTestPatternReplacesTheSensor) {
  Open("default");
  PlaceAt(50);  // on the black housing: the sensor would read dark
  Setup s;
  s.filter = 0;
  s.depth = 16;
  s.periods = 100;
  s.lines = 2;
  Program(s);
  WriteRegister(0x06, 0x02);  // OPTEST 2
  Start();
  const std::vector<uint8_t> img = ReadLines(2);
  for (int line = 0; line < 2; ++line)
    for (int k = 0; k < 100; ++k)
      for (int c = 0; c < 3; ++c)
        EXPECT_EQ(Sample16(img, size_t(line) * 300 + size_t(k) * 3 + size_t(c)), (k * 256 + c * 0x5500) & 0xFFFF);
}
