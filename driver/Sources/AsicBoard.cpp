// The controller's board: read-modify-writes of the board's outputs, the
// power and sensor selects, the motor select, the system and bus clocks, the
// connection's rate and the busy wait.
#include "Asic.h"
#include "AsicShared.h"
#include "Clock.h"
#include "ConsoleDebugging.h"

using asic::Byte;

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
