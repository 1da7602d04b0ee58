// The actions of the target forms' controls: the target chooser, the value
// controls, the folder chooser, Default, and the filter on typed text.
//
// Not built yet: each operation records its call and does nothing else.
#include "CallLog.h"
#include "Controller.h"

void Controller::setScanUtility(QObject*) {
  calllog::Record("setScanUtility:");
}

void Controller::setPDFApplication(QObject*) {
  calllog::Record("setPDFApplication:");
}

void Controller::setFileFormat(QObject*) {
  calllog::Record("setFileFormat:");
}

void Controller::setFileProperties(QObject*) {
  calllog::Record("setFileProperties:");
}

void Controller::setFileOption(QObject*) {
  calllog::Record("setFileOption:");
}

void Controller::setRotation(QObject*) {
  calllog::Record("setRotation:");
}

void Controller::setPad(QObject*) {
  calllog::Record("setPad:");
}

void Controller::setAutoCrop(QObject*) {
  calllog::Record("setAutoCrop:");
}

void Controller::setAutoDeskew(QObject*) {
  calllog::Record("setAutoDeskew:");
}

void Controller::setFolder(QObject*) {
  calllog::Record("setFolder:");
}

void Controller::setDescription(QObject*) {
  calllog::Record("setDescription:");
}

void Controller::setDefault(QObject*) {
  calllog::Record("setDefault:");
}

void Controller::setApplicationLanguage(QObject*) {
  calllog::Record("setApplicationLanguage:");
}

void Controller::controlTextDidChange(QObject*) {
  calllog::Record("controlTextDidChange:");
}
