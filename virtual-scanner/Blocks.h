// The board's blocks around the controller: general-purpose lines, lamps,
// sensors, motor and carriage, feeder, EEPROM. Internal to the virtual scanner;
// each is a state record with its handlers and a power-on reset.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "VirtualScanner.h"

namespace vscan {

struct Device;

// Where the controller keeps its tables, in byte addresses of the memory the
// tables live in (Layout.cpp).
namespace layout {
inline constexpr uint32_t kGammaBase = 0x01000000;   // GL846: three 512-byte tables, 0x200 apart
inline constexpr uint32_t kPhaseTable = 0x01000A00;  // GL846: the motor phase table, 128 bytes
inline constexpr uint32_t kUserAreaBytes = 512;
// Motor table slot 1 to 5: its address, in table memory (sram) or in DRAM.
uint32_t MotorSlot(const Device& d, int slot, bool* sram);
// User record n at the address the registers choose.
uint32_t UserRecord(const Device& d, int n);
// Every user-data area the registers can choose on the chip.
std::vector<uint32_t> UserAreas(Chip chip);
}  // namespace layout

// The general-purpose lines, LEDs and display, board switches, clocks and the
// power input (Board.cpp).
class Board {
 public:
  explicit Board(Device& device) : device_(device) {}
  // Line n (1 to 28): whether the chip has it, and its enable, level and blink.
  bool Line(int n, bool* enabled, bool* level, bool* blinking) const;
  LedState LedOf(int line) const;
  uint8_t Segments() const;
  BoardView View() const;
  int SystemClockMHz() const;
  int AhbClockMHz() const;
  bool SwitchOn(const BoardSwitch& s) const;
  bool Powered(const BoardSwitch& s) const;
  // A write of register r: whether it cut the flatbed motor's supply.
  bool MotorSupplyCut(uint8_t r, uint8_t old, uint8_t value) const;
  bool busPowered = false;  // an input: kept through a power loss

 private:
  Device& device_;
};

// The reflective and the transparency lamp, powered by LAMPPWR through the
// lamp select XPASEL (Lamp.cpp).
class Lamps {
 public:
  explicit Lamps(Device& device) : device_(device) {}
  void PowerOn();
  void Update();  // register 0x03 changed
  bool SelectedOn() const;
  LampView View(int lamp) const;
  double BrightnessAt(int lamp, uint64_t at) const;  // 0 while off
  void TimerWritten(uint8_t old, uint8_t value, uint8_t dogMask);  // the LAMPDOG register changed
  void Expire(uint64_t now);  // the lamp-off timer ran out: the lamps go off

 private:
  uint64_t OffAt() const;  // when the armed timer runs out (UINT64_MAX: never)
  double Pwm() const;      // LAMPPWM's share of the light
  // How warm the lamp is at `at` (0 cold, 1 warm): it warms while it burns
  // and cools while it is off, from what it was at its last switch.
  double Warmth(size_t lamp, uint64_t at) const;
  void Switch(size_t lamp, bool on, uint64_t at);
  Device& device_;
  std::array<bool, 2> on_{};
  std::array<uint64_t, 2> since_{};    // the last switch-on
  std::array<uint64_t, 2> changed_{};  // the last switch, on or off
  std::array<double, 2> warmth_{};     // the warmth then
  bool armed_ = false;
  uint64_t armedAt_ = 0;
  bool level_ = false;  // LAMPPWR as last written
  bool latch_ = false;  // the power the selected lamp gets
};

// The status and input bits computed from the model's state, and the latches
// the sensors keep (Sensors.cpp).
class Sensors {
 public:
  explicit Sensors(Device& device) : device_(device) {}
  void PowerOn() { jamLatch = jammed; }
  // The level of the controller's home-sensor input.
  bool HomeInput() const;
  bool DocumentInput() const;  // the document sensor's level on that input
  bool FeederToHomeInput() const;
  bool coverOpen = false;
  bool jammed = false;
  bool jamLatch = false;  // DOCJAM: set by a jam, cleared by CLRDOCJM
  bool adapterUnplugged = false;

 private:
  Device& device_;
};

// What a scan's motor run does once it cruises (Mechanics::StartScanRun).
struct ScanDrive {
  double leadMicros = 0;  // acceleration, from the start to the first cruise step
  double stepMicros = 0;  // one cruise step
  int64_t microPerStep = 1;
  int direction = 1;
  bool carriage = false, feeder = false;
  int64_t from = 0;        // carriage microsteps at the start
  int64_t feederFrom = 0;  // feeder roller travel at the start
};

// The motor and the carriage: a run of the motor from the programmed tables,
// evaluated on the shared clock; in Mechanics.cpp.
class Mechanics {
 public:
  explicit Mechanics(Device& device) : device_(device) {}
  void PowerOn();                                // a running motor stops where it is
  void Move();                                   // MOVE written
  void PowerChanged();                           // MTRPWR written
  void SupplyCut();                              // the board's motor supply off
  void PhaseSelect(uint8_t old, uint8_t value);  // GL846 register 0x9F written
  void Place(int64_t microsteps);
  // The carriage held (a jam of the mechanics): it stays where it is while the
  // motor runs on, so a backward run's home stop never comes.
  void Hold(bool held);
  void Settle();  // commits a run that has ended
  // A scan's run: the scan table's acceleration, cruiseSteps at its last
  // speed, its deceleration; home afterwards when homeAfter. False when the
  // motor cannot start (no power, no clock, already running).
  bool StartScanRun(uint64_t cruiseSteps, bool homeAfter, ScanDrive* drive);
  void PauseScan(uint64_t at);   // the image buffer is full: the motor stops
  void ResumeScan(uint64_t at);  // and steps on once there is room
  void StopScan(uint64_t at);    // SCAN cleared: stops, then home if asked
  void Halt(uint64_t at);        // SCANRESET: any run stops where it is
  // The host that was answered at `since` took `micros` more for its own
  // work than a quick host before it asked again: a feed outside a scan,
  // which the host stops by what the sensors show, waits for it that long.
  void HostBusy(uint64_t since, uint64_t micros);
  void SetScanCruise(uint64_t steps);
  uint64_t ScanAccelSteps() const;  // of the scan run
  int64_t PositionAt(uint64_t at) const;
  // The feeder's rollers turned since the last commit (for paper stops).
  void PaperConditionChanged();
  bool Moving() const;
  int64_t Position() const;      // carriage microsteps now
  int64_t FeederTravel() const;  // feeder roller microsteps, cumulative
  CarriageView View() const;
  int64_t MicrostepsPerInch() const;
  std::vector<uint16_t> PhaseTable() const;  // GL846: the 64 APB words at kPhaseTable
  int spiStarts = 0;                         // rising edges of SPI_MOT

 private:
  struct Run {
    bool active = false;
    uint64_t start = 0;
    int direction = 1;
    bool carriage = false, feeder = false;
    int64_t from = 0;                   // carriage microsteps at the start
    int64_t micro = 1;                  // microsteps per motor step
    std::vector<uint64_t> accel = {0};  // accel[k]: timer counts of the first k steps
    std::vector<uint64_t> decel = {0};  // decel[k]: counts of the last k steps
    uint64_t cruise = 1, cruiseSteps = 0;
    uint64_t stopAfter = std::numeric_limits<uint64_t>::max();  // the home sensor ends the run
    uint64_t num = 1, den = 1;                                  // microseconds x den = counts x num
    int64_t lowest = 0, highest = 0;                            // end stops the carriage cannot pass
    uint64_t feederBase = 0;                                    // steps when the paper last started or stopped
    bool paperMoves = true;
    bool scan = false, homeAfter = false;                       // a scan's run, and its return home
    uint64_t pausedTotal = 0, pauseStart = 0;                   // time the run stood still (the buffer, a busy host)
    bool pausedNow = false;
    uint64_t Effective(uint64_t now) const;
    uint64_t Steps() const { return (accel.size() - 1) + cruiseSteps + (decel.size() - 1); }
    uint64_t Last() const { return std::min(Steps(), stopAfter); }
    uint64_t CountsAt(uint64_t k) const;
    uint64_t StepsAt(uint64_t now) const;
    uint64_t EndMicros() const;
    int64_t CarriageAt(uint64_t k) const;
  };
  void Commit(uint64_t steps, RunEnd how);
  bool Build(Run& run, bool fast, uint64_t now);
  void Home(uint64_t at);
  void Detach();
  void Lazy() const;
  bool settling_ = false;
  bool held_ = false;
  int64_t FeederTravelAt(uint64_t steps) const;
  Device& device_;
  Run run_;
  int64_t position_ = 0;
  int64_t feederTravel_ = 0;  // paper travel: the feeder's rollers turning with paper free to move
  RunEnd last_ = RunEnd::None;
  uint64_t lastEnd_ = 0;
  uint64_t taken_ = 0;
};

// The feeder's paper path: the tray, the sheets on their way past the
// document and feeder sensors, and the sheets ejected (Feeder.cpp).
class Feeder {
 public:
  explicit Feeder(Device& device) : device_(device) {}
  void Load(const std::vector<int>& lengthsMils);
  // A plain white sheet (the calibration sheet) at the end of the tray.
  void LoadBlank(int lengthMils);
  bool IsBlank(int number) const;  // sheet number in pick order
  void Commit(int64_t travel);  // the rollers reached travel: move the paper
  bool DocumentCovered() const;
  bool SensorCovered() const;
  FeederView View() const;
  // The sheet under a point of the paper path (feeder microsteps past the
  // pick roller) at roller travel t: its number in pick order, the row under
  // the point and its length (microsteps). False: no sheet there.
  bool SheetUnder(int64_t travel, double at, int* number, double* row, double* length) const;
  // The travel at which the feeder sensor is free of the sheet on it.
  int64_t SensorClearsAt(int64_t travel) const;
  // The travel at which paper next lies at the feeder sensor, fed forward
  // from travel (travel itself when it lies there now); -1: no paper comes.
  int64_t PaperAtSensorFrom(int64_t travel) const;

 private:
  struct Sheet {
    int64_t length = 0;
    int64_t lead = 0;  // leading edge past the pick roller, feeder microsteps
  };
  struct Path {
    std::deque<int64_t> tray;
    std::deque<Sheet> sheets;  // oldest first
    int ejected = 0;
  };
  Path At(int64_t travel) const;
  void Feed(Path& p, int64_t d) const;
  bool Covers(const Path& p, int64_t at) const;
  int64_t Micro(int mils) const;
  Device& device_;
  Path path_;
  int64_t travel_ = 0;  // roller travel the path was last committed at
  std::vector<int> blank_;  // pick numbers of the plain white sheets
};

// The Microwire EEPROM of 64 words behind EPROMSEL, driven through controller
// registers 0x8B (command), 0x8F and 0x8E (data) and 0x4F bit 4 (busy)
// (Eeprom.cpp).
class Eeprom {
 public:
  explicit Eeprom(Device& device) : device_(device) { words.fill(0xFFFF); }
  void PowerOn();
  bool Present() const;
  bool Selected() const;
  void Command(uint8_t c);
  void Deselected() { latched_ = false; }
  bool Busy() const;
  bool Latched() const { return latched_ && Selected(); }
  uint16_t Latch() const { return latch_; }
  std::array<uint16_t, 64> words;  // non-volatile

 private:
  Device& device_;
  bool writeEnabled_ = false;
  bool latched_ = false;
  uint16_t latch_ = 0;
  uint64_t busyUntil_ = 0;
};

}  // namespace vscan
