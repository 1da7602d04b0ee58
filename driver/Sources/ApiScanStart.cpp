// The scan start: the request checked and copied, the window of a two-sided
// scan widened, then the scanner prepared for one page: lamp, carriage,
// warm-up, origin, gamma map, calibration, the scan registers and the feeder.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "Api.h"
#include "Clock.h"

tagSCANAPI_SCAN_PROPERTY scan_property{};
tagSCANAPI_SCAN_PROPERTY user_property{};
tagSCANAPI_IMAGE_INFO image_info{};
bool g_fPrefetchError = false;

namespace {

constexpr int kLockMs = 1000;
constexpr int kMotorWaitTicks = 10000;
constexpr int kSourceFlatbed = 0;
constexpr int kSourceAdf = 4;
constexpr int kSourceSheetfed = 8;
constexpr int kSideFront = 2;
constexpr int kSideBack = 4;
constexpr int kSideBoth = 6;
constexpr int kAnswerEndWarmUp = 9;
constexpr int kAnswerCancel = 1;

constexpr uint32_t kOriginValid = 0x7878;

// The flatbed-origin valid word of the origin record.
uint32_t FlatbedOriginWord(const unsigned char* record) {
  const unsigned char* p = record + 2 + 4 * 4;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

int SideField() { return (start_scan.Flags[1] & kStartSideMask) >> 5; }
// Side fields 6 and 7: both sides.
bool BothSides() { return (SideField() & 6) == 6; }

int SettingsSourceOf(int source) {
  switch (source) {
    case SCANAPI_SOURCE_POSITIVE: return 1;
    case SCANAPI_SOURCE_NEGATIVE: return 2;
    case SCANAPI_SOURCE_ADF: return kSourceAdf;
    case SCANAPI_SOURCE_SHEETFED: return kSourceSheetfed;
    default: return kSourceFlatbed;
  }
}

int Callback(tagSCANAPI_CALLBACK_CODE code, unsigned long value) {
  return start_scan.pfnCallback ? start_scan.pfnCallback(code, value) : 0;
}

// The start's own look for an end: a stop asked from another thread or
// inside the callback, or the registration ended inside the callback. The
// carriage waits look every 100 ms, the calibration before each pass.
struct StartStopCheck {
  CScanApi* driver;
  static bool Asked(void* self) {
    auto* c = static_cast<StartStopCheck*>(self);
    return ClientCall::Ended() || c->driver->StopRequested();
  }
};

// The check set for one start, and taken away before the start's own stop.
struct StopCheckSet {
  CScanApi* d;
  StopCheckSet(CScanApi& driver, StartStopCheck& c) : d(&driver) { d->SetStopCheck(&StartStopCheck::Asked, &c); }
  void Clear() {
    if (d) d->SetStopCheck(nullptr, nullptr);
    d = nullptr;
  }
  ~StopCheckSet() { Clear(); }
};

// A request the source's capability record does not cover, or one the layout
// refuses: false.
bool RequestFits(const tagSCANAPI_SCAN_PROPERTY& r) {
  if (r.Source < SCANAPI_SOURCE_FLATBED || r.Source > SCANAPI_SOURCE_SHEETFED) return false;
  const SourceCapabilityRecord* cap = DeviceCap.pSource[r.Source];
  if (!cap) return false;
  if (r.PixelType < SCANAPI_MODE_LINEART || r.PixelType > SCANAPI_MODE_COLOR) return false;
  if ((cap->PixelTypes & (1u << r.PixelType)) == 0) return false;
  if (r.PixelType != SCANAPI_MODE_LINEART && (r.BitDepth < 8 || r.BitDepth > cap->BitDepth)) return false;
  const ModeCapabilityRecord& m = cap->Mode;
  if (r.XResolution < m.XResolution[0] || r.XResolution > m.XResolution[2]) return false;
  if (r.YResolution < m.YResolution[0] || r.YResolution > m.YResolution[2]) return false;
  tagSCANAPI_SCAN_PROPERTY copy = r;
  tagSCANAPI_IMAGE_INFO layout{};
  if (GetImageLayout(&copy, &layout) != SCANAPI_OK) return false;
  // The area in inches, within the source's largest page.
  double perInch = 0;
  switch (r.Unit) {
    case SCANAPI_UNIT_300: perInch = 300; break;
    case SCANAPI_UNIT_INCH: perInch = 1; break;
    case SCANAPI_UNIT_CM: perInch = 2.54; break;
    default: perInch = r.XResolution; break;
  }
  const double perInchY = r.Unit == SCANAPI_UNIT_PIXEL ? r.YResolution : perInch;
  const double maxH = std::max(double(m.MaxHeight), double(m.MaxPaperLength));  // packed fields, by value
  const double eps = 1e-6;
  if (!(r.Left >= 0 && r.Top >= 0 && r.Width > 0 && r.Height > 0)) return false;
  if ((r.Left + r.Width) / perInch > m.MaxWidth + eps) return false;
  if ((r.Top + r.Height) / perInchY > maxH + eps) return false;
  return layout.PixelsPerLine > 0 && layout.Lines > 0;
}

}  // namespace

int apiStartScan(tagSCANAPI_STARTSCAN* start) {
  const ClientCall call;
  if (!api) return SCANAPI_ERR_NOT_REGISTERED;
  if (!start || !start->pScanProperty) return SCANAPI_ERR_BAD_ARGUMENT;
  // A stop on another thread waits for this call; while one runs, no start.
  const CScanApi::ScanCall scan(*api, CScanApi::ScanState::kStarting);
  if (!scan) return SCANAPI_ERR_BUSY;
  if (api->m_bStopPending) return SCANAPI_ERR_BUSY;  // the page before is not stopped
  const tagSCANAPI_SCAN_PROPERTY& request = *start->pScanProperty;
  if (!RequestFits(request)) return SCANAPI_ERR_BAD_ARGUMENT;
  api->m_bStartCancelled = false;
  StartStopCheck check{api};
  StopCheckSet checked(*api, check);
  // The last page's carriage return comes home before anything of this start
  // touches the scanner; a stop ends the wait (the return goes on).
  if (const int r = api->AwaitCarriage(); r != SCANAPI_OK) {
    if (ClientCall::Ended()) return SCANAPI_ERR_NOT_REGISTERED;
    return r;
  }

  // The feeders need their paper ready; any other paper state refuses the start.
  if (request.Source == SCANAPI_SOURCE_ADF || request.Source == SCANAPI_SOURCE_SHEETFED) {
    tagSCANAPI_DEVICE_STATUS status{};
    status.Request = kStatusPaper;
    const bool locked = CScanApi::Lock(true, kLockMs);
    const int r = api->GetPaperStatus(&status, request.Source);
    if (locked) CScanApi::Lock(false, kLockMs);
    if (r != SCANAPI_OK) return SCANAPI_ERR_FAILED;
    const int paper = status.Paper;
    if (paper != SCANAPI_PAPER_READY) {
      if (request.Source == SCANAPI_SOURCE_SHEETFED) return SCANAPI_ERR_SHEET_NOT_READY;
      switch (paper) {
        case SCANAPI_PAPER_EMPTY: return SCANAPI_ADF_EMPTY;
        case SCANAPI_PAPER_JAMMED: return SCANAPI_ERR_PAPER_JAM;
        case SCANAPI_PAPER_COVER_OPEN: return SCANAPI_ERR_COVER_OPEN;
        default: return SCANAPI_ERR_PAPER_NOT_READY;
      }
    }
  }

  // The driver's copies of the start record and the request.
  start_scan = *start;
  scan_property = request;

  // Both sides: the window widened to hold its mirror image about the middle of the width.
  if (BothSides()) {
    user_property = scan_property;
    const double left = scan_property.Left;
    const double right = left + scan_property.Width;
    double max = DeviceCap.pSource[scan_property.Source]->Mode.MaxWidth;
    switch (scan_property.Unit) {
      case SCANAPI_UNIT_300: max *= 300; break;
      case SCANAPI_UNIT_INCH: break;
      case SCANAPI_UNIT_CM: max *= 2.54; break;
      default: max *= scan_property.XResolution; break;
    }
    if (scan_property.Source != SCANAPI_SOURCE_SHEETFED) {
      const double l = std::min(left, max - right);
      const double r = std::max(right, max - left);
      scan_property.Left = l;
      scan_property.Width = r - l;
    }
  }

  GetImageLayout(&scan_property, &image_info);

  // A start that fails leaves the scanner idle: the lock free, the button
  // task running.
  const int result = api->StartScan();
  checked.Clear();
  if (result != SCANAPI_OK) {
    if (api->m_bStopPending) {
      api->StopScan();
      if (api->m_bEventPending) {
        api->m_bEventPending = false;
        api->EventHandler();
      }
    } else {
      CNotify::EnableSuspend(true);
      api->OpenInterruptDetect();
    }
  }
  return result;
}

int CScanApi::StartScan() {
  // No page to read until this start succeeds.
  ResumeImageReads();
  m_bScanStarted = false;
  m_nGrayChannel = 0;
  m_bNoHwAverage = false;
  m_bReading = false;
  int result = SCANAPI_OK;
  const bool callback = start_scan.pfnCallback != nullptr;

  // No button reads and no system suspend while a scan is under way.
  CloseInterruptDetect();
  CNotify::EnableSuspend(false);

  // The lock is the scan's until its stop, on whichever thread that runs.
  if (!ScanLock(true, kLockMs)) return SCANAPI_ERR_BUSY;

  // A device that is not ready refuses at once; from here on the stop undoes a
  // failed start.
  if (!TestUnitReady()) {
    ScanLock(false, kLockMs);
    return SCANAPI_ERR_NO_DEVICE;
  }
  m_bStopPending = true;

  // A scan bit left set is cleared, twice on a model with a slave controller.
  if (_SCAN(false) == 1) {
    _SCAN(0, true);
    if (Slave() > 0) _SCAN(0, true);
  }

  // The request in the settings' terms; the motor at rest.
  // A stop asked gives 1; the registration ended, -94.
  auto halted = [&]() -> int {
    if (ClientCall::Ended()) return SCANAPI_ERR_NOT_REGISTERED;
    if (m_bStopRequested) {
      m_bStartCancelled = true;
      return SCANAPI_CANCELLED;
    }
    return SCANAPI_OK;
  };
  // Codes 0 and 2 tell the caller; their answers are not heard.
  auto tell = [&](tagSCANAPI_CALLBACK_CODE code) -> int {
    Callback(code, 0);
    return halted();
  };
  // A motor wait, then the start's look for its end.
  auto waited = [&]() -> int {
    WaitMotorStop(kMotorWaitTicks);
    return halted();
  };

  SetUserWindow();
  m_nScanSource = m_nSource;
  m_bFindingOrigin = false;
  WaitMotorStop(kMotorWaitTicks);
  if (const int r = halted(); r != SCANAPI_OK) return r;

  const int pixelType = scan_property.PixelType;
  bool ok = false;
  if ((start_scan.Flags[0] & kStartPrefed) != 0 && m_nAdfPageCount > 0) {
    // The pre-fed page: the last stop fed and started it, so no warm-up, homing
    // or calibration; only the supplies back on and the feed length.
    if (g_fPrefetchError) {
      g_fPrefetchError = false;
      return SCANAPI_ERR_FAILED;
    }
    if (m_nSource != kSourceAdf) return SCANAPI_ERR_BAD_ARGUMENT;
    if (m_bPaperJam) {
      m_bPaperJam = false;
      return SCANAPI_ERR_PAPER_JAM;
    }
    LampLowPowerSel(false);
    SetGrayOutputFilter(pixelType, start_scan.GrayChannel);
    if (m_bFastGray) CisLampControl(start_scan.GrayChannel, true);
    AfeClockSel(true);
    CisPowerSel(true, m_nSource, CRegistry::m_nSide);
    MotorPowerSel(true, m_nSource);
    HomeSel(4);
    if (m_bReflection) MotorSel(4);
    m_bAdf = true;
    const int M = MotorDpi()[1];
    const int s = _STEPSEL(false);
    int feed = (M * 15) << s;
    const int caps7 = AdfCaps()[6];
    if (AdfManualSetParam() == 0) {
      if (caps7 != 0) feed = ((caps7 * M) << s) / 100;
    } else if (AdfFeedl() != 0) {
      feed = ((AdfFeedl() * M) << s) / 100;
    }
    _FEEDL(feed, true);
    ok = ContinuousStartScan1();
    if (const int r = halted(); r != SCANAPI_OK) return r;
  } else {
    // The normal start.
    m_nAdfPageCount = 0;
    g_fPrefetchError = false;
    m_bPaperJam = false;
    ReadSettings(-1, -1, -1, -1);
    // The carriage's motor at the flatbed's step sizes, as the settings give
    // them: a feed or a feeder page before left the feeder's motor selected
    // and its step size in the controller.
    const int stepSel = _STEPSEL(false), fastSel = _FSTPSEL(false);
    const bool carriage = m_bReflection && m_nSource != kSourceAdf && m_nSource != kSourceSheetfed &&
                          ApplyAdfScan() == 0 && (GetSupportSource() & (kSourceAdf | kSourceSheetfed)) != 0;
    auto carriageMotor = [&] {
      if (!carriage) return;
      MotorSel(0);
      _STEPSEL(stepSel, true);
      _FSTPSEL(fastSel, true);
    };
    uint32_t deadline = 0;
    const bool lamp = !IsCis() && !m_bFastGray;
    if (lamp) {
      const bool film = m_nSource == 1 || m_nSource == 2;
      LampOn(true, FilmOnly() != 0 ? -1 : (film ? 1 : 0));
      deadline = TickCount() + GetWarmupTick();
    }
    HomeSel(0);
    carriageMotor();
    if (m_bReflection) {
      if (!IsHome()) {
        if (const int r = tell(SCANAPI_CALLBACK_NOT_HOME); r != SCANAPI_OK) return r;
        SoftwareResetScanner();
        MotorSel(0);
        carriageMotor();
        HomeCarriage();
      }
      WaitMotorStop(kMotorWaitTicks);
      if (const int r = halted(); r != SCANAPI_OK) return r;
    }
    CalibrationStatus(false);
    BuildMap();
    SetGrayOutputFilter(pixelType, start_scan.GrayChannel);
    CloseLampOffTime();

    // Warm-up.
    if (lamp) {
      bool waited = true;
      for (;;) {
        const int32_t remaining = static_cast<int32_t>(deadline - TickCount());
        if (remaining <= 0) break;
        platform::SleepMs(100);
        const int answer = Callback(SCANAPI_CALLBACK_WARMUP, static_cast<unsigned long>(remaining));
        if (ClientCall::Ended()) return SCANAPI_ERR_NOT_REGISTERED;
        if (answer == kAnswerEndWarmUp) {
          waited = false;
          break;
        }
        if (answer == kAnswerCancel || m_bStopRequested) {
          m_bStartCancelled = true;
          return SCANAPI_CANCELLED;
        }
      }
      if (waited && LampWarm()[0] > 0) g_PreWarmUp = true;
    }
    LampLowPowerSel(false);
    CheckSystemLowPower();

    // Origin.
    if (!(m_nSource == kSourceAdf && IsCis()) && !IsOriginFound()) {
      const int keptSource = m_nScanSource, keptChannel = m_nGrayChannel;
      if (const int r = tell(SCANAPI_CALLBACK_CALIBRATE); r != SCANAPI_OK) return r;
      m_nGrayChannel = 0;
      SoftwareResetScanner();
      HomeSel(0);
      MotorSel(0);
      carriageMotor();
      if (IsHome()) {
        MoveCarriage(Bcd() >= 0x600 ? 1500 : 1000, false);
        if (const int r = waited(); r != SCANAPI_OK) return r;
      }
      HomeCarriage();
      if (const int r = waited(); r != SCANAPI_OK) return r;
      HomePosition();
      LampOn(true, -1);
      bool found;
      if (m_nSource == kSourceAdf) {
        found = true;
        if (!ReadUserData(1) || FlatbedOriginWord(m_UserData) != kOriginValid) found = FindOrigin();
        HomePosition();
        m_bFindingOrigin = true;
        found = found && AdfFindOrigin();
      } else {
        m_bFindingOrigin = true;
        found = FindOrigin();
      }
      if (!found) {
        m_bFindingOrigin = false;
        if (const int r = halted(); r != SCANAPI_OK) return r;
        return SCANAPI_ERR_FAILED;
      }
      HomePosition();
      m_bFindingOrigin = false;
      m_nScanSource = keptSource;
      m_nGrayChannel = keptChannel;
    }

    if (start_scan.Reserved == 0) {
      // The source's settings tell whether the model keeps stored shading; without
      // it the caller hears that calibration begins.
      result = SCANAPI_OK;
      const bool noStoredShading = [&] {
        if (callback) ReadSettings(m_nSource, -1, -1, -1);
        return ShadingFile()[0] == 0;
      }();
      if (callback && noStoredShading) {
        if (const int r = tell(SCANAPI_CALLBACK_CALIBRATE); r != SCANAPI_OK) return r;
      }
      if (ClientCall::Ended()) return SCANAPI_ERR_NOT_REGISTERED;

      // A flatbed calibration that fails with no error of its own puts the panel
      // back to ready; one a stop ended ends the start.
      ok = Calibration();
      if (const int r = halted(); r != SCANAPI_OK) return r;
      if (!ok && m_nScanSource == kSourceFlatbed && GetMyLastError() == kErrorNone) {
        WriteRegStop();
        if (LedGreenID()[0] != 0) {
          LedOn(LedGreenID()[0], true, true);
          LedOn(LedGreenID()[1], true, true);
        }
        if (LedReadyID()[0] > 0) LedOn(LedReadyID()[0], true, true);
      }

      // Programmed by source; the feeder path first moves to the feeder window
      // when the model gives it an offset.
      if (ok) {
        if (m_nSource == kSourceAdf || ApplyAdfScan() != 0) {
          const int offset = AdfAreaFindOrigin()[7];
          if (offset != 0) {
            MoveCarriage(600, false);
            if (const int r = waited(); r != SCANAPI_OK) return r;
            HomeCarriage();
            if (const int r = waited(); r != SCANAPI_OK) return r;
            _BACKSCAN(1, true);
            platform::SleepMs(100);
            MoveCarriage(offset, false);
            WaitMotorStop(kMotorWaitTicks);
            _BACKSCAN(0, true);
          }
          SetAdfScanSetting();
          ok = StartScan1();
        } else if (m_nSource == kSourceSheetfed) {
          _ADFSEL(0, true);
          m_bAdf = false;
          SetSheetfedScanSetting();
          ok = StartScan1();
        } else {
          _ADFSEL(0, true);
          m_bAdf = false;
          HomeSel(0);
          carriageMotor();
          ok = StartScan1();
        }
      }

      if (const int r = halted(); r != SCANAPI_OK) return r;

      // Without stored shading the caller's answer to the programmed scan is the
      // result.
      if (callback && noStoredShading) result = Callback(SCANAPI_CALLBACK_PROGRAMMED, 0);
      if (ClientCall::Ended()) return SCANAPI_ERR_NOT_REGISTERED;
    }
  }

  // The power bit marks the controller as set up: a power loss during the
  // page clears it, and the stop tells a lost device by it.
  if (_PWRBIT(true) == 0) _PWRBIT(1, true);

  // End: a failed start resets the controller; a good one sets up the vertical
  // resampling and marks the first read to come.
  m_bResizeY = false;
  if (!ok) {
    SoftwareResetScanner();
    return SCANAPI_ERR_FAILED;
  }
  m_nResizeState[0] = m_nResizeState[1] = 1;
  m_nResizeSide = 0;
  m_bResizeY = m_Resize.StartLines(m_imgHw.bits, m_imgHw.ydpi, m_imgReq.ydpi, m_imgHw.bytesPerLine,
                                   CRegistry::m_nSide) == 1;
  m_bScanStarted = true;
  m_bFirstRead = true;
  return result;
}

void CScanApi::SetUserWindow() {
  m_nSource = SettingsSourceOf(scan_property.Source);
  // The user image from the request, threshold in the middle.
  m_ScanProperty = scan_property;
  m_ImageInfo = image_info;
  tagIMG user{};
  GetImgInfo(user);
  user.brightness = 128;
  m_bFastGray = false;
  // Side mode: both sides (side field 6 or 7), else back or front.
  const int side = SideField();
  if ((side & 6) == 6) {
    CRegistry::m_nSide = kSideBoth;
    m_bDuplexAlt = (side & 1) != 0;
    m_bFastGray = ColorToDuplexGray()[0] == 1 && (user_property.PixelType == SCANAPI_MODE_LINEART ||
                                                  user_property.PixelType == SCANAPI_MODE_GRAY);
    GetDuplexImgInfo(user);
  } else {
    CRegistry::m_nSide = (side & 4) != 0 ? kSideBack : kSideFront;
    m_bDuplexAlt = false;
  }
  m_imgUser = user;
  // True gray needs a CCD and the automatic gray channel.
  m_bTrueGray = TrueGray() != 0 && !IsCis() && start_scan.GrayChannel == SCANAPI_CHANNEL_AUTO;
  // The requested image: pixels rounded up to the line bound, bytes to the
  // alignment.
  tagIMG req = user;
  const int L = LineBound();
  if (L > 0) req.pixelsPerLine = (req.pixelsPerLine + L - 1) / L * L;
  const int align = std::max(req.alignment, 1);
  req.bytesPerLine = (req.pixelsPerLine * req.bits + 7) / 8;
  req.bytesPerLine = (req.bytesPerLine + align - 1) / align * align;
  m_imgReq = req;
  m_bNoHwAverage = (req.style & 1) != 0;
}

void CScanApi::SetAdfScanSetting() {
  const int M = MotorDpi()[1];
  const int Y = m_imgHw.ydpi;
  const bool both = CRegistry::m_nSide == kSideBoth;
  const bool colour = m_imgHw.bits == 24 || m_imgHw.bits == 48;
  const int* caps = AdfCaps();
  // The feeder's step select; s shifts motor steps from here on.
  _STEPSEL(AdfStepSel(), false);
  const int s = _STEPSEL(false);
  // The y origin shift dy, in positional units: the stored adjustment is in
  // 1/300 inch, doubled on a CCD that is not fast gray.
  int adjust[2] = {0, 0};
  if (!ReadAddOnValue("ADJUSTADFORIGIN", adjust, 2)) adjust[0] = adjust[1] = 0;
  // An origin set for the next feeder scan takes the stored adjustment's
  // place once; the model's own feeder origin stays.
  int dy = 0;
  if (m_bOriginNext) {
    dy = m_nOriginNext[0][1] * UnitDpi() / 300;
    m_bOriginNext = false;
  } else if (adjust[1] != 0) {
    dy = !IsCis() && !m_bFastGray ? adjust[1] * UnitDpi() * 2 / 300 : adjust[1] * UnitDpi() / 300;
  }
  dy += AdfFeeder()[1];
  // Home sensor and motor of the feeder.
  HomeSel(4);
  if (m_bReflection) MotorSel(4);
  // Defaults: post-feed one inch of lines, feed length 15 inches, scan length
  // 110 % of the longest page, extra lines 0.3 inch.
  int pstfed = Y;
  int feedl = (M * 15) << s;
  const double paper = DeviceCap.pSource[SCANAPI_SOURCE_ADF] ? DeviceCap.pSource[SCANAPI_SOURCE_ADF]->Mode.MaxPaperLength
                                                               : AdfCap.Mode.MaxPaperLength;
  int scanlen = static_cast<int>(paper * Y * 110 / 100);
  int extra = Y * 30 / 100;
  // Pre-feed: the model's value in 1/100 inch plus the origin shift.
  int prefed = ((caps[0] * M) << s) / 100 + (NewMotorRatio() != 0 ? dy << s : dy);
  // The model's post-feed in 1/100 inch; a CIS or fast-gray scan takes a third
  // of the pre-feed, and of the post-feed too when it is not colour.
  if (caps[1] != 0) {
    pstfed = caps[1] * Y / 100;
    if (IsCis() || m_bFastGray) {
      prefed = (prefed + 2) / 3;
      if (!colour) pstfed = (pstfed + 2) / 3;
    }
  }
  // The model's extra lines and feed length, in 1/100 inch.
  if (caps[2] != 0) extra = caps[2] * Y / 100;
  if (caps[6] != 0) feedl = ((caps[6] * M) << s) / 100;
  // The gap between the front and back sensors: g motor steps (0.3 inch or the
  // model's value), G lines. Both sides scan across it; a back-only scan feeds
  // past it first. Colour to gray is a colour scan: its post-feed carries the
  // back sensor over the gap, three sensor lines a line.
  int g = static_cast<int>((M << s) * 0.3);
  if (caps[2] != 0) g = ((caps[2] * M) << s) / 100;
  int G = M > 0 ? Y * g / M : 0;
  if (NewMotorRatio() != 0) G = static_cast<int>(G / ((1 << s) / 2.0));
  if (both) {
    scanlen += extra;
    m_nDuplexGapLines = G;
    if (m_bFastGray) {
      pstfed += 3 * G;
      m_nDuplexGapLines = 0;
    } else {
      pstfed += colour ? 3 * G : G;
    }
  } else if (CRegistry::m_nSide == kSideBack) {
    prefed += g;
    pstfed += colour ? 3 * G : G;
  }
  // The image's y origin, as motor steps added to the pre-feed.
  const int o = m_imgHw.yorg;
  if (o != 0 && Y > 0) {
    int d = o * M / Y;
    if (NewMotorRatio() != 0) d = static_cast<int>(d * ((1 << s) / 2.0));
    if (both && !m_bFastGray) d *= 2;
    prefed += d;
  }
  // A pre-feed of 0 becomes 36; colour on a CIS or line-rate sensor scans three
  // lines per image line.
  if (prefed == 0) prefed = 36;
  if (colour && (IsCis() || IsLineRate())) scanlen *= 3;
  _PREFED(prefed, true);
  _PSTFED(pstfed, true);
  _FEEDL(feedl, true);
  _SCANLEN(scanlen, true);
  m_bAdf = true;
}

bool CScanApi::BuildMap() {
  if (!start_scan.pGammaMap) {
    for (int c = 0; c < 3; ++c) SetMap(nullptr, 16, c);
    return true;
  }
  const SourceCapabilityRecord* cap = DeviceCap.pSource[scan_property.Source];
  const int bits = static_cast<int>(cap ? cap->GammaBits : ReflectionCap.GammaBits);
  const size_t table = (size_t(1) << bits) * (bits <= 8 ? 1 : 2);
  auto* map = static_cast<unsigned char*>(start_scan.pGammaMap);
  if (scan_property.PixelType == SCANAPI_MODE_COLOR) {
    for (int c = 0; c < 3; ++c) SetMap(map + c * table, bits, c);
  } else {
    for (int c = 0; c < 3; ++c) SetMap(map, bits, c);
  }
  return true;
}
