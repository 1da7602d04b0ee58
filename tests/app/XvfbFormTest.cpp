// The form on a real display with a window manager: text typed into a
// field, then the window closed by its frame (the window manager's close),
// reaches the settings file. The keys and the close come from outside the
// process (xdotool).
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QProcess>
#include <QWindow>
#include <functional>

#include "Settings.h"
#include "app/AppFixture.h"
#include "app/XDo.h"
#include "app/XServer.h"

namespace {

[[maybe_unused]] auto* const kXServer = ::testing::AddGlobalTestEnvironment(new XServer("1280x1024x24", true));

class XvfbFormTest : public ControllerTest {};

TEST_F(XvfbFormTest, TextTypedThenTheWindowClosedByItsFrameIsSaved) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  if (QProcess::execute("sh", {"-c", "command -v openbox && command -v xdotool"}) != 0)
    GTEST_SKIP() << "no openbox or xdotool";
  ASSERT_EQ(StartApp(), -1);
  Controller& c = app->c();
  c.bFirstOpen = false;
  EditSettings([](cf::Dictionary& root) { settings::SetInt(&root, "ScanUtility", kTargetFile); });
  c.set_Button_Format(false);
  c.read_Button_Format();
  QLineEdit* field = c.File_Description_TextField;
  ASSERT_TRUE(Until([&] { return c.mainWindow->windowHandle() && c.mainWindow->windowHandle()->isExposed(); }));
  const QString window = QString::number(c.mainWindow->winId());
  // Once the window manager runs, it activates the window.
  ASSERT_TRUE(Until([&] { return XDo({"windowactivate", "--sync", window}); }));
  const QPoint at = field->mapToGlobal(field->rect().center());
  ASSERT_TRUE(XDo({"mousemove", "--sync", QString::number(at.x()), QString::number(at.y())}));
  ASSERT_TRUE(XDo({"click", "1"}));
  ASSERT_TRUE(Until([&] { return field->hasFocus(); }));
  ASSERT_TRUE(XDo({"key", "ctrl+a"}));
  ASSERT_TRUE(XDo({"type", "--delay", "30", "Typed at the display"}));
  ASSERT_TRUE(Until([&] { return field->text() == "Typed at the display"; })) << field->text().toStdString();
  // The window manager's close (Alt+F4): the window hides, the application
  // goes on.
  ASSERT_TRUE(XDo({"key", "alt+F4"}));
  ASSERT_TRUE(Until([&] { return c.isHidden(); }));
  EXPECT_EQ(c.iExitCode, -1);
  const FlatPlist f = ReadPlistIndependently(SettingsFile());
  EXPECT_EQ(f.at("File/0/ADF/Description"), (PlistValue{"string", "Typed at the display"}));
}

}  // namespace
