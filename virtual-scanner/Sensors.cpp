// The status and input bits of the controller, from the model's state: home
// and document sensors on the home-sensor input, the feeder sensor, cover and
// jam, lamp status, motor running, the power bit's read-back, the board's
// power input and the EEPROM's busy bit and data.
#include "ChipFields.h"
#include "Device.h"

namespace vscan {

namespace {
constexpr uint8_t kEepromStatus = 0x4F, kEepromBusy = 0x10;
constexpr uint8_t kEepromHigh = 0x8E, kEepromLow = 0x8F;
// From this release number the document sensor pulls the home-sensor input
// high while paper covers it; below, it pulls it low.
constexpr uint16_t kDocumentActiveHigh = 0x258;
}  // namespace

bool Sensors::FeederToHomeInput() const {
  const ModelConfig& c = device_.config;
  if (!c.hasFeeder) return false;
  if (!c.hasFlatbed) return true;
  const BoardSwitch& s = c.homeSwitch;
  return s.reg != 0 && (device_.controller.Raw(s.reg) & s.mask) == ((s.value ^ s.mask) & s.mask);
}

bool Sensors::DocumentInput() const {
  const bool covered = device_.feeder.DocumentCovered();
  return device_.config.bcdDevice >= kDocumentActiveHigh ? covered : !covered;
}

bool Sensors::HomeInput() const {
  if (FeederToHomeInput()) return DocumentInput();
  return device_.config.hasFlatbed && device_.mechanics.Position() <= 0;
}

uint8_t Device::LiveBits(uint8_t r, uint8_t* mask) const {
  uint8_t bits = 0;
  *mask = 0;
  auto live = [&](const char* name, bool level) {
    const FieldPlace* f = Place(name);
    if (!f || f->count != 1 || f->reg != r) return;
    *mask = uint8_t(*mask | f->mask);
    if (level) bits = uint8_t(bits | f->mask);
  };
  // The acquisition first: lines due by now are made, and a full buffer
  // stops the motor where it did, before the sensors are looked at.
  uint8_t imageMask = 0;
  const uint8_t image = scan.LiveBits(r, &imageMask);  // buffer, line counter, data enable
  const bool moving = mechanics.Moving();
  live("PWRBITRD", Written("PWRBIT") != 0);
  live("HOMESNR", sensors.HomeInput());
  live("LAMPSTS", lamps.SelectedOn());
  live("MOTORENB", moving);
  live("MOTMFLG", moving);
  live("ADFSNR", !feeder.SensorCovered());  // 1: no paper at the sensor
  live("COVERSNR", !sensors.coverOpen);     // 1: closed
  live("DOCJAM", sensors.jamLatch || sensors.jammed);
  if (config.coverOnGpio16) live("GPIO16", !sensors.coverOpen);
  bits = uint8_t((bits & ~imageMask) | (image & imageMask));
  *mask = uint8_t(*mask | imageMask);
  const BoardSwitch& adapter = config.adapterInput;
  if (adapter.reg != 0 && adapter.reg == r) {
    *mask = uint8_t(*mask | adapter.mask);
    const uint8_t level = sensors.adapterUnplugged ? uint8_t(adapter.value ^ adapter.mask) : adapter.value;
    bits = uint8_t((bits & ~adapter.mask) | (level & adapter.mask));
  }
  const BoardSwitch& power = config.busPowerInput;
  if (power.reg != 0 && power.reg == r) {
    *mask = uint8_t(*mask | power.mask);
    const uint8_t level = board.busPowered ? power.value : uint8_t(power.value ^ power.mask);
    bits = uint8_t((bits & ~power.mask) | (level & power.mask));
  }
  if (eeprom.Present()) {
    if (r == kEepromStatus) {
      *mask = uint8_t(*mask | kEepromBusy);
      if (eeprom.Busy()) bits = uint8_t(bits | kEepromBusy);
    }
    if ((r == kEepromLow || r == kEepromHigh) && eeprom.Latched()) {
      *mask = 0xFF;
      bits = r == kEepromLow ? uint8_t(eeprom.Latch()) : uint8_t(eeprom.Latch() >> 8);
    }
  }
  return bits;
}

// ---- control ----

void VirtualScanner::SetCoverOpen(bool open) {
  std::lock_guard g(lock_);
  device_->mechanics.Settle();
  device_->sensors.coverOpen = open;
  device_->mechanics.PaperConditionChanged();
}

void VirtualScanner::SetFeederJam(bool jammed) {
  std::lock_guard g(lock_);
  device_->mechanics.Settle();
  device_->sensors.jammed = jammed;
  if (jammed) device_->sensors.jamLatch = true;
  device_->mechanics.PaperConditionChanged();
}

void VirtualScanner::SetAdapterPlugged(bool plugged) {
  std::lock_guard g(lock_);
  device_->sensors.adapterUnplugged = !plugged;
}

void VirtualScanner::ReleaseRegister(uint8_t r) {
  std::lock_guard g(lock_);
  device_->controller.Release(r);
}

}  // namespace vscan
