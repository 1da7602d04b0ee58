// A scanner that stops answering on every endpoint while it stays on the
// bus, at three moments of a colour scan (as the start begins, in a
// calibration pass, in the page): Cancel ends the scan within a second of
// the first transfer's time-out with an alert that the scanner does not
// answer; SIGTERM and Quit end the program within 5 s. Times on the
// driver's clock.
#include <QPushButton>
#include <QTimer>
#include <csignal>
#include <cstdio>

#include "Clock.h"
#include "app/AppFixture.h"
#include "app/ProgressProbe.h"
#include "app/ScanPages.h"

using namespace scanpages;

namespace {

enum class Moment { Start, Calibration, Page };
enum class Ending { Cancel, Sigterm, Quit };

struct HungCase {
  const char* name;
  Moment moment;
  Ending ending;
};

pngpage::Page TestPage() {
  pngpage::Page page;
  page.blocks = {{60, 60, 150, 150}};
  return page;
}

// When the device's first unanswered transfer ran out of time: its start in
// the request log plus its time-out. 0: none.
uint64_t FirstTimeOut(const vscan::VirtualScanner& scanner) {
  for (const vscan::LoggedRequest& r : scanner.Requests()) {
    unsigned ms = 0;
    if (std::sscanf(r.text.c_str(), "no answer in %u ms", &ms) == 1) return r.timeMicros + uint64_t(ms) * 1000;
  }
  return 0;
}

int Unanswered(const vscan::VirtualScanner& scanner) {
  int n = 0;
  for (const vscan::LoggedRequest& r : scanner.Requests()) n += r.text.rfind("no answer", 0) == 0;
  return n;
}

class HungTest : public ControllerTest, public ::testing::WithParamInterface<HungCase> {};

TEST_P(HungTest, TheScanEndsSoonWithTheScannerToldNotToAnswer) {
  const HungCase& k = GetParam();
  env->LayPage(TestPage());
  ASSERT_EQ(StartApp(), -1);
  Controller& c = app->c();
  c.bFirstOpen = false;
  NeutralModes(c, 300);
  c.iFileFormat = 3;
  SelectArea(c, 0, 0, 600, 600);
  const std::string preparing = "Preparing the scanner...";
  const std::string scanning = "Please wait while scanning...";

  uint64_t hungAt = 0, askedAt = 0, alertAt = 0;
  app->services().onAlert = [&](const RecordingServices::Alert&) {
    if (!alertAt) alertAt = platform::NowMicros();
  };
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, [&] {
    QWidget* w = ShownProgress();
    if (!hungAt && w) {
      const std::string title = Title(w);
      const bool due = k.moment == Moment::Start         ? title == preparing
                       : k.moment == Moment::Calibration ? title == preparing && scanner->ScanLines().linesMade > 0
                                                         : title == scanning && Percentage(w) != "0%";
      if (!due) return;
      scanner->Hang(true);
      hungAt = platform::NowMicros();
    }
    // Cancel at once; the program's end asked for a second later, with a
    // transfer under way at the device.
    if (!hungAt || askedAt) return;
    if (k.ending == Ending::Cancel) {
      if (w) w->findChild<QPushButton*>("buttonCancel")->click();
    } else if (platform::NowMicros() - hungAt < 1'000'000) {
      return;
    } else if (k.ending == Ending::Sigterm) {
      ::raise(SIGTERM);
    } else {
      c.quit(nullptr);
    }
    askedAt = platform::NowMicros();
  });
  look.start(2);
  c.setColorScan(nullptr);
  look.stop();
  const uint64_t scanEnded = platform::NowMicros();
  ASSERT_GT(hungAt, 0u) << "the moment never came";
  ASSERT_GT(askedAt, 0u);
  const uint64_t timedOut = FirstTimeOut(*scanner);
  ASSERT_GT(timedOut, 0u) << "no transfer waited for the hung device";
  std::printf("%s: first time-out %.2f s after the hang, the scan's end %.2f s after it; %d unanswered\n", k.name,
              (timedOut - hungAt) / 1e6, (int64_t(scanEnded) - int64_t(timedOut)) / 1e6, Unanswered(*scanner));
  // Each later request failed at once: one transfer waited, and a second
  // at most (one on the button task's thread).
  EXPECT_LE(Unanswered(*scanner), 2);
  EXPECT_TRUE(calllog::Count("DoImageProcess") == 0);
  if (k.ending == Ending::Cancel) {
    ASSERT_GT(alertAt, 0u);
    EXPECT_LT(alertAt, timedOut + 1'000'000) << "ms after the time-out: " << (int64_t(alertAt) - int64_t(timedOut)) / 1000;
    ASSERT_EQ(app->services().alerts.size(), 1u);
    EXPECT_EQ(app->services().alerts[0].message, "The page was not scanned: The scanner does not answer.");
    EXPECT_NE(c.Scan_Message_TextField->text(), "The scan was cancelled.");
    // The next scan does not ask the scanner that gave no answer again.
    const int unanswered = Unanswered(*scanner);
    const uint64_t again = platform::NowMicros();
    c.setColorScan(nullptr);
    EXPECT_LT(platform::NowMicros() - again, 1'000'000u);
    EXPECT_EQ(Unanswered(*scanner), unanswered);
    EXPECT_EQ(app->services().alerts.size(), 2u);
    // Plugged in anew, it is found and scans.
    scanner = vscan::VirtualBus::Instance().Replug(scanner);
    ASSERT_TRUE(scanner);
    c.setColorScan(nullptr);
    EXPECT_EQ(app->services().alerts.size(), 2u);
    EXPECT_EQ(Files(defaultSaving), std::vector<std::string>{"Scan0001.png"});
    return;
  } else {
    ASSERT_TRUE(app->TickUntil([&] { return c.iExitCode >= 0 && !c.bRegistered; }, 25));
    const uint64_t ended = platform::NowMicros();
    CScanner::ClearStopRequest();
    EXPECT_EQ(c.iExitCode, 0);
    EXPECT_LT(scanEnded - askedAt, 5'000'000u) << "the scan's end, µs after the ask";
    EXPECT_LT(ended - askedAt, 5'000'000u) << "the program's end, µs after the ask";
  }
  scanner->Hang(false);
}

const HungCase kCases[] = {
    {"CancelAtTheStart", Moment::Start, Ending::Cancel},
    {"CancelInACalibrationPass", Moment::Calibration, Ending::Cancel},
    {"CancelInThePage", Moment::Page, Ending::Cancel},
    {"SigtermAtTheStart", Moment::Start, Ending::Sigterm},
    {"SigtermInACalibrationPass", Moment::Calibration, Ending::Sigterm},
    {"SigtermInThePage", Moment::Page, Ending::Sigterm},
    {"QuitAtTheStart", Moment::Start, Ending::Quit},
    {"QuitInACalibrationPass", Moment::Calibration, Ending::Quit},
    {"QuitInThePage", Moment::Page, Ending::Quit},
};
INSTANTIATE_TEST_SUITE_P(Moments, HungTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
