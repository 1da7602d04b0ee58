// The lamps: LAMPPWR powers the lamp XPASEL selects, LAMPSTS reports the
// selected lamp, and a lamp warms up on the step clock while it burns and
// cools while it is out.
#include <gtest/gtest.h>

#include "DeviceFixture.h"

namespace {

class Lamp : public DeviceTest {};

TEST_F(Lamp, AContactSensorsLightIsWarmAtOnce) {
  Open("default");
  ASSERT_TRUE(Set("LAMPPWR", 1));
  EXPECT_TRUE(scanner->Lamp(0).warm);
  EXPECT_EQ(scanner->Lamp(0).brightness, 1.0);
}

// A CCD's lamp warms up.
TEST_F(Lamp, TheStatusBitAndTheWarmUpFollowTheClock) {
  Open("gl843ex");
  EXPECT_EQ(Get("LAMPSTS"), 0);
  const uint32_t start = TickCount();
  ASSERT_TRUE(Set("LAMPPWR", 1));  // the level form
  EXPECT_EQ(Get("LAMPSTS"), 1);
  const vscan::LampView on = scanner->Lamp(0);
  ASSERT_TRUE(on.on);
  EXPECT_FALSE(on.warm);
  const uint64_t warmUp = uint64_t(scanner->Config().lampWarmUpMs) * 1000;
  AdvanceTo(on.onSinceMicros + warmUp / 2);
  EXPECT_NEAR(scanner->Lamp(0).brightness, 0.8, 1e-9);
  AdvanceTo(on.onSinceMicros + warmUp - 1);
  EXPECT_FALSE(scanner->Lamp(0).warm);
  EXPECT_LT(scanner->Lamp(0).brightness, 1.0);
  AdvanceTo(on.onSinceMicros + warmUp);
  EXPECT_TRUE(scanner->Lamp(0).warm);
  EXPECT_EQ(scanner->Lamp(0).brightness, 1.0);
  EXPECT_GE(TickCount() - start, uint32_t(scanner->Config().lampWarmUpMs * 60 / 1000));
  ASSERT_TRUE(Set("LAMPPWR", 0));
  EXPECT_EQ(Get("LAMPSTS"), 0);
  EXPECT_FALSE(scanner->Lamp(0).on);
}

// A lamp keeps its warmth for a while when it is put out: out for the
// second of a calibration's dark lines it is lit again nearly as bright and
// warm a moment later; left out as long as it takes to cool down, it starts
// cold again; half cooled, it has half its warm-up before it. (Each register
// write takes the request's 5 ms of the clock.)
TEST_F(Lamp, ALampPutOutForAMomentIsLitAgainWarm) {
  Open("gl843");
  const uint64_t warmUp = uint64_t(scanner->Config().lampWarmUpMs) * 1000;
  const uint64_t coolDown = uint64_t(scanner->Config().lampCoolDownMs) * 1000;
  constexpr uint64_t kWrite = 20'000;  // more than a register write takes
  ASSERT_GT(coolDown, warmUp);
  ASSERT_TRUE(Set("LAMPPWR", 1));
  platform::AdvanceMicros(warmUp);
  ASSERT_TRUE(scanner->Lamp(0).warm);
  ASSERT_TRUE(Set("LAMPPWR", 0));
  platform::AdvanceMicros(1'000'000);
  ASSERT_TRUE(Set("LAMPPWR", 1));
  const double relit = scanner->Lamp(0).brightness;
  EXPECT_NEAR(relit, 1.0 - 0.4 * 1e6 / double(coolDown), 1e-3);
  EXPECT_GT(relit, 0.98);
  platform::AdvanceMicros(uint64_t(1e6 * double(warmUp) / double(coolDown)) + kWrite);
  EXPECT_TRUE(scanner->Lamp(0).warm);
  // Cooled down: a cold start.
  ASSERT_TRUE(Set("LAMPPWR", 0));
  platform::AdvanceMicros(coolDown);
  ASSERT_TRUE(Set("LAMPPWR", 1));
  EXPECT_NEAR(scanner->Lamp(0).brightness, 0.6, 1e-9);
  // Half cooled: half its warm-up to go.
  platform::AdvanceMicros(warmUp);
  ASSERT_TRUE(Set("LAMPPWR", 0));
  platform::AdvanceMicros(coolDown / 2);
  ASSERT_TRUE(Set("LAMPPWR", 1));
  EXPECT_NEAR(scanner->Lamp(0).brightness, 0.8, 1e-3);
  platform::AdvanceMicros(warmUp / 2 - kWrite);
  EXPECT_FALSE(scanner->Lamp(0).warm);
  platform::AdvanceMicros(2 * kWrite);
  EXPECT_TRUE(scanner->Lamp(0).warm);
}

// The pulse form of other lamp types ends at the wanted level; lighting again
// restarts the warm-up only after the lamp was off.
TEST_F(Lamp, ThePulseFormEndsAtTheWantedLevel) {
  Open("gl843");
  ASSERT_TRUE(Set("LAMPPWR", 0) && Set("LAMPPWR", 1));
  EXPECT_EQ(Get("LAMPSTS"), 1);
  const uint64_t since = scanner->Lamp(0).onSinceMicros;
  platform::AdvanceMicros(1000000);
  ASSERT_TRUE(Set("LAMPPWR", 1));  // the same level again
  EXPECT_EQ(scanner->Lamp(0).onSinceMicros, since);
  ASSERT_TRUE(Set("LAMPPWR", 1) && Set("LAMPPWR", 0));
  EXPECT_EQ(Get("LAMPSTS"), 0);
  ASSERT_TRUE(Set("LAMPPWR", 1));
  EXPECT_GT(scanner->Lamp(0).onSinceMicros, since);
}

TEST_F(Lamp, TheLampSelectRoutesThePowerAndTheStatus) {
  Open("gl843");  // a film scanner: reflective and transparency lamp
  ASSERT_TRUE(Set("XPASEL", 0) && Set("LAMPPWR", 1));
  EXPECT_TRUE(scanner->Lamp(0).on);
  platform::AdvanceMicros(2000000);
  ASSERT_TRUE(Set("XPASEL", 1));  // to the transparency lamp
  EXPECT_FALSE(scanner->Lamp(0).on);
  EXPECT_TRUE(scanner->Lamp(1).on);
  EXPECT_EQ(scanner->Lamp(1).onSinceMicros, platform::NowMicros());  // its own warm-up
  EXPECT_EQ(Get("LAMPSTS"), 1);
  ASSERT_TRUE(Set("LAMPPWR", 0));
  EXPECT_EQ(Get("LAMPSTS"), 0);
  ASSERT_TRUE(Set("XPASEL", 0));  // a select change with the power off switches nothing
  EXPECT_EQ(Get("LAMPSTS"), 0);
  EXPECT_FALSE(scanner->Lamp(0).on);
  // The product has no transparency lamp.
  Open("default");
  ASSERT_TRUE(Set("XPASEL", 1) && Set("LAMPPWR", 1));
  EXPECT_EQ(Get("LAMPSTS"), 0);
  ASSERT_TRUE(Set("XPASEL", 0));
  EXPECT_EQ(Get("LAMPSTS"), 1);
}

TEST_F(Lamp, EveryChipReportsItsLampInLampsts) {
  for (const char* model : {"gl646", "gl841", "gl841-early", "gl843", "gl843ex", "gl846", "default"}) {
    SCOPED_TRACE(model);
    Open(model);
    ASSERT_TRUE(Set("LAMPPWR", 1));
    EXPECT_EQ(Get("LAMPSTS"), 1);
    EXPECT_EQ(scanner->RegisterAsRead(0x41) & 0x04, 0x04);
    ASSERT_TRUE(Set("LAMPPWR", 0));
    EXPECT_EQ(Get("LAMPSTS"), 0);
  }
}

TEST_F(Lamp, APowerLossSwitchesTheLampOff) {
  Open("default");
  ASSERT_TRUE(Set("LAMPPWR", 1));
  scanner->Unplug();
  EXPECT_FALSE(scanner->Lamp(0).on);
  scanner->Plug();
  EXPECT_FALSE(scanner->Lamp(0).on);
  EXPECT_EQ(scanner->RegisterAsRead(0x41) & 0x04, 0);
}

}  // namespace
