// The controller object: its globals, the form table, and the services it
// reaches through the busy guard.
#include "Controller.h"

#include <QMainWindow>

#include "AtomicFile.h"
#include "MacUtility.h"
#include "Progress.h"
#include "Scanner.h"
#include "UiServices.h"

// These four are process-wide, not members: the destructor does not clear them, so they outlive
// the controller.
RxImage obj1;
RxImage obj2;
std::string defaultSaving;
std::string settingFile;

Controller::Controller(UiServices& services, QObject* parent) : QObject(parent), services_(services) {}

Controller::~Controller() {
  // The flag guards against a second Unregister when the ending has already released the driver.
  if (bRegistered) Scanner.Unregister();
  cf::SetWriteJournal({});
}

const Controller::FormOutlets& Controller::formOutlets(int target) {
  using C = Controller;
  // Rows stand in target code order and columns in the field order of FormOutlets. The entries are
  // pointers to members, not widgets, so one static table serves before the windows are built and
  // for every controller.
  static const FormOutlets outlets[kTargets] = {
      {&C::PDF_Utility_View, &C::PDF_Utility_ComboBox, &C::PDF_Description_TextField, &C::PDF_Rotation, &C::PDF_Folder,
       &C::PDF_FileName, &C::PDF_Pad, &C::PDF_Pad_Controller, &C::PDF_AutoCrop, &C::PDF_AutoDeskew, &C::PDF_FileFormat,
       &C::PDF_FileFormat_Properties, &C::PDF_FileOption, &C::PDF_Folder_Button},
      {&C::Copy_Utility_View, &C::Copy_Utility_ComboBox, &C::Copy_Description_TextField, &C::Copy_Rotation,
       &C::Copy_Folder, &C::Copy_FileName, &C::Copy_Pad, &C::Copy_Pad_Controller, &C::Copy_AutoCrop,
       &C::Copy_AutoDeskew, nullptr, nullptr, nullptr, nullptr},
      {&C::EMail_Utility_View, &C::EMail_Utility_ComboBox, &C::EMail_Description_TextField, &C::EMail_Rotation,
       &C::EMail_Folder, &C::EMail_FileName, &C::EMail_Pad, &C::EMail_Pad_Controller, &C::EMail_AutoCrop,
       &C::EMail_AutoDeskew, &C::EMail_FileFormat, &C::EMail_FileFormat_Properties, &C::EMail_FileOption,
       &C::EMail_Folder_Button},
      {&C::File_Utility_View, &C::File_Utility_ComboBox, &C::File_Description_TextField, &C::File_Rotation,
       &C::File_Folder, &C::File_FileName, &C::File_Pad, &C::File_Pad_Controller, &C::File_AutoCrop,
       &C::File_AutoDeskew, &C::File_FileFormat, &C::File_FileFormat_Properties, &C::File_FileOption,
       &C::File_Folder_Button},
      {&C::Scan_Utility_View, &C::Scan_Utility_ComboBox, &C::Scan_Description_TextField, &C::Scan_Rotation,
       &C::Scan_Folder, &C::Scan_FileName, &C::Scan_Pad, &C::Scan_Pad_Controller, &C::Scan_AutoCrop,
       &C::Scan_AutoDeskew, &C::Scan_FileFormat, &C::Scan_FileFormat_Properties, &C::Scan_FileOption,
       &C::Scan_Folder_Button},
      {&C::OCR_Utility_View, &C::OCR_Utility_ComboBox, &C::OCR_Description_TextField, &C::OCR_Rotation, &C::OCR_Folder,
       &C::OCR_FileName, &C::OCR_Pad, &C::OCR_Pad_Controller, &C::OCR_AutoCrop, &C::OCR_AutoDeskew, &C::OCR_FileFormat,
       &C::OCR_FileFormat_Properties, &C::OCR_FileOption, &C::OCR_Folder_Button},
  };
  // A code outside 0 to 5 gets the OCR row: -1 and 6 both give row 5, so the array is never read
  // past its ends.
  return outlets[target >= 0 && target < kTargets ? target : kTargetOCR];
}

Controller::Form Controller::form(int target) const {
  const FormOutlets& o = formOutlets(target);
  // Applying a null member pointer is undefined, so the Copy form's four missing controls are
  // turned into null widgets here first.
  auto at = [this](auto member) { return member ? this->*member : nullptr; };
  // The values are matched to Form by position alone. Several neighbours share a type (folder,
  // fileName and pad are all QLineEdit), so a swapped pair would still compile.
  return {at(o.view),       at(o.utility),    at(o.description), at(o.rotation),   at(o.folder),
          at(o.fileName),   at(o.pad),        at(o.padController), at(o.autoCrop), at(o.autoDeskew),
          at(o.fileFormat), at(o.fileFormatProperties), at(o.fileOption), at(o.folderButton)};
}

QString LocalizedText(const char* key) { return QString::fromStdString(LocalizedString(key, "InfoPlist")); }

void Controller::alert(const QString& title, const QString& message) {
  // The guards close in reverse order: input is dropped again first, then the busy count falls.
  // Inside a command the count goes 1, 2, 1 and a pending end waits; with nothing else running it
  // goes 0, 1, 0 and the end is carried out on return.
  const Busy busy(*this);
  const BusyInput::Pause answer;
  services_.alert(title, message, LocalizedText("OK"));
}

// An end asked for while the question is up can be carried out before the caller receives the
// index, as the guards close first.
int Controller::ask(const QString& title, const QString& message, const QStringList& buttons) {
  const Busy busy(*this);
  const BusyInput::Pause answer;
  return services_.ask(title, message, buttons);
}

QString Controller::chooseFolder(const QString& title, const QString& start) {
  const Busy busy(*this);
  const BusyInput::Pause answer;
  return services_.chooseFolder(mainWindow, title, start);
}

QString Controller::chooseFile(const QString& title, const QString& start, const QString& filter) {
  const Busy busy(*this);
  const BusyInput::Pause answer;
  return services_.chooseFile(mainWindow, title, start, filter);
}

void Controller::unhide() {
  // The window is null until it is built and again once the application has deleted it.
  if (!mainWindow) return;
  mainWindow->show();
  mainWindow->raise();
  // While a progress window is up it stays above, with the focus (its
  // Cancel and Esc).
  if (!ProgressToFront()) mainWindow->activateWindow();
}

void Controller::hideMainWindow() {
  if (mainWindow) mainWindow->hide();
}

// A missing window counts as hidden; a minimized one does not, since Qt still reports it visible.
bool Controller::isHidden() const { return !mainWindow || !mainWindow->isVisible(); }
