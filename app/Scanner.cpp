#include "Scanner.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "BusyInput.h"
#include "Clock.h"
#include "Localized.h"
#include "Progress.h"

CScanner Scanner;

std::atomic<bool> CScanner::s_bStop{false};

namespace {

// The warm-up window is open: ScanProc opened it and has not closed it yet.
bool gWarmUpShown = false;
// A scan's start call runs, its window showing "Preparing the scanner...":
// a warm-up inside it shows in that window and gives it back at its end.
bool gPreparing = false;

std::string PreparingTitle() { return LocalizedString("Preparing the scanner...", "InfoPlist"); }

void EndWarmUp() {
  if (!gWarmUpShown) return;
  gWarmUpShown = false;
  ProgressUpdate(100);
  if (gPreparing)
    ProgressStart(PreparingTitle());
  else
    ProgressEnd();
}

// Side field of the start record's flag byte 1 (bits 5 to 7).
unsigned char SideField(uint8_t bySide) {
  const unsigned char side = bySide == 2 ? 4 : bySide == 3 ? 6 : 2;
  return static_cast<unsigned char>(side << 5);
}

}  // namespace

CScanner::CScanner() : CScanner(SCANAPI_GetFunctionTable()) {}

CScanner::CScanner(SCANAPI_ENTRY* table) : m_pTable(table) {}

CScanner::~CScanner() { m_pTable = nullptr; }

bool CScanner::Register() {
  m_Version = tagSCANAPI_VERSION_INFO{{1, 0, 0, 3}};
  return Entry<SCANAPI_Register>(0)(&m_Version) == SCANAPI_OK;
}

void CScanner::Unregister() { Entry<SCANAPI_Unregister>(1)(); }

int CScanner::Lock(bool take) { return Entry<SCANAPI_Lock>(2)(take); }

bool CScanner::IsConnected() {
  Lock(true);
  const bool connected = Entry<SCANAPI_TestUnitReady>(10)() == SCANAPI_OK;
  Lock(false);
  return connected;
}

void CScanner::GetCapability(bool* present, bool* bothSides) {
  m_pCapability = nullptr;
  m_ExtCap.Bits = 0x30;
  Entry<SCANAPI_GetDeviceCapability>(3)(&m_pCapability);
  if (!m_pCapability) return;
  for (int source = 0; source < kScanApiSources; ++source) {
    if (!m_pCapability->pSource[source]) continue;
    present[source] = true;
    if (Entry<SCANAPI_GetNewExtCapability>(34)(&m_ExtCap, tagSCANAPI_SOURCE(source)) == SCANAPI_OK &&
        (m_ExtCap.Bits & kExtCapDuplex))
      bothSides[source] = true;
  }
}

bool CScanner::GetDimension(unsigned long, unsigned long, unsigned long, unsigned long, unsigned char source) {
  Entry<SCANAPI_GetDeviceCapability>(3)(&m_pCapability);
  return m_pCapability && source < kScanApiSources && m_pCapability->pSource[source];
}

void CScanner::EventCallback(bool on) { Entry<SCANAPI_ScannerEventCallback>(30)(&fnCallBackEvent, nullptr, on); }

int CScanner::checkButton() {
  unsigned char button = 0, count = 0;
  Entry<SCANAPI_GetButtonStatus>(9)(&button, &count);
  return button;
}

bool CScanner::LampOffTime(unsigned long* minutes) {
  unsigned int value = static_cast<unsigned int>(std::min<unsigned long>(*minutes, INT_MAX));
  return Entry<SCANAPI_LampOffTime>(20)(&value, true) == SCANAPI_OK;
}

bool CScanner::IsReflection(int source) { return source == SCANAPI_SOURCE_FLATBED; }

bool CScanner::IsPaperReady(int source) {
  if (source == SCANAPI_SOURCE_POSITIVE || source == SCANAPI_SOURCE_NEGATIVE) return true;
  if (source != SCANAPI_SOURCE_ADF && source != SCANAPI_SOURCE_SHEETFED) return false;
  m_InputSource = _SCANAPI_INPUT_SOURCE{tagSCANAPI_SOURCE(source), 0};
  m_DeviceStatus = tagSCANAPI_DEVICE_STATUS{};
  m_DeviceStatus.Request = kStatusPaper;
  return Entry<SCANAPI_GetDeviceStatus>(4)(m_InputSource, &m_DeviceStatus) == SCANAPI_OK &&
         m_DeviceStatus.Paper == SCANAPI_PAPER_READY;
}

bool CScanner::DoCalibration(int source) {
  if (!IsConnected() || !IsPaperReady(source)) return false;
  return Entry<SCANAPI_DoCalibration>(24)(tagSCANAPI_SOURCE(source)) == SCANAPI_OK;
}

void CScanner::SetScanProperty(_tagMYSCANINFO request) {
  tagSCANAPI_SCAN_PROPERTY& p = *m_pScanProperty;
  p.Source = tagSCANAPI_SOURCE(request.bySource);
  p.ModeIndex = 0;
  p.PixelType = tagSCANAPI_MODE(request.dwMode);
  p.BitDepth = request.dwMode == SCANAPI_MODE_LINEART ? 1 : 8;
  p.XResolution = p.YResolution = request.dwDpi;
  m_dLeft = request.iLeft;
  m_dTop = request.iTop;
  m_dWidth = request.iWidth;
  m_dHeight = request.iHeight;
  m_nUnit = SCANAPI_UNIT_300;
  p.Left = m_dLeft;
  p.Top = m_dTop;
  p.Width = m_dWidth;
  p.Height = m_dHeight;
  p.Unit = tagSCANAPI_UNIT(m_nUnit);
  p.Alignment = 0;
  p.FullArea = 0;
}

void CScanner::SetStartScan() {
  tagSCANAPI_STARTSCAN& s = *m_pStartScan;
  s.pScanProperty = m_pScanProperty;
  s.Flags[0] = 0xD3;
  s.Flags[1] &= 0xF0;
  s.Flags[2] &= static_cast<unsigned char>(~0x13);
  s.Reserved = 0;
  s.pfnCallback = &ScanProc;
  s.ExtraLineSel = 0;
  s.GrayChannel = SCANAPI_CHANNEL_GREEN;
  s.FrontFill = 128;
  s.BackFill = 128;
}

std::unique_ptr<unsigned short[]> CScanner::CreateUIMap(int bits, _tagMYSCANINFO request) {
  if (bits < 1 || bits > 16) return nullptr;
  const unsigned long n = 1ul << bits;
  auto block = std::make_unique<unsigned short[]>(3 * n);
  for (int t = 0; t < 3; ++t) {
    unsigned short* table = block.get() + t * n;
    for (unsigned long i = 0; i < n; ++i) table[i] = static_cast<unsigned short>(i);
    CreateMap(table, n, request);
  }
  return block;
}

int CScanner::CreateMap(unsigned short* table, unsigned long n, _tagMYSCANINFO request) {
  if (n < 2) return 0;
  const long max = long(n) - 1;
  const bool tone = request.dwMode == SCANAPI_MODE_GRAY || request.dwMode == SCANAPI_MODE_COLOR;

  // Gamma; one of 0 or less would divide by zero and is left out.
  if (tone && request.dGamma > 0) {
    for (long i = 0; i < max; ++i)
      if (table[i] != 0)
        table[i] = static_cast<unsigned short>(std::exp(std::log(double(table[i]) / max) / request.dGamma) * max + 0.5);
    table[max] = static_cast<unsigned short>(max);
  }

  // Brightness.
  const long b = request.iBrightness, step = long(n / 200);
  const long offset = b == 0 ? 0 : b > 0 ? b * step + 1 : b * step - 1;
  if (offset != 0)
    for (long i = 0; i <= max; ++i) table[i] = static_cast<unsigned short>(std::clamp(table[i] + offset, 0l, max));

  // Contrast, about mid; lo and hi as they stand at each entry.
  if (!tone) return 0;
  const int c = request.iContrast;
  const long mid = max / 2 + 1;
  for (long i = 0; i <= max; ++i) {
    const long v = table[i], lo = table[0], hi = table[max];
    long out = v;
    if (c == 100) {
      out = v > mid ? hi : lo;
    } else if (c == -100) {
      out = table[mid];
    } else if (c > 0 && c < 100) {
      const float f = (100 - c) / 100.0f;
      const long d = long(mid * f), e = mid - d;
      if (v > mid) {
        const long w = v - mid;
        out = w < d ? std::min(long(w / f + 0.5) + mid, hi) : hi;
      } else {
        out = v > e ? std::max(long((v - e) / f + 0.5), lo) : lo;
      }
    } else if (c > -100 && c <= 0) {
      const float f = (c + 100) / 100.0f;
      if (v > mid)
        out = long((v - mid) * f + 0.5) + mid;
      else
        out = long(mid - ((mid - v) + 0.5) * f);
      out = std::max(out, lo);
    }
    table[i] = static_cast<unsigned short>(out);
  }
  return 0;
}

unsigned CScanner::ChunkLines(unsigned pageLines) { return std::max(pageLines <= 1009 ? pageLines / 10 : 100u, 1u); }

bool CScanner::Fail(int code, const char* what) {
  m_nScanResult = code;
  std::fprintf(stderr, "scan: %s (%d)\n", what, code);
  return false;
}

bool CScanner::DoScanRastorix(_tagMYSCANINFO request, tagRX_IMAGE_OBJECT* front, tagRX_IMAGE_OBJECT* back) {
  m_nScanResult = SCANAPI_OK;
  m_bUnanswered = false;
  // The windows paint during the scan; the user's input is dropped.
  const BusyInput busy;
  if (!front || !front->block) return Fail(SCANAPI_ERR_BAD_ARGUMENT, "no image to scan into");
  if (const int r = Entry<SCANAPI_TestUnitReady>(10)(); r != SCANAPI_OK) return Fail(r, "the scanner is not ready");

  if (const int r = Entry<SCANAPI_GetDeviceCapability>(3)(&m_pCapability); r != SCANAPI_OK)
    return Fail(r, "no device capability");
  if (!m_pCapability || request.bySource >= kScanApiSources || !m_pCapability->pSource[request.bySource])
    return Fail(SCANAPI_ERR_NOT_SUPPORTED, "the scanner has no such source");
  const int bits = int(m_pCapability->pSource[request.bySource]->GammaBits);

  // The scan's records, released whatever way this returns.
  auto property = std::make_unique<tagSCANAPI_SCAN_PROPERTY>();
  auto layout = std::make_unique<tagSCANAPI_IMAGE_INFO>();
  auto start = std::make_unique<tagSCANAPI_STARTSCAN>();
  m_pScanProperty = property.get();
  m_pImageInfo = layout.get();
  m_pStartScan = start.get();
  struct Release {
    CScanner* s;
    ~Release() {
      s->m_pScanProperty = nullptr;
      s->m_pImageInfo = nullptr;
      s->m_pStartScan = nullptr;
    }
  } release{this};

  SetScanProperty(request);
  if (const int r = Entry<SCANAPI_GetImageLayout>(5)(m_pScanProperty, m_pImageInfo); r != SCANAPI_OK)
    return Fail(r, "the scanner refused the scan area");

  // The rows are copied as the driver lays them out: each image must have
  // exactly the layout's lines and bytes per line.
  const bool bothSides = request.bySide == 3;
  const uint32_t lines = m_pImageInfo->Lines, bpl = m_pImageInfo->BytesPerLine;
  auto fits = [&](const tagRX_IMAGE_OBJECT& image) { return image.height() == lines && image.bpl() == bpl; };
  if (!fits(*front)) return Fail(SCANAPI_ERR_BAD_ARGUMENT, "the image does not have the scan's layout");
  if (bothSides && (!back || !back->block)) return Fail(SCANAPI_ERR_BAD_ARGUMENT, "no image for the back");
  if (bothSides && !fits(*back)) return Fail(SCANAPI_ERR_BAD_ARGUMENT, "the back image does not have the scan's layout");

  SetStartScan();
  std::unique_ptr<unsigned short[]> map = CreateUIMap(bits, request);
  if (!map) return Fail(SCANAPI_ERR_NOT_SUPPORTED, "the source's gamma map has an unusable size");
  m_pStartScan->pGammaMap = map.get();
  m_pStartScan->Flags[1] = static_cast<unsigned char>((m_pStartScan->Flags[1] & ~kStartSideMask) | SideField(request.bySide));

  const unsigned chunkLines = ChunkLines(lines);
  const size_t chunkBytes = size_t(bpl) * chunkLines;
  std::vector<unsigned char> buffer(chunkBytes), backBuffer(bothSides ? chunkBytes : 0);

  if (StopRequested()) return Fail(SCANAPI_CANCELLED, "the scan was stopped before its start");
  // The window is up before the start, which warms up, homes and
  // calibrates for seconds.
  ProgressStart(PreparingTitle());
  ++m_nStarts;
  {
    const std::lock_guard<std::mutex> hold(m_StopMutex);
    m_bStopped = false;
    m_nStopResult = SCANAPI_OK;
  }
  uint32_t linesRead = 0;
  int started = SCANAPI_OK, result = SCANAPI_OK;
  // The start and the reads on one thread; the stop once they are over, or
  // from this side as soon as a stop is asked for, which ends a start or a
  // read that waits.
  auto scan = [&] {
    gPreparing = true;
    started = Entry<SCANAPI_StartScan>(6)(m_pStartScan);
    gPreparing = false;
    EndWarmUp();
    if (started != SCANAPI_OK) return;
    ProgressStart(LocalizedString("Please wait while scanning...", "InfoPlist"));
    // When lines last came, and the longest read of the page so far: the
    // window's due time for the next (none for the first).
    uint64_t linesCame = platform::NowMicros();
    std::optional<uint64_t> longest;
    while (linesRead < lines) {
      if (StopRequested()) {
        result = SCANAPI_CANCELLED;
        break;
      }
      unsigned int count = 0;
      const unsigned int asked = static_cast<unsigned int>(chunkBytes);
      const uint64_t began = platform::NowMicros();
      ProgressAwaitLines(linesCame, longest);
      const int r = bothSides ? Entry<SCANAPI_ReadDuplex>(33)(buffer.data(), backBuffer.data(), asked, &count)
                              : Entry<SCANAPI_Read>(7)(buffer.data(), asked, &count);
      ProgressLinesCame();
      linesCame = platform::NowMicros();
      longest = std::max(longest.value_or(0), linesCame - began);
      // A read the stop ended keeps its lines.
      const uint32_t n = std::min({count, chunkLines, lines - linesRead});
      if (r == SCANAPI_OK || r == SCANAPI_CANCELLED) {
        // Never more than the buffer holds or the image has rows left for.
        std::memcpy(front->row(linesRead), buffer.data(), size_t(n) * bpl);
        std::memset(buffer.data(), 0, chunkBytes);
        if (bothSides) {
          std::memcpy(back->row(linesRead), backBuffer.data(), size_t(n) * bpl);
          std::memset(backBuffer.data(), 0, chunkBytes);
        }
        linesRead += n;
      }
      if (r != SCANAPI_OK) {
        result = r;
        break;
      }
      if (count == 0) break;
      // lines is the image's height, never 0.
      const int left = int(double(lines - linesRead) / lines * 100);
      ProgressUpdate(100 - left);
    }
    StopOnce();
    ProgressUpdate(100);
  };
  std::thread stopper;
  RunWhileLive(scan, [&] {
    if (StopRequested() && !stopper.joinable()) stopper = std::thread([this] { StopOnce(); });
  });
  if (stopper.joinable()) stopper.join();
  ProgressEnd();
  // A scanner that stopped answering is told as such, even after a stop.
  int stopped;
  {
    const std::lock_guard<std::mutex> hold(m_StopMutex);
    stopped = m_nStopResult;
  }
  if (started == SCANAPI_ERR_NO_DEVICE || result == SCANAPI_ERR_NO_DEVICE || stopped == SCANAPI_ERR_NO_DEVICE) {
    m_bUnanswered = true;
    return Fail(SCANAPI_ERR_NO_DEVICE, "the scanner does not answer");
  }
  // Whatever the driver answered once a stop was asked for, the scan was stopped.
  if (started != SCANAPI_OK) return Fail(StopRequested() ? SCANAPI_CANCELLED : started, "the scanner refused the start");
  if (result != SCANAPI_OK && StopRequested()) result = SCANAPI_CANCELLED;

  if (result == SCANAPI_CANCELLED) return Fail(result, "the scan was stopped");
  if (result != SCANAPI_OK) return Fail(result, "a read failed");
  if (linesRead < lines) return Fail(SCANAPI_ERR_FAILED, "the scanner delivered fewer lines than the page has");
  return true;
}

void CScanner::StopOnce() {
  const std::lock_guard<std::mutex> hold(m_StopMutex);
  if (m_bStopped) return;
  // No scan yet (the start not begun): the stop is the scan's own to make.
  m_nStopResult = Entry<SCANAPI_StopScan>(8)();
  m_bStopped = m_nStopResult != SCANAPI_ERR_NOT_REGISTERED;
}

// On the scan's thread, inside the start.
int ScanProc(tagSCANAPI_CALLBACK_CODE code, unsigned long value) {
  // Told of the carriage going home and of the calibration; the answers are
  // not heard (Cancel's stop from the main thread ends the start).
  if (code == SCANAPI_CALLBACK_NOT_HOME || code == SCANAPI_CALLBACK_CALIBRATE) {
    if (code == SCANAPI_CALLBACK_NOT_HOME) std::fprintf(stderr, "back to home\n");
    return 0;
  }
  if (code == SCANAPI_CALLBACK_WARMUP) {
    // A stop request cancels the warm-up, and with it the start.
    const bool stop = CScanner::StopRequested();
    if (value <= 59 || stop) {
      gWarmUpShown = true;
      EndWarmUp();
      return stop ? SCANAPI_CANCELLED : 0;
    }
    if (!gWarmUpShown) {
      ProgressStart("Warming up...");
      gWarmUpShown = true;
    }
    // Whole seconds left; more than 60 of them would go below 0.
    const long long seconds = static_cast<long long>(value / 60);
    const long long percent = static_cast<long long>(double(60 - seconds) * 1.6);
    ProgressUpdate(int(std::clamp(percent, 0ll, 100ll)));
    std::fprintf(stderr, "Warming up %lld\n", seconds);
    return 0;
  }
  return code > 5 ? SCANAPI_ERR_FAILED : 0;
}

_EVENT_RETID fnCallBackEvent(_EVENT_ID event, int, void*) { return _EVENT_RETID(event == 2 ? 1 : 2); }
