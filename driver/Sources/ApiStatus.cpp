// Device status: lamp, carriage and paper of one source.
#include <cstdint>

#include "Api.h"
#include "Clock.h"

namespace {

constexpr int kLockMs = 1000;
// Stands in when the settings hold no WarmUpTime, or one whose milliseconds are negative or too
// large for an int.
constexpr int kDefaultWarmUpMs = 30000;
// Read only to learn whether the device still answers; the value that comes back is discarded.
constexpr int kProbeRegister = 0x01;

// Ticks of 1/60 s to milliseconds.
int64_t TicksToMs(int64_t ticks) { return ticks * 1000 / 60; }

}  // namespace

// The helpers run in the order lamp, carriage, paper, and the first one that fails stops the rest.
// They return codes instead of leaving early, so the unlock below is reached whatever they find.
int CScanApi::GetDeviceStatus(_SCANAPI_INPUT_SOURCE source, tagSCANAPI_DEVICE_STATUS* status) {
  // A scan, from its start to its stop, holds the device: the query asks
  // nothing of it, not even the readiness test, which writes the display.
  if (m_bStopPending || Scanning()) return SCANAPI_ERR_BUSY;
  if (!TestUnitReady()) return SCANAPI_ERR_NO_DEVICE;
  if (!Lock(true, kLockMs)) return SCANAPI_ERR_BUSY;
  // The paper as the last page's eject leaves it.
  if (status->Request & kStatusPaper) FinishEject();
  // The helpers fill a copy, so a query that fails halfway leaves the caller's structure
  // untouched.
  tagSCANAPI_DEVICE_STATUS work = *status;
  int result = SCANAPI_OK;
  if (work.Request & kStatusLamp) result = GetLampStatus(&work, source.Source);
  if (result == SCANAPI_OK && (work.Request & kStatusCarriage)) result = GetModuleStatus(&work, source.Source);
  if (result == SCANAPI_OK && (work.Request & kStatusPaper)) result = GetPaperStatus(&work, source.Source);
  Lock(false, kLockMs);
  if (result == SCANAPI_OK) *status = work;
  return result;
}

int CScanApi::GetLampStatus(tagSCANAPI_DEVICE_STATUS* status, int source) {
  unsigned char probe = 0;
  if (source == SCANAPI_SOURCE_SHEETFED) {
    status->LampOn = 0;
  } else {
    const int lamp = (source == SCANAPI_SOURCE_POSITIVE || source == SCANAPI_SOURCE_NEGATIVE) ? 1 : 0;
    // The lamp is asked only when the selected one (1 for film, 0 otherwise) belongs to this
    // source, or when FilmOnly() is 1. Otherwise LampOn is not written here.
    if (_XPASEL(false) == lamp || FilmOnly() == 1) {
      if (!ReadReg(kProbeRegister, &probe)) return SCANAPI_ERR_FAILED;
      status->LampOn = IsLampOn() ? 1 : 0;
    }
  }
  int warm[1] = {0};
  int64_t total = kDefaultWarmUpMs;
  // The setting is in seconds: 45 gives 45000 ms. The product is formed in 64 bits so that the
  // range test below sees the true value; 2147484 s no longer fits and falls back to the default,
  // while 0 is kept.
  if (ReadAddOnValue("WarmUpTime", warm, 1)) total = int64_t(warm[0]) * 1000;
  if (total < 0 || total > INT32_MAX) total = kDefaultWarmUpMs;
  status->WarmUpTime = static_cast<int>(total);
  int64_t left = total;
  if (status->LampOn) {
    const uint32_t t = static_cast<uint32_t>(LampTick());
    const uint32_t now = TickCount();
    // A start tick of 0 counts as no start known, and a start later than now is ignored; both
    // leave the full warm-up time. The unsigned difference survives a wrap of the counter: a start
    // at 0xFFFFFFC4 and now at 60 give 120 ticks, which is 2000 ms, so 28000 of 30000 ms remain.
    if (t != 0 && static_cast<int32_t>(now - t) >= 0) {
      const int64_t elapsed = TicksToMs(static_cast<int32_t>(now - t));
      left = elapsed < total ? total - elapsed : 0;
    }
  }
  status->WarmUpLeft = static_cast<int>(left);
  return SCANAPI_OK;
}

int CScanApi::GetModuleStatus(tagSCANAPI_DEVICE_STATUS* status, int) {
  unsigned char probe = 0;
  if (!ReadReg(kProbeRegister, &probe)) return SCANAPI_ERR_FAILED;
  // Home is tested first, so a carriage on the home sensor is reported as home even if the motor
  // flag is set.
  if (IsHome())
    status->Carriage = SCANAPI_CARRIAGE_HOME;
  else if (_MOTMFLG(true) == 0)
    status->Carriage = SCANAPI_CARRIAGE_STOPPED;
  else  // the return a scan's stop left under way runs backwards whatever the scan set
    status->Carriage = _MTRREV(false) == 0 && !ReturnPending() ? SCANAPI_CARRIAGE_FORWARD : SCANAPI_CARRIAGE_BACK;
  // The calls above yield plain states and no error, so a second read catches a device that
  // stopped answering in between.
  if (!ReadReg(kProbeRegister, &probe)) return SCANAPI_ERR_FAILED;
  return SCANAPI_OK;
}

void CScanApi::WriteRegStop() {
  const int* stop = RegStop();
  // The first value is the register and the second what to write there; a register of 0 or less
  // means no write.
  if (stop[0] > 0) WriteReg(static_cast<unsigned char>(stop[0]), static_cast<unsigned char>(stop[1]));
}

bool CScanApi::ShowErrorLeds() {
  if (LedGreenID()[0] != 0 && LedRedID()[0] != 0) {
    LedOn(LedGreenID()[0], false, true);
    LedOn(LedGreenID()[1], false, true);
    LedFlash(LedRedID()[0], true);
    LedFlash(LedRedID()[1], true);
  }
  if (LedNgID()[0] > 0) {
    LedOn(LedOkID()[0], false, true);
    LedFlash(LedNgID()[0], true);
  } else {
    LedOn(LedReadyID()[0], true, true);
  }
  return true;
}

void CScanApi::ShowReadyLeds() {
  LedOn(LedGreenID()[0], true, true);
  LedOn(LedGreenID()[1], true, true);
  LedOn(LedReadyID()[0], true, true);
}

// The feeder sensors mapped to a paper state, or -89 when they cannot be read.
// Paper lies at the document sensor while DocSensor() is false.
int CScanApi::ReadPaperSensors(bool newest) {
  // The home sensor selection goes to the feeder for the readings and back to 0 before any return,
  // including the failing one.
  HomeSel(4);
  platform::SleepMs(10);
  unsigned char probe = 0;
  const bool before = ReadReg(kProbeRegister, &probe);
  const bool loaded = !DocSensor();
  const bool feeder = AdfSensor();
  const bool after = ReadReg(kProbeRegister, &probe);
  HomeSel(0);
  if (!before || !after) return SCANAPI_ERR_FAILED;
  // Here the document sensor alone decides that paper is ready; the feeder sensor only separates
  // not ready from empty. Below, ready needs both sensors, and without paper at the document
  // sensor the result is empty whatever the feeder sensor says.
  if (newest) {
    if (loaded) return SCANAPI_PAPER_READY;
    WriteRegStop();
    if (!feeder) {
      ShowErrorLeds();
      return SCANAPI_PAPER_NOT_READY;
    }
    ShowReadyLeds();
    return SCANAPI_PAPER_EMPTY;
  }
  if (loaded && feeder) return SCANAPI_PAPER_READY;
  if (loaded) {
    ShowErrorLeds();
    return SCANAPI_PAPER_NOT_READY;
  }
  WriteRegStop();
  ShowReadyLeds();
  return SCANAPI_PAPER_EMPTY;
}

// States 0, 5 and 7 of the feeder paths forget the pages fed ahead: the next
// start is a first page, with warm-up and calibration.
int CScanApi::GetPaperStatus(tagSCANAPI_DEVICE_STATUS* status, int source) {
  const int result = PaperStatus(status, source);
  const int paper = status->Paper;
  // A failed query, a jam or a ready feeder keeps the page count.
  if (result == SCANAPI_OK && source != SCANAPI_SOURCE_SHEETFED &&
      (paper == SCANAPI_PAPER_EMPTY || paper == SCANAPI_PAPER_NOT_READY || paper == SCANAPI_PAPER_COVER_OPEN))
    m_nAdfPageCount = 0;
  return result;
}

int CScanApi::PaperStatus(tagSCANAPI_DEVICE_STATUS* status, int source) {
  status->Paper = SCANAPI_PAPER_READY;
  if (EMITest() > 0) return SCANAPI_OK;
  unsigned char probe = 0;
  switch (source) {
    case SCANAPI_SOURCE_ADF: {
      // A status left by a scan is answered once, without reading the sensors, and then cleared,
      // so the next query goes on to the cover and paper sensors.
      const int last = m_nScanStatus.load();
      if (last != 0) {
        if (last == kStatusPaperJam) status->Paper = SCANAPI_PAPER_JAMMED;
        if (last == kStatusCoverOpen) status->Paper = SCANAPI_PAPER_EMPTY;
        m_nScanStatus = 0;
        ShowErrorLeds();
        return SCANAPI_OK;
      }
      if (CoverSel()[0] != 0) {
        if (!ReadReg(kProbeRegister, &probe)) return SCANAPI_ERR_FAILED;
        const bool closed = CoverSensor();
        if (!ReadReg(kProbeRegister, &probe)) return SCANAPI_ERR_FAILED;
        if (!closed) {
          status->Paper = SCANAPI_PAPER_COVER_OPEN;
          return SCANAPI_OK;
        }
      }
      const int paper = ReadPaperSensors(Bcd() >= 0x600);
      // A negative value is an error code, so it is returned as the result and never stored as a
      // paper state.
      if (paper < 0) return paper;
      status->Paper = paper;
      return SCANAPI_OK;
    }
    case SCANAPI_SOURCE_SHEETFED: {
      const int* sensor = SheetfedPaperSensor();
      unsigned char v = 0;
      if (!ReadReg(static_cast<unsigned char>(sensor[0]), &v)) return SCANAPI_ERR_FAILED;
      // The first setting is the register and the second a bit mask; any masked bit set means no
      // paper. With mask 4, a reading of 5 gives empty and a reading of 3 leaves ready.
      if (v & sensor[1]) status->Paper = SCANAPI_PAPER_EMPTY;
      return SCANAPI_OK;
    }
    case SCANAPI_SOURCE_POSITIVE:
    case SCANAPI_SOURCE_NEGATIVE: {
      // The settings of the film source are loaded before ApplyAdfScan() is asked; if it gives 0,
      // the paper stays ready and no feeder sensor is read.
      ReadSettings(SettingsSource(source), -1, -1, -1);
      if (ApplyAdfScan() == 0) return SCANAPI_OK;
      const int paper = ReadPaperSensors(Bcd() >= 0x600);
      if (paper < 0) return paper;
      status->Paper = paper;
      return SCANAPI_OK;
    }
    default:
      return SCANAPI_OK;
  }
}
