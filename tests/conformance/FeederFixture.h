// Feeder scans through the table of the linked library: the two-sided
// feeder model, its paper loaded by the driver object, the start, reads of
// whole chunks.
#pragma once

#include "Api.h"
#include "conformance/ScanClient.h"

namespace scanclient {

class FeederScan : public ScaledClientTest {
 public:
  void SetUp() override {
    ScaledClientTest::SetUp();
    t.t = api.t;
    g_log = &log;
  }
  void TearDown() override {
    g_log = nullptr;
    ScaledClientTest::TearDown();
  }
  // fixture: chunks of 32 lines, between which the paper end is watched; or
  // the whole scan in one transfer ("api-scan-feeder-whole").
  void OpenFeeder(const std::vector<int>& sheets, const std::string& fixture = "api-scan-feeder") {
    Open("gl846", fixture);
    scanner->LoadFeeder(sheets);
  }
  // The top sheet fed to the feeder sensor, by the driver object.
  void LoadPaper() {
    ASSERT_NE(::api, nullptr);
    ASSERT_TRUE(::api->AdfLoadPaper(true));
  }
  vscan::VirtualScanner& Device() { return *scanner; }
  int Begin(tagSCANAPI_STARTSCAN& start, bool load = true);
  std::vector<int> ReadAll(Scanned& s, unsigned chunk);
  ScanApiTable t;
  CallbackLog log;
};

// A feeder scan: the paper loaded, the check passed, the start.
inline int FeederScan::Begin(tagSCANAPI_STARTSCAN& start, bool load) {
  if (load) LoadPaper();
  return t.Start(&start);
}

// Reads of `chunk` lines until the page's lines came or a read answered
// otherwise than 0 (or twice with no line); the results in order.
inline std::vector<int> FeederScan::ReadAll(Scanned& s, unsigned chunk) {
  std::vector<int> results;
  s.image.assign(size_t(s.bytesPerLine) * (s.linesAsked + chunk), 0xA5);
  int empty = 0;
  while (s.linesGot < s.linesAsked && empty < 2) {
    unsigned got = 0;
    const int r = t.Read(s.image.data() + size_t(s.linesGot) * s.bytesPerLine, chunk * s.bytesPerLine, &got);
    results.push_back(r);
    s.linesGot += got;
    if (got == 0) ++empty;
    if (r < 0) break;
  }
  return results;
}

}  // namespace scanclient
