// The program itself, started as a user starts it: offscreen, on the virtual
// scanner, in the test's home. It registers, runs start-up and its first
// tick, and ends cleanly on SIGTERM; a second start shows the first one's
// window and ends.
#include <signal.h>

#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <filesystem>

#include "app/AppFixture.h"
#include "app/ProgramProcess.h"

namespace {

class ProgramTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    env->UseModel("default");
  }
};

TEST_F(ProgramTest, StartsOnTheVirtualScannerAndEndsCleanlyOnSigterm) {
  Program program;
  ASSERT_TRUE(program.Start());
  ASSERT_TRUE(program.WaitFor("lumafolio.calls: setPreview:")) << program.Output().toStdString();
  EXPECT_TRUE(program.Output().contains("lumafolio.calls: setScannerUtility_Format"));
  EXPECT_FALSE(program.Output().contains("Can't find scanner"));
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Finish(), 0) << program.Output().toStdString();
  // Its socket is gone with it: a new start is the first again.
  Program again;
  ASSERT_TRUE(again.Start());
  ASSERT_TRUE(again.WaitFor("lumafolio.calls: setPreview:")) << again.Output().toStdString();
  again.Signal(SIGINT);
  EXPECT_EQ(again.Finish(), 0);
}

// The main road as a person at the scanner takes it: the program starts
// with its stored settings, the scanner's own colour button is pressed after
// the start-up preview, and the page on the glass lands in the default
// output folder as the factory's target says (File, JPEG, colour at 300 dpi,
// the whole page); SIGTERM then ends the program cleanly.
TEST_F(ProgramTest, AFrontPanelPressSavesThePageAsTheStoredSettingsSay) {
  const pngpage::Page glass;
  env->LayPage(glass);
  ScopedEnv press;
  press.Set("DRAVEX_VIRTUAL_COLOR_PRESS_AFTER", "1");
  Program program;
  ASSERT_TRUE(program.Start());
  const std::string page = env->Path("Documents/Lumafolio9100/Scan0001.jpg");
  // A whole page at 300 dpi: in a sanitizer tree, on its slower clock, the
  // warm-up and the page take about a minute.
  ASSERT_TRUE(program.WaitFor(QString::fromStdString("page: saved " + page), 400000))
      << program.Output().toStdString();
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Finish(), 0) << program.Output().toStdString();
  EXPECT_FALSE(program.Output().contains("alert: ")) << program.Output().toStdString();
  const QImage image(QString::fromStdString(page));
  ASSERT_EQ(image.size(), QSize(2550, 3510));
  EXPECT_NEAR(image.dotsPerMeterX() * 0.0254, 300, 0.5);
  const pngpage::Rect block = glass.blocks[0];
  EXPECT_LT(qGreen(image.pixel((block.x0 + block.x1) / 2, (block.y0 + block.y1) / 2)), 60);
  EXPECT_GT(qGreen(image.pixel(block.x0 - 100, block.y0 - 100)), 200);
}

// An alert nobody can see (offscreen, no scanner attached) is in the log,
// and SIGTERM ends the program inside it.
TEST_F(ProgramTest, AnAlertIsInTheLogAndSigtermEndsTheProgramInsideIt) {
  ScopedEnv noScanner;
  noScanner.Unset("DRAVEX_VIRTUAL_SCANNER");
  Program program;
  ASSERT_TRUE(program.Start());
  ASSERT_TRUE(program.WaitFor("alert: FolioPageScanner: Can't find scanner")) << program.Output().toStdString();
  program.Signal(SIGTERM);
  EXPECT_NE(program.Finish(), -1) << program.Output().toStdString();
}

TEST_F(ProgramTest, ASecondStartShowsTheFirstsWindowAndEnds) {
  Program first;
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(first.WaitFor("lumafolio.calls: setPreview:")) << first.Output().toStdString();
  Program second;
  ASSERT_TRUE(second.Start());
  EXPECT_EQ(second.Finish(), 0);
  // The second never reached the scanner.
  EXPECT_FALSE(second.Output().contains("lumafolio.calls: cropMarkerForView:")) << second.Output().toStdString();
  EXPECT_TRUE(first.WaitFor("lumafolio.calls: trayActivated"));
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Finish(), 0);
}

}  // namespace
