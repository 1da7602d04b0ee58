// The scan engine object on a virtual scanner, with a model's settings file
// (the product's, or a fixture folder) opened and read at its root level.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "DriverShared.h"
#include "ScanFixture.h"
#include "support/SettingsFixture.h"
#include "support/VirtualFixture.h"

class EngineDeviceTest : public VirtualBusTest {
 protected:
  void SetUp() override {
    VirtualBusTest::SetUp();
    savedFlatbed_ = ReflectionCap;
    savedAdf_ = AdfCap;
    std::memset(&start_scan, 0, sizeof start_scan);
  }
  void TearDown() override {
    ReflectionCap = savedFlatbed_;
    AdfCap = savedAdf_;
    VirtualBusTest::TearDown();
  }
  // fixture: a folder under tests/fixtures, or empty for the product's file.
  void Open(const std::string& model, const std::string& fixture = "") {
    resources_.reset();
    resources_.emplace(fixture);
    vscan::VirtualBus::Instance().DetachAll();
    scanner = Attach(vscan::Model(model));
    ASSERT_NO_FATAL_FAILURE(OpenAtRoot(scan));
    scanner->ClearLog();
  }
  // The 16-bit value of a register pair on the device, high byte first.
  int Pair(int reg) const { return scanner->Register(uint8_t(reg)) << 8 | scanner->Register(uint8_t(reg + 1)); }
  int DevField(const char* name) const { return int(*scanner->Field(name)); }

  TestScan scan;
  std::shared_ptr<vscan::VirtualScanner> scanner;

 private:
  std::optional<settings_test::FixtureResources> resources_;
  SourceCapabilityRecord savedFlatbed_{}, savedAdf_{};
};

// The same on the scaled clock, for tests whose scans run the scan task; the
// button task a scan's stop opens is closed at the end.
class ScaledEngineDeviceTest : public EngineDeviceTest {
 protected:
  TestClock TestClockMode() const override { return TestClock::Scaled; }
  void TearDown() override {
    scan.CloseInterruptDetect();
    EngineDeviceTest::TearDown();
  }
};
