// The lamp-off timer and the lamp's PWM: armed by LAMPDOG, the timer puts
// the lamps off LAMPTIM x 2^MTLLAMP minutes after the arming (or the
// lighting, the later) and clears LAMPPWR, or, on a pulsed lamp, leaves it;
// LAMPPWM dims the GL841's lamp.
// Step clock.
#include <gtest/gtest.h>

#include "DeviceFixture.h"

namespace {

class LampTimer : public DeviceTest {};

constexpr uint64_t kMinute = 60ull * 1000000;

// Rows: the count and multiplier programmed, the minutes until the lamp goes
// off (0: never), on the product (GL846) and the GL843.
TEST_F(LampTimer, TheLampGoesOffAsProgrammed) {
  struct Case {
    const char* model;
    uint32_t count, multiplier, dog, minutes;
  };
  const Case cases[] = {
      {"default", 15, 0, 1, 15},  // the driver's default
      {"default", 5, 0, 1, 5},   {"default", 8, 1, 1, 16},
      {"default", 11, 2, 1, 44}, {"default", 15, 0, 0, 0},  // not armed
      {"default", 0, 0, 1, 0},                              // a count of 0 never runs out
      {"gl843", 5, 0, 1, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " count " + std::to_string(c.count) + " x" + std::to_string(1 << c.multiplier));
    Open(c.model);
    ASSERT_TRUE(Set("LAMPPWR", 1));
    ASSERT_TRUE(Set("MTLLAMP", int(c.multiplier)) && Set("LAMPTIM", int(c.count)) && Set("LAMPDOG", int(c.dog)));
    const uint64_t armed = platform::NowMicros();
    const uint64_t until = c.minutes ? c.minutes * kMinute : 120 * kMinute;
    AdvanceTo(armed + until - 1000000);  // a second before (a register read takes time)
    EXPECT_TRUE(scanner->Lamp(0).on);
    EXPECT_EQ(Get("LAMPSTS"), 1);
    AdvanceTo(armed + until);
    EXPECT_EQ(scanner->Lamp(0).on, c.minutes == 0);
    EXPECT_EQ(Get("LAMPSTS"), c.minutes == 0 ? 1u : 0u);
    // The controller cleared it; a pulsed lamp's inverter went off by itself.
    const bool pulsed = scanner->Config().pulsedLamp;
    EXPECT_EQ(scanner->Field("LAMPPWR").value_or(9), c.minutes == 0 || pulsed ? 1u : 0u);
  }
}

// Disarming stops the count; lighting the lamp again after it went off
// restarts both the lamp and the count: a level lamp by LAMPPWR 1, a pulsed
// one only by a pulse (LAMPPWR 0, then 1).
TEST_F(LampTimer, DisarmingAndRelighting) {
  for (const char* model : {"gl843", "default"}) {
    SCOPED_TRACE(model);
    Open(model);
    const bool pulsed = scanner->Config().pulsedLamp;
    ASSERT_TRUE(Set("LAMPPWR", 1) && Set("LAMPTIM", 1) && Set("LAMPDOG", 1));
    const uint64_t t0 = platform::NowMicros();
    AdvanceTo(t0 + kMinute / 2);
    ASSERT_TRUE(Set("LAMPDOG", 0));  // a scan starts
    AdvanceTo(t0 + 3 * kMinute);
    EXPECT_TRUE(scanner->Lamp(0).on);
    ASSERT_TRUE(Set("LAMPDOG", 1));  // the scan stopped: armed anew
    const uint64_t t1 = platform::NowMicros();
    AdvanceTo(t1 + kMinute);
    EXPECT_FALSE(scanner->Lamp(0).on);
    ASSERT_TRUE(Set("LAMPPWR", 1));
    EXPECT_EQ(scanner->Lamp(0).on, !pulsed) << "a level write lights a level lamp only";
    if (pulsed) {
      ASSERT_TRUE(Set("LAMPPWR", 0) && Set("LAMPPWR", 1));
    }
    // Lit again: a new warm-up, a new count.
    EXPECT_TRUE(scanner->Lamp(0).on);
    EXPECT_EQ(scanner->Lamp(0).warm, scanner->Config().lampWarmUpMs == 0);
    AdvanceTo(platform::NowMicros() + kMinute - 1);
    EXPECT_TRUE(scanner->Lamp(0).on);
    AdvanceTo(platform::NowMicros() + 1);
    EXPECT_FALSE(scanner->Lamp(0).on);
  }
}

// A pulsed lamp takes LAMPPWR's edges: a write of the level it holds (a
// register write that changes another field of 0x03) switches nothing; the
// level lamp of a contact sensor follows the level.
TEST_F(LampTimer, APulsedLampFollowsTheEdgesOfLamppwr) {
  for (const char* model : {"gl843", "gl843ex", "gl841", "default"}) {
    SCOPED_TRACE(model);
    Open(model);
    const bool pulsed = scanner->Config().pulsedLamp;
    EXPECT_EQ(pulsed, scanner->Config().sensor == vscan::SensorKind::CCD);
    ASSERT_TRUE(Set("LAMPPWR", 1));
    EXPECT_TRUE(scanner->Lamp(0).on);
    ASSERT_TRUE(Set("LAMPTIM", 3));  // the same register, LAMPPWR kept
    EXPECT_TRUE(scanner->Lamp(0).on);
    ASSERT_TRUE(Set("LAMPPWR", 0));
    EXPECT_FALSE(scanner->Lamp(0).on);
    EXPECT_EQ(Get("LAMPSTS"), 0u);
    ASSERT_TRUE(Set("LAMPPWR", 0) && Set("LAMPPWR", 1));  // the driver's pulse for on
    EXPECT_TRUE(scanner->Lamp(0).on);
    EXPECT_EQ(Get("LAMPSTS"), 1u);
    ASSERT_TRUE(Set("LAMPPWR", 1) && Set("LAMPPWR", 0));  // and for off
    EXPECT_FALSE(scanner->Lamp(0).on);
  }
}

// LAMPPWM: 0 full light, otherwise its share of 256; a static line tells.
TEST_F(LampTimer, TheGl841sPwmDimsTheLamp) {
  Open("gl841");
  ASSERT_TRUE(Set("LAMPPWR", 1));
  EXPECT_EQ(scanner->Lamp(0).brightness, 1.0);
  for (uint32_t duty : {0x40u, 0x80u, 0xFFu}) {
    ASSERT_TRUE(Set("LAMPPWM", int(duty)));
    EXPECT_DOUBLE_EQ(scanner->Lamp(0).brightness, duty / 256.0);
  }
  ASSERT_TRUE(Set("LAMPPWM", 0));
  EXPECT_EQ(scanner->Lamp(0).brightness, 1.0);
}

}  // namespace
