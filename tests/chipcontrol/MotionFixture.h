// A driver object on a virtual scanner with a model's settings file read at
// its root level and the system clock set, as the scan engine has it before
// it moves anything; and the arithmetic of a fast feed as the device runs it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "DriverFixture.h"
#include "support/SettingsFixture.h"

// Timer counts of a fast feed through the table t: entries 0 to a-1 up,
// FEEDL steps at entry a-1, the same entries down; an entry of 0 counts
// 65536.
inline uint64_t FeedCounts(const unsigned short* t, uint64_t a, uint64_t feedl) {
  auto at = [&](uint64_t i) { return t[i] ? uint64_t(t[i]) : uint64_t(65536); };
  uint64_t up = 0;
  for (uint64_t i = 0; i < a; ++i) up += at(i);
  return 2 * up + feedl * at(a ? a - 1 : 0);
}

// Little-endian bytes of n table entries.
inline std::vector<uint8_t> TableBytes(const unsigned short* t, size_t n) {
  std::vector<uint8_t> b;
  for (size_t i = 0; i < n; ++i) {
    b.push_back(uint8_t(t[i]));
    b.push_back(uint8_t(t[i] >> 8));
  }
  return b;
}

class MotionTest : public DriverTest {
 protected:
  // fixture: a folder under tests/fixtures, or empty for the product's file.
  void OpenWith(const std::string& fixture, const std::string& model) {
    temp_.reset();
    resources_.reset();
    resources_.emplace(fixture);
    OpenAndRead(model);
  }
  // A settings file of its own, in the form settings_test::ModelPlist takes.
  void OpenWithPlist(const std::string& body, const std::string& model) {
    resources_.reset();
    temp_.emplace();
    temp_->Write(settings_test::ModelPlist(body));
    OpenAndRead(model);
  }

  // Motor steps per group of a step count on the device's chip.
  int Group() {
    if (drv.Bcd() > 0x3FF) return 1 << *scanner->Field("STEPTIM");
    return drv.Bcd() > 0x2FF ? 2 : 1;
  }
  // Microseconds the device's last run takes by the host's fast table and
  // the timer base the device holds.
  uint64_t FeedMicros() {
    const uint64_t a = uint64_t(Group()) * *scanner->Field("FMOVNO");
    const uint64_t counts = FeedCounts(drv.m_wFastTable, a, *scanner->Field("FEEDL"));
    const uint64_t ns = counts * uint64_t(drv.MotorUnitTime()) << *scanner->Field("TGTIME");
    return (ns + 999) / 1000;
  }
  // Waits for the motor as the driver does. The ticks it took.
  uint32_t WaitStopped() {
    const uint32_t start = TickCount();
    drv.WaitMotorStop(10000);
    return TickCount() - start;
  }

  // Register writes since the settings were opened (or Mark()).
  void Mark() { mark_ = scanner->RegisterWrites().size(); }
  std::vector<vscan::RegisterWrite> Writes() const {
    auto all = scanner->RegisterWrites();
    return std::vector<vscan::RegisterWrite>(all.begin() + long(std::min(mark_, all.size())), all.end());
  }
  // Motor starts (MOVE written) since Mark().
  int Starts() const {
    int n = 0;
    for (auto& w : Writes())
      if (w.reg == 0x0F && w.value != 0) ++n;
    return n;
  }
  // A field of registers first..last (big-endian) as the device held it when
  // the motor was started the nth time since Mark().
  uint32_t AtStart(int first, int last, int n = 1) const {
    const auto all = scanner->RegisterWrites();
    size_t at = mark_;
    for (int starts = 0; at < all.size(); ++at)
      if (all[at].reg == 0x0F && all[at].value != 0 && ++starts == n) break;
    uint32_t v = 0;
    for (int r = first; r <= last; ++r) {
      uint8_t b = 0;
      for (size_t j = at; j-- > 0;)
        if (all[j].reg == r) {
          b = all[j].value;
          break;
        }
      v = v << 8 | b;
    }
    return v;
  }

  // What the driver printed while f ran.
  template <class F>
  std::string Printed(F f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
  }

  void OpenAndRead(const std::string& model) {
    Open(vscan::Model(model));
    ASSERT_TRUE(drv.OpenRegistry(0x7A9B, 0x9100, 0, false));
    ASSERT_TRUE(drv.ReadSettings(-1, -1, -1, -1));
    ASSERT_TRUE(drv.SetSystemClock());
    ASSERT_TRUE(drv.WriteAllReg());
    PowerTheBoardsMotor();  // as a scan's set-up has it
    scanner->ClearLog();
    mark_ = scanner->RegisterWrites().size();
  }

  std::optional<settings_test::FixtureResources> resources_;
  std::optional<settings_test::TempResources> temp_;
  size_t mark_ = 0;
};
