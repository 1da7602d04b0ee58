// The board's wiring as the model's settings name it: switch outputs changed
// by reading the controller register and writing it back, the power selects
// of the sensors and motors, the motor selection, bus-power detection, the
// system and bus clocks, the transfer-rate figure and the busy test.
#include <gtest/gtest.h>

#include <functional>

#include "DriverFixture.h"
#include "support/SettingsFixture.h"

namespace {

class Board : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    OpenAt(0x602);
  }
  // The values written to register r since Mark().
  void Mark() { mark_ = scanner->RegisterWrites().size(); }
  std::vector<int> Writes(int r) const {
    std::vector<int> out;
    auto all = scanner->RegisterWrites();
    for (size_t i = mark_; i < all.size(); ++i)
      if (all[i].reg == r) out.push_back(all[i].value);
    return out;
  }
  std::vector<vscan::LoggedRequest> Sent() const {
    std::vector<vscan::LoggedRequest> out;
    for (auto& r : scanner->Requests())
      if (r.kind == vscan::RequestKind::Control) out.push_back(r);
    return out;
  }
  void Reg(int r, uint8_t value) {
    scanner->SetRegister(uint8_t(r), value);
    Mark();
  }
  size_t mark_ = 0;
};

TEST_F(Board, FrontEndClockSwitchWithAndWithoutItsValue) {
  drv.Setting(CRegistry::kProp_AfeClockSwitch, {0x6C, 0x40, 0x40});
  Reg(0x6C, 0x00);
  EXPECT_TRUE(drv.AfeClockSel(true));
  EXPECT_EQ(scanner->Register(0x6C), 0x40);
  EXPECT_TRUE(drv.AfeClockSel(false));
  EXPECT_EQ(scanner->Register(0x6C), 0x00);
  EXPECT_TRUE(drv.AfeClockSel(false));
  EXPECT_EQ(scanner->Register(0x6C), 0x00);
  EXPECT_EQ(Writes(0x6C), (std::vector<int>{0x40, 0x00, 0x00}));

  // Value 0: the bits of the mask are cleared to switch on.
  drv.Setting(CRegistry::kProp_AfeClockSwitch, {0x6C, 0x40, 0});
  Reg(0x6C, 0x0F);
  EXPECT_TRUE(drv.AfeClockSel(true));
  EXPECT_EQ(scanner->Register(0x6C), 0x0F);
  EXPECT_TRUE(drv.AfeClockSel(false));
  EXPECT_EQ(scanner->Register(0x6C), 0x4F);
  EXPECT_TRUE(drv.AfeClockSel(true));
  EXPECT_EQ(scanner->Register(0x6C), 0x0F);

  // The sensor power switch works the same way and replaces the selectors.
  drv.Setting(CRegistry::kProp_CisPowerSwitch, {0x6D, 0x10, 0x10});
  drv.Setting(CRegistry::kProp_CISPowerFBSel, {0x6E, 0x01});
  Reg(0x6D, 0x00);
  scanner->SetRegister(0x6E, 0x00);
  EXPECT_TRUE(drv.CisPowerSel(true, 0, 2));
  EXPECT_EQ(scanner->Register(0x6D), 0x10);
  EXPECT_EQ(scanner->Register(0x6E), 0x00);
  EXPECT_TRUE(drv.CisPowerSel(false, -1, 2));
  EXPECT_EQ(scanner->Register(0x6D), 0x00);
}

TEST_F(Board, HomeSensorAndFeederSideSwitches) {
  drv.Setting(CRegistry::kProp_HomeSwitch, {0xA6, 0x10, 0x10});
  Reg(0xA6, 0x03);
  EXPECT_TRUE(drv.HomeSel(4));
  EXPECT_EQ(scanner->Register(0xA6), 0x03);
  EXPECT_TRUE(drv.HomeSel(0));
  EXPECT_EQ(scanner->Register(0xA6), 0x13);
  EXPECT_TRUE(drv.SwitchHomeSensor(false));  // it stood at the flatbed
  EXPECT_EQ(scanner->Register(0xA6), 0x03);
  EXPECT_FALSE(drv.SwitchHomeSensor(true));  // it stood at the feeder
  EXPECT_EQ(scanner->Register(0xA6), 0x13);

  drv.Setting(CRegistry::kProp_AdfSideSwitch, {0x6D, 0x0C, 0x04});
  struct Side {
    int side;
    uint8_t after;
    size_t writes;
  };
  // Both sides clears a single sensor's select left by the scan before.
  for (const Side& s : {Side{2, 0xF8 | 0x08, 1}, Side{4, 0xF4, 1}, Side{6, 0xF0, 1}, Side{3, 0xF4, 1}}) {
    SCOPED_TRACE(s.side);
    Reg(0x6D, 0xF4);
    EXPECT_TRUE(drv.AdfSideSel(s.side));
    EXPECT_EQ(scanner->Register(0x6D), s.after);
    EXPECT_EQ(Writes(0x6D).size(), s.writes);
  }
}

TEST_F(Board, BoardsWithoutASwitchSeeNoTraffic) {
  // Register 0 (or none given) means no such wire; LampWarm's absence alone
  // is an answer of false.
  const int none[3] = {0, 0x40, 0x40};
  for (int key : {CRegistry::kProp_HomeSwitch, CRegistry::kProp_AfeClockSwitch, CRegistry::kProp_CisPowerSwitch,
                  CRegistry::kProp_AdfSideSwitch, CRegistry::kProp_SystemPowerReg, CRegistry::kProp_MotorBusPowerReg})
    drv.Setting(key, {none[0], none[1], none[2]});
  drv.Setting(CRegistry::kProp_LampWarm, {0, 0x20});
  scanner->ClearLog();
  EXPECT_TRUE(drv.AfeClockSel(true));
  EXPECT_TRUE(drv.CisPowerSel(true, 0, 2));
  EXPECT_TRUE(drv.CisPowerSel(false, -1, 2));
  EXPECT_TRUE(drv.MotorPowerSel(true, 0));
  EXPECT_TRUE(drv.AdfSideSel(2));
  EXPECT_TRUE(drv.HomeSel(4));
  EXPECT_TRUE(drv.SwitchHomeSensor(false));
  EXPECT_TRUE(drv.CheckSystemLowPower());
  EXPECT_TRUE(drv.MotorBusPowerControl());
  EXPECT_FALSE(drv.LampLowPowerSel(true));
  EXPECT_TRUE(scanner->Requests().empty());
}

TEST_F(Board, LampLowPowerSelector) {
  drv.Setting(CRegistry::kProp_LampWarm, {0x6B, 0x20});
  Reg(0x6B, 0x81);
  EXPECT_TRUE(drv.LampLowPowerSel(true));
  EXPECT_EQ(scanner->Register(0x6B), 0xA1);
  EXPECT_TRUE(drv.LampLowPowerSel(false));
  EXPECT_EQ(scanner->Register(0x6B), 0x81);
}

TEST_F(Board, ARegisterThatCannotBeReadIsNotWritten) {
  drv.Setting(CRegistry::kProp_AfeClockSwitch, {0x6C, 0x40, 0x40});
  drv.Setting(CRegistry::kProp_HomeSwitch, {0xA6, 0x10, 0x10});
  drv.Setting(CRegistry::kProp_LampWarm, {0x6B, 0x20});
  drv.Setting(CRegistry::kProp_MotorPowerFBSel, {0x6D, 0x08});
  drv.Setting(CRegistry::kProp_MotorReg, {0x6C, 0x02, 0x04, 0});
  const std::function<bool()> ops[] = {
      [&] { return drv.AfeClockSel(true); },       [&] { return drv.HomeSel(4); },
      [&] { return drv.SwitchHomeSensor(false); }, [&] { return drv.LampLowPowerSel(true); },
      [&] { return drv.MotorPowerSel(true, 0); },  [&] { return drv.MotorSel(4); },
  };
  for (size_t i = 0; i < std::size(ops); ++i) {
    SCOPED_TRACE(i);
    Mark();
    scanner->WrongMarkerOnNextReads(100);  // every register read fails
    EXPECT_FALSE(ops[i]());
    scanner->WrongMarkerOnNextReads(0);
    if (i + 1 < std::size(ops)) {
      EXPECT_TRUE(scanner->RegisterWrites().size() == mark_) << "nothing written";
    } else {
      // The motor selection still sets its fields; only the motor lines,
      // which need the register's other bits, are not written.
      auto writes = scanner->RegisterWrites();
      EXPECT_GT(writes.size(), mark_);
      for (size_t w = mark_; w < writes.size(); ++w) EXPECT_NE(writes[w].reg, 0x6C) << "the motor lines written";
    }
  }
}

struct PowerCase {
  const char* what;
  bool on;
  int source, side;
  int fromFlatbed[2];
  uint8_t before;
  std::vector<int> writes;  // register 0x6D, in order
};

// Flatbed sensor bit 0, feeder front bit 1, feeder rear bit 2, all in 0x6D.
TEST_F(Board, SensorPowerBySourceAndSide) {
  const PowerCase cases[] = {
      {"off", false, 0, 2, {0, 0}, 0x07, {0x06, 0x04, 0x00}},
      {"flatbed", true, 0, 2, {0, 0}, 0x06, {0x04, 0x00, 0x01}},
      {"flatbed, feeder shading from it", true, 0, 2, {1, 1}, 0x06, {0x07}},
      {"feeder front", true, 4, 2, {0, 0}, 0x05, {0x04, 0x00, 0x02}},
      {"feeder front, its shading from the flatbed", true, 4, 2, {1, 0}, 0x05, {0x01, 0x03}},
      {"feeder rear", true, 4, 4, {0, 0}, 0x03, {0x02, 0x00, 0x04}},
      {"feeder rear, the front's shading from the flatbed", true, 4, 4, {1, 0}, 0x03, {0x02, 0x00, 0x04}},
      {"both sides", true, 4, 6, {0, 0}, 0x01, {0x00, 0x02, 0x06}},
      {"both sides, one from the flatbed", true, 4, 6, {0, 1}, 0x01, {0x03, 0x07}},
      {"a sheet feeder", true, 8, 2, {0, 0}, 0x01, {}},
      {"feeder with side code 3", true, 4, 3, {0, 0}, 0x01, {}},
  };
  drv.Setting(CRegistry::kProp_CISPowerFBSel, {0x6D, 0x01});
  drv.Setting(CRegistry::kProp_CISPowerAdfFrontSel, {0x6D, 0x02});
  drv.Setting(CRegistry::kProp_CISPowerAdfRearSel, {0x6D, 0x04});
  for (const PowerCase& c : cases) {
    SCOPED_TRACE(c.what);
    drv.Setting(CRegistry::kProp_ShadingFileFromFB, {c.fromFlatbed[0], c.fromFlatbed[1]});
    Reg(0x6D, c.before);
    EXPECT_TRUE(drv.CisPowerSel(c.on, c.source, c.side));
    EXPECT_EQ(Writes(0x6D), c.writes);
  }
  // Without a flatbed sensor, the flatbed source powers nothing.
  drv.Setting(CRegistry::kProp_CISPowerFBSel, {0, 0});
  Reg(0x6D, 0x06);
  EXPECT_TRUE(drv.CisPowerSel(true, 0, 2));
  EXPECT_TRUE(Writes(0x6D).empty());
}

TEST_F(Board, MotorPowerBySource) {
  const PowerCase cases[] = {
      {"off", false, -1, 2, {}, 0x07, {0x06, 0x04, 0x00}},
      {"flatbed", true, 0, 2, {}, 0x06, {0x04, 0x00, 0x01}},
      {"feeder", true, 4, 2, {}, 0x05, {0x04, 0x00, 0x02}},
      {"sheet feeder", true, 8, 2, {}, 0x03, {0x02, 0x00, 0x04}},
      {"film", true, 1, 2, {}, 0x03, {}},
  };
  drv.Setting(CRegistry::kProp_MotorPowerFBSel, {0x6D, 0x01});
  drv.Setting(CRegistry::kProp_MotorPowerAdfSel, {0x6D, 0x02});
  drv.Setting(CRegistry::kProp_MotorPowerSheetfedSel, {0x6D, 0x04});
  for (const PowerCase& c : cases) {
    SCOPED_TRACE(c.what);
    Reg(0x6D, c.before);
    EXPECT_TRUE(drv.MotorPowerSel(c.on, c.source));
    EXPECT_EQ(Writes(0x6D), c.writes);
  }
  // A failed step makes the whole select fail, though later steps are made.
  drv.Setting(CRegistry::kProp_MotorPowerAdfSel, {0x6E, 0x02});
  Reg(0x6D, 0x00);
  scanner->FailNextRequests(12);  // the reads of the first two steps, with their retries
  EXPECT_FALSE(drv.MotorPowerSel(true, 0));
}

TEST_F(Board, MotorSelection) {
  struct Case {
    int source;
    uint8_t after;
    int mtrpwr;
  };
  const Case cases[] = {{4, 0x02, 0}, {0, 0x04, 1}, {-1, 0x06, 0}, {8, 0x04, 1}};
  drv.Setting(CRegistry::kProp_MotorReg, {0x6C, 0x02, 0x04, 0});
  drv.Setting(CRegistry::kProp_AdfStepSel, {2});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    Reg(0x6C, 0x00);
    scanner->SetRegister(0x02, c.mtrpwr ? 0x00 : 0x10);
    scanner->SetRegister(0x0A, 0x20);  // ADFSEL
    scanner->SetRegister(0x6B, 0x01);  // GPOADF
    EXPECT_TRUE(drv.MotorSel(c.source));
    EXPECT_EQ(Writes(0x6C), std::vector<int>{c.after});
    EXPECT_EQ(scanner->Field("MTRPWR"), uint32_t(c.mtrpwr));
    EXPECT_EQ(scanner->Field("ADFSEL"), 0u);
    EXPECT_EQ(scanner->Field("GPOADF"), c.source == 4 ? 1u : 0u);
    // The fields go before the register.
    auto all = scanner->RegisterWrites();
    EXPECT_EQ(all.back().reg, 0x6C);
  }
  // The feeder's motor takes the feeder's step selection.
  EXPECT_TRUE(drv.MotorSel(4));
  EXPECT_EQ(drv._STEPSEL(true), 2);
  EXPECT_EQ(drv._FSTPSEL(true), 2);

  // Without MotorReg: GPIO18 and GPIO19 in register 0xA6; with a second
  // controller, nothing.
  drv.Setting(CRegistry::kProp_MotorReg, {0, 0, 0, 0});
  Reg(0xA6, 0x80);
  EXPECT_TRUE(drv.MotorSel(4));
  EXPECT_EQ(scanner->Register(0xA6), 0x82);
  EXPECT_TRUE(drv.MotorSel(0));
  EXPECT_EQ(scanner->Register(0xA6), 0x84);
  drv.Setting(CRegistry::kProp_Slave, {1});
  scanner->ClearLog();
  EXPECT_TRUE(drv.MotorSel(-1));
  EXPECT_TRUE(scanner->Requests().empty());
}

TEST_F(Board, BusPowerPicksTheSettingsLevel) {
  settings_test::TempResources res;
  using namespace settings_test;
  res.Write(ModelPlist(Key("SystemPowerReg") + Str("0x6D, 0x01, 0x00") + Key("Reflection") +
                       Dict(Key("0") + Data({0xE0, 0x01})) + Key("ReflectionBusPower") +
                       Dict(Key("0") + Data({0xE0, 0x02}))));
  ASSERT_TRUE(drv.OpenRegistry(0x7A9B, 0x9100, 0, false));
  ASSERT_TRUE(drv.ReadSettings(-1, -1, -1, -1));
  scanner->SetRegister(0x6D, 0x02);
  EXPECT_TRUE(drv.CheckSystemLowPower());
  EXPECT_TRUE(drv.m_bBusPower);
  ASSERT_TRUE(drv.ReadSettings(0, -1, -1, -1));
  EXPECT_EQ(drv.m_reg[0xE0], 0x02);
  scanner->SetRegister(0x6D, 0x03);
  EXPECT_TRUE(drv.CheckSystemLowPower());
  EXPECT_FALSE(drv.m_bBusPower);
  ASSERT_TRUE(drv.ReadSettings(0, -1, -1, -1));
  EXPECT_EQ(drv.m_reg[0xE0], 0x01);
  // A failed read is reported; the comparison then sees a byte of 0.
  scanner->WrongMarkerOnNextReads(100);
  EXPECT_FALSE(drv.CheckSystemLowPower());
  EXPECT_TRUE(drv.m_bBusPower);
}

TEST_F(Board, MotorBusPowerFollowsThePowerInputAndItsPolarity) {
  struct Case {
    uint8_t input;  // register 0x6D: bit 0 clear means bus power
    int polarity;
    uint8_t after;  // register 0x6E, bit 3 the motor's bus-power line
  };
  const Case cases[] = {{0x00, 1, 0x88}, {0x01, 1, 0x80}, {0x00, 0, 0x80}, {0x01, 0, 0x88}};
  drv.Setting(CRegistry::kProp_SystemPowerReg, {0x6D, 0x01, 0x00});
  drv.Setting(CRegistry::kProp_MotorBusPowerReg, {0x6E, 0x08, 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.input) << " polarity " << c.polarity);
    drv.Setting(CRegistry::kProp_MotorBusPowerReg, {0x6E, 0x08, c.polarity});
    scanner->SetRegister(0x6D, c.input);
    scanner->SetRegister(0x6E, c.after ^ 0x08);
    drv.m_bBusPower = true;
    EXPECT_TRUE(drv.MotorBusPowerControl());
    EXPECT_EQ(scanner->Register(0x6E), c.after);
    EXPECT_TRUE(drv.m_bBusPower) << "the settings store's flag is not touched";
  }
  // Without a power input the scanner counts as powered by its supply.
  drv.Setting(CRegistry::kProp_SystemPowerReg, {0, 0, 0});
  drv.Setting(CRegistry::kProp_MotorBusPowerReg, {0x6E, 0x08, 1});
  scanner->SetRegister(0x6E, 0x08);
  EXPECT_TRUE(drv.MotorBusPowerControl());
  EXPECT_EQ(scanner->Register(0x6E), 0x00);
}

TEST_F(Board, SystemClockByReleaseNumber) {
  struct Case {
    uint16_t bcd;
    int mhz;
    bool ok;
    int clkset;        // queued, -1: nothing
    uint8_t bridge16;  // the bridge's clock register afterwards, 0: not asked
  };
  const Case cases[] = {
      {0x300, 24, true, 0, 0x94}, {0x300, 12, true, 0, 0x84}, {0x3FF, 30, true, 1, 0xA4}, {0x300, 48, true, 3, 0xB4},
      {0x300, 60, false, -1, 0},  {0x300, 0, false, -1, 0},   {0x400, 40, true, 2, 0xD4}, {0x500, 60, true, 4, 0xC4},
      {0x602, 48, true, 3, 0x0D}, {0x602, 60, true, 4, 0x0E}, {0x602, 36, false, -1, 0},  {0x200, 24, true, -1, 0},
      {0x101, 48, true, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.bcd << std::dec << " at " << c.mhz << " MHz");
    OpenAt(c.bcd);
    std::memset(drv.m_reg, 0, MAXREGS);
    drv.ClearAllLink(false);
    drv.Setting(CRegistry::kProp_SystemClock, {c.mhz});
    EXPECT_EQ(drv.SetSystemClock(), c.ok);
    EXPECT_EQ(Sent().size() > 0, c.bridge16 != 0);
    EXPECT_EQ(scanner->BridgeRegister(16), c.bridge16);
    EXPECT_EQ(Queued(false).empty(), c.clkset < 0);
    if (c.clkset >= 0) {
      ASSERT_TRUE(drv.WriteAllReg());
      // The GL841 keeps CLKSET in register 0x09 bits 5-4, the later chips in 0x0B bits 7-5.
      const int sent = c.bcd < 0x400 ? scanner->Register(0x09) >> 4 & 3 : scanner->Register(0x0B) >> 5;
      EXPECT_EQ(sent, c.clkset);
    }
  }
}

TEST_F(Board, BusClocksOfTheBridge) {
  struct Case {
    uint16_t bcd;
    bool main, slave, slaveSystem;
    uint8_t bridge19;
  };
  const Case cases[] = {{0x602, true, true, true, 0x0D},
                        {0x600, true, true, true, 0x0D},
                        {0x5FF, true, false, false, 0},
                        {0x300, true, false, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.bcd);
    OpenAt(c.bcd);
    drv.Setting(CRegistry::kProp_SystemClock, {48});
    EXPECT_EQ(drv.SetAHBClock(), c.main);
    EXPECT_EQ(scanner->BridgeRegister(19), c.bridge19);
    EXPECT_EQ(drv.Slave_SetAHBClock(), c.slave);
    EXPECT_EQ(drv.Slave_SetSystemClock(), c.slaveSystem);
    EXPECT_FALSE(drv.Slave_SPIinit());
    if (c.bcd < 0x600) {
      EXPECT_TRUE(Sent().empty());
    }
  }
}

TEST_F(Board, TransferRateBySpeed) {
  struct Case {
    bool highSpeed;
    int rate[3];
    int expect;
  };
  const Case cases[] = {{true, {0, 0, 0}, 6000},
                        {false, {0, 0, 0}, 900},
                        {true, {800, 4000, 1500}, 4000},
                        {false, {800, 4000, 1500}, 800}};
  for (const Case& c : cases) {
    vscan::ModelConfig m = vscan::Model("default");
    m.highSpeed = c.highSpeed;
    Open(m);
    ASSERT_EQ(drv.IsHispeed(), c.highSpeed);  // as the registration asks it
    drv.Setting(CRegistry::kProp_TransferRate, {c.rate[0], c.rate[1], c.rate[2], 0, 0});
    EXPECT_EQ(drv.UsbRate(), c.expect);
  }
}

TEST_F(Board, BusyTestEndsWithinItsBound) {
  scanner->SetRegister(0x4F, 0x00);
  uint32_t start = TickCount();
  EXPECT_TRUE(drv.CheckBusy());
  EXPECT_LE(TickCount() - start, 7u);  // one wait of 100 ms
  EXPECT_EQ(RegistersRead(), std::vector<int>{0x4F});

  // A controller that stays busy: false after five seconds, not never.
  scanner->SetRegister(0x4F, 0x10);
  start = TickCount();
  EXPECT_FALSE(drv.CheckBusy());
  EXPECT_GE(TickCount() - start, 300u);
  EXPECT_LE(TickCount() - start, 310u);

  scanner->SetRegister(0x4F, 0x00);
  scanner->WrongMarkerOnNextReads(100);
  EXPECT_FALSE(drv.CheckBusy());
}

}  // namespace
