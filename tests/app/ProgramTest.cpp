// The program itself, started as a user starts it: offscreen, on the virtual
// scanner, in the test's home. It registers, runs start-up and its first
// tick, and ends cleanly on SIGTERM; a second start shows the first one's
// window and ends. The scanner's own front-panel presses scan, save and
// delete pages as the stored settings say.
#include <signal.h>

#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <filesystem>
#include <memory>

#include "Settings.h"
#include "app/AppFixture.h"
#include "app/ScanPages.h"

namespace fs = std::filesystem;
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

// The program started on the virtual scanner with the scanner's own presses
// planned (DRAVEX_VIRTUAL_PRESS) and the settings an earlier run stored: the
// File target saving PNG pages into the default output folder, every mode at
// 100 dpi (gray and text read at 150 and brought down), so that a whole page
// is 850 x 1170 pixels.
class PanelPressTest : public ProgramTest {
 protected:
  static constexpr int kDpi = 100;

  void SetUp() override {
    ProgramTest::SetUp();
    env->LayPage(glass);
    ASSERT_NO_FATAL_FAILURE(StoreSettings());
  }

  static void StoreSettings() {
    const std::string file = SettingsFile();
    fs::create_directories(fs::path(file).parent_path());
    cf::Ref tree = cf::CreatePropertyListFromFile(std::string(LUMAFOLIO_BUILD_RESOURCES) + "/Reg_Setting.plist");
    auto* root = cf::As<cf::Dictionary>(tree.get());
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(settings::Int(root, "ScanUtility"), kTargetFile);
    cf::Dictionary* branch = settings::Child(root, "File");
    ASSERT_NE(settings::Child(branch, "default"), nullptr);
    branch->SetValue("0", settings::DeepCopy(*settings::Child(branch, "default")));
    cf::Dictionary* adf = settings::Child(settings::Child(branch, "0"), "ADF");
    ASSERT_NE(adf, nullptr);
    settings::SetInt(adf, "FileFormat", 3);
    cf::Dictionary* modes = settings::Child(adf, "ModeSetting");
    settings::SetInt(settings::Child(modes, "Color"), "ColorResoution", kDpi);
    settings::SetInt(settings::Child(modes, "Gray"), "GrayResoution", kDpi);
    settings::SetInt(settings::Child(modes, "Text"), "TextResoution", kDpi);
    ASSERT_TRUE(cf::WritePropertyListFile(*root, file));
  }

  // The program started with its scanner's presses planned.
  std::unique_ptr<Program> StartWith(const char* presses) {
    presses_.Set("DRAVEX_VIRTUAL_PRESS", presses);
    auto program = std::make_unique<Program>();
    EXPECT_TRUE(program->Start());
    return program;
  }
  // Time enough for a few pages of 100 dpi in a sanitizer tree.
  static constexpr int kPagesMs = 300000;
  // SIGTERM, then the end: status 0, and no alert but the one expected.
  static void End(Program& program, const QString& alert = {}) {
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Finish(), 0) << program.Output().toStdString();
    const QString out = program.Output();
    EXPECT_EQ(out.count("alert: "), alert.isEmpty() ? 0 : 1) << out.toStdString();
    if (!alert.isEmpty()) {
      EXPECT_TRUE(out.contains("alert: " + alert)) << out.toStdString();
    }
  }

  std::string Folder() const { return env->Path("Documents/Lumafolio9100"); }
  std::string Page(int n) const { return Folder() + "/Scan000" + std::to_string(n) + ".png"; }
  QString Saved(int n) const { return QString::fromStdString("page: saved " + Page(n)); }

  // The file read back by Qt's own PNG reader: the whole glass at 100 dpi,
  // its blocks and paper where the glass has them; the patches as gray
  // levels on a gray page, as black or white on a line-art page.
  void ExpectGlass(const std::string& path, bool lineArt) const {
    const QImage image(QString::fromStdString(path));
    ASSERT_FALSE(image.isNull()) << path;
    EXPECT_EQ(image.size(), QSize(850, 1170));
    EXPECT_NEAR(image.dotsPerMeterX() * 0.0254, kDpi, 0.5);
    EXPECT_EQ(image.format(), lineArt ? QImage::Format_Mono : QImage::Format_Grayscale8);
    scanpages::Expectation e;
    e.block = glass.blocks[0];
    e.white = {200, 1500, 500, 2000};
    if (lineArt) {
      // No level between: the darkest patch is black, the lightest white.
      e.patches = {{glass.patches[0].r, 0}, {glass.patches[2].r, 255}};
      e.grayTolerance = 0;
      e.whiteShare = 1;
    } else {
      e.patches = glass.patches;
    }
    double white = 0;
    scanpages::ComparePage(image, 0, 0, kDpi, e, &white);
    // The second block too.
    const pngpage::Rect b = scanpages::InOutput(glass.blocks[1], 0, 0, kDpi);
    EXPECT_LT(scanpages::Mean(image, b.x0, b.y0, b.x1, b.y1), lineArt ? 1 : 20);
  }
  std::vector<std::string> OutputFiles() const { return scanpages::Files(Folder()); }

  const pngpage::Page glass;

 private:
  ScopedEnv presses_;
};

// The gray button saves a gray page and the text button a line-art page,
// each the next number in the target's folder.
TEST_F(PanelPressTest, GrayAndTextPressesSaveAGrayAndALineArtPage) {
  const auto program = StartWith("gray@1,text@2");
  ASSERT_TRUE(program->WaitFor(Saved(2), kPagesMs)) << program->Output().toStdString();
  End(*program);
  const QString& out = program->Output();
  EXPECT_TRUE(out.contains(Saved(1)));
  EXPECT_LT(out.indexOf("lumafolio.calls: setGrayscaleScan:"), out.indexOf("lumafolio.calls: setTextScan:"));
  EXPECT_FALSE(out.contains("lumafolio.calls: setColorScan:"));
  EXPECT_EQ(OutputFiles(), (std::vector<std::string>{"Scan0001.png", "Scan0002.png"}));
  {
    SCOPED_TRACE("gray");
    ExpectGlass(Page(1), false);
  }
  {
    SCOPED_TRACE("text");
    ExpectGlass(Page(2), true);
  }
}

// The delete button removes the page saved last and keeps the one before;
// a delete before any page of this run alerts and removes nothing, not
// even a page an earlier run left in the folder.
TEST_F(PanelPressTest, ADeletePressRemovesThePageSavedLast) {
  {
    const auto program = StartWith("color@1,gray@2,delete@3");
    ASSERT_TRUE(program->WaitFor("lumafolio.calls: setClosePreview:", kPagesMs)) << program->Output().toStdString();
    End(*program);
    EXPECT_TRUE(program->Output().contains(Saved(2))) << program->Output().toStdString();
    EXPECT_EQ(OutputFiles(), std::vector<std::string>{"Scan0001.png"});
    const QImage colour(QString::fromStdString(Page(1)));
    EXPECT_EQ(colour.size(), QSize(850, 1170));
    EXPECT_FALSE(colour.isGrayscale());
  }
  const auto again = StartWith("delete@1");
  ASSERT_TRUE(again->WaitFor("alert: LumafolioScanner: can't delete", kPagesMs)) << again->Output().toStdString();
  End(*again, "LumafolioScanner: can't delete");
  EXPECT_EQ(OutputFiles(), std::vector<std::string>{"Scan0001.png"});
}

// A press while a scan runs is dropped, not run after it: the gray button
// pressed two seconds into the colour scan (of about ten) makes no page in
// the fifteen watch ticks (3 s) after the colour page.
TEST_F(PanelPressTest, APressDuringAScanIsDropped) {
  const auto program = StartWith("color@1,gray@1+2s");
  ASSERT_TRUE(program->WaitFor(Saved(1), kPagesMs)) << program->Output().toStdString();
  EXPECT_FALSE(program->WaitFor("lumafolio.calls: setGrayscaleScan:", 3000)) << program->Output().toStdString();
  End(*program);
  EXPECT_EQ(OutputFiles(), std::vector<std::string>{"Scan0001.png"});
  const QImage colour(QString::fromStdString(Page(1)));
  EXPECT_EQ(colour.size(), QSize(850, 1170));
  EXPECT_FALSE(colour.isGrayscale());
}

// A page write killed (SIGKILL) at a point of the write: the page as the
// factory's colour scan at 300 dpi makes it (a BMP of 26.9 MB), for the File
// target in BMP and for the PDF target (its BMP and its PDF written at
// once). Whatever the point, nothing under a final name is empty or cut
// short; the next start removes what the write left beside the pages, and
// its page takes the first number no whole page holds.
struct KillPoint {
  const char* name;
  int target;
  // The program is killed once a temporary file of the write holds this many
  // bytes (0: as soon as one exists).
  std::uintmax_t bytes;
};

class KilledWriteTest : public ProgramTest, public ::testing::WithParamInterface<KillPoint> {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    env->LayPage(pngpage::Page{});
    const std::string file = SettingsFile();
    fs::create_directories(fs::path(file).parent_path());
    cf::Ref tree = cf::CreatePropertyListFromFile(std::string(LUMAFOLIO_BUILD_RESOURCES) + "/Reg_Setting.plist");
    auto* root = cf::As<cf::Dictionary>(tree.get());
    ASSERT_NE(root, nullptr);
    const int target = GetParam().target;
    settings::SetInt(root, "ScanUtility", target);
    cf::Dictionary* branch = settings::Child(root, kTargetWords[target]);
    branch->SetValue("0", settings::DeepCopy(*settings::Child(branch, "default")));
    cf::Dictionary* adf = settings::Child(settings::Child(branch, "0"), "ADF");
    settings::SetInt(adf, "FileFormat", target == kTargetFile ? 1 : 0);  // BMP
    settings::SetInt(adf, "FileOption", 0);
    ASSERT_TRUE(cf::WritePropertyListFile(*root, file));
    press_.Set("DRAVEX_VIRTUAL_COLOR_PRESS_AFTER", "1");
  }
  std::string Folder() const { return env->Path("Documents/Lumafolio9100"); }
  // The hidden files in the folder, and the largest of them.
  std::vector<std::string> Hidden(std::uintmax_t* largest = nullptr) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Folder(), ec)) {
      const std::string name = e.path().filename().string();
      if (name[0] != '.') continue;
      out.push_back(name);
      if (largest) *largest = std::max(*largest, e.file_size(ec));
    }
    return out;
  }
  // Every file under a final name holds a whole page: a BMP as long as its
  // header says, a PDF of one page by pdfinfo. The number of them.
  int WholePages() const {
    int pages = 0;
    for (const std::string& name : scanpages::Files(Folder())) {
      if (name[0] == '.') continue;
      SCOPED_TRACE(name);
      const std::string path = Folder() + "/" + name;
      const std::string bytes = ReadWhole(path);
      EXPECT_FALSE(bytes.empty()) << "an empty file under a final name";
      if (name.ends_with(".bmp")) {
        EXPECT_GE(bytes.size(), 6u);
        if (bytes.size() < 6) continue;
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
        const uint32_t size = uint32_t(b[2]) | uint32_t(b[3]) << 8 | uint32_t(b[4]) << 16 | uint32_t(b[5]) << 24;
        EXPECT_EQ(size, bytes.size()) << "a BMP cut short";
        EXPECT_EQ(bytes.size(), 7652u * 3510u + 54u);
      } else {
        std::string info;
        EXPECT_TRUE(scanpages::RunProgram("pdfinfo", {QString::fromStdString(path)}, &info)) << info;
        EXPECT_NE(info.find("Pages:           1"), std::string::npos) << info;
      }
      ++pages;
    }
    return pages;
  }

 private:
  ScopedEnv press_;
};

TEST_P(KilledWriteTest, LeavesNoEmptyOrPartFileAndTheNextStartClearsWhatItLeft) {
  const KillPoint point = GetParam();
  {
    Program program;
    ASSERT_TRUE(program.Start());
    bool killed = false;
    QElapsedTimer clock;
    clock.start();
    // Within the test's own time, so that a failure shows the output.
    while (!killed && clock.elapsed() < 90000) {
      program.Drain();
      std::uintmax_t largest = 0;
      if (!Hidden(&largest).empty() && largest >= point.bytes) {
        program.Signal(SIGKILL);
        killed = true;
      }
    }
    ASSERT_TRUE(killed) << program.Output().toStdString();
    EXPECT_EQ(program.Finish(), -1);
  }
  const int left = WholePages();
  std::printf("killed at %s: %d whole pages, beside them %zu files\n", point.name, left, Hidden().size());

  // The next start clears what the write left; its page takes the next
  // number after the whole pages.
  Program again;
  ASSERT_TRUE(again.Start());
  const char* extension = point.target == kTargetFile ? "bmp" : "pdf";
  const std::string next = Folder() + "/Scan000" + std::to_string(left == 0 ? 1 : 2) + "." + extension;
  ASSERT_TRUE(again.WaitFor(QString::fromStdString("page: saved " + next), 120000)) << again.Output().toStdString();
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Finish(), 0) << again.Output().toStdString();
  EXPECT_EQ(Hidden(), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(SupportFolder() + "/Unfinished"));
  WholePages();
}

INSTANTIATE_TEST_SUITE_P(Points, KilledWriteTest,
                         ::testing::Values(KillPoint{"FileBmpBegun", kTargetFile, 0},
                                           KillPoint{"FileBmpHalfWritten", kTargetFile, 12u << 20},
                                           KillPoint{"PdfBegun", kTargetPDF, 0},
                                           KillPoint{"PdfHalfWritten", kTargetPDF, 12u << 20}),
                         [](const ::testing::TestParamInfo<KillPoint>& info) { return std::string(info.param.name); });

}  // namespace
