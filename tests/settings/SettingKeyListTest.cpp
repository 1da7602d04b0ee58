// The named settings against their list: every key with its count of values,
// in the list's order, the value array laid out by those counts, and an
// accessor for every key but the nineteen that nothing reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "support/SettingsFixture.h"

namespace {

using namespace settings_test;

// One row of the expected list, kept by hand apart from the store's own table, so that a key
// moved, renamed or resized there shows up as a mismatch. A row's place in kKeys is the key's
// index, and the tests below compare by that index.
struct Listed {
  const char* name;
  // How many values the key holds. Its share of the value array is twice this, as each value has a
  // scale slot as well.
  int count;
};

// clang-format off
const Listed kKeys[] = {
    // 0-9
    {"HwDpi", 1}, {"MotorDpi", 2}, {"LineSpace", 1}, {"StaggeredLine", 1}, {"UnitDpi", 1}, {"AreaFindOrigin", 7},
    {"AreaOrigin", 3}, {"AreaPage", 5}, {"AreaShading", 5}, {"SensorSpeed", 1},
    // 10-19
    {"SystemClock", 1}, {"Buttons", 2}, {"ButtonID", 8}, {"PixelBGR", 1}, {"OpticalBlack", 2}, {"LineDark", 3},
    {"LineGain", 3}, {"PixelGain", 3}, {"PixelGainFilter", 6}, {"PixelDark", 3},
    // 20-29
    {"PixelDarkFilter", 6}, {"PostTG", 9}, {"PostGain", 9}, {"LeadTime", 1}, {"TransferRate", 5},
    {"SoftwareAverage", 1}, {"Disable16BitGamma", 1}, {"AfeRegRotate", 1}, {"PageSize", 6}, {"SkipCheckSIS", 1},
    // 30-39
    {"LineAdd", 1}, {"FilmOnly", 1}, {"LineBound", 1}, {"LineSel", 2}, {"HorizontalMirror", 1}, {"BcdDevice", 1},
    {"ADInputRange", 2}, {"RegStop", 2}, {"StaticLines", 1}, {"EppMode", 4},
    // 40-49
    {"LimitScan", 1}, {"ScanBulk", 2}, {"SkipAutoAfe", 3}, {"LedID", 8}, {"MultiTG", 1}, {"PostDark", 3},
    {"PostLampPwm", 1}, {"StopTime", 1}, {"EvenOdd", 1}, {"RefDac", 2},
    // 50-59
    {"WholeLineShading", 1}, {"HomeSwitch", 3}, {"AdfOrigin", 2}, {"AdfStepSel", 1}, {"AdfSensorMask", 1},
    {"ScanBufLines", 1}, {"ForceAdf", 1}, {"DocSensorMask", 3}, {"EjectPaper", 1}, {"IRMask", 3},
    // 60-69
    {"DisableUserData", 1}, {"ShadingFile", 4}, {"CisTAShadingArea", 4}, {"CisTALampMask", 3},
    {"NoticeCalibrateSheet", 2}, {"CisTAReadyMask", 3}, {"PostExp", 3}, {"AdfHorizontalMirror", 1}, {"TrueGray", 1},
    {"AdfAreaFindOrigin", 8},
    // 70-79
    {"LampWarm", 2}, {"AdfMaxPaperLength", 1}, {"AdfFeeder", 2}, {"AdfCaps", 13}, {"SheetfedCaps", 9},
    {"EjectPaperDelayTime", 1}, {"PaperForwardControl", 3}, {"ButtonIDMask", 8}, {"SevenSegmentID", 7},
    {"DummyPixel", 1},
    // 80-89
    {"BackGround", 1}, {"HomeCarriageStep", 2}, {"BackADFWindow", 1}, {"CheckScanBox", 1}, {"NoADFWindow", 1},
    {"BoxLimitScan", 1}, {"BoxScanBulk", 2}, {"DiscardLine", 1}, {"AfeClockSwitch", 3}, {"LedGreenID", 2},
    // 90-99
    {"LedRedID", 2}, {"CoverSel", 2}, {"ColorToDuplexGray", 2}, {"SheetfedMode", 10}, {"ScanPos", 8}, {"EMITest", 1},
    {"ApplyEnLed", 1}, {"CisPowerSwitch", 3}, {"HT8236", 1}, {"AdfCalibrateAlone", 1},
    // 100-109
    {"AdfSideSwitch", 3}, {"CISPowerFBSel", 2}, {"CISPowerAdfFrontSel", 2}, {"CISPowerAdfRearSel", 2},
    {"SDramRefreshTime", 1}, {"MotorReg", 4}, {"ButtonContinue", 1}, {"LedOkID", 2}, {"LedNgID", 2}, {"LedReadyID", 2},
    // 110-119
    {"AddDark", 1}, {"Slave", 1}, {"ShadingFileFromFB", 2}, {"NewMotorRatio", 1}, {"FlashRAM", 1}, {"FlashSize", 1},
    {"AdfManualSetParam", 1}, {"AdfPrefed", 1}, {"AdfPstfed", 1}, {"AdfCisGap", 1},
    // 120-129
    {"AdfShadingPosStep", 1}, {"AdfDuplex", 1}, {"AdfPrefetch", 1}, {"AdfFeedl", 1}, {"AdfDuplexOutputStyle", 1},
    {"AdfDuplexOutputCap", 1}, {"AdfMultiPage", 1}, {"AdfScanFastMove", 1}, {"AdfOverScan", 1}, {"AdfNoPreview", 1},
    // 130-139
    {"SystemPowerReg", 3}, {"MotorPowerFBSel", 2}, {"MotorPowerAdfSel", 2}, {"MotorPowerSheetfedSel", 2},
    {"HWInputFrontFirst", 1}, {"AdfDoMirrorImage", 2}, {"RftCounterScan", 1}, {"RftProposeScan", 1},
    {"ShtCounterScan", 1}, {"ShtProposeScan", 1},
    // 140-149
    {"AdfCounterPad", 1}, {"AdfProposePad", 1}, {"AdfCounterRoller", 1}, {"AdfProposeRoller", 1}, {"ButtonIORead", 2},
    {"SheetfedNoPreview", 1}, {"SheetfedDuplex", 1}, {"SheetfedDuplexOutputStyle", 1}, {"SheetfedDuplexOutputCap", 1},
    {"SheetfedMultiPage", 1},
    // 150-159
    {"SheetfedPaperSensor", 2}, {"SheetfedLoadPaperStep", 1}, {"SheetfedLoadPaperDelayTime", 1}, {"ApplyAdfScan", 1},
    {"LampType", 1}, {"EnablePattern", 1}, {"AdfPadReload", 2}, {"MotorBusPowerReg", 3}, {"DeviceReadyReg", 2},
    {"DeviceBusyReg", 2},
    // 160-169
    {"SaveShadingToFlash", 1}, {"XRay", 1}, {"DisableHWAverage", 1}, {"Sheetfedorigin", 1}, {"StandbyReg", 4},
    {"AdfManualPrefed", 1}, {"SheetfedSetPaperSize", 1}, {"SheetfedManualSetPaperSize", 6}, {"LockPosition", 3},
    {"DetectLongPressButton", 12},
    // 170-174
    {"MoveDetectSensor", 2}, {"MultiExposure", 1}, {"MultiSampling", 1}, {"DisableDirectScan", 1},
    {"ShadingPositionTestLine", 1},
};
// clang-format on

const std::set<std::string> kUnread = {
    "SkipCheckSIS",
    "AdfSensorMask",
    "DocSensorMask",
    "CheckScanBox",
    "NoADFWindow",
    "AddDark",
    "AdfPrefed",
    "AdfPstfed",
    "AdfOverScan",
    "AdfNoPreview",
    "HWInputFrontFirst",
    "Sheetfedorigin",
    "StandbyReg",
    "AdfManualPrefed",
    "SheetfedSetPaperSize",
    "SheetfedManualSetPaperSize",
    "DetectLongPressButton",
    "MoveDetectSensor",
    "DisableDirectScan",
};

// Takes the string by value, so the caller's name stays as it was. The characters pass through
// unsigned char because toupper and tolower are undefined for negative values other than EOF.
std::string Cased(std::string s, int (*f)(int)) {
  std::transform(s.begin(), s.end(), s.begin(), [f](unsigned char c) { return char(f(c)); });
  return s;
}

TEST(SettingKeyList, TheTableHoldsTheListedKeysAndCountsInOrder) {
  // An assertion that ends the test, since the loop below indexes both tables by k and would run
  // past the end of a shorter m_prop.
  ASSERT_EQ(int(CRegistry::kPropCount), int(std::size(kKeys)));
  // The fixed number catches a key dropped from both the list and the table at once, which the
  // comparison above would let through.
  EXPECT_EQ(std::size(kKeys), 175u);
  for (size_t k = 0; k < std::size(kKeys); ++k) {
    SCOPED_TRACE(testing::Message() << "row " << k);
    EXPECT_STREQ(CRegistry::m_prop[k].key, kKeys[k].name);
    EXPECT_EQ(CRegistry::m_prop[k].count, kKeys[k].count);
  }
}

// Rebuilds the layout as a running sum: each key starts where the previous one's values and scales
// end. HwDpi with 1 value starts at 0, MotorDpi with 2 at 2, LineSpace at 2 + 2 * 2 = 6.
TEST(SettingKeyList, OffsetsAndTheArraySizeFollowTheCounts) {
  Store s;
  int offset = 0;
  for (size_t k = 0; k < std::size(kKeys); ++k) {
    EXPECT_EQ(CRegistry::m_prop[k].offset, offset) << kKeys[k].name;
    offset += 2 * kKeys[k].count;
  }
  // After the last key the sum is the size of the whole array: 400 values and as many scales.
  EXPECT_EQ(offset, 800);
  EXPECT_EQ(CRegistry::m_PropSize, offset);
  EXPECT_EQ(s.m_values.size(), size_t(offset));
}

// The lookup must return the row's own index, not merely some match. Two rows whose names differed
// only in case would therefore fail here, as one upper-case spelling cannot yield both indices.
TEST(SettingKeyList, EachKeyIsFoundInAnyCase) {
  for (size_t k = 0; k < std::size(kKeys); ++k) {
    const std::string name = kKeys[k].name;
    EXPECT_EQ(CRegistry::FindProp(name.c_str()), int(k)) << name;
    EXPECT_EQ(CRegistry::FindProp(Cased(name, ::toupper).c_str()), int(k)) << name;
    EXPECT_EQ(CRegistry::FindProp(Cased(name, ::tolower).c_str()), int(k)) << name;
  }
}

// Whether the settings store has an operation of that name taking nothing.
#define DRAVEX_SETTING(name, count, accessor) \
  {#name, []<class T>(T*) {                   \
     return requires(T & x) {                 \
       x.name();                              \
     };                                       \
   }((CRegistry*)nullptr)},
// One pair per row of SettingKeys.def: the key's name and whether x.name() compiles on CRegistry.
// The lambda is a template so that a missing operation makes the requires expression false instead
// of stopping the build, and the null pointer only carries the type. The rows must follow the
// order of kKeys, as the next test pairs them by index.
const std::vector<std::pair<std::string, bool>> kAccessors = {
#include "SettingKeys.def"
};
#undef DRAVEX_SETTING

TEST(SettingKeyList, EveryKeyButTheUnreadOnesHasAnAccessor) {
  // A set drops repeated names, so the size shows that the nineteen entries are distinct.
  EXPECT_EQ(kUnread.size(), 19u);
  ASSERT_EQ(kAccessors.size(), std::size(kKeys));
  for (size_t k = 0; k < std::size(kKeys); ++k) {
    EXPECT_EQ(kAccessors[k].first, kKeys[k].name);
    // Checks both directions: a key that is read must have its accessor, and one in kUnread must
    // have none. Giving such a key an accessor means taking it out of kUnread and lowering the
    // count above.
    EXPECT_EQ(kAccessors[k].second, !kUnread.count(kKeys[k].name)) << kKeys[k].name;
  }
}

// One level that sets every key to one more number than it has values: each
// key's values land in its own slots, as many as the list gives it, and the
// scale slots stay 0.
TEST(SettingKeyList, ALevelFillsEachKeysSlotsByItsCount) {
  std::string body;
  for (size_t k = 0; k < std::size(kKeys); ++k) {
    std::string text;
    // The bound is inclusive, which makes the one number too many. Values are 1000 * k + i + 1, so
    // MotorDpi (k = 1) gets "1001,1002,1003" and 1003 must be dropped. No count reaches 1000, so
    // no number occurs under two keys, and none is 0.
    for (int i = 0; i <= kKeys[k].count; ++i) text += (i ? "," : "") + std::to_string(1000 * int(k) + i + 1);
    // Upper-case names make the reading of the file, too, depend on the lookup ignoring case.
    body += Key(Cased(kKeys[k].name, ::toupper)) + Str(text);
  }
  TempResources res;
  res.Write(ModelPlist(body));
  Store s;
  ASSERT_TRUE(s.Open());
  EXPECT_TRUE(s.ReadSettings(-1, -1, -1, -1));
  // The whole array as it should be, key by key: the values, then as many zeros for the scales. It
  // begins 1, 0, 1001, 1002, 0, 0.
  std::vector<int> expected;
  for (size_t k = 0; k < std::size(kKeys); ++k) {
    for (int i = 0; i < kKeys[k].count; ++i) expected.push_back(1000 * int(k) + i + 1);
    expected.insert(expected.end(), size_t(kKeys[k].count), 0);
  }
  // Comparing everything at once also catches a surplus number that spilled into a scale slot or
  // the next key.
  EXPECT_EQ(s.m_values, expected);
  // The accessors must reach the same slots: the first key, the second value of a key with
  // several, and the last key, k = 174.
  EXPECT_EQ(s.HwDpi(), 1);
  EXPECT_EQ(s.MotorDpi()[1], 1002);
  EXPECT_EQ(s.ShadingPositionTestLine(), 174001);
}

}  // namespace
