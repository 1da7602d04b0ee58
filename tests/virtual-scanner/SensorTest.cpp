// The sensors' status bits from the model's state, their polarity by release
// number, the power bits and the board's power input, and the EEPROM the
// driver's NVRAM reader speaks to.
#include <gtest/gtest.h>

#include "DeviceFixture.h"

namespace {

class Sensors : public DeviceTest {
 protected:
  // The home-sensor switch of the GL846 model: bit 4 of 0xA6 set for the
  // flatbed, clear for the feeder, as the driver's HomeSel writes it.
  bool HomeSel(int source) {
    unsigned char b = 0;
    if (!usb.ReadReg(0xA6, &b)) return false;
    b = source == 4 ? uint8_t(b & ~0x10) : uint8_t(b | 0x10);
    return WriteRegister(0xA6, b);
  }
};

TEST_F(Sensors, TheHomeSensorSeesTheCarriageAtHome) {
  for (const char* model : {"gl646", "gl841", "gl843", "gl843ex", "default"}) {
    SCOPED_TRACE(model);
    Open(model);
    EXPECT_EQ(Get("HOMESNR"), 1);
    scanner->PlaceCarriage(128 * 100);
    EXPECT_EQ(Get("HOMESNR"), 0);
    scanner->PlaceCarriage(0);
    EXPECT_EQ(Get("HOMESNR"), 1);
  }
}

// The document sensor drives the home-sensor input: low while paper covers it
// below release number 0x258, high from 0x258.
TEST_F(Sensors, TheDocumentSensorsPolarityFlipsAtRelease0x258) {
  struct Case {
    uint16_t bcd;
    bool paper;
    int homesnr;
  } cases[] = {{0x257, true, 0}, {0x257, false, 1}, {0x258, true, 1}, {0x258, false, 0}, {0x300, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.bcd << (c.paper ? " paper" : " empty"));
    vscan::ModelConfig m = At("gl841-early", c.bcd);  // a sheet feeder: the input is the document sensor's
    m.hasFlatbed = false;
    m.hasFeeder = true;
    m.feederFullStepsPerInch = 600;
    Open(m);
    if (c.paper) scanner->LoadFeeder({11000});
    EXPECT_EQ(Get("HOMESNR"), c.homesnr);
    EXPECT_EQ(scanner->Feeder().documentCovered, c.paper);
  }
}

TEST_F(Sensors, TheHomeSwitchChoosesWhatTheInputShows) {
  Open("gl846");
  scanner->LoadFeeder({11000});
  ASSERT_TRUE(HomeSel(0));
  EXPECT_FALSE(scanner->Board().homeSensorToFeeder);
  EXPECT_EQ(Get("HOMESNR"), 1);  // the carriage at home
  ASSERT_TRUE(HomeSel(4));
  EXPECT_TRUE(scanner->Board().homeSensorToFeeder);
  EXPECT_EQ(Get("HOMESNR"), 1);  // paper on the document sensor, from 0x258 high
  scanner->PlaceCarriage(128 * 600);
  EXPECT_EQ(Get("HOMESNR"), 1);
  ASSERT_TRUE(HomeSel(0));
  EXPECT_EQ(Get("HOMESNR"), 0);
}

TEST_F(Sensors, FeederSensorCoverAndJam) {
  Open("gl846");
  EXPECT_EQ(Get("ADFSNR"), 1);  // no paper at the sensor
  EXPECT_EQ(Get("COVERSNR"), 1);
  EXPECT_EQ(Get("GPIO16"), 1);
  EXPECT_EQ(Get("DOCJAM"), 0);
  scanner->SetCoverOpen(true);
  EXPECT_EQ(Get("COVERSNR"), 0);
  EXPECT_EQ(Get("GPIO16"), 0);
  scanner->SetCoverOpen(false);
  EXPECT_EQ(Get("COVERSNR"), 1);
  scanner->SetFeederJam(true);
  EXPECT_EQ(Get("DOCJAM"), 1);
  ASSERT_TRUE(Set("CLRDOCJM", 1));
  EXPECT_EQ(Get("DOCJAM"), 1);  // still jammed
  scanner->SetFeederJam(false);
  EXPECT_EQ(Get("DOCJAM"), 1);  // latched
  ASSERT_TRUE(Set("CLRDOCJM", 0));
  ASSERT_TRUE(Set("CLRDOCJM", 1));
  EXPECT_EQ(Get("DOCJAM"), 0);
}

// A model without the cover on line 16 reads the line back as written.
TEST_F(Sensors, Line16IsAnOutputWhereNoCoverDrivesIt) {
  Open("default");
  ASSERT_TRUE(Set("GPIO16", 0));
  EXPECT_EQ(Get("GPIO16"), 0);
  ASSERT_TRUE(Set("GPIO16", 1));
  EXPECT_EQ(Get("GPIO16"), 1);
  scanner->SetCoverOpen(true);
  EXPECT_EQ(Get("GPIO16"), 1);
  EXPECT_EQ(Get("COVERSNR"), 0);
}

TEST_F(Sensors, ThePowerBitReadsBackUntilThePowerIsLost) {
  for (const char* model : {"gl646", "gl843", "default"}) {
    SCOPED_TRACE(model);
    Open(model);
    EXPECT_EQ(Get("PWRBITRD"), 0);
    ASSERT_TRUE(Set("PWRBIT", 1));
    EXPECT_EQ(Get("PWRBIT"), 1);
    EXPECT_EQ(Get("PWRBITRD"), 1);
    scanner->Unplug();
    scanner->Plug();
    usb.CloseUsb();
    unsigned short vid = 0, pid = 0;
    int serial = 0;
    ASSERT_TRUE(usb.FindFirst(vid, pid, serial));
    EXPECT_EQ(Get("PWRBIT"), 0);
    EXPECT_EQ(Get("PWRBITRD"), 0);
  }
}

TEST_F(Sensors, TheBusPowerInputReadsTheSupply) {
  vscan::ModelConfig m = vscan::Model("default");
  m.busPowerInput = {0x6D, 0x01, 0x00};  // bit 0 of 0x6D low on bus power
  Open(m);
  ASSERT_TRUE(WriteRegister(0x6D, 0xF0));
  unsigned char b = 0;
  ASSERT_TRUE(usb.ReadReg(0x6D, &b));
  EXPECT_EQ(b, 0xF1);  // on mains
  scanner->SetBusPowered(true);
  ASSERT_TRUE(usb.ReadReg(0x6D, &b));
  EXPECT_EQ(b, 0xF0);
  EXPECT_TRUE(scanner->Board().busPowered);
  EXPECT_EQ(scanner->Register(0x6D), 0xF0);  // the register file holds what was written
}

// The driver's NVRAM reader: EPROMSEL, 0x30, a read command per word on
// register 0x8B, the low byte from 0x8F, the high byte from 0x8E, the busy
// bit of 0x4F polled every 100 ms, 0x00 and deselect at the end.
class Eeprom : public DeviceTest {
 protected:
  bool CheckBusy() {
    for (int i = 0; i < 30; ++i) {
      platform::SleepMs(100);
      unsigned char s = 0;
      if (!usb.ReadReg(0x4F, &s)) return false;
      if (!(s & 0x10)) return true;
    }
    return false;
  }
  bool ReadFromNvram(std::vector<uint16_t>& data, int address, int count) {
    data.assign(size_t(count), 0);
    if (!Set("EPROMSEL", 1) || !usb.WriteReg(0x8B, static_cast<unsigned char>(0x30)) || !CheckBusy()) return false;
    uint8_t c = uint8_t(0x80 | (address & 0x3F));
    for (int i = 0; i < count; ++i) {
      unsigned char lo = 0, hi = 0;
      usb.WriteReg(0x8B, static_cast<unsigned char>(c));
      usb.ReadReg(0x8F, &lo);
      if (!CheckBusy()) return false;
      usb.ReadReg(0x8E, &hi);
      data[size_t(i)] = uint16_t(lo | hi << 8);
      c = uint8_t((c & 0xC0) | ((c + 1) & 0x3F));
      if (!CheckBusy()) return false;
    }
    return usb.WriteReg(0x8B, static_cast<unsigned char>(0)) && CheckBusy() && Set("EPROMSEL", 0);
  }
};

TEST_F(Eeprom, ReadsWordsWithTheAddressWrapping) {
  for (const char* model : {"gl843", "gl843ex", "default"}) {
    SCOPED_TRACE(model);
    Open(model);
    scanner->SetEeprom(62, {0x1234, 0xBEEF, 0x0A0B});  // words 62, 63 and 0
    std::vector<uint16_t> data;
    ASSERT_TRUE(ReadFromNvram(data, 62, 3));
    EXPECT_EQ(data, (std::vector<uint16_t>{0x1234, 0xBEEF, 0x0A0B}));
    ASSERT_TRUE(ReadFromNvram(data, 5, 1));
    EXPECT_EQ(data, std::vector<uint16_t>{0xFFFF});  // blank
  }
}

TEST_F(Eeprom, ItIsBusyWhileItShiftsAndSilentWhenNotSelected) {
  Open("default");
  scanner->SetEeprom(0, {0x5AA5});
  ASSERT_TRUE(Set("EPROMSEL", 1));
  ASSERT_TRUE(usb.WriteReg(0x8B, static_cast<unsigned char>(0x80)));
  EXPECT_EQ(scanner->RegisterAsRead(0x4F) & 0x10, 0x10);
  platform::AdvanceMicros(25);
  EXPECT_EQ(scanner->RegisterAsRead(0x4F) & 0x10, 0);
  EXPECT_EQ(scanner->RegisterAsRead(0x8F), 0xA5);
  EXPECT_EQ(scanner->RegisterAsRead(0x8E), 0x5A);
  ASSERT_TRUE(Set("EPROMSEL", 0));  // deselected: the data registers are plain registers again
  EXPECT_EQ(scanner->RegisterAsRead(0x8F), scanner->Register(0x8F));
  ASSERT_TRUE(usb.WriteReg(0x8B, static_cast<unsigned char>(0x81)));
  EXPECT_EQ(scanner->RegisterAsRead(0x4F) & 0x10, 0);
  // Chips without EPROMSEL have no EEPROM.
  Open("gl841");
  ASSERT_TRUE(usb.WriteReg(0x8B, static_cast<unsigned char>(0x80)));
  EXPECT_EQ(scanner->RegisterAsRead(0x4F), 0);
}

}  // namespace
