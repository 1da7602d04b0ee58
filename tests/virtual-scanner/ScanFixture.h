// A scan programmed into the virtual scanner as a driver programs it: the
// window, depth, timing, motor and front end through the chip classes' field
// setters and whole registers, the start with SCAN and MOVE, image reads at
// the image address (from 0x600) or the memory-read port (below), on the
// step clock.
#pragma once

#include <cmath>
#include <cstring>

#include "DeviceFixture.h"

class ScanTest : public DeviceTest {
 protected:
  static constexpr int64_t kMicro = 128;  // microsteps per full step

  struct Setup {
    int x = 300;         // window start: pixel periods past the first photosite
    int periods = 200;   // window width in periods
    int dpiSet = 1200;   // the default model: DPIHW 1, AsicDpi 1200
    int lines = 6;       // delivered lines (a colour CIS line is three sensor lines)
    int filter = 2;      // 0 colour, 1-3 gray channel
    int depth = 16;      // 1, 8, 16
    bool lamp = true;
    bool motor = false;
    int stepNo = 4;      // acceleration entries
    int feedl = 0;       // steps at scan speed before the first line
    int entry = 3000;    // scan table step time in timer counts (0.4 us at 30 MHz, SCANMOD 0)
    int lperiod = 6000;  // pixel clocks: 2.4 ms per line
    int tgtime = 0;
    int exposure = -1;   // pixel clocks; -1: the model's white exposure, at most the line period
    bool home = false;
    bool shading = false;
    bool gamma = false;
    bool average = true;
    bool compressed = false;
    int bwHi = 50, bwLow = 50;
  };

  // The first photosite's period of the model.
  int FirstPeriod() const {
    const vscan::ModelConfig& c = scanner->Config();
    return c.opticalBlackPeriods + c.dummyPeriods;
  }

  // A front-end register through the controller's indirect access.
  void Afe(uint8_t a, uint16_t v) {
    WriteRegister(0x51, a);
    WriteRegister(0x3A, uint8_t(v >> 8));
    WriteRegister(0x3B, uint8_t(v));
  }
  // Gain 1 on every channel; WM8199: an offset code that shifts the signal
  // by 22 counts; the others: no shift.
  void UnitFrontEnd() {
    switch (scanner->Config().frontEnd) {
      case vscan::FrontEndKind::WM8199:
        Afe(0x01, 0x03);  // enabled
        Afe(0x2B, 75);
        Afe(0x23, 128);
        break;
      case vscan::FrontEndKind::ES8140:
        Afe(0x01, 0x03);
        Afe(0x2B, 2);
        Afe(0x23, 204);
        break;
      default:
        Afe(0x00, 0xF8);  // 4 V input range, internal reference, three channels
        Afe(0x01, 0xC0);  // in R-G-B order
        for (uint8_t a = 0x02; a <= 0x07; ++a) Afe(a, 0);
    }
  }

  void Program(const Setup& s) {
    const bool cis = scanner->Config().sensor == vscan::SensorKind::CIS;
    Supplies(true);
    WriteRegister(0x05, uint8_t(0x40 | (s.gamma ? 0x08 : 0)));  // DPIHW 1
    WriteRegister(0x01, uint8_t((cis ? 0x80 : 0) | (s.shading ? 0x20 : 0) | (s.compressed ? 0x08 : 0) | 0x02));
    Set("LINEART", s.depth == 1);
    Set("BITSET", s.depth == 16);
    Set("FILTER", s.filter);
    Set("AVEENB", s.average);
    Set("STRPIXEL", FirstPeriod() + s.x);
    Set("ENDPIXEL", FirstPeriod() + s.x + s.periods);
    Set("DPISET", s.dpiSet);
    Set("LINCNT", s.filter == 0 && cis ? 3 * s.lines : s.lines);
    // The exposure at which the sensor gives its white counts, in pixel
    // clocks of SCANMOD 0 (GL646: BASESEL 0) at the system clock.
    const int clocks = scanner->Config().chip == vscan::Chip::GL646 ? 24 : 12;
    const double whiteClocks =
        double(scanner->Config().whiteExposureMicros) * scanner->Board().systemClockMHz / clocks / (1 << s.tgtime);
    const int white = int(std::lround(whiteClocks));
    const int exposure = s.exposure >= 0 ? s.exposure : std::min(white, s.lperiod);
    lightShare = double(exposure > 0 ? std::min(exposure, s.lperiod) : s.lperiod) / whiteClocks;
    Set("EXPR", exposure);
    Set("EXPG", exposure);
    Set("EXPB", exposure);
    Set("LPERIOD", s.lperiod);
    Set("LINESEL", 0);
    Set("TGTIME", s.tgtime);
    Set("BWHI", s.bwHi);
    Set("BWLOW", s.bwLow);
    UnitFrontEnd();
    Set("LAMPPWR", s.lamp);
    Set("MTRPWR", s.motor);
    Set("MTRREV", 0);
    Set("FASTFED", 0);
    Set("AGOHOME", s.home);
    Set("NOTHOME", 0);
    Set("STEPSEL", 0);
    Set("FSTPSEL", 0);
    if (Has("STEPTIM")) Set("STEPTIM", 0);
    Set("STEPNO", s.stepNo);
    Set("FMOVNO", 4);
    Set("FEEDL", s.feedl);
    if (s.motor) {
      EXPECT_TRUE(WriteMotorTable(1, std::vector<uint16_t>(64, uint16_t(s.entry))));
      EXPECT_TRUE(WriteFastTable(std::vector<uint16_t>(64, 1000)));
    }
  }
  void Warm() { platform::AdvanceMicros(uint64_t(scanner->Config().lampWarmUpMs) * 1000); }
  void Start() {
    ASSERT_TRUE(Set("SCAN", 1));
    ASSERT_TRUE(Set("MOVE", 1));
  }

  // One image transfer of n bytes; false when it failed.
  bool ReadImage(std::vector<uint8_t>* out, size_t n) {
    out->assign(n, 0);
    unsigned int len = unsigned(n);
    if (scanner->Config().bcdDevice >= 0x600)
      return usb.SetupBulkLength(0x10000000, len, 0) && usb.BulkRead(out->data(), len);
    return usb.SetRegAddr(0x45) && usb.SetBulkMode(0, 0, len) && usb.BulkRead(out->data(), len);
  }
  // One 8-bit line of 40 periods from x 2000 on the 2400 dpi CCD, its line
  // long enough for its exposure; FILTER 0 colour, else the row it names.
  std::vector<uint8_t> ReadOneCcdLine(int filter) {
    Setup s;
    s.lperiod = 23000;
    s.filter = filter;
    s.depth = 8;
    s.x = 2000;
    s.periods = 40;
    s.lines = 1;
    Program(s);
    Warm();
    Start();
    return ReadLines(1);
  }
  // One 8-bit line of 200 periods from x under the transparency lamp.
  std::vector<uint8_t> ReadOneAdapterLine(int x, int filter) {
    Setup s;
    s.depth = 8;
    s.filter = filter;
    s.x = x;
    s.periods = 200;
    s.lines = 1;
    Program(s);
    Set("XPASEL", 1);
    Set("LAMPPWR", 1);
    Warm();
    Start();
    return ReadLines(1);
  }
  std::vector<uint8_t> ReadLines(int lines) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(ReadImage(&out, size_t(lines) * scanner->Scan().lineBytes));
    return out;
  }
  static uint16_t Sample16(const std::vector<uint8_t>& b, size_t i) { return uint16_t(b[2 * i] | b[2 * i + 1] << 8); }

  // The carriage placed at glass y (1/1200 inch: one full step of the
  // default model's motor).
  void PlaceAt(double y) {
    scanner->PlaceCarriage(int64_t(std::llround(y * kMicro * scanner->Config().motorFullStepsPerInch / 1200)));
  }

  // The converter output the device should give photosite p of channel c
  // at reflectance r under the warm lamp (no noise), as the device's own
  // figures and front-end law say.
  double Expected(int p, int c, double r) const {
    return scanner->FrontEndOutput(
        c, scanner->SensorDark(p, c) + scanner->SensorResponse(p, c) * scanner->SensorWhite(c) * r * lightShare);
  }
  // The light the last programmed exposure gives against the model's white
  // exposure.
  double lightShare = 1;
  // Photosite p's centre on the glass (x, 1/1200 inch).
  double PhotositeX(int p) const { return (p + 0.5) * 1200.0 / scanner->Config().sensorDpi; }
  // The first photosite under output pixel k of a window starting x periods
  // past the first photosite.
  int Photosite(const Setup& s, int k) const {
    const int speed = scanner->Config().sensorSpeed;
    return s.x * speed + int(double(k) * 1200 / s.dpiSet * speed);
  }
  int PhotositesPerPixel(const Setup& s) const { return std::max(1, 1200 * scanner->Config().sensorSpeed / s.dpiSet); }

  // Noise bound of one converter sample.
  static constexpr double kNoise = 0.002 * 65535 + 1;
};
