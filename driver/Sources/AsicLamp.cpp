// The lamps and the sensors: lamp on and off with its start tick, the home
// and document sensors, and the waits for the motor, the scan and the
// carriage to stop.
#include <algorithm>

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
// The selection is the one written: a record that names the transparency
// lamp while the reflective one is selected (LampOn switching lamps) leaves
// the reflective one selected.
bool CAsic::IsLampOn() {
  if (LampTick() == 0) {
    m_nLampStartTick = 0;
    m_nLampSelect = 0;
  } else {
    m_nLampTick = m_nLampStartTick;
  }
  bool on = _LAMPSTS(true) == 1;
  if (!on && m_nLampSelect == 1 && _XPASEL(false) == 1) {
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
constexpr uint32_t kStopTicks = 1;  // a stop is looked for every tick

// The unsigned tick difference since start stays below the limit; a limit of
// 0 or less ends the wait at once.
bool Within(uint32_t start, int ticks) {
  return ticks > 0 && TickCount() - start < static_cast<uint32_t>(ticks);
}

}  // namespace

void CAsic::SetStopCheck(StopCheck check, void* context) {
  std::lock_guard<std::mutex> hold(m_stopCheckLock);
  m_pStopCheck = check;
  m_pStopContext = context;
  m_StopCheckThread = std::this_thread::get_id();
}

// The button task's waits look too: the check is read under its lock.
bool CAsic::StopAsked() const {
  StopCheck check = nullptr;
  void* context = nullptr;
  {
    std::lock_guard<std::mutex> hold(m_stopCheckLock);
    if (std::this_thread::get_id() != m_StopCheckThread) return false;
    check = m_pStopCheck;
    context = m_pStopContext;
  }
  return check && check(context);
}

// Below release number 0x200 the chip has no MOTORENB: its motor flag
// MOTMFLG tells whether the motor still runs. A device that is gone ends the
// wait at once; so does a stop asked. A motor still running at the
// carriage's cap is logged.
void CAsic::WaitMotorStop(int ticks) {
  WaitMotorStopFrom(TickCount(), ticks);
}

// The bound counts from start: a wait begun before (the sleep until home)
// ends where the whole wait would.
void CAsic::WaitMotorStopFrom(uint32_t start, int ticks) {
  const int travel = CarriageTicks();
  const int bound = std::min(ticks, travel);
  uint32_t looked = TickCount();
  bool slept = false, stopped = false;
  auto running = [&] { return MotorRunning() && !DeviceGone(); };
  while (Within(start, bound)) {
    if (!running()) {
      stopped = true;
      break;
    }
    platform::usleep(1000);
    slept = true;
    if (TickCount() - looked >= kStopTicks) {
      looked = TickCount();
      if (StopAsked()) return;
    }
  }
  if (!stopped && bound >= travel && running()) {
    LogPrint("WaitMotorStop: the motor still runs after %d ticks\n", bound);
    return;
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
  const int cap = CarriageTicks();
  const int bound = std::min(ticks, cap);
  const uint32_t start = TickCount();
  bool away = true;
  while (Within(start, bound) && (away = _HOMESNR(true) == 0 || _MOTMFLG(true) == 1) && !DeviceGone())
    platform::usleep(1000);
  if (away && bound >= cap && !DeviceGone()) LogPrint("WaitHomeStop: the carriage is not home after %d ticks\n", bound);
}

void CAsic::ReturnUnderWay(uint64_t homeAt) {
  m_nReturnOpens = OpenCount();
  m_nHomeAtMicros = homeAt;
  m_bReturning = true;
}

void CAsic::WakeCarriageWait() {
  {
    std::lock_guard<std::mutex> hold(m_homeWaitLock);
    ++m_nHomeWakes;
  }
  m_homeWake.notify_all();
}

// One wait until then; a wake looks at the stop check and waits on.
bool CAsic::SleepUntilHome(uint64_t at) {
  std::unique_lock<std::mutex> hold(m_homeWaitLock);
  for (;;) {
    const unsigned wakes = m_nHomeWakes;
    hold.unlock();
    if (StopAsked()) return false;
    hold.lock();
    const uint64_t now = platform::NowMicros();
    if (now >= at) return true;
    platform::WaitFor(m_homeWake, hold, at - now, [&] { return m_nHomeWakes != wakes; });
  }
}

bool CAsic::WaitCarriageHome() {
  if (!m_bReturning.exchange(false)) return true;
  const uint64_t homeAt = m_nHomeAtMicros.exchange(0);
  const bool powerDown = m_bPowerDownAfterReturn, park = m_bParkAfterReturn;
  m_bPowerDownAfterReturn = m_bParkAfterReturn = false;
  // A power loss stopped the motor: the device's own checks tell the caller.
  if (DeviceGone() || OpenCount() != m_nReturnOpens) {
    m_bHomeSent = false;
    return true;
  }
  StartSentHome();
  // The carriage's arrival, known from its return, is slept until; the motor
  // then tells whether it is there. One that still runs (moved by hand, a
  // slower table) is looked at until the cap, counted from the wait's start.
  const uint32_t start = TickCount();
  bool ended = false;
  if (homeAt != 0) {
    const uint64_t cap = platform::NowMicros() + uint64_t(CarriageTicks()) * 1000000 / 60;
    ended = !SleepUntilHome(std::min(homeAt, cap));
  }
  if (!ended) WaitMotorStopFrom(start, kReturnWaitTicks);
  if (DeviceGone()) return true;
  // Ended by a stop: the return goes on, and what is left for it with it.
  if (ended || StopAsked()) {
    m_bPowerDownAfterReturn = powerDown;
    m_bParkAfterReturn = park;
    m_nHomeAtMicros = homeAt;
    m_bReturning = true;
    return false;
  }
  // A return still on its way at the cap, or one that ended elsewhere (the
  // carriage moved by hand), leaves a carriage away from home, which the
  // caller treats as it treats any.
  // What the stop left for the carriage at home: its lock position, then the
  // motor supplies off.
  if (park && IsHome()) HomePosition();
  if (powerDown) MotorPowerSel(false, -1);
  return true;
}

// The close gives a carriage on its way home 3 s to get there, then cuts its
// motor's supplies wherever it is: the next start homes it.
void CAsic::EndReturnAtClose() {
  constexpr int kCloseWaitTicks = 180;
  if (!m_bReturning.exchange(false)) return;
  m_nHomeAtMicros = 0;
  m_bPowerDownAfterReturn = m_bParkAfterReturn = false;
  if (DeviceGone() || OpenCount() != m_nReturnOpens) {
    m_bHomeSent = false;
    return;
  }
  StartSentHome();
  WaitMotorStop(kCloseWaitTicks);
  if (DeviceGone()) return;
  if (MotorRunning()) LogPrint("The close stops the carriage on its way home\n");
  _MTRPWR(0, true);
  MotorPowerSel(false, -1);
}

void CAsic::RecoverCarriage() {
  m_bReturning = false;
  m_nHomeAtMicros = 0;
  m_bHomeSent = false;
  m_bPowerDownAfterReturn = m_bParkAfterReturn = false;
  _MTRPWR(0, true);
  _MTRPWR(1, true);
}

bool CAsic::SendCarriageHome() {
  if (DeviceGone()) return false;
  m_bHomeSent = true;
  ReturnUnderWay();
  StartSentHome();
  return true;
}

bool CAsic::StartSentHome() {
  if (!m_bHomeSent.exchange(false)) return false;
  if (DeviceGone()) return true;
  // A run under way stops where it is; the way home starts from there.
  if (MotorRunning()) {
    _MTRPWR(0, true);
    _MTRPWR(1, true);
  }
  if (IsHome()) return true;
  const int* step = HomeCarriageStep();
  const int backward = step[1] != 0 ? step[1] : -13;
  MoveCarriageNow(UnitDpi() * backward, false);
  return true;
}
