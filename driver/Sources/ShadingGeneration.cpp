// Stored-shading generation: each service calibrates one source once for
// every "ShadingFile" resolution and depth it covers; the white pass of each
// run writes the record to its file or flash region.
#include "Clock.h"
#include "DriverShared.h"
#include "Scan.h"

namespace {

constexpr int kSourceFlatbed = 0;
constexpr int kSourcePositive = 1;
constexpr int kSourceNegative = 2;
constexpr int kSourceAdf = 4;
constexpr int kWait = 10000;  // ticks
constexpr int kResolutions = 4;

bool HasFlatbed() { return DeviceCap.pSource[SCANAPI_SOURCE_FLATBED] != nullptr; }

// Offset, gain, dark and white in this order, up to the first that fails.
bool RunPasses(CScan& s) { return s.ZeroOffset() && s.MaximizeGain() && s.DarkShading() && s.WhiteShading(); }

}  // namespace

// The flash region of a request, or none: a request without a region of its
// own must not write into the region of the one before.
static void SelectRegion(CScan& s, unsigned& address, unsigned& size, const CScan::SHADING& r, int side, bool rear,
                         bool fastGray, bool flash) {
  address = size = 0;
  if (flash) s.GetShadingFlashAddrSize(&address, &size, r.source, r.bits, r.dpi, side, rear, fastGray);
}

// Where the white pass puts the record: the flash region selected (from
// release 0x600 with flash storage), else the named file. A run whose record
// has no place is not measured.
static bool RecordHasPlace(CScan& s, bool named, unsigned regionSize) {
  const bool toFlash = s.Bcd() >= 0x600 && s.FlashRAM() != 0 && s.SaveShadingToFlash() != 0;
  return toFlash ? regionSize != 0 : named;
}

bool CScan::FlatbedShading(SHADING* s) {
  if (!s) return false;
  HomeSel(0);
  if (!IsHome()) {
    MotorSel(0);
    WaitMotorStop(kWait);
    HomeCarriage();
    WaitMotorStop(kWait);
  }
  const bool flash = FlashRAM() != 0 && SaveShadingToFlash() != 0;
  const bool named = GetShadingFileName(s->source, s->bits, s->dpi);
  SelectRegion(*this, m_nShadingFlashAddr, m_nShadingFlashSize, *s, 2, false, false, flash);
  if (!RecordHasPlace(*this, named, m_nShadingFlashSize)) return false;
  SetShadingParam(s);
  const bool ok = RunPasses(*this);
  if (ok) {
    MoveCarriage(UnitDpi() / 2, false);
    WaitMotorStop(kWait);
    platform::SleepMs(10);
    HomeSel(0);
    HomeCarriage();
    WaitMotorStop(kWait);
  }
  return ok;
}

bool CScan::TaShading(SHADING* s) {
  if (!s) return false;
  if (!IsHome()) {
    WaitMotorStop(kWait);
    HomeCarriage();
    WaitMotorStop(kWait);
  }
  // Film records have no flash region: with flash storage they have no place.
  const bool named = GetShadingFileName(s->source, s->bits, s->dpi);
  m_nShadingFlashAddr = m_nShadingFlashSize = 0;
  bool ok = false;
  if (RecordHasPlace(*this, named, 0)) {
    SetShadingParam(s);
    ok = RunPasses(*this);
  }
  MoveCarriage(UnitDpi() / 4, false);
  WaitMotorStop(kWait);
  platform::SleepMs(10);
  HomeCarriage();
  WaitMotorStop(kWait);
  return ok;
}

bool CScan::AdfShading(SHADING* s) {
  if (!s) return false;
  // A side that loads the flatbed's record gets none of its own.
  const int* fromFlatbed = ShadingFileFromFB();
  if (!m_bFastGray && ((m_nSide == 2 && fromFlatbed[0] == 1) || (m_nSide == 4 && fromFlatbed[1] == 1))) return true;
  const bool flash = FlashRAM() != 0 && SaveShadingToFlash() != 0;
  const bool named = GetShadingFileName(s->source, s->bits, s->dpi);
  SelectRegion(*this, m_nShadingFlashAddr, m_nShadingFlashSize, *s, m_nSide, false, m_bFastGray, flash);
  if (!RecordHasPlace(*this, named, m_nShadingFlashSize)) return false;
  SetShadingParam(s);
  HomeSel(kSourceAdf);
  if (HasFlatbed()) MotorSel(kSourceAdf);
  const bool ok = RunPasses(*this);
  platform::SleepMs(10);
  WaitMotorStop(kWait);
  WaitScanStop(kWait);
  return ok;
}

// The both-sides pair: the front end calibrated once for both sides, then the
// dark and white passes of the front and of the rear record, each starting
// from the same front-end codes.
bool CScan::AdfDuplexShading(SHADING* s) {
  if (!s) return false;
  const bool flatbed = HasFlatbed();
  const int* skip = SkipAutoAfe();
  m_ShadingHeader = tagSHADING_HEADER{};
  m_nSide = 6;
  SetShadingParam(s);
  HomeSel(kSourceAdf);
  if (flatbed) MotorSel(kSourceAdf);
  if (skip[0] == 0 && !(DuplexZeroOffset() && DuplexMaximizeGain())) return false;
  for (int c = 0; c < 3; ++c) {
    m_ShadingHeader.offset[c] = static_cast<uint16_t>(CAfe::Offset(c, false));
    m_ShadingHeader.gain[c] = static_cast<uint16_t>(ReadGain(c, false));
  }
  m_ShadingHeaderSaved = m_ShadingHeader;

  const bool flash = FlashRAM() != 0 && SaveShadingToFlash() != 0;
  bool all = true;
  for (const bool rear : {false, true}) {
    m_nSide = 6;
    m_bRearPass = rear;
    const bool named = GetShadingFileName(s->source, s->bits, s->dpi);
    SelectRegion(*this, m_nShadingFlashAddr, m_nShadingFlashSize, *s, 6, rear, m_bFastGray, flash);
    bool ok = RecordHasPlace(*this, named, m_nShadingFlashSize);
    if (ok) {
      m_nSide = rear ? 4 : 2;
      SetShadingParam(s);
      // One side at a time, read as the pair reads it (CCDLMT), so that the
      // entries are the pair scan's.
      if (Bcd() >= 0x600 && !m_bFastGray) _CCDLMT(_FILTER(false) == 0 ? (Slave() == 0 ? 5 : 2) : 1, true);
      HomeSel(kSourceAdf);
      if (flatbed) MotorSel(kSourceAdf);
      m_ShadingHeader = m_ShadingHeaderSaved;
      for (int c = 0; c < 3; ++c) CAfe::Offset(m_ShadingHeader.offset[c], c, false);
      for (int c = 0; c < 3; ++c) Gain(m_ShadingHeader.gain[c], c, false);
      WriteAllAfe();
      // A side whose dark pass failed writes no record.
      if (skip[1] == 0) ok = DarkShading();
      if (ok && skip[2] == 0) ok = WhiteShading();
    }
    m_bRearPass = false;
    platform::SleepMs(10);
    WaitMotorStop(kWait);
    WaitScanStop(kWait);
    Position(0);
    all = all && ok;
  }
  return all;
}

int CScan::CisReflectionCalibration() {
  ReadSettings(kSourceFlatbed, -1, -1, -1);
  ReadSettings(kSourceFlatbed, 24, -1, -1);
  WriteAllReg();
  bool all = true;
  for (const int bits : {24, 8}) {
    if (bits == 8) ReadSettings(kSourceFlatbed, 8, -1, -1);
    // The list is read anew for every request: each run reads its own level.
    for (int i = 0; i < kResolutions && ShadingFile()[i] > 0; ++i) {
      SHADING s{kSourceFlatbed, bits, ShadingFile()[i], 0};
      all = FlatbedShading(&s) && all;
    }
  }
  return all ? 0 : kGenFeederFailed;
}

// Positive (1) or negative (2) film.
static int FilmCalibration(CScan& scan, int source) {
  scan.ReadSettings(source, -1, -1, -1);
  scan.ReadSettings(source, 24, -1, -1);
  scan.WriteAllReg();
  const int* ready = scan.CisTAReadyMask();
  if (ready[0] > 0) {
    // A register that cannot be read counts as an adapter that is not ready.
    unsigned char value = 0;
    const bool read = ready[0] <= 0xFF && scan.ReadReg(static_cast<unsigned char>(ready[0]), &value);
    if (!read || (value & static_cast<unsigned char>(ready[1])) != static_cast<unsigned char>(ready[2]))
      return CScan::kGenTaNotReady;
  }
  bool all = true;
  for (const int bits : {24, 8}) {
    if (bits == 8) scan.ReadSettings(source, 8, scan.SensorDpi(), -1);
    for (int i = 0; i < kResolutions && scan.ShadingFile()[i] > 0; ++i) {
      CScan::SHADING s{source, bits, scan.ShadingFile()[i], 0};
      all = scan.TaShading(&s) && all;
    }
  }
  return all ? 0 : CScan::kGenFeederFailed;
}

int CScan::CisPositiveCalibration() { return FilmCalibration(*this, kSourcePositive); }

int CScan::CisNegativeCalibration() { return FilmCalibration(*this, kSourceNegative); }

int CScan::CisTpaCalibration() {
  const int positive = CisPositiveCalibration();
  if (positive != 0) return positive;
  return CisNegativeCalibration();
}

int CScan::CisAdfCalibration() {
  const bool flatbed = HasFlatbed();
  if (flatbed) {
    HomeSel(kSourceFlatbed);
    if (!IsHome()) {
      MotorSel(kSourceFlatbed);
      HomeCarriage();
      WaitMotorStop(kWait);
      MotorSel(kSourceAdf);
    }
    HomeSel(kSourceAdf);
  }
  ReadSettings(kSourceAdf, -1, -1, -1);

  // The calibration sheet: in the tray (and not yet at the feeder sensor)
  // before, at the shading position after loading.
  const bool sheet = NoticeCalibrateSheet()[0] > 0;
  if (sheet) {
    const bool placed = !DocSensor() && AdfSensor() && CoverSensor();
    if (!placed) return kGenSheetMisplaced;
    HomeSel(kSourceAdf);
    if (SevenSegmentID()[0] != 0) SetSevenSegment(g_Button_UpDown_Count.load());
    if (flatbed) {
      MotorSel(kSourceAdf);
    } else {
      _STEPSEL(AdfStepSel(), true);
      _FSTPSEL(AdfStepSel(), true);
    }
    m_bAdf = true;
    AdfLoadPaper(true);
    WaitMotorStop(kWait);
    if (!AdfSensor()) {
      const int steps = AdfShadingPosStep() != 0 ? AdfShadingPosStep() * _STEPSEL(false) : AdfCaps()[3];
      _FEEDL(steps, true);
      _MOVE(1, true);
      WaitMotorStop(kWait);
    }
    if (AdfSensor() || !CoverSensor()) return kGenSheetMisplaced;
  }

  const bool twoSided = AdfCaps()[4] != 0 || AdfDuplex() != 0;
  const bool trueGray = TrueGray() > 0 && IsCis() && +(AdfCap.GrayChannel) == 0;
  auto coverOpen = [&] { return CoverSel()[0] != 0 && !CoverSensor(); };
  auto value = [&](int i) { return i < kResolutions ? ShadingFile()[i] : 0; };
  // The TrueGray records: 8 bits, every value (the cover checked before each),
  // runs() making one value's records; every run's result counts, none stops
  // the loop. False when the cover is open.
  auto trueGrayRuns = [&](SHADING& s, bool& ok, auto runs) {
    s.bits = 8;
    m_bTrueGray = true;
    bool made = true;
    for (int i = 0; value(i) > 0; ++i) {
      if (coverOpen()) return false;
      s.dpi = value(i);
      made = runs() && made;
    }
    m_bTrueGray = false;
    ok = ok && made;
    return true;
  };
  int passes = 1;
  if (SystemPowerReg()[0] > 0) {
    passes = 2;
    m_bBusPower = true;
  }
  // Every run's result counts: a record that was not made fails the service.
  bool all = true;
  bool ok = true;
  for (int p = passes; p > 0; --p) {
    if (p & 1) m_bBusPower = false;
    m_bCalibrated = true;
    SHADING s{kSourceAdf, 24, 0, 0};
    ok = true;
    if (twoSided) {
      for (int i = 0; ok && value(i) > 0; ++i) {
        if (coverOpen()) return kGenCoverOpen;
        s.dpi = value(i);
        m_nSide = 2;
        Position(0);
        ok = AdfShading(&s);
        m_nSide = 4;
        Position(0);
        ok = AdfShading(&s) && ok;
        if (Slave() == 0) {
          m_nSide = 6;
          Position(0);
          ok = AdfDuplexShading(&s) && ok;
        }
      }
      m_bFastGray = ColorToDuplexGray()[0] != 0;
      m_nGrayChannel = ColorToDuplexGray()[1];
      if (m_bFastGray) {
        s.bits = 8;
        m_bRearPass = false;
        for (int i = 0; ok && value(i) > 0; ++i) {
          if (coverOpen()) return kGenCoverOpen;
          s.dpi = value(i);
          m_nSide = 6;
          Position(0);
          ok = AdfShading(&s);
        }
        m_bFastGray = false;
        CisLampControl(m_nGrayChannel, false);
        _CISSET(1, true);
      }
      auto sides = [&] {
        m_nSide = 2;
        Position(0);
        bool made = AdfShading(&s);
        m_nSide = 4;
        Position(0);
        made = AdfShading(&s) && made;
        m_nSide = 6;
        Position(0);
        return AdfDuplexShading(&s) && made;
      };
      if (trueGray && !trueGrayRuns(s, ok, sides)) return kGenCoverOpen;
    } else {
      for (int i = 0; ok && value(i) > 0; ++i) {
        s.dpi = value(i);
        Position(0);
        ok = AdfShading(&s);
      }
      auto oneSide = [&] {
        Position(0);
        return AdfShading(&s);
      };
      if (trueGray && !trueGrayRuns(s, ok, oneSide)) return kGenCoverOpen;
    }
    all = all && ok;
  }
  m_bCalibrated = false;
  m_nSide = 2;
  if (!all) return kGenFeederFailed;  // the sheet stays in the feeder
  if (sheet) {
    AdfEjectPaper();
    WaitMotorStop(kWait);
    MoveAdf(EjectPaper() + 500, false);
    WaitMotorStop(kWait);
    if (AdfPadReload()[0] != 0) {
      MoveAdf(AdfPadReload()[1], false);
      WaitMotorStop(kWait);
    }
  }
  m_bAdf = false;
  return 0;
}

// A sheet feeder makes no stored shading.
int CScan::CisSheetfedCalibration() { return kGenFeederFailed; }
