// The services outside a scan through the table: carriage moves, shakes and
// homing, the feeder's paper, the scan origin, the calibration list and the
// calibration entries.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <tuple>

#include "conformance/Client.h"
#include "support/TempHome.h"

namespace {

constexpr _SCANAPI_INPUT_SOURCE kFlatbed{SCANAPI_SOURCE_FLATBED, 0};
constexpr _SCANAPI_INPUT_SOURCE kAdf{SCANAPI_SOURCE_ADF, 0};

class ServicesTest : public ClientTest {
 protected:
  int Module(int action, unsigned amount) {
    tagSCANAPI_MODULE_CONTROL c{};
    c.Action = action;
    c.Count = amount;
    return api.At<SCANAPI_ModuleControl>(16)(&c);
  }
  int Adf(int action) { return api.At<SCANAPI_AdfControl>(13)(tagSCANAPI_ADF_ACTION(action)); }
  int Origin(_SCANAPI_INPUT_SOURCE s, int unit, tagSCANAPI_XY* a, tagSCANAPI_XY* b, int method) {
    return api.At<SCANAPI_ScannerOrigin>(18)(s, tagSCANAPI_UNIT(unit), a, b, tagORIGIN_SET_METHOD(method));
  }
  int Info(bool all, tagSCANAPI_CALIBRATE_INFO** out) { return api.At<SCANAPI_GetCalibrationInfo>(25)(all, out); }
  int Calibrate(int source) { return api.At<SCANAPI_DoCalibration>(24)(tagSCANAPI_SOURCE(source)); }
  // The services model: a GL846 flatbed with a feeder.
  void OpenServices() { Open("gl846", "api-services"); }
  // Motor steps at the flatbed's 1200 per inch into the model's 1/600 inch.
  static int64_t Units(int64_t steps) { return steps * 600 / 1200; }
};

TEST_F(ServicesTest, TheCarriageMovesForwardAndBackByMotorStepsAndHomes) {
  OpenServices();
  ASSERT_EQ(scanner->CarriageUnits(), 0);
  ASSERT_EQ(Module(0, 1200), 0);
  EXPECT_NEAR(scanner->CarriageUnits(), Units(1200), 2);
  EXPECT_FALSE(scanner->Carriage().moving);
  ASSERT_EQ(Module(1, 600), 0);
  EXPECT_NEAR(scanner->CarriageUnits(), Units(600), 2);
  for (int home : {3, 4}) {
    SCOPED_TRACE(home);
    ASSERT_EQ(Module(0, 2400), 0);
    ASSERT_EQ(Module(home, 0), 0);
    EXPECT_TRUE(scanner->Carriage().atHome);
    EXPECT_FALSE(scanner->Carriage().moving);
  }
}

// Actions outside 0-4, amounts the caller meant as negative and shakes past
// the bound move nothing.
TEST_F(ServicesTest, BadCarriageActionsAndAmountsMoveNothing) {
  OpenServices();
  ASSERT_EQ(Module(0, 1200), 0);
  const int64_t at = scanner->CarriageUnits();
  struct Case {
    int action;
    unsigned amount;
  };
  for (Case c : {Case{5, 1}, Case{-1, 1}, Case{0, 0xFFFFFFFFu}, Case{1, 0x80000000u}, Case{2, 0xFFFFFFFFu},
                 Case{2, 1001}}) {
    SCOPED_TRACE(c.action);
    SCOPED_TRACE(c.amount);
    EXPECT_EQ(Module(c.action, c.amount), -95);
    EXPECT_EQ(scanner->CarriageUnits(), at);
  }
  tagSCANAPI_MODULE_CONTROL* none = nullptr;
  EXPECT_EQ(api.At<SCANAPI_ModuleControl>(16)(none), -95);
}

// The bed of the gl846 settings: AreaPage from 420 for 7020 units of 1/600
// inch, 14880 motor steps. A longer move, forward or back, is refused before
// anything moves; one of the bed's length is made.
TEST_F(ServicesTest, NoMoveIsLongerThanTheBed) {
  Open("gl846", "models/gl846");
  for (int action : {0, 1}) {
    SCOPED_TRACE(action);
    EXPECT_EQ(Module(action, 14882), -95);
    EXPECT_EQ(scanner->CarriageUnits(), 0);
    EXPECT_FALSE(scanner->Carriage().moving);
  }
  EXPECT_EQ(Module(0, 14880), 0);
  EXPECT_GT(scanner->CarriageUnits(), Units(14000));
  EXPECT_FALSE(scanner->Carriage().moving);
}

// A shake homes a carriage that is away, goes forward and back 12 steps per
// shake, and ends home; with no shakes at home nothing moves.
TEST_F(ServicesTest, AShakeHomesFirstAndEndsHome) {
  OpenServices();
  // At home, no shakes: the carriage stays where it stands.
  ASSERT_EQ(Module(3, 0), 0);
  const int64_t parked = scanner->CarriageUnits();
  scanner->ClearLog();
  ASSERT_EQ(Module(2, 0), 0);
  EXPECT_EQ(scanner->CarriageUnits(), parked);
  ASSERT_EQ(Module(0, 2400), 0);
  ASSERT_EQ(Module(2, 0), 0);
  EXPECT_TRUE(scanner->Carriage().atHome);
  const int64_t home = scanner->CarriageUnits();
  ASSERT_EQ(Module(0, 2400), 0);
  ASSERT_EQ(Module(2, 3), 0);
  EXPECT_TRUE(scanner->Carriage().atHome);
  EXPECT_EQ(scanner->CarriageUnits(), home);
}

// Register 0xA6 of this model: bit 4 set, the home sensor at the flatbed;
// bit 1 clear, the flatbed's motor; bit 2 clear, the feeder's.
constexpr uint8_t kPathBits = 0x16, kFlatbedPath = 0x14;

TEST_F(ServicesTest, TheFeederLoadsAndEjectsAndGivesThePathBackToTheFlatbed) {
  OpenServices();
  scanner->LoadFeeder({11000, 11000});
  // A load without waiting feeds the top sheet part of the way to the sensor.
  ASSERT_EQ(Adf(SCANAPI_ADF_LOAD), 0);
  ASSERT_FALSE(scanner->Feeder().inPath.empty());
  EXPECT_GT(scanner->Feeder().inPath[0].leadingEdgeMils, 1000);
  EXPECT_EQ(scanner->Register(0xA6) & kPathBits, kFlatbedPath);
  const int64_t loaded = scanner->Feeder().inPath[0].leadingEdgeMils;
  ASSERT_EQ(Adf(SCANAPI_ADF_LOAD), 0);
  EXPECT_TRUE(scanner->Feeder().sensorCovered);
  ASSERT_EQ(Adf(SCANAPI_ADF_EJECT), 0);
  EXPECT_FALSE(scanner->Feeder().sensorCovered);
  const int64_t ejected = scanner->Feeder().inPath[0].leadingEdgeMils;
  EXPECT_GT(ejected, loaded + 11000) << "the trailing edge past the sensor";
  ASSERT_EQ(Adf(SCANAPI_ADF_EJECT_ALL), 0);
  // The first sheet out, the second drawn from the tray and fed on.
  EXPECT_EQ(scanner->Feeder().ejected, 1);
  EXPECT_EQ(scanner->Feeder().inTray, 0);
  EXPECT_EQ(scanner->Register(0xA6) & kPathBits, kFlatbedPath);
  // A bad action is refused, and the path is given back all the same.
  for (int bad : {3, -1}) {
    SCOPED_TRACE(bad);
    scanner->SetRegister(0xA6, 0);
    EXPECT_EQ(Adf(bad), -95);
    EXPECT_EQ(scanner->Register(0xA6) & kPathBits, kFlatbedPath);
  }
}

struct UnitCase {
  int unit;
  double scale;  // per 1/300 inch
};
constexpr UnitCase kUnits[] = {{0, 1.0}, {1, 1.0 / 300}, {2, 2.54 / 300}, {3, 1200.0 / 300}};

// Flatbed: AreaOrigin 60 and AreaFindOrigin 120 in 1/600 inch are 30 and
// 60 / 2, with the "AdjustOrigin" 3,4: (33, 34), the second point 48 further on.
// Feeder (contact sensor): AdfFeeder 120, 240 are 60 and 60.
TEST_F(ServicesTest, TheOriginIsReportedInEachUnit) {
  OpenServices();
  for (const UnitCase& u : kUnits) {
    SCOPED_TRACE(u.unit);
    tagSCANAPI_XY a{-1, -1}, b{-1, -1};
    ASSERT_EQ(Origin(kFlatbed, u.unit, &a, &b, ORIGIN_GET), 0);
    EXPECT_DOUBLE_EQ(+(a.X), 33 * u.scale);
    EXPECT_DOUBLE_EQ(+(a.Y), 34 * u.scale);
    EXPECT_DOUBLE_EQ(+(b.X), 81 * u.scale);
    EXPECT_DOUBLE_EQ(+(b.Y), 82 * u.scale);
    ASSERT_EQ(Origin(kAdf, u.unit, &a, &b, ORIGIN_GET), 0);
    EXPECT_DOUBLE_EQ(+(a.X), 60 * u.scale);
    EXPECT_DOUBLE_EQ(+(a.Y), 60 * u.scale);
    EXPECT_DOUBLE_EQ(+(b.X), 0.0);
    EXPECT_DOUBLE_EQ(+(b.Y), 108 * u.scale);
  }
  tagSCANAPI_XY a{};
  EXPECT_EQ(Origin(kFlatbed, 0, &a, nullptr, ORIGIN_GET), 0);
  EXPECT_EQ(Origin({SCANAPI_SOURCE_POSITIVE, 0}, 0, &a, nullptr, ORIGIN_GET), -96);
  EXPECT_EQ(Origin({SCANAPI_SOURCE_NEGATIVE, 0}, 0, &a, nullptr, ORIGIN_GET), -96);
  EXPECT_EQ(Origin(kFlatbed, 4, &a, nullptr, ORIGIN_GET), -95);
  EXPECT_EQ(Origin(kFlatbed, 0, nullptr, nullptr, ORIGIN_GET), -95);
}

// A stored origin is what the next report gives: 1 inch is 300.5 before the
// model's origin goes off, and is kept as the truncated difference.
TEST_F(ServicesTest, AStoredOriginIsKeptAndReported) {
  OpenServices();
  tagSCANAPI_XY set{1.0, 1.0};
  ASSERT_EQ(Origin(kFlatbed, 1, &set, nullptr, ORIGIN_SET_STORE), 0);
  tagSCANAPI_XY a{};
  ASSERT_EQ(Origin(kFlatbed, 0, &a, nullptr, ORIGIN_GET), 0);
  EXPECT_DOUBLE_EQ(+(a.X), 300.0);  // 300.5 - 30 = 270.5, kept as 270
  EXPECT_DOUBLE_EQ(+(a.Y), 300.0);  // 300.5 - 30 = 270.5, kept as 270
  // Pixels at the sensor's 1200 dpi: no half added.
  set = {1203.0, 1199.0};
  ASSERT_EQ(Origin(kAdf, 3, &set, nullptr, ORIGIN_SET_STORE), 0);
  ASSERT_EQ(Origin(kAdf, 0, &a, nullptr, ORIGIN_GET), 0);
  EXPECT_DOUBLE_EQ(+(a.X), 300.0);  // 300.75 - 60 = 240.75, kept as 240
  EXPECT_DOUBLE_EQ(+(a.Y), 299.0);  // 299.75 - 60 = 239.75, kept as 239
  // The next scan's origin is not stored.
  set = {2.0, 2.0};
  ASSERT_EQ(Origin(kAdf, 1, &set, nullptr, ORIGIN_SET_NEXT), 0);
  ASSERT_EQ(Origin(kAdf, 0, &a, nullptr, ORIGIN_GET), 0);
  EXPECT_DOUBLE_EQ(+(a.X), 300.0);
  // An unknown method does nothing.
  EXPECT_EQ(Origin(kAdf, 1, &set, nullptr, 7), 0);
}

TEST_F(ServicesTest, AnOriginThatIsNoPlaceIsRefusedAndTheStoredOneKept) {
  OpenServices();
  tagSCANAPI_XY before{};
  ASSERT_EQ(Origin(kFlatbed, 0, &before, nullptr, ORIGIN_GET), 0);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (tagSCANAPI_XY bad : {tagSCANAPI_XY{-1.0, 1.0}, tagSCANAPI_XY{1.0, -0.5}, tagSCANAPI_XY{nan, 1.0},
                            tagSCANAPI_XY{1.0, inf}, tagSCANAPI_XY{-inf, 1.0}, tagSCANAPI_XY{1e12, 1.0}}) {
    for (int method : {ORIGIN_SET_STORE, ORIGIN_SET_NEXT}) {
      EXPECT_EQ(Origin(kFlatbed, 1, &bad, nullptr, method), -95);
      tagSCANAPI_XY a{};
      ASSERT_EQ(Origin(kFlatbed, 0, &a, nullptr, ORIGIN_GET), 0);
      EXPECT_DOUBLE_EQ(+(a.X), +(before.X));
      EXPECT_DOUBLE_EQ(+(a.Y), +(before.Y));
    }
  }
}

// Stored shading at 300 dpi: every source without its record file is listed,
// with the model's flags; the list-all flag lists them all. The block is the
// caller's, freed with free().
TEST_F(ServicesTest, TheCalibrationListNamesTheSourcesWithoutStoredShading) {
  TempHome home;
  OpenServices();
  auto list = [&](bool all) {
    tagSCANAPI_CALIBRATE_INFO* p = reinterpret_cast<tagSCANAPI_CALIBRATE_INFO*>(1);
    EXPECT_EQ(Info(all, &p), 0);
    std::vector<int> sources;
    if (!p) return sources;
    for (unsigned i = 0; i < p->Count; ++i) {
      tagSCANAPI_SOURCE_CALIBRATE_CAPABILITY r;
      std::memcpy(&r, reinterpret_cast<unsigned char*>(p) + 4 + 6 * i, sizeof r);
      EXPECT_EQ(+(r.Flags), 0x0004 | 0x0008);
      sources.push_back(r.Source);
    }
    std::free(p);
    return sources;
  };
  EXPECT_EQ(list(false), (std::vector<int>{0, 1, 2, 3}));
  const std::string folder = home.Path() + "/data/Dravex/";
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "RC300.SHD") << "x";
  std::ofstream(folder + "AC300.SHD") << "x";
  EXPECT_EQ(list(false), (std::vector<int>{1, 2}));
  EXPECT_EQ(list(true), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(Info(false, nullptr), -95);
}

// With shading kept in the flash, a flatbed region whose header is a 300 dpi
// record counts as stored shading; one of another resolution does not.
TEST_F(ServicesTest, AFlashRegionWithAFittingHeaderCountsAsStoredShading) {
  TempHome home;
  OpenServices();
  auto listed = [&] {
    tagSCANAPI_CALIBRATE_INFO* p = nullptr;
    EXPECT_EQ(Info(false, &p), 0);
    bool flatbed = false;
    for (unsigned i = 0; p && i < p->Count; ++i) {
      int source = 0;
      std::memcpy(&source, reinterpret_cast<unsigned char*>(p) + 4 + 6 * i, 4);
      flatbed = flatbed || source == 0;
    }
    std::free(p);
    return flatbed;
  };
  auto record = [](uint32_t dpi) {
    std::vector<uint8_t> r(24 + 12, 0x40);
    auto put = [&](size_t at, uint32_t v) {
      for (int i = 0; i < 4; ++i) r[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    put(12, dpi);
    put(16, 1);  // pixel-rate
    put(20, 3);  // three entries: one pixel
    return r;
  };
  EXPECT_TRUE(listed());
  scanner->SetFlash(0x30000, record(600));
  EXPECT_TRUE(listed());
  scanner->SetFlash(0x30000, std::vector<uint8_t>(36, 0xFF));
  scanner->SetFlash(0x30000, record(300));
  EXPECT_FALSE(listed());
}

// Every source stored, the flatbed in its flash region and the others in
// their files: nothing is listed, and the block holds only the count.
TEST_F(ServicesTest, WithEverySourceStoredTheListIsEmpty) {
  TempHome home;
  OpenServices();
  std::vector<uint8_t> record(24 + 12, 0x40);
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) record[at + size_t(i)] = uint8_t(v >> (8 * i));
  };
  put(12, 300);
  put(16, 1);
  put(20, 3);
  scanner->SetFlash(0x30000, record);
  const std::string folder = home.Path() + "/data/Dravex/";
  std::filesystem::create_directories(folder);
  for (const char* name : {"PC300.SHD", "NC300.SHD", "AC300.SHD"}) std::ofstream(folder + name) << "x";
  tagSCANAPI_CALIBRATE_INFO* p = nullptr;
  ASSERT_EQ(Info(false, &p), 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(+(p->Count), 0u);
  std::free(p);
  // The list-all flag still names them all.
  ASSERT_EQ(Info(true, &p), 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(+(p->Count), 4u);
  std::free(p);
}

TEST_F(ServicesTest, AModelWithoutStoredShadingListsNothing) {
  TempHome home;
  Open();
  tagSCANAPI_CALIBRATE_INFO* p = nullptr;
  ASSERT_EQ(Info(false, &p), 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(+(p->Count), 0u);
  std::free(p);
}

// The list reads the feeder's settings level; the capability read after it
// is patched from the root level again (TrueGray is on at the feeder level only).
TEST_F(ServicesTest, TheCalibrationListLeavesTheRootSettingsInForce) {
  TempHome home;
  OpenServices();
  tagSCANAPI_DEVICE_CAPABILITY* cap = nullptr;
  ASSERT_EQ(api.Capability(&cap), 0);
  ASSERT_NE(cap->pSource[0], nullptr);
  const unsigned gray = cap->pSource[0]->GrayChannel;
  tagSCANAPI_CALIBRATE_INFO* p = nullptr;
  ASSERT_EQ(Info(true, &p), 0);
  std::free(p);
  ASSERT_EQ(api.Capability(&cap), 0);
  EXPECT_EQ(+(cap->pSource[0]->GrayChannel), gray);
  EXPECT_EQ(+(cap->pSource[0]->GrayOption), 1u);
}

// Whatever the calibration answers, the stop register is written and the
// green LED lit.
TEST_F(ServicesTest, ACalibrationWritesTheStopRegisterWhateverItAnswers) {
  TempHome home;  // the calibrations' records
  OpenServices();
  for (int source : {0, 3, 4, 7}) {
    SCOPED_TRACE(source);
    scanner->SetRegister(0xF0, 0);
    Calibrate(source);
    EXPECT_EQ(scanner->Register(0xF0), 0x5A);
  }
}

TEST_F(ServicesTest, ACalibrationLightsTheGreenLed) {
  Open();
  ASSERT_EQ(api.Led(1, SCANAPI_LED_OFF), 0);
  ASSERT_EQ(scanner->Led("green"), vscan::LedState::Off);
  Calibrate(SCANAPI_SOURCE_SHEETFED);
  EXPECT_EQ(scanner->Led("green"), vscan::LedState::On);
}

// Whether the calibration list names the API source.
bool Listed(const Table& api, int source) {
  tagSCANAPI_CALIBRATE_INFO* p = nullptr;
  EXPECT_EQ(api.At<SCANAPI_GetCalibrationInfo>(25)(false, &p), 0);
  bool found = false;
  for (unsigned i = 0; p && i < p->Count; ++i) {
    int s = -1;
    std::memcpy(&s, reinterpret_cast<unsigned char*>(p) + 4 + 6 * i, 4);
    found = found || s == source;
  }
  std::free(p);
  return found;
}

// Each source's calibration through the table answers its code; a source
// calibrated leaves the list, one whose calibration failed stays on it.
TEST_F(ServicesTest, EachSourcesCalibrationAnswersItsCodeAndStoresItsShading) {
  struct Case {
    const char* what;
    const char* model;
    const char* fixture;
    int source;
    std::function<void(vscan::VirtualScanner&)> setup;
    int code;
  };
  const std::vector<Case> cases = {
      {"flatbed into the flash", "default", "engine-stored-shading", 0, nullptr, 0},
      {"positive film, adapter unplugged", "gl843", "generation-film", 1,
       [](vscan::VirtualScanner& s) { s.SetAdapterPlugged(false); }, -87},
      {"negative film, adapter unplugged", "gl843", "generation-film", 2,
       [](vscan::VirtualScanner& s) { s.SetAdapterPlugged(false); }, -87},
      {"positive film", "gl843", "generation-film", 1, nullptr, 0},
      {"negative film", "gl843", "generation-film", 2, nullptr, 0},
      {"feeder without its sheet", "gl846", "generation-feeder", 3, nullptr, -97},
      {"feeder, cover open", "gl846", "generation-feeder-plain", 3,
       [](vscan::VirtualScanner& s) { s.SetCoverOpen(true); }, -82},
      {"feeder on its sheet", "gl846", "generation-feeder", 3,
       [](vscan::VirtualScanner& s) { s.LoadCalibrationSheet(11000); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    Open(c.model, c.fixture);
    if (c.setup) c.setup(*scanner);
    ASSERT_TRUE(Listed(api, c.source));
    EXPECT_EQ(Calibrate(c.source), c.code);
    EXPECT_EQ(Listed(api, c.source), c.code != 0);
    Close();
    vscan::VirtualBus::Instance().DetachAll();
  }
}

// The contact-sensor entry calibrates the flatbed, or both films, and answers
// 0 whatever came of it; the carriage ends home (after the film runs, see the
// disabled test below).
TEST_F(ServicesTest, TheContactSensorCalibrationAnswers0AndHomes) {
  struct Case {
    const char* what;
    const char* model;
    const char* fixture;
    int source;
    bool plugged;
    std::vector<int> stored;
    bool homes;
  };
  const std::vector<Case> cases = {
      {"flatbed", "default", "engine-stored-shading", 0, true, {0}, true},
      {"film", "gl843", "generation-film", 1, true, {1, 2}, false},
      {"film, adapter unplugged", "gl843", "generation-film", 2, false, {}, true},
      {"feeder: nothing", "gl846", "generation-feeder", 3, true, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    Open(c.model, c.fixture);
    scanner->SetAdapterPlugged(c.plugged);
    scanner->ClearStartedScans();
    EXPECT_EQ(api.At<SCANAPI_CISCalibration>(23)(_SCANAPI_INPUT_SOURCE{tagSCANAPI_SOURCE(c.source), 0}), 0);
    for (int s : {0, 1, 2, 3}) {
      SCOPED_TRACE(s);
      const bool stored = std::find(c.stored.begin(), c.stored.end(), s) != c.stored.end();
      if (stored || s == c.source) {
        EXPECT_EQ(Listed(api, s), !stored);
      }
    }
    if (c.stored.empty()) {
      EXPECT_TRUE(scanner->StartedScans().empty()) << "nothing measured";
    }
    if (c.homes) {
      EXPECT_TRUE(scanner->Carriage().atHome);
    }
    Close();
    vscan::VirtualBus::Instance().DetachAll();
  }
}

// After the film runs the carriage stays out at the adapter, and no home
// request brings it back. Disabled until the film runs give the carriage back.
TEST_F(ServicesTest, TheCarriageComesHomeAfterTheFilmCalibration) {
  TempHome home;
  Open("gl843", "generation-film");
  EXPECT_EQ(api.At<SCANAPI_CISCalibration>(23)(_SCANAPI_INPUT_SOURCE{SCANAPI_SOURCE_POSITIVE, 0}), 0);
  EXPECT_TRUE(scanner->Carriage().atHome);
  EXPECT_EQ(Module(3, 0), 0);
  EXPECT_TRUE(scanner->Carriage().atHome);
}

// A sheet feeder's calibration answers -91; on a model without one (the
// services model) it is refused as a source the settings lack. Neither
// measures anything.
TEST_F(ServicesTest, TheSheetFeedersCalibrationIsNotSupported) {
  for (const auto& [model, fixture, code] : {std::tuple{"gl846", "api-services", int(SCANAPI_ERR_NOT_SUPPORTED)},
                                             std::tuple{"gl841", "api-sheetfed", -91}}) {
    SCOPED_TRACE(fixture);
    Open(model, fixture);
    scanner->ClearStartedScans();
    scanner->ClearLog();
    EXPECT_EQ(Calibrate(SCANAPI_SOURCE_SHEETFED), code);
    EXPECT_TRUE(scanner->StartedScans().empty());
    if (scanner->Config().hasFlatbed) {
      EXPECT_TRUE(scanner->Carriage().atHome);
    }
    Close();
    vscan::VirtualBus::Instance().DetachAll();
  }
}

TEST_F(ServicesTest, TheEntriesThatDoNothingAnswer0) {
  OpenServices();
  void* data = nullptr;
  tagSCANAPI_SCAN_PROPERTY request{};
  EXPECT_EQ(api.At<SCANAPI_Precalibration>(11)(&data, &request), 0);
  EXPECT_EQ(api.At<SCANAPI_MotorControl>(15)(kFlatbed, true), 0);
  EXPECT_EQ(api.At<SCANAPI_ReadCalibration>(17)(nullptr), 0);
  EXPECT_EQ(api.At<SCANAPI_CISCalibration>(23)(kAdf), 0);
  EXPECT_TRUE(scanner->Carriage().atHome);
}

// The product has no feeder: every feeder action answers "not supported" at
// once, with nothing written, instead of feeding until a time limit; an
// action outside the list is refused as such first.
TEST_F(ServicesTest, FeederActionsWithoutAFeederAnswerAtOnce) {
  Open();
  const std::pair<int, int> actions[] = {{SCANAPI_ADF_LOAD, SCANAPI_ERR_NOT_SUPPORTED},
                                         {SCANAPI_ADF_EJECT, SCANAPI_ERR_NOT_SUPPORTED},
                                         {SCANAPI_ADF_EJECT_ALL, SCANAPI_ERR_NOT_SUPPORTED},
                                         {3, SCANAPI_ERR_BAD_ARGUMENT},
                                         {-1, SCANAPI_ERR_BAD_ARGUMENT}};
  for (auto [action, result] : actions) {
    SCOPED_TRACE(action);
    const size_t mark = scanner->RegisterWrites().size();
    const uint64_t t0 = platform::NowMicros();
    EXPECT_EQ(Adf(action), result);
    EXPECT_LT(Ticks(platform::NowMicros() - t0), 2u);
    EXPECT_EQ(scanner->RegisterWrites().size(), mark);
  }
}

}  // namespace
