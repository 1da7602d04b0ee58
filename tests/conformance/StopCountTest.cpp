// What the stop leaves on a model that counts its flatbed scans in the
// flash: a page stopped before any line was read is not counted, a page
// read counts once; and the driver's log lines of such a scan, which go to
// standard error and never to standard output.
#include "conformance/ScanClient.h"

namespace {

using namespace scanclient;

class StopCount : public ScaledClientTest {
 protected:
  void SetUp() override {
    ScaledClientTest::SetUp();
    t.t = api.t;
    counted = Library::Get().Data<int>("g_FlashCounterInfo");
    ASSERT_NE(counted, nullptr);
    Open("default", "api-counters");
  }
  // Flatbed scans since the counter sector's base, as the driver holds them.
  int Scans() const { return counted[0]; }
  // One inch of gray at 100 dpi: started, `lines` read (all: to the end), stopped.
  int Page(unsigned lines) {
    tagSCANAPI_SCAN_PROPERTY r = Request(0, 1, 8, 100, 450, 150, 300, 300);
    tagSCANAPI_STARTSCAN start = StartRecord(&r);
    start.pfnCallback = nullptr;
    EXPECT_EQ(t.Start(&start), 0);
    std::vector<uint8_t> buffer(100 * 100);
    unsigned got = 0;
    for (unsigned done = 0; done < lines; done += got) {
      EXPECT_EQ(t.Read(buffer.data(), 100 * std::min(lines - done, 100u), &got), 0);
      if (got == 0) break;
    }
    return t.Stop();
  }
  ScanApiTable t;
  int* counted = nullptr;
};

TEST_F(StopCount, OnlyAPageThatWasReadIsCounted) {
  struct Case {
    const char* name;
    unsigned lines;
    int counts;
  };
  const Case cases[] = {
      {"stopped before a line was read", 0, 0},
      {"read to its end", 100, 1},
      {"stopped after some lines", 10, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = Scans();
    const std::vector<uint8_t> flash = scanner->Flash(0, 64);
    EXPECT_EQ(Page(c.lines), 0);
    EXPECT_EQ(Scans(), before + c.counts);
    EXPECT_EQ(scanner->Flash(0, 64) != flash, c.counts != 0) << "the tally in the flash";
  }
}

// A scan whose vendor requests fail now and then: the retries' lines and the
// count's line are on standard error as they read; standard output, where a
// client may write image data, stays empty.
TEST_F(StopCount, TheLogGoesToStandardErrorOnly) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  scanner->FailRequestsAfter(40, 1);
  const int stop = Page(100);
  scanner->FailNextRequests(1);
  tagSCANAPI_DEVICE_STATUS s{};
  s.Request = kStatusCarriage;
  const int status = t.Status(SCANAPI_SOURCE_FLATBED, &s);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(stop, 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("write flash "), std::string::npos) << err;
  const bool retried = err.find("Control Write fail! = 0\n") != std::string::npos ||
                       err.find("ControlRead fail = 0!\n") != std::string::npos;
  EXPECT_TRUE(retried) << err;
}

}  // namespace
