// Enter in the panels at a real display with a window manager: after a
// change, Enter (typed from outside the process by xdotool, to the panel as
// the active window) presses the panel's OK or Close, never "Default" or
// another button that overwrites stored values; the change then stands in
// the settings file as plistutil reads it. A question's Enter takes the
// answer that goes back.
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLineEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QWindow>
#include <atomic>
#include <functional>
#include <thread>

#include "Settings.h"
#include "UiServices.h"
#include "Widgets.h"
#include "app/AppFixture.h"
#include "app/XDo.h"

namespace {

// The X server is XvfbFormTest.cpp's, of the same program.

// One panel: how it is opened, the change made in it (as its control sends
// it), the window, and the values the settings file holds after Enter.
struct PanelCase {
  const char* name;
  int target;
  std::function<void(Controller&)> open;
  std::function<void(Controller&)> change;
  std::function<QDialog*(Controller&)> window;
  std::vector<std::pair<std::string, PlistValue>> stored;
};

void PrintTo(const PanelCase& k, std::ostream* out) { *out << k.name; }

class XvfbPanelTest : public ControllerTest, public ::testing::WithParamInterface<PanelCase> {
 protected:
  QDialog* OpenPanel(const PanelCase& k);
};

PlistValue Int(int v) { return {"integer", std::to_string(v)}; }

const PanelCase kPanels[] = {
    {"ModeSettings", kTargetFile, [](Controller& c) { c.setModeSetting(nullptr); },
     [](Controller& c) {
       c.PanelModeSet_Color_Resolution_ComboBox->setCurrentIndex(4);  // 600
       c.setModeSettingColorResolution(c.PanelModeSet_Color_Resolution_ComboBox);
     },
     [](Controller& c) { return c.WindowModeSetting; },
     {{"File/0/ADF/ModeSetting/Color/ColorResoution", Int(600)}}},
    {"ScannerUtility", kTargetFile, [](Controller& c) { c.setScannerUtility(nullptr); },
     [](Controller& c) {
       c.stepperMinutes->setIntValue(12);
       c.setMinutes(c.stepperMinutes);
       c.matrixStandbyMode->selectCellWithTag(0);
       c.setStandbyMode(c.matrixStandbyMode);
     },
     [](Controller& c) { return c.windowControllerScannerUtility; },
     {{"Standby Mode/minutes", Int(12)}, {"Standby Mode/StandbyMode", Int(0)}}},
    {"OcrSettings", kTargetOCR, [](Controller& c) { c.setApplicationLanguage(nullptr); },
     [](Controller& c) {
       c.PanelOCR_Setting_Language_ComboBox->setCurrentIndex(1);
       c.setOCRSettingLanguage(c.PanelOCR_Setting_Language_ComboBox);
     },
     [](Controller& c) { return c.WindowOCR_Setting; },
     {{"OCR/0/ADF/Language", Int(1)}}},
    {"JpegProperties", kTargetFile,
     [](Controller& c) {
       c.iFileFormat = 2;
       c.setFileProperties(nullptr);
     },
     [](Controller& c) {
       c.PanelProperties_JPEG_Slider->setFloatValue(5);
       c.setPropertiesSlider(c.PanelProperties_JPEG_Slider);
     },
     [](Controller& c) { return c.WindowJPEGProperties; },
     {{"File/0/ADF/PropertiesJPEG", Int(5)}}},
    // The second entry chosen: Enter closes, "Remove" leaves it.
    {"Applications", kTargetScan, [](Controller& c) { c.setScanApplication(nullptr); },
     [](Controller& c) {
       c.PanelApplication_ComboBox->setCurrentIndex(1);
       c.setScanApplicationSelect(c.PanelApplication_ComboBox);
     },
     [](Controller& c) { return c.WindowApplication; },
     {{"Scan/0/ADF/Applications/1/ApplicationName", {"string", "Viewer"}}}},
    {"ApplicationName", kTargetScan,
     [](Controller& c) {
       c.iScanApplication = 1;
       c.setScanApplicationEdit(nullptr);
     },
     [](Controller& c) { c.PanelDialog_ApplicationName->setText("Viewer two"); },
     [](Controller& c) { return c.WindowDialog; },
     {{"Scan/0/ADF/Applications/1/ApplicationName", {"string", "Viewer two"}}}},
};

// The application started with the panel's target, and the panel opened
// and shown; its window.
QDialog* XvfbPanelTest::OpenPanel(const PanelCase& k) {
  EXPECT_EQ(QGuiApplication::platformName(), "xcb");
  EXPECT_EQ(StartApp(), -1);
  Controller& c = app->c();
  c.bFirstOpen = false;
  EditSettings([&](cf::Dictionary& root) {
    settings::SetInt(&root, "ScanUtility", k.target);
    c.iScanUtility = k.target;
    ASSERT_NE(c.TargetEntry(&root, false), nullptr);  // the user entry, made from the factory's
    cf::Dictionary* adf = c.getChildPrefsScannerType(0, &root);
    ASSERT_NE(adf, nullptr);
    // A second application, for the panels of the list.
    cf::Dictionary* applications = settings::Child(adf, "Applications");
    if (k.target == kTargetScan && applications) {
      auto entry = std::make_shared<cf::Dictionary>();
      settings::SetText(entry.get(), "Application", "/usr/bin/true");
      settings::SetText(entry.get(), "ApplicationName", "Viewer");
      applications->SetValue("1", entry);
    }
  });
  c.set_Button_Format(false);
  c.read_Button_Format();
  EXPECT_TRUE(Until([&] { return c.mainWindow->windowHandle() && c.mainWindow->windowHandle()->isExposed(); }));

  k.open(c);
  QDialog* window = k.window(c);
  EXPECT_TRUE(Until([&] { return window->isVisible() && window->windowHandle()->isExposed(); }));
  return window;
}

TEST_P(XvfbPanelTest, EnterAfterAChangePressesOkOrCloseAndTheChangeIsStored) {
  const PanelCase& k = GetParam();
  QDialog* window = OpenPanel(k);
  ASSERT_FALSE(HasFailure());
  Controller& c = app->c();
  const QString id = QString::number(window->winId());
  ASSERT_TRUE(Until([&] { return XDo({"windowactivate", "--sync", id}); })) << id.toStdString();
  ASSERT_TRUE(Until([&] { return window->isActiveWindow(); }));
  k.change(c);
  ASSERT_TRUE(XDo({"key", "Return"}));
  EXPECT_TRUE(Until([&] { return !window->isVisible(); })) << "Enter did not close the panel";
  const FlatPlist f = ReadPlistIndependently(SettingsFile());
  for (const auto& [key, value] : k.stored) {
    SCOPED_TRACE(key);
    ASSERT_EQ(f.count(key), 1u);
    EXPECT_EQ(f.at(key), value);
  }
}

// What xprop or xwininfo says of a window.
QString Told(const QString& program, const QStringList& arguments) {
  QProcess p;
  p.start(program, arguments);
  p.waitForFinished(5000);
  return QString::fromLocal8Bit(p.readAllStandardOutput());
}

// The window manager has room for the panel's whole title: the title the
// window holds (read from outside), in the manager's title face (openbox's:
// sans, 8 points, bold), fits the frame beside its icon and three buttons,
// each about as wide as the title bar is high.
TEST_P(XvfbPanelTest, TheFrameHasRoomForTheWholeTitle) {
  QDialog* window = OpenPanel(GetParam());
  ASSERT_FALSE(HasFailure());
  const QString id = QString::number(window->winId());
  QString title;
  QRegularExpressionMatch extents;
  const QRegularExpression four(R"(=\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+))");
  ASSERT_TRUE(Until([&] {
    extents = four.match(Told("xprop", {"-id", id, "_NET_FRAME_EXTENTS"}));
    return extents.hasMatch();
  }));
  const QRegularExpressionMatch name =
      QRegularExpression(R"x(_NET_WM_NAME\(UTF8_STRING\) = "(.*)")x").match(Told("xprop", {"-id", id, "_NET_WM_NAME"}));
  ASSERT_TRUE(name.hasMatch());
  title = name.captured(1);
  const QRegularExpressionMatch width =
      QRegularExpression(R"(Width:\s*(\d+))").match(Told("xwininfo", {"-id", id}));
  ASSERT_TRUE(width.hasMatch());
  const int frame = width.captured(1).toInt() + extents.captured(1).toInt() + extents.captured(2).toInt();
  const int bar = extents.captured(3).toInt();
  QFont face("sans");
  face.setPointSize(8);
  face.setBold(true);
  const int needed = QFontMetrics(face).horizontalAdvance(title) + 4 * bar + 2 * bar;
  EXPECT_GE(frame, needed) << title.toStdString() << ": a frame " << frame << " wide, the title bar " << bar
                           << " high";
}

INSTANTIATE_TEST_SUITE_P(Panels, XvfbPanelTest, ::testing::ValuesIn(kPanels),
                         [](const ::testing::TestParamInfo<PanelCase>& info) { return std::string(info.param.name); });

// A question of the application at the display: Enter takes the last
// answer (the one that goes back), whichever answer is first.
TEST(XvfbQuestionTest, EnterTakesTheAnswerThatGoesBack) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  QtUiServices services;
  std::atomic<bool> answered{false};
  // Until the question is answered: once its window shows, it is made active
  // and given Return. A key sent before the window manager has given it the
  // focus goes elsewhere (as on a loaded machine), so it is sent again.
  std::thread outside([&] {
    auto xdotool = [](const QStringList& arguments) {
      QProcess p;
      p.start("xdotool", arguments);
      p.waitForFinished(5000);
      return QString::fromLocal8Bit(p.readAllStandardOutput()).split('\n').first().trimmed();
    };
    for (int i = 0; i < 200 && !answered; ++i) {
      const QString id = xdotool({"search", "--onlyvisible", "--name", "^Question$"});
      if (!id.isEmpty()) {
        xdotool({"windowactivate", "--sync", id});
        xdotool({"key", "Return"});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const int answer = services.ask("Question", "Delete the last page?", {"Delete", "Cancel"});
  answered = true;
  outside.join();
  EXPECT_EQ(answer, 1);
}

}  // namespace
