// Scan parameters: the requested image becomes a settings level, the
// hardware image and the register set-up that does not depend on the motor;
// the calibration request, the gray channel, the contact sensor's lamps and
// the mirror buffer.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Clock.h"
#include "ConsoleDebugging.h"
#include "DriverShared.h"
#include "Scan.h"

namespace {

// A whole-scan transfer's read on the line path: about this many bytes of
// lines, within these bounds in lines.
constexpr int kWholeScanBatchBytes = 1024 * 1024;
constexpr int kWholeScanBatchMin = 32;
constexpr int kWholeScanBatchMax = 64;

// Controller averaging divisors, by index.
constexpr int kDivisor[10] = {1, 2, 3, 4, 5, 6, 8, 10, 12, 15};

int Clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// The capability record of a settings source code; the flatbed's for any
// code not listed.
const SourceCapabilityRecord& CapOf(int source) {
  switch (source) {
    case 1:
      return PositiveCap;
    case 2:
      return NegativeCap;
    case 4:
      return AdfCap;
    case 8:
      return SheetfedCap;
    default:
      return ReflectionCap;
  }
}

}  // namespace

// A batch is a whole number of the two-sided line pairs, and no more than the
// lines the controller delivers.
int CScan::WholeScanBatch() {
  const int bpl = m_imgHw.bytesPerLine;
  const bool twoSided = m_nSide == 6;
  if (bpl <= 0 || GetLimitScan() != 0 || GetScanBulk(0) > 0) return 0;
  if ((_COMPENB(false) == 1 && !Is16Bits()) || (twoSided && m_bFastGray) || (Slave() > 0 && m_nSide != 2)) return 0;
  int n = std::clamp(kWholeScanBatchBytes / bpl, kWholeScanBatchMin, kWholeScanBatchMax);
  if (m_nTotalLines > 0) n = std::min(n, m_nTotalLines);
  if (twoSided) n = std::max(n - n % 2, 2);
  return std::max(n, 1);
}

// A request without a resolution is refused before anything is read or sent.
bool CScan::SetScanParam() {
  tagIMG& R = m_imgReq;
  if (R.xdpi <= 0 || R.ydpi <= 0) {
    LogPrint("SetScanParam: no scan at %d x %d dpi\n", R.xdpi, R.ydpi);
    return false;
  }

  // The settings level of the request.
  const int cisset = static_cast<int>(_CISSET(false));
  m_nPadPixels = 0;
  const int bits = R.bits;
  if (TrueGray() > 0 && cisset != 1 && start_scan.GrayChannel != 0 && R.bits <= 16 && R.xdpi <= 600) R.bits = 24;
  const bool twoSidedFeeder =
      (m_nSource == 4 && (AdfCaps()[4] != 0 || AdfDuplex() != 0)) || (m_nSource == 8 && SheetfedDuplex() != 0);
  if (twoSidedFeeder) {
    const int d = m_nSide == 6 && !m_bFastGray && Slave() == 0 ? 2 : 1;
    ReadSettings(m_nSource, R.bits, R.xdpi / d, m_nSide);
  } else {
    ReadSettings(m_nSource, R.bits, R.xdpi, -1);
  }
  R.bits = bits;

  // Release number and clocks.
  if (BcdDevice() > 0) Bcd(static_cast<unsigned short>(BcdDevice()));
  const bool systemClock = SetSystemClock();
  const bool ahbClock = SetAHBClock();
  bool ok = systemClock && ahbClock;

  // Mirroring moves a feeder window to its mirror position.
  const int mirrorBit = (start_scan.Flags[1] & kStartMirror) ? 1 : 0;
  const bool mirror = (m_nSource == 0 && HorizontalMirror() != mirrorBit) ||
                      (m_nSource == 4 && AdfHorizontalMirror() != mirrorBit) ||
                      (m_nSide == 2 && AdfDoMirrorImage()[0] != 0) ||
                      (AdfManualSetParam() == 0 && m_nSource == 4 && IsCis() && m_nSide == 2);
  if (mirror) {
    int page;
    if (m_nSource == 1 && PageSize()[2] > 0)
      page = PageSize()[2];
    else if (m_nSource == 2 && PageSize()[4] > 0)
      page = PageSize()[4];
    else
      page = AreaPage()[2];
    // Without UnitDpi the mirror position is unknown: the window stays.
    if (m_nSource == 4 && UnitDpi() > 0) {
      const long long k = m_nSide == 6 ? 2 : 1;
      R.xorg = static_cast<int>(static_cast<long long>(R.xdpi) * page / (UnitDpi() * k) - (R.xorg + R.pixelsPerLine));
    }
    if (R.xorg < 0) R.xorg = 0;
  }

  // Gray channel and averaging.
  if (R.bits <= 16 && m_nGrayChannel != 0 && !m_bFastGray) _FILTER(m_nGrayChannel, false);
  if (m_bNoHwAverage) _AVEENB(0, false);

  // The seven-segment display shows the button count.
  const unsigned char count = g_Button_UpDown_Count;
  if (SevenSegmentID()[0] != 0 && count != 0 && count < kSevenSegmentGlyphs)
    for (int s = 0; s < 7; ++s) LedOn(SevenSegmentID()[s], SevenSegmentMap[count * 7 + s] != 0, false);

  // Flush, then the lamp.
  if (ok) ok = WriteAllReg() && WriteAllAfe();
  ok = LampOn(true, FilmOnly() != 0 || m_nSource == 1 || m_nSource == 2 ? 1 : 0);

  // Sensor routing of two-sided feeders.
  if (twoSidedFeeder) {
    if (Bcd() >= 0x600) {
      if (m_bFastGray) {
        _FILTER(0, false);
        _STAGGER(0, false);
        _GPIO23(0, false);
        _GPIO10(0, false);
        CisLampControl(m_nGrayChannel, true);
      }
      WriteAllReg();
      AdfSideSel(m_nSide);
    } else {
      if (m_nSide == 2 || m_nSide == 4) {
        _NEC8884(0, true);
        _GPOE15(1, true);
        _GPIO15(m_nSide == 4 ? 1 : 0, true);
      }
      if (m_bFastGray) {
        _STAGGER(0, true);
        _NEC8884(0, true);
        _SEL3INV(0, true);
        CisLampControl(m_nGrayChannel, true);
      }
    }
  }

  // The front end's clock, sensor and motor power.
  AfeClockSel(true);
  CisPowerSel(true, m_nSource, m_nSide);
  MotorPowerSel(true, m_nSource);
  MotorBusPowerControl();

  // Busy line; a register that cannot be read is not written.
  const int busyReg = DeviceBusyReg()[0];
  if (busyReg > 0 && busyReg <= 0xFF) {
    unsigned char v = 0;
    ok = ReadReg(static_cast<unsigned char>(busyReg), &v);
    if (ok)
      ok = WriteReg(static_cast<unsigned char>(busyReg), static_cast<unsigned char>(v & ~DeviceBusyReg()[1]));
  }

  // The hardware image; line art.
  tagIMG& H = m_imgHw;
  H = R;
  if (H.bits == 1) {
    const int hi = static_cast<int>(_BWHI(false)), lo = static_cast<int>(_BWLOW(false));
    m_nBwThreshold = (hi + lo) / 2;
    // Whole bytes of the controller's line art. Gray thresholded on the host
    // needs none, and a mirrored line keeps none: the pixels added past the
    // window's end would come first, the page a few pixels late across.
    // The same holds for the sides of a two-sided feeder scan.
    const bool sideMirrored =
        m_nSource == 4 && m_nSide == 6 &&
        (AdfManualSetParam() != 0 ? AdfDoMirrorImage()[0] != 0 || AdfDoMirrorImage()[1] != 0 : true);
    if (!((mirror || sideMirrored) && _LINEART(false) == 0)) H.pixelsPerLine = (H.pixelsPerLine + 7) / 8 * 8;
    const int b = H.brightness;
    if (b >= 128)
      m_nBwThreshold += (255 - m_nBwThreshold) * (b - 128) / 128;
    else
      m_nBwThreshold = m_nBwThreshold * b / 128;
    if (_LINEART(false) == 1) {
      const int half = (hi - lo) / 2;
      _BWHI(Clamp255(m_nBwThreshold + half), false);
      _BWLOW(Clamp255(m_nBwThreshold - half), false);
    } else {
      H.bits = 8;
    }
  }

  // Resolution: a divisor of the sensor's speed-corrected dpi, scaled to the
  // request by the driver interface. No SensorSpeed counts as 1.
  if (DisableHWAverage() != 0 || (H.xdpi > 200 && H.bits != 1)) {
    const int speed = SensorSpeed() > 0 ? SensorSpeed() : 1;
    const int base = SensorDpi() / speed;
    int i = 9;
    while (i > 0 && H.xdpi > base / kDivisor[i]) --i;
    while (i > 0 && base % kDivisor[i] != 0) --i;
    if (m_nSource == 4) _AVEENB(0, false);
    H.xdpi = base / kDivisor[i];
    H.xorg = static_cast<int>(static_cast<long long>(R.xorg) * H.xdpi / R.xdpi);
    H.pixelsPerLine = static_cast<int>((static_cast<long long>(R.pixelsPerLine) * H.xdpi + R.xdpi - 1) / R.xdpi);
  }

  // Chip-specific width; a memory layout that cannot be programmed fails the
  // set-up.
  if (Bcd() >= 0x600) {
    const int filter = static_cast<int>(_FILTER(false));
    if (!SDRAMPreSetting(H, filter ? filter - 1 : 0)) ok = false;
    if (!m_bFastGray) {
      if (filter == 0)
        _CCDLMT(Slave() == 0 && m_nSide == 6 ? 5 : 2, true);
      else
        _CCDLMT(m_nSide == 6 ? 1 : 0, true);
    }
    if (H.pixelsPerLine & 1) ++H.pixelsPerLine;
  } else if (Bcd() >= 0x400) {
    if (H.pixelsPerLine & 1) ++H.pixelsPerLine;
    if (H.pixelsPerLine <= 511) {
      m_nPadPixels = 512 - H.pixelsPerLine;
      H.pixelsPerLine = 512;
    }
  }

  // Bytes per line and the vertical resolution.
  H.bytesPerLine = static_cast<int>((static_cast<long long>(H.pixelsPerLine) * H.bits + 7) / 8);
  const int S = SensorDpi();
  if (GetScanBulk(0) > 0 && H.ydpi > S && H.bits <= 23) {
    H.lines = static_cast<int>(static_cast<long long>(H.lines) * S / H.ydpi);
    H.yorg = static_cast<int>(static_cast<long long>(H.yorg) * S / H.ydpi);
    H.ydpi = S;
  }
  if (H.ydpi <= 299 && m_nLevelDpi != H.ydpi && m_nSide != 6) {
    H.ydpi = m_nLevelDpi;
    H.lines = static_cast<int>(static_cast<long long>(H.lines) * m_nLevelDpi / R.ydpi);
    H.yorg = static_cast<int>(static_cast<long long>(H.yorg) * m_nLevelDpi / R.ydpi);
  }

  // Two-sided sensor gap: motor steps from 0x600, lines below.
  int gap;
  if (Bcd() >= 0x600) {
    const long long steps = static_cast<long long>(MotorDpi()[1]) << _STEPSEL(false);
    gap = static_cast<int>(static_cast<double>(MotorDpi()[1]) * 0.3 * static_cast<double>(1 << _STEPSEL(false)));
    if (AdfCaps()[2] != 0) gap = static_cast<int>(3 * ((AdfCaps()[2] * steps) / 100) / 2);
    if (AdfManualSetParam() != 0) gap = static_cast<int>(3 * ((AdfCisGap() * steps) / 100) / 2);
  } else {
    if (m_bFastGray) {
      H.lines /= 2;
      if (H.lines < 1) H.lines = 1;
    }
    gap = static_cast<int>(H.ydpi * 0.3 / 2.0);
    if (AdfCaps()[2] != 0) gap = 3 * ((AdfCaps()[2] * H.ydpi) / 200);
    if (m_nSource == 8 && SheetfedCaps()[1] != 0) gap = 3 * ((SheetfedCaps()[1] * H.ydpi) / 200);
  }
  m_nDuplexGap = gap;

  // Settle.
  if (ok) platform::usleep(80000);
  return ok;
}

bool CScan::SetShadingParam(SHADING* s) {
  tagIMG& R = m_imgReq;
  m_nSource = s->source;
  R.bits = s->bits;
  R.xdpi = R.ydpi = s->dpi;
  R.xorg = R.yorg = 0;
  const double width = CapOf(s->source).Mode.MaxWidth;
  R.pixelsPerLine = s->dpi * static_cast<int>(width * 10) / 10;
  R.bytesPerLine = static_cast<int>((static_cast<long long>(R.pixelsPerLine) * R.bits + 7) / 8);
  R.lines = 1;
  R.alignment = 1;
  R.style = 0;
  R.brightness = 128;
  SetScanParam();
  for (int i = 0; i < 2; ++i) m_Origin[i] = AreaOrigin()[i];
  for (int i = 0; i < 5; ++i) m_AreaPage[i] = AreaPage()[i];
  for (int i = 0; i < 5; ++i) m_AreaShading[i] = AreaShading()[i];
  for (int i = 0; i < 2; ++i) m_AdfOrigin[i] = AdfOrigin()[i];
  // Without UnitDpi the shading line has no known length: no entries.
  m_ShadingHeader.dpi = static_cast<uint32_t>(s->dpi);
  long long count = 0;
  if (UnitDpi() > 0)
    count = 3 * ((static_cast<long long>(m_Origin[0]) * m_AreaPage[4] + m_AreaPage[0] + m_AreaPage[2]) * R.xdpi /
                 UnitDpi());
  m_ShadingHeader.count = static_cast<uint32_t>(count);
  m_ShadingHeader.planeLength = IsLineRate() ? static_cast<uint32_t>(count / 3) : 1;
  return true;
}

void CScan::SetGrayOutputFilter(int mode, int channel) {
  if (mode == 2 || channel < 0 || channel > 3) return;
  if (channel != 0) {
    m_nGrayChannel = channel;
    return;
  }
  const tagIMG& R = m_imgReq;
  if (IsCis()) {
    m_nGrayChannel = 2;
  } else if (TrueGray() > 0 && R.xdpi <= 600) {
    if (R.bits <= 16) m_nGrayChannel = R.xdpi > 300 ? 1 : 2;
  } else {
    m_nGrayChannel = 2;
  }
}

bool CScan::CisLampControl(int channel, bool on) {
  if (!on) {
    _LAMPPWR(0, true);
    _GPO28(0, true);
    return true;
  }
  switch (channel) {
    case 1:
      LampOn(true, -1);
      _GPO28(0, true);
      break;
    case 3:
      LampOn(false, -1);
      LampOn(false, 1);
      _GPO28(1, true);
      break;
    default:  // 0, 2 and any other
      LampOn(true, 1);
      _GPO28(0, true);
      break;
  }
  return true;
}

bool CScan::CisTaLamp(bool on) {
  const int* m = CisTALampMask();
  if (m[0] <= 0) return true;
  if (m[0] > 0xFF) return false;
  _LAMPPWR(0, true);
  const unsigned char reg = static_cast<unsigned char>(m[0]);
  unsigned char old = 0;
  if (!ReadReg(reg, &old)) return false;
  const int mask = m[1], value = m[2];
  const int bitsOn = (on ? value : ~value) & mask;
  return WriteReg(reg, static_cast<unsigned char>((old & ~mask) | bitsOn));
}

bool CScan::OpenMirrorBuf() {
  delete[] m_pMirrorBuf;
  const int bytes = m_imgHw.bytesPerLine > 0 ? m_imgHw.bytesPerLine : 0;
  m_pMirrorBuf = new unsigned char[bytes]();
  return true;
}

bool CScan::CloseMirrorBuf() {
  delete[] m_pMirrorBuf;
  m_pMirrorBuf = nullptr;
  return true;
}

unsigned char* CScan::SetMirrorBuf(unsigned char* line) {
  m_pMirrorLine = line;
  return m_pMirrorBuf;
}

void CScan::MirrorImage() {
  const int p = m_imgHw.bits / 8;
  if (p <= 0 || !m_pMirrorBuf || !m_pMirrorLine) return;
  unsigned char* to = m_pMirrorLine + m_imgHw.bytesPerLine - p;
  for (int i = 0; i < m_imgHw.pixelsPerLine; ++i, to -= p) std::memcpy(to, m_pMirrorBuf + i * p, static_cast<size_t>(p));
}
