// The scan engine object on a virtual scanner, with a model's settings file
// (the product's, or a fixture folder) opened and read at its root level.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ScanApi.h"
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
    unsigned short vid = 0, pid = 0;
    int serial = 0;
    ASSERT_TRUE(scan.FindFirst(vid, pid, serial));
    ASSERT_TRUE(scan.OpenRegistry(vid, pid, serial, false));
    ASSERT_TRUE(scan.ReadSettings(-1, -1, -1, -1));
    scan.WriteAllReg();
    scan.WriteAllAfe();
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
