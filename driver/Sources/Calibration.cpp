// The calibration sequence: stored shading, or offset, gain, dark and white
// measured for the scan the settings describe; once per scan.
#include "Scan.h"

namespace {
constexpr int kSourceAdf = 4;
}  // namespace

bool CScan::Calibration() {
  if (m_bCalibrated) return true;
  SetScanParam();
  m_bCalibrated = true;

  bool result = true;
  bool reposition = false;
  const bool adfFirstPage = m_nSource == kSourceAdf && m_nAdfPageCount == 0;

  // A carriage parked under the feeder window goes home first.
  if (!IsHome() && BackADFWindow() == 1) {
    WriteAllReg();
    WriteAllAfe();
    if (m_nAdfPageCount == 0 && _DVDSET(false) == 1) {
      HomeSel(0);
      MotorSel(0);
      HomeCarriage();
      WaitMotorStop(10000);
    }
    reposition = IsHome();
  }

  Position(0);
  GetLayout();

  if (adfFirstPage) {
    SwitchHomeSensor(true);
    _ADFSEL(0, true);
    _GPOADF(0, true);
  }

  if (m_bIR && IRMask()[0] > 0) {
    _LAMPPWR(0, true);
    const auto reg = static_cast<unsigned char>(IRMask()[0]);
    unsigned char value = 0;
    ReadReg(reg, &value);
    value = static_cast<unsigned char>((value & ~static_cast<unsigned char>(IRMask()[1])) |
                                       static_cast<unsigned char>(IRMask()[2]));
    WriteReg(reg, value);
  }

  if (CisTAReadyMask()[0] > 0) {
    // A failed read counts as "not ready".
    unsigned char value = 0;
    const bool read = ReadReg(static_cast<unsigned char>(CisTAReadyMask()[0]), &value);
    if (!read || (value & static_cast<unsigned char>(CisTAReadyMask()[1])) !=
                     static_cast<unsigned char>(CisTAReadyMask()[2])) {
      m_nLastError = -2;
      return false;
    }
  }

  if (ShadingFile()[0] > 0) {
    result = SetShadingData();
    if (!result) m_nLastError = kErrorShadingNotLoaded;
  } else {
    const int* skip = SkipAutoAfe();
    if (skip[0] == 0) {
      result = ZeroOffset();
      if (result) result = MaximizeGain();
    }
    if (result) {
      if (skip[1] == 0) result = DarkShading();
      if (skip[2] == 0) result = result && WhiteShading();
      if (skip[1] == 1 && skip[2] == 1) _DVDSET(0, false);
    }
  }

  delete[] m_pRing;
  m_pRing = nullptr;

  if (reposition) {
    HomeCarriage();
    WaitMotorStop(10000);
    MoveCarriage(AreaOrigin()[1] + AdfOrigin()[1], false);
  }

  if (adfFirstPage) {
    SwitchHomeSensor(false);
    _GPOADF(1, true);
    _ADFSEL(1, true);
  }
  return result;
}
