// The keys of one settings level: registers, front-end bytes, named settings,
// the number syntax, and what a level read ignores.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/SettingsFixture.h"

namespace {

using namespace settings_test;
using Pairs = std::vector<std::pair<int, int>>;
using Values = std::vector<std::pair<std::string, std::vector<int>>>;

// One model root and the complete state expected after reading it. Each list in values must give
// every number of its setting, zeros included, because Check compares whole vectors: AreaOrigin
// needs three numbers, HwDpi one.
struct LevelCase {
  const char* what;
  std::string body;  // keys of the model's root level
  Pairs regs;        // registers set (and marked); every other one stays 0, unmarked
  Pairs afes;        // front-end words set (and marked)
  Values values;     // settings; every other one stays 0
};

// Reads the root level of a model whose root holds the case's keys and
// checks the three targets completely.
void Check(const LevelCase& c) {
  SCOPED_TRACE(c.what);
  TempResources res;
  res.Write(ModelPlist(c.body));
  Store s;
  ASSERT_TRUE(s.Open());
  EXPECT_TRUE(s.ReadSettings(-1, -1, -1, -1));
  // As maps, the expected pairs can be looked up by number while the loops below visit every
  // register and word. The pairs state final values, so their order in a case does not matter.
  std::map<int, int> regs(c.regs.begin(), c.regs.end()), afes(c.afes.begin(), c.afes.end());
  for (int r = 0; r < MAXREGS; ++r) {
    auto it = regs.find(r);
    EXPECT_EQ(s.m_reg[r], it == regs.end() ? 0 : it->second) << "register 0x" << std::hex << r;
    // The second argument of IsLinked picks the list: false asks about registers, true about
    // front-end words. A register must be marked exactly when the case names it, even if the value
    // written to it were 0.
    EXPECT_EQ(s.IsLinked(static_cast<unsigned char>(r), false), it != regs.end()) << "register 0x" << std::hex << r;
  }
  for (int a = 0; a < MAXAFEREGS; ++a) {
    auto it = afes.find(a);
    EXPECT_EQ(s.m_afe[a], it == afes.end() ? 0 : it->second) << "front-end word 0x" << std::hex << a;
    EXPECT_EQ(s.IsLinked(static_cast<unsigned char>(a), true), it != afes.end()) << "front-end word 0x" << std::hex << a;
  }
  std::map<int, std::vector<int>> want;
  // Turns setting names into table indexes, so the loop below can tell the named settings from
  // those that must stay 0.
  for (auto& [name, v] : c.values) want[CRegistry::FindProp(name.c_str())] = v;
  for (int k = 0; k < CRegistry::kPropCount; ++k) {
    std::vector<int> got = s.Values(CRegistry::m_prop[k].key);
    // A setting the case does not name is expected to be all zeros, with as many of them as the
    // store returns for it.
    std::vector<int> expect = want.count(k) ? want[k] : std::vector<int>(got.size(), 0);
    EXPECT_EQ(got, expect) << CRegistry::m_prop[k].key;
  }
  // The scale slots stay 0: no caller parses fractions.
  for (int k = 0; k < CRegistry::kPropCount; ++k)
    for (int i = CRegistry::m_prop[k].count; i < 2 * CRegistry::m_prop[k].count; ++i)
      EXPECT_EQ(s.PropSlots(k)[i], 0) << CRegistry::m_prop[k].key;
}

// A comma moves on to the next value even with nothing before it, so "1,,2" gives 1, 0, 2; blanks
// separate numbers too. Any other character stops the whole reading: "12abc, 4" gives 12, 0, 0 and
// the 4 is lost, and "+5, 6" gives nothing. Values without a number become 0 and surplus numbers
// are dropped. Digits wrap at 32 bits: 4294967297 is 2^32 + 1 and reads as 1.
TEST(LevelGrammar, NumberSyntax) {
  const LevelCase cases[] = {
      {"empty place between commas", Key("AreaOrigin") + Str("1,,2"), {}, {}, {{"AreaOrigin", {1, 0, 2}}}},
      {"blank separated", Key("AreaOrigin") + Str("5 7"), {}, {}, {{"AreaOrigin", {5, 7, 0}}}},
      {"hexadecimal and negative", Key("AreaOrigin") + Str("0x1F, -3"), {}, {}, {{"AreaOrigin", {31, -3, 0}}}},
      {"a letter ends the reading", Key("AreaOrigin") + Str("12abc, 4"), {}, {}, {{"AreaOrigin", {12, 0, 0}}}},
      {"tabs and blanks around commas", Key("AreaOrigin") + Str("\t7 ,\t 8"), {}, {}, {{"AreaOrigin", {7, 8, 0}}}},
      {"upper-case X, mixed-case digits", Key("AreaOrigin") + Str("0XaB,-0x10"), {}, {}, {{"AreaOrigin", {0xAB, -16, 0}}}},
      {"more numbers than values", Key("AreaOrigin") + Str("1,2,3,4"), {}, {}, {{"AreaOrigin", {1, 2, 3}}}},
      {"empty text", Key("AreaOrigin") + Str(""), {}, {}, {{"AreaOrigin", {0, 0, 0}}}},
      {"digits wrap at 32 bits", Key("AreaOrigin") + Str("4294967297, 0xFFFFFFFF"), {}, {}, {{"AreaOrigin", {1, -1, 0}}}},
      {"one number for two values", Key("MotorDpi") + Str("600"), {}, {}, {{"MotorDpi", {600, 0}}}},
      {"a plus sign starts no number", Key("MotorDpi") + Str("+5, 6"), {}, {}, {{"MotorDpi", {0, 0}}}},
  };
  for (const LevelCase& c : cases) Check(c);
}

// Setting names match in any letter case, but the value has to be text. The bytes 02 58 and the
// integer 600 both amount to 600 and still set nothing.
TEST(LevelGrammar, PropertyKeys) {
  const LevelCase cases[] = {
      {"lower case", Key("hwdpi") + Str("600"), {}, {}, {{"HwDpi", {600}}}},
      {"upper case", Key("HWDPI") + Str("1200"), {}, {}, {{"HwDpi", {1200}}}},
      {"ADFCAPS is AdfCaps",
       Key("ADFCAPS") + Str("1,2,3,4,5,6,7,8,9,10,11,12,13"),
       {},
       {},
       {{"AdfCaps", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}}}},
      {"a key without accessor still fills its slots", Key("StandbyReg") + Str("1, 2, 3, 4"), {}, {},
       {{"StandbyReg", {1, 2, 3, 4}}}},
      {"unknown name", Key("NoSuchSetting") + Str("5"), {}, {}, {}},
      {"property as data", Key("HwDpi") + Data({0x02, 0x58}), {}, {}, {}},
      {"property as integer", Key("HwDpi") + "<integer>600</integer>", {}, {}, {}},
  };
  for (const LevelCase& c : cases) Check(c);
}

// Key "0" holds pairs of register and value, and a last byte without a partner is dropped. A
// hexadecimal key writes its bytes to consecutive registers from that number on. In "6D.0F" the
// part after the dot is a mask: its bits are cleared and the data byte is added, so 0xFF becomes
// 0xF0 + 0x05 = 0xF5. The data is not cut to the mask: 0xF0 + 0x15 is 0x105, which leaves 0x05 in
// 8 bits.
TEST(LevelGrammar, RegisterKeys) {
  const LevelCase cases[] = {
      {"pair table", Key("0") + Data({0x10, 0x11, 0x05, 0x40}), {{0x10, 0x11}, {0x05, 0x40}}, {}, {}},
      {"two hexadecimal digits", Key("AB") + Data({0x12}), {{0xAB, 0x12}}, {}, {}},
      {"lower-case digits", Key("ab") + Data({0x12}), {{0xAB, 0x12}}, {}, {}},
      {"a run of registers", Key("10") + Data({1, 2, 3}), {{0x10, 1}, {0x11, 2}, {0x12, 3}}, {}, {}},
      {"a run that ends at 0xFE", Key("FD") + Data({7, 8}), {{0xFD, 7}, {0xFE, 8}}, {}, {}},
      {"a key that begins with a digit", Key("6Dxy") + Data({9}), {{0x6D, 9}}, {}, {}},
      {"masked key over the pair table", Key("0") + Data({0x6D, 0xA0}) + Key("6D.0F") + Data({0x05}), {{0x6D, 0xA5}},
       {}, {}},
      {"masked key keeps the other bits", Key("0") + Data({0x6D, 0xFF}) + Key("6D.0F") + Data({0x05}),
       {{0x6D, 0xF5}}, {}, {}},
      {"masked write adds in 8 bits", Key("0") + Data({0x6D, 0xF0}) + Key("6D.0F") + Data({0x15}), {{0x6D, 0x05}},
       {}, {}},
      {"a key's value as text is no table", Key("AB") + Str("0x12"), {}, {}, {}},
      {"a one-character key", Key("Z") + Data({1, 2}), {}, {}, {}},
      {"a comment", Key("#10") + Data({1, 2}), {}, {}, {}},
      {"pair data of odd length", Key("0") + Data({0x20, 0x01, 0x21}), {{0x20, 0x01}}, {}, {}},
  };
  for (const LevelCase& c : cases) Check(c);
}

// Front-end words have 16 bits: "@" keys write the low byte and "&" keys the high byte, so 0x34
// and 0x12 for word 5 join to 0x1234. A mask works within its own byte: "&05.F0" with 0x20 changes
// the high byte to 0x20 and leaves the low 0x34 alone.
TEST(LevelGrammar, FrontEndKeys) {
  const LevelCase cases[] = {
      {"low and high byte tables", Key("@") + Data({0x05, 0x34}) + Key("&") + Data({0x05, 0x12}), {},
       {{0x05, 0x1234}}, {}},
      {"@05 with three bytes", Key("@05") + Data({1, 2, 3}), {}, {{5, 1}, {6, 2}, {7, 3}}, {}},
      {"&05 with three bytes", Key("&05") + Data({1, 2, 3}), {}, {{5, 0x100}, {6, 0x200}, {7, 0x300}}, {}},
      {"a run that ends at word 0x2F", Key("@2E") + Data({1, 2}), {}, {{0x2E, 1}, {0x2F, 2}}, {}},
      {"masked low byte", Key("@") + Data({0x05, 0xF0}) + Key("@05.0F") + Data({0x05}), {}, {{0x05, 0xF5}}, {}},
      {"masked high byte keeps the low byte", Key("@") + Data({0x05, 0x34}) + Key("&05.F0") + Data({0x20}), {},
       {{0x05, 0x2034}}, {}},
      {"front-end key as text", Key("@05") + Str("1"), {}, {}, {}},
  };
  for (const LevelCase& c : cases) Check(c);
}

// Register and front-end numbers beyond the shadows: the key or pair is
// skipped, nothing outside the shadows is touched.
TEST(LevelGrammar, NumbersOutOfRangeAreSkipped) {
  // In a pair table only the bad pair is skipped, but a run that does not fit is dropped whole:
  // "FE" with two bytes does not even set 0xFE. The long numbers would look valid if cut to 32
  // bits, 0x1000000001A becoming 0x1A, so they must be refused rather than wrapped. Leading zeros
  // do not make a number too long.
  const LevelCase cases[] = {
      {"pair for register 0xFF", Key("0") + Data({0xFF, 0x01, 0x10, 0x02}), {{0x10, 0x02}}, {}, {}},
      {"pair for front-end word 0x30", Key("@") + Data({0x30, 0x01, 0x02, 0x03}), {}, {{0x02, 0x03}}, {}},
      {"high-byte pair for word 0xFF", Key("&") + Data({0xFF, 0x01}), {}, {}, {}},
      {"register 0x1A2", Key("1A2") + Data({1}), {}, {}, {}},
      {"a number that wraps to register 0x1A", Key("1000000001A") + Data({0xAA}), {}, {}, {}},
      {"a masked number that wraps", Key("10000000010.01") + Data({1}), {}, {}, {}},
      {"a front-end number that wraps to word 0x05", Key("@100000005") + Data({7}), {}, {}, {}},
      {"leading zeros are no digits", Key("0001A") + Data({0x5A}), {{0x1A, 0x5A}}, {}, {}},
      {"a run past register 0xFE", Key("FE") + Data({1, 2}), {}, {}, {}},
      {"a masked key past 0xFE", Key("1FF.01") + Data({1}), {}, {}, {}},
      {"a run past word 0x2F", Key("@2E") + Data({1, 2, 3}), {}, {}, {}},
      {"a front-end word far beyond", Key("&FFFF") + Data({1}), {}, {}, {}},
      {"a masked key past word 0x2F", Key("@30.01") + Data({1}), {}, {}, {}},
      {"a masked key without data", Key("6D.0F") + "<data></data>", {}, {}, {}},
      {"a masked front-end key without data", Key("@05.0F") + "<data></data>", {}, {}, {}},
  };
  for (const LevelCase& c : cases) Check(c);
}

TEST(LevelGrammar, LimitsOfTheFormat) {
  // 256 pairs, 512 bytes: one pair more than a table may hold.
  std::vector<uint8_t> pairs;
  // Every pair goes to register 0x10, so a table that was read in spite of its size would leave
  // that register marked and holding 255.
  for (int i = 0; i < 256; ++i) pairs.insert(pairs.end(), {0x10, uint8_t(i)});
  const std::string bigTable = Data(pairs);
  // Only the first number counts for HwDpi, so 7 shows that the text was accepted and 0 that it
  // was refused. The ones after the comma are just length.
  std::string text254(254, '1'), text255(255, '1');
  text254[0] = '7', text254[1] = ',';
  text255[0] = '7', text255[1] = ',';
  // The rows come in pairs around a limit: text of 254 bytes is read and 255 is not, a key of 29
  // bytes is used and one of 30 is not.
  const LevelCase cases[] = {
      {"a pair table of 512 bytes", Key("0") + bigTable, {}, {}, {}},
      {"setting text of 254 bytes", Key("HwDpi") + Str(text254), {}, {}, {{"HwDpi", {7}}}},
      {"setting text of 255 bytes", Key("HwDpi") + Str(text255), {}, {}, {}},
      {"key of 29 bytes", Key("10" + std::string(27, 'x')) + Data({5}), {{0x10, 5}}, {}, {}},
      {"key of 30 bytes", Key("10" + std::string(28, 'x')) + Data({5}), {}, {}, {}},
  };
  for (const LevelCase& c : cases) Check(c);
}

// The model root is read by every level read; its "#INCLUDE" is not followed.
TEST(LevelGrammar, IncludeInTheModelRootIsNotFollowed) {
  TempResources res;
  // The target is a real level with a setting of its own, so following the include would show as
  // 300.
  res.Write(ModelPlist(Key("#INCLUDE") + Str(".\\Other") + Key("Other") + Dict(Key("HwDpi") + Str("300"))));
  Store s;
  ASSERT_TRUE(s.Open());
  s.ReadSettings(-1, -1, -1, -1);
  EXPECT_EQ(s.HwDpi(), 0);
}

// Keys apply in the file's order: a later key over the same byte wins.
TEST(LevelGrammar, KeysApplyInFileOrder) {
  TempResources res;
  // Key "10" writes 1 and 2 to registers 0x10 and 0x11, then key "11" puts 9 over the 2. Applied
  // the other way round, 0x11 would end as 2.
  res.Write(ModelPlist(Key("10") + Data({1, 2}) + Key("11") + Data({9})));
  Store s;
  ASSERT_TRUE(s.Open());
  s.ReadSettings(-1, -1, -1, -1);
  EXPECT_EQ(s.m_reg[0x10], 1);
  EXPECT_EQ(s.m_reg[0x11], 9);
}

TEST(NumberParser, FractionsFillTheScaleSlots) {
  // The nines show that all six slots are written, including the scales of numbers without a
  // fraction.
  int v[6] = {9, 9, 9, 9, 9, 9};
  char text[] = "1.25, 7, 0x10";
  // With fractions on, the three numbers come first and their three scales after them. "1.25" is
  // stored as 125 with scale 100, while 7 and 0x10 keep scale 1.
  CRegistry::GetVals(text, v, 3, true);
  EXPECT_EQ((std::vector<int>(v, v + 6)), (std::vector<int>{125, 7, 16, 100, 1, 1}));
}

TEST(NumberParser, DigitsAndRegisterKeys) {
  // Writable arrays, because the parsers take a char pointer by reference and move it past what
  // they read. The leading 0 of "0123x" does not make it octal.
  char dec[] = "0123x", hex[] = "fF0g", none[] = "g";
  char* p = dec;
  EXPECT_EQ(CRegistry::GetDecimal(p), 123u);
  EXPECT_EQ(*p, 'x');
  p = hex;
  EXPECT_EQ(CRegistry::GetHex(p), 0xFF0u);
  EXPECT_EQ(*p, 'g');
  p = none;
  EXPECT_EQ(CRegistry::GetHex(p), 0u);
  // Without a digit the result is 0 and the pointer stays put, which is how a caller can tell "no
  // number" from a real 0.
  EXPECT_EQ(p, none);
  // A register key is two hexadecimal digits that end the key or are followed by a dot. "AdfCaps"
  // starts with two such digits, yet its third character rules it out. This check is narrower than
  // what a level read accepts: "6Dxy" and "0001A" still set registers there.
  struct {
    const char* key;
    bool reg;
  } keys[] = {{"AB", true}, {"6D.0F", true}, {"ab", true}, {"ABC", false}, {"A", false},
              {"1A2", false}, {"AdfCaps", false}, {"G0", false}, {"", false}};
  for (auto& k : keys) {
    std::string key = k.key;
    EXPECT_EQ(CRegistry::IsRegister(key.data()), k.reg) << k.key;
  }
  EXPECT_FALSE(CRegistry::IsRegister(nullptr));
}

}  // namespace
