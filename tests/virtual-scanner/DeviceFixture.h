// A virtual scanner driven as the driver drives it: register fields set and
// read through the driver's chip classes, tables written with the driver's
// memory transfers, time on the step clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Clock.h"
#include "support/ChipTables.h"
#include "support/VirtualFixture.h"

class DeviceTest : public VirtualBusTest {
 protected:
  void Open(const vscan::ModelConfig& m) {
    vscan::VirtualBus::Instance().DetachAll();
    chips.CloseUsb();
    // A fresh driver session: both shadows clear.
    for (int r = 0; r < MAXREGS; ++r) chips.m_reg[r] = 0;
    for (int a = 0; a < MAXAFEREGS; ++a) chips.m_afe[a] = 0;
    chips.ClearAllLink(false);
    chips.ClearAllLink(true);
    scanner = Attach(m);
    unsigned short vid = 0, pid = 0;
    int serial = 0;
    ASSERT_TRUE(chips.FindFirst(vid, pid, serial));
    tables = ControllerTables(chips);
    table = nullptr;
    for (const ChipTable& t : tables)
      if (t.kind == m.chip && t.chip != "GL848") table = &t;
    ASSERT_NE(table, nullptr);
  }
  void Open(const std::string& model) { Open(vscan::Model(model)); }
  // The model at another release number (its chip kept).
  static vscan::ModelConfig At(const std::string& model, uint16_t bcd) {
    vscan::ModelConfig m = vscan::Model(model);
    m.bcdDevice = bcd;
    return m;
  }

  bool Has(const char* field) const { return table->Find(field) != nullptr; }
  // A field set now, as the chip class sends it.
  bool Set(const char* field, int value) {
    const FieldRow* f = table->Find(field);
    if (!f || !f->set) {
      ADD_FAILURE() << table->chip << " has no setter " << field;
      return false;
    }
    return f->set(value, true);
  }
  // A field read from the device.
  int Get(const char* field) {
    const FieldRow* f = table->Find(field);
    if (!f || !f->get) {
      ADD_FAILURE() << table->chip << " has no getter " << field;
      return -1;
    }
    return f->get(true);
  }
  // A whole register written now, with the shadow.
  bool WriteRegister(uint8_t r, uint8_t value) {
    chips.m_reg[r] = value;
    return chips.WriteRegs(r, &chips.m_reg[r], 1, true);
  }

  // A motor table into slot 1 to 5, where and how the driver's table writer
  // puts it on this chip.
  bool WriteMotorTable(int slot, const std::vector<uint16_t>& entries) {
    std::vector<uint8_t> bytes;
    for (uint16_t e : entries) {
      bytes.push_back(uint8_t(e));
      bytes.push_back(uint8_t(e >> 8));
    }
    unsigned int len = unsigned(bytes.size());
    switch (scanner->Config().chip) {
      case vscan::Chip::GL646:
        return chips.WriteData(chips.CGL646::MotorAddr(slot - 1), bytes.data(), len);
      case vscan::Chip::GL841:
        return chips.WriteData(chips.CGL841::MotorAddr(slot - 1), bytes.data(), len);
      case vscan::Chip::GL843:
      case vscan::Chip::GL843Ex:
        return chips.WriteSramData(uint16_t(0x3800 + slot * 0x800), bytes.data(), len) && Set("MTRTBL", 0);
      case vscan::Chip::GL846:
        break;
    }
    return chips.WriteData(chips.CGL846::MotorAddr(slot - 1), bytes.data(), len);
  }
  // The fast table in every fast slot of the chip.
  bool WriteFastTable(const std::vector<uint16_t>& entries) {
    switch (scanner->Config().chip) {
      case vscan::Chip::GL646:
        return WriteMotorTable(2, entries);
      case vscan::Chip::GL846:
        return WriteMotorTable(4, entries) && WriteMotorTable(5, entries);
      default:
        return WriteMotorTable(4, entries);
    }
  }

  // Motor steps per step-count group: FMOVNO counts groups of this many.
  int Group(int stepTim) const {
    switch (scanner->Config().chip) {
      case vscan::Chip::GL646:
        return 1;
      case vscan::Chip::GL841:
        return 2;
      default:
        return 1 << stepTim;
    }
  }

  struct Feed {
    int fmovno = 0;
    int feedl = 0;
    bool backward = false;
    bool notHome = false;
    int stepTim = 0;
    int stepSel = 0;
  };
  // The fast-feed set-up of a move, then MOVE.
  bool FastFeed(const Feed& f) {
    bool ok = Set("NOTHOME", f.notHome) && Set("AGOHOME", 0) && Set("MTRPWR", 1) && Set("FASTFED", 1) &&
              Set("MTRREV", f.backward) && Set("FSTPSEL", f.stepSel) && Set("FMOVNO", f.fmovno) &&
              Set("FEEDL", f.feedl);
    if (Has("STEPTIM")) ok = ok && Set("STEPTIM", f.stepTim);
    return ok && Set("MOVE", 1);
  }

  // The step clock moved on to the given time.
  static void AdvanceTo(uint64_t micros) {
    const uint64_t now = platform::NowMicros();
    if (micros > now) platform::AdvanceMicros(micros - now);
  }

  AllChips chips;
  std::vector<ChipTable> tables;
  const ChipTable* table = nullptr;
  std::shared_ptr<vscan::VirtualScanner> scanner;
};
