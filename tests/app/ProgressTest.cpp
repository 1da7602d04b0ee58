// The progress window: the title, the percentage and both bars as an update
// leaves them, a fresh window after each end, a new title on an open window,
// the title's limit, Cancel and the frame's close.
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "Progress.h"
#include "Scanner.h"
#include "app/ProgressProbe.h"

namespace {

class ProgressWindow : public AppTest {
 protected:
  void TearDown() override {
    ProgressEnd();
    AppTest::TearDown();
  }
};

TEST_F(ProgressWindow, UpdateAndEndWithoutAWindowDoNothing) {
  EXPECT_EQ(ProgressUpdate(37), 1);
  EXPECT_EQ(ProgressEnd(), 1);
  EXPECT_EQ(ProgressWindows(), 0);
}

TEST_F(ProgressWindow, AnUpdateShowsThePercentageOnTheTextAndBothBars) {
  EXPECT_EQ(ProgressStart("Please wait while scanning..."), 1);
  QWidget* w = ShownProgress();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(Title(w), "Please wait while scanning...");
  EXPECT_EQ(Percentage(w), "0%");
  EXPECT_EQ(BarColumns(w), 0);
  EXPECT_EQ(ProgressUpdate(37), 1);
  EXPECT_EQ(Percentage(w), "37%");
  EXPECT_EQ(w->findChild<QProgressBar*>("progressIndicator")->value(), 37);
  const QWidget* view = w->findChild<QWidget*>("ProgressView");
  EXPECT_NEAR(BarColumns(w), 0.37 * view->width(), 1.0);
  ProgressUpdate(100);
  EXPECT_EQ(BarColumns(w), view->width());
  EXPECT_EQ(ProgressEnd(), 1);
  EXPECT_EQ(ProgressWindows(), 0);
}

TEST_F(ProgressWindow, EachStartAfterAnEndIsAFreshWindowAtZero) {
  ProgressStart("Warming up...");
  ProgressUpdate(80);
  ProgressEnd();
  ProgressStart("Please wait while scanning...");
  QWidget* w = ShownProgress();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(ProgressWindows(), 1);
  EXPECT_EQ(Title(w), "Please wait while scanning...");
  EXPECT_EQ(Percentage(w), "0%");
  EXPECT_EQ(w->findChild<QProgressBar*>("progressIndicator")->value(), 0);
  EXPECT_EQ(BarColumns(w), 0);
}

// A title is kept to 1023 bytes, cut before a character that would not fit whole.
TEST_F(ProgressWindow, TheTitleIsCutTo1023BytesAtACharacterBoundary) {
  struct Case {
    const char* what;
    std::string title;
    size_t bytes;
  };
  const std::string e = "\xC3\xA9", euro = "\xE2\x82\xAC";  // é, €
  const Case cases[] = {
      {"1023 bytes", std::string(1023, 'a'), 1023},
      {"1024 bytes", std::string(1024, 'a'), 1023},
      {"two-byte character across the limit", std::string(1022, 'a') + e, 1022},
      {"two-byte character at the limit", std::string(1021, 'a') + e + "b", 1023},
      {"three-byte characters", std::string(1, 'a') + [&] {
         std::string s;
         for (int i = 0; i < 400; ++i) s += euro;
         return s;
       }(), 1021},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgressStart(c.title);
    const QByteArray shown = ShownProgress()->findChild<QLabel*>("textShow")->text().toUtf8();
    EXPECT_EQ(size_t(shown.size()), c.bytes);
    EXPECT_EQ(std::string(shown.constData(), size_t(shown.size())), c.title.substr(0, c.bytes));
    ProgressEnd();
  }
}

// Cancel (and Esc) asks for a stop and leaves the window until its end;
// closing the window by its frame only hides it, asking for nothing, and
// the updates that follow go on without showing it.
TEST_F(ProgressWindow, CancelAsksForAStopAndClosingTheWindowDoesNot) {
  CScanner::ClearStopRequest();
  ProgressStart("Please wait while scanning...");
  QWidget* w = ShownProgress();
  ASSERT_NE(w, nullptr);
  auto* cancel = w->findChild<QPushButton*>("buttonCancel");
  QTest::mouseClick(cancel, Qt::LeftButton);
  EXPECT_TRUE(CScanner::StopRequested());
  EXPECT_EQ(ShownProgress(), w);
  EXPECT_FALSE(cancel->isEnabled());
  ProgressEnd();
  CScanner::ClearStopRequest();

  ProgressStart("Please wait while scanning...");
  w = ShownProgress();
  ASSERT_NE(w, nullptr);
  QTest::keyClick(w, Qt::Key_Escape);
  EXPECT_TRUE(CScanner::StopRequested());
  EXPECT_EQ(ShownProgress(), w);
  ProgressEnd();
  CScanner::ClearStopRequest();

  ProgressStart("Please wait while scanning...");
  w = ShownProgress();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->close());
  EXPECT_FALSE(CScanner::StopRequested());
  EXPECT_EQ(ShownProgress(), nullptr);
  EXPECT_EQ(ProgressUpdate(60), 1);
  EXPECT_EQ(ShownProgress(), nullptr);
  EXPECT_EQ(ProgressEnd(), 1);
  EXPECT_EQ(ProgressWindows(), 0);
  ProgressStart("Please wait while scanning...");
  EXPECT_NE(ShownProgress(), nullptr);
}

// A start while the window is open gives it the new title at 0%: one
// window from the scan's start to its end.
TEST_F(ProgressWindow, AStartOnAnOpenWindowRetitlesItAtZero) {
  ProgressStart("Preparing the scanner...");
  QWidget* w = ShownProgress();
  ASSERT_NE(w, nullptr);
  ProgressUpdate(80);
  ProgressStart("Please wait while scanning...");
  EXPECT_EQ(ShownProgress(), w);
  EXPECT_EQ(ProgressWindows(), 1);
  EXPECT_EQ(Title(w), "Please wait while scanning...");
  EXPECT_EQ(Percentage(w), "0%");
  EXPECT_EQ(BarColumns(w), 0);
}

}  // namespace
