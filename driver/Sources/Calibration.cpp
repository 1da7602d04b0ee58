// The calibration sequence: stored shading, or offset, gain, dark and white
// measured for the scan the settings describe; once per scan. A run that
// fails leaves the controller and the front end as the scan's set-up had
// them, and the carriage and feeder selects as every run leaves them.
#include <cstring>

#include "ConsoleDebugging.h"
#include "Scan.h"

namespace {
constexpr int kSourceAdf = 4;

// The scan, motor, lamp and gamma control registers (SCAN and DVDSET, MTRPWR,
// LAMPPWR and XPASEL, GMMENB), at the same place on every controller.
constexpr unsigned char kControlRegs[] = {0x01, 0x02, 0x03, 0x05};
}  // namespace

bool CScan::Calibration() {
  WaitCarriageHome();  // the last scan's carriage return first
  if (m_bCalibrated) return true;
  // A scan the set-up refused (a memory layout the controller cannot take
  // among others) is neither measured nor started: its registers are not
  // the scan's.
  if (!SetScanParam()) return false;
  m_bCalibrated = true;

  // What the set-up left, for a run that fails.
  unsigned char control[sizeof kControlRegs];
  for (size_t i = 0; i < sizeof kControlRegs; ++i) control[i] = m_reg[kControlRegs[i]];
  unsigned short afe[MAXAFEREGS];
  std::memcpy(afe, m_afe, sizeof afe);
  bool irSelected = false;
  unsigned char irBefore = 0;

  bool result = true;
  bool reposition = false;
  bool notReady = false;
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
    // A failed read leaves the register alone: its other bits are unknown.
    unsigned char value = 0;
    if (ReadReg(reg, &value)) {
      irSelected = true;
      irBefore = value;
      value = static_cast<unsigned char>((value & ~static_cast<unsigned char>(IRMask()[1])) |
                                         static_cast<unsigned char>(IRMask()[2]));
      WriteReg(reg, value);
    }
  }

  if (CisTAReadyMask()[0] > 0) {
    // A failed read counts as "not ready".
    unsigned char value = 0;
    const bool read = ReadReg(static_cast<unsigned char>(CisTAReadyMask()[0]), &value);
    if (!read ||
        (value & static_cast<unsigned char>(CisTAReadyMask()[1])) != static_cast<unsigned char>(CisTAReadyMask()[2])) {
      m_nLastError = kErrorTaNotReady;
      notReady = true;
      result = false;
    }
  }

  // Why a run fails, in one line.
  const char* failed = nullptr;
  if (notReady) {
    // Nothing measured; the work buffer stays as it was.
    LogPrint("Calibration: the transparency adapter is not ready (register 0x%02X & 0x%02X is not 0x%02X)\n",
             CisTAReadyMask()[0] & 0xFF, CisTAReadyMask()[1] & 0xFF, CisTAReadyMask()[2] & 0xFF);
  } else if (ShadingFile()[0] > 0) {
    result = SetShadingData();
    if (!result) {
      m_nLastError = kErrorShadingNotLoaded;
      LogPrint("Calibration: no stored shading for a scan of %d bits at %d dpi, sides %d (ShadingFile %d, ...)\n",
               m_imgHw.bits, m_imgHw.xdpi, m_nSide, ShadingFile()[0]);
    }
  } else {
    // Both sides, a raw line a pair: the controller reads each side's
    // entries from its own areas, so each side's shading is measured from
    // its own half of the pairs; the front end as for both sides in colour,
    // as for one side in gray (a two-sided gray white read gives no white
    // level).
    const bool sides = m_nSide == 6 && !m_bFastGray && Slave() <= 0 && Bcd() >= 0x600 && IsPixelRate();
    const bool pairs = sides && IsColor();
    SHADING request{m_nSource, m_imgHw.bits, m_imgHw.xdpi, 0};
    const int* skip = SkipAutoAfe();
    // A stop asked ends the calibration before its next pass; a pass that
    // fails is named.
    auto pass = [&](bool (CScan::*one)(), bool (CScan::*two)(), bool duplex, const char* what) {
      if (StopAsked()) return false;
      const bool ok = duplex ? (this->*two)() : (this->*one)();
      if (!ok) failed = what;
      return ok;
    };
    if (skip[0] == 0) {
      result = pass(&CScan::ZeroOffset, &CScan::DuplexZeroOffset, pairs, "front end's offset");
      if (result) result = pass(&CScan::MaximizeGain, &CScan::DuplexMaximizeGain, pairs, "front end's gain");
    }
    if (result) {
      if (skip[1] == 0) result = pass(&CScan::DarkShading, &CScan::DuplexDarkShading, sides, "dark shading");
      if (skip[2] == 0 && result) {
        result = !StopAsked();
        if (result && !(sides ? DuplexWhiteShading(&request) : WhiteShading())) {
          result = false;
          failed = "white shading";
        }
      }
      if (skip[1] == 1 && skip[2] == 1) _DVDSET(0, false);
    }
    if (failed && !ShadingWindowUsable())
      LogPrint("Calibration: no shading area for a scan at %d dpi (sensor speed %d, unit %d)\n", m_imgHw.xdpi,
               SensorSpeed(), UnitDpi());
    else if (failed)
      LogPrint("Calibration: the %s was not measured\n", failed);
  }

  if (!notReady) {
    delete[] m_pRing;
    m_pRing = nullptr;
  }

  if (reposition) {
    HomeCarriage();
    WaitMotorStop(10000);
    MoveCarriage(AreaOrigin()[1] + AdfOrigin()[1], false);
  }

  if (!result) {
    // Lamp, motor, shading and front end back as the set-up left them.
    for (size_t i = 0; i < sizeof kControlRegs; ++i)
      if (m_reg[kControlRegs[i]] != control[i]) WriteReg(kControlRegs[i], control[i]);
    if (irSelected) WriteReg(static_cast<unsigned char>(IRMask()[0]), irBefore);
    for (int a = 0; a < MAXAFEREGS; ++a)
      if (m_afe[a] != afe[a]) WriteAfe(static_cast<unsigned char>(a), afe[a]);
    std::memcpy(m_afe, afe, sizeof afe);
  }

  if (adfFirstPage) {
    SwitchHomeSensor(false);
    _GPOADF(1, true);
    _ADFSEL(1, true);
  }
  return result;
}
