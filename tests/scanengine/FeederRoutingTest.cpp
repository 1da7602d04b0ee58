// Sensor routing of a two-sided feeder below 0x600 (a GL843Ex at 0x500):
// one side selects the sensor through GPIO15 with NEC8884 0 and GPOE15 1,
// written at once; FastGray switches STAGGER, NEC8884 and SEL3INV off. The
// model's root level sets NEC8884, SEL3INV and STAGGER to 1 beforehand.
#include <gtest/gtest.h>

#include "EngineDevice.h"

namespace {

using settings_test::Data;
using settings_test::Dict;
using settings_test::Key;
using settings_test::Str;

std::string FeederModel() {
  const std::string level = Key("300") + Dict("");
  return settings_test::ModelPlist(
      Key("9F.02") + Data({0x02}) + Key("9E.40") + Data({0x40}) + Key("01.10") + Data({0x10}) + Key("HwDpi") +
      Str("1200") + Key("SensorSpeed") + Str("1") + Key("UnitDpi") + Str("600") + Key("MotorDpi") + Str("1200, 600") +
      Key("AdfDuplex") + Str("1") + Key("ADF") + Dict(Key("Gray") + Dict(level) + Key("Color") + Dict(level)));
}

class FeederRouting : public EngineDeviceTest {
 protected:
  void SetUp() override {
    EngineDeviceTest::SetUp();
    temp_.Write(FeederModel());
    scanner = Attach(vscan::Model("gl843ex"));
    unsigned short vid = 0, pid = 0;
    int serial = 0;
    ASSERT_TRUE(scan.FindFirst(vid, pid, serial));
    ASSERT_TRUE(scan.OpenRegistry(vid, pid, serial, false));
    ASSERT_TRUE(scan.ReadSettings(-1, -1, -1, -1));
  }
  // A one-bit field of the shadow.
  int Bit(int reg, int bit) const { return scan.m_reg[reg] >> bit & 1; }
  int Nec8884() const { return Bit(0x9F, 1); }
  settings_test::TempResources temp_;
};

struct RouteCase {
  const char* name;
  int side;
  bool fastGray;
  // Shadow fields after the set-up.
  int nec8884, gpoe15, gpio15, stagger, sel3inv;
};

TEST_F(FeederRouting, BySideAndFastGray) {
  const RouteCase cases[] = {
      {"front", 2, false, 0, 1, 0, 1, 1},         {"back", 4, false, 0, 1, 1, 1, 1},
      {"both sides", 6, false, 1, 0, 0, 1, 1},    {"both sides, FastGray", 6, true, 0, 0, 0, 0, 0},
      {"back, FastGray", 4, true, 0, 1, 1, 0, 0},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(scan.ReadSettings(-1, -1, -1, -1));
    ASSERT_EQ(Nec8884(), 1);
    scan.m_nSource = 4;
    scan.m_nSide = c.side;
    scan.m_bFastGray = c.fastGray;
    scan.m_imgReq = tagIMG{8, 300, 300, 0, 0, 600, 600, 10, 1, 0, 128};
    scan.SetScanParam();
    EXPECT_EQ(Nec8884(), c.nec8884);
    EXPECT_EQ(Bit(0x6E, 6), c.gpoe15);
    EXPECT_EQ(Bit(0x6C, 6), c.gpio15);
    EXPECT_EQ(Bit(0x01, 4), c.stagger);
    EXPECT_EQ(Bit(0x9E, 6), c.sel3inv);
    // The routing is written at once.
    if (c.gpoe15) {
      EXPECT_EQ(DevField("GPOE15"), 1);
      EXPECT_EQ(DevField("GPIO15"), c.gpio15);
      EXPECT_EQ(DevField("NEC8884"), 0);
    }
    if (c.fastGray) {
      EXPECT_EQ(DevField("SEL3INV"), 0);
    }
  }
}

}  // namespace

// From 0x600 (a GL846): FastGray queues FILTER, STAGGER, GPIO23 and GPIO10
// off and sends them, and leaves CCDLMT alone;
// without it CCDLMT follows the channel and the sides (5 colour on both
// sides, 2 colour on one, 1 gray on both, 0 gray on one). The root level
// sets FILTER 2, STAGGER 1, GPIO10 1, GPIO23 1 and CCDLMT 7 beforehand; the
// colour level sets FILTER 0.
namespace {

std::string Gl846FeederModel() {
  const std::string level = Key("300") + Dict("");
  return settings_test::ModelPlist(
      Key("0") + Data({0x01, 0x90, 0x04, 0x08, 0x05, 0x40, 0x0B, 0x6C, 0x0C, 0x07, 0x6C, 0x02, 0xA6, 0x40}) +
      Key("HwDpi") + Str("1200") + Key("SensorSpeed") + Str("1") + Key("UnitDpi") + Str("600") + Key("MotorDpi") +
      Str("1200, 600") + Key("SystemClock") + Str("48") + Key("AdfDuplex") + Str("1") + Key("ADF") +
      Dict(Key("Gray") + Dict(level) + Key("Color") + Dict(Key("300") + Dict(Key("04.0C") + Data({0x00})))));
}

class Gl846FeederRouting : public EngineDeviceTest {
 protected:
  void SetUp() override {
    EngineDeviceTest::SetUp();
    temp_.Write(Gl846FeederModel());
    scanner = Attach(vscan::Model("gl846"));
    unsigned short vid = 0, pid = 0;
    int serial = 0;
    ASSERT_TRUE(scan.FindFirst(vid, pid, serial));
    ASSERT_TRUE(scan.OpenRegistry(vid, pid, serial, false));
  }
  settings_test::TempResources temp_;
};

struct Gl846Case {
  const char* name;
  int side, bits;
  bool fastGray;
  int filter, stagger, gpio10, gpio23, ccdlmt;  // on the device
};

TEST_F(Gl846FeederRouting, FastGrayAndSensorLimit) {
  const Gl846Case cases[] = {
      {"both sides, FastGray", 6, 8, true, 0, 0, 0, 0, 7}, {"both sides, gray", 6, 8, false, 2, 1, 1, 1, 1},
      {"one side, gray", 2, 8, false, 2, 1, 1, 1, 0},      {"both sides, colour", 6, 24, false, 0, 1, 1, 1, 5},
      {"one side, colour", 2, 24, false, 0, 1, 1, 1, 2},
  };
  for (const Gl846Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(scan.ReadSettings(-1, -1, -1, -1));
    scan.WriteAllReg();
    ASSERT_EQ(DevField("CCDLMT"), 7);
    scan.m_nSource = 4;
    scan.m_nSide = c.side;
    scan.m_bFastGray = c.fastGray;
    scan.m_nGrayChannel = c.bits == 8 ? 2 : 0;
    scan.m_imgReq = tagIMG{c.bits, 300, 300, 0, 0, 600 * c.bits / 8, 600, 10, 1, 0, 128};
    scan.SetScanParam();
    EXPECT_EQ(DevField("FILTER"), c.filter);
    EXPECT_EQ(DevField("STAGGER"), c.stagger);
    EXPECT_EQ(DevField("GPIO10"), c.gpio10);
    EXPECT_EQ(DevField("GPIO23"), c.gpio23);
    EXPECT_EQ(DevField("CCDLMT"), c.ccdlmt);
  }
}

}  // namespace
