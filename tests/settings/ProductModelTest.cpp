// The product's settings file against the settings grammar, the setting
// table and the virtual scanner's default model.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>
#include <set>
#include <string>

#include "support/SettingsFixture.h"
#include "VirtualScanner.h"

namespace {

using namespace settings_test;

class ProductModel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = getenv("DRAVEX_RESOURCES")) saved_ = old;
    unsetenv("DRAVEX_RESOURCES");  // the build tree's copy of driver/Resources
    ASSERT_TRUE(s.Open());
  }
  void TearDown() override {
    if (saved_) setenv("DRAVEX_RESOURCES", saved_->c_str(), 1);
  }
  int Reg(int r) const { return s.m_reg[r]; }
  Store s;
  std::optional<std::string> saved_;
  vscan::ModelConfig vm = vscan::Model("default");
  const int dpis[7] = {75, 100, 150, 200, 300, 600, 1200};
};

TEST_F(ProductModel, EveryLevelReads) {
  struct {
    int bits;
    int reg04;  // FILTER, LINEART and BITSET of the level; front-end bits 0
  } modes[] = {{1, 0x88}, {8, 0x08}, {16, 0x48}, {24, 0x00}, {48, 0x40}};
  for (auto& m : modes)
    for (int dpi : dpis) {
      SCOPED_TRACE(std::to_string(m.bits) + " bits, " + std::to_string(dpi) + " dpi");
      s.ReadSettings(0, m.bits, dpi, 2);
      EXPECT_EQ(s.m_nLevelDpi, dpi);
      EXPECT_EQ(Reg(0x2C) << 8 | Reg(0x2D), dpi);  // the dpi level
      EXPECT_EQ(Reg(0x04), m.reg04);               // the mode and depth levels
      EXPECT_TRUE(s.IsLinked(0x04, false));
    }
}

// Every key of every dictionary is one the settings grammar knows.
void CheckLevel(const cf::Dictionary& level, const std::string& path) {
  static const std::regex subLevel(
      "(Reflection|Positive|Negative|ADF|Sheetfed)(IR)?(BusPower)?|Duplex|Single|Bw|Gray|FastGray|TrueGray|Color|"
      "[1-9][0-9]*|8Bit|16Bit");
  for (auto& [key, value] : level.Entries()) {
    SCOPED_TRACE(path + "\\" + key);
    if (key[0] == '#') continue;
    if (auto* d = cf::As<cf::Dictionary>(value.get())) {
      EXPECT_TRUE(std::regex_match(key, subLevel));
      CheckLevel(*d, path + "\\" + key);
      continue;
    }
    std::string k = key;
    if (key == "0" || key == "@" || key == "&" || key[0] == '@' || key[0] == '&' || CRegistry::IsDecimal(key[0]) ||
        CRegistry::IsRegister(k.data())) {
      EXPECT_NE(cf::As<cf::Data>(value.get()), nullptr);
      continue;
    }
    EXPECT_GE(CRegistry::FindProp(key.c_str()), 0);
    EXPECT_NE(cf::As<cf::String>(value.get()), nullptr);
  }
}

TEST_F(ProductModel, EveryKeyIsKnown) {
  static const std::set<std::string> addOnNames = {
      "WARMUPTIME", "FASTWARMUPTIME", "LAMPOFFTIME", "MINDPI",    "PSEUDODPI",          "PHYSICALDPI",       "ADJUSTORIGIN",
      "ADJUSTADFORIGIN", "MAXPAPERLENGTH", "SCANCANCEL", "CALIBRATIONMESSAGE", "CCDADJUST", "ACTIVECALIBRATION",
      "MOTORBACKRATIO"};
  static const std::regex motorKey("(Slope|CURVE|ADFCURVE|LockCurve)([0-9][0-9])?|#.*");
  cf::Dictionary rest;
  for (auto& [key, value] : s.m_pModel->Entries()) {
    if (key == "Add-On") {
      for (auto& [name, v] : cf::As<cf::Dictionary>(value.get())->Entries()) {
        EXPECT_TRUE(addOnNames.count(name)) << name;
        EXPECT_NE(cf::As<cf::String>(v.get()), nullptr) << name;
      }
    } else if (key == "Motor") {
      for (auto& [name, v] : cf::As<cf::Dictionary>(value.get())->Entries()) {
        EXPECT_TRUE(std::regex_match(name, motorKey)) << name;
        if (name.rfind("Slope", 0) == 0) {
          EXPECT_NE(cf::As<cf::Data>(v.get()), nullptr) << name;
        }
      }
    } else {
      rest.SetValue(key, value);
    }
  }
  CheckLevel(rest, "");
}

TEST_F(ProductModel, SettingsTheChipLayersNeed) {
  for (int bits : {1, 8, 16, 24, 48})
    for (int dpi : dpis) {
      SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(dpi) + " dpi");
      s.ReadSettings(0, bits, dpi, 2);
      EXPECT_GT(s.UnitDpi(), 0);
      EXPECT_GT(s.MotorDpi()[0], 0);
      EXPECT_GT(s.SensorSpeed(), 0);
      EXPECT_TRUE(std::set<int>({24, 30, 40, 48, 60}).count(s.SystemClock()));
      EXPECT_NE(s.EppMode()[0], 0);
      EXPECT_GT(s.LampType(), 0);
      EXPECT_NE(s.MotorReg()[0], 0);
      EXPECT_NE(s.AfeClockSwitch()[0], 0);
    }
  // STEPTIM (0x9D bits 3-1) gives motor tables the slope fits in.
  s.ReadSettings(-1, -1, -1, -1);
  int stepTim = (Reg(0x9D) >> 1) & 7;
  EXPECT_LE(stepTim, 3);
  std::vector<unsigned short> table(CRegistry::kMaxSlope);
  int count = 0;
  ASSERT_TRUE(s.GetSlope(table.data(), count, -1, -1));
  EXPECT_GT(count, 1);
  EXPECT_LE(count, 256 << stepTim);
  for (int i = 0; i < count; ++i) EXPECT_GT(table[i], 0);
  int x = 0, y = 0, z = 0;
  EXPECT_TRUE(s.GetCurve(x, y, z, -1, -1, false));
  EXPECT_GT(y, 0);
  EXPECT_GT(z, 0);
  // The user-data records need a DRAMSEL the memory map knows.
  EXPECT_LE(Reg(0x0B) & 7, 5);
  EXPECT_TRUE(s.m_bReflection);
  EXPECT_EQ(s.GetSupportSource(), 0);  // flatbed only
  int warm = 0;
  std::string name = "WarmUpTime";
  EXPECT_TRUE(s.ReadAddOn(name.data(), &warm, 1));
  EXPECT_GT(warm, 0);
}

// The front-panel buttons: the codes the device raises in its interrupt byte,
// button by button; the four the application acts on (delete page, colour,
// gray, text) latch, the last two step the display counter.
TEST_F(ProductModel, ButtonsAreThoseOfTheDevice) {
  s.ReadSettings(-1, -1, -1, -1);
  const int buttons = s.Buttons()[0];
  ASSERT_EQ(buttons, int(vm.buttons.size()));
  for (int i = 0; i < buttons; ++i) EXPECT_EQ(s.ButtonID()[i], vm.buttons[size_t(i)].interruptCode) << i;
  const int masks[] = {0x10, 0x10, 0x10, 0x10, 0x01, 0x02};
  for (int i = 0; i < buttons; ++i) EXPECT_EQ(s.ButtonIDMask()[i], masks[i]) << i;
  EXPECT_EQ(s.ButtonIORead()[1] & 0xFF, vm.gpioIdle);
  for (int i = 0; i < 7; ++i) EXPECT_GT(s.SevenSegmentID()[i], 0);
}

TEST_F(ProductModel, PhysicalFactsAgreeWithTheVirtualScanner) {
  s.ReadSettings(0, 24, 300, 2);
  EXPECT_EQ(s.MotorDpi()[0], vm.motorFullStepsPerInch);
  EXPECT_EQ(s.HwDpi(), vm.sensorDpi);
  EXPECT_EQ(600 << (Reg(0x05) >> 6), vm.sensorDpi);               // DPIHW
  EXPECT_EQ((Reg(0x01) >> 7) == 1, vm.sensor == vscan::SensorKind::CIS);  // CISSET
  EXPECT_EQ(int64_t(s.PageSize()[0]) * vm.sensorDpi, int64_t(vm.sensorPixels) * s.UnitDpi());  // flatbed width
  // The front end as chip control picks it: register 0x04 bits 1-0, HT8236 and the release number.
  const int bcd = s.BcdDevice() > 0 ? s.BcdDevice() : vm.bcdDevice;
  vscan::FrontEndKind afe = (Reg(0x04) & 3) == 2
                                ? (s.HT8236() == 1 ? vscan::FrontEndKind::HT82V36 : vscan::FrontEndKind::AD9826)
                                : (bcd > 0x2FF ? vscan::FrontEndKind::WM8199 : vscan::FrontEndKind::ES8140);
  EXPECT_EQ(afe, vm.frontEnd);
  EXPECT_EQ(bcd, 0x602);
  EXPECT_EQ(vm.chip, vscan::Chip::GL846);
}

}  // namespace
