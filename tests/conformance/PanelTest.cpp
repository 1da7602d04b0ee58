// Device status, the LEDs by index, the lamp switch, the lamp-off timer and
// the warm-up time, through the table.
#include "conformance/Client.h"

namespace {

tagSCANAPI_DEVICE_STATUS Ask(unsigned char bits, int preset = 0x33) {
  tagSCANAPI_DEVICE_STATUS s;
  std::memset(&s, preset, sizeof s);
  s.Request = bits;
  return s;
}

TEST_F(ClientTest, NoRequestBitsLeaveTheRecordAsItWas) {
  Open();
  tagSCANAPI_DEVICE_STATUS s = Ask(0, 0x5A);
  const tagSCANAPI_DEVICE_STATUS before = s;
  EXPECT_EQ(api.Status(0, &s), 0);
  EXPECT_EQ(std::memcmp(&s, &before, sizeof s), 0);
}

// A CCD flatbed whose lamp the opening switched on: warm-up left falls with
// the ticks, to 0; off, the full time.
TEST_F(ClientTest, TheLampStatusCountsTheWarmUpDown) {
  Open("gl843", "api-ccd-film");
  tagSCANAPI_DEVICE_STATUS s = Ask(kStatusLamp);
  ASSERT_EQ(api.Status(SCANAPI_SOURCE_FLATBED, &s), 0);
  EXPECT_EQ(+(s.LampOn), 1);
  EXPECT_EQ(+(s.WarmUpTime), 30000);
  const int first = s.WarmUpLeft;
  EXPECT_GT(first, 29000);
  EXPECT_LE(first, 30000);
  platform::SleepMs(10000);
  ASSERT_EQ(api.Status(SCANAPI_SOURCE_FLATBED, &s), 0);
  EXPECT_NEAR(+(s.WarmUpLeft), first - 10000, 34);  // two ticks
  platform::SleepMs(25000);
  ASSERT_EQ(api.Status(SCANAPI_SOURCE_FLATBED, &s), 0);
  EXPECT_EQ(+(s.WarmUpLeft), 0);
  // The film lamp is not the selected one: the caller's lamp field stays, the full time.
  s = Ask(kStatusLamp, 0);
  ASSERT_EQ(api.Status(SCANAPI_SOURCE_POSITIVE, &s), 0);
  EXPECT_EQ(+(s.LampOn), 0);
  EXPECT_EQ(+(s.WarmUpLeft), 30000);
  // Off: the full time.
  ASSERT_EQ(api.Lamp(SCANAPI_SOURCE_FLATBED, SCANAPI_LAMP_OFF), 0);
  EXPECT_FALSE(scanner->Lamp(0).on);
  s = Ask(kStatusLamp);
  ASSERT_EQ(api.Status(SCANAPI_SOURCE_FLATBED, &s), 0);
  EXPECT_EQ(+(s.LampOn), 0);
  EXPECT_EQ(+(s.WarmUpLeft), 30000);
  // On again: a fresh warm-up.
  ASSERT_EQ(api.Lamp(SCANAPI_SOURCE_FLATBED, SCANAPI_LAMP_ON), 0);
  EXPECT_TRUE(scanner->Lamp(0).on);
  ASSERT_EQ(api.Status(SCANAPI_SOURCE_FLATBED, &s), 0);
  EXPECT_EQ(+(s.LampOn), 1);
  EXPECT_GT(+(s.WarmUpLeft), 29900);
}

TEST_F(ClientTest, TheSheetFeedersLampIsNeverOnAndTheProductsWarmUpIsItsOwn) {
  Open();  // "WarmUpTime" 10 s; the lamp is off after the opening
  tagSCANAPI_DEVICE_STATUS s = Ask(kStatusLamp, 0x11);
  ASSERT_EQ(api.Status(SCANAPI_SOURCE_SHEETFED, &s), 0);
  EXPECT_EQ(+(s.LampOn), 0);
  EXPECT_EQ(+(s.WarmUpTime), 10000);
  EXPECT_EQ(+(s.WarmUpLeft), 10000);
  // A contact-sensor model has no lamp to switch.
  EXPECT_EQ(api.Lamp(SCANAPI_SOURCE_FLATBED, SCANAPI_LAMP_ON), -96);
}

TEST_F(ClientTest, TheCarriageStatus) {
  Open();
  tagSCANAPI_DEVICE_STATUS s = Ask(kStatusCarriage);
  ASSERT_EQ(api.Status(SCANAPI_SOURCE_FLATBED, &s), 0);
  EXPECT_EQ(+(s.Carriage), SCANAPI_CARRIAGE_HOME);
  EXPECT_EQ(+(s.LampOn), 0x33333333);  // not asked for
  scanner->PlaceCarriage(128 * 1200);
  ASSERT_EQ(api.Status(SCANAPI_SOURCE_FLATBED, &s), 0);
  EXPECT_EQ(+(s.Carriage), SCANAPI_CARRIAGE_STOPPED);
}

struct PaperCase {
  const char* name;
  std::function<void(vscan::VirtualScanner&)> setup;
  int paper;
  bool stopWritten;  // the RegStop register was written
};

// The feeder of a 0x600 controller: tray, sensors and cover.
TEST_F(ClientTest, TheFeedersPaperStatus) {
  // Sheets in the tray cover the document sensor; the feeder sensor reads no paper.
  const PaperCase cases[] = {
      {"tray empty", [](vscan::VirtualScanner&) {}, SCANAPI_PAPER_EMPTY, true},
      {"tray loaded", [](vscan::VirtualScanner& v) { v.LoadFeeder({11000}); }, SCANAPI_PAPER_READY, false},
      {"cover open", [](vscan::VirtualScanner& v) { v.LoadFeeder({11000}); v.SetCoverOpen(true); },
       SCANAPI_PAPER_COVER_OPEN, false},
  };
  for (const PaperCase& k : cases) {
    SCOPED_TRACE(k.name);
    vscan::VirtualBus::Instance().DetachAll();
    Open("gl846", "api-feeder");
    k.setup(*scanner);
    const size_t mark = scanner->RegisterWrites().size();
    tagSCANAPI_DEVICE_STATUS s = Ask(kStatusPaper);
    ASSERT_EQ(api.Status(SCANAPI_SOURCE_ADF, &s), 0);
    EXPECT_EQ(+(s.Paper), k.paper);
    bool stop = false;
    auto w = scanner->RegisterWrites();
    for (size_t i = mark; i < w.size(); ++i) stop |= w[i].reg == 0xF0 && w[i].value == 0x5A;
    EXPECT_EQ(stop, k.stopWritten);
    // The flatbed always has paper.
    s = Ask(kStatusPaper);
    ASSERT_EQ(api.Status(SCANAPI_SOURCE_FLATBED, &s), 0);
    EXPECT_EQ(+(s.Paper), SCANAPI_PAPER_READY);
    Close();
  }
}

TEST_F(ClientTest, TheSheetFeedersPaperIsItsSensorBit) {
  Open("gl841", "api-sheetfed");
  tagSCANAPI_DEVICE_STATUS s = Ask(kStatusPaper);
  scanner->SetRegister(0x6E, 0x04);
  ASSERT_EQ(api.Status(SCANAPI_SOURCE_SHEETFED, &s), 0);
  EXPECT_EQ(+(s.Paper), SCANAPI_PAPER_EMPTY);
  scanner->SetRegister(0x6E, 0xFB);
  ASSERT_EQ(api.Status(SCANAPI_SOURCE_SHEETFED, &s), 0);
  EXPECT_EQ(+(s.Paper), SCANAPI_PAPER_READY);
}

// Sensor reads that fail are a failure, not a paper state; the record stays.
TEST_F(ClientTest, FailedSensorReadsAnswerFailure) {
  for (int source : {SCANAPI_SOURCE_ADF, SCANAPI_SOURCE_FLATBED}) {
    SCOPED_TRACE(source);
    vscan::VirtualBus::Instance().DetachAll();
    Open("gl846", "api-feeder");
    tagSCANAPI_DEVICE_STATUS s = Ask(source == SCANAPI_SOURCE_ADF ? kStatusPaper : kStatusCarriage);
    const tagSCANAPI_DEVICE_STATUS before = s;
    scanner->FailNextRequests(1000);
    EXPECT_EQ(api.Status(source, &s), -89);
    EXPECT_EQ(std::memcmp(&s, &before, sizeof s), 0);
    scanner->FailNextRequests(0);
    Close();
  }
}

// ---- LEDs ----

TEST_F(ClientTest, LedsByIndexOnTheProduct) {
  Open();  // LedID: green 24, red 25, ready 26
  using S = vscan::LedState;
  EXPECT_EQ(api.Led(1, SCANAPI_LED_ON), 0);
  EXPECT_EQ(scanner->Led("green"), S::On);
  EXPECT_EQ(api.Led(2, SCANAPI_LED_FLASH), 0);
  EXPECT_EQ(scanner->Led("red"), S::Blinking);
  EXPECT_EQ(scanner->Field("LEDCNT").value_or(0), 5u);
  EXPECT_EQ(api.Led(2, SCANAPI_LED_OFF), 0);  // off stops the blinking first
  EXPECT_EQ(scanner->Led("red"), S::Off);
  EXPECT_EQ(api.Led(255, SCANAPI_LED_ON), 0);
  EXPECT_EQ(scanner->Led("green"), S::On);
  EXPECT_EQ(scanner->Led("red"), S::On);
  EXPECT_EQ(scanner->Led("ready"), S::On);
  // Indexes outside 1-8 and 255, an unknown status, an index without a line: nothing.
  const size_t mark = scanner->RegisterWrites().size();
  EXPECT_EQ(api.Led(0, SCANAPI_LED_OFF), 0);
  EXPECT_EQ(api.Led(9, SCANAPI_LED_OFF), 0);
  EXPECT_EQ(api.Led(1, 3), 0);
  EXPECT_EQ(api.Led(4, SCANAPI_LED_ON), 0);
  EXPECT_EQ(scanner->RegisterWrites().size(), mark);
  EXPECT_EQ(api.Led(255, SCANAPI_LED_OFF), 0);
  EXPECT_EQ(scanner->Led("green"), S::Off);
  EXPECT_EQ(scanner->Led("ready"), S::Off);
}

// A 0x400 controller: blinking where the chip has the line's blink field.
TEST_F(ClientTest, BlinkingOnA0x400ControllerWhereTheFieldExists) {
  Open("gl843", "api-ccd-film");  // LedID 8, 13, 21, 1, 26
  EXPECT_EQ(api.Led(255, SCANAPI_LED_FLASH), 0);
  // Blink bits in register 0x7E: line 13 in the GL841 layout (bit 0), line 21 (bit 2).
  EXPECT_EQ(scanner->Register(0x7E) & 0x05, 0x05);
  EXPECT_FALSE(scanner->Field("GPOLED8").has_value());  // from 0x500
  EXPECT_EQ(scanner->Field("LEDCNT").value_or(0), 5u);
  EXPECT_EQ(api.Led(255, SCANAPI_LED_ON), 0);
  EXPECT_EQ(scanner->Field("GPIO1").value_or(0), 1u);
  EXPECT_EQ(scanner->Field("GPO26").value_or(0), 1u);
  EXPECT_EQ(scanner->Field("GPOE26").value_or(0), 1u);
  EXPECT_EQ(api.Led(3, SCANAPI_LED_OFF), 0);
  EXPECT_EQ(scanner->Register(0x7E) & 0x05, 0x01);
  EXPECT_EQ(scanner->Field("GPIO21").value_or(1), 0u);
}

TEST_F(ClientTest, AModelWithoutLedSettingsWritesNothing) {
  Open("gl841-early", "api-early");
  const size_t mark = scanner->RegisterWrites().size();
  for (int status : {SCANAPI_LED_ON, SCANAPI_LED_OFF}) EXPECT_EQ(api.Led(255, status), 0);
  EXPECT_EQ(scanner->RegisterWrites().size(), mark);
  // No display either: the opening showed nothing.
  EXPECT_EQ(scanner->SevenSegments(), 0);
}

TEST_F(ClientTest, TheOpeningShowsTheDisplayCount) {
  Open();
  EXPECT_EQ(scanner->SevenSegmentDigit(), '1');
}

// ---- lamp-off timer and warm-up time ----

TEST_F(ClientTest, TheLampOffTimeIsKeptAsGivenUpTo15Minutes) {
  Open("gl843", "api-ccd-film");  // no "LampOffTime": reported 15, programmed 5
  unsigned int m = 0;
  ASSERT_EQ(api.LampOff(&m, false), 0);
  EXPECT_EQ(m, 15u);
  EXPECT_EQ(scanner->Field("LAMPTIM").value_or(0), 5u);
  struct Case {
    unsigned int given;
    int result;
    unsigned int reported;
    unsigned dog, tim;
  };
  const Case cases[] = {
      {20, 0, 15, 1, 15}, {7, 0, 7, 1, 7}, {0, 0, 0, 0, 0}, {0xFFFFFFFFu, -95, 0, 0, 0}, {0x80000000u, -95, 0, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.given);
    unsigned int v = k.given;
    EXPECT_EQ(api.LampOff(&v, true), k.result);
    ASSERT_EQ(api.LampOff(&m, false), 0);
    EXPECT_EQ(m, k.reported);
    EXPECT_EQ(scanner->Field("LAMPDOG").value_or(9), k.dog);
    EXPECT_EQ(scanner->Field("LAMPTIM").value_or(99), k.tim);
  }
}

TEST_F(ClientTest, TheWarmUpTime) {
  Open("gl843", "api-ccd-film");
  unsigned int v = 0;
  ASSERT_EQ(api.WarmUp(SCANAPI_SOURCE_FLATBED, &v, false), 0);
  EXPECT_GT(v, 29000u);
  EXPECT_LE(v, 30000u);
  const unsigned int first = v;
  platform::SleepMs(10000);
  ASSERT_EQ(api.WarmUp(SCANAPI_SOURCE_FLATBED, &v, false), 0);
  EXPECT_NEAR(double(v), double(first) - 10000, 34);
  // The film lamp is not selected: the full time.
  ASSERT_EQ(api.WarmUp(SCANAPI_SOURCE_NEGATIVE, &v, false), 0);
  EXPECT_EQ(v, 30000u);
  // A new time is kept; one above five minutes, which every later start
  // would wait out, is refused and changes nothing.
  v = 12;
  ASSERT_EQ(api.WarmUp(SCANAPI_SOURCE_FLATBED, &v, true), 0);
  ASSERT_EQ(api.WarmUp(SCANAPI_SOURCE_FLATBED, &v, false), 0);
  EXPECT_NEAR(double(v), double(first) - 10000 - 18000, 34);
  for (unsigned int refused : {301u, 961u, 2147483u, 3000000u}) {
    SCOPED_TRACE(refused);
    v = refused;
    EXPECT_EQ(api.WarmUp(SCANAPI_SOURCE_FLATBED, &v, true), -95);
    EXPECT_EQ(v, refused);
  }
  tagSCANAPI_DEVICE_STATUS s = Ask(kStatusLamp);
  ASSERT_EQ(api.Status(SCANAPI_SOURCE_FLATBED, &s), 0);
  EXPECT_EQ(+(s.WarmUpTime), 12000);
  // Lamp off: the full time.
  ASSERT_EQ(api.Lamp(SCANAPI_SOURCE_FLATBED, SCANAPI_LAMP_OFF), 0);
  ASSERT_EQ(api.WarmUp(SCANAPI_SOURCE_FLATBED, &v, false), 0);
  EXPECT_EQ(v, 12000u);
  // Five minutes is the longest time kept.
  v = 300;
  ASSERT_EQ(api.WarmUp(SCANAPI_SOURCE_FLATBED, &v, true), 0);
  ASSERT_EQ(api.WarmUp(SCANAPI_SOURCE_FLATBED, &v, false), 0);
  EXPECT_EQ(v, 300000u);
}

}  // namespace
