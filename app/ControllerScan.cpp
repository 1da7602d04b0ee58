// The scan commands: the request from the current target's settings, the
// scan into obj1, and its processing.
//
// Not built yet: each operation records its call and does nothing else.
#include "CallLog.h"
#include "Controller.h"

void Controller::setColorScan(QObject*) {
  calllog::Record("setColorScan:");
}

void Controller::setGrayscaleScan(QObject*) {
  calllog::Record("setGrayscaleScan:");
}

void Controller::setTextScan(QObject*) {
  calllog::Record("setTextScan:");
}

void Controller::getScanPaperSize() {
  calllog::Record("getScanPaperSize");
}

void Controller::setFormat(std::string&) {
  calllog::Record("setFormat:");
}

void Controller::DoScan() {
  calllog::Record("DoScan");
}

void Controller::DoImageProcess() {
  calllog::Record("DoImageProcess");
}

void Controller::upDateScanMessage(const std::string&) {
  calllog::Record("upDateScanMessage:");
}
