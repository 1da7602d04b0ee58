// The register maps' particular cases: fields that lie elsewhere on one chip
// than on another, narrow and wide fields, byte order, and what queuing and
// sending do to the registers that several fields share.
#include <gtest/gtest.h>

#include "ChipFixture.h"

namespace {

using RegValues = std::vector<std::pair<int, int>>;  // register, value

// Literal register values pin down where each chip keeps its fields, and how registers shared by
// several fields are queued and sent. The two table tests go row by row: Row finds the field and
// opens a scanner of its chip, ClearShadow zeroes the driver's copy, then the setter or getter
// runs and registers and queue are compared. The remaining tests call the chip classes directly
// and follow the queue into the device's log. Row has to come before any register is set on the
// scanner, because it replaces the scanner.
class FieldCases : public ChipTest {
 protected:
  // Looks the field up in freshly built tables and opens a new scanner of the chip, with an empty
  // log. The reference points into the tables member, so it holds only until the next call. An
  // unknown name records a failure and gives an empty row, whose missing set or get then stops the
  // test at its ASSERT.
  const FieldRow& Row(const std::string& chip, const std::string& name) {
    tables = ControllerTables(chips);
    for (const ChipTable& t : tables)
      if (t.chip == chip) {
        OpenFor(t);
        const FieldRow* f = t.Find(name);
        if (f) return *f;
      }
    ADD_FAILURE() << chip << "::" << name << " is not in the tables";
    static FieldRow none;
    return none;
  }
  // Touches the driver's side only: the scanner's registers and the AFE shadow values stay, though
  // both queues are emptied.
  void ClearShadow() {
    std::memset(chips.m_reg, 0, MAXREGS);
    chips.ClearAllLink(false);
    chips.ClearAllLink(true);
  }
  std::vector<ChipTable> tables;
};

struct SetCase {
  const char* chip;
  const char* field;
  int value;
  RegValues before;  // shadow registers set beforehand; all others 0
  // A register of the field whose value stays the same is left out too. GL841 LAMPPWM takes 0x1FF
  // with 0x28 at 0x11 and 0x2A at 0x22, and only 0x29 is listed, as 0xFF.
  RegValues after;   // registers that must change; every other register stays
};

TEST_F(FieldCases, SettersStoreTheirBitsWhereTheirChipHasThem) {
  // The same name can differ in place and width. STEPSEL on GL846 has three bits at 7-5 of
  // register 0x60, so 9 is cut to 1 and stored as 0x20; on GL841 it has two bits in 0x67. PREFED
  // has three bytes on GL846 but two on GL843, where 0x123456 loses its 0x12.
  const SetCase cases[] = {
      // One bit at bit 7: only the low bit of the value counts.
      {"GL646", "CISSET", 2, {{0x01, 0x7F}}, {}},
      {"GL646", "CISSET", 3, {{0x01, 0x7F}}, {{0x01, 0xFF}}},
      // Two bits at 7-6 take 5 as 1.
      {"GL841", "STEPSEL", 5, {{0x67, 0x3F}}, {{0x67, 0x7F}}},
      {"GL841", "STEPSEL", 3, {{0x67, 0x15}, {0x02, 0x03}}, {{0x67, 0xD5}}},
      {"GL646", "STEPSEL", 2, {{0x02, 0xFD}}, {{0x02, 0xFE}}},
      {"GL646", "SCAN", 1, {{0x01, 0x7E}}, {{0x01, 0x7F}}},
      {"GL646", "CISSET", 1, {{0x01, 0x7E}}, {{0x01, 0xFE}}},
      // Two bytes take the low 16 bits, big-endian.
      {"GL843", "DPISET", 0x12345, {}, {{0x2C, 0x23}, {0x2D, 0x45}}},
      {"GL646", "LAMPPWM", 0x123456, {}, {{0x28, 0x12}, {0x29, 0x34}, {0x2A, 0x56}}},
      {"GL841", "LAMPPWM", 0x1FF, {{0x28, 0x11}, {0x2A, 0x22}}, {{0x29, 0xFF}}},
      {"GL843", "LAMPTIM", 0x1F, {{0x03, 0xF0}}, {{0x03, 0xFF}}},
      {"GL843", "LAMPTIM", 0x1F, {{0x03, 0x00}}, {{0x03, 0x0F}}},
      {"GL646", "LAMPTIM", 0x1F, {{0x03, 0xF8}}, {{0x03, 0xFF}}},
      {"GL843", "STEPTIM", 3, {{0x9D, 0xF3}}, {{0x9D, 0xFF}}},
      {"GL843", "GPOLED15", 1, {}, {{0x7E, 0x01}}},
      {"GL843", "GPOLED16", 1, {}, {{0x7E, 0x02}}},
      {"GL843", "GPOLED21", 1, {}, {{0x7E, 0x04}}},
      {"GL843", "GPOLED25", 1, {}, {{0x7E, 0x40}}},
      {"GL843Ex", "GPOLED21", 1, {}, {{0x7E, 0x08}}},
      {"GL843Ex", "GPOLED8", 1, {}, {{0x7E, 0x01}}},
      {"GL843Ex", "GPOLED25", 1, {}, {{0x7E, 0x80}}},
      {"GL843Ex", "LINCNT", 0x7F123456, {}, {{0x25, 0x12}, {0x26, 0x34}, {0x27, 0x56}}},
      {"GL843Ex", "CCDLMT", 9, {{0x0C, 0xF8}}, {{0x0C, 0xF9}}},
      {"GL843Ex", "STEPTIM", 3, {}, {{0x9D, 0x0C}}},
      {"GL843Ex", "NEC8884", 1, {}, {{0x9F, 0x02}}},
      {"GL846", "STEPSEL", 7, {{0x60, 0x1F}, {0x67, 0x3F}, {0x68, 0x3F}}, {{0x60, 0xFF}}},
      {"GL846", "STEPSEL", 9, {}, {{0x60, 0x20}}},
      {"GL846", "FSTPSEL", 7, {}, {{0x63, 0xE0}}},
      {"GL846", "STEPTIM", 3, {{0x9D, 0xF9}}, {{0x9D, 0xF7}}},
      {"GL846", "CCDLMT", 0x1F, {{0x0C, 0xF0}}, {{0x0C, 0xFF}}},
      {"GL846", "PREFED", 0x7A123456, {}, {{0x8F, 0x12}, {0x90, 0x34}, {0x91, 0x56}}},
      {"GL843", "PREFED", 0x123456, {}, {{0x90, 0x34}, {0x91, 0x56}}},
      {"GL846", "RGMM_Z", 0x1234, {}, {{0xC5, 0x12}, {0xC6, 0x34}}},
      {"GL846", "GGMM_Z", 0x1234, {}, {{0xC7, 0x12}, {0xC8, 0x34}}},
      {"GL846", "BGMM_Z", 0x1234, {}, {{0xC9, 0x12}, {0xCA, 0x34}}},
      {"GL846", "GPOLED25", 1, {}, {{0x7E, 0x80}}},
      {"GL846", "SW2_EN", 1, {}, {{0xB8, 0x08}}},
      {"GL846", "BGMM_N", 1, {}, {{0xBD, 0x04}}},
      {"GL846", "RGMM_F", 1, {}, {{0xBE, 0x01}}},
      {"GL646", "GPOE7", 1, {}, {{0x68, 0x01}}},
      {"GL646", "GPOE6", 1, {}, {{0x69, 0x20}}},
      {"GL841", "GPOE7", 1, {}, {{0x6F, 0x40}}},
      {"GL646", "FMOVNO", 0x1AB, {}, {{0x6B, 0xAB}}},
      {"GL841", "FMOVNO", 0x1AB, {}, {{0x6A, 0xAB}}},
      {"GL646", "TGTIME", 3, {}, {{0x6C, 0xC0}}},
      {"GL841", "TGTIME", 7, {}, {{0x1C, 0x07}}},
      {"GL841", "CLKSET", 3, {}, {{0x09, 0x30}}},
      {"GL843", "CLKSET", 7, {}, {{0x0B, 0xE0}}},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(std::string(c.chip) + "::" + c.field + " " + std::to_string(c.value));
    const FieldRow& f = Row(c.chip, c.field);
    ClearShadow();
    uint8_t expected[MAXREGS] = {};
    // The expected image starts as zeros like the shadow, takes the same starting values, and then
    // only the listed changes.
    for (auto [r, v] : c.before) chips.m_reg[r] = expected[r] = uint8_t(v);
    for (auto [r, v] : c.after) expected[r] = uint8_t(v);
    ASSERT_TRUE(f.set);
    EXPECT_TRUE(f.set(c.value, false));
    // All registers are compared, so a setter that writes to another chip's place for the field
    // fails here.
    for (int r = 0; r < MAXREGS; ++r) EXPECT_EQ(chips.m_reg[r], expected[r]) << "register " << r;
    // Queuing does not depend on a change: CISSET with 2 leaves 0x01 at 0x7F, and 0x01 is queued
    // all the same.
    EXPECT_EQ(Queued(false), RegistersOf(f));
    if (f.get) {
      // The getter gives the value cut to the field's width: 0x12345 put into the two bytes of
      // GL843 DPISET comes back as 0x2345.
      EXPECT_EQ(uint32_t(f.get(false)), uint32_t(c.value) & f.ValueMask());
    }
  }
}

struct GetCase {
  const char* chip;
  const char* field;
  // May include registers outside the field, to show that they are ignored: GL843 VALIDWORD stops
  // at 0x44, while GL846 also takes 0x45.
  RegValues device;  // registers as the device holds them
  uint32_t expected;
};

TEST_F(FieldCases, GettersReadTheirRegistersWhereTheirChipHasThem) {
  // Width decides the answer: 0x0E in register 0x9D reads as 7 on GL846, whose STEPTIM is bits
  // 3-1, and as 3 on GL843, where it is bits 3-2.
  const GetCase cases[] = {
      {"GL846", "VALIDWORD", {{0x42, 0x12}, {0x43, 0x34}, {0x44, 0x56}, {0x45, 0x78}}, 0x12345678},
      {"GL846", "VALIDWORD", {{0x42, 0xFE}, {0x43, 0xDC}, {0x44, 0xBA}, {0x45, 0x98}}, 0xFEDCBA98},
      {"GL843", "VALIDWORD", {{0x42, 0x12}, {0x43, 0x34}, {0x44, 0x56}, {0x45, 0x78}}, 0x123456},
      {"GL843Ex", "VALIDWORD", {{0x42, 0x01}, {0x43, 0x02}, {0x44, 0x03}}, 0x10203},
      {"GL646", "VALIDWORD", {{0x42, 0x01}, {0x43, 0x02}, {0x44, 0x03}}, 0x10203},
      {"GL646", "LINCNT", {{0x25, 0x01}, {0x26, 0x02}, {0x27, 0x03}}, 0x10203},
      {"GL841", "GPIO7", {{0x6D, 0x40}}, 1},
      {"GL841", "GPIO7", {{0x6D, 0xBF}}, 0},
      {"GL841", "MOTMFLG", {{0x40, 0x02}}, 1},
      {"GL841", "MOTMFLG", {{0x40, 0xFD}, {0x41, 0x01}}, 0},
      {"GL841", "MOTORENB", {{0x41, 0x01}, {0x40, 0x00}}, 1},
      {"GL646", "MOTMFLG", {{0x41, 0x01}, {0x40, 0x02}}, 1},
      {"GL646", "MOTMFLG", {{0x41, 0xFE}, {0x40, 0x02}}, 0},
      {"GL846", "STEPSEL", {{0x60, 0xA0}, {0x67, 0xC0}}, 5},
      {"GL846", "STEPTIM", {{0x9D, 0x0E}}, 7},
      {"GL843", "STEPTIM", {{0x9D, 0x0E}}, 3},
      {"GL846", "MULDMYLN", {{0x9F, 0x02}}, 1},
      {"GL846", "SC_NUM", {{0xBF, 0xFF}}, 0x3F},
      {"GL843", "DPIHW", {{0x05, 0xBF}}, 2},
      {"GL843", "DRAMSEL", {{0x0B, 0xFD}}, 5},
      {"GL848", "DPIHW", {{0x05, 0x7F}}, 1},
      {"GL848", "DRAMSEL", {{0x0B, 0x03}}, 3},
      {"GL646", "FASTMOD", {{0x01, 0x10}}, 1},
      {"GL646", "COMPENB", {{0x01, 0x08}}, 1},
      {"GL841", "M16DRAM", {{0x01, 0x08}}, 1},
      {"GL646", "SHDAREA", {{0x01, 0xFD}}, 0},
      {"GL646", "GPO12", {{0x66, 0x20}}, 1},
      {"GL646", "GPOM12", {{0x68, 0x80}}, 1},
      {"GL841", "GPOM12", {{0x6B, 0x20}}, 1},
      {"GL646", "FASTPWM", {{0x6A, 0xFF}}, 0x3F},
      {"GL646", "MTRPWM", {{0x65, 0xEA}}, 0x2A},
      {"GL841", "MTRPWM", {{0x67, 0xEA}}, 0x2A},
      {"GL846", "FASTPWM", {{0x68, 0xEA}}, 0x2A},
  };
  for (const GetCase& c : cases) {
    SCOPED_TRACE(std::string(c.chip) + "::" + c.field);
    const FieldRow& f = Row(c.chip, c.field);
    ClearShadow();
    for (auto [r, v] : c.device) scanner->SetRegister(uint8_t(r), uint8_t(v));
    ASSERT_TRUE(f.get);
    // Without a reread the answer comes from the zeroed shadow, whatever the device holds.
    EXPECT_EQ(f.get(false), 0);
    scanner->ClearLog();
    // Compared as unsigned because a four-byte field can have its top bit set, as in 0xFEDCBA98.
    EXPECT_EQ(uint32_t(f.get(true)), c.expected);
    EXPECT_EQ(RegistersRead(), RegistersOf(f));
  }
}

// Two fields of one register queued one after the other: one place on the
// list, one pair in the batch, carrying both.
TEST_F(FieldCases, FieldsOfOneRegisterQueueItOnceAndGoInOneBatch) {
  // Called only to open a scanner of this chip; the row it returns is not needed.
  Row("GL646", "AGOHOME");
  ClearShadow();
  // The class is named in the call because the chips object inherits from several chip classes
  // that share field names.
  chips.CGL646::AGOHOME(1, false);
  chips.CGL646::DPISET(0x0258, false);
  chips.CGL646::MTRPWR(1, false);
  // Register 0x02 keeps its first place though MTRPWR marks it again after DPISET.
  EXPECT_EQ(Queued(false), (std::vector<int>{0x02, 0x2C, 0x2D}));
  EXPECT_TRUE(chips.WriteAllReg());
  // Register and value alternate. 0x30 holds the bits of both one-bit fields, and 0x0258 is split
  // into 0x02 and 0x58.
  EXPECT_EQ(PairWrites(), (std::vector<std::vector<uint8_t>>{{0x02, 0x30, 0x2C, 0x02, 0x2D, 0x58}}));
  EXPECT_EQ(scanner->Register(0x02), 0x30);

  Row("GL841", "GPOLED13");
  ClearShadow();
  // An unrelated register queued first, to show that 0x7E is added once behind it by six setters.
  chips.SetLink(0x10, false);
  chips.CGL841::GPOLED13(1, false);
  chips.CGL841::GPOLED14(1, false);
  chips.CGL841::GPOLED15(1, false);
  chips.CGL841::GPOLED16(1, false);
  chips.CGL841::GPOLED17(1, false);
  chips.CGL841::GPOLED18(1, false);
  EXPECT_EQ(Queued(false), (std::vector<int>{0x10, 0x7E}));
  // Six fields of one bit each fill bits 0 to 5, so none wipes out an earlier one.
  EXPECT_EQ(chips.m_reg[0x7E], 0x3F);
}

// A queued field and a field of the same register sent at once: one transfer
// carries both, and the register leaves the list.
TEST_F(FieldCases, SetNowSendsTheChangesQueuedForItsRegister) {
  Row("GL843Ex", "SEL3INV");
  ClearShadow();
  // Bits that belong to neither setter must survive: 0x81 with 0x40 added goes out as 0xC1.
  // Likewise 0x01 goes from 0x40 through 0x41 with SCAN to 0xC1 with CISSET.
  chips.m_reg[0x9E] = 0x81;
  chips.m_reg[0x01] = 0x40;
  chips.CGL843Ex::SCAN(1, false);
  chips.CGL843Ex::SEL3INV(1, true);  // register 0x9E alone
  chips.CGL843Ex::CISSET(1, true);   // register 0x01 with SCAN
  const std::vector<vscan::LoggedRequest> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].data, (std::vector<uint8_t>{0x9E, 0xC1}));
  EXPECT_EQ(sent[1].data, (std::vector<uint8_t>{0x01, 0xC1}));
  EXPECT_TRUE(Queued(false).empty());
  scanner->ClearLog();
  // With nothing queued, the batch write succeeds without a transfer.
  EXPECT_TRUE(chips.WriteAllReg());
  EXPECT_TRUE(Sent().empty());
}

// A multi-byte field sent at once leaves none of its registers queued, sent
// or refused; a write-now makes exactly one transfer.
TEST_F(FieldCases, MultiByteSetNowUnqueuesEveryRegister) {
  Row("GL846", "PREFED");
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "refused" : "sent");
    ClearShadow();
    // Only the middle one of the three registers is queued beforehand, so unqueuing just the
    // field's first register would leave it behind.
    chips.SetLink(0x90, false);
    scanner->ClearLog();
    // Six refusals use up every try, so the setter has to report failure; 0 lets the first try
    // through.
    scanner->FailNextRequests(refuse ? 6 : 0);
    // The field has three bytes, so the leading 0xFF is dropped.
    EXPECT_EQ(chips.CGL846::PREFED(0xFF123456, true), !refuse);
    EXPECT_EQ(Sent().size(), refuse ? 6u : 1u);  // one transfer, tried up to six times
    EXPECT_EQ(Sent().back().data, (std::vector<uint8_t>{0x8F, 0x12, 0x90, 0x34, 0x91, 0x56}));
    // Holds after a refusal too, so a later batch write would not carry the value; the caller
    // learns of the failure only from the result.
    EXPECT_TRUE(Queued(false).empty());
    // The shadow was zeroed at the start of this round, so the new value was stored even when the
    // device refused it.
    EXPECT_EQ(chips.m_reg[0x8F], 0x12);
  }
}

}  // namespace
