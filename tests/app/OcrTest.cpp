// The OCR target's hand-off. End to end with the real OCR program: a page of
// printed words on the virtual glass, scanned through the OCR target, then
// the Transfer button; the result holds the page's words, in each of the
// three formats and in the languages of the list. With a stand-in OCR
// program on PATH: the exact argument vectors, the page order of each
// hand-off, the language word checked before anything runs, and a program
// that fails or hangs.
#include <signal.h>

#include <QElapsedTimer>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QRegularExpression>
#include <cerrno>
#include <fstream>
#include <map>

#include "app/DeliveryFixture.h"
#include "app/ProgressProbe.h"

namespace fs = std::filesystem;

namespace {

QStringList Words(const QString& text) {
  return text.split(QRegularExpression("[^\\p{L}\\p{N}]+"), Qt::SkipEmptyParts);
}

// The words of an OCR result: plain text, a table (its word rows' last
// column) or HTML (its word spans).
QStringList ResultWords(const std::string& path) {
  const QString text = QString::fromUtf8(Slurp(path).c_str());
  if (path.ends_with(".tsv")) {
    QStringList words;
    for (const QString& row : text.split('\n')) {
      const QStringList cells = row.split('\t');
      if (cells.size() == 12 && cells[0] == "5") words += Words(cells[11]);
    }
    return words;
  }
  if (path.ends_with(".html")) {
    QStringList words;
    const QRegularExpression span("<span class='ocrx_word'[^>]*>([^<]*)</span>");
    for (auto m = span.globalMatch(text); m.hasNext();) words += Words(m.next().captured(1));
    return words;
  }
  return Words(text);
}

// The share of the page's words found in the result, each as often as the
// page has it.
double Found(const QStringList& page, const QStringList& result) {
  std::map<QString, int> left;
  for (const QString& w : result) ++left[w];
  int found = 0;
  for (const QString& w : page)
    if (left[w]-- > 0) ++found;
  return page.isEmpty() ? 0 : double(found) / double(page.size());
}

const char* kEnglishOne =
    "The quick brown fox jumps over the lazy dog while seven happy children read\n"
    "their morning newspaper beside a quiet river under tall green trees";
const char* kEnglishTwo =
    "Bright yellow tractors plough distant fields beneath heavy autumn clouds\n"
    "and farmers carry baskets of apples towards the old stone barn";
const char* kGerman =
    "Die kleine Katze schläft auf dem warmen Sofa neben einem großen Fenster\n"
    "und träumt von frischen Fischen aus dem nahen Fluss";
const char* kFrench =
    "Le petit garçon mange une pomme rouge dans le jardin pendant que sa mère\n"
    "prépare le dîner pour toute la famille réunie ce soir";

// What the status line, the progress window's title and its percentage
// said each time they were looked at while the program read.
struct ProgressSeen {
  std::vector<std::string> status, window, percent;
  // A status like the last is passed over when changes only is set.
  void Note(const QString& line, bool changesOnly) {
    if (changesOnly && !status.empty() && status.back() == line.toStdString()) return;
    status.push_back(line.toStdString());
    window.push_back(ShownProgress() ? Title(ShownProgress()) : "none");
    percent.push_back(ShownProgress() ? Percentage(ShownProgress()) : "none");
  }
  // Pages 1 to 3 in turn, the bar with them; the window gone afterwards.
  void ExpectThreePages() const {
    const std::vector<std::string> pages = {"Reading text: page 1 of 3", "Reading text: page 2 of 3",
                                            "Reading text: page 3 of 3"};
    EXPECT_EQ(status, pages);
    EXPECT_EQ(window, pages);
    EXPECT_EQ(percent, (std::vector<std::string>{"0%", "33%", "66%"}));
    EXPECT_EQ(ProgressWindows(), 0);
  }
};

class OcrTest : public DeliveryTest {
 protected:
  // The page on the glass: the texts at 300 dpi in bands 500 pixels apart
  // from the top, in a plain font 0.2 inch high.
  void LayWords(const std::vector<const char*>& texts) {
    QImage page(2550, 3510, QImage::Format_Grayscale8);
    page.fill(255);
    page.setDotsPerMeterX(11811);
    page.setDotsPerMeterY(11811);
    QPainter painter(&page);
    QFont font("DejaVu Sans");
    font.setPixelSize(56);
    painter.setFont(font);
    painter.setPen(Qt::black);
    for (std::size_t i = 0; i < texts.size(); ++i)
      painter.drawText(QRect(150, 100 + 500 * int(i), 2300, 400), Qt::AlignLeft | Qt::AlignTop, texts[i]);
    painter.end();
    const std::string path = env->Path("words.png");
    ASSERT_TRUE(page.save(QString::fromStdString(path)));
    glass_.Set("DRAVEX_VIRTUAL_PAGE", path);
  }
  // The OCR target with the real OCR program, its results to out/.
  void StartOcr() {
    Start(kTargetOCR);
    EditSettings(c(), [](cf::Dictionary& root) { settings::SetText(&root, "OCRProgram", "/usr/bin/tesseract"); });
    ASSERT_TRUE(c().OCRProgramInstalled()) << "tesseract (package tesseract-ocr) is needed";
  }
  // A gray scan of band i of the page (500 x 400 pixels at 300 dpi from the
  // top), collected.
  void ScanBand(int i) {
    const float W = float(c().previewImage->width()), H = float(c().previewImage->height());
    const float top = 500.0f * float(i) + 50, height = 450;
    RectF s;
    s.x = 0;
    s.width = W;
    s.height = height * (H - 1) / 3510 + 1;
    s.y = (H - 1) - (s.height - 1) - top * (H - 1) / 3510;
    c().previewImage->setSelectedRect(s);
    const int before = c().iTempFileIndex;
    c().setGrayscaleScan(nullptr);
    ASSERT_EQ(c().iTempFileIndex, before + 1) << "the page was not collected";
  }
  // The results in out/, by name.
  std::vector<std::string> Results() { return Names(out); }

  ScopedEnv glass_;
};

TEST_F(OcrTest, OneDocumentInScanOrderAsPlainText) {
  LayWords({kEnglishOne, kEnglishTwo});
  StartOcr();
  c().iFileFormat = 0;
  c().iFileOption = 1;
  c().iLanguage = 0;
  ScanBand(0);
  ScanBand(1);
  c().setTransfer(nullptr);
  ASSERT_EQ(Results(), std::vector<std::string>{"Scan0001.txt"}) << services().AlertMessages().join("\n").toStdString();
  const QStringList words = ResultWords(out + "/Scan0001.txt");
  const QStringList one = Words(kEnglishOne), two = Words(kEnglishTwo);
  EXPECT_GE(Found(one + two, words), 0.95) << words.join(" ").toStdString();
  // The first page's text comes first.
  EXPECT_LT(words.indexOf("newspaper"), words.indexOf("tractors"));
  EXPECT_GE(words.indexOf("newspaper"), 0);
  EXPECT_FALSE(Exists(Collected(0)));
  EXPECT_FALSE(Exists(Collected(1)));
  EXPECT_EQ(c().iTempFileIndex, 0);
  EXPECT_FALSE(c().bIsTransfer);
  // The one document was removed once the program had ended.
  for (const std::string& name : Names(GetTempSavePath())) EXPECT_FALSE(name.ends_with(".tif")) << name;
  EXPECT_TRUE(services().alerts.empty()) << services().AlertMessages().join("\n").toStdString();
}

// All pages in one file: the status line and the progress window follow the
// pages as the OCR program begins each ("Page 2" on its standard error),
// the bar with them.
TEST_F(OcrTest, OneDocumentsProgressFollowsThePages) {
  LayWords({kEnglishOne, kEnglishTwo, kEnglishOne});
  StartOcr();
  c().iFileFormat = 0;
  c().iFileOption = 1;
  c().iLanguage = 0;
  for (int band : {0, 1, 2}) ScanBand(band);
  ProgressSeen seen;
  services().onErrorLine = [&](const QByteArray&) { seen.Note(c().Scan_Message_TextField->text(), true); };
  c().setTransfer(nullptr);
  seen.ExpectThreePages();
  EXPECT_EQ(Results(), std::vector<std::string>{"Scan0001.txt"}) << services().AlertMessages().join("\n").toStdString();
}

TEST_F(OcrTest, EachPageOnItsOwnAsATableOrAsHtmlInTheOtherLanguages) {
  LayWords({kGerman, kFrench});
  StartOcr();
  c().iFileOption = 0;
  struct Case {
    int band, format, language;
    const char* text;
    const char* result;
    const char* word;  // one the language's letters make
  } cases[] = {{0, 1, 1, kGerman, "Scan0001.tsv", "schläft"}, {1, 2, 2, kFrench, "Scan0001.html", "garçon"}};
  for (const Case& k : cases) {
    c().iFileFormat = k.format;
    c().iLanguage = k.language;
    ScanBand(k.band);
    c().setTransfer(nullptr);
    ASSERT_TRUE(Exists(out + "/" + k.result))
        << k.result << ": " << services().AlertMessages().join("\n").toStdString();
    const QStringList words = ResultWords(out + "/" + k.result);
    EXPECT_GE(Found(Words(QString::fromUtf8(k.text)), words), 0.95) << words.join(" ").toStdString();
    EXPECT_TRUE(words.contains(QString::fromUtf8(k.word))) << words.join(" ").toStdString();
    EXPECT_FALSE(Exists(Collected(0)));
    EXPECT_EQ(c().iTempFileIndex, 0);
  }
  EXPECT_EQ(Names(out), (std::vector<std::string>{"Scan0001.html", "Scan0001.tsv"}));
}

// A stand-in OCR program: it lists English and German, keeps a copy of each
// TIFF it is given (seen-<name>), and writes "text of <name>" as its result.
class OcrHandOffTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    OcrStandIn("test -f \"$1\" || exit 3\ncp \"$1\" \"" + env->Path("seen-") +
               "$(basename \"$1\")\"\nprintf 'text of %s\\n' \"$(basename \"$1\")\" > \"$2.$5\"\n");
  }
  // The stand-in with that body for every call but "--list-langs".
  void OcrStandIn(const std::string& body) {
    StandIn("tesseract", "case \"$1\" in --list-langs) printf 'List of available languages in \"/x/\" (3):\\n"
                         "deu\\neng\\nosd\\n'; exit 0;; esac\n" +
                             body);
  }
  // The OCR program's calls: the viewer that opens a result runs on its own.
  Calls OcrCalls() const {
    Calls calls;
    for (const auto& call : StandInCalls())
      if (call.front() == "tesseract") calls.push_back(call);
    return calls;
  }
  void StartOcr(int option) {
    Start(kTargetOCR);
    c().iFileFormat = 0;
    c().iFileOption = option;
    c().iLanguage = 0;
  }
};

TEST_F(OcrHandOffTest, EachPageFromTheLastOnWithItsOwnTiffRemovedAfterTheProgramEnded) {
  StartOcr(0);
  Collect(2);
  c().setTransfer(nullptr);
  const Calls calls = OcrCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"tesseract", "--list-langs"}));
  const std::string temp = GetTempSavePath();
  for (int k : {1, 2}) {
    ASSERT_EQ(calls[size_t(k)].size(), 6u);
    EXPECT_EQ(calls[size_t(k)][1], temp + "/T" + std::to_string(2 - k) + ".tif");
    EXPECT_TRUE(calls[size_t(k)][2].starts_with(temp + "/ocr-")) << calls[size_t(k)][2];
    EXPECT_EQ(std::vector<std::string>(calls[size_t(k)].begin() + 3, calls[size_t(k)].end()),
              (std::vector<std::string>{"-l", "eng", "txt"}));
  }
  // T1 first: its text has the lowest number.
  EXPECT_EQ(TiffWidths(env->Path("seen-T1.tif")), std::vector<int>{110});
  EXPECT_EQ(TiffWidths(env->Path("seen-T0.tif")), std::vector<int>{100});
  EXPECT_EQ(Names(out), (std::vector<std::string>{"Scan0001.txt", "Scan0002.txt"}));
  EXPECT_EQ(Slurp(out + "/Scan0001.txt"), "text of T1.tif\n");
  EXPECT_EQ(Slurp(out + "/Scan0002.txt"), "text of T0.tif\n");
  // Each result opened after its run by the OCR form's application, entry 0
  // the desktop's default.
  QStringList opened;
  for (const auto& launch : services().launches)
    if (launch.program == "xdg-open") opened << launch.arguments;
  EXPECT_EQ(opened, (QStringList{QString::fromStdString(out + "/Scan0001.txt"),
                                 QString::fromStdString(out + "/Scan0002.txt")}));
  EXPECT_EQ(Names(temp), std::vector<std::string>{});
  EXPECT_EQ(services().sleeps, (std::vector<int>{1000, 1000}));
  EXPECT_EQ(c().iTempFileIndex, 0);
  EXPECT_TRUE(services().alerts.empty()) << services().AlertMessages().join("\n").toStdString();
}

// While the program reads, the scanner's state says so; afterwards it says
// what the watch last found.
TEST_F(OcrHandOffTest, TheScannerStateSaysThatTextIsReadWhileTheProgramRuns) {
  StartOcr(1);
  Collect(2);
  QStringList seen;
  services().onRun = [&](const QString&, const QStringList& arguments) {
    if (!arguments.contains("--list-langs")) seen << c().scannerState->text();
  };
  c().setTransfer(nullptr);
  EXPECT_EQ(seen, QStringList{"Reading text..."});
  EXPECT_EQ(c().scannerState->text(), c().watchedScannerState());
  EXPECT_EQ(Names(out), std::vector<std::string>{"Scan0001.txt"});
}

// While the program reads, the status line and the progress window say
// which page: one run per page, counted from the first one read.
TEST_F(OcrHandOffTest, TheStatusLineSaysWhichPageIsBeingRead) {
  StartOcr(0);
  Collect(3);
  ProgressSeen seen;
  services().onRun = [&](const QString&, const QStringList& arguments) {
    if (!arguments.contains("--list-langs")) seen.Note(c().Scan_Message_TextField->text(), false);
  };
  c().setTransfer(nullptr);
  seen.ExpectThreePages();
  EXPECT_EQ(Names(out).size(), 3u);
}

// Asking the OCR program for its languages shows that it waits, has its own
// bound (not the limit of a reading, 600 s by default) and can be
// cancelled: no unknown language is told then, and the pages stay.
TEST_F(OcrHandOffTest, ListingTheLanguagesIsBoundedShownAndCancellable) {
  StandIn("tesseract", "case \"$1\" in --list-langs) echo $$ > \"" + env->Path("pid") + "\"; exec sleep 60;; esac\n");
  StartOcr(1);
  Collect(1);
  std::vector<std::string> shown;
  services().onRun = [&](const QString&, const QStringList& arguments) {
    if (arguments.contains("--list-langs")) shown.push_back(ShownProgress() ? Title(ShownProgress()) : "none");
  };
  QElapsedTimer clock;
  clock.start();
  c().setTransfer(nullptr);
  const qint64 took = clock.elapsed();
  EXPECT_EQ(shown, std::vector<std::string>{"Reading text: asking the OCR program for its languages..."});
  // Its bound: 5 s.
  EXPECT_GE(took, 4500);
  EXPECT_LT(took, 15000);
  ASSERT_EQ(services().alerts.size(), 1u);
  EXPECT_TRUE(services().alerts[0].message.startsWith(
      "The OCR program \"tesseract\" did not list its languages within 5 s, or could not run."))
      << services().alerts[0].message.toStdString();
  EXPECT_EQ(ProgressWindows(), 0);
  EXPECT_TRUE(Exists(Collected(0)));
  EXPECT_EQ(c().iTempFileIndex, 1);
  pid_t pid = 0;
  std::ifstream(env->Path("pid")) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), -1) << "the OCR program still runs";

  // Cancelled while it answers.
  services().alerts.clear();
  fs::remove(env->Path("pid"));
  services().onRun = [&](const QString&, const QStringList& arguments) {
    if (arguments.contains("--list-langs")) CScanner::RequestStop();
  };
  c().setTransfer(nullptr);
  CScanner::ClearStopRequest();
  EXPECT_TRUE(services().alerts.empty()) << services().AlertMessages().join("\n").toStdString();
  EXPECT_EQ(c().Scan_Message_TextField->text(), "Reading text was cancelled. Pages collected: 1.");
  EXPECT_EQ(ProgressWindows(), 0);
  EXPECT_TRUE(Exists(Collected(0)));
  EXPECT_TRUE(c().bIsTransfer);
  EXPECT_EQ(c().iTempFileIndex, 1);
}

TEST_F(OcrHandOffTest, OneDocumentHoldsThePagesInScanOrderAndIsRemovedAfterwards) {
  StartOcr(1);
  Collect(3);
  c().setTransfer(nullptr);
  const Calls calls = OcrCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1][1], GetTempSavePath() + "/T3.tif");
  EXPECT_EQ(TiffWidths(env->Path("seen-T3.tif")), (std::vector<int>{100, 110, 120}));
  EXPECT_EQ(Names(out), std::vector<std::string>{"Scan0001.txt"});
  EXPECT_EQ(Names(GetTempSavePath()), std::vector<std::string>{});
  EXPECT_EQ(services().sleeps, std::vector<int>{1000});
  EXPECT_FALSE(c().bIsTransfer);
}

TEST_F(OcrHandOffTest, TheLanguageWordIsCheckedBeforeAnythingRuns) {
  StartOcr(1);
  struct Case {
    const char* word;
    bool runs;
  } cases[] = {{"eng+deu", true}, {"eng;touch x", false}, {"eng\" -c \"x", false},
               {"fra", false},    {"", false},           {"ENG", false}};
  for (const Case& k : cases) {
    EditSettings(c(), [&](cf::Dictionary& root) {
      settings::SetText(settings::Child(settings::Child(&root, "Language"), "Command"), "0", k.word);
    });
    fs::remove(env->Path("standins.log"));
    services().alerts.clear();
    Collect(1);
    c().setTransfer(nullptr);
    const Calls calls = OcrCalls();
    if (k.runs) {
      ASSERT_EQ(calls.size(), 2u) << k.word;
      EXPECT_EQ(calls[1][4], k.word);
      EXPECT_TRUE(services().alerts.empty()) << k.word;
      EXPECT_FALSE(Exists(Collected(0)));
    } else {
      EXPECT_EQ(calls, (Calls{{"tesseract", "--list-langs"}})) << k.word;
      ASSERT_EQ(services().alerts.size(), 1u) << k.word;
      EXPECT_TRUE(services().alerts[0].message.contains("is not one that the OCR program")) << k.word;
      EXPECT_TRUE(Exists(Collected(0))) << k.word;
      EXPECT_TRUE(c().bIsTransfer);
      EXPECT_EQ(c().iTempFileIndex, 1);
      fs::remove(Collected(0));
    }
    for (const std::string& name : Names(out)) fs::remove(out + "/" + name);
  }
}

TEST_F(OcrHandOffTest, AProgramThatHangsIsEndedAtItsLimitAndThePageIsKept) {
  OcrStandIn("echo $$ > \"" + env->Path("pid") + "\"\nexec sleep 30\n");
  StartOcr(0);
  EditSettings(c(), [](cf::Dictionary& root) { settings::SetInt(&root, "OCRTimeLimit", 1); });
  Collect(1);
  c().setTransfer(nullptr);
  pid_t pid = 0;
  std::ifstream(env->Path("pid")) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), -1) << "the OCR program still runs";
  EXPECT_EQ(errno, ESRCH);
  // Tried once (no second run after a time-out), then given up with the
  // page kept and the window there.
  EXPECT_EQ(StandInCalls().size(), 2u);
  ASSERT_EQ(services().alerts.size(), 1u);
  EXPECT_TRUE(services().alerts[0].message.contains("did not end within 1 s"))
      << services().alerts[0].message.toStdString();
  EXPECT_TRUE(Exists(Collected(0)));
  EXPECT_TRUE(c().bIsTransfer);
  EXPECT_EQ(c().iTempFileIndex, 1);
  EXPECT_TRUE(c().Transfer_Button->isEnabled());
  EXPECT_FALSE(c().isHidden());
  EXPECT_TRUE(Names(out).empty());
  EXPECT_EQ(Names(GetTempSavePath()), std::vector<std::string>{"T0.bmp"});
}

TEST_F(OcrHandOffTest, AProgramThatFailsOrIsMissingKeepsThePages) {
  OcrStandIn("exit 1\n");
  StartOcr(1);
  Collect(2);
  c().setTransfer(nullptr);
  ASSERT_EQ(services().alerts.size(), 1u);
  EXPECT_TRUE(services().alerts[0].message.contains("ended with status 1"));
  EXPECT_EQ(StandInCalls().size(), 2u);
  EXPECT_TRUE(Exists(Collected(0)) && Exists(Collected(1)));
  EXPECT_EQ(c().iTempFileIndex, 2);
  EXPECT_EQ(Names(GetTempSavePath()), (std::vector<std::string>{"T0.bmp", "T1.bmp"}));

  services().alerts.clear();
  EditSettings(c(),
               [&](cf::Dictionary& root) { settings::SetText(&root, "OCRProgram", env->Path("no-such-ocr")); });
  c().setTransfer(nullptr);
  ASSERT_EQ(services().alerts.size(), 1u);
  EXPECT_TRUE(services().alerts[0].message.startsWith("The OCR/BCR software is not installed"));
  EXPECT_EQ(c().iTempFileIndex, 2);
  EXPECT_TRUE(c().bIsTransfer);
}

}  // namespace
