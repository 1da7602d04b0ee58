// Registration counting, the device opening and closing, the bring-up by
// release number, and the device lock between threads.
#include <chrono>
#include <future>
#include <thread>

#include "conformance/Client.h"

namespace {

constexpr uint8_t kLedRegister = 0x7E;

size_t WritesOf(const std::vector<vscan::RegisterWrite>& w, size_t from, uint8_t reg, int value = -1) {
  size_t n = 0;
  for (size_t i = from; i < w.size(); ++i)
    if (w[i].reg == reg && (value < 0 || w[i].value == value)) ++n;
  return n;
}

TEST_F(ClientTest, TwoRegistrationsOpenOnceAndTheSecondUnregistrationCloses) {
  Open();
  EXPECT_EQ(scanner->OpenCount(), 1);
  ASSERT_EQ(api.Register(), 0);
  ++registered;
  EXPECT_EQ(scanner->OpenCount(), 1);
  const size_t mark = scanner->RegisterWrites().size();
  Close();
  // Still open: the LEDs stay, the entries answer.
  EXPECT_EQ(WritesOf(scanner->RegisterWrites(), mark, kLedRegister, 0), 0u);
  EXPECT_EQ(api.Lock(true), 0);
  EXPECT_EQ(api.Lock(false), 0);
  Close();
  // Closed: all panel LEDs off, no driver object.
  EXPECT_EQ(WritesOf(scanner->RegisterWrites(), mark, kLedRegister, 0), 1u);
  EXPECT_EQ(api.Lock(true), -94);
  const size_t after = scanner->RegisterWrites().size();
  EXPECT_EQ(api.Unregister(), 0);  // a third: nothing
  EXPECT_EQ(scanner->RegisterWrites().size(), after);
  // The count did not go below 0: the next registration opens again.
  ASSERT_EQ(api.Register(), 0);
  ++registered;
  EXPECT_EQ(scanner->OpenCount(), 2);
}

TEST_F(ClientTest, NoDeviceLeavesNoDriverObject) {
  EXPECT_EQ(api.Register(), -90);
  EXPECT_EQ(api.Lock(true), -94);
  tagSCANAPI_DEVICE_CAPABILITY* cap = nullptr;
  EXPECT_EQ(api.Capability(&cap), -94);
  EXPECT_EQ(api.At<SCANAPI_TestUnitReady>(10)(), 0);
  // A device that appears later is found by the next registration.
  Open();
  EXPECT_EQ(scanner->OpenCount(), 1);
}

TEST_F(ClientTest, AnUnpluggedDeviceIsNotFound) {
  scanner = vscan::VirtualBus::Instance().Attach(vscan::Model("default"));
  scanner->Unplug();
  EXPECT_EQ(api.Register(), -90);
  EXPECT_EQ(api.Lock(true), -94);
}

// The unit-ready entry follows the scanner on the bus: not ready from the
// first answer after it has left, without a search that waits; ready again
// once it is back, as the same device or as a new one at a new address, and
// brought up anew.
TEST_F(ClientTest, UnitReadyFollowsTheScannerOnTheBus) {
  Open();
  const auto ready = api.At<SCANAPI_TestUnitReady>(10);
  tagSCANAPI_DEVICE_STATUS status{};
  status.Request = kStatusCarriage;
  EXPECT_EQ(ready(), 0);
  scanner->Unplug();
  for (int call = 0; call < 3; ++call) {
    const uint64_t t0 = platform::NowMicros();
    EXPECT_EQ(ready(), -90);
    EXPECT_LT(Ticks(platform::NowMicros() - t0), 3u);
  }
  EXPECT_EQ(api.Status(SCANAPI_SOURCE_FLATBED, &status), -90);

  scanner->Plug();
  EXPECT_EQ(scanner->Field("ENBDRAM").value_or(9), 0u);  // powered on anew
  EXPECT_EQ(ready(), 0);
  EXPECT_EQ(scanner->Field("ENBDRAM").value_or(0), 1u);
  EXPECT_EQ(api.Status(SCANAPI_SOURCE_FLATBED, &status), 0);

  scanner = vscan::VirtualBus::Instance().Replug(scanner);
  ASSERT_NE(scanner, nullptr);
  EXPECT_EQ(ready(), 0);
  EXPECT_GE(scanner->OpenCount(), 1);
  EXPECT_EQ(scanner->Field("ENBDRAM").value_or(0), 1u);
  EXPECT_EQ(ready(), 0);
}

// While nothing changes the unit-ready entry sends its probe and nothing
// else: the display already shows the count. A device that went and came
// back (powered on anew, its display dark) is shown the count again.
TEST_F(ClientTest, UnitReadySendsOnlyItsProbeWhileNothingChanges) {
  Open();
  const auto ready = api.At<SCANAPI_TestUnitReady>(10);
  ASSERT_EQ(scanner->SevenSegmentDigit(), '1');
  scanner->ClearLog();
  ASSERT_EQ(ready(), 0);
  const size_t probe = scanner->Requests().size();
  EXPECT_GE(probe, 1u);
  EXPECT_LE(probe, 2u);
  const size_t writes = scanner->RegisterWrites().size();
  scanner->ClearLog();
  for (int call = 0; call < 5; ++call) EXPECT_EQ(ready(), 0);
  EXPECT_EQ(scanner->Requests().size(), 5 * probe);
  EXPECT_EQ(scanner->RegisterWrites().size(), writes);

  scanner->Unplug();
  EXPECT_EQ(ready(), -90);
  scanner->Plug();
  ASSERT_EQ(scanner->SevenSegments(), 0);
  EXPECT_EQ(ready(), 0);
  EXPECT_EQ(scanner->SevenSegmentDigit(), '1');
  scanner->ClearLog();
  EXPECT_EQ(ready(), 0);
  EXPECT_EQ(scanner->Requests().size(), probe);
}

// The bring-up by release band, as the device shows it afterwards.
struct BandCase {
  const char* model;
  const char* fixture;
  bool memory;      // image memory enabled with the refresh time
  bool lampOn;      // the lamp burns after the opening
  bool timer;       // the lamp-off timer armed, 5 minutes
  bool lampRecord;  // a lamp start tick written into user-data record 0
};

TEST_F(ClientTest, TheBringUpFollowsTheReleaseBand) {
  const BandCase cases[] = {
      {"default", "", true, false, false, false},          // 0x602, lamp type 1
      {"gl843", "board-gl843", true, true, true, true},     // 0x400, CCD
      {"gl646", "board-gl646", false, true, true, false},   // 0x101, CCD
  };
  for (const BandCase& k : cases) {
    SCOPED_TRACE(k.model);
    vscan::VirtualBus::Instance().DetachAll();
    Resources(k.fixture);
    scanner = vscan::VirtualBus::Instance().Attach(vscan::Model(k.model));
    const std::vector<uint8_t> record = scanner->UserRecord(0);
    ASSERT_EQ(api.Register(), 0);
    ++registered;
    EXPECT_EQ(scanner->OpenCount(), 1);
    if (k.memory) {
      EXPECT_EQ(scanner->Field("ENBDRAM").value_or(0), 1u);
      EXPECT_EQ(scanner->Register(0xA2) & 0x1F, 15);  // the refresh time
    } else {
      EXPECT_FALSE(scanner->Field("ENBDRAM").has_value());
    }
    EXPECT_EQ(scanner->Lamp(0).on, k.lampOn);
    EXPECT_EQ(scanner->Field("LAMPDOG").value_or(0), k.timer ? 1u : 0u);
    if (k.timer) {
      EXPECT_EQ(scanner->Field("LAMPTIM").value_or(99), 5u);
    }
    EXPECT_EQ(scanner->UserRecord(0) != record, k.lampRecord);
    Close();
  }
}

// ---- the lock between threads ----

class LockTest : public ScaledClientTest {};

TEST_F(LockTest, AWaiterGetsTheLockWhenItIsReleasedOrFailsAfterItsBound) {
  Open();
  std::promise<void> held, frozen, release;
  std::future<void> go = release.get_future();
  std::thread holder([&] {
    EXPECT_EQ(api.Lock(true), 0);
    held.set_value();
    go.wait();
    // Time stands still from before the other thread's take to after the
    // release: its bound cannot run out in between, however late either
    // thread runs.
    platform::ClockHold hold;
    frozen.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // real time: the take starts waiting meanwhile
    EXPECT_EQ(api.Lock(false), 0);
  });
  held.get_future().wait();
  // Held elsewhere: the take waits its bound of 10 ticks, then fails. The
  // virtual time the thread spent waiting is the bound itself, whatever the
  // machine's load added to it.
  const uint64_t t0 = platform::NowMicros(), waited0 = platform::ThreadWaitedMicros();
  EXPECT_EQ(api.Lock(true), -100);
  EXPECT_GE(Ticks(platform::NowMicros() - t0), 10u);
  EXPECT_NEAR(double(platform::ThreadWaitedMicros() - waited0), 10 * 1e6 / 60, 100);
  // A release by a thread that does not hold it frees nothing.
  EXPECT_EQ(api.Lock(false), -100);
  EXPECT_EQ(api.Lock(true), -100);
  // Released by the holder while this thread waits: this thread gets it.
  release.set_value();
  frozen.get_future().wait();
  EXPECT_EQ(api.Lock(true), 0);
  holder.join();
  EXPECT_EQ(api.Lock(false), 0);
}

}  // namespace

namespace {

// The reset re-clocks the controller, restarts the lamp power and re-arms
// the lamp-off timer of a lamp model; the feeder selects are cleared.
TEST_F(ClientTest, TheResetReclocksAndRearmsTheTimer) {
  Open("gl843", "api-ccd-film");
  scanner->SetRegister(0x03, 0);  // timer off
  const size_t mark = scanner->RegisterWrites().size();
  EXPECT_EQ(api.Reset(), 0);
  EXPECT_EQ(scanner->Field("ENBDRAM").value_or(0), 1u);
  EXPECT_EQ(scanner->Field("LAMPDOG").value_or(0), 1u);
  EXPECT_EQ(scanner->Field("LAMPTIM").value_or(0), 5u);
  EXPECT_EQ(scanner->Field("ADFSEL").value_or(1), 0u);
  EXPECT_GT(scanner->RegisterWrites().size(), mark);
}

}  // namespace
