// The feeder: sheets from the tray past the document and feeder sensors to
// the exit, driven by fast feeds of the feeder's motor as the driver's load,
// eject and eject-all drive them.
#include <gtest/gtest.h>

#include "DeviceFixture.h"

namespace {

class Feeder : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    Open(FeederSteps("gl846", 600));  // a step is 5/3 mil
    ASSERT_TRUE(usb.SysClock(48));
    ASSERT_TRUE(WriteFastTable(std::vector<uint16_t>(512, 1000)));  // 250 us a step
    // The driver's MotorSel(4) and HomeSel(4): the feeder's motor, and the
    // document sensor on the home-sensor input.
    ASSERT_TRUE(WriteRegister(0xA6, 0x02));
  }
  // A feed of n steps forward (negative: backward) split as the driver splits it.
  bool FeedSteps(int64_t n) {
    const int64_t steps = n < 0 ? -n : n;
    const int fmovno = int(std::min<int64_t>(steps / 2, 128));
    return FastFeed({fmovno, int(std::max<int64_t>(steps - 2 * fmovno, 1)), n < 0, false, 0, 0});
  }
  // Feeds until the feeder sensor reads `until`, polling it without pause as
  // the driver's load and eject do, then stops the feed as they do.
  uint32_t FeedUntilSensor(int until, uint32_t limit) {
    EXPECT_TRUE(FeedSteps(100000));
    const uint32_t start = TickCount();
    while (TickCount() - start <= limit && Get("ADFSNR") != until) {
    }
    EXPECT_TRUE(Set("MTRPWR", 0) && Set("FEEDL", 1));
    EXPECT_TRUE(Set("MTRPWR", 1));
    return TickCount() - start;
  }
  void RunOut() { AdvanceTo(scanner->Carriage().runEndMicros); }
  int64_t Lead(size_t i = 0) {
    const vscan::FeederView f = scanner->Feeder();
    return i < f.inPath.size() ? f.inPath[i].leadingEdgeMils : -1;
  }
};

TEST_F(Feeder, ALoadStopsWithThePaperAtTheSensor) {
  scanner->LoadFeeder({11000, 11000});
  EXPECT_EQ(Get("HOMESNR"), 1);  // paper in the tray, from 0x258 the input is high
  EXPECT_EQ(Get("ADFSNR"), 1);
  FeedUntilSensor(0, 10000);
  EXPECT_EQ(Get("ADFSNR"), 0);
  const vscan::FeederView f = scanner->Feeder();
  ASSERT_EQ(f.inPath.size(), 1u);
  EXPECT_EQ(f.inTray, 1);
  const int sensor = scanner->Config().feederSensorMils;
  EXPECT_GE(f.inPath[0].leadingEdgeMils, sensor);
  EXPECT_LT(f.inPath[0].leadingEdgeMils, sensor + 100);  // the load's polling overshoot
  EXPECT_EQ(scanner->Carriage().microsteps, 0);          // the flatbed's motor is not selected
  const int64_t stopped = Lead();
  platform::AdvanceMicros(2000000);
  EXPECT_EQ(Lead(), stopped);
}

TEST_F(Feeder, AnEjectClearsTheSensorAndTheExitDropsTheSheet) {
  scanner->LoadFeeder({11000});
  FeedUntilSensor(0, 10000);
  FeedUntilSensor(1, 15000);  // the driver's eject: until the sensor is free
  EXPECT_EQ(Get("ADFSNR"), 1);
  const vscan::FeederView f = scanner->Feeder();
  ASSERT_EQ(f.inPath.size(), 1u);
  EXPECT_GE(f.inPath[0].leadingEdgeMils - 11000, scanner->Config().feederSensorMils);
  EXPECT_EQ(f.ejected, 0);
  ASSERT_TRUE(FeedSteps(2 * 600));  // two inches more: the trailing edge leaves at the exit
  RunOut();
  EXPECT_EQ(scanner->Feeder().ejected, 1);
  EXPECT_TRUE(scanner->Feeder().inPath.empty());
  EXPECT_EQ(Get("HOMESNR"), 0);  // the document sensor is free
}

TEST_F(Feeder, AnEmptyFeederReportsItAndFeedsNothing) {
  EXPECT_EQ(Get("HOMESNR"), 0);
  EXPECT_EQ(Get("ADFSNR"), 1);
  ASSERT_TRUE(FeedSteps(6000));
  RunOut();
  const vscan::FeederView f = scanner->Feeder();
  EXPECT_TRUE(f.inPath.empty());
  EXPECT_EQ(f.ejected, 0);
  EXPECT_FALSE(f.documentCovered);
  EXPECT_EQ(Get("ADFSNR"), 1);
  // A load on an empty feeder ends at its time limit with the sensor free.
  EXPECT_GT(FeedUntilSensor(0, 1000), 1000u);
  EXPECT_EQ(Get("ADFSNR"), 1);
}

TEST_F(Feeder, SheetsFollowOneAnotherAndAStackRunsOut) {
  scanner->LoadFeeder({5000, 5000, 5000});
  ASSERT_TRUE(FeedSteps(10 * 600));  // ten inches
  RunOut();
  vscan::FeederView f = scanner->Feeder();
  const int gap = scanner->Config().sheetGapMils;
  ASSERT_GE(f.inPath.size(), 1u);
  // Each sheet is picked a gap behind the one before.
  for (size_t i = 1; i < f.inPath.size(); ++i)
    EXPECT_EQ(f.inPath[i - 1].leadingEdgeMils - f.inPath[i].leadingEdgeMils, 5000 + gap) << i;
  EXPECT_EQ(f.ejected + int(f.inPath.size()) + f.inTray, 3);
  // The driver's eject-all: until the document and feeder sensors are both free.
  ASSERT_TRUE(FeedSteps(300000));
  const uint32_t start = TickCount();
  while (TickCount() - start < 30000 && !(Get("HOMESNR") == 0 && Get("ADFSNR") == 1)) platform::usleep(1000);
  ASSERT_TRUE(Set("MTRPWR", 0));
  f = scanner->Feeder();
  EXPECT_EQ(f.inTray, 0);
  EXPECT_FALSE(f.sensorCovered);
  EXPECT_FALSE(f.documentCovered);
  ASSERT_TRUE(Set("MTRPWR", 1) && FeedSteps(3000));
  RunOut();
  EXPECT_EQ(scanner->Feeder().ejected, 3);
}

TEST_F(Feeder, AJamOrAnOpenCoverHoldsThePaper) {
  scanner->LoadFeeder({11000});
  ASSERT_TRUE(FeedSteps(6000));
  const vscan::CarriageView run = scanner->Carriage();
  AdvanceTo(run.runStartMicros + 200000);
  scanner->SetFeederJam(true);
  const int64_t held = Lead();
  EXPECT_GT(held, 0);
  EXPECT_EQ(Get("DOCJAM"), 1);
  platform::AdvanceMicros(300000);
  EXPECT_EQ(Lead(), held);
  scanner->SetFeederJam(false);
  platform::AdvanceMicros(100000);
  const int64_t moved = Lead();
  EXPECT_GT(moved, held);
  scanner->SetCoverOpen(true);
  EXPECT_EQ(Get("COVERSNR"), 0);
  platform::AdvanceMicros(300000);
  EXPECT_EQ(Lead(), scanner->Feeder().inPath[0].leadingEdgeMils);
  EXPECT_LE(Lead(), moved + 2);
  scanner->SetCoverOpen(false);
  RunOut();
  EXPECT_GT(Lead(), moved);
}

TEST_F(Feeder, ABackwardFeedStopsAtThePickRoller) {
  scanner->LoadFeeder({11000});
  ASSERT_TRUE(FeedSteps(600));  // an inch in
  RunOut();
  EXPECT_EQ(Lead(), 1000);
  ASSERT_TRUE(FeedSteps(-3 * 600));
  RunOut();
  EXPECT_EQ(Lead(), 0);
  EXPECT_EQ(scanner->Feeder().inTray, 0);
}

// The motor select lines (0xA6 bits 1 and 2): a cleared bit selects its
// motor. At power-on both are clear: a feed moves the carriage and picks the
// top sheet, until a select names one motor.
TEST_F(Feeder, EachSelectLineDrivesItsMotorAndBothDoAtPowerOn) {
  struct Case {
    const char* name;
    int select;  // -1: the register as at power-on
    bool carriage, paper;
  } cases[] = {
      {"as at power-on", -1, true, true},
      {"both lines low", 0x00, true, true},
      {"the feeder's line low", 0x02, false, true},
      {"the flatbed's line low", 0x04, true, false},
      {"neither line low", 0x06, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open("gl846");
    ASSERT_TRUE(usb.SysClock(48));
    ASSERT_TRUE(WriteFastTable(std::vector<uint16_t>(512, 1000)));
    if (c.select >= 0) {
      ASSERT_TRUE(WriteRegister(0xA6, uint8_t(c.select)));
    }
    const vscan::BoardView b = scanner->Board();
    EXPECT_EQ(b.flatbedMotorSelected, c.carriage);
    EXPECT_EQ(b.feederMotorSelected, c.paper);
    scanner->LoadFeeder({11000, 11000});
    ASSERT_TRUE(FeedSteps(1200));
    RunOut();
    EXPECT_EQ(scanner->Carriage().microsteps > 0, c.carriage);
    const vscan::FeederView f = scanner->Feeder();
    EXPECT_EQ(f.inTray, c.paper ? 1 : 2);
    EXPECT_EQ(f.inPath.size(), c.paper ? 1u : 0u);
  }
}

}  // namespace
