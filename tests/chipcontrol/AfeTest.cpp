// The front-end object: which front end the scanner carries, its field
// dispatch, gain factors and codes, offset corrections by each front end's
// arithmetic, and the controller's own offset registers; then the same
// arithmetic against the virtual scanner's front ends, whose output shows the
// gain and offset the codes give.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "DriverFixture.h"
#include "support/ChipTables.h"

namespace {

struct Kind {
  const char* name;
  int kind;
  uint16_t bcd;  // a release number at which a scanner carries it
  vscan::FrontEndKind device;
};
const Kind kKinds[] = {
    {"WM8199", CAfe::kWM8199, 0x602, vscan::FrontEndKind::WM8199},
    {"AD9826", CAfe::kAD9826, 0x400, vscan::FrontEndKind::AD9826},
    {"ES8140", CAfe::kES8140, 0x200, vscan::FrontEndKind::ES8140},
    {"HT82V36", CAfe::kHT82V36, 0x400, vscan::FrontEndKind::HT82V36},
};

// Register 0x04, the setting HT8236 and (without a device) the release number
// as a model of that front end has them; the kind is worked out anew.
void Choose(TestDriver& d, int kind) {
  if (kind == CAfe::kWM8199 && d.Bcd() <= 0x2FF) d.Bcd(0x602);
  if (kind == CAfe::kES8140 && d.Bcd() > 0x2FF) d.Bcd(0x200);
  const bool analog = kind == CAfe::kAD9826 || kind == CAfe::kHT82V36;
  d.m_reg[0x04] = uint8_t((d.m_reg[0x04] & ~3) | (analog ? 2 : 0));
  d.Setting(CRegistry::kProp_HT8236, {kind == CAfe::kHT82V36 ? 1 : 0});
  d.m_nAfeKind = -1;
  ASSERT_EQ(d.AfeIs(), kind);
}

TEST(AfeKind, FromRegister04TheSettingAndTheReleaseNumber) {
  struct Case {
    int bits;  // register 0x04 bits 1-0
    int ht8236;
    uint16_t bcd;
    int kind;
  };
  const Case cases[] = {
      {2, 0, 0x602, CAfe::kAD9826},  {2, 1, 0x602, CAfe::kHT82V36}, {2, 2, 0x400, CAfe::kAD9826},
      {2, 1, 0x101, CAfe::kHT82V36}, {0, 0, 0x300, CAfe::kWM8199},  {0, 0, 0x2FF, CAfe::kES8140},
      {0, 1, 0x2FF, CAfe::kES8140},  {1, 0, 0x602, CAfe::kWM8199},  {3, 0, 0x101, CAfe::kES8140},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "bits " << c.bits << " HT8236 " << c.ht8236 << " bcd " << std::hex << c.bcd);
    TestDriver d;
    EXPECT_EQ(d.m_nAfeKind, -1);
    d.Bcd(c.bcd);
    d.m_reg[0x04] = uint8_t(0xF0 | c.bits);
    d.Setting(CRegistry::kProp_HT8236, {c.ht8236});
    EXPECT_EQ(d.AfeIs(), c.kind);
    // Kept for the life of the object.
    d.m_reg[0x04] ^= 3;
    d.Bcd(c.bcd > 0x2FF ? 0x200 : 0x400);
    d.Setting(CRegistry::kProp_HT8236, {1 - c.ht8236});
    EXPECT_EQ(d.AfeIs(), c.kind);
  }
}

TEST(AfeGain, FactorsBecomeCodesAndComeBackRealised) {
  struct Case {
    int kind;
    double factor;
    int code;
    double realised;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {CAfe::kWM8199, 2.0, 179, 2.0},
      {CAfe::kWM8199, 1.5, 144, 208.0 / 139},
      {CAfe::kWM8199, 8.0, 255, 208.0 / 28},
      {CAfe::kWM8199, 0.5, 0, 208.0 / 283},
      {CAfe::kWM8199, 1.0, 75, 1.0},
      {CAfe::kAD9826, 2.0, 37, 6 / (6 - 5 * 37 / 63.0)},
      {CAfe::kAD9826, 1.0, 0, 1.0},
      {CAfe::kAD9826, 7.0, 63, 6.0},
      {CAfe::kHT82V36, 2.0, 37, 5.85 / (5.85 - 4.85 * 37 / 63)},
      {CAfe::kHT82V36, 1.0, 0, 1.0},
      {CAfe::kES8140, 1.0, 2, 1.0},
      {CAfe::kES8140, 4.3, 15, 4.25},
      {CAfe::kES8140, 0.2, 0, 0.5},
      // A factor of 0 (a percentage of 0), a negative one or none at all:
      // the lowest code, or the highest where the formula runs the other way.
      {CAfe::kWM8199, 0.0, 0, 208.0 / 283},
      {CAfe::kWM8199, -1.0, 255, 208.0 / 28},
      {CAfe::kWM8199, nan, 0, 208.0 / 283},
      {CAfe::kAD9826, 0.0, 0, 1.0},
      {CAfe::kHT82V36, 0.0, 0, 1.0},
      {CAfe::kES8140, nan, 0, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << kKinds[c.kind].name << " factor " << c.factor);
    TestDriver d;
    Choose(d, c.kind);
    double f = c.factor;
    EXPECT_TRUE(d.Gain(f, 1, false));
    EXPECT_NEAR(f, c.realised, 1e-12);
    EXPECT_EQ(d._aGainG(false), c.code);
    EXPECT_EQ(d.ReadGain(1, false), c.code);
    EXPECT_NEAR(d.Gain(1, false), c.realised, 1e-12);
  }
}

TEST(AfeGain, SpecialChannelsAndTheGainRange) {
  TestDriver d;
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    Choose(d, k.kind);
    std::memset(d.m_afe, 0, sizeof d.m_afe);
    // A channel outside 0-2 reads code 0, whose factor it gives.
    EXPECT_EQ(d.ReadGain(5, false), 0);
    EXPECT_DOUBLE_EQ(d.Gain(5, false), k.kind == CAfe::kWM8199 ? 208.0 / 283 : k.kind == CAfe::kES8140 ? 0.5 : 1.0);
    EXPECT_FALSE(d.Gain(9, 4, false));
    EXPECT_FALSE(d.Gain(9, -1, false));
    // Channel 3 is the all-channel field where the front end has one.
    const bool all = k.kind == CAfe::kWM8199 || k.kind == CAfe::kES8140;
    EXPECT_TRUE(d.Gain(9, 3, false));
    EXPECT_EQ(d.m_afe[0x2B], all ? 9 : 0);
    EXPECT_LT(d.MinGain(), d.MaxGain());
  }
  Choose(d, CAfe::kWM8199);
  EXPECT_DOUBLE_EQ(d.MinGain(), 0.735);
  EXPECT_DOUBLE_EQ(d.MaxGain(), 7.428);
  Choose(d, CAfe::kES8140);
  EXPECT_DOUBLE_EQ(d.MaxGain(), 4);
  Choose(d, CAfe::kHT82V36);
  EXPECT_DOUBLE_EQ(d.MaxGain(), 5.85);
}

TEST(AfeGain, AdjustGainLeavesThePartStillMissing) {
  TestDriver d;
  Choose(d, CAfe::kAD9826);
  std::memset(d.m_afe, 0, sizeof d.m_afe);
  d.m_afe[0x03] = 63;  // green already at the top
  int percent[3] = {150, 200, 100};
  EXPECT_TRUE(d.AdjustGain(percent, false));
  EXPECT_EQ(d._aGainR(false), 25);
  EXPECT_NEAR(d.Gain(0, false), 1.49407, 1e-5);
  EXPECT_EQ(percent[0], 100);
  EXPECT_EQ(d._aGainG(false), 63);
  EXPECT_EQ(percent[1], 200);  // the code range cut it short
  EXPECT_EQ(percent[2], 100);  // nothing asked, nothing written
  EXPECT_EQ(d._aGainB(false), 0);

  d.ClearAllLink(true);
  int none[3] = {100, 100, 100};
  EXPECT_TRUE(d.AdjustGain(none, false));
  EXPECT_EQ(none[0], 100);
  unsigned char buf[6 * MAXAFEREGS];
  unsigned int len = sizeof buf;
  d.GetAddrData(buf, len, true);
  EXPECT_EQ(len, 0u);
}

// The missing part is rounded to the nearest percent, not cut: a change the
// top code cuts short at 6.0 of 10.0 leaves 166.67, so 167.
TEST(AfeGain, TheMissingPartIsRoundedToTheNearestPercent) {
  struct Case {
    int percent;
    int code;
    int left;
  } cases[] = {{1000, 63, 167}, {997, 63, 166}, {1003, 63, 167}, {700, 63, 117}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.percent);
    TestDriver d;
    Choose(d, CAfe::kAD9826);
    std::memset(d.m_afe, 0, sizeof d.m_afe);
    int percent[3] = {c.percent, 100, 100};
    EXPECT_TRUE(d.AdjustGain(percent, false));
    EXPECT_EQ(d._aGainR(false), c.code);
    EXPECT_DOUBLE_EQ(d.Gain(0, false), 6.0);
    EXPECT_EQ(percent[0], c.left);
  }
}

TEST(AfeGain, UnitGainOnAWM8199IsCode75) {
  TestDriver d;
  Choose(d, CAfe::kWM8199);
  EXPECT_TRUE(d.UnitGain(false));
  EXPECT_EQ(d._aGainR(false), 75);
  EXPECT_EQ(d._aGainG(false), 75);
  EXPECT_EQ(d._aGainB(false), 75);
}

TEST(AfeRotation, MovesColourChannelsOnly) {
  TestDriver d;
  Choose(d, CAfe::kWM8199);
  struct Case {
    int rotate;
    int channel;
    int reg;  // gain register reached; -1 none
  };
  const Case cases[] = {
      {0, 0, 0x28},
      {1, 0, 0x29},
      {1, 2, 0x28},
      {-1, 0, 0x2A},
      {-1, 1, 0x28},
      {2, 1, 0x28},
      {4, 0, 0x29},
      {INT_MAX, 0, 0x29},
      {INT_MIN, 0, 0x29},
      {-4, 0, 0x2A},
      // "All channels" stays all channels, and a channel outside 0-3 stays outside.
      {1, 3, 0x2B},
      {-1, 3, 0x2B},
      {1, 5, -1},
      {1, -1, -1},
      {2, 4, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rotate " << c.rotate << " channel " << c.channel);
    d.Setting(CRegistry::kProp_AfeRegRotate, {c.rotate});
    std::memset(d.m_afe, 0, sizeof d.m_afe);
    EXPECT_EQ(d.Gain(0x33, c.channel, false), c.reg >= 0);
    for (int a = 0; a < MAXAFEREGS; ++a) EXPECT_EQ(d.m_afe[a], a == c.reg ? 0x33 : 0) << std::hex << a;
    // Offsets go the same way; a stored code comes back on the same channel.
    std::memset(d.m_afe, 0, sizeof d.m_afe);
    EXPECT_EQ(d.Offset(0x44, c.channel, false), c.reg >= 0);
    if (c.reg >= 0) {
      EXPECT_EQ(d.m_afe[c.reg - 8], 0x44);
      EXPECT_EQ(d.Offset(c.channel, false), 0x44);
      if (c.channel < 3) {
        EXPECT_EQ(d.ReadGain(c.channel, false), 0);
      }
    } else {
      EXPECT_EQ(d.Offset(c.channel, false), 0);
    }
  }
}

TEST(AfeOffset, ReferenceOffsetsByKindAndSetting) {
  struct Case {
    int kind;
    bool invop;
    int lowest, highest;
  };
  const Case cases[] = {
      {CAfe::kWM8199, false, 100, 255},  {CAfe::kWM8199, true, 100, 0}, {CAfe::kAD9826, false, 128, 255},
      {CAfe::kHT82V36, false, 128, 255}, {CAfe::kES8140, false, 0, 0},  {CAfe::kES8140, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << kKinds[c.kind].name << " INVOP " << c.invop);
    TestDriver d;
    Choose(d, c.kind);
    d.m_afe[0x02] = c.invop ? 0x04 : 0;
    EXPECT_EQ(d.MinRefDAC(), c.lowest);
    EXPECT_EQ(d.MaxRefDAC(), c.highest);
    int diff[3] = {310, 0, -20};
    EXPECT_TRUE(d.SetRefDAC(diff));
    EXPECT_EQ(d.m_nRefDac[0], 310);
    EXPECT_EQ(d.m_nRefDac[1], 1);
    EXPECT_EQ(d.m_nRefDac[2], -20);
    EXPECT_EQ(d.m_nRefDacSpan, c.highest - c.lowest);
    d.Setting(CRegistry::kProp_RefDac, {40, 200});
    EXPECT_EQ(d.MinRefDAC(), 40);
    EXPECT_EQ(d.MaxRefDAC(), 200);
  }
}

TEST(AfeOffset, CorrectionsByEachFrontEndsArithmetic) {
  struct Case {
    const char* what;
    int kind;
    std::function<void(TestDriver&)> setup;
    int lineDark;
    int expected;  // offset word afterwards, red
  };
  auto refdac = [](int diff) {
    return [diff](TestDriver& d) {
      int diffs[3] = {diff, diff, diff};
      d.SetRefDAC(diffs);
    };
  };
  auto both = [](std::function<void(TestDriver&)> a, std::function<void(TestDriver&)> b) {
    return [a, b](TestDriver& d) { a(d), b(d); };
  };
  auto offset = [](int word) { return [word](TestDriver& d) { d._aOffsetR(word, false); }; };
  auto gainCode = [](int code) { return [code](TestDriver& d) { d._aGainR(code, false); }; };
  const Case cases[] = {
      // WM8199, INVOP 0: span 155; 255 + (155 x -600) / 310 = -45, held at 0.
      {"WM8199 below its range", CAfe::kWM8199, both(refdac(310), offset(255)), -600, 0},
      {"WM8199 small residue", CAfe::kWM8199, both(refdac(310), offset(120)), 10, 125},
      {"WM8199 above its range", CAfe::kWM8199, both(refdac(31), offset(200)), 100, 255},
      // Sign and magnitude: -5 + 12 = +7; -5 - 300 held at -255 = 0x1FF.
      {"AD9826 crossing zero", CAfe::kAD9826, both(refdac(127), offset(0x105)), 12, 7},
      {"AD9826 held at -255", CAfe::kAD9826, both(refdac(127), offset(0x105)), -300, 0x1FF},
      {"HT82V36 going negative", CAfe::kHT82V36, both(refdac(127), offset(3)), -10, 0x107},
      // With ADInputRange {3, 20} at gain code 37: 1000 x 20 / (3 x 1.9585 x 256) = 13.3.
      {"AD9826 by its input range", CAfe::kAD9826,
       both(both(offset(0), gainCode(37)),
            [](TestDriver& d) {
              d.Setting(CRegistry::kProp_ADInputRange, {3, 20});
            }),
       1000, 13},
      // ES8140 at gain 1: -3000 x 204 / 32768 = -18.7, the other way with INVOP.
      {"ES8140", CAfe::kES8140, both(offset(204), gainCode(2)), -3000, 186},
      {"ES8140 inverted", CAfe::kES8140, both(both(offset(204), gainCode(2)), [](TestDriver& d) { d.m_afe[2] = 4; }),
       -3000, 222},
      // No limit: the field keeps the low 8 bits of 250 + 10.
      {"ES8140 past its top", CAfe::kES8140, both(offset(250), gainCode(2)), 1607, 4},
      // Before any SetRefDAC: a span of 0 corrects nothing (no division by 0).
      {"WM8199 before a reference pass", CAfe::kWM8199, offset(200), -600, 200},
      {"AD9826 before a reference pass", CAfe::kAD9826, offset(0x105), 500, 0x105},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestDriver d;
    Choose(d, c.kind);
    std::memset(d.m_afe, 0, sizeof d.m_afe);
    c.setup(d);
    EXPECT_TRUE(d.AdjustOffset(c.lineDark, 0, false));
    EXPECT_EQ(d._aOffsetR(false), c.expected);
  }
}

TEST(AfeOffset, CorrectionByKeptDifferencesNeedsAColourChannel) {
  TestDriver d;
  Choose(d, CAfe::kWM8199);
  std::memset(d.m_afe, 0, sizeof d.m_afe);
  d._aOffset(100, false);
  int diff[3] = {310, 310, 310};
  d.SetRefDAC(diff);
  EXPECT_FALSE(d.AdjustOffset(-600, 3, false));
  EXPECT_FALSE(d.AdjustOffset(-600, 7, false));
  EXPECT_EQ(d._aOffset(false), 100);
  // The ES8140's correction keeps no differences: its all-channel field moves.
  Choose(d, CAfe::kES8140);
  EXPECT_TRUE(d.AdjustOffset(-3277, 3, false));  // gain code 0 there: factor 0.5
  EXPECT_EQ(d._aOffset(false), 100 - 40);
}

TEST(AfeOffset, MeasureOffsetSetsTheCodeForALevel) {
  struct Case {
    int kind;
    int level;
    int code;
  };
  const Case cases[] = {
      {CAfe::kWM8199, 0, 127},       {CAfe::kWM8199, -3000, 93},  {CAfe::kWM8199, -100000, 0},
      {CAfe::kAD9826, -3000, 0x127}, {CAfe::kAD9826, 3000, 0x27}, {CAfe::kHT82V36, -100000, 0x1FF},
      {CAfe::kES8140, -3000, 194},   {CAfe::kES8140, 0, 204},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << kKinds[c.kind].name << " level " << c.level);
    TestDriver d;
    Choose(d, c.kind);
    std::memset(d.m_afe, 0, sizeof d.m_afe);
    double f = 2.0;
    d.Gain(f, 0, false);
    EXPECT_TRUE(d.MeasureOffset(c.level, 0, false));
    EXPECT_EQ(d._aOffsetR(false), c.code);
  }
}

class AfeDevice : public DriverTest {
 protected:
  void OpenFor(const Kind& k) {
    OpenAt(k.bcd, k.device);
    std::memset(drv.m_reg, 0, MAXREGS);
    std::memset(drv.m_afe, 0, sizeof drv.m_afe);
    drv.Setting(CRegistry::kProp_ADInputRange, {0, 0});
    drv.Setting(CRegistry::kProp_RefDac, {0, 0});
    drv.Setting(CRegistry::kProp_AfeRegRotate, {0});
    Choose(drv, k.kind);
    // The serial front ends enabled, the others in three-channel mode at the
    // 4 V input range, as every settings file has them.
    if (k.kind == CAfe::kWM8199 || k.kind == CAfe::kES8140) {
      SetWord(0x01, 0x03);
    } else {
      SetWord(0x00, 0xF8);
      SetWord(0x01, 0xC0);
    }
  }
  // A mode word of the front end, in the shadow and on the device.
  void SetWord(uint8_t a, uint16_t word) {
    drv.m_afe[a] = word;
    ASSERT_TRUE(drv.WriteAfe(a, word));
  }
  uint16_t Out(int channel, double input) const { return scanner->FrontEndOutput(channel, input); }
  // The gain the device applies: the slope of its output between two levels.
  double Slope(int channel) const { return (Out(channel, 8000) - Out(channel, 2000)) / 6000.0; }
  // An offset code that adds (nearly) nothing.
  static int Neutral(int kind) { return kind == CAfe::kWM8199 ? 128 : kind == CAfe::kES8140 ? 204 : 0; }
};

TEST_F(AfeDevice, ControllerOffsetsLiveInControllerRegisters) {
  OpenAt(0x602);
  std::memset(drv.m_reg, 0, MAXREGS);
  Choose(drv, CAfe::kWM8199);
  drv.Setting(CRegistry::kProp_AfeRegRotate, {1});
  drv.m_reg[0x01] = 0x80;
  drv.m_reg[0x87] = 0x09;
  scanner->ClearLog();
  EXPECT_TRUE(drv.Offset(0x1234, 1, false));  // at once, whatever the flag, not rotated
  EXPECT_EQ(PairWrites(), (std::vector<std::vector<uint8_t>>{{0x83, 0x12, 0x84, 0x34}}));
  EXPECT_EQ(scanner->Register(0x83), 0x12);
  EXPECT_EQ(scanner->Register(0x84), 0x34);
  EXPECT_EQ(drv.Offset(1, true), 0x1234);
  EXPECT_EQ(drv.Offset(3, false), 0);
  EXPECT_FALSE(drv.Offset(0x55, 3, true));
  EXPECT_TRUE(RegistersRead().empty());
  for (uint16_t w : drv.m_afe) EXPECT_EQ(w, 0);
  // The adjustment works on the same registers.
  int diff[3] = {310, 310, 310};
  drv.SetRefDAC(diff);
  drv.m_reg[0x81] = 0;
  drv.m_reg[0x82] = 200;
  EXPECT_TRUE(drv.AdjustOffset(-200, 0, false));
  EXPECT_EQ(scanner->Register(0x81), 0);
  EXPECT_EQ(scanner->Register(0x82), 100);
  // A refused write says so.
  scanner->FailNextRequests(100);
  EXPECT_FALSE(drv.Offset(7, 2, false));
  // Any of the three bits clear: the front end's own offsets.
  scanner->FailNextRequests(0);
  const std::pair<int, int> others[] = {{0x00, 0x09}, {0x80, 0x01}, {0x80, 0x08}};
  for (auto [r01, r87] : others) {
    drv.m_reg[0x01] = uint8_t(r01);
    drv.m_reg[0x87] = uint8_t(r87);
    scanner->ClearLog();
    EXPECT_TRUE(drv.Offset(0x42, 1, false));
    EXPECT_TRUE(scanner->Requests().empty());
    EXPECT_EQ(drv.m_afe[0x22], 0x42);  // green rotated to blue
  }
}

// Each dispatcher of the table reaches the fitted front end's field, or
// touches nothing where that front end has none.
TEST_F(AfeDevice, DispatchersReachTheFittedFrontEnd) {
  struct Row {
    std::string name;
    std::array<std::string, 4> classes;
    std::function<bool(int, bool)> set;
    std::function<int(bool)> get;
  };
  TestDriver& d = drv;
  std::vector<Row> rows;
#define DRAVEX_AFE_FIELD(n, access, k0, k1, k2, k3) \
  rows.push_back({#n, {#k0, #k1, #k2, #k3}, DRAVEX_T_SET_##access(n), DRAVEX_T_GET_##access(n)});
#include "AfeDispatch.def"
#undef DRAVEX_AFE_FIELD
  EXPECT_EQ(rows.size(), 10u);
  AllChips layout;
  const std::vector<ChipTable> tables = FrontEndTables(layout);
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    OpenFor(k);
    for (const Row& r : rows) {
      SCOPED_TRACE(r.name);
      const std::string& cls = r.classes[k.kind];
      const FieldRow* f = nullptr;
      if (cls != "none") {
        ASSERT_EQ(cls, std::string("C") + k.name);
        f = tables[k.kind].Find(r.name);
        ASSERT_TRUE(f);
      }
      if (r.set) {
        FillShadows();
        const auto before = Afes();
        const uint32_t v = f ? ~f->DecodeWord(before.data()) & f->ValueMask() : 0x15A;
        EXPECT_TRUE(r.set(int(v), true));
        if (f) {
          EXPECT_EQ(f->DecodeWord(drv.m_afe), v);
          EXPECT_EQ((scanner->FrontEndRegister(uint8_t(f->reg)) & f->Mask()) >> f->lo, v);
        } else {
          EXPECT_EQ(Afes(), before);
          EXPECT_TRUE(scanner->Requests().empty());
        }
        FillShadows();
        EXPECT_TRUE(r.set(int(v), false));
        EXPECT_EQ(Queued(true), f ? std::vector<int>{f->reg} : std::vector<int>{});
        EXPECT_TRUE(scanner->Requests().empty());
      }
      if (r.get) {
        FillShadows();
        if (f) {
          scanner->SetFrontEndRegister(uint8_t(f->reg), uint16_t(~drv.m_afe[f->reg]));
          const uint16_t held = scanner->FrontEndRegister(uint8_t(f->reg));
          EXPECT_EQ(uint32_t(r.get(true)), (held & f->Mask()) >> f->lo);
        } else {
          EXPECT_EQ(r.get(true), 0);
          EXPECT_TRUE(scanner->Requests().empty());
        }
      }
    }
  }
}

// The factor the driver asks for is the factor the signal gets.
TEST_F(AfeDevice, GainFactorsRoundTripThroughTheFrontEnd) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    OpenFor(k);
    for (int ch = 0; ch < 3; ++ch) ASSERT_TRUE(drv.Offset(Neutral(k.kind), ch, true));
    for (double asked : {1.0, 1.5, 2.0, 3.3, 4.1, 5.0, 9.0}) {
      SCOPED_TRACE(asked);
      for (int ch = 0; ch < 3; ++ch) {
        double f = asked;
        ASSERT_TRUE(drv.Gain(f, ch, true));
        EXPECT_LE(f, asked + 1e-9);
        EXPECT_NEAR(Slope(ch), f, 1e-3) << "channel " << ch;
        EXPECT_DOUBLE_EQ(drv.Gain(ch, true), f);  // read back from the front end
      }
    }
    // Queued codes arrive with the batch.
    std::array<double, 3> f = {1.2, 2.4, 3.6};
    std::array<double, 3> sent;
    for (int ch = 0; ch < 3; ++ch) sent[ch] = Slope(ch);
    for (int ch = 0; ch < 3; ++ch) ASSERT_TRUE(drv.Gain(f[ch], ch, false));
    for (int ch = 0; ch < 3; ++ch) EXPECT_DOUBLE_EQ(Slope(ch), sent[ch]) << "not sent yet";
    ASSERT_TRUE(drv.WriteAllAfe());
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(Slope(ch), f[ch], 1e-3);
    // The all-channel field, where there is one, sets all three.
    if (k.kind == CAfe::kWM8199 || k.kind == CAfe::kES8140) {
      double all = 2.0;
      ASSERT_TRUE(drv.Gain(all, 3, true));
      for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(Slope(ch), all, 1e-3);
    }
  }
}

// The offset calibration: dark levels at the lowest and highest reference
// offsets at unit gain, then a correction by the measured dark level.
TEST_F(AfeDevice, ReferenceOffsetPassBringsTheDarkLevelToZero) {
  const double dark = 1500;  // the sensor's dark signal
  for (const Kind& k : kKinds) {
    if (k.kind == CAfe::kES8140) continue;  // no reference offsets
    for (bool invert : {false, true}) {
      if (invert && k.kind != CAfe::kWM8199) continue;
      SCOPED_TRACE(testing::Message() << k.name << (invert ? " inverted" : ""));
      OpenFor(k);
      if (invert) SetWord(0x02, 0x04);  // INVOP
      ASSERT_TRUE(drv.UnitGain(true));
      int diff[3];
      int high[3];
      for (int ch = 0; ch < 3; ++ch) {
        ASSERT_TRUE(drv.Offset(drv.MinRefDAC(), ch, true));
        const int low = Out(ch, dark);
        ASSERT_TRUE(drv.Offset(drv.MaxRefDAC(), ch, true));
        high[ch] = Out(ch, dark);
        diff[ch] = high[ch] - low;
        EXPECT_GT(low, 0) << "inside the converter's range";
        EXPECT_LT(high[ch], 65535);
      }
      ASSERT_TRUE(drv.SetRefDAC(diff));
      const double step = std::abs(diff[0]) / double(std::abs(drv.MaxRefDAC() - drv.MinRefDAC()));
      for (int ch = 0; ch < 3; ++ch) {
        ASSERT_TRUE(drv.AdjustOffset(-high[ch], ch, true));
        // Within one offset step of 0, from either side.
        EXPECT_NEAR(Out(ch, dark + 500) - 500.0, 0, step) << "channel " << ch;
      }
    }
  }
}

// A correction at a gain other than 1 and an offset set for a level, on every
// front end: the dark level lands within one offset step (at that gain) of 0.
TEST_F(AfeDevice, CorrectionsAtGainFollowEachFrontEndsLaw) {
  const double dark = 1500;
  for (const Kind& k : kKinds) {
    for (bool wide : {false, true}) {
      if (wide && k.kind != CAfe::kAD9826) continue;
      SCOPED_TRACE(testing::Message() << k.name << (wide ? " 4 V range" : ""));
      OpenFor(k);
      // The AD9826 at the 2 V input range as well: the signal reaches the
      // converter twice as large.
      if (k.kind == CAfe::kAD9826 && !wide) SetWord(0x00, 0x78);
      const double range = k.kind == CAfe::kAD9826 && !wide ? 2 : 1;
      double g = 2.0;
      ASSERT_TRUE(drv.Gain(g, 0, true));
      // One offset step at the converter, at this gain.
      ASSERT_TRUE(drv.Offset(Neutral(k.kind), 0, true));
      const int base = Out(0, dark);
      ASSERT_TRUE(drv.Offset(Neutral(k.kind) + 1, 0, true));
      const double step = Out(0, dark) - base;
      EXPECT_GT(step, 0);

      // Absolute: the code for the dark level as it reaches the converter.
      ASSERT_TRUE(drv.MeasureOffset(-int(g * range * dark), 0, true));
      EXPECT_NEAR(Out(0, dark + 500) - g * range * 500, 0, step);

      if (k.kind == CAfe::kES8140 || k.kind == CAfe::kAD9826) {
        // Relative: by the front end's own step (ES8140), or by the setting
        // ADInputRange {a, b} with a step of a x gain x 256 / b (AD9826).
        if (k.kind == CAfe::kAD9826) drv.Setting(CRegistry::kProp_ADInputRange, {3, wide ? 40 : 20});
        ASSERT_TRUE(drv.Offset(Neutral(k.kind), 0, true));
        ASSERT_TRUE(drv.AdjustOffset(-Out(0, dark), 0, true));
        EXPECT_NEAR(Out(0, dark + 500) - g * range * 500, 0, step);
      }
    }
  }
  // The ES8140 inverted: the same correction, the code moving the other way.
  OpenFor(kKinds[CAfe::kES8140]);
  SetWord(0x02, 0x04);
  double g = 2.0;
  ASSERT_TRUE(drv.Gain(g, 0, true));
  ASSERT_TRUE(drv.Offset(204, 0, true));
  ASSERT_TRUE(drv.AdjustOffset(-Out(0, dark), 0, true));
  EXPECT_GT(drv.Offset(0, false), 204);
  EXPECT_NEAR(Out(0, dark + 500) - g * 500, 0, g * 65536 / 408);
}

TEST_F(AfeDevice, AFailedWriteStopsGainChanges) {
  OpenFor(kKinds[CAfe::kWM8199]);
  for (int ch = 0; ch < 3; ++ch) ASSERT_TRUE(drv.Offset(Neutral(CAfe::kWM8199), ch, true));
  ASSERT_TRUE(drv.UnitGain(true));
  int percent[3] = {200, 200, 200};
  scanner->FailNextRequests(100);
  EXPECT_FALSE(drv.AdjustGain(percent, true));
  EXPECT_EQ(drv._aGainR(false), 179);  // the shadow took the first channel's code
  EXPECT_EQ(drv._aGainG(false), 75);   // the others were not touched
  EXPECT_EQ(drv._aGainB(false), 75);
  EXPECT_EQ(percent[1], 200);
  drv._aGainG(10, false);
  EXPECT_FALSE(drv.UnitGain(true));
  EXPECT_EQ(drv._aGainR(false), 75);
  EXPECT_EQ(drv._aGainG(false), 10);  // not reached after the first failure
  scanner->FailNextRequests(0);
  for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(Slope(ch), 1.0, 1e-3);
}

}  // namespace
