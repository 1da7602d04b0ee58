// The controller object's field dispatchers, row by row of their table, on a
// scanner at each boundary of the release number: the chip the dispatch
// pattern names writes and reads the field at its own register and bits; a
// field the chip in use lacks returns true or 0 and touches neither shadow nor
// device.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "ChipFields.h"
#include "DriverFixture.h"
#include "support/ChipTables.h"
#include "support/SettingsFixture.h"

namespace {

struct Dispatcher {
  std::string name;
  std::string pattern;
  std::function<bool(int, bool)> set;  // empty: no setter
  std::function<int(bool)> get;        // empty: no getter
};

std::vector<Dispatcher> Dispatchers(TestDriver& d) {
  std::vector<Dispatcher> out;
#define DRAVEX_ASIC_FIELD(n, access, pattern) \
  out.push_back({#n, #pattern, DRAVEX_T_SET_##access(n), DRAVEX_T_GET_##access(n)});
#include "AsicDispatch.def"
#undef DRAVEX_ASIC_FIELD
  return out;
}

// The chip each pattern names, by column of the release number: "-" none
// (missing field), "false" a setter that fails.
const std::map<std::string, std::array<std::string, 6>> kPatterns = {
    // below 0x200, 0x200-0x2FF, 0x300-0x3FF, 0x400-0x4FF, 0x500-0x5FF, 0x600 and up
    {"S", {"GL646", "GL646", "GL841", "GL843", "GL843Ex", "GL846"}},
    {"F2", {"-", "GL841", "GL841", "GL843", "GL843Ex", "GL846"}},
    {"F4", {"-", "-", "-", "GL843", "GL843Ex", "GL846"}},
    {"F5", {"-", "-", "-", "-", "GL843Ex", "GL846"}},
    {"X5", {"-", "-", "-", "-", "GL843Ex", "-"}},
    {"F6", {"-", "-", "-", "-", "-", "GL846"}},
    {"G6", {"GL646", "GL646", "-", "-", "-", "-"}},
    {"L1", {"-", "-", "GL841", "GL841", "GL841", "GL841"}},
    {"L3", {"-", "GL841", "GL841", "GL843", "GL843", "GL843"}},
    {"M2", {"-", "GL841", "GL841", "GL843", "GL843Ex", "GL843"}},
    {"C", {"GL646", "-", "-", "GL843", "GL843Ex", "GL846"}},
    {"P", {"GL646", "GL646", "GL841", "-", "-", "-"}},
    {"T", {"-", "-", "-", "GL843", "GL843Ex", "false"}},
};

struct Boundary {
  uint16_t bcd;
  int column;
};
const Boundary kBoundaries[] = {{0x101, 0}, {0x1FF, 0}, {0x200, 1}, {0x2FF, 1}, {0x300, 2}, {0x3FF, 2},
                                {0x400, 3}, {0x4FF, 3}, {0x500, 4}, {0x5FF, 4}, {0x600, 5}, {0x602, 5}};

std::vector<std::string> Words(const char* text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Every dispatcher the layers above call, with its form and pattern: the scan,
// motor, output and sensor registers, the controller object's own fields and
// the further fields of chip control. A field listed twice has one pattern.
TEST(AsicDispatchTable, HoldsExactlyTheListedDispatchersWithTheirPatterns) {
  struct Listed {
    const char* pattern;
    const char* form;
    const char* fields;
  };
  const Listed lists[] = {
      // The scan, motor, output and sensor registers.
      {"S", "set",
       "AGOHOME AVEENB BITSET BWDSTEP BWHI BWLOW CISSET DPISET DUMMY DVDSET ENDPIXEL EXPB EXPR FEEDL FILTER FMOVNO "
       "FWDSTEP GMMENB GPOE1 GPOE2 GPOE3 GPOE4 GPOE5 GPOE6 GPOE7 GPOE11 GPOE12 LAMPDOG LAMPPWR LAMPTIM LINCNT LINEART "
       "LINESEL MOVE MTRPWR MTRREV OPTEST PWRBIT SCAN SCANFED SCANRESET STEPSEL STRPIXEL TGMODE TGTIME"},
      {"S", "get",
       "ACDCDIS AGOHOME BUFEMPTY BWDSTEP BWHI BWLOW CISSET DPISET DUMMY DVDSET ENDPIXEL FILTER GAIN4 GMMENB LINCNT "
       "LINESEL MOTMFLG MTRPWR MTRREV OPTEST PWRBIT PWRBITRD SCAN SCANCNT SHDAREA STEPNO STEPSEL STRPIXEL TGSHLD TGW "
       "VALIDWORD XPASEL"},
      {"F2", "set",
       "BACKSCAN CLRLNCNT FSHDEC GPIO1 GPIO2 GPIO3 GPIO4 GPIO5 GPIO6 GPIO7 GPIO8 GPIO9 GPIO10 GPIO11 GPIO12 GPIO13 "
       "GPIO14 GPIO15 GPIO16 GPOE8 GPOE9 GPOE10 GPOE13 GPOE14 GPOE15 GPOE16 LEDCNT MTLLAMP VRSCAN"},
      {"F2", "get", "AUTOCONF ENOFFSET FSHDEC GPIO7 SCANMOD VRSCAN"},
      {"F4", "set",
       "ADFSEL CLRDOCJM ENBDRAM GPIO17 GPIO18 GPIO19 GPIO20 GPIO21 GPIO22 GPIO23 GPIO24 GPO25 GPO26 GPO27 GPO28 "
       "GPOADF GPOE17 GPOE18 GPOE19 GPOE20 GPOE21 GPOE22 GPOE23 GPOE24 GPOE25 GPOE26 GPOE27 GPOLED21 GPOLED22 "
       "GPOLED23 GPOLED24 GPOLED25 PREFED PSTFED RFHSET SCANLEN STEPTIM"},
      {"F4", "get", "ADFSNR COVERSNR PSTFED STEPTIM"},
      {"F5", "set", "CCDLMT CLRMCNT GPOLED8 GPOLED9 GPOLED10 STAGGER"},
      {"X5", "set", "NEC8884 SEL3INV"},
      {"F6", "set",
       "AUTOADF BGMM_F BGMM_N BGMM_Z FULLPAGE GGMM_F GGMM_N GGMM_Z MASTER RGMM_F RGMM_N RGMM_Z SLAVE SW2_EN"},
      {"F6", "get", "AUTOADF SC_NUM"},
      {"M2", "set", "DECFLAG GMMFFB GMMFFG GMMFFR GMMZB GMMZG GMMZR"},
      {"L1", "set", "GPO17 GPO18 GPOLED13 GPOLED14 GPOLED17 GPOLED18"},
      {"L1", "get", "GPO17 GPO18"},
      {"L3", "set", "GPOLED15 GPOLED16"},
      {"C", "get", "COMPENB"},
      {"P", "set", "LAMPPWM"},
      {"G6", "get", "FASTMOD"},
      // The controller object's own.
      {"S", "set", "NOTHOME FASTFED ACDCDIS FSTPSEL EXPDMY XPASEL STEPNO FASTNO BUFSEL LPERIOD EXPG MAXWD"},
      {"S", "get",
       "TGTIME FSTPSEL HOMESNR TGMODE DPIHW LAMPSTS GPOM11 GPOM12 FASTPWM MTRPWM GPOE11 GPOE12 FWDSTEP LINEART BITSET "
       "FEEDL LPERIOD EXPR EXPG EXPB"},
      {"F2", "set", "CLKSET"},
      {"F2", "get", "GPIO16 DATAENB MOTORENB MCNTSET GPIO11 GPIO12 VRMOVE"},
      {"F4", "set", "EPROMSEL"},
      {"F4", "get", "DOCJAM DRAMSEL"},
      {"F6", "set", "SPI_MOT"},
      {"F6", "get", "MULDMYLN FULLPAGE"},
      {"G6", "get", "BASESEL GPO11 GPO12"},
      {"L1", "get", "M16DRAM"},
      {"T", "set", "MTRTBL"},
      // Further fields of chip control.
      {"F6", "set", "RGMM_Z GGMM_Z BGMM_Z RGMM_N GGMM_N BGMM_N RGMM_F GGMM_F BGMM_F"},
      {"M2", "set", "DECFLAG GMMZR GMMZG GMMZB GMMFFR GMMFFG GMMFFB"},
      {"F4", "set", "ADFSEL STEPTIM GPOADF"},
      {"F4", "get", "STEPTIM ADFSNR"},
      {"S", "set", "TGTIME MTRREV FMOVNO STEPSEL FEEDL EXPR EXPB AGOHOME MTRPWR MOVE LAMPPWR"},
      {"S", "get", "CISSET STEPSEL STEPNO ACDCDIS XPASEL LINESEL FILTER MOTMFLG"},
      {"F2", "get", "SCANMOD VRSCAN"},
      {"G6", "get", "FASTMOD"},
  };
  std::map<std::pair<std::string, std::string>, std::string> listed;
  for (const Listed& l : lists) {
    for (const std::string& name : Words(l.fields)) {
      auto [it, fresh] = listed.emplace(std::make_pair(name, std::string(l.form)), l.pattern);
      EXPECT_EQ(it->second, l.pattern) << name << " listed with two patterns";
    }
  }
  TestDriver d;
  std::map<std::pair<std::string, std::string>, std::string> table;
  for (const Dispatcher& x : Dispatchers(d)) {
    EXPECT_TRUE(kPatterns.count(x.pattern)) << x.name;
    if (x.set) table[{x.name, "set"}] = x.pattern;
    if (x.get) table[{x.name, "get"}] = x.pattern;
  }
  EXPECT_EQ(table, listed);
  EXPECT_EQ(table.size(), 248u);
}

class AsicDispatch : public DriverTest {
 protected:
  std::vector<int> Registers(const FieldRow& f) {
    std::vector<int> out;
    for (int i = 0; i < f.count; ++i) out.push_back(f.reg + i);
    return out;
  }
  // The field's registers as the device holds them, indexed by register.
  std::array<uint8_t, 256> DeviceRegs(const FieldRow& f) {
    std::array<uint8_t, 256> regs{};
    for (int r : Registers(f)) regs[r] = scanner->Register(uint8_t(r));
    return regs;
  }
  static void Store(std::array<uint8_t, MAXREGS>& regs, const FieldRow& f, uint32_t v) {
    if (f.count == 1) {
      regs[f.reg] = uint8_t((regs[f.reg] & ~f.Mask()) | ((v << f.lo) & f.Mask()));
      return;
    }
    for (int i = 0; i < f.count; ++i) regs[f.reg + i] = uint8_t(v >> (8 * (f.count - 1 - i)));
  }
};

TEST_F(AsicDispatch, EveryDispatcherReachesThePatternsChipAtEveryBoundary) {
  AllChips layout;  // the chip classes' own field tables
  const std::vector<ChipTable> chips = ControllerTables(layout);
  auto tableOf = [&](const std::string& name) -> const ChipTable& {
    for (const ChipTable& t : chips)
      if (t.chip == name) return t;
    ADD_FAILURE() << "no chip " << name;
    return chips.front();
  };
  const std::vector<Dispatcher> dispatchers = Dispatchers(drv);
  for (const Boundary& b : kBoundaries) {
    SCOPED_TRACE(testing::Message() << "release number 0x" << std::hex << b.bcd);
    OpenAt(b.bcd);
    ASSERT_EQ(drv.Bcd(), b.bcd);
    for (const Dispatcher& d : dispatchers) {
      SCOPED_TRACE(d.name);
      const std::string& serves = kPatterns.at(d.pattern)[b.column];
      const bool missing = serves == "-" || serves == "false";
      const ChipTable* chip = missing ? nullptr : &tableOf(serves);
      const FieldRow* f = chip ? chip->Find(d.name) : nullptr;
      if (!missing) {
        ASSERT_TRUE(f) << serves << " has no such field";
      }

      if (d.set) {
        // At once: the field's registers, as the shadow now holds them, in one
        // transfer; the register's other bits kept.
        FillShadows();
        const auto before = Regs();
        const uint32_t v = f ? ~f->Decode(before.data()) & f->ValueMask() : 0x5A5A5A5Au;
        const bool ok = d.set(int(v), true);
        if (missing) {
          EXPECT_EQ(ok, serves == "-");
          EXPECT_EQ(Regs(), before);
          EXPECT_TRUE(scanner->Requests().empty());
        } else {
          EXPECT_TRUE(ok);
          auto expected = before;
          Store(expected, *f, v);
          EXPECT_EQ(Regs(), expected);
          std::vector<uint8_t> pairs;
          for (int r : Registers(*f)) pairs.insert(pairs.end(), {uint8_t(r), expected[r]});
          EXPECT_EQ(PairWrites(), std::vector<std::vector<uint8_t>>{pairs});
          EXPECT_EQ(f->Decode(DeviceRegs(*f).data()), v);
          // Where the device models the field, its own table agrees.
          if (const vscan::FieldPlace* p = vscan::FindChipField(chip->kind, d.name)) {
            EXPECT_EQ(vscan::DecodeField(*p, [&](uint8_t r) { return scanner->Register(r); }), v);
          }
        }
        EXPECT_TRUE(Queued(false).empty());

        // Queued: the field's registers on the dirty list, nothing sent.
        FillShadows();
        const auto before2 = Regs();
        EXPECT_EQ(d.set(int(v), false), serves != "false");
        EXPECT_TRUE(scanner->Requests().empty());
        EXPECT_EQ(Queued(false), f ? Registers(*f) : std::vector<int>{});
        if (f) {
          auto expected = before2;
          Store(expected, *f, v);
          EXPECT_EQ(Regs(), expected);
        } else {
          EXPECT_EQ(Regs(), before2);
        }
      }

      if (d.get) {
        FillShadows();
        if (f) {
          // The device holds other bytes than the shadow: a re-read takes them.
          for (int r : Registers(*f)) scanner->SetRegister(uint8_t(r), uint8_t(~drv.m_reg[r]));
          const uint32_t held = f->Decode(DeviceRegs(*f).data());
          EXPECT_EQ(uint32_t(d.get(true)), held);
          EXPECT_EQ(RegistersRead(), Registers(*f));
          scanner->ClearLog();
          EXPECT_EQ(uint32_t(d.get(false)), held);
        } else {
          const auto before = Regs();
          EXPECT_EQ(d.get(true), 0);
          EXPECT_EQ(d.get(false), 0);
          EXPECT_EQ(Regs(), before);
        }
        EXPECT_TRUE(scanner->Requests().empty());
      }
    }
  }
}

}  // namespace

namespace {

// Each built-in model is what the driver drives at its release, with a
// settings file the tests run it with: the front end the driver works out
// (register 0x04, HT8236, the release) is the model's, and the standard
// fields it writes at the release's layout are where the model's chip reads
// them. (It used to be that the gl646 model carried a WM8199 where the driver
// picks the ES8140 for its release, that the early GL841 model decoded the
// GL841 layout where its release is driven with the GL646's, and that the
// feeder fixtures left register 0x04 naming a WM8199 on the HT82V36 model.)
TEST_F(DriverTest, EveryModelIsWhatTheDriverDrivesAtItsRelease) {
  const std::map<std::string, std::string> fixtures = {
      {"default", ""},          {"gl646", "board-gl646"},     {"gl841", "board-gl841"},   {"gl841-early", "api-early"},
      {"gl843", "board-gl843"}, {"gl843ex", "board-gl843ex"}, {"gl846", "engine-feeder"},
  };
  ASSERT_EQ(fixtures.size(), vscan::ModelNames().size());
  for (const std::string& name : vscan::ModelNames()) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fixtures.count(name));
    settings_test::FixtureResources resources(fixtures.at(name));
    const vscan::ModelConfig m = vscan::Model(name);
    Open(m);
    ASSERT_TRUE(drv.OpenRegistry(0x7A9B, 0x9100, 0, false));
    ASSERT_TRUE(drv.ReadSettings(-1, -1, -1, -1));
    drv.m_nAfeKind = -1;
    EXPECT_EQ(drv.AfeIs(), int(m.frontEnd)) << "the front end";
    drv._TGTIME(2, true);
    drv._DPISET(0x1234, true);
    drv._STEPSEL(1, true);
    EXPECT_EQ(scanner->Field("TGTIME"), 2u);
    EXPECT_EQ(scanner->Field("DPISET"), 0x1234u);
    EXPECT_EQ(scanner->Field("STEPSEL"), 1u);
    drv.CloseRegistry();
  }
}

}  // namespace
