// What the board's supplies and the controller's reset do to a scan: an
// unpowered sensor gives no signal, an unclocked front end no data, an
// unpowered motor no movement; a reset stops the motor and clears the scan.
#include <array>
#include <utility>
#include <vector>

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
  // The product's scan of 40 lines after a feed of 200, going home at its
  // end, started with the lamp warm.
  Setup StartAScanGoingHome() {
    Open("default");
    Setup s;
    s.motor = true;
    s.home = true;
    s.lines = 40;
    s.feedl = 200;
    Program(s);
    Warm();
    Start();
    return s;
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

// The front end's mode registers select what it delivers. On the red patch
// of the chart, a gray line of each channel slot (FILTER 1-3) under a mode
// against the same line from the configured front end: the input each slot
// samples (one-channel mode, the AD family's B-G-R order), nothing (powered
// down, disabled, no reference), twice the signal (the 2 V input range).
TEST_F(Strict, TheFrontEndsModeRegistersSelectWhatItDelivers) {
  constexpr int kZero = -1, kDouble = -2;
  struct Case {
    const char* name;
    const char* model;
    std::vector<std::pair<uint8_t, uint16_t>> words;
    std::array<int, 3> from;  // the configured slot each slot reads, or kZero, kDouble
  } cases[] = {
      {"WM8199 powered down", "default", {{0x01, 0x00}}, {kZero, kZero, kZero}},
      {"WM8199 enable bit clear", "gl841", {{0x01, 0x02}}, {kZero, kZero, kZero}},
      {"WM8199 one channel, blue", "default", {{0x01, 0x07}, {0x03, 0xA2}}, {2, 2, 2}},
      {"ES8140 one channel, green", "gl841-early", {{0x01, 0x07}, {0x03, 0x62}}, {1, 1, 1}},
      {"AD9826 one channel, red", "gl843", {{0x00, 0xD8}}, {0, 0, 0}},
      {"AD9826 one channel, blue", "gl843", {{0x00, 0xD8}, {0x01, 0x90}}, {2, 2, 2}},
      {"AD9826 B-G-R order", "gl843", {{0x01, 0x40}}, {2, 1, 0}},
      {"AD9826 powered down", "gl843", {{0x00, 0xFC}}, {kZero, kZero, kZero}},
      {"AD9826 external reference", "gl843", {{0x00, 0xB8}}, {kZero, kZero, kZero}},
      {"HT82V36 one channel, green", "gl846", {{0x00, 0xC8}, {0x01, 0xA0}}, {1, 1, 1}},
      {"HT82V36 2 V input range", "gl846", {{0x00, 0x78}}, {kDouble, kDouble, kDouble}},
  };
  auto line = [&](const char* model, int slot, const std::vector<std::pair<uint8_t, uint16_t>>& words) {
    Open(model);
    const vscan::ModelConfig& m = scanner->Config();
    PlaceAt(5640);  // the red patch (document y 4800)
    Setup s;
    s.lines = 1;
    s.lperiod = 23000;  // long enough for every model's sensor line
    s.filter = slot + 1;
    s.x = 900 * m.sensorDpi / 1200 / m.sensorSpeed;  // 0.75 in across
    Program(s);
    for (const auto& [a, v] : words) Afe(a, v);
    Warm();
    Start();
    return Mean(ReadLines(1));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double configured[3], moded[3];
    for (int slot = 0; slot < 3; ++slot) {
      configured[slot] = line(c.model, slot, {});
      moded[slot] = line(c.model, slot, c.words);
    }
    EXPECT_GT(configured[0], 1.5 * configured[2]) << "the red patch";
    for (int slot = 0; slot < 3; ++slot) {
      SCOPED_TRACE(slot);
      const int from = c.from[size_t(slot)];
      if (from == kZero) {
        EXPECT_EQ(moded[slot], 0);
      } else {
        const double want = from == kDouble ? 2 * configured[slot] : configured[from];
        EXPECT_NEAR(moded[slot], want, 0.01 * want + 50);
      }
    }
  }
}

// The AD family's one-byte output: the high byte of every sample only.
TEST_F(Strict, TheAd9826sOneByteOutputDropsTheLowByte) {
  Open("gl843");
  PlaceAt(300);
  Setup s;
  s.lines = 1;
  s.lperiod = 23000;
  Program(s);
  Afe(0x00, 0xF9);
  Warm();
  Start();
  const std::vector<uint8_t> l = ReadLines(1);
  int low = 0;
  for (size_t k = 0; k < l.size() / 2; ++k) low |= Sample16(l, k) & 0xFF;
  EXPECT_EQ(low, 0);
  EXPECT_GT(Mean(l), 10000);
}

// Left unconfigured, a front end gives what it gives after power-on: the
// WM8199 and ES8140 are powered down, the AD9826 and HT82V36 convert three
// channels at gain 1 with no offset.
TEST_F(Strict, AnUnconfiguredFrontEndGivesItsPowerOnOutput) {
  const struct {
    const char* model;
    double share;
  } cases[] = {{"default", 0}, {"gl646", 0}, {"gl841-early", 0}, {"gl843", 1}, {"gl846", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    Open(c.model);
    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(scanner->FrontEndOutput(ch, 12345), c.share * 12345);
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
  const Setup s = StartAScanGoingHome();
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
  const Setup s = StartAScanGoingHome();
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
