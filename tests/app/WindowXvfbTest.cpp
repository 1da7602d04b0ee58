// The main window on a real X display of 1366 x 768 with a window manager
// (openbox), looked at from outside the process (xwininfo, xprop) and made
// larger from outside (xdotool), with a 260-character output folder and a
// status line that names a 260-character path.
#include <QFormLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QRegularExpression>
#include <QStackedWidget>

#include "app/AppFixture.h"
#include "app/XServer.h"

// Sizes in failure messages.
static void PrintTo(const QSize& s, std::ostream* os) { *os << s.width() << " x " << s.height(); }

namespace {

[[maybe_unused]] auto* const kXServer = ::testing::AddGlobalTestEnvironment(new XServer("1366x768x24", true));

constexpr int kScreenWidth = 1366;
constexpr int kScreenHeight = 768;

// A path of 260 characters under the home.
std::string LongFolder(const std::string& home) {
  std::string path = home + "/" + std::string(100, 'a') + "/" + std::string(100, 'b') + "/";
  return path + std::string(260 - path.size(), 'c');
}

// The window's place on the screen as the X server and the window manager
// report it: the client area and the frame around it.
struct Placed {
  QRect client;
  int left = 0, right = 0, top = 0, bottom = 0;  // the frame's extents
  bool viewable = false;
  QRect frame() const { return client.adjusted(-left, -top, right, bottom); }
};

int Number(const QString& text, const QString& label) {
  const QRegularExpression re(QRegularExpression::escape(label) + R"(\s*(-?\d+))");
  const auto m = re.match(text);
  return m.hasMatch() ? m.captured(1).toInt() : -1;
}

Placed Look(WId id) {
  Placed p;
  const QString info = Output("xwininfo", {"-id", QString::number(id)});
  p.client = QRect(Number(info, "Absolute upper-left X:"), Number(info, "Absolute upper-left Y:"),
                   Number(info, "Width:"), Number(info, "Height:"));
  p.viewable = info.contains("IsViewable");
  const QString extents = Output("xprop", {"-id", QString::number(id), "_NET_FRAME_EXTENTS"});
  const QRegularExpression four(R"(=\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+))");
  if (const auto m = four.match(extents); m.hasMatch()) {
    p.left = m.captured(1).toInt();
    p.right = m.captured(2).toInt();
    p.top = m.captured(3).toInt();
    p.bottom = m.captured(4).toInt();
  }
  return p;
}

class WindowXvfbTest : public ControllerTest {
 protected:
  // Events turned (real time, the window manager is another program) until
  // done holds; false when it does not within about 5 s.
  static bool Until(const std::function<bool()>& done, int rounds = 100) {
    for (int i = 0; i < rounds; ++i) {
      QCoreApplication::processEvents();
      if (done()) return true;
      usleep(50000);
    }
    return done();
  }
  // A second of events, for what the window manager does with a request
  // that changes nothing.
  static void Settle() { Until([] { return false; }, 20); }
};

TEST_F(WindowXvfbTest, TheWindowFitsTheScreenWithALongFolderAndKeepsItsSizeWhenEnlarged) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  ASSERT_EQ(StartApp(), -1);
  Controller& c = app->c();
  c.bFirstOpen = false;
  const std::string folder = LongFolder(env->Root());
  ASSERT_EQ(folder.size(), 260u);
  c.iScanUtility = kTargetFile;
  c.sFolder = folder;
  c.read_Button_Format();
  ASSERT_EQ(c.File_Folder->text().toStdString(), folder);
  c.Scan_Message_TextField->setText(QString::fromStdString("Color, 300 dpi, 1.50MB\n" + folder + "/Scan0001.bmp"));
  app->Tick();
  ASSERT_EQ(c.scannerState->text(), "Ready");

  QMainWindow* w = c.mainWindow;
  w->show();
  const WId id = w->winId();
  Placed placed;
  ASSERT_TRUE(Until([&] {
    placed = Look(id);
    return placed.viewable && placed.top > 0;
  })) << "the window was not mapped with a frame";
  const QSize natural = placed.client.size();
  EXPECT_EQ(natural, w->size());
  const QRect screen(0, 0, kScreenWidth, kScreenHeight);
  EXPECT_TRUE(screen.contains(placed.frame()))
      << placed.frame().x() << "," << placed.frame().y() << " " << placed.frame().width() << "x"
      << placed.frame().height();

  // Made as large as the screen from outside: the window keeps its natural
  // size, the form's rows stay together at the top.
  Output("xdotool", {"windowsize", QString::number(id), QString::number(kScreenWidth),
                     QString::number(kScreenHeight)});
  Settle();
  placed = Look(id);
  EXPECT_EQ(placed.client.size(), natural);
  EXPECT_TRUE(screen.contains(placed.frame()));
  auto* rows = c.main_View->currentWidget()->findChild<QFormLayout*>();
  ASSERT_NE(rows, nullptr);
  EXPECT_LE(rows->geometry().height(), rows->sizeHint().height());

  // A longer text does not widen it either.
  c.Scan_Message_TextField->setText(c.Scan_Message_TextField->text() + QString(200, 'x'));
  Settle();
  EXPECT_EQ(Look(id).client.size(), natural);
}

}  // namespace
