// The driver object over a virtual scanner, its settings read from the
// model's file; helpers to wait in virtual time and to watch the interrupt
// reads in the device's log. The object is a CScanApi itself, not a class
// derived from it, as the driver makes it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <memory>

#include "Api.h"
#include "Clock.h"
#include "support/ShadowEdits.h"
#include "support/VirtualFixture.h"

// The lock and the globals the button task shares start and end as at load.
class ApiDeviceTest : public VirtualBusTest {
 protected:
  void SetUp() override {
    VirtualBusTest::SetUp();
    ResetShared();
  }
  void TearDown() override {
    if (drv) drv->CloseInterruptDetect();
    drv.reset();
    ResetShared();
    VirtualBusTest::TearDown();
    platform::SetStepMode();
  }
  static void ResetShared() {
    CScanApi::Lock(false, 0);
    CScanApi::ScanLock(false, 0);
    g_ButtonID = 0;
    g_Button_UpDown_Count = 0;
  }

  void Open(const vscan::ModelConfig& m) {
    scanner = Attach(m);
    drv = std::make_unique<CScanApi>();
    unsigned short vid = 0, pid = 0;
    int serial = 0;
    ASSERT_TRUE(drv->FindFirst(vid, pid, serial));
    ASSERT_TRUE(drv->OpenRegistry(vscan::kVendorId, vscan::kProductId, 0, false));
    ASSERT_TRUE(drv->ReadSettings(-1, -1, -1, -1));
    drv->m_nSource = 0;
  }
  void Open(const std::string& model = "default") { Open(vscan::Model(model)); }
  // A setting's values, as a settings level would leave them.
  void Setting(int key, std::initializer_list<int> values) { testsupport::PutSetting(*drv, key, values); }

  // Waits in virtual time until pred holds; false after limitMs.
  static bool WaitUntil(const std::function<bool()>& pred, int limitMs = 5000) {
    const uint64_t end = platform::NowMicros() + uint64_t(limitMs) * 1000;
    while (!pred()) {
      if (platform::NowMicros() > end) return false;
      platform::SleepMs(2);
    }
    return true;
  }

  // The sequence number of the device's latest request.
  uint64_t LastRequest() const {
    auto log = scanner->Requests();
    return log.empty() ? 0 : log.back().sequence;
  }
  // Interrupt status reads after the request numbered since.
  size_t StatusReadsAfter(uint64_t since) const {
    size_t n = 0;
    for (auto& r : scanner->Requests())
      if (r.sequence > since && r.IsVendor(0x8E) && (r.wIndex & 0xFF) == 0x21) ++n;
    return n;
  }
  // Waits until the driver has read the interrupt status n more times.
  bool WaitForStatusReads(size_t n) {
    const uint64_t since = LastRequest();
    return WaitUntil([&] { return StatusReadsAfter(since) >= n; });
  }

  // Whether someone holds the device lock; takes and gives it back when not.
  static bool LockHeld() {
    if (!CScanApi::Lock(true, 0)) return true;
    CScanApi::Lock(false, 0);
    return false;
  }

  std::unique_ptr<CScanApi> drv;
  std::shared_ptr<vscan::VirtualScanner> scanner;
};

// The same for a test that runs the button task: the scaled clock.
class ApiTaskTest : public ApiDeviceTest {
 protected:
  TestClock TestClockMode() const override { return TestClock::Scaled; }
};
