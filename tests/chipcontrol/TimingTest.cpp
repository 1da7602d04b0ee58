// Line timing and image-buffer sizing: distances between carriage units and
// motor steps, pixel and motor time, the motor current selection, the motor
// tables read back, the image memory, and the buffer thresholds and exposure
// trim a scan set-up sends to the controller.
#include <gtest/gtest.h>

#include <climits>

#include "DriverFixture.h"

namespace {

// Register places used below, as the chips' maps give them.
constexpr int kScanmod = 0x06;       // bits 7-5, GL841 and up
constexpr int kMcntset = 0x09;       // bits 7-6, GL841 and up
// The GL646 places hold only for that chip's rows. In later models' rows they are written with 0,
// so one set-up loop serves both register layouts.
constexpr int kGl646Mode = 0x01;     // FASTMOD bit 4
constexpr int kGl646Basesel = 0x05;  // BASESEL bits 1-0 (DPIHW bits 7-6)

// Steps are units times the motor's dpi over the unit dpi, shifted left by the step selection: 300
// units at 1200 over 600 dpi are 600 full steps, and STEPSEL 2 makes them 2400. A fast move shifts
// by FSTPSEL instead, which gives 1200. In the 2^7 row the product before the division is 20000 *
// 2400 * 128, about 6.1 thousand million, so it needs 64 bits.
TEST(Timing, CarriageUnitsAndMotorStepsConvertBothWays) {
  struct Case {
    const char* what;
    uint16_t bcd;
    // The first entry is the carriage's motor, the second the feeder's; m_bAdf chooses between
    // them.
    int motorDpi[2];
    int unitDpi;
    int stepsel, fstpsel;
    bool adf, fast;
    int units, steps;
  };
  const Case cases[] = {
      {"quarter steps", 0x400, {1200, 0}, 600, 2, 0, false, false, 300, 2400},
      {"fast half steps", 0x400, {1200, 0}, 600, 2, 1, false, true, 300, 1200},
      {"the feeder's motor", 0x400, {1200, 600}, 600, 2, 0, true, false, 300, 1200},
      {"GL646 eighth steps", 0x101, {600, 0}, 300, 3, 0, false, false, 150, 2400},
      {"GL846 at 2^7 steps, past 32 bits in between", 0x602, {2400, 0}, 600, 7, 0, false, false, 20000, 10240000},
      {"truncated towards zero", 0x602, {1200, 0}, 600, 0, 0, false, false, 7, 14},
      {"a model without UnitDpi", 0x602, {1200, 0}, 0, 2, 2, false, false, 300, 0},
      {"a model without MotorDpi", 0x602, {0, 0}, 600, 2, 2, false, false, 300, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestDriver d;
    d.Bcd(c.bcd);
    d.Setting(CRegistry::kProp_MotorDpi, {c.motorDpi[0], c.motorDpi[1]});
    d.Setting(CRegistry::kProp_UnitDpi, {c.unitDpi});
    d.m_bAdf = c.adf;
    ASSERT_TRUE(d._STEPSEL(c.stepsel, false));
    ASSERT_TRUE(d._FSTPSEL(c.fstpsel, false));
    EXPECT_EQ(d.Unit2Step(c.units, c.fast), c.steps);
    // A row that expects 0 steps lacks one of the two resolutions and can't be turned back into
    // its units. It asks for 2400 steps instead, and 0 must come back whichever resolution is
    // missing, including the one that would be the divisor.
    if (c.steps != 0)
      EXPECT_EQ(d.Step2Unit(c.steps, c.fast), c.units);
    else
      EXPECT_EQ(d.Step2Unit(2400, c.fast), 0);
  }
}

// A time is clocks over megahertz, in whole nanoseconds rounded down: 15 clocks at 48 MHz are
// 312.5 and read 312. MCNTSET changes the motor's unit only: with MCNTSET 3 at 48 MHz it is 83,
// the length of four clocks, while the pixel stays at 250. A mode without a pixel clock, or a
// system clock of 0, gives times of 0.
TEST(Timing, PixelAndMotorTimeFollowTheScanModeAndTheClock) {
  struct Case {
    const char* what;
    uint16_t bcd;
    int scanmod, mcntset;
    int fastmod, basesel;  // GL646
    int mhz;
    int pixelClock, motorUnit, pixelTime;
  };
  const Case cases[] = {
      {"GL841 mode 0 at 48 MHz", 0x300, 0, 0, 0, 0, 48, 12, 250, 250},
      {"GL841 with MCNTSET 3", 0x300, 0, 3, 0, 0, 48, 12, 83, 250},
      {"GL841 mode 1", 0x3FF, 1, 0, 0, 0, 48, 12, 250, 250},
      {"GL841 mode 2 has no pixel clock", 0x300, 2, 0, 0, 0, 48, 0, 0, 0},
      {"mode 3", 0x400, 3, 0, 0, 0, 48, 0, 0, 0},
      {"mode 4", 0x400, 4, 0, 0, 0, 48, 6, 125, 125},
      {"mode 5", 0x500, 5, 0, 0, 0, 48, 15, 312, 312},
      {"mode 6", 0x602, 6, 0, 0, 0, 48, 18, 375, 375},
      {"mode 7", 0x602, 7, 0, 0, 0, 48, 16, 333, 333},
      {"GL846 at 60 MHz with MCNTSET 1", 0x602, 4, 1, 0, 0, 60, 6, 33, 100},
      {"GL646 base 1", 0x101, 0, 0, 0, 1, 30, 12, 400, 400},
      {"GL646 base 0", 0x101, 0, 0, 0, 0, 30, 24, 800, 800},
      {"GL646 fast mode, base 2", 0x101, 0, 0, 1, 2, 30, 15, 500, 500},
      {"GL646 at 0x250 ignores MCNTSET", 0x250, 0, 3, 0, 3, 30, 6, 200, 200},
      {"no system clock", 0x602, 0, 2, 0, 0, 0, 12, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestDriver d;
    d.Bcd(c.bcd);
    // Put takes the plain field value and the mask that says where it lies, so scan mode 4 is
    // passed as 4 with 0xE0.
    d.Put(kScanmod, 0xE0, unsigned(c.scanmod));
    d.Put(kMcntset, 0xC0, unsigned(c.mcntset));
    d.Put(kGl646Mode, 0x10, unsigned(c.fastmod));
    d.Put(kGl646Basesel, 0x03, unsigned(c.basesel));
    d.m_nSysClock = c.mhz;
    EXPECT_EQ(d.PixelClock(), c.pixelClock);
    EXPECT_EQ(d.MotorUnitTime(), c.motorUnit);
    EXPECT_EQ(d.PixelTime(), c.pixelTime);
  }
}

// The current is a number of two bits, one for each output. Scanning and fast moves differ only
// where an output is in current mode, because only then do they have separate fields; plain output
// levels serve both.
TEST(Timing, MotorCurrentFromTheOutputsInCurrentMode) {
  struct Out {
    int reg;
    unsigned mask, value;
  };
  struct Case {
    const char* what;
    uint16_t bcd;
    std::vector<Out> bits;
    int scan, fast;
  };
  // An output that is not enabled counts as 0: in the first row level 3 and enable 1 give 1. The
  // mode bits mask in the same way in the GPOM11 row, where scan value 3 keeps its low bit and
  // gives 1, and fast value 2 loses its only set bit and gives 0. The 0x250 row joins a low bit
  // from 0x6C and a high bit from 0x66 into 3.
  const Case cases[] = {
      {"GL841: output levels, only GPOE11 enabled", 0x300, {{0x6C, 0x0C, 3}, {0x6E, 0x0C, 1}}, 1, 1},
      {"GL841: both outputs in current mode",
       0x300,
       {{0x6B, 0x30, 3}, {0x80, 0x03, 2}, {0x80, 0x30, 1}, {0x6E, 0x0C, 3}},
       2,
       1},
      {"GL846: GPOM11 alone masks the current",
       0x602,
       {{0x6B, 0x30, 1}, {0x80, 0x03, 3}, {0x80, 0x30, 2}, {0x6E, 0x0C, 3}},
       1,
       0},
      {"GL846: outputs not enabled", 0x602, {{0x6B, 0x30, 3}, {0x80, 0x03, 3}, {0x80, 0x30, 3}}, 0, 0},
      {"GL646: output levels", 0x101, {{0x66, 0x30, 2}, {0x68, 0x30, 3}}, 2, 2},
      {"GL646: PWM fields in current mode", 0x101, {{0x68, 0xF0, 0xF}, {0x65, 0x3F, 2}, {0x6A, 0x3F, 5}}, 2, 1},
      {"0x250: GL841 level and GL646 level", 0x250, {{0x6C, 0x04, 1}, {0x66, 0x20, 1}, {0x68, 0x30, 3}}, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestDriver d;
    d.Bcd(c.bcd);
    for (const Out& o : c.bits) d.Put(o.reg, o.mask, o.value);
    EXPECT_EQ(d.GetVref(false), c.scan);
    EXPECT_EQ(d.GetVref(true), c.fast);
  }
}

// Each entry holds its own index plus a base, so a returned time tells which entry was read and
// from which table: the scan table covers 1000 to 3047, the fast table 5000 to 7047.
TEST(Timing, MotorTablesReadBack) {
  TestDriver d;
  for (int i = 0; i < 2048; ++i) {
    d.m_wScanTable[i] = uint16_t(1000 + i);
    d.m_wFastTable[i] = uint16_t(5000 + i);
  }
  struct Case {
    uint16_t bcd;
    int stepno, steptim;
    int accel;
    int index, entry;
  };
  // The last two columns are the index asked for and the entry that must answer. Index 1 reads
  // entry 0, a negative index also reads entry 0, and an index past the end stops at 254 on the
  // GL646 and at 510 on the later chips.
  const Case cases[] = {
      {0x101, 10, 0, 10, 300, 254},   // GL646: 256 entries, STEPNO as it stands
      {0x300, 10, 0, 20, 600, 510},   // GL841: twice STEPNO
      {0x400, 10, 3, 80, 1, 0},       // GL843: STEPNO << STEPTIM (0x9D bits 3-2)
      {0x602, 10, 5, 320, 0, 0},      // GL846: STEPTIM 0x9D bits 3-1
      {0x602, 255, 7, 32640, -5, 0},  // the longest acceleration the fields name
      {0x602, 1, 0, 1, 512, 510},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.bcd << " index " << std::dec << c.index);
    d.Bcd(c.bcd);
    // One driver runs through all rows, and the place of STEPTIM in 0x9D depends on the chip.
    // Clearing the register keeps the bits of one layout from being read under another.
    d.m_reg[0x9D] = 0;
    ASSERT_TRUE(d._STEPNO(c.stepno, false));
    ASSERT_TRUE(d._STEPTIM(c.steptim, false));
    EXPECT_EQ(d.GetSTEPNO(false), c.accel);
    EXPECT_EQ(d.StepTime(c.index, false), 1000 + c.entry);
    EXPECT_EQ(d.StepTime(c.index, true), 5000 + c.entry);
  }
}

// These tests have a virtual scanner behind the driver, so they can compare the shadow registers
// with what the device received. The plain tests use a driver with nothing opened.
class TimingDevice : public DriverTest {};

// Register 0x21 holds 7 in the scanner and 1 in the shadow, so the doubled result shows its
// source: 2 from the shadow, 14 from the device. The single register read proves that the call
// with false stays off the bus.
TEST_F(TimingDevice, AccelerationLengthRereadsStepnoFromTheScanner) {
  OpenAt(0x300);
  scanner->SetRegister(0x21, 7);
  drv.m_reg[0x21] = 1;
  EXPECT_EQ(drv.GetSTEPNO(false), 2);
  EXPECT_EQ(drv.GetSTEPNO(true), 14);
  EXPECT_EQ(RegistersRead(), std::vector<int>{0x21});
}

// From 0x400 on, the image space is the whole memory less a reserve of 0x10800 bytes at 600 dpi,
// doubled for each step of DPIHW: 16 MB at 1200 dpi is 0x1000000 - 0x21000 = 0xFDF000. There the
// two results are independent: DRAMSEL 3 still reports 0x80000 as the memory size. Below 0x400 the
// space is the reported size less 32 times the image start.
TEST(ImageMemory, SizeByChipMemorySelectAndSensorResolution) {
  struct Case {
    const char* what;
    uint16_t bcd;
    int dramsel, dpihw, m16dram;
    int dram, space;
  };
  const Case cases[] = {
      {"GL843 16 MB at 1200 dpi", 0x400, 3, 1, 0, 0x80000, 0xFDF000},
      {"GL843 8 MB at 4800 dpi", 0x4FF, 2, 3, 0, 0x80000, 0x77C000},
      {"GL843Ex 32 MB at 600 dpi", 0x500, 4, 0, 0, 0x80000, 0x1FEF800},
      {"GL846 64 MB at 2400 dpi", 0x602, 5, 2, 0, 0x80000, 0x3FBE000},
      {"GL846, other sizes: 2 MB", 0x602, 7, 0, 0, 0x80000, 0x1EF800},
      {"DRAMSEL 1 is 2 MB from 0x400", 0x400, 1, 1, 0, 0x100000, 0x1DF000},
      {"M16DRAM through the GL841 field", 0x400, 0, 0, 1, 0x200000, 0x1EF800},
      {"GL841 with 2 MB: after the image start", 0x300, 0, 0, 1, 0x200000, 0x200000 - 32 * 0x0900},
      {"GL841 512 KB at 1200 dpi", 0x3FF, 0, 1, 0, 0x80000, 0x80000 - 32 * 0x1100},
      {"GL646: no M16DRAM, 512 KB", 0x101, 0, 0, 1, 0x80000, 0x80000 - 32 * 0x0C00},
      {"GL646 at 2400 dpi", 0x2FF, 0, 2, 0, 0x80000, 0x80000 - 32 * 0x2300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestDriver d;
    d.Bcd(c.bcd);
    d.Put(0x0B, 0x07, unsigned(c.dramsel));
    d.Put(0x05, 0xC0, unsigned(c.dpihw));
    d.Put(0x01, 0x08, unsigned(c.m16dram));
    EXPECT_EQ(d.ImageDramSize(), c.dram);
    EXPECT_EQ(d.GetMaxImageSize(), c.space);
  }
}

// A scan's window and format in the shadow: pixels 0 to end at the given
// DPIHW, scaled to dpi, in a mode of bits per pixel.
void Window(TestDriver& d, int dpihw, int end, int dpi, int bits) {
  d.Put(0x05, 0xC0, unsigned(dpihw));
  // A failed ASSERT in this helper leaves the helper only; the calling test goes on with the
  // window partly set.
  ASSERT_TRUE(d._STRPIXEL(0, false));
  ASSERT_TRUE(d._ENDPIXEL(end, false));
  ASSERT_TRUE(d._DPISET(dpi, false));
  // The mode is spread over three fields: LINEART for 1 bit, BITSET for samples of 16 bits, and
  // FILTER 0 for three colours or 2 for one channel. Eight-bit gray is therefore LINEART 0, BITSET
  // 0 and FILTER 2.
  ASSERT_TRUE(d._LINEART(bits == 1, false));
  ASSERT_TRUE(d._BITSET(bits == 16 || bits == 48, false));
  ASSERT_TRUE(d._FILTER(bits == 24 || bits == 48 ? 0 : 2, false));
  // The driver keeps the mode and resolution here as well as in the registers. A test that needs
  // another resolution for the buffer sizing overwrites xdpi after this call.
  d.m_imgHw.bits = bits;
  d.m_imgHw.xdpi = dpi;
}

// The motor set-up of the buffer examples: an acceleration of four steps of
// 1000, 800, 600 and 500, eight full-speed steps, a line period of 5000 at
// TGTIME 1.
void Motor(TestDriver& d, int lperiod = 5000) {
  const uint16_t table[] = {1000, 800, 600, 500};
  for (int i = 0; i < 4; ++i) d.m_wScanTable[i] = table[i];
  // The chips read STEPNO differently, and GetSTEPNO doubles it on the GL841. Giving 2 there and 4
  // elsewhere makes the acceleration four entries long on every chip.
  const int stepno = d.Bcd() > 0x3FF ? 4 : d.Bcd() > 0x2FF ? 2 : 4;
  ASSERT_TRUE(d._STEPNO(stepno, false));
  ASSERT_TRUE(d._STEPTIM(0, false));
  ASSERT_TRUE(d._FWDSTEP(8, false));
  ASSERT_TRUE(d._LPERIOD(lperiod, false));
  ASSERT_TRUE(d._TGTIME(1, false));
}

// LineBytes drops a broken pixel but rounds bits up to a byte: 20400 at 75 of 2400 dpi is 637
// pixels, thus 80 bytes in line art and 3822 in 48-bit colour. The motor set-up takes 2900 for the
// acceleration and 4000 for eight steps of 500, less than one line period of 10000, so BUFSEL
// covers one line in blocks of 2 KiB: 7650 bytes need 4.
TEST_F(TimingDevice, BufferThresholdsOverResolutionsAndModes) {
  struct Case {
    int dpihw, end, dpi, bits;
    int lineBytes, maxwd, bufsel;
  };
  // A GL843 with 16 MB and a 2400 dpi sensor (4800 dpi with DPIHW 3).
  const Case cases[] = {
      {2, 20400, 75, 1, 80, 33020, 1},        {2, 20400, 75, 48, 3822, 11218, 2},
      {2, 20400, 300, 8, 2550, 33637, 2},     {2, 20400, 300, 16, 5100, 34275, 3},
      {2, 20400, 300, 24, 7650, 11537, 4},    {2, 20400, 1200, 1, 1275, 33318, 1},
      {2, 20400, 1200, 24, 30600, 13450, 15}, {2, 20400, 1200, 48, 61200, 16000, 30},
      {2, 20400, 2400, 8, 20400, 38100, 10},  {2, 20400, 2400, 48, 122400, 21100, 60},
      {3, 40800, 4800, 16, 81600, 73800, 40}, {3, 40800, 4800, 24, 122400, 31300, 60},
  };
  vscan::ModelConfig m = vscan::Model("gl843");
  Open(m);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dpi << " dpi, " << c.bits << " bits");
    drv.Put(0x0B, 0x07, 3);
    Window(drv, c.dpihw, c.end, c.dpi, c.bits);
    Motor(drv);
    // The setters called with true work with the scanner, so it must hold the same window and
    // motor values as the shadow before they run.
    ASSERT_TRUE(drv.WriteAllReg());
    EXPECT_EQ(drv.LineBytes(), c.lineBytes);
    EXPECT_TRUE(drv.SetMAXWD(true));
    EXPECT_TRUE(drv.SetBUFSEL(true));
    EXPECT_EQ(scanner->Field("MAXWD"), uint32_t(c.maxwd));
    EXPECT_EQ(scanner->Field("BUFSEL"), uint32_t(c.bufsel));
    // Sizing the buffer must leave the scan's own mode as it was.
    EXPECT_EQ(drv.m_imgHw.bits, c.bits);
  }
}

TEST_F(TimingDevice, BufferExamplesOnEachChip) {
  struct Case {
    const char* what;
    const char* model;
    int dramsel;
    // The pixel count is also the window's end, since DPIHW 0 and 600 dpi leave the width
    // unscaled.
    int bits, pixels;  // 8-bit gray or 24-bit colour, 600 dpi
    // A 0 here means that the row does not check this field, not that 0 is expected.
    int maxwd, bufsel;
  };
  const Case cases[] = {
      {"GL843, 8 MB, colour, 30000 bytes", "gl843", 2, 24, 10000, 7950, 0},
      {"GL843, 16 MB, gray", "gl843", 3, 8, 10000, 35500, 0},
      {"GL843Ex, other memory, gray", "gl843ex", 6, 8, 10000, 6500, 0},
      {"GL843, 15000 bytes", "gl843", 0, 8, 15000, 0, 8},
      {"GL841, 15000 bytes", "gl841", 0, 8, 15000, 0, 8},
      {"GL646, 10000 bytes", "gl646", 0, 8, 10000, 12000, 0},
      {"GL646, 15000 bytes", "gl646", 0, 8, 15000, 0, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Open(vscan::Model(c.model));
    // The registers are cleared after Open, so a row depends only on what it sets itself. Clearing
    // them any later would wipe out DRAMSEL and the window.
    std::memset(drv.m_reg, 0, MAXREGS);
    drv.Put(0x0B, 0x07, unsigned(c.dramsel));
    Window(drv, 0, c.pixels, 600, c.bits);
    drv.m_imgHw.xdpi = 1200;
    Motor(drv);
    ASSERT_TRUE(drv.WriteAllReg());
    if (c.maxwd) {
      EXPECT_TRUE(drv.SetMAXWD(true));
      EXPECT_EQ(scanner->Field("MAXWD"), uint32_t(c.maxwd));
    }
    if (c.bufsel) {
      EXPECT_TRUE(drv.SetBUFSEL(true));
      EXPECT_EQ(scanner->Field("BUFSEL"), uint32_t(c.bufsel));
    }
  }
}

// With FULLPAGE set, MAXWD follows from the length of the page. The line count is raised by a
// thirty-second part, 3000 to 3093, and multiplied by a quarter of one colour's line, 10000 / 4 =
// 2500. Fast gray divides its 10000 bytes by three first, which gives 833, and halves the lines:
// 1500 becomes 1546. Side 6 halves them only together with Slave 1.
TEST_F(TimingDevice, FullPageThresholdOfTheGL846) {
  struct Case {
    const char* what;
    int bits;
    bool fastGray;
    int slave, side;
    int lines, xdpi, scanmod;
    int maxwd;
  };
  // 10000 pixels: 30000 bytes in colour, 10000 in gray; 64 blocks of 8 KiB.
  const Case cases[] = {
      {"colour, 3000 lines", 24, false, 0, 2, 3000, 600, 0, (2500 * 3093 + 1020) / 4},
      {"fast gray counts as colour, half the lines", 8, true, 0, 2, 3000, 600, 0, (833 * 1546 + 1020) / 4},
      {"gray", 8, false, 0, 2, 3000, 600, 0, (2500 * 3093 + 1020) / 4},
      {"both sides with a second controller", 24, false, 1, 6, 3000, 600, 0, (2500 * 1546 + 1020) / 4},
      {"both sides without one", 24, false, 0, 6, 3000, 600, 0, (2500 * 3093 + 1020) / 4},
      {"above 2400 dpi the line counts twice", 24, false, 0, 2, 3000, 4800, 0, (5000 * 3093 + 1020) / 4},
      {"scan mode 2 adds no segment", 24, false, 0, 2, 3000, 600, 2, (2500 * 3093) / 4},
      {"a page longer than the field holds", 24, false, 0, 2, 0xFFFFF, 600, 0, 0xFFFFFF},
  };
  // The model is opened once for all rows, so every row must set each driver member it depends on,
  // even to its default.
  Open(vscan::Model("gl846"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::memset(drv.m_reg, 0, MAXREGS);
    Window(drv, 0, 10000, 600, c.bits);
    drv.m_imgHw.xdpi = c.xdpi;
    // With 0xFFFFF lines the product is about 2.7 thousand million, past a signed 32-bit integer.
    // The result must be held at the 24-bit maximum and not wrap to a small threshold.
    drv.m_imgHw.lines = c.lines;
    drv.m_bFastGray = c.fastGray;
    drv.m_nSide = c.side;
    drv.Setting(CRegistry::kProp_Slave, {c.slave});
    drv.m_wBufferBlocks = 64;
    drv.Put(kScanmod, 0xE0, unsigned(c.scanmod));
    ASSERT_TRUE(drv._FULLPAGE(1, false));
    ASSERT_TRUE(drv.WriteAllReg());
    EXPECT_TRUE(drv.SetMAXWD(true));
    EXPECT_EQ(scanner->Field("MAXWD"), uint32_t(c.maxwd));
    EXPECT_EQ(drv.m_imgHw.bits, c.bits);
  }
}

TEST_F(TimingDevice, BufferSelectStaysInsideTheMemoryTheTableAndTheField) {
  // The GL646's 512 KB hold 104 blocks of 4 KiB after its image start.
  Open(vscan::Model("gl646"));
  Window(drv, 0, 15000, 600, 8);
  // A line period of 100 is far shorter than the acceleration, so many lines arrive before the
  // carriage is at speed and the memory becomes the limit.
  Motor(drv, 100);
  ASSERT_TRUE(drv.WriteAllReg());
  EXPECT_TRUE(drv.SetBUFSEL(true));
  EXPECT_EQ(scanner->Field("BUFSEL"), 104u);

  // 257 blocks of image data: BUFSEL holds 255 at most, not 257 & 0xFF.
  Open(vscan::Model("gl843"));
  drv.Put(0x0B, 0x07, 5);
  Window(drv, 0, 15000, 600, 8);
  Motor(drv, 100);
  ASSERT_TRUE(drv.WriteAllReg());
  EXPECT_TRUE(drv.SetBUFSEL(true));
  EXPECT_EQ(scanner->Field("BUFSEL"), 255u);

  // An empty window still takes one block.
  Window(drv, 0, 0, 600, 8);
  EXPECT_TRUE(drv.SetBUFSEL(true));
  EXPECT_EQ(scanner->Field("BUFSEL"), 1u);

  // The longest acceleration the GL846's fields name (255 << 7 entries) sums
  // the 2048 entries the table holds, not the memory after it.
  Open(vscan::Model("gl846"));
  // With entries of 1 the sum equals the number of entries read. The line period of 2048 is that
  // same number, so summing far beyond the table would show as a larger BUFSEL.
  for (auto& e : drv.m_wScanTable) e = 1;
  Window(drv, 0, 8192, 600, 8);
  ASSERT_TRUE(drv._STEPNO(255, false));
  ASSERT_TRUE(drv._STEPTIM(7, false));
  ASSERT_TRUE(drv._FWDSTEP(0, false));
  ASSERT_TRUE(drv._LPERIOD(2048, false));
  ASSERT_TRUE(drv._TGTIME(0, false));
  ASSERT_TRUE(drv.WriteAllReg());
  EXPECT_TRUE(drv.SetBUFSEL(true));
  EXPECT_EQ(scanner->Field("BUFSEL"), 2u);  // (2048 + 2048) / 2048 lines of 8192 bytes

  // Without a line period nothing is set.
  scanner->SetRegister(0x20, 0x77);
  // The marker stands in both the scanner and the shadow, so a write of BUFSEL from either side
  // would be seen.
  drv.m_reg[0x20] = 0x77;
  // The zero period is sent before the log is cleared; the empty log below then speaks for
  // SetBUFSEL alone.
  ASSERT_TRUE(drv._LPERIOD(0, true));
  scanner->ClearLog();
  EXPECT_FALSE(drv.SetBUFSEL(true));
  EXPECT_EQ(scanner->Register(0x20), 0x77);
  EXPECT_TRUE(scanner->Requests().empty());
}

// One exposure trim: the register values before it, a percentage for each colour in the order red,
// green, blue, and the values expected after it.
struct Trim {
  const char* what;
  const char* model;
  bool cis;
  int tgmode, tgtime;
  int lperiod, exp[3];
  int percent[3];
  int sensorSpeed;
  // expected
  int tgtimeOut, lperiodOut, expOut[3];
  int expdmy;  // -1: not written
};

class TrimTest : public DriverTest, public testing::WithParamInterface<Trim> {};

// Without a contact sensor and in TGMODE 0 the smallest percentage scales the line: 10000 at 120 %
// is 12000. A contact sensor scales each exposure and needs the longest plus 100: 7500 gives 7600.
// Otherwise the fields hold period less exposure, and the period is the longest exposure plus 5504
// / SensorSpeed: 7500 + 5504 = 13004. A period past 16 bits is halved for each step of TGTIME, so
// 100100 becomes 50050.
TEST_P(TrimTest, ExposureAndLinePeriod) {
  const Trim& t = GetParam();
  Open(vscan::Model(t.model));
  std::memset(drv.m_reg, 0, MAXREGS);
  drv.Setting(CRegistry::kProp_SensorSpeed, {t.sensorSpeed});
  ASSERT_TRUE(drv._CISSET(t.cis, false));
  ASSERT_TRUE(drv._TGMODE(t.tgmode, false));
  ASSERT_TRUE(drv._TGTIME(t.tgtime, false));
  ASSERT_TRUE(drv._LPERIOD(t.lperiod, false));
  ASSERT_TRUE(drv._EXPR(t.exp[0], false));
  ASSERT_TRUE(drv._EXPG(t.exp[1], false));
  ASSERT_TRUE(drv._EXPB(t.exp[2], false));
  // 0x77 is a marker in register 0x19: rows with -1 must find it untouched. In TGMODE 2 it becomes
  // the added margin over 256, 5504 / 256 = 21, and never less than 1, as with a margin of 55.
  ASSERT_TRUE(drv._EXPDMY(0x77, false));
  ASSERT_TRUE(drv.WriteAllReg());
  // AdjustTG takes a pointer to plain int, and the parameter set is const, so it gets a copy.
  int percent[3] = {t.percent[0], t.percent[1], t.percent[2]};
  EXPECT_TRUE(drv.AdjustTG(percent, true));
  EXPECT_EQ(drv._TGTIME(true), t.tgtimeOut);
  EXPECT_EQ(scanner->Field("LPERIOD"), uint32_t(t.lperiodOut));
  EXPECT_EQ(scanner->Field("EXPR"), uint32_t(t.expOut[0]));
  EXPECT_EQ(scanner->Field("EXPG"), uint32_t(t.expOut[1]));
  EXPECT_EQ(scanner->Field("EXPB"), uint32_t(t.expOut[2]));
  EXPECT_EQ(scanner->Register(0x19), t.expdmy < 0 ? 0x77 : t.expdmy);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    BySensor, TrimTest,
    testing::Values(
        Trim{"CCD by line period", "gl843", false, 0, 0, 10000, {1, 2, 3}, {150, 120, 130}, 1,
             0, 12000, {1, 2, 3}, -1},
        Trim{"CCD beyond 16 bits raises TGTIME", "gl843", false, 0, 0, 50000, {0, 0, 0}, {200, 300, 250}, 1,
             1, 50000, {0, 0, 0}, -1},
        Trim{"CCD still too long at TGTIME 5: held to 16 bits", "gl843", false, 0, 0, 0xFFFF, {0, 0, 0},
             {70000, 80000, 90000}, 1, 5, 0xFFFF, {0, 0, 0}, -1},
        Trim{"GL646 stops at TGTIME 3, its field's top", "gl646", false, 0, 2, 60000, {0, 0, 0}, {1000, 1000, 1000}, 1,
             3, 0xFFFF, {0, 0, 0}, -1},
        Trim{"contact sensor lengthens the line", "gl846", true, 0, 0, 6000, {4000, 5000, 3000}, {100, 150, 100}, 1,
             0, 7600, {4000, 7500, 3000}, -1},
        Trim{"contact sensor keeps a longer line", "gl846", true, 0, 0, 9000, {4000, 5000, 3000}, {100, 150, 100}, 1,
             0, 9000, {4000, 7500, 3000}, -1},
        Trim{"contact sensor halves period and exposures", "gl846", true, 0, 1, 6000, {40000, 50000, 30000},
             {200, 200, 200}, 1, 2, 50050, {40000, 50000, 30000}, -1},
        Trim{"exposure fields hold the period less the exposure", "gl843", false, 1, 0, 10000, {4000, 5000, 6000},
             {100, 100, 100}, 1, 0, 11504, {5504, 6504, 7504}, -1},
        Trim{"TGMODE 2 also sets the dummy exposure", "gl843", false, 2, 0, 10000, {4000, 5000, 6000},
             {100, 150, 50}, 1, 0, 13004, {7004, 5504, 11004}, 21},
        Trim{"a dummy exposure is at least 1", "gl843", false, 2, 0, 10000, {4000, 5000, 6000}, {100, 100, 100}, 100,
             0, 6055, {55, 1055, 2055}, 1}),
    [](const testing::TestParamInfo<Trim>& i) { return "Case" + std::to_string(i.index); });
// clang-format on

TEST_F(TimingDevice, TrimRefusesNegativePercentagesAndStopsAtAFailedWrite) {
  Open(vscan::Model("gl843"));
  std::memset(drv.m_reg, 0, MAXREGS);
  ASSERT_TRUE(drv._LPERIOD(10000, false));
  ASSERT_TRUE(drv.WriteAllReg());
  scanner->ClearLog();
  int negative[3] = {100, -20, 100};
  // Bad percentages are turned down before anything is changed: no request goes out and the line
  // period in the shadow stays, although two of the three values are usable.
  EXPECT_FALSE(drv.AdjustTG(negative, true));
  EXPECT_FALSE(drv.AdjustTG(nullptr, true));
  EXPECT_TRUE(scanner->Requests().empty());
  EXPECT_EQ(drv._LPERIOD(false), 10000);

  // The first write fails: TGTIME is in the shadow, the line period is not.
  int percent[3] = {200, 200, 200};
  // At 200 % the line period would become 20000. It must stay at 10000 on both sides, because the
  // trim ends at the failed TGTIME write that comes before it.
  scanner->FailNextRequests(100);
  EXPECT_FALSE(drv.AdjustTG(percent, true));
  EXPECT_EQ(drv._LPERIOD(false), 10000);
  EXPECT_EQ(scanner->Field("LPERIOD"), 10000u);
}

}  // namespace
