// Every chip class over one connection to a virtual scanner, with the chips'
// field tables and what the driver sent or read, from the device's log.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "support/ChipTables.h"
#include "support/VirtualFixture.h"

class ChipTest : public VirtualBusTest {
 protected:
  // A scanner with that chip at that release number, opened through the driver.
  void OpenAt(vscan::Chip chip, uint16_t bcd) {
    vscan::VirtualBus::Instance().DetachAll();
    vscan::ModelConfig m = vscan::Model("default");
    m.chip = chip;
    m.bcdDevice = bcd;
    scanner = Attach(m);
    unsigned short vid = 0, pid = 0;
    int serial = 0;
    ASSERT_TRUE(chips.FindFirst(vid, pid, serial));
    scanner->ClearLog();
  }
  void OpenFor(const ChipTable& t) { OpenAt(t.kind, t.bcd); }

  // Both shadows filled with a pattern that differs from register to
  // register, both dirty lists empty.
  void FillShadows(uint8_t seed = 0xA5) {
    for (int r = 0; r < MAXREGS; ++r) chips.m_reg[r] = uint8_t(seed ^ (r * 37));
    for (int a = 0; a < MAXAFEREGS; ++a) chips.m_afe[a] = uint16_t((seed << 8 | seed) ^ (a * 0x1F3B));
    chips.ClearAllLink(false);
    chips.ClearAllLink(true);
  }

  std::vector<int> Queued(bool afe) { return ::Queued(chips, afe); }

  // Every request since the log was last cleared: control and bulk.
  std::vector<vscan::LoggedRequest> Sent() const { return scanner->Requests(); }

  std::vector<std::vector<uint8_t>> PairWrites() const { return ::PairWrites(Sent()); }
  std::vector<int> RegistersRead() const { return ::RegistersRead(Sent()); }

  AllChips chips;
  std::shared_ptr<vscan::VirtualScanner> scanner;
};

// The registers of a controller field, in order.
inline std::vector<int> RegistersOf(const FieldRow& f) {
  std::vector<int> out;
  for (int i = 0; i < f.count; ++i) out.push_back(f.reg + i);
  return out;
}

// (register, value) pairs of the field's registers as the shadow holds them.
inline std::vector<uint8_t> PairsOf(const FieldRow& f, const uint8_t* regs) {
  std::vector<uint8_t> out;
  for (int r : RegistersOf(f)) {
    out.push_back(uint8_t(r));
    out.push_back(regs[r]);
  }
  return out;
}
