// The scan engine end to end on the product's model: a calibrated scan (the
// calibration sequence, then the scan start, the task and line delivery) of
// the built-in chart and of a PNG page laid on the glass reproduces them:
// edges where the layout puts the document, the white flat, the gray patches
// at their level; gray and colour, a whole page at 300 dpi and about an inch
// at 600 dpi. The same scan with a calibration step broken on purpose does
// not. The figures measured are printed.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "ModelFile.h"
#include "support/PageChecks.h"

namespace {

using pagecheck::ChartPage;
using pagecheck::Figures;
using pagecheck::Image;
using pagecheck::kPaperWhite;
using pagecheck::Measure;
using pagecheck::Page;
using pagecheck::Rect;

// The PNG page: 300 dpi, 900 x 700 pixels (3 x 2.33 inch), paper white with
// a black block, four gray steps and a white field; the rest of the glass
// is the lid.
constexpr int kPngDpi = 300, kPngW = 900, kPngH = 700;
constexpr int kSteps[4] = {32, 96, 160, 224};
constexpr int kBlack = 8;

Page PngPage() {
  Page p;
  p.blocks.push_back({600, 600, 1800, 1500});
  p.patches.push_back({p.blocks.back(), kBlack / 255.0});
  for (int i = 0; i < 4; ++i) p.patches.push_back({{600.0 + 700 * i, 1800, 1200.0 + 700 * i, 2400}, kSteps[i] / 255.0});
  p.white.push_back({2100, 600, 3300, 1500});
  return p;
}

bool WritePng(const std::string& path, const Page& page) {
  std::vector<uint8_t> rgb(size_t(kPngW) * kPngH * 3, 255);
  auto fill = [&](const Rect& r, int v) {
    for (int y = int(r.y0 / 4); y < int(r.y1 / 4); ++y)
      for (int x = int(r.x0 / 4); x < int(r.x1 / 4); ++x)
        for (int c = 0; c < 3; ++c) rgb[(size_t(y) * kPngW + size_t(x)) * 3 + size_t(c)] = uint8_t(v);
  };
  for (const Rect& b : page.blocks) fill(b, kBlack);
  for (int i = 0; i < 4; ++i) fill(page.patches[size_t(i) + 1].first, kSteps[i]);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, kPngW, kPngH, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  const png_uint_32 ppm = png_uint_32(std::lround(kPngDpi / 0.0254));
  png_set_pHYs(png, info, ppm, ppm, PNG_RESOLUTION_METER);
  png_write_info(png, info);
  for (int y = 0; y < kPngH; ++y) png_write_row(png, &rgb[size_t(y) * kPngW * 3]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(f) == 0;
}

// The comparison: edges within a pixel, white within 2 %, patches within 3
// levels of 255 (the edge test's crossing of a sharp edge lies on a whole
// pixel: a little room for the arithmetic and for the levels' rounding to
// whole steps, which moves a crossing by a few thousandths of a pixel).
constexpr double kEdge = 1.01, kFlat = 0.02, kLevels = 3.0;
// A patch within 6 levels of its page value.
constexpr double kPageLevels = 6.0;

bool Pass(const Figures& f) {
  return f.edges > 0 && f.patches > 0 && f.edge <= kEdge && f.flat <= kFlat && f.gray <= kLevels && f.streak <= kLevels;
}

enum class Broken { None, NoDarkShading, WrongGain };

struct AcceptCase {
  const char* name;
  bool png;
  int bits, dpi;
  double x, y, w, h;  // the window on the document, 1/1200 in
  Broken broken = Broken::None;
};

class Acceptance : public ProductDeviceTest, public ::testing::WithParamInterface<AcceptCase> {
 protected:
  // The page's scan as the driver interface runs it: a new calibration,
  // then the start, the first read's start, every line, the stop.
  bool ScanPage(const AcceptCase& c, Image* out) {
    const int pixels = int(std::lround(c.w * c.dpi / 1200)), lines = int(std::lround(c.h * c.dpi / 1200));
    const int xorg = int(std::lround(c.x * c.dpi / 1200)), yorg = int(std::lround(c.y * c.dpi / 1200));
    scan.m_nSource = 0;
    scan.m_nScanSource = 0;
    scan.m_nSide = 2;
    scan.m_bAdf = false;
    scan.m_imgReq = tagIMG{c.bits, c.dpi, c.dpi, xorg, yorg, (pixels * c.bits + 7) / 8, pixels, lines, 1, 0, 128};
    scan.m_imgUser = scan.m_imgReq;
    scan.CalibrationStatus(false);
    if (!scan.Calibration()) {
      ADD_FAILURE() << "Calibration, last error " << scan.GetMyLastError();
      return false;
    }
    if (c.broken == Broken::WrongGain) {
      // The front end's gain a tenth off what the calibration chose.
      for (int ch = 0; ch < 3; ++ch) {
        double factor = scan.Gain(ch, false) * 1.1;
        scan.Gain(factor, ch, false);
      }
      scan.WriteAllAfe();
    }
    if (!scan.StartScan1()) {
      ADD_FAILURE() << "StartScan1";
      return false;
    }
    scan._GMMENB(0, false);  // an identity gamma: the samples' high bytes
    if (!scan.StartScan2(1)) {
      ADD_FAILURE() << "StartScan2";
      return false;
    }
    out->spp = c.bits == 24 ? 3 : 1;
    out->pixels = scan.m_imgHw.pixelsPerLine;
    std::vector<uint8_t> line(size_t(scan.m_imgHw.bytesPerLine) + 16);
    for (int i = 0; i < scan.m_imgHw.lines && scan.GetLine(line.data()); ++i) out->lines.push_back(line);
    EXPECT_EQ(out->lines.size(), size_t(scan.m_imgHw.lines));
    EXPECT_TRUE(scan.StopScan());
    // Where the request lies on the document: the layout's origin places it.
    out->pitchX = 1200.0 / scan.m_imgHw.xdpi;
    out->pitchY = 1200.0 / scan.m_imgHw.ydpi;
    out->x0 = double(xorg) * 1200 / c.dpi;
    out->y0 = double(yorg) * 1200 / c.dpi;
    return !out->lines.empty();
  }
};

// Reproduces the page: edges within a pixel, white flat within 2 %, gray
// patches within 3 levels of their reflectance times the white target and
// within 6 of their page values, paper white near full scale; a broken
// calibration step fails the same comparison.
TEST_P(Acceptance, ReproducesThePage) {
  const AcceptCase& c = GetParam();
  config.lampWarmUpMs = 0;  // the lamp warm when the scan starts; its warm-up is the driver interface's
  Open(c.broken == Broken::NoDarkShading ? model_file::Strings{{"SkipAutoAfe", "0,1,0"}} : model_file::Strings{});
  Page page;
  std::string png;
  if (c.png) {
    page = PngPage();
    png = "/tmp/dravex-accept-" + std::to_string(getpid()) + ".png";
    ASSERT_TRUE(WritePng(png, page));
    std::string error;
    ASSERT_TRUE(scanner->SetPages(png, &error)) << error;
  } else {
    page = ChartPage(scanner->ChartFeatures());
  }
  scanner->SetImageBufferBytes(uint64_t(64) * 3 * 2550 * 4);
  Image image;
  const bool scanned = ScanPage(c, &image);
  if (!png.empty()) std::remove(png.c_str());
  ASSERT_TRUE(scanned);
  std::vector<double> target;
  for (int ch = 0; ch < image.spp; ++ch) target.push_back(scan.PixelGain()[image.spp == 3 ? ch : 1] / 256.0);
  const Figures f = Measure(image, page, target);
  std::printf(
      "[accept] %-20s %s %4d dpi: largest edge error %.2f px (%d edges), white flat %.2f %% (level %.1f), "
      "worst gray patch %.2f levels, worst column %.2f levels (%d patches)\n",
      c.name, c.bits == 24 ? "colour" : "gray  ", c.dpi, f.edge, f.edges, 100 * f.flat, f.whiteLevel, f.gray, f.streak,
      f.patches);
  if (c.broken == Broken::None) {
    EXPECT_GT(f.edges, 0);
    EXPECT_GT(f.patches, 0);
    EXPECT_LE(f.edge, kEdge);
    EXPECT_LE(f.flat, kFlat);
    EXPECT_LE(f.gray, kLevels);
    EXPECT_LE(f.streak, kLevels);
    EXPECT_LE(f.page, kPageLevels) << "a patch against its page value";
    EXPECT_LE(f.paper, 3.0) << "paper white";
  } else {
    EXPECT_FALSE(Pass(f)) << "a broken calibration passes the comparison";
  }
}

// The chart's inch: the left block's lower right corner, paper, the second
// gray patch. The PNG's inch: its block's lower right corner, two steps and
// its white field.
constexpr AcceptCase kChartInch{"", false, 24, 600, 2400, 1500, 1200, 1200};
constexpr AcceptCase kPngInch{"", true, 24, 600, 1500, 1200, 1200, 1200};

AcceptCase Named(AcceptCase c, const char* name, int bits, Broken broken = Broken::None) {
  c.name = name;
  c.bits = bits;
  c.broken = broken;
  return c;
}

INSTANTIATE_TEST_SUITE_P(Product, Acceptance,
                         ::testing::Values(AcceptCase{"ChartPageGray", false, 8, 300, 0, 0, 10200, 14040},
                                           AcceptCase{"ChartPageColour", false, 24, 300, 0, 0, 10200, 14040},
                                           Named(kChartInch, "ChartInchGray", 8),
                                           Named(kChartInch, "ChartInchColour", 24),
                                           AcceptCase{"PngPageGray", true, 8, 300, 0, 0, 10200, 14040},
                                           AcceptCase{"PngPageColour", true, 24, 300, 0, 0, 10200, 14040},
                                           Named(kPngInch, "PngInchGray", 8), Named(kPngInch, "PngInchColour", 24),
                                           Named(kChartInch, "BrokenNoDarkShading", 24, Broken::NoDarkShading),
                                           Named(kChartInch, "BrokenWrongGain", 24, Broken::WrongGain)),
                         [](const ::testing::TestParamInfo<AcceptCase>& i) { return std::string(i.param.name); });

}  // namespace
