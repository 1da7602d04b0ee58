// The controller and front-end objects over one connection to a virtual
// scanner, as the scan engine holds them, with the members a test inspects.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "Afe.h"
#include "Asic.h"
#include "support/ShadowEdits.h"
#include "support/VirtualFixture.h"

class TestDriver : public testsupport::ShadowEdits<CAsic, CAfe> {
 public:
  using CAfe::m_nAfeKind;
  using CAfe::m_nRefDac;
  using CAfe::m_nRefDacSpan;
  using CAsic::m_nLampSelect;
  using CAsic::m_nLampStartTick;
  using CAsic::m_nPosition;
  using CAsic::m_nShadingAddr;
  using CAsic::m_UserData;
  using CAsic::m_wBufferBlocks;
  using CAsic::m_wFastTable;
  using CAsic::m_wScanTable;
  using CIOUSB::m_nSysClock;
  using CRegister::m_afe;
  using CRegister::m_reg;
};

// A dispatcher of a table row bound to the object d as a function; none
// where the row's access has no such form.
#define DRAVEX_T_SET_Set(n) [&d](int v, bool now) { return d._##n(v, now); }
#define DRAVEX_T_SET_Get(n) nullptr
#define DRAVEX_T_SET_SetGet(n) DRAVEX_T_SET_Set(n)
#define DRAVEX_T_GET_Set(n) nullptr
#define DRAVEX_T_GET_Get(n) [&d](bool reread) { return d._##n(reread); }
#define DRAVEX_T_GET_SetGet(n) DRAVEX_T_GET_Get(n)

// The device's chip for a release number: the GL646 below 0x300, then by range.
inline vscan::Chip ChipAt(uint16_t bcd) {
  if (bcd >= 0x600) return vscan::Chip::GL846;
  if (bcd >= 0x500) return vscan::Chip::GL843Ex;
  if (bcd >= 0x400) return vscan::Chip::GL843;
  if (bcd >= 0x300) return vscan::Chip::GL841;
  return vscan::Chip::GL646;
}

// A driver object on a virtual scanner; the driver interface's lamp globals
// start and end cleared, as at load.
class DriverTest : public VirtualBusTest {
 protected:
  void SetUp() override {
    VirtualBusTest::SetUp();
    g_iLampStartTicks = 0;
    g_fTALampEnable = false;
  }
  void TearDown() override {
    g_iLampStartTicks = 0;
    g_fTALampEnable = false;
    VirtualBusTest::TearDown();
  }
  // The flatbed motor's supply on where the model wires it, whatever settings
  // the test reads (the shadow keeps it, so that later batches do not undo it).
  void PowerTheBoardsMotor() {
    const vscan::BoardSwitch& w = scanner->Config().motorPowerSwitch;
    if (w.reg == 0) return;
    drv.m_reg[w.reg] = uint8_t((drv.m_reg[w.reg] & ~w.mask) | (w.value & w.mask));
    ASSERT_TRUE(drv.WriteReg(w.reg, drv.m_reg[w.reg]));
  }
  void Open(const vscan::ModelConfig& m) {
    vscan::VirtualBus::Instance().DetachAll();
    scanner = Attach(m);
    unsigned short vid = 0, pid = 0;
    int serial = 0;
    ASSERT_TRUE(drv.FindFirst(vid, pid, serial));
    scanner->ClearLog();
  }
  void OpenAt(uint16_t bcd, vscan::FrontEndKind afe = vscan::FrontEndKind::WM8199) {
    vscan::ModelConfig m = vscan::Model("default");
    m.bcdDevice = bcd;
    m.chip = ChipAt(bcd);
    m.frontEnd = afe;
    Open(m);
  }

  // Both shadows filled with a pattern that differs from register to
  // register, both dirty lists empty, the log cleared.
  void FillShadows(uint8_t seed = 0x5C) {
    for (int r = 0; r < MAXREGS; ++r) drv.m_reg[r] = uint8_t(seed ^ (r * 41));
    for (int a = 0; a < MAXAFEREGS; ++a) drv.m_afe[a] = uint16_t((seed << 8 | seed) ^ (a * 0x2B49));
    drv.ClearAllLink(false);
    drv.ClearAllLink(true);
    scanner->ClearLog();
  }
  std::array<uint8_t, MAXREGS> Regs() const {
    std::array<uint8_t, MAXREGS> r;
    std::memcpy(r.data(), drv.m_reg, MAXREGS);
    return r;
  }
  std::array<uint16_t, MAXAFEREGS> Afes() const {
    std::array<uint16_t, MAXAFEREGS> a;
    std::memcpy(a.data(), drv.m_afe, sizeof drv.m_afe);
    return a;
  }

  std::vector<int> Queued(bool afe) { return ::Queued(drv, afe); }
  std::vector<std::vector<uint8_t>> PairWrites() const { return ::PairWrites(scanner->Requests()); }
  std::vector<int> RegistersRead() const { return ::RegistersRead(scanner->Requests()); }

  TestDriver drv;
  std::shared_ptr<vscan::VirtualScanner> scanner;
};
