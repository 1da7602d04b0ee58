#include "Asic.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Clock.h"

std::atomic<int> g_iLampStartTicks{0};
std::atomic<bool> g_fTALampEnable{false};

// The step tables, the buffer segment and the user-data copy start cleared, so
// that nothing the owners have not filled yet reaches the device as chance bytes.
CAsic::CAsic() : m_nPosition(0), m_wBufferBlocks(0), m_nLampStartTick(0), m_nLampSelect(0) {
  std::memset(m_wScanTable, 0, sizeof m_wScanTable);
  std::memset(m_wFastTable, 0, sizeof m_wFastTable);
  std::memset(m_nShadingAddr, 0, sizeof m_nShadingAddr);
  std::memset(m_UserData, 0, sizeof m_UserData);
}

CAsic::~CAsic() = default;

// The shortest line the sensor allows, in pixel clocks. A model without a
// SensorSpeed (0) counts as speed 1: the longest such line, never a division
// by zero.
int CAsic::MinTG() {
  int speed = SensorSpeed();
  if (speed <= 0) speed = 1;
  return ((5504 << _DPIHW(false)) / speed) >> _TGTIME(false);
}

// Line art first, so a line-art setting with BITSET 1 still gives 1 bit.
int CAsic::PixelBits() {
  const int depth = IsBW() ? 1 : Is16Bits() ? 16 : 8;
  return IsColor() ? 3 * depth : depth;
}

// The window in sensor pixels at the hardware resolution, scaled to the
// output resolution.
int CAsic::LinePixels() {
  const int end = _ENDPIXEL(false);
  const int start = _STRPIXEL(false);
  const int dpiset = _DPISET(false);
  const int dpihw = _DPIHW(false);
  return static_cast<int>(static_cast<long long>(end - start) * dpiset / (600 << dpihw));
}

int CAsic::LineBytes() {
  return (LinePixels() * PixelBits() + 7) / 8;
}

int CAsic::SensorDpi() {
  const int hw = HwDpi();
  return hw > 0 ? hw : AsicDpi();
}

// Colour lines that arrive as three sensor lines: a contact sensor or the
// line-rate scan mode of the GL841 and the GL646.
bool CAsic::IsLineRate() {
  const unsigned short bcd = Bcd();
  if (bcd > 0x3FF) return false;
  if (bcd > 0x2FF) return IsCis() || _SCANMOD(false) == 4;
  return IsCis() || _FASTMOD(false) == 1;
}

// ---------------------------------------------------------------------------
// Board switches, power selects and clocks
// ---------------------------------------------------------------------------

namespace {

unsigned char Byte(int v) {
  return static_cast<unsigned char>(v);
}

}  // namespace

// Reads register reg from the scanner, clears the bits of clear, sets those of
// set and writes the byte back at once. A failed read writes nothing: the
// byte's other bits, which drive the board's other outputs, are unknown.
bool CAsic::UpdateReg(int reg, unsigned clear, unsigned set) {
  unsigned char b = 0;
  if (!ReadReg(Byte(reg), &b)) return false;
  b = Byte((b & ~clear) | set);
  return WriteReg(Byte(reg), b);
}

// One selector {register, mask}: set or clear its bits when the board has it.
// ok turns false when the step fails.
void CAsic::Select(const int* selector, bool set, bool& ok) {
  if (selector[0] == 0) return;
  const unsigned mask = Byte(selector[1]);
  if (!UpdateReg(selector[0], set ? 0 : mask, set ? mask : 0)) ok = false;
}

// A switch {register, mask, value} that is switched on and off: with a value,
// on sets the bits of mask and value and off clears them; without one the
// bits of mask are cleared to switch on.
bool CAsic::SetSwitch(const int* sw, bool on) {
  const unsigned m = Byte(sw[1]);
  const unsigned v = Byte(sw[2]);
  if (v != 0) return on ? UpdateReg(sw[0], 0, m | v) : UpdateReg(sw[0], m | v, 0);
  return on ? UpdateReg(sw[0], m, 0) : UpdateReg(sw[0], 0, m);
}

bool CAsic::CheckSystemLowPower() {
  m_bBusPower = false;
  const int* reg = SystemPowerReg();
  if (reg[0] <= 0) return true;
  unsigned char b = 0;
  const bool ok = ReadReg(Byte(reg[0]), &b);
  if ((b & Byte(reg[1])) == Byte(reg[2])) m_bBusPower = true;
  return ok;
}

bool CAsic::MotorBusPowerControl() {
  bool busPowered = false;
  bool ok = true;
  const int* sys = SystemPowerReg();
  if (sys[0] > 0) {
    unsigned char b = 0;
    ok = ReadReg(Byte(sys[0]), &b);
    busPowered = ok && (b & Byte(sys[1])) == Byte(sys[2]);
  }
  const int* motor = MotorBusPowerReg();
  if (motor[0] == 0) return ok;
  const unsigned mask = Byte(motor[1]);
  const bool set = motor[2] != 0 ? busPowered : !busPowered;
  return UpdateReg(motor[0], set ? 0 : mask, set ? mask : 0);
}

bool CAsic::AfeClockSel(bool on) {
  const int* sw = AfeClockSwitch();
  return sw[0] > 0 ? SetSwitch(sw, on) : true;
}

// The sensors a source and side use are powered, the others switched off;
// ShadingFileFromFB keeps the flatbed sensor powered for a feeder side whose
// shading comes from it. True when every step went through.
bool CAsic::CisPowerSel(bool on, int source, int side) {
  const int* sw = CisPowerSwitch();
  if (sw[0] > 0) return SetSwitch(sw, on);

  const int* fb = CISPowerFBSel();
  const int* front = CISPowerAdfFrontSel();
  const int* rear = CISPowerAdfRearSel();
  const int* fromFb = ShadingFileFromFB();
  bool ok = true;
  if (!on) {
    Select(fb, false, ok);
    Select(front, false, ok);
    Select(rear, false, ok);
  } else if (source == 0 && fb[0] != 0) {
    if (fromFb[0] == 0) Select(front, false, ok);
    if (fromFb[1] == 0) Select(rear, false, ok);
    Select(fb, true, ok);
  } else if (source == 4 && side == 2) {
    if (fromFb[0] == 0) Select(fb, false, ok);
    Select(rear, false, ok);
    Select(front, true, ok);
  } else if (source == 4 && side == 4) {
    if (fromFb[1] == 0) Select(fb, false, ok);
    Select(front, false, ok);
    Select(rear, true, ok);
  } else if (source == 4 && side == 6) {
    if (fromFb[0] == 0 && fromFb[1] == 0) Select(fb, false, ok);
    Select(front, true, ok);
    Select(rear, true, ok);
  }
  return ok;
}

bool CAsic::MotorPowerSel(bool on, int source) {
  const int* fb = MotorPowerFBSel();
  const int* adf = MotorPowerAdfSel();
  const int* sheet = MotorPowerSheetfedSel();
  bool ok = true;
  if (!on) {
    Select(fb, false, ok);
    Select(adf, false, ok);
    Select(sheet, false, ok);
  } else if (source == 0) {
    Select(adf, false, ok);
    Select(sheet, false, ok);
    Select(fb, true, ok);
  } else if (source == 4) {
    Select(fb, false, ok);
    Select(sheet, false, ok);
    Select(adf, true, ok);
  } else if (source == 8) {
    Select(fb, false, ok);
    Select(adf, false, ok);
    Select(sheet, true, ok);
  }
  return ok;
}

bool CAsic::AdfSideSel(int side) {
  const int* sw = AdfSideSwitch();
  if (sw[0] <= 0) return true;
  const unsigned m = Byte(sw[1]);
  const unsigned v = Byte(sw[2]);
  // Both sides: the select cleared, so that a one-sided scan before does not
  // leave a single sensor selected.
  if (side == 6) return UpdateReg(sw[0], m, 0);
  if (side == 2) return UpdateReg(sw[0], m, v ^ m);
  if (side == 4) return UpdateReg(sw[0], m, v);
  return UpdateReg(sw[0], 0, 0);
}

bool CAsic::HomeSel(int source) {
  const int* sw = HomeSwitch();
  if (sw[0] <= 0) return true;
  const unsigned m = Byte(sw[1]);
  const unsigned v = Byte(sw[2]);
  return UpdateReg(sw[0], m, source == 4 ? v ^ m : v);
}

// Whether the switch stood at the flatbed before. A switch that cannot be
// read is not moved; its position is then unknown and reported as the ADF's.
bool CAsic::SwitchHomeSensor(bool flatbed) {
  const int* sw = HomeSwitch();
  if (sw[0] <= 0) return true;
  const unsigned m = Byte(sw[1]);
  const unsigned v = Byte(sw[2]);
  unsigned char b = 0;
  if (!ReadReg(Byte(sw[0]), &b)) return false;
  const bool wasFlatbed = (b & m) == v;
  b = Byte((b & ~m) | (flatbed ? v : v ^ m));
  WriteReg(Byte(sw[0]), b);
  return wasFlatbed;
}

bool CAsic::LampLowPowerSel(bool on) {
  const int* sel = LampWarm();
  if (sel[0] <= 0) return false;
  const unsigned mask = Byte(sel[1]);
  return UpdateReg(sel[0], on ? 0 : mask, on ? mask : 0);
}

// A cleared bit selects a motor: the first mask the flatbed's, the second the
// ADF's; source -1 selects neither. Without MotorReg the GL843 family's
// outputs GPIO18 and GPIO19 (register 0xA6 bits 1 and 2) serve.
bool CAsic::MotorSel(int source) {
  const int* reg = MotorReg();
  int r = reg[0];
  unsigned m1 = Byte(reg[1]);
  unsigned m2 = Byte(reg[2]);
  if (r == 0) {
    if (Slave() != 0) return true;
    r = 0xA6;
    m1 = 0x02;
    m2 = 0x04;
  }
  // The fields go out whatever the read gave; the motor lines only when the
  // register was read.
  unsigned char b = 0;
  const bool read = ReadReg(Byte(r), &b);
  const unsigned both = Byte(m1 + m2);
  if (source == -1) {
    _MTRPWR(0, true);
    _ADFSEL(0, true);
    _GPOADF(0, true);
    b = Byte(b | both);
  } else if (source == 4) {
    const int sel = AdfStepSel();
    _MTRPWR(0, true);
    _ADFSEL(0, true);
    _STEPSEL(sel, true);
    _FSTPSEL(sel, true);
    b = Byte((b | both) & ~m2);
  } else {
    _MTRPWR(1, true);
    _ADFSEL(0, true);
    _GPOADF(0, true);
    b = Byte((b | both) & ~m1);
  }
  return read && WriteReg(Byte(r), b);
}

// The clock-select code of SystemClock (MHz) is queued for the next batch
// write and the bridge is asked for the clock. The GL841's CLKSET has two
// bits: a clock of 60 MHz (code 4) does not fit it and is refused.
bool CAsic::SetSystemClock() {
  if (Bcd() < 0x300) return true;
  const int mhz = SystemClock();
  int code;
  switch (mhz) {
    case 12:
    case 24:
      code = 0;
      break;
    case 30:
      code = 1;
      break;
    case 40:
      code = 2;
      break;
    case 48:
      code = 3;
      break;
    case 60:
      code = 4;
      break;
    default:
      return false;
  }
  if (Bcd() <= 0x3FF && code > 3) return false;
  _CLKSET(code, false);
  return SysClock(mhz);
}

bool CAsic::SetAHBClock() {
  return Bcd() >= 0x600 ? AhbClock(SystemClock(), false) : true;
}

bool CAsic::Slave_SetAHBClock() {
  return Bcd() >= 0x600 ? AhbClock(SystemClock(), true) : false;
}

// The bridge has no system-clock request for the second controller: the main
// controller's request is sent with the same clock.
bool CAsic::Slave_SetSystemClock() {
  return Bcd() >= 0x600 ? SysClock(SystemClock()) : false;
}

// Bytes per millisecond the connection carries: TransferRate's first value at
// full speed, its second at high speed, defaults 900 and 6000. (The third, for
// a scan box, needs a connection flag that nothing sets.)
int CAsic::UsbRate() {
  const int* rate = TransferRate();
  if (!Hispeed()) return rate[0] != 0 ? rate[0] : 900;
  return rate[1] != 0 ? rate[1] : 6000;
}

namespace {
// How long the controller may stay busy: 5 s.
constexpr uint32_t kBusyLimitTicks = 300;
}  // namespace

// Waits for register 0x4F bit 4 to clear, polling every 100 ms. False when a
// read fails or the controller is still busy after kBusyLimitTicks.
bool CAsic::CheckBusy() {
  const uint32_t start = TickCount();
  for (;;) {
    if (DeviceGone()) return false;
    platform::SleepMs(100);
    unsigned char b = 0;
    if (!ReadReg(0x4F, &b)) return false;
    if ((b & 0x10) == 0) return true;
    if (TickCount() - start >= kBusyLimitTicks) return false;
  }
}

// ---------------------------------------------------------------------------
// Lamp, sensors and waits
// ---------------------------------------------------------------------------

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
bool CAsic::LampOn(bool on, int lamp) {
  if (lamp == -1) lamp = m_nLampSelect;
  if (lamp != 0 && lamp != 1) return false;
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

// The document sensor sits on the home-sensor input; from release number
// 0x258 it reads 0 while it sees a document.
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

// ---------------------------------------------------------------------------
// Line timing and image-buffer sizing
// ---------------------------------------------------------------------------

namespace {

int ClampInt(long long v) {
  return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

}  // namespace

// Motor steps per inch: MotorDpi full steps (the feeder's with the ADF flag),
// each 2^STEPSEL (2^FSTPSEL fast) steps.
long long CAsic::StepsPerInch(bool fast) {
  return static_cast<long long>(MotorDpi()[m_bAdf ? 1 : 0]) << (fast ? _FSTPSEL(false) : _STEPSEL(false));
}

// Carriage units are 1/UnitDpi inch. A model without UnitDpi or MotorDpi
// converts everything to 0.
int CAsic::Unit2Step(int units, bool fast) {
  const long long perInch = StepsPerInch(fast);
  const int unitDpi = UnitDpi();
  if (unitDpi <= 0 || perInch <= 0) return 0;
  return ClampInt(units * perInch / unitDpi);
}

int CAsic::Step2Unit(int steps, bool fast) {
  const long long perInch = StepsPerInch(fast);
  const int unitDpi = UnitDpi();
  if (unitDpi <= 0 || perInch <= 0) return 0;
  return ClampInt(static_cast<long long>(steps) * unitDpi / perInch);
}

int CAsic::PixelClock() {
  if (Bcd() > 0x2FF) {
    switch (_SCANMOD(false)) {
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
        return 0;
    }
  }
  const int basesel = _BASESEL(false);
  return _FASTMOD(false) == 0 ? 24 / (basesel + 1) : 3 * basesel + 9;
}

// Nanoseconds; 0 without a system clock.
int CAsic::MotorUnitTime() {
  const int mhz = SysClock();
  if (mhz <= 0) return 0;
  const int mcntset = Bcd() > 0x2FF ? _MCNTSET(false) : 0;
  if (mcntset != 0) return (mcntset + 1) * 1000 / mhz;
  return PixelClock() * 1000 / mhz;
}

int CAsic::PixelTime() {
  const int mhz = SysClock();
  if (mhz <= 0) return 0;
  return PixelClock() * 1000 / mhz;
}

// The motor current selection 0-3: the two general-purpose outputs in motor
// current mode take it from the motor's current fields, else from their own
// levels; outputs that are not enabled read 0.
int CAsic::GetVref(bool fast) {
  const int m = _GPOM11(false) + 2 * _GPOM12(false);
  int v;
  if (m == 0)
    v = (_GPIO11(false) | _GPO11(false)) + 2 * (_GPIO12(false) | _GPO12(false));
  else if (Bcd() > 0x2FF)
    v = (fast ? _VRMOVE(false) : _VRSCAN(false)) & m;
  else
    v = (fast ? _FASTPWM(false) : _MTRPWM(false)) & m;
  return v & (_GPOE11(false) + 2 * _GPOE12(false));
}

int CAsic::GetSTEPNO(bool reread) {
  const int s = _STEPNO(reread);
  if (Bcd() > 0x3FF) return s << _STEPTIM(false);
  if (Bcd() > 0x2FF) return 2 * s;
  return s;
}

// Entry index - 1, the index held to the motor table's length.
int CAsic::StepTime(int index, bool fast) {
  if (index >= MaxStep()) index = MaxStep() - 1;
  const int entry = index > 0 ? index - 1 : 0;
  return fast ? m_wFastTable[entry] : m_wScanTable[entry];
}

int CAsic::ImageDramSize() {
  if (_M16DRAM(false) == 1) return 0x200000;
  if (_DRAMSEL(false) == 1) return 0x100000;
  return 0x80000;
}

// From 0x400 the memory DRAMSEL names less a reserve that doubles with each
// step of DPIHW; below, the memory after the image buffer's start.
int CAsic::GetMaxImageSize() {
  if (Bcd() > 0x3FF) {
    int memory;
    switch (_DRAMSEL(false)) {
      case 2:
        memory = 0x800000;
        break;
      case 3:
        memory = 0x1000000;
        break;
      case 4:
        memory = 0x2000000;
        break;
      case 5:
        memory = 0x4000000;
        break;
      default:
        memory = 0x200000;
        break;
    }
    return memory - (0x10800 << _DPIHW(false));
  }
  return ImageDramSize() - 32 * static_cast<int>(_ImageAddr());
}

namespace {
constexpr int kMotorTableEntries = 2048;
constexpr int kBufselMax = 0xFF;      // BUFSEL is one register
constexpr int kMaxwdMax = 0xFFFFFF;   // MAXWD is three registers
constexpr int kLineTimeMax = 0xFFFF;  // LPERIOD and the exposures are two registers
}  // namespace

// BUFSEL: the image data that arrives while the motor accelerates, runs
// FWDSTEP steps and one more line, in blocks (8 KiB, 4 KiB on the GL646),
// at least one and at most what the field holds. False without a line
// period, with BUFSEL unchanged.
bool CAsic::SetBUFSEL(bool now) {
  const int lperiod = _LPERIOD(false);
  if (lperiod <= 0) return false;
  const int steps = std::clamp(GetSTEPNO(false), 0, kMotorTableEntries);
  const long long limit = GetMaxImageSize();
  long long sum = 0;
  for (int i = 0; i < steps; ++i) sum += m_wScanTable[i];
  const long long last = m_wScanTable[steps > 0 ? steps - 1 : 0];
  const long long time = sum + _FWDSTEP(false) * last + lperiod;
  long long bytes = ((time << _TGTIME(false)) / lperiod) * LineBytes();
  if (bytes > limit) bytes = limit;
  const int block = Bcd() > 0x2FF ? 8192 : 4096;
  const long long blocks = std::clamp<long long>((bytes + block - 1) / block, 1, kBufselMax);
  return _BUFSEL(static_cast<int>(blocks), now);
}

// MAXWD: the image-buffer threshold from the line's bytes, the page length
// (GL846 full-page mode) and the chip's memory.
bool CAsic::SetMAXWD(bool now) {
  int bits = m_imgHw.bits;
  if (m_bFastGray && bits <= 24) bits = 24;
  long long d = 2;
  if (_FULLPAGE(false) != 0) {
    const long long lines = m_imgHw.lines;
    d = m_bFastGray || (Slave() != 0 && m_nSide == 6) ? lines * 33 / 64 : lines * 33 / 32;
  }
  long long f = bits > 23 ? 6 : 2;
  long long g;
  long long h;
  if (Bcd() > 0x5FF) {
    g = _SCANMOD(false) == 2 ? 0 : 16LL * m_wBufferBlocks - 4;
    h = 4;
  } else if (Bcd() > 0x3FF) {
    const bool color = bits > 23;
    switch (_DRAMSEL(false)) {
      case 2:
        g = color ? 10900 : 33000;
        break;
      case 3:
        g = color ? 21800 : 66000;
        break;
      case 4:
        g = color ? 43600 : 131000;
        break;
      case 5:
        g = color ? 87300 : 262000;
        break;
      default:
        g = color ? 2700 : 8000;
        break;
    }
    h = 2;
  } else {
    f = 1;
    g = 2000;
    h = 1;
  }
  long long lb = LineBytes();
  if (m_imgHw.xdpi > 2400) lb *= 2;
  const long long maxwd = (((lb / 2) / f) * d + g) / h;
  return _MAXWD(static_cast<int>(std::clamp<long long>(maxwd, 0, kMaxwdMax)), now);
}

// The highest TGTIME the line-time halving may reach: 5, or 3 where the field
// has two bits (GL646).
int CAsic::TgtimeLimit() const {
  return Bcd() < 0x300 ? 3 : 5;
}

// Trims exposure and line period by three per-channel percentages (red,
// green, blue). A period beyond 16 bits is halved while TGTIME can be raised
// and held to 16 bits after that. Negative percentages are refused.
bool CAsic::AdjustTG(int* percent, bool now) {
  if (!percent || percent[0] < 0 || percent[1] < 0 || percent[2] < 0) return false;
  int tg = _TGTIME(false);
  const int tgLimit = TgtimeLimit();
  long long period;
  long long exp[3];
  // Halves the period and the values while it is too long for its field.
  auto fit = [&](long long* values, int n) {
    while (tg < tgLimit && period > kLineTimeMax) {
      ++tg;
      period /= 2;
      for (int i = 0; i < n; ++i) values[i] /= 2;
    }
    period = std::min<long long>(period, kLineTimeMax);
    for (int i = 0; i < n; ++i) values[i] = std::clamp<long long>(values[i], 0, kLineTimeMax);
  };
  auto setAll = [&](const long long* values) {
    return _TGTIME(tg, now) && _LPERIOD(static_cast<int>(period), now) && _EXPR(static_cast<int>(values[0]), now) &&
           _EXPG(static_cast<int>(values[1]), now) && _EXPB(static_cast<int>(values[2]), now);
  };

  if (_CISSET(false) == 1) {
    const int fields[3] = {_EXPR(false), _EXPG(false), _EXPB(false)};
    for (int i = 0; i < 3; ++i) exp[i] = static_cast<long long>(fields[i]) * percent[i] / 100;
    period = std::max({0LL, exp[0], exp[1], exp[2]}) + 100;
    const int lperiod = _LPERIOD(false);
    if (lperiod < period)
      fit(exp, 3);
    else
      period = lperiod;
    return setAll(exp);
  }

  const int tgmode = _TGMODE(false);
  const int lperiod = _LPERIOD(false);
  if (tgmode == 0) {
    const long long scale = std::min({kLineTimeMax, percent[0], percent[1], percent[2]});
    period = lperiod * scale / 100;
    fit(nullptr, 0);
    return _TGTIME(tg, now) && _LPERIOD(static_cast<int>(period), now);
  }

  // Each exposure field holds the line period less that channel's exposure.
  const int fields[3] = {_EXPR(false), _EXPG(false), _EXPB(false)};
  for (int i = 0; i < 3; ++i) exp[i] = static_cast<long long>(lperiod - fields[i]) * percent[i] / 100;
  const int minTg = MinTG();
  period = std::max({0LL, exp[0], exp[1], exp[2]}) + minTg;
  long long value[3];
  for (int i = 0; i < 3; ++i) value[i] = period - exp[i];
  fit(value, 3);
  if (!setAll(value)) return false;
  if (tgmode == 2) _EXPDMY(std::max(1, MinTG() / 256), now);
  return true;
}

// ---------------------------------------------------------------------------
// The device's user-data records
// ---------------------------------------------------------------------------

namespace {

constexpr unsigned kRecordBytes = 32;
constexpr unsigned kMarkerOffset = 24;
constexpr unsigned char kMarker[8] = {'k', 'b', 'r', 'e', 'n', 'o', 'l', 0};

void PutInt32(unsigned char* p, int v) {
  const auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(u >> (8 * i));
}

}  // namespace

// Loads record n into the host copy. True when it carries the marker, or when
// the model keeps no user data (the copy is then all zeros).
bool CAsic::ReadUserData(int n) {
  std::memset(m_UserData, 0, sizeof m_UserData);
  if (DisableUserData() == 1) return true;
  unsigned char buf[512] = {};
  unsigned int count = Bcd() > 0x1FF ? 512 : 64;
  if (!ReadData(_UserAddr(n), buf, count)) return false;
  unsigned char* image = m_UserData + 2;
  std::memcpy(image, buf, kRecordBytes);
  return std::memcmp(image + kMarkerOffset, kMarker, sizeof kMarker) == 0;
}

// Record 1 goes from the host copy as its caller filled it; record 0 is the
// lamp record, its other fields zero.
bool CAsic::WriteUserData(int n) {
  if (DisableUserData() == 1) return true;
  unsigned char lamp[kRecordBytes] = {};
  unsigned char* image = m_UserData + 2;
  if (n == 0) {
    PutInt32(lamp, m_nLampStartTick);
    PutInt32(lamp + 4, m_nLampSelect);
    image = lamp;
  }
  std::memcpy(image + kMarkerOffset, kMarker, sizeof kMarker);
  unsigned int count = kRecordBytes;
  return WriteData(_UserAddr(n), image, count);
}

bool CAsic::CleanUserData(int n) {
  if (DisableUserData() == 1) return true;
  std::memset(m_UserData, 0, sizeof m_UserData);
  unsigned int count = kRecordBytes;
  return WriteData(_UserAddr(n), m_UserData + 2, count);
}

// Words of the serial EEPROM (64 words of 16 bits, Microwire commands through
// register 0x8B: 0x30 write enable, 0x80 + address read, 0x00 write disable;
// the word comes in 0x8F low, 0x8E high). Only the busy tests decide success.
bool CAsic::ReadFromNVRAM(unsigned char* data, unsigned short address, unsigned short count) {
  if (!data && count != 0) return false;
  _EPROMSEL(1, true);
  WriteReg(0x8B, static_cast<unsigned char>(0x30));
  if (!CheckBusy()) return false;
  unsigned char command = static_cast<unsigned char>(0x80 | (address & 0x3F));
  for (unsigned i = 0; i < count; ++i) {
    WriteReg(0x8B, command);
    unsigned char b = 0;
    ReadReg(0x8F, &b);
    uint16_t word = b;
    std::memcpy(data + 2 * i, &word, sizeof word);
    if (!CheckBusy()) return false;
    b = 0;
    ReadReg(0x8E, &b);
    word = static_cast<uint16_t>(word + b * 256);
    std::memcpy(data + 2 * i, &word, sizeof word);
    command = static_cast<unsigned char>((command & 0xC0) | ((command + 1) & 0x3F));
    if (!CheckBusy()) return false;
  }
  WriteReg(0x8B, static_cast<unsigned char>(0x00));
  if (!CheckBusy()) return false;
  _EPROMSEL(0, true);
  return true;
}

// ---------------------------------------------------------------------------
// Motor tables
// ---------------------------------------------------------------------------

// clang-format off
const unsigned short g_wMotorPhaseTable[128] = {
    // kind 1: one phase code every fourth word
    0x33, 0, 0, 0, 0x32, 0, 0, 0, 0x35, 0, 0, 0, 0x38, 0, 0, 0,
    0x3C, 0, 0, 0, 0x18, 0, 0, 0, 0x15, 0, 0, 0, 0x12, 0, 0, 0,
    0x03, 0, 0, 0, 0x02, 0, 0, 0, 0x05, 0, 0, 0, 0x08, 0, 0, 0,
    0x0C, 0, 0, 0, 0x28, 0, 0, 0, 0x25, 0, 0, 0, 0x22, 0, 0, 0,
    // kind 2
    0x3FC0, 0x3F85, 0x3F4B, 0x3F11, 0x3E97, 0x3D1D, 0x3C62, 0x3C27,
    0x3B2C, 0x39F0, 0x38C1, 0x3774, 0x35FA, 0x347C, 0x32FD, 0x317F,
    0x203F, 0x217E, 0x22FD, 0x247C, 0x25FA, 0x2774, 0x28B1, 0x29F0,
    0x2B2C, 0x2C27, 0x2C62, 0x2D1D, 0x2E97, 0x2F11, 0x2F8B, 0x2FC5,
    0x0FC0, 0x0F85, 0x0F4B, 0x0F11, 0x0E97, 0x0D1D, 0x0C62, 0x0C27,
    0x0B2C, 0x09F0, 0x08C1, 0x0774, 0x05FA, 0x047C, 0x02FD, 0x017F,
    0x103F, 0x117E, 0x12FD, 0x147C, 0x15FA, 0x1774, 0x18B1, 0x19F0,
    0x1B2C, 0x1C27, 0x1C62, 0x1D1D, 0x1E97, 0x1F11, 0x1F8B, 0x1FC5,
};
// clang-format on

namespace {

constexpr int kStepTimeMax = 0xFFFF;  // an entry holds 16 bits
constexpr int kPhaseTableBytes = 128;
constexpr unsigned kPhaseTableAddr = 0x01000A00;

unsigned short Held16(long long v) {
  return static_cast<unsigned short>(std::clamp<long long>(v, 0, kStepTimeMax));
}

}  // namespace

// Entries of the chip's motor table: 256 << STEPTIM from the GL843 on, as many
// as the host tables hold at most.
int CAsic::TableEntries() {
  if (Bcd() > 0x3FF) return std::min(256 << std::min(_STEPTIM(false), 3), kMotorTableEntries);
  return MaxStep();
}

// Entries a motor-table slot (1 to 5) holds; 0 for a slot the chip does not
// have. The GL646 keeps its user-data records where a third slot would lie;
// the GL843s take a table in one 2048-byte table-memory transfer.
int CAsic::SlotEntries(int slot) const {
  if (slot < 1 || slot > 5) return 0;
  if (Bcd() > 0x5FF) return 0x4000 / 2;
  if (Bcd() > 0x3FF) return 1024;
  if (Bcd() > 0x2FF) return 512;
  return slot <= 2 ? 256 : 0;
}

// The largest TGTIME the field holds: 3 on the GL646, else 7.
int CAsic::TgtimeMax() const {
  return Bcd() < 0x300 ? 3 : 7;
}

bool CAsic::GetMotorTable(unsigned short*& table, int& count, bool fast) {
  char name[] = "MotorBackRatio";
  int ratios[2] = {85, 85};
  ReadAddOn(name, ratios, 2);
  const int ratio = m_bAdf && ratios[1] > 0 ? ratios[1] : ratios[0];
  const int shift = fast ? _FSTPSEL(false) : _STEPSEL(false);
  const int vref = GetVref(fast);
  const int entries = TableEntries();
  unsigned short* t = fast ? m_wFastTable : m_wScanTable;
  if (MotorUnitTime() <= 0) {
    std::printf("GetMotorTable: the motor timer has no clock; no table\n");
    return false;
  }

  int n = entries;
  int filled = entries;  // host entries the build touches
  // An empty slope counts as none.
  auto slope = [&](int a, int b) {
    int words = n;
    if (!GetSlope(t, words, a, b)) return false;
    if (words <= 0) return false;
    n = words;
    return true;
  };
  if (slope(shift, vref) || slope(-1, -1)) {
    if (n > entries) {
      std::printf("GetMotorTable: slope of %d speeds cut to the chip's %d\n", n, entries);
      filled = n;
      n = entries;
    }
    bool held = false;
    for (int i = 0; i < n; ++i) {
      const long long speed = static_cast<long long>(t[i]) << shift;
      held = held || speed > kStepTimeMax;
      t[i] = Held16(speed);
      if (fast) t[i] = Held16(static_cast<long long>(t[i]) * ratio / 100);
    }
    if (held) std::printf("GetMotorTable: slope speeds above 0xFFFF at step selection %d held at 0xFFFF\n", shift);
  } else {
    int start = 0, top = 0, shape = 0;
    if (!GetCurve(start, top, shape, shift, vref, false) && !GetCurve(start, top, shape, -1, -1, false)) return false;
    if (shape <= 0) {
      std::printf("GetMotorTable: curve shape %d refused\n", shape);
      return false;
    }
    long long peak = static_cast<long long>(top) << shift;
    if (fast) peak = peak * ratio / 100;
    GammaCurve(start, ClampInt(peak), shape, t, n);
  }
  ConvertPPS(t, t, n);
  // The chip may read past the slope's end: it keeps the last speed there.
  for (int i = n; i < filled; ++i) t[i] = t[n - 1];
  table = t;
  count = n;
  return true;
}

// Speeds rising with (i/m)^(100/shape) to top; the first entry start percent
// of the second, never 0. Speeds are held to what an entry holds.
void CAsic::GammaCurve(int start, int top, int shape, unsigned short* table, int count) {
  if (!table || count <= 0 || shape <= 0) return;
  const int m = count - 1;
  if (m == 0) {
    table[0] = Held16(top);
    return;
  }
  for (int i = m; i >= 1; --i) {
    const double v = top * std::exp(std::log(static_cast<double>(i) / m) * 100 / shape);
    table[i] = Held16(static_cast<long long>(std::clamp(v, 0.0, static_cast<double>(kStepTimeMax))));
  }
  const unsigned short first = Held16(static_cast<long long>(start) * table[1] / 100);
  table[0] = first == 0 ? 1 : first;
}

// Step times in motor-timer periods. A step longer than 16 bits lengthens
// the period (TGTIME up, line period and exposures halved, all queued) and
// the conversion starts again from the speeds as they came; with TGTIME at
// its largest the step is held at the longest an entry holds.
void CAsic::ConvertPPS(unsigned short* speeds, unsigned short* times, int count) {
  if (!speeds || !times || count <= 0) return;
  const int unit = MotorUnitTime();
  if (unit <= 0) {
    std::printf("ConvertPPS: the motor timer has no clock\n");
    return;
  }
  const std::vector<unsigned short> source(speeds, speeds + count);
  int tgtime = _TGTIME(false);
  bool held = false;
  for (int i = 0; i < count;) {
    const int k = (1000000000 >> tgtime) / unit;
    if (i == 0) held = false;
    int t = source[i] != 0 ? k / source[i] : k;
    if (t > kStepTimeMax) {
      if (tgtime < TgtimeMax()) {
        ++tgtime;
        _TGTIME(tgtime, false);
        _LPERIOD(_LPERIOD(false) / 2, false);
        _EXPR(_EXPR(false) / 2, false);
        _EXPG(_EXPG(false) / 2, false);
        _EXPB(_EXPB(false) / 2, false);
        i = 0;
        continue;
      }
      t = kStepTimeMax;
      held = true;
    }
    times[i++] = static_cast<unsigned short>(t);
  }
  if (held) std::printf("ConvertPPS: steps longer than the motor timer holds at TGTIME %d were shortened\n", tgtime);
}

bool CAsic::SetSTEPNO(int ydpi, bool now) {
  int tgtime = _TGTIME(false);
  long long lperiod = _LPERIOD(false);
  long long exp[3] = {_EXPR(false), _EXPG(false), _EXPB(false)};
  const long long resolution = static_cast<long long>(MotorDpi()[m_bAdf ? 1 : 0]) << _STEPSEL(false);
  if (resolution <= 0) {
    std::printf("SetSTEPNO: no motor resolution (MotorDpi)\n");
    return false;
  }
  const long long lines = (static_cast<long long>(_LINESEL(false)) << _MULDMYLN(true)) + 1;
  long long s = lines * lperiod * ydpi / resolution;
  const int mcntset = _MCNTSET(false);
  if (mcntset > 0) s = PixelClock() * s / (mcntset + 1);
  if ((IsCis() || IsLineRate()) && IsColor()) s *= 3;
  while (s > kStepTimeMax && tgtime < TgtimeMax()) {
    ++tgtime;
    s /= 2;
    lperiod /= 2;
    for (long long& e : exp) e /= 2;
  }
  s = std::min<long long>(s, kStepTimeMax);
  _TGTIME(tgtime, false);
  _LPERIOD(static_cast<int>(lperiod), false);
  _EXPR(static_cast<int>(exp[0]), false);
  _EXPG(static_cast<int>(exp[1]), false);
  _EXPB(static_cast<int>(exp[2]), false);

  unsigned short* table = nullptr;
  int count = 0;
  if (!GetScanTable(table, count)) return false;
  // A build that had to lengthen the timer period counts in the longer one.
  const int raised = _TGTIME(false) - tgtime;
  if (raised > 0) s >>= raised;
  int i = 0;
  while (i < count && table[i] > s) ++i;
  if (i == count) i = count - 1;
  const int entries = TableEntries();
  for (int j = i; j < entries; ++j) table[j] = static_cast<unsigned short>(s);

  int a;
  if (Bcd() > 0x3FF) {
    const int unit = 1 << _STEPTIM(false);
    a = std::min((unit + i) / unit, 255);
  } else {
    a = std::min(i + 1, MaxStep() - 1);
    if (Bcd() > 0x2FF) a = (a + 1) / 2;
  }
  if (a <= 0) a = 1;
  return _STEPNO(a, now) && _FASTNO(a, now);
}

// Entries are 16-bit words, low byte first. The GL843s take the table through
// table memory, whose address register shares a bit with MTRTBL: that bit is
// cleared again at once.
bool CAsic::WriteMotorTable(int count, int slot, unsigned short* table) {
  if (!table || count < 0 || count > SlotEntries(slot)) {
    std::printf("WriteMotorTable: %d entries do not fit motor slot %d\n", count, slot);
    return false;
  }
  std::vector<unsigned char> bytes(2 * static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    bytes[2 * i] = static_cast<unsigned char>(table[i]);
    bytes[2 * i + 1] = static_cast<unsigned char>(table[i] >> 8);
  }
  unsigned int length = static_cast<unsigned int>(bytes.size());
  if (Bcd() > 0x3FF && Bcd() < 0x600) {
    unsigned char buffer[2048] = {};
    std::memcpy(buffer, bytes.data(), length);
    const bool ok = WriteSramData(static_cast<unsigned short>(0x3800 + slot * 0x800), buffer, length);
    _MTRTBL(0, true);
    return ok;
  }
  return WriteData(_MotorAddr(slot - 1), bytes.data(), length);
}

bool CAsic::WriteScanTable() {
  if (Bcd() > 0x3FF) {
    const int n = TableEntries();
    return WriteMotorTable(n, 1, m_wScanTable) && WriteMotorTable(n, 2, m_wScanTable) &&
           WriteMotorTable(std::min(n, 256), 3, m_wScanTable);
  }
  if (Bcd() > 0x2FF) {
    const int n = MaxStep();
    return WriteMotorTable(n, 1, m_wScanTable) && WriteMotorTable(n, 2, m_wScanTable) &&
           WriteMotorTable(n, 3, m_wScanTable);
  }
  return WriteMotorTable(MaxStep(), 1, m_wScanTable);
}

// The whole chip table goes out, the slope's continuation with it.
bool CAsic::WriteFastTable() {
  unsigned short* table = nullptr;
  int count = 0;
  if (!GetFastTable(table, count)) return false;
  const int n = std::max(count, TableEntries());
  if (Bcd() > 0x5FF) return WriteMotorTable(n, 4, table) && WriteMotorTable(n, 5, table);
  if (Bcd() > 0x2FF) return WriteMotorTable(n, 4, table);
  return WriteMotorTable(n, 2, table);
}

bool CAsic::WriteStaticScanTable(int count, unsigned short value) {
  if (Bcd() < 0x600 && (IsCis() || IsLineRate()) && IsColor()) count *= 3;
  if (count <= 0 || count > TableEntries()) {
    std::printf("WriteStaticScanTable: %d entries refused\n", count);
    return false;
  }
  std::fill(m_wScanTable, m_wScanTable + count, value);
  if (Bcd() > 0x2FF)
    return WriteMotorTable(count, 1, m_wScanTable) && WriteMotorTable(count, 2, m_wScanTable) &&
           WriteMotorTable(count, 3, m_wScanTable);
  return WriteMotorTable(count, 1, m_wScanTable);
}

// Kind 2 also sets up the SPI motor interface and pulses SPI_MOT before the
// table goes out. Any other kind loads zeros.
bool CAsic::WriteMotorPhaseTable(int kind) {
  if (Bcd() < 0x600) return true;
  unsigned char buffer[kPhaseTableBytes] = {};
  if (kind == 1 || kind == 2) {
    const unsigned short* half = g_wMotorPhaseTable + (kind - 1) * 64;
    for (int i = 0; i < 64; ++i) {
      buffer[2 * i] = static_cast<unsigned char>(half[i]);
      buffer[2 * i + 1] = static_cast<unsigned char>(half[i] >> 8);
    }
  }
  if (kind == 2) {
    const unsigned char regs[][2] = {{0xC0, 0x40}, {0xC1, 0}, {0xC2, 0}, {0xC3, 0}, {0xC4, 1}, {0xBB, 0}, {0xBC, 0}};
    for (const auto& r : regs) WriteReg(r[0], r[1]);
    _SPI_MOT(1, true);
    _SPI_MOT(0, true);
  }
  unsigned int length = kPhaseTableBytes;
  return WriteData(kPhaseTableAddr, buffer, length);
}

// ---------------------------------------------------------------------------
// Carriage and feeder moves
// ---------------------------------------------------------------------------

namespace {

constexpr int kFeedlMax = 0xFFFFFF;  // FEEDL is three registers
constexpr int kMoveWaitTicks = 10000;

// A distance as FMOVNO groups of pair steps (half up, half down) and FEEDL
// steps between, FEEDL at least least; a distance shorter than one pair is
// one group and one step.
struct Split {
  int fmovno, feedl;
};

Split SplitSteps(long long steps, int pair, int cap, int least, int fmovno = 0, int limit = INT_MAX) {
  if (steps < pair) return {1, 1};
  long long f = steps / pair;
  if (f >= 256) f = cap;
  if (fmovno > 0) f = fmovno;
  f = std::min<long long>(f, limit);
  const long long rest = std::clamp<long long>(steps - pair * f, least, kFeedlMax);
  return {static_cast<int>(f), static_cast<int>(rest)};
}

// Ticks since start, as the unsigned difference of the tick count.
uint32_t Since(uint32_t start) {
  return TickCount() - start;
}

}  // namespace

CAsic::Borrowed CAsic::Borrow(bool steptim) {
  return {_ACDCDIS(false), _FEEDL(false), _LPERIOD(false), _TGTIME(false),
          _EXPR(false),    _EXPG(false),  _EXPB(false),    steptim ? _STEPTIM(false) : -1};
}

void CAsic::GiveBack(const Borrowed& saved) {
  _MTRREV(0, false);
  _ACDCDIS(saved.acdcdis, false);
  _FEEDL(saved.feedl, false);
  _LPERIOD(saved.lperiod, false);
  _TGTIME(saved.tgtime, false);
  _EXPR(saved.expr, false);
  _EXPG(saved.expg, false);
  _EXPB(saved.expb, false);
  if (saved.steptim >= 0) _STEPTIM(saved.steptim, false);
}

void CAsic::FastFeedSetup(bool backward) {
  _ACDCDIS(0, false);
  _NOTHOME(0, false);
  _AGOHOME(0, false);
  _MTRPWR(1, false);
  _FASTFED(1, false);
  _MTRREV(backward ? 1 : 0, false);
}

// STEPTIM for a feeder move: PaperForwardControl's third value less one when
// it is set, else 0.
void CAsic::FeederSteptim(int plusOne) {
  if (plusOne > 0)
    _STEPTIM(plusOne - 1, false);
  else if (_STEPTIM(false) > 0)
    _STEPTIM(0, false);
}

// The groups of 2^STEPTIM steps a run may accelerate through: the fast table
// written holds TableEntries() steps. With STEPTIM 4 to 7 (GL846) that is
// less than FMOVNO holds; the rest of the distance goes at the top speed.
int CAsic::TableGroups(const char* move) {
  const int steptim = _STEPTIM(false);
  const int groups = TableEntries() >> steptim;
  if (steptim > 3)
    std::printf("%s: STEPTIM %d asks for more motor table than is written; at most %d groups accelerate\n", move,
                steptim, groups);
  return std::max(groups, 1);
}

void CAsic::FeederSplit(long long steps, int cap, int fmovno) {
  const int groups = TableGroups("FeederSplit");
  const Split s = SplitSteps(steps, 2 << _STEPTIM(false), cap, 1, fmovno, groups);
  _FMOVNO(s.fmovno, false);
  _FEEDL(s.feedl, false);
}

// The batch, the fast table and the motor start; chained: each only after
// the one before went through. What building the table queued (a longer
// timer period) is sent before the start as well.
bool CAsic::StartFeed(bool chained) {
  bool ok = WriteAllReg();
  if (ok || !chained) ok = WriteFastTable() && ok;
  if (ok || !chained) ok = WriteAllReg() && ok;
  if (ok || !chained) ok = _MOVE(1, true) && ok;
  return ok;
}

void CAsic::StopFeed() {
  _MTRPWR(0, true);
  _FEEDL(1, true);
  WaitMotorStop(kMoveWaitTicks);
  _MTRPWR(1, true);
}

bool CAsic::MoveCarriage(int units, bool clamp) {
  long long position = static_cast<long long>(m_nPosition) + units;
  if (position < 0) {
    if (clamp) units = ClampInt(units - position);
    position = 0;
  }
  m_nPosition = ClampInt(position);
  const int unitDpi = UnitDpi();
  const long long perInch = static_cast<long long>(MotorDpi()[0]) << _FSTPSEL(false);
  long long steps = unitDpi > 0 ? units * perInch / unitDpi : 0;
  if (steps == 0) return false;

  const Borrowed saved = Borrow(false);
  FastFeedSetup(steps < 0);
  steps = steps < 0 ? -steps : steps;
  Split s;
  if (Bcd() > 0x3FF) {
    s = SplitSteps(steps, 2 << _STEPTIM(false), 255, 1, 0, TableGroups("MoveCarriage"));
  } else if (Bcd() > 0x2FF) {
    s = SplitSteps(steps, 4, MaxStep() / 2 - 1, 0);
  } else {
    _LPERIOD(100, false);
    s = SplitSteps(steps, 2, MaxStep() - 1, 0);
  }
  _FMOVNO(s.fmovno, false);
  _FEEDL(s.feedl, false);
  const bool ok = StartFeed(true);
  GiveBack(saved);
  return ok;
}

// True only when the carriage is at home already; otherwise it goes home
// (a forward move first on a model with a feeder motor) and the caller tests
// the home sensor.
bool CAsic::HomeCarriage() {
  const int* step = HomeCarriageStep();
  const int forward = step[0] != 0 ? step[0] : 3;
  const int backward = step[1] != 0 ? step[1] : -13;
  if (IsHome()) return true;
  if (_MOTMFLG(true) == 0 && !IsHome() && _MOTMFLG(true) == 0) {
    if (MotorDpi()[1] > 0 && forward != 0 && MoveCarriage(UnitDpi() * forward, false)) WaitMotorStop(kMoveWaitTicks);
    if (MoveCarriage(UnitDpi() * backward, false)) WaitMotorStop(kMoveWaitTicks);
  }
  return false;
}

// Two relative moves to the lock position (1/100 inch) with the lock curve.
bool CAsic::HomePosition() {
  const int* lock = LockPosition();
  if (lock[0] == 0) return false;
  const int position = lock[1];
  const int extra = lock[2];
  WaitMotorStop(kMoveWaitTicks);
  m_bLock = true;
  platform::SleepMs(200);
  MoveCarriage(ClampInt(static_cast<long long>(position) * UnitDpi() / 100), false);
  WaitMotorStop(kMoveWaitTicks);
  MoveCarriage(ClampInt(static_cast<long long>(position + extra) * UnitDpi() / 100), false);
  WaitMotorStop(kMoveWaitTicks);
  platform::SleepMs(100);
  m_bLock = false;
  return true;
}

bool CAsic::MoveAdf(int steps, bool) {
  const int* control = PaperForwardControl();
  const Borrowed saved = Borrow(true);
  FeederSteptim(control[2]);
  FastFeedSetup(steps < 0);
  if (control[0] != 0) WriteReg(0x80, Byte(control[0]));
  FeederSplit(std::llabs(static_cast<long long>(steps)), 128, control[1]);
  StartFeed(false);
  GiveBack(saved);
  return true;
}

// Feeds until the sheet reaches the feeder's sensor. The result stays true
// when no paper arrives in time: callers read the sensor; the log says so.
bool CAsic::AdfLoadPaper(bool wait) {
  long long d = static_cast<long long>(UnitDpi()) * (AdfStepSel() + 1);
  if (AdfCaps()[10] != 0) d = AdfCaps()[10];
  if (AdfScanFastMove() != 0) d = AdfScanFastMove();
  if (Bcd() >= 0x600) d = Unit2Step(ClampInt(UnitDpi() * d / 100), true);
  if (!wait) d /= 2;

  const Borrowed saved = Borrow(true);
  FeederSteptim(0);
  FastFeedSetup(false);
  FeederSplit(std::max<long long>(d, 0), 128, 0);
  StartFeed(false);
  const uint32_t started = TickCount();
  const uint32_t limit = wait ? 10000 : 1000;
  bool arrived = false;
  while (!(arrived = !AdfSensor()) && Since(started) <= limit && !DeviceGone()) {
  }
  StopFeed();
  GiveBack(saved);
  if (!arrived) std::printf("AdfLoadPaper: no paper at the feeder sensor after %u ticks\n", limit);
  return true;
}

// True when the feeder sensor is free, at once or before the time limit.
bool CAsic::AdfEjectPaper() {
  const uint32_t began = TickCount();
  if (AdfSensor()) return true;
  const int* control = PaperForwardControl();
  const Borrowed saved = Borrow(true);
  FeederSteptim(control[2]);
  FastFeedSetup(false);
  const unsigned char kept = static_cast<unsigned char>(GetRegs(0x80, 1));
  if (control[0] != 0) WriteReg(0x80, Byte(control[0]));
  FeederSplit(100000, 128, 0);
  StartFeed(false);
  const uint32_t limit = EjectPaperDelayTime() > 0 ? static_cast<uint32_t>(EjectPaperDelayTime()) : 15000;
  bool clear = false;
  while (!(clear = AdfSensor()) && Since(began) <= limit && !DeviceGone()) {
    // Below 0x400 there is no sensor to ask: the clock must go on all the same.
    if (Bcd() < 0x400) platform::usleep(1000);
  }
  StopFeed();
  GiveBack(saved);
  if (control[0] != 0) WriteReg(0x80, kept);
  if (!clear) std::printf("AdfEjectPaper: paper still at the feeder sensor after %u ticks\n", limit);
  return clear;
}

// Feeds until the document and feeder sensors are both free. The result
// stays true after a time-out; the log says so.
bool CAsic::AdfEjectAllPaper() {
  const Borrowed saved = Borrow(true);
  FeederSteptim(0);
  FastFeedSetup(false);
  FeederSplit(300000, 255, 0);
  StartFeed(false);
  const uint32_t started = TickCount();
  const uint32_t limit = 30000;
  bool clear = false;
  while (!clear && Since(started) <= limit && !DeviceGone()) {
    platform::usleep(1000);
    if (DocSensor()) {
      platform::usleep(1000);
      clear = AdfSensor();
    }
  }
  StopFeed();
  GiveBack(saved);
  if (!clear) std::printf("AdfEjectAllPaper: paper still in the feeder after %u ticks\n", limit);
  return true;
}
