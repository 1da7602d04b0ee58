// Delivery: print, mail, applications and OCR; the Transfer button, deleting
// the last page, closing the window, and the application list.
//
// Not built yet but for setTransferEnabled:: each operation records its call
// and does nothing else (setClose: hides the window).
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include "CallLog.h"
#include "Controller.h"
#include "Widgets.h"

void Controller::FormatScan(const std::vector<std::string>&) {
  calllog::Record("FormatScan:");
}

void Controller::setTransfer(QObject*) {
  calllog::Record("setTransfer:");
}

void Controller::setTransferEnabled(bool enabled) {
  calllog::Record("setTransferEnabled:");
  Transfer_Button->setEnabled(!enabled);
  std::vector<QWidget*> locked;
  switch (iScanUtility) {
    case kTargetPDF:
      locked = {PDF_Utility_ComboBox, PDF_Application, PDF_Application_Language, PDF_FileFormat,
                PDF_FileFormat_Properties, PDF_FileOption, PDF_FileName, PDF_Folder_Button, PDF_Pad_Controller};
      break;
    case kTargetEMail:
      locked = {EMail_Utility_ComboBox, EMail_FileFormat, EMail_FileFormat_Properties, EMail_FileOption,
                EMail_Folder_Button, EMail_FileName, EMail_Pad_Controller};
      break;
    case kTargetFile:
    case kTargetScan:
    case kTargetOCR: {
      const Form f = form(iScanUtility);
      locked = {f.utility, f.fileFormat, f.fileFormatProperties, f.fileOption, f.folder, f.folderButton,
                f.fileName, f.padController};
      break;
    }
    default:
      break;
  }
  for (QWidget* w : locked) w->setEnabled(enabled);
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
