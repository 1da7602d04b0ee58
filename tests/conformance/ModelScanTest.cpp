// Every virtual model scans a right page through the function table on its
// settings file (tests/fixtures/models/<model>): the flatbed, the film
// sources of the CCD models under the transparency lamp, the feeder's sides
// of the GL846 model. A page of blocks, gray and colour patches and white
// fields lies on the glass (or is fed); each case scans it whole, a band of
// it or an inch of it, and compares what came with the page: the blocks'
// edges within a pixel, the gray patches within 5 levels of the page, the
// white fields flat within 2 % and within 5 of paper white, each colour
// patch's channels within 8 levels of the page's. Gray read on one colour
// row shows the colour patches' values of that row. Besides the models'
// files, a product's other choices on a model (tests/fixtures/model-cases).
// A negative in the adapter's holder is compared with what its film lets
// through. The figures measured are printed.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "Api.h"
#include "conformance/ScanClient.h"
#include "support/PageChecks.h"
#include "support/TempHome.h"

namespace {

using namespace scanclient;
namespace fs = std::filesystem;
namespace pf = pagecheck;

// The page, 300 dpi, the whole glass: three bands of 3.9 in, each with a
// bar along its top, two black blocks, a white field beside the first,
// seven gray patches and seven colour patches below them, all of the first
// block's column inside the film frame (x 2.25 to 6.25 in, 5 in from the
// top).
constexpr int kBand = 1170;
constexpr int kGrays[7] = {0, 36, 73, 109, 146, 182, 219};
constexpr std::array<uint8_t, 3> kColours[7] = {{255, 0, 0},   {0, 255, 0},   {0, 0, 255},  {0, 255, 255},
                                                 {255, 0, 255}, {255, 255, 0}, {200, 120, 60}};

pngpage::Page ModelPage() {
  pngpage::Page p;
  p.blocks.clear();
  p.patches.clear();
  for (int k = 0; k < 3; ++k) {
    const int b = k * kBand;
    // On a fed sheet the bar places the image on the page (the first lies
    // along the sheet's leading edge).
    p.blocks.push_back({150, b, 2400, b + 40});
    p.blocks.push_back({700, b + 60, 1000, b + 360});
    p.blocks.push_back({2000, b + 100, 2400, b + 300});
    for (int i = 0; i < 7; ++i) {
      const int x = 700 + 110 * i;
      p.patches.push_back({{x, b + 420, x + 100, b + 620}, uint8_t(kGrays[i])});
      p.colours.push_back({{x, b + 680, x + 100, b + 880}, kColours[i]});
    }
  }
  return p;
}

// The same page in 1/1200 inch for the comparison; mirrored across, as the
// back of its sheet shows it.
pf::Page OnGlass(const pngpage::Page& p, bool colours, bool mirrored) {
  pf::Page out;
  auto r = [&](const pngpage::Rect& q) {
    return mirrored ? pf::Rect{4.0 * (p.width - q.x1), 4.0 * q.y0, 4.0 * (p.width - q.x0), 4.0 * q.y1}
                    : pf::Rect{4.0 * q.x0, 4.0 * q.y0, 4.0 * q.x1, 4.0 * q.y1};
  };
  for (const auto& b : p.blocks) out.blocks.push_back(r(b));
  for (const auto& g : p.patches) out.patches.push_back({r(g.r), g.level / 255.0});
  if (colours)
    for (const auto& c : p.colours) out.colours.push_back({r(c.r), {double(c.rgb[0]), double(c.rgb[1]), double(c.rgb[2])}});
  for (int k = 0; k < 3; ++k) {
    const int b = k * kBand;
    out.white.push_back(r({1050, b + 60, 1850, b + 360}));
    out.white.push_back(r({100, b + 60, 600, b + 360}));
  }
  return out;
}


// The sheet in the feeder: the page, then paper white to its end.
constexpr int kSheetMils = 11700;

// The table's entries the feeder cases use besides the scan's.
struct ModelTable : ScanApiTable {
  int Calibrate(int source) const { return At<SCANAPI_DoCalibration>(24)(tagSCANAPI_SOURCE(source)); }
  int AdfControl(int action) const { return At<SCANAPI_AdfControl>(13)(tagSCANAPI_ADF_ACTION(action)); }
};

enum Part { kWhole, kBand0, kBand1, kBand2, kInch };

// The film frame of the CCD models' settings, 1/300 inch: 4 x 5 in from
// x 2.25 in at the document origin.
constexpr double kFilmLeft = 675, kFilmWidth = 1200, kFilmHeight = 1500;

struct ModelCase {
  std::string name;
  std::string model;
  int source;  // table source: 0 flatbed, 1 positive, 2 negative, 3 feeder
  int side;    // feeder: 2 front, 4 back, 6 both
  int type, depth, dpi;
  Part part;
  int row;  // gray on one colour row (1 red, 2 green, 3 blue); 0 the driver's choice
  std::string settings = {};  // a product's other choice (tests/fixtures/model-cases); empty: the model's file
  vscan::Film film = vscan::Film::kPositive;  // in the adapter's holder
  double gamma = 1;                           // the caller's curve on the start record: level^(1/gamma); 1 none
};

class ModelScan : public ScaledClientTest, public ::testing::WithParamInterface<ModelCase> {
 protected:
  void SetUp() override {
    // The table of the linked library, which the client reaches through the program.
    ASSERT_NE(SCANAPI_GetFunctionTable(), nullptr);
    ScaledClientTest::SetUp();
    dir = fs::temp_directory_path() / ("dravex-models-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    WritePng((dir / "page.png").string(), page);
    t.t = api.t;
  }
  void TearDown() override {
    ScaledClientTest::TearDown();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void Compare(const ModelCase& c, const std::string& side, const uint8_t* image, unsigned lines, unsigned bytesPerLine,
               double x0, double y0, double width, bool mirrored);
  pf::Page OnNegative(bool inverted, double gamma) const;
  fs::path dir;
  pngpage::Page page = ModelPage();
  ModelTable t;
};

// One side's image against the page (mirrored across for the back of a
// sheet) at x0, y0 (1/1200 inch from the document origin); the figures
// printed, the bounds asserted.
void ModelScan::Compare(const ModelCase& c, const std::string& side, const uint8_t* image, unsigned lines,
                        unsigned bytesPerLine, double x0, double y0, double width, bool mirrored) {
  pf::Image im;
  im.spp = c.type == SCANAPI_MODE_COLOR ? 3 : 1;
  im.bits = c.type == SCANAPI_MODE_LINEART ? 1 : c.depth;
  im.pixels = int(std::lround(width * c.dpi / 300));
  for (unsigned y = 0; y < lines; ++y)
    im.lines.emplace_back(image + size_t(y) * bytesPerLine, image + size_t(y + 1) * bytesPerLine);
  im.pitchX = im.pitchY = 1200.0 / c.dpi;
  im.x0 = x0;
  im.y0 = y0;
  if (c.source == SCANAPI_SOURCE_ADF) {
    // A fed sheet comes as far past the feeder sensor as its load left it:
    // the bar along the top of the window's band (its lower edge, black to
    // paper) in the image places the page, within a tenth of an inch of the
    // image's top.
    // A contact sensor's colours are read a third of a line apart: the
    // channels' mean.
    const int x = im.pixels / 2;
    double sum = 0;
    for (int ch = 0; ch < im.spp; ++ch) {
      std::vector<double> column;
      for (unsigned y = 0; y < lines && y * im.pitchY < 1200; ++y) column.push_back(im.At(int(y), x, ch));
      double bar = NAN;
      for (size_t y = 1; y < column.size() && std::isnan(bar); ++y)
        if (column[y - 1] < 128 && column[y] >= 128) bar = y - 0.5 + (128 - column[y - 1]) / (column[y] - column[y - 1]);
      ASSERT_FALSE(std::isnan(bar)) << side << ": no bar in the image's first inch, channel " << ch;
      sum += bar;
    }
    const double lead = sum / im.spp * im.pitchY - 160;  // the bar's lower edge lies 160/1200 in below its top
    std::printf("[models] %-40s page %.3f in from where the image puts it\n", (c.name + side).c_str(), lead / 1200);
    EXPECT_LE(std::fabs(lead), 120) << "the page a tenth of an inch off or more";
    im.y0 = y0 - lead;
  }
  const bool lineArt = c.type == SCANAPI_MODE_LINEART;
  const bool negative = c.film == vscan::Film::kNegative;
  // The Negative source inverts where the product's file has the gamma on.
  const bool inverts = c.source == SCANAPI_SOURCE_NEGATIVE && c.settings.ends_with("-negative");
  pf::Page want = negative ? OnNegative(inverts, c.gamma) : OnGlass(page, !lineArt, mirrored);
  if (lineArt) want.patches.clear();
  const std::vector<double> target(3, pf::kPaperWhite);
  const pf::Figures f = pf::Measure(im, want, target, c.row > 0 ? c.row - 1 : -1);
  const std::string name = c.name + side;
  std::printf("[models] %-40s edges %d, largest error %.2f px; white %.1f, flat within %.2f %%; worst gray patch "
              "%.1f levels off the page (%d), worst colour channel %.1f (%d)\n",
              name.c_str(), f.edges, f.edge, f.whiteLevel, 100 * f.flat, f.page, f.patches, f.colour,
              f.colourPatches);
  std::string grays, colours;
  for (double v : f.grayLevels) grays += " " + std::to_string(int(std::lround(v)));
  for (double v : f.colourLevels) colours += " " + std::to_string(int(std::lround(v)));
  std::printf("[models] %-40s gray patches:%s\n[models] %-40s colour patches:%s\n", name.c_str(), grays.c_str(),
              name.c_str(), colours.c_str());
  SCOPED_TRACE(name);
  EXPECT_GT(f.edges, 0);
  EXPECT_LE(f.edge, 1.01) << "an edge more than a pixel off";
  // Both sides of a sheet read together (the sensors at half their
  // resolution, in pairs) stay within 2.1 %: some columns come out 1.6 to 2
  // % low on either side. A period then reads two photosites, and the
  // virtual scanner shades and holds each photosite to full scale before it
  // takes their mean, so the brighter photosite of a period clips where the
  // period's entry lifts it past full scale (the product's sensor, two
  // photosites a period, clips there as well).
  if (negative) {
    // Its flat fields may lie below paper white (the base's blue
    // uninverted): each channel within as many levels as paper white's 2 %.
    double worst = 0;
    for (const pf::Rect& r : want.white) {
      pf::Area a;
      if (!pf::InnerArea(im, r, &a)) continue;
      for (int ch = 0; ch < im.spp; ++ch) {
        const double mean = pf::Mean(im, a, ch);
        for (int j = a.j0; j < a.j1; ++j)
          for (int i = a.i0; i < a.i1; ++i) worst = std::max(worst, std::fabs(im.At(j, i, ch) - mean));
      }
    }
    std::printf("[models] %-40s flat fields within %.1f levels\n", name.c_str(), worst);
    EXPECT_LE(worst, 0.02 * pf::kPaperWhite) << "a flat field not flat";
  } else {
    EXPECT_LE(f.flat, c.side == 6 ? 0.021 : 0.02) << "white not flat";
  }
  if (!lineArt) {
    if (!negative) {
      EXPECT_LE(f.paper, 5.0) << "paper white " << f.whiteLevel;
    }
    EXPECT_LE(f.page, 5.0) << "a gray patch against the page";
    if (c.part != kInch) {
      EXPECT_GT(f.colourPatches, 0);
    }
    EXPECT_LE(f.colour, 8.0) << "a colour patch's channel against the page";
  }
}

// A negative of the page against what its film lets through: the blocks'
// edges where the page's are; every block, patch and white field at the
// level its transmittance gives once calibration has made the clear window
// paper white, complemented when the driver inverts the negative, then
// through the caller's curve; flat where the image is bright (the white
// fields inverted, the blocks not).
pf::Page ModelScan::OnNegative(bool inverted, double gamma) const {
  const pf::Page glass = OnGlass(page, true, false);
  pf::Page out;
  out.blocks = glass.blocks;
  auto level = [&](const pf::Rect& r) {
    const vscan::Rgb t = scanner->FilmTruth((r.x0 + r.x1) / 2, pf::kDocumentY + (r.y0 + r.y1) / 2);
    std::array<double, 3> v{};
    for (int c = 0; c < 3; ++c) {
      const double shaded = pf::kPaperWhite * t[c] / pf::kPaper;
      v[size_t(c)] = 255 * std::pow((inverted ? 255 - shaded : shaded) / 255, 1 / gamma);
    }
    return v;
  };
  for (const pf::Rect& b : glass.blocks) out.colours.push_back({b, level(b)});
  for (const auto& [r, ignored] : glass.patches) out.colours.push_back({r, level(r)});
  for (const auto& [r, ignored] : glass.colours) out.colours.push_back({r, level(r)});
  for (const pf::Rect& w : glass.white) out.colours.push_back({w, level(w)});
  // The bars are too thin for a flat field.
  for (const pf::Rect& b : glass.blocks)
    if (b.y1 - b.y0 > 400) out.white.push_back(b);
  if (inverted) out.white = glass.white;
  return out;
}

TEST_P(ModelScan, ThePageComesOutRight) {
  const ModelCase& c = GetParam();
  TempHome home;  // the feeder's stored shading
  Open(c.model, c.settings.empty() ? "models/" + c.model : "model-cases/" + c.settings);
  // Two-sided colour to gray, the whole sheet: its last fifth of an inch
  // black, so that both sides' last lines show where the sheet ends.
  const bool sheetEnd = c.settings == "gl846-colortogray" && c.part == kWhole;
  if (sheetEnd) {
    page.blocks.push_back({150, 3 * kBand - 60, 2400, 3 * kBand});
    WritePng((dir / "page.png").string(), page);
  }
  std::string error;
  ASSERT_TRUE(scanner->SetPages((dir / "page.png").string(), &error)) << error;
  scanner->LoadFilm(c.film);
  // The window, 1/300 inch from the source's origin: the glass's document
  // origin, the film frame's top left corner, the sheet's.
  const bool film = c.source == SCANAPI_SOURCE_POSITIVE || c.source == SCANAPI_SOURCE_NEGATIVE;
  const bool feeder = c.source == SCANAPI_SOURCE_ADF;
  const double frameX = film ? kFilmLeft : 0;
  double left = 0, top = 0, width = film ? kFilmWidth : 2550, height = film ? kFilmHeight : 3 * kBand;
  if (c.part >= kBand0 && c.part <= kBand2) {
    top = (c.part - kBand0) * kBand;
    height = kBand;
  }
  // The inch: the first block's lower right corner, the white field, the
  // gray patches' tops; on the feeder its upper right corner from the
  // sheet's leading edge.
  if (c.part == kInch) left = 850 - frameX, top = feeder ? 0 : 210, width = 300, height = 300;
  if (feeder) {
    // Both sides calibrated on the calibration sheet, then the page fed.
    scanner->LoadCalibrationSheet(kSheetMils);
    ASSERT_EQ(t.Calibrate(SCANAPI_SOURCE_ADF), 0);
    // The calibration sheet went through as the tray's first sheet: the
    // page is the second of the list.
    scanner->LoadFeeder({kSheetMils});
    const std::string png = (dir / "page.png").string();
    ASSERT_TRUE(scanner->SetPages(png + ":" + png, &error)) << error;
    ASSERT_EQ(t.AdfControl(SCANAPI_ADF_LOAD), 0);
  }
  tagSCANAPI_SCAN_PROPERTY r = Request(c.source, c.type, c.depth, c.dpi, left, top, width, height);
  tagSCANAPI_STARTSCAN start = StartRecord(&r);
  start.pfnCallback = nullptr;
  std::vector<uint16_t> curve;  // 16-bit entries, a table per channel
  if (c.gamma != 1) {
    curve.resize(3 * 65536);
    for (size_t k = 0; k < curve.size(); ++k)
      curve[k] = uint16_t(std::lround(65535 * std::pow(double(k % 65536) / 65535, 1 / c.gamma)));
    start.pGammaMap = curve.data();
  }
  start.Flags[1] = uint8_t(c.side << 5);
  if (c.row) start.GrayChannel = tagSCANAPI_CHANNEL(c.row);
  if (feeder) {
    // The page from the sheet's top; both sides into their own buffers.
    tagSCANAPI_IMAGE_INFO layout{};
    ASSERT_EQ(t.Layout(&r, &layout), 0);
    ASSERT_EQ(t.Start(&start), 0);
    const unsigned bpl = layout.BytesPerLine, n = layout.Lines;
    std::vector<uint8_t> front(size_t(bpl) * n), back(size_t(bpl) * n);
    unsigned got = 0;
    const unsigned chunk = std::max(1u, n / 10);
    while (got < n) {
      unsigned lines = 0;
      const unsigned want = std::min(chunk, n - got);
      const int result = c.side == 6 ? t.ReadDuplex(front.data() + size_t(got) * bpl, back.data() + size_t(got) * bpl,
                                                    want * bpl, &lines)
                                     : t.Read(front.data() + size_t(got) * bpl, want * bpl, &lines);
      got += lines;
      if (result != 0 || lines == 0) {
        ADD_FAILURE() << "read: " << result << " after " << got << " of " << n << " lines";
        break;
      }
    }
    EXPECT_EQ(t.Stop(), 0);
    ASSERT_EQ(got, n);
    if (c.side != 4) Compare(c, c.side == 6 ? " front" : "", front.data(), n, bpl, left * 4, top * 4, width, false);
    if (c.side == 4) Compare(c, "", front.data(), n, bpl, left * 4, top * 4, width, true);
    if (c.side == 6) Compare(c, " back", back.data(), n, bpl, left * 4, top * 4, width, true);
    if (sheetEnd) {
      // The middle half across, line by line over the image's last half
      // inch: the bar's top edge (paper to black) and the sheet's end (black
      // to the feeder's background) a fifth of an inch apart.
      const unsigned pixels = unsigned(std::lround(width * c.dpi / 300));
      auto level = [&](const std::vector<uint8_t>& side, unsigned line) {
        double sum = 0;
        const uint8_t* l = side.data() + size_t(line) * bpl;
        for (unsigned x = pixels / 4; x < 3 * pixels / 4; ++x)
          sum += c.depth == 1 ? ((l[x / 8] & (0x80 >> (x % 8))) ? 255 : 0)
                 : c.depth == 16 ? (l[2 * x] | l[2 * x + 1] << 8) / 257.0
                                 : l[x];
        return sum / (pixels / 2);
      };
      for (const auto* side : {&front, &back}) {
        SCOPED_TRACE(side == &front ? "front" : "back");
        double barTop = NAN, end = NAN;
        for (unsigned y = n - unsigned(c.dpi / 2); y < n; ++y) {
          const double a = level(*side, y - 1), b = level(*side, y);
          const double at = y - 0.5 + (128 - a) / (b - a);
          if (a >= 128 && b < 128 && std::isnan(barTop)) barTop = at;
          if (a < 128 && b >= 128) end = at;
        }
        ASSERT_FALSE(std::isnan(barTop)) << "no bar at the sheet's end";
        ASSERT_FALSE(std::isnan(end)) << "the image ends before the sheet";
        std::printf("[models] %-40s sheet's end %.2f lines below the bar's top edge\n",
                    (c.name + (side == &front ? " front" : " back")).c_str(), end - barTop);
        EXPECT_NEAR(end - barTop, 0.2 * c.dpi, 1.0) << "the sheet's end a fifth of an inch below the bar's top";
      }
    }
    return;
  }
  const Scanned s = ScanPage(t, start);
  ASSERT_EQ(s.start, 0);
  EXPECT_EQ(s.read, 0);
  EXPECT_EQ(s.stop, 0);
  ASSERT_EQ(s.linesGot, s.linesAsked);
  // The lamp the source asks for burns, and only that one.
  if (scanner->Config().hasTransparencyLamp) {
    EXPECT_EQ(scanner->Lamp(1).on, film);
    EXPECT_EQ(scanner->Lamp(0).on, !film);
  }
  Compare(c, "", s.image.data(), s.linesGot, s.bytesPerLine, (frameX + left) * 4, top * 4, width, false);
}

// Gray on the green row of a CCD whose positions count a coarser unit than
// its sensor's lines (1/600 inch against 2400 dpi): the carriage goes on by
// the rows' distance in sensor lines turned into that unit, so that the
// green row, not the red one, starts at the window's top.
TEST_F(ModelScan, GrayOnTheGreenRowWithAUnitCoarserThanTheSensorsLine) {
  Open("gl843", "models-gl843-unit600");
  std::string error;
  ASSERT_TRUE(scanner->SetPages((dir / "page.png").string(), &error)) << error;
  tagSCANAPI_SCAN_PROPERTY r = Request(0, 1, 8, 300, 0, 0, 2550, kBand);
  tagSCANAPI_STARTSCAN start = StartRecord(&r);
  start.pfnCallback = nullptr;
  const Scanned s = ScanPage(t, start);
  ASSERT_EQ(s.start, 0);
  ASSERT_EQ(s.linesGot, s.linesAsked);
  const ModelCase c{"gl843_Unit600_Gray8_300", "gl843", 0, 2, 1, 8, 300, kBand0, 0};
  Compare(c, "", s.image.data(), s.linesGot, s.bytesPerLine, 0, 0, 2550, false);
}

// A page given up before its read on a controller that ends a scan by its
// reset: the reset stops the scan's motor there, and the next page, started
// from wherever the carriage stopped, comes out right.
TEST_F(ModelScan, APageGivenUpBeforeItsReadLeavesTheNextPageRight) {
  for (const char* model : {"gl843", "gl841"}) {
    SCOPED_TRACE(model);
    TempHome home;
    Open(model, std::string("models/") + model);
    std::string error;
    ASSERT_TRUE(scanner->SetPages((dir / "page.png").string(), &error)) << error;
    tagSCANAPI_SCAN_PROPERTY r = Request(0, 1, 8, 300, 0, 0, 2550, kBand);
    tagSCANAPI_STARTSCAN start = StartRecord(&r);
    start.pfnCallback = nullptr;
    ASSERT_EQ(t.Start(&start), 0);
    EXPECT_EQ(t.Stop(), 0);
    EXPECT_EQ(scanner->Field("SCAN").value_or(1), 0u) << "the scan ended";
    const Scanned s = ScanPage(t, start);
    ASSERT_EQ(s.start, 0);
    ASSERT_EQ(s.linesGot, s.linesAsked);
    const ModelCase c{std::string(model) + "_AfterAnAbort_Gray8_300", model, 0, 2, 1, 8, 300, kBand0, 0};
    Compare(c, "", s.image.data(), s.linesGot, s.bytesPerLine, 0, 0, 2550, false);
    Close();
    vscan::VirtualBus::Instance().DetachAll();
  }
}

// A lamp model's shading is measured on a warm lamp: the start waits out the
// warm-up, the lamp that warmed up is not lit again after it, and the lamp
// the source asks for burns at (nearly) full
// brightness before every calibration pass the caller is told of; put out
// for the dark lines, it keeps its warmth and is lit again nearly as bright.
TEST_F(ModelScan, TheLampIsWarmBeforeEveryCalibrationPass) {
  for (const char* model : {"gl646", "gl843", "gl843ex"})
    for (int source : {SCANAPI_SOURCE_FLATBED, SCANAPI_SOURCE_POSITIVE}) {
      SCOPED_TRACE(::testing::Message() << model << ", source " << source);
      TempHome home;
      Open(model, std::string("models/") + model);
      std::string error;
      ASSERT_TRUE(scanner->SetPages((dir / "page.png").string(), &error)) << error;
      const int lamp = source == SCANAPI_SOURCE_FLATBED ? 0 : 1;
      std::vector<vscan::LampView> passes;
      vscan::LampView warmedUp;  // at the warm-up's last code
      CallbackLog log;
      log.onCode = [&](int code) {
        if (code == SCANAPI_CALLBACK_WARMUP) warmedUp = scanner->Lamp(lamp);
        if (code == SCANAPI_CALLBACK_CALIBRATE) passes.push_back(scanner->Lamp(lamp));
      };
      g_log = &log;
      tagSCANAPI_SCAN_PROPERTY r = Request(source, 1, 8, 150, 0, 0, 300, 300);
      const Scanned s = ScanPage(t, StartRecord(&r));
      g_log = nullptr;
      ASSERT_EQ(s.start, 0);
      EXPECT_EQ(s.linesGot, s.linesAsked);
      EXPECT_NE(std::find(log.codes.begin(), log.codes.end(), int(SCANAPI_CALLBACK_WARMUP)), log.codes.end())
          << "no warm-up";
      ASSERT_FALSE(passes.empty()) << "no calibration pass told";
      EXPECT_TRUE(warmedUp.on);
      EXPECT_EQ(passes.front().onSinceMicros, warmedUp.onSinceMicros) << "the warmed-up lamp was lit again";
      for (const vscan::LampView& p : passes) {
        std::printf("[models] %s source %d: a pass told at lamp brightness %.3f, lit at %.3f s\n", model, source, p.brightness, p.onSinceMicros / 1e6);
        EXPECT_TRUE(p.on);
        // A lamp lit cold gives 0.6 and 0.75 after 30 % of its warm-up; one
        // put out for the dark lines and lit again gives about 0.98.
        EXPECT_GE(p.brightness, 0.95) << "a pass on a lamp still warming";
      }
      Close();
      vscan::VirtualBus::Instance().DetachAll();
    }
}

// A CCD model's lamp is pulsed: put out by the lamp-off timer between two
// pages (LAMPPWR left at 1), it is lit again only by a pulse, and the next
// page comes out right.
TEST_F(ModelScan, APulsedLampPutOutByItsTimerIsLitAgainForTheNextPage) {
  Open("gl843", "models/gl843");
  std::string error;
  ASSERT_TRUE(scanner->SetPages((dir / "page.png").string(), &error)) << error;
  unsigned int minutes = 1;
  ASSERT_EQ(api.LampOff(&minutes, true), 0);
  tagSCANAPI_SCAN_PROPERTY r = Request(0, 1, 8, 150, 0, 0, 2550, kBand);
  tagSCANAPI_STARTSCAN start = StartRecord(&r);
  start.pfnCallback = nullptr;
  const Scanned first = ScanPage(t, start);
  ASSERT_EQ(first.start, 0);
  // The timer, armed again at the stop, runs out.
  platform::usleep(61ull * 1000000);
  ASSERT_FALSE(scanner->Lamp(0).on);
  ASSERT_EQ(scanner->Field("LAMPPWR").value_or(0), 1u);
  const Scanned s = ScanPage(t, start);
  ASSERT_EQ(s.start, 0);
  ASSERT_EQ(s.linesGot, s.linesAsked);
  EXPECT_TRUE(scanner->Lamp(0).on);
  const ModelCase c{"gl843_AfterTheLampTimer_Gray8_150", "gl843", 0, 2, 1, 8, 150, kBand0, 0};
  Compare(c, "", s.image.data(), s.linesGot, s.bytesPerLine, 0, 0, 2550, false);
}

// The highest resolution of each model: its sensor's.
int HighestDpi(const std::string& model) { return vscan::Model(model).sensorDpi; }

std::vector<ModelCase> Cases() {
  std::vector<ModelCase> out;
  struct Mode {
    const char* name;
    int type, depth;
  };
  const Mode modes[] = {{"LineArt", 0, 1}, {"Gray8", 1, 8}, {"Colour24", 2, 8}, {"Gray16", 1, 16}, {"Colour48", 2, 16}};
  struct Source {
    const char* name;
    int source;
  };
  for (const char* model : {"gl646", "gl841", "gl841-early", "gl843", "gl843ex", "gl846"}) {
    std::vector<Source> sources = {{"Flatbed", SCANAPI_SOURCE_FLATBED}};
    if (vscan::Model(model).hasTransparencyLamp) {
      sources.push_back({"Positive", SCANAPI_SOURCE_POSITIVE});
      sources.push_back({"Negative", SCANAPI_SOURCE_NEGATIVE});
    }
    for (const Source& src : sources) {
      const std::string base = std::string(model) + "_" + src.name + "_";
      const bool film = src.source != SCANAPI_SOURCE_FLATBED;
      for (const Mode& m : modes)
        for (int dpi : {150, 300, 600}) {
          if (m.depth == 16 && dpi == 600) continue;
          // Film offers gray and colour (its capability record), no line art.
          if (film && m.type == SCANAPI_MODE_LINEART) continue;
          const std::string name = base + m.name + "_" + std::to_string(dpi);
          // A whole page at 600 dpi in three bands, each a case of its own.
          if (dpi == 600 && !film) {
            for (int b = 0; b < 3; ++b)
              out.push_back({name + "_Band" + std::to_string(b), model, src.source, 2, m.type, m.depth, dpi,
                             Part(kBand0 + b), 0});
          } else {
            out.push_back({name, model, src.source, 2, m.type, m.depth, dpi, kWhole, 0});
          }
        }
      const int top = HighestDpi(model);
      out.push_back({base + "Gray8_" + std::to_string(top) + "_Inch", model, src.source, 2, 1, 8, top, kInch, 0});
      out.push_back({base + "Colour24_" + std::to_string(top) + "_Inch", model, src.source, 2, 2, 8, top, kInch, 0});
      // Gray on the red and on the blue row (lamp colour).
      out.push_back({base + "GrayOnRed_300", model, src.source, 2, 1, 8, 300, film ? kWhole : kBand0, 1});
      out.push_back({base + "GrayOnBlue_300", model, src.source, 2, 1, 8, 300, film ? kWhole : kBand0, 3});
      // 16 bits a sample at 600 dpi on an inch.
      out.push_back({base + "Gray16_600_Inch", model, src.source, 2, 1, 16, 600, kInch, 0});
      out.push_back({base + "Colour48_600_Inch", model, src.source, 2, 2, 16, 600, kInch, 0});
    }
  }
  // Another product's choice on a model: compressed lines.
  for (const char* model : {"gl646", "gl843", "gl843ex", "gl846"}) {
    const std::string base = std::string(model) + "_Compressed_";
    const std::string file = std::string(model) + "-compressed";
    out.push_back({base + "LineArt_300", model, SCANAPI_SOURCE_FLATBED, 2, 0, 1, 300, kBand0, 0, file});
    out.push_back({base + "Gray8_300", model, SCANAPI_SOURCE_FLATBED, 2, 1, 8, 300, kBand0, 0, file});
    out.push_back({base + "Colour24_300", model, SCANAPI_SOURCE_FLATBED, 2, 2, 8, 300, kBand0, 0, file});
    out.push_back({base + "Gray8_600_Inch", model, SCANAPI_SOURCE_FLATBED, 2, 1, 8, 600, kInch, 0, file});
  }
  // Line art thresholded by the controller.
  for (const char* model : {"gl843", "gl841"}) {
    const std::string base = std::string(model) + "_ControllerLineArt_";
    const std::string file = std::string(model) + "-lineart";
    out.push_back({base + "300", model, SCANAPI_SOURCE_FLATBED, 2, 0, 1, 300, kBand0, 0, file});
    out.push_back({base + "150", model, SCANAPI_SOURCE_FLATBED, 2, 0, 1, 150, kWhole, 0, file});
  }
  // Gray on the automatic channel of a product with true gray (its TrueGray
  // level): the green row at 300 dpi, the red one at 600, the green one
  // above 600; on the glass and on film.
  for (int source : {SCANAPI_SOURCE_FLATBED, SCANAPI_SOURCE_POSITIVE}) {
    const std::string base = std::string("gl843_TrueGray_") + (source ? "Positive_" : "Flatbed_");
    const Part part300 = source ? kWhole : kBand0;
    out.push_back({base + "Gray8_300", "gl843", source, 2, 1, 8, 300, part300, 0, "gl843-truegray"});
    out.push_back({base + "Gray16_300", "gl843", source, 2, 1, 16, 300, part300, 0, "gl843-truegray"});
    out.push_back({base + "Gray8_600_Inch", "gl843", source, 2, 1, 8, 600, kInch, 0, "gl843-truegray"});
    out.push_back({base + "Gray16_600_Inch", "gl843", source, 2, 1, 16, 600, kInch, 0, "gl843-truegray"});
    // A chosen row reads the colour level.
    out.push_back({base + "GrayOnRed_300", "gl843", source, 2, 1, 8, 300, part300, 1, "gl843-truegray"});
    out.push_back({base + "Gray8_1200_Inch", "gl843", source, 2, 1, 8, 1200, kInch, 0, "gl843-truegray"});
    out.push_back({base + "Gray16_1200_Inch", "gl843", source, 2, 1, 16, 1200, kInch, 0, "gl843-truegray"});
  }
  // A negative in the holder. A product whose Negative level has the
  // controller's gamma on: the driver inverts the negative (the gamma map at
  // 8 bits, in software at 16), the film base's cast left in the image. The
  // models' own files (gamma off) and the Positive source deliver the
  // negative as it is.
  for (const char* model : {"gl843", "gl843ex"}) {
    const std::string base = std::string(model) + "_NegativeFilm_";
    const std::string file = std::string(model) + "-negative";
    const vscan::Film negative = vscan::Film::kNegative;
    out.push_back({base + "Gray8_300", model, SCANAPI_SOURCE_NEGATIVE, 2, 1, 8, 300, kWhole, 0, file, negative});
    out.push_back({base + "Colour24_300", model, SCANAPI_SOURCE_NEGATIVE, 2, 2, 8, 300, kWhole, 0, file, negative});
    out.push_back({base + "Colour48_150", model, SCANAPI_SOURCE_NEGATIVE, 2, 2, 16, 150, kWhole, 0, file, negative});
  }
  // The caller's curve acts on the positive the inversion makes.
  for (const auto& [mode, depth, dpi] : {std::tuple{"Colour24_300", 8, 300}, std::tuple{"Colour48_150", 16, 150}})
    out.push_back({std::string("gl843_NegativeFilm_Curve_") + mode, "gl843", SCANAPI_SOURCE_NEGATIVE, 2, 2, depth, dpi,
                   kWhole, 0, "gl843-negative", vscan::Film::kNegative, 2.0});
  out.push_back({"gl843_NegativeFilm_OnPositive_Colour24_300", "gl843", SCANAPI_SOURCE_POSITIVE, 2, 2, 8, 300, kWhole,
                 0, "gl843-negative", vscan::Film::kNegative});
  out.push_back({"gl843_NegativeFilm_GammaOff_Colour24_150", "gl843", SCANAPI_SOURCE_NEGATIVE, 2, 2, 8, 150, kWhole, 0,
                 "", vscan::Film::kNegative});
  // Both sides of a sheet in gray or line art, taken as one colour scan (the
  // feeder's FastGray and Bw levels): the whole sheet, and an inch at 600 dpi.
  for (const Mode& m : {Mode{"LineArt", 0, 1}, Mode{"Gray8", 1, 8}, Mode{"Gray16", 1, 16}})
    for (int dpi : {150, 300}) {
      const std::string name = std::string("gl846_ColourToGray_FeederBoth_") + m.name + "_" + std::to_string(dpi);
      out.push_back({name, "gl846", SCANAPI_SOURCE_ADF, 6, m.type, m.depth, dpi, kWhole, 0, "gl846-colortogray"});
    }
  out.push_back({"gl846_ColourToGray_FeederBoth_Gray8_600_Inch", "gl846", SCANAPI_SOURCE_ADF, 6, 1, 8, 600, kInch, 0,
                 "gl846-colortogray"});
  // The GL846 model's feeder: a sheet's front, back and both sides.
  struct Side {
    const char* name;
    int side;
  };
  for (const Side& side : {Side{"FeederFront", 2}, Side{"FeederBack", 4}, Side{"FeederBoth", 6}}) {
    const std::string base = std::string("gl846_") + side.name + "_";
    for (const Mode& m : modes)
      for (int dpi : {150, 300, 600}) {
        if (m.depth == 16 && dpi == 600) continue;
        const std::string name = base + m.name + "_" + std::to_string(dpi);
        // A whole sheet at 600 dpi in three bands, each a case of its own.
        if (dpi == 600) {
          for (int b = 0; b < 3; ++b)
            out.push_back({name + "_Band" + std::to_string(b), "gl846", SCANAPI_SOURCE_ADF, side.side, m.type, m.depth,
                           dpi, Part(kBand0 + b), 0});
        } else {
          out.push_back({name, "gl846", SCANAPI_SOURCE_ADF, side.side, m.type, m.depth, dpi, kWhole, 0});
        }
      }
    out.push_back({base + "Gray8_600_Inch", "gl846", SCANAPI_SOURCE_ADF, side.side, 1, 8, 600, kInch, 0});
    out.push_back({base + "Colour24_600_Inch", "gl846", SCANAPI_SOURCE_ADF, side.side, 2, 8, 600, kInch, 0});
    out.push_back({base + "GrayOnRed_300", "gl846", SCANAPI_SOURCE_ADF, side.side, 1, 8, 300, kWhole, 1});
    out.push_back({base + "GrayOnBlue_300", "gl846", SCANAPI_SOURCE_ADF, side.side, 1, 8, 300, kWhole, 3});
    out.push_back({base + "Gray16_600_Inch", "gl846", SCANAPI_SOURCE_ADF, side.side, 1, 16, 600, kInch, 0});
    out.push_back({base + "Colour48_600_Inch", "gl846", SCANAPI_SOURCE_ADF, side.side, 2, 16, 600, kInch, 0});
  }
  for (auto& c : out)
    for (auto& ch : c.name)
      if (ch == '-') ch = '_';
  return out;
}

void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Models, ModelScan, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ModelCase>& i) { return i.param.name; });

}  // namespace
