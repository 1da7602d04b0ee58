// Environment values a user can get wrong: each gets a message and a sane
// default, never a stopped or backwards clock, a wrong backend or a search
// that blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "Clock.h"
#include "UsbBackend.h"

namespace {

TEST(ClockRate, TextsThatAreNoUsableRateGiveRateOneAndSayWhy) {
  struct Case {
    const char* text;
    double rate;  // 1 with a message where the text is refused
    bool refused;
  } cases[] = {
      {"10", 10, false},       {"0.5", 0.5, false}, {" 250 ", 250, false}, {"100000", 100000, false},
      {"0.001", 0.001, false}, {"0", 1, true},      {"-3", 1, true},       {"abc", 1, true},
      {"", 1, true},           {"10x", 1, true},    {"inf", 1, true},      {"-inf", 1, true},
      {"nan", 1, true},        {"1e12", 1, true},   {"100001", 1, true},   {"1e-300", 1, true},
      {"0x10", 16, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string problem;
    EXPECT_EQ(platform::detail::RateFromText(c.text, &problem), c.rate);
    EXPECT_EQ(!problem.empty(), c.refused) << problem;
    if (c.refused) {
      EXPECT_NE(problem.find("DRAVEX_CLOCK_RATE"), std::string::npos);
    }
  }
  std::string problem;
  EXPECT_EQ(platform::detail::RateFromText(nullptr, &problem), 1.0);  // unset: quietly 1
  EXPECT_TRUE(problem.empty());
}

// A rate the clock cannot run at is not taken: it neither stops nor runs
// backwards.
TEST(ClockRate, TheClockRefusesRatesItCannotRunAt) {
  for (double rate : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan(""), 1e12, 1e-300}) {
    SCOPED_TRACE(rate);
    platform::SetScaledMode(rate);
    EXPECT_EQ(platform::ClockRate(), 1.0);
    const uint64_t t0 = platform::NowMicros();
    platform::usleep(2000);
    EXPECT_GE(platform::NowMicros(), t0 + 2000);
  }
  platform::SetStepMode();
}

// The longest waits convert to a real duration that the machine's clock can
// add to its time without overflowing, at the slowest rate too.
TEST(ClockRate, ConversionsOfTheLongestWaitsStayInRange) {
  for (double rate : {0.001, 1.0, 100000.0}) {
    SCOPED_TRACE(rate);
    platform::SetScaledMode(rate);
    for (uint64_t micros : {uint64_t(0), uint64_t(1), uint64_t(1) << 40, std::numeric_limits<uint64_t>::max()}) {
      const auto real = platform::detail::RealDuration(micros);
      EXPECT_GE(real.count(), 0);
      EXPECT_LE(real.count(), int64_t(1e18));
    }
  }
  platform::SetStepMode();
}

TEST(UsbBackends, TheListTakesExactNamesOnly) {
  struct Case {
    const char* list;
    bool libusb, virtualScanner;
    bool warned;
  } cases[] = {
      {nullptr, true, true, false},          {"", true, true, false},
      {"libusb", true, false, false},        {"virtual", false, true, false},
      {"libusb,virtual", true, true, false}, {" virtual , libusb ", true, true, false},
      {"novirtual", true, true, true},       {"virtual,nolibusb", false, true, true},
      {"libusbx", true, true, true},         {",,", true, true, true},
      {"VIRTUAL", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list ? c.list : "(unset)");
    testing::internal::CaptureStderr();
    const usbp::BackendChoice b = usbp::ParseBackendList(c.list);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(b.libusb, c.libusb);
    EXPECT_EQ(b.virtualScanner, c.virtualScanner);
    EXPECT_EQ(said.find("DRAVEX_USB_BACKENDS") != std::string::npos, c.warned) << said;
  }
}

}  // namespace
