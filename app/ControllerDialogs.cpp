// The dialogs of the forms: the properties panels, the OCR settings and the
// application-name dialog.
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <cmath>

#include "CallLog.h"
#include "Controller.h"
#include "Settings.h"
#include "Widgets.h"

using settings::Child;

namespace {

// The properties panel of the current target and file format: its window,
// slider, value field and the quality member; none for a format without
// properties.
struct Properties {
  QDialog* window = nullptr;
  FloatSlider* slider = nullptr;
  QLabel* text = nullptr;
  int* value = nullptr;
};

Properties PropertiesOf(Controller& c) {
  if (c.iScanUtility == kTargetPDF)
    return {c.WindowPDFProperties, c.PanelProperties_PDF_Slider, c.PanelProperties_PDF_Text, &c.iPropertiesPDF};
  if (c.iFileFormat == 0)
    return {c.WindowTIFProperties, c.PanelProperties_TIFF_Slider, c.PanelProperties_TIFF_Text, &c.iPropertiesTIFF};
  if (c.iFileFormat == 2)
    return {c.WindowJPEGProperties, c.PanelProperties_JPEG_Slider, c.PanelProperties_JPEG_Text, &c.iPropertiesJPEG};
  return {};
}

}  // namespace

void Controller::setPropertiesSlider(QObject* sender) {
  calllog::Record("setPropertiesSlider:");
  const Properties p = PropertiesOf(*this);
  if (!p.value) return;
  auto* slider = qobject_cast<FloatSlider*>(sender);
  if (!slider) slider = p.slider;
  // The slider's value with its fraction dropped.
  *p.value = int(std::trunc(slider->floatValue()));
  p.text->setText(QString::number(*p.value));
}

void Controller::setPropertiesOK(QObject*) {
  calllog::Record("setPropertiesOK:");
  if (QDialog* window = PropertiesOf(*this).window) window->hide();
  save_Button_Format_Properties();
}

void Controller::setOCRSettingLanguage(QObject* sender) {
  calllog::Record("setOCRSettingLanguage:");
  auto* list = qobject_cast<QComboBox*>(sender);
  if (!list) list = PanelOCR_Setting_Language_ComboBox;
  if (list->currentIndex() >= 0) iLanguage = list->currentIndex();
  read_Button_Format_OCRSetting();
}

void Controller::setOCRSettingOK(QObject*) {
  calllog::Record("setOCRSettingOK:");
  const cf::Ref tree = LoadSettings();
  if (auto* root = cf::As<cf::Dictionary>(tree.get())) {
    settings::SetInt(getChildPrefsScannerType(0, root), "Language", iLanguage);
    WriteSettings(*root);
  }
  WindowOCR_Setting->hide();
}

void Controller::setOCRSettingDefault(QObject*) {
  calllog::Record("setOCRSettingDefault:");
  const cf::Ref tree = LoadSettings();
  iLanguage = settings::Int(Child(TargetEntry(cf::As<cf::Dictionary>(tree.get()), true), "ADF"), "Language");
  read_Button_Format_OCRSetting();
}

void Controller::setDialogClose(QObject*) {
  calllog::Record("setDialogClose:");
  const QString name = PanelDialog_ApplicationName->text().trimmed();
  // An entry without a name would stand in the lists as an empty line.
  if (name.isEmpty()) {
    alert("FolioPageScanner", LocalizedText("Type a name for the application."));
    return;
  }
  const cf::Ref tree = LoadSettings();
  if (auto* root = cf::As<cf::Dictionary>(tree.get())) {
    cf::Dictionary* applications = Child(getChildPrefsScannerType(0, root), "Applications");
    if (cf::Dictionary* entry = Child(applications, std::to_string(iScanApplication))) {
      settings::SetText(entry, "ApplicationName", name.toStdString());
      WriteSettings(*root);
    }
  }
  WindowDialog->hide();
  read_ApplicationSetting();
}
