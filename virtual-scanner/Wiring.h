// The board around the controller, as the virtual scanner's models describe it,
// and what tests can read of the board, the lamps, the mechanics and the
// tables the driver loaded.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vscan {

// A wire of the board on a controller register: the register, its bits, and
// the value of those bits in the wire's first position (the flatbed for the
// home-sensor switch, "on" for a power or clock switch, "bus powered" for the
// power input). Register 0: the board has no such wire.
struct BoardSwitch {
  uint8_t reg = 0;
  uint8_t mask = 0;
  uint8_t value = 0;
};

// The two motor-select outputs: a cleared bit selects its motor.
struct MotorSelect {
  uint8_t reg = 0;
  uint8_t flatbed = 0;
  uint8_t feeder = 0;
};

// An LED on a general-purpose output line (1 to 27), lit by a high level.
struct NamedLed {
  std::string name;
  int line = 0;
};

enum class LedState { Off, On, Blinking };

struct LedView {
  std::string name;
  int line = 0;
  LedState state = LedState::Off;
};

// The board's switches as the controller drives them, and its clocks.
struct BoardView {
  bool afeClockOn = false;          // front-end clock switch in its first position
  bool sensorPowerOn = false;       // sensor power switch
  bool motorPowerOn = false;        // flatbed motor power selector
  bool homeSensorToFeeder = false;  // the home-sensor input shows the document sensor
  bool flatbedMotorSelected = false;
  bool feederMotorSelected = false;
  int systemClockMHz = 30;  // bridge register 16
  int ahbClockMHz = 0;      // bridge register 19 (0 when not set)
  bool busPowered = false;
};

struct LampView {
  bool on = false;
  uint64_t onSinceMicros = 0;  // shared clock
  double brightness = 0;       // of the warm lamp: rises from 0.6 to 1 over the warm-up
  bool warm = false;
};

// Why the last motor run ended or did not start.
enum class RunEnd { None, Running, Completed, HomeSensor, PowerOff, NoMotorPower, NoClock, Reset };

// The carriage, in microsteps of 1/128 full step from the home position
// (negative: behind it), and the last motor run.
struct CarriageView {
  int64_t microsteps = 0;
  bool moving = false;
  bool atHome = false;
  RunEnd lastRun = RunEnd::None;
  uint64_t runStartMicros = 0;
  uint64_t runEndMicros = 0;  // when the last run ended, or will end
  uint64_t runSteps = 0;      // steps the last run takes (or took)
  int runDirection = 0;       // +1 forward, -1 towards home
};

// One sheet on its way through the feeder: its leading edge in mils (1/1000
// inch) past the pick roller.
struct SheetView {
  int lengthMils = 0;
  int64_t leadingEdgeMils = 0;
};

struct FeederView {
  int inTray = 0;
  std::vector<SheetView> inPath;
  int ejected = 0;
  bool documentCovered = false;  // the document sensor sees paper (tray or entrance)
  bool sensorCovered = false;    // the feeder sensor sees paper
  bool coverOpen = false;
  bool jammed = false;
};

// The gamma tables as the controller holds them. GL846: per channel 256
// output points (entry i at input (i + 1) x 256) and the start value
// (xGMM_Z); GL841, GL843, GL843Ex: per channel 256 thresholds, one per 8-bit
// output level, with the flags of register 0x08.
struct GammaView {
  bool enabled = false;  // GMMENB
  bool points = false;   // the GL846 form
  std::array<std::array<uint16_t, 256>, 3> table{};
  std::array<uint16_t, 3> start{};  // GL846 xGMM_Z
  std::array<bool, 3> startFlag{};  // GL846 xGMM_N
  std::array<bool, 3> finalFlag{};  // GL846 xGMM_F
  bool decreasing = false;          // DECFLAG
  std::array<bool, 3> zero{};       // GMMZR/G/B
  std::array<bool, 3> full{};       // GMMFFR/G/B
};

}  // namespace vscan
