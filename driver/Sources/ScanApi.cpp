#include "ScanApi.h"

#include <mutex>

std::atomic<int> g_iLampStartTicks{0};
std::atomic<bool> g_fTALampEnable{false};

CScanApi* api = nullptr;
tagSCANAPI_STARTSCAN start_scan{};
unsigned char g_Prev_Setting[96] = {};
std::atomic<int> g_iScannerReadLines{0};
std::atomic<unsigned char> g_Button_UpDown_Count{0};
std::atomic<int> g_ButtonID{0};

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

SCANAPI_ENTRY* lpfnScandrv = nullptr;

namespace {

SCANAPI_ENTRY ScanfnTable[kScanApiSlots];

// The entries in slot order; slots 28 and 29 stay empty.
void FillFunctionTable(SCANAPI_ENTRY* table) {
  for (int i = 0; i < kScanApiSlots; ++i) table[i] = nullptr;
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
