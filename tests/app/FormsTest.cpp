// The target forms: the current target's settings loaded from the settings
// file into the members and shown in its form, the form switch, and the
// rules that enable the forms' controls, the scan and Transfer buttons and
// the application panel's buttons.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <filesystem>
#include <fstream>

#include "Settings.h"
#include "Widgets.h"
#include "app/PanelFixture.h"

namespace fs = std::filesystem;

namespace {

class FormsTest : public TargetSettingsTest {
 protected:
  void Choose(int target) {
    EditSettings([&](cf::Dictionary& root) { settings::SetInt(&root, "ScanUtility", target); });
    c().set_Button_Format(false);
    c().read_Button_Format();
  }
  static void Applications(cf::Dictionary* adf, const std::vector<std::string>& names) {
    auto apps = std::make_shared<cf::Dictionary>();
    for (size_t i = 0; i < names.size(); ++i) {
      auto entry = std::make_shared<cf::Dictionary>();
      settings::SetText(entry.get(), "Application", "/usr/bin/" + names[i]);
      settings::SetText(entry.get(), "ApplicationName", names[i]);
      apps->SetValue(std::to_string(i), entry);
    }
    adf->SetValue("Applications", apps);
  }
};

// The File target's user entry, loaded and shown in its form.
TEST_F(FormsTest, TheTargetsSettingsLoadAndShow) {
  EditSettings([&](cf::Dictionary& root) {
    settings::SetInt(&root, "ScanUtility", kTargetFile);
    settings::SetInt(&root, "PreviewMode", 1);
    settings::SetReal(&root, "DefineGamma", 0.75);
    cf::Dictionary* adf = UserADF(root, "File");
    settings::SetText(adf, "Description", "My pages");
    settings::SetInt(adf, "Rotation", 2);
    settings::SetText(adf, "Folder", "/srv/pages");
    settings::SetText(adf, "FileName", "Page");
    settings::SetInt(adf, "Pad", 3);
    settings::SetBool(adf, "AutoCrop", true);
    settings::SetBool(adf, "AutoDeskew", false);
    settings::SetInt(adf, "FileFormat", 3);
    settings::SetInt(adf, "FileOption", 1);
    settings::SetInt(adf, "PropertiesJPEG", 6);
    settings::SetInt(adf, "PropertiesTIFF", 4);
  });
  c().iRotation_Even_Odd = 5;
  c().set_Button_Format(false);
  EXPECT_EQ(c().iScanUtility, kTargetFile);
  EXPECT_EQ(c().iPreviewMode, 1);
  EXPECT_FLOAT_EQ(c().fDefineGamma, 0.75f);
  EXPECT_EQ(c().sDescription, "My pages");
  EXPECT_EQ(c().iRotation, 2);
  EXPECT_EQ(c().sFolder, "/srv/pages");
  EXPECT_EQ(c().sFileName, "Page");
  EXPECT_EQ(c().iPad, 3);
  EXPECT_TRUE(c().bAutoCrop);
  EXPECT_FALSE(c().bAutoDeskew);
  EXPECT_EQ(c().iFileFormat, 3);
  EXPECT_EQ(c().iFileOption, 1);
  EXPECT_EQ(c().iPropertiesJPEG, 6);
  EXPECT_EQ(c().iPropertiesTIFF, 4);
  EXPECT_EQ(c().iRotation_Even_Odd, 0);
  // Nothing on screen yet.
  EXPECT_NE(c().File_Description_TextField->text(), "My pages");

  c().read_Button_Format();
  EXPECT_EQ(c().main_View->currentWidget(), c().File_Utility_View);
  EXPECT_EQ(c().Preview_Mode->selectedTag(), 1);
  EXPECT_EQ(c().File_Utility_ComboBox->currentIndex(), kTargetFile);
  EXPECT_EQ(c().File_Description_TextField->text(), "My pages");
  EXPECT_EQ(c().File_Rotation->currentIndex(), 2);
  EXPECT_EQ(c().File_Folder->text(), "/srv/pages");
  EXPECT_EQ(c().File_FileName->text(), "Page");
  EXPECT_EQ(c().File_Pad->text(), "3");
  EXPECT_EQ(c().File_Pad_Controller->value(), 3);
  EXPECT_TRUE(c().File_AutoCrop->isChecked());
  EXPECT_FALSE(c().File_AutoDeskew->isChecked());
  EXPECT_EQ(c().File_FileFormat->currentIndex(), 3);
  EXPECT_EQ(c().File_FileOption->currentIndex(), 1);
  // Showing sent no action.
  EXPECT_EQ(calllog::Count("setDescription:"), 0);
  EXPECT_EQ(calllog::Count("controlTextDidChange:"), 0);
  EXPECT_EQ(calllog::Count("setScanUtility:"), 0);
}

// Each target shows its own form with its own controls: the application
// lists of Scan and OCR rebuilt from their entries, the Copy form's scale as
// text, its printer list selected only when it holds printers.
TEST_F(FormsTest, EachTargetShowsItsForm) {
  EditSettings([&](cf::Dictionary& root) {
    Applications(UserADF(root, "Scan"), {"viewer", "editor"});
    settings::SetInt(UserADF(root, "Scan"), "ScanApplication", 1);
    Applications(UserADF(root, "OCR"), {"opener", "reader"});
    settings::SetInt(UserADF(root, "OCR"), "FileFormat", 4);  // HTML, as 2
    settings::SetInt(UserADF(root, "PDF"), "PDFApplication", 1);
    settings::SetReal(UserADF(root, "Copy"), "FitToPageSize", 1.125);
    settings::SetInt(UserADF(root, "Copy"), "NumberOfCopies", 3);
    settings::SetInt(UserADF(root, "Copy"), "PrinterList", 1);
  });
  for (int t = 0; t < kTargets; ++t) {
    SCOPED_TRACE(kTargetWords[t]);
    QSignalSpy changes(c().main_View, &QStackedWidget::currentChanged);
    Choose(t);
    EXPECT_EQ(c().main_View->currentWidget(), c().form(t).view);
    EXPECT_EQ(c().form(t).utility->currentIndex(), t);
    // The same target again changes no view.
    const int switches = int(changes.count());
    Choose(t);
    EXPECT_EQ(changes.count(), switches);
  }
  Choose(kTargetScan);
  ASSERT_EQ(c().Scan_Application->count(), 2);
  EXPECT_EQ(c().Scan_Application->itemText(1), "editor");
  EXPECT_EQ(c().Scan_Application->currentIndex(), 1);
  Choose(kTargetOCR);
  ASSERT_EQ(c().OCR_Application->count(), 2);
  // Entry 0 is the desktop's default application, whatever its stored name.
  EXPECT_EQ(c().OCR_Application->itemText(0), "Default application");
  EXPECT_EQ(c().OCR_Application->itemText(1), "reader");
  EXPECT_EQ(c().OCR_FileFormat->currentIndex(), 2);
  Choose(kTargetPDF);
  EXPECT_EQ(c().PDF_Application->currentIndex(), 1);
  Choose(kTargetCopy);
  EXPECT_EQ(c().Copy_FitToPage_Text->text(), "1.13");
  EXPECT_EQ(c().Copy_NumberOfCopies->text(), "3");
  EXPECT_EQ(c().Copy_PrinterList->currentIndex(), -1);  // one printer: entry 1 is none
  // The printers are read again whenever the form is shown.
  app->services().printers = {"one", "two"};
  c().read_Button_Format();
  EXPECT_EQ(c().Copy_PrinterList->currentIndex(), 1);
  c().fFitToPageSize = 0.5f;
  c().read_Button_Format();
  EXPECT_EQ(c().Copy_FitToPage_Text->text(), "0.50");
}

// The Copy target keeps the file format and option of the target before
// it; a folder stored empty is the default output folder.
TEST_F(FormsTest, CopyKeepsTheFormatAndAnEmptyFolderIsTheDefault) {
  EditSettings([&](cf::Dictionary& root) {
    settings::SetInt(UserADF(root, "File"), "FileFormat", 5);
    settings::SetInt(UserADF(root, "File"), "FileOption", 1);
    settings::SetText(UserADF(root, "Copy"), "Folder", "");
  });
  Choose(kTargetFile);
  Choose(kTargetCopy);
  EXPECT_EQ(c().iFileFormat, 5);
  EXPECT_EQ(c().iFileOption, 1);
  EXPECT_EQ(c().sFolder, defaultSaving);
  EXPECT_EQ(c().Copy_Folder->text().toStdString(), defaultSaving);
}

// The Application target's form shows the shipped description of its own,
// which names it as the target list does; a description a user stored
// stays as it is.
TEST_F(FormsTest, TheApplicationTargetsDescriptionNamesIt) {
  Choose(kTargetScan);
  EXPECT_EQ(c().Scan_Description_TextField->text(), "Scan to " + c().Scan_Utility_ComboBox->itemText(kTargetScan));
  EditSettings([&](cf::Dictionary& root) { settings::SetText(UserADF(root, "Scan"), "Description", "Scan to Scan"); });
  Choose(kTargetScan);
  EXPECT_EQ(c().Scan_Description_TextField->text(), "Scan to Scan");
  EXPECT_EQ(ReadPlistIndependently(SettingsFile()).at("Scan/0/ADF/Description"), (PlistValue{"string", "Scan to Scan"}));
}

// A target without a user entry gets one from its factory entry, written at
// once; the factory settings (the Default button) load without writing.
TEST_F(FormsTest, TheUserEntryIsMadeOnceAndTheFactoryEntryOnlyRead) {
  EXPECT_EQ(ReadPlistIndependently(SettingsFile()).count("Scan/0/ADF/Pad"), 0u);
  Choose(kTargetScan);
  const FlatPlist made = ReadPlistIndependently(SettingsFile());
  EXPECT_EQ(made.at("Scan/0/ADF/Pad"), made.at("Scan/default/ADF/Pad"));
  EditSettings([&](cf::Dictionary& root) { settings::SetText(UserADF(root, "Scan"), "FileName", "Mine"); });
  c().set_Button_Format(false);
  EXPECT_EQ(c().sFileName, "Mine");
  std::ifstream in(SettingsFile(), std::ios::binary);
  const std::string before((std::istreambuf_iterator<char>(in)), {});
  c().set_Button_Format(true);
  EXPECT_EQ(c().sFileName, made.at("Scan/default/ADF/FileName").text);
  std::ifstream again(SettingsFile(), std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), before);
}

// A target code past 5 is repaired on load to the factory target, whose
// form then shows with its values; an alert says so.
TEST_F(FormsTest, ATargetCodePastFive) {
  Choose(kTargetFile);
  EditSettings([&](cf::Dictionary& root) { settings::SetInt(&root, "ScanUtility", 7); });
  const cf::Ref factory = cf::CreatePropertyListFromFile(LUMAFOLIO_BUILD_RESOURCES "/Reg_Setting.plist");
  const int factoryTarget = settings::Int(cf::As<cf::Dictionary>(factory.get()), "ScanUtility");
  app->services().alerts.clear();
  c().set_Button_Format(false);
  c().read_Button_Format();
  EXPECT_EQ(c().iScanUtility, factoryTarget);
  EXPECT_GE(c().iPad, 1);
  EXPECT_EQ(c().main_View->currentWidget(), c().form(factoryTarget).view);
  ASSERT_EQ(app->services().alerts.size(), 1u);
  EXPECT_TRUE(app->services().alerts[0].message.contains("ScanUtility: 7 -> " + QString::number(factoryTarget)))
      << app->services().alerts[0].message.toStdString();
}

// The enabling rules, each from the members on every call.
TEST_F(FormsTest, TheEnablingRules) {
  struct Format {
    int code;
    bool option, properties;
  };
  c().iScanUtility = kTargetFile;
  for (const Format& f : {Format{0, true, true}, Format{1, false, false}, Format{2, false, true},
                          Format{3, false, false}, Format{4, false, false}, Format{5, true, false}}) {
    SCOPED_TRACE(f.code);
    c().iFileFormat = f.code;
    c().set_Button_Enabled();
    for (int t : {kTargetEMail, kTargetFile, kTargetScan}) {
      EXPECT_EQ(c().form(t).fileOption->isEnabled(), f.option);
      EXPECT_EQ(c().form(t).fileFormatProperties->isEnabled(), f.properties);
    }
  }
  // The PDF form's controls on for the PDF target, the OCR form's by its
  // rules for OCR; otherwise left as they are.
  for (QWidget* w : std::initializer_list<QWidget*>{c().PDF_FileFormat_Properties, c().PDF_FileOption,
                                                     c().OCR_FileFormat_Properties, c().OCR_FileOption})
    w->setEnabled(false);
  c().set_Button_Enabled();
  EXPECT_FALSE(c().PDF_FileOption->isEnabled());
  EXPECT_FALSE(c().OCR_FileOption->isEnabled());
  c().iScanUtility = kTargetPDF;
  c().set_Button_Enabled();
  EXPECT_TRUE(c().PDF_FileFormat_Properties->isEnabled());
  EXPECT_TRUE(c().PDF_FileOption->isEnabled());
  c().OCR_FileFormat_Properties->setEnabled(true);
  c().set_Button_Enabled();
  EXPECT_TRUE(c().OCR_FileFormat_Properties->isEnabled());
  c().iScanUtility = kTargetOCR;
  c().set_Button_Enabled();
  EXPECT_FALSE(c().OCR_FileFormat_Properties->isEnabled());
  EXPECT_TRUE(c().OCR_FileOption->isEnabled());

  struct Flag {
    const char* what;
    std::function<void(bool)> set;
    std::function<bool()> enabled;
    bool whenSet;
  };
  const Flag flags[] = {
      {"the scale slider", [&](bool on) { c().bFitToPage = on; },
       [&] { return c().Copy_FitToPage_Slider->isEnabled(); }, false},
      {"the Transfer button", [&](bool on) { c().bIsTransfer = on; }, [&] { return c().Transfer_Button->isEnabled(); },
       true},
  };
  for (const Flag& f : flags) {
    SCOPED_TRACE(f.what);
    for (bool on : {true, false}) {
      f.set(on);
      c().set_Button_Enabled();
      EXPECT_EQ(f.enabled(), on == f.whenSet);
    }
  }

  // The scan buttons: off for the OCR target while its program is missing.
  struct Scan {
    int target;
    std::string program;
    bool enabled;
  };
  for (const Scan& s : {Scan{kTargetOCR, "no-such-ocr-program", false}, Scan{kTargetFile, "no-such-ocr-program", true},
                        Scan{kTargetOCR, env->Path("bin/tesseract"), true}}) {
    SCOPED_TRACE(s.program);
    EditSettings([&](cf::Dictionary& root) { settings::SetText(&root, "OCRProgram", s.program); });
    c().iScanUtility = s.target;
    c().set_Button_Enabled();
    for (QPushButton* b : {c().ColorScanButton, c().GrayScanButton, c().TextScanButton})
      EXPECT_EQ(b->isEnabled(), s.enabled);
  }
}

// The application panel: Edit and Remove off for the fixed first entry,
// Add off once the list holds 5 entries.
TEST_F(FormsTest, TheApplicationPanelsButtons) {
  struct Case {
    size_t entries;
    int chosen;
    bool add, editRemove;
  };
  for (const Case& k : {Case{5, 0, false, false}, Case{4, 0, true, false}, Case{5, 3, false, true},
                        Case{2, 1, true, true}}) {
    SCOPED_TRACE(testing::Message() << k.entries << " entries, " << k.chosen << " chosen");
    EditSettings([&](cf::Dictionary& root) {
      std::vector<std::string> names;
      for (size_t i = 0; i < k.entries; ++i) names.push_back("app" + std::to_string(i));
      Applications(UserADF(root, "Scan"), names);
      settings::SetInt(&root, "ScanUtility", kTargetScan);
    });
    c().set_Button_Format(false);
    c().iScanApplication = k.chosen;
    c().set_ScanApplication_Enabled();
    EXPECT_EQ(c().PanelApplication_Add->isEnabled(), k.add);
    EXPECT_EQ(c().PanelApplication_Edit->isEnabled(), k.editRemove);
    EXPECT_EQ(c().PanelApplication_Remove->isEnabled(), k.editRemove);
  }
}

// The application lists are wide enough to show the name chosen, beside
// their buttons.
TEST_F(FormsTest, TheApplicationListsShowTheWholeName) {
  for (int t : {kTargetPDF, kTargetScan, kTargetOCR}) {
    SCOPED_TRACE(kTargetWords[t]);
    Choose(t);
    c().unhide();
    QCoreApplication::processEvents();
    QComboBox* list = t == kTargetPDF ? c().PDF_Application : t == kTargetScan ? c().Scan_Application : c().OCR_Application;
    ASSERT_GT(list->count(), 0);
    const int text = list->fontMetrics().horizontalAdvance(list->currentText());
    EXPECT_GE(list->width(), text + 24) << list->currentText().toStdString();
  }
}

// Showing a form starts a new run of pages; a code past 5 shows none.
TEST_F(FormsTest, TheFormSwitch) {
  c().change_Utility_View(kTargetOCR);
  EXPECT_EQ(c().main_View->currentWidget(), c().OCR_Utility_View);
  c().iRotation_Even_Odd = 3;
  c().change_Utility_View(9);
  EXPECT_EQ(c().main_View->currentWidget(), c().OCR_Utility_View);
  EXPECT_EQ(c().iRotation_Even_Odd, 0);
}

}  // namespace
