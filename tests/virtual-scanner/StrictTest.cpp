// What the board's supplies and the controller's reset do to a scan: an
// unpowered sensor gives no signal, an unclocked front end no data, an
// unpowered motor no movement; a reset stops the motor and clears the scan.
#include "ScanFixture.h"

namespace {

class Strict : public ScanTest {
 protected:
  // The mean of the samples of one 16-bit line.
  static double Mean(const std::vector<uint8_t>& line) {
    double sum = 0;
    const size_t n = line.size() / 2;
    for (size_t k = 0; k < n; ++k) sum += Sample16(line, k);
    return n ? sum / double(n) : 0;
  }
  void Switch(const vscan::BoardSwitch& w, bool on) {
    WriteRegister(w.reg, uint8_t((usb.m_reg[w.reg] & ~w.mask) | ((on ? w.value : ~w.value) & w.mask)));
  }
};

// The white strip under each supply switched off in turn.
TEST_F(Strict, TheSensorAndTheFrontEndWorkOnlyWithTheirSupplies) {
  struct Case {
    const char* off;
    double low, high;  // the line's mean
  } cases[] = {
      {"", 20000, 40000},
      {"sensor", 0, 3000},  // the front end's own offset: no dark level, no light
      {"clock", 0, 0},      // no conversion: zeros
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.off);
    Open("default");
    PlaceAt(300);
    Setup s;
    s.lines = 1;
    Program(s);
    const vscan::ModelConfig& m = scanner->Config();
    if (std::string(c.off) == "sensor") Switch(m.sensorPowerSwitch, false);
    if (std::string(c.off) == "clock") Switch(m.afeClockSwitch, false);
    Warm();
    Start();
    const double mean = Mean(ReadLines(1));
    EXPECT_GE(mean, c.low);
    EXPECT_LE(mean, c.high);
  }
}

// The front end's mode registers: a WM8199 not enabled converts nothing.
TEST_F(Strict, TheFrontEndsModeRegistersSelectWhatItDelivers) {
  struct Case {
    const char* model;
    uint8_t reg;
    uint16_t value;
    double share;  // of the configured front end's signal above its dark level
  } cases[] = {
      {"default", 0x01, 0x00, 0},    // powered down
      {"gl841", 0x01, 0x02, 0},      // the enable bit clear
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    double means[2] = {0, 0};
    for (int configured = 1; configured >= 0; --configured) {
      Open(c.model);
      PlaceAt(300);
      Setup s;
      s.lines = 1;
      s.lperiod = 23000;  // long enough for every model's sensor line
      Program(s);
      if (!configured) Afe(c.reg, c.value);
      Warm();
      Start();
      means[configured] = Mean(ReadLines(1));
    }
    EXPECT_GT(means[1], 10000);
    EXPECT_EQ(means[0], c.share * means[1]);
  }
}

// A supply switched off while a static scan runs: the lines made until then
// keep their signal, the lines after it have none (the sensor) or are zeros
// (the front end's clock), whenever the host reads them.
TEST_F(Strict, ASupplySwitchedOffMidScanEndsTheSignalFromThatLine) {
  struct Case {
    const char* off;
    double low, high;  // the mean of the lines after the cut
  } cases[] = {
      {"sensor", 0, 3000},
      {"clock", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.off);
    Open("default");
    PlaceAt(300);
    Setup s;
    s.lines = 8;
    Program(s);
    Warm();
    const uint64_t start = platform::NowMicros();
    Start();
    const double period = scanner->Scan().linePeriodMicros;
    ASSERT_GT(period, 0);
    // About three lines made (the writes take their time on the bus).
    AdvanceTo(start + uint64_t(3.5 * period));
    const vscan::ModelConfig& m = scanner->Config();
    Switch(std::string(c.off) == "sensor" ? m.sensorPowerSwitch : m.afeClockSwitch, false);
    const std::vector<uint8_t> page = ReadLines(s.lines);
    const size_t bytes = scanner->Scan().lineBytes;
    for (int k = 0; k < s.lines; ++k) {
      SCOPED_TRACE(k);
      const double mean = Mean(std::vector<uint8_t>(page.begin() + long(k * bytes), page.begin() + long((k + 1) * bytes)));
      if (k < 2) {  // made before the cut, read after it
        EXPECT_GE(mean, 20000);
        EXPECT_LE(mean, 40000);
      } else if (k >= 4) {
        EXPECT_GE(mean, c.low);
        EXPECT_LE(mean, c.high);
      }
    }
  }
}

// A model without the switches is always powered.
TEST_F(Strict, AModelWithoutSwitchesIsAlwaysPowered) {
  Open("gl846");
  const vscan::BoardView b = scanner->Board();
  EXPECT_TRUE(b.afeClockOn && b.sensorPowerOn && b.motorPowerOn);
  PlaceAt(300);
  Setup s;
  s.lines = 1;
  Program(s);
  Warm();
  Start();
  EXPECT_GT(Mean(ReadLines(1)), 20000);
}

// Without its supply the flatbed motor turns nothing: a scan's run leaves
// the carriage where it is.
TEST_F(Strict, AnUnpoweredMotorMovesNothing) {
  Open("default");
  Setup s;
  s.motor = true;
  s.lines = 40;
  s.feedl = 200;
  Program(s);
  Switch(scanner->Config().motorPowerSwitch, false);
  Warm();
  Start();
  ReadLines(s.lines);
  EXPECT_EQ(scanner->Carriage().microsteps, 0) << "the scan's lines are static";
  ASSERT_TRUE(Set("SCAN", 0));
  AdvanceTo(platform::NowMicros() + 2000000);

  // Powered, the same scan moves.
  Open("default");
  Program(s);
  Warm();
  Start();
  ReadLines(s.lines);
  EXPECT_GT(scanner->Carriage().microsteps, 200 * kMicro);
}

// The motor's supply cut while it runs: the carriage stops at once where it
// is while the controller's run goes on; a scan's return home leaves it where
// it is.
TEST_F(Strict, TheMotorsSupplyCutMidRunStopsTheCarriageAtOnce) {
  Open("default");
  Supplies(true);
  ASSERT_TRUE(WriteFastTable(std::vector<uint16_t>(64, 1000)));
  ASSERT_TRUE(FastFeed({4, 20000, false, false, 0, 0}));
  const vscan::CarriageView run = scanner->Carriage();
  AdvanceTo(run.runStartMicros + (run.runEndMicros - run.runStartMicros) / 4);
  const int64_t before = scanner->Carriage().microsteps;
  ASSERT_GT(before, 1000 * kMicro);
  Switch(scanner->Config().motorPowerSwitch, false);
  const int64_t at = scanner->Carriage().microsteps;
  EXPECT_LE(at - before, 20 * kMicro) << "the steps during the write";
  EXPECT_EQ(Get("MOTORENB"), 1) << "the controller's run goes on";
  AdvanceTo(platform::NowMicros() + 100000);
  EXPECT_EQ(scanner->Carriage().microsteps, at);
  AdvanceTo(run.runEndMicros + 1000);
  EXPECT_EQ(scanner->Carriage().microsteps, at);
  EXPECT_EQ(Get("MOTORENB"), 0);

  // Back on, the next move moves.
  Switch(scanner->Config().motorPowerSwitch, true);
  ASSERT_TRUE(FastFeed({4, 1000, false, false, 0, 0}));
  AdvanceTo(scanner->Carriage().runEndMicros + 1000);
  EXPECT_GT(scanner->Carriage().microsteps, at + 1000 * kMicro);

  // A scan going home afterwards, cut after its tenth line: the carriage
  // moves no more and never comes home.
  Open("default");
  Setup s;
  s.motor = true;
  s.home = true;
  s.lines = 40;
  s.feedl = 200;
  Program(s);
  Warm();
  Start();
  ReadLines(10);
  const int64_t tenth = scanner->Carriage().microsteps;
  ASSERT_GT(tenth, 200 * kMicro);
  Switch(scanner->Config().motorPowerSwitch, false);
  const int64_t cut = scanner->Carriage().microsteps;
  EXPECT_LE(cut - tenth, 20 * kMicro);
  ReadLines(s.lines - 10);
  EXPECT_EQ(scanner->Carriage().microsteps, cut);
  AdvanceTo(platform::NowMicros() + 5000000);
  EXPECT_EQ(scanner->Carriage().microsteps, cut) << "no return home without the supply";
  EXPECT_EQ(Get("HOMESNR"), 0);
}

// SCANRESET: the motor stops where it is (no return home), the scan ends,
// the line counter and the buffer are cleared, the registers keep their
// values.
TEST_F(Strict, TheResetStopsTheMotorAndClearsTheScan) {
  Open("default");
  Setup s;
  s.motor = true;
  s.home = true;
  s.lines = 40;
  s.feedl = 200;
  Program(s);
  Warm();
  Start();
  ReadLines(4);
  AdvanceTo(platform::NowMicros() + 20000);  // lines wait in the buffer
  EXPECT_EQ(Get("BUFEMPTY"), 0);
  EXPECT_GT(Get("SCANCNT"), 4);
  const int64_t at = scanner->Carriage().microsteps;
  ASSERT_GT(at, 200 * kMicro);
  ASSERT_TRUE(WriteRegister(0x0E, 0xFF));
  const int64_t stopped = scanner->Carriage().microsteps;
  EXPECT_GE(stopped, at);
  AdvanceTo(platform::NowMicros() + 2000000);
  EXPECT_EQ(scanner->Carriage().microsteps, stopped) << "no return home";
  EXPECT_EQ(Get("MOTORENB"), 0);
  EXPECT_EQ(Get("SCAN"), 0);
  EXPECT_EQ(Get("SCANCNT"), 0);
  EXPECT_EQ(Get("BUFEMPTY"), 1);
  EXPECT_EQ(Get("DATAENB"), 0);
  EXPECT_EQ(Get("LINCNT"), s.lines) << "the registers are kept";
  EXPECT_EQ(Get("AGOHOME"), 1);
  EXPECT_EQ(scanner->Carriage().lastRun, vscan::RunEnd::Reset);
}

}  // namespace
