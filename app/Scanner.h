// The application's one client of the driver: the scan request, the wrappers
// of the function table's entries it needs, one whole scan into an image
// object, and the two callbacks handed to the driver. Free of Qt; the
// progress window is reached through Progress.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Imaging/Image.h"
#include "ScanApi.h"

// The scan request, filled field by field by the scan commands.
#pragma pack(push, 1)
struct _tagMYSCANINFO {
  uint8_t bySource;  // tagSCANAPI_SOURCE
  uint8_t bySide;    // 0 one-sided source, 1 front, 2 back, 3 both sides
  uint32_t dwMode;   // 0 line art, 1 gray 8-bit, 2 colour 24-bit
  uint32_t dwDpi;    // x and y
  int iBrightness;   // -100 to 100, for the gamma map
  int iContrast;     // -100 to 100
  double dGamma;     // 1.0 leaves the map linear
  int iLeft;         // the area, in 1/300 inch
  int iTop;
  int iWidth;
  int iHeight;
  uint8_t reserved[260];
  int iJpegQuality;  // -1: the writer's default
};
#pragma pack(pop)

static_assert(sizeof(_tagMYSCANINFO) == 306);
static_assert(offsetof(_tagMYSCANINFO, bySide) == 1);
static_assert(offsetof(_tagMYSCANINFO, dwMode) == 2);
static_assert(offsetof(_tagMYSCANINFO, dwDpi) == 6);
static_assert(offsetof(_tagMYSCANINFO, iBrightness) == 10);
static_assert(offsetof(_tagMYSCANINFO, iContrast) == 14);
static_assert(offsetof(_tagMYSCANINFO, dGamma) == 18);
static_assert(offsetof(_tagMYSCANINFO, iLeft) == 26);
static_assert(offsetof(_tagMYSCANINFO, iTop) == 30);
static_assert(offsetof(_tagMYSCANINFO, iWidth) == 34);
static_assert(offsetof(_tagMYSCANINFO, iHeight) == 38);
static_assert(offsetof(_tagMYSCANINFO, reserved) == 42);
static_assert(offsetof(_tagMYSCANINFO, iJpegQuality) == 302);

class CScanner {
 public:
  // Takes the driver's table from SCANAPI_GetFunctionTable.
  CScanner();
  // Over another table of the same shape (a test's).
  explicit CScanner(SCANAPI_ENTRY* table);
  virtual ~CScanner();
  CScanner(const CScanner&) = delete;
  CScanner& operator=(const CScanner&) = delete;

  bool Register();
  void Unregister();
  int Lock(bool take);
  bool IsConnected();
  // present and bothSides: five entries, one per source; entries of absent
  // sources are left as the caller set them.
  void GetCapability(bool* present, bool* bothSides);
  bool GetDimension(unsigned long, unsigned long, unsigned long, unsigned long, unsigned char source);
  void EventCallback(bool on);
  // 0 none, else the button number the driver reports.
  int checkButton();
  bool LampOffTime(unsigned long* minutes);

  // One scan into front (and, for both sides, back), each built with the
  // layout the request gives. The start and the reads run on a thread of
  // their own while the windows go on painting; a stop request ends them. False when the scan did not deliver the whole
  // page: ScanResult() then holds the driver's code (or SCANAPI_CANCELLED
  // after a stop request, SCANAPI_ERR_BAD_ARGUMENT for images that do not
  // fit the request); the images keep the lines read.
  bool DoScanRastorix(_tagMYSCANINFO request, tagRX_IMAGE_OBJECT* front, tagRX_IMAGE_OBJECT* back);
  int ScanResult() const { return m_nScanResult; }
  // The last scan ended because the scanner stopped answering (the driver's
  // lost-device answer to the start, a read or the stop); ScanResult() is
  // then SCANAPI_ERR_NO_DEVICE, cancelled or not.
  bool Unanswered() const { return m_bUnanswered; }
  // Scans started (start calls made) since the program began.
  unsigned Starts() const { return m_nStarts; }

  void SetScanProperty(_tagMYSCANINFO request);
  void SetStartScan();
  // Three tables (red, green, blue) of 2^bits entries each, shaped alike.
  std::unique_ptr<unsigned short[]> CreateUIMap(int bits, _tagMYSCANINFO request);
  int CreateMap(unsigned short* table, unsigned long n, _tagMYSCANINFO request);

  bool IsPaperReady(int source);
  bool DoCalibration(int source);
  bool IsReflection(int source);

  // Lines of one read: a tenth of a page of at most 1009 lines, else 100; at least 1.
  static unsigned ChunkLines(unsigned pageLines);

  // A request to stop the scan under way, for the whole process: the scan's
  // start ends at its next question (a wait, the warm-up, a calibration
  // pass), a read waiting for lines ends (the driver's stop, called from the
  // main thread's side), and an outside program waited for is ended. Safe to
  // call from a signal handler; it stays set until cleared.
  static void RequestStop() { s_bStop.store(true, std::memory_order_relaxed); }
  static void ClearStopRequest() { s_bStop.store(false, std::memory_order_relaxed); }
  static bool StopRequested() { return s_bStop.load(std::memory_order_relaxed); }

  // Written field by field by the scan commands; kept between scans.
  _tagMYSCANINFO m_ScanInfo{};

 private:
  template <typename F>
  F Entry(int slot) const {
    return reinterpret_cast<F>(m_pTable[slot]);
  }
  bool Fail(int code, const char* what);
  // The driver's stop of the scan, once, from whichever thread asks first: a
  // stop that found no scan yet leaves it to the next.
  void StopOnce();

  SCANAPI_ENTRY* m_pTable = nullptr;
  tagSCANAPI_VERSION_INFO m_Version{};
  tagSCANAPI_DEVICE_CAPABILITY* m_pCapability = nullptr;
  _SCANAPI_EXT_CAP m_ExtCap{};
  _SCANAPI_INPUT_SOURCE m_InputSource{};
  tagSCANAPI_DEVICE_STATUS m_DeviceStatus{};
  // The records of the scan under way; null between scans.
  tagSCANAPI_SCAN_PROPERTY* m_pScanProperty = nullptr;
  tagSCANAPI_IMAGE_INFO* m_pImageInfo = nullptr;
  tagSCANAPI_STARTSCAN* m_pStartScan = nullptr;
  // The area of the last request, in m_nUnit.
  double m_dLeft = 0, m_dTop = 0, m_dWidth = 0, m_dHeight = 0;
  int m_nUnit = SCANAPI_UNIT_300;
  int m_nScanResult = 0;
  unsigned m_nStarts = 0;
  std::mutex m_StopMutex;
  bool m_bStopped = false;
  int m_nStopResult = SCANAPI_OK;  // under m_StopMutex
  bool m_bUnanswered = false;

  static std::atomic<bool> s_bStop;
  static_assert(std::atomic<bool>::is_always_lock_free);
};

// The application's one client, from program load to exit.
extern CScanner Scanner;

// The start callback: the lamp warm-up in the progress window.
int ScanProc(tagSCANAPI_CALLBACK_CODE code, unsigned long value);
// The scanner-event callback: answers 1 (handled) for event 2, else 2 (pass on).
_EVENT_RETID fnCallBackEvent(_EVENT_ID event, int value, void* user);
