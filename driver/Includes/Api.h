// The driver object behind the function table: the scan engine, the static
// capture and the notices in one tower; the driver interface's own globals
// and the module's host hooks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "AddOn.h"
#include "DriverShared.h"
#include "Interpolate.h"
#include "Notify.h"
#include "Scan.h"

class CScanApi : public virtual CScan, public virtual CAddOn, public virtual CNotify {
 public:
  explicit CScanApi(void* instance = nullptr);
  // Ends the button task if it still runs: it works on this object.
  ~CScanApi() override;

  // ---- registration (share count, opening and closing the device) ----
  // Opens the first device with settings and brings the chip up on the first
  // reference; false when no device could be opened.
  bool Register();
  // Closes what Register opened; the lamp and LEDs go off with the last reference. True.
  bool Unregister();
  // The device is usable; runs the notice paths when a notice is pending or
  // the device has left the bus.
  bool TestUnitReady();
  // The unit-ready entry: false while the device is away from the bus, true
  // again once it is found and brought up anew.
  bool UnitReady();
  // Resets and re-clocks the controller; true.
  bool SoftwareResetScanner();
  void CloseMutex() { m_hMutex = nullptr; }

  // ---- capability and layout ----
  // Patches the capability records from the defaults and the model's settings; true.
  bool GetDeviceCapability();
  // The requested image from the driver's copies of the request, its layout and the start record.
  void GetImgInfo(tagIMG& image);
  // The same adjusted for a two-sided scan.
  void GetDuplexImgInfo(tagIMG& image);
  // Extended capability bits of the feeder and the sheet feeder: 0; 10 for other sources.
  int GetNewExtCapability(_SCANAPI_EXT_CAP* cap, tagSCANAPI_SOURCE source);

  // ---- device status ----
  // The entry of slot 4: -90, -86, or the checks' result.
  int GetDeviceStatus(_SCANAPI_INPUT_SOURCE source, tagSCANAPI_DEVICE_STATUS* status);
  int GetLampStatus(tagSCANAPI_DEVICE_STATUS* status, int source);
  int GetModuleStatus(tagSCANAPI_DEVICE_STATUS* status, int source);
  int GetPaperStatus(tagSCANAPI_DEVICE_STATUS* status, int source);

  // ---- lamp, LEDs, buttons ----
  int LedControl(unsigned char index, tagSCANAPI_LED_STATUS status);
  int LampControl(_SCANAPI_INPUT_SOURCE source, tagSCANAPI_LAMP_STATUS status);
  int LampOffTime(unsigned int* minutes, bool set);
  bool SetLampOffTime();
  bool CloseLampOffTime();
  int WarmUpTime(_SCANAPI_INPUT_SOURCE source, unsigned int* value, bool set);
  unsigned int GetWarmupTick();
  bool GetButtonStatus(unsigned char* button, unsigned char* count);
  bool CleanButtonStatus();

  // ---- scan counters and self-tests ----
  // Counts a finished scan or calibration of settings source code source in
  // the flash; false when a flash erase or write failed.
  bool RecordScanningCountInfo(int source);
  // Loads and repairs the counters; false when a flash read, erase or write failed.
  bool GetAllCounterInfo();
  // Reads the flash identification; false when that read fails.
  bool FlashSelfTest(unsigned int size, unsigned int unused);
  // Writes a pattern to the controller's memory and reads it back, under the
  // device lock; false when the lock, a transfer or the comparison fails.
  bool AsicSelfTest(unsigned int unused, bool registerPass, bool secondController);
  // One counter sector of the flash as the driver holds it.
  struct CounterSector {
    std::vector<unsigned char> image;  // the 64 KB sector; empty until loaded
    bool loaded = false;
    bool eraseDue = false;             // folded here, not yet erased in the flash
    unsigned int dirtyFrom = 0;        // bytes [dirtyFrom, dirtyTo) not yet in the flash
    unsigned int dirtyTo = 0;
  };

  // ---- calibration, origin and carriage services ----
  // Calibrates a source for its stored shading and switches the supplies off;
  // 0 or the calibration's code. The caller holds the device lock.
  int DoCalibration(tagSCANAPI_SOURCE source);
  // Calibrates the flatbed or the film, then homes the carriage; 0.
  int CISCalibration(_SCANAPI_INPUT_SOURCE source);
  // The sources that need a calibration (all that have stored shading when
  // all is set), in a block the caller frees with free(); 0, or -89 when it
  // cannot be allocated.
  int GetCalibrationInfo(bool all, tagSCANAPI_CALIBRATE_INFO** out);
  // Reports (method 0), stores (1) or sets for the next feeder scan (2) the
  // scan origin; 0, -89 (settings that cannot place it), -95, -96 (film).
  int ScannerOrigin(_SCANAPI_INPUT_SOURCE source, tagSCANAPI_UNIT unit, tagSCANAPI_XY* origin,
                    tagSCANAPI_XY* second, tagORIGIN_SET_METHOD method);
  // Moves, shakes or homes the carriage; 0, -89 (no motor resolution), -95.
  int ModuleControl(tagSCANAPI_MODULE_CONTROL* control);
  // Loads or ejects feeder paper; 0, -95, or -96 on a model without a feeder.
  int AdfControl(tagSCANAPI_ADF_ACTION action);
  int Precalibration(void**, tagSCANAPI_SCAN_PROPERTY*) { return SCANAPI_OK; }
  int MotorControl(_SCANAPI_INPUT_SOURCE, bool) { return SCANAPI_OK; }
  int ReadCalibration(tagSCANAPI_READ_SHADING_DATA*) { return SCANAPI_OK; }

  // Add-On values: those the driver was given since it was loaded, else the settings'.
  bool ReadAddOnValue(const char* name, int* values, int count);
  static void WriteAddOnValue(const char* name, int value);
  static void WriteAddOnValues(const char* name, const int* values, int count);
  static void ForgetAddOnValues();

  // ---- scan start, line delivery, stop and the event callbacks ----
  int StartScan();
  // The last scan's carriage return and its feeder page's eject, waited for
  // by a call that moves the motor: 0, or -89 when the carriage is still on
  // its way at the bound (the device then left as a failed start leaves it).
  int AwaitCarriage();
  // The feeder page's eject the stop left, made now (the device lock taken
  // unless held; while the button task makes it, its round is waited out).
  // Nothing when the lock is not had.
  void AwaitEject();
  void FinishEject() override;
  void SetUserWindow();
  void SetAdfScanSetting();
  void SetSheetfedScanSetting() {}
  bool BuildMap();
  bool Read(unsigned char* buffer, unsigned int bytes, unsigned int* lines);
  bool ReadDuplex(unsigned char* front, unsigned char* back, unsigned int bytes, unsigned int* lines);
  bool GetUserLine(unsigned char* out);
  // The result of a read call from its success and the scan status.
  int ReadResult(bool ok, bool duplex);
  bool ReadOneImageLine(tagSCANAPI_READ_ONE_IMAGE_LINE* record);
  bool StopScan();
  bool PrefetchScan();
  // The feeder page's eject (when asked and the sheet is at the sensor) and,
  // with the feeder empty, its feed-out.
  void EjectFeederPage(bool eject, bool film);

  // ---- the calls of a scan and a stop from another thread ----
  // The scan's calls have one owner: its state (idle, starting, reading,
  // stopping) under m_callMutex, which every start, read and stop consults.
  // A stop on another thread asks the call under way to end
  // (m_bStopRequested) and waits until it has; while a stop runs, no call of
  // the scan and no other stop begins.
  enum class ScanState { kIdle, kStarting, kReading, kStopping };
  class ScanCall {
   public:
    ScanCall(CScanApi& d, ScanState kind);
    ~ScanCall();
    // False: a stop runs; the call does nothing.
    explicit operator bool() const { return m_bBegun; }
   private:
    CScanApi& m_d;
    bool m_bBegun;
  };
  // The stop's side: 0 no call was under way, 1 the calls under way ended
  // (waited for), -1 the call under way is this thread's own (the stop was
  // asked from inside the start's callback: the start ends at its next
  // step and stops itself), -2 another stop ran (waited for).
  int BeginStop();
  void EndStop();
  bool SetForegroundCallback(SCANAPI_EVENT_CALLBACK callback, void* user);
  bool RemoveCallback(SCANAPI_EVENT_CALLBACK callback, void* user);
  void EventHandler();

  bool m_bStartCancelled = false;   // the last start ended by the caller's no or a stop
  bool m_bReading = false;          // a read call ran and did not fail
  bool m_bStopPending = false;      // a start took the lock; the stop has not run yet
  bool m_bEventPending = false;     // the stop found the device lost: the event callbacks are due
  // The eject the stop left (m_bEjectPending): the sheet to be ejected, and
  // the device's opening it is for.
  bool m_bEjectSheet = false;
  unsigned m_nEjectOpens = 0;
  unsigned int m_nLinesToDeliver = 0;
  int m_nLineBufSize = 0;
  int m_nDropLines = 0;             // lines still to drop at the top of a flatbed page
  int m_nResizeState[2] = {1, 1};
  bool m_bDuplexAlt = false;        // side field 7
  CInterpolate m_Resize;            // the vertical resampler of the page
  // The output crop of a page's lines.
  struct {
    int pixels = 0, bytes = 0, offset = 0;
    bool active = false;
  } m_Crop;
  // Gains and offsets kept by a line-size query for the next capture.
  int m_nCaptureGain[3] = {0, 0, 0};
  int m_nCaptureOffset[3] = {0, 0, 0};

  bool m_bScanStarted = false;  // a scan start succeeded
  bool m_bDeviceOpen = false;   // the device is open and ready
  bool m_bFirstRead = false;
  unsigned short m_wVendorId = 0;
  unsigned short m_wProductId = 0;
  // The driver's copies of the scan request and its layout.
  tagSCANAPI_SCAN_PROPERTY m_ScanProperty{};
  tagSCANAPI_IMAGE_INFO m_ImageInfo{};

 protected:
  void* m_hInstance;
  void* m_hMutex = nullptr;
  unsigned char* m_pLineBuf = nullptr;
  unsigned char* m_pRawLine[2] = {nullptr, nullptr};
  // Origin for the next scan only, x and y in 1/300 inch from the model's
  // origin: [0] the feeder's, [1] the flatbed's; m_bOriginNext: one is pending.
  int m_nOriginNext[2][2] = {{0, 0}, {0, 0}};
  bool m_bOriginNext = false;
  void* m_pCalibrationBlock = nullptr;

  CounterSector m_Counters[3];  // flatbed scans, feeder pad, feeder roller

  // The calls of the scan under way and the stop that waits for them.
  std::mutex m_callMutex;
  std::condition_variable m_callEnded;
  ScanState m_scanState = ScanState::kIdle;
  int m_nScanCalls = 0;
  std::thread::id m_CallThread;

 private:
  // The clocks and the image memory of the device opening, the reopening
  // and (reset true) the controller reset.
  void ClockAndMemoryBringUp(bool reset);
  void DeviceReadyPulse();
  bool ShowErrorLeds();
  void ShowReadyLeds();
  void WriteRegStop();
  int ReadPaperSensors(bool newest);
  int PaperStatus(tagSCANAPI_DEVICE_STATUS* status, int source);
  int SettingsSource(int source) const;
  void GetShadingInfo(unsigned char*& cursor, unsigned int& count, int source, int bits, bool all);
  bool LoadCounter(int which);
  bool TallyCounter(int which);
  bool FlushCounter(int which);
  bool ProgramVerified(unsigned int address, unsigned char* data, unsigned int length);
  // The one- and two-sided reads: a one-sided read fills front alone, a
  // two-sided read alternates front and back lines and counts pairs.
  bool ReadSides(unsigned char* front, unsigned char* back, unsigned int bytes, unsigned int* lines, bool duplex);
  void SetOutputCrop(bool duplex);
};

// The entries of the scan road, by slot: 6, 7, 8, 21, 30, 33.
int apiStartScan(tagSCANAPI_STARTSCAN* start);
int apiRead(unsigned char* buffer, unsigned int bytes, unsigned int* lines);
int apiStopScan();
int apiReadOneImageLine(tagSCANAPI_READ_ONE_IMAGE_LINE* line);
int apiScannerEventCallback(SCANAPI_EVENT_CALLBACK callback, void* user, bool set);
int apiReadDuplex(unsigned char* front, unsigned char* back, unsigned int bytes, unsigned int* lines);
// Frees the event callbacks; run when the last registration ends.
void FreeEventCallbacks();

// The entries that call the client back, the start and the stop, hold the
// driver object while they run: the last unregistration from inside one of
// their callbacks ends the registration at once and leaves the closing of the
// device and the deletion of the object to the end of the outermost of them.
// A registration before that end takes the object back.
class ClientCall {
 public:
  ClientCall();
  ~ClientCall();
  ClientCall(const ClientCall&) = delete;
  ClientCall& operator=(const ClientCall&) = delete;
  // The registration ended inside the running calls.
  static bool Ended();
};

// The driver's copies of a scan: the request (widened for both sides), the
// caller's own request of a two-sided scan, the layout, the prefetch failure.
extern tagSCANAPI_SCAN_PROPERTY scan_property;
extern tagSCANAPI_SCAN_PROPERTY user_property;
extern tagSCANAPI_IMAGE_INFO image_info;
extern bool g_fPrefetchError;
// Feeder page end: lines delivered to the caller, from then on background.
extern int g_iApReadLines;
extern bool fFillBackGround;
// An event callback was added (cleared by a removal).
extern bool fSetCallBack;

// The layout of a scan request (slot 5); needs no driver object. 0 or -95.
int GetImageLayout(tagSCANAPI_SCAN_PROPERTY* request, tagSCANAPI_IMAGE_INFO* layout);

// The one driver object behind the function table; null while nothing is registered.
extern CScanApi* api;
// The code last handed out without a button mask.
extern std::atomic<unsigned char> g_pbButtonID;
// A full warm-up was waited out since the device was last found not ready.
extern std::atomic<bool> g_PreWarmUp;
// Byte offset of the current tally byte in the flatbed, pad and roller sector.
extern int g_FB_Index_Scan;
extern int g_Adf_Index_Pad;
extern int g_Adf_Index_Roller;

// The host hooks of the module: attaching fills lpfnScandrv with the table,
// detaching clears it; null until attached.
extern "C" {
extern SCANAPI_ENTRY* lpfnScandrv;
bool DllMain_attach(void*, void*);
void DllMain_dettach(void);
}

// Registrations not yet matched by an unregistration.
extern int ShareCount;
// References taken by CScanApi::Register.
extern int Api_g_RefCount;
// The last Register found and opened a device.
extern bool gRegisterOK;
// A serial-number record; nothing fills it.
extern unsigned char* g_pbSerialNumber;
extern unsigned char g_SerialNumberLength;
