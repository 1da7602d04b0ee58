// The preview and the crop marker in the application, on the virtual
// scanner: the first tick's preview scan, the preview modes, the whole-page
// reset, and a selection drawn with the mouse that becomes the scanned area,
// also after the window changes size.
#include <QAction>
#include <QImage>
#include <QMainWindow>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <set>

#include "Scanner.h"
#include "Widgets.h"
#include "app/AppFixture.h"
#include "app/MarkerMouse.h"

namespace fs = std::filesystem;

namespace {

using namespace marker;

constexpr float W = ImageView::kWidth;
constexpr float H = ImageView::kHeight;

// The page on the glass: a black block, gray patches and a red patch.
pngpage::Page TestPage() {
  pngpage::Page page;
  page.blocks = {{900, 1200, 1500, 1800}};
  page.patches = {{{300, 2400, 900, 3000}, 128}};
  page.colours = {{{1700, 300, 2300, 900}, {220, 30, 30}}};
  return page;
}

// The gray level at a point of an image, given in view points (y upward),
// whatever size the image is shown at.
QRgb PixelAt(const QImage& image, PointF p) {
  const int x = std::clamp(int(p.x * image.width() / W), 0, image.width() - 1);
  const int y = std::clamp(int((H - p.y) * image.height() / H), 0, image.height() - 1);
  return image.pixel(x, y);
}

class PreviewTest : public ControllerTest {
 protected:
  // Start-up on the test page with sane mode values (the mode settings are
  // loaded elsewhere): colour at dpi, gamma 1.
  void Start(int dpi = 100) {
    env->LayPage(TestPage());
    ASSERT_EQ(StartApp(), -1);
    Controller& c = app->c();
    c.iColorResoution = dpi;
    c.fColorGamma = c.fGrayGamma = 1.0f;
    c.iFileFormat = 3;  // PNG: the page as scanned
  }
  ImageView& view() { return *app->c().previewImage; }
  std::string TempFile(const std::string& name) const { return SupportFolder() + "/Temp/" + name; }
  // The PNG pages in the default output folder, by name.
  std::vector<std::string> Pages() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(defaultSaving))
      if (e.path().extension() == ".png") out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The first connected tick scans the whole page at 100 dpi in colour, shows
// it with the whole view selected, and leaves the target's crop, deskew and
// rotation as they were. The preview modes then re-render the scanned page
// (line art, gray, colour) without scanning again; the mode goes to the
// settings file, the page itself stays as scanned.
TEST_F(PreviewTest, TheFirstTickPreviewsTheWholePageAndTheModesRenderIt) {
  Start();
  Controller& c = app->c();
  c.bAutoCrop = true;
  c.bAutoDeskew = true;
  c.iRotation = 1;
  c.sSavePathByClosePreview = "/some/page.png";
  app->Tick();
  ASSERT_EQ(calllog::Count("setPreview:"), 1);

  const _tagMYSCANINFO& r = Scanner.m_ScanInfo;
  EXPECT_EQ(+r.bySource, c.a_iSource[0]);
  EXPECT_EQ(+r.dwMode, 2u);
  EXPECT_EQ(+r.dwDpi, 100u);
  EXPECT_EQ(+r.iBrightness, 0);
  EXPECT_EQ(+r.iContrast, 0);
  EXPECT_EQ(+r.dGamma, 1.0);
  EXPECT_EQ(+r.iLeft, 0);
  EXPECT_EQ(+r.iTop, 0);
  EXPECT_EQ(+r.iWidth, 2550);
  EXPECT_EQ(+r.iHeight, 3510);
  EXPECT_EQ(+r.iJpegQuality, -1);
  ASSERT_TRUE(obj1);
  EXPECT_EQ(obj1->type(), RX_TYPE_COLOR24);
  EXPECT_EQ(obj1->width(), 850u);
  EXPECT_EQ(obj1->height(), 1170u);
  EXPECT_EQ(obj1->block->xDpi, 100u);
  EXPECT_TRUE(c.bAutoCrop);
  EXPECT_TRUE(c.bAutoDeskew);
  EXPECT_EQ(c.iRotation, 1);

  // Shown upright and uncropped: the block and the red patch where the page
  // has them; the whole view selected.
  ASSERT_TRUE(view().hasImage());
  const QImage shown = view().image();
  EXPECT_LT(qGreen(PixelAt(shown, {160, 268})), 60);    // the block (page 1200, 1500)
  EXPECT_GT(qGreen(PixelAt(shown, {100, 400})), 200);   // paper
  EXPECT_GT(qRed(PixelAt(shown, {267, 388})), 160);     // the red patch
  EXPECT_LT(qGreen(PixelAt(shown, {267, 388})), 100);
  EXPECT_EQ(view().selectedRect(), (RectF{0, 0, W, H}));
  EXPECT_EQ(c.rcSave, view().selectedRect());
  EXPECT_TRUE(c.Preview_Close->isHidden());
  EXPECT_TRUE(c.Preview_Mode->isEnabled());
  EXPECT_FALSE(c.b_isPreview);
  EXPECT_FALSE(fs::exists(TempFile("tempPreview.bmp")));
  // A preview is no page.
  EXPECT_EQ(c.sSavePathByClosePreview, "/some/page.png");

  ASSERT_TRUE(obj1);
  const std::vector<uint8_t> page(obj1->block->data(), obj1->block->data() + obj1->block->dataSize());

  for (int tag : {0, 1, 2}) {
    SCOPED_TRACE(tag);
    view().setSelectedRect({10, 10, 30, 30});
    c.Preview_Mode->cellWithTag(tag)->click();
    EXPECT_EQ(c.iPreviewMode, tag);
    EXPECT_EQ(ReadPlistIndependently(SettingsFile())["PreviewMode"], (PlistValue{"integer", std::to_string(tag)}));
    ASSERT_TRUE(view().hasImage());
    const QImage rendered = view().image().convertToFormat(QImage::Format_RGB888);
    std::set<int> levels;
    bool allGray = true;
    for (int y = 0; y < rendered.height(); y += 7)
      for (int x = 0; x < rendered.width(); x += 7) {
        const QRgb p = rendered.pixel(x, y);
        levels.insert(qGreen(p));
        allGray = allGray && qRed(p) == qGreen(p) && qGreen(p) == qBlue(p);
      }
    const QRgb red = PixelAt(rendered, {267, 388});
    const QRgb patch = PixelAt(rendered, {80, 108});  // the gray patch, 128 on the page
    switch (tag) {
      case 0:
        EXPECT_EQ(levels, (std::set<int>{0, 255}));
        break;
      case 1:
        EXPECT_TRUE(allGray);
        EXPECT_GT(levels.size(), 2u);
        EXPECT_NEAR(qGreen(patch), 128, 24);
        break;
      case 2:
        EXPECT_FALSE(allGray);
        EXPECT_GT(qRed(red), 160);
        EXPECT_LT(qGreen(red), 100);
        break;
    }
    EXPECT_EQ(view().selectedRect(), (RectF{0, 0, W, H}));
    EXPECT_FALSE(c.b_isPreview);
    EXPECT_FALSE(fs::exists(TempFile("tempPreview.bmp")));
  }
  ASSERT_TRUE(obj1);
  EXPECT_TRUE(std::equal(page.begin(), page.end(), obj1->block->data()));
  EXPECT_EQ(calllog::Count("setPreview:"), 1);  // rendered, not scanned again
}

// Before any scan a mode change only stores the mode.
TEST_F(PreviewTest, AModeBeforeAnyScanIsOnlyStored) {
  Start();
  Controller& c = app->c();
  ASSERT_FALSE(obj1);
  c.Preview_Mode->cellWithTag(1)->click();
  EXPECT_EQ(c.iPreviewMode, 1);
  EXPECT_EQ(ReadPlistIndependently(SettingsFile())["PreviewMode"], (PlistValue{"integer", "1"}));
  EXPECT_FALSE(view().hasImage());
  EXPECT_EQ(view().selectedRect(), RectF{});
  EXPECT_FALSE(c.b_isPreview);
}

// "Select Whole Page" sets the marker up again and selects the whole view;
// after a preview the whole view is selected, after a scan the selection
// that scan used.
TEST_F(PreviewTest, TheWholePageAndTheSelectionAfterAScan) {
  Start();
  Controller& c = app->c();
  view().setEnable(false);
  view().setSelectedRect({10, 20, 30, 40});
  calllog::Clear();
  c.setHelp(nullptr);
  EXPECT_EQ(calllog::Entries(), (std::vector<std::string>{"setHelp:", "cropMarkerForView:", "setColor:",
                                                           "setEnable:"}));
  EXPECT_EQ(view().selectedRect(), (RectF{0, 0, W, H}));
  EXPECT_EQ(ImageView::OriginalRect(), (RectF{0, 0, W, H}));
  EXPECT_EQ(view().strokeColor(), QColor(Qt::black));
  EXPECT_TRUE(view().isMouseEnabled());
  ASSERT_NE(view().blinkTimer(), nullptr);
  EXPECT_TRUE(view().blinkTimer()->isActive());

  c.default_Rect = {50, 60, 70, 80};
  c.b_isPreview = false;
  c.showPreviewImageRect(c.previewImage);
  EXPECT_EQ(view().selectedRect(), (RectF{50, 60, 70, 80}));
  EXPECT_EQ(c.rcSave, (RectF{50, 60, 70, 80}));
  c.b_isPreview = true;
  c.showPreviewImageRect(c.previewImage);
  EXPECT_EQ(view().selectedRect(), (RectF{0, 0, W, H}));
  EXPECT_EQ(c.rcSave, (RectF{0, 0, W, H}));
}

// The page's block edges in a scan of the page area [left, left + width) x
// [top, top + height) in 1/300 inch, as the scan at 300 dpi must show them.
struct Patch {
  int left, top, width, height;
  bool operator==(const Patch&) const = default;
};
void ExpectThePatch(const std::string& path, const Patch& area) {
  SCOPED_TRACE(path);
  const QImage out(QString::fromStdString(path));
  ASSERT_FALSE(out.isNull());
  EXPECT_NEAR(out.width(), area.width, 1);
  EXPECT_NEAR(out.height(), area.height, 1);
  const pngpage::Page page = TestPage();
  const pngpage::Rect block = page.blocks[0];
  std::vector<int> across, along;
  const int row = (block.y0 + block.y1) / 2 - area.top;
  const int column = (block.x0 + block.x1) / 2 - area.left;
  for (int x = 0; x < out.width(); ++x) across.push_back(qGreen(out.pixel(x, row)));
  for (int y = 0; y < out.height(); ++y) along.push_back(qGreen(out.pixel(column, y)));
  const std::vector<int> x = pngpage::Edges(across), y = pngpage::Edges(along);
  ASSERT_EQ(x.size(), 2u);
  ASSERT_EQ(y.size(), 2u);
  EXPECT_NEAR(x[0], block.x0 - area.left, 2);
  EXPECT_NEAR(x[1], block.x1 - area.left, 2);
  EXPECT_NEAR(y[0], block.y0 - area.top, 2);
  EXPECT_NEAR(y[1], block.y1 - area.top, 2);
}

// A selection drawn with the mouse is the area the next scan reads: the
// page shows the selected patch of the page, before and after the window
// changes size (the view keeps its size, so the same points name the same
// patch).
TEST_F(PreviewTest, TheSelectionDrawnWithTheMouseIsTheScannedArea) {
  Start(300);
  Controller& c = app->c();
  const QSize viewSize = view().size();

  // The whole view selected ("Select Whole Page", as after a preview), then
  // narrowed by two of its corners: the top-left one to the view's
  // (100, 330), the bottom-right one to (220, 200).
  app->Outlet<QAction>("HelpAction")->trigger();
  ASSERT_EQ(view().selectedRect(), (RectF{0, 0, W, H}));
  Drag(view(), {2, 466}, {{50, 400}, {100, 330}});
  ASSERT_EQ(view().selectedRect(), (RectF{100, 1, 239, 329}));
  Drag(view(), {337, 3}, {{220, 200}});
  const RectF selection{100, 200, 120, 130};
  ASSERT_EQ(view().selectedRect(), selection);
  // In 1/300 inch: left 100 x 2550 / 339, top (467 - 200 - 129) x 3510 / 467,
  // width 119 x 2550 / 339, height 129 x 3510 / 467, to the nearest.
  const Patch area{752, 1037, 895, 970};

  c.mainWindow->resize(c.mainWindow->width() + 300, c.mainWindow->height() + 200);
  QCoreApplication::processEvents();
  EXPECT_EQ(view().size(), viewSize);
  c.ColorScanButton->click();
  ASSERT_EQ(Pages().size(), 1u);
  ExpectThePatch(Pages()[0], area);
  const _tagMYSCANINFO& r = Scanner.m_ScanInfo;
  EXPECT_EQ((Patch{r.iLeft, r.iTop, r.iWidth, r.iHeight}), area);
  // After the scan its selection is shown again.
  EXPECT_EQ(view().selectedRect(), selection);

  // Smaller, and the same selection drawn anew from outside the old one:
  // the same patch.
  c.mainWindow->resize(c.mainWindow->minimumSizeHint());
  QCoreApplication::processEvents();
  EXPECT_EQ(view().size(), viewSize);
  Drag(view(), {220, 200}, {{150, 300}, {100, 330}});
  ASSERT_EQ(view().selectedRect(), selection);
  c.ColorScanButton->click();
  ASSERT_EQ(Pages().size(), 2u);
  ExpectThePatch(Pages()[1], area);
}

// With alignment offsets the whole page at the offsets runs past the glass:
// the preview is cut to it, as a scan's area is, and still shows the page.
TEST_F(PreviewTest, AtAlignmentOffsetsThePreviewIsCutToThePage) {
  Start();
  Controller& c = app->c();
  c.iButtonLife = 20;
  c.iButtonUp = 12;
  app->Tick();
  ASSERT_EQ(calllog::Count("setPreview:"), 1);
  EXPECT_TRUE(app->services().alerts.empty()) << app->services().AlertMessages().join("\n").toStdString();
  const _tagMYSCANINFO& r = Scanner.m_ScanInfo;
  EXPECT_EQ(+r.iLeft, 20);
  EXPECT_EQ(+r.iTop, 12);
  EXPECT_EQ(+r.iWidth, 2530);
  EXPECT_EQ(+r.iHeight, 3498);
  ASSERT_TRUE(obj1);
  EXPECT_EQ(obj1->width(), 843u);
  EXPECT_EQ(obj1->height(), 1166u);
  EXPECT_TRUE(view().hasImage());
  EXPECT_EQ(view().selectedRect(), (RectF{0, 0, W, H}));
}

// A preview after a page does not take the page's place as the page saved
// last, so "delete last page" still names the page.
TEST_F(PreviewTest, APreviewLeavesTheLastPageToDelete) {
  Start();
  Controller& c = app->c();
  view().setSelectedRect({100, 400, 40, 40});
  c.ColorScanButton->click();
  ASSERT_EQ(Pages().size(), 1u);
  const std::string page = Pages()[0];
  EXPECT_EQ(c.sSavePathByClosePreview, page);

  app->Outlet<QPushButton>("PreviewButton")->click();
  EXPECT_EQ(calllog::Count("setPreview:"), 1);
  EXPECT_TRUE(view().hasImage());
  c.Preview_Mode->cellWithTag(1)->click();
  EXPECT_EQ(c.sSavePathByClosePreview, page);
  EXPECT_TRUE(fs::exists(page));
}

}  // namespace
