// Every controller field of every chip, row by row of its table, against the
// virtual scanner: setters change only their own bits, queue their registers
// once, or send them in one transfer; getters read the shadow, or the device.
#include <gtest/gtest.h>

#include <array>

#include "ChipFixture.h"

namespace {

using Shadow = std::array<uint8_t, MAXREGS>;

class FieldForms : public ChipTest {
 protected:
  Shadow Snapshot() {
    Shadow s;
    std::memcpy(s.data(), chips.m_reg, MAXREGS);
    return s;
  }
  std::array<uint16_t, MAXAFEREGS> AfeSnapshot() {
    std::array<uint16_t, MAXAFEREGS> s;
    std::memcpy(s.data(), chips.m_afe, sizeof chips.m_afe);
    return s;
  }
  // What the shadow must hold after the field took v: the field's bits (or
  // registers) replaced, every other bit as before.
  static Shadow With(Shadow s, const FieldRow& f, uint32_t v) {
    if (f.count == 1) {
      s[f.reg] = uint8_t((s[f.reg] & ~f.Mask()) | ((v << f.lo) & f.Mask()));
    } else {
      for (int i = 0; i < f.count; ++i) s[f.reg + i] = uint8_t(v >> (8 * (f.count - 1 - i)));
    }
    return s;
  }
  // Devices opened once per chip; the tests walk every row of its table.
  template <class Body>
  void ForEachRow(bool setters, Body body) {
    for (const ChipTable& t : ControllerTables(chips)) {
      OpenFor(t);
      for (const FieldRow& f : t.rows) {
        if (setters ? !f.set : !f.get) continue;
        SCOPED_TRACE(t.chip + "::" + f.name);
        FillShadows();
        scanner->ClearLog();
        body(f);
      }
    }
  }
};

// A marker register no chip names.
constexpr uint8_t kOther = 0xF0;

TEST_F(FieldForms, SetterChangesOnlyItsOwnBits) {
  ForEachRow(true, [&](const FieldRow& f) {
    const Shadow before = Snapshot();
    const auto afeBefore = AfeSnapshot();
    // -1 is every bit set; a value one bit wider than the field loses that bit.
    const uint32_t wide = f.Width() < 32 ? 1u << f.Width() : 0u;
    for (uint32_t v : {0xFFFFFFFFu, 0u, 0x5A5A5A5Au, wide, wide | 1u}) {
      EXPECT_TRUE(f.set(int(v), false));
      EXPECT_EQ(Snapshot(), With(before, f, v & f.ValueMask())) << std::hex << v;
    }
    EXPECT_EQ(AfeSnapshot(), afeBefore);
    EXPECT_TRUE(Sent().empty());
  });
}

TEST_F(FieldForms, SetterQueuesItsRegistersOnceWhereFirstMarked) {
  ForEachRow(true, [&](const FieldRow& f) {
    chips.SetLink(kOther, false);
    f.set(1, false);
    f.set(2, false);
    std::vector<int> expected{kOther};
    for (int r : RegistersOf(f)) expected.push_back(r);
    EXPECT_EQ(Queued(false), expected);
    EXPECT_TRUE(Queued(true).empty());

    // Registers marked earlier keep their place.
    chips.ClearAllLink(false);
    chips.SetLinks(uint8_t(f.reg), f.count, false);
    chips.SetLink(kOther, false);
    f.set(3, false);
    std::vector<int> kept = RegistersOf(f);
    kept.push_back(kOther);
    EXPECT_EQ(Queued(false), kept);
    EXPECT_TRUE(Sent().empty());
  });
}

TEST_F(FieldForms, SetNowSendsItsRegistersInOneTransfer) {
  ForEachRow(true, [&](const FieldRow& f) {
    chips.SetLink(kOther, false);
    chips.SetLinks(uint8_t(f.reg), f.count, false);
    EXPECT_TRUE(f.set(0x13579BDF, true));
    const Shadow now = Snapshot();
    EXPECT_EQ(PairWrites(), std::vector<std::vector<uint8_t>>{PairsOf(f, now.data())});
    for (int r : RegistersOf(f)) {
      EXPECT_EQ(scanner->Register(uint8_t(r)), now[r]) << r;
      EXPECT_FALSE(chips.IsLinked(uint8_t(r), false)) << r;
    }
    EXPECT_EQ(Queued(false), std::vector<int>{kOther});
  });
}

TEST_F(FieldForms, RefusedSetNowKeepsTheNewValueUnqueued) {
  ForEachRow(true, [&](const FieldRow& f) {
    const Shadow expected = With(Snapshot(), f, 0x2468ACE0u & f.ValueMask());
    chips.SetLinks(uint8_t(f.reg), f.count, false);
    scanner->FailNextRequests(6);
    EXPECT_FALSE(f.set(0x2468ACE0, true));
    EXPECT_EQ(Snapshot(), expected);
    EXPECT_TRUE(Queued(false).empty());
    scanner->FailNextRequests(0);
  });
}

TEST_F(FieldForms, GetterReadsTheShadowOrWhatTheDeviceHolds) {
  ForEachRow(false, [&](const FieldRow& f) {
    Shadow device = Snapshot();
    for (int r : RegistersOf(f)) {
      device[r] = uint8_t(~device[r] ^ (r << 3));
      scanner->SetRegister(uint8_t(r), device[r]);
    }
    const Shadow before = Snapshot();

    EXPECT_EQ(uint32_t(f.get(false)), f.Decode(before.data()));
    EXPECT_TRUE(Sent().empty());

    EXPECT_EQ(uint32_t(f.get(true)), f.Decode(device.data()));
    EXPECT_EQ(RegistersRead(), RegistersOf(f));
    Shadow after = before;
    for (int r : RegistersOf(f)) after[r] = device[r];
    EXPECT_EQ(Snapshot(), after);
    EXPECT_TRUE(Queued(false).empty());
  });
}

TEST_F(FieldForms, GetterWhoseReadFailsAnswersFromTheShadow) {
  ForEachRow(false, [&](const FieldRow& f) {
    for (int r : RegistersOf(f)) scanner->SetRegister(uint8_t(r), uint8_t(~chips.m_reg[r]));
    const Shadow before = Snapshot();
    scanner->FailNextRequests(1000);
    EXPECT_EQ(uint32_t(f.get(true)), f.Decode(before.data()));
    EXPECT_EQ(Snapshot(), before);
    scanner->FailNextRequests(0);
  });
}

}  // namespace
