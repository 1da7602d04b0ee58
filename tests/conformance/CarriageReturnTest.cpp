// The carriage's return after a flatbed page: the stop answers once the scan
// has ended, while the carriage is still on its way home; status and
// unit-ready answer at once meanwhile; the next start waits for home, and a
// carriage that does not get there fails it; an unplug during the return is
// told by the next call, and a replugged scanner scans; the close does not
// wait for the return, the next open does.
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

// A carriage held away from home during its return: the next start waits as
// long as the carriage's whole travel takes at the return speed and a few
// seconds more (no longer 10000 ticks), then fails with -89, the scanner
// left as a failed start leaves it: the motor stopped, nothing locked;
// released, the carriage scans again.
TEST_F(CarriageReturn, ACarriageHeldAwayFailsTheNextStart) {
  ReadALongPage();
  EXPECT_EQ(t.Stop(), 0);
  ASSERT_TRUE(scanner->Carriage().moving);
  const uint64_t left = Ticks(scanner->Carriage().runEndMicros - platform::NowMicros());
  const double travel = TravelTicks(TicksPerInch());
  scanner->HoldCarriage(true);
  tagSCANAPI_SCAN_PROPERTY r = Request(0, 1, 8, 100, 450, 150, 300, 300);
  tagSCANAPI_STARTSCAN s = StartRecord(&r);
  s.pfnCallback = nullptr;
  // The start lasts at least the time the carriage had; what it waited on
  // the clock is bounded (a loaded machine stretches the start's own work at
  // the clock's rate, which is not the wait's).
  const uint64_t t0 = platform::NowMicros();
  const uint64_t waited0 = platform::ThreadWaitedMicros();
  EXPECT_EQ(t.Start(&s), SCANAPI_ERR_FAILED);
  EXPECT_GE(Ticks(platform::NowMicros() - t0), left) << "the carriage had its time to come home";
  const uint64_t waited = Ticks(platform::ThreadWaitedMicros() - waited0);
  EXPECT_LE(double(waited), travel + 3 * 60 + 30) << "its travel and a margin of three seconds";
  EXPECT_FALSE(scanner->Carriage().moving);
  EXPECT_FALSE(scanner->Carriage().atHome);
  EXPECT_EQ(t.Stop(), SCANAPI_ERR_NOT_REGISTERED) << "no scan to stop";
  EXPECT_EQ(t.Lock(true), 0);
  EXPECT_EQ(t.Lock(false), 0);
  scanner->HoldCarriage(false);
  ExpectAnInchScans(t);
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

// The close while the carriage returns answers at once: the controller takes
// the carriage home by itself, its motor's supply on for the run; the next
// open waits for the motor to stop and switches the supplies off, and the
// next scan scans.
TEST_F(CarriageReturn, TheCloseDoesNotWaitForTheReturnAndTheNextOpenDoes) {
  ReadALongPage();
  EXPECT_EQ(t.Stop(), 0);
  ASSERT_TRUE(scanner->Carriage().moving);
  const uint64_t t0 = platform::NowMicros();
  Close();
  EXPECT_LT(Ticks(platform::NowMicros() - t0), 30u) << "ticks of the close";
  EXPECT_TRUE(scanner->Carriage().moving) << "on its way home";
  EXPECT_TRUE(scanner->Board().motorPowerOn) << "its supply on for the run";
  ASSERT_EQ(api.Register(), SCANAPI_OK);
  ++registered;
  EXPECT_TRUE(scanner->Carriage().atHome);
  EXPECT_FALSE(scanner->Carriage().moving);
  EXPECT_FALSE(scanner->Board().motorPowerOn) << "off once the open has found it home";
  ExpectAnInchScans(t);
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
