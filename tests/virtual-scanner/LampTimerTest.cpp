// The lamp-off timer and the lamp's PWM: armed by LAMPDOG, the timer puts
// the lamps off LAMPTIM x 2^MTLLAMP minutes after the arming (or the
// lighting, the later) and clears LAMPPWR; LAMPPWM dims the GL841's lamp.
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
    EXPECT_EQ(scanner->Field("LAMPPWR").value_or(9), c.minutes == 0 ? 1u : 0u);  // the controller cleared it
  }
}

// Disarming stops the count; lighting the lamp again after it went off
// restarts both the lamp and the count.
TEST_F(LampTimer, DisarmingAndRelighting) {
  Open("gl843");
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
  ASSERT_TRUE(Set("LAMPPWR", 1));  // lit again: a new warm-up, a new count
  EXPECT_TRUE(scanner->Lamp(0).on);
  EXPECT_FALSE(scanner->Lamp(0).warm);
  AdvanceTo(platform::NowMicros() + kMinute - 1);
  EXPECT_TRUE(scanner->Lamp(0).on);
  AdvanceTo(platform::NowMicros() + 1);
  EXPECT_FALSE(scanner->Lamp(0).on);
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
