// The scan stop: the scan task ended, a lost device recovered, an aborted
// page cleaned up, the lamp and motor at rest, the page ejected or the
// carriage parked, the next feeder page fed ahead when asked, the supplies
// off, the scan counted, the lock released.
#include <cstdio>

#include "Api.h"
#include "Clock.h"
#include "ConsoleDebugging.h"

namespace {

constexpr int kLockMs = 1000;
constexpr int kMotorWaitTicks = 10000;
constexpr int kSourceAdf = 4;
constexpr int kSourceSheetfed = 8;
constexpr int kDefaultEjectDelay = 15000;
constexpr unsigned char kPrefetchAsked = 0x02;  // start record flag byte 2
constexpr unsigned char kPrefetchOff = 0x08;    // start record flag byte 2

}  // namespace

bool CScanApi::StopScan() {
  // The engine stop ends the scan task; its result is the stop's.
  // A page given up is not read to its end: the scan task's read ends now.
  if (m_bScanStarted && m_bReading && m_nLinesToDeliver > 0) CutImageReads();
  const bool result = CScan::StopScan();
  ResumeImageReads();
  const bool read = m_bScanStarted && m_bReading;
  const bool aborted = (m_bScanStarted && !m_bReading) || m_bCoverOpen;
  const int source = m_nSource;
  const bool feederPath = source == kSourceAdf || ApplyAdfScan() != 0;

  // A lost device, looked for once: its power bit reads 0 (a read that fails
  // on a device gone from the bus reads as 0), or it is not ready. A device
  // that comes back later is found by the next call.
  if (DeviceGone() || _PWRBIT(true) == 0 || !TestUnitReady()) {
    m_bDeviceOpen = FindAgain();
    if (!m_bDeviceOpen)
      m_bEventPending = true;  // told once the lock is free
    else if (fSetCallBack)
      OpenInterruptDetect();
    m_nAdfPageCount = 0;
    m_bAdf = false;
    m_bPaperEnd = false;
    m_bCoverOpen = false;
    ShowErrorLeds();
  } else {
    // An aborted page: the controller stopped and reset, the transfer cancelled,
    // nothing left to deliver.
    if (aborted) {
      if (Bcd() >= 0x600) {
        if (feederPath) {
          _AGOHOME(0, true);
          _ADFSEL(0, true);
          _GPOADF(0, true);
        }
        _SCAN(0, true);
        if (Slave() > 0) _SCAN(0, true);
      } else {
        SoftwareResetScanner();
        if (feederPath) {
          HomeSel(4);
          if (m_bReflection) MotorSel(4);
        }
      }
      SoftwareResetScanner();
      CancelBulk();
      int sent = 0;
      EndReadTransaction(&sent);
      m_nLinesToDeliver = 0;
      m_nAdfPageCount = 0;
    }

    // Lamp and motor at rest.
    if (LampType() == 1) {
      LampOn(false, -1);
    } else if (!IsCis()) {
      SetLampOffTime();
      LampLowPowerSel(true);
    }
    _MTRPWR(1, true);

    // The next feeder page fed ahead, as far as the page and the request
    // allow it; whether there is paper for it is seen after the eject.
    const int status = m_nScanStatus.load();
    const bool ahead = EMITest() == 0 && !m_bFastGray && (AdfCaps()[5] != 0 || AdfPrefetch() != 0) &&
                       (start_scan.Flags[2] & kPrefetchAsked) != 0 && (start_scan.Flags[0] & kStartPrefed) != 0 &&
                       (start_scan.Flags[2] & kPrefetchOff) == 0 && m_nLinesToDeliver == 0 && !m_bCoverOpen &&
                       (status == kStatusNormal || status == kStatusPageEnded) && m_imgHw.xdpi <= 300 &&
                       m_imgHw.bits <= 8;

    // By source: the feeder page ejected, the sheet fed out, or the carriage
    // parked.
    const bool film = source == 1 || source == 2;
    if (source == kSourceAdf || (film && ApplyAdfScan() != 0)) {
      const bool newest = Bcd() >= 0x600;
      if (source == kSourceAdf && read) ++m_nAdfPageCount;
      bool eject = false;
      if (_AGOHOME(false) == 0) {
        if (source == kSourceAdf)
          eject = EMITest() == 0 && !m_bPaperEnd && !m_bCoverOpen && read && _PWRBIT(true) != 0 && !AdfSensor();
        else  // film: from 0x600 a read page still at the document sensor, past the feeder sensor
          eject = newest
                      ? read && !DocSensor() && AdfSensor()
                      : EMITest() == 0 && !m_bPaperEnd && !m_bCoverOpen && read && _PWRBIT(true) != 0 && !AdfSensor();
      }
      // A feeder page read to its end, with no next page to feed ahead: its
      // eject is made after the stop returns, while the caller writes the
      // page; whatever next needs the feeder waits for it.
      if (source == kSourceAdf && read && m_nLinesToDeliver == 0 && !ahead && !m_bFastGray) {
        m_bEjectSheet = eject;
        m_nEjectOpens = OpenCount();
        m_bEjectPending = true;
      } else {
        EjectFeederPage(eject, film);
      }
      if (m_nLinesToDeliver != 0) {
        if (!m_bPaperEnd) SoftwareResetScanner();
        m_nAdfPageCount = 0;
        if (m_bFastGray) _CISSET(1, true);
        if (m_nScanStatus.load() == kStatusNormal) {
          WriteRegStop();
          LedOn(LedGreenID()[0], true, true);
          LedOn(LedGreenID()[1], true, true);
        }
      }
      m_bAdf = false;
    } else if (source == kSourceSheetfed) {
      if (ApplyAdfScan() != 0) {
        const int* sensor = SheetfedPaperSensor();
        unsigned char v = 0;
        if (ReadReg(static_cast<unsigned char>(sensor[0]), &v) && (v & sensor[1]) == 0) {
          AdfEjectPaper();
          WaitMotorStop(kMotorWaitTicks);
        }
        MoveAdf(EjectPaper() + 500, false);
        WaitMotorStop(kMotorWaitTicks);
        if (m_bFastGray) _CISSET(1, true);
      } else if (_GPIO7(true) == 0) {
        const int limit = EjectPaperDelayTime() > 0 ? EjectPaperDelayTime() : kDefaultEjectDelay;
        _FEEDL(1000000, true);
        _MOVE(1, true);
        const uint32_t t0 = TickCount();
        while (_GPIO7(true) == 0 && TickCount() - t0 < static_cast<uint32_t>(limit) && !DeviceGone()) platform::SleepMs(10);
        _FEEDL(1, true);
        WaitMotorStop(500);
      }
    } else {
      if (m_bFirstRead && m_bScanStarted && !IsHome()) {
        HomeCarriage();
        WaitMotorStop(kMotorWaitTicks);
      }
      // A start ended by a stop sends the carriage home, and no one waits
      // for it here.
      if (m_bStartCancelled) SendCarriageHome();
      WriteRegStop();
      ShowReadyLeds();
      // A carriage on its way home is parked once it is there.
      if (ReturnPending())
        m_bParkAfterReturn = true;
      else
        HomePosition();
    }

    // A page started but never read shows the error LEDs.
    if (m_bScanStarted && !m_bReading) {
      WriteRegStop();
      ShowErrorLeds();
    }

    // The next feeder page, fed ahead when the start asked for it and the paper
    // is there.
    const bool paper = !DocSensor() && AdfSensor();
    if (ahead && m_nAdfPageCount > 0 && paper && CoverSensor()) {
      if (!PrefetchScan()) {
        SoftwareResetScanner();
        m_bAdf = false;
        g_fPrefetchError = true;
      }
    }

    if (m_bFastGray) CisLampControl(m_nGrayChannel, false);
  }

  // Common end: supplies off, line buffer and resampler freed.
  m_bPaperEnd = false;
  m_bCoverOpen = false;
  CNotify::EnableSuspend(true);
  AfeClockSel(false);
  CisPowerSel(false, -1, 2);
  // The carriage still on its way home keeps its motor's supply until it is
  // there: the return the driver sent, or the controller's own after the
  // scan, which a carriage away from home may still be on; the feeder until
  // its page's eject is made.
  if (!ReturnPending() && CarriageReturns() && !IsHome()) ReturnUnderWay();
  if (ReturnPending())
    m_bPowerDownAfterReturn = true;
  else if (!EjectPending())
    MotorPowerSel(false, -1);
  delete[] m_pLineBuf;
  m_pLineBuf = nullptr;
  m_nLineBufSize = 0;
  m_pRawLine[0] = m_pRawLine[1] = nullptr;
  if (m_bResizeY) {
    m_bResizeY = false;
    m_Resize.StopLines();
  }

  // A read page is counted in the scanner's flash.
  if (FlashRAM() != 0 && read) {
    LogPrint("write flash ");
    RecordScanningCountInfo(source);
  }

  // The page is done: a read or a second stop finds no scan.
  m_bScanStarted = false;
  m_bReading = false;
  m_bStopPending = false;
  ScanLock(false, kLockMs);
  return result;
}

void CScanApi::EjectFeederPage(bool eject, bool film) {
  const bool newest = Bcd() >= 0x600;
  if (eject) AdfEjectPaper();
  // The feeder empty: no paper at the document sensor, the feeder sensor free.
  if (EMITest() == 0 && DocSensor() && AdfSensor()) {
    _ADFSEL(0, true);
    const bool film600 = film && newest;
    if (m_nAdfPageCount > 0) MoveAdf(EjectPaper() + (film600 ? 0 : 500), false);
    WaitMotorStop(kMotorWaitTicks);
    if (!film600 && !newest && AdfPadReload()[0] != 0) {
      MoveAdf(AdfPadReload()[1], false);
      WaitMotorStop(kMotorWaitTicks);
    }
    if (!film600 && m_bFastGray) _CISSET(1, true);
    if (m_nScanStatus.load() == kStatusNormal) {
      WriteRegStop();
      ShowReadyLeds();
    }
  }
}

void CScanApi::FinishEject() {
  if (!m_bEjectPending.load()) return;
  // A device gone or opened anew since has no page of that stop to eject.
  if (!DeviceGone() && OpenCount() == m_nEjectOpens) {
    EjectFeederPage(m_bEjectSheet, false);
    MotorPowerSel(false, -1);
  }
  m_bEjectSheet = false;
  m_bEjectPending = false;
}

void CScanApi::AwaitEject() {
  if (!EjectPending()) return;
  const bool take = !HoldsLock();
  if (take && !Lock(true, kLockMs)) return;
  FinishEject();
  if (take) Lock(false, kLockMs);
}

int CScanApi::AwaitCarriage() {
  // Under the device lock, unless this thread holds it already.
  const bool take = !HoldsLock();
  if (take && !Lock(true, kLockMs)) return SCANAPI_ERR_BUSY;
  FinishEject();
  int result = SCANAPI_OK;
  // A stop ended the wait: the return goes on, nothing else is done.
  if (!WaitCarriageHome()) result = SCANAPI_CANCELLED;
  if (take) Lock(false, kLockMs);
  return result;
}

bool CScanApi::PrefetchScan() {
  if (m_nSource != kSourceAdf) return false;
  if (!TestUnitReady()) return false;
  // The next page with the request of the page just read.
  SetUserWindow();
  m_nScanSource = m_nSource;
  LampLowPowerSel(false);
  SetGrayOutputFilter(scan_property.PixelType, start_scan.GrayChannel);
  if (m_bFastGray) CisLampControl(start_scan.GrayChannel, true);
  SetAdfScanSetting();
  const bool ok = StartScan1();
  // The vertical resampler set up afresh for the page.
  if (m_bResizeY) {
    m_bResizeY = false;
    m_Resize.StopLines();
  }
  if (ok) {
    m_nResizeState[0] = m_nResizeState[1] = 1;
    m_bResizeY = m_Resize.StartLines(m_imgHw.bits, m_imgHw.ydpi, m_imgReq.ydpi, m_imgHw.bytesPerLine,
                                     CRegistry::m_nSide) == 1;
  }
  // The controller starts feeding the next page.
  return CScan::PrefetchScan(0);
}

CScanApi::ScanCall::ScanCall(CScanApi& d, ScanState kind) : m_d(d) {
  std::lock_guard<std::mutex> g(d.m_callMutex);
  m_bBegun = d.m_scanState != ScanState::kStopping;
  if (!m_bBegun) return;
  if (d.m_nScanCalls++ == 0) {
    d.m_CallThread = std::this_thread::get_id();
    d.m_scanState = kind;
  }
}

CScanApi::ScanCall::~ScanCall() {
  if (!m_bBegun) return;
  std::lock_guard<std::mutex> g(m_d.m_callMutex);
  if (--m_d.m_nScanCalls == 0) {
    // What a stop asked of the calls ends with them.
    m_d.m_bStopRequested = false;
    if (m_d.m_scanState != ScanState::kStopping) m_d.m_scanState = ScanState::kIdle;
    m_d.m_callEnded.notify_all();
  }
}

int CScanApi::BeginStop() {
  std::unique_lock<std::mutex> g(m_callMutex);
  if (m_scanState == ScanState::kStopping) {
    m_callEnded.wait(g, [&] { return m_scanState != ScanState::kStopping; });
    return -2;
  }
  if (m_nScanCalls == 0) {
    m_scanState = ScanState::kStopping;
    return 0;
  }
  m_bStopRequested = true;
  if (m_CallThread == std::this_thread::get_id()) return -1;
  // The image read the start or the scan task waits on ends now, the
  // reader's wait for a line too, and the start's passes end at their next
  // line.
  m_scanState = ScanState::kStopping;
  CutImageReads();
  WakeReader();
  WakeCarriageWait();
  m_callEnded.wait(g, [&] { return m_nScanCalls == 0; });
  return 1;
}

void CScanApi::EndStop() {
  {
    std::lock_guard<std::mutex> g(m_callMutex);
    m_scanState = ScanState::kIdle;
  }
  m_callEnded.notify_all();
}

int apiStopScan() {
  const ClientCall call;
  if (!api) return SCANAPI_ERR_NOT_REGISTERED;
  // A start or a read under way on another thread is asked to end and
  // waited for; one on this thread (the stop asked inside the start's
  // callback) ends by itself and stops what it prepared.
  const int ended = api->BeginStop();
  if (ended == -2) return SCANAPI_ERR_NOT_REGISTERED;
  if (ended < 0) return SCANAPI_OK;
  if (!api->m_bStopPending) {
    // The start this stop ended stopped itself: nothing of the cut stays.
    api->ResumeImageReads();
    api->EndStop();
    return ended > 0 ? SCANAPI_OK : SCANAPI_ERR_NOT_REGISTERED;
  }
  const bool ok = api->StopScan();
  api->EndStop();
  // The event callbacks run with the lock free; one of them may end the
  // registration, and with it the object (held back until this call ends).
  if (api && api->m_bEventPending) {
    api->m_bEventPending = false;
    api->EventHandler();
  }
  return ok ? SCANAPI_OK : SCANAPI_ERR_FAILED;
}
