// The register fields of each controller chip, register by register.
#include "ChipFields.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "Device.h"

namespace vscan {

namespace {

using Places = std::vector<FieldPlace>;

// One register's bits from bit 7 down: each token a field name, "NAME:w" for a
// field of w bits, "-" for a free bit, "-:w" for w free bits; 8 bits in all.
Places Reg(uint8_t reg, const char* layout) {
  Places p;
  std::istringstream in(layout);
  std::string token;
  // The lowest bit placed so far; it starts one above bit 7 and must end at exactly 0.
  int bit = 8;
  while (in >> token) {
    int width = 1;
    if (const size_t colon = token.find(':'); colon != std::string::npos) {
      width = std::atoi(token.c_str() + colon + 1);
      token.resize(colon);
    }
    // A width below 1, which includes text that atoi reads as 0, is turned into a failure. The
    // break on a negative bit also comes before the shift below, which would be undefined for a
    // negative count.
    bit = width < 1 ? -1 : bit - width;
    if (bit < 0) break;
    // Free bits move the position but add no entry. In register 0x04, four one-bit tokens bring
    // bit to 4, then FILTER:2 brings it to 2 and gets the mask 3 << 2 = 0x0C.
    if (token != "-") p.push_back({token, reg, 1, uint8_t(((1u << width) - 1u) << bit)});
  }
  // Catches layouts that are too short as well as too long. ChipFields builds every chip's table
  // on its first call, so a bad row for one chip stops the program whichever chip was asked for.
  if (bit != 0) {
    std::fprintf(stderr, "virtual scanner: register 0x%02X's layout \"%s\" is not 8 bits\n", reg, layout);
    std::abort();
  }
  return p;
}

// Whole registers reg to reg + count - 1, the first most significant.
Places Wide(const char* name, uint8_t reg, uint8_t count) {
  // DecodeField ignores the mask when count is above 1 and joins the registers high byte first:
  // with 0x12 in 0x10 and 0x34 in 0x11, EXPR is 0x1234.
  return {{name, reg, count, 0xFF}};
}

// Joins the groups in the order given. FindChipField takes the first match, so a name repeated in
// a later group would be hidden by the earlier one.
Places Rows(std::initializer_list<Places> rows) {
  Places all;
  for (const Places& r : rows) all.insert(all.end(), r.begin(), r.end());
  return all;
}

// clang-format off
// At the same place on every chip.
Places Everywhere() {
  // Every chip's table starts with these rows. A field may stay here only while its register and
  // bits are the same on all five layouts; otherwise it belongs in a narrower group.
  return Rows({
      Reg(0x04, "LINEART BITSET - - FILTER:2 - -"),
      Reg(0x0E, "SCANRESET:8"),
      Reg(0x0F, "MOVE:8"),
      Wide("EXPR", 0x10, 2),
      Wide("EXPG", 0x12, 2),
      Wide("EXPB", 0x14, 2),
      Reg(0x17, "TGMODE:2 TGW:6"),
      Reg(0x19, "EXPDMY:8"),
      Reg(0x1D, "-:3 TGSHLD:5"),
      Reg(0x1E, "-:4 LINESEL:4"),
      Reg(0x1F, "SCANFED:8"),
      Reg(0x20, "BUFSEL:8"),
      Reg(0x21, "STEPNO:8"),
      Reg(0x22, "FWDSTEP:8"),
      Reg(0x23, "BWDSTEP:8"),
      Reg(0x24, "FASTNO:8"),
      Wide("LINCNT", 0x25, 3),
      Wide("DPISET", 0x2C, 2),
      Reg(0x2E, "BWHI:8"),
      Reg(0x2F, "BWLOW:8"),
      Wide("STRPIXEL", 0x30, 2),
      Wide("ENDPIXEL", 0x32, 2),
      Reg(0x34, "DUMMY:8"),
      Wide("MAXWD", 0x35, 3),
      Wide("LPERIOD", 0x38, 2),
      Wide("FEEDL", 0x3D, 3),
      Wide("SCANCNT", 0x4B, 3),
  });
}

// From the GL841 on.
Places Gl841On() {
  // Shared by every layout but the GL646, which has its own rows for several of these registers.
  // LAMPTIM, for one, has four bits here and three there, and LAMPDOG moves from bit 7 to bit 3.
  return Rows({
      Reg(0x02, "NOTHOME ACDCDIS AGOHOME MTRPWR FASTFED MTRREV - -"),
      Reg(0x03, "LAMPDOG AVEENB XPASEL LAMPPWR LAMPTIM:4"),
      Reg(0x05, "DPIHW:2 MTLLAMP:2 GMMENB -:3"),
      Reg(0x06, "SCANMOD:3 PWRBIT GAIN4 OPTEST:3"),
      Reg(0x1C, "-:5 TGTIME:3"),
      Reg(0x41, "PWRBITRD BUFEMPTY - - HOMESNR LAMPSTS - MOTORENB"),
      Reg(0x69, "FSHDEC:8"),
      Reg(0x6A, "FMOVNO:8"),
      Reg(0x6C, "GPIO16 GPIO15 GPIO14 GPIO13 GPIO12 GPIO11 GPIO10 GPIO9"),
      Reg(0x6D, "GPIO8 GPIO7 GPIO6 GPIO5 GPIO4 GPIO3 GPIO2 GPIO1"),
      Reg(0x6E, "GPOE16 GPOE15 GPOE14 GPOE13 GPOE12 GPOE11 GPOE10 GPOE9"),
      Reg(0x6F, "GPOE8 GPOE7 GPOE6 GPOE5 GPOE4 GPOE3 GPOE2 GPOE1"),
      Reg(0x7F, "-:4 LEDCNT:4"),
      Reg(0x80, "- - VRMOVE:2 - - VRSCAN:2"),
      Reg(0x87, "-:4 ENOFFSET - - AUTOCONF"),
  });
}

// The GL841 and both GL843 layouts.
Places Gl841To843Ex() {
  // The GL846 does not take this group: its VALIDWORD is one register longer, and its STEPSEL and
  // FSTPSEL are three bits wide in registers of their own.
  return Rows({
      Reg(0x08, "- DECFLAG GMMFFR GMMFFG GMMFFB GMMZR GMMZG GMMZB"),
      Wide("VALIDWORD", 0x42, 3),
      Reg(0x67, "STEPSEL:2 MTRPWM:6"),
      Reg(0x68, "FSTPSEL:2 FASTPWM:6"),
  });
}

// From the GL843 on.
Places Gl843On() {
  // CLKSET sits in the top three bits of 0x0B here, so bits 5 and 4 of 0x09, which hold it on the
  // GL841, are free.
  return Rows({
      Reg(0x09, "MCNTSET:2 - - BACKSCAN -:3"),
      Reg(0x0A, "- - ADFSEL - EPROMSEL -:3"),
      Reg(0x0B, "CLKSET:3 - ENBDRAM DRAMSEL:3"),
      Reg(0x40, "- ADFSNR COVERSNR - DOCJAM - MOTMFLG DATAENB"),
      Reg(0x6B, "- - GPOM12 GPOM11 -:3 GPOADF"),
      Wide("PSTFED", 0x92, 2),
      Wide("SCANLEN", 0x95, 3),
      Reg(0xA2, "-:3 RFHSET:5"),
      Reg(0xA6, "GPIO24 GPIO23 GPIO22 GPIO21 GPIO20 GPIO19 GPIO18 GPIO17"),
      Reg(0xA7, "GPOE24 GPOE23 GPOE22 GPOE21 GPOE20 GPOE19 GPOE18 GPOE17"),
      Reg(0xA8, "- - GPOE27 GPOE26 GPOE25 GPO27 GPO26 GPO25"),
      Reg(0xA9, "-:7 GPO28"),
  });
}

// The GL843 in both layouts.
Places Gl843Both() {
  // The GL846 has its own PREFED and STEPTIM: PREFED starts one register earlier and spans three,
  // and STEPTIM has mask 0x0E instead of 0x0C.
  return Rows({
      Reg(0x5B, "- MTRTBL -:6"),
      Wide("PREFED", 0x90, 2),
      Reg(0x9D, "-:4 STEPTIM:2 - -"),
  });
}

// The GL843Ex and the GL846.
Places Gl843ExOn() {
  // Takes the place of the GL843's own rows for the same three registers, so a table must use one
  // set or the other. STAGGER fills bit 4 of 0x01, which the GL843 leaves free.
  return Rows({
      Reg(0x01, "CISSET - DVDSET STAGGER COMPENB - SHDAREA SCAN"),
      Reg(0x0D, "-:5 CLRMCNT CLRDOCJM CLRLNCNT"),
      Reg(0x7E, "GPOLED25 GPOLED24 GPOLED23 GPOLED22 GPOLED21 GPOLED10 GPOLED9 GPOLED8"),
  });
}

// Each chip's own registers.
Places Gl646Own() {
  // Of the shared groups this chip uses only Everywhere, so the rest is spelled out here. Similar
  // names can sit elsewhere: MOTMFLG is bit 0 of 0x41 here, a place that holds MOTORENB from the
  // GL841 on, and FMOVNO is 0x6B instead of 0x6A.
  return Rows({
      Reg(0x01, "CISSET - DVDSET FASTMOD COMPENB - SHDAREA SCAN"),
      Reg(0x02, "NOTHOME ACDCDIS AGOHOME MTRPWR FASTFED MTRREV STEPSEL:2"),
      Reg(0x03, "- AVEENB XPASEL LAMPPWR LAMPDOG LAMPTIM:3"),
      Reg(0x05, "DPIHW:2 - - GMMENB - BASESEL:2"),
      Reg(0x06, "-:3 PWRBIT GAIN4 OPTEST:3"),
      Wide("LAMPPWM", 0x28, 3),
      Reg(0x41, "PWRBITRD BUFEMPTY - - HOMESNR LAMPSTS - MOTMFLG"),
      Wide("VALIDWORD", 0x42, 3),
      Reg(0x65, "- - MTRPWM:6"),
      Reg(0x66, "- - GPO12 GPO11 -:4"),
      Reg(0x68, "GPOM12 GPOM11 GPOE12 GPOE11 -:3 GPOE7"),
      Reg(0x69, "- - GPOE6 GPOE5 GPOE4 GPOE3 GPOE2 GPOE1"),
      Reg(0x6A, "FSTPSEL:2 FASTPWM:6"),
      Reg(0x6B, "FMOVNO:8"),
      Reg(0x6C, "TGTIME:2 -:6"),
  });
}

// MOTMFLG is in 0x40 on this chip, and LAMPPWM is the single register 0x29 rather than the GL646's
// three from 0x28.
Places Gl841Own() {
  return Rows({
      Reg(0x01, "CISSET - DVDSET - M16DRAM - SHDAREA SCAN"),
      Reg(0x09, "MCNTSET:2 CLKSET:2 BACKSCAN -:3"),
      Reg(0x0D, "-:7 CLRLNCNT"),
      Reg(0x29, "LAMPPWM:8"),
      Reg(0x40, "-:6 MOTMFLG DATAENB"),
      Reg(0x6B, "- - GPOM12 GPOM11 - - GPO18 GPO17"),
      Reg(0x7E, "- - GPOLED18 GPOLED17 GPOLED16 GPOLED15 GPOLED14 GPOLED13"),
  });
}

Places Gl843Own() {
  return Rows({
      Reg(0x01, "CISSET - DVDSET - COMPENB - SHDAREA SCAN"),
      Reg(0x0D, "-:6 CLRDOCJM CLRLNCNT"),
      Reg(0x7E, "- GPOLED25 GPOLED24 GPOLED23 GPOLED22 GPOLED21 GPOLED16 GPOLED15"),
  });
}

Places Gl843ExOwn() {
  return Rows({
      Reg(0x0C, "-:5 CCDLMT:3"),
      Reg(0x9E, "- SEL3INV -:6"),
      Reg(0x9F, "-:6 NEC8884 -"),
  });
}

// VALIDWORD takes four registers, 0x42 to 0x45, which exactly fills the 32-bit value DecodeField
// returns; a wider field would lose its top bits.
Places Gl846Own() {
  return Rows({
      Reg(0x0C, "-:4 CCDLMT:4"),
      Wide("VALIDWORD", 0x42, 4),
      Reg(0x60, "STEPSEL:3 -:5"),
      Reg(0x63, "FSTPSEL:3 -:5"),
      Reg(0x67, "- - MTRPWM:6"),
      Reg(0x68, "- - FASTPWM:6"),
      Wide("PREFED", 0x8F, 3),
      Reg(0x9D, "-:4 STEPTIM:3 -"),
      Reg(0x9F, "MASTER SLAVE SPI_MOT FULLPAGE AUTOADF - MULDMYLN -"),
      Reg(0xB8, "-:4 SW2_EN -:3"),
      Reg(0xBD, "-:5 BGMM_N GGMM_N RGMM_N"),
      Reg(0xBE, "-:5 BGMM_F GGMM_F RGMM_F"),
      Reg(0xBF, "- - SC_NUM:6"),
      Wide("RGMM_Z", 0xC5, 2),
      Wide("GGMM_Z", 0xC7, 2),
      Wide("BGMM_Z", 0xC9, 2),
  });
}
// clang-format on

Places Gl646() {
  // In each of these five lists no register is described twice. Keep that when moving a row
  // between groups, or two layouts would claim the same bits.
  return Rows({Everywhere(), Gl646Own()});
}

Places Gl841() {
  return Rows({Everywhere(), Gl841On(), Gl841To843Ex(), Gl841Own()});
}

Places Gl843() {
  return Rows({Everywhere(), Gl841On(), Gl841To843Ex(), Gl843On(), Gl843Both(), Gl843Own()});
}

Places Gl843Ex() {
  return Rows({Everywhere(), Gl841On(), Gl841To843Ex(), Gl843On(), Gl843Both(), Gl843ExOn(), Gl843ExOwn()});
}

// Leaves out Gl841To843Ex and Gl843Both, so fields found only there, such as DECFLAG and MTRTBL,
// do not exist on this chip and looking them up gives null.
Places Gl846() {
  return Rows({Everywhere(), Gl841On(), Gl843On(), Gl843ExOn(), Gl846Own()});
}

}  // namespace

const std::vector<FieldPlace>& ChipFields(Chip chip) {
  // All five tables are built once, on the first call, and never change afterwards. References to
  // them, and the pointers FindChipField returns into them, stay valid until static destruction.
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
      // Leaves the switch for the return below, so every path through the function returns a
      // table.
      break;
  }
  return gl846;
}

// The name must match exactly, case included; null means the chip has no such field.
const FieldPlace* FindChipField(Chip chip, const std::string& name) {
  for (const FieldPlace& f : ChipFields(chip))
    if (name == f.name) return &f;
  return nullptr;
}

namespace {

// The early GL841 releases (0x200-0x2FF) in the GL646's layout have these
// fields where the GL841 has them.
bool Gl841FieldFrom0x200(const std::string& name) {
  // None of these names is in the GL646's own table, so the list adds fields without moving any.
  // That is why GPOE1 to GPOE7, GPOE11 and GPOE12 are absent: the GL646 already has places for
  // them.
  static const char* const kNames[] = {
      "BACKSCAN", "CLRLNCNT", "FSHDEC",   "GPIO1",    "GPIO2",   "GPIO3",   "GPIO4",    "GPIO5",    "GPIO6",
      "GPIO7",    "GPIO8",    "GPIO9",    "GPIO10",   "GPIO11",  "GPIO12",  "GPIO13",   "GPIO14",   "GPIO15",
      "GPIO16",   "GPOE8",    "GPOE9",    "GPOE10",   "GPOE13",  "GPOE14",  "GPOE15",   "GPOE16",   "LEDCNT",
      "MTLLAMP",  "VRSCAN",   "AUTOCONF", "ENOFFSET", "SCANMOD", "DECFLAG", "GMMFFR",   "GMMFFG",   "GMMFFB",
      "GMMZR",    "GMMZG",    "GMMZB",    "GPOLED15", "GPOLED16"};
  for (const char* n : kNames)
    if (name == n) return true;
  return false;
}

}  // namespace

const FieldPlace* FindDeviceField(Chip chip, uint16_t bcd, const std::string& name) {
  // GPIO1 on a GL646 layout at release 0x200 resolves to bit 0 of 0x6D, the GL841's place; at
  // 0x1FF it gives null. Names outside the list use the GL646 table at either release.
  if (chip == Chip::GL646 && bcd >= 0x200 && Gl841FieldFrom0x200(name)) return FindChipField(Chip::GL841, name);
  return FindChipField(chip, name);
}

std::optional<uint32_t> VirtualScanner::Field(const std::string& name) const {
  // Held through the lookup and the register reads, so the bytes of a field spanning several
  // registers are read under one hold of the lock.
  std::lock_guard g(lock_);
  const FieldPlace* f = FindDeviceField(device_->config.chip, device_->config.bcdDevice, name);
  // An unknown field gives nullopt, which keeps it apart from a field whose value is 0.
  if (!f) return std::nullopt;
  // DecodeField masks the register and shifts the field down to bit 0: with 0x08 in register 0x04,
  // FILTER is (0x08 & 0x0C) >> 2 = 2.
  return DecodeField(*f, [this](uint8_t r) { return device_->controller.ReadRegister(r); });
}

}  // namespace vscan
