// The register fields the device models, per controller chip.
#include "ChipFields.h"

#include <cstdio>
#include <deque>

#include "Device.h"

namespace vscan {

namespace {

using Places = std::vector<FieldPlace>;

FieldPlace Bits(const char* name, uint8_t reg, uint8_t mask) {
  return {name, reg, 1, mask};
}
FieldPlace Wide(const char* name, uint8_t reg, uint8_t count) {
  return {name, reg, count, 0xFF};
}

// A numbered field (GPIO9, GPOLED21): the name is kept for the table's life.
const char* Numbered(const char* stem, int n) {
  static std::deque<std::string> names;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%d", stem, n);
  for (const std::string& s : names)
    if (s == buf) return s.c_str();
  return names.emplace_back(buf).c_str();
}

// Fields first to first + count - 1 of a stem, one bit each, from bit `bit` of
// register reg upwards.
Places Run(const char* stem, int first, int count, uint8_t reg, int bit) {
  Places p;
  for (int i = 0; i < count; ++i) p.push_back(Bits(Numbered(stem, first + i), reg, uint8_t(1u << (bit + i))));
  return p;
}

// At the same place on every chip of the family.
Places Core() {
  return {
      Bits("CISSET", 0x01, 0x80),   Bits("DVDSET", 0x01, 0x20),  Bits("SHDAREA", 0x01, 0x02),
      Bits("SCAN", 0x01, 0x01),     Bits("NOTHOME", 0x02, 0x80), Bits("ACDCDIS", 0x02, 0x40),
      Bits("AGOHOME", 0x02, 0x20),  Bits("MTRPWR", 0x02, 0x10),  Bits("FASTFED", 0x02, 0x08),
      Bits("MTRREV", 0x02, 0x04),   Bits("AVEENB", 0x03, 0x40),  Bits("XPASEL", 0x03, 0x20),
      Bits("LAMPPWR", 0x03, 0x10),  Bits("LINEART", 0x04, 0x80), Bits("BITSET", 0x04, 0x40),
      Bits("FILTER", 0x04, 0x0C),   Bits("DPIHW", 0x05, 0xC0),   Bits("GMMENB", 0x05, 0x08),
      Bits("PWRBIT", 0x06, 0x10),   Bits("MOVE", 0x0F, 0xFF),    Wide("EXPR", 0x10, 2),
      Wide("EXPG", 0x12, 2),        Wide("EXPB", 0x14, 2),       Bits("LINESEL", 0x1E, 0x0F),
      Bits("SCANFED", 0x1F, 0xFF),  Bits("BUFSEL", 0x20, 0xFF),  Bits("STEPNO", 0x21, 0xFF),
      Bits("FWDSTEP", 0x22, 0xFF),  Bits("BWDSTEP", 0x23, 0xFF), Bits("FASTNO", 0x24, 0xFF),
      Wide("LINCNT", 0x25, 3),      Wide("DPISET", 0x2C, 2),     Wide("STRPIXEL", 0x30, 2),
      Wide("ENDPIXEL", 0x32, 2),    Bits("DUMMY", 0x34, 0xFF),   Wide("MAXWD", 0x35, 3),
      Wide("LPERIOD", 0x38, 2),     Wide("FEEDL", 0x3D, 3),      Bits("PWRBITRD", 0x41, 0x80),
      Bits("BUFEMPTY", 0x41, 0x40), Bits("HOMESNR", 0x41, 0x08), Bits("LAMPSTS", 0x41, 0x04),
      Wide("SCANCNT", 0x4B, 3),
  };
}

// From the GL841 on: lamp timer, scan mode, motor block at 0x67-0x6A, status at 0x40.
Places Later() {
  return {
      Bits("LAMPDOG", 0x03, 0x80), Bits("LAMPTIM", 0x03, 0x0F),  Bits("MTLLAMP", 0x05, 0x30),
      Bits("SCANMOD", 0x06, 0xE0), Bits("CLRLNCNT", 0x0D, 0x01), Bits("TGTIME", 0x1C, 0x07),
      Bits("MOTMFLG", 0x40, 0x02), Bits("DATAENB", 0x40, 0x01),  Bits("MOTORENB", 0x41, 0x01),
      Bits("FSHDEC", 0x69, 0xFF),  Bits("FMOVNO", 0x6A, 0xFF),   Bits("VRSCAN", 0x80, 0x03),
      Bits("MCNTSET", 0x09, 0xC0), Bits("LEDCNT", 0x7F, 0x0F),
  };
}

// The general-purpose lines 1 to 16 and their output enables (GL841 on).
Places Lines16() {
  Places p;
  for (const Places& r : {Run("GPIO", 1, 8, 0x6D, 0), Run("GPIO", 9, 8, 0x6C, 0), Run("GPOE", 1, 8, 0x6F, 0),
                          Run("GPOE", 9, 8, 0x6E, 0)})
    p.insert(p.end(), r.begin(), r.end());
  return p;
}

// Lines 17 to 28 of the GL843 family and the GL846.
Places Lines28() {
  Places p;
  for (const Places& r : {Run("GPIO", 17, 8, 0xA6, 0), Run("GPOE", 17, 8, 0xA7, 0), Run("GPO", 25, 3, 0xA8, 0),
                          Run("GPOE", 25, 3, 0xA8, 3), Run("GPO", 28, 1, 0xA9, 0)})
    p.insert(p.end(), r.begin(), r.end());
  return p;
}

// Blink enables of register 0x7E on the GL843Ex and the GL846.
Places Blink843Ex() {
  Places p = Run("GPOLED", 8, 3, 0x7E, 0);
  Places hi = Run("GPOLED", 21, 5, 0x7E, 3);
  p.insert(p.end(), hi.begin(), hi.end());
  return p;
}

// The GL843 family and the GL846: memory size, feeder sensors, pre- and post-feed.
Places Gl843On() {
  return {
      Bits("ADFSEL", 0x0A, 0x20),   Bits("CLKSET", 0x0B, 0xE0),   Bits("ENBDRAM", 0x0B, 0x08),
      Bits("DRAMSEL", 0x0B, 0x07),  Bits("CLRDOCJM", 0x0D, 0x02), Bits("ADFSNR", 0x40, 0x40),
      Bits("EPROMSEL", 0x0A, 0x08),
      Bits("COVERSNR", 0x40, 0x20), Bits("DOCJAM", 0x40, 0x08),   Bits("GPOADF", 0x6B, 0x01),
      Wide("PSTFED", 0x92, 2),      Wide("SCANLEN", 0x95, 3),
  };
}

// Gamma control bits of register 0x08 (GL841, GL843, GL843Ex).
Places Gamma08() {
  return {
      Bits("DECFLAG", 0x08, 0x40), Bits("GMMFFR", 0x08, 0x20), Bits("GMMFFG", 0x08, 0x10), Bits("GMMFFB", 0x08, 0x08),
      Bits("GMMZR", 0x08, 0x04),   Bits("GMMZG", 0x08, 0x02),  Bits("GMMZB", 0x08, 0x01),
  };
}

// The GL843's own step layout (GL843 and GL843Ex).
Places Gl843Steps() {
  return {
      Wide("VALIDWORD", 0x42, 3),  Bits("MTRTBL", 0x5B, 0x40), Bits("STEPSEL", 0x67, 0xC0),
      Bits("FSTPSEL", 0x68, 0xC0), Wide("PREFED", 0x90, 2),    Bits("STEPTIM", 0x9D, 0x0C),
  };
}

Places Join(std::initializer_list<Places> parts) {
  Places all;
  for (const Places& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Places Gl646() {
  return Join({Core(),
               {
                   Bits("FASTMOD", 0x01, 0x10),
                   Bits("STEPSEL", 0x02, 0x03),
                   Bits("LAMPDOG", 0x03, 0x08),
                   Bits("LAMPTIM", 0x03, 0x07),
                   Wide("LAMPPWM", 0x28, 3),
                   Bits("BASESEL", 0x05, 0x03),
                   Bits("MOTMFLG", 0x41, 0x01),
                   Wide("VALIDWORD", 0x42, 3),
                   Bits("FSTPSEL", 0x6A, 0xC0),
                   Bits("FMOVNO", 0x6B, 0xFF),
                   Bits("TGTIME", 0x6C, 0xC0),
               }});
}

Places Gl841() {
  return Join({Core(),
               Later(),
               Lines16(),
               Gamma08(),
               Run("GPOLED", 13, 6, 0x7E, 0),
               {
                   Bits("CLKSET", 0x09, 0x30),
                   Bits("LAMPPWM", 0x29, 0xFF),
                   Wide("VALIDWORD", 0x42, 3),
                   Bits("STEPSEL", 0x67, 0xC0),
                   Bits("FSTPSEL", 0x68, 0xC0),
                   Bits("GPO17", 0x6B, 0x01),
                   Bits("GPO18", 0x6B, 0x02),
               }});
}

Places Gl843() {
  return Join({Core(), Later(), Lines16(), Gl843On(), Lines28(), Gamma08(), Gl843Steps(),
               {Bits("GPOLED15", 0x7E, 0x01), Bits("GPOLED16", 0x7E, 0x02)}, Run("GPOLED", 21, 5, 0x7E, 2)});
}

Places Gl843Ex() {
  return Join({Core(),
               Later(),
               Lines16(),
               Gl843On(),
               Lines28(),
               Blink843Ex(),
               Gamma08(),
               Gl843Steps(),
               {
                   Bits("STAGGER", 0x01, 0x10),
                   Bits("CCDLMT", 0x0C, 0x07),
                   Bits("CLRMCNT", 0x0D, 0x04),
               }});
}

Places Gl846() {
  return Join({Core(),
               Later(),
               Lines16(),
               Gl843On(),
               Lines28(),
               Blink843Ex(),
               {
                   Bits("STAGGER", 0x01, 0x10),  Bits("CCDLMT", 0x0C, 0x0F),  Bits("CLRMCNT", 0x0D, 0x04),
                   Wide("VALIDWORD", 0x42, 4),   Bits("STEPSEL", 0x60, 0xE0), Bits("FSTPSEL", 0x63, 0xE0),
                   Wide("PREFED", 0x8F, 3),      Bits("STEPTIM", 0x9D, 0x0E), Bits("SPI_MOT", 0x9F, 0x20),
                   Bits("FULLPAGE", 0x9F, 0x10), Bits("AUTOADF", 0x9F, 0x08), Bits("MULDMYLN", 0x9F, 0x02),
                   Bits("RGMM_N", 0xBD, 0x01),   Bits("GGMM_N", 0xBD, 0x02),  Bits("BGMM_N", 0xBD, 0x04),
                   Bits("RGMM_F", 0xBE, 0x01),   Bits("GGMM_F", 0xBE, 0x02),  Bits("BGMM_F", 0xBE, 0x04),
                   Bits("SC_NUM", 0xBF, 0x3F),   Wide("RGMM_Z", 0xC5, 2),     Wide("GGMM_Z", 0xC7, 2),
                   Wide("BGMM_Z", 0xC9, 2),
               }});
}

}  // namespace

const std::vector<FieldPlace>& ChipFields(Chip chip) {
  static const Places gl646 = Gl646(), gl841 = Gl841(), gl843 = Gl843(), gl843ex = Gl843Ex(), gl846 = Gl846();
  switch (chip) {
    case Chip::GL646:
      return gl646;
    case Chip::GL841:
      return gl841;
    case Chip::GL843:
      return gl843;
    case Chip::GL843Ex:
      return gl843ex;
    case Chip::GL846:
      break;
  }
  return gl846;
}

const FieldPlace* FindChipField(Chip chip, const std::string& name) {
  for (const FieldPlace& f : ChipFields(chip))
    if (name == f.name) return &f;
  return nullptr;
}

std::optional<uint32_t> VirtualScanner::Field(const std::string& name) const {
  std::lock_guard<std::mutex> g(lock_);
  const FieldPlace* f = FindChipField(device_->config.chip, name);
  if (!f) return std::nullopt;
  return DecodeField(*f, [this](uint8_t r) { return device_->controller.ReadRegister(r); });
}

}  // namespace vscan
