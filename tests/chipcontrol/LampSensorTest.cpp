// The lamps and their on-time, the sensors by release number, and the waits
// for the motor, the scan and the home move, bounded in ticks, against the
// virtual scanner's lamps, sensors and motor.
#include <gtest/gtest.h>

#include <cstring>

#include "DriverFixture.h"

namespace {

class LampTest : public DriverTest {
 protected:
  // A film scanner (reflective and transparency lamp) with the lamp driven
  // by a level (LampType 1) or by a pulse.
  void OpenFilm(int lampType) {
    Open(vscan::Model("gl843"));
    std::memset(drv.m_reg, 0, MAXREGS);
    drv.Setting(CRegistry::kProp_LampType, {lampType});
    Mark();
  }
  void Mark() { mark_ = scanner->RegisterWrites().size(); }
  // The values written to register 0x03 (XPASEL bit 5, LAMPPWR bit 4) since Mark().
  std::vector<int> LampWrites() const {
    std::vector<int> out;
    auto all = scanner->RegisterWrites();
    for (size_t i = mark_; i < all.size(); ++i)
      if (all[i].reg == 0x03) out.push_back(all[i].value);
    return out;
  }
  size_t mark_ = 0;
};

TEST_F(LampTest, OnKeepsItsStartTickUntilTheOtherLampOrOff) {
  OpenFilm(2);
  const uint32_t before = TickCount();
  EXPECT_TRUE(drv.LampOn(true, 0));
  const int start = g_iLampStartTicks;
  EXPECT_GE(uint32_t(start), before);
  EXPECT_LE(uint32_t(start), TickCount());
  EXPECT_FALSE(g_fTALampEnable);
  EXPECT_EQ(LampWrites(), (std::vector<int>{0x00, 0x00, 0x10}));  // select, then the pulse 0, 1
  EXPECT_TRUE(scanner->Lamp(0).on);
  const uint64_t litAt = scanner->Lamp(0).onSinceMicros;

  // Five seconds later the same lamp again: the warm-up goes on.
  platform::AdvanceMicros(5'000'000);
  Mark();
  EXPECT_TRUE(drv.LampOn(true, 0));
  EXPECT_EQ(g_iLampStartTicks, start);
  EXPECT_EQ(LampWrites(), std::vector<int>{0x10});  // the select alone
  EXPECT_EQ(scanner->Lamp(0).onSinceMicros, litAt);
  EXPECT_EQ(drv.LampTick(), start);

  // The transparency lamp: a new start tick.
  Mark();
  EXPECT_TRUE(drv.LampOn(true, 1));
  EXPECT_GE(g_iLampStartTicks, start + 5 * 60);
  EXPECT_TRUE(g_fTALampEnable);
  EXPECT_EQ(LampWrites(), (std::vector<int>{0x30, 0x20, 0x30}));
  EXPECT_TRUE(scanner->Lamp(1).on);
  EXPECT_FALSE(scanner->Lamp(0).on);

  // Off with -1: the lamp selected last.
  Mark();
  EXPECT_TRUE(drv.LampOn(false, -1));
  EXPECT_EQ(g_iLampStartTicks, 0);
  EXPECT_TRUE(g_fTALampEnable);
  EXPECT_EQ(LampWrites(), (std::vector<int>{0x30, 0x30, 0x20}));  // select, then the pulse 1, 0
  EXPECT_FALSE(scanner->Lamp(1).on);
  EXPECT_FALSE(drv.IsLampOn());
  EXPECT_EQ(drv.LampTick(), 0);
}

// A settings read clears the shadow's register 0x03, LAMPPWR with it. The
// lamp that burns, asked for again, stays lit: its select is sent with the
// power the scanner holds, no pulse, the warm-up not started again; for
// each lamp, and on a lamp driven by a level too.
TEST_F(LampTest, ASettingsReadDoesNotPutTheBurningLampOut) {
  struct Case {
    int lampType, lamp;
    int select;  // register 0x03 as the select sends it: the lamp's power kept
  };
  for (const Case& c : {Case{2, 0, 0x10}, Case{2, 1, 0x30}, Case{1, 0, 0x10}, Case{1, 1, 0x30}}) {
    SCOPED_TRACE(::testing::Message() << "LampType " << c.lampType << ", lamp " << c.lamp);
    OpenFilm(c.lampType);
    ASSERT_TRUE(drv.LampOn(true, c.lamp));
    const int start = g_iLampStartTicks;
    const uint64_t litAt = scanner->Lamp(c.lamp).onSinceMicros;
    platform::AdvanceMicros(30'000'000);  // the table's warm-up
    std::memset(drv.m_reg, 0, MAXREGS);   // what a settings read leaves
    Mark();
    EXPECT_TRUE(drv.LampOn(true, c.lamp));
    EXPECT_EQ(LampWrites(), std::vector<int>{c.select});
    EXPECT_TRUE(scanner->Lamp(c.lamp).on);
    EXPECT_EQ(scanner->Lamp(c.lamp).onSinceMicros, litAt) << "the lamp went out and was lit again";
    EXPECT_TRUE(scanner->Lamp(c.lamp).warm);
    EXPECT_EQ(g_iLampStartTicks, start);
    EXPECT_TRUE(drv.LampOn(false, c.lamp));
  }
}

TEST_F(LampTest, LevelDrivenLamp) {
  OpenFilm(1);
  EXPECT_TRUE(drv.LampOn(true, 0));
  EXPECT_EQ(LampWrites(), (std::vector<int>{0x00, 0x10}));
  EXPECT_TRUE(drv.IsLampOn());
  EXPECT_TRUE(drv.Lamp());
  Mark();
  EXPECT_TRUE(drv.LampOn(false, 0));
  EXPECT_EQ(LampWrites(), (std::vector<int>{0x10, 0x00}));
  EXPECT_FALSE(scanner->Lamp(0).on);
  EXPECT_FALSE(drv.Lamp());
}

TEST_F(LampTest, FailedPowerWriteIsReportedAndTheTickKept) {
  OpenFilm(2);
  // The lamp register's read-back, the select, the status read and the first power write.
  scanner->FailNextRequests(6 * 4);
  const uint32_t before = TickCount();
  EXPECT_FALSE(drv.LampOn(true, 0));
  EXPECT_GE(uint32_t(g_iLampStartTicks), before);
  EXPECT_FALSE(scanner->Lamp(0).on) << "the second write of the pulse is not made";
}

TEST_F(LampTest, OnlyLampsZeroAndOneAndTheLastOne) {
  OpenFilm(1);
  scanner->ClearLog();
  EXPECT_FALSE(drv.LampOn(true, 2));
  EXPECT_FALSE(drv.LampOn(true, -2));
  EXPECT_TRUE(scanner->Requests().empty());
  EXPECT_EQ(g_iLampStartTicks, 0);
}

TEST_F(LampTest, WithTheTransparencyLampSelectedTheReflectiveLampCounts) {
  // The product has no transparency lamp: selecting it darkens the lamp.
  Open(vscan::Model("default"));
  drv.Setting(CRegistry::kProp_LampType, {1});
  ASSERT_TRUE(drv.LampOn(true, 0));
  g_fTALampEnable = true;
  ASSERT_TRUE(drv._XPASEL(1, true));
  ASSERT_FALSE(scanner->Lamp(0).on);
  Mark();
  EXPECT_TRUE(drv.IsLampOn());
  EXPECT_EQ(LampWrites(), (std::vector<int>{0x10, 0x30}));  // XPASEL 0 to read, then back to 1
  EXPECT_EQ(drv._XPASEL(true), 1);
  // The reflective lamp, whichever is selected.
  EXPECT_TRUE(drv.Lamp());
  EXPECT_EQ(drv._XPASEL(true), 1);
}

// The process's lamp record names the transparency lamp as burning (an
// earlier driver object lit it), and a new device comes with its lamps off
// and a new object's shadow: switching the reflective lamp on selects it and
// lights it, on the film scanner and on the product, which has no
// transparency lamp (a film source asked for all the same).
TEST_F(LampTest, TheReflectiveLampAfterTheTransparencyLampIsTheOneLit) {
  for (const char* model : {"gl843", "default"}) {
    SCOPED_TRACE(model);
    for (int device = 0; device < 2; ++device) {
      Open(vscan::Model(model));
      std::memset(drv.m_reg, 0, MAXREGS);
      drv.Setting(CRegistry::kProp_LampType, {2});
      if (device == 0) {
        ASSERT_TRUE(drv.LampOn(true, 1));
      }
    }
    ASSERT_TRUE(g_fTALampEnable);
    ASSERT_NE(g_iLampStartTicks, 0);
    Mark();
    EXPECT_TRUE(drv.LampOn(true, 0));
    const std::vector<int> writes = LampWrites();
    ASSERT_FALSE(writes.empty());
    for (int w : writes) EXPECT_EQ(w & 0x20, 0) << "XPASEL written as 1";
    EXPECT_EQ(writes.back(), 0x10);
    EXPECT_EQ(drv._XPASEL(true), 0);
    EXPECT_TRUE(scanner->Lamp(0).on);
    EXPECT_FALSE(g_fTALampEnable);
    EXPECT_TRUE(drv.IsLampOn());
  }
}

TEST_F(LampTest, StateQueryBringsTheStartTickCopiesIntoLine) {
  OpenFilm(1);
  ASSERT_TRUE(drv.LampOn(true, 0));
  const int start = g_iLampStartTicks;
  drv.m_nLampTick = 0;
  EXPECT_TRUE(drv.IsLampOn());
  EXPECT_EQ(drv.m_nLampTick, start);
  // The driver interface forgets the tick while the lamp still burns: the
  // settings store's copy gives it back to the lamp record.
  g_iLampStartTicks = 0;
  EXPECT_TRUE(drv.IsLampOn());
  EXPECT_EQ(drv.m_nLampStartTick, start);
  // A dark lamp clears the copy.
  ASSERT_TRUE(drv.Lamp(false));
  EXPECT_FALSE(drv.IsLampOn());
  EXPECT_EQ(drv.m_nLampTick, 0);
}

// A flatbed origin record as the scan engine's origin search leaves it.
std::vector<uint8_t> OriginRecord() {
  const int32_t fields[6] = {150, 1, 40, 60, 0x7878, 0x7878};  // flatbed y 1
  std::vector<uint8_t> r(32, 0);
  std::memcpy(r.data(), fields, sizeof fields);
  std::memcpy(r.data() + 24, "kbrenol", 8);
  return r;
}

TEST_F(LampTest, LampStateLeavesAnOriginRecordJustReadAlone) {
  OpenFilm(1);
  drv.Put(0x0B, 0x07, 3);
  scanner->SetMemory(32 * drv._UserAddr(1), OriginRecord());
  ASSERT_TRUE(drv.ReadUserData(1));
  // No start tick kept: the lamp record is empty, the origin record is not.
  EXPECT_FALSE(drv.IsLampOn());
  EXPECT_EQ(drv.m_nLampStartTick, 0);
  EXPECT_EQ(std::vector<uint8_t>(drv.m_UserData + 2, drv.m_UserData + 34), OriginRecord());
  EXPECT_EQ(drv.LampTick(), 0);
  EXPECT_EQ(std::vector<uint8_t>(drv.m_UserData + 2, drv.m_UserData + 34), OriginRecord());
}

TEST_F(LampTest, LastLampIsNotTheFlatbedOrigin) {
  OpenFilm(1);
  drv.Put(0x0B, 0x07, 3);
  ASSERT_TRUE(drv.LampOn(true, 0));
  scanner->SetMemory(32 * drv._UserAddr(1), OriginRecord());
  ASSERT_TRUE(drv.ReadUserData(1));  // its flatbed y, 1, where the lamp record keeps the selection
  EXPECT_TRUE(drv.LampOn(false, -1));
  EXPECT_FALSE(g_fTALampEnable);
  EXPECT_EQ(drv._XPASEL(true), 0);
  EXPECT_FALSE(scanner->Lamp(0).on);
  EXPECT_EQ(std::vector<uint8_t>(drv.m_UserData + 2, drv.m_UserData + 34), OriginRecord());
}

class SensorTest : public DriverTest {};

TEST_F(SensorTest, CarriageAtHomeSetsThePosition) {
  for (const char* model : {"gl646", "gl841", "gl843", "gl843ex", "default"}) {
    SCOPED_TRACE(model);
    Open(vscan::Model(model));
    scanner->PlaceCarriage(128 * 300);
    drv.Position(500);
    EXPECT_FALSE(drv.IsHome());
    EXPECT_EQ(drv.Position(), 500);
    scanner->PlaceCarriage(0);
    EXPECT_TRUE(drv.IsHome());
    EXPECT_EQ(drv.Position(), 0);
  }
}

TEST_F(SensorTest, DocumentSensorPolarityFlipsAtRelease0x258) {
  struct Case {
    uint16_t bcd;
    bool paper;
    bool free;  // DocSensor: no document
  };
  const Case cases[] = {{0x257, true, false}, {0x257, false, true}, {0x258, true, false},
                        {0x258, false, true}, {0x602, true, false}, {0x1FF, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.bcd << (c.paper ? " paper" : " empty"));
    vscan::ModelConfig m = vscan::Model("gl841-early");  // a sheet feeder: the input is the document sensor's
    m.bcdDevice = c.bcd;
    m.hasFlatbed = false;
    m.hasFeeder = true;
    m.feederFullStepsPerInch = 600;
    Open(m);
    if (c.paper) scanner->LoadFeeder({11000});
    EXPECT_EQ(drv.DocSensor(), c.free);
  }
  // The input as read: high is free below 0x258, covered from it.
  for (uint16_t bcd : {0x257, 0x258}) {
    OpenAt(bcd);
    scanner->SetRegister(0x41, 0x08);
    EXPECT_EQ(drv.DocSensor(), bcd < 0x258);
    scanner->SetRegister(0x41, 0x00);
    EXPECT_EQ(drv.DocSensor(), bcd >= 0x258);
  }
}

TEST_F(SensorTest, FeederCoverAndJamByChip) {
  struct Case {
    const char* model;
    bool cover, feeder, jam;  // which sensors the chip has fields for
  };
  // The GL846 model wires its cover to line 16 and has a feeder; the GL646
  // has neither line 16 nor the feeder's status bits, the GL841 no feeder bits.
  const Case cases[] = {{"gl846", true, true, true}, {"gl841", false, false, false}, {"gl646", false, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    Open(vscan::Model(c.model));
    scanner->SetCoverOpen(false);
    EXPECT_EQ(drv.CoverSensor(), c.cover) << "closed";
    scanner->SetCoverOpen(true);
    EXPECT_FALSE(drv.CoverSensor()) << "open";
    scanner->SetCoverOpen(false);
    EXPECT_EQ(drv.AdfSensor(), c.feeder) << "no paper at the feeder's sensor";
    EXPECT_FALSE(drv.DocumentJam());
    scanner->SetFeederJam(true);
    EXPECT_EQ(drv.DocumentJam(), c.jam);
  }
  // Paper at the feeder's sensor, as the register holds it.
  Open(vscan::Model("gl846"));
  scanner->SetRegister(0x40, 0x00);
  EXPECT_FALSE(drv.AdfSensor());
}

class WaitTest : public DriverTest {
 protected:
  // A run of the carriage motor: n steps at the slowest step time (an empty
  // table entry counts 65536 timer counts: 26.2 ms at 30 MHz).
  void Run(int steps, bool back = false) {
    ASSERT_TRUE(drv._STEPNO(0, false));
    ASSERT_TRUE(drv._FASTFED(0, false));
    ASSERT_TRUE(drv._FEEDL(steps, false));
    ASSERT_TRUE(drv._MTRREV(back, false));
    ASSERT_TRUE(drv._MTRPWR(1, false));
    ASSERT_TRUE(drv.WriteAllReg());
    PowerTheBoardsMotor();
    ASSERT_TRUE(drv._MOVE(1, true));
    ASSERT_TRUE(scanner->Carriage().moving);
  }
};

TEST_F(WaitTest, MotorStopWaitEndsWithTheRunOrAtItsLimit) {
  Open(vscan::Model("default"));
  std::memset(drv.m_reg, 0, MAXREGS);
  // Stopped already: one read, no sleep.
  uint64_t t0 = platform::NowMicros();
  drv.WaitMotorStop(10000);
  EXPECT_LT(platform::NowMicros() - t0, 10'000u);
  EXPECT_EQ(RegistersRead(), std::vector<int>{0x41});

  // A run of 100 steps, about 2.6 s: the wait ends with it, then 10 ms.
  Run(100);
  const uint64_t end = scanner->Carriage().runEndMicros;
  uint32_t start = TickCount();
  drv.WaitMotorStop(10000);
  EXPECT_FALSE(scanner->Carriage().moving);
  EXPECT_GE(platform::NowMicros(), end + 10'000);
  EXPECT_LT(platform::NowMicros(), end + 10'000 + 10'000);
  EXPECT_LT(TickCount() - start, 170u);

  // A run of 1000 steps outlasts a limit of 100 ticks.
  Run(1000);
  start = TickCount();
  drv.WaitMotorStop(100);
  EXPECT_TRUE(scanner->Carriage().moving);
  EXPECT_GE(TickCount() - start, 100u);
  EXPECT_LE(TickCount() - start, 102u);
  // No limit, no wait.
  start = TickCount();
  drv.WaitMotorStop(0);
  drv.WaitMotorStop(-1);
  EXPECT_LE(TickCount() - start, 1u);
}

TEST_F(WaitTest, ScanStopWaitByChip) {
  // The GL646 cannot tell: 10 ticks and 10 ms, whatever the limit.
  Open(vscan::Model("gl646"));
  uint64_t t0 = platform::NowMicros();
  drv.WaitScanStop(500);
  const uint64_t spent = platform::NowMicros() - t0;
  EXPECT_GE(spent, 9 * 16'667u + 10'000);
  EXPECT_LE(spent, 10 * 16'667u + 11'000);
  EXPECT_TRUE(scanner->Requests().empty());

  // From 0x300 the data-transfer bit: clear, one read; stuck, the limit.
  Open(vscan::Model("gl841"));
  t0 = platform::NowMicros();
  drv.WaitScanStop(500);
  EXPECT_LE(platform::NowMicros() - t0, 10'000u);  // the two requests of one read, no sleep
  EXPECT_EQ(RegistersRead(), std::vector<int>{0x40});
  scanner->SetRegister(0x40, 0x01);
  const uint32_t start = TickCount();
  drv.WaitScanStop(200);
  EXPECT_GE(TickCount() - start, 200u);
  EXPECT_LE(TickCount() - start, 202u);
}

TEST_F(WaitTest, HomeWaitEndsAtTheHomeSensor) {
  Open(vscan::Model("default"));
  std::memset(drv.m_reg, 0, MAXREGS);
  scanner->PlaceCarriage(128 * 50);  // 50 full steps out
  Run(1000, true);
  const uint32_t start = TickCount();
  drv.WaitHomeStop(30000);
  EXPECT_TRUE(scanner->Carriage().atHome);
  EXPECT_FALSE(scanner->Carriage().moving);
  EXPECT_LT(TickCount() - start, 90u);  // 50 steps of 26.2 ms

  // Away from home with the motor stopped: the limit.
  scanner->PlaceCarriage(128 * 50);
  const uint32_t again = TickCount();
  drv.WaitHomeStop(60);
  EXPECT_GE(TickCount() - again, 60u);
  EXPECT_LE(TickCount() - again, 62u);
}

}  // namespace
