// Bringing a scanner up as opening the device does: settings opened and the
// root level read, the chip brought up by release number (clocks and memory,
// lamp state and the lamp record), the batch writes of both shadows, and the
// front-end clock, sensor power and motor power switched off, for the
// product's model and one model file per controller generation, checked
// through the virtual scanner's register log.
#include <gtest/gtest.h>
#include <sstream>

#include "DriverFixture.h"
#include "support/SettingsFixture.h"

namespace {

// The device-side steps of opening the scanner, in the order the driver
// interface's registration takes them. (The motor phase table, the display,
// the device-ready pulse and the lamp-off timer belong to other layers.)
void BringUp(TestDriver& d) {
  unsigned short vid = 0, pid = 0;
  int serial = 0;
  ASSERT_TRUE(d.FindFirst(vid, pid, serial));
  ASSERT_TRUE(d.OpenRegistry(vid, pid, serial, false));
  ASSERT_TRUE(d.ReadSettings(-1, -1, -1, -1));
  const int refresh = d.SDramRefreshTime() != 0 ? d.SDramRefreshTime() : 15;
  if (d.Bcd() >= 0x600) {
    d.WriteAllReg();
    d.SetSystemClock();
    d.SetAHBClock();
    d._ENBDRAM(0, true);
    d._RFHSET(refresh, true);
    d._ENBDRAM(1, true);
  } else if (d.Bcd() >= 0x400) {
    bool on = false;
    if (d.LampType() == 1) {
      d.LampOn(false, -1);
    } else if (!d.IsCis()) {
      on = d.IsLampOn();
      const int* warm = d.LampWarm();
      unsigned char b = 0;
      if (!on && warm[0] > 0 && d.ReadReg(uint8_t(warm[0]), &b)) on = (b & warm[1]) != 0;
      if (warm[0] > 0) d.MyWriteReg(uint8_t(warm[0]), uint8_t(warm[1]));
    }
    const int now = int(TickCount());
    if (!on || d.LampTick() > now) {
      d.m_nLampStartTick = now;
      d.WriteUserData(0);
    }
    d.WriteAllReg();
    d.SetSystemClock();
    d._ENBDRAM(0, true);
    d._RFHSET(refresh, true);
    d._ENBDRAM(1, true);
  } else {
    d.SetSystemClock();
  }
  d.WaitMotorStop(100);
  if (d.LampType() == 1) {
    d.LampOn(false, -1);
  } else if (!d.IsCis()) {
    d.LampOn(true, 0);
    platform::SleepMs(10);
    d.LampLowPowerSel(true);
  }
  d.WriteAllReg();
  d.WriteAllAfe();
  d.AfeClockSel(false);
  d.CisPowerSel(false, -1, 2);
  d.MotorPowerSel(false, -1);
}

struct Reg {
  int reg, value;
};

struct Generation {
  const char* fixture;        // folder under tests/fixtures; empty: the product's own file
  const char* model;          // the virtual scanner's model
  std::vector<Reg> before;    // outputs as a previous session left them
  int systemClock, busClock;  // MHz as the device runs; 0: not set
  int clkset;                 // the controller's clock select; -1: the chip has none
  bool lampOn, lampRecord;
  std::vector<Reg> writes;  // in this order among the register writes
  std::vector<Reg> after;
};

std::string Show(const std::vector<vscan::RegisterWrite>& writes) {
  std::ostringstream out;
  out << std::hex;
  for (auto& w : writes) out << " " << int(w.reg) << "=" << int(w.value);
  return out.str();
}

class BringUpTest : public DriverTest, public testing::WithParamInterface<Generation> {};

TEST_P(BringUpTest, OpensTheDeviceInOrder) {
  const Generation& g = GetParam();
  settings_test::FixtureResources res(g.fixture);
  scanner = Attach(vscan::Model(g.model));
  for (const Reg& r : g.before) scanner->SetRegister(uint8_t(r.reg), uint8_t(r.value));
  const size_t mark = scanner->RegisterWrites().size();

  BringUp(drv);
  if (HasFatalFailure()) return;

  auto all = scanner->RegisterWrites();
  std::vector<vscan::RegisterWrite> writes(all.begin() + long(mark), all.end());
  size_t at = 0;
  for (const Reg& want : g.writes) {
    while (at < writes.size() && !(writes[at].reg == want.reg && writes[at].value == want.value)) ++at;
    EXPECT_LT(at, writes.size()) << std::hex << "no write " << want.reg << "=" << want.value
                                 << " in its place; the writes:" << Show(writes);
    if (at < writes.size()) ++at;
  }
  for (const Reg& r : g.after)
    EXPECT_EQ(scanner->Register(uint8_t(r.reg)), r.value) << std::hex << "register " << r.reg;

  const vscan::BoardView board = scanner->Board();
  EXPECT_EQ(board.systemClockMHz, g.systemClock);
  EXPECT_EQ(board.ahbClockMHz, g.busClock);
  if (g.clkset >= 0) {
    EXPECT_EQ(scanner->Field("CLKSET"), uint32_t(g.clkset));
  }
  EXPECT_EQ(scanner->Lamp(0).on, g.lampOn);
  EXPECT_EQ(g_iLampStartTicks != 0, g.lampOn);
  EXPECT_FALSE(g_fTALampEnable);

  const auto record = scanner->UserRecord(0);
  if (g.lampRecord) {
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data() + 24)), "kbrenol");
    int32_t tick = 0, lamp = -1;
    std::memcpy(&tick, record.data(), 4);
    std::memcpy(&lamp, record.data() + 4, 4);
    EXPECT_GT(tick, 0);
    EXPECT_EQ(lamp, 0);
    if (g.lampOn) {
      EXPECT_LE(tick, g_iLampStartTicks);
    }
    EXPECT_EQ(std::vector<uint8_t>(record.begin() + 8, record.begin() + 24), std::vector<uint8_t>(16, 0));
  } else {
    EXPECT_EQ(record, std::vector<uint8_t>(32, 0));
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    EachGeneration, BringUpTest,
    testing::Values(
        // The product: GL846 at 0x602, contact sensor, lamp by level. Its
        // clocks and memory first, then the lamp off, the front end, the switches.
        Generation{"", "default", {{0x6C, 0x40}, {0x6D, 0x18}}, 48, 48, 3, false, false,
                   {{0x01, 0x80}, {0x0B, 0x6C}, {0x0B, 0x64}, {0xA2, 0x0F}, {0x0B, 0x6C}, {0x03, 0x00}, {0x03, 0x00},
                    {0x3B, 0x03}, {0x6C, 0x00}, {0x6D, 0x08}, {0x6D, 0x00}},
                   {{0x05, 0x40}, {0x9D, 0x04}, {0x6C, 0x00}, {0x6D, 0x00}}},
        // GL646: no clock to set; the reflective lamp lit by a pulse and its
        // low-power line set before the batch, the switches after it.
        Generation{"board-gl646", "gl646", {{0x67, 0x03}}, 30, 0, -1, true, false,
                   {{0x03, 0x00}, {0x03, 0x00}, {0x03, 0x10}, {0x67, 0x07}, {0x01, 0x00}, {0x39, 0x88}, {0x3B, 0x03},
                    {0x67, 0x06}, {0x67, 0x04}},
                   {{0x38, 0x13}, {0x20, 0x10}, {0x67, 0x04}}},
        // GL841: the clock select queued and sent with the batch after the lamp.
        Generation{"board-gl841", "gl841", {{0x6C, 0x40}, {0x6D, 0x03}}, 48, 0, -1, false, false,
                   {{0x03, 0x00}, {0x03, 0x00}, {0x01, 0x80}, {0x09, 0x30}, {0x3B, 0x03}, {0x6C, 0x00}, {0x6D, 0x02},
                    {0x6D, 0x00}},
                   {{0x05, 0x40}, {0x09, 0x30}}},
        // GL843: the lamp found off, its record written, the low-power line,
        // the batch and the memory set-up, then the lamp lit.
        Generation{"board-gl843", "gl843", {{0x6C, 0x00}, {0x6D, 0x08}}, 40, 0, 2, true, true,
                   {{0x6D, 0x20}, {0x01, 0x00}, {0x0B, 0x03}, {0x0B, 0x43}, {0xA2, 0x0F}, {0x0B, 0x4B}, {0x03, 0x00},
                    {0x03, 0x00}, {0x03, 0x10}, {0x6D, 0x20}, {0x3B, 0xF8}, {0x6C, 0x40}, {0x6D, 0x20}},
                   {{0x04, 0x02}, {0x05, 0x80}}},
        // GL843Ex at 60 MHz, lamp by level, its own refresh time.
        Generation{"board-gl843ex", "gl843ex", {{0x6C, 0x40}, {0x6D, 0x08}}, 60, 0, 4, false, true,
                   {{0x03, 0x00}, {0x03, 0x00}, {0x01, 0x00}, {0x0B, 0x04}, {0x0B, 0x84}, {0xA2, 0x09}, {0x0B, 0x8C},
                    {0x03, 0x00}, {0x03, 0x00}, {0x3B, 0x03}, {0x6C, 0x00}, {0x6D, 0x00}},
                   {{0x05, 0x40}, {0x0B, 0x8C}}}),
    [](const testing::TestParamInfo<Generation>& i) {
      std::string n = i.param.model;
      for (char& c : n)
        if (c == '-') c = '_';
      return n;
    });
// clang-format on

}  // namespace
