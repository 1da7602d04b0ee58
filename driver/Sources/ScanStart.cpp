// Scan start: exposure trims, the sensor window, line timing, the move to the
// scan origin, the scan-mode flags, the rings and the line count; the pre-fed
// feeder page and the smaller moves of the same family.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <vector>

#include "Clock.h"
#include "DriverShared.h"
#include "Scan.h"

namespace {

constexpr int kSourceFlatbed = 0;
constexpr int kSourceAdf = 4;
constexpr int kSourceSheetfed = 8;
constexpr int kSideFront = 2;
constexpr int kSideBack = 4;
constexpr int kSideBoth = 6;
constexpr int kMaxLineSel = 15;
constexpr int kMotorWaitTicks = 10000;
constexpr int kPreMoveTicks = 1500;

bool Mirrored(int source, int horizontal, int adfHorizontal, bool cis, int side) {
  const int request = (start_scan.Flags[1] & kStartMirror) != 0 ? 1 : 0;
  if (source == kSourceFlatbed) return horizontal != request;
  if (source == kSourceAdf) return adfHorizontal != request || (cis && side == kSideFront);
  return false;
}

// The two-sided rings. The back side's first lines are withheld for the
// sensors' distance while the front's are read; the rings hold that delay
// besides their own lines, so that a reader taking front and back in turn
// finds room for the front lines the delay holds back.
bool DuplexRings(CScan& s) {
  const int ydpi = s.m_imgHw.ydpi;
  int delay = s.AdfManualSetParam() != 0 ? s.AdfCisGap() * ydpi / 100 : s.AdfCaps()[2] * ydpi / 100;
  if (s.m_bFastGray) {
    if (s.Bcd() < 0x600) delay *= 2;
  } else if (s.Slave() <= 0 && s.Bcd() >= 0x600) {
    delay /= 2;
  }
  int* extra = s.PropSlots(CRegistry::kProp_ScanBufLines);
  const int saved = *extra;
  if (delay > 0) *extra = (saved != 0 ? saved : 7) + delay;
  const bool ok = s.SetDuplexScanBuf();
  *extra = saved;
  return ok;
}

// The rings of the scan's sides.
bool SideRings(CScan& s) { return s.m_nSide == kSideBoth ? DuplexRings(s) : s.SetScanBuf(); }

// The scan-mode flags of a scan start, queued: a feeder scan (or one that
// takes the feeder's settings) leaves the carriage where it ends, any other
// goes home after it; the motor is powered, and the line, document-jam and
// (from release 0x600) motor counters are cleared.
void ScanModeFlags(CScan& s) {
  s._ACDCDIS(0, false);
  if (s.m_nSource == kSourceAdf || s.m_nSource == kSourceSheetfed || s.ApplyAdfScan() != 0) {
    s._AGOHOME(0, false);
    s._ACDCDIS(1, false);
  } else {
    s._AGOHOME(1, false);
  }
  s._NOTHOME(0, false);
  s._MTRPWR(1, false);
  s._FASTFED(0, false);
  s._FSHDEC(1, false);
  s._CLRLNCNT(1, false);
  s._CLRDOCJM(1, false);
  if (s.Bcd() >= 0x600) s._CLRMCNT(1, false);
}

// The line width and buffer selection, queued, then the rings.
void ScanRings(CScan& s) {
  s.SetMAXWD(false);
  s.SetBUFSEL(false);
  SideRings(s);
}

// The controller's line count for n lines: the colour planes of a contact
// sensor or a line-rate scan count a line each.
int ControllerLines(CScan& s, int n) { return (s.IsCis() || s.IsLineRate()) && s.IsColor() ? 3 * n : n; }

// What the window, line-timing and move arithmetic divide by: a hardware
// image with both resolutions and a line of bytes (the scan task divides by
// it), a sensor speed within the sensor's resolution, the position unit;
// and a read path for the scan's sides.
bool Startable(CScan& s) {
  const tagIMG& h = s.m_imgHw;
  const int speed = s.SensorSpeed();
  return h.xdpi > 0 && h.ydpi > 0 && h.bytesPerLine > 0 && speed > 0 && s.SensorDpi() / speed > 0 && s.UnitDpi() > 0 &&
         s.ReadPathServesSides();
}

}  // namespace

bool CScan::StartScan1() {
  WaitCarriageHome();  // the last scan's carriage return first
  const tagIMG& h = m_imgHw;
  m_nLastError = kErrorNone;
  // A scan that cannot be programmed is refused before anything is written.
  if (!Startable(*this)) {
    if ((h.xdpi <= 0 || h.ydpi <= 0) && m_imgReq.xdpi > 0)
      std::fprintf(stderr, "StartScan1: no settings level for %d dpi (source %d): no scan of %d x %d dpi\n",
                   m_imgReq.xdpi, m_nSource, h.xdpi, h.ydpi);
    else
      std::fprintf(stderr, "StartScan1: no scan of %d x %d dpi, %d bytes a line, sides %d (sensor speed %d, unit %d)\n",
                   h.xdpi, h.ydpi, h.bytesPerLine, m_nSide, SensorSpeed(), UnitDpi());
    return false;
  }
  // The lamp's PWM for the scan.
  if (PostLampPwm() > 0) _LAMPPWM(PostLampPwm(), true);

  // Multiple exposure: the line period takes the longest exposure besides
  // its own; past 16 bits the timing step doubles and all are halved.
  const int multiTG = MultiTG();
  if (multiTG > 2 || (multiTG > 0 && m_bMultiTG)) {
    const int e = std::max({_EXPR(false), _EXPG(false), _EXPB(false)});
    const int s = _LPERIOD(false) + e;
    if (s > 0xFFFF) {
      _TGTIME(_TGTIME(false) + 1, false);
      _LPERIOD(s / 2, false);
      _EXPR(_EXPR(false) / 2, false);
      _EXPG(_EXPG(false) / 2, false);
      _EXPB(_EXPB(false) / 2, false);
    } else {
      _LPERIOD(s, false);
    }
    _TGMODE(multiTG % 2, false);
  }

  // The dark correction for the scan.
  const int* postDark = PostDark();
  if (postDark[0] != 0 || postDark[1] != 0 || postDark[2] != 0)
    for (int c = 0; c < 3; ++c) AdjustOffset(postDark[c], c, false);

  // Exposure percentages, by the multiple-exposure row.
  int p[3] = {100, 100, 100};
  const int row = (multiTG > 3 || (multiTG > 0 && m_bMultiTG)) ? 3 * (multiTG % 3) : 0;
  for (int i = 0; i < 3; ++i)
    if (PostTG()[row + i] > 0) p[i] = PostTG()[row + i];

  // The exposure multiplier lengthens the line period.
  if (MultiExposure() != 0 && m_byExposureMultiplier != 0) {
    _LPERIOD(_LPERIOD(false) * m_byExposureMultiplier, false);
    int unity[3] = {100, 100, 100};
    AdjustTG(unity, false);
  }

  // The exposures by those percentages, the front end flushed, then the
  // per-channel exposure trims.
  AdjustTG(p, false);
  WriteAllAfe();
  const int* postExp = PostExp();
  if (postExp[0] > 0) {
    _EXPR(_EXPR(false) * postExp[0] / 100, false);
    _EXPG(_EXPG(false) * postExp[1] / 100, false);
    _EXPB(_EXPB(false) * postExp[2] / 100, false);
  }

  // Dummy pixels.
  const int dummy = _TGW(false) + 2 * _TGSHLD(false) + DummyPixel();
  _DUMMY(dummy, false);

  // The start pixel, in sensor pixels.
  const int S = SensorDpi();
  const int SS = SensorSpeed();
  const int U = UnitDpi();
  const int x = h.xorg, xdpi = h.xdpi, px = h.pixelsPerLine;
  const int A0 = m_AreaPage[0], A4 = m_AreaPage[4], O0 = m_Origin[0];
  int st;
  if (TrueGray() == 0 || _CISSET(false) == 1) {
    st = (A0 + A4 * O0) * S / (SS * U) + x * S / (SS * xdpi);
  } else if (SS == 4) {
    int a = 0;
    if (O0 != 0) a = h.bits <= 23 ? AreaFindOrigin()[4] / 2 : AreaFindOrigin()[4];
    st = (A0 + A4 * (O0 - a)) * S / (SS * U) + x * S / (SS * xdpi);
  } else {
    const int c = O0 != 0 ? (SS == 2 ? 25 : 60) : 0;
    st = (A0 + (A4 * O0) / 2) * S / (SS * U) + c + x * S / (SS * xdpi);
  }
  if (m_nSource == kSourceAdf) {
    const int v4 = AdfAreaFindOrigin()[4];
    if (v4 > 0)
      st = m_AdfOrigin[0] < 0 ? st + v4 * 300 / U : m_AdfOrigin[0] * 300 / U;
    else
      st = (A0 + A4 * m_AdfOrigin[0]) * S / (SS * U) + x * S / (SS * xdpi);
  }
  const int pad = m_nPadPixels;
  if (pad != 0 && st - pad > 0 &&
      Mirrored(m_nSource, HorizontalMirror(), AdfHorizontalMirror(), IsCis(), m_nSide))
    st -= pad;

  // Window, x resolution, depth.
  _STRPIXEL(st + dummy, false);
  const int endPixel = st + dummy + px * S / (SS * xdpi);
  _ENDPIXEL(endPixel, false);
  _DPISET(xdpi * AsicDpi() / (S / SS), false);
  _BITSET(h.bits == 16 || h.bits == 48 ? 1 : 0, false);

  // Line timing: the line selection that the bus rate keeps up with, or for
  // a contact sensor the line period it needs.
  if (_CISSET(false) == 0) {
    const long long period = (static_cast<long long>(_LPERIOD(false)) << _TGTIME(false)) * PixelTime() / 1000;
    const long long divisor = static_cast<long long>(UsbRate()) * period;
    int sel = divisor > 0 ? static_cast<int>(static_cast<long long>(LineBytes()) * 1000 / divisor) : kMaxLineSel;
    if (LineSel()[1] == 0)
      sel = std::max(sel, LineSel()[0]);
    else if (m_bMultiTG)
      sel = std::max(sel, LineSel()[1]);
    if (start_scan.ExtraLineSel > 2) sel += start_scan.ExtraLineSel - 2;
    sel = std::min(sel, kMaxLineSel);
    _LINESEL(sel, false);
  } else {
    const int b = IsColor() ? LineBytes() / 3 : LineBytes();
    const long long divisor = (static_cast<long long>(UsbRate()) << _TGTIME(false)) * PixelTime() / 1000;
    if (divisor > 0) {
      const long long m = static_cast<long long>(b) * 1000 / divisor;
      if (_LPERIOD(false) < m) _LPERIOD(static_cast<int>(m), false);
    }
    _LINESEL(LineSel()[0], false);
  }

  // The line period covers the window.
  if (_LPERIOD(false) <= endPixel) _LPERIOD(endPixel + 100, false);

  const bool ok = StartMove();
  if (!ok) {
    // The settings give a motor table: a slope or a curve, by the scan's
    // step selection and motor current or plain.
    std::vector<unsigned short> table(kMaxSlope);
    int count = 0, start = 0, top = 0, shape = 0;
    const int shift = _STEPSEL(false), vref = GetVref(false);
    const bool motor = GetSlope(table.data(), count, shift, vref) || GetSlope(table.data(), count, -1, -1) ||
                       GetCurve(start, top, shape, shift, vref, false) || GetCurve(start, top, shape, -1, -1, false);
    if (!motor)
      std::fprintf(stderr, "StartScan1: no motor table for the model: its Motor settings hold no Slope and no CURVE\n");
    else
      std::fprintf(stderr, "StartScan1: the motor tables were not written\n");
  }

  ScanModeFlags(*this);
  ScanRings(*this);

  // The line count; a full-page feeder scan from the top counts the longest
  // paper.
  int n = ScanLineCount(1, 2);
  if (Bcd() >= 0x600 && h.yorg == 0 && _AUTOADF(false) == 1 && _FULLPAGE(false) == 1 &&
      (start_scan.Flags[2] & kStartFullPage) != 0)
    n = h.ydpi * static_cast<int>(AdfCap.Mode.MaxPaperLength);
  _LINCNT(ControllerLines(*this, n), false);
  return ok;
}

bool CScan::StartMove() {
  const tagIMG& h = m_imgHw;
  const int U = UnitDpi();
  bool ok = true;
  // Step selection and acceleration table length.
  if (m_bAdf) _STEPSEL(AdfStepSel(), false);
  SetSTEPNO(h.ydpi, false);

  // The distance to the scan's first line, less the acceleration; in 64
  // bits, since a far origin at a high resolution passes an int on the way
  // (a move past the glass ends at the far end stop).
  const long long target = static_cast<long long>(m_AreaPage[1]) + static_cast<long long>(m_AreaPage[4]) * m_Origin[1] +
                           (h.ydpi > 0 ? static_cast<long long>(h.yorg) * U / h.ydpi : 0);
  long long move = target - Position() - Step2Unit(GetSTEPNO(false) + _FEEDL(false), false);

  // Single-channel gray reads a colour row further on: the rows lie
  // LineSpace sensor lines apart, each a 1/SensorDpi inch of travel. True
  // gray reads the same rows: its level changes neither them nor the row
  // FILTER takes.
  const int filter = _FILTER(false);
  if (filter > 0 && SensorDpi() > 0) {
    const long long ls = abs(LineSpace());
    move += (filter - 1) * ls * U / SensorDpi();
  }
  const int units = static_cast<int>(std::clamp<long long>(move, INT_MIN, INT_MAX));

  WaitMotorStop(200);

  if (m_nScanSource != kSourceAdf) {
    // Flatbed and film: a backward lead-in move first; a carriage that did
    // not move (already at the origin) gets its fast table written here, the
    // scan's timing fields kept.
    if (DiscardLine() != 0 && !m_bFindingOrigin) {
      _BACKSCAN(1, true);
      MoveCarriage(DiscardLine() * U / 100, false);
      WaitMotorStop(kMotorWaitTicks);
      platform::SleepMs(100);
      _BACKSCAN(0, true);
    }
    if (!MoveCarriage(units, true)) {
      const int acdcdis = _ACDCDIS(false), feedl = _FEEDL(false), lperiod = _LPERIOD(false),
                tgtime = _TGTIME(false), expr = _EXPR(false), expg = _EXPG(false), expb = _EXPB(false);
      ok = WriteFastTable();
      _ACDCDIS(acdcdis, false);
      _FEEDL(feedl, false);
      _LPERIOD(lperiod, false);
      _TGTIME(tgtime, false);
      _EXPR(expr, false);
      _EXPG(expg, false);
      _EXPB(expb, false);
    }
    WaitMotorStop(kMotorWaitTicks);
  } else {
    // Feeder: the back window, or a fast pre-move of the paper at high
    // resolutions.
    const bool colour = h.bits >= 24;
    if (BackADFWindow() == 1 && !m_bFindingOrigin && AdfAreaFindOrigin()[7] != 0) {
      platform::SleepMs(100);
      _BACKSCAN(1, true);
      MoveCarriage(AdfAreaFindOrigin()[7], false);
      WaitMotorStop(kMotorWaitTicks);
      platform::SleepMs(100);
      _BACKSCAN(0, true);
    } else if ((AdfCaps()[10] != 0 || AdfScanFastMove() != 0) &&
               ((m_nLevelDpi > 300 && colour) || (m_nLevelDpi >= 200 && colour && m_nSide == kSideBoth) ||
                (m_nLevelDpi >= 300 && h.bits >= 16 && m_nSide == kSideBoth))) {
      int d = AdfScanFastMove() != 0 ? AdfScanFastMove() : AdfCaps()[10];
      if (Bcd() >= 0x600) d = Unit2Step(d * U / 100, true);
      const int acdcdis = _ACDCDIS(false), feedl = _FEEDL(false), lperiod = _LPERIOD(false),
                tgtime = _TGTIME(false), expr = _EXPR(false), expg = _EXPG(false), expb = _EXPB(false),
                steptim = _STEPTIM(false);
      if (steptim > 1) _STEPTIM(0, true);
      m_bAdf = true;
      _ACDCDIS(0, false);
      _NOTHOME(0, false);
      _AGOHOME(0, false);
      _MTRPWR(1, false);
      _FASTFED(1, false);
      if (d < 0) {
        _MTRREV(1, false);
        d = -d;
      } else {
        _MTRREV(0, false);
      }
      if ((start_scan.Flags[0] & kStartPrefed) != 0) d /= 3;
      const int q = 2 << _STEPTIM(false);
      if (d < q) {
        _FMOVNO(1, false);
        _FEEDL(1, false);
      } else {
        int fmovno = d / q;
        if (fmovno >= 256) fmovno = 128;
        _FMOVNO(fmovno, false);
        const int rest = d - fmovno * q;
        _FEEDL(rest > 0 ? rest : 1, false);
      }
      WriteAllReg();
      WriteFastTable();
      _MOVE(1, true);
      const uint32_t t0 = platform::TickCount();
      while (AdfSensor() && platform::TickCount() - t0 < static_cast<uint32_t>(kPreMoveTicks)) {
      }
      _MTRPWR(0, true);
      _FEEDL(1, true);
      WaitMotorStop(kMotorWaitTicks);
      _MTRPWR(1, true);
      _ACDCDIS(acdcdis, false);
      _FEEDL(feedl, false);
      _LPERIOD(lperiod, false);
      _TGTIME(tgtime, false);
      _EXPR(expr, false);
      _EXPG(expg, false);
      _EXPB(expb, false);
      _STEPTIM(steptim, false);
      WaitMotorStop(kMotorWaitTicks);
    }
  }

  // The scanning-speed table.
  if (ok) ok = _FMOVNO(255, false) && WriteScanTable();
  if (ok) platform::SleepMs(10);
  return ok;
}

bool CScan::ContinuousStartScan1() {
  ScanModeFlags(*this);
  WriteAllReg();
  ScanRings(*this);
  if (Bcd() < 0x600) _LINCNT(ControllerLines(*this, ScanLineCount(1, 3)), true);
  return true;
}

bool CScan::AutoScan() { return SideRings(*this); }

// The lines a scan counts: the window's, the model's extra lines and the
// sensor gap, backGaps times for the back alone, bothGaps times for both
// sides.
int CScan::ScanLineCount(int backGaps, int bothGaps) {
  int n = m_nTotalLines + LineAdd();
  if (m_nSide == kSideBack) n += backGaps * m_nDuplexGap;
  if (m_nSide == kSideBoth) n += bothGaps * m_nDuplexGap;
  return n;
}

bool CScan::PrefetchScan(int) {
  WriteAllReg();
  return _SCAN(1, true) && _ADFSEL(1, true) && _MOVE(1, true);
}

bool CScan::MoveToPos(int units) {
  WaitMotorStop(kMotorWaitTicks);
  HomeCarriage();
  WaitMotorStop(kMotorWaitTicks);
  MoveCarriage(units, false);
  platform::SleepMs(10);
  WaitMotorStop(kMotorWaitTicks);
  return true;
}
