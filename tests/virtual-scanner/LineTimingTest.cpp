// The sensor's timing registers on the device: exposures and the line
// period, the transfer gate (TGW, TGSHLD) and the dummy pixels (DUMMY), the
// staggered sensor against them, STAGGER; neutral where a driver programs
// them as it should, shown where it does not. Step clock; static lines.
#include "ScanFixture.h"

namespace {

class LineTiming : public ScanTest {};

// The product: gate TGW 4 + 2 x TGSHLD 2 = 8, DUMMY 8 + its 24 dummy pixels.
// Rows: the three registers and what the window's first pixels show.
TEST_F(LineTiming, TheGateAndTheDummyPixelsAtTheLineStart) {
  struct Case {
    const char* what;
    int tgw, tgshld, dummy;
    int blank;  // output pixels that read 0
    int shift;  // periods the line comes late
  };
  const Case cases[] = {
      {"as the driver programs them", 4, 2, 32, 0, 0},
      {"the offset pass's DUMMY", 4, 2, 8, 0, 0},
      {"none programmed", 0, 0, 0, 0, 0},
      {"DUMMY past the window's start", 4, 2, 40, 8, 0},
      {"DUMMY short of the gate", 4, 2, 0, 0, 8},
      {"TGW longer", 44, 2, 32, 0, 16},
      {"TGSHLD longer", 4, 22, 32, 0, 16},
  };
  std::vector<uint8_t> reference;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Open("gl846");  // one photosite a period: an output pixel per period
    PlaceAt(1000);  // the strip
    Setup s;
    s.filter = 2;
    s.depth = 16;
    s.x = 0;  // from the first photosite (period 32)
    s.periods = 64;
    s.dpiSet = 1200;
    s.lines = 1;
    Program(s);
    ASSERT_TRUE(Set("TGW", c.tgw) && Set("TGSHLD", c.tgshld) && Set("DUMMY", c.dummy));
    Start();
    const std::vector<uint8_t> line = ReadLines(1);
    if (reference.empty()) reference = line;
    for (int k = 0; k < 64; ++k) {
      const uint16_t v = Sample16(line, size_t(k));
      if (k < c.blank) {
        EXPECT_EQ(v, 0) << k;
      } else if (k - c.shift >= 0) {
        EXPECT_NEAR(v, Sample16(reference, size_t(k - c.shift)), 300) << k;  // the noise differs
      } else {
        EXPECT_LT(v, 4000) << k << ": a dummy period before the photosites";
      }
    }
  }
}

// The staggered CCD at 2400 dpi: odd photosites 4 sensor lines behind. A
// gate one period longer than DUMMY covers brings the line one period late,
// so the even output pixels show the odd photosites: the pattern the
// driver's stagger correction expects turns round.
TEST_F(LineTiming, ALateLineMisregistersTheStaggeredPixels) {
  for (const int tgw : {16, 49}) {  // the gate 16 + 2 x 8 = 32 with DUMMY 64; 49: 65, a period past it
    SCOPED_TRACE(tgw);
    Open("gl843");
    PlaceAt(601);  // even photosites on the bar, odd ones at 599 on the strip
    Setup s;
    s.lperiod = 23000;  // the 2400 dpi CCD's line, long enough for its exposure
    s.filter = 1;
    s.depth = 8;
    s.x = 2000;
    s.periods = 40;
    s.lines = 1;
    Program(s);
    ASSERT_TRUE(Set("TGW", tgw) && Set("TGSHLD", 8) && Set("DUMMY", 64));
    Warm();
    Start();
    const std::vector<uint8_t> img = ReadLines(1);
    const bool late = tgw != 16;
    for (int k = 0; k < 40; ++k) {
      if ((k % 2 == 1) != late) {
        EXPECT_GT(img[size_t(k)], 60) << k;
      } else {
        EXPECT_LT(img[size_t(k)], 20) << k;
      }
    }
  }
}

// The line period counts LPERIOD in steps of 2^TGTIME pixel clocks, and it
// holds at least the line's ENDPIXEL pixels, which the pixel counter counts
// in pixel clocks whatever TGTIME: a driver that doubles the step and halves
// LPERIOD keeps its line time.
TEST_F(LineTiming, TheLinePeriodInTgtimeStepsHoldsTheLinesPixels) {
  struct Case {
    int lperiod, tgtime;
    double periodMicros;  // 0.4 us a pixel clock
  };
  const Case cases[] = {
      {12000, 0, 4800},           // longer than the line's 10232 pixels
      {6000, 1, 4800},            // the same in steps of two clocks
      {6000, 0, 10232 * 0.4},     // shorter than the line: the line's
      {3000, 1, 10232 * 0.4},     // the same
      {8000, 2, 32000 * 0.4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lperiod) + " << " + std::to_string(c.tgtime));
    Open("gl846");
    PlaceAt(1000);
    Setup s;
    s.x = 0;
    s.periods = 10200;  // the whole line: ENDPIXEL 32 + 10200
    s.lperiod = c.lperiod;
    s.tgtime = c.tgtime;
    s.lines = 1;
    Program(s);
    ASSERT_TRUE(Set("EXPR", 0) && Set("EXPG", 0) && Set("EXPB", 0));
    Start();
    EXPECT_NEAR(scanner->Scan().linePeriodMicros, c.periodMicros, 1);
  }
}

// STAGGER: the controller takes the odd photosites a line late, so on a scan
// that runs down the glass they show the glass one line behind the even
// ones. Across the bar's top edge (y 600) the even pixels' first dark line
// is the first whose glass lies on the bar; the odd ones turn dark a line
// later with STAGGER, on the same line without it.
TEST_F(LineTiming, StaggerTakesTheOddPixelsALineBehind) {
  for (const int stagger : {0, 1}) {
    SCOPED_TRACE(stagger);
    Open("gl846");  // one photosite a period, one output pixel a period at 1200 dpi
    Setup s;
    s.motor = true;
    s.filter = 2;
    s.depth = 8;
    s.x = 300;
    s.periods = 40;
    s.entry = 1500;  // 2.4 ms lines at 0.6 ms steps: 4 full steps (1/300 inch) a line
    s.lines = 30;
    const int startY = 561;  // line j's glass: 561 + 4 j, past the edge from j = 10
    s.feedl = startY - s.stepNo;
    Program(s);
    ASSERT_TRUE(Set("STAGGER", stagger));
    Warm();
    Start();
    const std::vector<uint8_t> img = ReadLines(s.lines);
    ASSERT_EQ(scanner->Scan().pixels, s.periods);
    const double unitsPerLine = 4;
    // The first line on which every pixel of one parity reads dark.
    auto firstDark = [&](int parity) {
      for (int j = 0; j < s.lines; ++j) {
        bool dark = true;
        for (int k = 0; k < s.periods; ++k)
          if ((Photosite(s, k) & 1) == parity && img[size_t(j * s.periods + k)] >= 40) dark = false;
        if (dark) return j;
      }
      return -1;
    };
    int edge = -1;
    for (int j = 0; j < s.lines && edge < 0; ++j)
      if (scanner->PageTruth(PhotositeX(Photosite(s, 0)), startY + (j + 0.5) * unitsPerLine)[1] < 0.1) edge = j;
    ASSERT_GT(edge, 2);
    EXPECT_EQ(firstDark(0), edge);
    EXPECT_EQ(firstDark(1), edge + stagger);
    // On the line before the even pixels' first dark one, the odd pixels
    // read white: they see the glass behind, never ahead.
    for (int k = 0; k < s.periods; ++k) {
      if (Photosite(s, k) & 1) {
        EXPECT_GT(int(img[size_t((edge - 1) * s.periods + k)]), 60) << k;
      }
    }
  }
}

// Exposures: a channel's light is in proportion to its exposure time (in
// LPERIOD's steps of 2^TGTIME pixel clocks), at most the line period, which
// an exposure does not lengthen. 0.4 us a pixel clock (SCANMOD 0, 30 MHz).
TEST_F(LineTiming, ExposuresSetTheBrightnessAndTheLinePeriod) {
  struct Case {
    int expr, expg, expb, tgtime, lperiod;
    double green;    // green's level against the first row's (2.16 ms)
    int tgmode = 0;  // not 0: each field holds the period less the exposure
  };
  const Case cases[] = {
      {5400, 5400, 5400, 0, 6000, 1.0},    // the driver's
      {2700, 2700, 2700, 1, 3000, 1.0},    // the same time in steps of two clocks
      {0, 0, 0, 0, 6000, 1.11},            // none programmed: the whole period, 2.4 ms
      {5400, 2700, 5400, 0, 6000, 0.5},
      {2700, 2700, 2700, 0, 6000, 0.5},    // half the time, half the light
      {12000, 12000, 12000, 0, 6000, 1.11},  // longer than the period: the period's light
      {600, 3300, 600, 0, 6000, 0.5, 1},     // counted back from the period's end
  };
  double reference = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.expr) + " " + std::to_string(c.expg) + " " + std::to_string(c.expb) + " TGTIME " +
                 std::to_string(c.tgtime) + " TGMODE " + std::to_string(c.tgmode));
    Open("gl846");
    PlaceAt(1000);  // the strip
    Setup s;
    s.filter = 2;
    s.depth = 16;
    s.lines = 1;
    s.tgtime = c.tgtime;
    s.lperiod = c.lperiod;
    s.exposure = 0;
    Program(s);
    ASSERT_TRUE(Set("EXPR", c.expr) && Set("EXPG", c.expg) && Set("EXPB", c.expb) && Set("TGMODE", c.tgmode));
    Start();
    EXPECT_NEAR(scanner->Scan().linePeriodMicros, 2400, 1);
    const std::vector<uint8_t> line = ReadLines(1);
    double sum = 0, dark = 0;
    const int n = int(line.size() / 2);
    for (int k = 0; k < n; ++k) {
      sum += Sample16(line, size_t(k));
      dark += Expected(Photosite(s, k), 1, 0);
    }
    const double signal = (sum - dark) / n;
    if (reference == 0) {
      reference = signal;
      // 2.16 ms of the model's 2.7 ms white exposure on the 90 % strip.
      EXPECT_NEAR(signal, 0.8 * 0.9 * scanner->SensorWhite(1), 0.05 * scanner->SensorWhite(1));
    }
    EXPECT_NEAR(signal / reference, c.green, 0.05 * c.green);
  }
}

}  // namespace
