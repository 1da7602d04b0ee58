// The driver client's failures on the virtual scanner: a layout the image
// does not have, a refused start, an unplug while the page is read, a stop
// request. The failed read waits out the driver's 36 s line time-out, so
// these run on a faster clock than the page comparisons.
#include "app/ScanFixture.h"

namespace {

// An image that does not have the request's layout is refused before
// anything moves.
TEST_F(VirtualScannerClient, AnImageOfAnotherSizeIsRefusedBeforeTheScan) {
  Open();
  scanner->ClearStartedScans();
  const _tagMYSCANINFO r = Request(1, 100);
  RxImage shorter = ImageFor(Request(1, 100, 600, 420));
  EXPECT_FALSE(client.DoScanRastorix(r, shorter.get(), nullptr));
  EXPECT_EQ(client.ScanResult(), SCANAPI_ERR_BAD_ARGUMENT);
  EXPECT_TRUE(Blank(*shorter));
  EXPECT_TRUE(scanner->StartedScans().empty());
}

// The device lock is taken (here by the test): the start answers -86, which
// is the failure's code; nothing was scanned, no window is left.
TEST_F(VirtualScannerClient, ARefusedStartIsAFailureWithTheDriversCode) {
  Open();
  scanner->ClearStartedScans();
  const _tagMYSCANINFO r = Request(1, 100);
  RxImage image = ImageFor(r);
  ASSERT_EQ(client.Lock(true), SCANAPI_OK);
  EXPECT_FALSE(client.DoScanRastorix(r, image.get(), nullptr));
  EXPECT_EQ(client.Lock(false), SCANAPI_OK);
  EXPECT_EQ(client.ScanResult(), SCANAPI_ERR_BUSY);
  EXPECT_TRUE(Blank(*image));
  EXPECT_TRUE(scanner->StartedScans().empty());
  EXPECT_EQ(ProgressWindows(), 0);
}

// The scanner leaves the bus while the page is read: the read's failure is
// the scan's, the lines read so far stay, no window is left.
TEST_F(VirtualScannerClient, AnUnplugWhileThePageIsReadIsAFailure) {
  env->LayPage(SmallPage());
  Open();
  const _tagMYSCANINFO r = Request(1, 100);
  RxImage image = ImageFor(r);
  WhenThePageStarts unplug([&] { scanner->UnplugAfterBytes(60 * 200); });
  EXPECT_FALSE(client.DoScanRastorix(r, image.get(), nullptr));
  EXPECT_EQ(client.ScanResult(), SCANAPI_ERR_FAILED);
  EXPECT_FALSE(scanner->Plugged());
  EXPECT_FALSE(Blank(*image)) << "the lines before the unplug";
  const uint8_t* last = image->row(image->height() - 1);
  EXPECT_TRUE(std::all_of(last, last + image->bpl(), [](uint8_t v) { return v == 0; })) << "no line after it";
  EXPECT_EQ(ProgressWindows(), 0);
}

// A stop request once the start has answered: no line is read, the scan is
// stopped and its device lock free.
TEST_F(VirtualScannerClient, AStopRequestStopsTheScan) {
  env->LayPage(SmallPage());
  Open();
  const _tagMYSCANINFO r = Request(1, 100);
  RxImage image = ImageFor(r);
  WhenThePageStarts stop([] { CScanner::RequestStop(); });
  EXPECT_FALSE(client.DoScanRastorix(r, image.get(), nullptr));
  EXPECT_EQ(client.ScanResult(), SCANAPI_CANCELLED);
  EXPECT_TRUE(Blank(*image));
  const uint64_t t0 = platform::NowMicros();
  EXPECT_EQ(client.Lock(true), SCANAPI_OK);
  EXPECT_LT((platform::NowMicros() - t0) * 60 / 1'000'000, 6u) << "ticks: the lock was free";
  EXPECT_EQ(client.Lock(false), SCANAPI_OK);
}

}  // namespace
