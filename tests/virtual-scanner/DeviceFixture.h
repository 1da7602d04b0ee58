// A virtual scanner programmed through the USB connection alone: register
// fields set and read where the device's own register table places them,
// tables written with the connection's memory transfers at addresses stated
// here, time on the step clock. Nothing goes through the driver's chip
// classes, so what the device does is checked against the tests' figures,
// not against what the driver happens to send.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ChipFields.h"
#include "Clock.h"
#include "support/VirtualFixture.h"

class DeviceTest : public VirtualBusTest {
 protected:
  void Open(const vscan::ModelConfig& m) {
    vscan::VirtualBus::Instance().DetachAll();
    usb.CloseUsb();
    // A fresh session: both shadows clear.
    for (int r = 0; r < MAXREGS; ++r) usb.m_reg[r] = 0;
    for (int a = 0; a < MAXAFEREGS; ++a) usb.m_afe[a] = 0;
    usb.ClearAllLink(false);
    usb.ClearAllLink(true);
    scanner = Attach(m);
    unsigned short vid = 0, pid = 0;
    int serial = 0;
    ASSERT_TRUE(usb.FindFirst(vid, pid, serial));
    chip = m.chip;
    bcd = m.bcdDevice;
  }
  void Open(const std::string& model) { Open(vscan::Model(model)); }
  // The model at another release number (its chip kept).
  static vscan::ModelConfig At(const std::string& model, uint16_t bcd) {
    vscan::ModelConfig m = vscan::Model(model);
    m.bcdDevice = bcd;
    return m;
  }
  // The model with a feeder motor of another pitch.
  static vscan::ModelConfig FeederSteps(const std::string& model, int fullStepsPerInch) {
    vscan::ModelConfig m = vscan::Model(model);
    m.feederFullStepsPerInch = fullStepsPerInch;
    return m;
  }

  bool Has(const char* field) const { return vscan::FindDeviceField(chip, bcd, field) != nullptr; }
  const vscan::FieldPlace* Place(const char* field) const {
    const vscan::FieldPlace* f = vscan::FindDeviceField(chip, bcd, field);
    if (!f) ADD_FAILURE() << "the chip has no field " << field;
    return f;
  }
  // A field put into the shadow, its registers written now or queued for
  // the connection's WriteAllReg.
  bool Set(const char* field, int value, bool now = true) {
    const vscan::FieldPlace* f = Place(field);
    if (!f) return false;
    uint8_t* regs = usb.m_reg;
    if (f->count > 1) {
      for (int i = f->count - 1, v = value; i >= 0; --i, v >>= 8) regs[f->reg + i] = uint8_t(v);
    } else {
      int shift = 0;
      while (!((f->mask >> shift) & 1)) ++shift;
      regs[f->reg] = uint8_t((regs[f->reg] & ~f->mask) | ((unsigned(value) << shift) & f->mask));
    }
    if (now) return usb.WriteRegs(f->reg, &regs[f->reg], f->count, true);
    usb.SetLinks(f->reg, f->count, false);
    return true;
  }
  // A field read from the device (the shadow takes its registers).
  int Get(const char* field) {
    const vscan::FieldPlace* f = Place(field);
    if (!f) return -1;
    for (int i = 0; i < f->count; ++i)
      if (!usb.ReadReg(uint8_t(f->reg + i), &usb.m_reg[f->reg + i])) return -1;
    return int(vscan::DecodeField(*f, [&](uint8_t r) { return usb.m_reg[r]; }));
  }
  // The field's value as the shadow holds it.
  int Shadow(const char* field) const {
    const vscan::FieldPlace* f = Place(field);
    return f ? int(vscan::DecodeField(*f, [&](uint8_t r) { return usb.m_reg[r]; })) : -1;
  }
  // A whole register written now, with the shadow.
  bool WriteRegister(uint8_t r, uint8_t value) {
    usb.m_reg[r] = value;
    return usb.WriteRegs(r, &usb.m_reg[r], 1, true);
  }
  // The front-end clock, the sensor's and the flatbed motor's supplies, on
  // the lines the model wires them to.
  void Supplies(bool on) {
    const vscan::ModelConfig& c = scanner->Config();
    for (const vscan::BoardSwitch* w : {&c.afeClockSwitch, &c.sensorPowerSwitch, &c.motorPowerSwitch})
      if (w->reg)
        WriteRegister(w->reg, uint8_t((usb.m_reg[w->reg] & ~w->mask) | ((on ? w->value : ~w->value) & w->mask)));
  }

  // Where the chips keep their tables, as the memory transfers address them,
  // by the DPIHW and DRAMSEL in the shadow: the GL646 and GL841 in 32-byte
  // units; the GL843s' motor tables in their SRAM and their user records in
  // 32-byte units; the GL846 in bus bytes.
  // Motor table slot 1 to 5.
  unsigned MotorAddr(int slot) const {
    static constexpr unsigned motor646[4] = {0x0800, 0x1000, 0x1F80, 0};
    static constexpr unsigned motor841[4] = {0x0800, 0x1000, 0x2000, 0};
    const int dpihw = Shadow("DPIHW");
    switch (chip) {
      case vscan::Chip::GL646:
        return motor646[dpihw] + 16u * unsigned(slot - 1);
      case vscan::Chip::GL841:
        return motor841[dpihw] + 32u * unsigned(slot - 1);
      case vscan::Chip::GL843:
      case vscan::Chip::GL843Ex:
        return 0x3800u + 0x800u * unsigned(slot);  // in the SRAM
      case vscan::Chip::GL846:
        break;
    }
    return 0x10000000u + 0x4000u * unsigned(slot - 1);
  }
  // User-data record n.
  unsigned UserAddr(int n) const {
    static constexpr unsigned user646[4] = {0x0820, 0x1020, 0x1FA0, 0};
    static constexpr unsigned user841[4] = {0x08A0, 0x10A0, 0x20A0, 0};
    const int dpihw = Shadow("DPIHW");
    if (chip == vscan::Chip::GL646) return user646[dpihw] + unsigned(n);
    if (chip == vscan::Chip::GL841) return user841[dpihw] + unsigned(n);
    // The end of the memory by DRAMSEL, and how far below it the records
    // start at DPIHW 0 and at the others.
    struct Top {
      unsigned end, atDpihw0, other;
    };
    static constexpr Top tops[8] = {{1u << 16, 0x40, 0x100}, {1u << 16, 0x40, 0x100}, {1u << 18, 0x40, 0x100},
                                    {1u << 19, 0x140, 0x80}, {1u << 20, 0x40, 0x100}, {1u << 21, 0x140, 0x80},
                                    {1u << 16, 0x40, 0x100}, {1u << 16, 0x40, 0x100}};
    const Top& t = tops[(Has("DRAMSEL") ? Shadow("DRAMSEL") : 0) & 7];
    return t.end - (dpihw == 0 ? t.atDpihw0 : t.other) + unsigned(n);
  }
  // The GL846's gamma table of channel c, on its bus.
  static unsigned GammaAddr(int c) { return 0x01000000u + 0x200u * unsigned(c); }
  // The GL841's shading area of channel c at DPIHW 1, in 32-byte units.
  static unsigned ShadingAddr841(int c) {
    static constexpr unsigned areas[3] = {0x0000, 0x0550, 0x0AA0};
    return areas[c];
  }
  // A motor table into slot 1 to 5, where the chip keeps it.
  bool WriteMotorTable(int slot, const std::vector<uint16_t>& entries) {
    std::vector<uint8_t> bytes;
    for (uint16_t e : entries) {
      bytes.push_back(uint8_t(e));
      bytes.push_back(uint8_t(e >> 8));
    }
    unsigned int len = unsigned(bytes.size());
    if (chip == vscan::Chip::GL843 || chip == vscan::Chip::GL843Ex)
      return usb.WriteSramData(uint16_t(MotorAddr(slot)), bytes.data(), len) && Set("MTRTBL", 0);
    return usb.WriteData(MotorAddr(slot), bytes.data(), len);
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

  TestConnection usb;
  vscan::Chip chip = vscan::Chip::GL846;
  uint16_t bcd = 0x600;
  std::shared_ptr<vscan::VirtualScanner> scanner;
};
