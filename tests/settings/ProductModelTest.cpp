// The product's settings file against the settings grammar, the setting
// table and the virtual scanner's default model.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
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
  } modes[] = {{1, 0x08}, {8, 0x08}, {16, 0x48}, {24, 0x00}, {48, 0x40}};  // line art: gray, thresholded on the host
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

// ---- what the scan engine and calibration read ----

// Every key the scan engine and calibration read stands in the file.
TEST_F(ProductModel, ScanEngineKeysAreThere) {
  const char* keys[] = {
      "ScanBulk", "BoxScanBulk", "LimitScan", "BoxLimitScan", "ScanBufLines", "LineSpace", "StaggeredLine",
      "PixelBGR", "EvenOdd", "DummyPixel", "LineSel", "LineAdd", "DiscardLine", "PageSize", "AreaOrigin", "AreaPage",
      "AreaShading", "AreaFindOrigin", "AdfOrigin", "AdfAreaFindOrigin", "OpticalBlack", "LineDark", "PixelDark",
      "LineGain", "PixelGain", "PixelGainFilter", "PixelDarkFilter", "PostGain", "SkipAutoAfe", "ShadingFile",
      "ShadingFileFromFB", "FlashRAM", "SaveShadingToFlash", "WholeLineShading", "ShadingPositionTestLine",
      "CisTAShadingArea", "CisTALampMask", "CisTAReadyMask", "IRMask", "NoticeCalibrateSheet", "XRay", "MultiTG",
      "PostTG", "PostExp", "PostDark", "MultiExposure", "PostLampPwm", "LeadTime", "SoftwareAverage",
      "DisableHWAverage", "Disable16BitGamma", "MultiSampling", "EnablePattern", "TrueGray", "HorizontalMirror",
      "AdfHorizontalMirror", "AdfManualSetParam", "AdfDoMirrorImage", "BcdDevice", "DeviceBusyReg",
      "ColorToDuplexGray", "Slave", "AdfCaps", "SheetfedCaps", "AdfDuplex", "SheetfedDuplex", "AdfCisGap",
      "BackADFWindow", "ApplyAdfScan", "AdfScanFastMove", "AdfStepSel", "AdfCalibrateAlone", "AdfShadingPosStep",
      "AdfPadReload", "SheetfedLoadPaperStep", "SheetfedLoadPaperDelayTime", "CoverSel", "EjectPaper", "EMITest",
      "ApplyEnLed", "FilmOnly", "StaticLines", "RegStop", "SensorSpeed", "HwDpi", "UnitDpi", "MotorDpi"};
  for (const char* k : keys) EXPECT_NE(s.m_pModel->GetValue(k), nullptr) << k;
}

// The virtual model's sensor line (its README): optical black periods 0-23,
// dummy 24-31, the first photosite at period 32; a contact sensor lit red,
// green, blue in turn, so no line distance, no stagger, red first. The
// window starts at the first photosite (TGW + 2 TGSHLD + DummyPixel), the
// offset window lies in the optical black, and every level's line period
// holds the whole line at 600 dpi (ENDPIXEL 32 + 10200 / 2) with the
// exposures inside it.
TEST_F(ProductModel, SensorLineAndLinePeriods) {
  constexpr int kFirstPhotosite = 32, kOpticalBlackEnd = 24;
  ASSERT_EQ(vm.sensor, vscan::SensorKind::CIS);
  for (int bits : {1, 8, 16, 24, 48})
    for (int dpi : dpis) {
      SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(dpi) + " dpi");
      s.ReadSettings(0, bits, dpi, 2);
      const int tgw = Reg(0x17) & 0x3F, tgshld = Reg(0x1D) & 0x1F;
      EXPECT_EQ(tgw + 2 * tgshld + s.DummyPixel(), kFirstPhotosite);
      const int* ob = s.OpticalBlack();
      EXPECT_GE(ob[0], 1);
      EXPECT_LE(tgw + 2 * tgshld + ob[0] - 1 + ob[1], kOpticalBlackEnd);
      EXPECT_EQ(s.LineSpace(), 0);
      EXPECT_EQ(s.StaggeredLine(), 0);
      EXPECT_EQ(s.PixelBGR(), 0);
      const int lperiod = Reg(0x38) << 8 | Reg(0x39);
      EXPECT_GT(lperiod, kFirstPhotosite + vm.sensorPixels / s.SensorSpeed());
      for (int r = 0x10; r <= 0x14; r += 2) {
        const int exposure = Reg(r) << 8 | Reg(r + 1);
        EXPECT_GT(exposure, 0);
        EXPECT_LE(exposure, lperiod);
      }
    }
}

// The product measures its shading at every scan (no stored records, which a
// fresh device would not have): shading correction on at every flatbed level,
// dark and white lines read, nothing skipped.
TEST_F(ProductModel, ShadingIsMeasured) {
  for (int bits : {1, 8, 16, 24, 48})
    for (int dpi : dpis) {
      s.ReadSettings(0, bits, dpi, 2);
      EXPECT_EQ(s.ShadingFile()[0], 0);
      EXPECT_EQ(s.FlashRAM(), 0);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(s.SkipAutoAfe()[i], 0);
      EXPECT_EQ((Reg(0x01) >> 5) & 1, 1) << bits << " bits, " << dpi << " dpi";  // DVDSET
      EXPECT_GT(s.PixelDarkFilter()[0], 0);
      EXPECT_GT(s.PixelGainFilter()[0], 0);
      EXPECT_EQ(s.ScanBulk()[0], 0);
    }
}

// The glass of the virtual model (1/1200 inch): the document from y 840 and
// x 0, 8.5 x 11.7 in; the white strip from y 96 to 840, clear of the origin
// marks (480-720) below 480. The page starts at the document origin; the
// shading line and its white lines lie on the clear strip; the white target
// lies within the front end's reach of the strip's level (about 26000 on
// green, blue 0.85 / 0.95 of it, at gain 1; WM8199 gains up to 208 / 28).
TEST_F(ProductModel, LayoutOnTheGlass) {
  s.ReadSettings(0, 24, 300, 2);
  const int u = s.UnitDpi();
  const int* page = s.AreaPage();
  EXPECT_EQ(page[0], 0);
  EXPECT_EQ(page[1] * 1200 / u, 840);
  EXPECT_EQ(int64_t(page[2]) * vm.sensorDpi, int64_t(vm.sensorPixels) * u);
  EXPECT_EQ(page[3] * 10 / u, 117);
  EXPECT_EQ(s.AreaOrigin()[0], 0);
  EXPECT_EQ(s.AreaOrigin()[1], 0);
  const int shadingY = s.AreaShading()[1] * 1200 / u;
  const int* white = s.PixelGainFilter();
  EXPECT_GE(shadingY, 96);
  EXPECT_LE(shadingY + white[0] * 1200 / white[3], 480);
  const double level[3] = {26000 / 0.95, 26000, 26000 * 0.85 / 0.95};
  for (int c = 0; c < 3; ++c) {
    EXPECT_LE(s.LineGain()[c], 65535);
    EXPECT_GT(s.LineGain()[c], level[c]);
    EXPECT_LT(s.LineGain()[c], level[c] * 208 / 28);
    EXPECT_GE(s.PixelGain()[c], s.LineGain()[c]);
    EXPECT_LE(s.PixelGain()[c], 65535);
  }
}

// Every settings file (the product's and each fixture) names its front end
// as its register 0x04 selects it: HT8236 = 1 names the HT82V36, which the
// driver takes only where bits 1-0 of register 0x04 are 2 (otherwise the
// calibration drives a WM8199 or an ES8140).
TEST(FixtureFrontEnds, TheFrontEndNamedIsTheOneRegister04Selects) {
  std::vector<std::string> folders = {""};
  for (const auto& e : std::filesystem::directory_iterator(DRAVEX_TEST_FIXTURES))
    if (std::filesystem::exists(e.path() / kModelFile)) folders.push_back(e.path().filename().string());
  for (const Overlay& o : Overlays()) folders.push_back(o.name);
  ASSERT_GT(folders.size(), 10u);
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder.empty() ? "the product" : folder);
    FixtureResources res(folder);
    Store st;
    ASSERT_TRUE(st.Open());
    ASSERT_TRUE(st.ReadSettings(-1, -1, -1, -1));
    if (st.HT8236() == 1) {
      EXPECT_EQ(st.m_reg[0x04] & 3, 2) << "HT8236 names the HT82V36";
    }
  }
}

// The stored-shading fixture lists one record resolution per flash band
// (up to 300, 301-600, above 600 dpi) and keeps them in the flash.
TEST(StoredShadingFixture, OneResolutionPerFlashBand) {
  FixtureResources res("engine-stored-shading");
  Store st;
  ASSERT_TRUE(st.Open());
  st.ReadSettings(0, 24, 300, 2);
  const int* files = st.ShadingFile();
  std::vector<int> listed;
  for (int i = 0; i < 4 && files[i] > 0; ++i) listed.push_back(files[i]);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_LE(listed[0], 300);
  EXPECT_GT(listed[1], 300);
  EXPECT_LE(listed[1], 600);
  EXPECT_GT(listed[2], 600);
  EXPECT_NE(st.FlashRAM(), 0);
  EXPECT_NE(st.SaveShadingToFlash(), 0);
}

}  // namespace
