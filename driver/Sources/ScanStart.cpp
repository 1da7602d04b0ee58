// Scan start: exposure trims, the sensor window, line timing, the move to the
// scan origin, the scan-mode flags, the rings and the line count; the pre-fed
// feeder page and the smaller moves of the same family.
#include <algorithm>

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

}  // namespace

bool CScan::StartScan1() {
  const tagIMG& h = m_imgHw;
  // 1. Lamp.
  m_nLastError = kErrorNone;
  if (PostLampPwm() > 0) _LAMPPWM(PostLampPwm(), true);

  // 2. Exposure sum of the multiple-exposure mode.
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

  // 3. Dark correction.
  const int* postDark = PostDark();
  if (postDark[0] != 0 || postDark[1] != 0 || postDark[2] != 0)
    for (int c = 0; c < 3; ++c) AdjustOffset(postDark[c], c, false);

  // 4. Exposure percentages.
  int p[3] = {100, 100, 100};
  const int row = (multiTG > 3 || (multiTG > 0 && m_bMultiTG)) ? 3 * (multiTG % 3) : 0;
  for (int i = 0; i < 3; ++i)
    if (PostTG()[row + i] > 0) p[i] = PostTG()[row + i];

  // 5. Exposure multiplier.
  if (MultiExposure() != 0 && m_byExposureMultiplier != 0) {
    _LPERIOD(_LPERIOD(false) * m_byExposureMultiplier, false);
    int unity[3] = {100, 100, 100};
    AdjustTG(unity, false);
  }

  // 6, 7. Exposures.
  AdjustTG(p, false);
  WriteAllAfe();
  const int* postExp = PostExp();
  if (postExp[0] > 0) {
    _EXPR(_EXPR(false) * postExp[0] / 100, false);
    _EXPG(_EXPG(false) * postExp[1] / 100, false);
    _EXPB(_EXPB(false) * postExp[2] / 100, false);
  }

  // 8. Dummy pixels.
  const int dummy = _TGW(false) + 2 * _TGSHLD(false) + DummyPixel();
  _DUMMY(dummy, false);

  // 9. Start pixel, in sensor pixels.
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

  // 10. Window, x resolution, depth.
  _STRPIXEL(st + dummy, false);
  const int endPixel = st + dummy + px * S / (SS * xdpi);
  _ENDPIXEL(endPixel, false);
  _DPISET(xdpi * AsicDpi() / (S / SS), false);
  _BITSET(h.bits == 16 || h.bits == 48 ? 1 : 0, false);

  // 11. Line timing.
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

  // 12. The line period covers the window.
  if (_LPERIOD(false) <= endPixel) _LPERIOD(endPixel + 100, false);

  // 13. The move to the scan origin.
  const bool ok = StartMove();

  // 14. Scan-mode flags.
  _ACDCDIS(0, false);
  if (m_nSource == kSourceAdf || m_nSource == kSourceSheetfed || ApplyAdfScan() != 0) {
    _AGOHOME(0, false);
    _ACDCDIS(1, false);
  } else {
    _AGOHOME(1, false);
  }
  _NOTHOME(0, false);
  _MTRPWR(1, false);
  _FASTFED(0, false);
  _FSHDEC(1, false);
  _CLRLNCNT(1, false);
  _CLRDOCJM(1, false);
  if (Bcd() >= 0x600) _CLRMCNT(1, false);

  // 15. Buffers and rings.
  SetMAXWD(false);
  SetBUFSEL(false);
  if (m_nSide == kSideBoth)
    DuplexRings(*this);
  else
    SetScanBuf();

  // 16. Line count.
  int n = m_nTotalLines + LineAdd();
  if (m_nSide == kSideBack) n += m_nDuplexGap;
  if (m_nSide == kSideBoth) n += 2 * m_nDuplexGap;
  if (Bcd() >= 0x600 && h.yorg == 0 && _AUTOADF(false) == 1 && _FULLPAGE(false) == 1 &&
      (start_scan.Flags[2] & kStartFullPage) != 0)
    n = h.ydpi * static_cast<int>(AdfCap.Mode.MaxPaperLength);
  _LINCNT((IsCis() || IsLineRate()) && IsColor() ? 3 * n : n, false);
  return ok;
}

bool CScan::StartMove() {
  const tagIMG& h = m_imgHw;
  const int U = UnitDpi();
  bool ok = true;
  // 1. Step selection and acceleration table length.
  if (m_bAdf) _STEPSEL(AdfStepSel(), false);
  SetSTEPNO(h.ydpi, false);

  // 2. The distance to the scan's first line, less the acceleration.
  const int target = m_AreaPage[1] + m_AreaPage[4] * m_Origin[1] + h.yorg * U / h.ydpi;
  int move = target - Position() - Step2Unit(GetSTEPNO(false) + _FEEDL(false), false);

  // 3. Single-channel gray reads a colour row further on.
  const int filter = _FILTER(false);
  if (filter > 0) {
    const int ls = abs(LineSpace());
    if (TrueGray() > 0 && h.xdpi <= 600) {
      move += ((filter - 1) * ls * h.ydpi) / U;
      if (filter == 1) move += 2 * ls + 16;
      if (filter == 2) move += 2 * ls;
    } else {
      move += (filter - 1) * ls;
    }
  }

  // 4.
  WaitMotorStop(200);

  if (m_nScanSource != kSourceAdf) {
    // 5. Flatbed and film.
    if (DiscardLine() != 0 && !m_bFindingOrigin) {
      _BACKSCAN(1, true);
      MoveCarriage(DiscardLine() * U / 100, false);
      WaitMotorStop(kMotorWaitTicks);
      platform::SleepMs(100);
      _BACKSCAN(0, true);
    }
    if (!MoveCarriage(move, true)) {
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
    // 6. Feeder.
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

  // 7. The scanning-speed table.
  if (ok) ok = _FMOVNO(255, false) && WriteScanTable();
  if (ok) platform::SleepMs(10);
  return ok;
}

bool CScan::ContinuousStartScan1() {
  _ACDCDIS(0, false);
  if (m_nSource == kSourceAdf || m_nSource == kSourceSheetfed || ApplyAdfScan() != 0) {
    _AGOHOME(0, false);
    _ACDCDIS(1, false);
  } else {
    _AGOHOME(1, false);
  }
  _NOTHOME(0, false);
  _MTRPWR(1, false);
  _FASTFED(0, false);
  _FSHDEC(1, false);
  _CLRLNCNT(1, false);
  _CLRDOCJM(1, false);
  if (Bcd() >= 0x600) _CLRMCNT(1, false);
  WriteAllReg();
  SetMAXWD(false);
  SetBUFSEL(false);
  if (m_nSide == kSideBoth)
    DuplexRings(*this);
  else
    SetScanBuf();
  if (Bcd() < 0x600) {
    int n = m_nTotalLines + LineAdd();
    if (m_nSide == kSideBack) n += m_nDuplexGap;
    if (m_nSide == kSideBoth) n += 3 * m_nDuplexGap;
    _LINCNT((IsCis() || IsLineRate()) && IsColor() ? 3 * n : n, true);
  }
  return true;
}

bool CScan::AutoScan() { return m_nSide == kSideBoth ? DuplexRings(*this) : SetScanBuf(); }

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
