// The application at a real display, looked at and used from outside the
// process as a person does: an Xvfb with openbox and the xcb platform
// (XDisplay.h), the virtual scanner. A test thread clicks with xdotool and
// takes the progress window's picture with xwd while the main thread is
// held in a scan: the window shows its title, a percentage and its bar
// before the scan ends; input made during a scan is dropped; Cancel stops
// the scan and the start-up preview.
#include <sys/stat.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QStackedWidget>
#include <QMainWindow>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QWindow>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "BusyInput.h"
#include "Localized.h"
#include "Progress.h"
#include "Settings.h"
#include "SingleInstance.h"
#include "app/AppFixture.h"
#include "app/ProgramProcess.h"
#include "app/ProgressProbe.h"
#include "app/XDisplay.h"
#include "app/XServer.h"

namespace fs = std::filesystem;
using xdisplay::MsSince;
using xdisplay::Now;

namespace {

[[maybe_unused]] auto* const kServer = ::testing::AddGlobalTestEnvironment(new DisplayServer);

const QColor kBar(51, 51, 255);
// Real time the virtual scanner spends on each line while a test acts
// during a scan: the scan outlasts what the test does, on any machine.
constexpr uint64_t kSlowLineMicros = 3000;

// Where the progress window shows what, in its own coordinates (the window
// has a fixed layout), and the title's picture for each title a scan shows.
struct ProgressLayout {
  QRect title, percentage, bar, cancel;
  std::map<std::string, QImage> titles;
};

// One picture of the progress window taken from outside, and when.
struct Shot {
  double ms = 0;  // since the click
  QImage image;
};

int BarColumns(const QImage& window, const QRect& bar) {
  int n = 0;
  const int y = bar.center().y();
  for (int x = bar.left(); x <= bar.right(); ++x)
    if (x < window.width() && y < window.height() && QColor(window.pixel(x, y)) == kBar) ++n;
  return n;
}

// True when the two pictures agree in nearly every pixel.
bool Alike(const QImage& a, const QImage& b) {
  if (a.size() != b.size() || a.isNull()) return false;
  long differ = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) differ += a.pixel(x, y) != b.pixel(x, y);
  return differ * 50 < long(a.width()) * a.height();
}

// More than one colour: something is drawn there.
bool Drawn(const QImage& image) {
  std::set<QRgb> colours;
  for (int y = 0; y < image.height(); y += 2)
    for (int x = 0; x < image.width(); x += 2) colours.insert(image.pixel(x, y));
  return colours.size() > 1;
}

class DisplayTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    env->LayPage(pngpage::Page{});
  }

  // The application started, its window managed and painted, the colour
  // mode at 100 dpi (a page of about a quarter of the preview's time).
  void Start(const std::string& model = "default") {
    ASSERT_EQ(StartApp(model), -1);
    Controller& c = app->c();
    c.iColorResoution = 100;
    c.fColorGamma = c.fGrayGamma = 1.0f;
    WaitWithEvents([&] { return !xdisplay::Windows("^Lumafolio9100$").empty(); }, 5000);
    WaitWithEvents([] { return false; }, 300);
  }

  // Events taken on the main thread until done() holds or ms pass.
  static bool WaitWithEvents(const std::function<bool()>& done, int ms) {
    const auto start = Now();
    while (!done() && MsSince(start) < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
  }

  // Runs outside() on a thread of its own while the main thread takes its
  // events (a click there runs its command, holding the main thread).
  static void WhileOutside(const std::function<void()>& outside) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      outside();
      done = true;
    });
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    t.join();
  }

  // The progress window's layout, from windows opened on the main thread
  // with each title a scan shows, looked at by xwd.
  ProgressLayout Layout(const std::vector<std::string>& more = {}) {
    ProgressLayout layout;
    std::vector<std::string> titles = {LocalizedString("Preparing the scanner...", "InfoPlist"), "Warming up...",
                                       LocalizedString("Please wait while scanning...", "InfoPlist")};
    titles.insert(titles.end(), more.begin(), more.end());
    for (const std::string& title : titles) {
      ProgressStart(title);
      WaitWithEvents([] { return false; }, 200);
      QWidget* w = ShownProgress();
      EXPECT_NE(w, nullptr);
      if (!w) return layout;
      auto in = [&](const char* name) {
        QWidget* child = w->findChild<QWidget*>(name);
        return QRect(child->mapTo(w, QPoint(0, 0)), child->size());
      };
      layout.title = in("textShow");
      layout.percentage = in("textProgress");
      layout.bar = in("ProgressView");
      layout.cancel = in("buttonCancel");
      const std::vector<std::string> ids = xdisplay::Windows("^Progress$");
      EXPECT_EQ(ids.size(), 1u);
      if (!ids.empty()) layout.titles[title] = xdisplay::Picture(ids.back()).copy(layout.title);
      ProgressEnd();
    }
    WaitWithEvents([] { return xdisplay::Windows("^Progress$").empty(); }, 2000);
    return layout;
  }

  // Pictures of the progress window from the click on until it has gone
  // (or ms pass); act(shots so far) is called after each picture.
  static std::vector<Shot> Watch(std::chrono::steady_clock::time_point clicked, int ms,
                                 const std::function<void(const std::string&, const std::vector<Shot>&)>& act = {}) {
    std::vector<Shot> shots;
    bool seen = false;
    while (MsSince(clicked) < ms) {
      const std::vector<std::string> ids = xdisplay::Windows("^Progress$");
      if (ids.empty()) {
        if (seen) break;
        continue;
      }
      seen = true;
      QImage picture = xdisplay::Picture(ids.back());
      if (picture.isNull()) continue;
      shots.push_back({MsSince(clicked), std::move(picture)});
      if (act) act(ids.back(), shots);
    }
    return shots;
  }

  // The title a picture shows, of those the layout knows; empty for none.
  static std::string TitleOf(const ProgressLayout& layout, const QImage& window) {
    const QImage title = window.copy(layout.title);
    // Titles that differ in a glyph only ("page 1", "page 2") by the exact picture.
    for (const auto& [text, picture] : layout.titles)
      if (title == picture) return text;
    for (const auto& [text, picture] : layout.titles)
      if (Alike(title, picture)) return text;
    return {};
  }

  // Where a widget of the main window lies in the program's window: the
  // same window built here (app, made and not started), at the program's
  // size, with the form of the target.
  QPoint InProgramWindow(const std::string& window, const std::function<QWidget*(Controller&)>& widget,
                         int target = kTargetOCR) {
    return RectInProgramWindow(window, widget, target).center();
  }
  QRect RectInProgramWindow(const std::string& window, const std::function<QWidget*(Controller&)>& widget,
                            int target = kTargetOCR) {
    const xdisplay::Result g = xdisplay::Run({"xdotool", "getwindowgeometry", window});
    int w = 0, h = 0;
    const size_t at = g.output.find("Geometry: ");
    if (at != std::string::npos) std::sscanf(g.output.c_str() + at, "Geometry: %dx%d", &w, &h);
    EXPECT_GT(w, 0) << g.output;
    Controller& c = app->c();
    c.main_View->setCurrentWidget(c.form(target).view);
    c.mainWindow->show();
    c.mainWindow->resize(w, h);
    WaitWithEvents([&] { return c.mainWindow->size() == QSize(w, h); }, 2000);
    QWidget* target_ = widget(c);
    const QRect r(target_->mapTo(c.mainWindow, QPoint(0, 0)), target_->size());
    c.mainWindow->hide();
    return r;
  }

  QPoint CentreOf(QWidget* w) { return w->mapToGlobal(w->rect().center()); }

  std::vector<fs::path> Pages() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(defaultSaving))
      if (e.is_regular_file() && e.file_size() > 0) out.push_back(e.path());
    return out;
  }
};

// The main thread is held in the scan from the click to its end; the
// pictures taken meanwhile show the window at once, then its titles in
// turn, a percentage that moves and a bar that grows.
TEST_F(DisplayTest, TheProgressWindowShowsTitlePercentageAndBarWhileTheMainThreadScans) {
  Start();
  app->Tick();  // the start-up preview
  const ProgressLayout layout = Layout();
  ASSERT_EQ(layout.titles.size(), 3u);
  const QPoint color = CentreOf(app->c().ColorScanButton);

  std::vector<Shot> shots;
  WhileOutside([&] {
    xdisplay::ClickAt(color);
    shots = Watch(Now(), 60000);
  });
  ASSERT_EQ(Pages().size(), 1u);
  ASSERT_FALSE(shots.empty());
  // Something within 0.5 s of the click: the window with its title.
  std::printf("the first picture %.0f ms after the click\n", shots.front().ms);
  EXPECT_LT(shots.front().ms, 500.0);
  EXPECT_TRUE(Drawn(shots.front().image.copy(layout.title)));
  EXPECT_EQ(TitleOf(layout, shots.front().image), LocalizedString("Preparing the scanner...", "InfoPlist"));

  std::vector<std::string> titles;
  std::set<QByteArray> percentages;
  int widest = 0;
  for (const Shot& s : shots) {
    const std::string title = TitleOf(layout, s.image);
    if (!title.empty() && (titles.empty() || titles.back() != title)) titles.push_back(title);
    const QImage p = s.image.copy(layout.percentage);
    percentages.insert(QByteArray(reinterpret_cast<const char*>(p.constBits()), qsizetype(p.sizeInBytes())));
    widest = std::max(widest, BarColumns(s.image, layout.bar));
  }
  EXPECT_EQ(titles, (std::vector<std::string>{LocalizedString("Preparing the scanner...", "InfoPlist"),
                                              LocalizedString("Please wait while scanning...", "InfoPlist")}));
  EXPECT_GE(percentages.size(), 3u) << "the percentage does not move";
  EXPECT_GT(widest, layout.bar.width() / 2) << "the bar is not drawn";
}

// The main window repaints during a scan: the progress window moved off
// the part of it that it covered, that part shows the main window again
// (not what the progress window left there) before the scan ends.
TEST_F(DisplayTest, TheMainWindowRepaintsWhileTheMainThreadScans) {
  Start();
  app->Tick();
  const ProgressLayout layout = Layout();
  // The screen once the main window has repainted where the layout's
  // windows stood, looking as it looks while busy.
  QImage before;
  {
    const BusyInput busy;
    WaitWithEvents([&] {
      const QImage now = xdisplay::Picture("root");
      const bool settled = Alike(now, before) && now == before;
      before = now;
      return settled;
    }, 5000);
  }
  const QPoint color = CentreOf(app->c().ColorScanButton);
  QRect uncovered;
  bool repainted = false;
  WhileOutside([&] {
    xdisplay::ClickAt(color);
    Watch(Now(), 60000, [&](const std::string& id, const std::vector<Shot>& shots) {
      if (!uncovered.isNull() || BarColumns(shots.back().image, layout.bar) == 0) return;
      // Where the progress window stands on the screen, then it moves away.
      const xdisplay::Result g = xdisplay::Run({"xdotool", "getwindowgeometry", id});
      int x = 0, y = 0, w = 0, h = 0;
      std::sscanf(g.output.c_str() + g.output.find("Position: "), "Position: %d,%d", &x, &y);
      std::sscanf(g.output.c_str() + g.output.find("Geometry: "), "Geometry: %dx%d", &w, &h);
      uncovered = QRect(x, y, w, h);
      xdisplay::Run({"xdotool", "windowmove", id, "0", "0"});
      // Until the scan ends (the progress window gone).
      while (!repainted && !xdisplay::Windows("^Progress$").empty()) {
        repainted = Alike(xdisplay::Picture("root").copy(uncovered), before.copy(uncovered));
      }
    });
  });
  ASSERT_FALSE(uncovered.isNull());
  EXPECT_TRUE(repainted) << "the main window was not repainted during the scan";
  EXPECT_EQ(Pages().size(), 1u);
}

// A CCD model with a lamp warms up inside the start of the start-up
// preview: the window shows the warm-up with its bar growing, then goes
// back to preparing when the warm-up ends. (This model's settings refuse
// the preview's 100 dpi after the warm-up, so its page is not read.)
TEST_F(DisplayTest, TheWarmUpOfAModelWithALampShowsInTheWindow) {
  env->UseFixture(std::string(DRAVEX_TEST_FIXTURES) + "/api-ccd-film");
  Start("gl843");
  const ProgressLayout layout = Layout();
  std::vector<Shot> shots;
  std::thread outside([&] { shots = Watch(Now(), 120000); });
  app->Tick();  // the start-up preview, the lamp cold
  outside.join();
  std::vector<std::string> titles;
  std::vector<int> warmUpBar;
  for (const Shot& s : shots) {
    const std::string title = TitleOf(layout, s.image);
    if (title == "Warming up...") warmUpBar.push_back(BarColumns(s.image, layout.bar));
    if (!title.empty() && (titles.empty() || titles.back() != title)) titles.push_back(title);
  }
  std::string seen;
  for (const std::string& t : titles) seen += "[" + t + "]";
  const auto warm = std::find(titles.begin(), titles.end(), "Warming up...");
  ASSERT_NE(warm, titles.end()) << seen;
  ASSERT_NE(warm + 1, titles.end()) << seen;
  EXPECT_EQ(warm[1], LocalizedString("Preparing the scanner...", "InfoPlist")) << seen;
  // The bar grows over the pictures and never shrinks; the first may
  // rightly show none of it (taken at 0 %).
  ASSERT_GE(warmUpBar.size(), 2u);
  for (size_t i = 1; i < warmUpBar.size(); ++i) EXPECT_GE(warmUpBar[i], warmUpBar[i - 1]) << "picture " << i;
  EXPECT_GT(warmUpBar.back(), warmUpBar.front());
}

// Delete last page, Color (twice), Color's mnemonic (Alt+C) and the
// scanner's colour button during a scan: all dropped, the page before and
// the page of the scan kept, no other scan. A double click on a scan button
// makes one scan.
TEST_F(DisplayTest, InputDuringAScanIsDroppedAndADoubleClickScansOnce) {
  Start();
  app->Tick();
  Controller& c = app->c();
  c.setColorScan(nullptr);
  ASSERT_EQ(Pages().size(), 1u);
  ASSERT_TRUE(c.Preview_Close->isVisible());
  const QPoint color = CentreOf(c.ColorScanButton), deleteLast = CentreOf(c.Preview_Close);
  const std::string main = xdisplay::Windows("^Lumafolio9100$").at(0);
  calllog::Clear();

  WhileOutside([&] {
    xdisplay::ClickAt(color);
    bool acted = false;
    Watch(Now(), 60000, [&](const std::string&, const std::vector<Shot>& shots) {
      if (acted || shots.back().ms < 1000) return;
      acted = true;
      xdisplay::ClickAt(deleteLast);
      xdisplay::ClickAt(color, 2);
      // The mnemonic, to the main window made active.
      xdisplay::Run({"xdotool", "windowactivate", "--sync", main});
      xdisplay::Run({"xdotool", "key", "alt+c"});
      scanner->PressButton(1);
      scanner->ReleaseButton(1);
    });
  });
  // The watch's ticks after the scan find no press to act on.
  app->Tick(10);
  EXPECT_EQ(calllog::Count("setColorScan:"), 1);
  EXPECT_EQ(calllog::Count("setClosePreview:"), 0);
  EXPECT_EQ(Pages().size(), 2u);

  calllog::Clear();
  WhileOutside([&] {
    xdisplay::ClickAt(color, 2);
    Watch(Now(), 60000);
  });
  WaitWithEvents([] { return false; }, 300);
  EXPECT_EQ(calllog::Count("setColorScan:"), 1);
  EXPECT_EQ(Pages().size(), 3u);

  // Alt+C at rest scans: the mnemonic is there.
  WhileOutside([&] {
    xdisplay::Run({"xdotool", "windowactivate", "--sync", main});
    xdisplay::Run({"xdotool", "key", "alt+c"});
    Watch(Now(), 60000);
  });
  WaitWithEvents([] { return false; }, 300);
  EXPECT_EQ(calllog::Count("setColorScan:"), 2);
  EXPECT_EQ(Pages().size(), 4u);
}

// Cancel while the page is read: nothing saved, the status line says so,
// the next scan works at once.
TEST_F(DisplayTest, CancelMidScanSavesNothingAndTheNextScanWorks) {
  Start();
  app->Tick();
  const ProgressLayout layout = Layout();
  const QPoint color = CentreOf(app->c().ColorScanButton);
  bool clicked = false;
  WhileOutside([&] {
    xdisplay::ClickAt(color);
    Watch(Now(), 60000, [&](const std::string& id, const std::vector<Shot>& shots) {
      if (clicked || BarColumns(shots.back().image, layout.bar) == 0 ||
          TitleOf(layout, shots.back().image) != LocalizedString("Please wait while scanning...", "InfoPlist"))
        return;
      clicked = true;
      xdisplay::ClickIn(id, layout.cancel.center());
    });
  });
  ASSERT_TRUE(clicked);
  EXPECT_TRUE(Pages().empty());
  EXPECT_TRUE(app->c().Scan_Message_TextField->text().contains("cancelled"))
      << app->c().Scan_Message_TextField->text().toStdString();
  EXPECT_FALSE(obj1);

  app->c().setColorScan(nullptr);
  EXPECT_EQ(Pages().size(), 1u);
}

// Cancel as soon as the start-up preview's window shows (the start still
// running): the preview ends when the start returns, the preview stays
// empty, and a scan works afterwards.
TEST_F(DisplayTest, CancelDuringTheStartUpPreviewLeavesAnEmptyPreview) {
  Start();
  const ProgressLayout layout = Layout();
  std::atomic<bool> clicked{false};
  std::thread outside([&] {
    Watch(Now(), 60000, [&](const std::string& id, const std::vector<Shot>&) {
      if (clicked) return;
      clicked = true;
      xdisplay::ClickIn(id, layout.cancel.center());
    });
  });
  app->Tick();  // the preview, on the main thread
  outside.join();
  ASSERT_TRUE(clicked);
  EXPECT_EQ(calllog::Count("setPreview:"), 1);
  EXPECT_FALSE(app->c().previewImage->hasImage());
  EXPECT_TRUE(app->c().Scan_Message_TextField->text().contains("cancelled"));

  app->c().setColorScan(nullptr);
  EXPECT_EQ(Pages().size(), 1u);
}

// Closing the progress window by its frame (the window manager's close,
// Alt+F4, sent while it is the active window) only hides it: the window is
// gone from the screen at once, the scan goes on and its page is saved.
TEST_F(DisplayTest, ClosingTheProgressWindowByItsFrameDoesNotStopTheScan) {
  Start();
  app->Tick();
  const QPoint color = CentreOf(app->c().ColorScanButton);
  bool closed = false, gone = false, goneMidScan = false;
  WhileOutside([&] {
    xdisplay::ClickAt(color);
    Watch(Now(), 60000, [&](const std::string&, const std::vector<Shot>& shots) {
      if (closed || shots.back().ms < 1000) return;
      closed = true;
      scanner->SetLineDelay(kSlowLineMicros);  // the scan outlasts the look
      // Alt+F4 goes to the active window: sent only once the window manager
      // has made the progress window active, and again until it is gone.
      const auto asked = Now();
      while (!gone && MsSince(asked) < 6000) {
        const std::vector<std::string> shown = xdisplay::Windows("^Progress$");
        if (shown.empty()) {
          gone = true;
          break;
        }
        const std::string progress = shown.back();
        xdisplay::Run({"xdotool", "windowactivate", "--sync", progress});
        std::string active = xdisplay::Run({"xdotool", "getactivewindow"}).output;
        while (!active.empty() && std::isspace(static_cast<unsigned char>(active.back()))) active.pop_back();
        if (active != progress) continue;
        xdisplay::Run({"xdotool", "key", "alt+F4"});
        const auto sent = Now();
        while (!gone && MsSince(sent) < 1000) gone = xdisplay::Windows("^Progress$").empty();
      }
      goneMidScan = gone && Pages().empty();
      scanner->SetLineDelay(0);
    });
  });
  ASSERT_TRUE(closed);
  EXPECT_TRUE(gone) << "the window manager's close did not reach the window";
  EXPECT_TRUE(goneMidScan) << "the scan had ended";
  EXPECT_FALSE(CScanner::StopRequested());
  EXPECT_EQ(Pages().size(), 1u);
}

// The progress window is transient for the main window and stays above it
// whatever raises the main window during a scan: a click on it, its frame's
// close (Alt+F4 once it is the active window), a second start of the
// program. The stacking order is read from the window manager's list after
// each; the scan goes on and saves its page; the second start's request
// shows the main window once the scan is over.
TEST_F(DisplayTest, TheProgressWindowStaysAboveTheMainWindowDuringAScan) {
  Start();
  app->Tick();
  Controller& c = app->c();
  // The first start's listener, as the program sets it up.
  SingleInstance instance;
  ASSERT_TRUE(instance.start());
  QObject::connect(&instance, &SingleInstance::showRequested, &c, &Controller::trayActivated);
  const std::vector<std::string> mains = xdisplay::Windows("^Lumafolio9100$");
  ASSERT_EQ(mains.size(), 1u);
  const std::string main = mains[0];
  const unsigned long mainId = std::stoul(main);
  // Places of the main window a click may land on, away from its buttons.
  const std::vector<QPoint> spots = {CentreOf(c.Scan_Message_TextField), CentreOf(c.main_View),
                                     c.mainWindow->mapToGlobal(QPoint(8, c.mainWindow->height() - 8))};
  const QPoint color = CentreOf(c.ColorScanButton);
  ScopedEnv platform;
  platform.Set("QT_QPA_PLATFORM", "xcb");

  std::vector<std::string> order;  // what stood on top after each act
  unsigned long transientFor = 0;
  int secondStatus = -2;
  bool acted = false;
  WhileOutside([&] {
    xdisplay::ClickAt(color);
    Watch(Now(), 60000, [&](const std::string& id, const std::vector<Shot>& shots) {
      if (acted || shots.back().ms < 1000) return;
      acted = true;
      // The scan lasts through the acts, however loaded the machine is.
      scanner->SetLineDelay(kSlowLineMicros);
      const unsigned long progress = std::stoul(id);
      const std::vector<unsigned long> transient = xdisplay::WindowProperty(id, "WM_TRANSIENT_FOR");
      if (!transient.empty()) transientFor = transient[0];
      auto onTop = [&](const std::string& act) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::vector<unsigned long> stack = xdisplay::WindowProperty("root", "_NET_CLIENT_LIST_STACKING");
        const auto p = std::find(stack.begin(), stack.end(), progress), m = std::find(stack.begin(), stack.end(), mainId);
        order.push_back(act + ": " + (p == stack.end() || m == stack.end() ? "not listed" : p > m ? "progress" : "main"));
      };
      const QRect covered = xdisplay::Geometry(id).adjusted(-8, -30, 8, 8);  // its frame too
      for (const QPoint& spot : spots)
        if (!covered.contains(spot)) {
          xdisplay::ClickAt(spot);
          onTop("click");
          break;
        }
      xdisplay::Run({"xdotool", "windowactivate", "--sync", main});
      xdisplay::Run({"xdotool", "key", "alt+F4"});
      onTop("frame close");
      Program second;
      if (second.Start()) secondStatus = second.Finish(20000);
      onTop("second start");
      scanner->SetLineDelay(0);
    });
  });
  ASSERT_TRUE(acted);
  EXPECT_EQ(transientFor, mainId);
  EXPECT_EQ(order, (std::vector<std::string>{"click: progress", "frame close: progress", "second start: progress"}));
  EXPECT_EQ(secondStatus, 0);
  EXPECT_EQ(Pages().size(), 1u);
  EXPECT_EQ(calllog::Count("setColorScan:"), 1);
  // Once the scan is over the request of the second start is taken.
  EXPECT_TRUE(WaitWithEvents([] { return calllog::Count("trayActivated") == 1; }, 5000));
  EXPECT_FALSE(c.isHidden());
}

// A click that reaches the application as the device watch ticks (the
// tick paints the scanner's state at once) waits for the event loop: no
// command runs inside the tick, and the click acts once the tick is over.
TEST_F(DisplayTest, TheWatchsRepaintRunsNoCommandInsideTheTick) {
  Start();
  app->Tick();  // the start-up preview
  Controller& c = app->c();
  calllog::Clear();
  xdisplay::ClickAt(CentreOf(c.ColorScanButton));
  // The click is at the application's connection by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  c.DoTimer(c.mTimer);
  EXPECT_EQ(calllog::Count("setColorScan:"), 0) << "the click ran inside the tick";
  EXPECT_TRUE(WaitWithEvents([&] { return Pages().size() == 1; }, 60000));
  EXPECT_EQ(calllog::Count("setColorScan:"), 1);
}

// The OCR target's Transfer clicked at the display, and the scanner's
// colour button pressed while the OCR program reads the collected page: the
// press is dropped at the transfer's end; no scan follows in the fifteen
// watch ticks (3 s) after it.
TEST_F(DisplayTest, APressDuringAnOcrTransferIsDropped) {
  StandIn("tesseract",
          "case \"$1\" in --list-langs) printf 'List of available languages (1):\\neng\\n'; exit 0;; esac\n"
          "sleep 1; echo text > \"$2.$5\"");
  Start();
  app->Tick();
  Controller& c = app->c();
  EditSettings([](cf::Dictionary& root) { settings::SetInt(&root, "ScanUtility", kTargetOCR); });
  c.set_Button_Format(false);
  c.read_Button_Format();
  c.iColorResoution = 100;
  c.setColorScan(nullptr);
  ASSERT_EQ(c.iTempFileIndex, 1);
  ASSERT_TRUE(c.Transfer_Button->isEnabled());
  bool pressed = false;
  app->services().onRun = [&](const QString&, const QStringList& arguments) {
    if (arguments.contains("--list-langs") || pressed) return;
    pressed = true;
    scanner->PressButton(1);
    scanner->ReleaseButton(1);
  };
  calllog::Clear();
  const QPoint transfer = CentreOf(c.Transfer_Button);
  WhileOutside([&] {
    xdisplay::ClickAt(transfer);
    for (int i = 0; i < 100 && calllog::Count("setTransfer:") == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  ASSERT_TRUE(WaitWithEvents([&] { return c.iTempFileIndex == 0; }, 30000));
  EXPECT_TRUE(pressed);
  app->TickUntil([] { return false; }, 15);
  EXPECT_EQ(calllog::Count("setColorScan:"), 0);
  EXPECT_EQ(calllog::Count("setTransfer:"), 1);
}

// A click that reaches the application while a busy scope closes (it
// looked at no event since the click) is dropped with the scope's other
// input, not run once the scope is over; the same click afterwards acts.
TEST_F(DisplayTest, InputQueuedAtTheEndOfABusyCommandIsDropped) {
  QWidget window;
  window.setWindowTitle("Busy input");
  auto* button = new QPushButton("Press", &window);
  button->setObjectName("pressButton");
  button->setGeometry(10, 10, 120, 40);
  window.resize(200, 80);
  window.show();
  ASSERT_TRUE(WaitWithEvents([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }, 5000));
  WaitWithEvents([] { return false; }, 300);
  int clicks = 0;
  QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
  const QPoint at = CentreOf(button);
  {
    const BusyInput busy;
    xdisplay::ClickAt(at);
    // The click is at the application's connection by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  WaitWithEvents([] { return false; }, 500);
  EXPECT_EQ(clicks, 0);
  xdisplay::ClickAt(at);
  EXPECT_TRUE(WaitWithEvents([&] { return clicks == 1; }, 3000));
}

// The desktop's tray: the test's own tray host on the display; the window
// ids of the icons it has docked.
class Tray {
 public:
  Tray() {
    host_.setProgram(LUMAFOLIO_TRAY_HOST);
    host_.start();
    ready_ = host_.waitForStarted(5000) && Read("ready\n", 5000);
  }
  ~Tray() {
    host_.kill();
    host_.waitForFinished(5000);
  }
  bool Ready() const { return ready_; }
  // The first icon docked, once it is; empty when none is within ms.
  std::string Icon(int ms) {
    if (!Read("docked ", ms) || !Read("\n", 2000)) return {};
    const qsizetype at = output_.indexOf("docked ") + 7;
    return output_.mid(at, output_.indexOf('\n', at) - at).toStdString();
  }
  // A right click on the icon opens its menu; then a key chooses in it.
  static void Choose(const std::string& icon, const std::string& key) {
    xdisplay::Run({"xdotool", "mousemove", "--window", icon, "12", "12", "click", "3"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    xdisplay::Run({"xdotool", "key", key});
  }

 private:
  bool Read(const QString& text, int ms) {
    const auto start = Now();
    while (!output_.mid(read_).contains(text)) {
      if (MsSince(start) > ms || host_.state() != QProcess::Running) return false;
      host_.waitForReadyRead(100);
      output_ += QString::fromLocal8Bit(host_.readAllStandardOutput());
    }
    read_ = output_.indexOf(text, read_) + text.size();
    return true;
  }

  QProcess host_;
  QString output_;
  qsizetype read_ = 0;
  bool ready_ = false;
};

// The program at the display, collecting pages for the OCR target: a slow
// OCR stand-in, the scanner's own colour button pressed after the start-up
// preview.
class DisplayProgramTest : public DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    platform_.Set("QT_QPA_PLATFORM", "xcb");  // the program at this display too
    // For the programs made from now on to the page's collection.
    press_.Set("DRAVEX_VIRTUAL_COLOR_PRESS_AFTER", "1");
    env->UseModel("default");
    // The stand-in answers for its languages, then reads for a long time.
    // It reads with a helper process of its own.
    StandIn("slow-ocr", "case \"$1\" in --list-langs) printf 'List of available languages (2):\\neng\\nosd\\n'; exit 0;; esac\n"
                        "sleep 60 & echo $! > \"" + env->Path("child.pid") + "\"\necho $$ > \"" + env->Path("ocr.pid") +
                        "\"\nwait\n");
    // The settings as a user left them: the OCR target, a page a document,
    // the stand-in as the OCR program with a long limit.
    app = std::make_unique<AppUnderTest>();
    ASSERT_TRUE(app->c().GetResourcePath());
    EditSettings([&](cf::Dictionary& root) {
      settings::SetInt(&root, "ScanUtility", kTargetOCR);
      settings::SetText(&root, "OCRProgram", env->Path("bin/slow-ocr"));
      settings::SetInt(&root, "OCRTimeLimit", 600);
    });
    app->c().iScanUtility = kTargetOCR;
    EditSettings([&](cf::Dictionary& root) {
      ASSERT_NE(app->c().TargetEntry(&root, false), nullptr);  // the user entry, made from the factory's
      cf::Dictionary* adf = app->c().getChildPrefsScannerType(0, &root);
      ASSERT_NE(adf, nullptr);
      settings::SetInt(adf, "FileOption", 0);
      settings::SetInt(adf, "FileFormat", 0);
    });
  }

  std::string CollectedPage() const { return SupportFolder() + "/Temp/T0.bmp"; }

  // The program's window and where its description field and Transfer
  // button lie in it.
  struct Shown {
    std::string window;
    QPoint description, transfer, color;
    QRect status;
  };
  // The program started, a page collected by the scanner's own button after
  // the start-up preview, the command over.
  void StartWithAPage(Program& program, Shown& shown) {
    ASSERT_TRUE(program.Start());
    ASSERT_TRUE(program.WaitFor(QString::fromStdString("page: collected " + CollectedPage()), 120000))
        << program.Output().toStdString();
    press_.Unset("DRAVEX_VIRTUAL_COLOR_PRESS_AFTER");
    // The page's command ends after its page is collected (the preview shown).
    ASSERT_TRUE(program.WaitFor("lumafolio.calls: showPreviewImage:SavePath:", 10000));
    WaitWithEvents([] { return false; }, 1000);
    std::vector<std::string> windows;
    WaitWithEvents([&] { return !(windows = xdisplay::Windows("^Lumafolio9100$")).empty(); }, 5000);
    ASSERT_EQ(windows.size(), 1u);
    shown.window = windows[0];
    shown.description =
        InProgramWindow(shown.window, [](Controller& c) -> QWidget* { return c.OCR_Description_TextField; });
    shown.transfer = InProgramWindow(shown.window, [](Controller& c) -> QWidget* { return c.Transfer_Button; });
    shown.color = InProgramWindow(shown.window, [](Controller& c) -> QWidget* { return c.ColorScanButton; });
    shown.status =
        RectInProgramWindow(shown.window, [](Controller& c) -> QWidget* { return c.Scan_Message_TextField; });
    app.reset();
    xdisplay::Run({"xdotool", "windowactivate", "--sync", shown.window});
  }
  // A new description typed into the field, which keeps the focus.
  static void TypeDescription(const Shown& shown, const std::string& text) {
    xdisplay::ClickIn(shown.window, shown.description);
    xdisplay::Run({"xdotool", "key", "ctrl+a"});
    xdisplay::Type(text);
  }
  // The OCR stand-in's process once it has started (or another the file
  // names); 0 when it does not.
  pid_t OcrProcess(const std::string& file = "ocr.pid") const {
    pid_t ocr = 0;
    for (int i = 0; i < 200 && ocr == 0; ++i) {
      std::ifstream(env->Path(file)) >> ocr;
      if (ocr == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ocr;
  }
  // The process is gone (or a zombie of init's) within a second.
  static bool Gone(pid_t pid) {
    for (int i = 0; i < 50; ++i) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string id, name, state;
      if (!(stat >> id >> name >> state) || state == "Z") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string SavedDescription() const {
    const FlatPlist saved = ReadPlistIndependently(SettingsFile());
    const auto it = saved.find("OCR/0/ADF/Description");
    return it == saved.end() ? std::string() : it->second.text;
  }

  ScopedEnv platform_;
  ScopedEnv press_;
};

// SIGTERM while the OCR program reads: the program ends the OCR program and
// is gone within the bound with status 0, the form as the user left it is
// in the settings file, the collected page is kept, and a new start opens
// its window.
TEST_F(DisplayProgramTest, SigtermDuringAnOcrRunEndsWithinTheBoundAndSavesTheForm) {
  Program program;
  Shown shown;
  ASSERT_NO_FATAL_FAILURE(StartWithAPage(program, shown));

  // A description typed, then Transfer: the OCR program starts reading.
  TypeDescription(shown, "typed at the display");
  xdisplay::ClickIn(shown.window, shown.transfer);
  const pid_t ocr = OcrProcess();
  if (ocr == 0) program.WaitFor("the program's output so far", 2000);
  ASSERT_GT(ocr, 0) << program.Output().toStdString();

  const pid_t helper = OcrProcess("child.pid");
  ASSERT_GT(helper, 0);
  program.Signal(SIGTERM);
  // The bound: 5 s of real time (the carriage is home).
  EXPECT_EQ(program.Finish(5000), 0) << program.Output().toStdString();
  EXPECT_EQ(::kill(ocr, 0), -1) << "the OCR program still runs";
  EXPECT_TRUE(Gone(helper)) << "the OCR program's helper still runs";
  EXPECT_TRUE(program.Output().contains("lumafolio.calls: saveUserState")) << program.Output().toStdString();
  EXPECT_EQ(SavedDescription(), "typed at the display");
  EXPECT_TRUE(fs::exists(CollectedPage()));

  // The lock is free: a new start is the first and opens its window, which
  // first offers the page the run before left.
  Program again;
  ASSERT_TRUE(again.Start());
  EXPECT_TRUE(WaitWithEvents(
      [] { return !xdisplay::Windows("^(Lumafolio9100|FolioPageScanner)$").empty(); }, 10000))
      << again.Output().toStdString();
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Finish(), 0);
}

// Quit (its shortcut) while the OCR program reads acts as Cancel and then
// quits without the collected pages' question: the OCR program is ended,
// the page kept, the status 0.
TEST_F(DisplayProgramTest, QuitDuringAnOcrRunCancelsAndQuitsWithoutTheQuestion) {
  Program program;
  Shown shown;
  ASSERT_NO_FATAL_FAILURE(StartWithAPage(program, shown));
  xdisplay::ClickIn(shown.window, shown.transfer);
  const pid_t ocr = OcrProcess();
  ASSERT_GT(ocr, 0);
  const pid_t helper = OcrProcess("child.pid");
  ASSERT_GT(helper, 0);
  xdisplay::Run({"xdotool", "key", "ctrl+q"});
  EXPECT_EQ(program.Finish(5000), 0) << program.Output().toStdString();
  EXPECT_EQ(::kill(ocr, 0), -1) << "the OCR program still runs";
  EXPECT_TRUE(Gone(helper)) << "the OCR program's helper still runs";
  EXPECT_FALSE(program.Output().contains("question: ")) << program.Output().toStdString();
  EXPECT_TRUE(fs::exists(CollectedPage()));
}

// The same with the main window the active one while the OCR program reads.
TEST_F(DisplayProgramTest, QuitInTheMainWindowDuringAnOcrRunCancelsAndQuits) {
  Program program;
  Shown shown;
  ASSERT_NO_FATAL_FAILURE(StartWithAPage(program, shown));
  xdisplay::ClickIn(shown.window, shown.transfer);
  const pid_t ocr = OcrProcess();
  ASSERT_GT(ocr, 0);
  ASSERT_TRUE(WaitWithEvents([] { return !xdisplay::Windows("^Progress$").empty(); }, 10000));
  xdisplay::Run({"xdotool", "windowactivate", "--sync", shown.window});
  EXPECT_EQ(xdisplay::Run({"xdotool", "getactivewindow"}).output, shown.window + "\n");
  const auto sent = Now();
  xdisplay::Run({"xdotool", "key", "ctrl+q"});
  EXPECT_EQ(program.Finish(5000), 0) << program.Output().toStdString();
  std::printf("Quit in the main window during OCR: ended %.0f ms after the key\n", MsSince(sent));
  EXPECT_EQ(::kill(ocr, 0), -1) << "the OCR program still runs";
  EXPECT_TRUE(program.Output().contains("lumafolio.calls: quit:")) << program.Output().toStdString();
  EXPECT_TRUE(fs::exists(CollectedPage()));
}

// Quit in the tray icon's menu during a scan: the menu opens although the
// application is busy, and its Quit acts as Cancel and then quits: the
// program ends with status 0 within the bound and no page is collected.
TEST_F(DisplayProgramTest, TheTrayMenusQuitDuringAScanCancelsAndQuits) {
  // The page at 600 dpi: its scan outlasts the menu's use (about a second)
  // several times over.
  EditSettings([&](cf::Dictionary& root) {
    cf::Dictionary* colour = settings::Child(settings::Child(app->c().getChildPrefsScannerType(0, &root), "ModeSetting"), "Color");
    ASSERT_NE(colour, nullptr);
    settings::SetInt(colour, "ColorResoution", 600);
  });
  Tray tray;
  ASSERT_TRUE(tray.Ready());
  Program program;
  ASSERT_TRUE(program.Start());
  const std::string icon = tray.Icon(30000);
  ASSERT_FALSE(icon.empty()) << program.Output().toStdString();
  // The scanner's colour button after the start-up preview: the page's scan.
  ASSERT_TRUE(program.WaitFor("lumafolio.calls: setColorScan:", 120000)) << program.Output().toStdString();
  ASSERT_TRUE(WaitWithEvents([] { return !xdisplay::Windows("^Progress$").empty(); }, 10000));
  Tray::Choose(icon, "q");
  // The bound: 5 s of real time.
  EXPECT_EQ(program.Finish(5000), 0) << program.Output().toStdString();
  EXPECT_TRUE(program.Output().contains("lumafolio.calls: quit:")) << program.Output().toStdString();
  EXPECT_FALSE(program.Output().contains("page: collected")) << program.Output().toStdString();
  EXPECT_FALSE(fs::exists(CollectedPage()));
}

// During an OCR run (which takes the window system's requests as it waits)
// a second start of the program raises the main window under the progress
// window, never over it; then Quit in the tray's menu ends the OCR program
// and the application.
TEST_F(DisplayProgramTest, ASecondStartDuringAnOcrRunKeepsTheProgressOnTopAndTheTrayQuits) {
  Tray tray;
  ASSERT_TRUE(tray.Ready());
  Program program;
  Shown shown;
  ASSERT_NO_FATAL_FAILURE(StartWithAPage(program, shown));
  const std::string icon = tray.Icon(5000);
  ASSERT_FALSE(icon.empty());
  xdisplay::ClickIn(shown.window, shown.transfer);
  const pid_t ocr = OcrProcess();
  ASSERT_GT(ocr, 0) << program.Output().toStdString();
  std::vector<std::string> progress;
  ASSERT_TRUE(WaitWithEvents([&] { return !(progress = xdisplay::Windows("^Progress$")).empty(); }, 10000));
  Program second;
  ASSERT_TRUE(second.Start());
  EXPECT_EQ(second.Finish(20000), 0);
  ASSERT_TRUE(program.WaitFor("lumafolio.calls: trayActivated", 10000)) << program.Output().toStdString();
  WaitWithEvents([] { return false; }, 500);
  const std::vector<unsigned long> stack = xdisplay::WindowProperty("root", "_NET_CLIENT_LIST_STACKING");
  const auto p = std::find(stack.begin(), stack.end(), std::stoul(progress.back()));
  const auto m = std::find(stack.begin(), stack.end(), std::stoul(shown.window));
  ASSERT_NE(p, stack.end());
  ASSERT_NE(m, stack.end());
  EXPECT_GT(p, m) << "the main window stands over the progress window";
  EXPECT_EQ(xdisplay::WindowProperty(progress.back(), "WM_TRANSIENT_FOR"),
            std::vector<unsigned long>{std::stoul(shown.window)});

  Tray::Choose(icon, "q");
  EXPECT_EQ(program.Finish(5000), 0) << program.Output().toStdString();
  EXPECT_EQ(::kill(ocr, 0), -1) << "the OCR program still runs";
  EXPECT_TRUE(fs::exists(CollectedPage()));
}

// SIGTERM while the user types in a field: the text being edited is
// committed and saved; no question is asked.
TEST_F(DisplayProgramTest, SigtermWhileTypingKeepsTheFieldBeingEdited) {
  Program program;
  Shown shown;
  ASSERT_NO_FATAL_FAILURE(StartWithAPage(program, shown));
  TypeDescription(shown, "still being typed");
  WaitWithEvents([] { return false; }, 300);
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Finish(5000), 0) << program.Output().toStdString();
  EXPECT_FALSE(program.Output().contains("question: "));
  EXPECT_EQ(SavedDescription(), "still being typed");
}

// Asking the OCR program for its languages, when it does not answer: the
// progress window says so at once, and its Cancel ends the asking within a
// second; no unknown language is told, and the page stays collected.
TEST_F(DisplayProgramTest, TheLanguageListingShowsItsWindowAndItsCancelEndsIt) {
  StandIn("slow-ocr", "case \"$1\" in --list-langs) echo $$ > \"" + env->Path("list.pid") +
                          "\"; exec sleep 60;; esac\nexit 1\n");
  const std::string asking = "Reading text: asking the OCR program for its languages...";
  const ProgressLayout layout = Layout({asking});
  ASSERT_EQ(layout.titles.count(asking), 1u);
  Program program;
  Shown shown;
  ASSERT_NO_FATAL_FAILURE(StartWithAPage(program, shown));
  xdisplay::ClickIn(shown.window, shown.transfer);
  const pid_t listing = OcrProcess("list.pid");
  ASSERT_GT(listing, 0) << program.Output().toStdString();
  std::vector<std::string> ids;
  WaitWithEvents([&] { return !(ids = xdisplay::Windows("^Progress$")).empty(); }, 5000);
  ASSERT_EQ(ids.size(), 1u) << "no progress window while the languages are asked for";
  WaitWithEvents([] { return false; }, 300);
  EXPECT_EQ(TitleOf(layout, xdisplay::Picture(ids[0])), asking);
  const auto clicked = Now();
  xdisplay::ClickIn(ids[0], layout.cancel.center());
  EXPECT_TRUE(Gone(listing)) << "the asking goes on after Cancel";
  EXPECT_LT(MsSince(clicked), 2000);
  EXPECT_TRUE(WaitWithEvents([] { return xdisplay::Windows("^Progress$").empty(); }, 2000));
  WaitWithEvents([] { return false; }, 500);
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Finish(5000), 0) << program.Output().toStdString();
  EXPECT_FALSE(program.Output().contains("alert: ")) << program.Output().toStdString();
  EXPECT_TRUE(program.Output().contains("ended: a stop was asked for")) << program.Output().toStdString();
  EXPECT_TRUE(fs::exists(CollectedPage()));
}

// All pages in one file at the display: the progress window's title says
// which page the OCR program begins, and its bar follows.
TEST_F(DisplayProgramTest, OneDocumentsProgressWindowFollowsThePages) {
  StandIn("slow-ocr", "case \"$1\" in --list-langs) printf 'List of available languages (2):\\neng\\nosd\\n'; "
                      "exit 0;; esac\nfor p in 1 2; do echo \"Page $p\" >&2; sleep 2; done\n"
                      "printf 'text\\n' > \"$2.$5\"\n");
  EditSettings([&](cf::Dictionary& root) {
    settings::SetInt(app->c().getChildPrefsScannerType(0, &root), "FileOption", 1);
  });
  const std::vector<std::string> titles = {"Reading text: page 1 of 2", "Reading text: page 2 of 2"};
  const ProgressLayout layout = Layout(titles);
  press_.Unset("DRAVEX_VIRTUAL_COLOR_PRESS_AFTER");
  press_.Set("DRAVEX_VIRTUAL_PRESS", "color@1,color@2");
  Program program;
  ASSERT_TRUE(program.Start());
  const std::string second = SupportFolder() + "/Temp/T1.bmp";
  ASSERT_TRUE(program.WaitFor(QString::fromStdString("page: collected " + second), 120000))
      << program.Output().toStdString();
  ASSERT_TRUE(program.WaitFor("lumafolio.calls: showPreviewImage:SavePath:", 10000));
  WaitWithEvents([] { return false; }, 1000);
  std::vector<std::string> windows;
  WaitWithEvents([&] { return !(windows = xdisplay::Windows("^Lumafolio9100$")).empty(); }, 5000);
  ASSERT_EQ(windows.size(), 1u);
  const QPoint transfer = InProgramWindow(windows[0], [](Controller& c) -> QWidget* { return c.Transfer_Button; });
  app.reset();
  std::vector<Shot> shots;
  WhileOutside([&] {
    xdisplay::Run({"xdotool", "windowactivate", "--sync", windows[0]});
    xdisplay::ClickIn(windows[0], transfer);
    shots = Watch(Now(), 30000);
  });
  std::vector<std::string> seen;
  int barOnPage2 = 0;
  for (const Shot& shot : shots) {
    const std::string title = TitleOf(layout, shot.image);
    if (!title.empty() && (seen.empty() || seen.back() != title)) seen.push_back(title);
    if (title == titles[1]) barOnPage2 = std::max(barOnPage2, BarColumns(shot.image, layout.bar));
  }
  EXPECT_EQ(seen, titles);
  // Half the bar for the second page of two.
  EXPECT_GT(barOnPage2, layout.bar.width() * 2 / 5);
  EXPECT_LT(barOnPage2, layout.bar.width() * 3 / 5);
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Finish(5000), 0) << program.Output().toStdString();
  EXPECT_FALSE(program.Output().contains("alert: ")) << program.Output().toStdString();
}

// The program at the display with a settings folder it cannot write (for
// root, without the capability that overrides it): the target chosen on the
// form stays chosen, with one alert; what is typed stays in memory; Quit
// asks before the changes are lost (Esc goes back); the file is as it was.
// Once the folder can be written again, Quit saves all of it.
class DisplaySettingsTest : public DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    platform_.Set("QT_QPA_PLATFORM", "xcb");
    env->UseModel("default");
    app = std::make_unique<AppUnderTest>();
    ASSERT_TRUE(app->c().GetResourcePath());
    // The user entries of File and Scan there already: the start writes nothing.
    EditSettings([&](cf::Dictionary& root) {
      settings::SetInt(&root, "ScanUtility", kTargetFile);
      for (const int target : {kTargetFile, kTargetScan}) {
        app->c().iScanUtility = target;
        ASSERT_NE(app->c().TargetEntry(&root, false), nullptr);
      }
    });
  }
  std::string Utility() const { return SupportFolder() + "/Utility"; }

  // The program started with a settings file it cannot write: the first
  // failed write's alert answered, then File to Scan chosen on the form and
  // a description typed; the program's window.
  std::string StartAndChange(Program& program) {
    EXPECT_TRUE(program.Start());
    // The start-up preview stores the preview mode: the first write that
    // fails, told once.
    EXPECT_TRUE(program.WaitFor("alert: FolioPageScanner: The settings were not saved", 120000))
        << program.Output().toStdString();
    std::vector<std::string> alerts;
    WaitWithEvents([&] { return !(alerts = xdisplay::Windows("^FolioPageScanner$")).empty(); }, 5000);
    EXPECT_EQ(alerts.size(), 1u);
    if (alerts.size() != 1) return {};
    xdisplay::Run({"xdotool", "windowactivate", "--sync", alerts[0], "key", "Return"});
    EXPECT_TRUE(program.WaitFor("lumafolio.calls: showPreviewImageRect:", 10000)) << program.Output().toStdString();
    WaitWithEvents([] { return xdisplay::Windows("^FolioPageScanner$").empty(); }, 5000);
    std::vector<std::string> windows;
    WaitWithEvents([&] { return !(windows = xdisplay::Windows("^Lumafolio9100$")).empty(); }, 5000);
    EXPECT_EQ(windows.size(), 1u);
    if (windows.size() != 1) return {};
    const std::string window = windows[0];
    const QPoint target = InProgramWindow(window, [](Controller& c) -> QWidget* { return c.File_Utility_ComboBox; },
                                          kTargetFile);
    const QPoint description = InProgramWindow(
        window, [](Controller& c) -> QWidget* { return c.Scan_Description_TextField; }, kTargetScan);
    app.reset();
    xdisplay::Run({"xdotool", "windowactivate", "--sync", window});

    // File to Scan in the form's list: the next item. The form follows.
    xdisplay::ClickIn(window, target);
    WaitWithEvents([] { return false; }, 500);
    xdisplay::Run({"xdotool", "key", "Down", "Return"});
    EXPECT_TRUE(program.WaitFor("lumafolio.calls: setScanUtility:", 5000)) << program.Output().toStdString();
    WaitWithEvents([] { return false; }, 500);

    xdisplay::Run({"xdotool", "windowactivate", "--sync", window});
    xdisplay::ClickIn(window, description);
    xdisplay::Run({"xdotool", "key", "ctrl+a"});
    xdisplay::Type("kept in memory");
    WaitWithEvents([] { return false; }, 300);
    return window;
  }

  // Quit asks, naming the file once, and Esc goes back.
  void QuitAsksAndEscGoesBack(Program& program) {
    xdisplay::Run({"xdotool", "key", "ctrl+q"});
    const QString asked = "question: FolioPageScanner: The settings could not be saved";
    ASSERT_TRUE(program.WaitFor(asked, 10000)) << program.Output().toStdString();
    EXPECT_TRUE(program.Output().contains("The changes made in this run are lost when the program ends."));
    const QString question = program.Output().mid(program.Output().indexOf(asked));
    EXPECT_EQ(question.left(question.indexOf("lost when")).count(QString::fromStdString(SettingsFile())), 1)
        << question.toStdString();
    WaitWithEvents([&] { return !xdisplay::Windows("^FolioPageScanner$").empty(); }, 5000);
    const std::vector<std::string> questions = xdisplay::Windows("^FolioPageScanner$");
    ASSERT_EQ(questions.size(), 1u);
    xdisplay::Run({"xdotool", "windowactivate", "--sync", questions[0], "key", "Escape"});
    WaitWithEvents([] { return false; }, 1000);
    EXPECT_TRUE(program.Running());
    // Only one alert: the later failures are on the status line.
    EXPECT_EQ(program.Output().count("alert: "), 1) << program.Output().toStdString();
  }

  // Quit saves what the run kept, without a question.
  void QuitSaves(Program& program, const std::string& window) {
    xdisplay::Run({"xdotool", "windowactivate", "--sync", window, "key", "ctrl+q"});
    EXPECT_EQ(program.Finish(10000), 0) << program.Output().toStdString();
    EXPECT_EQ(program.Output().count("question: "), 1) << program.Output().toStdString();
    const FlatPlist saved = ReadPlistIndependently(SettingsFile());
    EXPECT_EQ(saved.at("ScanUtility"), (PlistValue{"integer", std::to_string(kTargetScan)}));
    EXPECT_EQ(saved.at("Scan/0/ADF/Description"), (PlistValue{"string", "kept in memory"}));
  }

  ScopedEnv platform_;
};

TEST_F(DisplaySettingsTest, AFolderThatCannotBeWrittenKeepsTheChangesUntilQuitAsks) {
  const std::string before = ReadWhole(SettingsFile());
  ::chmod(Utility().c_str(), 0555);
  struct Writable {
    std::string folder;
    ~Writable() { ::chmod(folder.c_str(), 0700); }
  } writable{Utility()};
  // Root keeps its permissions only through CAP_DAC_OVERRIDE: the program runs without it.
  const bool root = ::geteuid() == 0;
  Program program(root ? "setpriv" : "",
                  root ? QStringList{"--inh-caps=-dac_override,-dac_read_search",
                                     "--bounding-set=-dac_override,-dac_read_search"}
                       : QStringList{});
  const std::string window = StartAndChange(program);
  ASSERT_FALSE(window.empty());
  ASSERT_NO_FATAL_FAILURE(QuitAsksAndEscGoesBack(program));
  EXPECT_EQ(ReadWhole(SettingsFile()), before);
  const FlatPlist unchanged = ReadPlistIndependently(SettingsFile());
  EXPECT_EQ(unchanged.at("ScanUtility").text, std::to_string(kTargetFile));

  // Writable again: Quit saves what the run kept, without a question.
  ::chmod(Utility().c_str(), 0700);
  QuitSaves(program, window);
}

// A settings file made read-only in a folder that can be written (for root,
// by its mode alone) is never replaced: the same alert, question and
// changes kept in memory. Made writable again (0644), Quit saves into it
// and it keeps that mode.
TEST_F(DisplaySettingsTest, AReadOnlyFileIsNeverReplacedAndAWritableOneKeepsItsMode) {
  const std::string before = ReadWhole(SettingsFile());
  ASSERT_EQ(::chmod(SettingsFile().c_str(), 0444), 0);
  struct stat was {};
  ASSERT_EQ(::stat(SettingsFile().c_str(), &was), 0);
  Program program;
  const std::string window = StartAndChange(program);
  ASSERT_FALSE(window.empty());
  ASSERT_NO_FATAL_FAILURE(QuitAsksAndEscGoesBack(program));
  struct stat now {};
  ASSERT_EQ(::stat(SettingsFile().c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, was.st_ino) << "the file was replaced";
  EXPECT_EQ(now.st_mode & 07777, 0444u);
  EXPECT_EQ(ReadWhole(SettingsFile()), before);

  ASSERT_EQ(::chmod(SettingsFile().c_str(), 0644), 0);
  QuitSaves(program, window);
  ASSERT_EQ(::stat(SettingsFile().c_str(), &now), 0);
  EXPECT_EQ(now.st_mode & 07777, 0644u);
}

// The scanner's own button for E-mail with no mail program the desktop
// names, and for Copy with no printer: an alert on the screen says so
// before anything is scanned, and no page is made.
struct NothingToHandTo {
  const char* name;
  int target;
  const char* says;
  const char* alsoSays = nullptr;
  const char* folder = nullptr;  // the target's output folder under the home, when it is one that is not there
};

class DisplayNothingToHandToTest : public DisplayTest, public ::testing::WithParamInterface<NothingToHandTo> {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    platform_.Set("QT_QPA_PLATFORM", "xcb");
    press_.Set("DRAVEX_VIRTUAL_COLOR_PRESS_AFTER", "1");
    cups_.Set("CUPS_SERVER", env->Path("no-print-server"));
    env->UseModel("default");
    // The desktop names no e-mail application.
    StandIn("xdg-mime", "exit 0");
    app = std::make_unique<AppUnderTest>();
    ASSERT_TRUE(app->c().GetResourcePath());
    EditSettings([&](cf::Dictionary& root) {
      settings::SetInt(&root, "ScanUtility", GetParam().target);
      if (!GetParam().folder) return;
      app->c().iScanUtility = GetParam().target;
      ASSERT_NE(app->c().TargetEntry(&root, false), nullptr);
      settings::SetText(app->c().getChildPrefsScannerType(0, &root), "Folder", env->Path(GetParam().folder));
    });
    app.reset();
  }

 private:
  ScopedEnv platform_, press_, cups_;
};

TEST_P(DisplayNothingToHandToTest, IsToldBeforeTheScan) {
  Program program;
  ASSERT_TRUE(program.Start());
  ASSERT_TRUE(program.WaitFor(QString("alert: FolioPageScanner: ") + GetParam().says, 120000))
      << program.Output().toStdString();
  WaitWithEvents([&] { return !xdisplay::Windows("^FolioPageScanner$").empty(); }, 5000);
  const std::vector<std::string> alerts = xdisplay::Windows("^FolioPageScanner$");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_TRUE(Drawn(xdisplay::Picture(alerts[0])));
  EXPECT_TRUE(program.Output().contains("Nothing was scanned."));
  if (GetParam().alsoSays) {
    EXPECT_TRUE(program.Output().contains(GetParam().alsoSays)) << program.Output().toStdString();
  }
  // The press's command scanned nothing (the start-up preview did).
  const QString out = program.Output();
  const qsizetype command = out.indexOf("lumafolio.calls: setColorScan:");
  ASSERT_GE(command, 0) << out.toStdString();
  EXPECT_EQ(out.indexOf("lumafolio.calls: DoScan", command), -1) << out.toStdString();
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Finish(5000), 0) << program.Output().toStdString();
  std::error_code ec;
  const std::string folder = env->Path("Documents/Lumafolio9100");
  EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder, ec)) << folder;
}

INSTANTIATE_TEST_SUITE_P(
    Targets, DisplayNothingToHandToTest,
    ::testing::Values(NothingToHandTo{"EMail", kTargetEMail,
                                      "There is no mail program to send the page with: the desktop names no "
                                      "application for e-mail"},
                      NothingToHandTo{"Copy", kTargetCopy, "There is no printer to print on."},
                      // The output folder deleted: what to do instead.
                      NothingToHandTo{"DeletedFolder", kTargetFile, "The folder \"",
                                      "Choose another folder with the folder button", "deleted"}),
    [](const ::testing::TestParamInfo<NothingToHandTo>& info) { return std::string(info.param.name); });

// The program's window is matched to its desktop entry by its class: the
// entry's StartupWMClass.
class DisplayEntryTest : public DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    platform_.Set("QT_QPA_PLATFORM", "xcb");
    env->UseModel("default");
  }

 private:
  ScopedEnv platform_;
};

TEST_F(DisplayEntryTest, TheProgramsWindowHasTheClassItsDesktopEntryNames) {
  std::ifstream entry(LUMAFOLIO_DESKTOP_ENTRY);
  std::string line, wmClass;
  while (std::getline(entry, line))
    if (line.rfind("StartupWMClass=", 0) == 0) wmClass = line.substr(15);
  ASSERT_FALSE(wmClass.empty()) << "no StartupWMClass in " << LUMAFOLIO_DESKTOP_ENTRY;
  Program program;
  ASSERT_TRUE(program.Start());
  std::vector<std::string> windows;
  WaitWithEvents([&] { return !(windows = xdisplay::Windows("^Lumafolio9100$")).empty(); }, 60000);
  ASSERT_EQ(windows.size(), 1u) << program.Output().toStdString();
  const xdisplay::Result shown = xdisplay::Run({"xprop", "-id", windows[0], "WM_CLASS"});
  EXPECT_EQ(shown.output, "WM_CLASS(STRING) = \"lumafolio9100\", \"" + wmClass + "\"\n");
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Finish(), 0) << program.Output().toStdString();
}


// ---- live in every phase, on the clock at rate 1 ----

// Sanitizer builds run the application several times slower.
constexpr double kSlack = DRAVEX_REAL_TIME_SLACK;

// A rectangle of the screen as the X server holds it (its screen file),
// read without converting the rest of the screen.
QImage ScreenAt(const QRect& r) {
  std::ifstream in(xdisplay::ScreenFolder() + "/Xvfb_screen0", std::ios::binary);
  unsigned char header[100];
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return {};
  auto field = [&](size_t i) {
    const unsigned char* p = header + 4 * i;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
  };
  const uint32_t headerSize = field(0), width = field(4), height = field(5), bitsPerPixel = field(11);
  const uint32_t bytesPerLine = field(12), colours = field(19);
  if (bitsPerPixel != 32) return {};
  const size_t data = size_t(headerSize) + size_t(colours) * 12;
  const QRect cut = r.intersected(QRect(0, 0, int(width), int(height)));
  in.seekg(0, std::ios::end);
  if (cut.isEmpty() || !in || size_t(in.tellg()) < data + size_t(bytesPerLine) * height) return {};
  // Only the rows of the rectangle are read.
  QImage image(cut.size(), QImage::Format_RGB32);
  for (int y = 0; y < cut.height() && in; ++y) {
    in.seekg(std::streamoff(data + size_t(cut.y() + y) * bytesPerLine + 4 * size_t(cut.x())));
    in.read(reinterpret_cast<char*>(image.scanLine(y)), std::streamsize(4 * size_t(cut.width())));
  }
  return in ? image : QImage();
}

// Where a window stands on the screen, frame aside.
QRect Geometry(const std::string& window) {
  const xdisplay::Result g = xdisplay::Run({"xdotool", "getwindowgeometry", window});
  int x = 0, y = 0, w = 0, h = 0;
  const size_t at = g.output.find("Position: "), size = g.output.find("Geometry: ");
  if (at == std::string::npos || size == std::string::npos) return {};
  std::sscanf(g.output.c_str() + at, "Position: %d,%d", &x, &y);
  std::sscanf(g.output.c_str() + size, "Geometry: %dx%d", &w, &h);
  return QRect(x, y, w, h);
}

// The windows look busy exactly while they drop input: the status line
// shows the second page's count only once they take input again, and the
// first click then (on Transfer, at once) is taken: the OCR program starts.
// On the clock at rate 1, where the scan's end outlasts what the test does.
TEST_F(DisplayProgramTest, TheFirstClickOnceThePageCountShowsIsTaken) {
  ScopedEnv rate;
  rate.Set("DRAVEX_CLOCK_RATE", "1");
  EditSettings([&](cf::Dictionary& root) {
    cf::Dictionary* colour = settings::Child(settings::Child(app->c().getChildPrefsScannerType(0, &root), "ModeSetting"), "Color");
    ASSERT_NE(colour, nullptr);
    settings::SetInt(colour, "ColorResoution", 100);
  });
  Program program;
  Shown shown;
  ASSERT_NO_FATAL_FAILURE(StartWithAPage(program, shown));
  // The status line as the window shows it.
  const auto status = [&] { return xdisplay::Picture(shown.window).copy(shown.status); };
  // The status line with the first page's count, settled.
  QImage before;
  WaitWithEvents([&] {
    const QImage now = status();
    const bool settled = !now.isNull() && now == before;
    before = now;
    return settled;
  }, 3000);
  ASSERT_FALSE(before.isNull());

  // The Transfer button as the window shows it: its look before the click
  // is the window taking input.
  const QRect button(shown.transfer - QPoint(20, 6), QSize(41, 13));
  const auto transfer = [&] { return xdisplay::Picture(shown.window).copy(button); };
  const QImage ready = transfer();
  ASSERT_FALSE(ready.isNull());
  xdisplay::ClickIn(shown.window, shown.color);
  ASSERT_TRUE(program.WaitFor("lumafolio.calls: setColorScan:", 5000)) << program.Output().toStdString();
  // The line turns busy with the window, then shows the new count as the
  // window takes input again.
  const auto clicked = Now();
  while (transfer() == ready && MsSince(clicked) < 60000) {
  }
  while (!(transfer() == ready && status() != before) && MsSince(clicked) < 60000) {
  }
  ASSERT_LT(MsSince(clicked), 60000) << "the window did not show the new count ready for input";
  xdisplay::ClickIn(shown.window, shown.transfer);
  const pid_t ocr = OcrProcess();
  program.Drain();
  EXPECT_GT(ocr, 0) << "the click on Transfer was not taken\n" << program.Output().toStdString();
  EXPECT_TRUE(program.Output().contains("page: collected " + QString::fromStdString(SupportFolder()) + "/Temp/T1.bmp"))
      << program.Output().toStdString();
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Finish(10000), 0) << program.Output().toStdString();
}

// The application on the clock at rate 1, its windows looked at and used
// from outside while a scan runs: a picture of the screen before the scan,
// repaint delays measured by moving the progress window off the main window,
// the delay of Cancel.
class LiveTest : public DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    platform::SetScaledMode(1);
  }

  void StartSettled() {
    Start();
    layout = Layout();
    // The screen once the main window has repainted where the layout's
    // windows stood.
    WaitWithEvents([&] {
      const QImage now = ScreenAt(QRect(0, 0, 1280, 1024));
      const bool settled = !now.isNull() && now == before;
      before = now;
      return settled;
    }, 5000);
    mainRect = Geometry(xdisplay::Windows("^Lumafolio9100$").front());
  }

  // Moves the progress window off the main window and back, `times` times:
  // the milliseconds each time until the part of the main window it
  // uncovered shows the main window again (as it showed once uncovered).
  std::vector<double> RepaintDelays(const std::string& progress, int times) {
    std::vector<double> delays;
    const QRect at = Geometry(progress);
    // A piece of the main window the progress window covers.
    const QRect probe = QRect(at.center() - QPoint(20, 20), QSize(40, 40)).intersected(mainRect);
    if (probe.width() < 10 || probe.height() < 10) return delays;
    auto move = [&](QPoint p) {
      xdisplay::Run({"xdotool", "windowmove", "--sync", progress, std::to_string(p.x()), std::to_string(p.y())});
    };
    // The main window there, once it has settled.
    move(QPoint(0, 0));
    QImage uncovered = ScreenAt(probe);
    if (uncovered.isNull()) return delays;
    for (auto t = Now(); MsSince(t) < 3000;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const QImage now = ScreenAt(probe);
      if (now == uncovered) break;
      uncovered = now;
    }
    for (int i = 0; i < times; ++i) {
      move(at.topLeft());
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      move(QPoint(0, 0));
      const auto moved = Now();
      while (ScreenAt(probe) != uncovered && MsSince(moved) < 5000) {
      }
      delays.push_back(MsSince(moved));
    }
    move(at.topLeft());
    return delays;
  }

  // Clicks the progress window's Cancel: the milliseconds of the shared clock
  // until the window has gone (the virtual scanner's own work, which holds
  // the clock, does not count); the wall time goes to standard output.
  double CancelDelay(const std::string& progress) {
    xdisplay::ClickIn(progress, layout.cancel.center());
    const auto clicked = Now();
    const uint64_t tick = platform::NowMicros();
    while (!xdisplay::Windows("^Progress$").empty() && MsSince(clicked) < 60000) {
    }
    const double ms = double(platform::NowMicros() - tick) / 1000;
    std::printf("Cancel: %.0f ms of the clock, %.0f ms of wall time\n", ms, MsSince(clicked));
    return ms;
  }

  // The progress window once it shows the title (or ms pass): its id.
  std::string ProgressShowing(const std::string& title, int ms) {
    const auto start = Now();
    while (MsSince(start) < ms) {
      const std::vector<std::string> ids = xdisplay::Windows("^Progress$");
      if (!ids.empty()) {
        const QImage picture = xdisplay::Picture(ids.back());
        if (!picture.isNull() && TitleOf(layout, picture) == title) return ids.back();
      }
    }
    return {};
  }

  static std::string Shown(const std::vector<double>& ms) {
    std::string out;
    for (double d : ms) out += std::to_string(int(d)) + " ";
    return out + "ms";
  }

  void ExpectCancelledAndTheNextScanWorks() {
    EXPECT_TRUE(Pages().empty());
    EXPECT_TRUE(app->c().Scan_Message_TextField->text().contains("cancelled"))
        << app->c().Scan_Message_TextField->text().toStdString();
    app->c().setColorScan(nullptr);
    EXPECT_EQ(Pages().size(), 1u);
  }

  ProgressLayout layout;
  QImage before;
  QRect mainRect;
};

// During the start (the carriage, the warm-up and the calibration) the
// windows repaint within 0.2 s, and Cancel 1 s after the click ends the scan
// soon: nothing saved, and the next scan works. The repaints are
// measured in the next start, so that however long they take the Cancel
// comes while the progress window still says that the scanner is being
// prepared.
TEST_F(LiveTest, CancelOneSecondIntoTheStartEndsTheScanWithinHalfASecond) {
  StartSettled();
  const QPoint color = CentreOf(app->c().ColorScanButton);
  const std::string preparing = LocalizedString("Preparing the scanner...", "InfoPlist");
  double cancel = -1, cancelledAt = 0;
  std::string title;
  WhileOutside([&] {
    xdisplay::ClickAt(color);
    const auto clicked = Now();
    const std::string progress = ProgressShowing(preparing, int(5000 * kSlack));
    if (progress.empty()) return;
    while (MsSince(clicked) < 1000) {
    }
    title = TitleOf(layout, xdisplay::Picture(progress));
    cancelledAt = MsSince(clicked);
    cancel = CancelDelay(progress);
  });
  std::vector<double> repaints;
  std::string titleAfterRepaints;
  WhileOutside([&] {
    xdisplay::ClickAt(color);
    const std::string progress = ProgressShowing(preparing, int(5000 * kSlack));
    if (progress.empty()) return;
    repaints = RepaintDelays(progress, 3);
    titleAfterRepaints = TitleOf(layout, xdisplay::Picture(progress));
    CancelDelay(progress);
  });
  std::printf("repaint during the start: %s; Cancel at %.0f ms: %.0f ms\n", Shown(repaints).c_str(), cancelledAt,
              cancel);
  ASSERT_EQ(repaints.size(), 3u);
  EXPECT_EQ(titleAfterRepaints, preparing);
  for (double d : repaints) EXPECT_LT(d, 200 * kSlack) << Shown(repaints);
  EXPECT_EQ(title, preparing) << "Cancel at " << cancelledAt << " ms";
  EXPECT_GT(cancel, 0);
  // About 0.4 s at rest: the pass under way runs to its next line read, and
  // the stop's register work follows; the bound keeps three times that.
  EXPECT_LT(cancel, 1250 * kSlack);
  ExpectCancelledAndTheNextScanWorks();
}

// A device that stays on the bus but sends nothing: the read waits, the
// windows repaint within 0.2 s meanwhile, and Cancel ends the scan within
// 0.5 s (the read used to hold it for 36 s).
TEST_F(LiveTest, CancelAtASilentDeviceEndsTheScanWithinHalfASecond) {
  StartSettled();
  const QPoint color = CentreOf(app->c().ColorScanButton);
  std::vector<double> repaints;
  double cancel = -1;
  WhileOutside([&] {
    xdisplay::ClickAt(color);
    Watch(Now(), 60000, [&](const std::string& id, const std::vector<Shot>& shots) {
      if (cancel >= 0 || BarColumns(shots.back().image, layout.bar) == 0) return;
      scanner->StopBulkAfter(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      repaints = RepaintDelays(id, 3);
      cancel = CancelDelay(id);
    });
  });
  scanner->StopBulkAfter(-1);
  std::printf("repaint at a silent device: %s; Cancel: %.0f ms\n", Shown(repaints).c_str(), cancel);
  ASSERT_EQ(repaints.size(), 3u);
  for (double d : repaints) EXPECT_LT(d, 200 * kSlack) << Shown(repaints);
  EXPECT_GT(cancel, 0);
  EXPECT_LT(cancel, 500 * kSlack);
  ExpectCancelledAndTheNextScanWorks();
}

// While the page's lines come in, Cancel ends the scan within 0.5 s.
TEST_F(LiveTest, CancelDuringAReadWithDataFlowingEndsTheScanWithinHalfASecond) {
  StartSettled();
  const QPoint color = CentreOf(app->c().ColorScanButton);
  double cancel = -1;
  WhileOutside([&] {
    xdisplay::ClickAt(color);
    Watch(Now(), 60000, [&](const std::string& id, const std::vector<Shot>& shots) {
      if (cancel >= 0 || BarColumns(shots.back().image, layout.bar) == 0) return;
      cancel = CancelDelay(id);
    });
  });
  std::printf("Cancel during a read: %.0f ms\n", cancel);
  EXPECT_GT(cancel, 0);
  EXPECT_LT(cancel, 500 * kSlack);
  ExpectCancelledAndTheNextScanWorks();
}

// During the lamp's warm-up, Cancel ends the scan within 0.5 s.
TEST_F(LiveTest, CancelDuringTheWarmUpEndsTheScanWithinHalfASecond) {
  env->UseFixture(std::string(DRAVEX_TEST_FIXTURES) + "/api-ccd-film");
  Start("gl843");
  layout = Layout();
  const QPoint color = CentreOf(app->c().ColorScanButton);
  app->c().iColorResoution = 300;
  double cancel = -1;
  std::string title;
  WhileOutside([&] {
    xdisplay::ClickAt(color);
    const std::string progress = ProgressShowing("Warming up...", int(20000 * kSlack));
    if (progress.empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    title = TitleOf(layout, xdisplay::Picture(progress));
    cancel = CancelDelay(progress);
  });
  std::printf("Cancel during the warm-up: %.0f ms\n", cancel);
  EXPECT_EQ(title, "Warming up...");
  EXPECT_GT(cancel, 0);
  EXPECT_LT(cancel, 500 * kSlack);
  EXPECT_TRUE(Pages().empty());
}

// The scanner leaves the bus while the page is read: its alert comes
// within a second.
TEST_F(LiveTest, TheAlertOfALostDeviceComesWithinASecond) {
  StartSettled();
  const QPoint color = CentreOf(app->c().ColorScanButton);
  std::atomic<bool> alerted{false};
  std::chrono::steady_clock::time_point unplugged, alert;
  app->services().onAlert = [&](const RecordingServices::Alert&) {
    alert = Now();
    alerted = true;
  };
  WhileOutside([&] {
    xdisplay::ClickAt(color);
    bool done = false;
    Watch(Now(), 60000, [&](const std::string&, const std::vector<Shot>& shots) {
      if (done || BarColumns(shots.back().image, layout.bar) == 0) return;
      done = true;
      unplugged = Now();
      scanner->Unplug();
    });
    while (!alerted && MsSince(unplugged) < 60000) {
    }
  });
  ASSERT_TRUE(alerted.load());
  const double ms = std::chrono::duration<double, std::milli>(alert - unplugged).count();
  std::printf("the alert of a lost device: %.0f ms after the unplug\n", ms);
  EXPECT_LT(ms, 1000 * kSlack);
  ASSERT_FALSE(app->services().alerts.empty());
  EXPECT_TRUE(app->services().alerts.back().message.contains("not scanned"))
      << app->services().alerts.back().message.toStdString();
  EXPECT_TRUE(Pages().empty());
}


// The program's end within 5 s of real time at clock rate 1, in every phase
// of a scan (the carriage's return included) and of the start-up preview:
// SIGTERM, SIGINT or Quit (its shortcut) at a moment after the click on
// Color, after the page is saved (the carriage on its way home), or after
// the program's window shows; each case from its own start.
// The exit status is 0 and the user's state saved.
// Quit by its shortcut, or in the main window's menu (opened by a click on
// it, Quit, its last item, chosen by its keys).
enum class Ending { Sigterm, Sigint, Quit, Menu };
struct ExitCase {
  const char* name;
  bool preview;  // during the start-up preview, else a colour scan of the factory settings
  int atMs;      // after the click (the window's showing for the preview)
  Ending ending;
  bool afterThePage = false;  // atMs after the page is saved: the carriage on its way home
  bool inTheMainWindow = false;  // Quit pressed with the main window the active one, busy or not
};

class ExitTable : public DisplayTest, public ::testing::WithParamInterface<ExitCase> {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    env_.Set("QT_QPA_PLATFORM", "xcb");
    env_.Set("DRAVEX_CLOCK_RATE", "1");
    env->UseModel("default");
  }
  ScopedEnv env_;
};

TEST_P(ExitTable, TheProgramEndsWithinFiveSeconds) {
  const ExitCase& c = GetParam();
  Program program;
  ASSERT_TRUE(program.Start());
  std::vector<std::string> windows;
  ASSERT_TRUE(WaitWithEvents([&] { return !(windows = xdisplay::Windows("^Lumafolio9100$")).empty(); }, 20000))
      << program.Output().toStdString();
  auto from = Now();
  QPoint menu;
  if (!c.preview) {
    ASSERT_TRUE(program.WaitFor("lumafolio.calls: showPreviewImageRect:", 60000)) << program.Output().toStdString();
    app = std::make_unique<AppUnderTest>();
    const QPoint color = InProgramWindow(windows[0], [](Controller& k) -> QWidget* { return k.ColorScanButton; });
    const QRect bar = RectInProgramWindow(windows[0], [](Controller& k) -> QWidget* { return k.mainWindow->menuBar(); });
    menu = QPoint(bar.left() + 20, bar.center().y());  // the first menu's title
    app.reset();
    WaitWithEvents([] { return false; }, 500);
    xdisplay::ClickIn(windows[0], color);
    from = Now();
    ASSERT_TRUE(program.WaitFor("lumafolio.calls: setColorScan:", 5000)) << program.Output().toStdString();
    if (c.afterThePage) {
      ASSERT_TRUE(program.WaitFor("page: saved", 120000)) << program.Output().toStdString();
      from = Now();
    }
  }
  while (MsSince(from) < c.atMs) program.WaitFor("the moment", 20);
  const bool busy = !xdisplay::Windows("^Progress$").empty();
  const std::string phase = busy ? "progress window" : "no progress window";
  // Idle, the shortcut is pressed in the main window.
  if (c.ending == Ending::Quit && (!busy || c.inTheMainWindow)) {
    xdisplay::Run({"xdotool", "windowactivate", "--sync", windows[0]});
    EXPECT_EQ(xdisplay::Run({"xdotool", "getactivewindow"}).output, windows[0] + "\n");
  }
  const auto sent = Now();
  if (c.ending == Ending::Quit) {
    xdisplay::Run({"xdotool", "key", "ctrl+q"});
  } else if (c.ending == Ending::Menu) {
    xdisplay::ClickIn(windows[0], menu);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The first item (Scanner Utility) chosen first: it does not act.
    xdisplay::Run({"xdotool", "key", "Down", "Return"});
    xdisplay::Run({"xdotool", "key", "Up", "Return"});
  } else {
    program.Signal(c.ending == Ending::Sigterm ? SIGTERM : SIGINT);
  }
  const int status = program.Finish(int(30000 * kSlack));
  const double ms = MsSince(sent);
  std::printf("%s: ended %.0f ms after it was asked (%s)\n", c.name, ms, phase.c_str());
  EXPECT_EQ(status, 0) << program.Output().toStdString();
  EXPECT_LT(ms, 5000 * kSlack) << program.Output().toStdString();
  EXPECT_TRUE(program.Output().contains("lumafolio.calls: saveUserState")) << program.Output().toStdString();
  EXPECT_FALSE(program.Output().contains("lumafolio.calls: setScannerUtility:")) << program.Output().toStdString();
}

const ExitCase kExits[] = {
    {"SigtermAt1s", false, 1000, Ending::Sigterm},   {"SigtermAt3s", false, 3000, Ending::Sigterm},
    {"SigtermAt6s", false, 6000, Ending::Sigterm},   {"SigtermAt12s", false, 12000, Ending::Sigterm},
    {"SigtermAt18s", false, 18000, Ending::Sigterm}, {"SigtermAt23s", false, 23000, Ending::Sigterm},
    {"QuitAt1s", false, 1000, Ending::Quit},         {"QuitAt3s", false, 3000, Ending::Quit},
    {"QuitAt6s", false, 6000, Ending::Quit},         {"QuitAt12s", false, 12000, Ending::Quit},
    {"QuitAt18s", false, 18000, Ending::Quit},       {"QuitAt23s", false, 23000, Ending::Quit},
    {"SigintAt6s", false, 6000, Ending::Sigint},     {"SigtermInThePreview", true, 3000, Ending::Sigterm},
    {"QuitInThePreview", true, 3000, Ending::Quit},
    {"SigtermDuringTheReturn", false, 100, Ending::Sigterm, true},
    {"QuitDuringTheReturn", false, 1000, Ending::Quit, true},
    {"QuitAt1sInTheMainWindow", false, 1000, Ending::Quit, false, true},
    {"QuitAt12sInTheMainWindow", false, 12000, Ending::Quit, false, true},
    {"QuitInThePreviewInTheMainWindow", true, 3000, Ending::Quit, false, true},
    {"MenuQuitAt1s", false, 1000, Ending::Menu},     {"MenuQuitAt12s", false, 12000, Ending::Menu},
};
INSTANTIATE_TEST_SUITE_P(Moments, ExitTable, ::testing::ValuesIn(kExits),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
