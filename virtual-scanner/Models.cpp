// The built-in models.
#include "Device.h"

namespace vscan {

namespace {
std::vector<ModelConfig> BuiltIn() {
  std::vector<ModelConfig> m;
  auto add = [&](const char* name, uint16_t bcd, bool hs, Chip chip, FrontEndKind afe, const char* product,
                 int motorSteps, SensorKind sensor, int sensorDpi, int sensorPixels) {
    ModelConfig c;
    c.name = name;
    c.bcdDevice = bcd;
    c.highSpeed = hs;
    c.chip = chip;
    c.frontEnd = afe;
    c.productName = product;
    c.motorFullStepsPerInch = motorSteps;
    c.sensor = sensor;
    c.sensorDpi = sensorDpi;
    c.sensorPixels = sensorPixels;
    m.push_back(c);
  };
  using S = SensorKind;
  // The product: a book scanner on the GL846 family with the serial-flash
  // controller, front-panel buttons, LEDs and a seven-segment display; a
  // 1200 dpi contact sensor 8.5 inches wide.
  add("default", 0x602, true, Chip::GL846, FrontEndKind::WM8199, "Lumafolio 9100", 1200, S::CIS, 1200, 10200);
  // Below release 0x300 a front end that register 0x04 does not name as the
  // AD9826 family is an ES8140; the early GL841 releases (0x200-0x2FF) keep
  // the GL646's register layout, FSHDEC aside.
  add("gl646", 0x101, false, Chip::GL646, FrontEndKind::ES8140, "Virtual GL646 scanner", 600, S::CCD, 600, 5100);
  add("gl841", 0x302, true, Chip::GL841, FrontEndKind::WM8199, "Virtual GL841 scanner", 1200, S::CIS, 1200, 10200);
  add("gl841-early", 0x200, true, Chip::GL646, FrontEndKind::ES8140, "Virtual early GL841 scanner", 600, S::CIS, 600,
      5100);
  add("gl843", 0x400, true, Chip::GL843, FrontEndKind::AD9826, "Virtual GL843 scanner", 2400, S::CCD, 2400, 20400);
  add("gl843ex", 0x500, true, Chip::GL843Ex, FrontEndKind::WM8199, "Virtual GL843 extended scanner", 1200, S::CCD,
      1200, 10200);
  add("gl846", 0x600, true, Chip::GL846, FrontEndKind::HT82V36, "Virtual GL846 scanner", 1200, S::CIS, 1200, 10200);
  // Its panel: delete the last page, colour, gray and text scan, and the
  // display counter's up and down.
  m.front().buttons = {{"Delete", 0x01, 0x01}, {"Color", 0x02, 0x02}, {"Gray", 0x03, 0},
                       {"Text", 0x04, 0},      {"Up", 0x05, 0},       {"Down", 0x06, 0}};
  // Its board: the display's segments a to g on lines 17 to 23, the green,
  // red and ready LEDs on lines 24 to 26; front-end clock, sensor power, motor
  // select and flatbed motor power on general-purpose outputs.
  ModelConfig& product = m.front();
  product.sevenSegmentLines = {17, 18, 19, 20, 21, 22, 23};
  product.leds = {{"green", 24}, {"red", 25}, {"ready", 26}};
  product.afeClockSwitch = {0x6C, 0x40, 0x40};
  product.sensorPowerSwitch = {0x6D, 0x10, 0x10};
  product.motorSelect = {0x6C, 0x02, 0x04};
  product.motorPowerSwitch = {0x6D, 0x08, 0x08};
  // Its CIS reads two photosites per pixel period; its carriage reaches the
  // end of the glass's document area.
  product.sensorSpeed = 2;
  product.carriageTravelMils = 12500;
  // The exposure at which each sensor reads the white strip at its white
  // counts: the contact sensors' LEDs 2.7 ms (the product's brighter ones
  // 1.35 ms, the early 600 dpi one 4.32 ms), the CCDs by their length and
  // lamp: 4.32 ms at 600 dpi, 3.24 ms at 1200 dpi, 6.21 ms at 2400 dpi.
  const std::pair<const char*, int> exposures[] = {{"gl646", 4320}, {"gl841", 2700},   {"gl841-early", 4320},
                                                   {"gl843", 6210}, {"gl843ex", 3240}, {"gl846", 2700}};
  for (auto& c : m)
    for (const auto& [name, micros] : exposures)
      if (c.name == name) c.whiteExposureMicros = micros;
  // Every other model has two buttons on the GPIO port and in the interrupt byte.
  for (auto& c : m)
    if (c.buttons.empty()) c.buttons = {{"Button 1", 0x01, 0x01}, {"Button 2", 0x02, 0x02}};
  // The film scanners' transparency lamp; the CCD line: wider optical black
  // and dummy periods, colour rows 1/75 in apart, the 2400 dpi sensor staggered.
  for (auto& c : m) {
    c.hasTransparencyLamp = c.sensor == S::CCD;
    // A contact sensor's LEDs light at full brightness at once.
    if (c.sensor == S::CIS) c.lampWarmUpMs = 0;
    c.pulsedLamp = c.sensor == S::CCD;
    if (c.sensor == S::CCD) {
      c.opticalBlackPeriods = 48;
      c.dummyPeriods = 16;
      c.lineDistance = c.sensorDpi / 75;
      c.staggerLines = c.sensorDpi == 2400 ? 4 : 0;
    }
  }
  // The GL843 family's transparency adapter pulls general-purpose line 12
  // (0x6C bit 3) low while it is plugged in.
  for (auto& c : m)
    if (c.chip == Chip::GL843 || c.chip == Chip::GL843Ex) c.adapterInput = {0x6C, 0x08, 0x00};
  // The GL846 model has a feeder beside its flatbed: its home-sensor input
  // switches to the feeder's document sensor, its motor select picks the
  // feeder's motor, its cover switch is on line 16 as well.
  for (auto& c : m)
    if (c.name == "gl846") {
      c.hasFeeder = true;
      c.feederFullStepsPerInch = 1200;
      c.homeSwitch = {0xA6, 0x10, 0x10};
      c.motorSelect = {0xA6, 0x02, 0x04};
      c.coverOnGpio16 = true;
      c.twoSidedFeeder = true;
      c.sideSwitch = {0x6D, 0x0C, 0x04};
    }
  return m;
}
}  // namespace

std::vector<std::string> ModelNames() {
  std::vector<std::string> names;
  for (auto& c : BuiltIn()) names.push_back(c.name);
  return names;
}

bool FindModel(const std::string& name, ModelConfig* out) {
  const std::string want = name.empty() ? "default" : name;
  for (auto& c : BuiltIn()) {
    if (c.name == want) {
      if (out) *out = c;
      return true;
    }
  }
  return false;
}

ModelConfig Model(const std::string& name) {
  ModelConfig c;
  if (!FindModel(name, &c)) FindModel("default", &c);
  return c;
}

}  // namespace vscan
