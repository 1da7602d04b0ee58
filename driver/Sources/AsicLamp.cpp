// The lamps and the sensors: lamp on and off with its start tick, the home
// and document sensors, and the waits for the motor, the scan and the
// carriage to stop.
#include "Asic.h"
#include "Clock.h"
#include "ConsoleDebugging.h"

int CAsic::LampTick() {
  m_nLampStartTick = g_iLampStartTicks;
  m_nLampSelect = g_fTALampEnable ? 1 : 0;
  return m_nLampStartTick;
}

// Whether the selected lamp burns; with the transparency lamp selected, a
// burning reflective lamp counts too. Brings the lamp record and the settings
// store's copy of the start tick into line. The origin record is not touched.
bool CAsic::IsLampOn() {
  if (LampTick() == 0) {
    m_nLampStartTick = 0;
    m_nLampSelect = 0;
  } else {
    m_nLampTick = m_nLampStartTick;
  }
  bool on = _LAMPSTS(true) == 1;
  if (!on && m_nLampSelect == 1) {
    _XPASEL(0, true);
    on = _LAMPSTS(true) == 1;
    _XPASEL(1, true);
  }
  if (!on)
    m_nLampTick = 0;
  else if (m_nLampStartTick == 0 && m_nLampTick != 0)
    m_nLampStartTick = m_nLampTick;
  return on;
}

// Lamp 0 is the reflective lamp, 1 the transparency lamp, -1 the lamp
// selected last. The start tick stays while the same lamp is switched on
// again, so the warm-up does not restart. Any other lamp is refused.
// The select is written with the lamp's power as the scanner holds it: a
// settings read clears the shadow's LAMPPWR, and a select sent with it
// would put out the lamp that burns.
bool CAsic::LampOn(bool on, int lamp) {
  if (lamp == -1) lamp = m_nLampSelect;
  if (lamp != 0 && lamp != 1) return false;
  _XPASEL(true);
  _XPASEL(lamp, true);
  const bool burning = IsLampOn();
  const bool level = LampType() == 1;
  bool ok = true;
  int tick;
  if (on) {
    if (!burning || m_nLampSelect != lamp) {
      tick = static_cast<int>(TickCount());
      ok = level ? _LAMPPWR(1, true) : _LAMPPWR(0, true) && _LAMPPWR(1, true);
    } else {
      tick = m_nLampStartTick;
      if (tick == 0) tick = static_cast<int>(TickCount());
    }
    if (tick == 0) tick = 1;
  } else {
    ok = level ? _LAMPPWR(0, true) : _LAMPPWR(1, true) && _LAMPPWR(0, true);
    tick = 0;
  }
  m_nLampStartTick = tick;
  m_nLampSelect = lamp;
  g_iLampStartTicks = tick;
  g_fTALampEnable = lamp != 0;
  return ok;
}

// Whether the reflective lamp burns, whichever lamp is selected.
bool CAsic::Lamp() {
  int status;
  if (_XPASEL(true) == 1) {
    _XPASEL(0, true);
    status = _LAMPSTS(true);
    _XPASEL(1, true);
  } else {
    status = _LAMPSTS(true);
  }
  return status == 1;
}

// True while no paper lies at the document sensor, on every release. The
// sensor sits on the home-sensor input, which reads 1 then below release
// number 0x258 and 0 from 0x258 on.
bool CAsic::DocSensor() {
  const int snr = _HOMESNR(true);
  return Bcd() < 0x258 ? snr != 0 : snr == 0;
}

bool CAsic::IsHome() {
  if (_HOMESNR(true) == 0) return false;
  Position(0);
  return true;
}

namespace {

constexpr int kReturnWaitTicks = 10000;

// The unsigned tick difference since start stays below the limit; a limit of
// 0 or less ends the wait at once.
bool Within(uint32_t start, int ticks) {
  return ticks > 0 && TickCount() - start < static_cast<uint32_t>(ticks);
}

}  // namespace

// Below release number 0x200 the chip has no MOTORENB: its motor flag
// MOTMFLG tells whether the motor still runs. A device that is gone ends the
// wait at once.
void CAsic::WaitMotorStop(int ticks) {
  const uint32_t start = TickCount();
  bool slept = false;
  auto running = [&] { return (Bcd() < 0x200 ? _MOTMFLG(true) : _MOTORENB(true)) == 1 && !DeviceGone(); };
  while (Within(start, ticks) && running()) {
    platform::usleep(1000);
    slept = true;
  }
  if (slept && !DeviceGone()) platform::SleepMs(10);
}

// The GL646 cannot tell when its data transfer ends: a fixed 10 ticks.
void CAsic::WaitScanStop(int ticks) {
  const uint32_t start = TickCount();
  if (DeviceGone()) return;
  if (Bcd() < 0x300) {
    while (TickCount() - start <= 9) platform::usleep(1000);
    platform::SleepMs(10);
    return;
  }
  bool slept = false;
  while (Within(start, ticks) && _DATAENB(true) == 1 && !DeviceGone()) {
    platform::usleep(1000);
    slept = true;
  }
  if (slept && !DeviceGone()) platform::SleepMs(10);
}

void CAsic::WaitHomeStop(int ticks) {
  const uint32_t start = TickCount();
  while (Within(start, ticks) && (_HOMESNR(true) == 0 || _MOTMFLG(true) == 1) && !DeviceGone()) platform::usleep(1000);
}

void CAsic::ReturnUnderWay() {
  m_nReturnOpens = OpenCount();
  m_bReturning = true;
}

bool CAsic::WaitCarriageHome() {
  if (!m_bReturning.exchange(false)) return true;
  const bool powerDown = m_bPowerDownAfterReturn, park = m_bParkAfterReturn;
  m_bPowerDownAfterReturn = m_bParkAfterReturn = false;
  // A power loss stopped the motor: the device's own checks tell the caller.
  if (DeviceGone() || OpenCount() != m_nReturnOpens) return true;
  WaitMotorStop(kReturnWaitTicks);
  if (DeviceGone()) return true;
  // Still on its way at the bound: the carriage did not come home. A return
  // that ended elsewhere (the carriage moved by hand) leaves a carriage away
  // from home, which the caller treats as it treats any.
  const bool running = (Bcd() < 0x200 ? _MOTMFLG(true) : _MOTORENB(true)) == 1;
  // What the stop left for the carriage at home: its lock position, then the
  // motor supplies off.
  if (!running && park && IsHome()) HomePosition();
  if (powerDown) MotorPowerSel(false, -1);
  return !running;
}
