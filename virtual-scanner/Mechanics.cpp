// The motor and the carriage. MOVE starts a run from the registers as they
// stand: the table slot and step count of a fast feed (FASTFED) or of a scan
// feed, FEEDL steps at the last table speed in between, the step selection,
// the direction (MTRREV), the timer base. The run is evaluated from the shared
// clock: the steps done by now follow from the step times, so nothing runs in
// the background. The carriage stops at the home sensor on a backward run
// unless NOTHOME is set, and cannot pass the end stops. The GL846 steps
// through the phase table in its APB words as they stand.
#include <algorithm>
#include <limits>

#include "Clock.h"
#include "Device.h"

namespace vscan {

namespace {
constexpr int kMicroBits = 7;              // 128 microsteps per full step
constexpr uint64_t kWrappedEntry = 65536;  // an entry of 0: the 16-bit step timer runs round

int64_t MilsToMicro(int mils, int fullStepsPerInch) {
  return int64_t(mils) * fullStepsPerInch * (int64_t(1) << kMicroBits) / 1000;
}

// System clocks per count of the motor timer.
uint64_t TimerClocks(const Device& d) {
  if (d.config.chip == Chip::GL646) {
    const uint32_t base = d.Written("BASESEL");
    return d.Written("FASTMOD") ? 3 * base + 9 : 24 / (base + 1);
  }
  if (const uint32_t m = d.Written("MCNTSET")) return m + 1;
  switch (d.Written("SCANMOD")) {
    case 0:
    case 1:
      return 12;
    case 4:
      return 6;
    case 5:
      return 15;
    case 6:
      return 18;
    case 7:
      return 16;
    default:
      return 0;  // no pixel clock in that mode
  }
}

// Motor steps per entry of the step count: FMOVNO and STEPNO count groups.
uint64_t GroupSteps(const Device& d) {
  switch (d.config.chip) {
    case Chip::GL646:
      return 1;
    case Chip::GL841:
      return 2;
    default:
      return uint64_t(1) << d.Written("STEPTIM");
  }
}

// Step-time entry i of a table slot, in timer counts.
uint64_t Entry(const Device& d, uint32_t base, bool sram, uint32_t i) {
  uint16_t v;
  if (sram)
    v = uint16_t(d.memory.sram.Get(uint16_t(base + 2 * i)) | d.memory.sram.Get(uint16_t(base + 2 * i + 1)) << 8);
  else
    v = uint16_t(d.memory.dram.Get(base + 2 * i) | d.memory.dram.Get(base + 2 * i + 1) << 8);
  return v ? v : kWrappedEntry;
}
}  // namespace

// ---- a run ----

uint64_t Mechanics::Run::CountsAt(uint64_t k) const {
  const uint64_t a = accel.size() - 1;
  if (k <= a) return accel[k];
  k -= a;
  if (k <= cruiseSteps) return accel[a] + k * cruise;
  k = std::min<uint64_t>(k - cruiseSteps, decel.size() - 1);
  return accel[a] + cruiseSteps * cruise + decel[k];
}

uint64_t Mechanics::Run::Effective(uint64_t now) const {
  uint64_t off = pausedTotal;
  if (pausedNow && now > pauseStart) off += now - pauseStart;
  return now > off ? now - off : 0;
}

uint64_t Mechanics::Run::StepsAt(uint64_t now) const {
  now = Effective(now);
  if (now <= start) return 0;
  const uint64_t budget = (now - start) * den;
  uint64_t lo = 0, hi = Last();
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo + 1) / 2;
    if (CountsAt(mid) * num <= budget)
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

uint64_t Mechanics::Run::EndMicros() const {
  if (pausedNow) return std::numeric_limits<uint64_t>::max();
  return start + pausedTotal + (CountsAt(Last()) * num + den - 1) / den;
}

int64_t Mechanics::Run::CarriageAt(uint64_t k) const {
  if (!carriage) return from;
  const int64_t p = from + direction * int64_t(k) * micro;
  return direction > 0 ? std::min(p, std::max(from, highest)) : std::max(p, std::min(from, lowest));
}

// ---- the block ----

void Mechanics::PowerOn() {
  if (run_.active) Commit(run_.StepsAt(platform::NowMicros()), RunEnd::PowerOff);
}

int64_t Mechanics::PositionAt(uint64_t at) const {
  return run_.active ? run_.CarriageAt(run_.StepsAt(at)) : position_;
}

int64_t Mechanics::MicrostepsPerInch() const {
  return int64_t(device_.config.motorFullStepsPerInch) << kMicroBits;
}

void Mechanics::Move() {
  Settle();
  if (run_.active) return;  // a running motor ignores MOVE
  // MOVE with SCAN set starts a scan: the acquisition runs the motor.
  if (device_.Written("SCAN")) {
    device_.scan.Start();
    return;
  }
  const uint64_t now = platform::NowMicros();
  lastEnd_ = now;
  taken_ = 0;
  Run run;
  const bool fast = device_.Written("FASTFED") != 0;
  if (!Build(run, fast, now)) return;
  run.cruiseSteps = device_.Written("FEEDL");
  run_ = std::move(run);
  last_ = RunEnd::Running;
}

// A run from the registers as they stand: tables, step counts, step size,
// direction, motors, end stops, the home stop. False (and why) when nothing
// can start.
bool Mechanics::Build(Run& run, bool fast, uint64_t now) {
  const Device& d = device_;
  const ModelConfig& c = d.config;
  if (d.Written("MTRPWR") == 0) {
    last_ = RunEnd::NoMotorPower;
    return false;
  }
  const uint64_t clocks = TimerClocks(d);
  if (clocks == 0) {
    last_ = RunEnd::NoClock;
    return false;
  }
  run.num = clocks << d.Written("TGTIME");
  run.den = uint64_t(d.board.SystemClockMHz());
  const uint64_t a = GroupSteps(d) * (fast ? d.Written("FMOVNO") : d.Written("STEPNO"));
  const uint32_t sel = std::min<uint32_t>(fast ? d.Written("FSTPSEL") : d.Written("STEPSEL"), kMicroBits);
  run.micro = int64_t(1) << (kMicroBits - int(sel));
  // Fast feeds accelerate through the fast slot (GL846: decelerate through
  // slot 5); scan feeds through scan slot 1.
  const int slot = fast ? (c.chip == Chip::GL646 ? 2 : 4) : 1;
  const int back = fast && c.chip == Chip::GL846 ? 5 : slot;
  bool sram = false, backSram = false;
  const uint32_t base = layout::MotorSlot(d, slot, &sram), backBase = layout::MotorSlot(d, back, &backSram);
  run.accel.assign(a + 1, 0);
  run.decel.assign(a + 1, 0);
  for (uint64_t k = 1; k <= a; ++k) {
    run.accel[k] = run.accel[k - 1] + Entry(d, base, sram, uint32_t(k - 1));
    run.decel[k] = run.decel[k - 1] + Entry(d, backBase, backSram, uint32_t(a - k));
  }
  run.cruise = Entry(d, base, sram, uint32_t(a ? a - 1 : 0));
  run.direction = d.Written("MTRREV") ? -1 : 1;
  if (d.Has("BACKSCAN") && d.Written("BACKSCAN")) run.direction = -run.direction;  // a backward scan
  const BoardView board = d.board.View();
  // The flatbed motor turns only with its supply on (the board's switch).
  run.carriage = board.flatbedMotorSelected && board.motorPowerOn && !held_;
  run.feeder = board.feederMotorSelected;
  run.from = position_;
  run.highest = MilsToMicro(c.carriageTravelMils, c.motorFullStepsPerInch);
  run.lowest = -MilsToMicro(c.rearStopMils, c.motorFullStepsPerInch);
  // The controller ends a backward run when the home sensor on its input
  // sees the carriage (at once when it already does).
  if (run.direction < 0 && d.Written("NOTHOME") == 0 && !d.sensors.FeederToHomeInput()) {
    if (d.sensors.HomeInput())
      run.stopAfter = 0;
    else if (run.carriage)
      run.stopAfter = uint64_t((position_ + run.micro - 1) / run.micro);
  }
  run.paperMoves = !d.sensors.coverOpen && !d.sensors.jammed;
  run.start = now;
  run.active = true;
  return true;
}

// ---- scan runs ----

bool Mechanics::StartScanRun(uint64_t cruiseSteps, bool homeAfter, ScanDrive* drive) {
  Settle();
  const uint64_t now = platform::NowMicros();
  lastEnd_ = now;
  taken_ = 0;
  Run run;
  if (run_.active || !Build(run, false, now)) return false;
  run.cruiseSteps = cruiseSteps;
  run.scan = true;
  run.homeAfter = homeAfter;
  const uint64_t a = run.accel.size() - 1;
  // A scan's run decelerates FSHDEC steps (through the table's last entries
  // backwards) where the chip has the field and it is set.
  if (device_.Has("FSHDEC") && device_.Written("FSHDEC") > 0)
    run.decel.resize(std::min<uint64_t>(device_.Written("FSHDEC"), a) + 1);
  drive->leadMicros = double(run.accel[a] * run.num) / double(run.den);
  drive->stepMicros = double(run.cruise * run.num) / double(run.den);
  drive->microPerStep = run.micro;
  drive->direction = run.direction;
  drive->carriage = run.carriage;
  drive->feeder = run.feeder;
  drive->from = run.from;
  drive->feederFrom = feederTravel_;
  run_ = std::move(run);
  last_ = RunEnd::Running;
  return true;
}

void Mechanics::SetScanCruise(uint64_t steps) {
  if (run_.active && run_.scan) run_.cruiseSteps = steps;
}

uint64_t Mechanics::ScanAccelSteps() const { return run_.accel.size() - 1; }

void Mechanics::PauseScan(uint64_t at) {
  if (!run_.active || !run_.scan || run_.pausedNow) return;
  run_.pausedNow = true;
  run_.pauseStart = at;
}

void Mechanics::ResumeScan(uint64_t at) {
  if (!run_.active || !run_.scan || !run_.pausedNow) return;
  run_.pausedNow = false;
  run_.pausedTotal += at > run_.pauseStart ? at - run_.pauseStart : 0;
}

void Mechanics::HostBusy(uint64_t since, uint64_t micros) {
  if (!run_.active || run_.scan || !run_.feeder || !run_.paperMoves) return;
  // Not a run started meanwhile, nor one that had ended.
  if (run_.start > since || since >= run_.EndMicros()) return;
  run_.pausedTotal += micros;
}

// The scan stopped by the host: the motor stops where it is, then goes home
// when the scan asked for it.
void Mechanics::StopScan(uint64_t at) {
  Settle();
  if (!run_.active || !run_.scan) return;
  const bool home = run_.homeAfter;
  Commit(run_.StepsAt(at), RunEnd::Completed);
  if (home) Home(at);
}

void Mechanics::Halt(uint64_t at) {
  Settle();
  if (run_.active) Commit(run_.StepsAt(at), RunEnd::Reset);
}

// The return home after a scan: the fast table backwards until the home
// sensor ends it.
void Mechanics::Home(uint64_t at) {
  Run run;
  if (!Build(run, true, at)) return;
  run.direction = -1;
  run.cruiseSteps = std::numeric_limits<uint32_t>::max();
  run.stopAfter = device_.sensors.HomeInput() ? 0 : uint64_t((position_ + run.micro - 1) / run.micro);
  // A held carriage, or one whose motor has no supply, never reaches the
  // sensor: the motor runs on.
  if (!run.carriage) {
    const BoardView board = device_.board.View();
    run.stopAfter = (held_ || !board.motorPowerOn) && run.stopAfter != 0 && board.flatbedMotorSelected
                        ? std::numeric_limits<uint64_t>::max()
                        : 0;
  }
  run_ = std::move(run);
  last_ = RunEnd::Running;
}

void Mechanics::PowerChanged() {
  Settle();
  if (run_.active && device_.Written("MTRPWR") == 0) Commit(run_.StepsAt(platform::NowMicros()), RunEnd::PowerOff);
}

// Without its supply the motor holds the carriage no more: the controller's
// run goes on, the carriage stays where it is.
void Mechanics::SupplyCut() {
  Settle();
  Detach();
}

void Mechanics::PhaseSelect(uint8_t old, uint8_t value) {
  const uint8_t pulse = 0x20;  // SPI_MOT of register 0x9F
  // A rising edge starts the SPI motor interface with registers 0xC0-0xC4,
  // 0xBB and 0xBC as they stand.
  if (!(old & pulse) && (value & pulse)) ++spiStarts;
}

std::vector<uint16_t> Mechanics::PhaseTable() const {
  std::vector<uint16_t> words(64, 0);
  for (uint32_t i = 0; i < 64; ++i) {
    auto it = device_.memory.apb.find(layout::kPhaseTable + 2 * i);
    if (it != device_.memory.apb.end()) words[i] = it->second;
  }
  return words;
}

void Mechanics::Place(int64_t microsteps) {
  Settle();
  if (run_.active) Commit(run_.StepsAt(platform::NowMicros()), RunEnd::PowerOff);
  position_ = microsteps;
}

void Mechanics::Hold(bool held) {
  Settle();
  if (held && !held_) Detach();
  held_ = held;
}

// The run goes on without the carriage from where it is now.
void Mechanics::Detach() {
  if (!run_.active || !run_.carriage) return;
  const uint64_t k = run_.StepsAt(platform::NowMicros());
  run_.from = run_.CarriageAt(k);
  run_.carriage = false;
  if (run_.stopAfter != std::numeric_limits<uint64_t>::max() && run_.stopAfter > k)
    run_.stopAfter = std::numeric_limits<uint64_t>::max();
}

void Mechanics::Settle() {
  if (!run_.active || platform::NowMicros() < run_.EndMicros()) return;
  const bool home = run_.scan && run_.homeAfter;
  const uint64_t end = run_.EndMicros();
  Commit(run_.Last(), run_.Last() < run_.Steps() ? RunEnd::HomeSensor : RunEnd::Completed);
  // A scan that asked for it goes home once its run has ended.
  if (home) {
    Home(end);
    Settle();
  }
}

int64_t Mechanics::FeederTravelAt(uint64_t k) const {
  if (!run_.active || !run_.feeder || !run_.paperMoves) return feederTravel_;
  return feederTravel_ + run_.direction * int64_t(k - run_.feederBase) * run_.micro;
}

void Mechanics::Commit(uint64_t steps, RunEnd how) {
  const bool ended = how == RunEnd::Completed || how == RunEnd::HomeSensor;
  position_ = run_.CarriageAt(steps);
  feederTravel_ = FeederTravelAt(steps);
  device_.feeder.Commit(feederTravel_);
  run_.active = false;
  last_ = how;
  lastEnd_ = ended ? run_.EndMicros() : platform::NowMicros();
  taken_ = steps;
}

void Mechanics::PaperConditionChanged() {
  if (!run_.active) return;
  const uint64_t k = run_.StepsAt(platform::NowMicros());
  feederTravel_ = FeederTravelAt(k);
  device_.feeder.Commit(feederTravel_);
  run_.feederBase = k;
  run_.paperMoves = !device_.sensors.coverOpen && !device_.sensors.jammed;
}

// A scan's run that has ended hands over to its return home whenever the
// device is looked at.
void Mechanics::Lazy() const {
  if (!run_.active || !run_.scan || !run_.homeAfter || settling_) return;
  auto* self = const_cast<Mechanics*>(this);
  self->settling_ = true;
  self->Settle();
  self->settling_ = false;
}

bool Mechanics::Moving() const {
  Lazy();
  return run_.active && platform::NowMicros() < run_.EndMicros();
}

int64_t Mechanics::Position() const {
  Lazy();
  return run_.active ? run_.CarriageAt(run_.StepsAt(platform::NowMicros())) : position_;
}

int64_t Mechanics::FeederTravel() const {
  Lazy();
  return run_.active ? FeederTravelAt(run_.StepsAt(platform::NowMicros())) : feederTravel_;
}

CarriageView Mechanics::View() const {
  Lazy();
  CarriageView v;
  v.microsteps = Position();
  v.moving = Moving();
  v.atHome = device_.config.hasFlatbed && v.microsteps <= 0;
  v.runStartMicros = run_.start;
  v.runDirection = run_.active || last_ == RunEnd::Completed || last_ == RunEnd::HomeSensor || last_ == RunEnd::PowerOff
                       ? run_.direction
                       : 0;
  if (run_.active) {
    v.lastRun = v.moving ? RunEnd::Running : run_.Last() < run_.Steps() ? RunEnd::HomeSensor : RunEnd::Completed;
    v.runEndMicros = run_.EndMicros();
    v.runSteps = run_.Last();
  } else {
    v.lastRun = last_;
    v.runEndMicros = lastEnd_;
    v.runSteps = taken_;
  }
  return v;
}

// ---- control and observation ----

void VirtualScanner::PlaceCarriage(int64_t microsteps) {
  std::lock_guard g(lock_);
  device_->mechanics.Place(microsteps);
}

void VirtualScanner::HoldCarriage(bool held) {
  std::lock_guard g(lock_);
  device_->mechanics.Hold(held);
}

CarriageView VirtualScanner::Carriage() const {
  std::lock_guard g(lock_);
  return device_->mechanics.View();
}

int64_t VirtualScanner::CarriageSteps(int stepSel) const {
  const int64_t micro = Carriage().microsteps;
  const int shift = kMicroBits - std::clamp(stepSel, 0, kMicroBits);
  return micro >= 0 ? micro >> shift : -((-micro) >> shift);
}

int64_t VirtualScanner::CarriageUnits() const {
  std::lock_guard g(lock_);
  const int64_t perInch = device_->mechanics.MicrostepsPerInch();
  return perInch ? device_->mechanics.Position() * device_->config.unitDpi / perInch : 0;
}

std::vector<uint16_t> VirtualScanner::MotorPhaseTable() const {
  std::lock_guard g(lock_);
  return device_->mechanics.PhaseTable();
}

int VirtualScanner::MotorSpiStarts() const {
  std::lock_guard g(lock_);
  return device_->mechanics.spiStarts;
}

}  // namespace vscan
