// The feeder's paper path. The tray holds a stack of sheets; a forward feed
// picks the top sheet when the path is empty, and the next one once the last
// sheet's trailing edge is a sheet gap past the pick roller. Sheets move
// together past the document sensor and the feeder sensor and drop out at the
// exit. A backward feed moves the sheets back, but not past the pick roller.
// The paper does not move while the feeder is jammed or its cover is open.
#include <algorithm>
#include <limits>

#include "Device.h"

namespace vscan {

int64_t Feeder::Micro(int mils) const {
  return int64_t(mils) * device_.config.feederFullStepsPerInch * 128 / 1000;
}

void Feeder::Feed(Path& p, int64_t d) const {
  if (d == 0) return;
  if (d < 0) {
    if (p.sheets.empty()) return;
    const int64_t back = std::min(-d, p.sheets.back().lead);
    for (Sheet& s : p.sheets) s.lead -= back;
    return;
  }
  const ModelConfig& c = device_.config;
  const int64_t gap = Micro(c.sheetGapMils), exit = Micro(c.feederExitMils);
  constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
  for (;;) {
    int64_t toPick = kNever, toEject = kNever;
    if (!p.tray.empty())
      toPick = p.sheets.empty() ? 0 : std::max<int64_t>(0, gap - (p.sheets.back().lead - p.sheets.back().length));
    if (!p.sheets.empty()) toEject = std::max<int64_t>(0, exit - (p.sheets.front().lead - p.sheets.front().length));
    const int64_t step = std::min(toPick, toEject);
    if (step > d) {
      for (Sheet& s : p.sheets) s.lead += d;
      return;
    }
    for (Sheet& s : p.sheets) s.lead += step;
    d -= step;
    if (toEject <= toPick) {
      p.sheets.pop_front();
      ++p.ejected;
    } else {
      p.sheets.push_back({p.tray.front(), 0});
      p.tray.pop_front();
    }
  }
}

Feeder::Path Feeder::At(int64_t travel) const {
  Path p = path_;
  Feed(p, travel - travel_);
  return p;
}

void Feeder::Commit(int64_t travel) {
  Feed(path_, travel - travel_);
  travel_ = travel;
}

bool Feeder::Covers(const Path& p, int64_t at) const {
  for (const Sheet& s : p.sheets)
    if (s.lead >= at && s.lead - s.length < at) return true;
  return false;
}

void Feeder::Load(const std::vector<int>& lengthsMils) {
  device_.mechanics.Settle();
  Commit(device_.mechanics.FeederTravel());
  for (int mils : lengthsMils) path_.tray.push_back(Micro(std::max(mils, 0)));
}

// The calibration sheet: picked after the sheets in the tray now.
void Feeder::LoadBlank(int lengthMils) {
  device_.mechanics.Settle();
  Commit(device_.mechanics.FeederTravel());
  blank_.push_back(path_.ejected + int(path_.sheets.size() + path_.tray.size()));
  path_.tray.push_back(Micro(std::max(lengthMils, 0)));
}

bool Feeder::IsBlank(int number) const { return std::find(blank_.begin(), blank_.end(), number) != blank_.end(); }

bool Feeder::DocumentCovered() const {
  if (!device_.config.hasFeeder) return false;
  const Path p = At(device_.mechanics.FeederTravel());
  return !p.tray.empty() || Covers(p, Micro(device_.config.documentSensorMils));
}

bool Feeder::SensorCovered() const {
  if (!device_.config.hasFeeder) return false;
  return Covers(At(device_.mechanics.FeederTravel()), Micro(device_.config.feederSensorMils));
}

bool Feeder::SheetUnder(int64_t travel, double at, int* number, double* row, double* length) const {
  if (!device_.config.hasFeeder) return false;
  const Path p = At(travel);
  for (size_t i = 0; i < p.sheets.size(); ++i) {
    const Sheet& s = p.sheets[i];
    if (double(s.lead) >= at && double(s.lead - s.length) < at) {
      *number = p.ejected + int(i);
      *row = double(s.lead) - at;
      *length = double(s.length);
      return true;
    }
  }
  return false;
}

int64_t Feeder::SensorClearsAt(int64_t travel) const {
  const Path p = At(travel);
  const int64_t sensor = Micro(device_.config.feederSensorMils);
  for (const Sheet& s : p.sheets)
    if (s.lead >= sensor && s.lead - s.length < sensor) return travel + (sensor - (s.lead - s.length));
  return travel;
}

int64_t Feeder::PaperAtSensorFrom(int64_t travel) const {
  if (!device_.config.hasFeeder) return -1;
  const Path p = At(travel);
  const int64_t sensor = Micro(device_.config.feederSensorMils);
  if (Covers(p, sensor)) return travel;
  // The nearest leading edge short of the sensor, else the next sheet picked.
  int64_t lead = -1;
  for (const Sheet& s : p.sheets)
    if (s.lead < sensor) lead = std::max(lead, s.lead);
  if (lead >= 0) return travel + (sensor - lead);
  if (p.tray.empty()) return -1;
  const int64_t gap = Micro(device_.config.sheetGapMils);
  const int64_t toPick =
      p.sheets.empty() ? 0 : std::max<int64_t>(0, gap - (p.sheets.back().lead - p.sheets.back().length));
  return travel + toPick + sensor;
}

FeederView Feeder::View() const {
  FeederView v;
  const Path p = At(device_.mechanics.FeederTravel());
  const int64_t perMil = device_.config.feederFullStepsPerInch * 128;
  v.inTray = int(p.tray.size());
  for (const Sheet& s : p.sheets)
    v.inPath.push_back({perMil ? int(s.length * 1000 / perMil) : 0, perMil ? s.lead * 1000 / perMil : 0});
  v.ejected = p.ejected;
  v.documentCovered = DocumentCovered();
  v.sensorCovered = SensorCovered();
  v.coverOpen = device_.sensors.coverOpen;
  v.jammed = device_.sensors.jammed;
  return v;
}

// ---- control and observation ----

void VirtualScanner::LoadFeeder(const std::vector<int>& sheetLengthsMils) {
  std::lock_guard g(lock_);
  device_->feeder.Load(sheetLengthsMils);
}

void VirtualScanner::LoadCalibrationSheet(int lengthMils) {
  std::lock_guard g(lock_);
  device_->feeder.LoadBlank(lengthMils);
}

FeederView VirtualScanner::Feeder() const {
  std::lock_guard g(lock_);
  return device_->feeder.View();
}

}  // namespace vscan
