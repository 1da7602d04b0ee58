// The services and scans through the table together: a scan after the
// calibration loads the stored shading instead of measuring it, and the
// services answer busy while a scan started through the table runs.
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "conformance/ScanClient.h"
#include "support/TempHome.h"

namespace {

using namespace scanclient;

class ServicesScanTest : public ScaledClientTest {
 protected:
  void SetUp() override {
    ScaledClientTest::SetUp();
    t.t = api.t;
  }
  int Calibrate(int source) { return api.At<SCANAPI_DoCalibration>(24)(tagSCANAPI_SOURCE(source)); }
  int Module(int action, unsigned amount) {
    tagSCANAPI_MODULE_CONTROL c{};
    c.Action = action;
    c.Count = amount;
    return api.At<SCANAPI_ModuleControl>(16)(&c);
  }
  ScanApiTable t;
};

// The white field of the built-in chart (document x 600-9600, y 7800-9600
// of 1/1200 inch), inside its edges, in 1/300 inch.
constexpr double kWhiteLeft = 200, kWhiteTop = 1990, kWhiteWidth = 2150, kWhiteHeight = 60;

// The model with stored shading at 300 dpi in record files: a flatbed
// calibration through the table, then a colour scan of the white field.
class StoredShadingScan : public ServicesScanTest {
 protected:
  Scanned CalibrateAndScan() {
    Open("gl846", "generation-feeder-plain");
    tagSCANAPI_SCAN_PROPERTY r =
        Request(0, SCANAPI_MODE_COLOR, 8, 300, kWhiteLeft, kWhiteTop, kWhiteWidth, kWhiteHeight);
    const Scanned before = ScanPage(t, StartRecord(&r));
    EXPECT_NE(before.start, 0) << "a scan without its stored record";
    // Right after the scan, while the button task may be finishing its
    // carriage return.
    EXPECT_EQ(Calibrate(SCANAPI_SOURCE_FLATBED), 0);
    scanner->ClearStartedScans();
    return ScanPage(t, StartRecord(&r));
  }
  TempHome home;
};

// Before the calibration the scan has no record to load and fails; after it
// the start loads the record: no pass reaches the scanner, the one scan
// started is the page's, with shading on.
TEST_F(StoredShadingScan, TheScanAfterTheCalibrationLoadsTheRecordAndMeasuresNothing) {
  const Scanned s = CalibrateAndScan();
  ASSERT_EQ(s.start, 0);
  EXPECT_EQ(s.read, 0);
  EXPECT_EQ(s.stop, 0);
  EXPECT_EQ(s.linesGot, s.linesAsked);
  const std::vector<vscan::ScanGeometry> started = scanner->StartedScans();
  ASSERT_EQ(started.size(), 1u) << "a measurement pass ran";
  EXPECT_TRUE(started[0].shading);
  EXPECT_TRUE(started[0].motor);
}

// A scan measuring its own shading starts its passes first (what the test
// above looks for).
TEST_F(ServicesScanTest, AScanWithoutStoredShadingMeasuresFirst) {
  Open("default", "");
  tagSCANAPI_SCAN_PROPERTY r = Request(0, SCANAPI_MODE_COLOR, 8, 300, kWhiteLeft, kWhiteTop, kWhiteWidth, 30);
  scanner->ClearStartedScans();
  const Scanned s = ScanPage(t, StartRecord(&r));
  ASSERT_EQ(s.start, 0);
  const std::vector<vscan::ScanGeometry> started = scanner->StartedScans();
  ASSERT_GT(started.size(), 1u);
  EXPECT_FALSE(started.front().shading);
  EXPECT_TRUE(started.back().shading);
}

// The white field through the stored record comes out flat within 2 % in
// each colour: the record's entries meet the photosites they were measured on.
TEST_F(StoredShadingScan, TheWhiteThroughTheStoredRecordIsFlat) {
  const Scanned s = CalibrateAndScan();
  ASSERT_EQ(s.start, 0);
  ASSERT_EQ(s.linesGot, s.linesAsked);
  const int pixels = int(s.bytesPerLine / 3);
  ASSERT_GT(pixels, 100);
  for (int ch = 0; ch < 3; ++ch) {
    SCOPED_TRACE(ch);
    // Each column's mean over the lines, against the row's mean.
    std::vector<double> column(size_t(pixels), 0.0);
    for (unsigned y = 0; y < s.linesGot; ++y)
      for (int x = 0; x < pixels; ++x) column[size_t(x)] += Sample(s.Line(y), x, SCANAPI_MODE_COLOR, 8, ch);
    double mean = 0;
    for (double& v : column) mean += (v /= s.linesGot);
    mean /= pixels;
    EXPECT_GT(mean, 128);
    const auto [lo, hi] = std::minmax_element(column.begin(), column.end());
    EXPECT_LE(mean - *lo, 0.02 * mean) << "darkest column " << (lo - column.begin());
    EXPECT_LE(*hi - mean, 0.02 * mean) << "brightest column " << (hi - column.begin());
  }
}

// While a scan started through the table runs, and until its stop, each
// service that moves the hardware or reads its settings answers -86 and
// moves nothing: the carriage, the feeder path, the stored origin, the scanner.
TEST_F(ServicesScanTest, TheServicesAnswerBusyDuringATableScan) {
  Open("default", "api-scan");
  tagSCANAPI_XY origin{};
  const _SCANAPI_INPUT_SOURCE flatbed{SCANAPI_SOURCE_FLATBED, 0};
  ASSERT_EQ(api.At<SCANAPI_ScannerOrigin>(18)(flatbed, SCANAPI_UNIT_300, &origin, nullptr, ORIGIN_GET), 0);

  // Two inches of the flatbed, uncalibrated, read a line at a time.
  tagSCANAPI_SCAN_PROPERTY r = Request(0, SCANAPI_MODE_GRAY, 8, 300, 0, 0, 600, 600);
  tagSCANAPI_IMAGE_INFO layout{};
  ASSERT_EQ(t.Layout(&r, &layout), 0);
  tagSCANAPI_STARTSCAN start = StartRecord(&r);
  ASSERT_EQ(t.Start(&start), 0);
  std::vector<uint8_t> line(layout.BytesPerLine);
  unsigned got = 0;
  ASSERT_EQ(t.Read(line.data(), layout.BytesPerLine, &got), 0);
  ASSERT_EQ(got, 1u);

  scanner->ClearStartedScans();
  const uint8_t path = scanner->Register(0xA6);
  const int resets = scanner->ResetCount();
  tagSCANAPI_XY set{1.0, 1.0};
  tagSCANAPI_READ_ONE_IMAGE_LINE one{};
  for (int action : {0, 1, 2, 3, 4}) {
    SCOPED_TRACE(action);
    const int64_t at = scanner->CarriageUnits();
    EXPECT_EQ(Module(action, 1200), -86);
    EXPECT_GE(scanner->CarriageUnits(), at) << "moved back or home";
  }
  for (int action : {SCANAPI_ADF_LOAD, SCANAPI_ADF_EJECT, SCANAPI_ADF_EJECT_ALL})
    EXPECT_EQ(api.At<SCANAPI_AdfControl>(13)(tagSCANAPI_ADF_ACTION(action)), -86);
  for (int method : {ORIGIN_GET, ORIGIN_SET_STORE, ORIGIN_SET_NEXT})
    EXPECT_EQ(api.At<SCANAPI_ScannerOrigin>(18)(flatbed, SCANAPI_UNIT_INCH, &set, nullptr, tagORIGIN_SET_METHOD(method)),
              -86);
  EXPECT_EQ(t.ReadOne(&one), -86);
  EXPECT_EQ(t.Reset(), -86);
  for (int source : {0, 1, 3}) {
    SCOPED_TRACE(source);
    EXPECT_EQ(api.At<SCANAPI_CISCalibration>(23)(_SCANAPI_INPUT_SOURCE{tagSCANAPI_SOURCE(source), 0}), -86);
    EXPECT_EQ(Calibrate(source), -86);
  }
  tagSCANAPI_CALIBRATE_INFO* info = nullptr;
  EXPECT_EQ(api.At<SCANAPI_GetCalibrationInfo>(25)(false, &info), -86);
  EXPECT_EQ(info, nullptr);

  EXPECT_TRUE(scanner->StartedScans().empty()) << "a calibration pass started";
  EXPECT_EQ(scanner->ResetCount(), resets);
  EXPECT_EQ(scanner->Register(0xA6), path) << "the feeder's home sensor or motor selected";
  EXPECT_FALSE(scanner->Carriage().atHome);

  // The scan goes on to its last line and stops as usual.
  unsigned lines = 1;
  while (lines < layout.Lines) {
    ASSERT_EQ(t.Read(line.data(), layout.BytesPerLine, &got), 0);
    ASSERT_EQ(got, 1u);
    ++lines;
  }
  EXPECT_EQ(t.Stop(), 0);

  // After the stop the services answer again, and the origin is the one before.
  tagSCANAPI_XY after{};
  ASSERT_EQ(api.At<SCANAPI_ScannerOrigin>(18)(flatbed, SCANAPI_UNIT_300, &after, nullptr, ORIGIN_GET), 0);
  EXPECT_DOUBLE_EQ(+(after.X), +(origin.X));
  EXPECT_DOUBLE_EQ(+(after.Y), +(origin.Y));
  EXPECT_EQ(Module(3, 0), 0);
  EXPECT_TRUE(scanner->Carriage().atHome);
}

// While a scan started through the table runs, the status, LED and lamp
// entries answer as the scan holds the device and write no register, not
// even the display count that the readiness test shows. The product has a
// display; its count is 1 after the registration.
TEST_F(ServicesScanTest, StatusLedsAndLampWriteNothingDuringATableScan) {
  Open("default", "api-scan");
  ASSERT_NE(scanner->SevenSegmentDigit(), ' ');
  tagSCANAPI_SCAN_PROPERTY r = Request(0, SCANAPI_MODE_GRAY, 8, 100, 0, 0, 300, 300);
  tagSCANAPI_IMAGE_INFO layout{};
  ASSERT_EQ(t.Layout(&r, &layout), 0);
  tagSCANAPI_STARTSCAN start = StartRecord(&r);
  start.pfnCallback = nullptr;
  ASSERT_EQ(t.Start(&start), 0);
  auto quiet = [&](const char* what, const std::function<int()>& call, int expected) {
    SCOPED_TRACE(what);
    const size_t mark = scanner->RegisterWrites().size();
    EXPECT_EQ(call(), expected);
    EXPECT_EQ(scanner->RegisterWrites().size(), mark);
  };
  auto all = [&] {
    tagSCANAPI_DEVICE_STATUS s{};
    s.Request = kStatusLamp | kStatusCarriage | kStatusPaper;
    return t.Status(SCANAPI_SOURCE_FLATBED, &s);
  };
  for (bool reading : {false, true}) {
    SCOPED_TRACE(reading ? "reading" : "started");
    quiet("status", all, SCANAPI_ERR_BUSY);
    quiet("LEDs", [&] { return t.Led(255, SCANAPI_LED_ON); }, SCANAPI_ERR_LOCK);
    quiet("lamp", [&] { return t.Lamp(SCANAPI_SOURCE_FLATBED, SCANAPI_LAMP_ON); }, SCANAPI_ERR_NOT_SUPPORTED);
    std::vector<uint8_t> line(layout.BytesPerLine);
    unsigned got = 0;
    ASSERT_EQ(t.Read(line.data(), layout.BytesPerLine, &got), 0);
    ASSERT_EQ(got, 1u);
  }
  EXPECT_EQ(t.Stop(), 0);
  // Once the stop's carriage return has let the device lock go (its take
  // waits 10 ticks, which a loaded machine can outlast), the status answers.
  EXPECT_TRUE(WaitUntil([&] { return all() == 0; }));
}

// A calibration of a source the settings lack is refused and moves nothing;
// the feeder's calibration, however it ends, gives the motor and the home
// sensor back to the flatbed. The flatbed page after it, with the carriage
// left out on the bed before, shows the chart.
TEST_F(ServicesScanTest, ACalibrationLeavesTheFlatbedsPagesRight) {
  struct Case {
    const char* what;
    const char* model;
    const char* fixture;
    std::vector<int> sources;
    int code;
    std::function<void(vscan::VirtualScanner&)> setup;
  };
  // The GL846 files' switches in register 0xA6: the home sensor on the
  // flatbed (0x10), the flatbed's motor selected (0x02 clear, 0x04 set).
  constexpr uint8_t kPathBits = 0x16, kFlatbedPath = 0x14;
  const std::vector<Case> cases = {
      {"the product, sources it lacks", "default", "", {3, 4, 1, 2, 7}, SCANAPI_ERR_NOT_SUPPORTED, nullptr},
      {"feeder without its sheet", "gl846", "generation-feeder", {3}, -97, nullptr},
      {"feeder, cover open", "gl846", "generation-feeder-plain", {3}, -82,
       [](vscan::VirtualScanner& d) { d.SetCoverOpen(true); }},
      {"feeder on its sheet", "gl846", "generation-feeder", {3}, 0,
       [](vscan::VirtualScanner& d) { d.LoadCalibrationSheet(11000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    Open(c.model, c.fixture);
    const bool product = std::string(c.model) == "default";
    // The flatbed's stored shading, for the page.
    if (!product) {
      ASSERT_EQ(Calibrate(SCANAPI_SOURCE_FLATBED), 0);
    }
    const uint8_t path = scanner->Register(0xA6);
    EXPECT_EQ(Module(0, 100), 0);
    ASSERT_FALSE(scanner->Carriage().atHome);
    if (c.setup) c.setup(*scanner);
    for (int source : c.sources) {
      SCOPED_TRACE(source);
      scanner->ClearStartedScans();
      EXPECT_EQ(Calibrate(source), c.code);
      if (c.code == SCANAPI_ERR_NOT_SUPPORTED) {
        EXPECT_TRUE(scanner->StartedScans().empty());
      }
    }
    EXPECT_EQ(scanner->Register(0xA6) & kPathBits, product ? path & kPathBits : kFlatbedPath)
        << "the feeder's home sensor or motor selected";
    scanner->SetCoverOpen(false);
    ExpectTheChartScans(t, *scanner);
    Close();
    vscan::VirtualBus::Instance().DetachAll();
  }
}

}  // namespace
