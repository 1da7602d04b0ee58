// What the user enters, collects or chooses is kept: typed fields saved on
// every way out (the window's frame, Quit, SIGTERM, a target switch), panels
// closed by their frame, the collection lock and its ways out, the settings
// file repaired on load and a failed write told, the forms' application
// lists, the printer found by its name, panels that change nothing when
// opened, and the delete-last-page question. The settings file is read back
// by plistutil.
#include <signal.h>

#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <regex>

#include "ImageApi.h"
#include "Settings.h"
#include "Widgets.h"
#include "app/AppFixture.h"
#include "app/FileSizeLimit.h"
#include "app/MarkerMouse.h"
#include "app/PanelFixture.h"
#include "app/ReadOnlyFolder.h"
#include "app/ScanPages.h"

namespace fs = std::filesystem;
using scanpages::Files;
using scanpages::RunProgram;

namespace {

// A gray page of width x 150 pixels at 100 dpi in obj1, as a scan leaves it.
void Page(uint32_t width) {
  obj1 = RX_Build(0, RX_TYPE_GRAY8, nullptr, width, width, 150, 100, 100, 0, 0, 0, 0);
  for (uint32_t y = 0; y < 150; ++y) std::fill(obj1->row(y), obj1->row(y) + width, uint8_t(200));
  Scanner.m_ScanInfo.dwMode = 1;
  Scanner.m_ScanInfo.dwDpi = 100;
  Scanner.m_ScanInfo.iJpegQuality = -1;
}

// The group at a key path ("File/0/ADF") of the tree; null when missing.
cf::Dictionary* Group(cf::Dictionary& root, const std::string& path) {
  cf::Dictionary* d = &root;
  for (std::size_t from = 0; d && from <= path.size();) {
    const std::size_t slash = std::min(path.find('/', from), path.size());
    d = settings::Child(d, path.substr(from, slash - from));
    from = slash + 1;
  }
  return d;
}

// The page sizes pdfinfo gives, in points, in page order.
std::vector<std::string> PdfPageWidths(const std::string& pdf) {
  std::string info;
  if (!RunProgram("pdfinfo", {"-f", "1", "-l", "20", QString::fromStdString(pdf)}, &info)) return {};
  std::vector<std::string> widths;
  const std::regex size("Page +[0-9]+ size: +([0-9.]+) x");
  for (auto m = std::sregex_iterator(info.begin(), info.end(), size); m != std::sregex_iterator(); ++m)
    widths.push_back((*m)[1]);
  return widths;
}

class KeptInputTest : public ControllerTest {
 protected:
  void TearDown() override {
    obj1.reset();
    ControllerTest::TearDown();
  }
  Controller& c() { return app->c(); }
  RecordingServices& services() { return app->services(); }

  // The application started on the virtual scanner; before start-up the
  // services are set as the test says.
  void Start(const std::function<void(RecordingServices&)>& before = {}) {
    scanner = env->AttachScanner("default");
    app = std::make_unique<AppUnderTest>();
    if (before) before(app->services());
    ASSERT_EQ(app->Start(), -1);
    c().bFirstOpen = false;
  }
  // The target chosen with the current form's target list.
  void Choose(int target) {
    QComboBox* list = c().form(c().iScanUtility).utility;
    list->setCurrentIndex(target);
    emit list->activated(target);
    ASSERT_EQ(c().iScanUtility, target);
  }
  // An item chosen in a list of the form, as the user chooses it.
  static void Pick(QComboBox* list, int item) {
    list->setCurrentIndex(item);
    emit list->activated(item);
  }
  // Text typed into a field that had the focus, replacing what it held.
  static void Type(QLineEdit* field, const QString& text) {
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, text);
  }
  // The pages go to out/ as Scan0001...
  std::string UseFolder(const std::string& name = "out") {
    const std::string folder = env->Path(name);
    fs::create_directories(folder);
    c().sFolder = folder;
    c().sFileName = "Scan";
    c().iPad = 4;
    return folder;
  }
  FlatPlist Stored() { return ReadPlistIndependently(SettingsFile()); }
  static std::string Adf(int target) { return std::string(kTargetWords[target]) + "/0/ADF/"; }
  void ClickQuit() { c().mainWindow->findChild<QAction*>("QuitAction")->trigger(); }
};

// ---- item 1: every save commits the field being edited ----

// Description and digits typed and not yet finished reach the file when the
// window is closed by its frame; digits the field refuses are told and
// shown as refused.
TEST_F(KeptInputTest, TypedFieldsAreSavedWhenTheWindowClosesByItsFrame) {
  Start();
  Choose(kTargetFile);
  Type(c().File_Description_TextField, "My book");
  Type(c().File_Pad, "7");
  c().mainWindow->close();
  EXPECT_TRUE(c().isHidden());
  FlatPlist f = Stored();
  EXPECT_EQ(f[Adf(kTargetFile) + "Description"], (PlistValue{"string", "My book"}));
  EXPECT_EQ(f[Adf(kTargetFile) + "Pad"], (PlistValue{"integer", "7"}));

  for (const char* refused : {"0", "12"}) {
    SCOPED_TRACE(refused);
    c().unhide();
    services().alerts.clear();
    Type(c().File_Pad, refused);
    c().mainWindow->close();
    ASSERT_EQ(services().alerts.size(), 1u);
    EXPECT_EQ(services().alerts[0].message, QString("The page number takes 1 to 9 digits: \"%1\" was not taken, and "
                                                    "the form keeps 7.")
                                                .arg(refused));
    EXPECT_EQ(c().File_Pad->text(), "7");
    EXPECT_EQ(Stored()[Adf(kTargetFile) + "Pad"], (PlistValue{"integer", "7"}));
  }
}

// Quit from the menu and SIGTERM save the typed form and the mode values.
TEST_F(KeptInputTest, QuitAndSigtermSaveTheForm) {
  Start();
  Choose(kTargetScan);
  Type(c().Scan_Description_TextField, "Quit keeps this");
  c().iColorBrightness = 17;  // as the mode panel's slider leaves it
  ClickQuit();
  EXPECT_EQ(c().iExitCode, 0);
  FlatPlist f = Stored();
  EXPECT_EQ(f[Adf(kTargetScan) + "Description"], (PlistValue{"string", "Quit keeps this"}));
  EXPECT_EQ(f[Adf(kTargetScan) + "ModeSetting/Color/ColorBrightness"], (PlistValue{"integer", "17"}));

  app.reset();
  Start();
  ASSERT_EQ(c().iScanUtility, kTargetScan);
  EXPECT_EQ(c().Scan_Description_TextField->text(), "Quit keeps this");
  Type(c().Scan_Description_TextField, "SIGTERM keeps this");
  ::raise(SIGTERM);
  ASSERT_TRUE(app->TickUntil([&] { return c().iExitCode >= 0; }, 10));
  CScanner::ClearStopRequest();
  EXPECT_EQ(c().iExitCode, 0);
  EXPECT_EQ(Stored()[Adf(kTargetScan) + "Description"], (PlistValue{"string", "SIGTERM keeps this"}));
}

// Choosing another target saves the current form's edits before the next
// target's are loaded; coming back shows them.
TEST_F(KeptInputTest, ATargetSwitchSavesTheEditsFirst) {
  Start();
  Choose(kTargetFile);
  Type(c().File_Description_TextField, "File pages");
  Pick(c().File_Rotation, 2);
  Choose(kTargetEMail);
  EXPECT_EQ(Stored()[Adf(kTargetFile) + "Description"], (PlistValue{"string", "File pages"}));
  EXPECT_EQ(Stored()[Adf(kTargetFile) + "Rotation"], (PlistValue{"integer", "2"}));
  Choose(kTargetFile);
  EXPECT_EQ(c().File_Description_TextField->text(), "File pages");
  EXPECT_EQ(c().File_Rotation->currentIndex(), 2);
}

// Closed by their frame, the panels do what their OK or Close does.
TEST_F(KeptInputTest, PanelsClosedByTheirFrameSave) {
  Start();
  Choose(kTargetPDF);
  QTest::mouseClick(c().PDF_FileFormat_Properties, Qt::LeftButton);
  ASSERT_TRUE(c().WindowPDFProperties->isVisible());
  c().PanelProperties_PDF_Slider->setFloatValue(1);
  c().PanelProperties_PDF_Slider->setValue(c().PanelProperties_PDF_Slider->maximum());  // as the user drags it
  EXPECT_EQ(c().iPropertiesPDF, 10);
  c().WindowPDFProperties->close();
  EXPECT_FALSE(c().WindowPDFProperties->isVisible());
  EXPECT_EQ(Stored()[Adf(kTargetPDF) + "PropertiesPDF"], (PlistValue{"integer", "10"}));

  obj1 = panels::ColourPage(200, 250, 100, panels::Gradient);
  c().previewImage->setImage(QImage(10, 10, QImage::Format_RGB32));
  QTest::mouseClick(c().mainWindow->findChild<QPushButton*>("ModeSettingButton"), Qt::LeftButton);
  ASSERT_TRUE(c().WindowModeSetting->isVisible());
  c().PanelModeSet_Color_Brightness_Slider->setValue(c().PanelModeSet_Color_Brightness_Slider->value() + 30);
  const int brightness = c().iColorBrightness;
  c().WindowModeSetting->close();
  EXPECT_FALSE(c().WindowModeSetting->isVisible());
  EXPECT_EQ(Stored()[Adf(kTargetPDF) + "ModeSetting/Color/ColorBrightness"],
            (PlistValue{"integer", std::to_string(brightness)}));

  c().mainWindow->findChild<QAction*>("ScannerUtilityAction")->trigger();
  ASSERT_TRUE(c().windowControllerScannerUtility->isVisible());
  c().matrixStandbyMode->cellWithTag(1)->click();
  c().stepperMinutes->setIntValue(5);
  c().stepperMinutes->stepBy(1);
  c().windowControllerScannerUtility->close();
  EXPECT_FALSE(c().windowControllerScannerUtility->isVisible());
  EXPECT_EQ(Stored()["Standby Mode/minutes"], (PlistValue{"integer", "6"}));
  // Esc is the panel's Cancel: nothing is written.
  c().mainWindow->findChild<QAction*>("ScannerUtilityAction")->trigger();
  c().stepperMinutes->stepBy(1);
  QTest::keyClick(c().windowControllerScannerUtility, Qt::Key_Escape);
  EXPECT_FALSE(c().windowControllerScannerUtility->isVisible());
  EXPECT_EQ(Stored()["Standby Mode/minutes"], (PlistValue{"integer", "6"}));
}

// ---- item 2: the collection lock ----

// During a two-page collection Default and the application panel's Close
// unlock nothing; a page made while collecting joins the collection
// whatever the option says; a vanished folder keeps the pages, the folder
// control alone unlocks, and Transfer there makes one PDF of exactly the
// collected pages in order.
TEST_F(KeptInputTest, TheCollectionStaysLockedUntilItsPagesAreTransferred) {
  Start();
  Choose(kTargetPDF);
  const std::string folder = UseFolder();
  Pick(c().PDF_FileOption, 1);
  for (uint32_t width : {200, 220}) {
    Page(width);
    c().OutputPage("bmp");
  }
  ASSERT_EQ(c().iTempFileIndex, 2);
  QPushButton* defaults = c().PDF_Utility_View->findChild<QPushButton*>("PDF_Default");
  auto locked = [&] {
    for (QWidget* w : std::initializer_list<QWidget*>{c().PDF_Utility_ComboBox, c().PDF_FileOption, c().PDF_FileName,
                                                       c().PDF_Pad, c().PDF_Pad_Controller, defaults})
      if (w->isEnabled()) return false;
    return c().Transfer_Button->isEnabled() && c().Discard_Pages->isEnabled();
  };
  EXPECT_TRUE(locked());
  // Default, even when sent otherwise than by its button, loads nothing.
  c().setDefault(defaults);
  EXPECT_EQ(c().iFileOption, 1);
  EXPECT_EQ(c().sFolder, folder);
  // The application panel's Close refreshes the form and keeps the lock.
  c().WindowApplication->show();
  QTest::mouseClick(c().PanelApplication_Close, Qt::LeftButton);
  EXPECT_TRUE(locked());
  // A page while pages are collected is collected.
  c().iFileOption = 0;
  Page(240);
  c().OutputPage("bmp");
  c().iFileOption = 1;
  EXPECT_EQ(c().iTempFileIndex, 3);
  EXPECT_TRUE(Files(folder).empty());

  // The folder goes: pages can still be collected, Transfer keeps them and
  // says what to do; the folder button alone unlocks.
  fs::remove_all(folder);
  EXPECT_TRUE(c().CheckOutputNames());
  QTest::mouseClick(c().Transfer_Button, Qt::LeftButton);
  ASSERT_EQ(services().alerts.size(), 1u);
  EXPECT_TRUE(services().alerts[0].message.endsWith(
      "The 3 collected pages are kept: choose another folder with the folder button, then Transfer."))
      << services().alerts[0].message.toStdString();
  EXPECT_EQ(Files(GetTempSavePath()), (std::vector<std::string>{"T0.bmp", "T1.bmp", "T2.bmp"}));
  EXPECT_TRUE(locked());
  EXPECT_TRUE(c().PDF_Folder_Button->isEnabled());
  const std::string other = env->Path("other");
  fs::create_directories(other);
  services().folderAnswers = {QString::fromStdString(other)};
  QTest::mouseClick(c().PDF_Folder_Button, Qt::LeftButton);
  EXPECT_EQ(c().sFolder, other);
  EXPECT_FALSE(c().PDF_Folder_Button->isEnabled());
  QTest::mouseClick(c().Transfer_Button, Qt::LeftButton);
  ASSERT_EQ(Files(other), std::vector<std::string>{"Scan0001.pdf"});
  // 200, 220 and 240 pixels at 100 dpi.
  EXPECT_EQ(PdfPageWidths(other + "/Scan0001.pdf"), (std::vector<std::string>{"144", "158.4", "172.8"}));
  EXPECT_TRUE(Files(GetTempSavePath()).empty());
  EXPECT_EQ(c().Scan_Message_TextField->text(), QString::fromStdString("Transferred to \"" + other +
                                                                        "/Scan0001.pdf\"."));
  EXPECT_TRUE(c().PDF_FileOption->isEnabled());
  EXPECT_TRUE(defaults->isEnabled());
  EXPECT_FALSE(c().Discard_Pages->isEnabled());
}

// A transfer that leaves a page out keeps it collected and the form locked;
// "Discard pages..." asks with the count, and going back keeps them.
TEST_F(KeptInputTest, APartialTransferKeepsTheLockAndDiscardEndsIt) {
  Start();
  Choose(kTargetPDF);
  const std::string folder = UseFolder();
  Pick(c().PDF_FileOption, 1);
  for (uint32_t width : {200, 220, 240}) {
    Page(width);
    c().OutputPage("bmp");
  }
  std::ofstream(GetTempSavePath() + "/T1.bmp", std::ios::trunc) << "no page";
  QTest::mouseClick(c().Transfer_Button, Qt::LeftButton);
  ASSERT_EQ(Files(folder), std::vector<std::string>{"Scan0001.pdf"});
  EXPECT_EQ(PdfPageWidths(folder + "/Scan0001.pdf"), (std::vector<std::string>{"144", "172.8"}));
  EXPECT_EQ(c().iTempFileIndex, 1);
  EXPECT_TRUE(c().bIsTransfer);
  EXPECT_FALSE(c().PDF_FileOption->isEnabled());
  EXPECT_FALSE(c().PDF_Utility_ComboBox->isEnabled());
  EXPECT_TRUE(c().Discard_Pages->isEnabled());
  EXPECT_TRUE(c().Scan_Message_TextField->text().endsWith("Pages collected: 1."))
      << c().Scan_Message_TextField->text().toStdString();

  services().questions.clear();
  services().questionAnswers = {1};  // Cancel
  c().Discard_Pages->trigger();
  ASSERT_EQ(services().questions.size(), 1u);
  EXPECT_EQ(services().questions[0].message, "Discard the collected page? It is deleted and not transferred.");
  EXPECT_EQ(services().questions[0].buttons, (QStringList{"Discard", "Cancel"}));
  EXPECT_EQ(c().iTempFileIndex, 1);
  services().questionAnswers = {0};
  c().Discard_Pages->trigger();
  EXPECT_TRUE(Files(GetTempSavePath()).empty());
  EXPECT_FALSE(c().bIsTransfer);
  EXPECT_TRUE(c().PDF_FileOption->isEnabled());
  EXPECT_FALSE(c().Discard_Pages->isEnabled());
  EXPECT_FALSE(c().Transfer_Button->isEnabled());
  EXPECT_EQ(c().Scan_Message_TextField->text(), "The collected page was discarded.");
}

// ---- item 4: the settings file ----

// Values outside their lists and ranges, as the Parts give them, are
// brought into them on load; one alert names every repair; the next save
// writes them; the values whose range the Parts leave open stay.
TEST_F(KeptInputTest, ValuesOutOfRangeAreRepairedOnLoad) {
  Start();
  const FlatPlist factory = ReadPlistIndependently(LUMAFOLIO_BUILD_RESOURCES "/Reg_Setting.plist");
  struct Case {
    std::string path;  // from the root; "0/" paths are user entries
    int stored;
    std::string repaired;  // "factory:<path>" for the factory value of that key
  };
  const Case cases[] = {
      {"ScanUtility", 9, "factory:ScanUtility"},
      {"PreviewMode", 5, "factory:PreviewMode"},
      {"PDF/0/ADF/Rotation", 7, "factory:PDF/default/ADF/Rotation"},
      {"PDF/0/ADF/Pad", 0, "1"},
      {"File/0/ADF/Pad", 12, "9"},
      {"File/0/ADF/FileFormat", 6, "factory:File/default/ADF/FileFormat"},
      {"File/0/ADF/FileOption", 2, "factory:File/default/ADF/FileOption"},
      {"PDF/0/ADF/PDFApplication", 3, "factory:PDF/default/ADF/PDFApplication"},
      {"PDF/0/ADF/PropertiesPDF", 0, "1"},
      {"File/0/ADF/PropertiesJPEG", 11, "10"},
      {"Scan/0/ADF/ScanApplication", 4, "factory:Scan/default/ADF/ScanApplication"},
      {"OCR/0/ADF/Language", 99, "factory:OCR/default/ADF/Language"},
      {"File/0/ADF/ModeSetting/Color/ColorResoution", 0, "factory:File/default/ADF/ModeSetting/Color/ColorResoution"},
      {"File/0/ADF/ModeSetting/Gray/GrayResoution", 5000,
       "factory:File/default/ADF/ModeSetting/Gray/GrayResoution"},
      {"File/0/ADF/ModeSetting/Color/ColorDescreen", 9, "factory:File/default/ADF/ModeSetting/Color/ColorDescreen"},
      {"Standby Mode/StandbyMode", 3, "factory:Standby Mode/StandbyMode"},
      {"Initial Scanning Position Alignment/up", 500, "20"},
      {"Initial Scanning Position Alignment/life", -3, "0"},
      // Left to the implementer: kept as stored.
      {"File/0/ADF/ModeSetting/Color/ColorBrightness", 500, "500"},
      {"File/0/ADF/ModeSetting/Gray/GrayConstrast", -300, "-300"},
  };
  EditSettings([&](cf::Dictionary& root) {
    for (const char* word : kTargetWords)
      if (!settings::Child(settings::Child(&root, word), "0"))
        c().createChildPrefsButtonFormat(settings::Child(&root, word), 0);
    settings::SetReal(Group(root, "File/0/ADF/ModeSetting/Color"), "ColorGamma", 5.0);
    for (const Case& k : cases) {
      const std::size_t slash = k.path.rfind('/');
      cf::Dictionary* d = slash == std::string::npos ? &root : Group(root, k.path.substr(0, slash));
      ASSERT_NE(d, nullptr) << k.path;
      settings::SetInt(d, k.path.substr(slash == std::string::npos ? 0 : slash + 1), k.stored);
    }
  });
  app.reset();
  Start();
  QStringList repairs;
  for (const auto& a : services().alerts)
    if (a.message.startsWith("The settings file held values that could not be used.")) repairs << a.message;
  ASSERT_EQ(repairs.size(), 1) << services().AlertMessages().join("\n").toStdString();
  auto expected = [&](const Case& k) {
    return k.repaired.rfind("factory:", 0) == 0 ? factory.at(k.repaired.substr(8)).text : k.repaired;
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    const bool changes = expected(k) != std::to_string(k.stored);
    EXPECT_EQ(repairs[0].contains(QString::fromStdString(k.path + ": " + std::to_string(k.stored) + " -> " +
                                                         expected(k))),
              changes);
  }
  // The members hold the repaired values.
  EXPECT_EQ(c().iButtonUp, 20);
  EXPECT_EQ(c().iButtonLife, 0);
  // The next save writes them.
  ClickQuit();
  const FlatPlist f = Stored();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    ASSERT_TRUE(f.count(k.path));
    EXPECT_EQ(f.at(k.path).text, expected(k));
  }
  EXPECT_EQ(f.at("File/0/ADF/ModeSetting/Color/ColorGamma"), (PlistValue{"real", "5"}));
  // Repaired and saved: the next start has nothing to tell.
  app.reset();
  Start();
  EXPECT_TRUE(services().alerts.empty()) << services().AlertMessages().join("\n").toStdString();
}

// Values of another kind than the factory's are repaired on load and told
// like those out of range: converted when they say the same (a number in
// text, a truth in words), else the factory value; a group that is not one
// is filled in whole. The next save writes them with their types.
TEST_F(KeptInputTest, ValuesOfTheWrongTypeAreRepairedOnLoad) {
  Start();
  const FlatPlist factory = ReadPlistIndependently(LUMAFOLIO_BUILD_RESOURCES "/Reg_Setting.plist");
  struct Case {
    std::string path;
    cf::Ref stored;
    std::string told;          // what the alert says it was
    PlistValue repaired;       // as plistutil reads it after the next save; type "factory" for the factory's
  };
  using cf::Boolean;
  using cf::Number;
  using cf::String;
  const Case cases[] = {
      // A word where the target code belongs: it read as 0, the PDF target.
      {"ScanUtility", std::make_shared<String>("Scan"), "\"Scan\"", {"factory", "ScanUtility"}},
      {"PreviewMode", std::make_shared<String>(" 1 "), "\" 1 \"", {"integer", "1"}},
      {"PDF/0/ADF/Pad", std::make_shared<String>("four"), "\"four\"", {"factory", "PDF/default/ADF/Pad"}},
      {"PDF/0/ADF/Rotation", std::make_shared<Boolean>(true), "true", {"factory", "PDF/default/ADF/Rotation"}},
      {"File/0/ADF/AutoCrop", std::make_shared<String>("yes"), "\"yes\"", {"true", ""}},
      {"File/0/ADF/AutoDeskew", std::make_shared<Number>(int64_t(7)), "7", {"factory", "File/default/ADF/AutoDeskew"}},
      {"File/0/ADF/Description", std::make_shared<Number>(int64_t(5)), "5", {"string", "5"}},
      {"File/0/ADF/ModeSetting/Color/ColorGamma", std::make_shared<String>("1.5"), "\"1.5\"", {"real", "1.5"}},
      {"File/0/ADF/ModeSetting/Gray/GrayBrightness", std::make_shared<String>("2.5"), "\"2.5\"",
       {"factory", "File/default/ADF/ModeSetting/Gray/GrayBrightness"}},
      {"Copy/0/ADF/FitToPageSize", std::make_shared<String>("half"), "\"half\"",
       {"factory", "Copy/default/ADF/FitToPageSize"}},
      {"Standby Mode/minutes", std::make_shared<cf::Dictionary>(), "a group", {"factory", "Standby Mode/minutes"}},
  };
  EditSettings([&](cf::Dictionary& root) {
    for (const char* word : kTargetWords)
      if (!settings::Child(settings::Child(&root, word), "0"))
        c().createChildPrefsButtonFormat(settings::Child(&root, word), 0);
    for (const Case& k : cases) {
      const std::size_t slash = k.path.rfind('/');
      cf::Dictionary* d = slash == std::string::npos ? &root : Group(root, k.path.substr(0, slash));
      ASSERT_NE(d, nullptr) << k.path;
      d->SetValue(k.path.substr(slash == std::string::npos ? 0 : slash + 1), k.stored);
    }
    // A group that is a word: filled in whole from the factory entry.
    Group(root, "Scan/0/ADF")->SetValue("ModeSetting", std::make_shared<String>("none"));
  });
  app.reset();
  Start();
  auto expected = [&](const Case& k) {
    return k.repaired.type == "factory" ? factory.at(k.repaired.text) : k.repaired;
  };
  ASSERT_EQ(services().alerts.size(), 1u) << services().AlertMessages().join("\n").toStdString();
  const QString told = services().alerts[0].message;
  EXPECT_TRUE(told.startsWith("The settings file held values that could not be used.")) << told.toStdString();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    const PlistValue now = expected(k);
    const std::string shown = now.type == "string" ? "\"" + now.text + "\"" : now.type == "true" ? "true"
                              : now.type == "false"                          ? "false"
                                                                             : now.text;
    EXPECT_TRUE(told.contains(QString::fromStdString(k.path + ": " + k.told + " -> " + shown))) << told.toStdString();
  }
  EXPECT_TRUE(told.contains("Scan/0/ADF/ModeSetting: \"none\" -> filled in from the factory settings"));
  // The members hold the repaired values: the factory target, not PDF.
  EXPECT_EQ(std::to_string(c().iScanUtility), factory.at("ScanUtility").text);
  EXPECT_EQ(c().iPreviewMode, 1);
  // The next save writes them with their types.
  ClickQuit();
  const FlatPlist f = Stored();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    ASSERT_TRUE(f.count(k.path));
    EXPECT_EQ(f.at(k.path), expected(k));
  }
  EXPECT_EQ(f.at("Scan/0/ADF/ModeSetting/Color/ColorResoution"),
            factory.at("Scan/default/ADF/ModeSetting/Color/ColorResoution"));
  app.reset();
  Start();
  EXPECT_TRUE(services().alerts.empty()) << services().AlertMessages().join("\n").toStdString();
}

// A settings folder that cannot be written: one alert, then the program
// goes on with its settings in memory: a target switch stays, what is typed
// is there when its target comes back, a panel's values are kept, and the
// status line says that changes are not kept. Quit asks first (Go Back
// keeps the program); the file stays as it was. Once the folder can be
// written again, the next save writes all of it.
TEST_F(KeptInputTest, ASettingsFolderThatCannotBeWrittenWorksInMemory) {
  Start();
  Choose(kTargetFile);
  const std::string before = ReadWhole(SettingsFile());
  services().alerts.clear();
  {
    const ReadOnlyFolder readOnly(SupportFolder() + "/Utility");
    if (!readOnly.ok()) GTEST_SKIP() << "this thread cannot give up overriding file permissions";
    Choose(kTargetScan);
    EXPECT_EQ(c().iScanUtility, kTargetScan);
    EXPECT_EQ(c().main_View->currentWidget(), c().Scan_Utility_View);
    ASSERT_EQ(services().alerts.size(), 1u) << services().AlertMessages().join("\n").toStdString();
    const std::string told = "The settings were not saved: the file \"" + SettingsFile() + "\" could not be written (";
    EXPECT_TRUE(services().alerts[0].message.startsWith(QString::fromStdString(told)))
        << services().alerts[0].message.toStdString();
    EXPECT_TRUE(c().Scan_Message_TextField->text().startsWith("Changes to the settings are not kept"))
        << c().Scan_Message_TextField->text().toStdString();

    Type(c().Scan_Description_TextField, "typed, not saved");
    c().iColorResoution = 600;
    c().save_Button_Format_ModeSetting();
    Choose(kTargetEMail);
    Choose(kTargetScan);
    EXPECT_EQ(c().Scan_Description_TextField->text(), "typed, not saved");
    EXPECT_EQ(c().iColorResoution, 600);
    // Told once.
    EXPECT_EQ(services().alerts.size(), 1u);

    services().questionAnswers = {1};  // Go Back
    ClickQuit();
    ASSERT_EQ(services().questions.size(), 1u);
    EXPECT_TRUE(services().questions[0].message.contains("The changes made in this run are lost when the program "
                                                         "ends."))
        << services().questions[0].message.toStdString();
    EXPECT_EQ(services().questions[0].buttons, (QStringList{"Quit", "Go Back"}));
    EXPECT_EQ(services().questions[0].message.count(QString::fromStdString(SettingsFile())), 1)
        << services().questions[0].message.toStdString();
    EXPECT_LT(c().iExitCode, 0);
    EXPECT_EQ(ReadWhole(SettingsFile()), before);
  }
  // Writable again: the next save writes what the run kept.
  c().saveUserState();
  FlatPlist f = Stored();
  EXPECT_EQ(f.at("ScanUtility"), (PlistValue{"integer", std::to_string(kTargetScan)}));
  EXPECT_EQ(f.at(Adf(kTargetScan) + "Description"), (PlistValue{"string", "typed, not saved"}));
  EXPECT_EQ(f.at(Adf(kTargetScan) + "ModeSetting/Color/ColorResoution"), (PlistValue{"integer", "600"}));
  // Saved: Quit asks nothing.
  services().questions.clear();
  ClickQuit();
  EXPECT_TRUE(services().questions.empty());
  EXPECT_EQ(c().iExitCode, 0);
}

// Quit in a folder that cannot be written, answered with Quit: the program
// ends, the file as it was.
TEST_F(KeptInputTest, QuitWithUnsavedSettingsEndsWhenTheUserSaysSo) {
  Start();
  Choose(kTargetFile);
  const std::string before = ReadWhole(SettingsFile());
  const ReadOnlyFolder readOnly(SupportFolder() + "/Utility");
  if (!readOnly.ok()) GTEST_SKIP() << "this thread cannot give up overriding file permissions";
  Type(c().File_Description_TextField, "lost at the end");
  services().questionAnswers = {0};
  ClickQuit();
  ASSERT_EQ(services().questions.size(), 1u);
  EXPECT_EQ(c().iExitCode, 0);
  EXPECT_EQ(ReadWhole(SettingsFile()), before);
}

// A file without "Utility", and a user entry without "ModeSetting", are
// filled from the factory settings: the target loads real values, and the
// next save keeps them.
TEST_F(KeptInputTest, MissingStructuresAreFilledFromTheFactorySettings) {
  Start();
  Choose(kTargetFile);
  ClickQuit();
  EditSettings([&](cf::Dictionary& root) {
    root.RemoveValue("Utility");
    Group(root, "File/0/ADF")->RemoveValue("ModeSetting");
  });
  const FlatPlist factory = ReadPlistIndependently(LUMAFOLIO_BUILD_RESOURCES "/Reg_Setting.plist");
  app.reset();
  Start();
  ASSERT_EQ(c().iScanUtility, kTargetFile);
  ASSERT_EQ(services().alerts.size(), 1u);
  EXPECT_TRUE(services().alerts[0].message.contains("Utility: missing -> filled in from the factory settings"));
  EXPECT_TRUE(services().alerts[0].message.contains("File/0/ADF/ModeSetting: missing -> filled in"));
  EXPECT_EQ(std::to_string(c().iColorResoution), factory.at("File/default/ADF/ModeSetting/Color/ColorResoution").text);
  EXPECT_GE(c().iPad, 1);
  Type(c().File_Description_TextField, "kept");
  c().iGrayResoution = 600;
  ClickQuit();
  const FlatPlist f = Stored();
  EXPECT_EQ(f.at("Utility/3"), factory.at("Utility/3"));
  EXPECT_EQ(f.at(Adf(kTargetFile) + "Description"), (PlistValue{"string", "kept"}));
  EXPECT_EQ(f.at(Adf(kTargetFile) + "ModeSetting/Gray/GrayResoution"), (PlistValue{"integer", "600"}));
}

// A file of an earlier version, without "PrinterName", loads without an
// alert; the key is there after the next save.
TEST_F(KeptInputTest, AFileWithoutTheNewKeyLoadsWithoutAWord) {
  Start();
  Choose(kTargetCopy);
  ClickQuit();
  EditSettings([&](cf::Dictionary& root) {
    for (const char* entry : {"default", "0"})
      Group(root, std::string("Copy/") + entry + "/ADF")->RemoveValue("PrinterName");
  });
  ASSERT_FALSE(Stored().count(Adf(kTargetCopy) + "PrinterName"));
  app.reset();
  Start();
  EXPECT_TRUE(services().alerts.empty()) << services().AlertMessages().join("\n").toStdString();
  ClickQuit();
  EXPECT_EQ(Stored()[Adf(kTargetCopy) + "PrinterName"], (PlistValue{"string", "Virtual_PDF_Printer"}));
}

// A write that fails is told once, with the reason, until a write succeeds.
TEST_F(KeptInputTest, AFailedWriteIsToldOnce) {
  Start();
  Choose(kTargetFile);
  services().alerts.clear();
  {
    const FileSizeLimit full(1024);
    ASSERT_TRUE(full.ok());
    c().saveUserState();
    c().save_Button_Format();
    c().save_Button_Format_ModeSetting();
  }
  ASSERT_EQ(services().alerts.size(), 1u);
  const std::string told = "The settings were not saved: the file \"" + SettingsFile() + "\" could not be written (";
  EXPECT_TRUE(services().alerts[0].message.startsWith(QString::fromStdString(told)))
      << services().alerts[0].message.toStdString();
  // A write that succeeds; the next failure is told again.
  c().saveUserState();
  {
    const FileSizeLimit full(1024);
    c().saveUserState();
  }
  EXPECT_EQ(services().alerts.size(), 2u);
}

// ---- item 5: the forms' application lists ----

// The Scan form's list chooses the application that opens the page, and the
// panel and the form show the same choice.
TEST_F(KeptInputTest, TheScanFormsListChoosesTheApplication) {
  StandIn("viewer");
  Start();
  Choose(kTargetScan);
  EditSettings([&](cf::Dictionary& root) {
    cf::Dictionary* applications = settings::Child(c().getChildPrefsScannerType(0, &root), "Applications");
    auto entry = std::make_shared<cf::Dictionary>();
    settings::SetText(entry.get(), "Application", env->Path("bin/viewer"));
    settings::SetText(entry.get(), "ApplicationName", "viewer");
    applications->SetValue("1", entry);
  });
  c().read_Button_Format();
  ASSERT_EQ(c().Scan_Application->count(), 2);
  Pick(c().Scan_Application, 1);
  EXPECT_EQ(c().iScanApplication, 1);
  const std::string folder = UseFolder();
  Pick(c().Scan_FileFormat, 2);
  Page(200);
  c().OutputPage("jpg");
  ASSERT_FALSE(services().launches.empty());
  EXPECT_EQ(services().launches.back().program, QString::fromStdString(env->Path("bin/viewer")));
  EXPECT_EQ(services().launches.back().arguments, QStringList{QString::fromStdString(folder + "/Scan0001.jpg")});
  // The panel shows the form's choice; its own choice shows on the form.
  QTest::mouseClick(c().Scan_Utility_View->findChild<QPushButton*>("Scan_Application_List"), Qt::LeftButton);
  EXPECT_EQ(c().PanelApplication_ComboBox->currentIndex(), 1);
  Pick(c().PanelApplication_ComboBox, 0);
  EXPECT_EQ(c().Scan_Application->currentIndex(), 0);
  // An entry added in the panel is on the form's list and chosen there.
  StandIn("editor");
  services().fileAnswers = {QString::fromStdString(env->Path("bin/editor"))};
  QTest::mouseClick(c().PanelApplication_Add, Qt::LeftButton);
  ASSERT_EQ(c().Scan_Application->count(), 3);
  EXPECT_EQ(c().Scan_Application->currentIndex(), 2);
  EXPECT_EQ(c().PanelApplication_ComboBox->currentIndex(), 2);
}

// "PDF viewer" opens the written PDF with the desktop's viewer after a
// one-file page and after Transfer; the PDF form offers no language. The
// OCR format list names what is written and keeps the codes.
TEST_F(KeptInputTest, ThePdfViewerOpensThePdfAndTheOcrFormatsSayWhatIsWritten) {
  Start();
  Choose(kTargetPDF);
  const std::string folder = UseFolder();
  Pick(c().PDF_Application, 1);
  EXPECT_FALSE(c().PDF_Application_Language->isVisibleTo(c().mainWindow));
  Pick(c().PDF_FileOption, 0);
  Page(200);
  c().OutputPage("bmp");
  ASSERT_FALSE(services().launches.empty());
  EXPECT_EQ(services().launches.back().program, "xdg-open");
  EXPECT_EQ(services().launches.back().arguments, QStringList{QString::fromStdString(folder + "/Scan0001.pdf")});
  Pick(c().PDF_FileOption, 1);
  for (int i = 0; i < 2; ++i) {
    Page(200);
    c().OutputPage("bmp");
  }
  QTest::mouseClick(c().Transfer_Button, Qt::LeftButton);
  EXPECT_EQ(services().launches.back().program, "xdg-open");
  EXPECT_EQ(services().launches.back().arguments, QStringList{QString::fromStdString(folder + "/Scan0002.pdf")});

  Choose(kTargetOCR);
  QStringList formats;
  for (int i = 0; i < c().OCR_FileFormat->count(); ++i) formats << c().OCR_FileFormat->itemText(i);
  EXPECT_EQ(formats, (QStringList{"Text", "Table (TSV)", "Web page (hOCR)"}));
  Pick(c().OCR_FileFormat, 1);
  ClickQuit();
  EXPECT_EQ(Stored()[Adf(kTargetOCR) + "FileFormat"], (PlistValue{"integer", "1"}));
}

// ---- item 6: the printer by its name ----

// The printer chosen is stored by its name and found again when the default
// printer (first in the list) changed; a printer that has gone is told; the
// list is read again when the Copy form is shown.
TEST_F(KeptInputTest, ThePrinterIsFoundByItsName) {
  Start([](RecordingServices& s) { s.printers = {"Office", "Lab"}; });
  Choose(kTargetCopy);
  ASSERT_EQ(c().Copy_PrinterList->count(), 2);
  Pick(c().Copy_PrinterList, 1);
  ClickQuit();
  EXPECT_EQ(Stored()[Adf(kTargetCopy) + "PrinterName"], (PlistValue{"string", "Lab"}));
  EXPECT_EQ(Stored()[Adf(kTargetCopy) + "PrinterList"], (PlistValue{"integer", "1"}));

  app.reset();
  Start([](RecordingServices& s) { s.printers = {"Lab", "Office"}; });
  EXPECT_EQ(c().Copy_PrinterList->currentText(), "Lab");
  UseFolder();
  Page(200);
  c().OutputPage("bmp");
  ASSERT_EQ(services().prints.size(), 1u);
  EXPECT_EQ(services().prints[0].printer, "Lab");

  // Gone: the alert, no print on another printer.
  services().printers = {"Office"};
  Choose(kTargetFile);
  Choose(kTargetCopy);
  EXPECT_EQ(c().Copy_PrinterList->count(), 1);  // read again
  Page(200);
  c().OutputPage("bmp");
  EXPECT_EQ(services().prints.size(), 1u);
  ASSERT_FALSE(services().alerts.empty());
  EXPECT_TRUE(services().alerts.back().message.startsWith("The chosen printer \"Lab\" is not the one printer there is."))
      << services().alerts.back().message.toStdString();
}

// ---- item 7: opening a panel changes no stored value ----

TEST_F(KeptInputTest, PanelsOpenedAndClosedWithoutAChangeChangeNothing) {
  Start();
  Choose(kTargetFile);
  EditSettings([&](cf::Dictionary& root) {
    settings::SetReal(settings::Child(settings::Child(c().getChildPrefsScannerType(0, &root), "ModeSetting"), "Color"),
                      "ColorGamma", 5.0);
    settings::SetReal(Group(root, "PDF/default/ADF/ModeSetting/Color"), "ColorGamma", 1.7);
    settings::SetInt(settings::Child(&root, "Standby Mode"), "minutes", 0);
  });
  app.reset();
  Start();
  ASSERT_EQ(c().iScanUtility, kTargetFile);
  EXPECT_FLOAT_EQ(c().fColorGamma, 5.0f);
  obj1 = panels::ColourPage(200, 250, 100, panels::Gradient);
  c().previewImage->setImage(QImage(10, 10, QImage::Format_RGB32));
  QTest::mouseClick(c().mainWindow->findChild<QPushButton*>("ModeSettingButton"), Qt::LeftButton);
  EXPECT_FLOAT_EQ(c().fColorGamma, 5.0f);
  EXPECT_EQ(c().PanelModeSet_Color_Gamma_Text->text(), "5.00");
  // The open panel follows a target switch.
  Choose(kTargetPDF);
  EXPECT_FLOAT_EQ(c().fColorGamma, 1.7f);
  EXPECT_EQ(c().PanelModeSet_Color_Gamma_Text->text(), "1.70");
  QTest::mouseClick(c().WindowModeSetting->findChild<QPushButton*>("PanelModeSetting_Close"), Qt::LeftButton);
  FlatPlist f = Stored();
  EXPECT_EQ(f.at(Adf(kTargetFile) + "ModeSetting/Color/ColorGamma"), (PlistValue{"real", "5"}));
  EXPECT_NEAR(std::stod(f.at(Adf(kTargetPDF) + "ModeSetting/Color/ColorGamma").text), 1.7, 1e-6);

  c().mainWindow->findChild<QAction*>("ScannerUtilityAction")->trigger();
  EXPECT_EQ(c().iMinutes, 0);
  QTest::mouseClick(c().windowControllerScannerUtility->findChild<QPushButton*>("ScannerUtility_Cancel"),
                    Qt::LeftButton);
  EXPECT_EQ(c().iMinutes, 0);
  EXPECT_EQ(Stored().at("Standby Mode/minutes"), (PlistValue{"integer", "0"}));
}

// ---- item 8: deleting the last page ----

// The window's button names the file and asks once; the scanner's delete
// button acts at once; the status line names the file deleted.
TEST_F(KeptInputTest, DeleteLastPageAsksAndTheScannersButtonActsAtOnce) {
  Start();
  Choose(kTargetFile);
  const std::string folder = UseFolder();
  Pick(c().File_FileFormat, 2);
  Page(200);
  c().OutputPage("jpg");
  const std::string page = folder + "/Scan0001.jpg";
  ASSERT_TRUE(fs::exists(page));
  services().questionAnswers = {1};
  QTest::mouseClick(c().Preview_Close, Qt::LeftButton);
  ASSERT_EQ(services().questions.size(), 1u);
  EXPECT_EQ(services().questions[0].message, QString::fromStdString("Delete the last page \"" + page + "\"?"));
  EXPECT_EQ(services().questions[0].buttons, (QStringList{"Delete", "Cancel"}));
  EXPECT_TRUE(fs::exists(page));
  services().questionAnswers = {0};
  QTest::mouseClick(c().Preview_Close, Qt::LeftButton);
  EXPECT_EQ(services().questions.size(), 2u);
  EXPECT_FALSE(fs::exists(page));
  EXPECT_EQ(c().Scan_Message_TextField->text(), QString::fromStdString("Deleted \"" + page + "\"."));

  Page(200);
  c().OutputPage("jpg");
  ASSERT_TRUE(fs::exists(page));
  const int before = calllog::Count("setClosePreview:");
  scanner->PressButton(0);  // the scanner's delete button: code 1
  scanner->ReleaseButton(0);
  ASSERT_TRUE(app->TickUntil([&] { return calllog::Count("setClosePreview:") > before; }));
  EXPECT_EQ(services().questions.size(), 2u);
  EXPECT_FALSE(fs::exists(page));
  EXPECT_EQ(c().Scan_Message_TextField->text(), QString::fromStdString("Deleted \"" + page + "\"."));
}

// ---- item 9: the preview after a scan ----

// After a scan the preview shows the page as processed without a marker,
// and no selection can be drawn on it, until the next preview of the glass;
// re-rendering the page (as closing Mode Settings does) keeps it so.
TEST_F(KeptInputTest, AfterAScanThePreviewShowsNoMarkerUntilTheNextPreview) {
  Start();
  Choose(kTargetFile);
  UseFolder();
  Pick(c().File_FileFormat, 2);
  c().setPreview(nullptr);
  ImageView& view = *c().previewImage;
  ASSERT_TRUE(view.markerShown());
  marker::Drag(view, {40, 40}, {{120, 160}});
  const RectF drawn = view.selectedRect();
  EXPECT_NE(drawn, view.bounds());

  Page(200);
  c().OutputPage("jpg");
  EXPECT_FALSE(view.markerShown());
  const RectF kept = view.selectedRect();
  marker::Drag(view, {10, 10}, {{200, 300}});
  EXPECT_EQ(view.selectedRect(), kept);
  c().setPreviewMode(c().Preview_Mode);
  EXPECT_FALSE(view.markerShown());

  c().setPreview(nullptr);
  EXPECT_TRUE(view.markerShown());
  marker::Drag(view, {40, 40}, {{120, 160}});
  EXPECT_NE(view.selectedRect(), kept);
}

}  // namespace
