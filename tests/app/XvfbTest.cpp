// The application on a real X display: an X server of the run's own (Xvfb
// with openbox, XServer.h), the xcb platform, the virtual
// scanner. The application starts, a press of the scanner's colour button
// scans a page into the output folder, and the X server's picture of its
// screen (its root window) shows the window.
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QMainWindow>
#include <filesystem>
#include <set>

#include "app/AppFixture.h"
#include "app/XServer.h"

namespace fs = std::filesystem;

namespace {

// The X server of the run, with its window manager.
[[maybe_unused]] auto* const kXServer = ::testing::AddGlobalTestEnvironment(new XServer("1280x1024x24", true));

// The screen as the X server holds it: its root window's picture.
QImage Screen() { return QGuiApplication::primaryScreen()->grabWindow(0).toImage(); }

class XvfbTest : public ControllerTest {};

TEST_F(XvfbTest, APressScansAPageAndTheScreenShowsTheWindow) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  env->LayPage(pngpage::Page{});
  ASSERT_EQ(StartApp(), -1);
  Controller& c = app->c();
  // The colour mode at 100 dpi, gamma 1.
  c.iColorResoution = 100;
  c.fColorGamma = c.fGrayGamma = 1.0f;
  app->Tick();  // the first tick's preview
  ASSERT_EQ(calllog::Count("setPreview:"), 1);

  const std::string folder = defaultSaving;
  auto pages = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.is_regular_file() && e.file_size() > 0) out.push_back(e.path());
    return out;
  };
  ASSERT_TRUE(pages().empty());
  scanner->PressButton(1);  // colour
  scanner->ReleaseButton(1);
  ASSERT_TRUE(app->TickUntil([&] { return !pages().empty(); }));
  ASSERT_EQ(pages().size(), 1u);
  const QImage page(QString::fromStdString(pages()[0].string()));
  EXPECT_EQ(page.size(), QSize(850, 1170)) << pages()[0];

  // The screen: the window's frame holds more than one colour; the screen
  // outside it is the server's black.
  const QRect frame = c.mainWindow->frameGeometry();
  ASSERT_TRUE(frame.isValid());
  std::set<QRgb> inside;
  QImage screen;
  for (int i = 0; i < 100 && inside.size() < 2; ++i) {
    QCoreApplication::processEvents();
    platform::SleepMs(50);
    screen = Screen();
    ASSERT_FALSE(screen.isNull());
    inside.clear();
    const QRect shown = frame.intersected(screen.rect());
    for (int y = shown.top(); y <= shown.bottom(); y += 3)
      for (int x = shown.left(); x <= shown.right(); x += 3) inside.insert(screen.pixel(x, y));
  }
  EXPECT_GE(inside.size(), 2u);
  std::set<QRgb> outside;
  for (int y = 0; y < screen.height(); y += 7)
    for (int x = 0; x < screen.width(); x += 7)
      if (!frame.contains(x, y)) outside.insert(screen.pixel(x, y));
  EXPECT_EQ(outside, std::set<QRgb>{qRgb(0, 0, 0)});
}

}  // namespace
