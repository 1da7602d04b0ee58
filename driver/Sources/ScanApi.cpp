// The function table a client gets and its entries, the driver-wide globals,
// the default capability records, the seven-segment glyphs, and the guard that
// holds back an unregistration until no entry calling the client back is under
// way.
#include "ScanApi.h"

#include <mutex>

#include "Api.h"

CScanApi* api = nullptr;
tagSCANAPI_STARTSCAN start_scan{};
unsigned char g_Prev_Setting[96] = {};
std::atomic<int> g_iScannerReadLines{0};
std::atomic<unsigned char> g_Button_UpDown_Count{0};
std::atomic<int> g_ButtonID{0};
std::atomic<unsigned char> g_pbButtonID{0};
std::atomic<bool> g_PreWarmUp{false};

namespace {

// A source record with the defaults shared by every source.
constexpr SourceCapabilityRecord Source(unsigned char types, unsigned char flags, unsigned int minDpi,
                                        unsigned int defDpi, unsigned int maxDpi, unsigned int physDpi,
                                        double minSize, double maxW, double maxH, unsigned int lineLimit,
                                        double paperLength) {
  SourceCapabilityRecord r{};
  r.PixelTypes = types;
  r.Flags = flags;
  r.GammaBits = 16;
  r.BitDepth = 16;
  r.GrayChannel = SCANAPI_CHANNEL_GREEN;
  r.GrayOption = 1;
  r.Values[0] = 1;
  r.Values[2] = 1;
  const unsigned int dpi[4] = {minDpi, defDpi, maxDpi, physDpi};
  for (int i = 0; i < 4; ++i) r.Mode.XResolution[i] = r.Mode.YResolution[i] = dpi[i];
  r.Mode.MinWidth = r.Mode.MinHeight = minSize;
  r.Mode.MaxWidth = maxW;
  r.Mode.MaxHeight = maxH;
  r.Mode.LineLimit = lineLimit;
  r.Mode.MaxPaperLength = paperLength;
  return r;
}

}  // namespace

SourceCapabilityRecord ReflectionCap = Source(7, 0, 50, 50, 9600, 2400, 0.5, 8.5, 11.7, 60000, 11.7);
SourceCapabilityRecord PositiveCap = Source(6, 0, 100, 600, 9600, 2400, 0.5, 8.5, 11.7, 60000, 11.7);
SourceCapabilityRecord NegativeCap = Source(6, 0, 100, 600, 9600, 2400, 0.5, 8.5, 11.7, 60000, 11.7);
SourceCapabilityRecord AdfCap = Source(7, 1, 100, 200, 600, 600, 0.5, 8.5, 11.7, 60000, 14.0);
SourceCapabilityRecord SheetfedCap = Source(7, 1, 100, 200, 600, 600, 1.0, 2.3, 3.5, 0, 3.5);

tagSCANAPI_DEVICE_CAPABILITY DeviceCap = {
    {nullptr, nullptr, nullptr, nullptr, nullptr}, kScanApiSources, {0, 0, 0, 0}, {2, 0, 0, 31}, {2, 0, 0, 31}, 1, 0, 0,
    7,
    0};

const unsigned char SevenSegmentMap[128] = {
    1, 1, 1, 1, 1, 1, 0,  // 0
    0, 1, 1, 0, 0, 0, 0,  // 1
    1, 1, 0, 1, 1, 0, 1,  // 2
    1, 1, 1, 1, 0, 0, 1,  // 3
    0, 1, 1, 0, 0, 1, 1,  // 4
    1, 0, 1, 1, 0, 1, 1,  // 5
    1, 0, 1, 1, 1, 1, 1,  // 6
    1, 1, 1, 0, 0, 0, 0,  // 7
    1, 1, 1, 1, 1, 1, 1,  // 8
    1, 1, 1, 1, 0, 1, 1,  // 9
    1, 1, 1, 0, 1, 1, 1,  // A
    0, 0, 1, 1, 1, 1, 1,  // b
    1, 0, 0, 1, 1, 1, 0,  // C
    0, 1, 1, 1, 1, 0, 1,  // d
    1, 0, 0, 1, 1, 1, 1,  // E
    1, 0, 0, 0, 1, 1, 1,  // F
    0, 1, 1, 0, 1, 1, 1,  // H
    0, 0, 0, 0, 0, 0, 0,  // blank
};

tagSCANAPI_SOURCE_CALIBRATE_CAPABILITY CalibrateCap[kScanApiSources] = {
    {SCANAPI_SOURCE_FLATBED, 0}, {SCANAPI_SOURCE_POSITIVE, 0}, {SCANAPI_SOURCE_NEGATIVE, 0},
    {SCANAPI_SOURCE_ADF, 0},     {SCANAPI_SOURCE_SHEETFED, 0},
};

SCANAPI_ENTRY* lpfnScandrv = nullptr;

namespace {

// The entries under way that call the client back, and whether the
// registration ended inside them.
struct ClientCalls {
  std::mutex m;
  int running = 0;
  bool ended = false;
};
ClientCalls& Calls() {
  static auto* c = new ClientCalls;
  return *c;
}

// Stops a scan still under way, closes the device and deletes the driver
// object; -89 when the closing failed. A carriage on its way home is not
// waited for: the controller ends its run at the home sensor by itself, the
// motor's supply stays on for it, and the next open waits for the motor and
// switches the supplies off.
int CloseDriverObject() {
  FreeEventCallbacks();
  if (!api) return SCANAPI_OK;
  if (api->m_bStopPending) api->StopScan();
  const bool ok = api->Unregister();
  delete api;
  api = nullptr;
  return ok ? SCANAPI_OK : SCANAPI_ERR_FAILED;
}

}  // namespace

ClientCall::ClientCall() {
  std::lock_guard<std::mutex> g(Calls().m);
  ++Calls().running;
}

ClientCall::~ClientCall() {
  bool close;
  {
    std::lock_guard<std::mutex> g(Calls().m);
    close = --Calls().running == 0 && Calls().ended;
    if (close) Calls().ended = false;
  }
  if (close) CloseDriverObject();
}

bool ClientCall::Ended() {
  std::lock_guard<std::mutex> g(Calls().m);
  return Calls().ended;
}

namespace {

// ---- registration, lock, reset and the entries that need no device ----

int apiRegister(tagSCANAPI_VERSION_INFO*) {
  if (ShareCount != 0) {
    ++ShareCount;
    return SCANAPI_OK;
  }
  {
    // Ended inside a call still under way: the object is still open.
    std::lock_guard<std::mutex> g(Calls().m);
    if (Calls().ended) {
      Calls().ended = false;
      ShareCount = 1;
      return SCANAPI_OK;
    }
  }
  if (!api) api = new CScanApi(nullptr);
  if (!api->Register()) {
    api->Unregister();
    delete api;
    api = nullptr;
    ShareCount = 0;
    return SCANAPI_ERR_NO_DEVICE;
  }
  ShareCount = 1;
  api->GetDeviceCapability();
  return SCANAPI_OK;
}

int apiUnregister() {
  if (--ShareCount > 0) return SCANAPI_OK;
  ShareCount = 0;
  {
    std::lock_guard<std::mutex> g(Calls().m);
    if (Calls().running > 0) {
      if (api) Calls().ended = true;
      return SCANAPI_OK;
    }
  }
  return CloseDriverObject();
}

int apiLock(bool take) {
  if (!api) return SCANAPI_ERR_NOT_REGISTERED;
  return CScanApi::Lock(take, 1000) ? SCANAPI_OK : SCANAPI_ERR_LOCK;
}

// A scan is running: started through the table or in the engine. The
// services that move the hardware or read its settings wait for its end.
bool ScanRunning() { return api->m_bScanStarted || api->Scanning(); }

int apiReset() {
  if (!api) return SCANAPI_ERR_NOT_REGISTERED;
  if (ScanRunning()) return SCANAPI_ERR_BUSY;
  // The reset comes after the last scan's carriage return and its feeder
  // page's eject, which it would stop.
  api->AwaitEject();
  api->WaitCarriageHome();
  return api->SoftwareResetScanner() ? SCANAPI_OK : SCANAPI_ERR_RESET;
}

// Without a registration there is no device to test.
int apiTestUnitReady() {
  if (!api) return SCANAPI_OK;
  return api->UnitReady() ? SCANAPI_OK : SCANAPI_ERR_NO_DEVICE;
}

int apiGetRegistryPath(char*) { return SCANAPI_OK; }

int apiUpgradeFirmware(void*, unsigned int, unsigned int, bool) { return SCANAPI_ERR_NOT_SUPPORTED; }

int apiGetDeviceSerialNumber(unsigned char** record, unsigned char* length) {
  if (!g_pbSerialNumber) return SCANAPI_ERR_NOT_SUPPORTED;
  if (!record || !length) return SCANAPI_ERR_BAD_ARGUMENT;
  *record = g_pbSerialNumber;
  *length = g_SerialNumberLength;
  return SCANAPI_OK;
}

// ---- capability and layout ----

int apiGetDeviceCapability(tagSCANAPI_DEVICE_CAPABILITY** out) {
  if (!api) return SCANAPI_ERR_NOT_REGISTERED;
  if (!out) return SCANAPI_ERR_BAD_ARGUMENT;
  const bool ok = api->GetDeviceCapability();
  *out = &DeviceCap;
  return ok ? SCANAPI_OK : SCANAPI_ERR_FAILED;
}

int apiGetImageLayout(tagSCANAPI_SCAN_PROPERTY* request, tagSCANAPI_IMAGE_INFO* layout) {
  return GetImageLayout(request, layout);
}

int apiGetExtCapability(_SCANAPI_EXT_CAP* cap) {
  if (!cap) return SCANAPI_ERR_BAD_ARGUMENT;
  cap->Bits = static_cast<unsigned char>((cap->Bits & ~(kExtCapDuplex | kExtCapOutputStyle | kExtCapOutputCap)) |
                                         kExtCapDuplex | kExtCapOutputCap);
  return SCANAPI_OK;
}

int apiGetNewExtCapability(_SCANAPI_EXT_CAP* cap, tagSCANAPI_SOURCE source) {
  if (!api) return SCANAPI_ERR_NOT_REGISTERED;
  if (!cap) return SCANAPI_ERR_BAD_ARGUMENT;
  return api->GetNewExtCapability(cap, source);
}

// ---- status, lamp, LEDs and buttons ----

int apiGetDeviceStatus(_SCANAPI_INPUT_SOURCE source, tagSCANAPI_DEVICE_STATUS* status) {
  if (!api) return SCANAPI_ERR_NOT_REGISTERED;
  if (!status) return SCANAPI_ERR_BAD_ARGUMENT;
  return api->GetDeviceStatus(source, status);
}

int apiGetButtonStatus(unsigned char* button, unsigned char* count) {
  if (!api) return SCANAPI_ERR_NOT_REGISTERED;
  if (!button || !count) return SCANAPI_ERR_BAD_ARGUMENT;
  api->GetButtonStatus(button, count);
  return SCANAPI_OK;
}

int apiLedControl(unsigned char index, tagSCANAPI_LED_STATUS status) {
  if (!api) return SCANAPI_ERR_NOT_REGISTERED;
  return api->LedControl(index, status);
}

int apiLampControl(_SCANAPI_INPUT_SOURCE source, tagSCANAPI_LAMP_STATUS status) {
  if (!api) return SCANAPI_ERR_NOT_REGISTERED;
  return api->LampControl(source, status);
}

int apiWarmUpTime(_SCANAPI_INPUT_SOURCE source, unsigned int* value, bool set) {
  if (!api) return SCANAPI_ERR_NOT_REGISTERED;
  if (!value) return SCANAPI_ERR_BAD_ARGUMENT;
  return api->WarmUpTime(source, value, set);
}

int apiLampOffTime(unsigned int* minutes, bool set) {
  if (!api) return SCANAPI_ERR_NOT_REGISTERED;
  if (!minutes) return SCANAPI_ERR_BAD_ARGUMENT;
  return api->LampOffTime(minutes, set);
}

// ---- calibration, origin and carriage services ----

int apiPrecalibration(void** data, tagSCANAPI_SCAN_PROPERTY* request) {
  if (!api) return SCANAPI_ERR_NOT_REGISTERED;
  return api->Precalibration(data, request);
}

int apiAdfControl(tagSCANAPI_ADF_ACTION action) {
  if (!api) return SCANAPI_ERR_NOT_REGISTERED;
  if (ScanRunning()) return SCANAPI_ERR_BUSY;
  return api->AdfControl(action);
}

int apiMotorControl(_SCANAPI_INPUT_SOURCE source, bool on) {
  if (!api) return SCANAPI_ERR_NOT_REGISTERED;
  return api->MotorControl(source, on);
}

int apiModuleControl(tagSCANAPI_MODULE_CONTROL* control) {
  if (!api) return SCANAPI_ERR_NOT_REGISTERED;
  if (!control) return SCANAPI_ERR_BAD_ARGUMENT;
  if (ScanRunning()) return SCANAPI_ERR_BUSY;
  return api->ModuleControl(control);
}

int apiReadCalibration(tagSCANAPI_READ_SHADING_DATA* data) {
  if (!api) return SCANAPI_ERR_NOT_REGISTERED;
  return api->ReadCalibration(data);
}

int apiScannerOrigin(_SCANAPI_INPUT_SOURCE source, tagSCANAPI_UNIT unit, tagSCANAPI_XY* origin, tagSCANAPI_XY* second,
                     tagORIGIN_SET_METHOD method) {
  if (!api) return SCANAPI_ERR_NOT_REGISTERED;
  if (source.Source == SCANAPI_SOURCE_POSITIVE || source.Source == SCANAPI_SOURCE_NEGATIVE)
    return SCANAPI_ERR_NOT_SUPPORTED;
  if (unit < SCANAPI_UNIT_300 || unit > SCANAPI_UNIT_PIXEL) return SCANAPI_ERR_BAD_ARGUMENT;
  if (ScanRunning()) return SCANAPI_ERR_BUSY;
  return api->ScannerOrigin(source, unit, origin, second, method);
}

int apiCISCalibration(_SCANAPI_INPUT_SOURCE source) {
  if (!api) return SCANAPI_ERR_NOT_REGISTERED;
  if (ScanRunning()) return SCANAPI_ERR_BUSY;
  if (const int r = api->AwaitCarriage(); r != SCANAPI_OK) return r;
  return api->CISCalibration(source);
}

int apiDoCalibration(tagSCANAPI_SOURCE source) {
  if (!api) return SCANAPI_ERR_NOT_REGISTERED;
  if (ScanRunning()) return SCANAPI_ERR_BUSY;
  if (!CScanApi::Lock(true, 1000)) return SCANAPI_ERR_BUSY;
  if (const int r = api->AwaitCarriage(); r != SCANAPI_OK) {
    CScanApi::Lock(false, 1000);
    return r;
  }
  const int result = api->DoCalibration(source);
  CScanApi::Lock(false, 1000);
  return result;
}

int apiGetCalibrationInfo(bool all, tagSCANAPI_CALIBRATE_INFO** out) {
  if (!api) return SCANAPI_ERR_NOT_REGISTERED;
  if (!out) return SCANAPI_ERR_BAD_ARGUMENT;
  if (ScanRunning()) return SCANAPI_ERR_BUSY;
  return api->GetCalibrationInfo(all, out);
}

SCANAPI_ENTRY ScanfnTable[kScanApiSlots];

// The scan's calls at a device that has stopped answering fail as at a lost
// device; it is looked for afresh at the next registration.
int LostIfHung(int result) {
  const bool hung = api && api->DeviceHung();
  return hung && result != SCANAPI_CANCELLED && result != SCANAPI_ERR_NOT_REGISTERED ? SCANAPI_ERR_NO_DEVICE : result;
}
int tableStartScan(tagSCANAPI_STARTSCAN* start) { return LostIfHung(apiStartScan(start)); }
int tableRead(unsigned char* buffer, unsigned int bytes, unsigned int* lines) {
  return LostIfHung(apiRead(buffer, bytes, lines));
}
int tableStopScan() { return LostIfHung(apiStopScan()); }
int tableReadDuplex(unsigned char* front, unsigned char* back, unsigned int bytes, unsigned int* lines) {
  return LostIfHung(apiReadDuplex(front, back, bytes, lines));
}

template <typename F>
SCANAPI_ENTRY Entry(F f) {
  return reinterpret_cast<SCANAPI_ENTRY>(f);
}

// The entries in slot order; slots 28 and 29 stay empty.
void FillFunctionTable(SCANAPI_ENTRY* table) {
  const SCANAPI_ENTRY entries[kScanApiSlots] = {
      Entry(&apiRegister),         Entry(&apiUnregister),       Entry(&apiLock),
      Entry(&apiGetDeviceCapability), Entry(&apiGetDeviceStatus), Entry(&apiGetImageLayout),
      Entry(&tableStartScan),      Entry(&tableRead),           Entry(&tableStopScan),
      Entry(&apiGetButtonStatus),  Entry(&apiTestUnitReady),    Entry(&apiPrecalibration),
      Entry(&apiLedControl),       Entry(&apiAdfControl),       Entry(&apiLampControl),
      Entry(&apiMotorControl),     Entry(&apiModuleControl),    Entry(&apiReadCalibration),
      Entry(&apiScannerOrigin),    Entry(&apiWarmUpTime),       Entry(&apiLampOffTime),
      Entry(&apiReadOneImageLine), Entry(&apiReset),            Entry(&apiCISCalibration),
      Entry(&apiDoCalibration),    Entry(&apiGetCalibrationInfo), Entry(&apiGetRegistryPath),
      Entry(&apiGetExtCapability), nullptr,                     nullptr,
      Entry(&apiScannerEventCallback), Entry(&apiUpgradeFirmware), Entry(&apiGetDeviceSerialNumber),
      Entry(&tableReadDuplex),     Entry(&apiGetNewExtCapability),
  };
  // Slot 0 last: it marks the table filled.
  for (int i = kScanApiSlots - 1; i >= 0; --i) table[i] = entries[i];
}

}  // namespace

SCANAPI_ENTRY* SCANAPI_GetFunctionTable(void) {
  // Filled once, whichever thread asks first; the others wait for it.
  static std::once_flag filled;
  std::call_once(filled, [] {
    if (!ScanfnTable[0]) FillFunctionTable(ScanfnTable);
  });
  return ScanfnTable;
}

bool DllMain_attach(void*, void*) {
  lpfnScandrv = SCANAPI_GetFunctionTable();
  return true;
}

void DllMain_dettach(void) { lpfnScandrv = nullptr; }
