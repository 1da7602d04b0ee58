// The motor and the carriage: fast feeds run the programmed table and step
// counts, take the time the table says on the step clock, stop at the home
// sensor or pass it, cannot pass the end stops, and the status bits agree.
#include <gtest/gtest.h>

#include <numeric>

#include "DeviceFixture.h"

namespace {

using vscan::RunEnd;

constexpr int kMicro = 128;  // microsteps per full step

// A falling list of step times: the motor speeds up entry by entry.
std::vector<uint16_t> Ramp(size_t n = 512) {
  std::vector<uint16_t> t(n);
  for (size_t i = 0; i < n; ++i) t[i] = uint16_t(std::max<int>(3000 - 40 * int(i), 500));
  return t;
}

// Timer counts of a feed through the table: FMOVNO groups up, FEEDL steps at
// the last speed, and down again.
uint64_t Counts(const std::vector<uint16_t>& t, uint64_t accel, uint64_t feedl) {
  const uint64_t up = std::accumulate(t.begin(), t.begin() + long(accel), uint64_t(0));
  return 2 * up + feedl * t[accel ? accel - 1 : 0];
}

class Mechanics : public DeviceTest {
 protected:
  void OpenAt48(const std::string& model) {
    Open(model);
    Supplies(true);
    if (scanner->Config().bcdDevice >= 0x300) {
      ASSERT_TRUE(usb.SysClock(48));
    }
    ASSERT_TRUE(WriteFastTable(Ramp()));
  }
  // Full steps of the model per inch, in microsteps.
  int64_t Inch() const { return int64_t(scanner->Config().motorFullStepsPerInch) * kMicro; }
  // Waits on the step clock for the run to end, polling the running bit as
  // the driver's motor-stop wait does; the ticks it took.
  uint32_t WaitMotorStop(uint32_t limit = 10000) {
    const uint32_t start = TickCount();
    const char* bit = Has("MOTORENB") ? "MOTORENB" : "MOTMFLG";
    while (TickCount() - start < limit && Get(bit) == 1) platform::usleep(1000);
    return TickCount() - start;
  }
};

TEST_F(Mechanics, AFastFeedOfNStepsEndsNStepsAwayInTheTimeItsTableSays) {
  struct Case {
    const char* model;
    int stepTim, fmovno, feedl, stepSel;
    uint64_t clocksPerCount, mhz;  // the motor timer's base
  } cases[] = {
      {"gl646", 0, 20, 100, 1, 24, 30},  // no clock select below 0x300: 30 MHz, 24 clocks a count
      {"gl841", 0, 20, 101, 2, 12, 48},  // GL841: FMOVNO counts pairs of steps
      {"gl843", 1, 10, 55, 1, 12, 48},   // table in SRAM slot 4
      {"gl843ex", 2, 5, 7, 0, 12, 48},  {"default", 2, 12, 300, 3, 12, 48},  // GL846: slots 4 and 5 in the bus space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    OpenAt48(c.model);
    ASSERT_TRUE(FastFeed({c.fmovno, c.feedl, false, false, c.stepTim, c.stepSel}));
    const uint64_t accel = uint64_t(Group(c.stepTim)) * uint64_t(c.fmovno);
    const int64_t steps = c.feedl + 2 * int64_t(accel);
    const uint64_t micros = (Counts(Ramp(), accel, uint64_t(c.feedl)) * c.clocksPerCount + c.mhz - 1) / c.mhz;

    vscan::CarriageView run = scanner->Carriage();
    EXPECT_TRUE(run.moving);
    EXPECT_EQ(run.runSteps, uint64_t(steps));
    EXPECT_EQ(run.runEndMicros - run.runStartMicros, micros);
    AdvanceTo(run.runEndMicros - 1);
    EXPECT_TRUE(scanner->Carriage().moving);
    EXPECT_LT(scanner->CarriageSteps(c.stepSel), steps);
    AdvanceTo(run.runEndMicros);
    EXPECT_FALSE(scanner->Carriage().moving);
    EXPECT_EQ(scanner->CarriageSteps(c.stepSel), steps);
    EXPECT_EQ(scanner->Carriage().microsteps, steps * (kMicro >> c.stepSel));
    EXPECT_EQ(scanner->Carriage().lastRun, RunEnd::Completed);
  }
}

// The same feed through the driver's motor-stop wait: the ticks it waits are
// the ticks of the table, to the wait's own polling.
TEST_F(Mechanics, TheMotorStopWaitLastsTheTableTime) {
  OpenAt48("default");
  const std::vector<uint16_t> slow(512, 20000);  // 5 ms a step at 48 MHz
  ASSERT_TRUE(WriteFastTable(slow));
  ASSERT_TRUE(FastFeed({10, 2000, false, false, 0, 0}));
  const uint64_t micros = Counts(slow, 10, 2000) * 12 / 48;  // 10.1 s
  const uint32_t ticks = WaitMotorStop();
  EXPECT_GE(ticks, micros * 60 / 1000000);
  EXPECT_LE(ticks, micros * 60 / 1000000 + 2);
  EXPECT_EQ(scanner->CarriageSteps(0), 2020);
}

// The step count splits as FEEDL + 2 x group x FMOVNO, the group being
// 1 << STEPTIM from the GL843 on.
TEST_F(Mechanics, TheDistanceIsFeedlPlusTwoGroupsPerFmovno) {
  struct Case {
    int stepTim, fmovno, feedl;
  } cases[] = {{0, 0, 1}, {0, 1, 1}, {1, 255, 1}, {2, 100, 1000}, {3, 255, 3}, {3, 1, 0}};
  OpenAt48("default");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "STEPTIM " << c.stepTim << " FMOVNO " << c.fmovno << " FEEDL " << c.feedl);
    scanner->PlaceCarriage(0);
    ASSERT_TRUE(FastFeed({c.fmovno, c.feedl, false, false, c.stepTim, 0}));
    const int64_t steps = c.feedl + 2 * (int64_t(1) << c.stepTim) * c.fmovno;
    EXPECT_EQ(scanner->Carriage().runSteps, uint64_t(steps));
    AdvanceTo(scanner->Carriage().runEndMicros);
    EXPECT_EQ(scanner->CarriageSteps(0), steps);
  }
}

TEST_F(Mechanics, ABackwardFeedStopsAtTheHomeSensor) {
  OpenAt48("default");
  scanner->PlaceCarriage(Inch());  // one inch out
  EXPECT_EQ(Get("HOMESNR"), 0);
  ASSERT_TRUE(FastFeed({10, 100000, true, false, 0, 2}));  // far longer than the way home
  const vscan::CarriageView run = scanner->Carriage();
  EXPECT_EQ(run.runSteps, uint64_t(Inch() / (kMicro >> 2)));
  AdvanceTo(run.runEndMicros);
  EXPECT_EQ(scanner->Carriage().microsteps, 0);
  EXPECT_EQ(scanner->Carriage().lastRun, RunEnd::HomeSensor);
  EXPECT_EQ(Get("HOMESNR"), 1);
  EXPECT_EQ(Get("MOTORENB"), 0);
  EXPECT_EQ(scanner->CarriageUnits(), 0);
}

TEST_F(Mechanics, WithNotHomeABackwardFeedPassesTheSensorToTheRearStop) {
  OpenAt48("default");
  scanner->PlaceCarriage(Inch());
  ASSERT_TRUE(FastFeed({10, 3000, true, true, 0, 0}));  // 3020 steps: 2.5 in
  const vscan::CarriageView run = scanner->Carriage();
  EXPECT_EQ(run.runSteps, 3020u);  // the whole run: the end stop holds the carriage, not the motor
  AdvanceTo(run.runEndMicros);
  const int64_t rear = -int64_t(scanner->Config().rearStopMils) * Inch() / 1000;
  EXPECT_EQ(scanner->Carriage().microsteps, rear);
  EXPECT_EQ(scanner->Carriage().lastRun, RunEnd::Completed);
  EXPECT_EQ(Get("HOMESNR"), 1);  // behind the sensor's edge
}

// Homing is a fixed 13-inch backward move: from anywhere it ends at home.
TEST_F(Mechanics, HomingFromAnywhereEndsAtHome) {
  OpenAt48("default");
  const int stepSel = 2;
  const int64_t steps = 13 * 1200 << stepSel;  // as the driver splits it from 0x400 on
  const int fmovno = 255, feedl = int(steps - 2 * 255);
  for (int64_t at : {Inch() / 2, 6 * Inch(), 12 * Inch(), -Inch() / 20, int64_t(0)}) {
    SCOPED_TRACE(at);
    scanner->PlaceCarriage(at);
    ASSERT_TRUE(FastFeed({fmovno, feedl, true, false, 0, stepSel}));
    WaitMotorStop();
    EXPECT_EQ(Get("HOMESNR"), 1);
    EXPECT_EQ(scanner->Carriage().microsteps, std::min<int64_t>(at, 0));
    if (at <= 0) {
      EXPECT_EQ(scanner->Carriage().runSteps, 0u);  // already at the sensor
    }
  }
}

TEST_F(Mechanics, NoMoveGoesPastTheFarEndStop) {
  OpenAt48("default");
  ASSERT_TRUE(FastFeed({10, 13 * 1200, false, false, 0, 0}));  // 13 inches out
  const vscan::CarriageView run = scanner->Carriage();
  EXPECT_EQ(run.runSteps, uint64_t(13 * 1200 + 20));
  AdvanceTo(run.runEndMicros - 1);
  EXPECT_TRUE(scanner->Carriage().moving);  // stalled against the stop, the motor still runs
  const int64_t far = int64_t(scanner->Config().carriageTravelMils) * Inch() / 1000;
  EXPECT_EQ(scanner->Carriage().microsteps, far);
  AdvanceTo(run.runEndMicros);
  EXPECT_EQ(scanner->Carriage().microsteps, far);
  EXPECT_EQ(Get("HOMESNR"), 0);
}

TEST_F(Mechanics, TheRunningBitsAreSetWhileTheMotorRuns) {
  struct Case {
    const char* model;
    std::vector<const char*> bits;
  } cases[] = {{"gl646", {"MOTMFLG"}}, {"gl841", {"MOTORENB", "MOTMFLG"}}, {"default", {"MOTORENB", "MOTMFLG"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    OpenAt48(c.model);
    for (const char* bit : c.bits) EXPECT_EQ(Get(bit), 0) << bit;
    ASSERT_TRUE(FastFeed({10, 20000, false, false, 0, 0}));
    for (const char* bit : c.bits) EXPECT_EQ(Get(bit), 1) << bit;
    AdvanceTo(scanner->Carriage().runEndMicros);
    for (const char* bit : c.bits) EXPECT_EQ(Get(bit), 0) << bit;
  }
}

TEST_F(Mechanics, MotorPowerOffStopsTheRunWhereItIs) {
  OpenAt48("default");
  ASSERT_TRUE(FastFeed({10, 100000, false, false, 0, 0}));
  const vscan::CarriageView run = scanner->Carriage();
  AdvanceTo(run.runStartMicros + (run.runEndMicros - run.runStartMicros) / 4);
  ASSERT_TRUE(Set("MTRPWR", 0));
  const int64_t stopped = scanner->Carriage().microsteps;
  EXPECT_GT(stopped, 0);
  EXPECT_EQ(scanner->Carriage().lastRun, RunEnd::PowerOff);
  EXPECT_EQ(Get("MOTORENB"), 0);
  AdvanceTo(run.runEndMicros);
  EXPECT_EQ(scanner->Carriage().microsteps, stopped);
}

TEST_F(Mechanics, WithoutMotorPowerOrTimerClockMoveDoesNothing) {
  OpenAt48("default");
  ASSERT_TRUE(FastFeed({10, 100, false, false, 0, 0}));
  AdvanceTo(scanner->Carriage().runEndMicros);
  scanner->PlaceCarriage(0);
  ASSERT_TRUE(Set("MTRPWR", 0));
  ASSERT_TRUE(Set("MOVE", 1));
  EXPECT_EQ(scanner->Carriage().lastRun, RunEnd::NoMotorPower);
  EXPECT_EQ(Get("MOTORENB"), 0);
  // SCANMOD 2 gives the timer no pixel clock.
  ASSERT_TRUE(Set("MTRPWR", 1));
  ASSERT_TRUE(WriteRegister(0x06, 0x40));
  ASSERT_TRUE(Set("MOVE", 1));
  EXPECT_EQ(scanner->Carriage().lastRun, RunEnd::NoClock);
  EXPECT_EQ(scanner->Carriage().microsteps, 0);
}

// The timer base: the system clock of bridge register 16, MCNTSET or the
// pixel clock of SCANMOD, and TGTIME.
TEST_F(Mechanics, TheStepTimeFollowsTheTimerBase) {
  struct Case {
    int mhz;
    uint8_t reg06, reg09, reg1c;  // SCANMOD, MCNTSET, TGTIME
    uint64_t clocksPerCount;
  } cases[] = {
      {48, 0x00, 0x00, 0, 12}, {24, 0x00, 0x00, 0, 12}, {48, 0x00, 0x00, 2, 48},
      {48, 0x00, 0xC0, 0, 4},  {60, 0x80, 0x00, 0, 6},  {30, 0xA0, 0x00, 1, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mhz << " MHz, 0x06=" << int(c.reg06) << " 0x09=" << int(c.reg09) << " TGTIME "
                                    << int(c.reg1c));
    OpenAt48("default");
    ASSERT_TRUE(usb.SysClock(c.mhz));
    ASSERT_TRUE(WriteRegister(0x06, c.reg06) && WriteRegister(0x09, c.reg09) && WriteRegister(0x1C, c.reg1c));
    ASSERT_TRUE(FastFeed({4, 50, false, false, 0, 0}));
    const vscan::CarriageView run = scanner->Carriage();
    EXPECT_EQ(run.runEndMicros - run.runStartMicros,
              (Counts(Ramp(), 4, 50) * c.clocksPerCount + uint64_t(c.mhz) - 1) / uint64_t(c.mhz));
  }
}

// Without FASTFED the motor runs the scan table of slot 1 with STEPNO groups
// and the scan step selection.
TEST_F(Mechanics, AScanFeedRunsTheScanTable) {
  OpenAt48("gl843");
  const std::vector<uint16_t> scan(512, 2000);
  ASSERT_TRUE(WriteMotorTable(1, scan));
  ASSERT_TRUE(Set("FASTFED", 0) && Set("MTRPWR", 1) && Set("MTRREV", 0) && Set("STEPTIM", 1) &&
              Set("STEPNO", 6) && Set("STEPSEL", 2) && Set("FSTPSEL", 0) && Set("FMOVNO", 99) && Set("FEEDL", 40));
  ASSERT_TRUE(Set("MOVE", 1));
  const vscan::CarriageView run = scanner->Carriage();
  EXPECT_EQ(run.runSteps, 40u + 2 * 2 * 6);
  EXPECT_EQ(run.runEndMicros - run.runStartMicros, (40 + 2 * 12) * 2000 * 12 / 48);
  AdvanceTo(run.runEndMicros);
  EXPECT_EQ(scanner->CarriageSteps(2), 64);
}

// A GL846 decelerates through fast slot 5.
TEST_F(Mechanics, TheGl846DeceleratesThroughSlotFive) {
  OpenAt48("default");
  const std::vector<uint16_t> up(64, 1000), down(64, 3000);
  ASSERT_TRUE(WriteMotorTable(4, up) && WriteMotorTable(5, down));
  ASSERT_TRUE(FastFeed({8, 10, false, false, 0, 0}));
  const vscan::CarriageView run = scanner->Carriage();
  EXPECT_EQ(run.runEndMicros - run.runStartMicros, (8 * 1000 + 10 * 1000 + 8 * 3000) * 12 / 48);
}

// The motor steps through the phase table in the APB words as they stand:
// a table written after the SPI_MOT pulse counts, and so does one written
// with no pulse at all. The pulse starts the SPI motor interface.
TEST_F(Mechanics, TheGl846MotorUsesThePhaseTableAsWritten) {
  OpenAt48("default");
  auto bytesOf = [](const std::vector<uint16_t>& words) {
    std::vector<uint8_t> bytes;
    for (uint16_t w : words) {
      bytes.push_back(uint8_t(w));
      bytes.push_back(uint8_t(w >> 8));
    }
    return bytes;
  };
  EXPECT_EQ(scanner->MotorPhaseTable(), std::vector<uint16_t>(64, 0));
  const std::pair<uint8_t, uint8_t> regs[] = {{0xC0, 0x40}, {0xC1, 0}, {0xC2, 0}, {0xC3, 0},
                                              {0xC4, 1},    {0xBB, 0}, {0xBC, 0}};
  for (auto [r, v] : regs) ASSERT_TRUE(usb.WriteReg(r, v));
  ASSERT_TRUE(Set("SPI_MOT", 1));
  ASSERT_TRUE(Set("SPI_MOT", 0));
  EXPECT_EQ(scanner->MotorSpiStarts(), 1);
  EXPECT_EQ(scanner->Register(0xC0), 0x40);
  EXPECT_EQ(scanner->Register(0xC4), 1);

  std::vector<uint16_t> words(64);
  for (size_t i = 0; i < 64; ++i) words[i] = uint16_t(0x3FC0 - 0x35 * i);
  auto bytes = bytesOf(words);
  unsigned len = 128;
  ASSERT_TRUE(usb.WriteData(0x01000A00, bytes.data(), len));
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(scanner->BusWord(uint32_t(0x01000A00 + 2 * i)), words[i]) << i;
  EXPECT_EQ(scanner->MotorPhaseTable(), words);

  // Another table, no pulse: the motor takes it as it is written.
  std::vector<uint16_t> other(64, 0);
  for (size_t i = 0; i < 64; i += 4) other[i] = uint16_t(0x30 + i);
  bytes = bytesOf(other);
  len = 128;
  ASSERT_TRUE(usb.WriteData(0x01000A00, bytes.data(), len));
  EXPECT_EQ(scanner->MotorPhaseTable(), other);
  EXPECT_EQ(scanner->MotorSpiStarts(), 1);
  // Only a rising edge counts.
  ASSERT_TRUE(Set("SPI_MOT", 0));
  EXPECT_EQ(scanner->MotorSpiStarts(), 1);
}

}  // namespace
