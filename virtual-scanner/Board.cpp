// The board around the controller: general-purpose output lines with their
// LEDs and the seven-segment display, the board's switches, the clocks the
// bridge gives the controller, the power input; and what a register write
// sets going in the other blocks.
#include <cstdio>

#include "ChipFields.h"
#include "Device.h"

namespace vscan {

uint32_t Device::Written(const char* field) const {
  const FieldPlace* f = FindDeviceField(config.chip, config.bcdDevice, field);
  if (!f) return 0;
  return DecodeField(*f, [this](uint8_t r) { return controller.Raw(r); });
}

bool Device::Has(const char* field) const { return Place(field) != nullptr; }

const FieldPlace* Device::Place(const std::string& field) const {
  return FindDeviceField(config.chip, config.bcdDevice, field);
}

namespace {
// Segments a to g (bits 0 to 6) of the glyphs a seven-segment decoder knows.
struct Glyph {
  uint8_t segments;
  char shows;
};
constexpr Glyph kGlyphs[] = {
    {0x3F, '0'}, {0x06, '1'}, {0x5B, '2'}, {0x4F, '3'}, {0x66, '4'}, {0x6D, '5'}, {0x7D, '6'}, {0x07, '7'}, {0x7F, '8'},
    {0x6F, '9'}, {0x77, 'A'}, {0x7C, 'b'}, {0x39, 'C'}, {0x5E, 'd'}, {0x79, 'E'}, {0x71, 'F'}, {0x76, 'H'}, {0x00, ' '},
};

std::string Name(const char* stem, int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%d", stem, n);
  return buf;
}

// System clock codes of bridge register 16 and their MHz, by protocol.
struct Code {
  uint8_t code;
  int mhz;
};
constexpr Code kClock300[] = {{0x84, 12}, {0x94, 24}, {0xA4, 30}, {0xD4, 40}, {0xB4, 48}, {0xC4, 60}};
constexpr Code kClock600[] = {{0x0A, 24}, {0x0B, 30}, {0x0C, 40}, {0x0D, 48}, {0x0E, 60}};
constexpr int kPowerOnMHz = 30;

template <size_t N>
int Decode(const Code (&table)[N], uint8_t code, int otherwise) {
  for (const Code& c : table)
    if (c.code == code) return c.mhz;
  return otherwise;
}
}  // namespace

// Line n: GPIOn (or GPOn) is its level, GPOEn its output enable (a line
// without one always drives), GPOLEDn its hardware blinking.
bool Board::Line(int n, bool* enabled, bool* level, bool* blinking) const {
  std::string levelName = Name("GPIO", n);
  if (!device_.Place(levelName)) levelName = Name("GPO", n);
  if (!device_.Place(levelName)) return false;
  const std::string enable = Name("GPOE", n), blink = Name("GPOLED", n);
  *level = device_.Written(levelName.c_str()) != 0;
  *enabled = !device_.Place(enable) || device_.Written(enable.c_str()) != 0;
  *blinking = device_.Place(blink) && device_.Written(blink.c_str()) != 0;
  return true;
}

LedState Board::LedOf(int line) const {
  bool enabled = false, level = false, blinking = false;
  if (!Line(line, &enabled, &level, &blinking) || !enabled) return LedState::Off;
  if (blinking) return LedState::Blinking;
  return level ? LedState::On : LedState::Off;
}

uint8_t Board::Segments() const {
  uint8_t bits = 0;
  const std::vector<int>& lines = device_.config.sevenSegmentLines;
  for (size_t s = 0; s < lines.size() && s < 7; ++s)
    if (LedOf(lines[s]) != LedState::Off) bits = uint8_t(bits | 1u << s);
  return bits;
}

bool Board::SwitchOn(const BoardSwitch& s) const {
  if (s.reg == 0) return false;
  return (device_.controller.Raw(s.reg) & s.mask) == (s.value & s.mask);
}

// A board without the switch has the supply or clock always on.
bool Board::Powered(const BoardSwitch& s) const { return s.reg == 0 || SwitchOn(s); }

bool Board::MotorSupplyCut(uint8_t r, uint8_t old, uint8_t value) const {
  const BoardSwitch& s = device_.config.motorPowerSwitch;
  const auto on = [&](uint8_t raw) { return (raw & s.mask) == (s.value & s.mask); };
  return s.reg != 0 && r == s.reg && on(old) && !on(value);
}

int Board::SystemClockMHz() const {
  const uint16_t bcd = device_.config.bcdDevice;
  const uint8_t code = device_.bridge.Register(16);
  if (bcd < 0x300) return kPowerOnMHz;  // the bridge has no clock select
  if (bcd < 0x600) return Decode(kClock300, code, kPowerOnMHz);
  return Decode(kClock600, code, kPowerOnMHz);
}

int Board::AhbClockMHz() const {
  if (device_.config.bcdDevice < 0x600) return 0;
  return Decode(kClock600, device_.bridge.Register(19), 0);
}

BoardView Board::View() const {
  const ModelConfig& c = device_.config;
  BoardView v;
  v.afeClockOn = Powered(c.afeClockSwitch);
  v.sensorPowerOn = Powered(c.sensorPowerSwitch);
  v.motorPowerOn = Powered(c.motorPowerSwitch);
  v.homeSensorToFeeder = device_.sensors.FeederToHomeInput();
  const uint8_t select = c.motorSelect.reg ? device_.controller.Raw(c.motorSelect.reg) : 0;
  v.flatbedMotorSelected = c.hasFlatbed && (c.motorSelect.reg == 0 || !(select & c.motorSelect.flatbed));
  v.feederMotorSelected = c.hasFeeder && (c.motorSelect.reg == 0 ? !c.hasFlatbed : !(select & c.motorSelect.feeder));
  v.systemClockMHz = SystemClockMHz();
  v.ahbClockMHz = AhbClockMHz();
  v.busPowered = busPowered;
  return v;
}

// ---- what a register write sets going ----

void Device::RegisterWritten(uint8_t r, uint8_t old, uint8_t value) {
  auto is = [&](const char* name) {
    const FieldPlace* f = Place(name);
    return f && r == f->reg + f->count - 1;  // a wide field acts when its last byte arrives
  };
  auto bitOf = [&](const char* name) {
    const FieldPlace* f = Place(name);
    return f && f->count == 1 && f->reg == r ? f->mask : uint8_t(0);
  };
  if (bitOf("LAMPPWR") || bitOf("XPASEL")) lamps.Update();
  if (const uint8_t m = bitOf("MTRPWR"); m && ((old ^ value) & m)) mechanics.PowerChanged();
  if (board.MotorSupplyCut(r, old, value)) {
    scan.MotorStopped();
    mechanics.SupplyCut();
  }
  if (is("MOVE") && value != 0) mechanics.Move();
  if (const uint8_t m = bitOf("CLRDOCJM"); m && (value & m)) sensors.jamLatch = sensors.jammed;
  if (const uint8_t m = bitOf("EPROMSEL"); m && (old & m) && !(value & m)) eeprom.Deselected();
  if (r == 0x8B && eeprom.Present()) eeprom.Command(value);
  if (bitOf("SPI_MOT")) mechanics.PhaseSelect(old, value);
}

// ---- control and observation ----

void VirtualScanner::SetBusPowered(bool bus) {
  std::lock_guard g(lock_);
  device_->board.busPowered = bus;
}

BoardView VirtualScanner::Board() const {
  std::lock_guard g(lock_);
  return device_->board.View();
}

std::vector<LedView> VirtualScanner::Leds() const {
  std::lock_guard g(lock_);
  std::vector<LedView> out;
  for (const NamedLed& l : device_->config.leds) out.push_back({l.name, l.line, device_->board.LedOf(l.line)});
  return out;
}

LedState VirtualScanner::Led(const std::string& name) const {
  for (const LedView& l : Leds())
    if (l.name == name) return l.state;
  return LedState::Off;
}

uint8_t VirtualScanner::SevenSegments() const {
  std::lock_guard g(lock_);
  return device_->board.Segments();
}

char VirtualScanner::SevenSegmentDigit() const {
  const uint8_t s = SevenSegments();
  for (const Glyph& glyph : kGlyphs)
    if (glyph.segments == s) return glyph.shows;
  return '?';
}

}  // namespace vscan
