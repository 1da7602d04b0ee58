// A client of the driver as an application sees it: the library loaded with
// dlopen, the table from SCANAPI_GetFunctionTable, the records of the public
// header. The virtual scanner it reaches is set up and watched through the
// scanner's own interface.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "Clock.h"
#include "ScanApi.h"
#include "ScanDrv.h"
#include "VirtualScanner.h"
#include "support/SettingsOverlay.h"
#include "support/TestClock.h"

// The library, loaded once for the process; never unloaded, as an
// application keeps it.
struct Library {
  void* handle = nullptr;
  SCANAPI_ENTRY* (*getTable)(void) = nullptr;
  // The command-block entry.
  SCANDRV_Entry entry = nullptr;
  SCANDRV_Release release = nullptr;
  static Library& Get() {
    static Library lib = [] {
      Library l;
      l.handle = dlopen(DRAVEX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
      if (l.handle) {
        l.getTable = reinterpret_cast<SCANAPI_ENTRY* (*)(void)>(dlsym(l.handle, "SCANAPI_GetFunctionTable"));
        l.entry = reinterpret_cast<SCANDRV_Entry>(dlsym(l.handle, "ScannerDriverEntry"));
        l.release = reinterpret_cast<SCANDRV_Release>(dlsym(l.handle, "ScannerDriverRelease"));
      }
      return l;
    }();
    return lib;
  }
  template <typename T>
  T* Data(const char* name) const {
    return static_cast<T*>(dlsym(handle, name));
  }
};

// The table with each slot at its type.
struct Table {
  SCANAPI_ENTRY* t;
  template <typename F>
  F At(int slot) const {
    return reinterpret_cast<F>(t[slot]);
  }
  int Register() const {
    tagSCANAPI_VERSION_INFO v = {{1, 0, 0, 3}};
    return At<SCANAPI_Register>(0)(&v);
  }
  int Unregister() const { return At<SCANAPI_Unregister>(1)(); }
  int Lock(bool take) const { return At<SCANAPI_Lock>(2)(take); }
  int Capability(tagSCANAPI_DEVICE_CAPABILITY** out) const { return At<SCANAPI_GetDeviceCapability>(3)(out); }
  int Status(int source, tagSCANAPI_DEVICE_STATUS* s) const {
    return At<SCANAPI_GetDeviceStatus>(4)(_SCANAPI_INPUT_SOURCE{tagSCANAPI_SOURCE(source), 0}, s);
  }
  int Layout(tagSCANAPI_SCAN_PROPERTY* r, tagSCANAPI_IMAGE_INFO* l) const { return At<SCANAPI_GetImageLayout>(5)(r, l); }
  int Button(unsigned char* b, unsigned char* c) const { return At<SCANAPI_GetButtonStatus>(9)(b, c); }
  int Led(unsigned char index, int status) const {
    return At<SCANAPI_LedControl>(12)(index, tagSCANAPI_LED_STATUS(status));
  }
  int Lamp(int source, int status) const {
    return At<SCANAPI_LampControl>(14)(_SCANAPI_INPUT_SOURCE{tagSCANAPI_SOURCE(source), 0}, tagSCANAPI_LAMP_STATUS(status));
  }
  int WarmUp(int source, unsigned int* v, bool set) const {
    return At<SCANAPI_WarmUpTime>(19)(_SCANAPI_INPUT_SOURCE{tagSCANAPI_SOURCE(source), 0}, v, set);
  }
  int LampOff(unsigned int* m, bool set) const { return At<SCANAPI_LampOffTime>(20)(m, set); }
  int Reset() const { return At<SCANAPI_Reset>(22)(); }
  int ExtCap(_SCANAPI_EXT_CAP* c) const { return At<SCANAPI_GetExtCapability>(27)(c); }
  int NewExtCap(_SCANAPI_EXT_CAP* c, int source) const {
    return At<SCANAPI_GetNewExtCapability>(34)(c, tagSCANAPI_SOURCE(source));
  }
};

// The command-block entry: one block per call, the result value read back.
struct CommandBlock {
  // Runs the command; result holds the block's result value after it.
  static short Run(unsigned short code, void* data = nullptr, unsigned int param = 0, unsigned int* result = nullptr) {
    _SCANDRV_CB cb{};
    cb.Code = code;
    cb.Param = param;
    cb.pData = data;
    cb.Result = 0xDEADBEEF;
    const short r = Library::Get().entry(&cb);
    if (result) *result = cb.Result;
    return r;
  }
  static void Release() { Library::Get().release(); }
};

inline const std::string kFixtures = DRAVEX_TEST_FIXTURES;

// A clean virtual bus, the clock, the library's table; every registration
// made by the test is undone at its end.
class ClientTest : public ::testing::Test {
 protected:
  virtual TestClock TestClockMode() const { return TestClock::Step; }
  void SetUp() override {
    UseClock(TestClockMode());
    vscan::VirtualBus::Instance().DetachAll();
    vscan::InstallBackend();
    ASSERT_NE(Library::Get().handle, nullptr) << dlerror();
    ASSERT_NE(Library::Get().getTable, nullptr);
    api.t = Library::Get().getTable();
    Resources("");
  }
  void TearDown() override {
    while (registered > 0) {
      api.Unregister();
      --registered;
    }
    vscan::VirtualBus::Instance().DetachAll();
    unsetenv("DRAVEX_RESOURCES");
    platform::SetStepMode();
  }
  // The settings folder: a fixture (under tests/fixtures, or an overlay of
  // one), or the product's own ("").
  static void Resources(const std::string& fixture) {
    if (fixture.empty())
      unsetenv("DRAVEX_RESOURCES");
    else
      setenv("DRAVEX_RESOURCES", settings_test::FixtureFolder(fixture).c_str(), 1);
  }
  // Attaches a device of the model, with the settings of the fixture, and registers.
  void Open(const vscan::ModelConfig& m, const std::string& fixture = "") {
    Resources(fixture);
    scanner = vscan::VirtualBus::Instance().Attach(m);
    ASSERT_EQ(api.Register(), SCANAPI_OK);
    ++registered;
  }
  void Open(const std::string& model = "default", const std::string& fixture = "") { Open(vscan::Model(model), fixture); }
  void Close() {
    ASSERT_GT(registered, 0);
    EXPECT_EQ(api.Unregister(), SCANAPI_OK);
    --registered;
  }
  // The control requests that write to the scanner after the one numbered
  // mark: some came, none before `when` (virtual time).
  void ExpectNoWriteBefore(uint64_t mark, uint64_t when) const {
    size_t writes = 0;
    for (const vscan::LoggedRequest& q : scanner->Requests()) {
      if (q.sequence <= mark || (q.bmRequestType & 0x80) != 0 || q.kind != vscan::RequestKind::Control) continue;
      ++writes;
      EXPECT_GE(q.timeMicros, when) << q.text;
      if (q.timeMicros < when) break;
    }
    EXPECT_GT(writes, 0u);
  }
  // Waits in virtual time until pred holds; false after limitMs.
  static bool WaitUntil(const std::function<bool()>& pred, int limitMs = 5000) {
    const uint64_t end = platform::NowMicros() + uint64_t(limitMs) * 1000;
    while (!pred()) {
      if (platform::NowMicros() > end) return false;
      platform::SleepMs(2);
    }
    return true;
  }
  static uint64_t Ticks(uint64_t micros) { return micros * 60 / 1000000; }

  Table api{};
  int registered = 0;
  std::shared_ptr<vscan::VirtualScanner> scanner;
};

class ScaledClientTest : public ClientTest {
 protected:
  TestClock TestClockMode() const override { return TestClock::Scaled; }
};
