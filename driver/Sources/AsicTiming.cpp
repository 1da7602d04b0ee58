// Line timing and the image buffer: motor steps and carriage units, pixel
// and step times, the motor current, the image memory, BUFSEL, MAXWD and the
// trim of exposure and line period.
#include <algorithm>
#include <climits>

#include "Asic.h"
#include "AsicShared.h"
#include "ConsoleDebugging.h"

using asic::ClampInt;
using asic::kMotorTableEntries;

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
