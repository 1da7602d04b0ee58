// The carriage's return after a flatbed page: the stop answers once the scan
// has ended, while the carriage is still on its way home; status and
// unit-ready answer at once meanwhile; the next start waits for home, and a
// carriage that does not get there ends the wait at its cap; an unplug
// during the return is told by the next call, and a replugged scanner scans;
// the close waits 3 s for home, then cuts the motor's supplies.
#include <atomic>
#include <thread>

#include "conformance/ScanClient.h"

namespace {

using namespace scanclient;

class CarriageReturn : public ScaledClientTest {
 protected:
  void SetUp() override {
    ScaledClientTest::SetUp();
    t.t = api.t;
    Open("default", "api-scan");
  }
  // A gray page of 11 inches at 100 dpi, read to its end; not stopped.
  void ReadALongPage() {
    request = Request(0, 1, 8, 100, 450, 0, 300, 3300);
    tagSCANAPI_STARTSCAN s = StartRecord(&request);
    s.pfnCallback = nullptr;
    ASSERT_EQ(t.Start(&s), 0);
    std::vector<uint8_t> lines(100 * 110);
    unsigned total = 0;
    while (total < 1100) {
      unsigned got = 0;
      ASSERT_EQ(t.Read(lines.data(), unsigned(lines.size()), &got), 0);
      ASSERT_GT(got, 0u);
      total += got;
    }
  }
  // The carriage's state through the status entry.
  int CarriageState() {
    tagSCANAPI_DEVICE_STATUS s{};
    s.Request = kStatusCarriage;
    EXPECT_EQ(t.Status(SCANAPI_SOURCE_FLATBED, &s), 0);
    return s.Carriage;
  }
  int Ready() const { return t.At<SCANAPI_TestUnitReady>(10)(); }
  // Clock ticks an inch of the carriage's way home takes, from the return
  // under way: its distance left and the end of its run.
  double TicksPerInch() {
    const vscan::CarriageView v = scanner->Carriage();
    EXPECT_TRUE(v.moving);
    const double inches = double(v.microsteps) / (double(scanner->Config().motorFullStepsPerInch) * 128);
    return double(Ticks(v.runEndMicros - platform::NowMicros())) / inches;
  }
  // The carriage's whole travel at the speed of its return, in ticks.
  double TravelTicks(double perInch) { return scanner->Config().carriageTravelMils / 1000.0 * perInch; }

  ScanApiTable t;
  tagSCANAPI_SCAN_PROPERTY request{};
  tagSCANAPI_MODULE_CONTROL home{{}, 3, 0};
};

// The stop answers in a few ticks, the carriage seconds from home; status
// and unit-ready neither wait for it nor move it; the next start writes
// nothing to the scanner before the carriage is home, and scans.
TEST_F(CarriageReturn, TheStopAnswersWhileTheCarriageReturnsAndTheNextStartWaits) {
  ReadALongPage();
  // What the stop waited on the clock (the machine's own delays, which a
  // loaded machine stretches at the clock's rate, are not the stop's).
  const uint64_t waited0 = platform::ThreadWaitedMicros();
  EXPECT_EQ(t.Stop(), 0);
  const uint64_t stopped = platform::NowMicros();
  const vscan::CarriageView v = scanner->Carriage();
  ASSERT_TRUE(v.moving);
  EXPECT_EQ(v.runDirection, -1);
  const uint64_t home = v.runEndMicros;
  EXPECT_LT(Ticks(platform::ThreadWaitedMicros() - waited0), 30u) << "the stop";
  EXPECT_GT(Ticks(home - stopped), 60u) << "the carriage's way home";

  for (int k = 0; k < 3; ++k) {
    const uint64_t q = platform::NowMicros();
    EXPECT_EQ(CarriageState(), SCANAPI_CARRIAGE_BACK);
    EXPECT_EQ(Ready(), 0);
    EXPECT_LT(Ticks(platform::NowMicros() - q), 30u);
  }
  EXPECT_TRUE(scanner->Carriage().moving);
  EXPECT_EQ(scanner->Carriage().runEndMicros, home) << "the return goes on as it was";

  const uint64_t mark = scanner->Requests().back().sequence;
  ExpectAnInchScans(t);
  ExpectNoWriteBefore(mark, home);
}

// The carriage's cap: twice its whole travel at the speed of its return and
// two seconds. A full-bed return at that speed comes home at least a second
// inside it; a carriage held away during its return ends the wait for it at
// the cap, quietly: the reset that waited goes on and nothing is latched;
// released, the next start homes the carriage and scans the chart.
TEST_F(CarriageReturn, AHeldCarriageEndsTheWaitAtItsCapAndTheNextStartScans) {
  const int64_t bed = int64_t(scanner->Config().carriageTravelMils) * scanner->Config().motorFullStepsPerInch * 128 / 1000;
  scanner->PlaceCarriage(bed);
  EXPECT_EQ(t.At<SCANAPI_ModuleControl>(16)(&home), 0);
  const vscan::CarriageView back = scanner->Carriage();
  ASSERT_TRUE(back.atHome);
  EXPECT_EQ(back.runDirection, -1);
  const uint64_t fullReturn = Ticks(back.runEndMicros - back.runStartMicros);

  ReadALongPage();
  EXPECT_EQ(t.Stop(), 0);
  ASSERT_TRUE(scanner->Carriage().moving);
  const double travel = TravelTicks(TicksPerInch());
  // What a healthy carriage could take, and not much more.
  const double least = std::min(2 * travel + 120, 10000.0), most = std::min(2.5 * travel + 120, 10000.0);
  scanner->HoldCarriage(true);
  const uint64_t mark = scanner->Requests().back().sequence;
  const uint64_t t0 = platform::NowMicros();
  EXPECT_EQ(t.Reset(), 0);
  EXPECT_FALSE(scanner->Carriage().moving) << "the reset stopped the motor";
  EXPECT_FALSE(scanner->Carriage().atHome);
  uint64_t waited = 0;
  for (const vscan::LoggedRequest& q : scanner->Requests())
    if (q.sequence > mark && q.kind == vscan::RequestKind::Control && (q.bmRequestType & 0x80) == 0) {
      waited = Ticks(q.timeMicros - t0);
      break;
    }
  EXPECT_GE(double(waited), least) << "the wait's end at the cap";
  EXPECT_LE(double(waited), most) << "the wait's end at the cap";
  EXPECT_LE(double(fullReturn) + 60, double(waited)) << "a full-bed return inside the cap";

  scanner->HoldCarriage(false);
  ExpectTheChartScans(t, *scanner);
}

// The start that waits for the last page's return tells the caller nothing
// of it; a stop from another thread ends the wait and the start with 1
// within half a second of the clock, before anything is prepared, the
// carriage going on home; the next start waits for it and scans.
TEST_F(CarriageReturn, AStopEndsTheStartsWaitForTheReturn) {
  CallbackLog log;
  g_log = &log;
  ReadALongPage();
  EXPECT_EQ(t.Stop(), 0);
  const uint64_t home = scanner->Carriage().runEndMicros;
  tagSCANAPI_SCAN_PROPERTY r = Request(0, 1, 8, 100, 450, 150, 300, 300);
  const uint64_t mark = scanner->Requests().back().sequence;
  int result = 99;
  std::atomic<uint64_t> ended{0};
  std::thread starter([&] {
    tagSCANAPI_STARTSCAN s = StartRecord(&r);
    result = t.Start(&s);
    ended = platform::NowMicros();
  });
  platform::SleepMs(400);  // of the clock, into the wait
  ASSERT_TRUE(scanner->Carriage().moving);
  EXPECT_EQ(ended.load(), 0u) << "the start waits";
  const uint64_t t0 = platform::NowMicros();
  EXPECT_EQ(t.Stop(), 0);
  starter.join();
  g_log = nullptr;
  EXPECT_EQ(result, SCANAPI_CANCELLED);
  EXPECT_LT(ended.load() - t0, 500'000u) << "microseconds of the clock from the stop to the start's end";
  EXPECT_TRUE(log.codes.empty()) << "nothing told of the wait";
  const vscan::CarriageView v = scanner->Carriage();
  EXPECT_TRUE(v.moving) << "the return goes on";
  EXPECT_EQ(v.runEndMicros, home);
  for (const vscan::LoggedRequest& q : scanner->Requests())
    if (q.sequence > mark && q.kind == vscan::RequestKind::Control && (q.bmRequestType & 0x80) == 0)
      ADD_FAILURE() << "a write during the return: " << q.text;
  EXPECT_EQ(t.Stop(), SCANAPI_ERR_NOT_REGISTERED);
  EXPECT_EQ(t.Lock(true), 0);
  EXPECT_EQ(t.Lock(false), 0);
  const uint64_t next = scanner->Requests().back().sequence;
  ExpectAnInchScans(t);
  ExpectNoWriteBefore(next, home);
}

// The motor supplies stay on while the carriage returns after a page and go
// off once it is home, with no call after the stop (the button task
// finishes the return), as the device shows them.
TEST_F(CarriageReturn, TheMotorSuppliesGoOffOnceTheReturnIsHome) {
  ReadALongPage();
  EXPECT_EQ(t.Stop(), 0);
  ASSERT_TRUE(scanner->Carriage().moving);
  EXPECT_TRUE(scanner->Board().motorPowerOn) << "while it returns";
  ASSERT_TRUE(WaitUntil([&] { return !scanner->Carriage().moving; }, 20000));
  EXPECT_TRUE(scanner->Carriage().atHome);
  const uint64_t home = platform::NowMicros();
  EXPECT_TRUE(WaitUntil([&] { return !scanner->Board().motorPowerOn; }, 2000)) << "off once home";
  EXPECT_LT(Ticks(platform::NowMicros() - home), 30u);
  ExpectAnInchScans(t);
}

// The close while the carriage returns waits at most 3 s for home, then cuts
// the motor's supplies wherever the carriage is: a minute later the device
// still has them off and the carriage at rest; the next open and start home
// the carriage and scan the chart. Held or free, its return lasts longer than
// the close's wait.
TEST_F(CarriageReturn, TheCloseCutsTheMotorSuppliesWithin3s) {
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "free");
    ReadALongPage();
    EXPECT_EQ(t.Stop(), 0);
    ASSERT_TRUE(scanner->Carriage().moving);
    ASSERT_GT(Ticks(scanner->Carriage().runEndMicros - platform::NowMicros()), 190u);
    scanner->HoldCarriage(held);
    const uint64_t t0 = platform::NowMicros();
    Close();
    const uint64_t closed = Ticks(platform::NowMicros() - t0);
    EXPECT_GE(closed, 180u) << "ticks of the close";
    EXPECT_LT(closed, 180u + 30) << "ticks of the close";
    EXPECT_FALSE(scanner->Carriage().moving);
    EXPECT_FALSE(scanner->Carriage().atHome);
    platform::SleepMs(60000);
    EXPECT_FALSE(scanner->Board().motorPowerOn) << "a minute after the close";
    EXPECT_FALSE(scanner->Carriage().moving);
    scanner->HoldCarriage(false);
    ASSERT_EQ(api.Register(), SCANAPI_OK);
    ++registered;
    ExpectTheChartScans(t, *scanner);
    EXPECT_TRUE(WaitUntil([&] { return scanner->Carriage().atHome && !scanner->Carriage().moving; }, 30000));
  }
}

// Unplugged while the carriage returns: the next calls tell it; plugged in
// again as a new device, the scanner scans.
TEST_F(CarriageReturn, AnUnplugDuringTheReturnIsToldAndAReplugScans) {
  ReadALongPage();
  EXPECT_EQ(t.Stop(), 0);
  ASSERT_TRUE(scanner->Carriage().moving);
  scanner->Unplug();
  tagSCANAPI_DEVICE_STATUS status{};
  status.Request = kStatusCarriage;
  EXPECT_NE(t.Status(SCANAPI_SOURCE_FLATBED, &status), 0);
  EXPECT_EQ(Ready(), -90);
  tagSCANAPI_SCAN_PROPERTY r = Request(0, 1, 8, 100, 450, 150, 300, 300);
  tagSCANAPI_STARTSCAN s = StartRecord(&r);
  s.pfnCallback = nullptr;
  EXPECT_EQ(t.Start(&s), SCANAPI_ERR_NO_DEVICE);
  scanner = vscan::VirtualBus::Instance().Replug(scanner);
  ASSERT_NE(scanner, nullptr);
  EXPECT_EQ(Ready(), 0);
  ExpectAnInchScans(t);
}

}  // namespace
