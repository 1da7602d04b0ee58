// The scanner utility panel: the standby time, the test scan and the
// position alignment; and quitting.
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>
#include <cstdio>

#include "CallLog.h"
#include "Controller.h"
#include "ImageApi.h"
#include "MacUtility.h"
#include "Scanner.h"
#include "Settings.h"
#include "Widgets.h"

using settings::Child;

namespace {

constexpr const char* kTestImageFile = "ScannerUtiliy.bmp";
// The test strip: the top-left 3.5 x 1.45 inches of the scan area (1/300
// inch), in colour at 100 dpi.
constexpr int kStripWidth = 1050;
constexpr int kStripHeight = 436;
constexpr uint32_t kStripDpi = 100;
// Each alignment offset runs from 0 to 20 pixels of the strip.
constexpr int kMostOffset = 20;

std::string TestImagePath() {
  return GetTempSavePath() + "/" + kTestImageFile;
}

// The lamp-off minutes the stepper offers: the driver keeps at most 15.
int StepperMinutes(const Controller& c, int minutes) {
  return std::clamp(minutes, c.stepperMinutes->minimum(), c.stepperMinutes->maximum());
}

// The stepper holds the minutes within its range; the field shows them as
// stored until the user steps.
void ShowMinutes(Controller& c) {
  c.stepperMinutes->setIntValue(StepperMinutes(c, c.iMinutes));
  c.textFieldMinutes->setText(QString::number(c.iMinutes));
}

// The alignment window cut anew from the page, saved and shown.
void ShowAlignmentWindow(Controller& c) {
  c.setPreviewSize(&obj2);
  const std::string path = TestImagePath();
  std::remove(path.c_str());
  c.setSaveScannerUtilityFile(obj2.get(), path);
  if (obj2)
    c.showPreviewImage(c.scannerUtilityPreviewImage, path);
  else
    c.scannerUtilityPreviewImage->clear();
}

// The arrows of one axis after a step: the decreasing one off at 0, the
// increasing one off at 20.
void EnableAxis(QPushButton* decrease, QPushButton* increase, int offset) {
  decrease->setEnabled(offset > 0);
  increase->setEnabled(offset <= kMostOffset - 1);
}

// One step of an offset, within 0 to 20, while a sample exists.
void Step(Controller& c, int& offset, int by, QPushButton* decrease, QPushButton* increase) {
  if (!obj2) return;
  if (offset + by < 0 || offset + by > kMostOffset) return;
  offset += by;
  ShowAlignmentWindow(c);
  EnableAxis(decrease, increase, offset);
}

void ClosePanel(Controller& c) {
  c.windowControllerScannerUtility->hide();
  std::remove(TestImagePath().c_str());
}

}  // namespace

void Controller::setScannerUtility(QObject*) {
  calllog::Record("setScannerUtility:");
  unhide();
  windowControllerScannerUtility->show();
  // Opening changes no value: minutes outside the stepper's range stay as
  // stored until the user steps.
  ShowMinutes(*this);
  matrixStandbyMode->selectCellWithTag(iStandbyMode);
  stepperMinutes->setEnabled(iStandbyMode != 0);
  // Opening only disables: the arrows keep the state their last step left.
  if (iButtonUp <= 0)
    buttonUP->setEnabled(false);
  else if (iButtonUp > kMostOffset - 1)
    buttonDown->setEnabled(false);
  if (iButtonLife <= 0)
    buttonLeft->setEnabled(false);
  else if (iButtonLife > kMostOffset - 1)
    buttonRight->setEnabled(false);
}

void Controller::setMinutes(QObject*) {
  calllog::Record("setMinutes:");
  iMinutes = stepperMinutes->value();
  textFieldMinutes->setText(QString::number(iMinutes));
}

void Controller::setStandbyMode(QObject* sender) {
  calllog::Record("setStandbyMode:");
  auto* matrix = qobject_cast<Matrix*>(sender);
  if (!matrix) matrix = matrixStandbyMode;
  iStandbyMode = matrix->selectedTag() > 0 ? 1 : 0;
  stepperMinutes->setEnabled(iStandbyMode != 0);
}

void Controller::setStandbyDefault(QObject*) {
  calllog::Record("setStandbyDefault:");
  const cf::Ref tree = LoadSettings();
  iMinutes = StepperMinutes(*this, settings::Int(Child(cf::As<cf::Dictionary>(tree.get()), "Standby Mode"), "default"));
  iStandbyMode = 1;
  ShowMinutes(*this);
  matrixStandbyMode->selectCellWithTag(1);
  stepperMinutes->setEnabled(true);
}

void Controller::setScan(QObject*) {
  calllog::Record("setScan:");
  const Work work(*this);
  _tagMYSCANINFO& r = Scanner.m_ScanInfo;
  r.bySource = uint8_t(a_iSource[iScanType]);
  r.bySide = uint8_t(a_iSource[iScanType + 10]);
  r.dwMode = 2;
  r.dwDpi = kStripDpi;
  r.iBrightness = 0;
  r.iContrast = 0;
  r.dGamma = 1.0;
  r.iLeft = 0;
  r.iTop = 0;
  r.iWidth = kStripWidth;
  r.iHeight = kStripHeight;
  r.iJpegQuality = -1;
  DoScanScannerUtility();
  ShowAlignmentWindow(*this);
}

void Controller::DoScanScannerUtility() {
  calllog::Record("DoScanScannerUtility");
  ImageApi image;
  const _tagMYSCANINFO& r = Scanner.m_ScanInfo;
  if (obj1) image.OnCloseImage(std::move(obj1));
  obj1 = image.BuildFormatScan(1, int(r.dwMode), r.iWidth, r.iHeight, r.dwDpi);
  if (!obj1) return;
  std::fputs("---------------Start Scan ScannerUtility---------------\n", stderr);
  showScannerState(LocalizedText("Scanning..."));
  const unsigned starts = Scanner.Starts();
  const bool scanned = Scanner.DoScanRastorix(r, obj1.get(), nullptr);
  if (Scanner.Starts() != starts) DropPanelPressesAlongside();
  showScannerState(watchedScannerState());
  std::fputs("---------------End Scan---------------\n", stderr);
  // A strip that was not read is no strip to align by.
  if (!scanned) {
    image.OnCloseImage(std::move(obj1));
    if (iExitCode < 0 && !CScanner::StopRequested())
      alert("FolioPageScanner",
            LocalizedText("The test scan did not succeed (the scanner answered %1).").arg(Scanner.ScanResult()));
  }
}

void Controller::setUp(QObject*) {
  calllog::Record("setUp:");
  Step(*this, iButtonUp, -1, buttonUP, buttonDown);
}

void Controller::setDown(QObject*) {
  calllog::Record("setDown:");
  Step(*this, iButtonUp, +1, buttonUP, buttonDown);
}

void Controller::setLeft(QObject*) {
  calllog::Record("setLeft:");
  Step(*this, iButtonLife, -1, buttonLeft, buttonRight);
}

void Controller::setRight(QObject*) {
  calllog::Record("setRight:");
  Step(*this, iButtonLife, +1, buttonLeft, buttonRight);
}

void Controller::setSaveScannerUtilityFile(const tagRX_IMAGE_OBJECT* image, const std::string& SavePath) {
  calllog::Record("setSaveScannerUtilityFile:SavePath:");
  if (!image) return;
  std::fputs("---------------Start Save Image---------------\n", stderr);
  ImageApi api;
  if (api.SaveImage(*image, RX_FORMAT_BMP, SavePath.c_str(), Scanner.m_ScanInfo.iJpegQuality) != RX_OK)
    SystemLog("scanner utility: %s: %s", SavePath.c_str(), RX_LastError().c_str());
  std::fputs("---------------End Save Image---------------\n", stderr);
}

void Controller::setScannerUtility_OK(QObject*) {
  calllog::Record("setScannerUtility_OK:");
  const cf::Ref tree = LoadSettings();
  if (auto* root = cf::As<cf::Dictionary>(tree.get())) {
    cf::Dictionary* standby = Child(root, "Standby Mode");
    settings::SetInt(standby, "minutes", iMinutes);
    settings::SetInt(standby, "StandbyMode", iStandbyMode);
    cf::Dictionary* alignment = Child(root, "Initial Scanning Position Alignment");
    settings::SetInt(alignment, "up", iButtonUp);
    settings::SetInt(alignment, "life", iButtonLife);
    WriteSettings(*root);
  }
  unsigned long minutes = iStandbyMode != 0 ? static_cast<unsigned long>(std::max(iMinutes, 0)) : 0;
  if (!Scanner.LampOffTime(&minutes)) SystemLog("scanner utility: the lamp-off time was not taken");
  ClosePanel(*this);
}

void Controller::setScannerUtility_Cancel(QObject*) {
  calllog::Record("setScannerUtility_Cancel:");
  ClosePanel(*this);
}

void Controller::setScannerUtility_Help(QObject*) {
  calllog::Record("setScannerUtility_Help:");
}

void Controller::quit(QObject*) {
  calllog::Record("quit:");
  // Busy: a Cancel, then the end without a question; the collected pages
  // are kept and offered at the next start.
  if (working > 0) {
    terminate(0);
    return;
  }
  // What was entered is kept; pages collected and not yet transferred are
  // never left without asking.
  saveUserState();
  if (!ConfirmUnsavedSettings()) return;
  if (!ResolveCollectedPages()) return;
  terminate(0);
}
