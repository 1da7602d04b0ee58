// Every field of the four front ends, row by row of their tables: bits of one
// word of the front-end shadow, queued on the front-end list or sent as the
// whole word through the controller's front-end port, read back from the
// front end in either of its read-back forms.
#include <gtest/gtest.h>

#include <array>

#include "ChipFixture.h"

namespace {

using Words = std::array<uint16_t, MAXAFEREGS>;

// A front-end register no front end names.
constexpr uint8_t kOtherAfe = 0x2F;

class FrontEndFields : public ChipTest {
 protected:
  // The copy needs m_afe to be no larger than Words. Comparing whole snapshots catches a stray
  // write to any front-end word, not just to the one under test.
  Words Snapshot() {
    Words w;
    std::memcpy(w.data(), chips.m_afe, sizeof chips.m_afe);
    return w;
  }
  // Works on its own copy of the words. Storing 0x155 in the nine low bits of 0xAAAA keeps 0xAA00
  // and gives 0xAB55; bits of v outside the field are masked off.
  static Words With(Words w, const FieldRow& f, uint32_t v) {
    w[f.reg] = uint16_t((w[f.reg] & ~f.Mask()) | ((v << f.lo) & f.Mask()));
    return w;
  }
  // Every row of every front end, on a scanner at that release number.
  template <class Body>
  void ForEachRow(uint16_t bcd, bool setters, Body body) {
    // The chip has to suit the release number, because that number decides which read-back form
    // the getters meet.
    OpenAt(bcd >= 0x600 ? vscan::Chip::GL846 : vscan::Chip::GL843, bcd);
    for (const ChipTable& t : FrontEndTables(chips)) {
      for (const FieldRow& f : t.rows) {
        // Some rows lack a setter or a getter, and an empty one must not be called.
        if (setters ? !f.set : !f.get) continue;
        SCOPED_TRACE(t.chip + "::" + f.name);
        // The bodies compare whole words, queues and request logs, so each row gets fresh shadows
        // and an empty log.
        FillShadows();
        scanner->ClearLog();
        body(f);
      }
    }
  }
};

TEST_F(FrontEndFields, SetterChangesOnlyItsBitsAndQueuesOnTheFrontEndList) {
  ForEachRow(0x400, true, [&](const FieldRow& f) {
    const Words before = Snapshot();
    uint8_t controller[MAXREGS];
    std::memcpy(controller, chips.m_reg, MAXREGS);
    // An entry already waiting shows that a set adds to the list without replacing it.
    chips.SetLink(kOtherAfe, true);
    const uint32_t wide = 1u << f.Width();
    // Every value is checked against the same starting words, which works because a set replaces
    // all bits of its field. Values that are too wide lose their upper bits: in an 8-bit field
    // 0x100 stores 0 and 0x101 stores 1.
    for (uint32_t v : {0xFFFFFFFFu, 0u, 0x5A5Au, wide, wide | 1u}) {
      EXPECT_TRUE(f.set(int(v), false));
      EXPECT_EQ(Snapshot(), With(before, f, v & f.ValueMask())) << std::hex << v;
    }
    // Five sets leave a single entry for the register, behind the one queued earlier.
    EXPECT_EQ(Queued(true), (std::vector<int>{kOtherAfe, f.reg}));
    EXPECT_TRUE(Queued(false).empty());
    EXPECT_EQ(std::memcmp(controller, chips.m_reg, MAXREGS), 0);
    EXPECT_TRUE(Sent().empty());
  });
}

TEST_F(FrontEndFields, SetNowSendsTheWholeWord) {
  ForEachRow(0x400, true, [&](const FieldRow& f) {
    uint8_t controller[MAXREGS];
    std::memcpy(controller, chips.m_reg, MAXREGS);
    // Queued beforehand, so that the empty list further down proves the immediate send took the
    // entry off.
    chips.SetLink(uint8_t(f.reg), true);
    EXPECT_TRUE(f.set(0x1A5, true));
    const uint16_t word = chips.m_afe[f.reg];
    const std::vector<vscan::LoggedRequest> sent = Sent();
    // Guards the sent[0] accesses below. A failure leaves only this lambda, so the remaining rows
    // still run.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].wValue, 0x83);
    // Selection and both halves travel in one request, high byte first: a word 0x3CA5 puts 0x3C
    // after 0x3A and 0xA5 after 0x3B.
    EXPECT_EQ(sent[0].data,
              (std::vector<uint8_t>{0x51, uint8_t(f.reg), 0x3A, uint8_t(word >> 8), 0x3B, uint8_t(word)}));
    EXPECT_EQ(scanner->FrontEndRegister(uint8_t(f.reg)), word);
    EXPECT_TRUE(Queued(true).empty());
    EXPECT_TRUE(Queued(false).empty());
    EXPECT_EQ(std::memcmp(controller, chips.m_reg, MAXREGS), 0);
  });
}

TEST_F(FrontEndFields, RefusedSetNowKeepsTheNewWordUnqueued) {
  ForEachRow(0x400, true, [&](const FieldRow& f) {
    // Worked out before the set, from the untouched shadow. The mask cuts the value to the field,
    // so a 4-bit field expects 0.
    const Words expected = With(Snapshot(), f, 0x0F0u & f.ValueMask());
    chips.SetLink(uint8_t(f.reg), true);
    scanner->FailNextRequests(6);
    EXPECT_FALSE(f.set(0x0F0, true));
    EXPECT_EQ(Snapshot(), expected);
    // Even a refused send drops the register from the list, so the shadow holds a word the front
    // end has not received and nothing is left waiting to send it.
    EXPECT_TRUE(Queued(true).empty());
    // Cancels failures the set did not use up, which would otherwise hit the next row.
    scanner->FailNextRequests(0);
  });
}

// Below 0x600 the front end answers its whole word; from 0x600 on its 8-bit
// port gives the low eight bits.
TEST_F(FrontEndFields, GetterReadsTheShadowOrTheFrontEnd) {
  for (uint16_t bcd : {0x400, 0x602}) {
    SCOPED_TRACE(bcd);
    ForEachRow(bcd, false, [&](const FieldRow& f) {
      // Differs from the shadow in all bits but 0 and 8: 0x1234 gives 0xECCA. A field lying only
      // on those bits reads the same from both sources, so there the snapshot comparison tells
      // them apart.
      const uint16_t device = uint16_t(~chips.m_afe[f.reg] ^ 0x0101);
      scanner->SetFrontEndRegister(uint8_t(f.reg), device);
      const Words before = Snapshot();
      EXPECT_EQ(uint32_t(f.get(false)), f.DecodeWord(before.data()));
      EXPECT_TRUE(Sent().empty());

      Words after = before;
      // The 8-bit form clears the upper half of the shadow word instead of keeping it: 0xECCA is
      // stored as 0x00CA.
      after[f.reg] = bcd >= 0x600 ? device & 0xFF : device;
      EXPECT_EQ(uint32_t(f.get(true)), f.DecodeWord(after.data()));
      EXPECT_EQ(Snapshot(), after);
    });
  }
}

// A failed read-back leaves the shadow word, and a change still queued for
// it, as they were: whether the selection of the register fails or, from
// 0x600 on, the read of its value.
TEST_F(FrontEndFields, GetterWhoseReadFailsKeepsTheShadowWord) {
  for (uint16_t bcd : {0x400, 0x602}) {
    SCOPED_TRACE(bcd);
    ForEachRow(bcd, false, [&](const FieldRow& f) {
      chips.SetLink(uint8_t(f.reg), true);
      // The complement makes every field differ from its shadow value, so a getter that took the
      // device's word would be noticed.
      scanner->SetFrontEndRegister(uint8_t(f.reg), uint16_t(~chips.m_afe[f.reg]));
      const Words before = Snapshot();
      scanner->FailNextRequests(6);
      EXPECT_EQ(uint32_t(f.get(true)), f.DecodeWord(before.data()));
      EXPECT_EQ(Snapshot(), before);
      if (bcd >= 0x600) {
        scanner->WrongMarkerOnNextReads(1);
        EXPECT_EQ(uint32_t(f.get(true)), f.DecodeWord(before.data()));
        EXPECT_EQ(Snapshot(), before);
        scanner->WrongMarkerOnNextReads(0);
      }
      // The shadow still holds the value this entry is to send, which is why a failed read may
      // change neither.
      EXPECT_EQ(Queued(true), std::vector<int>{f.reg});
    });
  }
}

// One set with its words written out, independent of the row's own mask, from which the sweeps
// above derive their expectations.
struct AfeCase {
  const char* chip;
  const char* field;
  int value;
  bool now;
  std::vector<std::pair<int, int>> before;  // front-end words beforehand; all others 0
  std::vector<std::pair<int, int>> after;   // words that change
};

TEST_F(FrontEndFields, FieldsStoreTheirBitsInTheirWord) {
  const AfeCase cases[] = {
      {"WM8199", "aOffsetR", 0x1A5, false, {{0x20, 0x3C00}}, {{0x20, 0x3CA5}}},
      {"WM8199", "aGainR", 0x1FF, false, {{0x28, 0xAB00}}, {{0x28, 0xABFF}}},
      {"WM8199", "aGain", 0x7F, true, {{0x2B, 0x1200}}, {{0x2B, 0x127F}}},
      {"AD9826", "aOffsetB", 0x3FF, true, {{0x07, 0xFE00}}, {{0x07, 0xFFFF}}},
      {"AD9826", "aOffsetG", 0x155, false, {{0x06, 0xAAAA}}, {{0x06, 0xAB55}}},
      {"AD9826", "aGainR", 0xFF, false, {{0x02, 0xFFC0}}, {{0x02, 0xFFFF}}},
      {"ES8140", "aGainG", 0x1F, false, {{0x29, 0xFFF0}, {0x28, 0x0001}, {0x2A, 0x0002}}, {{0x29, 0xFFFF}}},
      {"ES8140", "aGain", 0x1A, false, {{0x2B, 0x00F0}}, {{0x2B, 0x00FA}}},
      {"ES8140", "aOffset", 0x80, true, {}, {{0x23, 0x0080}}},
      {"HT82V36", "aOffsetR", 0x2A5, false, {{0x05, 0x8000}}, {{0x05, 0x80A5}}},
      {"HT82V36", "aGainB", 0x41, false, {{0x04, 0x0040}}, {{0x04, 0x0041}}},
  };
  OpenAt(vscan::Chip::GL843, 0x400);
  const std::vector<ChipTable> tables = FrontEndTables(chips);
  for (const AfeCase& c : cases) {
    SCOPED_TRACE(std::string(c.chip) + "::" + c.field);
    // Points into tables, which must outlive it; it stays null when no chip has the case's name.
    const FieldRow* f = nullptr;
    for (const ChipTable& t : tables)
      if (t.chip == c.chip) f = t.Find(c.field);
    ASSERT_TRUE(f && f->set);
    std::memset(chips.m_afe, 0, sizeof chips.m_afe);
    // Entries left by the previous case would spoil the exact queue check below.
    chips.ClearAllLink(true);
    Words expected{};
    for (auto [a, w] : c.before) chips.m_afe[a] = expected[a] = uint16_t(w);
    // Applied over the starting words, so a word listed only in before must stay as it was, like
    // the neighbours 0x28 and 0x2A in the ES8140 aGainG case.
    for (auto [a, w] : c.after) expected[a] = uint16_t(w);
    scanner->ClearLog();
    EXPECT_TRUE(f->set(c.value, c.now));
    EXPECT_EQ(Snapshot(), expected);
    EXPECT_EQ(Queued(true), c.now ? std::vector<int>{} : std::vector<int>{f->reg});
    EXPECT_EQ(Sent().size(), c.now ? 1u : 0u);
    if (c.now) {
      EXPECT_EQ(scanner->FrontEndRegister(uint8_t(f->reg)), expected[f->reg]);
    }
  }
}

TEST_F(FrontEndFields, ModeBitsReadWithoutTrafficUnlessAsked) {
  OpenAt(vscan::Chip::GL843, 0x400);
  std::memset(chips.m_afe, 0, sizeof chips.m_afe);
  chips.m_afe[0x00] = 0x0080;
  chips.m_afe[0x02] = 0x0004;
  EXPECT_EQ(chips.CHT82V36::aInputRng(false), 1);
  EXPECT_EQ(chips.CAD9826::aInputRng(false), 1);
  EXPECT_EQ(chips.CWM8199::aINVOP(false), 1);
  EXPECT_EQ(chips.CES8140::aINVOP(false), 1);
  EXPECT_TRUE(Sent().empty());
  // Every bit but bit 2 is set, so the asked-for read turns the field from 1 to 0. At release
  // 0x400 the shadow takes the whole word, upper byte included.
  scanner->SetFrontEndRegister(0x02, 0xFFFB);
  EXPECT_EQ(chips.CWM8199::aINVOP(true), 0);
  EXPECT_EQ(chips.m_afe[0x02], 0xFFFB);
}

}  // namespace
