// The driver module's entry points: the function table and the host hooks
// that attach and detach the module; the records passed through the table;
// the driver-wide globals the scan engine shares with the driver interface.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#define DRAVEX_EXPORT __attribute__((visibility("default")))

// One slot of the function table; each slot holds an entry of its own type.
typedef void (*SCANAPI_ENTRY)(void);

inline constexpr int kScanApiSlots = 35;

extern "C" {
// The one static table of 35 entries; every call returns the same address.
DRAVEX_EXPORT SCANAPI_ENTRY* SCANAPI_GetFunctionTable(void);
// The table, as a host that attaches the module sees it; null until then.
DRAVEX_EXPORT extern SCANAPI_ENTRY* lpfnScandrv;
DRAVEX_EXPORT bool DllMain_attach(void*, void*);
DRAVEX_EXPORT void DllMain_dettach(void);
}

// TickCount() when the lamp was switched on; 0 while it is off.
extern std::atomic<int> g_iLampStartTicks;
// The transparency-adapter lamp is the selected lamp.
extern std::atomic<bool> g_fTALampEnable;

// ---- enumerations of the table (all int) ----

enum tagSCANAPI_SOURCE : int {
  SCANAPI_SOURCE_FLATBED = 0,
  SCANAPI_SOURCE_POSITIVE = 1,
  SCANAPI_SOURCE_NEGATIVE = 2,
  SCANAPI_SOURCE_ADF = 3,
  SCANAPI_SOURCE_SHEETFED = 4,
};
inline constexpr int kScanApiSources = 5;

enum tagSCANAPI_MODE : int { SCANAPI_MODE_LINEART = 0, SCANAPI_MODE_GRAY = 1, SCANAPI_MODE_COLOR = 2 };

enum tagSCANAPI_UNIT : int { SCANAPI_UNIT_300 = 0, SCANAPI_UNIT_INCH = 1, SCANAPI_UNIT_CM = 2, SCANAPI_UNIT_PIXEL = 3 };

enum tagSCANAPI_CHANNEL : int {
  SCANAPI_CHANNEL_AUTO = 0,
  SCANAPI_CHANNEL_RED = 1,
  SCANAPI_CHANNEL_GREEN = 2,
  SCANAPI_CHANNEL_BLUE = 3,
};

enum tagSCANAPI_CALLBACK_CODE : int {
  SCANAPI_CALLBACK_NOT_HOME = 0,
  SCANAPI_CALLBACK_WARMUP = 1,
  SCANAPI_CALLBACK_CALIBRATE = 2,
  SCANAPI_CALLBACK_PROGRAMMED = 3,
};

enum tagSCANAPI_LAMP_STATUS : int { SCANAPI_LAMP_OFF = 0, SCANAPI_LAMP_ON = 1 };

enum tagSCANAPI_LED_STATUS : int { SCANAPI_LED_OFF = 0, SCANAPI_LED_ON = 1, SCANAPI_LED_FLASH = 2 };

enum tagSCANAPI_ADF_ACTION : int { SCANAPI_ADF_LOAD = 0, SCANAPI_ADF_EJECT = 1, SCANAPI_ADF_EJECT_ALL = 2 };

enum tagORIGIN_SET_METHOD : int { ORIGIN_GET = 0, ORIGIN_SET_STORE = 1, ORIGIN_SET_NEXT = 2 };

// ---- records: packed, host integers, pointer-sized fields of the build ----

#pragma pack(push, 1)

// The scan request.
struct tagSCANAPI_SCAN_PROPERTY {
  tagSCANAPI_SOURCE Source;
  unsigned int ModeIndex;  // 0
  tagSCANAPI_MODE PixelType;
  unsigned short BitDepth;  // bits per channel: 1, 8 or 16
  unsigned int XResolution;
  unsigned int YResolution;
  double Left;  // the area, in Unit
  double Top;
  double Width;
  double Height;
  tagSCANAPI_UNIT Unit;
  unsigned char Alignment;  // n: bytes per line rounded up to a multiple of 2^n
  unsigned char FullArea;
};

typedef int (*SCANAPI_START_CALLBACK)(tagSCANAPI_CALLBACK_CODE code, unsigned long value);

// The start record.
struct tagSCANAPI_STARTSCAN {
  tagSCANAPI_SCAN_PROPERTY* pScanProperty;
  unsigned char Flags[3];  // the three flag bytes (bits below)
  uintptr_t Reserved;      // must be 0
  SCANAPI_START_CALLBACK pfnCallback;
  void* pGammaMap;
  int ExtraLineSel;  // extra line selection: LINESEL is raised by n - 2 when n > 2
  tagSCANAPI_CHANNEL GrayChannel;
  unsigned char FrontFill;
  unsigned char BackFill;
};

// Bits of the start record's flag bytes that the scan engine reads.
inline constexpr unsigned char kStartPrefed = 0x80;    // Flags[0]: continue with the pre-fed feeder page
inline constexpr unsigned char kStartMirror = 0x08;    // Flags[1]: the caller's mirror request
inline constexpr unsigned char kStartSideMask = 0xE0;  // Flags[1]: the side field, bits 5 to 7
inline constexpr unsigned char kStartFullPage = 0x02;  // Flags[2]: full-page automatic feeding

// Resolutions (dpi) and sizes (inches) of one source's one mode.
struct ModeCapabilityRecord {
  unsigned int XResolution[4];  // minimum, default, maximum, physical
  unsigned int YResolution[4];
  double MinWidth;
  double MinHeight;
  double MaxWidth;
  double MaxHeight;
  unsigned int LineLimit;
  unsigned char Reserved[8];
  double MaxPaperLength;
};

// One source's capability record; no pointers, the same in every build.
struct SourceCapabilityRecord {
  unsigned char PixelTypes;    // bit 0 line art, bit 1 gray, bit 2 colour
  unsigned char Flags;         // bit 0 preview, bit 5 infrared, bit 6 feeder option
  unsigned char CounterFlags;  // bit 6 the source keeps scan counters
  unsigned int GammaBits;      // bits per entry of the start record's gamma map
  unsigned int BitDepth;
  unsigned int GrayChannel;  // tagSCANAPI_CHANNEL used for gray
  unsigned int GrayOption;
  unsigned int Values[3];
  ModeCapabilityRecord Mode;
};

// The device capability record.
struct tagSCANAPI_DEVICE_CAPABILITY {
  SourceCapabilityRecord* pSource[kScanApiSources];  // in tagSCANAPI_SOURCE order; null: no such source
  int SourceCount;
  unsigned short FirmwareVersion[4];
  unsigned short ReservedVersion[4];
  unsigned short BundleVersion[4];
  unsigned int Constant;  // 1
  unsigned short VendorId;
  unsigned short ProductId;
  unsigned char LatchingButtons;
  unsigned char ContactSensor;
};

#pragma pack(pop)

static_assert(sizeof(tagSCANAPI_SCAN_PROPERTY) == 60);
static_assert(offsetof(tagSCANAPI_SCAN_PROPERTY, Left) == 22);
static_assert(offsetof(tagSCANAPI_SCAN_PROPERTY, Unit) == 54);
static_assert(sizeof(tagSCANAPI_STARTSCAN) == 13 + 4 * sizeof(void*));  // 45, or 29 in a 32-bit build
static_assert(offsetof(tagSCANAPI_STARTSCAN, Reserved) == 3 + sizeof(void*));
static_assert(offsetof(tagSCANAPI_STARTSCAN, ExtraLineSel) == 3 + 4 * sizeof(void*));
static_assert(offsetof(tagSCANAPI_STARTSCAN, FrontFill) == 11 + 4 * sizeof(void*));
static_assert(sizeof(ModeCapabilityRecord) == 84);
static_assert(offsetof(ModeCapabilityRecord, MaxWidth) == 48);
static_assert(offsetof(ModeCapabilityRecord, MaxPaperLength) == 76);
static_assert(sizeof(SourceCapabilityRecord) == 115);
static_assert(offsetof(SourceCapabilityRecord, GrayChannel) == 11);
static_assert(offsetof(SourceCapabilityRecord, Mode) == 31);
static_assert(sizeof(tagSCANAPI_DEVICE_CAPABILITY) == 38 + 5 * sizeof(void*));  // 78, or 58 in a 32-bit build
static_assert(offsetof(tagSCANAPI_DEVICE_CAPABILITY, Constant) == 28 + 5 * sizeof(void*));
static_assert(offsetof(tagSCANAPI_DEVICE_CAPABILITY, LatchingButtons) == 36 + 5 * sizeof(void*));

// ---- exported data ----

inline constexpr int kSevenSegmentGlyphs = 18;  // 0-F, H, blank

extern "C" {
// The device capability record and the source records it points to.
DRAVEX_EXPORT extern tagSCANAPI_DEVICE_CAPABILITY DeviceCap;
DRAVEX_EXPORT extern SourceCapabilityRecord ReflectionCap;
DRAVEX_EXPORT extern SourceCapabilityRecord PositiveCap;
DRAVEX_EXPORT extern SourceCapabilityRecord NegativeCap;
DRAVEX_EXPORT extern SourceCapabilityRecord AdfCap;
DRAVEX_EXPORT extern SourceCapabilityRecord SheetfedCap;
// Seven-segment glyphs: 7 bytes per glyph (segments a to g, non-zero lit),
// indexed glyph * 7 + segment; zero to the end.
DRAVEX_EXPORT extern const unsigned char SevenSegmentMap[128];
}

// ---- driver globals shared with the scan engine ----

class CScanApi;
// The one driver object behind the function table; null while nothing is registered.
extern CScanApi* api;
// The driver's copy of the caller's start record.
extern tagSCANAPI_STARTSCAN start_scan;
// The previous scan's settings; cleared so that the next scan applies every setting again.
extern unsigned char g_Prev_Setting[96];
// Lines the scanner delivers for the current feeder page, set by the scan task at paper end.
extern std::atomic<int> g_iScannerReadLines;
// The number on the seven-segment display (0 = none), stepped by the up and down buttons.
extern std::atomic<unsigned char> g_Button_UpDown_Count;
// The latched button code, 0 = none: set by the button task, read and cleared by the driver interface.
extern std::atomic<int> g_ButtonID;
