// The actions of the target forms' controls: the target chooser, the value
// controls, the folder chooser, Default, and the filter on typed text.
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>

#include "CallLog.h"
#include "Controller.h"
#include "Settings.h"
#include "TextFilters.h"
#include "Widgets.h"

namespace {

// The index of the item the list shows; current for a sender that is no
// list or shows no item.
int ChosenIndex(QObject* sender, int current) {
  auto* list = qobject_cast<QComboBox*>(sender);
  return list && list->currentIndex() >= 0 ? list->currentIndex() : current;
}

// The state of the check box; current for a sender that is none.
bool Checked(QObject* sender, bool current) {
  auto* box = qobject_cast<QAbstractButton*>(sender);
  return box ? box->isChecked() : current;
}

// A field's text set anew, the cursor kept where the user left it.
void SetTextKeepingCursor(QLineEdit* field, const QString& text) {
  const int cursor = field->cursorPosition() - int(field->text().size() - text.size());
  field->setText(text);
  field->setCursorPosition(std::max(0, cursor));
}

}  // namespace

void Controller::setScanUtility(QObject* sender) {
  calllog::Record("setScanUtility:");
  // The target left keeps what was entered on its form; until the next
  // target's values are loaded, nothing is saved.
  saveUserState();
  bStateLoaded = false;
  iScanUtility = ChosenIndex(sender, iScanUtility);
  const cf::Ref tree = LoadSettings();
  if (auto* root = cf::As<cf::Dictionary>(tree.get())) {
    settings::SetInt(root, "ScanUtility", iScanUtility);
    WriteSettings(*root);
  }
  set_Button_Format(false);
  // Each target keeps its own mode values: the new target's are loaded, so
  // that its scans use them and the mode panel shows and saves them.
  set_Button_Format_ModeSetting(0, false);
  read_Button_Format();
  // An open mode settings panel shows the new target's values.
  if (WindowModeSetting && WindowModeSetting->isVisible()) read_ModeSetting();
  if (iScanUtility == kTargetOCR && !OCRProgramInstalled()) alert("FolioPageScanner", OCRMissingMessage());
}

void Controller::setPDFApplication(QObject* sender) {
  calllog::Record("setPDFApplication:");
  iPDFApplication = ChosenIndex(sender, iPDFApplication);
}

void Controller::setFileFormat(QObject* sender) {
  calllog::Record("setFileFormat:");
  iFileFormat = ChosenIndex(sender, iFileFormat);
  set_Button_Enabled();
}

void Controller::setFileProperties(QObject*) {
  calllog::Record("setFileProperties:");
  read_Button_Format_Properties();
  QDialog* panel = iScanUtility == kTargetPDF ? WindowPDFProperties
                   : iFileFormat == 0         ? WindowTIFProperties
                   : iFileFormat == 2         ? WindowJPEGProperties
                                              : nullptr;
  if (panel) panel->show();
}

void Controller::setFileOption(QObject* sender) {
  calllog::Record("setFileOption:");
  iFileOption = ChosenIndex(sender, iFileOption);
}

void Controller::setRotation(QObject* sender) {
  calllog::Record("setRotation:");
  iRotation = ChosenIndex(sender, iRotation);
  iRotation_Even_Odd = 0;
}

void Controller::setPad(QObject* sender) {
  calllog::Record("setPad:");
  int v = 0;
  QString typed;
  if (auto* stepper = qobject_cast<Stepper*>(sender)) {
    v = stepper->value();
  } else if (auto* field = qobject_cast<QLineEdit*>(sender)) {
    typed = field->text().trimmed();
    v = typed.toInt();
  }
  const bool taken = v >= 1 && v <= 9;
  if (taken) iPad = v;
  // The form shows the digits kept: the new value, or the stored one when
  // the new one is refused; a typed value refused is said so.
  const Form f = form(iScanUtility);
  f.pad->setText(QString::number(iPad));
  f.padController->setIntValue(iPad);
  if (!taken && !typed.isNull() && typed != QString::number(iPad))
    alert("FolioPageScanner", LocalizedText("The page number takes 1 to 9 digits: \"%1\" was not taken, and the "
                                            "form keeps %2.")
                                  .arg(typed)
                                  .arg(iPad));
}

void Controller::setAutoCrop(QObject* sender) {
  calllog::Record("setAutoCrop:");
  bAutoCrop = Checked(sender, bAutoCrop);
}

void Controller::setAutoDeskew(QObject* sender) {
  calllog::Record("setAutoDeskew:");
  bAutoDeskew = Checked(sender, bAutoDeskew);
}

void Controller::setFolder(QObject*) {
  calllog::Record("setFolder:");
  const QString chosen = chooseFolder(LocalizedText("Choose a folder"), QString::fromStdString(sFolder));
  if (chosen.isEmpty()) return;
  sFolder = chosen.toStdString();
  form(iScanUtility).folder->setText(chosen);
  // While pages are collected the folder button is free only for a folder
  // that takes no file.
  if (bIsTransfer) ApplyCollectionLock(true);
}

void Controller::setDescription(QObject* sender) {
  calllog::Record("setDescription:");
  if (auto* field = qobject_cast<QLineEdit*>(sender)) {
    sDescription = field->text().toStdString();
    field->setModified(false);
  }
}

void Controller::setDefault(QObject*) {
  calllog::Record("setDefault:");
  // The factory target, format, option and folder would take the collected
  // pages into another document.
  if (bIsTransfer) return;
  set_Button_Format(true);
  save_Button_Format();
  read_Button_Format();
}

void Controller::setApplicationLanguage(QObject*) {
  calllog::Record("setApplicationLanguage:");
  if (iScanUtility != kTargetOCR) return;
  read_Button_Format_OCRSetting();
  WindowOCR_Setting->show();
}

void Controller::CommitEditing() {
  if (iScanUtility < 0 || iScanUtility >= kTargets) return;
  // Only what the user typed and did not yet finish.
  const Form f = form(iScanUtility);
  if (f.description && f.description->isModified()) setDescription(f.description);
  if (f.pad && f.pad->isModified()) setPad(f.pad);
}

void Controller::controlTextDidChange(QObject* sender) {
  calllog::Record("controlTextDidChange:");
  auto* field = qobject_cast<QLineEdit*>(sender);
  if (!field) return;

  // The fields' validators refuse what breaks their rule as it is typed or
  // pasted; a text that reaches here otherwise is cleaned the same way.
  for (int t = 0; t < kTargets; ++t) {
    if (field != form(t).fileName) continue;
    if (!textfilter::FileNameOk(field->text())) SetTextKeepingCursor(field, textfilter::CleanFileName(field->text()));
    sFileName = field->text().toStdString();
    return;
  }

  auto digits = [&](int most) {
    if (!textfilter::DigitsOk(field->text(), most))
      SetTextKeepingCursor(field, textfilter::CleanDigits(field->text(), most));
    return field->text().toInt();
  };
  // A resolution field that holds no resolution (empty, or 0) leaves the
  // mode's resolution as it was: no scan is asked for at 0 dpi. Closing the
  // panel tells of it.
  const std::pair<QLineEdit*, int*> resolutions[] = {{PanelModeSet_Color_Resolution_Text, &iColorResoution},
                                                     {PanelModeSet_Gray_Resolution_Text, &iGrayResoution},
                                                     {PanelModeSet_Text_Resolution_Text, &iTextResoution}};
  for (const auto& [text, resolution] : resolutions) {
    if (field != text) continue;
    if (const int dpi = digits(textfilter::kResolutionDigits); dpi > 0) *resolution = dpi;
    return;
  }
  if (field == Copy_NumberOfCopies) iNumberOfCopies = digits(textfilter::kCopiesDigits);
}
