// The board: output lines with the LEDs and the seven-segment display, the
// switches, the clocks from the bridge registers, and the product's wiring as
// its settings file states it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "DeviceFixture.h"
#include "support/SettingsFixture.h"

namespace {

using vscan::LedState;

class Board : public DeviceTest {
 protected:
  std::string Line(const char* stem, int line) { return stem + std::to_string(line); }
  // The driver's LED line: its enable at once, its level queued (GPIO lines)
  // or at once.
  bool LedOn(int line, bool on, bool now) {
    const std::string level = Line(line <= 24 ? "GPIO" : "GPO", line);
    return Set(Line("GPOE", line).c_str(), 1) && Set(level.c_str(), on, now);
  }
  bool LedFlash(int line, bool on) {
    return Set(Line("GPOE", line).c_str(), 1) && Set(Line("GPOLED", line).c_str(), on);
  }
};

// The glyph table the driver shows (segments a to g of each glyph).
constexpr uint8_t kGlyphs[18][7] = {
    {1, 1, 1, 1, 1, 1, 0}, {0, 1, 1, 0, 0, 0, 0}, {1, 1, 0, 1, 1, 0, 1}, {1, 1, 1, 1, 0, 0, 1}, {0, 1, 1, 0, 0, 1, 1},
    {1, 0, 1, 1, 0, 1, 1}, {1, 0, 1, 1, 1, 1, 1}, {1, 1, 1, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 0, 1, 1},
    {1, 1, 1, 0, 1, 1, 1}, {0, 0, 1, 1, 1, 1, 1}, {1, 0, 0, 1, 1, 1, 0}, {0, 1, 1, 1, 1, 0, 1}, {1, 0, 0, 1, 1, 1, 1},
    {1, 0, 0, 0, 1, 1, 1}, {0, 1, 1, 0, 1, 1, 1}, {0, 0, 0, 0, 0, 0, 0},
};

TEST_F(Board, TheSevenSegmentDisplayShowsTheGlyphTheLinesDrive) {
  Open("default");
  EXPECT_EQ(scanner->SevenSegmentDigit(), ' ');  // all lines off at power-on
  const char shows[] = "0123456789AbCdEFH ";
  for (int glyph = 0; glyph < 18; ++glyph) {
    SCOPED_TRACE(glyph);
    for (int s = 0; s < 7; ++s) ASSERT_TRUE(LedOn(17 + s, kGlyphs[glyph][s] != 0, false));
    ASSERT_TRUE(usb.WriteAllReg());
    EXPECT_EQ(scanner->SevenSegmentDigit(), shows[glyph]);
  }
  // A pattern that is no glyph.
  ASSERT_TRUE(LedOn(17, true, true) && LedOn(23, true, true));
  EXPECT_EQ(scanner->SevenSegmentDigit(), '?');
  EXPECT_EQ(scanner->SevenSegments(), 0x41);
}

TEST_F(Board, TheLedsAreOnBlinkingOrOff) {
  Open("default");
  for (const vscan::LedView& l : scanner->Leds()) EXPECT_EQ(l.state, LedState::Off) << l.name;
  ASSERT_TRUE(LedOn(24, true, true));
  EXPECT_EQ(scanner->Led("green"), LedState::On);
  ASSERT_TRUE(LedFlash(25, true));
  EXPECT_EQ(scanner->Led("red"), LedState::Blinking);
  ASSERT_TRUE(Set("GPO26", 1));  // level high, output not enabled
  EXPECT_EQ(scanner->Led("ready"), LedState::Off);
  ASSERT_TRUE(Set("GPOE26", 1));
  EXPECT_EQ(scanner->Led("ready"), LedState::On);
  ASSERT_TRUE(LedFlash(25, false) && LedOn(25, false, true));
  EXPECT_EQ(scanner->Led("red"), LedState::Off);
  ASSERT_TRUE(LedOn(24, false, true));
  EXPECT_EQ(scanner->Led("green"), LedState::Off);
  const std::vector<vscan::LedView> leds = scanner->Leds();
  ASSERT_EQ(leds.size(), 3u);
  EXPECT_EQ(leds[2].line, 26);
}

// Blink enables sit where each chip has them in register 0x7E.
TEST_F(Board, EachChipBlinksItsOwnLines) {
  struct Case {
    const char* model;
    int line;
    uint8_t bit;
  } cases[] = {{"gl841", 13, 0x01},  {"gl841", 16, 0x08},   {"gl843", 15, 0x01},  {"gl843", 25, 0x40},
               {"gl843ex", 8, 0x01}, {"gl843ex", 25, 0x80}, {"default", 21, 0x08}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.model << " line " << c.line);
    vscan::ModelConfig m = vscan::Model(c.model);
    m.leds = {{"led", c.line}};
    Open(m);
    ASSERT_TRUE(LedFlash(c.line, true));
    EXPECT_EQ(scanner->Register(0x7E), c.bit);
    EXPECT_EQ(scanner->Led("led"), LedState::Blinking);
  }
}

TEST_F(Board, TheSwitchesReadBackAsWrittenAndDecode) {
  Open("default");
  const std::pair<uint8_t, uint8_t> writes[] = {{0x6C, 0x40}, {0x6D, 0x18}, {0xA6, 0x5A}, {0xA7, 0x7F}, {0x6E, 0x81}};
  for (auto [r, v] : writes) {
    ASSERT_TRUE(WriteRegister(r, v));
    unsigned char b = 0;
    ASSERT_TRUE(usb.ReadReg(r, &b));
    EXPECT_EQ(b, v) << int(r);
  }
  // 0x6C: front-end clock on, motor select bits 1 and 2 clear: both motors
  // selected; 0x6D: sensor power and flatbed motor power on.
  vscan::BoardView b = scanner->Board();
  EXPECT_TRUE(b.afeClockOn);
  EXPECT_TRUE(b.sensorPowerOn);
  EXPECT_TRUE(b.motorPowerOn);
  EXPECT_TRUE(b.flatbedMotorSelected);
  ASSERT_TRUE(WriteRegister(0x6C, 0x02));  // the driver's MotorSel(4): flatbed deselected
  b = scanner->Board();
  EXPECT_FALSE(b.afeClockOn);
  EXPECT_FALSE(b.flatbedMotorSelected);
}

TEST_F(Board, TheClocksComeFromBridgeRegisters16And19) {
  struct Case {
    const char* model;
    uint16_t bcd;
    int mhz;          // asked for
    int system, ahb;  // the device runs at
  } cases[] = {
      {"default", 0x602, 48, 48, 48}, {"default", 0x600, 24, 24, 24},    {"gl843", 0x400, 48, 48, 0},
      {"gl841", 0x300, 12, 12, 0},    {"gl841-early", 0x200, 48, 30, 0},  // no clock request below 0x300
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.model << " " << std::hex << c.bcd);
    Open(At(c.model, c.bcd));
    EXPECT_EQ(scanner->Board().systemClockMHz, 30);  // the bridge's clock at power-on
    ASSERT_TRUE(usb.SysClock(c.mhz));
    ASSERT_TRUE(usb.AhbClock(c.mhz, false));
    EXPECT_EQ(scanner->Board().systemClockMHz, c.system);
    EXPECT_EQ(scanner->Board().ahbClockMHz, c.ahb);
  }
}

// The product's settings file names the wiring the default model has.
TEST(ProductWiring, TheSettingsFileNamesTheDevicesWires) {
  std::optional<std::string> saved;
  if (const char* old = getenv("DRAVEX_RESOURCES")) saved = old;
  unsetenv("DRAVEX_RESOURCES");  // the build tree's copy of driver/Resources
  settings_test::Store s;
  ASSERT_TRUE(s.Open());
  s.ReadSettings(-1, -1, -1, -1);
  const vscan::ModelConfig m = vscan::Model("default");
  for (int i = 0; i < 7; ++i) EXPECT_EQ(s.SevenSegmentID()[i], m.sevenSegmentLines[size_t(i)]) << i;
  auto led = [&](const std::string& name) {
    for (const vscan::NamedLed& l : m.leds)
      if (l.name == name) return l.line;
    return 0;
  };
  EXPECT_EQ(s.LedGreenID()[0], led("green"));
  EXPECT_EQ(s.LedOkID()[0], led("green"));
  EXPECT_EQ(s.LedRedID()[0], led("red"));
  EXPECT_EQ(s.LedNgID()[0], led("red"));
  EXPECT_EQ(s.LedReadyID()[0], led("ready"));
  for (size_t i = 0; i < m.leds.size(); ++i) EXPECT_EQ(s.LedID()[i], m.leds[i].line);
  auto same = [](const int* v, const vscan::BoardSwitch& w) {
    return v[0] == w.reg && (v[0] == 0 || (v[1] == w.mask && v[2] == w.value));
  };
  EXPECT_TRUE(same(s.AfeClockSwitch(), m.afeClockSwitch));
  EXPECT_TRUE(same(s.CisPowerSwitch(), m.sensorPowerSwitch));
  EXPECT_TRUE(same(s.HomeSwitch(), m.homeSwitch));
  EXPECT_TRUE(same(s.SystemPowerReg(), m.busPowerInput));
  EXPECT_EQ(s.MotorPowerFBSel()[0], m.motorPowerSwitch.reg);
  EXPECT_EQ(s.MotorPowerFBSel()[1], m.motorPowerSwitch.mask);
  EXPECT_EQ(s.MotorReg()[0], m.motorSelect.reg);
  EXPECT_EQ(s.MotorReg()[1], m.motorSelect.flatbed);
  EXPECT_EQ(s.MotorReg()[2], m.motorSelect.feeder);
  EXPECT_EQ(s.UnitDpi(), m.unitDpi);
  EXPECT_EQ(s.MotorDpi()[1] > 0, m.hasFeeder);
  EXPECT_FALSE(m.hasTransparencyLamp);
  if (saved) setenv("DRAVEX_RESOURCES", saved->c_str(), 1);
}

}  // namespace
