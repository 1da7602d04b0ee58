// Test fixtures over the virtual scanner: a clean virtual bus, the step clock,
// and a driver connection with its protected members in reach.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CIOUSB.h"
#include "Clock.h"
#include "VirtualScanner.h"

// The connection with the members a test inspects.
class TestConnection : public CIOUSB {
 public:
  using CIOUSB::m_byInterrupt;
  using CIOUSB::m_nCarry;
  using CIOUSB::m_nDevIndex;
  using CIOUSB::m_nInMaxPacket;
  using CIOUSB::m_nInPipe;
  using CIOUSB::m_nOutPipe;
  using CIOUSB::m_pDev;
  using CIOUSB::m_pIntf;
  using CIOUSB::m_reg;
  using CIOUSB::m_afe;
  using CIOUSB::m_szSerial;
  using CIOUSB::m_service;
  using CIOUSB::m_carry;
  using CIOUSB::m_nPending;
  using CIOUSB::m_nResidue;
  using CIOUSB::m_nSysClock;
  void SetEppMode(int hsMode, int hsDelay, int fsMode, int fsDelay) {
    int* v = PropSlots(kProp_EppMode);
    v[0] = hsMode;
    v[1] = hsDelay;
    v[2] = fsMode;
    v[3] = fsDelay;
  }
};

class VirtualBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetStepMode();
    vscan::VirtualBus::Instance().DetachAll();
    vscan::InstallBackend();
  }
  void TearDown() override { vscan::VirtualBus::Instance().DetachAll(); }

  std::shared_ptr<vscan::VirtualScanner> Attach(const std::string& model = "default") {
    return vscan::VirtualBus::Instance().Attach(vscan::Model(model));
  }
  std::shared_ptr<vscan::VirtualScanner> Attach(const vscan::ModelConfig& config) {
    return vscan::VirtualBus::Instance().Attach(config);
  }
};

// A device of the given model attached and opened through the driver.
class OpenDeviceTest : public VirtualBusTest {
 protected:
  void Open(const std::string& model) { Open(vscan::Model(model)); }
  void Open(const vscan::ModelConfig& config) {
    scanner = Attach(config);
    unsigned short vid = 0, pid = 0;
    int serial = 0;
    ASSERT_TRUE(usb.FindFirst(vid, pid, serial));
    scanner->ClearLog();
  }
  void OpenAt(uint16_t bcd, bool highSpeed = true, const std::string& model = "default") {
    vscan::ModelConfig m = vscan::Model(model);
    m.bcdDevice = bcd;
    m.highSpeed = highSpeed;
    m.endpoints.clear();
    Open(m);
  }
  // Vendor requests the driver sent since the log was last cleared.
  std::vector<vscan::LoggedRequest> Sent() const {
    std::vector<vscan::LoggedRequest> out;
    for (auto& r : scanner->Requests())
      if (r.kind == vscan::RequestKind::Control) out.push_back(r);
    return out;
  }
  std::vector<vscan::LoggedRequest> Sent(uint16_t function) const { return scanner->VendorRequests(function); }
  std::vector<vscan::LoggedRequest> Bulk(vscan::RequestKind kind) const {
    std::vector<vscan::LoggedRequest> out;
    for (auto& r : scanner->Requests())
      if (r.kind == kind) out.push_back(r);
    return out;
  }

  TestConnection usb;
  std::shared_ptr<vscan::VirtualScanner> scanner;
};
