// The controller object: its state after construction, the cases of the
// dispatch rule where layouts meet, the memory addresses of the chip in use,
// and the line geometry and sensor facts it derives from the shadow.
#include <gtest/gtest.h>

#include "ChipFields.h"
#include "DriverFixture.h"

namespace {

// Bits of a shadow register.
void SetBits(TestDriver& d, int reg, unsigned mask, unsigned value) {
  d.m_reg[reg] = uint8_t((d.m_reg[reg] & ~mask) | (value & mask));
}

TEST(Asic, NewObjectStartsAtHomeWithNothingSet) {
  TestDriver d;
  EXPECT_EQ(d.Position(), 0);
  for (int a : d.m_nShadingAddr) EXPECT_EQ(a, 0);
  for (unsigned short w : d.m_wScanTable) EXPECT_EQ(w, 0);
  for (unsigned short w : d.m_wFastTable) EXPECT_EQ(w, 0);
  for (unsigned char b : d.m_UserData) EXPECT_EQ(b, 0);
  EXPECT_EQ(d.m_wBufferBlocks, 0);
  d.Position(1234);
  EXPECT_EQ(d.Position(), 1234);
}

TEST(Asic, MotorTableLengthAndLineCounterFollowTheReleaseNumber) {
  TestDriver d;
  d.Bcd(0x2FF);
  EXPECT_EQ(d.MaxStep(), 256);
  EXPECT_EQ(d.MaxLineCount(), 0x3FFFF);
  d.Bcd(0x300);
  EXPECT_EQ(d.MaxStep(), 512);
  EXPECT_EQ(d.MaxLineCount(), 0xFFFFF);
  d.Bcd(0x602);
  EXPECT_EQ(d.MaxStep(), 512);
}

TEST(Asic, MinTGScalesBySensorSpeedAndTGTIME) {
  TestDriver d;
  d.Bcd(0x400);
  SetBits(d, 0x05, 0xC0, 1 << 6);  // DPIHW 1
  SetBits(d, 0x1C, 0x07, 1);       // TGTIME 1
  d.Setting(CRegistry::kProp_SensorSpeed, {3});
  EXPECT_EQ(d.MinTG(), 1834);  // (11008 / 3) >> 1
  // A model without the setting: speed 1, the longest minimum.
  for (int speed : {0, -2}) {
    d.Setting(CRegistry::kProp_SensorSpeed, {speed});
    EXPECT_EQ(d.MinTG(), 5504) << speed;
  }
  // The GL646 keeps TGTIME in register 0x6C bits 7-6.
  d.Bcd(0x101);
  d.Setting(CRegistry::kProp_SensorSpeed, {1});
  SetBits(d, 0x6C, 0xC0, 2 << 6);
  EXPECT_EQ(d.MinTG(), 11008 >> 2);
}

class AsicDevice : public DriverTest {};

TEST_F(AsicDevice, FieldsFrom0x200AreMissingBelowItAndWrittenThroughTheGL841Above) {
  OpenAt(0x1FF);
  FillShadows();
  const auto before = Regs();
  EXPECT_TRUE(drv._GPIO1(1, true));
  EXPECT_TRUE(scanner->Requests().empty());
  EXPECT_EQ(Regs(), before);
  EXPECT_EQ(drv._GPIO16(true), 0);
  EXPECT_TRUE(scanner->Requests().empty());

  OpenAt(0x200);
  scanner->SetRegister(0x6D, 0);
  drv.m_reg[0x6D] = 0;
  EXPECT_TRUE(drv._GPIO1(1, true));
  EXPECT_EQ(scanner->Register(0x6D), 0x01);
  // A write the device refuses: the result says so; the shadow keeps the value.
  scanner->FailNextRequests(100);
  EXPECT_FALSE(drv._GPIO1(0, true));
  EXPECT_EQ(drv.m_reg[0x6D], 0x00);
  EXPECT_EQ(scanner->Register(0x6D), 0x01);
}

TEST_F(AsicDevice, BetweenTwoAndThreeHundredBothLayoutsServeOneDevice) {
  OpenAt(0x250);
  scanner->SetRegister(0x6C, 0);
  // TGTIME through the GL646 (0x6C bits 7-6), GPIO16 through the GL841 (0x6C bit 7).
  EXPECT_TRUE(drv._TGTIME(2, true));
  EXPECT_EQ(scanner->Register(0x6C), 0x80);
  EXPECT_EQ(drv._GPIO16(true), 1);
  EXPECT_EQ(drv._TGTIME(false), 2);
  // STEPSEL in the GL646's register 0x02, not the GL841's 0x67.
  scanner->SetRegister(0x67, 0);
  EXPECT_TRUE(drv._STEPSEL(3, true));
  EXPECT_EQ(scanner->Register(0x02) & 0x03, 0x03);
  EXPECT_EQ(scanner->Register(0x67), 0);
  EXPECT_EQ(scanner->Field("STEPSEL"), 3u);  // the device is a GL646
}

TEST_F(AsicDevice, ReplacedReleaseNumberMovesTheNextAccess) {
  OpenAt(0x2FF);
  std::memset(drv.m_reg, 0, MAXREGS);
  EXPECT_TRUE(drv._STEPSEL(2, true));
  EXPECT_EQ(scanner->Register(0x02), 0x02);
  drv.Bcd(0x300);  // as a settings level's BcdDevice would
  EXPECT_TRUE(drv._STEPSEL(2, true));
  EXPECT_EQ(scanner->Register(0x67), 0x80);
  EXPECT_EQ(drv._STEPSEL(false), 2);
  EXPECT_TRUE(drv._TGTIME(5, true));
  EXPECT_EQ(scanner->Register(0x1C) & 0x07, 5);
}

TEST_F(AsicDevice, CompensationBitIsMissingBetweenTwoAndFourHundred) {
  for (uint16_t bcd : {0x1FF, 0x200, 0x3FF, 0x400, 0x602}) {
    SCOPED_TRACE(bcd);
    OpenAt(bcd);
    scanner->SetRegister(0x01, 0x08);
    drv.m_reg[0x01] = 0;
    scanner->ClearLog();
    const bool served = bcd < 0x200 || bcd >= 0x400;
    EXPECT_EQ(drv._COMPENB(true), served ? 1 : 0);
    EXPECT_EQ(RegistersRead(), served ? std::vector<int>{0x01} : std::vector<int>{});
  }
}

TEST_F(AsicDevice, FieldsOfOneRangeTouchNothingOutsideIt) {
  // NEC8884 and SEL3INV exist from 0x500 to 0x5FF only.
  OpenAt(0x500, vscan::FrontEndKind::WM8199);
  std::memset(drv.m_reg, 0, MAXREGS);
  EXPECT_TRUE(drv._NEC8884(1, true));
  EXPECT_TRUE(drv._SEL3INV(1, true));
  EXPECT_EQ(scanner->Register(0x9F), 0x02);
  EXPECT_EQ(scanner->Register(0x9E), 0x40);
  OpenAt(0x600);
  FillShadows();
  const auto before = Regs();
  EXPECT_TRUE(drv._NEC8884(1, true));
  EXPECT_TRUE(drv._SEL3INV(0, false));
  // The lamp PWM ends at 0x3FF, FASTMOD at 0x2FF.
  EXPECT_TRUE(drv._LAMPPWM(0x123456, true));
  EXPECT_EQ(drv._FASTMOD(true), 0);
  EXPECT_EQ(Regs(), before);
  EXPECT_TRUE(Queued(false).empty());
  EXPECT_TRUE(scanner->Requests().empty());
}

TEST_F(AsicDevice, LampPwmAndFastModeKeepTheirOlderPlaces) {
  OpenAt(0x101);
  std::memset(drv.m_reg, 0, MAXREGS);
  EXPECT_TRUE(drv._LAMPPWM(0x123456, true));  // 24 bits in 0x28-0x2A
  EXPECT_EQ(scanner->Register(0x28), 0x12);
  EXPECT_EQ(scanner->Register(0x2A), 0x56);
  scanner->SetRegister(0x01, 0x10);
  EXPECT_EQ(drv._FASTMOD(true), 1);
  OpenAt(0x300);
  std::memset(drv.m_reg, 0, MAXREGS);
  EXPECT_TRUE(drv._LAMPPWM(0x123456, true));  // one byte in 0x29
  EXPECT_EQ(scanner->Register(0x29), 0x56);
  EXPECT_EQ(scanner->Register(0x28), 0x00);
  scanner->SetRegister(0x01, 0x10);
  scanner->ClearLog();
  EXPECT_EQ(drv._FASTMOD(true), 0);
  EXPECT_TRUE(scanner->Requests().empty());
}

TEST_F(AsicDevice, MotorTableBitFailsFromSixHundred) {
  OpenAt(0x3FF);
  EXPECT_TRUE(drv._MTRTBL(1, true));
  EXPECT_TRUE(scanner->Requests().empty());
  OpenAt(0x450);
  std::memset(drv.m_reg, 0, MAXREGS);
  EXPECT_TRUE(drv._MTRTBL(1, true));
  EXPECT_EQ(scanner->Register(0x5B), 0x40);
  EXPECT_EQ(scanner->Field("MTRTBL"), 1u);
  for (uint16_t bcd : {0x600, 0x650}) {
    OpenAt(bcd);
    FillShadows();
    const auto before = Regs();
    EXPECT_FALSE(drv._MTRTBL(1, true));
    EXPECT_FALSE(drv._MTRTBL(0, false));
    EXPECT_EQ(Regs(), before);
    EXPECT_TRUE(Queued(false).empty());
    EXPECT_TRUE(scanner->Requests().empty());
    // The GL846's own fields of that range are served.
    EXPECT_TRUE(drv._SPI_MOT(1, true));
    EXPECT_EQ(scanner->Field("SPI_MOT"), 1u);
    EXPECT_EQ(drv._BASESEL(true), 0);
    EXPECT_EQ(drv._GPO11(true), 0);
    EXPECT_EQ(drv._GPO12(true), 0);
  }
}

TEST_F(AsicDevice, GammaBitsUseTheGL843LayoutOnTheGL846) {
  OpenAt(0x600);
  std::memset(drv.m_reg, 0, MAXREGS);
  // Register 0x08 through the GL843's fields, which the GL846 has none of.
  EXPECT_TRUE(drv._DECFLAG(1, false));
  EXPECT_TRUE(drv._GMMFFG(1, false));
  EXPECT_TRUE(drv._GMMZB(1, false));
  EXPECT_TRUE(drv.WriteAllReg());
  EXPECT_EQ(scanner->Register(0x08), 0x40 | 0x10 | 0x01);
  // The per-channel gamma fields through the GL846's own.
  EXPECT_TRUE(drv._RGMM_Z(0x1234, true));
  EXPECT_EQ(scanner->Field("RGMM_Z"), 0x1234u);
  EXPECT_TRUE(drv._GGMM_N(1, true));
  EXPECT_EQ(scanner->Field("GGMM_N"), 1u);
  // Below 0x200 the gamma bits are missing.
  OpenAt(0x1FF);
  FillShadows();
  EXPECT_TRUE(drv._DECFLAG(1, true));
  EXPECT_TRUE(drv._RGMM_Z(0x1234, true));
  EXPECT_TRUE(scanner->Requests().empty());
}

TEST_F(AsicDevice, OutputsAndLedsKeepTheGL841LayoutFromThreeHundred) {
  for (uint16_t bcd : {0x300, 0x450, 0x602}) {
    SCOPED_TRACE(bcd);
    OpenAt(bcd);
    std::memset(drv.m_reg, 0, MAXREGS);
    EXPECT_TRUE(drv._GPO17(1, true));  // GL841: register 0x6B bit 0
    EXPECT_TRUE(drv._GPO18(1, true));  // bit 1
    EXPECT_EQ(scanner->Register(0x6B), 0x03);
    EXPECT_EQ(drv._GPO17(true), 1);
    EXPECT_TRUE(drv._GPOLED13(1, true));  // GL841: register 0x7E bit 0
    EXPECT_TRUE(drv._GPOLED18(1, true));  // bit 5
    EXPECT_EQ(scanner->Register(0x7E), 0x21);
    // GPOLED15: the GL841's bit 2 below 0x400, the GL843's bit 0 from there.
    std::memset(drv.m_reg, 0, MAXREGS);
    EXPECT_TRUE(drv._GPOLED15(1, true));
    EXPECT_EQ(scanner->Register(0x7E), bcd < 0x400 ? 0x04 : 0x01);
    // M16DRAM: register 0x01 bit 3 of the shadow, read through the GL841.
    drv.m_reg[0x01] = 0x08;
    EXPECT_EQ(drv._M16DRAM(false), 1);
    drv.m_reg[0x01] = 0xF7;
    EXPECT_EQ(drv._M16DRAM(false), 0);
  }
  OpenAt(0x2FF);
  FillShadows();
  EXPECT_TRUE(drv._GPO17(1, true));
  EXPECT_EQ(drv._M16DRAM(true), 0);
  EXPECT_TRUE(scanner->Requests().empty());
}

// Controller-memory addresses of the chip in use, from the shadow.
TEST(AsicAddresses, FollowTheChipInUse) {
  TestDriver d;
  std::memset(d.m_reg, 0, MAXREGS);
  d.Bcd(0x101);  // GL646, DPIHW 0, gamma layout 0
  EXPECT_EQ(d._MotorAddr(0), 0x0800u);
  EXPECT_EQ(d._MotorAddr(1), 0x0810u);
  EXPECT_EQ(d._UserAddr(0), 0x0820u);
  EXPECT_EQ(d._GammaAddr(0), 0x0900u);
  EXPECT_EQ(d._GammaAddr(2), 0x0B00u);
  EXPECT_EQ(d._ImageAddr(), 0x0C00u);
  EXPECT_EQ(d._ShadingAddr(1), 0x02A0u);
  d.m_reg[0x05] = 0x10;  // gamma layout 1: tables 0x400 apart, image after them
  EXPECT_EQ(d._GammaAddr(1), 0x0D00u);
  EXPECT_EQ(d._ImageAddr(), 0x1500u);

  d.Bcd(0x300);  // GL841, DPIHW 0
  d.m_reg[0x05] = 0;
  EXPECT_EQ(d._MotorAddr(1), 0x0820u);
  EXPECT_EQ(d._UserAddr(0), 0x08A0u);
  EXPECT_EQ(d._ImageAddr(), 0x0900u);
  EXPECT_EQ(d._GammaAddr(0), 0u);
  EXPECT_EQ(d._ShadingAddr(2), 0x0540u);

  d.Bcd(0x400);  // GL843: DRAMSEL 3, DPIHW 1
  d.m_reg[0x0B] = 0x03;
  d.m_reg[0x05] = 0x40;
  EXPECT_EQ(d._UserAddr(0), 0x7FF80u);
  EXPECT_EQ(d._ImageAddr(), 0x1080u);
  EXPECT_EQ(d._MotorAddr(1), 0u);
  EXPECT_EQ(d._GammaAddr(0), 0u);
  EXPECT_EQ(d._ShadingAddr(0), 0u);

  d.Bcd(0x602);  // GL846: bus addresses
  d.m_reg[0x0B] = 0;
  d.m_reg[0x05] = 0;
  EXPECT_EQ(d._MotorAddr(2), 0x10008000u);
  EXPECT_EQ(d._UserAddr(0), 0xFFC0u);
  EXPECT_EQ(d._GammaAddr(0), 0x1000000u);
  EXPECT_EQ(d._GammaAddr(1), 0x1000200u);
  EXPECT_EQ(d._GammaAddr(2), 0x1000400u);
  EXPECT_EQ(d._GammaAddr(3), 0x1000000u);
  EXPECT_EQ(d._ShadingAddr(0), 0u);
}

// A scan's registers as the set-up leaves them, programmed through the
// dispatchers and sent as one batch.
struct Scan {
  const char* what;
  int strpixel, endpixel, dpiset, dpihw;
  int lineart, bitset, filter;
  int pixels, bits, bytes;
  bool color, gray;
};

class AsicGeometry : public DriverTest, public testing::WithParamInterface<uint16_t> {};

TEST_P(AsicGeometry, LinesFollowTheProgrammedScan) {
  const Scan scans[] = {
      {"16-bit colour", 100, 5200, 300, 0, 0, 1, 0, 2550, 48, 15300, true, false},
      {"8-bit colour", 100, 5200, 300, 0, 0, 0, 0, 2550, 24, 7650, true, false},
      {"8-bit gray", 100, 5200, 300, 0, 0, 0, 2, 2550, 8, 2550, false, true},
      {"16-bit gray", 100, 5200, 300, 0, 0, 1, 1, 2550, 16, 5100, false, true},
      {"line art", 100, 5200, 300, 0, 1, 0, 2, 2550, 1, 319, false, false},
      {"line art with BITSET", 100, 5200, 300, 0, 1, 1, 3, 2550, 1, 319, false, false},
      {"colour line art", 100, 5200, 300, 0, 1, 0, 0, 2550, 3, 957, true, false},
      {"empty window", 300, 300, 600, 0, 0, 0, 0, 0, 24, 0, true, false},
      {"2400 dpi sensor at 1200 dpi", 0, 20400, 1200, 2, 0, 0, 0, 10200, 24, 30600, true, false},
      {"4800 dpi sensor at 75 dpi", 96, 40896, 75, 3, 0, 0, 2, 637, 8, 637, false, true},
      {"window ending before its start", 5200, 100, 300, 0, 0, 0, 2, -2550, 8, -2549, false, true},
      {"widest registers", 0, 0xFFFF, 0xFFFF, 0, 0, 0, 2, 7158060, 8, 7158060, false, true},
  };
  OpenAt(GetParam());
  for (const Scan& s : scans) {
    SCOPED_TRACE(s.what);
    std::memset(drv.m_reg, 0, MAXREGS);
    drv.ClearAllLink(false);
    drv.m_reg[0x05] = uint8_t(s.dpihw << 6);  // DPIHW comes with the model's registers
    EXPECT_TRUE(drv._STRPIXEL(s.strpixel, false));
    EXPECT_TRUE(drv._ENDPIXEL(s.endpixel, false));
    EXPECT_TRUE(drv._DPISET(s.dpiset, false));
    EXPECT_TRUE(drv._LINEART(s.lineart, false));
    EXPECT_TRUE(drv._BITSET(s.bitset, false));
    EXPECT_TRUE(drv._FILTER(s.filter, false));
    EXPECT_TRUE(drv.WriteAllReg());
    EXPECT_EQ(scanner->Field("DPISET"), uint32_t(s.dpiset));
    EXPECT_EQ(scanner->Field("FILTER"), uint32_t(s.filter));
    scanner->ClearLog();
    EXPECT_EQ(drv.LinePixels(), s.pixels);
    EXPECT_EQ(drv.PixelBits(), s.bits);
    EXPECT_EQ(drv.LineBytes(), s.bytes);
    EXPECT_EQ(drv.IsColor(), s.color);
    EXPECT_EQ(drv.IsGray(), s.gray);
    EXPECT_EQ(drv.IsBW(), s.lineart == 1);
    EXPECT_EQ(drv.Is16Bits(), s.bitset == 1);
    EXPECT_EQ(drv.AsicDpi(), 600 << s.dpihw);
    EXPECT_TRUE(scanner->Requests().empty()) << "the queries read the shadow only";
  }
}

INSTANTIATE_TEST_SUITE_P(OldestAndNewest, AsicGeometry, testing::Values(uint16_t(0x101), uint16_t(0x602)));

TEST(AsicSensor, SensorResolutionIsTheSettingWhenPositive) {
  TestDriver d;
  d.Bcd(0x602);
  d.m_reg[0x05] = 2 << 6;
  EXPECT_EQ(d.AsicDpi(), 2400);
  d.Setting(CRegistry::kProp_HwDpi, {1200});
  EXPECT_EQ(d.SensorDpi(), 1200);
  for (int hw : {0, -600}) {
    d.Setting(CRegistry::kProp_HwDpi, {hw});
    EXPECT_EQ(d.SensorDpi(), 2400) << hw;
  }
}

TEST(AsicSensor, LineRateColourByChipSensorAndScanMode) {
  struct Case {
    uint16_t bcd;
    bool cis;
    int scanmod;  // register 0x06 bits 7-5
    int fastmod;  // register 0x01 bit 4 (GL646)
    bool lineRate;
  };
  const Case cases[] = {
      {0x2FF, true, 0, 0, true},   {0x2FF, false, 0, 1, true},  {0x2FF, false, 4, 0, false},
      {0x300, false, 4, 0, true},  {0x300, false, 0, 1, false}, {0x3FF, true, 0, 0, true},
      {0x3FF, false, 3, 0, false}, {0x400, true, 4, 0, false},  {0x602, true, 4, 1, false},
  };
  TestDriver d;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.bcd << " cis " << c.cis << " scanmod " << c.scanmod);
    d.Bcd(c.bcd);
    std::memset(d.m_reg, 0, MAXREGS);
    d.m_reg[0x01] = uint8_t((c.cis ? 0x80 : 0) | (c.fastmod << 4));
    d.m_reg[0x06] = uint8_t(c.scanmod << 5);
    EXPECT_EQ(d.IsCis(), c.cis);
    EXPECT_EQ(d.IsLineRate(), c.lineRate);
    EXPECT_EQ(d.IsPixelRate(), !c.lineRate);
  }
}

}  // namespace
