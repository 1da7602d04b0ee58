// The settings file "Reg_Setting.plist": every access loads the whole file,
// changes it in place and writes the whole tree back; nothing is cached.
#include <unistd.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QStandardPaths>

#include "CallLog.h"
#include "Controller.h"
#include "MacUtility.h"
#include "Scanner.h"
#include "Settings.h"
#include "Widgets.h"

using settings::Child;

namespace {

constexpr const char* kDefaultOCRProgram = "tesseract";

cf::Dictionary* RootOf(const cf::Ref& root) { return cf::As<cf::Dictionary>(root.get()); }

// The settings of a target: the dictionary its word under "Utility" names;
// null when it names none.
cf::Dictionary* BranchOf(cf::Dictionary* root, int target) {
  const std::string word = settings::Text(Child(root, "Utility"), std::to_string(target));
  return word.empty() ? nullptr : Child(root, word);
}

}  // namespace

cf::Ref Controller::LoadSettings() {
  std::string folder;
  getSupportPath(folder, 1);
  settingFile = folder + "Reg_Setting.plist";
  std::string why;
  cf::Ref root = cf::CreatePropertyListFromFile(settingFile, &why);
  if (cf::As<cf::Dictionary>(root.get())) return root;

  // Missing, unreadable or no property list: the file is kept aside and the
  // factory file put in its place, so that the changes of this run are kept.
  SystemLog("settings: %s", why.c_str());
  std::string aside;
  if (::access(settingFile.c_str(), F_OK) == 0) aside = KeepAside(settingFile);
  std::string error;
  const auto factory = AppResourcePath("Reg_Setting", "plist");
  bool installed = false;
  if (!factory) {
    error = "the application's factory settings are missing";
  } else if (::access(settingFile.c_str(), F_OK) == 0) {
    error = settingFile + " cannot be moved aside";
  } else {
    installed = MakePrivateFolder(folder) && InstallDefaultFile(*factory, settingFile, nullptr, &error);
    if (!installed && error.empty()) error = folder + ": the folder cannot be made";
  }
  if (!installed) {
    alert("FolioPageScanner", LocalizedText("The settings file could not be read, and the factory settings could not "
                                            "be installed in its place:\n%1")
                                  .arg(QString::fromStdString(error)));
    return nullptr;
  }
  if (aside.empty())
    alert("FolioPageScanner",
          LocalizedText("The settings file \"%1\" was missing and was replaced by the factory settings.")
              .arg(QString::fromStdString(settingFile)));
  else
    alert("FolioPageScanner", LocalizedText("The settings file could not be read and was replaced by the factory "
                                            "settings.\nThe old file was kept as \"%1\".")
                                  .arg(QString::fromStdString(aside)));
  root = cf::CreatePropertyListFromFile(settingFile, &why);
  return cf::As<cf::Dictionary>(root.get()) ? root : nullptr;
}

bool Controller::WriteSettings(const cf::Value& root) {
  std::string error;
  if (cf::WritePropertyListFile(root, settingFile, &error)) return true;
  SystemLog("settings: the file was not written: %s", error.c_str());
  return false;
}

std::string Controller::OCRProgram() {
  const cf::Ref root = LoadSettings();
  std::string program = settings::Text(RootOf(root), "OCRProgram");
  return program.empty() ? kDefaultOCRProgram : program;
}

bool Controller::OCRProgramInstalled() {
  const std::string program = OCRProgram();
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  return !QStandardPaths::findExecutable(QString::fromStdString(program)).isEmpty();
}

QString Controller::OCRMissingMessage() {
  return LocalizedText(
             "The OCR/BCR software is not installed \nor has been removed from your system.\nPlease install the OCR "
             "program \"%1\".")
      .arg(QString::fromStdString(OCRProgram()));
}

cf::Dictionary* Controller::getChildPrefsScannerType(int, cf::Dictionary* settingPrefs) {
  return Child(Child(BranchOf(settingPrefs, iScanUtility), "0"), "ADF");
}

cf::Dictionary* Controller::TargetEntry(cf::Dictionary* root, bool isDefault) {
  cf::Dictionary* branch = BranchOf(root, iScanUtility);
  if (isDefault) return Child(branch, "default");
  if (!Child(branch, "0") && Child(branch, "default")) {
    createChildPrefsButtonFormat(branch, 0);
    WriteSettings(*root);
  }
  return Child(branch, "0");
}

void Controller::createChildPrefsButtonFormat(cf::Dictionary* branch, int ScanButtonFormat) {
  const cf::Dictionary* factory = Child(static_cast<const cf::Dictionary*>(branch), "default");
  if (!factory) return;
  branch->SetValue(std::to_string(ScanButtonFormat), settings::DeepCopy(*factory));
}

void Controller::save_Button_Format() {
  calllog::Record("save_Button_Format");
  const cf::Ref tree = LoadSettings();
  cf::Dictionary* root = RootOf(tree);
  if (!root) return;
  settings::SetInt(root, "PreviewMode", iPreviewMode);
  if (cf::Dictionary* adf = getChildPrefsScannerType(0, root)) {
    settings::SetText(adf, "Description", sDescription);
    settings::SetInt(adf, "Rotation", iRotation);
    settings::SetText(adf, "Folder", sFolder);
    settings::SetText(adf, "FileName", sFileName);
    settings::SetInt(adf, "Pad", iPad);
    settings::SetBool(adf, "AutoCrop", bAutoCrop);
    settings::SetBool(adf, "AutoDeskew", bAutoDeskew);
    switch (iScanUtility) {
      case kTargetPDF:
        settings::SetInt(adf, "PDFApplication", iPDFApplication);
        settings::SetInt(adf, "FileFormat", iFileFormat);
        settings::SetInt(adf, "FileOption", iFileOption);
        break;
      case kTargetCopy:
        settings::SetInt(adf, "PrinterList", iPrinterList);
        settings::SetBool(adf, "FitToPage", bFitToPage);
        settings::SetReal(adf, "FitToPageSize", fFitToPageSize);
        settings::SetBool(adf, "CenterOnPage", bCenterOnPage);
        settings::SetInt(adf, "NumberOfCopies", iNumberOfCopies);
        break;
      case kTargetEMail:
      case kTargetFile:
        settings::SetInt(adf, "FileFormat", iFileFormat);
        settings::SetInt(adf, "FileOption", iFileOption);
        break;
      case kTargetScan:
      case kTargetOCR:
        settings::SetInt(adf, "FileFormat", iFileFormat);
        settings::SetInt(adf, "FileOption", iFileOption);
        settings::SetInt(adf, "ScanApplication", iScanApplication);
        break;
      default:
        break;
    }
  }
  WriteSettings(*root);
}

void Controller::save_Button_Format_Properties() {
  calllog::Record("save_Button_Format_Properties");
  const cf::Ref tree = LoadSettings();
  cf::Dictionary* root = RootOf(tree);
  if (!root) return;
  settings::SetInt(root, "PreviewMode", iPreviewMode);
  cf::Dictionary* adf = getChildPrefsScannerType(0, root);
  if (iScanUtility == kTargetPDF)
    settings::SetInt(adf, "PropertiesPDF", iPropertiesPDF);
  else if (iFileFormat == 0)
    settings::SetInt(adf, "PropertiesTIFF", iPropertiesTIFF);
  else if (iFileFormat == 2)
    settings::SetInt(adf, "PropertiesJPEG", iPropertiesJPEG);
  WriteSettings(*root);
}

void Controller::save_Button_Format_ModeSetting() {
  calllog::Record("save_Button_Format_ModeSetting");
  const cf::Ref tree = LoadSettings();
  cf::Dictionary* root = RootOf(tree);
  if (!root) return;
  cf::Dictionary* modes = Child(getChildPrefsScannerType(0, root), "ModeSetting");
  cf::Dictionary* color = Child(modes, "Color");
  settings::SetInt(color, "ColorResoution", iColorResoution);
  settings::SetInt(color, "ColorDescreen", iColorDescreen);
  settings::SetReal(color, "ColorGamma", fColorGamma);
  settings::SetInt(color, "ColorSaturation", iColorSaturation);
  settings::SetInt(color, "ColorBrightness", iColorBrightness);
  settings::SetInt(color, "ColorConstrast", iColorConstrast);
  cf::Dictionary* gray = Child(modes, "Gray");
  settings::SetInt(gray, "GrayResoution", iGrayResoution);
  settings::SetInt(gray, "GrayDescreen", iGrayDescreen);
  settings::SetReal(gray, "GrayGamma", fGrayGamma);
  settings::SetInt(gray, "GrayBrightness", iGrayBrightness);
  settings::SetInt(gray, "GrayConstrast", iGrayConstrast);
  cf::Dictionary* text = Child(modes, "Text");
  settings::SetInt(text, "TextResoution", iTextResoution);
  settings::SetInt(text, "TextBrightness", iTextBrightness);
  WriteSettings(*root);
}

void Controller::read_Button_Format_Properties() {
  calllog::Record("read_Button_Format_Properties");
  auto show = [](FloatSlider* slider, QLabel* text, int value) {
    slider->setFloatValue(value);
    text->setText(QString::number(value));
  };
  if (iScanUtility == kTargetPDF)
    show(PanelProperties_PDF_Slider, PanelProperties_PDF_Text, iPropertiesPDF);
  else if (iFileFormat == 0)
    show(PanelProperties_TIFF_Slider, PanelProperties_TIFF_Text, iPropertiesTIFF);
  else if (iFileFormat == 2)
    show(PanelProperties_JPEG_Slider, PanelProperties_JPEG_Text, iPropertiesJPEG);
}

void Controller::read_Button_Format_OCRSetting() {
  calllog::Record("read_Button_Format_OCRSetting");
  const cf::Ref tree = LoadSettings();
  const cf::Dictionary* languages = Child(Child(static_cast<const cf::Dictionary*>(RootOf(tree)), "Language"),
                                          "UI Capture");
  PanelOCR_Setting_Language_ComboBox->clear();
  const std::size_t count = languages ? languages->Count() : 0;
  for (std::size_t i = 0; i < count; ++i)
    if (const cf::Value* name = settings::Get(languages, std::to_string(i)))
      PanelOCR_Setting_Language_ComboBox->addItem(QString::fromStdString(settings::TextValue(name)));
  const QString chosen = QString::fromStdString(settings::Text(languages, std::to_string(iLanguage)));
  PanelOCR_Setting_Language_ComboBox->setCurrentIndex(PanelOCR_Setting_Language_ComboBox->findText(chosen));
  PanelOCR_Setting_Language_TextField->setText(chosen);
}

void Controller::read_ApplicationSetting() {
  calllog::Record("read_ApplicationSetting");
  const cf::Ref tree = LoadSettings();
  const cf::Dictionary* adf = getChildPrefsScannerType(0, RootOf(tree));
  FillApplicationList(PanelApplication_ComboBox, Child(adf, "Applications"), iScanApplication);
}

void Controller::FillApplicationList(QComboBox* list, const cf::Dictionary* applications, int chosen) {
  list->clear();
  const int count = applications ? int(applications->Count()) : 0;
  list->setMaxVisibleItems(count > 0 ? count : 1);
  for (int i = 0; i < count; ++i)
    if (const cf::Dictionary* entry = Child(applications, std::to_string(i)))
      list->addItem(QString::fromStdString(settings::Text(entry, "ApplicationName")));
  SelectItem(list, chosen);
}

void Controller::setScannerUtility_Format() {
  calllog::Record("setScannerUtility_Format");
  const cf::Ref tree = LoadSettings();
  const cf::Dictionary* root = RootOf(tree);
  const cf::Dictionary* standby = Child(root, "Standby Mode");
  iMinutes = settings::Int(standby, "minutes");
  iStandbyMode = settings::Int(standby, "StandbyMode");
  unsigned long minutes = iStandbyMode != 0 && iMinutes > 0 ? static_cast<unsigned long>(iMinutes) : 0;
  Scanner.LampOffTime(&minutes);
  const cf::Dictionary* alignment = Child(root, "Initial Scanning Position Alignment");
  iButtonUp = settings::Int(alignment, "up");
  iButtonLife = settings::Int(alignment, "life");
}
