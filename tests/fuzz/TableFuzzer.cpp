// Fuzzes the driver's two entries with the records a client hands them
// (TableCalls.h), on the virtual scanner with the step clock. Each input runs
// on a freshly attached scanner and registration; every call must answer,
// and every 64th input a small scan through a fresh registration must still
// bring its lines.
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "TableCalls.h"
#include "support/SettingsOverlay.h"

namespace {

using namespace tablecalls;

// ---- set-up, the run of one input, the check ----

struct Model {
  const char* name;
  const char* fixture;
};
const Model kModels[] = {
    {"default", "api-scan"},
    {"gl846", "api-scan-feeder"},
    {"gl843", "engine-ccd"},
};

std::shared_ptr<vscan::VirtualScanner> Attach(const Model& m) {
  setenv("DRAVEX_RESOURCES", settings_test::FixtureFolder(m.fixture).c_str(), 1);
  std::shared_ptr<vscan::VirtualScanner> device = vscan::VirtualBus::Instance().Attach(vscan::Model(m.name));
  device->SetImageBufferBytes(kDeviceBufferBytes);
  return device;
}

// Everything an input may leave: the scan, the lock, registrations, the
// command block's object, the values handed to the driver, the scanner.
void TearDown() {
  if (api && api->m_bStopPending) At<SCANAPI_StopScan>(8)();
  Command(SCANDRV_UNLOCK, nullptr, 0);
  ScannerDriverRelease();
  while (ShareCount > 0) At<SCANAPI_Unregister>(1)();
  At<SCANAPI_Unregister>(1)();
  CScanApi::ForgetAddOnValues();
  CScanApi::Lock(false, 0);
  CScanApi::ScanLock(false, 0);
  g_ButtonID = 0;
  vscan::VirtualBus::Instance().DetachAll();
  g_device.reset();
}

// A fresh registration scans an inch of gray at 100 dpi to its end.
void StillScans() {
  g_device = Attach(kModels[0]);
  if (Register() != SCANAPI_OK) __builtin_trap();
  api->CloseInterruptDetect();
  tagSCANAPI_SCAN_PROPERTY r{};
  r.PixelType = SCANAPI_MODE_GRAY;
  r.BitDepth = 8;
  r.XResolution = r.YResolution = 100;
  r.Left = 450;
  r.Top = 150;
  r.Width = r.Height = 300;
  tagSCANAPI_STARTSCAN s{};
  s.pScanProperty = &r;
  s.Flags[1] = 2 << 5;
  if (At<SCANAPI_StartScan>(6)(&s) != SCANAPI_OK) __builtin_trap();
  std::vector<unsigned char> page(100 * 100);
  unsigned int got = 0, lines = 0;
  // The first read starts the scan task and finds no line yet; each later
  // one takes what the ring holds.
  for (int k = 0; k < 200 && lines < 100; ++k) {
    Settle(std::chrono::milliseconds(2));
    At<SCANAPI_Read>(7)(page.data() + 100 * lines, 100 * (100 - lines), &got);
    lines += got;
  }
  if (lines != 100 || At<SCANAPI_StopScan>(8)() != SCANAPI_OK) __builtin_trap();
  TearDown();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("DRAVEX_USB_BACKENDS", "virtual", 1);
  const std::string home = fuzzinput::MakeFolder("dravex-table-fuzz");
  if (!home.empty()) {
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  }
  platform::SetStepMode();
  vscan::InstallBackend();
  return 0;
}

// The first byte picks the model and the entry: the function table, or the
// command block (opened by its command 0); records follow.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static unsigned inputs = 0;
  Input in(data, size);
  const uint8_t first = in.Byte();
  const Model& m = kModels[first % 3];
  const bool commandBlock = (first / 3) % 2 != 0;
  g_device = Attach(m);
  if (m.fixture == std::string("api-scan-feeder")) g_device->LoadFeeder({1000, 11000});
  if (commandBlock)
    Command(SCANDRV_OPEN, nullptr, 0);
  else if (Register() == SCANAPI_OK)
    api->CloseInterruptDetect();
  for (int op = 0; op < 16 && !in.Empty(); ++op) {
    if (commandBlock)
      CommandRecord(in);
    else
      TableRecord(in);
  }
  TearDown();
  if (inputs++ % 64 == 0) StillScans();
  return 0;
}
