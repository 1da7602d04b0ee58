// The target forms' controls and their dialogs, without a scanner: the
// target chooser, the value controls, the page-number digits, the folder
// chooser, Default, the filters of the typed fields (typed and pasted), the
// properties panels, the OCR settings and the application-name dialog.
// What each OK writes is read back by plistutil.
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "TextFilters.h"
#include "Widgets.h"
#include "app/PanelFixture.h"

namespace {

class FormControlsTest : public PanelTest {
 protected:
  // Types text into the field key by key, as the user does (a key event of
  // each character's text, so that any character can be typed).
  static void Type(QLineEdit* field, const QString& text) {
    for (QChar ch : text) {
      QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
      QApplication::sendEvent(field, &press);
      QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(ch));
      QApplication::sendEvent(field, &release);
    }
  }
  // Pastes text into the field at its cursor in one piece.
  static void Paste(QLineEdit* field, const QString& text) { field->insert(text); }
  static void Clear(QLineEdit* field) {
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
  }
};

// A file-name field takes at most 19 characters (not bytes) and none of the
// ten characters a file name may not hold; a hyphen, a dot and a space are
// kept, two dots in a row are not. A pasted text that breaks the rule
// anywhere is refused whole. The field's text is the stem.
TEST_F(FormControlsTest, TheFileNameFilter) {
  QLineEdit* field = c().File_FileName;
  Clear(field);
  EXPECT_EQ(c().sFileName, "");
  Type(field, "abcdefghijklmnopqrst");
  EXPECT_EQ(field->text(), "abcdefghijklmnopqrs");
  EXPECT_EQ(c().sFileName, "abcdefghijklmnopqrs");

  for (const char* forbidden : {"\\", "/", ":", "*", "?", "\"", "<", ">", "|", ";"}) {
    SCOPED_TRACE(forbidden);
    Clear(field);
    Type(field, QString("ab") + forbidden);
    EXPECT_EQ(field->text(), "ab");
    EXPECT_EQ(c().sFileName, "ab");
  }
  Clear(field);
  Type(field, "a-b.c d..e");
  EXPECT_EQ(field->text(), "a-b.c d.e");
  EXPECT_EQ(c().sFileName, "a-b.c d.e");

  for (const char* pasted : {"x/y", "..", "x\ny", "0123456789abcdefghij"}) {
    SCOPED_TRACE(pasted);
    Clear(field);
    Type(field, "Page");
    Paste(field, pasted);
    EXPECT_EQ(field->text(), "Page");
    EXPECT_EQ(c().sFileName, "Page");
  }
  Paste(field, "-01");
  EXPECT_EQ(c().sFileName, "Page-01");

  // Nineteen two-byte characters fit; a twentieth does not.
  Clear(field);
  Type(field, QString(20, QChar(0xe9)));
  EXPECT_EQ(field->text(), QString(19, QChar(0xe9)));
  EXPECT_EQ(c().sFileName.size(), 38u);

  // A text that reaches the filter otherwise is cleaned by the same rule.
  field->setText("a/b..c:d");
  c().controlTextDidChange(field);
  EXPECT_EQ(field->text(), "ab.cd");
  EXPECT_EQ(c().sFileName, "ab.cd");
}

// The resolution fields take at most 3 digits and the copies field at most
// 4; any other character is refused as it is typed or pasted. A cleared
// copies field stores 0; a cleared resolution field keeps the resolution.
TEST_F(FormControlsTest, TheDigitFilters) {
  struct Case {
    QLineEdit* field;
    int* value;
    const char* typed;
    const char* kept;
    int stored;
    int cleared;
  };
  Choose(kTargetCopy);
  c().iColorResoution = 300;
  const Case cases[] = {
      {c().PanelModeSet_Color_Resolution_Text, &c().iColorResoution, "1234", "123", 123, 300},
      {c().PanelModeSet_Color_Resolution_Text, &c().iColorResoution, "6a0x0", "600", 600, 123},
      {c().Copy_NumberOfCopies, &c().iNumberOfCopies, "12345", "1234", 1234, 0},
      {c().Copy_NumberOfCopies, &c().iNumberOfCopies, "2-", "2", 2, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.typed);
    k.field->setEnabled(true);
    Clear(k.field);
    EXPECT_EQ(*k.value, k.cleared);
    Type(k.field, k.typed);
    EXPECT_EQ(k.field->text(), k.kept);
    EXPECT_EQ(*k.value, k.stored);
    Paste(k.field, "1a2");
    EXPECT_EQ(k.field->text(), k.kept);
    EXPECT_EQ(*k.value, k.stored);
  }
}

// The page-number digits: 1 and 9 are taken from the stepper or the field;
// 0 and 10 are refused and the stepper returns to the stored value.
TEST_F(FormControlsTest, ThePageNumberDigits) {
  Stepper* stepper = c().File_Pad_Controller;
  QLineEdit* field = c().File_Pad;
  struct Case {
    int from;
    int steps;
    int kept;
  };
  for (const Case& k : {Case{2, -1, 1}, Case{1, -1, 1}, Case{8, 1, 9}, Case{9, 1, 9}}) {
    SCOPED_TRACE(k.from * 10 + k.steps);
    c().iPad = k.from;
    stepper->setIntValue(k.from);
    stepper->stepBy(k.steps);
    EXPECT_EQ(c().iPad, k.kept);
    EXPECT_EQ(stepper->value(), k.kept);
    EXPECT_EQ(field->text(), QString::number(k.kept));
  }
  field->setText("0");
  emit field->editingFinished();
  EXPECT_EQ(c().iPad, 9);
  EXPECT_EQ(stepper->value(), 9);
  field->setText("3");
  emit field->editingFinished();
  EXPECT_EQ(c().iPad, 3);
  EXPECT_EQ(stepper->value(), 3);
}

// Each value control stores its choice; the rotation restarts the page
// alternation, the PDF application enables the language button, the file
// format applies the enabling rules; the folder chooser's answer is the
// folder, its cancel changes nothing.
TEST_F(FormControlsTest, TheValueControls) {
  Choose(kTargetPDF);
  c().PDF_Application->setCurrentIndex(1);
  emit c().PDF_Application->activated(1);
  EXPECT_EQ(c().iPDFApplication, 1);
  // The PDF viewer takes no language: the button is not offered.
  EXPECT_FALSE(c().PDF_Application_Language->isVisibleTo(c().mainWindow));
  c().PDF_Application->setCurrentIndex(0);
  emit c().PDF_Application->activated(0);
  EXPECT_EQ(c().iPDFApplication, 0);

  Choose(kTargetFile);
  c().iRotation_Even_Odd = 3;
  c().File_Rotation->setCurrentIndex(4);
  emit c().File_Rotation->activated(4);
  EXPECT_EQ(c().iRotation, 4);
  EXPECT_EQ(c().iRotation_Even_Odd, 0);
  for (int format : {5, 2}) {
    c().File_FileFormat->setCurrentIndex(format);
    emit c().File_FileFormat->activated(format);
    EXPECT_EQ(c().iFileFormat, format);
    EXPECT_EQ(c().File_FileOption->isEnabled(), format == 5);
    EXPECT_EQ(c().File_FileFormat_Properties->isEnabled(), format == 2);
  }
  c().File_FileOption->setCurrentIndex(1);
  emit c().File_FileOption->activated(1);
  EXPECT_EQ(c().iFileOption, 1);
  c().File_AutoCrop->click();
  c().File_AutoDeskew->click();
  EXPECT_EQ(c().bAutoCrop, c().File_AutoCrop->isChecked());
  EXPECT_EQ(c().bAutoDeskew, c().File_AutoDeskew->isChecked());
  c().File_Description_TextField->setText("My pages, \"all\" of them");
  emit c().File_Description_TextField->editingFinished();
  EXPECT_EQ(c().sDescription, "My pages, \"all\" of them");

  app->services().folderAnswers = {"/srv/pages"};
  c().File_Folder_Button->click();
  EXPECT_EQ(c().sFolder, "/srv/pages");
  EXPECT_EQ(c().File_Folder->text(), "/srv/pages");
  c().File_Folder_Button->click();  // cancelled
  EXPECT_EQ(c().sFolder, "/srv/pages");
  ASSERT_EQ(app->services().choosers.size(), 2u);
  EXPECT_EQ(app->services().choosers[1].kind, "folder");
  EXPECT_EQ(app->services().choosers[1].start, "/srv/pages");
}

// The target chooser writes the target at once and shows its form with its
// own settings and mode values; the OCR target without its program shows
// the alert and stays chosen.
TEST_F(FormControlsTest, TheTargetChooser) {
  EditSettings([&](cf::Dictionary& root) {
    settings::SetText(&root, "OCRProgram", "/nonexistent/ocr");
    settings::SetText(UserADF(root, "EMail"), "FileName", "Mail");
    settings::SetInt(settings::Child(settings::Child(UserADF(root, "EMail"), "ModeSetting"), "Gray"), "GrayResoution",
                     150);
  });
  c().iGrayResoution = 600;
  c().File_Utility_ComboBox->setCurrentIndex(kTargetEMail);
  emit c().File_Utility_ComboBox->activated(kTargetEMail);
  EXPECT_EQ(Stored().at("ScanUtility").text, "2");
  EXPECT_EQ(c().iScanUtility, kTargetEMail);
  EXPECT_EQ(c().sFileName, "Mail");
  EXPECT_EQ(c().iGrayResoution, 150);
  EXPECT_EQ(c().EMail_FileName->text(), "Mail");
  EXPECT_TRUE(app->services().alerts.empty());

  c().EMail_Utility_ComboBox->setCurrentIndex(kTargetOCR);
  emit c().EMail_Utility_ComboBox->activated(kTargetOCR);
  ASSERT_EQ(app->services().alerts.size(), 1u);
  EXPECT_EQ(app->services().alerts[0].title, "FolioPageScanner");
  EXPECT_EQ(app->services().alerts[0].message, c().OCRMissingMessage());
  EXPECT_EQ(c().iScanUtility, kTargetOCR);
  EXPECT_EQ(Stored().at("ScanUtility").text, "5");
}

// Default loads the target's factory settings into the form and stores them
// as its own.
TEST_F(FormControlsTest, DefaultStoresTheFactorySettings) {
  EditSettings([&](cf::Dictionary& root) {
    settings::SetText(UserADF(root, "File"), "FileName", "Mine");
    settings::SetInt(UserADF(root, "File"), "Pad", 7);
  });
  Load();
  ASSERT_EQ(c().sFileName, "Mine");
  c().setDefault(nullptr);
  EXPECT_EQ(c().File_FileName->text(), "Scan");
  const FlatPlist stored = Stored();
  EXPECT_EQ(stored.at("File/0/ADF/FileName").text, "Scan");
  EXPECT_EQ(stored.at("File/0/ADF/Pad"), stored.at("File/default/ADF/Pad"));
}

// The properties button opens the panel of the target and format: PDF for
// the PDF target, TIFF for format 0, JPEG for format 2, none for another.
// The slider's value with its fraction dropped is the quality; OK stores it.
TEST_F(FormControlsTest, ThePropertiesPanels) {
  struct Case {
    int target, format;
    QDialog* Controller::*window;
    FloatSlider* Controller::*slider;
    QLabel* Controller::*text;
    const char* key;
  };
  using C = Controller;
  const Case cases[] = {
      {kTargetPDF, 0, &C::WindowPDFProperties, &C::PanelProperties_PDF_Slider, &C::PanelProperties_PDF_Text,
       "PDF/0/ADF/PropertiesPDF"},
      {kTargetFile, 0, &C::WindowTIFProperties, &C::PanelProperties_TIFF_Slider, &C::PanelProperties_TIFF_Text,
       "File/0/ADF/PropertiesTIFF"},
      {kTargetEMail, 2, &C::WindowJPEGProperties, &C::PanelProperties_JPEG_Slider, &C::PanelProperties_JPEG_Text,
       "EMail/0/ADF/PropertiesJPEG"},
      {kTargetScan, 3, nullptr, nullptr, nullptr, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.target);
    Choose(k.target);
    c().iFileFormat = k.format;
    const FlatPlist before = Stored();
    c().setFileProperties(nullptr);
    for (QDialog* w : {c().WindowPDFProperties, c().WindowTIFProperties, c().WindowJPEGProperties})
      EXPECT_EQ(w->isVisible(), k.window && w == c().*k.window) << w->objectName().toStdString();
    if (!k.window) {
      c().setPropertiesOK(nullptr);
      EXPECT_EQ(Stored(), before);
      continue;
    }
    FloatSlider* slider = c().*k.slider;
    slider->setValue(69);  // 7.9
    ASSERT_DOUBLE_EQ(slider->floatValue(), 7.9);
    EXPECT_EQ((c().*k.text)->text(), "7");
    c().setPropertiesOK(nullptr);
    EXPECT_FALSE((c().*k.window)->isVisible());
    EXPECT_EQ(Stored().at(k.key), (PlistValue{"integer", "7"}));
  }
}

// The language button acts for the OCR target only. The OCR settings list
// the languages, a choice shows at once, OK stores it; Default shows the
// factory choice and stores nothing until OK.
TEST_F(FormControlsTest, TheOcrSettings) {
  Choose(kTargetFile);
  c().setApplicationLanguage(c().PDF_Application_Language);
  EXPECT_FALSE(c().WindowOCR_Setting->isVisible());

  Choose(kTargetOCR);
  c().OCR_Application_Language->click();
  ASSERT_TRUE(c().WindowOCR_Setting->isVisible());
  QComboBox* languages = c().PanelOCR_Setting_Language_ComboBox;
  ASSERT_EQ(languages->count(), 3);
  EXPECT_EQ(languages->currentText(), "English");
  languages->setCurrentIndex(2);
  emit languages->activated(2);
  EXPECT_EQ(c().iLanguage, 2);
  EXPECT_EQ(c().PanelOCR_Setting_Language_TextField->text(), "French");
  c().PanelOCR_Setting_OK->click();
  EXPECT_FALSE(c().WindowOCR_Setting->isVisible());
  EXPECT_EQ(Stored().at("OCR/0/ADF/Language").text, "2");

  const std::string before = panels::FileText(SettingsFile());
  c().PanelOCR_Setting_Default->click();
  EXPECT_EQ(c().iLanguage, 0);
  EXPECT_EQ(c().PanelOCR_Setting_Language_TextField->text(), "English");
  EXPECT_EQ(panels::FileText(SettingsFile()), before);
}

// The name dialog's OK names the chosen application entry in the file and
// in the list; an empty name is refused with a message.
TEST_F(FormControlsTest, TheNameDialog) {
  EditSettings([&](cf::Dictionary& root) {
    cf::Dictionary* apps = settings::Child(UserADF(root, "Scan"), "Applications");
    auto entry = std::make_shared<cf::Dictionary>();
    settings::SetText(entry.get(), "Application", "/usr/bin/viewer");
    settings::SetText(entry.get(), "ApplicationName", "viewer");
    apps->SetValue("1", entry);
  });
  Choose(kTargetScan);
  c().iScanApplication = 1;
  c().PanelDialog_ApplicationName->setText("  ");
  c().setDialogClose(nullptr);
  ASSERT_EQ(app->services().alerts.size(), 1u);
  EXPECT_EQ(Stored().at("Scan/0/ADF/Applications/1/ApplicationName").text, "viewer");

  c().WindowDialog->show();
  c().PanelDialog_ApplicationName->setText("Image viewer");
  app->Outlet<QPushButton>("PanelDialog_OK")->click();
  EXPECT_FALSE(c().WindowDialog->isVisible());
  const FlatPlist stored = Stored();
  EXPECT_EQ(stored.at("Scan/0/ADF/Applications/1/ApplicationName").text, "Image viewer");
  EXPECT_EQ(stored.at("Scan/0/ADF/Applications/1/Application").text, "/usr/bin/viewer");
  ASSERT_EQ(c().PanelApplication_ComboBox->count(), 2);
  EXPECT_EQ(c().PanelApplication_ComboBox->itemText(1), "Image viewer");
}

}  // namespace
