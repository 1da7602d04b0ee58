// The scanner event callbacks through the table: the list, the event of a
// device lost at the stop, and registrations that end around a scan.
#include "conformance/ScanClient.h"

namespace {

using namespace scanclient;

// What the callbacks saw.
struct Calls {
  std::vector<std::pair<int, intptr_t>> seen;  // (value, user) in call order
  int answer = 2;
  std::function<void()> inside;
};
Calls* g_calls = nullptr;

_EVENT_RETID First(_EVENT_ID id, int value, void* user) {
  EXPECT_EQ(id, EVENT_DEVICE_STATE);
  g_calls->seen.push_back({value, reinterpret_cast<intptr_t>(user)});
  if (g_calls->inside) g_calls->inside();
  return _EVENT_RETID(g_calls->answer);
}
_EVENT_RETID Second(_EVENT_ID, int value, void* user) {
  g_calls->seen.push_back({value, 1000 + reinterpret_cast<intptr_t>(user)});
  return _EVENT_RETID(2);
}
void* User(intptr_t n) { return reinterpret_cast<void*>(n); }

class Events : public ScaledClientTest {
 protected:
  void SetUp() override {
    ScaledClientTest::SetUp();
    t.t = api.t;
    g_calls = &calls;
  }
  void TearDown() override {
    g_calls = nullptr;
    ScaledClientTest::TearDown();
  }
  // A scan under way: started and partly read.
  void StartAndRead() {
    r = Request(0, 1, 8, 100, 0, 0, 2550, 3510);
    start = StartRecord(&r);
    start.pfnCallback = nullptr;
    ASSERT_EQ(t.Start(&start), 0);
    std::vector<uint8_t> buffer(850 * 20);
    unsigned lines = 0;
    ASSERT_EQ(t.Read(buffer.data(), unsigned(buffer.size()), &lines), 0);
    ASSERT_EQ(lines, 20u);
  }
  ScanApiTable t;
  Calls calls;
  tagSCANAPI_SCAN_PROPERTY r{};
  tagSCANAPI_STARTSCAN start{};
};

TEST_F(Events, TheListAnswers) {
  EXPECT_EQ(t.Events(&First, nullptr, true), SCANAPI_ERR_NOT_REGISTERED) << "no driver object";
  Open("default", "api-scan");
  EXPECT_EQ(t.Events(nullptr, nullptr, true), SCANAPI_ERR_BAD_ARGUMENT);
  EXPECT_EQ(t.Events(&First, nullptr, false), SCANAPI_ERR_NOT_REGISTERED) << "an empty list";
  EXPECT_EQ(t.Events(&First, User(1), true), 0);
  EXPECT_EQ(t.Events(&Second, User(1), false), 0) << "not in the list: nothing removed";
  EXPECT_EQ(t.Events(&First, User(2), false), 0) << "the user data is not compared";
  EXPECT_EQ(t.Events(&First, nullptr, false), SCANAPI_ERR_NOT_REGISTERED) << "empty again";
}

// A device that is gone at the stop and does not come back: the callbacks
// are told, newest first, once the lock is free; the same callback set twice
// is one node with the newer user data. The value is the readiness test's
// answer: not ready, the device has left the bus.
TEST_F(Events, ADeviceLostAtTheStopIsToldNewestFirstWithTheLockFree) {
  Open("default", "api-scan");
  ASSERT_EQ(t.Events(&First, User(1), true), 0);
  ASSERT_EQ(t.Events(&Second, User(5), true), 0);
  ASSERT_EQ(t.Events(&First, User(2), true), 0);  // again: now the newest
  StartAndRead();
  uint64_t lockTicks = 99;
  calls.inside = [&] {
    const uint64_t t0 = platform::NowMicros();
    EXPECT_EQ(t.Lock(true), 0);
    lockTicks = Ticks(platform::NowMicros() - t0);
    EXPECT_EQ(t.Lock(false), 0);
  };
  scanner->Unplug();
  EXPECT_EQ(t.Stop(), 0);
  EXPECT_EQ(calls.seen, (std::vector<std::pair<int, intptr_t>>{{0, 2}, {0, 1005}}));
  EXPECT_LT(lockTicks, 30u) << "told after the lock was released, not at the end of a wait";
}

TEST_F(Events, AHandledEventGoesNoFurther) {
  Open("default", "api-scan");
  ASSERT_EQ(t.Events(&Second, User(5), true), 0);
  ASSERT_EQ(t.Events(&First, User(1), true), 0);
  calls.answer = EVENT_HANDLED;
  StartAndRead();
  scanner->Unplug();
  EXPECT_EQ(t.Stop(), 0);
  EXPECT_EQ(calls.seen, (std::vector<std::pair<int, intptr_t>>{{0, 1}}));
}

// A callback that ends the registration while it is told: the object goes,
// the walk stops, nothing is touched after it.
TEST_F(Events, ACallbackMayEndTheRegistration) {
  Open("default", "api-scan");
  ASSERT_EQ(t.Events(&Second, User(5), true), 0);
  ASSERT_EQ(t.Events(&First, User(1), true), 0);
  calls.inside = [&] {
    EXPECT_EQ(t.Unregister(), 0);
    --registered;
  };
  StartAndRead();
  scanner->Unplug();
  EXPECT_EQ(t.Stop(), 0);
  EXPECT_EQ(calls.seen, (std::vector<std::pair<int, intptr_t>>{{0, 1}}));
  EXPECT_EQ(t.Events(&First, nullptr, true), SCANAPI_ERR_NOT_REGISTERED);
}

// The list ends with the last registration: the next one starts empty.
TEST_F(Events, TheLastUnregistrationEndsTheList) {
  Open("default", "api-scan");
  ASSERT_EQ(t.Events(&First, User(1), true), 0);
  Close();
  vscan::VirtualBus::Instance().DetachAll();
  Open("default", "api-scan");
  EXPECT_EQ(t.Events(&First, nullptr, false), SCANAPI_ERR_NOT_REGISTERED) << "an empty list";
  StartAndRead();
  scanner->Unplug();
  EXPECT_EQ(t.Stop(), 0);
  EXPECT_TRUE(calls.seen.empty());
}

// The last unregistration during a scan stops the scan first; the scanner
// is then ready for the next registration's scan.
TEST_F(Events, UnregisteringDuringAScanStopsIt) {
  Open("default", "api-scan");
  StartAndRead();
  Close();
  EXPECT_FALSE(scanner->ScanLines().acquiring);
  vscan::VirtualBus::Instance().DetachAll();
  Open("default", "api-scan");
  ExpectAnInchScans(t);
}

}  // namespace
