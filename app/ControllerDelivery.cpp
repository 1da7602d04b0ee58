// Delivery: print, mail, applications and OCR; the Transfer button, deleting
// the last page, closing the window, and the application list.
//
// Not built yet: each operation records its call and does nothing else
// (setClose: hides the window).
#include "CallLog.h"
#include "Controller.h"

void Controller::FormatScan(const std::vector<std::string>&) {
  calllog::Record("FormatScan:");
}

void Controller::setTransfer(QObject*) {
  calllog::Record("setTransfer:");
}

void Controller::setTransferEnabled(bool) {
  calllog::Record("setTransferEnabled:");
}

void Controller::setClosePreview(QObject*) {
  calllog::Record("setClosePreview:");
}

void Controller::setClose(QObject*) {
  calllog::Record("setClose:");
  hideMainWindow();
}

void Controller::setPrinterList() {
  calllog::Record("setPrinterList");
}

void Controller::setCopyPrinterList(QObject*) {
  calllog::Record("setCopyPrinterList:");
}

void Controller::setCopyFitToPage(QObject*) {
  calllog::Record("setCopyFitToPage:");
}

void Controller::setCopyCenterOnPage(QObject*) {
  calllog::Record("setCopyCenterOnPage:");
}

void Controller::setCopyFitToPageSlider(QObject*) {
  calllog::Record("setCopyFitToPageSlider:");
}

void Controller::setScanApplication(QObject*) {
  calllog::Record("setScanApplication:");
}

void Controller::setScanApplicationSelect(QObject*) {
  calllog::Record("setScanApplicationSelect:");
}

void Controller::setScanApplicationAdd(QObject*) {
  calllog::Record("setScanApplicationAdd:");
}

void Controller::setScanApplicationEdit(QObject*) {
  calllog::Record("setScanApplicationEdit:");
}

void Controller::setScanApplicationRemove(QObject*) {
  calllog::Record("setScanApplicationRemove:");
}

void Controller::setScanApplicationClose(QObject*) {
  calllog::Record("setScanApplicationClose:");
}
