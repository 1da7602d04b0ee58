// Carriage and feeder moves against the virtual scanner's motor, carriage
// and feeder: distances and times of fast feeds per controller, the split of
// a distance, the fields a move borrows, homing, the lock position, and the
// feeder's load, feed and ejects with their time limits.
#include <gtest/gtest.h>

#include "MotionFixture.h"

namespace {

using settings_test::Data;
using settings_test::Dict;
using settings_test::Key;
using settings_test::Str;

constexpr int kMicro = 128;  // the device counts 1/128 full step

struct Generation {
  const char* fixture;  // empty: the product's own settings file
  const char* model;
  int units;  // the move
  int steps;  // motor steps it makes
  int fmovno, feedl;
};

void PrintTo(const Generation& g, std::ostream* os) {
  *os << g.model << " " << g.units << " units";
}

class CarriageMove : public MotionTest, public testing::WithParamInterface<Generation> {};

TEST_P(CarriageMove, ANUnitMoveEndsNUnitsAwayInTheTicksItsTableSays) {
  const Generation& g = GetParam();
  OpenWith(g.fixture, g.model);
  if (HasFatalFailure()) return;
  ASSERT_EQ(scanner->CarriageUnits(), 0);

  EXPECT_TRUE(drv.MoveCarriage(g.units, false));
  const uint32_t started = TickCount();
  EXPECT_EQ(drv.Position(), g.units);
  EXPECT_EQ(*scanner->Field("FMOVNO"), uint32_t(g.fmovno));
  EXPECT_EQ(*scanner->Field("FEEDL"), uint32_t(g.feedl));
  const vscan::CarriageView run = scanner->Carriage();
  EXPECT_TRUE(run.moving);
  EXPECT_EQ(run.runDirection, 1);
  EXPECT_EQ(run.runSteps, uint64_t(g.steps));
  // The device's motor time is the table's: the fast table the driver
  // holds, at the timer base the device was given.
  const uint64_t micros = FeedMicros();
  EXPECT_EQ(run.runEndMicros - run.runStartMicros, micros);
  WaitStopped();
  const uint32_t ticks = TickCount() - started;
  const uint64_t want = micros * 60 / 1000000;
  EXPECT_GE(ticks + 1, want);
  EXPECT_LE(ticks, want + 2);
  EXPECT_FALSE(scanner->Carriage().moving);
  EXPECT_EQ(scanner->CarriageUnits(), g.units);

  // And back: the home sensor ends the way back.
  EXPECT_TRUE(drv.MoveCarriage(-g.units, false));
  EXPECT_EQ(scanner->Carriage().runDirection, -1);
  WaitStopped();
  EXPECT_EQ(scanner->Carriage().microsteps, 0);
  EXPECT_TRUE(drv.IsHome());
  EXPECT_EQ(drv.Position(), 0);
}

// 1001 units of 1/600 inch; the steps by MotorDpi << FSTPSEL: 2 a unit but
// 4 on the GL843 model. FMOVNO counts groups of two steps (GL646), four
// (GL841) or 2 << STEPTIM; FEEDL is the rest.
INSTANTIATE_TEST_SUITE_P(PerChip, CarriageMove,
                         testing::Values(Generation{"motion-gl646", "gl646", 1001, 2002, 255, 1492},
                                         Generation{"motion-gl841", "gl841", 1001, 2002, 255, 982},
                                         Generation{"motion-gl843", "gl843", 1001, 4004, 255, 2984},
                                         Generation{"motion-gl843ex", "gl843ex", 1001, 2002, 255, 1492},
                                         Generation{"", "default", 1001, 2002, 250, 2}),
                         [](const testing::TestParamInfo<Generation>& p) { return std::string(p.param.model); });

class Moves : public MotionTest {};

TEST_F(Moves, TheSplitOfADistanceByChip) {
  struct Case {
    const char* what;
    const char* fixture;
    const char* model;
    int unitDpi, units;
    int fmovno, feedl;
  };
  const Case cases[] = {
      {"GL843, STEPTIM 1, 5000 steps: 1250 groups capped", "motion-gl843", "gl843", 600, 1250, 255, 3980},
      {"GL843, 3 steps: one group and one step", "motion-gl843", "gl843", 2400, 3, 1, 1},
      {"GL843, 8 steps: FEEDL at least 1", "motion-gl843", "gl843", 2400, 8, 2, 1},
      {"GL841, 5000 steps", "motion-gl841", "gl841", 600, 2500, 255, 3980},
      {"GL841, 3 steps", "motion-gl841", "gl841", 1200, 3, 1, 1},
      {"GL841, 8 steps: FEEDL 0", "motion-gl841", "gl841", 1200, 8, 2, 0},
      {"GL646, 2 steps", "motion-gl646", "gl646", 600, 1, 1, 0},
      {"GL646, 1 step", "motion-gl646", "gl646", 1200, 1, 1, 1},
      {"GL846, STEPTIM 2, 600 steps", "", "default", 600, 300, 75, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenWith(c.fixture, c.model);
    drv.Setting(CRegistry::kProp_UnitDpi, {c.unitDpi});
    EXPECT_TRUE(drv.MoveCarriage(c.units, false));
    EXPECT_EQ(*scanner->Field("FMOVNO"), uint32_t(c.fmovno));
    EXPECT_EQ(*scanner->Field("FEEDL"), uint32_t(c.feedl));
    if (drv.Bcd() < 0x300) {
      EXPECT_EQ(*scanner->Field("LPERIOD"), 100u) << "the GL646 feeds with a line period of 100";
    }
  }
}

TEST_F(Moves, AMoveBorrowsTheTimingFieldsAndPutsThemBackQueued) {
  OpenWith("", "default");
  ASSERT_TRUE(drv._LPERIOD(5000, false) && drv._EXPR(100, false) && drv._EXPG(200, false) && drv._EXPB(300, false) &&
              drv._ACDCDIS(1, false) && drv._FEEDL(77, false) && drv._TGTIME(1, false));
  ASSERT_TRUE(drv.WriteAllReg());
  const auto before = Regs();
  EXPECT_TRUE(drv.MoveCarriage(1001, false));
  // The device runs the move's set-up ...
  EXPECT_EQ(scanner->Field("ACDCDIS"), 0u);
  EXPECT_EQ(scanner->Field("FEEDL"), 2u);
  EXPECT_EQ(scanner->Field("FASTFED"), 1u);
  EXPECT_EQ(scanner->Field("MTRPWR"), 1u);
  EXPECT_EQ(scanner->Field("NOTHOME"), 0u);
  // ... while the shadow holds the caller's values again, sent with the next batch.
  EXPECT_EQ(drv._LPERIOD(false), 5000);
  EXPECT_EQ(drv._FEEDL(false), 77);
  EXPECT_EQ(drv._ACDCDIS(false), 1);
  EXPECT_EQ(drv._TGTIME(false), 1);
  EXPECT_EQ(drv._EXPB(false), 300);
  EXPECT_EQ(drv._MTRREV(false), 0);
  for (int r : {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x1C, 0x38, 0x39, 0x3D, 0x3E, 0x3F})
    EXPECT_EQ(drv.m_reg[r], before[size_t(r)]) << std::hex << r;
  const auto queued = Queued(false);
  for (int r : {0x02, 0x1C, 0x38, 0x3D, 0x3F})
    EXPECT_NE(std::find(queued.begin(), queued.end(), r), queued.end()) << std::hex << r;
  WaitStopped();
  ASSERT_TRUE(drv.WriteAllReg());
  EXPECT_EQ(scanner->Field("FEEDL"), 77u);
}

TEST_F(Moves, AFailedTransferStartsNothingAndStillGivesTheFieldsBack) {
  OpenWith("", "default");
  ASSERT_TRUE(drv._FEEDL(77, false));
  scanner->FailNextRequests(6);
  EXPECT_FALSE(drv.MoveCarriage(1001, false));
  EXPECT_EQ(Starts(), 0);
  EXPECT_FALSE(scanner->Carriage().moving);
  EXPECT_EQ(drv._FEEDL(false), 77);
  EXPECT_EQ(drv.Position(), 1001) << "the position counts the move all the same";
}

TEST_F(Moves, AMoveBackPastHomeEndsAtHome) {
  struct Case {
    bool clamp;
    int fmovno;  // 200 or 600 steps back, STEPTIM 2
  };
  for (const Case c : {Case{true, 25}, Case{false, 75}}) {
    SCOPED_TRACE(c.clamp ? "clamped" : "not clamped");
    OpenWith("", "default");
    scanner->PlaceCarriage(100 * 2 * kMicro);  // 100 units out
    drv.Position(100);
    EXPECT_TRUE(drv.MoveCarriage(-300, c.clamp));
    EXPECT_EQ(drv.Position(), 0);
    EXPECT_EQ(*scanner->Field("FMOVNO"), uint32_t(c.fmovno));
    EXPECT_EQ(*scanner->Field("MTRREV"), 1u);
    WaitStopped();
    EXPECT_EQ(scanner->Carriage().microsteps, 0);
    EXPECT_EQ(scanner->Carriage().lastRun, vscan::RunEnd::HomeSensor);
  }
}

TEST_F(Moves, AMoveOfNoStepSendsNothingButCountsItsUnit) {
  OpenWith("", "default");
  drv.Setting(CRegistry::kProp_UnitDpi, {2400});  // half a step a unit
  drv.Position(7);
  EXPECT_FALSE(drv.MoveCarriage(1, false));
  EXPECT_EQ(drv.Position(), 8);
  EXPECT_TRUE(scanner->Requests().empty());
  // Mend: a model without UnitDpi makes no step rather than dividing by zero.
  drv.Setting(CRegistry::kProp_UnitDpi, {0});
  EXPECT_FALSE(drv.MoveCarriage(600, false));
  EXPECT_TRUE(scanner->Requests().empty());
}

// Mend: a fast table whose build lengthens the timer period (TGTIME up)
// sends that period before the motor starts; the move runs at its table's
// speed, not four times as fast.
TEST_F(Moves, AFastTableThatLengthensTheTimerPeriodRunsAtItsSpeed) {
  OpenWithPlist(Key("0") + Data({0x01, 0x80, 0x05, 0x40, 0x9D, 0x04}) + Key("MotorDpi") + Str("1200, 0") +
                    Key("UnitDpi") + Str("600") + Key("SystemClock") + Str("48") + Key("Motor") +
                    Dict(Key("Slope") + Data({40, 0, 0xE8, 0x03, 0xD0, 0x07})),  // 40, 1000, 2000
                "default");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(drv.MoveCarriage(1001, false));
  // 34 steps a second at 85 %: 4000000 / 34 is past 16 bits; at TGTIME 1,
  // 2000000 / 34.
  EXPECT_EQ(drv.m_wFastTable[0], 58823);
  EXPECT_EQ(*scanner->Field("TGTIME"), 1u);
  EXPECT_EQ(drv._TGTIME(false), 0) << "given back";
  const vscan::CarriageView run = scanner->Carriage();
  EXPECT_EQ(run.runEndMicros - run.runStartMicros, FeedMicros());
}

// ---- homing ----

TEST_F(Moves, HomingFromAnywhereEndsAtHome) {
  for (int mils : {500, 6000, 12000}) {
    SCOPED_TRACE(mils);
    OpenWith("", "default");
    scanner->PlaceCarriage(int64_t(mils) * 1200 * kMicro / 1000);
    drv.Position(1234);
    EXPECT_FALSE(drv.HomeCarriage());
    EXPECT_EQ(Starts(), 1);
    EXPECT_EQ(*scanner->Field("MTRREV"), 1u);
    EXPECT_EQ(*scanner->Field("NOTHOME"), 0u);
    drv.WaitMotorStop(10000);
    EXPECT_EQ(scanner->Carriage().microsteps, 0);
    EXPECT_EQ(scanner->Carriage().lastRun, vscan::RunEnd::HomeSensor);
    EXPECT_TRUE(drv.IsHome());
    EXPECT_EQ(drv.Position(), 0);
  }
}

TEST_F(Moves, AtHomeOrWhileTheMotorRunsHomingMovesNothing) {
  OpenWith("", "default");
  drv.Position(55);
  EXPECT_TRUE(drv.HomeCarriage());
  EXPECT_EQ(drv.Position(), 0);
  EXPECT_TRUE(Writes().empty());

  scanner->PlaceCarriage(3 * 1200 * kMicro);
  ASSERT_TRUE(drv.MoveCarriage(3000, false));
  Mark();
  EXPECT_FALSE(drv.HomeCarriage());
  EXPECT_EQ(Starts(), 0);
  EXPECT_EQ(scanner->Carriage().runDirection, 1) << "the running move goes on";
}

TEST_F(Moves, AModelWithAFeederMotorMovesForwardFirst) {
  struct Case {
    int step[2];
    int endMils;  // where the carriage stops, from 3 inches out
  };
  // Default 3 in forward, 13 back: home. HomeCarriageStep {1, -2}: 4 in, then 2 in.
  for (const Case c : {Case{{0, 0}, 0}, Case{{1, -2}, 2000}}) {
    SCOPED_TRACE(c.endMils);
    OpenWith("motion-feeder", "gl846");
    ASSERT_TRUE(drv.HomeSel(0) && drv.MotorSel(0));
    drv.Setting(CRegistry::kProp_HomeCarriageStep, {c.step[0], c.step[1]});
    scanner->PlaceCarriage(3 * 1200 * kMicro);
    Mark();
    EXPECT_FALSE(drv.HomeCarriage());
    EXPECT_EQ(Starts(), 2);
    EXPECT_EQ(AtStart(0x02, 0x02, 1) & 0x04, 0u) << "forward first";
    EXPECT_EQ(AtStart(0x02, 0x02, 2) & 0x04, 0x04u) << "then back";
    drv.WaitMotorStop(10000);
    EXPECT_NEAR(double(scanner->Carriage().microsteps), double(c.endMils) * 1200 * kMicro / 1000, 2.0 * kMicro);
  }
}

// LockPosition {on, 50, 20} at 600 units an inch: 300 units, then 420 more,
// on the fast table of the lock curve.
TEST_F(Moves, TheLockPositionIsTwoMovesOnTheLockCurve) {
  OpenWithPlist(Key("0") + Data({0x01, 0x80, 0x05, 0x40, 0x9D, 0x04}) + Key("MotorDpi") + Str("1200, 0") +
                    Key("UnitDpi") + Str("600") + Key("SystemClock") + Str("48") + Key("LockPosition") +
                    Str("1, 50, 20") + Key("Motor") +
                    Dict(Key("CURVE") + Str("100, 60000, 1000") + Key("LockCurve") + Str("100, 30000, 1000")),
                "default");
  if (HasFatalFailure()) return;
  const uint32_t before = TickCount();
  EXPECT_TRUE(drv.HomePosition());
  EXPECT_GE(TickCount() - before, 18u) << "200 ms and 100 ms of pauses";
  EXPECT_FALSE(drv.m_bLock);
  EXPECT_EQ(Starts(), 2);
  // 600 steps: 75 groups of 8 and FEEDL 1; 840 steps: 105 groups and 1.
  EXPECT_EQ(AtStart(0x6A, 0x6A, 1), 75u);
  EXPECT_EQ(AtStart(0x6A, 0x6A, 2), 105u);
  EXPECT_EQ(scanner->CarriageSteps(0), 601 + 841);
  EXPECT_EQ(drv.Position(), 720);
  // The last fast table written is the lock curve's: top 85 % of 30000.
  EXPECT_EQ(scanner->Memory(0x1000C000 + 2 * 1023, 2), (std::vector<uint8_t>{156, 0}));  // 4000000 / 25500

  drv.Setting(CRegistry::kProp_LockPosition, {0, 50, 20});
  Mark();
  scanner->ClearLog();
  EXPECT_FALSE(drv.HomePosition());
  EXPECT_TRUE(scanner->Requests().empty());
}

// ---- the feeder ----

class Feeder : public MotionTest {
 protected:
  // The GL846 model with its feeder: home sensor and motor switched to it,
  // the settings store's feeder flag set, as the callers do.
  void OpenFeeder(const std::vector<int>& sheets) {
    OpenWith("motion-feeder", "gl846");
    ASSERT_TRUE(drv.HomeSel(4));
    ASSERT_TRUE(drv.MotorSel(4));
    drv.m_bAdf = true;
    scanner->LoadFeeder(sheets);
    Mark();
  }
  // f gives up after limit ticks (and the start and stop of its feed) and
  // logs why.
  template <class F>
  void ExpectTimeOut(F f, uint32_t limit, const std::string& message) {
    const uint32_t before = TickCount();
    const std::string log = Printed(f);
    const uint32_t waited = TickCount() - before;
    EXPECT_GE(waited, limit);
    EXPECT_LE(waited, limit + 30) << "the limit, the start and the stop";
    EXPECT_NE(log.find(message), std::string::npos) << log;
  }
  int64_t Lead(size_t i = 0) const {
    auto f = scanner->Feeder();
    return i < f.inPath.size() ? f.inPath[i].leadingEdgeMils : -1;
  }
};

TEST_F(Feeder, ALoadStopsAtTheSensor) {
  OpenFeeder({11000});
  const uint32_t before = TickCount();
  EXPECT_TRUE(drv.AdfLoadPaper(true));
  EXPECT_LT(TickCount() - before, 120u);
  EXPECT_TRUE(scanner->Feeder().sensorCovered);
  EXPECT_FALSE(drv.AdfSensor());
  // 2400 steps to the sensor at 2 in, stopped within a poll or two.
  EXPECT_GE(Lead(), 2000);
  EXPECT_LE(Lead(), 2050);
  EXPECT_FALSE(scanner->Carriage().moving);
  EXPECT_EQ(scanner->Carriage().microsteps, 0) << "the flatbed's carriage stays";
  // The load ran AdfScanFastMove 3 in (3600 steps) at STEPTIM 0: 128 groups
  // of 2 and 3344; it was stopped with MTRPWR 0 and FEEDL 1, and powered again.
  EXPECT_EQ(AtStart(0x9D, 0x9D) >> 1 & 7, 0u);
  EXPECT_EQ(AtStart(0x6A, 0x6A), 128u);
  EXPECT_EQ(AtStart(0x3D, 0x3F), 3344u);
  EXPECT_EQ(scanner->Field("MTRPWR"), 1u);
  EXPECT_EQ(scanner->Field("FEEDL"), 1u);
  EXPECT_EQ(drv._STEPTIM(false), 2) << "given back";
}

TEST_F(Feeder, ALoadWithoutWaitFeedsHalfAndGivesUpSooner) {
  OpenFeeder({11000});
  ExpectTimeOut([&] { EXPECT_TRUE(drv.AdfLoadPaper(false)); }, 1000, "no paper at the feeder sensor after 1000 ticks");
  EXPECT_EQ(Lead(), 1500) << "1800 steps: short of the sensor";
  EXPECT_TRUE(drv.AdfSensor());
}

// The load's result stays true when no paper comes: its callers read the
// sensor afterwards. The time-out is logged.
TEST_F(Feeder, AnEmptyFeederReportsNoPaper) {
  OpenFeeder({});
  ExpectTimeOut([&] { EXPECT_TRUE(drv.AdfLoadPaper(true)); }, 10000, "no paper at the feeder sensor after 10000 ticks");
  EXPECT_TRUE(drv.AdfSensor());
  EXPECT_TRUE(drv.DocSensor()) << "no document";
  EXPECT_EQ(scanner->Feeder().ejected, 0);
  // Nothing to eject: true at once, no feed.
  Mark();
  EXPECT_TRUE(drv.AdfEjectPaper());
  EXPECT_EQ(Starts(), 0);
}

TEST_F(Feeder, AnEjectClearsTheSensor) {
  OpenFeeder({11000});
  ASSERT_TRUE(drv.AdfLoadPaper(true));
  drv.Setting(CRegistry::kProp_PaperForwardControl, {0x15, 0, 0});
  const uint8_t reg80 = drv.m_reg[0x80];
  Mark();
  EXPECT_TRUE(drv.AdfEjectPaper());
  EXPECT_TRUE(drv.AdfSensor());
  EXPECT_FALSE(scanner->Feeder().sensorCovered);
  EXPECT_GE(Lead() - 11000, 2000) << "the trailing edge is past the sensor";
  EXPECT_LE(Lead() - 11000, 2050);
  // 100000 steps at STEPTIM 0: 128 groups and 99744; register 0x80 held the
  // setting's value for the feed and its own again after.
  EXPECT_EQ(AtStart(0x6A, 0x6A), 128u);
  EXPECT_EQ(AtStart(0x3D, 0x3F), 99744u);
  EXPECT_EQ(AtStart(0x80, 0x80), 0x15u);
  EXPECT_EQ(scanner->Register(0x80), reg80);
  EXPECT_EQ(drv.m_reg[0x80], reg80);
}

TEST_F(Feeder, AnEjectThatRunsOutOfTimeSaysSo) {
  OpenFeeder({11000});
  ASSERT_TRUE(drv.AdfLoadPaper(true));
  drv.Setting(CRegistry::kProp_EjectPaperDelayTime, {600});
  scanner->SetFeederJam(true);
  ExpectTimeOut([&] { EXPECT_FALSE(drv.AdfEjectPaper()); }, 600, "paper still at the feeder sensor after 600 ticks");
  EXPECT_FALSE(scanner->Carriage().moving) << "the feed is stopped";
  EXPECT_EQ(scanner->Field("MTRPWR"), 1u);
}

// Below 0x400 there is no feeder sensor to ask: the eject still ends at its
// limit on the clock.
TEST_F(Feeder, AnEjectWithoutASensorEndsAtItsLimit) {
  OpenWith("motion-gl841", "gl841");
  drv.Setting(CRegistry::kProp_EjectPaperDelayTime, {120});
  const uint32_t t0 = TickCount();
  testing::internal::CaptureStderr();
  const bool clear = drv.AdfEjectPaper();
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(clear);
  EXPECT_GE(TickCount() - t0, 120u);
  EXPECT_LE(TickCount() - t0, 120u + 600);
}

TEST_F(Feeder, EjectAllEmptiesTheFeeder) {
  OpenFeeder({11000, 11000, 8500});
  EXPECT_TRUE(drv.AdfEjectAllPaper());
  const vscan::FeederView f = scanner->Feeder();
  EXPECT_EQ(f.inTray, 0);
  EXPECT_FALSE(f.documentCovered);
  EXPECT_FALSE(f.sensorCovered);
  EXPECT_TRUE(drv.DocSensor());
  EXPECT_TRUE(drv.AdfSensor());
  // 300000 steps at STEPTIM 0: 255 groups and 299490.
  EXPECT_EQ(AtStart(0x6A, 0x6A), 255u);
  EXPECT_EQ(AtStart(0x3D, 0x3F), 299490u);
  EXPECT_FALSE(scanner->Carriage().moving);
}

// The eject-all's result stays true after its time limit (its callers go on
// to feed out regardless); the time-out is logged.
TEST_F(Feeder, EjectAllOnAJammedFeederGivesUpAfterItsLimit) {
  OpenFeeder({11000});
  scanner->SetFeederJam(true);
  ExpectTimeOut([&] { EXPECT_TRUE(drv.AdfEjectAllPaper()); }, 30000, "paper still in the feeder after 30000 ticks");
  EXPECT_FALSE(scanner->Carriage().moving);
}

// PaperForwardControl {0x15, 50, 3}: STEPTIM 2, FMOVNO 50, FEEDL = steps -
// 400; register 0x80 keeps the value. The feed is started, not waited for.
TEST_F(Feeder, AFeederMoveTakesPaperForwardControl) {
  OpenFeeder({11000});
  drv.Setting(CRegistry::kProp_PaperForwardControl, {0x15, 50, 3});
  ASSERT_TRUE(drv._STEPTIM(0, false));
  EXPECT_TRUE(drv.MoveAdf(1000, true));
  EXPECT_TRUE(scanner->Carriage().moving);
  EXPECT_EQ(AtStart(0x9D, 0x9D) >> 1 & 7, 2u);
  EXPECT_EQ(AtStart(0x6A, 0x6A), 50u);
  EXPECT_EQ(AtStart(0x3D, 0x3F), 600u);
  EXPECT_EQ(scanner->Register(0x80), 0x15);
  EXPECT_EQ(drv.m_reg[0x80], 0x15);
  EXPECT_EQ(drv._STEPTIM(false), 0) << "given back";
  drv.WaitMotorStop(10000);
  const int perInch = scanner->Config().feederFullStepsPerInch;
  EXPECT_EQ(Lead(), 1000 * 1000 / perInch);

  // Backwards, without the setting: STEPTIM 0, 150 groups of 2 and FEEDL
  // at least 1.
  drv.Setting(CRegistry::kProp_PaperForwardControl, {0, 0, 0});
  Mark();
  EXPECT_TRUE(drv.MoveAdf(-300, false));
  EXPECT_EQ(AtStart(0x02, 0x02) & 0x04, 0x04u);
  EXPECT_EQ(AtStart(0x6A, 0x6A), 150u);
  EXPECT_EQ(AtStart(0x3D, 0x3F), 1u);
  drv.WaitMotorStop(10000);
  EXPECT_EQ(Lead(), (1000 - 301) * 1000 / perInch);
}

// The feeder moves keep their result when a transfer fails: nobody tests it.
TEST_F(Feeder, AFeederMoveIsTrueEvenWhenItsTransfersFail) {
  OpenFeeder({11000});
  scanner->FailNextRequests(1000);
  EXPECT_TRUE(drv.MoveAdf(1000, false));
  EXPECT_FALSE(scanner->Carriage().moving);
}

// ---- the oldest chips and the longest tables ----

// Mend: below 0x200 the chip has no MOTORENB; the motor wait watches MOTMFLG,
// so homing waits for each move and the carriage ends at home, from near and
// far, with and without the forward move of a feeder model.
TEST_F(Moves, OnTheGL646HomingWaitsForEachMove) {
  struct Case {
    int mils;
    int feederMotorDpi;
  } cases[] = {{500, 0}, {4000, 0}, {11000, 0}, {500, 600}, {4000, 600}, {8000, 600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mils << " mils, feeder motor " << c.feederMotorDpi);
    OpenWith("motion-gl646", "gl646");
    ASSERT_LT(drv.Bcd(), 0x200);
    drv.Setting(CRegistry::kProp_MotorDpi, {600, c.feederMotorDpi});
    scanner->PlaceCarriage(int64_t(c.mils) * 600 * kMicro / 1000);
    EXPECT_FALSE(drv.HomeCarriage());
    EXPECT_EQ(Starts(), c.feederMotorDpi ? 2 : 1);
    EXPECT_FALSE(scanner->Carriage().moving) << "HomeCarriage returned with the motor running";
    EXPECT_EQ(scanner->Carriage().microsteps, 0);
    EXPECT_EQ(scanner->Carriage().lastRun, vscan::RunEnd::HomeSensor);
    EXPECT_TRUE(drv.IsHome());
  }
}

// The wait on the GL646 ends when the motor flag drops, not at once and not
// at its limit.
TEST_F(Moves, OnTheGL646TheMotorWaitLastsAsLongAsTheMove) {
  OpenWith("motion-gl646", "gl646");
  ASSERT_TRUE(drv.MoveCarriage(1001, false));
  const uint64_t micros = FeedMicros();
  const uint32_t ticks = WaitStopped();
  EXPECT_FALSE(scanner->Carriage().moving);
  EXPECT_GE(ticks + 1, micros * 60 / 1000000);
  EXPECT_LE(ticks, micros * 60 / 1000000 + 2);
}

// Mend: on the GL846 STEPTIM 4 to 7 asks for 4096 to 32768 table entries;
// the fast table written holds 2048. The acceleration stops at the end of
// the table (FMOVNO at most 2048 >> STEPTIM groups), the rest of the
// distance runs at the top speed, and the driver says so.
TEST_F(Moves, OnTheGL846AMoveAcceleratesNoFurtherThanTheTableWritten) {
  struct Case {
    int steptim;
    int fmovno;
  } cases[] = {{2, 255}, {3, 255}, {4, 128}, {5, 64}, {6, 32}, {7, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steptim);
    OpenWith("", "default");
    ASSERT_TRUE(drv._STEPTIM(c.steptim, false));
    const int units = 6000;  // 12000 steps
    std::string said = Printed([&] { EXPECT_TRUE(drv.MoveCarriage(units, false)); });
    EXPECT_EQ(*scanner->Field("STEPTIM"), uint32_t(c.steptim));
    EXPECT_EQ(*scanner->Field("FMOVNO"), uint32_t(c.fmovno));
    EXPECT_EQ(*scanner->Field("FEEDL"), uint32_t(12000 - (2 << c.steptim) * c.fmovno));
    EXPECT_LE(uint64_t(Group()) * *scanner->Field("FMOVNO"), 2048u);
    EXPECT_EQ(said.find("STEPTIM") != std::string::npos, c.steptim > 3) << said;
    // The device runs the table the driver holds, and the whole distance.
    const vscan::CarriageView run = scanner->Carriage();
    EXPECT_EQ(run.runSteps, 12000u);
    EXPECT_EQ(run.runEndMicros - run.runStartMicros, FeedMicros());
    WaitStopped();
    EXPECT_EQ(scanner->CarriageUnits(), units);
  }
}

}  // namespace
