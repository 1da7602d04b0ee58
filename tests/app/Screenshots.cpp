// Pictures of the application for the README and for review: PNG files of
// its windows, made offscreen on the virtual scanner, in a home folder of
// their own (the user's settings are never touched). scripts/screenshots
// runs this program.
//
//   lumafolio_screenshots DIR
//   lumafolio_screenshots --real-display WIDTHxHEIGHT DIR
//
// Offscreen, each picture is one entry of kShots: its file name and what to
// show; the entry returns the window to take. With --real-display, on a real X
// display of that screen size (an Xvfb with openbox of the program's own),
// pictures taken from outside the process (xwd): the screen with the main
// window after a page saved into an output folder of 260 characters, and
// the screen and the progress window in the middle of a scan.
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QMainWindow>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <atomic>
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
#include "app/XDisplay.h"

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

// The longest run of the bar's colour along a row of the picture.
int BarRun(const QImage& image) {
  const QRgb bar = qRgb(51, 51, 255);
  int longest = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0, run = 0; x < image.width(); ++x) {
      run = image.pixel(x, y) == bar ? run + 1 : 0;
      longest = std::max(longest, run);
    }
  return longest;
}

bool Save(const QImage& image, const QString& path, const char* program) {
  if (!image.isNull() && image.save(path, "PNG")) {
    std::printf("%s\n", path.toLocal8Bit().constData());
    return true;
  }
  std::fprintf(stderr, "%s: can't write %s\n", program, path.toLocal8Bit().constData());
  return false;
}

// Events taken for that long.
void Settle(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(10);
  }
}

// The pictures at a real display: the screen with the main window after a
// page was saved into a folder whose path has 260 characters (the status
// line shows it), and, taken by a thread while the main thread scans, the
// screen and the progress window once its bar has passed 40 %.
int DisplayShots(Controller& c, const QString& out, const QString& size, const QString& home, const char* program) {
  int failures = 0;
  std::string folder = home.toStdString();
  while (folder.size() < 260) folder += "/" + std::string(std::min<size_t>(40, 259 - folder.size()), 'o');
  QDir().mkpath(QString::fromStdString(folder));
  Form(kTargetFile)(c);
  c.sFolder = folder;
  c.iFileFormat = 3;
  c.iColorResoution = 100;
  c.read_Button_Format();
  c.unhide();
  Settle(500);
  c.setColorScan(nullptr);
  Settle(700);
  if (!Save(xdisplay::Picture("root"), QDir(out).filePath("display-" + size + "-main.png"), program)) ++failures;

  std::atomic<bool> taken{false};
  QImage screen, window;
  std::thread watch([&] {
    for (int i = 0; i < 4000 && !taken; ++i) {
      const std::vector<std::string> ids = xdisplay::Windows("^Progress$");
      if (ids.empty()) continue;
      const QImage picture = xdisplay::Picture(ids.back());
      if (BarRun(picture) < 320 * 40 / 100) continue;
      window = picture;
      screen = xdisplay::Picture("root");
      taken = true;
    }
  });
  c.setColorScan(nullptr);
  watch.join();
  if (!Save(screen, QDir(out).filePath("display-" + size + "-progress.png"), program)) ++failures;
  if (!Save(window, QDir(out).filePath("display-" + size + "-progress-window.png"), program)) ++failures;
  return failures;
}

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
  const bool display = argc == 4 && std::string(argv[1]) == "--real-display";
  if (argc != 2 && !display) {
    std::fprintf(stderr, "usage: %s [--real-display WIDTHxHEIGHT] DIR\n", argv[0]);
    return 2;
  }
  const QString size = display ? QString::fromLocal8Bit(argv[2]) : QString();
  if (display && !QRegularExpression("^[0-9]{3,5}x[0-9]{3,5}$").match(size).hasMatch()) {
    std::fprintf(stderr, "%s: a screen size is WIDTHxHEIGHT, as 1366x768\n", argv[0]);
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[display ? 3 : 1]);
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
  if (display) {
    std::string why;
    if (!xdisplay::StartServer(size.toStdString() + "x24", &why)) {
      std::fprintf(stderr, "%s: %s\n", argv[0], why.c_str());
      return 1;
    }
  }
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

  if (display) {
    const int failures = DisplayShots(c, out, size, home.path(), argv[0]);
    for (const auto& a : services->alerts) std::fprintf(stderr, "alert: %s\n", a.message.toLocal8Bit().constData());
    return failures == 0 && services->alerts.empty() ? 0 : 1;
  }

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
