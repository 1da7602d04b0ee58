// The page on the glass: PNG files at their own resolution from the document
// origin, gray or colour, 8 or 16 bits, palette and alpha converted; bad
// files give a message and the chart; the glass's strip, marks and lid.
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ScanFixture.h"

namespace {

namespace fs = std::filesystem;

// A PNG written with libpng: rows of packed samples of the colour type.
void WritePng(const std::string& path, int w, int h, int colourType, int depth, const std::vector<uint8_t>& data,
              int dpi, const std::vector<png_color>& palette = {}) {
  FILE* f = std::fopen(path.c_str(), "wb");
  // ASSERT_NE returns from this helper only, so a caller goes on after a failed open; the ASSERT
  // macros also need the helper to return void.
  ASSERT_NE(f, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), depth, colourType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), int(palette.size()));
  // The pHYs chunk counts pixels per metre: 600 dpi becomes 600 / 0.0254, rounded to 23622. A dpi
  // of 0 writes no chunk, leaving the reader to its default resolution.
  if (dpi) png_set_pHYs(png, info, png_uint_32(std::lround(dpi / 0.0254)), png_uint_32(std::lround(dpi / 0.0254)),
                        PNG_RESOLUTION_METER);
  // This writes the chunks set so far, so the palette and the resolution have to be in place
  // before it.
  png_write_info(png, info);
  // The row length comes from the data, which must hold h equal rows: 4 bytes over 2 rows make 2
  // bytes each.
  const size_t rowBytes = data.size() / size_t(h);
  for (int y = 0; y < h; ++y) png_write_row(png, data.data() + size_t(y) * rowBytes);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

class Page : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    // The process id keeps test processes running side by side out of each other's directory.
    dir = fs::temp_directory_path() / ("dravex-page-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override {
    // With an error code, a removal that fails does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir, ec);
    ScanTest::TearDown();
  }
  std::string File(const char* name) const { return (dir / name).string(); }
  fs::path dir;
};

// Reflectance of a full-scale sample; lower samples scale linearly from 0.
constexpr double kWhite = 0.90;
// In 1/1200 inch, so 0.7 inch down the glass.
constexpr double kOrigin = 840;  // document origin on the glass

TEST_F(Page, PngPagesLieAtTheDocumentOriginAtTheirResolution) {
  Open("default");
  // 8-bit gray at 600 dpi: a 2 x 2 pixel image, 1/300 inch on the glass.
  WritePng(File("gray.png"), 2, 2, PNG_COLOR_TYPE_GRAY, 8, {0, 255, 128, 64}, 600);
  ASSERT_TRUE(scanner->SetPages(File("gray.png")));
  // A 600 dpi pixel is 2 units wide: x 1 falls in the first (0 to 2), x 3 in the second (2 to 4),
  // and x 5 is off the page.
  EXPECT_NEAR(scanner->PageTruth(1, kOrigin + 1).g, 0, 1e-4);
  EXPECT_NEAR(scanner->PageTruth(3, kOrigin + 1).g, kWhite, 1e-4) << "x 2 is the second pixel at 600 dpi";
  EXPECT_NEAR(scanner->PageTruth(1, kOrigin + 3).r, kWhite * 128 / 255, 1e-4);
  EXPECT_NEAR(scanner->PageTruth(5, kOrigin + 1).g, 0.85, 1e-4) << "past the page: the lid";
  // Without pHYs: 300 dpi, one pixel 4/1200 inch.
  WritePng(File("rgb16.png"), 1, 1, PNG_COLOR_TYPE_RGB, 16, {0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00}, 0);
  ASSERT_TRUE(scanner->SetPages(File("rgb16.png")));
  // At 300 dpi the only pixel spans 4 units, so 3 is still inside it; at 600 dpi it would already
  // be past the page.
  const vscan::Rgb v = scanner->PageTruth(3, kOrigin + 3);
  EXPECT_NEAR(v.r, kWhite, 1e-4);
  // PNG stores 16-bit samples high byte first, so 0x80, 0x00 is 0x8000, about 0.45 here.
  EXPECT_NEAR(v.g, kWhite * 0x8000 / 65535, 1e-4);
  EXPECT_NEAR(v.b, 0, 1e-4);
  EXPECT_NEAR(scanner->PageTruth(5, kOrigin + 3).r, 0.85, 1e-4);
}

TEST_F(Page, PaletteAndAlphaAreConverted) {
  Open("default");
  // The indexes 1, 0 pick red and then black, so reading them as gray levels would fail the red
  // check.
  WritePng(File("palette.png"), 2, 1, PNG_COLOR_TYPE_PALETTE, 8, {1, 0}, 300, {{0, 0, 0}, {255, 0, 0}});
  ASSERT_TRUE(scanner->SetPages(File("palette.png")));
  EXPECT_NEAR(scanner->PageTruth(1, kOrigin + 1).r, kWhite, 1e-4);
  EXPECT_NEAR(scanner->PageTruth(1, kOrigin + 1).g, 0, 1e-4);
  EXPECT_NEAR(scanner->PageTruth(5, kOrigin + 1).r, 0, 1e-4);
  // Alpha composed over paper white: a transparent black pixel is white.
  WritePng(File("alpha.png"), 2, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8, {0, 0, 0, 0, 0, 0, 0, 255}, 300);
  ASSERT_TRUE(scanner->SetPages(File("alpha.png")));
  EXPECT_NEAR(scanner->PageTruth(1, kOrigin + 1).g, kWhite, 1e-4);
  EXPECT_NEAR(scanner->PageTruth(5, kOrigin + 1).g, 0, 1e-4);
}

TEST_F(Page, BadFilesGiveAMessageAndTheChart) {
  Open("default");
  // Taken while the chart is on the glass; a point just inside this dark block later shows whether
  // the chart is back.
  const vscan::ChartFeature block = scanner->ChartFeatures().front();
  {
    // A valid PNG signature with junk after it gets past a signature check and fails in the
    // chunks. The braces close both streams, which flushes them before the files are read.
    std::ofstream(File("corrupt.png"), std::ios::binary) << "\x89PNG\r\n\x1a\n" << std::string(40, 'x');
    std::ofstream(File("text.png")) << "not an image";
  }
  // A header that claims a page far larger than any glass.
  std::vector<uint8_t> row(1, 0);
  WritePng(File("huge.png"), 1, 1, PNG_COLOR_TYPE_GRAY, 8, row, 300);
  {
    std::fstream f(File("huge.png"), std::ios::in | std::ios::out | std::ios::binary);
    // The width follows the 8-byte signature and the header chunk's 4-byte length and 4-byte type,
    // so it starts at byte 16; the height comes next, both high byte first.
    f.seekp(16);
    const char size[8] = {0, 0, char(0x9C), 0x40, 0, 0, char(0x9C), 0x40};  // 40000 x 40000
    f.write(size, 8);
  }
  for (const char* name : {"missing.png", "corrupt.png", "text.png", "huge.png"}) {
    SCOPED_TRACE(name);
    std::string error;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(scanner->SetPages(File(name), &error));
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(error.find(name), std::string::npos) << error;
    EXPECT_NE(printed.find(name), std::string::npos) << printed;
    EXPECT_NEAR(scanner->PageTruth(block.x0 + 1, block.y0 + 1).g, 0.03, 1e-4) << "the chart takes its place";
  }
}

TEST_F(Page, TheGlassHasTheStripTheMarksAndTheDocument) {
  Open("default");
  struct Point {
    double x, y, r;
  };
  // Light points next to dark ones bracket the edges: at x 5000 the strip ends between y 50 and
  // 300. The last point lies 160 units into the document.
  for (const Point& p : {Point{5000, 50, 0.03}, Point{5000, 300, 0.90}, Point{100, 500, 0.03}, Point{300, 500, 0.90},
                         Point{5000, 650, 0.03}, Point{5000, 780, 0.90}, Point{100, 1000, 0.90}}) {
    SCOPED_TRACE(testing::Message() << p.x << ", " << p.y);
    EXPECT_NEAR(scanner->PageTruth(p.x, p.y).g, p.r, 1e-4);
  }
}

TEST_F(Page, TheEnvironmentNamesThePagesAndTheFeedersStack) {
  WritePng(File("a.png"), 1, 1, PNG_COLOR_TYPE_GRAY, 8, {0}, 300);
  WritePng(File("b.png"), 1, 1, PNG_COLOR_TYPE_GRAY, 8, {255}, 300);
  const std::string list = File("a.png") + ":" + File("b.png");
  ::setenv("DRAVEX_VIRTUAL_PAGE", list.c_str(), 1);
  // The variable is set only around Open, so the device has to take it in here, and later tests do
  // not inherit it.
  Open("gl846");
  ::unsetenv("DRAVEX_VIRTUAL_PAGE");
  EXPECT_NEAR(scanner->PageTruth(1, kOrigin + 1).g, 0, 1e-4) << "the first lies on the glass";
  // The first page also heads the feeder's stack; sheet positions count from the sheet's own
  // corner, without kOrigin.
  EXPECT_NEAR(scanner->SheetTruth(0, false, 1, 1).g, 0, 1e-4);
  EXPECT_NEAR(scanner->SheetTruth(1, false, 1, 1).g, kWhite, 1e-4) << "the second is the next sheet";
  EXPECT_EQ(scanner->Feeder().inTray, 2) << "one sheet each, as long as its page";
}

// DRAVEX_VIRTUAL_FILM lays a negative in the adapter's holder; a word it
// does not know leaves the positive.
TEST_F(Page, TheEnvironmentNamesTheFilm) {
  const double x = 2700, y = kOrigin + 1;  // the chart's paper on the adapter
  // The capitalised word checks that the match is case-sensitive: it falls back to the positive.
  for (const auto& [word, negative] :
       {std::pair{"negative", true}, std::pair{"positive", false}, std::pair{"Negative", false}}) {
    SCOPED_TRACE(word);
    ::setenv("DRAVEX_VIRTUAL_FILM", word, 1);
    Open("gl843");
    ::unsetenv("DRAVEX_VIRTUAL_FILM");
    // On a negative the bright paper turns dense: 0.35 * 10^-1.8 is about 0.0055, against 0.90 on
    // the positive.
    EXPECT_NEAR(scanner->FilmTruth(x, y).b, negative ? 0.35 * std::pow(10.0, -1.8) : kWhite, 1e-4);
  }
}

}  // namespace
