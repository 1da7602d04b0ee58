// Add-On values, motor slopes and curves, the support folder and the module's
// entry points.
#include <gtest/gtest.h>

#include <memory>

#include "support/TempHome.h"
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <set>
#include <thread>
#include <vector>

#include "Api.h"
#include "Asic.h"
#include "MacUtility.h"
#include "support/SettingsFixture.h"
#include "support/VirtualFixture.h"

namespace {

using namespace settings_test;

std::string AddOnModel(const std::string& addOn) { return ModelPlist(Key("Add-On") + Dict(addOn)); }

TEST(AddOn, Lookups) {
  TempResources res;
  res.Write(AddOnModel(Key("WARMUPTIME") + Str("30, 5") + Key("MINDPI") + Str("75,150") + Key("DATAVALUE") +
                       Data({1, 2}) + Key("NUMBER") + "<integer>4</integer>" + Key("LongValue") + Str("1")));
  Store s;
  ASSERT_TRUE(s.Open());
  struct {
    const char* name;
    int count;
    bool found;
    std::vector<int> values;  // after the call, from {-1, -1, -1}
  } cases[] = {
      {"WarmUpTime", 3, true, {30, 5, 0}},
      {"warmuptime", 1, true, {30, -1, -1}},
      {"MinDpi", 3, true, {75, 150, 0}},
      {"MotorBackRatio", 2, false, {-1, -1, -1}},  // absent: the caller's defaults stay
      {"DataValue", 2, false, {-1, -1, -1}},       // data counts as absent
      {"Number", 1, false, {-1, -1, -1}},          // so does a number
      {"LongValue", 1, false, {-1, -1, -1}},       // stored keys are upper case
      {"WarmUpTime", 0, true, {-1, -1, -1}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    int v[3] = {-1, -1, -1};
    std::string name = c.name;
    EXPECT_EQ(s.ReadAddOn(name.data(), v, c.count), c.found);
    EXPECT_EQ(std::vector<int>(v, v + 3), c.values);
  }
  EXPECT_FALSE(s.ReadAddOn(nullptr, nullptr, 1));
  std::string w = "WarmUpTime";
  EXPECT_FALSE(s.ReadAddOn(w.data(), nullptr, 1));
  EXPECT_FALSE(s.WriteAddOn(w.data(), w.data(), 0));
  int v = 0;
  EXPECT_TRUE(s.ReadAddOn(w.data(), &v, 1));
  EXPECT_EQ(v, 30);  // writing changed nothing
}

TEST(AddOn, ValueLongerThanTheLimitIsRefused) {
  TempResources res;
  std::string fits = "7" + std::string(263, ' '), over = "7" + std::string(264, ' ');
  res.Write(AddOnModel(Key("FITS") + Str(fits) + Key("OVER") + Str(over)));
  Store s;
  ASSERT_TRUE(s.Open());
  int v = -1;
  std::string a = "Fits", b = "Over";
  EXPECT_TRUE(s.ReadAddOn(a.data(), &v, 1));
  EXPECT_EQ(v, 7);
  v = -1;
  EXPECT_FALSE(s.ReadAddOn(b.data(), &v, 1));
  EXPECT_EQ(v, -1);
}

std::string MotorModel(const std::string& motor) {
  return ModelPlist(motor.empty() ? std::string() : Key("Motor") + Dict(motor));
}

TEST(Motor, Slopes) {
  TempResources res;
  res.Write(MotorModel(Key("Slope12") + Data({0x34, 0x12, 0x78, 0x56}) + Key("Slope") +
                       Data({1, 0, 2, 0, 3, 0, 4}) + Key("Slope33") + Str("1, 2") + Key("Slope44") + "<data></data>"));
  Store s;
  ASSERT_TRUE(s.Open());
  struct {
    int a, b;
    bool found;
    std::vector<unsigned short> table;  // first four entries after the call
    int count;
  } cases[] = {
      {1, 2, true, {0x1234, 0x5678, 0xEEEE, 0xEEEE}, 2},
      {-1, 2, true, {1, 2, 3, 0xEEEE}, 3},  // 7 bytes: 3 words
      {-1, -1, true, {1, 2, 3, 0xEEEE}, 3},
      {2, 1, false, {0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE}, -5},
      {3, 3, false, {0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE}, -5},  // text is no slope
      {4, 4, true, {0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE}, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + "," + std::to_string(c.b));
    std::vector<unsigned short> table(CRegistry::kMaxSlope, 0xEEEE);
    int count = -5;
    EXPECT_EQ(s.GetSlope(table.data(), count, c.a, c.b), c.found);
    EXPECT_EQ(std::vector<unsigned short>(table.begin(), table.begin() + 4), c.table);
    EXPECT_EQ(count, c.count);
  }
  int count = 0;
  unsigned short t[4];
  EXPECT_FALSE(s.Slope(t, count, true, -1, -1));  // nothing stores slopes
}

TEST(Motor, ASlopeLongerThanTheTableIsRefused) {
  std::vector<uint8_t> fits(2 * CRegistry::kMaxSlope, 0x11), over(2 * CRegistry::kMaxSlope + 2, 0x22);
  TempResources res;
  res.Write(MotorModel(Key("Slope") + Data(fits) + Key("Slope01") + Data(over) + Key("Slope02") + Data({1, 0, 2, 0, 3, 0})));
  Store s;
  ASSERT_TRUE(s.Open());
  // One guard word past the table shows any write beyond it.
  std::vector<unsigned short> table(CRegistry::kMaxSlope + 1, 0xEEEE);
  int count = -5;
  EXPECT_TRUE(s.GetSlope(table.data(), count, -1, -1));
  EXPECT_EQ(count, CRegistry::kMaxSlope);
  EXPECT_EQ(table[CRegistry::kMaxSlope - 1], 0x1111);
  EXPECT_EQ(table[CRegistry::kMaxSlope], 0xEEEE);
  count = -5;
  table.assign(table.size(), 0xEEEE);
  EXPECT_FALSE(s.GetSlope(table.data(), count, 0, 1));
  EXPECT_EQ(count, -5);
  EXPECT_EQ(table[0], 0xEEEE);
  // A caller's smaller table is respected too.
  unsigned short small[3] = {9, 9, 9};
  EXPECT_TRUE(s.GetSlope(small, count, 0, 2, 3));
  EXPECT_FALSE(s.GetSlope(small, count, 0, 2, 2));
}

TEST(Motor, Curves) {
  TempResources res;
  res.Write(MotorModel(Key("CURVE12") + Str("10, 3000, 150") + Key("CURVE") + Str("5") + Key("ADFCURVE") +
                       Str("1,2,3") + Key("LockCurve12") + Str("7, 8, 9") + Key("LockCurve") + Str("0x10, -1") +
                       Key("ADFCURVE34") + Data({1}) + Key("ADFCURVE56") + Str("1, 2, 3" + std::string(25, ' ')) +
                       Key("ADFCURVE57") + Str("1, 2, 3" + std::string(24, ' '))));
  Store s;
  ASSERT_TRUE(s.Open());
  struct {
    const char* what;
    bool adf, lock;
    int a, b;
    bool found;
    std::vector<int> xyz;
  } cases[] = {
      {"selectors", false, false, 1, 2, true, {10, 3000, 150}},
      {"plain key, one number", false, false, -1, 2, true, {5, 0, 0}},
      {"missing key", false, false, 3, 4, false, {-1, -1, -1}},
      {"feeder", true, false, -1, -1, true, {1, 2, 3}},
      {"feeder wins over the lock", true, true, -1, -1, true, {1, 2, 3}},
      {"lock", false, true, 1, 2, true, {7, 8, 9}},
      {"lock, plain", false, true, -1, -1, true, {16, -1, 0}},
      {"curve as data", true, false, 3, 4, false, {-1, -1, -1}},
      {"curve of 32 bytes", true, false, 5, 6, false, {-1, -1, -1}},
      {"curve of 31 bytes", true, false, 5, 7, true, {1, 2, 3}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    s.m_bAdf = c.adf;
    s.m_bLock = c.lock;
    int x = -1, y = -1, z = -1;
    EXPECT_EQ(s.GetCurve(x, y, z, c.a, c.b, false), c.found);
    EXPECT_EQ((std::vector<int>{x, y, z}), c.xyz);
  }
}

TEST(Motor, WithoutAMotorDictionaryNothingIsFound) {
  for (std::string body : {std::string(), Key("Motor") + Str("Slope")}) {
    TempResources res;
    res.Write(ModelPlist(body));
    Store s;
    ASSERT_TRUE(s.Open());
    unsigned short t[4] = {7, 7, 7, 7};
    int count = -5, x = -1, y = -1, z = -1;
    EXPECT_FALSE(s.GetSlope(t, count, -1, -1));
    EXPECT_FALSE(s.GetCurve(x, y, z, -1, -1, false));
    EXPECT_EQ(count, -5);
    EXPECT_EQ(t[0], 7);
    EXPECT_EQ(x, -1);
  }
}

// ---- the support folder ----

class SupportPath : public ::testing::Test {
 protected:
  void SetUp() override {
    home = std::make_unique<TempHome>();
    home_ = home->Path();
  }
  void SetPreference(cf::Ref value) {
    cf::Dictionary d;
    if (value) d.SetValue(kSupportPathKey, std::move(value));
    ASSERT_TRUE(cf::WritePropertyListFile(d, home_ + "/config/" + kSupportPathDomain + ".plist"));
  }
  std::string Path(int size = 256) {
    std::vector<char> buf(size + 1, 'Z');
    char* r = getSupportPath(buf.data(), size);
    EXPECT_EQ(r, buf.data());
    EXPECT_EQ(buf[size], 'Z');  // nothing beyond the buffer
    return buf.data();
  }
  std::string home_;
  std::unique_ptr<TempHome> home;
};

TEST_F(SupportPath, FromThePreference) {
  struct {
    std::string pref;
    std::string result;
  } cases[] = {
      {"/Users/a/Library/Support", "/Users/a/Library/Support/"},
      {"/tmp/", "/tmp/"},
      {"/" + std::string(253, 'a'), "/" + std::string(253, 'a') + "/"},  // 255 bytes and the zero fit
      {"/" + std::string(254, 'a'), ""},                                 // 255 bytes, no room for "/"
      {"/" + std::string(253, 'a') + "/", "/" + std::string(253, 'a') + "/"},
      {"/" + std::string(300, 'a') + "/", ""},  // too long: not cut to another folder
      // No absolute folder: as if there were no preference.
      {"", "data"},
      {std::string(40, 'a'), "data"},
      {"Library/Support/", "data"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.pref.substr(0, 40));
    SetPreference(std::make_shared<cf::String>(c.pref));
    EXPECT_EQ(Path(), c.result == "data" ? home_ + "/data/Dravex/" : c.result);
  }
}

// Without a usable preference the folder is the user's data folder, never "/".
TEST_F(SupportPath, WithoutThePreferenceTheUsersDataFolder) {
  const std::string expected = home_ + "/data/Dravex/";
  EXPECT_EQ(Path(), expected);  // no preference file at all
  struct stat st {};
  EXPECT_EQ(stat(expected.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  SetPreference(nullptr);  // a file without the key
  EXPECT_EQ(Path(), expected);
  SetPreference(std::make_shared<cf::Number>(int64_t(5)));  // not text
  EXPECT_EQ(Path(), expected);
  std::ofstream(home_ + "/config/" + kSupportPathDomain + ".plist") << "<plist><dict><key>supportPath";
  EXPECT_EQ(Path(), expected);  // a broken preference file
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(Path(), home_ + "/.local/share/Dravex/");
  EXPECT_EQ(Path(int(expected.size())), "");  // the folder and its zero do not fit
}

// Mend: a support folder that cannot be made is not handed out (the callers
// would write their shading and maps beside it), and the root folder never
// stands in for it; standard error says why.
TEST_F(SupportPath, AFolderThatCannotBeMadeIsNotHandedOut) {
  const std::string file = home_ + "/plain-file";
  std::ofstream(file) << "not a folder";
  setenv("XDG_DATA_HOME", file.c_str(), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Path(), "");
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find(file + "/Dravex"), std::string::npos) << said;
  // A preference still names its own folder, made or not: it is the user's.
  SetPreference(std::make_shared<cf::String>("/srv/shading"));
  EXPECT_EQ(Path(), "/srv/shading/");
}

TEST_F(SupportPath, ConfigFolderDefaultsToDotConfig) {
  unsetenv("XDG_CONFIG_HOME");
  std::filesystem::create_directories(home_ + "/.config");
  cf::Dictionary d;
  d.SetValue(kSupportPathKey, std::make_shared<cf::String>("/srv/shading"));
  ASSERT_TRUE(cf::WritePropertyListFile(d, home_ + "/.config/" + kSupportPathDomain + ".plist"));
  EXPECT_EQ(Path(), "/srv/shading/");
  setenv("XDG_CONFIG_HOME", "relative/dir", 1);  // not absolute: ignored
  EXPECT_EQ(Path(), "/srv/shading/");
}

TEST_F(SupportPath, TinyBuffers) {
  EXPECT_EQ(getSupportPath(nullptr, 256), nullptr);
  char one[1] = {'x'};
  EXPECT_EQ(getSupportPath(one, 1), one);
  EXPECT_EQ(one[0], 0);
  char none[1] = {'x'};
  getSupportPath(none, 0);
  EXPECT_EQ(none[0], 'x');
}

// ---- entry points and the lamp globals ----

TEST(EntryPoints, OneTableFilledOnce) {
  SCANAPI_ENTRY* first = nullptr;
  std::atomic<int> same{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      SCANAPI_ENTRY* t = SCANAPI_GetFunctionTable();
      if (i == 0) first = t;
      if (t == SCANAPI_GetFunctionTable()) ++same;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(same, 8);
  EXPECT_EQ(SCANAPI_GetFunctionTable(), first);
  EXPECT_EQ(SCANAPI_GetFunctionTable()[28], nullptr);
  EXPECT_EQ(SCANAPI_GetFunctionTable()[29], nullptr);
  // Every other slot holds an entry of its own.
  std::set<SCANAPI_ENTRY> entries;
  for (int i = 0; i < kScanApiSlots; ++i) {
    if (i == 28 || i == 29) continue;
    EXPECT_NE(first[i], nullptr) << "slot " << i;
    entries.insert(first[i]);
  }
  EXPECT_EQ(entries.size(), size_t(kScanApiSlots - 2));
}

TEST(EntryPoints, AttachAndDetachSetTheGlobal) {
  DllMain_dettach();
  EXPECT_EQ(lpfnScandrv, nullptr);
  EXPECT_TRUE(DllMain_attach(nullptr, nullptr));
  EXPECT_EQ(lpfnScandrv, SCANAPI_GetFunctionTable());
  DllMain_dettach();
  EXPECT_EQ(lpfnScandrv, nullptr);
}

// The lamp globals outlive a driver object: a new one (a registration after
// an unregistration, or the object of another thread) sees the burning lamp's
// start through them, so the warm-up is not restarted, and a lamp switched
// by one object is the selected lamp of every other.
class LampGlobals : public VirtualBusTest {
 protected:
  class Driver : public CAsic {
   public:
    using CAsic::m_nLampSelect;
    using CAsic::m_reg;
  };
  void TearDown() override {
    g_iLampStartTicks = 0;
    g_fTALampEnable = false;
    VirtualBusTest::TearDown();
  }
};

TEST_F(LampGlobals, CarryTheLampFromOneDriverObjectToTheNext) {
  vscan::ModelConfig m = vscan::Model("gl843");  // a film model: two lamps
  ASSERT_TRUE(m.hasTransparencyLamp);
  Attach(m);
  unsigned short vid, pid;
  int serial;
  auto first = std::make_unique<Driver>();
  ASSERT_TRUE(first->FindFirst(vid, pid, serial));
  ASSERT_TRUE(first->LampOn(true, 0));
  const int start = g_iLampStartTicks;
  ASSERT_NE(start, 0);
  EXPECT_FALSE(g_fTALampEnable);
  first->CloseUsb();
  first.reset();
  platform::SleepMs(5000);

  Driver second;
  ASSERT_TRUE(second.FindFirst(vid, pid, serial));
  // Its shadow in line with the device, as a registration leaves it.
  ASSERT_TRUE(second.ReadRegs(0, second.m_reg, MAXREGS));
  EXPECT_EQ(second.LampTick(), start);
  EXPECT_TRUE(second.IsLampOn());
  ASSERT_TRUE(second.LampOn(true, 0));  // the same lamp still burns
  EXPECT_EQ(g_iLampStartTicks, start) << "the warm-up started again";

  ASSERT_TRUE(second.LampOn(true, 1));  // the other lamp: a new start
  EXPECT_GE(g_iLampStartTicks, start + 5 * 60);
  Driver reader;  // no device needed: the globals are the driver's
  EXPECT_EQ(reader.LampTick(), g_iLampStartTicks.load());
  EXPECT_EQ(reader.m_nLampSelect, 1);
  ASSERT_TRUE(second.LampOn(false, -1));
  EXPECT_EQ(reader.LampTick(), 0);
  EXPECT_EQ(reader.m_nLampSelect, 1) << "still the lamp selected last";
  EXPECT_EQ(g_iLampStartTicks, 0);
}

}  // namespace
