// Start-up, the 0.2 s device watch, quitting, and the support folders.
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <cstdio>
#include <utility>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTimer>

#include "CallLog.h"
#include "Clock.h"
#include "Controller.h"
#include "MacUtility.h"
#include "Scanner.h"
#include "Signals.h"
#include "UiServices.h"
#include "Widgets.h"

namespace {

constexpr int kWatchIntervalMs = 200;
// The watch asks the device on every fifth tick, once a second: each asking
// holds the main thread for a request and the driver's pause before it.
constexpr int kAskEveryTicks = 5;

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string TextOf(const cf::Dictionary* d, const char* key) {
  const auto* s = d ? cf::As<cf::String>(d->GetValue(key)) : nullptr;
  return s ? s->Text() : std::string();
}

}  // namespace

int BuildSourceList(const bool present[kScanApiSources], const bool bothSides[kScanApiSources], int a_iSource[20]) {
  int n = 0;
  auto add = [&](int source, int side) {
    if (n >= 10) return;
    a_iSource[n] = source;
    a_iSource[n + 10] = side;
    ++n;
  };
  for (int source = 0; source < kScanApiSources; ++source) {
    if (!present[source]) continue;
    if (bothSides[source]) {
      for (int side = 1; side <= 3; ++side) add(source, side);
    } else {
      add(source, 0);
    }
  }
  return n;
}

bool Controller::GetResourcePath() {
  sFolderFailure.clear();
  const std::string support = ApplicationSupportFolder();
  const cf::Ref properties = XMLLoad("properties", "plist");
  const auto* names = cf::As<cf::Dictionary>(properties.get());
  Product_Name = TextOf(names, "Product_Name");
  const std::string vendor = support + "/" + TextOf(names, "Vender_Name");
  const std::string product = vendor + "/" + Product_Name;
  const std::string utility = product + "/Utility";

  for (const std::string& folder : {vendor, product, utility, product + "/Shading", product + "/Temp"}) {
    if (!MakePrivateFolder(folder)) {
      sFolderFailure = folder;
      return false;
    }
  }

  // The settings file, then the four files the properties name, from the
  // bundle into Utility: only where no readable file stands.
  std::vector<std::pair<std::string, std::string>> files;  // source, destination
  if (auto source = AppResourcePath("Reg_Setting", "plist")) files.emplace_back(*source, utility + "/Reg_Setting.plist");
  for (const char* key : {"AdfColorMap", "AdfGrayMap", "icm", "icm1"}) {
    const std::string name = TextOf(names, key);
    if (name.empty()) continue;
    if (auto source = AppResourcePath(name, "")) files.emplace_back(*source, utility + "/" + name);
  }
  for (auto& [source, destination] : files) {
    std::string keptAside, error;
    if (!InstallDefaultFile(source, destination, &keptAside, &error)) SystemLog("%s", error.c_str());
    if (!keptAside.empty()) sKeptAside.push_back(keptAside);
  }
  return true;
}

bool Controller::OSVersionLess105() { return false; }

void Controller::awakeFromNib() {
  main_View->setCurrentWidget(Copy_Utility_View);
  GetTempSavePath();
  if (!GetResourcePath()) {
    alert("FolioPageScanner", LocalizedText("Can't make the folder \"%1\": something else stands in its place.")
                                  .arg(QString::fromStdString(sFolderFailure)));
    terminate(1);
    return;
  }
  ClearUnfinishedWrites();
  for (const std::string& aside : sKeptAside)
    alert("FolioPageScanner", LocalizedText("The settings file could not be read and was replaced by the factory "
                                            "settings.\nThe old file was kept as \"%1\".")
                                  .arg(QString::fromStdString(aside)));
  sKeptAside.clear();

  // The default output folder.
  defaultSaving =
      QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation).toStdString() + "/" + Product_Name;
  if (::access(defaultSaving.c_str(), F_OK) != 0) CreateDirectory(defaultSaving);
  if (!IsFolder(defaultSaving)) {
    alert("FolioPageScanner", LocalizedText("Can't make the folder \"%1\": something else stands in its place.")
                                  .arg(QString::fromStdString(defaultSaving)));
    terminate(1);
    return;
  }

  if (!Scanner.Register()) {
    alert("FolioPageScanner", LocalizedText("Can't find scanner"));
    Scanner.Unregister();
    terminate(1);
    return;
  }
  bRegistered = true;

  bIsTransfer = false;
  iTempFileIndex = 0;
  std::fill(std::begin(a_iSource), std::end(a_iSource), 0);
  bool present[kScanApiSources] = {};
  bool bothSides[kScanApiSources] = {};
  Scanner.GetCapability(present, bothSides);
  BuildSourceList(present, bothSides, a_iSource);

  ImageView::cropMarkerForView(previewImage);
  previewImage->setColor(Qt::black);
  previewImage->setEnable(true);

  setPrinterList();

  set_Button_Format(false);
  set_Button_Format_ModeSetting(0, false);
  read_Button_Format();
  // The stored standby time and alignment, and the lamp-off time to the
  // scanner: nothing else loads them.
  setScannerUtility_Format();
  // Before the first tick's preview.
  OfferEarlierPages();

  Scanner.EventCallback(true);

  delete mTimer;
  mTimer = new QTimer(this);
  mTimer->setInterval(kWatchIntervalMs);
  connect(mTimer, &QTimer::timeout, this, [this] { DoTimer(mTimer); });
  mTimer->start();

  bFirstOpen = true;
}

void Controller::showConnection(const QString& name) {
  if (name == ConnectName) return;
  ConnectName = name;
  const auto path = AppResourcePath(name.toStdString(), "png");
  Connect = path ? QIcon(QString::fromStdString(*path)) : QIcon();
  if (mainWindow) mainWindow->setWindowIcon(Connect);
  QApplication::setWindowIcon(Connect);
  services_.setStatusIcon(Connect, name);
}

void Controller::DoTimer(QObject*) {
  // Qt delivers timer events inside nested event loops (alerts, panels): no
  // command starts while another command, an alert or a panel runs.
  if (busy > 0 || iExitCode >= 0) return;
  const Busy hold(*this);

  const bool ask = iWatchTicks == 0;
  iWatchTicks = (iWatchTicks + 1) % kAskEveryTicks;
  if (ask) bConnected = Scanner.IsConnected();
  if (!bConnected) {
    showConnection("disconnect");
    showScannerState(watchedScannerState());
    return;
  }
  if (bFirstOpen) {
    bFirstOpen = false;
    if (iScanUtility == kTargetOCR && !OCRProgramInstalled()) alert("FolioPageScanner", OCRMissingMessage());
    if (iExitCode >= 0) return;
    setPreview(nullptr);
  }
  showConnection("connect");
  showScannerState(watchedScannerState());

  const int code = iKeptButton != 0 ? std::exchange(iKeptButton, 0) : Scanner.checkButton();
  if (code == 0) return;
  if (isHidden()) {
    unhide();
    return;
  }
  switch (code) {
    case 1:
      setClosePreview(nullptr);
      break;
    case 2:
      setColorScan(nullptr);
      break;
    case 3:
      setGrayscaleScan(nullptr);
      break;
    case 4:
      setTextScan(nullptr);
      break;
    default:
      break;
  }
}

void Controller::showScannerState(const QString& state) {
  if (!scannerState) return;
  scannerState->setText(state);
  // Seen at once, also inside a scan or a wait.
  PaintNow();
}

QString Controller::watchedScannerState() const {
  return bConnected ? LocalizedText("Ready") : LocalizedText("Not connected");
}

void Controller::trayActivated() {
  calllog::Record("trayActivated");
  unhide();
}

void Controller::showBusy(bool busy) {
  QWidget* controls = mainWindow ? mainWindow->centralWidget() : nullptr;
  if (!controls) return;
  if (busy) {
    QWidget* focus = QApplication::focusWidget();
    busyFocus = focus && controls->isAncestorOf(focus) ? focus : nullptr;
    controls->setEnabled(false);
    if (auto* line = qobject_cast<StatusLine*>(Scan_Message_TextField)) line->hold(true);
    return;
  }
  controls->setEnabled(true);
  if (auto* line = qobject_cast<StatusLine*>(Scan_Message_TextField)) line->hold(false);
  if (busyFocus && mainWindow->isActiveWindow()) busyFocus->setFocus(Qt::OtherFocusReason);
  busyFocus = nullptr;
}

Controller::Work::Work(Controller& c) : c_(c), busy_(c) {
  ++c_.working;
  if (c_.working == 1 && c_.iExitCode < 0 && SignalWatcher::received() == 0) CScanner::ClearStopRequest();
}

Controller::Work::~Work() {
  if (c_.working == 1) c_.EndCommandPresses();
  --c_.working;
}

// The button task reopens at the scan's stop and reports what the scanner
// latched meanwhile within its first rounds, and it latches a press within
// a round of its own: so many reads of its report, this far apart (clock),
// drop them.
constexpr int kDropRounds = 15, kDropRoundMs = 20;

void Controller::DropPanelPressesAlongside() {
  if (!bRegistered || iExitCode >= 0 || pressDropper.joinable()) return;
  pressesDropped = false;
  pressDropper = std::jthread([this] {
    // The rounds of dropPanelPresses, without its painting.
    for (int i = 0; i < kDropRounds; ++i) {
      if (const int code = Scanner.checkButton(); code != 0)
        std::fprintf(stderr, "button %d dropped: pressed while busy\n", code);
      platform::SleepMs(kDropRoundMs);
    }
    pressesDropped = true;
  });
}

void Controller::FinishPressDrop() {
  if (!pressDropper.joinable()) return;
  while (!pressesDropped.load()) {
    PaintNow();
    platform::SleepMs(10);
  }
  pressDropper.join();
}

void Controller::BeginHandOff() {
  if (bHandingOff || working == 0 || !bRegistered || iExitCode >= 0) return;
  FinishPressDrop();
  bHandingOff = true;
  if (const int code = Scanner.checkButton(); code != 0 && iKeptButton == 0) iKeptButton = code;
}

void Controller::EndCommandPresses() {
  FinishPressDrop();
  if (!bHandingOff) return;
  bHandingOff = false;
  dropPanelPresses();
}

void Controller::dropPanelPresses() {
  if (!bRegistered || iExitCode >= 0) return;
  for (int i = 0; i < kDropRounds; ++i) {
    if (const int code = Scanner.checkButton(); code != 0)
      std::fprintf(stderr, "button %d dropped: pressed while busy\n", code);
    PaintNow();
    platform::SleepMs(kDropRoundMs);
  }
}

void Controller::terminate(int exitCode) {
  if (iExitCode < 0) iExitCode = exitCode;
  if (mTimer) mTimer->stop();
  // A scan stops as Cancel stops it, an outside program waited for ends.
  CScanner::RequestStop();
  // Inside a command, an alert or a panel: its event loops end now, and the
  // last busy scope to close finishes the end.
  if (busy > 0) {
    QCoreApplication::exit(iExitCode);
    return;
  }
  finishTermination();
}

void Controller::finishTermination() {
  if (ending) return;
  ending = true;
  // Only a start-up that loaded the settings has anything to save.
  if (mTimer) saveUserState();
  if (bRegistered) {
    bRegistered = false;
    Scanner.Unregister();
  }
  QCoreApplication::exit(iExitCode);
}
