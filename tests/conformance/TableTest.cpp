// The table's shape, the library's exports, each slot before registration,
// bad arguments, and the layout of a scan request.
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "conformance/Client.h"

namespace {

// The table's address must hold still between calls, and each slot is checked by its number, since
// a client reaches an entry by index alone. An entry moved by one place would be called with
// another entry's arguments.
TEST_F(ClientTest, TheTableHas35SlotsWith28And29EmptyAtOneAddress) {
  SCANAPI_ENTRY* t = Library::Get().getTable();
  EXPECT_EQ(t, Library::Get().getTable());
  // A set drops duplicates, so its size tells how many different entries there are: 35 slots less
  // the two empty ones leave 33. Two slots sharing one function would pass the null checks and
  // fail here.
  std::set<SCANAPI_ENTRY> entries;
  for (int i = 0; i < kScanApiSlots; ++i) {
    if (i == 28 || i == 29) {
      EXPECT_EQ(t[i], nullptr) << i;
    } else {
      EXPECT_NE(t[i], nullptr) << i;
      entries.insert(t[i]);
    }
  }
  EXPECT_EQ(entries.size(), 33u);
}

TEST_F(ClientTest, TheLibraryExportsTheTableAndItsDataOnly) {
  // The -D option reads the dynamic symbols, which are what a client can look up by name, and
  // --defined-only leaves out the library's own imports. DRAVEX_MODULE_PATH must be a string
  // literal, as it is joined to the command at compile time, and the shell must see it as one
  // word.
  FILE* p = popen("nm -D --defined-only " DRAVEX_MODULE_PATH, "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    char addr[64], kind[8], name[400];
    // Each width is one less than its buffer, which leaves room for the terminating zero. A line
    // counts only when address, kind and name are all there.
    if (std::sscanf(line, "%63s %7s %399s", addr, kind, name) == 3) names.insert(name);
  }
  pclose(p);
  const std::set<std::string> expected = {"SCANAPI_GetFunctionTable", "DeviceCap",  "ReflectionCap",
                                          "PositiveCap",              "NegativeCap", "AdfCap",
                                          "SheetfedCap",              "CalibrateCap", "SevenSegmentMap",
                                          "CounterInfo",              "g_FlashCounterInfo",
                                          "ScannerDriverEntry",       "ScannerDriverRelease",
                                          "sCaps",                    "rLensInf",
                                          "tLensInf",                 "nLensInf",
                                          "aLensInf",                 "rModeInf",
                                          "tModeInf",                 "nModeInf",
                                          "aModeInf",                 "MapInfo"};
  // The whole sets are compared, so a missing name fails and so does an additional one. A symbol
  // newly exported on purpose has to be added to the list above.
  EXPECT_EQ(names, expected);
  // The data are reachable by name; the calibration table lists the sources in order.
  auto* cal = Library::Get().Data<tagSCANAPI_SOURCE_CALIBRATE_CAPABILITY>("CalibrateCap");
  // An assertion that ends the test, because the loop below reads through this pointer.
  ASSERT_NE(cal, nullptr);
  for (int s = 0; s < kScanApiSources; ++s) {
    // The unary plus hands the macro a promoted copy, so no reference is bound to the record's
    // field and a byte-sized value prints as a number.
    EXPECT_EQ(+(cal[s].Source), s);
    EXPECT_EQ(+(cal[s].Flags), 0);
  }
}

// Each slot's answer with no driver object: -94 where the entry needs one.
TEST_F(ClientTest, EverySlotAnswersBeforeRegistration) {
  // These start at recognisable values, not zero, so that the checks after the calls can tell an
  // untouched output from one that was written.
  unsigned char b = 0xAA, c = 0xBB, len = 0;
  unsigned int v = 77, lines = 0;
  unsigned char buf[16];
  tagSCANAPI_DEVICE_CAPABILITY* cap = nullptr;
  tagSCANAPI_DEVICE_STATUS st{};
  tagSCANAPI_SCAN_PROPERTY req{};
  // The request is a valid one, because slot 5 computes a layout even without a driver object and
  // must answer 0 for it.
  req.PixelType = SCANAPI_MODE_GRAY;
  req.BitDepth = 8;
  req.XResolution = req.YResolution = 300;
  req.Width = req.Height = 300;
  tagSCANAPI_IMAGE_INFO lay{};
  tagSCANAPI_STARTSCAN start{};
  start.pScanProperty = &req;
  tagSCANAPI_MODULE_CONTROL mc{};
  tagSCANAPI_XY xy{}, xy2{};
  tagSCANAPI_READ_ONE_IMAGE_LINE one{};
  tagSCANAPI_CALIBRATE_INFO* info = nullptr;
  unsigned char* serial = nullptr;
  char path[8] = "keep";
  _SCANAPI_EXT_CAP ext{0x80};
  void* pre = nullptr;
  const _SCANAPI_INPUT_SOURCE flat{SCANAPI_SOURCE_FLATBED, 0};
  struct Case {
    // Used in the failure message alone. The lambda chooses the entry it calls by itself, so the
    // two numbers must be kept in step by hand.
    int slot;
    std::function<int()> call;
    int expected;
  };
  // The lambdas capture the locals above by reference and nothing is called while the list is
  // built. Slots 28 and 29 have no row because they hold null.
  const Case cases[] = {
      {1, [&] { return api.Unregister(); }, 0},
      {2, [&] { return api.Lock(true); }, -94},
      {3, [&] { return api.Capability(&cap); }, -94},
      {4, [&] { return api.Status(0, &st); }, -94},
      {5, [&] { return api.Layout(&req, &lay); }, 0},
      {6, [&] { return api.At<SCANAPI_StartScan>(6)(&start); }, -94},
      {7, [&] { return api.At<SCANAPI_Read>(7)(buf, sizeof buf, &lines); }, -94},
      {8, [&] { return api.At<SCANAPI_StopScan>(8)(); }, -94},
      {9, [&] { return api.Button(&b, &c); }, -94},
      {10, [&] { return api.At<SCANAPI_TestUnitReady>(10)(); }, 0},
      {11, [&] { return api.At<SCANAPI_Precalibration>(11)(&pre, &req); }, -94},
      {12, [&] { return api.Led(1, 1); }, -94},
      {13, [&] { return api.At<SCANAPI_AdfControl>(13)(SCANAPI_ADF_LOAD); }, -94},
      {14, [&] { return api.Lamp(0, 1); }, -94},
      {15, [&] { return api.At<SCANAPI_MotorControl>(15)(flat, true); }, -94},
      {16, [&] { return api.At<SCANAPI_ModuleControl>(16)(&mc); }, -94},
      {17, [&] { return api.At<SCANAPI_ReadCalibration>(17)(nullptr); }, -94},
      {18, [&] { return api.At<SCANAPI_ScannerOrigin>(18)(flat, SCANAPI_UNIT_INCH, &xy, &xy2, ORIGIN_GET); }, -94},
      {19, [&] { return api.WarmUp(0, &v, false); }, -94},
      {20, [&] { return api.LampOff(&v, false); }, -94},
      {21, [&] { return api.At<SCANAPI_ReadOneImageLine>(21)(&one); }, -94},
      {22, [&] { return api.Reset(); }, -94},
      {23, [&] { return api.At<SCANAPI_CISCalibration>(23)(flat); }, -94},
      {24, [&] { return api.At<SCANAPI_DoCalibration>(24)(SCANAPI_SOURCE_FLATBED); }, -94},
      {25, [&] { return api.At<SCANAPI_GetCalibrationInfo>(25)(true, &info); }, -94},
      {26, [&] { return api.At<SCANAPI_GetRegistryPath>(26)(path); }, 0},
      {27, [&] { return api.ExtCap(&ext); }, 0},
      {30, [&] { return api.At<SCANAPI_ScannerEventCallback>(30)(nullptr, nullptr, true); }, -94},
      {31, [&] { return api.At<SCANAPI_UpgradeFirmware>(31)(nullptr, 0, 0, false); }, -96},
      {32, [&] { return api.At<SCANAPI_GetDeviceSerialNumber>(32)(&serial, &len); }, -96},
      {33, [&] { return api.At<SCANAPI_ReadDuplex>(33)(buf, buf, sizeof buf, &lines); }, -94},
      {34, [&] { return api.NewExtCap(&ext, SCANAPI_SOURCE_ADF); }, -94},
  };
  // The calls run here in the order of the list and share their records: slot 27 fills ext, then
  // slot 34 gets the same record and answers -94.
  for (const Case& k : cases) EXPECT_EQ(k.call(), k.expected) << "slot " << k.slot;
  // What the answering entries left: the outputs untouched, the path unwritten,
  // the extended bits filled over the caller's.
  EXPECT_EQ(b, 0xAA);
  EXPECT_EQ(c, 0xBB);
  EXPECT_EQ(v, 77u);
  EXPECT_EQ(cap, nullptr);
  EXPECT_STREQ(path, "keep");
  // The caller's 0x80 survives and the low bits become 0x0D, which gives 0x8D.
  EXPECT_EQ(+(ext.Bits), 0x80 | 0x01 | 0x0C);
  EXPECT_EQ(serial, nullptr);
  // A width of 300 in units of 1/300 inch is one inch, so 300 pixels at 300 dpi.
  EXPECT_EQ(+(lay.PixelsPerLine), 300u);
}

TEST_F(ClientTest, TheExtendedCapabilityKeepsTheOtherBits) {
  for (unsigned char before : {0x00, 0x02, 0xFF, 0x10}) {
    _SCANAPI_EXT_CAP ext{before};
    EXPECT_EQ(api.ExtCap(&ext), 0);
    // The upper four bits stay the caller's and the lower four are replaced, not merged: 0x02
    // becomes 0x0D, 0xFF becomes 0xFD and 0x10 becomes 0x1D.
    EXPECT_EQ(+(ext.Bits), (before & 0xF0) | 0x0D) << int(before);
  }
}

// Null records and out-parameters: -95 and nothing written, where the entry
// would otherwise act.
TEST_F(ClientTest, NullRecordsAndOutputsAreBadArguments) {
  // Without a registration several of these entries answer -94 whatever their arguments, which
  // would hide the check for null.
  Open();
  tagSCANAPI_SCAN_PROPERTY req{};
  tagSCANAPI_IMAGE_INFO lay{};
  unsigned char b = 0;
  EXPECT_EQ(api.Capability(nullptr), -95);
  EXPECT_EQ(api.Status(0, nullptr), -95);
  EXPECT_EQ(api.Layout(nullptr, &lay), -95);
  EXPECT_EQ(api.Layout(&req, nullptr), -95);
  // Each output is null in turn while the other is valid, so a check of just one of them does not
  // pass.
  EXPECT_EQ(api.Button(nullptr, &b), -95);
  EXPECT_EQ(api.Button(&b, nullptr), -95);
  EXPECT_EQ(api.WarmUp(0, nullptr, true), -95);
  EXPECT_EQ(api.LampOff(nullptr, true), -95);
  EXPECT_EQ(api.ExtCap(nullptr), -95);
  EXPECT_EQ(api.NewExtCap(nullptr, SCANAPI_SOURCE_ADF), -95);
  EXPECT_EQ(api.At<SCANAPI_StartScan>(6)(nullptr), -95);
  EXPECT_EQ(api.At<SCANAPI_ModuleControl>(16)(nullptr), -95);
  EXPECT_EQ(api.At<SCANAPI_ReadOneImageLine>(21)(nullptr), -95);
  EXPECT_EQ(api.At<SCANAPI_GetCalibrationInfo>(25)(false, nullptr), -95);
  // The answer is the same -96 that valid outputs get before registration, so the nulls make no
  // difference here.
  EXPECT_EQ(api.At<SCANAPI_GetDeviceSerialNumber>(32)(nullptr, nullptr), -96);
  EXPECT_EQ(api.At<SCANAPI_GetRegistryPath>(26)(nullptr), 0);
}

// Entries' checks before any scan: a request of zeros is refused, there is
// nothing to read or stop, the film origin is not offered.
TEST_F(ClientTest, EntriesCheckTheirArgumentsBeforeAnyScan) {
  Open();
  tagSCANAPI_SCAN_PROPERTY req{};
  tagSCANAPI_STARTSCAN start{};
  start.pScanProperty = &req;
  tagSCANAPI_XY xy{}, xy2{};
  unsigned char buf[4];
  unsigned int lines = 0;
  const _SCANAPI_INPUT_SOURCE flat{SCANAPI_SOURCE_FLATBED, 0}, film{SCANAPI_SOURCE_NEGATIVE, 0};
  // The unit comes in as an int so that 4, which is no accepted unit, can be passed through the
  // cast.
  auto origin = [&](_SCANAPI_INPUT_SOURCE s, int unit) {
    return api.At<SCANAPI_ScannerOrigin>(18)(s, tagSCANAPI_UNIT(unit), &xy, &xy2, ORIGIN_GET);
  };
  // It captures nothing, which lets it convert to a plain function pointer.
  auto event = [](_EVENT_ID, int, void*) { return EVENT_HANDLED; };
  EXPECT_EQ(api.At<SCANAPI_StartScan>(6)(&start), -95);  // no resolution, no area
  EXPECT_EQ(api.At<SCANAPI_Read>(7)(buf, sizeof buf, &lines), -94);  // no scan started
  EXPECT_EQ(api.At<SCANAPI_ReadDuplex>(33)(buf, buf, sizeof buf, &lines), -94);
  EXPECT_EQ(api.At<SCANAPI_StopScan>(8)(), -94);
  // Each of these two calls has one thing wrong, the source here and the unit in the next, so each
  // answer belongs to one check.
  EXPECT_EQ(origin(film, SCANAPI_UNIT_INCH), -96);
  EXPECT_EQ(origin(flat, 4), -95);
  EXPECT_EQ(api.At<SCANAPI_ScannerEventCallback>(30)(nullptr, nullptr, true), -95);
  EXPECT_EQ(api.At<SCANAPI_ScannerEventCallback>(30)(event, nullptr, false), -94);  // nothing to clear
  // The order matters: the clear that got -94 just above gets 0 once this call has set the
  // callback.
  EXPECT_EQ(api.At<SCANAPI_ScannerEventCallback>(30)(event, nullptr, true), 0);
  EXPECT_EQ(api.At<SCANAPI_ScannerEventCallback>(30)(event, nullptr, false), 0);
}

// ---- the layout ----

struct LayoutCase {
  const char* name;
  int type;
  int depth;
  unsigned dpi;
  double left, top, width, height;
  // As the rows use it: 0 is 1/300 inch, 1 inches, 2 centimetres, 3 pixels; 4 is refused. It
  // applies to the offsets as well as the size.
  int unit;
  // A power of two, not a byte count: 2 rounds a line up to a multiple of 4 bytes, so 2550 becomes
  // 2552.
  int alignment;
  int result;
  unsigned pixels, bytes, lines, x, y;
};

// An ordered comparison with NaN is false, so a test for too large or negative values alone would
// let it through.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Bytes follow from pixels, channels and depth: 100 pixels of line art need 13 bytes, and of
// 16-bit colour 100 x 3 x 2 = 600. The large rows each pass the earlier limit and fail the next:
// 1e9 pixels fit 32 bits but their 6e9 bytes do not, and 3e9 bytes fit until they are rounded up
// to a multiple of 2^31, which gives 2^32.
TEST_F(ClientTest, TheLayoutOfARequest) {
  const LayoutCase cases[] = {
      {"page, gray 8", 1, 8, 300, 0, 0, 2550, 3510, 0, 0, 0, 2550, 2550, 3510, 0, 0},
      {"page aligned to 4", 1, 8, 300, 0, 0, 2550, 3510, 0, 2, 0, 2550, 2552, 3510, 0, 0},
      {"line art 100 px", 0, 1, 100, 0, 0, 100, 100, 3, 0, 0, 100, 13, 100, 0, 0},
      {"gray 16", 1, 16, 100, 0, 0, 100, 10, 3, 0, 0, 100, 200, 10, 0, 0},
      {"colour 16", 2, 16, 100, 0, 0, 100, 10, 3, 0, 0, 100, 600, 10, 0, 0},
      {"colour 8", 2, 8, 100, 0, 0, 100, 10, 3, 0, 0, 100, 300, 10, 0, 0},
      {"gray 12 counts as wide", 1, 12, 100, 0, 0, 100, 10, 3, 0, 0, 100, 200, 10, 0, 0},
      {"centimetres", 1, 8, 300, 2.54, 1.27, 2.54, 2.54, 2, 0, 0, 300, 300, 300, 300, 150},
      {"inches, rounded", 1, 8, 150, 0.1, 0.2, 1.001, 2, 1, 0, 0, 150, 150, 300, 15, 30},
      {"1/300 at 600", 1, 8, 600, 30, 60, 300, 150, 0, 0, 0, 600, 600, 300, 60, 120},
      // Halves round up: 301/300 inch at 150 dpi is 150.5 pixels, 3/300 at 50
      // dpi half a line, 1/300 and 3/300 at 150 dpi offsets of 0.5 and 1.5.
      {"a width on a half pixel", 1, 8, 150, 0, 0, 301, 100, 0, 0, 0, 151, 151, 50, 0, 0},
      {"a height on a half line", 1, 8, 50, 0, 0, 300, 3, 0, 0, 0, 50, 50, 1, 0, 0},
      {"offsets on half pixels", 1, 8, 150, 1, 3, 300, 300, 0, 0, 0, 150, 150, 150, 1, 2},
      {"unit 4", 1, 8, 300, 0, 0, 100, 100, 4, 0, -95, 0, 0, 0, 0, 0},
      {"pixel type 3", 3, 8, 300, 0, 0, 100, 100, 3, 0, -95, 0, 0, 0, 0, 0},
      {"depth 0", 1, 0, 300, 0, 0, 100, 100, 3, 0, -95, 0, 0, 0, 0, 0},
      {"depth 2", 1, 2, 300, 0, 0, 100, 100, 3, 0, -95, 0, 0, 0, 0, 0},
      {"depth 7", 2, 7, 300, 0, 0, 100, 100, 3, 0, -95, 0, 0, 0, 0, 0},
      {"depth 17", 1, 17, 300, 0, 0, 100, 100, 3, 0, -95, 0, 0, 0, 0, 0},
      {"NaN width", 1, 8, 300, 0, 0, kNaN, 100, 3, 0, -95, 0, 0, 0, 0, 0},
      {"infinite height", 1, 8, 300, 0, 0, 100, kInf, 1, 0, -95, 0, 0, 0, 0, 0},
      {"negative left", 1, 8, 300, -10, 0, 100, 100, 3, 0, -95, 0, 0, 0, 0, 0},
      {"pixels beyond 32 bits", 1, 8, 300, 0, 0, 1e10, 100, 3, 0, -95, 0, 0, 0, 0, 0},
      {"bytes beyond 32 bits", 2, 16, 300, 0, 0, 1e9, 100, 3, 0, -95, 0, 0, 0, 0, 0},
      {"aligned beyond 32 bits", 1, 8, 300, 0, 0, 3e9, 100, 3, 31, -95, 0, 0, 0, 0, 0},
      {"alignment 32", 1, 8, 300, 0, 0, 100, 100, 3, 32, -95, 0, 0, 0, 0, 0},
      // A line's bytes must fit the driver's int: 2^31 does not.
      {"alignment 31", 1, 8, 300, 0, 0, 1, 1, 3, 31, -95, 0, 0, 0, 0, 0},
      {"alignment 30", 1, 8, 300, 0, 0, 1, 1, 3, 30, 0, 1, 1u << 30, 1, 0, 0},
  };
  for (const LayoutCase& k : cases) {
    SCOPED_TRACE(k.name);
    tagSCANAPI_SCAN_PROPERTY req{};
    req.PixelType = tagSCANAPI_MODE(k.type);
    req.BitDepth = static_cast<unsigned short>(k.depth);
    req.XResolution = req.YResolution = k.dpi;
    req.Left = k.left;
    req.Top = k.top;
    req.Width = k.width;
    req.Height = k.height;
    req.Unit = tagSCANAPI_UNIT(k.unit);
    req.Alignment = static_cast<unsigned char>(k.alignment);
    // Set beforehand so that both outcomes show: a layout that succeeds clears it, a refused
    // request keeps it.
    req.FullArea = 1;
    tagSCANAPI_IMAGE_INFO lay;
    // A fill that the refused rows compare byte by byte, so even a partly written record is
    // caught.
    std::memset(&lay, 0xEE, sizeof lay);
    EXPECT_EQ(api.Layout(&req, &lay), k.result);
    if (k.result != 0) {
      // Nothing written, the request as it was.
      for (size_t i = 0; i < sizeof lay; ++i) EXPECT_EQ(reinterpret_cast<unsigned char*>(&lay)[i], 0xEE);
      EXPECT_EQ(+(req.FullArea), 1);
      // The zeros in a refused row's last five columns are fillers and are not compared.
      continue;
    }
    EXPECT_EQ(+(req.FullArea), 0);
    EXPECT_EQ(+(lay.PixelsPerLine), k.pixels);
    // This is the length after alignment, the one a client multiplies by the lines to size its
    // buffer.
    EXPECT_EQ(+(lay.BytesPerLine), k.bytes);
    EXPECT_EQ(+(lay.Lines), k.lines);
    // Offsets are in pixels at the requested resolution: a left of 30/300 inch at 600 dpi is 60.
    EXPECT_EQ(+(lay.XOffset), k.x);
    EXPECT_EQ(+(lay.YOffset), k.y);
  }
}

}  // namespace
