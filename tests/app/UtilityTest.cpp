// The scanner utility panel: the arrows and their enabling, the standby
// controls, Default and Cancel, and quitting with collected pages, without a
// scanner; on the virtual scanner the test strip, OK with the lamp-off time
// the scanner then holds, and a scan after the panels' OK that uses the
// mode's stored resolution and tone and the stored alignment.
#include <QComboBox>
#include <QDialog>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <filesystem>

#include "ScanApi.h"
#include "Widgets.h"
#include "app/PanelFixture.h"
#include "app/ScanPages.h"

namespace fs = std::filesystem;

namespace {

using panels::ColourPage;
using panels::Gradient;
using panels::Shown;

std::string TestImageFile() {
  return GetTempSavePath() + "/ScannerUtiliy.bmp";
}

class UtilityPanelTest : public PanelTest {
 protected:
  // The panel opened at these offsets on a strip of the test scan's size.
  void Open(int up, int life) {
    c().iButtonUp = up;
    c().iButtonLife = life;
    obj1 = ColourPage(350, 145, 100, Gradient);
    c().setPreviewSize(&obj2);
    c().setScannerUtility(nullptr);
  }
  QPushButton* up() { return c().buttonUP; }
  QPushButton* down() { return c().buttonDown; }
  QPushButton* left() { return c().buttonLeft; }
  QPushButton* right() { return c().buttonRight; }
};

// Each arrow moves its offset by one and cuts the window anew at it, shown
// in the panel; at 0 the decreasing arrow is off, at 20 the increasing one.
// Opening only disables. Without a sample the arrows do nothing.
TEST_F(UtilityPanelTest, TheArrowsMoveTheWindowWithinZeroToTwenty) {
  Open(1, 1);
  for (QPushButton* b : {up(), down(), left(), right()}) EXPECT_TRUE(b->isEnabled());
  up()->click();
  EXPECT_EQ(c().iButtonUp, 0);
  EXPECT_FALSE(up()->isEnabled());
  EXPECT_TRUE(down()->isEnabled());
  left()->click();
  EXPECT_EQ(c().iButtonLife, 0);
  EXPECT_FALSE(left()->isEnabled());
  EXPECT_TRUE(right()->isEnabled());
  c().setUp(nullptr);  // past the edge: nothing
  EXPECT_EQ(c().iButtonUp, 0);

  c().iButtonUp = 19;
  c().iButtonLife = 19;
  down()->click();
  right()->click();
  EXPECT_EQ(c().iButtonUp, 20);
  EXPECT_EQ(c().iButtonLife, 20);
  EXPECT_FALSE(down()->isEnabled());
  EXPECT_FALSE(right()->isEnabled());
  EXPECT_TRUE(up()->isEnabled());
  ASSERT_NE(obj2, nullptr);
  EXPECT_EQ(obj2->width(), 144u);
  EXPECT_EQ(obj2->height(), 70u);
  EXPECT_EQ(obj2->row(0)[0], obj1->row(20)[3 * 20]);
  const QImage shown = Shown(c().scannerUtilityPreviewImage);
  ASSERT_EQ(shown.size(), QSize(144, 70));
  const uint8_t* bgr = obj1->row(20 + 10) + 3 * (20 + 5);
  EXPECT_EQ(shown.pixel(5, 10), qRgb(bgr[2], bgr[1], bgr[0]));
  EXPECT_TRUE(fs::exists(TestImageFile()));

  up()->click();
  EXPECT_EQ(c().iButtonUp, 19);
  EXPECT_TRUE(down()->isEnabled());

  // Opening at the edges disables the arrows there.
  for (QPushButton* b : {up(), down(), left(), right()}) b->setEnabled(true);
  Open(0, 20);
  EXPECT_FALSE(up()->isEnabled());
  EXPECT_TRUE(down()->isEnabled());
  EXPECT_TRUE(left()->isEnabled());
  EXPECT_FALSE(right()->isEnabled());

  obj2.reset();
  down()->click();
  EXPECT_EQ(c().iButtonUp, 0);
}

// A test scan that reads no strip (here no scanner) says so and leaves no
// window to align by; the arrows then do nothing.
TEST_F(UtilityPanelTest, AFailedTestScanLeavesNoWindow) {
  Open(5, 5);
  down()->click();
  ASSERT_FALSE(Shown(c().scannerUtilityPreviewImage).isNull());
  c().setScan(nullptr);
  ASSERT_EQ(app->services().alerts.size(), 1u);
  EXPECT_TRUE(app->services().alerts[0].message.startsWith("The test scan did not succeed"));
  EXPECT_EQ(obj1, nullptr);
  EXPECT_EQ(obj2, nullptr);
  EXPECT_TRUE(Shown(c().scannerUtilityPreviewImage).isNull());
  down()->click();
  EXPECT_EQ(c().iButtonUp, 6);
}

// The standby controls: the stepper's minutes, standby off disabling the
// stepper; Default gives standby on with the default minutes and stores
// nothing; Cancel closes, keeps the moved offsets for the run and stores
// nothing. Minutes beyond the driver's 15 are shown and kept as 15.
TEST_F(UtilityPanelTest, StandbyDefaultAndCancel) {
  c().iMinutes = 10;
  c().iStandbyMode = 1;
  Open(5, 5);
  EXPECT_EQ(c().textFieldMinutes->text(), "10");
  EXPECT_EQ(c().matrixStandbyMode->selectedTag(), 1);
  c().stepperMinutes->stepBy(-3);
  EXPECT_EQ(c().iMinutes, 7);
  EXPECT_EQ(c().textFieldMinutes->text(), "7");
  c().matrixStandbyMode->cellWithTag(0)->click();
  EXPECT_EQ(c().iStandbyMode, 0);
  EXPECT_FALSE(c().stepperMinutes->isEnabled());

  EditSettings([&](cf::Dictionary& root) { settings::SetInt(settings::Child(&root, "Standby Mode"), "default", 12); });
  const std::string edited = panels::FileText(SettingsFile());
  c().setStandbyDefault(nullptr);
  EXPECT_EQ(c().iMinutes, 12);
  EXPECT_EQ(c().iStandbyMode, 1);
  EXPECT_EQ(c().textFieldMinutes->text(), "12");
  EXPECT_EQ(c().stepperMinutes->value(), 12);
  EXPECT_EQ(c().matrixStandbyMode->selectedTag(), 1);
  EXPECT_TRUE(c().stepperMinutes->isEnabled());
  EXPECT_EQ(panels::FileText(SettingsFile()), edited);

  down()->click();
  right()->click();
  c().setScannerUtility_Cancel(nullptr);
  EXPECT_FALSE(c().windowControllerScannerUtility->isVisible());
  EXPECT_FALSE(fs::exists(TestImageFile()));
  EXPECT_EQ(c().iButtonUp, 6);
  EXPECT_EQ(c().iButtonLife, 6);
  EXPECT_EQ(panels::FileText(SettingsFile()), edited);

  EditSettings([&](cf::Dictionary& root) { settings::SetInt(settings::Child(&root, "Standby Mode"), "default", 40); });
  c().setStandbyDefault(nullptr);
  EXPECT_EQ(c().iMinutes, 15);
  // Opening changes no value: the stepper holds its range, the minutes stay
  // as stored until the user steps.
  c().iMinutes = 40;
  c().setScannerUtility(nullptr);
  EXPECT_EQ(c().iMinutes, 40);
  EXPECT_EQ(c().textFieldMinutes->text(), "40");
  EXPECT_EQ(c().stepperMinutes->value(), 15);
}

// Quitting with pages collected and not yet transferred asks first: going
// back keeps the application and the pages, discarding deletes them and
// quits. Without such pages it quits at once.
TEST_F(UtilityPanelTest, QuitAsksBeforeCollectedPagesAreLeft) {
  const std::string page = GetTempSavePath() + "/T0.bmp";
  ASSERT_EQ(ImageApi().SaveImage(*ColourPage(20, 20, 100, Gradient), RX_FORMAT_BMP, page.c_str(), -1), RX_OK);
  c().bIsTransfer = true;
  c().iTempFileIndex = 1;
  RecordingServices& s = app->services();
  s.questionAnswers = {2};  // go back
  c().quit(nullptr);
  ASSERT_EQ(s.questions.size(), 1u);
  EXPECT_EQ(c().iExitCode, -1);
  EXPECT_TRUE(fs::exists(page));

  s.questionAnswers = {1};  // discard
  c().quit(nullptr);
  EXPECT_EQ(s.questions.size(), 2u);
  EXPECT_EQ(c().iExitCode, 0);
  EXPECT_FALSE(fs::exists(page));
}

TEST_F(UtilityPanelTest, QuitWithoutCollectedPagesAsksNothing) {
  c().quit(nullptr);
  EXPECT_TRUE(app->services().questions.empty());
  EXPECT_EQ(c().iExitCode, 0);
}

class UtilityScanTest : public ControllerTest {
 protected:
  Controller& c() { return app->c(); }
  FlatPlist Stored() { return ReadPlistIndependently(SettingsFile()); }
};

// The lamp-off time the driver holds and the scanner's lamp timer after OK:
// the minutes with standby on, 0 with it off; the file keeps the minutes
// either way, and the alignment.
TEST_F(UtilityScanTest, OkStoresThePanelAndSendsTheLampOffTime) {
  ASSERT_EQ(StartApp(), -1);
  auto get = reinterpret_cast<SCANAPI_LampOffTime>(SCANAPI_GetFunctionTable()[20]);
  struct Case {
    int standby, minutes;
    unsigned sent;
  };
  for (const Case& k : {Case{1, 7, 7}, Case{0, 9, 0}, Case{1, 15, 15}}) {
    SCOPED_TRACE(k.minutes);
    c().iStandbyMode = k.standby;
    c().iMinutes = k.minutes;
    c().iButtonUp = 3;
    c().iButtonLife = 4;
    c().setScannerUtility(nullptr);
    app->Outlet<QPushButton>("ScannerUtility_OK")->click();
    EXPECT_FALSE(c().windowControllerScannerUtility->isVisible());
    unsigned held = 99;
    ASSERT_EQ(get(&held, false), SCANAPI_OK);
    EXPECT_EQ(held, k.sent);
    EXPECT_EQ(scanner->Field("LAMPDOG").value_or(99), k.sent > 0 ? 1u : 0u);
    if (k.sent == 7) {
      EXPECT_EQ(scanner->Field("LAMPTIM").value_or(99), 7u);
    }
    const FlatPlist stored = Stored();
    EXPECT_EQ(stored.at("Standby Mode/minutes").text, std::to_string(k.minutes));
    EXPECT_EQ(stored.at("Standby Mode/StandbyMode").text, std::to_string(k.standby));
    EXPECT_EQ(stored.at("Initial Scanning Position Alignment/up").text, "3");
    EXPECT_EQ(stored.at("Initial Scanning Position Alignment/life").text, "4");
  }
}

// The test scan reads the 1050 x 436 strip at the top-left corner in colour
// at 100 dpi, whatever the offsets and the selection, and shows the window
// at the offsets; OK deletes the test image.
TEST_F(UtilityScanTest, TheTestScanReadsTheStripAtTheCorner) {
  ASSERT_EQ(StartApp(), -1);
  c().iButtonUp = 5;
  c().iButtonLife = 8;
  scanpages::SelectArea(c(), 900, 900, 600, 600);
  c().setScannerUtility(nullptr);
  app->Outlet<QPushButton>("ScannerUtility_Scan")->click();
  // The request's fields by value (the record is packed).
  const _tagMYSCANINFO r = Scanner.m_ScanInfo;
  const uint32_t mode = r.dwMode, dpi = r.dwDpi;
  EXPECT_EQ(mode, 2u);
  EXPECT_EQ(dpi, 100u);
  EXPECT_EQ(std::vector<int>({r.iLeft, r.iTop, r.iWidth, r.iHeight}), std::vector<int>({0, 0, 1050, 436}));
  ASSERT_NE(obj1, nullptr);
  EXPECT_EQ(obj1->type(), uint32_t(RX_TYPE_COLOR24));
  EXPECT_EQ(obj1->width(), 350u);
  EXPECT_EQ(obj1->height(), 145u);
  ASSERT_NE(obj2, nullptr);
  EXPECT_EQ(obj2->row(0)[0], obj1->row(5)[3 * 8]);
  EXPECT_EQ(Shown(c().scannerUtilityPreviewImage).size(), QSize(144, 70));
  EXPECT_TRUE(fs::exists(TestImageFile()));
  EXPECT_TRUE(app->services().alerts.empty());
  c().setScannerUtility_OK(nullptr);
  EXPECT_FALSE(fs::exists(TestImageFile()));
}

// The page on the glass: a black block and a gray patch in the area scanned.
pngpage::Page BlockPage() {
  pngpage::Page page;
  page.blocks = {{600, 600, 800, 800}};
  page.patches = {{{1000, 1000, 1300, 1300}, 128}};
  return page;
}

// After the mode panel's Close and the utility panel's OK, a new run scans
// with the mode's stored resolution and brightness and with the stored
// alignment: the page is 150 dpi, its block's edges are moved by the
// offsets (1/300 inch: half a pixel each at 150 dpi), and its gray patch is
// the imaging layer's brightness of the same patch scanned before.
TEST_F(UtilityScanTest, AScanAfterOkUsesTheStoredModeAndAlignment) {
  env->LayPage(BlockPage());
  ASSERT_EQ(StartApp(), -1);
  constexpr int kLeft = 450, kTop = 450, kSide = 900, kDpi = 150;
  constexpr int kUp = 20, kLife = 12;
  // PNG pages, as scanned; stored for the File target.
  c().File_FileFormat->setCurrentIndex(3);
  emit c().File_FileFormat->activated(3);
  c().save_Button_Format();

  // The mode panel (its preview scanned first): gray at 150 dpi, typed.
  c().setModeSetting(nullptr);
  ASSERT_EQ(calllog::Count("setPreview:"), 1);
  ASSERT_NE(obj2, nullptr);
  EXPECT_EQ(obj1->width(), 850u);
  c().PanelModeSetting_TabView->setCurrentIndex(1);
  QComboBox* list = c().PanelModeSet_Gray_Resolution_ComboBox;
  list->setCurrentIndex(list->findText("Custom..."));
  emit list->activated(list->currentIndex());
  QLineEdit* field = c().PanelModeSet_Gray_Resolution_Text;
  field->selectAll();
  QTest::keyClicks(field, "150");
  c().setModeSettingClose(nullptr);

  // The page before: offsets 0, brightness 0.
  auto scan = [&] {
    scanpages::SelectArea(c(), kLeft, kTop, kSide, kSide);
    const auto before = scanpages::Files(defaultSaving);
    c().setGrayscaleScan(nullptr);
    const auto after = scanpages::Files(defaultSaving);
    EXPECT_EQ(after.size(), before.size() + 1);
    return QImage(QString::fromStdString(defaultSaving + "/" + after.back()));
  };
  const QImage plain = scan();
  ASSERT_EQ(plain.width(), kSide * kDpi / 300);

  // Brightness 40 for gray (the panel's sample from a preview page of its
  // own), then the alignment moved with the arrows after a test scan.
  obj1 = ColourPage(200, 250, 100, Gradient);
  c().setModeSetting(nullptr);
  ASSERT_EQ(calllog::Count("setPreview:"), 1);
  FloatSlider* brightness = c().PanelModeSet_Gray_Brightness_Slider;
  brightness->setValue(brightness->value() + 40);
  ASSERT_EQ(c().iGrayBrightness, 40);
  c().setModeSettingClose(nullptr);
  c().setScannerUtility(nullptr);
  c().setScan(nullptr);
  for (int i = 0; i < kUp; ++i) c().buttonDown->click();
  for (int i = 0; i < kLife; ++i) c().buttonRight->click();
  c().setScannerUtility_OK(nullptr);
  const FlatPlist stored = Stored();
  EXPECT_EQ(stored.at("File/0/ADF/ModeSetting/Gray/GrayResoution").text, "150");
  EXPECT_EQ(stored.at("File/0/ADF/ModeSetting/Gray/GrayBrightness").text, "40");
  EXPECT_EQ(stored.at("Initial Scanning Position Alignment/up").text, std::to_string(kUp));

  // A new run, its values from the file.
  app.reset();
  app = std::make_unique<AppUnderTest>();
  ASSERT_EQ(app->Start(), -1);
  ASSERT_EQ(c().iButtonUp, kUp);
  const QImage moved = scan();
  ASSERT_EQ(moved.width(), kSide * kDpi / 300);
  ASSERT_EQ(moved.height(), kSide * kDpi / 300);

  const int row = (700 - kTop) * kDpi / 300, column = (700 - kLeft) * kDpi / 300;
  const std::vector<int> plainAcross = scanpages::RowEdges(plain, row), movedAcross = scanpages::RowEdges(moved, row);
  const std::vector<int> plainDown = scanpages::ColumnEdges(plain, column),
                         movedDown = scanpages::ColumnEdges(moved, column);
  ASSERT_GE(plainAcross.size(), 1u);
  ASSERT_GE(movedAcross.size(), 1u);
  ASSERT_GE(plainDown.size(), 1u);
  ASSERT_GE(movedDown.size(), 1u);
  EXPECT_NEAR(plainAcross[0], (600 - kLeft) * kDpi / 300, 1);
  EXPECT_NEAR(plainAcross[0] - movedAcross[0], kLife * kDpi / 300, 1);
  EXPECT_NEAR(plainDown[0] - movedDown[0], kUp * kDpi / 300, 1);

  // The patch's inside, as each page holds it.
  auto patch = [&](const QImage& page, int life, int up) {
    const int x0 = (1050 - kLeft - life) * kDpi / 300, y0 = (1050 - kTop - up) * kDpi / 300;
    return scanpages::Mean(page, x0, y0, x0 + 100 * kDpi / 300, y0 + 100 * kDpi / 300);
  };
  const double plainLevel = patch(plain, 0, 0);
  RxImage gray = RX_Build(0, RX_TYPE_GRAY8, nullptr, 1, 1, 1, kDpi, kDpi, 0, 0, 0, 0);
  gray->row(0)[0] = uint8_t(std::lround(plainLevel));
  gray = ImageApi().OnBrightness(std::move(gray), 40, 0);
  EXPECT_GT(gray->row(0)[0], plainLevel + 10);
  EXPECT_NEAR(patch(moved, kLife, kUp), gray->row(0)[0], 3);
}

}  // namespace
