// Each virtual model's settings file (tests/fixtures/models/<model>) against
// the model's facts, as the product's file is checked against its own: the
// motors, the sensor's resolution, width and line, the front end and the
// release; every level of every source the model has; the film sources'
// frame and lamp, the feeder's sensors and its keys at its own level.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "VirtualScanner.h"
#include "support/SettingsFixture.h"

namespace {

using namespace settings_test;

class ModelFile : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    res_.emplace("models/" + GetParam());
    ASSERT_TRUE(s.Open()) << GetParam();
  }
  void TearDown() override { res_.reset(); }
  int Reg(int r) const { return s.m_reg[r]; }
  // The sources the model has, as settings source codes.
  std::vector<int> Sources() const {
    std::vector<int> out = {0};
    if (vm.hasTransparencyLamp) out.insert(out.end(), {1, 2});
    if (vm.hasFeeder) out.push_back(4);
    return out;
  }
  std::optional<FixtureResources> res_;
  Store s;
  const vscan::ModelConfig vm = vscan::Model(GetParam());
};

// The motors, the sensor, the front end and the release as the model has them.
TEST_P(ModelFile, PhysicalFactsAreTheModels) {
  ASSERT_EQ(vm.name, GetParam());
  s.ReadSettings(0, 24, 300, 2);
  EXPECT_EQ(s.MotorDpi()[0], vm.motorFullStepsPerInch);
  EXPECT_EQ(s.MotorDpi()[1], vm.hasFeeder ? vm.feederFullStepsPerInch : 0);
  EXPECT_EQ(s.HwDpi(), vm.sensorDpi);
  EXPECT_EQ(600 << (Reg(0x05) >> 6), vm.sensorDpi);  // DPIHW
  EXPECT_EQ((Reg(0x01) >> 7) == 1, vm.sensor == vscan::SensorKind::CIS);  // CISSET
  EXPECT_EQ(s.SensorSpeed(), vm.sensorSpeed);
  EXPECT_EQ(int64_t(s.PageSize()[0]) * vm.sensorDpi, int64_t(vm.sensorPixels) * s.UnitDpi());  // flatbed width
  // The front end as chip control picks it: register 0x04 bits 1-0, HT8236 and the release number.
  const int bcd = s.BcdDevice() > 0 ? s.BcdDevice() : vm.bcdDevice;
  const vscan::FrontEndKind afe = (Reg(0x04) & 3) == 2
                                      ? (s.HT8236() == 1 ? vscan::FrontEndKind::HT82V36 : vscan::FrontEndKind::AD9826)
                                      : (bcd > 0x2FF ? vscan::FrontEndKind::WM8199 : vscan::FrontEndKind::ES8140);
  EXPECT_EQ(afe, vm.frontEnd);
  EXPECT_EQ(bcd, vm.bcdDevice);
  // The sources: film where the model has the transparency lamp, the feeder where it has one.
  EXPECT_TRUE(s.m_bReflection);
  EXPECT_EQ(s.GetSupportSource(), (vm.hasTransparencyLamp ? 3 : 0) | (vm.hasFeeder ? 4 : 0));
  // A motor table, and a warm-up that covers the lamp's.
  std::vector<unsigned short> table(CRegistry::kMaxSlope);
  int count = 0, x = 0, y = 0, z = 0;
  EXPECT_TRUE(s.GetSlope(table.data(), count, -1, -1) || s.GetCurve(x, y, z, -1, -1, false));
  int warm = -1;
  std::string name = "WarmUpTime";
  EXPECT_TRUE(s.ReadAddOn(name.data(), &warm, 1));
  EXPECT_GE(warm * 1000, vm.lampWarmUpMs);
}

// Every level of every source: the mode and depth, a line period that holds
// the sensor's whole line with the exposures inside it, the window starting
// at the first photosite, both offset windows in the optical black, the
// colour rows and the stagger of the sensor.
TEST_P(ModelFile, EveryLevelHoldsTheSensorsLine) {
  const int first = vm.opticalBlackPeriods + vm.dummyPeriods;
  const int dpis[] = {75, 100, 150, 200, 300, 600, 1200, 2400};
  struct Mode {
    int bits, reg04;  // FILTER, LINEART and BITSET; line art is gray thresholded on the host
  };
  for (int source : Sources())
    for (const Mode& m : {Mode{1, 0x08}, Mode{8, 0x08}, Mode{16, 0x48}, Mode{24, 0x00}, Mode{48, 0x40}})
      for (int dpi : dpis) {
        if (dpi > (source == 4 ? 600 : vm.sensorDpi)) continue;
        for (int side : source == 4 ? std::vector<int>{2, 6} : std::vector<int>{-1}) {
          SCOPED_TRACE(::testing::Message() << "source " << source << ", side " << side << ", " << m.bits
                                            << " bits, " << dpi << " dpi");
          s.ReadSettings(source, m.bits, dpi, side);
          EXPECT_EQ(s.m_nLevelDpi, dpi);
          EXPECT_EQ(Reg(0x2C) << 8 | Reg(0x2D), dpi);
          EXPECT_EQ(Reg(0x04) & 0xCC, m.reg04);
          EXPECT_EQ((Reg(0x01) >> 5) & 1, 1);  // shading correction
          const int tgw = Reg(0x17) & 0x3F, tgshld = Reg(0x1D) & 0x1F, gate = tgw + 2 * tgshld;
          const int left = int(int64_t(s.AreaPage()[0]) * vm.sensorDpi / (s.SensorSpeed() * s.UnitDpi()));
          EXPECT_EQ(gate + s.DummyPixel() + left, first + (source == 1 || source == 2
                                                                ? int(int64_t(2700) * vm.sensorDpi / 1200)
                                                                : 0));
          // The offset reads: from the gate, and (after the gain) from the dummy pixels.
          const int* ob = s.OpticalBlack();
          EXPECT_GE(ob[0], 1);
          EXPECT_LE(gate + ob[0] - 1 + ob[1], vm.opticalBlackPeriods);
          if (vm.sensor == vscan::SensorKind::CCD) {
            EXPECT_GT(s.DummyPixel(), 0);
            EXPECT_LE(gate + s.DummyPixel() + ob[0] - 1 + ob[1], vm.opticalBlackPeriods) << "the lamp burns";
          }
          const int lperiod = Reg(0x38) << 8 | Reg(0x39);
          EXPECT_GT(lperiod, first + vm.sensorPixels / vm.sensorSpeed);
          for (int r = 0x10; r <= 0x14; r += 2) {
            const int exposure = Reg(r) << 8 | Reg(r + 1);
            EXPECT_GT(exposure, 0);
            EXPECT_LE(exposure, lperiod);
          }
          EXPECT_EQ(s.LineSpace(), vm.lineDistance);
          EXPECT_EQ(s.StaggeredLine(), vm.staggerLines);
          EXPECT_EQ(s.ShadingFile()[0] > 0, source == 4) << "stored shading on the feeder only";
        }
      }
}

// Film's light is not paper's: a positive's lines and exposures are longer
// than the flatbed's, a negative's longer still, its green and blue rows
// (behind the orange mask) exposed longer than its red one.
TEST_P(ModelFile, FilmLevelsExposeForTheFilmsLight) {
  if (!vm.hasTransparencyLamp) GTEST_SKIP() << "no film";
  for (int bits : {8, 24})
    for (int dpi : {150, 300, 600}) {
      SCOPED_TRACE(::testing::Message() << bits << " bits, " << dpi << " dpi");
      struct Light {
        int period, exposure[3];
      } light[3];
      for (int source : {0, 1, 2}) {
        s.ReadSettings(source, bits, dpi, -1);
        light[source].period = Reg(0x38) << 8 | Reg(0x39);
        for (int c = 0; c < 3; ++c) light[source].exposure[c] = Reg(0x10 + 2 * c) << 8 | Reg(0x11 + 2 * c);
      }
      EXPECT_GT(light[1].period, light[0].period);
      EXPECT_GT(light[2].period, light[1].period);
      for (int c = 0; c < 3; ++c) {
        EXPECT_GT(light[1].exposure[c], light[0].exposure[c]) << c;
        EXPECT_NE(light[2].exposure[c], light[1].exposure[c]) << c;
      }
      EXPECT_LT(light[2].exposure[0], light[2].exposure[1]);
      EXPECT_LT(light[2].exposure[1], light[2].exposure[2]);
    }
}

// Buttons only where the release reads the interrupt status byte (0x302,
// 0x306, from 0x400); the calibration's targets below full scale, the
// lines it drops fewer than it reads, and its white lines a whole number
// of the model's motor steps apart.
TEST_P(ModelFile, ButtonsAndCalibrationAreTheModels) {
  s.ReadSettings(0, 24, 300, -1);
  const int bcd = vm.bcdDevice;
  const bool statusByte = bcd == 0x302 || bcd == 0x306 || bcd >= 0x400;
  const std::vector<int> buttons = s.Values("Buttons");
  ASSERT_FALSE(buttons.empty());
  if (!statusByte) {
    EXPECT_EQ(buttons[0], 0) << "a release without the status byte reports no button";
  }
  const std::vector<int> ids = s.Values("ButtonID");
  for (int i = 0; i < buttons[0]; ++i) {
    ASSERT_LT(size_t(i), ids.size());
    EXPECT_NE(ids[i], 0) << i;
  }
  const std::vector<int> line = s.Values("LineGain"), pixel = s.Values("PixelGain");
  const std::vector<int> white = s.Values("PixelGainFilter"), dark = s.Values("PixelDarkFilter");
  ASSERT_EQ(line.size(), 3u);
  ASSERT_EQ(pixel.size(), 3u);
  ASSERT_EQ(white.size(), 6u);
  ASSERT_EQ(dark.size(), 6u);
  for (int c = 0; c < 3; ++c) {
    EXPECT_GT(line[c], 0);
    EXPECT_LE(line[c], pixel[c]);
    EXPECT_LT(pixel[c], 65536);
  }
  EXPECT_GT(white[0], white[1] + white[2]);
  EXPECT_GT(dark[0], dark[1] + dark[2]);
  ASSERT_GT(white[3], 0);
  EXPECT_EQ(vm.motorFullStepsPerInch % white[3], 0);
}

// The glass of every model (1/1200 inch): the document from y 840, 11.7 in
// long; the shading line on the white strip clear of the origin marks. Film:
// the frame and the shading line inside the adapter's light (x 2400-7800,
// y 96-7296), no lamp switched by a level, the adapter's ready input where
// the model has one.
TEST_P(ModelFile, PageShadingAndFilmAreasLieOnTheGlass) {
  for (int source : Sources()) {
    if (source == 4) continue;
    SCOPED_TRACE(source);
    s.ReadSettings(source, 24, 300, -1);
    const int u = s.UnitDpi();
    const int* page = s.AreaPage();
    const int shadingY = s.AreaShading()[1] * 1200 / u;
    const int* white = s.PixelGainFilter();
    EXPECT_GE(shadingY, 96);
    EXPECT_LE(shadingY + white[0] * 1200 / white[3], 480);
    EXPECT_EQ(page[1] * 1200 / u, 840);
    // The page's left edge on the glass: its periods past the window's
    // start, less those before the first photosite.
    const int gate = (Reg(0x17) & 0x3F) + 2 * (Reg(0x1D) & 0x1F);
    const double periods = double(page[0]) * vm.sensorDpi / (s.SensorSpeed() * u) + gate + s.DummyPixel() -
                           (vm.opticalBlackPeriods + vm.dummyPeriods);
    const double x0 = periods * s.SensorSpeed() * 1200 / vm.sensorDpi;
    if (source == 0) {
      EXPECT_EQ(x0, 0);
      EXPECT_EQ(int64_t(page[2]) * vm.sensorDpi, int64_t(vm.sensorPixels) * u);
      EXPECT_EQ(page[3] * 10 / u, 117);
    } else {
      EXPECT_GE(x0, 2400);
      EXPECT_LE(x0 + double(page[2]) * 1200 / u, 7800);
      EXPECT_LE(840 + double(page[3]) * 1200 / u, 7296);
      EXPECT_EQ(s.PageSize()[2 * source], page[2]);
      EXPECT_EQ(s.PageSize()[2 * source + 1], page[3]);
    }
    EXPECT_EQ(Reg(0x03) & 0x30, 0) << "LAMPPWR and XPASEL are the driver's to switch";
    EXPECT_EQ(s.CisTAReadyMask()[0] > 0, source != 0 && vm.adapterInput.reg != 0);
    if (s.CisTAReadyMask()[0] > 0) {
      EXPECT_EQ(s.CisTAReadyMask()[0], vm.adapterInput.reg);
      EXPECT_EQ(s.CisTAReadyMask()[1], vm.adapterInput.mask);
      EXPECT_EQ(s.CisTAReadyMask()[2], vm.adapterInput.value);
    }
  }
}

// The feeder: its sensors' places along the paper path (the front's line
// past the feeder sensor, the back behind the front), two-sided, its board
// switches the model's, the mirror of the front and the sensors' gap at the
// feeder's level alone, so that the flatbed keeps its orientation. A model
// without a feeder offers none.
TEST_P(ModelFile, TheFeedersKeysAreAtItsLevel) {
  s.ReadSettings(-1, -1, -1, -1);
  if (!vm.hasFeeder) {
    for (int i = 0; i < 13; ++i) EXPECT_EQ(s.AdfCaps()[i], 0) << i;
    EXPECT_EQ(s.AdfDuplex(), 0);
    return;
  }
  EXPECT_EQ(s.AdfCaps()[0] * 10, vm.frontScanMils - vm.feederSensorMils);  // PREFED, 1/100 in
  EXPECT_EQ(s.AdfCaps()[2] * 10, vm.backSensorGapMils);
  // The feeder's motor: its step select in the GL846's three bits; a step
  // no longer than a two-sided line at the feeder's highest resolution (the
  // sensors take turns, two lines a pixel's height), as the sensors' gap is
  // counted in the feeder's steps.
  const int stepsPerInch = s.MotorDpi()[1] << s.AdfStepSel();
  EXPECT_GE(s.AdfStepSel(), 0);
  EXPECT_LE(s.AdfStepSel(), 7);
  int dpi[2] = {0, 0};
  std::string physical = "PhysicalDpi";
  ASSERT_TRUE(s.ReadAddOn(physical.data(), dpi, 2));
  EXPECT_GE(stepsPerInch, 2 * dpi[1]);
  // The calibration sheet fed on from the feeder sensor past the back
  // sensor's line before its shading passes.
  EXPECT_GT(int64_t(s.AdfCaps()[3]) * 1000,
            int64_t(vm.frontScanMils - vm.feederSensorMils + vm.backSensorGapMils) * stepsPerInch);
  EXPECT_NE(s.AdfCaps()[4], 0);
  EXPECT_NE(s.AdfDuplex(), 0);
  EXPECT_EQ(s.HomeSwitch()[0], vm.homeSwitch.reg);
  EXPECT_EQ(s.HomeSwitch()[1], vm.homeSwitch.mask);
  EXPECT_EQ(s.HomeSwitch()[2], vm.homeSwitch.value);
  EXPECT_EQ(s.MotorReg()[0], vm.motorSelect.reg);
  EXPECT_EQ(s.MotorReg()[1], vm.motorSelect.flatbed);
  EXPECT_EQ(s.MotorReg()[2], vm.motorSelect.feeder);
  EXPECT_EQ(s.AdfSideSwitch()[0], vm.sideSwitch.reg);
  EXPECT_EQ(s.AdfSideSwitch()[1], vm.sideSwitch.mask);
  EXPECT_EQ(s.AdfSideSwitch()[2], vm.sideSwitch.value);
  for (int side : {2, 4, 6}) {
    SCOPED_TRACE(side);
    s.ReadSettings(0, 24, 300, side);
    EXPECT_EQ(s.AdfDoMirrorImage()[0], 0) << "the flatbed is not mirrored";
    EXPECT_EQ(s.AdfManualSetParam(), 0);
    s.ReadSettings(4, 24, 300, side);
    EXPECT_EQ(s.AdfDoMirrorImage()[0], 1) << "the front sensor reads the sheet mirrored";
    EXPECT_EQ(s.AdfManualSetParam(), 1);
    EXPECT_EQ(s.AdfCisGap() * 10, vm.backSensorGapMils);
    EXPECT_GT(s.NoticeCalibrateSheet()[0], 0) << "the back sensor sees no strip";
    EXPECT_NE(s.CoverSel()[0], 0);
    // An eject carries the sheet from the feeder sensor out of the exit.
    EXPECT_GE(int64_t(s.EjectPaper() + 500) * 1000, int64_t(vm.feederExitMils - vm.feederSensorMils) * stepsPerInch);
  }
}

INSTANTIATE_TEST_SUITE_P(Models, ModelFile,
                         ::testing::Values("gl646", "gl841", "gl841-early", "gl843", "gl843ex", "gl846"),
                         [](const ::testing::TestParamInfo<std::string>& i) {
                           std::string n = i.param;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

}  // namespace
