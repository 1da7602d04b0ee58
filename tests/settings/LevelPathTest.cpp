// The level path of a scan situation, the dpi choice and includes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/SettingsFixture.h"

namespace {

using namespace settings_test;

// The film-feeder fixture: every level n writes n to register 0x80 + n and to
// register 0xE9; the root writes 1 to 0xE0.
std::vector<int> LevelsRead(Store& s) {
  std::vector<int> ids;
  // Looks at registers 0x81 to 0xBF, clear of the root's 0xE0 and the shared 0xE9. The ids come
  // out in ascending order, which matches depth order only while the fixture numbers deeper levels
  // higher.
  for (int n = 1; n < 0x40; ++n)
    if (s.m_reg[0x80 + n] == n) ids.push_back(n);
  return ids;
}

// One call of ReadSettings with the four flags that steer it. An argument of -1 leaves that part
// of the path out.
struct PathCase {
  const char* what;
  int source, bits, dpi, side;
  bool ir, busPower, trueGray, fastGray;
  std::vector<int> levels;  // below the root, in depth order
  int levelDpi;
};

// The path is built word by word and a word whose level is missing is dropped, so side 2 with
// colour at 300 dpi still reads levels 1 and 12. Some words have a substitute: line art falls back
// to Gray when there is no Bw.
TEST(LevelPath, EachSituationReadsItsChainOfLevels) {
  FixtureResources res("film-feeder");
  const PathCase cases[] = {
      {"root only", -1, -1, -1, -1, false, false, false, false, {}, 0},
      {"flatbed colour 300", 0, 24, 300, -1, false, false, false, false, {1, 2, 3, 4}, 300},
      {"dpi 250 takes 300, 48 bits", 0, 48, 250, -1, false, false, false, false, {1, 2, 3, 5}, 300},
      {"dpi 1200 takes the largest", 0, 24, 1200, -1, false, false, false, false, {1, 2, 6, 7}, 600},
      {"line art without Bw reads Gray", 0, 1, 150, -1, false, false, false, false, {1, 8, 9}, 200},
      {"single side drops the missing mode", 0, 24, 300, 2, false, false, false, false, {1, 12}, 0},
      {"single side gray 16 bits", 0, 16, 300, 4, false, false, false, false, {1, 12, 13, 14, 15}, 600},
      {"true gray", 0, 8, 300, -1, false, false, true, false, {1, 16, 17}, 300},
      {"true gray wins over fast gray", 0, 8, 300, -1, false, false, true, true, {1, 16, 17}, 300},
      {"fast gray without its level", 0, 8, 300, -1, false, false, false, true, {1}, 0},
      {"positive film", 1, 24, 600, -1, false, false, false, false, {20, 21, 22}, 1200},
      {"positive film, infrared", 1, 24, 600, -1, true, false, false, false, {23}, 0},
      {"negative film, beyond the largest", 2, 48, 9600, -1, false, false, false, false, {24, 25, 26}, 2400},
      {"feeder, both sides", 4, 24, 300, 6, false, false, false, false, {30, 31, 32, 33}, 300},
      {"feeder on bus power, no Duplex level", 4, 24, 300, 6, false, true, false, false, {34, 35, 36, 37}, 300},
      {"sheet feeder line art", 8, 1, 300, 2, false, false, false, false, {40, 41, 42, 43, 44}, 300},
      // With the path still empty the dpi is chosen among the model's keys
      // and the level dpi stays as it was.
      {"unknown source", 3, 24, 300, -1, false, false, false, false, {}, -7},
      {"unknown source on bus power", 16, 24, 300, -1, false, true, false, false, {}, -7},
  };
  // All cases share one store, so each read also has to clear what the case before it left behind.
  Store s;
  ASSERT_TRUE(s.Open());
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The flags stay in the store between rounds, so all four are set each time and not only where
    // a case needs them.
    s.m_bIR = c.ir;
    s.m_bBusPower = c.busPower;
    s.m_bTrueGray = c.trueGray;
    s.m_bFastGray = c.fastGray;
    // No dpi key can give -7, so if it is still there after the read, the level dpi was not
    // written. A 0 instead means that a dpi was looked for below a path and no numeric key was
    // found.
    s.m_nLevelDpi = -7;
    EXPECT_TRUE(s.ReadSettings(c.source, c.bits, c.dpi, c.side));
    EXPECT_EQ(LevelsRead(s), c.levels);
    EXPECT_EQ(s.m_reg[0xE0], 1);  // the root
    // Levels apply from the root downwards and each writes its number to 0xE9, so the last one
    // applied is left. The root does not write it, hence 0 when no level was read.
    EXPECT_EQ(s.m_reg[0xE9], c.levels.empty() ? 0 : c.levels.back());  // the deepest level wins
    EXPECT_EQ(s.m_nLevelDpi, c.dpi == -1 ? -7 : c.levelDpi);
    EXPECT_EQ(s.MotorDpi()[0], 2400);  // root settings under every path
  }
}

TEST(LevelPath, DpiChosenAmongTheModelKeysLeavesTheLevelDpi) {
  TempResources res;
  res.Write(ModelPlist(Key("300") + Dict(Key("HwDpi") + Str("300")) + Key("600") + Dict(Key("HwDpi") + Str("600"))));
  Store s;
  ASSERT_TRUE(s.Open());
  // A value that neither key could give. The read still takes level 600 for the wanted 400, as
  // HwDpi shows, but does not record it.
  s.m_nLevelDpi = 5;
  s.ReadSettings(-1, -1, 400, -1);
  EXPECT_EQ(s.HwDpi(), 600);
  EXPECT_EQ(s.m_nLevelDpi, 5);
}

// A key counts by the decimal digits it starts with, whatever its value is: "16Bit" counts as 16,
// and the register key "90" beats the level "100" when 75 is wanted. The result is the number
// written out again and not the key's text, so "0300" gives "300". Numbers too large for an int
// are held at 2147483647.
TEST(LevelPath, DpiChoice) {
  struct {
    const char* what;
    std::string keys;
    int dpi;
    const char* chosen;  // null: none
  } cases[] = {
      {"smallest at least the wanted", Key("200") + Dict("") + Key("300") + Dict("") + Key("600") + Dict(""), 250, "300"},
      {"exactly the wanted", Key("200") + Dict("") + Key("300") + Dict(""), 300, "300"},
      {"else the largest", Key("200") + Dict("") + Key("600") + Dict(""), 1200, "600"},
      {"register and depth keys count", Key("16Bit") + Dict("") + Key("90") + Data({1}) + Key("100") + Dict(""), 75, "90"},
      {"no numeric key", Key("Color") + Dict("") + Key("AB") + Data({1}), 300, nullptr},
      {"leading zeros", Key("0300") + Dict(""), 100, "300"},
      {"huge numbers are clamped", Key("99999999999") + Dict(""), 100, "2147483647"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempResources res;
    res.Write(ModelPlist(Key("Level") + Dict(c.keys)));
    Store s;
    ASSERT_TRUE(s.Open());
    // The preset text shows that the buffer is left alone when no key qualifies.
    char out[16] = "unchanged";
    bool got = s.GetDpi(cf::As<cf::Dictionary>(s.m_pModel->GetValue("Level")), out, c.dpi);
    EXPECT_EQ(got, c.chosen != nullptr);
    EXPECT_STREQ(out, c.chosen ? c.chosen : "unchanged");
  }
}

TEST(LevelPath, ReadingStartsFromClearedTargets) {
  FixtureResources res("film-feeder");
  Store s;
  ASSERT_TRUE(s.Open());
  s.ReadSettings(0, 24, 300, -1);
  // Makes sure that level 4 was really read; otherwise the check for 0 further down would prove
  // nothing.
  ASSERT_EQ(s.m_reg[0x84], 4);
  // Written straight into the shadow, past any key, so only the clearing at the start of the next
  // read can remove it.
  s.m_afe[3] = 0x1234;
  s.ReadSettings(-1, -1, -1, -1);
  EXPECT_EQ(s.m_reg[0x84], 0);
  EXPECT_EQ(s.m_afe[3], 0);
  EXPECT_EQ(s.m_reg[0xE0], 1);
}

// Clearing does not touch the dirty lists: a register marked before stays
// marked, a cleared one is not marked anew.
TEST(LevelPath, ClearingLeavesTheDirtyLists) {
  TempResources res;
  res.Write(ModelPlist(Key("10") + Data({1})));
  Store s;
  ASSERT_TRUE(s.Open());
  // Both registers get a value but only 0x30 is marked. After the read both are 0 and the marks
  // are as before, so a cleared register that must reach the device again needs its mark from
  // elsewhere.
  s.m_reg[0x30] = 7;
  s.SetLink(0x30, false);
  s.m_reg[0x31] = 7;
  s.ReadSettings(-1, -1, -1, -1);
  EXPECT_EQ(s.m_reg[0x30], 0);
  EXPECT_TRUE(s.IsLinked(0x30, false));
  EXPECT_EQ(s.m_reg[0x31], 0);
  EXPECT_FALSE(s.IsLinked(0x31, false));
  EXPECT_TRUE(s.IsLinked(0x10, false));
}

// A setting is replaced as a whole. The deeper "7" gives 7, 0 and not 7, 4, because the value it
// does not mention becomes 0 instead of keeping the root's 4.
TEST(LevelPath, ADeeperLevelReplacesAllValuesOfASetting) {
  TempResources res;
  res.Write(ModelPlist(Key("LineSel") + Str("3, 4") + Key("LampType") + Str("1") + Key("Reflection") +
                       Dict(Key("LineSel") + Str("7") + Key("LampType") + Str("2"))));
  Store s;
  ASSERT_TRUE(s.Open());
  s.ReadSettings(0, -1, -1, -1);
  EXPECT_EQ(s.Values("LineSel"), (std::vector<int>{7, 0}));
  EXPECT_EQ(s.LampType(), 2);
  // Reading the root alone brings back 3, 4, since each read starts over and nothing of the deeper
  // level remains.
  s.ReadSettings(-1, -1, -1, -1);
  EXPECT_EQ(s.Values("LineSel"), (std::vector<int>{3, 4}));
  EXPECT_EQ(s.LampType(), 1);
}

TEST(LevelPath, WithoutAModelEverythingStaysCleared) {
  TempResources res;
  res.Write(ModelPlist(Key("HwDpi") + Str("600")));
  Store s;
  // The file holds a model, but not the one asked for, so the store is left without any.
  EXPECT_FALSE(s.OpenRegistry(0x1234, 0x5678, 0, false));
  // Shows that the clearing happens even when there is no model to read from.
  s.m_reg[5] = 9;
  EXPECT_TRUE(s.ReadSettings(0, 24, 300, 2));
  EXPECT_EQ(s.m_reg[5], 0);
  EXPECT_EQ(s.HwDpi(), 0);
  std::string root = "Reflection";
  EXPECT_FALSE(s.ReadKey(root.data()));
}

TEST(LevelPath, NextKeyKeepsOrErasesTheWord) {
  FixtureResources res("film-feeder");
  Store s;
  ASSERT_TRUE(s.Open());
  char path[CRegistry::kPathSize] = "Reflection";
  // The word pointer marks where the newest word of the path begins. NextKey tests the path as a
  // whole and either keeps that word or cuts it off.
  char* word = path;
  EXPECT_TRUE(s.NextKey(path, word));
  EXPECT_STREQ(path, "Reflection\\");
  // "Reflection" has 10 characters and the added backslash is the eleventh, so the next word
  // begins at offset 11.
  EXPECT_EQ(word, path + 11);
  // Appends a word by writing at the pointer. The fixture has no such level below Reflection, so
  // NextKey cuts the path back to the backslash and the pointer is ready for another try.
  std::strcpy(word, "Duplex");
  EXPECT_FALSE(s.NextKey(path, word));
  EXPECT_STREQ(path, "Reflection\\");
  EXPECT_EQ(word, path + 11);
}

TEST(KeyPath, Lookup) {
  TempResources res;
  res.Write(ModelPlist(Key("A") + Dict(Key("B") + Dict(Key("C") + Str("c"))) + Key("S") + Str("s")));
  Store s;
  ASSERT_TRUE(s.Open());
  const cf::Dictionary* m = s.m_pModel;
  const cf::Dictionary* a = cf::As<cf::Dictionary>(m->GetValue("A"));
  // Compares pointers: the lookup returns the model's own dictionary and not a copy.
  EXPECT_EQ(CFDictionaryGetValueForKeyPath(m, "A"), a);
  // A trailing backslash still names the dictionary before it. That lets a path left by NextKey be
  // looked up as it is, while the same ending after a text value finds nothing.
  EXPECT_EQ(CFDictionaryGetValueForKeyPath(m, "A\\"), a);
  EXPECT_EQ(cf::As<cf::String>(CFDictionaryGetValueForKeyPath(m, "A\\B\\C"))->Text(), "c");
  EXPECT_EQ(CFDictionaryGetValueForKeyPath(m, "S\\x"), nullptr);  // not a dictionary
  EXPECT_EQ(CFDictionaryGetValueForKeyPath(m, "S\\"), nullptr);
  EXPECT_EQ(CFDictionaryGetValueForKeyPath(m, "Q\\B"), nullptr);
  EXPECT_EQ(CFDictionaryGetValueForKeyPath(m, nullptr), nullptr);
  EXPECT_EQ(CFDictionaryGetValueForKeyPath(nullptr, "A"), nullptr);
}

// ---- includes ----

// Reflection\Color with the given include; each possible target sets its
// own value of AreaOrigin so the result names the level that was included.
std::string IncludeModel(const std::string& includeXml) {
  // Writes the level's number as the first of three values, so AreaOrigin()[0] tells which level
  // was included.
  auto mark = [](int n) { return Key("AreaOrigin") + Str(std::to_string(n) + ", 0, 0"); };
  return ModelPlist(Key("ADF") + Dict(mark(1)) +
                    Key("Reflection") +
                    Dict(mark(2) + Key("Gray") + Dict(mark(3)) +
                         Key("Color") + Dict(includeXml + Key("HwDpi") + Str("600") +
                                             Key("300") + Dict(mark(4)))));
}

// An include has to start with a dot: "." is the level that holds it and ".." the one above. From
// Reflection\Color, "..\Gray" is Reflection\Gray and "..\..\ADF" is ADF in the model root. One
// more ".." would climb above the model, and a plain "Gray" is not relative, so both include
// nothing.
TEST(Include, ThePartsExamplesFromReflectionColor) {
  struct {
    std::string text;
    int included;  // AreaOrigin[0] after reading Reflection\Color; 0: nothing
  } cases[] = {
      {"..\\Gray", 3}, {".\\300", 4}, {"..\\..\\ADF", 1}, {"..", 2}, {"..\\", 2},
      {".\\..\\Gray", 3}, {"Gray", 0}, {"Reflection\\Gray", 0}, {"..\\..\\..\\ADF", 0}, {".\\NoSuch", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempResources res;
    res.Write(IncludeModel(Key("#INCLUDE") + Str(c.text)));
    Store s;
    ASSERT_TRUE(s.Open());
    // Read succeeds even when the include leads nowhere; only the included keys are absent.
    EXPECT_TRUE(s.Read("Reflection\\Color"));
    EXPECT_EQ(s.AreaOrigin()[0], c.included);
    EXPECT_EQ(s.HwDpi(), 600);  // the level's own keys always apply
  }
}

// An include is read before the keys of the level that names it, and it may include further levels
// itself. Color takes in Gray, and Gray first takes in its own 600. Register 0x10 is therefore set
// to 2 by 600 and then to 1 by Gray, and Gray's HwDpi of 300 gives way to Color's 600.
TEST(Include, TheLevelsOwnKeysOverrideItsInclude) {
  TempResources res;
  res.Write(ModelPlist(Key("Reflection") +
                       Dict(Key("Gray") + Dict(Key("#INCLUDE") + Str(".\\600") + Key("HwDpi") + Str("300") +
                                               Key("LineSpace") + Str("5") + Key("10") + Data({1}) +
                                               Key("600") + Dict(Key("StaggeredLine") + Str("9") + Key("10") + Data({2}))) +
                            Key("Color") + Dict(Key("#INCLUDE") + Str("..\\Gray") + Key("HwDpi") + Str("600")))));
  Store s;
  ASSERT_TRUE(s.Open());
  s.ReadSettings(-1, -1, -1, -1);
  EXPECT_TRUE(s.Read("Reflection\\Color"));
  EXPECT_EQ(s.HwDpi(), 600);
  EXPECT_EQ(s.LineSpace(), 5);
  EXPECT_EQ(s.StaggeredLine(), 9);  // the include's include, relative to the include
  EXPECT_EQ(s.m_reg[0x10], 1);
}

// A level already being read is not entered again. In the ring, A includes B and B's include of A
// is ignored, but B's LineSpace of 2 still arrives. The text limit is 23 bytes: "..\" and 20
// letters fit, and with 21 letters the include is ignored.
TEST(Include, CyclesAndBadTextsAreIgnored) {
  struct {
    const char* what;
    std::string model;
    const char* level;
    int hwDpi;  // the level's own key still applies
    int lineSpace;
  } cases[] = {
      {"itself", ModelPlist(Key("A") + Dict(Key("#INCLUDE") + Str(".") + Key("HwDpi") + Str("1"))), "A", 1, 0},
      {"itself with a slash", ModelPlist(Key("A") + Dict(Key("#INCLUDE") + Str(".\\") + Key("HwDpi") + Str("1"))), "A", 1,
       0},
      {"two levels in a ring",
       ModelPlist(Key("A") + Dict(Key("#INCLUDE") + Str("..\\B") + Key("HwDpi") + Str("1")) + Key("B") +
                  Dict(Key("#INCLUDE") + Str("..\\A") + Key("LineSpace") + Str("2"))),
       "A", 1, 2},
      {"include is not text", ModelPlist(Key("A") + Dict(Key("#INCLUDE") + Data({0x2E}) + Key("HwDpi") + Str("1"))), "A",
       1, 0},
      {"include longer than 23 bytes",
       ModelPlist(Key("A") + Dict(Key("#INCLUDE") + Str("..\\" + std::string(21, 'B')) + Key("HwDpi") + Str("1")) +
                  Key(std::string(21, 'B')) + Dict(Key("LineSpace") + Str("2"))),
       "A", 1, 0},
      {"include of 23 bytes",
       ModelPlist(Key("A") + Dict(Key("#INCLUDE") + Str("..\\" + std::string(20, 'B')) + Key("HwDpi") + Str("1")) +
                  Key(std::string(20, 'B')) + Dict(Key("LineSpace") + Str("2"))),
       "A", 1, 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempResources res;
    res.Write(c.model);
    Store s;
    ASSERT_TRUE(s.Open());
    EXPECT_TRUE(s.Read(c.level));
    EXPECT_EQ(s.HwDpi(), c.hwDpi);
    EXPECT_EQ(s.LineSpace(), c.lineSpace);
  }
}

// A long chain of includes stops at the depth limit; every level read keeps
// its own keys.
TEST(Include, ALongChainStopsAtTheDepthLimit) {
  std::string body;
  // Four levels past the limit, so the chain is sure to be cut before it ends by itself.
  const int n = CRegistry::kMaxIncludeDepth + 4;
  for (int i = 0; i < n; ++i) {
    std::string own = Key("0") + Data({0x40 + i, 1});  // register 0x40 + i marks level i
    // Each level but the last includes the next one, its neighbour in the model root.
    body += Key("L" + std::to_string(i)) +
            Dict((i + 1 < n ? Key("#INCLUDE") + Str("..\\L" + std::to_string(i + 1)) : "") + own);
  }
  TempResources res;
  res.Write(ModelPlist(body));
  Store s;
  ASSERT_TRUE(s.Open());
  EXPECT_TRUE(s.Read("L0"));
  int read = 0;
  // Each level read leaves a 1 in its own register, so the sum is the number of levels read.
  for (int i = 0; i < n; ++i) read += s.m_reg[0x40 + i];
  // L0 is read directly and does not count as an include, hence one more than the limit.
  EXPECT_EQ(read, CRegistry::kMaxIncludeDepth + 1);
}

TEST(SupportSource, ReportsTheSourcesTheModelHas) {
  {
    FixtureResources res("film-feeder");
    Store s;
    ASSERT_TRUE(s.Open());
    // All four sources are there: Positive 1, Negative 2, ADF 4 and Sheetfed 8 add up to 0xF.
    // Reflection has no bit and is reported through m_bReflection instead.
    EXPECT_EQ(s.GetSupportSource(), 0xF);
    EXPECT_TRUE(s.m_bReflection);
  }
  struct {
    std::string body;
    int bits;
  } cases[] = {{Key("Positive") + Dict(""), 1}, {Key("Negative") + Dict(""), 2}, {Key("ADF") + Dict(""), 4},
               {Key("Sheetfed") + Dict(""), 8}, {Key("Reflection") + Dict(""), 0}, {"", 0}};
  for (auto& c : cases) {
    TempResources res;
    res.Write(ModelPlist(c.body));
    Store s;
    ASSERT_TRUE(s.Open());
    EXPECT_EQ(s.GetSupportSource(), c.bits) << c.body;
    // The expected flag comes from the case's own text, so only the row with a Reflection level
    // wants it set.
    EXPECT_EQ(s.m_bReflection, c.body.find("Reflection") != std::string::npos) << c.body;
  }
}

}  // namespace
