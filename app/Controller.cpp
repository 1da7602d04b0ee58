// The controller object: its globals, the form table, and the services it
// reaches through the busy guard.
#include "Controller.h"

#include <QMainWindow>

#include "MacUtility.h"
#include "Scanner.h"
#include "UiServices.h"

RxImage obj1;
RxImage obj2;
std::string defaultSaving;
std::string settingFile;

Controller::Controller(UiServices& services, QObject* parent) : QObject(parent), services_(services) {}

Controller::~Controller() {
  if (bRegistered) Scanner.Unregister();
}

Controller::Form Controller::form(int target) const {
  switch (target) {
    case kTargetPDF:
      return {PDF_Utility_View, PDF_Utility_ComboBox, PDF_Description_TextField, PDF_Rotation, PDF_Folder,
              PDF_FileName,     PDF_Pad,              PDF_Pad_Controller,        PDF_AutoCrop, PDF_AutoDeskew,
              PDF_FileFormat,   PDF_FileFormat_Properties, PDF_FileOption,     PDF_Folder_Button};
    case kTargetCopy:
      return {Copy_Utility_View, Copy_Utility_ComboBox, Copy_Description_TextField, Copy_Rotation, Copy_Folder,
              Copy_FileName,     Copy_Pad,              Copy_Pad_Controller,        Copy_AutoCrop, Copy_AutoDeskew,
              nullptr,           nullptr,               nullptr,                    nullptr};
    case kTargetEMail:
      return {EMail_Utility_View, EMail_Utility_ComboBox, EMail_Description_TextField, EMail_Rotation, EMail_Folder,
              EMail_FileName,     EMail_Pad,              EMail_Pad_Controller,        EMail_AutoCrop, EMail_AutoDeskew,
              EMail_FileFormat,   EMail_FileFormat_Properties, EMail_FileOption,       EMail_Folder_Button};
    case kTargetFile:
      return {File_Utility_View, File_Utility_ComboBox, File_Description_TextField, File_Rotation, File_Folder,
              File_FileName,     File_Pad,              File_Pad_Controller,        File_AutoCrop, File_AutoDeskew,
              File_FileFormat,   File_FileFormat_Properties, File_FileOption,       File_Folder_Button};
    case kTargetScan:
      return {Scan_Utility_View, Scan_Utility_ComboBox, Scan_Description_TextField, Scan_Rotation, Scan_Folder,
              Scan_FileName,     Scan_Pad,              Scan_Pad_Controller,        Scan_AutoCrop, Scan_AutoDeskew,
              Scan_FileFormat,   Scan_FileFormat_Properties, Scan_FileOption,       Scan_Folder_Button};
    default:
      return {OCR_Utility_View, OCR_Utility_ComboBox, OCR_Description_TextField, OCR_Rotation, OCR_Folder,
              OCR_FileName,     OCR_Pad,              OCR_Pad_Controller,        OCR_AutoCrop, OCR_AutoDeskew,
              OCR_FileFormat,   OCR_FileFormat_Properties, OCR_FileOption,     OCR_Folder_Button};
  }
}

QString LocalizedText(const char* key) { return QString::fromStdString(LocalizedString(key, "InfoPlist")); }

void Controller::alert(const QString& title, const QString& message) {
  const Busy busy(*this);
  services_.alert(title, message, LocalizedText("OK"));
}

int Controller::ask(const QString& title, const QString& message, const QStringList& buttons) {
  const Busy busy(*this);
  return services_.ask(title, message, buttons);
}

QString Controller::chooseFolder(const QString& title, const QString& start) {
  const Busy busy(*this);
  return services_.chooseFolder(mainWindow, title, start);
}

QString Controller::chooseFile(const QString& title, const QString& start, const QString& filter) {
  const Busy busy(*this);
  return services_.chooseFile(mainWindow, title, start, filter);
}

void Controller::unhide() {
  if (!mainWindow) return;
  mainWindow->show();
  mainWindow->raise();
  mainWindow->activateWindow();
}

void Controller::hideMainWindow() {
  if (mainWindow) mainWindow->hide();
}

bool Controller::isHidden() const { return !mainWindow || !mainWindow->isVisible(); }
