// Registers whose wrong value the device shows: one wrong value planted at a
// time on the device (every write of the driver's replaced), a scan through
// the table, and the page, the scan's timing or the lamp told apart from the
// scan with the driver's own values. Each row names its model, fixture and
// clock. Every scan runs on a device attached afresh, so that its noise and
// timing repeat exactly.
#include <cstdlib>

#include "conformance/ScanClient.h"

namespace {

using namespace scanclient;

// What a scan brought, and its line period.
struct Outcome {
  Scanned scanned;
  double linePeriodMicros = 0;  // the scan of the page's, as the device timed it
};

struct Planted {
  uint8_t reg, value, mask;
};

// Page: the image differs; PageAtItsPeriod: it differs while the line
// period stays the driver's.
enum class Tell { Page, PageAtItsPeriod };

struct Row {
  const char* name;
  const char* model;
  const char* fixture;
  int type;  // the scan's pixel type (1 gray, 2 colour)
  std::vector<Planted> planted;
  Tell tell;
};

class RegisterEffect : public ScaledClientTest {
 protected:
  void SetUp() override {
    ScaledClientTest::SetUp();
    t.t = api.t;
  }
  // The row's model attached afresh, the values planted, the inch scanned.
  Outcome Fresh(const Row& row, bool plant) {
    Open(row.model, row.fixture);
    if (plant)
      for (const Planted& p : row.planted) scanner->OverrideRegister(p.reg, p.value, p.mask);
    Outcome o = ScanInch(row.type);
    Close();
    vscan::VirtualBus::Instance().DetachAll();
    return o;
  }
  // An inch at 100 dpi over the chart's first black block's corner (x 150,
  // y 150 of 1/300 inch): edges across and along; STRPIXEL 232 (DUMMY 32 +
  // 200).
  Outcome ScanInch(int type) {
    tagSCANAPI_SCAN_PROPERTY r = Request(0, type, 8, 100, 100, 100, 300, 300);
    tagSCANAPI_STARTSCAN start = StartRecord(&r);  // its callback waits out the warm-up
    Outcome o;
    o.scanned = ScanPage(t, start);
    for (const vscan::ScanGeometry& g : scanner->StartedScans())
      if (g.motor && g.y0 >= 840) o.linePeriodMicros = g.linePeriodMicros;
    return o;
  }
  ScanApiTable t;
};

TEST_F(RegisterEffect, EachWrongValueShows) {
  // Every row: the product's model and the fixture api-scan, the clock
  // scaled at the table's rate (DRAVEX_RATE_TABLE, 10). The driver's values:
  // exposures 5400 each, line period 6000, TGW 4, TGSHLD 2, DUMMY 32 (8 in
  // the offset pass), STAGGER 0, SCANFED 0, BACKSCAN 0.
  const Row rows[] = {
      {"EXPR longer than the line period: red integrates the whole period",
       "default",
       "api-scan",
       2,
       {{0x10, 0xFF, 0xFF}, {0x11, 0xFF, 0xFF}},
       Tell::PageAtItsPeriod},
      {"EXPG a quarter", "default", "api-scan", 2, {{0x12, 0x05, 0xFF}, {0x13, 0x46, 0xFF}}, Tell::Page},
      {"EXPB a quarter", "default", "api-scan", 2, {{0x14, 0x05, 0xFF}, {0x15, 0x46, 0xFF}}, Tell::Page},
      {"DUMMY not programmed", "default", "api-scan", 1, {{0x34, 0x00, 0xFF}}, Tell::Page},
      {"DUMMY past the window's start", "default", "api-scan", 1, {{0x34, 0xFF, 0xFF}}, Tell::Page},
      {"TGW longer than DUMMY covers", "default", "api-scan", 1, {{0x17, 0x3F, 0x3F}}, Tell::Page},
      {"TGSHLD longer than DUMMY covers", "default", "api-scan", 1, {{0x1D, 0x1F, 0x1F}}, Tell::Page},
      {"STAGGER set on the contact sensor", "default", "api-scan", 1, {{0x01, 0x10, 0x10}}, Tell::Page},
      {"SCANFED feeds before the lines", "default", "api-scan", 1, {{0x1F, 0xC8, 0xFF}}, Tell::Page},
      {"BACKSCAN turns the runs round", "default", "api-scan", 1, {{0x09, 0x08, 0x08}}, Tell::Page},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome right = Fresh(row, false);
    ASSERT_EQ(right.scanned.start, 0);
    ASSERT_EQ(right.scanned.linesGot, right.scanned.linesAsked) << "read " << right.scanned.read;
    // The driver's own values repeat exactly.
    ASSERT_EQ(Fresh(row, false).scanned.image, right.scanned.image);
    const Outcome wrong = Fresh(row, true);
    EXPECT_NE(wrong.scanned.image, right.scanned.image);
    if (row.tell == Tell::PageAtItsPeriod) {
      EXPECT_EQ(wrong.linePeriodMicros, right.linePeriodMicros);
    }
  }
}

// The lamp-off timer as the driver arms it when it opens the tube-lamp model
// (gl843, fixture engine-ccd, no "LampOffTime": 5 minutes), with one wrong
// value planted at a time. Step clock: the minutes pass at once.
class LampOffTimer : public ClientTest {};

TEST_F(LampOffTimer, TheLampGoesOffWhenTheDriverProgrammedIt) {
  constexpr uint64_t kMinute = 60ull * 1000000;
  struct Case {
    const char* what;
    std::vector<Planted> planted;
    uint64_t offAfterMinutes;  // 0: still on after an hour
  };
  const Case cases[] = {
      {"the driver's values", {}, 5},
      {"LAMPTIM 1", {{0x03, 0x01, 0x0F}}, 1},
      {"MTLLAMP 1 doubles the count", {{0x05, 0x10, 0x30}}, 10},
      {"LAMPDOG 0 never switches it off", {{0x03, 0x00, 0x80}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Open("gl843", "engine-ccd");
    ASSERT_TRUE(scanner->Lamp(0).on);
    ASSERT_EQ(scanner->Field("LAMPDOG").value_or(0), 1u);
    const uint64_t armed = platform::NowMicros();
    for (const Planted& p : c.planted) scanner->OverrideRegister(p.reg, p.value, p.mask);
    const uint64_t off = c.offAfterMinutes ? c.offAfterMinutes * kMinute : 60 * kMinute;
    platform::AdvanceMicros(armed + off - kMinute / 2 - platform::NowMicros());
    EXPECT_TRUE(scanner->Lamp(0).on) << "half a minute before";
    platform::AdvanceMicros(kMinute);
    EXPECT_EQ(scanner->Lamp(0).on, c.offAfterMinutes == 0) << "half a minute after";
    Close();
    vscan::VirtualBus::Instance().DetachAll();
  }
}

}  // namespace
