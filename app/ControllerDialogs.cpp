// The dialogs of the forms: the properties panels, the OCR settings, the
// application-name dialog, and the mode settings panel's tabs.
//
// Not built yet: each operation records its call and does nothing else.
#include "CallLog.h"
#include "Controller.h"

void Controller::setPropertiesSlider(QObject*) {
  calllog::Record("setPropertiesSlider:");
}

void Controller::setPropertiesOK(QObject*) {
  calllog::Record("setPropertiesOK:");
}

void Controller::setOCRSettingLanguage(QObject*) {
  calllog::Record("setOCRSettingLanguage:");
}

void Controller::setOCRSettingOK(QObject*) {
  calllog::Record("setOCRSettingOK:");
}

void Controller::setOCRSettingDefault(QObject*) {
  calllog::Record("setOCRSettingDefault:");
}

void Controller::setDialogClose(QObject*) {
  calllog::Record("setDialogClose:");
}

void Controller::tabView(QObject*, int) {
  calllog::Record("tabView:didSelectTabViewItem:");
}
