// Test fixtures over the virtual scanner: a clean virtual bus, the step clock
// (or the scaled clock for a fixture that runs a task), and a driver
// connection with its protected members in reach.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "CIOUSB.h"
#include "Clock.h"
#include "VirtualScanner.h"
#include "support/TestClock.h"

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

// The registers on a dirty list of a shadow, in list order.
inline std::vector<int> Queued(CRegister& shadow, bool afe) {
  unsigned char buf[6 * MAXREGS];
  unsigned int len = sizeof buf;
  shadow.GetAddrData(buf, len, afe);
  std::vector<int> out;
  for (unsigned i = 0; i < len; i += afe ? 6 : 2) out.push_back(buf[afe ? i + 1 : i]);
  return out;
}

// The (register, value) streams the driver sent, one per transfer: a pair
// request (0x83 with more than one byte) from 0x200 on; below, a bulk write
// after a pair-stream set-up, as long as the set-up announced.
inline std::vector<std::vector<uint8_t>> PairWrites(const std::vector<vscan::LoggedRequest>& log) {
  std::vector<std::vector<uint8_t>> out;
  size_t announced = 0;  // 0: no pair stream set up
  for (auto& r : log) {
    if (r.result != usbp::kSuccess) continue;
    if (r.kind == vscan::RequestKind::Control) {
      const bool setup = r.wValue == 0x82 && r.data.size() == 8 && r.data[0] == 1 && r.data[1] == 0x11;
      announced = setup ? r.data[4] | r.data[5] << 8 | r.data[6] << 16 | size_t(r.data[7]) << 24 : 0;
      if (r.wValue == 0x83 && r.data.size() > 1) out.push_back(r.data);
    } else if (r.kind == vscan::RequestKind::BulkOut && announced) {
      out.emplace_back(r.data.begin(), r.data.begin() + std::min(announced, r.data.size()));
      announced = 0;
    }
  }
  return out;
}

// The controller registers the driver read, in order: a selection (0x83 with
// one byte) followed by a read (0x84), or one status read (0x8E) of a
// register; requests that failed do not count.
inline std::vector<int> RegistersRead(const std::vector<vscan::LoggedRequest>& log) {
  std::vector<int> out;
  int selected = -1;
  for (auto& r : log) {
    if (r.result != usbp::kSuccess || r.kind != vscan::RequestKind::Control) continue;
    if (r.wValue == 0x83 && r.data.size() == 1) selected = r.data[0];
    if (r.wValue == 0x84 && selected >= 0) out.push_back(selected);
    if (r.wValue == 0x8E && (r.wIndex & 0xFF) == 0x22) out.push_back(r.wIndex >> 8);
  }
  return out;
}

class VirtualBusTest : public ::testing::Test {
 protected:
  // The clock the test runs on; a fixture that runs a task chooses Scaled.
  virtual TestClock TestClockMode() const { return TestClock::Step; }
  void SetUp() override {
    UseClock(TestClockMode());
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
