// The flatbed of the model with a feeder beside it: whatever the feeder did
// before (a feed, a page stopped part way) or nothing at all (a fresh
// registration with paper in the tray), a flatbed scan drives the carriage
// alone, at the flatbed's step size, and brings the page on the glass.
#include <filesystem>

#include "conformance/FeederFixture.h"

namespace {

using namespace scanclient;
namespace fs = std::filesystem;

class FlatbedBesideFeeder : public FeederScan {
 protected:
  void SetUp() override {
    FeederScan::SetUp();
    dir = fs::temp_directory_path() / ("dravex-flatbed-feeder-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    WritePng((dir / "page.png").string(), page);
  }
  void TearDown() override {
    FeederScan::TearDown();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // The feeder model with the page on its glass and sheets in its tray.
  void OpenWithSheets(const std::vector<int>& sheets) {
    OpenFeeder(sheets);
    ASSERT_TRUE(Device().SetPages((dir / "page.png").string()));
  }
  // A gray window of 3 x 3 inches at 100 dpi over the page's first block:
  // the block's edges across and along lie where the page has them.
  void ExpectTheGlass() {
    tagSCANAPI_SCAN_PROPERTY r = Request(SCANAPI_SOURCE_FLATBED, 1, 8, 100, 450, 150, 900, 900);
    const Scanned s = ScanPage(t, StartRecord(&r));
    ASSERT_EQ(s.start, 0);
    EXPECT_EQ(s.read, 0);
    EXPECT_EQ(s.stop, 0);
    ASSERT_EQ(s.linesGot, 300u);
    const Rect& b = page.blocks[0];
    std::vector<int> across, along;
    const unsigned row = unsigned((b.y0 + b.y1) / 2 - 150) / 3;
    for (int x = 0; x < 300; ++x) across.push_back(s.Line(row)[x]);
    const int col = ((b.x0 + b.x1) / 2 - 450) / 3;
    for (unsigned y = 0; y < s.linesGot; ++y) along.push_back(s.Line(y)[col]);
    const std::vector<int> x = pngpage::Edges(across), y = pngpage::Edges(along);
    ASSERT_EQ(x.size(), 2u);
    EXPECT_NEAR(x[0], (b.x0 - 450) / 3, 1);
    EXPECT_NEAR(x[1], (b.x1 - 450) / 3, 1);
    ASSERT_EQ(y.size(), 2u) << "along the carriage";
    EXPECT_NEAR(y[0], (b.y0 - 150) / 3, 1);
    EXPECT_NEAR(y[1], (b.y1 - 150) / 3, 1);
  }
  int AdfControl(tagSCANAPI_ADF_ACTION a) const { return t.At<SCANAPI_AdfControl>(13)(a); }

  fs::path dir;
  Page page;
};

// A fresh registration with two sheets in the tray: the flatbed scan picks
// none of them.
TEST_F(FlatbedBesideFeeder, AFreshRegistrationPicksNoSheet) {
  OpenWithSheets({11000, 11000});
  ExpectTheGlass();
  const vscan::FeederView v = Device().Feeder();
  EXPECT_EQ(v.inTray, 2);
  EXPECT_TRUE(v.inPath.empty());
  EXPECT_EQ(v.ejected, 0);
}

// A sheet fed to the feeder sensor: the flatbed scan after it moves the
// carriage at the flatbed's step size, and leaves the sheet where it lies.
TEST_F(FlatbedBesideFeeder, AfterALoad) {
  OpenWithSheets({11000, 11000});
  ASSERT_EQ(AdfControl(SCANAPI_ADF_LOAD), 0);
  const vscan::FeederView before = Device().Feeder();
  ASSERT_EQ(before.inPath.size(), 1u);
  ExpectTheGlass();
  const vscan::FeederView after = Device().Feeder();
  EXPECT_EQ(after.inTray, before.inTray);
  ASSERT_EQ(after.inPath.size(), 1u);
  EXPECT_EQ(after.inPath[0].leadingEdgeMils, before.inPath[0].leadingEdgeMils);
}

// A feeder page stopped part way: the flatbed scan after it reads its whole
// page, the page on the glass.
TEST_F(FlatbedBesideFeeder, AfterAFeederPageStoppedPartWay) {
  OpenWithSheets({11000, 11000});
  tagSCANAPI_SCAN_PROPERTY r = Request(SCANAPI_SOURCE_ADF, 1, 8, 100, 0, 0, 2550, 3300);
  tagSCANAPI_STARTSCAN start = StartRecord(&r);
  ASSERT_EQ(Begin(start), 0);
  std::vector<unsigned char> lines(size_t(850) * 64);
  unsigned got = 0;
  ASSERT_EQ(t.Read(lines.data(), unsigned(lines.size()), &got), 0);
  EXPECT_GT(got, 0u);
  EXPECT_EQ(t.Stop(), 0);
  ExpectTheGlass();
}

}  // namespace
