// A scanner pulled off the bus in the middle of a move or a homing: the waits
// end within a second of virtual time instead of polling a gone device until
// their limits.
#include <gtest/gtest.h>

#include <optional>

#include "MotionFixture.h"

namespace {

constexpr int kMicro = 128;

class UnpluggedMove : public MotionTest {
 protected:
  // Virtual microseconds from the first request refused as gone to now.
  std::optional<uint64_t> SinceGone() const {
    for (auto& r : scanner->Requests())
      if (r.result == usbp::kNoDevice) return platform::NowMicros() - r.timeMicros;
    return std::nullopt;
  }
};

TEST_F(UnpluggedMove, TheMotorWaitEndsWhenTheScannerGoes) {
  for (int after : {1, 5, 20}) {
    SCOPED_TRACE(after);
    OpenWith("", "default");
    ASSERT_TRUE(drv.MoveCarriage(6000, false));  // 10 inches: about 10 s of motor
    scanner->UnplugAfterRequests(after);
    const uint32_t t0 = TickCount();
    Printed([&] { drv.WaitMotorStop(10000); });
    EXPECT_TRUE(drv.DeviceGone());
    ASSERT_TRUE(SinceGone());
    EXPECT_LT(*SinceGone(), 1000000u);
    EXPECT_LT(TickCount() - t0, 60u * 5) << "the wait did not run on to its limit";
  }
}

// A homing pulled at several points: inside the move's set-up, in its wait,
// and the wait for home that follows.
TEST_F(UnpluggedMove, AHomingAndTheWaitAfterItEndWhenTheScannerGoes) {
  for (int after : {3, 12, 40}) {
    SCOPED_TRACE(after);
    OpenWith("motion-feeder", "gl846");
    ASSERT_TRUE(drv.HomeSel(0) && drv.MotorSel(0));
    scanner->PlaceCarriage(8 * 1200 * kMicro);
    scanner->ClearLog();
    scanner->UnplugAfterRequests(after);
    bool home = true;
    Printed([&] {
      home = drv.HomeCarriage();
      drv.WaitHomeStop(30000);
      drv.WaitMotorStop(10000);
    });
    EXPECT_FALSE(home);
    EXPECT_TRUE(drv.DeviceGone());
    ASSERT_TRUE(SinceGone());
    EXPECT_LT(*SinceGone(), 1000000u);
  }
}

// The feeder's loops poll without pause: a gone scanner must end them too.
TEST_F(UnpluggedMove, TheFeedersLoopsEndWhenTheScannerGoes) {
  for (int which = 0; which < 3; ++which) {
    SCOPED_TRACE(which);
    OpenWith("motion-feeder", "gl846");
    ASSERT_TRUE(drv.HomeSel(4) && drv.MotorSel(4));
    drv.m_bAdf = true;
    scanner->LoadFeeder({11000, 11000});
    if (which > 0) {
      Printed([&] { drv.AdfLoadPaper(true); });
      ASSERT_FALSE(drv.AdfSensor()) << "paper at the sensor";
    }
    scanner->ClearLog();
    scanner->UnplugAfterRequests(25);
    const uint32_t t0 = TickCount();
    Printed([&] {
      if (which == 0) drv.AdfLoadPaper(true);
      if (which == 1) drv.AdfEjectPaper();
      if (which == 2) drv.AdfEjectAllPaper();
    });
    ASSERT_TRUE(SinceGone());
    EXPECT_LT(*SinceGone(), 1000000u);
    EXPECT_LT(TickCount() - t0, 60u * 5);
  }
}

}  // namespace
