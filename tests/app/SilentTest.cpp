// A scanner that sends no more lines while it stays on the bus: the
// progress window says so once no line has come for 5 s of the driver's
// clock, counting up, and Cancel still ends the scan. A healthy page at the
// slowest lines never shows it.
#include <QPushButton>
#include <QTimer>
#include <cstdio>

#include "Clock.h"
#include "app/AppFixture.h"
#include "app/ProgressProbe.h"
#include "app/ScanPages.h"

using namespace scanpages;

namespace {

const char* const kScanning = "Please wait while scanning...";

// The seconds a notice of silence gives; -1 for another title.
int SilentFor(const std::string& title) {
  int seconds = -1;
  char end = 0;
  if (std::sscanf(title.c_str(), "The scanner has sent nothing for %d s%c", &seconds, &end) == 2 && end == '.')
    return seconds;
  return -1;
}

pngpage::Page TestPage() {
  pngpage::Page page;
  page.blocks = {{60, 60, 150, 150}};
  return page;
}

class SilentTest : public ControllerTest {
 protected:
  void Prepare(int dpi, float width, float height) {
    env->LayPage(TestPage());
    ASSERT_EQ(StartApp(model), -1);
    Controller& c = app->c();
    c.bFirstOpen = false;
    NeutralModes(c, dpi);
    c.iFileFormat = 3;
    SelectArea(c, 0, 0, width, height);
  }
  std::string model = "default";
};

// Once the page has begun its pipes go silent: the window tells it, counts
// up, and its Cancel ends the scan.
TEST_F(SilentTest, TheWindowCountsTheSilenceAndCancelStillEndsTheScan) {
  Prepare(300, 600, 1500);
  Controller& c = app->c();
  uint64_t silencedAt = 0, firstNoticeAt = 0, actedAt = 0;
  std::vector<int> counted;
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, [&] {
    QWidget* w = ShownProgress();
    if (!w) return;
    const std::string title = Title(w);
    if (actedAt) return;
    if (!silencedAt) {
      if (title == kScanning && Percentage(w) != "0%") {
        scanner->StopBulkAfter(0);
        silencedAt = platform::NowMicros();
      }
      return;
    }
    const int seconds = SilentFor(title);
    if (seconds < 0) return;
    if (!firstNoticeAt) firstNoticeAt = platform::NowMicros();
    if (counted.empty() || counted.back() != seconds) counted.push_back(seconds);
    if (counted.size() < 4) return;
    w->findChild<QPushButton*>("buttonCancel")->click();
    actedAt = platform::NowMicros();
  });
  look.start(2);
  c.setColorScan(nullptr);
  look.stop();
  const uint64_t ended = platform::NowMicros();
  scanner->StopBulkAfter(-1);
  ASSERT_GT(silencedAt, 0u) << "no line ever came";
  ASSERT_GT(firstNoticeAt, 0u) << "the silence was never told";
  std::printf("silence told %.2f s after it began; counted", (firstNoticeAt - silencedAt) / 1e6);
  for (int s : counted) std::printf(" %d", s);
  std::printf("\n");
  // Not before 5 s of silence; the read under way had its own time too.
  EXPECT_GE(firstNoticeAt - silencedAt, 5'000'000u);
  EXPECT_LT(firstNoticeAt - silencedAt, 8'000'000u);
  ASSERT_EQ(counted.size(), 4u);
  EXPECT_GE(counted.front(), 5);
  for (size_t i = 1; i < counted.size(); ++i) EXPECT_EQ(counted[i], counted[i - 1] + 1);
  ASSERT_GT(actedAt, 0u);
  EXPECT_EQ(ProgressWindows(), 0);
  EXPECT_LT(ended - actedAt, 1'000'000u) << "µs from Cancel to the scan's end";
  EXPECT_EQ(c.Scan_Message_TextField->text(), "The scan was cancelled.");
  EXPECT_TRUE(Files(defaultSaving).empty());
}

// The slowest lines the models make: every progress title a whole page
// showed, none of them the notice.
struct SlowCase {
  const char* name;
  const char* model;
  int dpi;
};

class SlowPageTest : public SilentTest, public ::testing::WithParamInterface<SlowCase> {};

TEST_P(SlowPageTest, AHealthySlowPageNeverTellsOfSilence) {
  const SlowCase& k = GetParam();
  model = k.model;
  if (model != "default") env->UseFixture(std::string(DRAVEX_TEST_FIXTURES) + "/models/" + model);
  Prepare(k.dpi, 150, 400);
  Controller& c = app->c();
  std::vector<std::string> titles;
  std::vector<double> gaps;
  std::string percentage;
  uint64_t changed = 0;
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, [&] {
    QWidget* w = ShownProgress();
    if (!w) return;
    const std::string title = Title(w);
    if (titles.empty() || titles.back() != title) titles.push_back(title);
    if (title != kScanning) return;
    const std::string now = Percentage(w);
    if (now == percentage) return;
    if (changed) gaps.push_back((platform::NowMicros() - changed) / 1e6);
    changed = platform::NowMicros();
    percentage = now;
  });
  look.start(2);
  c.setColorScan(nullptr);
  look.stop();
  double longest = 0;
  for (double g : gaps) longest = std::max(longest, g);
  std::printf("%s at %d dpi: %zu reads, the longest %.2f s apart\n", k.model, k.dpi, gaps.size(), longest);
  EXPECT_EQ(Files(defaultSaving), std::vector<std::string>{"Scan0001.png"});
  ASSERT_GE(gaps.size(), 5u);
  for (const std::string& t : titles) EXPECT_EQ(SilentFor(t), -1) << t;
}

const SlowCase kSlow[] = {
    {"Default1200", "default", 1200},
    {"Lamp1200", "gl843", 1200},
    {"Lamp2400", "gl843", 2400},
};
INSTANTIATE_TEST_SUITE_P(Slowest, SlowPageTest, ::testing::ValuesIn(kSlow),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
