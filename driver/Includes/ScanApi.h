// What a client of the driver module uses: the function table and the types
// of its entries, the records passed through it, their enumerations and
// result codes, and the data the module exports. Needs no other header of
// the driver.
#pragma once

#include <cstddef>
#include <cstdint>

#define DRAVEX_EXPORT __attribute__((visibility("default")))

// One slot of the function table; each slot holds an entry of its own type.
typedef void (*SCANAPI_ENTRY)(void);

inline constexpr int kScanApiSlots = 35;

extern "C" {
// The one static table of 35 entries; every call returns the same address.
DRAVEX_EXPORT SCANAPI_ENTRY* SCANAPI_GetFunctionTable(void);
}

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

// The codes the start (slot 6) calls its callback with, on the thread that
// called the start, and the answers it hears:
// - NOT_HOME: once, value 0, when a model with a flatbed finds the carriage
//   away from home, before it resets the controller and homes it. The answer
//   is not heard.
// - WARMUP: every 100 ms of the lamp's warm-up, the ticks still to wait.
//   Answer 9 ends the wait, 1 ends the start (result 1).
// - CALIBRATE: value 0, when the origin search begins, and again before the
//   calibration when the model keeps no stored shading. The answer is not
//   heard.
// - PROGRAMMED: the scan is set up (or calibration failed); value 0. Any
//   answer but 0 is the start's result and stops the scan.
// A start ended by answer 1 or by a stop returns 1 and the driver's stop of
// what it prepared: nothing is left to read or stop, and the carriage is sent
// home without the start waiting for it (the next start waits for it).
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

enum _EVENT_ID : int { EVENT_DEVICE_STATE = 1 };  // value: 1 ready, 0 not ready

enum _EVENT_RETID : int { EVENT_HANDLED = 1 };  // any other value passes the event on

// Results of the entries.
enum tagSCANAPI_RESULT : int {
  SCANAPI_OK = 0,
  SCANAPI_CANCELLED = 1,       // the start callback answered 1, or a stop ended the start or the read
  SCANAPI_ADF_EMPTY = 5,       // feeder empty at scan start
  SCANAPI_PAGE_ENDED = 6,      // feeder page ended before the requested lines
  SCANAPI_NO_EXT_CAP = 10,     // no extended capability for the source
  SCANAPI_ERR_PAPER_JAM = -81,
  SCANAPI_ERR_COVER_OPEN = -82,
  SCANAPI_ERR_BUSY = -86,      // the device lock was not obtained
  SCANAPI_ERR_TA_NOT_READY = -87,
  SCANAPI_ERR_FAILED = -89,
  SCANAPI_ERR_NO_DEVICE = -90,  // not found or not ready
  SCANAPI_ERR_RESET = -91,      // reset or calibration failed
  SCANAPI_ERR_NOT_REGISTERED = -94,  // also: no scan started, no event callback
  SCANAPI_ERR_BAD_ARGUMENT = -95,
  SCANAPI_ERR_NOT_SUPPORTED = -96,
  SCANAPI_ERR_SHEET_NOT_READY = -97,
  SCANAPI_ERR_PAPER_NOT_READY = -98,
  SCANAPI_ERR_LOCK = -100,  // lock, lamp and LED entries
};

// Request bits of the device status record.
inline constexpr unsigned char kStatusLamp = 0x01;
inline constexpr unsigned char kStatusCarriage = 0x02;
inline constexpr unsigned char kStatusPaper = 0x04;

// Paper and carriage states of the device status record.
enum : int { SCANAPI_PAPER_EMPTY = 0, SCANAPI_PAPER_READY = 1, SCANAPI_PAPER_NOT_READY = 5,
             SCANAPI_PAPER_JAMMED = 6, SCANAPI_PAPER_COVER_OPEN = 7 };
enum : int { SCANAPI_CARRIAGE_HOME = 0, SCANAPI_CARRIAGE_FORWARD = 1, SCANAPI_CARRIAGE_BACK = 2,
             SCANAPI_CARRIAGE_STOPPED = 3 };

// Bits of the extended capability byte.
inline constexpr unsigned char kExtCapDuplex = 0x01;
inline constexpr unsigned char kExtCapOutputStyle = 0x02;
inline constexpr unsigned char kExtCapOutputCap = 0x0C;  // a 2-bit number
inline constexpr unsigned char kExtCapMultiPage = 0x10;

// ---- records: packed, host integers, pointer-sized fields of the build ----

#pragma pack(push, 1)

// Four version numbers; the driver does not read them.
struct tagSCANAPI_VERSION_INFO {
  unsigned short Version[4];
};

// A source and its mode record, passed by value.
struct _SCANAPI_INPUT_SOURCE {
  tagSCANAPI_SOURCE Source;
  unsigned int ModeIndex;  // 0
};

// The layout of a scan request.
struct tagSCANAPI_IMAGE_INFO {
  unsigned int PixelsPerLine;
  unsigned int BytesPerLine;
  unsigned int Lines;
  unsigned int XOffset;  // pixels
  unsigned int YOffset;
};

// Device status: the caller sets the request bits, the driver the fields asked for.
struct tagSCANAPI_DEVICE_STATUS {
  unsigned char Request;  // kStatusLamp, kStatusCarriage, kStatusPaper
  int LampOn;
  int WarmUpLeft;  // ms
  int WarmUpTime;  // ms
  int Carriage;
  int Paper;
};

// One byte of bit fields (kExtCap...); bits the driver does not fill stay as set.
struct _SCANAPI_EXT_CAP {
  unsigned char Bits;
};

struct tagSCANAPI_READ_ONE_IMAGE_LINE {
  unsigned char Flags;  // bits 0-1 side: 2 back, 3 both; bit 2 bytes per line to a multiple of 4
  tagSCANAPI_SOURCE Source;
  unsigned int ModeIndex;
  tagSCANAPI_MODE PixelType;
  unsigned int Resolution;
  short Gain[3];    // red, green, blue
  short Offset[3];  // red, green, blue
  int PixelsPerLine;  // filled by the driver
  int BytesPerLine;   // filled by the driver
  unsigned char* pLine;  // null: only the two sizes
};

struct tagSCANAPI_MODULE_CONTROL {
  unsigned char Reserved[8];
  int Action;  // 0 to 4
  unsigned int Count;  // distance or repeat count
};

struct tagSCANAPI_XY {
  double X;
  double Y;
};

struct tagSCANAPI_SOURCE_CALIBRATE_CAPABILITY {
  tagSCANAPI_SOURCE Source;
  unsigned short Flags;  // bits 0, 2 calibration-sheet notices; 1 infrared; 3 adapter must be ready
};

// Count records follow the count; allocated with malloc, freed by the caller with free.
struct tagSCANAPI_CALIBRATE_INFO {
  unsigned int Count;
  tagSCANAPI_SOURCE_CALIBRATE_CAPABILITY Source[1];
};

// Passed through; no fields.
struct tagSCANAPI_READ_SHADING_DATA;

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
static_assert(sizeof(tagSCANAPI_VERSION_INFO) == 8);
static_assert(sizeof(_SCANAPI_INPUT_SOURCE) == 8);
static_assert(offsetof(_SCANAPI_INPUT_SOURCE, ModeIndex) == 4);
static_assert(sizeof(tagSCANAPI_IMAGE_INFO) == 20);
static_assert(offsetof(tagSCANAPI_IMAGE_INFO, BytesPerLine) == 4);
static_assert(offsetof(tagSCANAPI_IMAGE_INFO, Lines) == 8);
static_assert(offsetof(tagSCANAPI_IMAGE_INFO, XOffset) == 12);
static_assert(offsetof(tagSCANAPI_IMAGE_INFO, YOffset) == 16);
static_assert(sizeof(tagSCANAPI_DEVICE_STATUS) == 21);
static_assert(offsetof(tagSCANAPI_DEVICE_STATUS, LampOn) == 1);
static_assert(offsetof(tagSCANAPI_DEVICE_STATUS, WarmUpLeft) == 5);
static_assert(offsetof(tagSCANAPI_DEVICE_STATUS, WarmUpTime) == 9);
static_assert(offsetof(tagSCANAPI_DEVICE_STATUS, Carriage) == 13);
static_assert(offsetof(tagSCANAPI_DEVICE_STATUS, Paper) == 17);
static_assert(sizeof(_SCANAPI_EXT_CAP) == 1);
static_assert(sizeof(tagSCANAPI_READ_ONE_IMAGE_LINE) == 37 + sizeof(void*));  // 45, or 41 in a 32-bit build
static_assert(offsetof(tagSCANAPI_READ_ONE_IMAGE_LINE, Source) == 1);
static_assert(offsetof(tagSCANAPI_READ_ONE_IMAGE_LINE, ModeIndex) == 5);
static_assert(offsetof(tagSCANAPI_READ_ONE_IMAGE_LINE, PixelType) == 9);
static_assert(offsetof(tagSCANAPI_READ_ONE_IMAGE_LINE, Resolution) == 13);
static_assert(offsetof(tagSCANAPI_READ_ONE_IMAGE_LINE, Gain) == 17);
static_assert(offsetof(tagSCANAPI_READ_ONE_IMAGE_LINE, Offset) == 23);
static_assert(offsetof(tagSCANAPI_READ_ONE_IMAGE_LINE, PixelsPerLine) == 29);
static_assert(offsetof(tagSCANAPI_READ_ONE_IMAGE_LINE, BytesPerLine) == 33);
static_assert(offsetof(tagSCANAPI_READ_ONE_IMAGE_LINE, pLine) == 37);
static_assert(sizeof(tagSCANAPI_MODULE_CONTROL) == 16);
static_assert(offsetof(tagSCANAPI_MODULE_CONTROL, Action) == 8);
static_assert(offsetof(tagSCANAPI_MODULE_CONTROL, Count) == 12);
static_assert(sizeof(tagSCANAPI_XY) == 16);
static_assert(offsetof(tagSCANAPI_XY, Y) == 8);
static_assert(sizeof(tagSCANAPI_SOURCE_CALIBRATE_CAPABILITY) == 6);
static_assert(offsetof(tagSCANAPI_SOURCE_CALIBRATE_CAPABILITY, Flags) == 4);
static_assert(offsetof(tagSCANAPI_CALIBRATE_INFO, Source) == 4);
static_assert(offsetof(tagSCANAPI_SCAN_PROPERTY, ModeIndex) == 4);
static_assert(offsetof(tagSCANAPI_SCAN_PROPERTY, PixelType) == 8);
static_assert(offsetof(tagSCANAPI_SCAN_PROPERTY, BitDepth) == 12);
static_assert(offsetof(tagSCANAPI_SCAN_PROPERTY, XResolution) == 14);
static_assert(offsetof(tagSCANAPI_SCAN_PROPERTY, YResolution) == 18);
static_assert(offsetof(tagSCANAPI_SCAN_PROPERTY, Top) == 30);
static_assert(offsetof(tagSCANAPI_SCAN_PROPERTY, Width) == 38);
static_assert(offsetof(tagSCANAPI_SCAN_PROPERTY, Height) == 46);
static_assert(offsetof(tagSCANAPI_SCAN_PROPERTY, Alignment) == 58);
static_assert(offsetof(tagSCANAPI_SCAN_PROPERTY, FullArea) == 59);
static_assert(offsetof(tagSCANAPI_STARTSCAN, Flags) == sizeof(void*));
static_assert(offsetof(tagSCANAPI_STARTSCAN, pfnCallback) == 3 + 2 * sizeof(void*));
static_assert(offsetof(tagSCANAPI_STARTSCAN, pGammaMap) == 3 + 3 * sizeof(void*));
static_assert(offsetof(tagSCANAPI_STARTSCAN, GrayChannel) == 7 + 4 * sizeof(void*));
static_assert(offsetof(tagSCANAPI_STARTSCAN, BackFill) == 12 + 4 * sizeof(void*));
static_assert(offsetof(ModeCapabilityRecord, YResolution) == 16);
static_assert(offsetof(ModeCapabilityRecord, MinWidth) == 32);
static_assert(offsetof(ModeCapabilityRecord, MinHeight) == 40);
static_assert(offsetof(ModeCapabilityRecord, MaxHeight) == 56);
static_assert(offsetof(ModeCapabilityRecord, LineLimit) == 64);
static_assert(offsetof(ModeCapabilityRecord, Reserved) == 68);
static_assert(offsetof(SourceCapabilityRecord, Flags) == 1);
static_assert(offsetof(SourceCapabilityRecord, CounterFlags) == 2);
static_assert(offsetof(SourceCapabilityRecord, GammaBits) == 3);
static_assert(offsetof(SourceCapabilityRecord, BitDepth) == 7);
static_assert(offsetof(SourceCapabilityRecord, GrayOption) == 15);
static_assert(offsetof(SourceCapabilityRecord, Values) == 19);
static_assert(offsetof(tagSCANAPI_DEVICE_CAPABILITY, SourceCount) == 5 * sizeof(void*));
static_assert(offsetof(tagSCANAPI_DEVICE_CAPABILITY, FirmwareVersion) == 4 + 5 * sizeof(void*));
static_assert(offsetof(tagSCANAPI_DEVICE_CAPABILITY, ReservedVersion) == 12 + 5 * sizeof(void*));
static_assert(offsetof(tagSCANAPI_DEVICE_CAPABILITY, BundleVersion) == 20 + 5 * sizeof(void*));
static_assert(offsetof(tagSCANAPI_DEVICE_CAPABILITY, VendorId) == 32 + 5 * sizeof(void*));
static_assert(offsetof(tagSCANAPI_DEVICE_CAPABILITY, ProductId) == 34 + 5 * sizeof(void*));
static_assert(offsetof(tagSCANAPI_DEVICE_CAPABILITY, ContactSensor) == 37 + 5 * sizeof(void*));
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
// Calibration capability of the five sources, in source order; flags 0.
DRAVEX_EXPORT extern tagSCANAPI_SOURCE_CALIBRATE_CAPABILITY CalibrateCap[kScanApiSources];
// The scan counters a model keeps: per API source (and one unused record) a
// mask (bit 0 scans, 1 feeder pad, 2 feeder roller) and the scan, pad and
// roller counts at which service is proposed.
DRAVEX_EXPORT extern int CounterInfo[24];
// The counters loaded from the flash, per API source: counts since the base
// (scan, pad, roller), the bases, the second header values.
DRAVEX_EXPORT extern int g_FlashCounterInfo[kScanApiSources][9];
}

// ---- the entries' types, by slot ----

typedef _EVENT_RETID (*SCANAPI_EVENT_CALLBACK)(_EVENT_ID id, int value, void* user);

typedef int (*SCANAPI_Register)(tagSCANAPI_VERSION_INFO*);                     // 0
typedef int (*SCANAPI_Unregister)(void);                                         // 1
typedef int (*SCANAPI_Lock)(bool take);                                          // 2
typedef int (*SCANAPI_GetDeviceCapability)(tagSCANAPI_DEVICE_CAPABILITY**);      // 3
typedef int (*SCANAPI_GetDeviceStatus)(_SCANAPI_INPUT_SOURCE, tagSCANAPI_DEVICE_STATUS*);  // 4
typedef int (*SCANAPI_GetImageLayout)(tagSCANAPI_SCAN_PROPERTY*, tagSCANAPI_IMAGE_INFO*);  // 5
// The scan's calls: start (6), reads (7, 33), stop (8). Start and reads run
// on one thread of the client's; the stop may be called from any thread:
// - exactly one stop runs: a stop called while another runs waits for it
//   and answers -94;
// - a stop from another thread while a start or a read is under way asks
//   that call to end, waits until it has, stops the scan (the carriage goes
//   home, the stop does not wait for it) and answers 0. The start so ended
//   leaves whichever step it is in within 0.5 s of the driver's clock, stops
//   itself and answers 1; the read answers 1 at once with the lines it had
//   stored;
// - a stop called inside the start's callback asks the start to end the same
//   way and answers 0 at once;
// - a start or a read begun while a stop runs answers -86 (start) or 1
//   (read) and writes nothing to the scanner;
// - what a stop sets for the scan it ends is cleared once that scan's calls
//   are over, however they ended: the next start begins afresh.
// With no scan the stop answers -94. Without a stop a read waits for a line
// from a device that sends nothing as long as its budget of line waits
// allows, 36 s each: LINESEL + 1 waits (LINESEL + 3 on the page's first read,
// + 6 two-sided), doubled above 300 dpi across (600 two-sided), doubled
// again on the first read of a window far down (origin above 1000 lines)
// and on a full-speed bus; the longest, a first two-sided read above 600 dpi
// far down on a full-speed bus, is 8 x (LINESEL + 6) waits. Then it fails
// with -89. A device gone from the bus fails the read and the stop within a
// second.
typedef int (*SCANAPI_StartScan)(tagSCANAPI_STARTSCAN*);                         // 6
typedef int (*SCANAPI_Read)(unsigned char*, unsigned int, unsigned int*);        // 7
typedef int (*SCANAPI_StopScan)(void);                                           // 8
typedef int (*SCANAPI_GetButtonStatus)(unsigned char*, unsigned char*);          // 9
typedef int (*SCANAPI_TestUnitReady)(void);                                      // 10
typedef int (*SCANAPI_Precalibration)(void**, tagSCANAPI_SCAN_PROPERTY*);        // 11
typedef int (*SCANAPI_LedControl)(unsigned char, tagSCANAPI_LED_STATUS);         // 12
typedef int (*SCANAPI_AdfControl)(tagSCANAPI_ADF_ACTION);                        // 13
typedef int (*SCANAPI_LampControl)(_SCANAPI_INPUT_SOURCE, tagSCANAPI_LAMP_STATUS);  // 14
typedef int (*SCANAPI_MotorControl)(_SCANAPI_INPUT_SOURCE, bool);                // 15
typedef int (*SCANAPI_ModuleControl)(tagSCANAPI_MODULE_CONTROL*);                // 16
typedef int (*SCANAPI_ReadCalibration)(tagSCANAPI_READ_SHADING_DATA*);           // 17
typedef int (*SCANAPI_ScannerOrigin)(_SCANAPI_INPUT_SOURCE, tagSCANAPI_UNIT, tagSCANAPI_XY*, tagSCANAPI_XY*,
                                     tagORIGIN_SET_METHOD);                      // 18
typedef int (*SCANAPI_WarmUpTime)(_SCANAPI_INPUT_SOURCE, unsigned int*, bool set);  // 19
typedef int (*SCANAPI_LampOffTime)(unsigned int*, bool set);                     // 20
typedef int (*SCANAPI_ReadOneImageLine)(tagSCANAPI_READ_ONE_IMAGE_LINE*);        // 21
typedef int (*SCANAPI_Reset)(void);                                              // 22
typedef int (*SCANAPI_CISCalibration)(_SCANAPI_INPUT_SOURCE);                    // 23
typedef int (*SCANAPI_DoCalibration)(tagSCANAPI_SOURCE);                         // 24
typedef int (*SCANAPI_GetCalibrationInfo)(bool all, tagSCANAPI_CALIBRATE_INFO**);  // 25
typedef int (*SCANAPI_GetRegistryPath)(char*);                                   // 26
typedef int (*SCANAPI_GetExtCapability)(_SCANAPI_EXT_CAP*);                      // 27
typedef int (*SCANAPI_ScannerEventCallback)(SCANAPI_EVENT_CALLBACK, void*, bool set);  // 30
typedef int (*SCANAPI_UpgradeFirmware)(void*, unsigned int, unsigned int, bool);  // 31
typedef int (*SCANAPI_GetDeviceSerialNumber)(unsigned char**, unsigned char*);   // 32
typedef int (*SCANAPI_ReadDuplex)(unsigned char*, unsigned char*, unsigned int, unsigned int*);  // 33
typedef int (*SCANAPI_GetNewExtCapability)(_SCANAPI_EXT_CAP*, tagSCANAPI_SOURCE);  // 34
