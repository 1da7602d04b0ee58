// Pictures of the application for the README and for review: PNG files of
// its windows, made offscreen on the virtual scanner, in a home folder of
// their own (the user's settings are never touched). scripts/screenshots
// runs this program.
//
//   lumafolio_screenshots DIR
//
// Each picture is one entry of kShots: its file name and what to show; the
// entry returns the window to take.
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QMainWindow>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "Application.h"
#include "Clock.h"
#include "Settings.h"
#include "VirtualScanner.h"
#include "app/MarkerMouse.h"
#include "app/RecordingServices.h"

namespace {

using Show = std::function<QWidget*(Controller&)>;

// The main window with the form of target, as the application shows it
// with that target stored.
Show Form(int target) {
  return [target](Controller& c) -> QWidget* {
    const cf::Ref tree = c.LoadSettings();
    if (auto* root = cf::As<cf::Dictionary>(tree.get())) {
      settings::SetInt(root, "ScanUtility", target);
      c.WriteSettings(*root);
    }
    c.set_Button_Format(false);
    c.read_Button_Format();
    return c.mainWindow;
  };
}

// The main window with the preview and a selection drawn with the mouse:
// the whole page's corners dragged in.
QWidget* Selection(Controller& c) {
  ImageView& view = *c.previewImage;
  c.setHelp(nullptr);
  marker::Drag(view, {2, 466}, {{60, 400}, {70, 380}});
  marker::Drag(view, {337, 3}, {{280, 120}, {270, 150}});
  return c.mainWindow;
}

// The mode settings panel on a tab, its views rendered from the preview's
// corner with values that show on it.
Show ModeSetting(int tab) {
  return [tab](Controller& c) -> QWidget* {
    Form(kTargetFile)(c);
    c.iColorSaturation = 40;
    c.iColorConstrast = 20;
    c.iGrayConstrast = 30;
    c.iTextBrightness = 20;
    {
      const QSignalBlocker quiet(c.PanelModeSetting_TabView);
      c.PanelModeSetting_TabView->setCurrentIndex(tab);
    }
    c.setModeSetting(nullptr);
    return c.WindowModeSetting;
  };
}

// The properties panel of a target and file format.
Show Properties(int target, int format) {
  return [target, format](Controller& c) -> QWidget* {
    Form(target)(c);
    c.iFileFormat = format;
    c.setFileProperties(nullptr);
    return target == kTargetPDF ? c.WindowPDFProperties : format == 0 ? c.WindowTIFProperties : c.WindowJPEGProperties;
  };
}

QWidget* OCRSetting(Controller& c) {
  Form(kTargetOCR)(c);
  c.setApplicationLanguage(nullptr);
  return c.WindowOCR_Setting;
}

QWidget* ApplicationList(Controller& c) {
  Form(kTargetScan)(c);
  c.setScanApplication(nullptr);
  return c.WindowApplication;
}

QWidget* NameDialog(Controller& c) {
  ApplicationList(c);
  c.setScanApplicationEdit(nullptr);
  return c.WindowDialog;
}

// The scanner utility panel after a test scan, the window moved down and
// right a little.
QWidget* ScannerUtility(Controller& c) {
  c.setScannerUtility(nullptr);
  c.setScan(nullptr);
  for (int i = 0; i < 4; ++i) c.setDown(nullptr);
  for (int i = 0; i < 6; ++i) c.setRight(nullptr);
  return c.windowControllerScannerUtility;
}

const std::vector<std::pair<const char*, Show>> kShots = {
    {"main-pdf", Form(kTargetPDF)},
    {"main-copy", Form(kTargetCopy)},
    {"main-email", Form(kTargetEMail)},
    {"main-file", Form(kTargetFile)},
    {"main-scan", Form(kTargetScan)},
    {"main-ocr", Form(kTargetOCR)},
    {"main-selection", Selection},
    {"mode-color", ModeSetting(0)},
    {"mode-gray", ModeSetting(1)},
    {"mode-text", ModeSetting(2)},
    {"properties-pdf", Properties(kTargetPDF, 0)},
    {"properties-tiff", Properties(kTargetFile, 0)},
    {"properties-jpeg", Properties(kTargetFile, 2)},
    {"ocr-settings", OCRSetting},
    {"application-list", ApplicationList},
    {"name-dialog", NameDialog},
    {"scanner-utility", ScannerUtility},
};

// A home folder of the program's own, with the XDG folders in it.
void UseHome(const QString& home) {
  for (const char* d : {"config", "data", "cache", "runtime"}) QDir(home).mkpath(d);
  QFile::setPermissions(home + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  qputenv("HOME", home.toUtf8());
  qputenv("XDG_CONFIG_HOME", (home + "/config").toUtf8());
  qputenv("XDG_DATA_HOME", (home + "/data").toUtf8());
  qputenv("XDG_CACHE_HOME", (home + "/cache").toUtf8());
  qputenv("XDG_RUNTIME_DIR", (home + "/runtime").toUtf8());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  if (!QDir().mkpath(out)) {
    std::fprintf(stderr, "%s: can't make the folder %s\n", argv[0], argv[1]);
    return 1;
  }
  QTemporaryDir home;
  if (!home.isValid()) {
    std::fprintf(stderr, "%s: can't make a temporary folder\n", argv[0]);
    return 1;
  }
  UseHome(home.path());
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("DRAVEX_USB_BACKENDS", "virtual");
  if (qEnvironmentVariableIsEmpty("LUMAFOLIO_RESOURCES")) qputenv("LUMAFOLIO_RESOURCES", LUMAFOLIO_BUILD_RESOURCES);
  // The scanner's time runs ten times as fast (DRAVEX_CLOCK_RATE sets another rate).
  std::string problem;
  const char* rate = std::getenv("DRAVEX_CLOCK_RATE");
  platform::SetScaledMode(rate ? platform::detail::RateFromText(rate, &problem) : 10.0);

  QApplication qt(argc, argv);
  QApplication::setApplicationName("Lumafolio9100");
  vscan::InstallBackend();
  vscan::VirtualBus::Instance().DetachAll();
  auto scanner = vscan::VirtualBus::Instance().Attach(vscan::Model("default"));

  auto* services = new RecordingServices;
  services->runPrograms = false;
  Application lumafolio{std::unique_ptr<UiServices>(services)};
  if (lumafolio.start() >= 0) {
    std::fprintf(stderr, "%s: the application did not start\n", argv[0]);
    return 1;
  }
  Controller& c = lumafolio.controller();
  if (c.mTimer) c.mTimer->stop();
  // The first tick: the preview.
  c.DoTimer(c.mTimer);
  QCoreApplication::processEvents();

  int failures = 0;
  for (const auto& [name, show] : kShots) {
    QWidget* window = show(c);
    window->show();
    QCoreApplication::processEvents();
    const QString path = QDir(out).filePath(QString(name) + ".png");
    if (window->grab().save(path, "PNG")) {
      std::printf("%s\n", path.toLocal8Bit().constData());
    } else {
      std::fprintf(stderr, "%s: can't write %s\n", argv[0], path.toLocal8Bit().constData());
      ++failures;
    }
  }
  for (const auto& a : services->alerts) std::fprintf(stderr, "alert: %s\n", a.message.toLocal8Bit().constData());
  return failures == 0 && services->alerts.empty() ? 0 : 1;
}
