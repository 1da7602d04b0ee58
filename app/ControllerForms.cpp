// The target forms: loading the current target's settings into the members,
// filling its form, switching forms, and the enabling rules.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>

#include "CallLog.h"
#include "Controller.h"
#include "Settings.h"
#include "Widgets.h"

using settings::Child;

namespace {

// A null widget is skipped, so a rule can name a control that a form does not have.
void Enable(QWidget* w, bool enabled) {
  if (w) w->setEnabled(enabled);
}

}  // namespace

// Fills the members only; the widgets change when read_Button_Format runs afterwards. The target
// comes from the saved ScanUtility even when isDefault is true, which is why setScanUtility writes
// the new index before calling this. Values not yet saved are overwritten.
void Controller::set_Button_Format(bool isDefault) {
  calllog::Record("set_Button_Format:");
  const cf::Ref tree = LoadSettings();
  cf::Dictionary* root = cf::As<cf::Dictionary>(tree.get());

  iScanUtility = settings::Int(root, "ScanUtility");
  iPreviewMode = settings::Int(root, "PreviewMode");
  fDefineGamma = settings::Float(root, "DefineGamma");

  const cf::Dictionary* adf = Child(TargetEntry(root, isDefault), "ADF");
  sDescription = settings::Text(adf, "Description");
  iRotation = settings::Int(adf, "Rotation");
  sFolder = settings::Text(adf, "Folder");
  sFileName = settings::Text(adf, "FileName");
  iPad = settings::Int(adf, "Pad");
  bAutoCrop = settings::Bool(adf, "AutoCrop");
  bAutoDeskew = settings::Bool(adf, "AutoDeskew");
  if (sFolder.empty()) sFolder = defaultSaving;

  // Only the current target's own values are loaded. Members outside its case keep what the
  // previous target left, so iFileFormat is unchanged after a switch to the copy target.
  switch (iScanUtility) {
    case kTargetPDF:
      iPDFApplication = settings::Int(adf, "PDFApplication");
      iFileFormat = settings::Int(adf, "FileFormat");
      iFileOption = settings::Int(adf, "FileOption");
      iPropertiesPDF = settings::Int(adf, "PropertiesPDF");
      break;
    case kTargetCopy:
      iPrinterList = settings::Int(adf, "PrinterList");
      sPrinterName = settings::Text(adf, "PrinterName");
      bFitToPage = settings::Bool(adf, "FitToPage");
      fFitToPageSize = settings::Float(adf, "FitToPageSize");
      bCenterOnPage = settings::Bool(adf, "CenterOnPage");
      iNumberOfCopies = settings::Int(adf, "NumberOfCopies");
      break;
    case kTargetEMail:
    case kTargetFile:
    case kTargetScan:
    case kTargetOCR:
      iFileFormat = settings::Int(adf, "FileFormat");
      iFileOption = settings::Int(adf, "FileOption");
      iPropertiesJPEG = settings::Int(adf, "PropertiesJPEG");
      iPropertiesTIFF = settings::Int(adf, "PropertiesTIFF");
      // This test relies on the numeric order of the target constants; renumbering them would
      // change which targets load an application.
      if (iScanUtility >= kTargetScan) iScanApplication = settings::Int(adf, "ScanApplication");
      if (iScanUtility == kTargetOCR) iLanguage = settings::Int(adf, "Language");
      break;
    default:
      break;
  }
  iRotation_Even_Odd = 0;
}

// Copies the members into the current target's form and ends the load begun by set_Button_Format.
// QLineEdit::setText clears the modified flag, so CommitEditing later finds only what the user
// typed since. A target out of range fills no form, yet the enabling rules still run.
void Controller::read_Button_Format() {
  calllog::Record("read_Button_Format");
  const cf::Ref tree = LoadSettings();
  cf::Dictionary* root = cf::As<cf::Dictionary>(tree.get());
  const cf::Dictionary* applications = Child(getChildPrefsScannerType(0, root), "Applications");

  Preview_Mode->selectCellWithTag(iPreviewMode);
  if (iScanUtility >= 0 && iScanUtility < kTargets) {
    const Form f = form(iScanUtility);
    SelectItem(f.utility, iScanUtility);
    f.description->setText(QString::fromStdString(sDescription));
    if (f.fileFormat) {
      // Every OCR code from 2 on names the HTML output, the list's last item.
      const int item = iScanUtility == kTargetOCR && iFileFormat > 2 ? 2 : iFileFormat;
      // For OCR a code of 5 selects item 2, while iFileFormat itself stays 5 and is not narrowed
      // by being shown.
      SelectItem(f.fileFormat, item);
      SelectItem(f.fileOption, iFileOption);
    }
    SelectItem(f.rotation, iRotation);
    f.folder->setText(QString::fromStdString(sFolder));
    f.fileName->setText(QString::fromStdString(sFileName));
    f.pad->setText(QString::number(iPad));
    f.padController->setIntValue(iPad);
    f.autoCrop->setChecked(bAutoCrop);
    f.autoDeskew->setChecked(bAutoDeskew);
    switch (iScanUtility) {
      case kTargetPDF:
        SelectItem(PDF_Application, iPDFApplication);
        break;
      case kTargetCopy:
        // The printers as they are now; the stored one found by its name.
        setPrinterList();
        // The name wins over the stored index, since the list may have changed order: with index 1
        // stored and the name now found at 3, iPrinterList becomes 3. A name not found leaves the
        // index as it was.
        if (!sPrinterName.empty()) {
          const int found = Copy_PrinterList->findText(QString::fromStdString(sPrinterName));
          if (found >= 0) iPrinterList = found;
        }
        if (Copy_PrinterList->count() > 0) SelectItem(Copy_PrinterList, iPrinterList);
        Copy_FitToPage->setChecked(bFitToPage);
        Copy_FitToPage_Slider->setFloatValue(fFitToPageSize);
        // The small addition lifts floats that lie just under a half: 1.005f is held as about
        // 1.004999995 and would print 1.00, but prints 1.01 with it.
        Copy_FitToPage_Text->setText(QString::asprintf("%.2f", double(fFitToPageSize + 0.000005f)));
        Copy_CenterOnPage->setChecked(bCenterOnPage);
        Copy_NumberOfCopies->setText(QString::number(iNumberOfCopies));
        break;
      case kTargetScan:
        FillApplicationList(Scan_Application, applications, iScanApplication);
        break;
      case kTargetOCR:
        FillApplicationList(OCR_Application, applications, iScanApplication);
        break;
      default:
        break;
    }
  }
  change_Utility_View(iScanUtility);
  set_Button_Enabled();
  // Set last, once members and form agree; setScanUtility clears it so that nothing is saved
  // halfway through a switch.
  bStateLoaded = true;
}

void Controller::change_Utility_View(int target) {
  calllog::Record("change_Utility_View:");
  if (target >= 0 && target < kTargets && main_View->currentWidget() != form(target).view)
    main_View->setCurrentWidget(form(target).view);
  iRotation_Even_Odd = 0;
}

// Works from the members alone, so call it after changing iFileFormat, bFitToPage or bIsTransfer.
// The collection lock has to stay the last step, as the Enable calls before it could undo it.
void Controller::set_Button_Enabled() {
  calllog::Record("set_Button_Enabled");
  // Format 0 enables both controls, 2 only the properties, 5 only the option, and other formats
  // neither.
  const bool option = iFileFormat == 0 || iFileFormat == 5;
  const bool properties = iFileFormat == 0 || iFileFormat == 2;
  for (int t : {kTargetEMail, kTargetFile, kTargetScan}) {
    Enable(form(t).fileOption, option);
    Enable(form(t).fileFormatProperties, properties);
  }
  if (iScanUtility == kTargetPDF) {
    Enable(PDF_FileFormat_Properties, true);
    Enable(PDF_FileOption, true);
  }
  if (iScanUtility == kTargetOCR) {
    Enable(OCR_FileFormat_Properties, false);
    Enable(OCR_FileOption, true);
  }
  // The PDF viewer takes no language.
  if (PDF_Application_Language) PDF_Application_Language->hide();
  Enable(Copy_FitToPage_Slider, !bFitToPage);
  Enable(Transfer_Button, bIsTransfer);
  // Only the OCR target depends on an installed program; the others leave the scan buttons enabled
  // here.
  const bool scans = iScanUtility != kTargetOCR || OCRProgramInstalled();
  for (QPushButton* b : {ColorScanButton, GrayScanButton, TextScanButton}) Enable(b, scans);
  // Whatever the rules enable, the collection keeps locked.
  if (bIsTransfer) ApplyCollectionLock(true);
}

void Controller::set_ScanApplication_Enabled() {
  calllog::Record("set_ScanApplication_Enabled");
  const cf::Ref tree = LoadSettings();
  const cf::Dictionary* applications =
      Child(getChildPrefsScannerType(0, cf::As<cf::Dictionary>(tree.get())), "Applications");
  // The application at index 0 can be neither edited nor removed.
  const bool fixed = iScanApplication == 0;
  Enable(PanelApplication_Edit, !fixed);
  Enable(PanelApplication_Remove, !fixed);
  // With four entries a fifth can still be added; at five the button is disabled. A missing
  // dictionary counts as having room.
  Enable(PanelApplication_Add, !applications || applications->Count() <= 4);
}
