// Flatbed scans through the table of a page laid on the virtual glass: every
// pixel type, whole pages and one-inch windows, a resolution the sensor
// lacks, the gamma map, bottom-up lines; the start callback; the starts that
// fail and what they leave.
#include <cstdlib>

#include "conformance/ScanClient.h"

namespace {

using namespace scanclient;
namespace fs = std::filesystem;

class FlatbedScan : public ScaledClientTest {
 protected:
  void SetUp() override {
    ScaledClientTest::SetUp();
    dir = fs::temp_directory_path() / ("dravex-scan-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    WritePng((dir / "page.png").string(), page);
    t.t = api.t;
    g_log = &log;
  }
  void TearDown() override {
    g_log = nullptr;
    ScaledClientTest::TearDown();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // The product without calibration measurements, the page named by the environment.
  void OpenWithPage(const std::string& model = "default", const std::string& fixture = "api-scan") {
    setenv("DRAVEX_VIRTUAL_PAGE", (dir / "page.png").string().c_str(), 1);
    Open(model, fixture);
    unsetenv("DRAVEX_VIRTUAL_PAGE");
  }
  // The edges of the blocks across a row through the first block and along a
  // column through it, in output pixels, against the page's within one pixel.
  void CheckEdges(const Scanned& s, const tagSCANAPI_SCAN_PROPERTY& r, int channel = 1) {
    const int type = r.PixelType, depth = r.BitDepth;
    const double sx = r.XResolution / 300.0, sy = r.YResolution / 300.0;
    const int pixels = int(std::lround(r.Width * sx));
    const Rect& b = page.blocks[0];
    const int ch = type == SCANAPI_MODE_COLOR ? channel : 0;
    // Across, through the middle of the block's part in the window.
    const double midY = (std::max<double>(b.y0, r.Top) + std::min<double>(b.y1, r.Top + r.Height)) / 2;
    const double midX = (std::max<double>(b.x0, r.Left) + std::min<double>(b.x1, r.Left + r.Width)) / 2;
    const int row = int((midY - r.Top) * sy);
    ASSERT_LT(unsigned(row), s.linesGot);
    std::vector<int> across;
    for (int x = 0; x < pixels; ++x) across.push_back(Sample(s.Line(unsigned(row)), x, type, depth, ch));
    std::vector<double> want;
    for (const Rect& k : page.blocks)
      if (k.y0 <= midY && midY < k.y1)
        for (int x : {k.x0, k.x1}) {
          const double p = (x - r.Left) * sx;
          if (p > 0 && p < pixels - 1) want.push_back(p);
        }
    const std::vector<int> got = Edges(across);
    ASSERT_EQ(got.size(), want.size()) << "row " << row << ", levels " << *std::min_element(across.begin(), across.end())
                                       << " to " << *std::max_element(across.begin(), across.end());
    for (size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(got[k], want[k], 1.0) << "across, edge " << k;
    // Along.
    const int col = int((midX - r.Left) * sx);
    if (col < 0 || col >= pixels) return;
    std::vector<int> along;
    for (unsigned y = 0; y < s.linesGot; ++y) along.push_back(Sample(s.Line(y), col, type, depth, ch));
    std::vector<double> wantY;
    for (int y : {b.y0, b.y1}) {
      const double p = (y - r.Top) * sy;
      if (p > 0 && p < s.linesGot - 1) wantY.push_back(p);
    }
    const std::vector<int> gotY = Edges(along);
    ASSERT_EQ(gotY.size(), wantY.size()) << "column " << col;
    for (size_t k = 0; k < wantY.size(); ++k) EXPECT_NEAR(gotY[k], wantY[k], 1.0) << "along, edge " << k;
  }

  fs::path dir;
  Page page;
  ScanApiTable t;
  CallbackLog log;
};

struct PageCase {
  const char* name;
  int type, depth, dpi;
  double left, top, width, height;  // 1/300 inch
};

class FlatbedPages : public FlatbedScan, public ::testing::WithParamInterface<PageCase> {};

// Each pixel type, whole pages and windows: the page's lines and bytes, the
// blocks where the page has them.
TEST_P(FlatbedPages, TheScanIsThePage) {
  const PageCase& c = GetParam();
  OpenWithPage();
  tagSCANAPI_SCAN_PROPERTY r = Request(0, c.type, c.depth, c.dpi, c.left, c.top, c.width, c.height);
  const Scanned s = ScanPage(t, StartRecord(&r));
  ASSERT_EQ(s.start, 0);
  EXPECT_EQ(s.read, 0);
  EXPECT_EQ(s.stop, 0);
  EXPECT_EQ(s.linesGot, s.linesAsked);
  EXPECT_EQ(s.linesAsked, unsigned(std::lround(c.height * c.dpi / 300)));
  CheckEdges(s, r);
}

const PageCase kPages[] = {
    {"LineArt100", 0, 1, 100, 0, 0, 2550, 3510},
    {"LineArt300", 0, 1, 300, 0, 0, 2550, 3510},
    {"Gray8At100", 1, 8, 100, 0, 0, 2550, 3510},
    {"Gray8At300", 1, 8, 300, 0, 0, 2550, 3510},
    {"Gray16At100", 1, 16, 100, 0, 0, 2550, 3510},
    {"Gray16At300", 1, 16, 300, 0, 0, 2550, 3510},
    {"Colour24At100", 2, 8, 100, 0, 0, 2550, 3510},
    {"Colour24At300", 2, 8, 300, 0, 0, 2550, 3510},
    {"Colour48At100", 2, 16, 100, 0, 0, 2550, 3510},
    {"Colour48At300", 2, 16, 300, 0, 0, 2550, 3510},
    // About an inch over the first block's top left corner.
    {"LineArt600Window", 0, 1, 600, 450, 150, 300, 300},
    {"Gray8At600Window", 1, 8, 600, 450, 150, 300, 300},
    {"Gray16At1200Window", 1, 16, 1200, 450, 150, 300, 300},
    {"Colour24At1200Window", 2, 8, 1200, 450, 150, 300, 300},
    {"Colour48At600Window", 2, 16, 600, 450, 150, 300, 300},
    // A resolution the sensor lacks: resampled across and along.
    {"Gray8At400Window", 1, 8, 400, 450, 150, 300, 300},
    {"Colour24At400Window", 2, 8, 400, 450, 150, 300, 300},
    {"LineArt400Window", 0, 1, 400, 450, 150, 300, 300},
};
INSTANTIATE_TEST_SUITE_P(Table, FlatbedPages, ::testing::ValuesIn(kPages),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
