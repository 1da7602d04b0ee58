// Output files and page collection: the three naming rules, names made at
// once and refused when unsafe, the page output step of each kind of target
// (single-page PDF and TIFF read back by pdfinfo, pdfimages and tiffinfo),
// the form locked while pages are collected, full and read-only folders,
// writers that fail, the page saved last, the collected pages of an earlier
// run, and the question before collected pages are left.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>

#include "ImageApi.h"
#include "Settings.h"
#include "Widgets.h"
#include "app/AppFixture.h"
#include "app/FileSizeLimit.h"
#include "app/ReadOnlyFolder.h"
#include "app/RealWait.h"
#include "app/ScanPages.h"
#include "support/SyncLog.h"

namespace fs = std::filesystem;
using namespace scanpages;

using testsupport::SyncLog;

// Every fsync of the test program, noted and passed on.
extern "C" int fsync(int fd) { return SyncLog::Synced(fd); }

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Touch(const std::string& path) { std::ofstream(path) << "x"; }

// A page in obj1 as a scan leaves it: 200 x 150 pixels at 100 dpi, white
// with a black block, in the mode (2 colour, 1 gray, 0 line art); random
// pixels when noisy.
void MakePage(int mode, bool noisy = false) {
  ImageApi api;
  obj1 = api.BuildFormatScan(0, mode, 600, 450, 100);
  std::mt19937 random(7);
  for (uint32_t y = 0; y < obj1->height(); ++y) {
    uint8_t* row = obj1->row(y);
    for (uint32_t i = 0; i < obj1->bpl(); ++i) {
      const uint32_t x = mode == 2 ? i / 3 : mode == 1 ? i : i * 8;
      const bool block = x >= 40 && x < 120 && y >= 30 && y < 90;
      row[i] = noisy ? uint8_t(random()) : block ? 0 : 255;
    }
  }
  Scanner.m_ScanInfo.dwMode = uint32_t(mode);
  Scanner.m_ScanInfo.dwDpi = 100;
  Scanner.m_ScanInfo.iJpegQuality = -1;
}

class OutputTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    ASSERT_EQ(StartApp(), -1);
    c().bFirstOpen = false;
    folder = env->Path("out");
    fs::create_directories(folder);
    c().sFolder = folder;
    c().sFileName = "Scan";
    c().iPad = 4;
  }
  void TearDown() override {
    obj1.reset();
    ControllerTest::TearDown();
  }
  Controller& c() { return app->c(); }
  std::string Temp() const { return GetTempSavePath(); }
  std::vector<std::string> Delivered() const {
    std::vector<std::string> out;
    for (const auto& call : StandInCalls()) out.insert(out.end(), call.begin(), call.end());
    return out;
  }
  std::string folder;
};

// Rule c: the first free number in the folder, the digits padded to iPad,
// gaps filled, the full name tested; nothing is made under the name (a
// file appears there only whole), so the name stays free until a file
// stands there.
TEST_F(OutputTest, NamesInTheOutputFolder) {
  struct Case {
    const char* what;
    std::vector<std::string> present;
    std::string stem;
    int pad;
    std::string extension, name;
  };
  std::vector<std::string> many;
  for (int n = 1; n <= 1233; ++n) many.push_back("Scan" + std::string(n < 10 ? "00" : n < 100 ? "0" : "") +
                                                 std::to_string(n) + ".jpg");
  const Case cases[] = {
      {"an empty folder", {}, "Scan", 3, "jpg", "Scan001.jpg"},
      {"after 1 and 2", {"Scan001.jpg", "Scan002.jpg"}, "Scan", 3, "jpg", "Scan003.jpg"},
      {"a gap is filled", {"Scan002.jpg"}, "Scan", 3, "jpg", "Scan001.jpg"},
      {"pad 1: no zeros", {}, "Scan", 1, "jpg", "Scan1.jpg"},
      {"pad 0: no zeros", {}, "Scan", 0, "jpg", "Scan1.jpg"},
      {"pad 3 and number 1234: nothing cut", many, "Scan", 3, "jpg", "Scan1234.jpg"},
      {"an empty stem, pad 4", {}, "", 4, "png", "0001.png"},
      {"the full name: a BMP does not hold a PDF back", {"Scan0001.bmp"}, "Scan", 4, "pdf", "Scan0001.pdf"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const std::string& p : k.present) Touch(folder + "/" + p);
    c().sFileName = k.stem;
    c().iPad = k.pad;
    std::string path;
    ASSERT_TRUE(c().setSavePath(path, k.extension));
    EXPECT_EQ(path, folder + "/" + k.name);
    EXPECT_FALSE(fs::exists(path));
    std::string next;
    ASSERT_TRUE(c().setSavePath(next, k.extension));
    EXPECT_EQ(next, path);
    // Taken: the next call takes the next free name.
    Touch(path);
    ASSERT_TRUE(c().setSavePath(next, k.extension));
    EXPECT_NE(next, path);
  }
  EXPECT_TRUE(app->services().alerts.empty());
}

// Rule a while collecting (T<index> in the temporary folder, the index
// counting up, untested); rule b for the OCR target otherwise (the first
// free T<n> from the index).
TEST_F(OutputTest, NamesInTheTemporaryFolder) {
  std::string path;
  c().bIsTransfer = true;
  c().iTempFileIndex = 2;
  Touch(Temp() + "/T2.bmp");
  ASSERT_TRUE(c().setSavePath(path, "bmp"));
  EXPECT_EQ(path, Temp() + "/T2.bmp");
  EXPECT_EQ(c().iTempFileIndex, 3);
  EXPECT_EQ(Slurp(path), "x");  // not made: the page is written there

  c().bIsTransfer = false;
  c().iScanUtility = kTargetOCR;
  c().iTempFileIndex = 0;
  Touch(Temp() + "/T0.tif");
  ASSERT_TRUE(c().setSavePath(path, "tif"));
  EXPECT_EQ(path, Temp() + "/T1.tif");
  EXPECT_EQ(c().iTempFileIndex, 0);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(Files(folder).empty());
}

// The OCR hand-off's search starts at the index, not at 0 or 1.
TEST_F(OutputTest, TheOcrNameIsTheFirstFreeFromTheIndex) {
  std::string path;
  c().iScanUtility = kTargetOCR;
  c().iTempFileIndex = 2;
  Touch(Temp() + "/T2.tif");
  ASSERT_TRUE(c().setSavePath(path, "tif"));
  EXPECT_EQ(path, Temp() + "/T3.tif");
  EXPECT_EQ(Files(Temp()), (std::vector<std::string>{"T2.tif"}));
}

// A stem or folder that could lead the name elsewhere, or that holds a
// control character, is refused with a message; nothing is made.
TEST_F(OutputTest, UnsafeNamesAreRefused) {
  struct Case {
    const char* what;
    std::string folder, stem;
    QString message;
  };
  const std::string out = folder;
  const Case cases[] = {
      {"a stem with a slash", out, "../../x", "The file name \"../../x\" can't be used: it holds a \"/\" or a control character."},
      {"a stem with a control character", out, std::string("a\nb"),
       "The file name \"a\nb\" can't be used: it holds a \"/\" or a control character."},
      {"a relative folder", "out", "Scan",
       "The folder \"out\" can't be used: it must be a full path, without \"..\" or control characters."},
      {"a folder with ..", out + "/../elsewhere", "Scan",
       QString::fromStdString("The folder \"" + out + "/../elsewhere\" can't be used: it must be a full path, without "
                              "\"..\" or control characters.")},
      {"a folder with a control character", out + "/\x1b", "Scan",
       QString::fromStdString("The folder \"" + out + "/\x1b\" can't be used: it must be a full path, without \"..\" or "
                              "control characters.")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    app->services().alerts.clear();
    c().sFolder = k.folder;
    c().sFileName = k.stem;
    std::string path = "left";
    EXPECT_FALSE(c().setSavePath(path, "jpg"));
    EXPECT_TRUE(path.empty());
    ASSERT_EQ(app->services().alerts.size(), 1u);
    EXPECT_EQ(app->services().alerts[0].message, k.message);
    // A command stops before the scan.
    c().setColorScan(nullptr);
    EXPECT_EQ(calllog::Count("DoScan"), 0);
  }
  EXPECT_TRUE(Files(folder).empty());
  EXPECT_FALSE(fs::exists(env->Path("x1.jpg")));
  EXPECT_FALSE(fs::exists(env->Path("x0001.jpg")));
}

// A plain page of the File, EMail or Scan target: saved under the next
// name, shown, delivered, on the status line, the delete-last-page button
// shown, the run counted.
TEST_F(OutputTest, APlainPageIsSavedShownAndDelivered) {
  struct Case {
    int target, format;
    const char* name;
    int deliveries;
  };
  for (const Case& k : {Case{kTargetFile, 2, "Scan0001.jpg", 1}, Case{kTargetEMail, 3, "Scan0001.png", 1},
                        Case{kTargetScan, 1, "Scan0001.bmp", 1}}) {
    SCOPED_TRACE(k.name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    calllog::Clear();
    c().iScanUtility = k.target;
    c().iFileFormat = k.format;
    c().iRotation_Even_Odd = 0;
    c().Preview_Mode->setEnabled(true);
    MakePage(2);
    std::string extension;
    c().setFormat(extension);
    c().OutputPage(extension);
    EXPECT_EQ(Files(folder), std::vector<std::string>{k.name});
    const std::string path = folder + "/" + k.name;
    EXPECT_EQ(c().sSavePathByClosePreview, path);
    const QImage image(QString::fromStdString(path));
    EXPECT_EQ(image.width(), 200);
    EXPECT_EQ(calllog::Count("FormatScan:"), k.deliveries);
    EXPECT_EQ(calllog::Count("showPreviewImage:SavePath:"), 1);
    EXPECT_EQ(calllog::Count("showPreviewImageRect:"), 1);
    EXPECT_TRUE(c().previewImage->hasImage());
    EXPECT_TRUE(c().Scan_Message_TextField->text().endsWith(QString::fromStdString("\n" + path)));
    EXPECT_TRUE(c().Preview_Close->isVisibleTo(c().mainWindow));
    EXPECT_FALSE(c().Preview_Mode->isEnabled());
    EXPECT_EQ(c().iRotation_Even_Odd, 1);
  }
}

// The PDF target, one file per page: a one-page PDF whose page size is the
// page's pixels at its resolution, whose image is the page's JPEG stream at
// ten times the properties' quality; the BMP it was made from is gone.
TEST_F(OutputTest, APDFPageIsOnePagePDF) {
  c().iScanUtility = kTargetPDF;
  c().iFileFormat = 0;
  c().iFileOption = 0;
  c().iPropertiesPDF = 7;
  c().iPDFApplication = 0;
  c().set_Button_Enabled();
  MakePage(2);
  const SyncLog synced;
  c().OutputPage("bmp");
  ASSERT_TRUE(app->services().alerts.empty()) << app->services().AlertMessages().join("\n").toStdString();
  ASSERT_EQ(Files(folder), std::vector<std::string>{"Scan0001.pdf"});
  // The document is on the disk, and its name in the folder.
  EXPECT_GE(synced.LastAt(folder + "/Scan0001.pdf"), 0);
  EXPECT_GT(synced.LastAt(folder), synced.LastAt(folder + "/Scan0001.pdf"));
  // The form unlocked after the page keeps its rules; the PDF viewer takes
  // no language.
  EXPECT_FALSE(c().PDF_Application_Language->isVisibleTo(c().mainWindow));
  EXPECT_TRUE(c().PDF_FileOption->isEnabled());
  const std::string pdf = folder + "/Scan0001.pdf";
  std::string info, list;
  ASSERT_TRUE(RunProgram("pdfinfo", {QString::fromStdString(pdf)}, &info)) << info;
  EXPECT_TRUE(std::regex_search(info, std::regex("Pages: +1\n"))) << info;
  // 200 x 150 pixels at 100 dpi: 144 x 108 points.
  EXPECT_TRUE(std::regex_search(info, std::regex("Page size: +144 x 108 pts"))) << info;
  ASSERT_TRUE(RunProgram("pdfimages", {"-list", QString::fromStdString(pdf)}, &list)) << list;
  EXPECT_TRUE(std::regex_search(list, std::regex("image +200 +150 +rgb +3 +8 +jpeg"))) << list;
  ASSERT_TRUE(RunProgram("pdfimages", {"-j", QString::fromStdString(pdf), QString::fromStdString(env->Path("img"))}));
  ASSERT_TRUE(fs::exists(env->Path("img-000.jpg")));
  // The same JPEG as the page saved at quality 70.
  const std::string reference = env->Path("reference.jpg");
  const tagRX_SAVE_OPTIONS options{0, 70};
  ASSERT_EQ(RX_Save(reference.c_str(), RX_FORMAT_JPEG, options, *obj1), RX_OK);
  EXPECT_EQ(Slurp(env->Path("img-000.jpg")), Slurp(reference));
  EXPECT_TRUE(c().Scan_Message_TextField->text().endsWith(QString::fromStdString("\n" + pdf)));
  EXPECT_FALSE(c().Preview_Close->isVisibleTo(c().mainWindow));
  // Without the PDF viewer the PDF target leaves it where it is.
  EXPECT_TRUE(StandInCalls().empty());
  // The page saved last is the BMP the PDF was made from.
  EXPECT_EQ(c().sSavePathByClosePreview, folder + "/Scan0001.bmp");
}

// The PDF of a page of the PDF target is made from the page in memory after
// its BMP is saved: the PDF that BMP gives (but the /ID, made from the time
// of writing), for each mode. The preview is the page too.
TEST_F(OutputTest, APDFPageIsThePDFItsBMPGives) {
  const auto withoutId = [](std::string pdf) {
    return std::regex_replace(pdf, std::regex("/ID \\[<[0-9a-f]+><[0-9a-f]+>\\]"), "/ID []");
  };
  c().iScanUtility = kTargetPDF;
  c().iFileFormat = 0;
  c().iFileOption = 0;
  c().iPropertiesPDF = 6;
  for (int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    fs::remove_all(folder);
    fs::create_directories(folder);
    calllog::Clear();
    MakePage(mode);
    c().OutputPage("bmp");
    ASSERT_TRUE(app->services().alerts.empty()) << app->services().AlertMessages().join("\n").toStdString();
    ASSERT_EQ(Files(folder), std::vector<std::string>{"Scan0001.pdf"});
    EXPECT_EQ(calllog::Count("setSaveFile:SavePath:"), 1);
    EXPECT_EQ(c().sSavePathByClosePreview, folder + "/Scan0001.bmp");
    const std::string bmp = env->Path("reference.bmp"), reference = env->Path("reference.pdf");
    ASSERT_EQ(RX_Save(bmp.c_str(), RX_FORMAT_BMP, tagRX_SAVE_OPTIONS{0, -1}, *obj1), RX_OK);
    ASSERT_EQ(VT_RX_BMP2PDF(bmp.c_str(), 1, reference.c_str(), 60, 0), RX_OK) << RX_LastError();
    const std::string made = Slurp(folder + "/Scan0001.pdf");
    ASSERT_FALSE(made.empty());
    EXPECT_TRUE(withoutId(made) == withoutId(Slurp(reference)));
    // Shown at its size (smaller than the view): the block black, the rest white.
    ASSERT_TRUE(c().previewImage->hasImage());
    const QImage shown = c().previewImage->image();
    EXPECT_EQ(shown.size(), QSize(int(obj1->width()), int(obj1->height())));
    EXPECT_LT(qGreen(shown.pixel(60, 50)), 10);
    EXPECT_GT(qGreen(shown.pixel(150, 120)), 245);
  }
  // A page larger than the view is shown at the view's size, in its
  // proportions, from memory (PNG) as from its file (JPEG).
  for (int format : {3, 2}) {
    SCOPED_TRACE(format);
    fs::remove_all(folder);
    fs::create_directories(folder);
    c().iScanUtility = kTargetFile;
    c().iFileFormat = format;
    obj1 = ImageApi().BuildFormatScan(0, 2, 3000, 2100, 300);  // 3000 x 2100 pixels
    ASSERT_TRUE(obj1);
    for (uint32_t y = 0; y < obj1->height(); ++y)
      for (uint32_t x = 0; x < obj1->width(); ++x)
        for (int k = 0; k < 3; ++k) obj1->row(y)[x * 3 + k] = x < 1500 ? 0 : k == 2 ? 255 : 20;  // black | red
    std::string extension;
    c().setFormat(extension);
    c().OutputPage(extension);
    ASSERT_EQ(Files(folder).size(), 1u);
    const QImage shown = c().previewImage->image();
    const QSize view = c().previewImage->size();
    EXPECT_EQ(shown.size(), QSize(3000, 2100).scaled(view, Qt::KeepAspectRatio));
    EXPECT_LT(qRed(shown.pixel(shown.width() / 4, shown.height() / 2)), 10);
    const QRgb right = shown.pixel(shown.width() * 3 / 4, shown.height() / 2);
    EXPECT_GT(qRed(right), 240);
    EXPECT_LT(qGreen(right), 40);
  }
}

// A TIFF page of the File target: one page, uncompressed for properties 1,
// compressed at ten times the value otherwise; delivered; the BMP gone.
TEST_F(OutputTest, ATIFFPageIsOnePageTIFF) {
  struct Case {
    int properties;
    const char* compression;
  };
  int n = 0;
  for (const Case& k : {Case{1, "None"}, Case{5, "JPEG"}}) {
    SCOPED_TRACE(k.properties);
    calllog::Clear();
    c().iScanUtility = kTargetFile;
    c().iFileFormat = 0;
    c().iFileOption = 0;
    c().iPropertiesTIFF = k.properties;
    MakePage(2);
    c().OutputPage("bmp");
    ++n;
    const std::string tiff = folder + "/Scan000" + std::to_string(n) + ".tif";
    ASSERT_TRUE(fs::exists(tiff)) << testing::PrintToString(Files(folder));
    EXPECT_FALSE(fs::exists(folder + "/Scan000" + std::to_string(n) + ".bmp"));
    std::string info;
    ASSERT_TRUE(RunProgram("tiffinfo", {QString::fromStdString(tiff)}, &info)) << info;
    EXPECT_NE(info.find("Image Width: 200 Image Length: 150"), std::string::npos) << info;
    EXPECT_NE(info.find(std::string("Compression Scheme: ") + k.compression), std::string::npos) << info;
    size_t directories = 0;
    for (size_t at = info.find("TIFF Directory"); at != std::string::npos; at = info.find("TIFF Directory", at + 1))
      ++directories;
    EXPECT_EQ(directories, 1u) << "one page";
    EXPECT_EQ(calllog::Count("FormatScan:"), 1);
  }
}

// Collecting: each page a T<n>.bmp in the temporary folder, nothing in the
// output folder, the Transfer button on and the form locked, the page list
// the T-pages in order.
TEST_F(OutputTest, CollectedPagesAndTheLockedForm) {
  c().iScanUtility = kTargetPDF;
  c().iFileFormat = 0;
  c().iFileOption = 1;
  c().read_Button_Format();
  c().setTransferEnabled(true);
  for (int i = 0; i < 3; ++i) {
    MakePage(1);
    c().OutputPage("bmp");
  }
  EXPECT_EQ(Files(Temp()), (std::vector<std::string>{"T0.bmp", "T1.bmp", "T2.bmp"}));
  EXPECT_EQ(c().iTempFileIndex, 3);
  EXPECT_TRUE(c().bIsTransfer);
  EXPECT_TRUE(Files(folder).empty());
  EXPECT_EQ(c().CollectedPages(),
            (std::vector<std::string>{Temp() + "/T0.bmp", Temp() + "/T1.bmp", Temp() + "/T2.bmp"}));
  EXPECT_EQ(c().sSavePathByClosePreview, Temp() + "/T2.bmp");
  EXPECT_TRUE(c().Transfer_Button->isEnabled());
  EXPECT_FALSE(c().Preview_Close->isVisibleTo(c().mainWindow));
  EXPECT_EQ(calllog::Count("FormatScan:"), 0);
  EXPECT_TRUE(c().Scan_Message_TextField->text().startsWith("Gray, 100 dpi, "));
}

// The controls each target's form locks while pages are collected, and the
// Transfer button the other way round.
TEST_F(OutputTest, TheFormLockedByTarget) {
  struct Case {
    int target;
    std::vector<QString> locked;
  };
  const Case cases[] = {
      {kTargetPDF,
       {"PDF_Utility_ComboBox", "PDF_Application", "PDF_Application_Language", "PDF_FileFormat",
        "PDF_FileFormat_Properties", "PDF_FileOption", "PDF_FileName", "PDF_Folder_Button", "PDF_Pad_Controller",
        "PDF_Pad", "PDF_Default"}},
      {kTargetCopy, {}},
      {kTargetEMail,
       {"EMail_Utility_ComboBox", "EMail_FileFormat", "EMail_FileFormat_Properties", "EMail_FileOption",
        "EMail_Folder_Button", "EMail_FileName", "EMail_Pad_Controller", "EMail_Pad", "EMail_Default"}},
      {kTargetFile,
       {"File_Utility_ComboBox", "File_FileFormat", "File_FileFormat_Properties", "File_FileOption", "File_Folder",
        "File_Folder_Button", "File_FileName", "File_Pad_Controller", "File_Pad", "File_Default"}},
      {kTargetScan,
       {"Scan_Utility_ComboBox", "Scan_FileFormat", "Scan_FileFormat_Properties", "Scan_FileOption", "Scan_Folder",
        "Scan_Folder_Button", "Scan_FileName", "Scan_Pad_Controller", "Scan_Pad", "Scan_Default"}},
      {kTargetOCR,
       {"OCR_Utility_ComboBox", "OCR_FileFormat", "OCR_FileFormat_Properties", "OCR_FileOption", "OCR_Folder",
        "OCR_Folder_Button", "OCR_FileName", "OCR_Pad_Controller", "OCR_Pad", "OCR_Default"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.target);
    c().iScanUtility = k.target;
    const QString word = kTargetWords[k.target];
    const QList<QWidget*> all = c().form(k.target).view->findChildren<QWidget*>(QRegularExpression("^" + word + "_"));
    for (QWidget* w : all) w->setEnabled(true);
    c().setTransferEnabled(false);
    EXPECT_TRUE(c().Transfer_Button->isEnabled());
    for (QWidget* w : all) {
      const bool locked = std::find(k.locked.begin(), k.locked.end(), w->objectName()) != k.locked.end();
      EXPECT_EQ(w->isEnabled(), !locked) << w->objectName().toStdString();
    }
    c().setTransferEnabled(true);
    EXPECT_FALSE(c().Transfer_Button->isEnabled());
    for (QWidget* w : all) EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
  }
}

// The Copy target saves a numbered BMP and prints it, whatever format and
// option another target left; the OCR target collects and keeps its format.
TEST_F(OutputTest, CopyAndOCRPages) {
  c().iScanUtility = kTargetCopy;
  c().iFileFormat = 0;
  c().iFileOption = 1;
  MakePage(2);
  std::string extension;
  c().setFormat(extension);
  c().OutputPage(extension);
  EXPECT_EQ(Files(folder), std::vector<std::string>{"Scan0001.bmp"});
  EXPECT_EQ(QImage(QString::fromStdString(folder + "/Scan0001.bmp")).width(), 200);
  EXPECT_EQ(calllog::Count("FormatScan:"), 1);
  EXPECT_FALSE(c().bIsTransfer);

  c().iScanUtility = kTargetOCR;
  c().iFileFormat = 2;
  c().iFileOption = 0;
  extension.clear();
  c().setFormat(extension);
  c().OutputPage(extension);
  EXPECT_EQ(Files(Temp()), std::vector<std::string>{"T0.bmp"});
  EXPECT_EQ(c().iFileFormat, 2);
  EXPECT_TRUE(c().bIsTransfer);
  EXPECT_EQ(QImage(QString::fromStdString(Temp() + "/T0.bmp")).width(), 200);
}

// Without a page image nothing is saved, delivered or deleted.
TEST_F(OutputTest, WithoutAPageNothingHappens) {
  Touch(folder + "/Scan0001.bmp");
  for (int target : {kTargetFile, kTargetPDF}) {
    c().iScanUtility = target;
    c().iFileFormat = 0;
    c().iFileOption = 0;
    obj1.reset();
    c().OutputPage("bmp");
  }
  EXPECT_EQ(Files(folder), std::vector<std::string>{"Scan0001.bmp"});
  EXPECT_EQ(calllog::Count("setSavePath:fileformat:"), 0);
  EXPECT_EQ(calllog::Count("FormatScan:"), 0);
  EXPECT_EQ(c().iRotation_Even_Odd, 0);
  EXPECT_FALSE(c().setSaveFile(nullptr, folder + "/x.bmp"));
  EXPECT_FALSE(fs::exists(folder + "/x.bmp"));
}

// A full disk: a clear message, no file under the output name, the pages
// saved before kept; so too for the BMP a PDF is made from, which is written
// unsynced while the (smaller) PDF is made: no PDF is left without its BMP.
// (The temporary folder is on the same full disk: the page can't be kept
// there either.) A read-only folder: the page is kept in the temporary
// folder and offered.
TEST_F(OutputTest, AFullOrReadOnlyFolder) {
  c().iScanUtility = kTargetFile;
  c().iFileFormat = 3;
  MakePage(2);
  c().OutputPage("png");
  ASSERT_EQ(Files(folder), std::vector<std::string>{"Scan0001.png"});
  const std::string first = Slurp(folder + "/Scan0001.png");
  {
    FileSizeLimit full(64);
    ASSERT_TRUE(full.ok());
    MakePage(2, true);
    c().OutputPage("png");
  }
  ASSERT_EQ(app->services().alerts.size(), 1u);
  EXPECT_TRUE(app->services().alerts[0].message.startsWith(
      QString::fromStdString("The page could not be saved as \"" + folder + "/Scan0002.png\": ")))
      << app->services().alerts[0].message.toStdString();
  EXPECT_TRUE(app->services().alerts[0].message.contains("\nIt could not be kept either: The page could not be saved as \"" +
                                                         QString::fromStdString(Temp()) + "/Unsaved/Scan0001.png\""))
      << app->services().alerts[0].message.toStdString();
  EXPECT_FALSE(fs::exists(Temp() + "/Unsaved"));
  EXPECT_EQ(Files(folder), std::vector<std::string>{"Scan0001.png"});
  EXPECT_EQ(Slurp(folder + "/Scan0001.png"), first);
  EXPECT_EQ(c().sSavePathByClosePreview, folder + "/Scan0001.png");
  EXPECT_EQ(c().iRotation_Even_Odd, 1);

  app->services().alerts.clear();
  c().iScanUtility = kTargetPDF;
  c().iFileFormat = 0;
  c().iFileOption = 0;
  MakePage(2);
  {
    FileSizeLimit full(20000);
    ASSERT_TRUE(full.ok());
    c().OutputPage("bmp");
  }
  ASSERT_EQ(app->services().alerts.size(), 1u);
  EXPECT_TRUE(app->services().alerts[0].message.startsWith(
      QString::fromStdString("The page could not be saved as \"" + folder + "/Scan0001.bmp\": ")))
      << app->services().alerts[0].message.toStdString();
  EXPECT_EQ(Files(folder), std::vector<std::string>{"Scan0001.png"});
  EXPECT_EQ(c().sSavePathByClosePreview, folder + "/Scan0001.png");
  c().iScanUtility = kTargetFile;
  c().iFileFormat = 3;

  app->services().alerts.clear();
  {
    ReadOnlyFolder readOnly(folder);
    if (!readOnly.ok()) GTEST_SKIP() << "this thread cannot give up overriding file permissions";
    c().OutputPage("png");
  }
  EXPECT_TRUE(app->services().alerts.empty()) << app->services().AlertMessages().join("\n").toStdString();
  ASSERT_EQ(app->services().questions.size(), 1u);
  EXPECT_TRUE(app->services().questions[0].message.startsWith(
      QString::fromStdString("No file can be made in the folder \"" + folder + "\": Permission denied\n")));
  EXPECT_EQ(Files(folder), std::vector<std::string>{"Scan0001.png"});
  EXPECT_EQ(Files(Temp() + "/Unsaved"), std::vector<std::string>{"Scan0001.png"});
}

// A folder that stops taking files while a page is scanned: the page is kept
// in the temporary folder as the target would have written it (the page in
// its format, or the PDF of the page) and offered. Keep leaves it there for
// the next start, which offers it again; "Save in Another Folder..." moves
// it to the folder chosen, under that folder's next name, and delivers it;
// Discard deletes it.
TEST_F(OutputTest, APageItsFolderDoesNotTakeIsKeptAndOffered) {
  struct Case {
    const char* what;
    int target, format, mode;
    const char* extension;
    const char* kept;
  } const cases[] = {
      {"a JPEG page to mail", kTargetEMail, 2, 2, "jpg", "Scan0001.jpg"},
      {"a PDF of the page", kTargetPDF, 0, 1, "bmp", "Scan0001.pdf"},
  };
  const std::string unsaved = Temp() + "/Unsaved";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    c().iScanUtility = k.target;
    c().iFileFormat = k.format;
    c().iFileOption = 0;
    fs::remove(env->Path("standins.log"));
    app->services().questions.clear();
    MakePage(k.mode);
    {
      ReadOnlyFolder readOnly(folder);
      if (!readOnly.ok()) GTEST_SKIP() << "this thread cannot give up overriding file permissions";
      app->services().questionAnswers = {2};  // Keep
      c().OutputPage(k.extension);
    }
    ASSERT_EQ(app->services().questions.size(), 1u);
    const RecordingServices::Question& q = app->services().questions[0];
    EXPECT_EQ(q.message, QString::fromStdString("No file can be made in the folder \"" + folder +
                                                "\": Permission denied\nThe page is kept as \"" + unsaved + "/" +
                                                k.kept + "\"."));
    EXPECT_EQ(q.buttons, (QStringList{"Save in Another Folder...", "Discard", "Keep"}));
    EXPECT_TRUE(Files(folder).empty());
    ASSERT_EQ(Files(unsaved), std::vector<std::string>{k.kept});
    std::string info;
    if (k.target == kTargetPDF) {
      ASSERT_TRUE(RunProgram("pdfinfo", {QString::fromStdString(unsaved + "/" + k.kept)}, &info)) << info;
      EXPECT_TRUE(std::regex_search(info, std::regex("Pages: +1\n"))) << info;
    } else {
      tagRX_FILE_INFO read{};
      ASSERT_EQ(RX_GetFileInfo((unsaved + "/" + k.kept).c_str(), 2, read), RX_OK) << RX_LastError();
      EXPECT_EQ(read.pixels, obj1->width());
    }
    EXPECT_TRUE(Delivered().empty());
    EXPECT_TRUE(c().Scan_Message_TextField->text().contains("offered again at the next start"))
        << c().Scan_Message_TextField->text().toStdString();

    // The next start offers it; the folder chosen takes it, and the page
    // goes where its target sends it no more (the run that scanned it is over).
    app.reset();
    const std::string other = env->Path(std::string("other-") + k.extension);
    fs::create_directories(other);
    Touch(other + "/Scan0001." + fs::path(k.kept).extension().string().substr(1));
    app = std::make_unique<AppUnderTest>();
    app->services().questionAnswers = {0};
    app->services().folderAnswers = {QString::fromStdString(other)};
    ASSERT_EQ(app->Start(), -1);
    ASSERT_EQ(app->services().questions.size(), 1u);
    EXPECT_EQ(app->services().questions[0].message,
              QString::fromStdString("An earlier run kept a page that it could not save in its folder, in \"" +
                                     unsaved + "\":\n" + k.kept));
    EXPECT_FALSE(fs::exists(unsaved));
    const std::string moved = std::string("Scan0002.") + fs::path(k.kept).extension().string().substr(1);
    EXPECT_EQ(Files(other), (std::vector<std::string>{fs::path(k.kept).filename().string(), moved}));
    c().sFolder = folder;
    c().sFileName = "Scan";
    c().iPad = 4;
  }

  // Kept and moved at once: the page is delivered from the folder chosen.
  c().iScanUtility = kTargetEMail;
  c().iFileFormat = 2;
  fs::remove(env->Path("standins.log"));
  const std::string chosen = env->Path("chosen");
  fs::create_directories(chosen);
  MakePage(2);
  {
    ReadOnlyFolder readOnly(folder);
    app->services().questionAnswers = {0};
    app->services().folderAnswers = {QString::fromStdString(chosen)};
    c().OutputPage("jpg");
  }
  EXPECT_EQ(Files(chosen), std::vector<std::string>{"Scan0001.jpg"});
  EXPECT_FALSE(fs::exists(unsaved));
  EXPECT_EQ(c().sSavePathByClosePreview, chosen + "/Scan0001.jpg");
  WaitReally([&] { return !StandInCalls().empty(); }, 10);
  const auto mail = StandInCalls();
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(mail[0], (std::vector<std::string>{"xdg-email", "--attach", chosen + "/Scan0001.jpg"}));

  // Discarded.
  MakePage(2);
  {
    ReadOnlyFolder readOnly(folder);
    app->services().questionAnswers = {1};
    c().OutputPage("jpg");
  }
  EXPECT_FALSE(fs::exists(unsaved));
  EXPECT_TRUE(Files(folder).empty());
  EXPECT_EQ(c().Scan_Message_TextField->text(), "The kept pages were discarded.");
}

// The BMP a PDF or TIFF is made from is deleted only once the document
// reads back: a writer that fails leaves no document under its name and
// keeps the page, on the disk (synced, then its folder).
TEST_F(OutputTest, AFailedDocumentKeepsItsPage) {
  struct Case {
    int target, format, mode;
    const char* document;
  };
  for (const Case& k : {Case{kTargetFile, 0, 2, "Scan0001.tif"}, Case{kTargetPDF, 0, 0, "Scan0001.pdf"}}) {
    SCOPED_TRACE(k.document);
    fs::remove_all(folder);
    fs::create_directories(folder);
    app->services().alerts.clear();
    c().iScanUtility = k.target;
    c().iFileFormat = k.format;
    c().iFileOption = 0;
    c().iPropertiesTIFF = 1;  // uncompressed: a little larger than the BMP
    // Noise: its line-art PDF (G4) is larger than its BMP.
    MakePage(k.mode, true);
    const std::string probe = env->Path("probe.bmp");
    ASSERT_EQ(RX_Save(probe.c_str(), RX_FORMAT_BMP, tagRX_SAVE_OPTIONS{0, -1}, *obj1), RX_OK);
    const SyncLog synced;
    {
      FileSizeLimit full(fs::file_size(probe) + 16);
      ASSERT_TRUE(full.ok());
      c().OutputPage("bmp");
    }
    EXPECT_EQ(Files(folder), std::vector<std::string>{"Scan0001.bmp"});
    const int page = synced.LastAt(folder + "/Scan0001.bmp");
    EXPECT_GE(page, 0);
    EXPECT_GT(synced.LastAt(folder), page);
    ASSERT_EQ(app->services().alerts.size(), 1u);
    EXPECT_TRUE(app->services().alerts[0].message.startsWith(
        QString::fromStdString("The document \"" + folder + "/" + k.document + "\" could not be written: ")))
        << app->services().alerts[0].message.toStdString();
    EXPECT_TRUE(app->services().alerts[0].message.endsWith(
        QString::fromStdString("The page is kept as \"" + folder + "/Scan0001.bmp\".")));
    EXPECT_TRUE(c().Scan_Message_TextField->text().endsWith(QString::fromStdString(folder + "/Scan0001.bmp")));
  }
}

// A preview saved through the same operation does not take the place of
// the page saved last, so deleting the last page deletes the page.
TEST_F(OutputTest, APreviewDoesNotReplaceThePageSavedLast) {
  c().iScanUtility = kTargetFile;
  c().iFileFormat = 2;
  MakePage(2);
  c().OutputPage("jpg");
  const std::string page = folder + "/Scan0001.jpg";
  ASSERT_EQ(c().sSavePathByClosePreview, page);
  const std::string preview = GetTempSavePath("tempPreview.bmp");
  EXPECT_TRUE(c().setSaveFile(obj1.get(), preview));
  EXPECT_TRUE(fs::exists(preview));
  EXPECT_EQ(c().sSavePathByClosePreview, page);
}

// The bundle's default JPEG quality: its "Default" resource, else 80.
TEST_F(OutputTest, TheDefaultJpegQuality) {
  const cf::Ref d = XMLLoad("Default", "plist");
  ASSERT_TRUE(cf::As<cf::Dictionary>(d.get()));
  EXPECT_EQ(c().GetJpegCompressionQuality(),
            settings::Int(cf::As<cf::Dictionary>(d.get()), "JpegCompressionQuality"));
  const std::string bundle = env->Path("bundle");
  fs::copy(LUMAFOLIO_BUILD_RESOURCES, bundle, fs::copy_options::recursive);
  fs::remove(bundle + "/Default.plist");
  ScopedEnv resources;
  resources.Set("LUMAFOLIO_RESOURCES", bundle);
  EXPECT_EQ(c().GetJpegCompressionQuality(), 80);
}

class CollectedPagesTest : public ControllerTest {
 protected:
  // The application started with the questions answered so.
  int StartAppAnswering(std::vector<int> answers) {
    scanner = env->AttachScanner("default");
    app = std::make_unique<AppUnderTest>();
    app->services().questionAnswers = std::move(answers);
    return app->Start();
  }
};

// Writes n collected pages (real BMP pages) into folder, and, when target
// is not -1, the record of their target, format and option beside the
// temporary folder.
void LeavePages(const std::string& folder, int n, int target = -1, int format = 0, int option = 1) {
  fs::create_directories(folder);
  for (int i = 0; i < n; ++i) {
    MakePage(1);
    const tagRX_SAVE_OPTIONS options{0, -1};
    ASSERT_EQ(RX_Save((folder + "/T" + std::to_string(i) + ".bmp").c_str(), RX_FORMAT_BMP, options, *obj1), RX_OK);
  }
  obj1.reset();
  if (target < 0) return;
  cf::Dictionary record;
  settings::SetInt(&record, "ScanUtility", target);
  settings::SetInt(&record, "FileFormat", format);
  settings::SetInt(&record, "FileOption", option);
  ASSERT_TRUE(cf::WritePropertyListFile(record, fs::path(GetTempSavePath()).parent_path() / "CollectedPages.plist"));
}

// Pages an earlier run collected are offered at start-up with their count
// and target: Keep keeps them collected for that target with the form
// locked; Transfer switches to the target and makes its document; Discard
// deletes them.
TEST_F(CollectedPagesTest, PagesOfAnEarlierRunAreOfferedAtStartUp) {
  ASSERT_EQ(StartApp(), -1);
  const std::string temp = GetTempSavePath();
  const std::string documents = defaultSaving;
  // The current target is File: the pages' own target is PDF.
  EditSettings([](cf::Dictionary& root) { settings::SetInt(&root, "ScanUtility", kTargetFile); });
  app.reset();
  LeavePages(temp, 3, kTargetPDF);
  std::ofstream(temp + "/T0.tif") << "an OCR hand-off";  // not a collected page

  // Keep (also when the question is closed otherwise).
  ASSERT_EQ(StartApp(), -1);
  {
    Controller& c = app->c();
    ASSERT_EQ(app->services().questions.size(), 1u);
    EXPECT_EQ(app->services().questions[0].message,
              "An earlier run left 3 collected pages for the target \"PDF\", not yet transferred.");
    EXPECT_EQ(app->services().questions[0].buttons, (QStringList{"Transfer", "Discard", "Keep"}));
    EXPECT_EQ(c.iScanUtility, kTargetPDF);
    EXPECT_EQ(c.main_View->currentWidget(), c.PDF_Utility_View);
    EXPECT_TRUE(c.bIsTransfer);
    EXPECT_EQ(c.iTempFileIndex, 3);
    EXPECT_TRUE(c.Transfer_Button->isEnabled());
    EXPECT_TRUE(c.Discard_Pages->isEnabled());
    EXPECT_FALSE(c.PDF_Utility_ComboBox->isEnabled());
    EXPECT_FALSE(c.PDF_FileOption->isEnabled());
    EXPECT_EQ(Files(temp), (std::vector<std::string>{"T0.bmp", "T0.tif", "T1.bmp", "T2.bmp"}));
  }
  // The next start offers them again; Transfer makes the one PDF of them.
  app.reset();
  ASSERT_EQ(StartAppAnswering({0}), -1);
  {
    Controller& c = app->c();
    EXPECT_EQ(app->services().questions.size(), 1u);
    EXPECT_FALSE(c.bIsTransfer);
    EXPECT_EQ(Files(temp), std::vector<std::string>{"T0.tif"});
    EXPECT_FALSE(fs::exists(fs::path(temp).parent_path() / "CollectedPages.plist"));
    const std::vector<std::string> made = Files(documents);
    ASSERT_EQ(made.size(), 1u);
    std::string info;
    ASSERT_TRUE(RunProgram("pdfinfo", {QString::fromStdString(documents + "/" + made[0])}, &info)) << info;
    EXPECT_TRUE(std::regex_search(info, std::regex("Pages: +3\n"))) << info;
    EXPECT_EQ(c.Scan_Message_TextField->text(),
              QString::fromStdString("Transferred to \"" + documents + "/" + made[0] + "\"."));
  }
  // Discard deletes them.
  app.reset();
  LeavePages(temp, 2, kTargetPDF);
  ASSERT_EQ(StartAppAnswering({1}), -1);
  EXPECT_EQ(Files(temp), std::vector<std::string>{"T0.tif"});
  EXPECT_FALSE(app->c().bIsTransfer);
  EXPECT_FALSE(app->c().Transfer_Button->isEnabled());
  // A start without such pages asks nothing.
  app.reset();
  ASSERT_EQ(StartApp(), -1);
  EXPECT_TRUE(app->services().questions.empty());
}

// The dated folders older versions moved such pages to are offered the same
// way, once: the pages come back to the temporary folder, the folder goes.
TEST_F(CollectedPagesTest, PagesMovedAsideByOlderVersionsAreOfferedOnce) {
  ASSERT_EQ(StartApp(), -1);
  const std::string temp = GetTempSavePath();
  app.reset();
  const std::string dated = (fs::path(temp).parent_path() / "Pages-2026-01-02-030405").string();
  LeavePages(dated, 2);
  ASSERT_EQ(StartApp(), -1);
  ASSERT_EQ(app->services().questions.size(), 1u);
  EXPECT_TRUE(app->services().questions[0].message.startsWith("An earlier run left 2 collected pages for the target "))
      << app->services().questions[0].message.toStdString();
  EXPECT_FALSE(fs::exists(dated));
  EXPECT_EQ(Files(temp), (std::vector<std::string>{"T0.bmp", "T1.bmp"}));
  EXPECT_EQ(app->c().iTempFileIndex, 2);
  EXPECT_TRUE(app->c().bIsTransfer);
}

// Before the window closes or the application quits: no pages, no
// question; else transfer, discard or go back.
TEST_F(CollectedPagesTest, TheQuestionBeforeCollectedPagesAreLeft) {
  ASSERT_EQ(StartApp(), -1);
  Controller& c = app->c();
  c.iScanUtility = kTargetPDF;
  c.iFileOption = 1;
  EXPECT_TRUE(c.ResolveCollectedPages());
  EXPECT_TRUE(app->services().questions.empty());
  auto collect = [&] {
    for (int i = 0; i < 2; ++i) {
      MakePage(1);
      c.OutputPage("bmp");
    }
    ASSERT_EQ(c.iTempFileIndex, 2);
  };
  collect();
  // Go back (also when the question is closed): the pages stay.
  app->services().questionAnswers = {2};
  EXPECT_FALSE(c.ResolveCollectedPages());
  ASSERT_EQ(app->services().questions.size(), 1u);
  EXPECT_EQ(app->services().questions[0].message, "Pages collected and not yet transferred: 2.");
  EXPECT_EQ(app->services().questions[0].buttons, (QStringList{"Transfer", "Discard", "Go Back"}));
  EXPECT_EQ(Files(GetTempSavePath()), (std::vector<std::string>{"T0.bmp", "T1.bmp"}));
  EXPECT_TRUE(c.bIsTransfer);
  // Transfer: the Transfer button's action.
  app->services().questionAnswers = {0};
  const int transfers = calllog::Count("setTransfer:");
  c.ResolveCollectedPages();
  EXPECT_EQ(calllog::Count("setTransfer:"), transfers + 1);
  // Discard: the pages are gone and the collection closed.
  if (c.iTempFileIndex == 0) collect();
  app->services().questionAnswers = {1};
  EXPECT_TRUE(c.ResolveCollectedPages());
  EXPECT_TRUE(Files(GetTempSavePath()).empty());
  EXPECT_EQ(c.iTempFileIndex, 0);
  EXPECT_FALSE(c.bIsTransfer);
  EXPECT_FALSE(c.Transfer_Button->isEnabled());
  obj1.reset();
}

// SIGTERM ends the application and leaves the collected pages for the next
// start, which moves them aside.
TEST_F(CollectedPagesTest, SigtermLeavesThePagesForTheNextStart) {
  ASSERT_EQ(StartApp(), -1);
  Controller& c = app->c();
  c.iScanUtility = kTargetPDF;
  c.iFileOption = 1;
  MakePage(1);
  c.OutputPage("bmp");
  obj1.reset();
  const std::string temp = GetTempSavePath();
  ASSERT_EQ(Files(temp), std::vector<std::string>{"T0.bmp"});
  ::raise(SIGTERM);
  ASSERT_TRUE(app->TickUntil([&] { return c.iExitCode >= 0; }, 10));
  CScanner::ClearStopRequest();
  EXPECT_EQ(c.iExitCode, 0);
  EXPECT_TRUE(app->services().questions.empty());
  app.reset();
  EXPECT_EQ(Files(temp), std::vector<std::string>{"T0.bmp"});
  // The next start offers them for their target; going back keeps them.
  ASSERT_EQ(StartApp(), -1);
  ASSERT_EQ(app->services().questions.size(), 1u);
  EXPECT_EQ(app->services().questions[0].message,
            "An earlier run left a collected page for the target \"PDF\", not yet transferred.");
  EXPECT_EQ(Files(temp), std::vector<std::string>{"T0.bmp"});
  EXPECT_EQ(app->c().iTempFileIndex, 1);
}

}  // namespace
