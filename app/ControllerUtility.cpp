// The scanner utility panel: the standby time, the test scan and the
// position alignment.
//
// Not built yet: each operation records its call and does nothing else.
#include "CallLog.h"
#include "Controller.h"

void Controller::setScannerUtility(QObject*) {
  calllog::Record("setScannerUtility:");
}

void Controller::setMinutes(QObject*) {
  calllog::Record("setMinutes:");
}

void Controller::setStandbyMode(QObject*) {
  calllog::Record("setStandbyMode:");
}

void Controller::setStandbyDefault(QObject*) {
  calllog::Record("setStandbyDefault:");
}

void Controller::setScan(QObject*) {
  calllog::Record("setScan:");
}

void Controller::DoScanScannerUtility() {
  calllog::Record("DoScanScannerUtility");
}

void Controller::setUp(QObject*) {
  calllog::Record("setUp:");
}

void Controller::setDown(QObject*) {
  calllog::Record("setDown:");
}

void Controller::setLeft(QObject*) {
  calllog::Record("setLeft:");
}

void Controller::setRight(QObject*) {
  calllog::Record("setRight:");
}

void Controller::setSaveScannerUtilityFile(const tagRX_IMAGE_OBJECT*, const std::string&) {
  calllog::Record("setSaveScannerUtilityFile:SavePath:");
}

void Controller::setScannerUtility_OK(QObject*) {
  calllog::Record("setScannerUtility_OK:");
}

void Controller::setScannerUtility_Cancel(QObject*) {
  calllog::Record("setScannerUtility_Cancel:");
}

void Controller::setScannerUtility_Help(QObject*) {
  calllog::Record("setScannerUtility_Help:");
}
