// The application on every virtual model with that model's settings file
// (tests/fixtures/models/<model>; the product's own for default): start-up
// and its preview, then the main window's Color and Gray buttons each save a
// page, which Qt's PNG reader reads back and the page checks compare with
// the glass: each block's edges within a pixel, the white band flat within
// 2 % and within 5 of paper white, the gray patches within 5 levels of the
// page and each colour patch's channels within 8. A model with a lamp shows its warm-up in
// the progress window, its bar growing, then preparing; a contact sensor's
// LEDs need none. The figures measured are printed.
#include <QEvent>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Localized.h"
#include "app/AppFixture.h"
#include "app/ProgressProbe.h"
#include "app/ScanPages.h"
#include "support/PageChecks.h"

namespace fs = std::filesystem;
namespace pf = pagecheck;

namespace {

// The page, 300 dpi, in its top 3.5 x 8.3 inches: two black blocks, a white
// band across nearly the whole width below them, and a row of seven gray
// patches beside seven colour patches.
constexpr int kScanWidth = 2500, kScanHeight = 1050;
constexpr int kGrays[7] = {0, 36, 73, 109, 146, 182, 219};
constexpr std::array<uint8_t, 3> kColours[7] = {{255, 0, 0},   {0, 255, 0},   {0, 0, 255},   {0, 255, 255},
                                                {255, 0, 255}, {255, 255, 0}, {200, 120, 60}};
constexpr pngpage::Rect kWhiteBand{100, 520, 2450, 720};

pngpage::Page ModelPage() {
  pngpage::Page p;
  p.blocks = {{300, 150, 700, 450}, {1850, 150, 2250, 450}};
  p.patches.clear();
  for (int i = 0; i < 7; ++i) {
    p.patches.push_back({{200 + 150 * i, 800, 320 + 150 * i, 1000}, uint8_t(kGrays[i])});
    p.colours.push_back({{1350 + 150 * i, 800, 1470 + 150 * i, 1000}, kColours[i]});
  }
  return p;
}

// The same page in 1/1200 inch for the comparison.
pf::Page OnGlass(const pngpage::Page& p) {
  auto r = [](const pngpage::Rect& q) { return pf::Rect{4.0 * q.x0, 4.0 * q.y0, 4.0 * q.x1, 4.0 * q.y1}; };
  pf::Page out;
  for (const auto& b : p.blocks) out.blocks.push_back(r(b));
  for (const auto& g : p.patches) out.patches.push_back({r(g.r), g.level / 255.0});
  for (const auto& c : p.colours)
    out.colours.push_back({r(c.r), {double(c.rgb[0]), double(c.rgb[1]), double(c.rgb[2])}});
  out.white.push_back(r(kWhiteBand));
  return out;
}

// What the progress window showed, in order: each change of its title or
// percentage as it was painted.
class ProgressRecorder : public QObject {
 public:
  struct Seen {
    std::string title, percentage;
  };
  ProgressRecorder() { qApp->installEventFilter(this); }
  ~ProgressRecorder() override { qApp->removeEventFilter(this); }
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() != QEvent::Show && e->type() != QEvent::Paint) return false;
    auto* w = qobject_cast<QWidget*>(o);
    if (!w || w->window()->objectName() != "mProgressWindow" || !w->window()->isVisible()) return false;
    const Seen now{Title(w->window()), Percentage(w->window())};
    if (seen.empty() || seen.back().title != now.title || seen.back().percentage != now.percentage) seen.push_back(now);
    return false;
  }
  std::vector<Seen> seen;
};

class ModelAppTest : public ControllerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ModelAppTest, TheColourAndGrayButtonsSaveRightPages) {
  const std::string model = GetParam();
  if (model != "default") env->UseFixture(std::string(DRAVEX_TEST_FIXTURES) + "/models/" + model);
  const pngpage::Page page = ModelPage();
  env->LayPage(page);
  ProgressRecorder progress;
  ASSERT_EQ(StartApp(model), -1);
  Controller& c = app->c();
  ASSERT_EQ(c.iScanUtility, kTargetFile);  // the factory's target
  app->Tick();                             // the start-up preview, the lamp cold
  ASSERT_TRUE(app->services().alerts.empty()) << app->services().AlertMessages().join("\n").toStdString();

  // The lamp's warm-up: its title, a bar that grows and never shrinks, then
  // preparing the scanner.
  std::string titles;
  for (const auto& s : progress.seen) titles += "[" + s.title + " " + s.percentage + "]";
  std::printf("[app-models] %s progress window: %s\n", model.c_str(), titles.c_str());
  const auto warm = std::find_if(progress.seen.begin(), progress.seen.end(),
                                 [](const ProgressRecorder::Seen& s) { return s.title == "Warming up..."; });
  const bool lamp = scanner->Config().lampWarmUpMs > 0;
  if (lamp) {
    ASSERT_NE(warm, progress.seen.end()) << titles;
    std::vector<int> percents;
    auto after = warm;
    for (; after != progress.seen.end() && after->title == "Warming up..."; ++after)
      percents.push_back(std::atoi(after->percentage.c_str()));
    ASSERT_NE(after, progress.seen.end()) << titles;
    EXPECT_EQ(after->title, LocalizedString("Preparing the scanner...", "InfoPlist")) << titles;
    ASSERT_GE(percents.size(), 2u) << titles;
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << titles;
    EXPECT_GT(percents.back(), percents.front()) << titles;
  } else {
    EXPECT_EQ(warm, progress.seen.end()) << "a contact sensor's LEDs need no warm-up: " << titles;
  }

  // A colour and a gray page at 300 dpi, the page's top 3.5 inches nearly
  // across the glass, saved as PNG, each from the main window's button (the
  // front panel of a release below 0x302 has no interrupt status byte to be
  // read by).
  scanpages::NeutralModes(c, 300);
  c.iFileFormat = 3;
  scanpages::SelectArea(c, 0, 0, kScanWidth, kScanHeight);
  struct Mode {
    QPushButton* button;
    const char* command;
    bool gray;
  };
  for (const Mode& m :
       {Mode{c.ColorScanButton, "setColorScan:", false}, Mode{c.GrayScanButton, "setGrayscaleScan:", true}}) {
    SCOPED_TRACE(m.command);
    const int before = calllog::Count(m.command);
    m.button->click();
    ASSERT_TRUE(app->TickUntil([&] { return calllog::Count(m.command) > before; }));
    ASSERT_TRUE(app->services().alerts.empty()) << app->services().AlertMessages().join("\n").toStdString();
    const std::string path = c.sSavePathByClosePreview;
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(defaultSaving));
    EXPECT_EQ(fs::path(path).extension(), ".png");

    const QImage file(QString::fromStdString(path));
    ASSERT_FALSE(file.isNull()) << path;
    ASSERT_EQ(file.size(), QSize(kScanWidth, kScanHeight));
    EXPECT_NEAR(file.dotsPerMeterX() * 0.0254, 300, 0.5);
    EXPECT_EQ(file.isGrayscale(), m.gray);
    const QImage read = file.convertToFormat(m.gray ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
    pf::Image im;
    im.spp = m.gray ? 1 : 3;
    im.bits = 8;
    im.pixels = read.width();
    im.pitchX = im.pitchY = 1200.0 / 300;
    for (int y = 0; y < read.height(); ++y)
      im.lines.emplace_back(read.constScanLine(y), read.constScanLine(y) + im.spp * read.width());
    pf::Page want = OnGlass(page);
    // Gray is read on the row the driver chooses: the colour patches show
    // that row's values, which the page does not fix.
    if (m.gray) want.colours.clear();
    const pf::Figures f = pf::Measure(im, want, std::vector<double>(3, pf::kPaperWhite));
    std::string grays;
    for (double v : f.grayLevels) grays += " " + std::to_string(int(std::lround(v)));
    std::printf(
        "[app-models] %s %s edges %d, largest error %.2f px; white %.1f, flat within %.2f %%; worst gray "
        "patch %.1f levels off the page (%d), worst colour channel %.1f (%d); gray patches:%s\n",
        model.c_str(), m.gray ? "gray" : "colour", f.edges, f.edge, f.whiteLevel, 100 * f.flat, f.page, f.patches,
        f.colour, f.colourPatches, grays.c_str());
    EXPECT_EQ(f.edges, 2 * 4 * im.spp);  // each block's four edges in each channel
    EXPECT_LE(f.edge, 1.01) << "an edge more than a pixel off";
    EXPECT_LE(f.flat, 0.02) << "white not flat";
    EXPECT_LE(f.paper, 5.0) << "paper white " << f.whiteLevel;
    EXPECT_LE(f.page, 5.0) << "a gray patch against the page";
    EXPECT_EQ(f.colourPatches, m.gray ? 0 : 7 * 3);
    EXPECT_LE(f.colour, 8.0) << "a colour patch's channel against the page";
  }
}

INSTANTIATE_TEST_SUITE_P(Models, ModelAppTest,
                         ::testing::Values("default", "gl646", "gl841", "gl841-early", "gl843", "gl843ex", "gl846"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           std::string name = i.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
