// The driver module's command-block entry: one function that runs the
// numbered command a block names, one that deletes the driver object behind
// it; the blocks and records passed through it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ScanApi.h"

// ---- command codes ----

enum : unsigned short {
  SCANDRV_OPEN = 0,
  SCANDRV_CLOSE = 1,
  SCANDRV_LOCK = 2,
  SCANDRV_UNLOCK = 3,
  SCANDRV_CAPABILITY = 4,
  SCANDRV_LENS_INFO = 5,
  SCANDRV_MAP_INFO = 6,
  SCANDRV_GAMMA_MAP = 7,
  SCANDRV_IMAGE_GEOMETRY = 8,
  SCANDRV_BUTTON_POLL = 9,
  SCANDRV_FEEDER_END = 12,
  SCANDRV_SCAN_PARAM = 14,
  SCANDRV_PREPARE_SCAN = 15,
  SCANDRV_READ_LINES = 16,
  SCANDRV_END_SCAN = 17,
  SCANDRV_HOME = 22,
  SCANDRV_WARMUP_LEFT = 24,
  SCANDRV_CALIBRATION_MESSAGE = 25,
  SCANDRV_CALIBRATE = 26,
  SCANDRV_BITS_PER_LINE = 28,
  SCANDRV_READY = 29,
  SCANDRV_MODE_INFO = 30,
  SCANDRV_UTILITY = 34,
  SCANDRV_CALIBRATE_ALL = 43,
  SCANDRV_LAST_CODE = 43,
};

// Sub-commands of SCANDRV_UTILITY.
enum : unsigned short {
  SCANDRV_UT_LAMP_ON = 0,
  SCANDRV_UT_LAMP_OFF = 1,
  SCANDRV_UT_GET_LAMP_OFF_TIME = 2,
  SCANDRV_UT_SET_LAMP_OFF_TIME = 3,
  SCANDRV_UT_CARRIAGE = 4,
  SCANDRV_UT_HOME = 5,
  SCANDRV_UT_DEVICE_INFO = 10,
  SCANDRV_UT_STATIC_START = 16,
  SCANDRV_UT_STATIC_READ = 17,
  SCANDRV_UT_GET_ADJUST_ORIGIN = 19,
  SCANDRV_UT_SET_ADJUST_ORIGIN = 20,
  SCANDRV_UT_MULTI_TG = 29,
};

// Results (short).
enum : short {
  SCANDRV_OK = 0,
  SCANDRV_ERR_FAILED = -13,    // failed, or a command that does nothing
  SCANDRV_ERR_PARAMETER = -2,  // code out of range; a block or data block that is missing or too short
  SCANDRV_ERR_LOCKED = -9,     // the command-block lock is held
  SCANDRV_ERR_SOURCE = -10,    // source out of range
  SCANDRV_NO_PAPER = 2,        // prepare: the feeder has no paper
  SCANDRV_FEEDER_EMPTIED = 4,  // feeder end test: the feeder ran out of paper
  SCANDRV_HOME_FAILED = 5,
  SCANDRV_NOT_READY = 6,
};

// Flags of an image definition.
inline constexpr uint32_t kImgDefInverse = 0x00000001;
inline constexpr uint32_t kImgDefAlign4 = 0x00000008;
inline constexpr uint32_t kImgDefStyle2 = 0x00000010;
inline constexpr uint32_t kImgDefBottomUp = 0x00000020;
inline constexpr uint32_t kImgDefAlign2 = 0x00000040;
inline constexpr uint32_t kImgDefStyle8 = 0x00008000;
inline constexpr uint32_t kImgDefPositive = 0x00000100;
inline constexpr uint32_t kImgDefNegative = 0x00000200;
inline constexpr uint32_t kImgDefFeeder = 0x00020000;
inline constexpr uint32_t kImgDefInfrared = 0x04000000;

// Image types of an image definition.
enum : unsigned short {
  IMGDEF_LINEART = 0,
  IMGDEF_GRAY16 = 1,
  IMGDEF_GRAY8 = 2,
  IMGDEF_COLOR24 = 3,
  IMGDEF_COLOR48 = 4,
};

// Sources of the lens and mode information (upper half of the parameter).
enum : unsigned short {
  SCANDRV_SRC_REFLECTIVE = 0,
  SCANDRV_SRC_POSITIVE = 1,
  SCANDRV_SRC_NEGATIVE = 2,
  SCANDRV_SRC_FEEDER = 3
};

#pragma pack(push, 1)

// The command block; the caller owns it. Commands 4, 6, 8, 14 and 34 read
// no parameter and commands 5 and 30 only its upper half: there a non-zero
// parameter (its lower half for 5 and 30) is the size of the data block, and
// a block too short for the command is refused; 0 leaves the size unstated.
struct _SCANDRV_CB {
  unsigned short Code;  // 0-43
  unsigned int Param;   // upper half: the source of commands 5 and 30
  void* pData;          // the command's data block
  unsigned int Result;  // result value of commands 16, 24 and 28
};

// An image definition, positions and sizes in 1/300 inch.
struct tagIMGDEF {
  unsigned int Flags;
  unsigned short X, Y, Width, Height;
  unsigned short XResolution, YResolution;  // dpi
  unsigned short Type;                      // IMGDEF_*
  unsigned char Padding[2];
};

// Data block of command 8: the geometry written, from the definition read.
struct tagSCANDRV_GEOMETRY {
  int PixelsPerLine;
  int BytesPerLine;
  int Lines;
  int XOrigin;  // pixels
  int YOrigin;
  tagIMGDEF Def;
};

// Data block of command 14.
struct tagSCANDRV_SCAN_REQUEST {
  unsigned char Reserved0[16];
  tagIMGDEF Def;
  unsigned char Reserved1[6];
  unsigned short ThresholdAdjust;  // threshold = 128 - this
  unsigned char Reserved2[11];
  unsigned char Exposures;  // multi-exposure models
};

// Data block of command 34. The second value is an int, except for the
// static read, whose line buffer is a pointer in the same place.
struct tagSCANDRV_UTILITY {
  unsigned short Sub;
  int Value1;
  unsigned char Reserved0[36];
  union {
    int Value2;
    unsigned char* Buffer;
  };
  unsigned char Reserved1[16 - sizeof(void*)];
  unsigned char Status;  // on input the kind of document (1 reflective); on output a status
  unsigned char Reserved2;
  unsigned char Release;  // high byte of the release number
  unsigned char Reserved3[5];
  unsigned short Info;
  unsigned char ButtonCount;
  unsigned char Reserved4;
};

// The capability record of command 4 (32 bytes; the first 30 are handed out).
struct tagSCANDRV_CAPS {
  unsigned short Values[6];
  unsigned int Flags;
  unsigned int Value6;
  unsigned int Value7;
  unsigned short PageWidth;  // 1/300 inch
  unsigned short PageLength;
  unsigned short Version;
  unsigned short Reserved;
};

// Lens information of one source (command 5).
struct tagLENSINF {
  unsigned short XResolution[4];  // minimum, default, maximum, optical (dpi)
  unsigned short YResolution[4];
  unsigned short Width[4];  // minimum, default, maximum, physical (1/300 inch)
  unsigned short Length[4];
  unsigned short Reserved[2];
};

// Mode information of one source (command 30).
struct tagMODEINF {
  unsigned short Modes[4];
  unsigned short XResolution[4];  // minimum, default, maximum, optical
  unsigned short YResolution[4];
};

// Map information (command 6).
struct tagMAPINF {
  unsigned short Values[5];
};

#pragma pack(pop)

static_assert(sizeof(_SCANDRV_CB) == 10 + sizeof(void*));  // 18, or 14 in a 32-bit build
static_assert(offsetof(_SCANDRV_CB, Param) == 2);
static_assert(offsetof(_SCANDRV_CB, pData) == 6);
static_assert(offsetof(_SCANDRV_CB, Result) == 6 + sizeof(void*));
static_assert(sizeof(tagIMGDEF) == 20);
static_assert(offsetof(tagIMGDEF, X) == 4);
static_assert(offsetof(tagIMGDEF, Width) == 8);
static_assert(offsetof(tagIMGDEF, XResolution) == 12);
static_assert(offsetof(tagIMGDEF, Type) == 16);
static_assert(sizeof(tagSCANDRV_GEOMETRY) == 40);
static_assert(offsetof(tagSCANDRV_GEOMETRY, YOrigin) == 16);
static_assert(offsetof(tagSCANDRV_GEOMETRY, Def) == 20);
static_assert(sizeof(tagSCANDRV_SCAN_REQUEST) == 56);
static_assert(offsetof(tagSCANDRV_SCAN_REQUEST, Def) == 16);
static_assert(offsetof(tagSCANDRV_SCAN_REQUEST, ThresholdAdjust) == 42);
static_assert(offsetof(tagSCANDRV_SCAN_REQUEST, Exposures) == 55);
static_assert(sizeof(tagSCANDRV_UTILITY) == 70);
static_assert(offsetof(tagSCANDRV_UTILITY, Value1) == 2);
static_assert(offsetof(tagSCANDRV_UTILITY, Value2) == 42);
static_assert(offsetof(tagSCANDRV_UTILITY, Buffer) == 42);
static_assert(offsetof(tagSCANDRV_UTILITY, Status) == 58);
static_assert(offsetof(tagSCANDRV_UTILITY, Release) == 60);
static_assert(offsetof(tagSCANDRV_UTILITY, Info) == 66);
static_assert(offsetof(tagSCANDRV_UTILITY, ButtonCount) == 68);
static_assert(sizeof(tagSCANDRV_CAPS) == 32);
static_assert(offsetof(tagSCANDRV_CAPS, Flags) == 12);
static_assert(offsetof(tagSCANDRV_CAPS, PageWidth) == 24);
static_assert(offsetof(tagSCANDRV_CAPS, Version) == 28);
static_assert(sizeof(tagLENSINF) == 36);
static_assert(sizeof(tagMODEINF) == 24);
static_assert(sizeof(tagMAPINF) == 10);

// Bytes of the capability record that command 4 hands out.
inline constexpr size_t kScanDrvCapsBytes = 30;

extern "C" {
// The records the entry copies into its blocks: the capability record
// (command 4 rewrites its source and multi-exposure flags), the lens and mode
// records of the reflective, transparency, negative and feeder sources
// (commands 5 and 30 hand out copies adjusted to the model), the map record.
DRAVEX_EXPORT extern tagSCANDRV_CAPS sCaps;
DRAVEX_EXPORT extern const tagLENSINF rLensInf;
DRAVEX_EXPORT extern const tagLENSINF tLensInf;
DRAVEX_EXPORT extern const tagLENSINF nLensInf;
DRAVEX_EXPORT extern const tagLENSINF aLensInf;
DRAVEX_EXPORT extern const tagMODEINF rModeInf;
DRAVEX_EXPORT extern const tagMODEINF tModeInf;
DRAVEX_EXPORT extern const tagMODEINF nModeInf;
DRAVEX_EXPORT extern const tagMODEINF aModeInf;
DRAVEX_EXPORT extern const tagMAPINF MapInfo;

// Runs the block's command on the one driver object, made by the first call.
DRAVEX_EXPORT short ScannerDriverEntry(_SCANDRV_CB* block);
// Stops a running scan, closes the device and deletes the driver object.
DRAVEX_EXPORT void ScannerDriverRelease(void);
}

typedef short (*SCANDRV_Entry)(_SCANDRV_CB*);
typedef void (*SCANDRV_Release)(void);
