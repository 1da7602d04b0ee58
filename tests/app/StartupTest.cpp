// Start-up and the device watch on the virtual scanner: registration, the
// order of start-up, the window's outlets, the first tick, the source list,
// the front-panel codes, the hidden window, the connection image, and the
// end on SIGTERM.
#include <signal.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Device.h"
#include "Settings.h"
#include "Widgets.h"
#include "app/AppFixture.h"

namespace fs = std::filesystem;

namespace {

// Runs seen whenever the progress window is shown (on the main thread,
// inside the call that shows it).
class ShowWatch : public QObject {
 public:
  explicit ShowWatch(std::function<void()> seen) : seen_(std::move(seen)) { qApp->installEventFilter(this); }
  ~ShowWatch() override { qApp->removeEventFilter(this); }
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Show && o->objectName() == "mProgressWindow") seen_();
    return false;
  }

 private:
  std::function<void()> seen_;
};

const std::vector<std::string> kStartUpCalls = {
    "cropMarkerForView:", "setColor:", "setEnable:", "setPrinterList", "set_Button_Format:",
    "set_Button_Format_ModeSetting:isDefault:", "read_Button_Format", "change_Utility_View:", "set_Button_Enabled",
    "setScannerUtility_Format"};

// Commands the watch starts for a front-panel code.
const std::vector<std::string> kCommands = {"setClosePreview:", "setColorScan:", "setGrayscaleScan:",
                                            "setTextScan:"};
int Commands() {
  int n = 0;
  for (const std::string& c : kCommands) n += calllog::Count(c);
  return n;
}
// The commands among the calls recorded, in order (without what they call).
std::vector<std::string> CommandsRun() {
  std::vector<std::string> out;
  for (const std::string& e : calllog::Entries())
    if (std::find(kCommands.begin(), kCommands.end(), e) != kCommands.end()) out.push_back(e);
  return out;
}

class StartupTest : public ControllerTest {};

TEST_F(StartupTest, WithoutAScannerStartUpAlertsAndEnds) {
  EXPECT_EQ(StartApp(""), 1);
  ASSERT_EQ(app->services().alerts.size(), 1u);
  const auto& a = app->services().alerts[0];
  EXPECT_EQ(a.title, "FolioPageScanner");
  EXPECT_EQ(a.message, "Can't find scanner");
  EXPECT_EQ(a.button, "OK");
  EXPECT_FALSE(app->c().bRegistered);
  EXPECT_EQ(app->c().mTimer, nullptr);
  EXPECT_TRUE(app->services().statusIcons.isEmpty());
  EXPECT_EQ(calllog::Count("set_Button_Format:"), 0);
  EXPECT_TRUE(app->c().isHidden());
}

TEST_F(StartupTest, StartUpRunsItsStepsInOrderAndStartsTheWatch) {
  ASSERT_EQ(StartApp(), -1);
  Controller& c = app->c();
  EXPECT_TRUE(c.bRegistered);
  EXPECT_EQ(calllog::Entries(), kStartUpCalls);
  ASSERT_NE(c.mTimer, nullptr);
  EXPECT_EQ(c.mTimer->interval(), 200);
  EXPECT_TRUE(c.bFirstOpen);
  EXPECT_FALSE(c.isHidden());
  // The form of the target the settings name (the factory's: File).
  EXPECT_EQ(c.main_View->currentWidget(), c.File_Utility_View);
  EXPECT_EQ(defaultSaving, env->Path("Documents/Lumafolio9100"));
  EXPECT_TRUE(fs::is_directory(defaultSaving));
  EXPECT_TRUE(fs::is_directory(SupportFolder() + "/Temp"));
  // The product offers its flatbed only.
  EXPECT_EQ(c.a_iSource[0], SCANAPI_SOURCE_FLATBED);
  EXPECT_EQ(c.a_iSource[10], 0);
  EXPECT_EQ(c.iScanType, 0);
  EXPECT_TRUE(app->services().alerts.empty());
  EXPECT_TRUE(app->services().statusIcons.isEmpty());  // the first tick sets it
}

// Every outlet is a widget whose object name is the outlet's, and the
// controller holds that widget.
TEST_F(StartupTest, EveryOutletIsAWidgetOfItsName) {
  ASSERT_EQ(StartApp(), -1);
  Controller& c = app->c();
  std::vector<std::pair<QString, QObject*>> outlets = {
      {"main_View", c.main_View},
      {"previewImage", c.previewImage},
      {"Transfer_Button", c.Transfer_Button},
      {"Preview_Mode", c.Preview_Mode},
      {"Preview_Close", c.Preview_Close},
      {"Scan_Message_TextField", c.Scan_Message_TextField},
      {"ColorScanButton", c.ColorScanButton},
      {"GrayScanButton", c.GrayScanButton},
      {"TextScanButton", c.TextScanButton},
      {"PDF_Application", c.PDF_Application},
      {"PDF_Application_Language", c.PDF_Application_Language},
      {"OCR_Application", c.OCR_Application},
      {"OCR_Application_Language", c.OCR_Application_Language},
      {"Scan_Application", c.Scan_Application},
      {"Copy_PrinterList", c.Copy_PrinterList},
      {"Copy_FitToPage", c.Copy_FitToPage},
      {"Copy_FitToPage_Slider", c.Copy_FitToPage_Slider},
      {"Copy_FitToPage_Text", c.Copy_FitToPage_Text},
      {"Copy_CenterOnPage", c.Copy_CenterOnPage},
      {"Copy_NumberOfCopies", c.Copy_NumberOfCopies},
      {"PanelJPEGProperties", c.PanelJPEGProperties},
      {"WindowJPEGProperties", c.WindowJPEGProperties},
      {"PanelTIFProperties", c.PanelTIFProperties},
      {"WindowTIFProperties", c.WindowTIFProperties},
      {"PanelPDFProperties", c.PanelPDFProperties},
      {"WindowPDFProperties", c.WindowPDFProperties},
      {"PanelProperties_JPEG_Slider", c.PanelProperties_JPEG_Slider},
      {"PanelProperties_TIFF_Slider", c.PanelProperties_TIFF_Slider},
      {"PanelProperties_PDF_Slider", c.PanelProperties_PDF_Slider},
      {"PanelProperties_JPEG_Text", c.PanelProperties_JPEG_Text},
      {"PanelProperties_TIFF_Text", c.PanelProperties_TIFF_Text},
      {"PanelProperties_PDF_Text", c.PanelProperties_PDF_Text},
      {"PanelOCR_Setting", c.PanelOCR_Setting},
      {"WindowOCR_Setting", c.WindowOCR_Setting},
      {"PanelOCR_Setting_Language_TextField", c.PanelOCR_Setting_Language_TextField},
      {"PanelOCR_Setting_Language_ComboBox", c.PanelOCR_Setting_Language_ComboBox},
      {"PanelOCR_Setting_OK", c.PanelOCR_Setting_OK},
      {"PanelOCR_Setting_Default", c.PanelOCR_Setting_Default},
      {"PanelApplication", c.PanelApplication},
      {"WindowApplication", c.WindowApplication},
      {"PanelApplication_Add", c.PanelApplication_Add},
      {"PanelApplication_Edit", c.PanelApplication_Edit},
      {"PanelApplication_Remove", c.PanelApplication_Remove},
      {"PanelApplication_Close", c.PanelApplication_Close},
      {"PanelApplication_ComboBox", c.PanelApplication_ComboBox},
      {"PanelDialog", c.PanelDialog},
      {"WindowDialog", c.WindowDialog},
      {"PanelDialog_Application", c.PanelDialog_Application},
      {"PanelDialog_ApplicationName", c.PanelDialog_ApplicationName},
      {"PanelScannerUtility", c.PanelScannerUtility},
      {"windowControllerScannerUtility", c.windowControllerScannerUtility},
      {"textFieldMinutes", c.textFieldMinutes},
      {"stepperMinutes", c.stepperMinutes},
      {"matrixStandbyMode", c.matrixStandbyMode},
      {"buttonUP", c.buttonUP},
      {"buttonDown", c.buttonDown},
      {"buttonLeft", c.buttonLeft},
      {"buttonRight", c.buttonRight},
      {"scannerUtilityPreviewImage", c.scannerUtilityPreviewImage},
      {"PanelModeSetting", c.PanelModeSetting},
      {"WindowModeSetting", c.WindowModeSetting},
      {"PanelModePreviewImage", c.PanelModePreviewImage},
      {"PanelModePreviewImageAfter", c.PanelModePreviewImageAfter},
      {"PanelModeSetting_TabView", c.PanelModeSetting_TabView},
      {"PanelModeSet_Color_Resolution_Text", c.PanelModeSet_Color_Resolution_Text},
      {"PanelModeSet_Color_Resolution_ComboBox", c.PanelModeSet_Color_Resolution_ComboBox},
      {"PanelModeSet_Color_Descreen", c.PanelModeSet_Color_Descreen},
      {"PanelModeSet_Color_Gamma_Text", c.PanelModeSet_Color_Gamma_Text},
      {"PanelModeSet_Color_Saturation_Text", c.PanelModeSet_Color_Saturation_Text},
      {"PanelModeSet_Color_Brightness_Text", c.PanelModeSet_Color_Brightness_Text},
      {"PanelModeSet_Color_Constrast_Text", c.PanelModeSet_Color_Constrast_Text},
      {"PanelModeSet_Color_Gamma_Slider", c.PanelModeSet_Color_Gamma_Slider},
      {"PanelModeSet_Color_Saturation_Slider", c.PanelModeSet_Color_Saturation_Slider},
      {"PanelModeSet_Color_Brightness_Slider", c.PanelModeSet_Color_Brightness_Slider},
      {"PanelModeSet_Color_Constrast_Slider", c.PanelModeSet_Color_Constrast_Slider},
      {"PanelModeSet_Gray_Resolution_Text", c.PanelModeSet_Gray_Resolution_Text},
      {"PanelModeSet_Gray_Resolution_ComboBox", c.PanelModeSet_Gray_Resolution_ComboBox},
      {"PanelModeSet_Gray_Descreen", c.PanelModeSet_Gray_Descreen},
      {"PanelModeSet_Gray_Gamma_Text", c.PanelModeSet_Gray_Gamma_Text},
      {"PanelModeSet_Gray_Brightness_Text", c.PanelModeSet_Gray_Brightness_Text},
      {"PanelModeSet_Gray_Constrast_Text", c.PanelModeSet_Gray_Constrast_Text},
      {"PanelModeSet_Gray_Gamma_Slider", c.PanelModeSet_Gray_Gamma_Slider},
      {"PanelModeSet_Gray_Brightness_Slider", c.PanelModeSet_Gray_Brightness_Slider},
      {"PanelModeSet_Gray_Constrast_Slider", c.PanelModeSet_Gray_Constrast_Slider},
      {"PanelModeSet_Text_Resolution_Text", c.PanelModeSet_Text_Resolution_Text},
      {"PanelModeSet_Text_Resolution_ComboBox", c.PanelModeSet_Text_Resolution_ComboBox},
      {"PanelModeSet_Text_Brightness_Text", c.PanelModeSet_Text_Brightness_Text},
      {"PanelModeSet_Text_Brightness_Slider", c.PanelModeSet_Text_Brightness_Slider},
  };
  for (int t = 0; t < kTargets; ++t) {
    const QString word = kTargetWords[t];
    const Controller::Form f = c.form(t);
    outlets.insert(outlets.end(), {{word + "_Utility_View", f.view},
                                   {word + "_Utility_ComboBox", f.utility},
                                   {word + "_Description_TextField", f.description},
                                   {word + "_Rotation", f.rotation},
                                   {word + "_Folder", f.folder},
                                   {word + "_FileName", f.fileName},
                                   {word + "_Pad", f.pad},
                                   {word + "_Pad_Controller", f.padController},
                                   {word + "_AutoCrop", f.autoCrop},
                                   {word + "_AutoDeskew", f.autoDeskew}});
    if (t == kTargetCopy) {
      EXPECT_EQ(f.fileFormat, nullptr);
      EXPECT_EQ(f.folderButton, nullptr);
      continue;
    }
    outlets.insert(outlets.end(), {{word + "_FileFormat", f.fileFormat},
                                   {word + "_FileFormat_Properties", f.fileFormatProperties},
                                   {word + "_FileOption", f.fileOption},
                                   {word + "_Folder_Button", f.folderButton}});
  }
  EXPECT_EQ(outlets.size(), 168u);  // every outlet of the controller
  for (auto& [name, member] : outlets) {
    SCOPED_TRACE(name.toStdString());
    QWidget* widget = app->Outlet(name);
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(widget, member);
    // One widget of that name in the whole tree.
    EXPECT_EQ(c.mainWindow->findChildren<QWidget*>(name).size(), 1);
  }
  // The six forms stand in main_View; the lists hold their items in code order.
  EXPECT_EQ(c.main_View->count(), kTargets);
  EXPECT_EQ(c.PDF_Utility_ComboBox->count(), kTargets);
  EXPECT_EQ(c.File_FileFormat->count(), 6);
  EXPECT_EQ(c.File_Rotation->count(), 5);
  EXPECT_EQ(c.Preview_Mode->cellWithTag(2)->text(), "Color");
}

// The first connected tick runs the first-open duties once; every tick
// shows "connect".
TEST_F(StartupTest, TheFirstTickPreviewsOnceAndShowsTheConnection) {
  ASSERT_EQ(StartApp(), -1);
  calllog::Clear();
  app->Tick();
  // The preview is the tick's one command (what it calls is its own).
  ASSERT_FALSE(calllog::Entries().empty());
  EXPECT_EQ(calllog::Entries().front(), "setPreview:");
  EXPECT_EQ(calllog::Count("setPreview:"), 1);
  EXPECT_FALSE(app->c().bFirstOpen);
  EXPECT_EQ(app->c().ConnectName, "connect");
  EXPECT_FALSE(app->c().Connect.isNull());
  EXPECT_EQ(app->services().statusIcons, QStringList{"connect"});
  app->Tick(3);
  EXPECT_EQ(calllog::Count("setPreview:"), 1);
  EXPECT_EQ(app->services().statusIcons, QStringList{"connect"});
  EXPECT_TRUE(app->services().alerts.empty());
}

// With the OCR target and its program missing the first tick alerts before
// the preview; with another target it does not.
TEST_F(StartupTest, TheOCRAlertComesBeforeTheFirstPreview) {
  for (int target : {kTargetOCR, kTargetFile}) {
    SCOPED_TRACE(target);
    calllog::Clear();
    ASSERT_EQ(StartApp(), -1);
    cf::Ref tree = app->c().LoadSettings();
    auto* root = cf::As<cf::Dictionary>(tree.get());
    settings::SetText(root, "OCRProgram", "no-such-ocr-program");
    app->c().WriteSettings(*root);
    app->c().iScanUtility = target;
    int previewsDuringAlert = -1;
    app->services().onAlert = [&](const RecordingServices::Alert&) {
      previewsDuringAlert = calllog::Count("setPreview:");
    };
    app->Tick();
    EXPECT_EQ(calllog::Count("setPreview:"), 1);
    if (target == kTargetOCR) {
      ASSERT_EQ(app->services().alerts.size(), 1u);
      EXPECT_EQ(previewsDuringAlert, 0);
      EXPECT_EQ(app->services().alerts[0].title, "FolioPageScanner");
      EXPECT_EQ(app->services().alerts[0].message,
                "The OCR/BCR software is not installed \nor has been removed from your system.\n"
                "Please install the OCR program \"no-such-ocr-program\".");
    } else {
      EXPECT_TRUE(app->services().alerts.empty());
    }
    app.reset();
  }
}

TEST_F(StartupTest, TheSourceList) {
  struct Case {
    const char* what;
    std::array<bool, 5> present;
    std::array<bool, 5> both;
    std::vector<std::pair<int, int>> list;
  };
  const Case cases[] = {
      {"flatbed", {true, false, false, false, false}, {}, {{0, 0}}},
      {"flatbed and a two-sided feeder",
       {true, false, false, true, false},
       {false, false, false, true, false},
       {{0, 0}, {3, 1}, {3, 2}, {3, 3}}},
      {"a two-sided feeder only", {false, false, false, true, false}, {false, false, false, true, false},
       {{3, 1}, {3, 2}, {3, 3}}},
      {"a one-sided feeder and a two-sided sheet feeder",
       {false, false, false, true, true},
       {false, false, false, false, true},
       {{3, 0}, {4, 1}, {4, 2}, {4, 3}}},
      {"every source two-sided: ten entries",
       {true, true, true, true, true},
       {true, true, true, true, true},
       {{0, 1}, {0, 2}, {0, 3}, {1, 1}, {1, 2}, {1, 3}, {2, 1}, {2, 2}, {2, 3}, {3, 1}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    int list[20];
    std::fill(std::begin(list), std::end(list), -1);
    ASSERT_EQ(BuildSourceList(k.present.data(), k.both.data(), list), int(k.list.size()));
    for (size_t i = 0; i < k.list.size(); ++i) {
      EXPECT_EQ(list[i], k.list[i].first) << i;
      EXPECT_EQ(list[i + 10], k.list[i].second) << i;
    }
    if (k.list.size() < 10) {
      EXPECT_EQ(list[k.list.size()], -1);  // nothing past the list
    }
  }
}

// The virtual feeder models, as their capability reports them.
TEST_F(StartupTest, TheSourceListOfTheFeederModels) {
  struct Case {
    const char* model;
    const char* fixture;
    std::vector<std::pair<int, int>> list;
  };
  for (const Case& k : {Case{"gl846", "api-feeder", {{0, 0}, {3, 1}, {3, 2}, {3, 3}}},
                        Case{"gl841", "api-sheetfed", {{4, 1}, {4, 2}, {4, 3}}}}) {
    SCOPED_TRACE(k.model);
    env->UseFixture(std::string(DRAVEX_TEST_FIXTURES) + "/" + k.fixture);
    ASSERT_EQ(StartApp(k.model), -1);
    for (size_t i = 0; i < k.list.size(); ++i) {
      EXPECT_EQ(app->c().a_iSource[i], k.list[i].first) << i;
      EXPECT_EQ(app->c().a_iSource[i + 10], k.list[i].second) << i;
    }
    app.reset();
  }
}

// Front-panel codes 1 to 4 start their commands; 0 and any other code
// (5, 255) start none.
TEST_F(StartupTest, TheFrontPanelCodes) {
  // The product's panel, with two buttons besides whose codes mean nothing
  // to the application: the driver reports an unknown code as it comes.
  vscan::ModelConfig model = vscan::Model("default");
  model.buttons.push_back({"Five", 0x07, 0});
  model.buttons.push_back({"All", 0xFF, 0});
  AttachScanner(model);
  ASSERT_EQ(StartApp(""), -1);
  app->Tick();  // the first tick's preview
  calllog::Clear();
  app->Tick(3);
  EXPECT_EQ(Commands(), 0);  // code 0
  struct Case {
    size_t button;
    const char* command;  // null: none
  };
  for (const Case& k : {Case{0, "setClosePreview:"}, Case{1, "setColorScan:"}, Case{2, "setGrayscaleScan:"},
                        Case{3, "setTextScan:"}, Case{6, nullptr}, Case{7, nullptr}}) {
    SCOPED_TRACE(model.buttons[k.button].name);
    calllog::Clear();
    scanner->PressButton(k.button);
    scanner->ReleaseButton(k.button);
    if (k.command) {
      EXPECT_TRUE(app->TickUntil([&] { return Commands() > 0; }));
      EXPECT_EQ(CommandsRun(), std::vector<std::string>{k.command});
    } else {
      // The code is read and dropped: the next press is seen again.
      app->TickUntil([] { return false; }, 10);
      EXPECT_EQ(Commands(), 0);
    }
  }
}

TEST_F(StartupTest, ACodeWhileHiddenOnlyShowsTheWindow) {
  ASSERT_EQ(StartApp(), -1);
  app->Tick();
  app->c().hideMainWindow();
  ASSERT_TRUE(app->c().isHidden());
  calllog::Clear();
  scanner->PressButton(1);
  scanner->ReleaseButton(1);
  EXPECT_TRUE(app->TickUntil([&] { return !app->c().isHidden(); }));
  EXPECT_EQ(Commands(), 0);
  // Shown, the next press acts.
  scanner->PressButton(1);
  scanner->ReleaseButton(1);
  EXPECT_TRUE(app->TickUntil([&] { return Commands() > 0; }));
  EXPECT_EQ(calllog::Count("setColorScan:"), 1);
}

TEST_F(StartupTest, TheTrayShowsTheHiddenWindow) {
  ASSERT_EQ(StartApp(), -1);
  app->c().hideMainWindow();
  app->c().trayActivated();
  EXPECT_FALSE(app->c().isHidden());
}

// While a command, an alert or a panel runs, the watch starts nothing; the
// code waits for the next tick.
TEST_F(StartupTest, TheWatchStartsNothingWhileBusy) {
  ASSERT_EQ(StartApp(), -1);
  app->Tick();
  calllog::Clear();
  {
    const Controller::Busy busy(app->c());
    scanner->PressButton(2);
    scanner->ReleaseButton(2);
    app->TickUntil([] { return false; }, 10);
    EXPECT_EQ(Commands(), 0);
  }
  EXPECT_TRUE(app->TickUntil([&] { return Commands() > 0; }));
  EXPECT_EQ(CommandsRun(), std::vector<std::string>{"setGrayscaleScan:"});

  // Inside an alert, a tick (an event loop's timer) starts nothing either.
  calllog::Clear();
  scanner->PressButton(3);
  scanner->ReleaseButton(3);
  platform::SleepMs(1000);  // the button task has read the code
  app->services().onAlert = [&](const RecordingServices::Alert&) { app->Tick(2); };
  app->c().alert("FolioPageScanner", "open");
  EXPECT_EQ(Commands(), 0);
  EXPECT_TRUE(app->TickUntil([&] { return Commands() > 0; }));
  EXPECT_EQ(CommandsRun(), std::vector<std::string>{"setTextScan:"});
}

// The standby time and the alignment stored by an earlier run are loaded at
// start-up (nothing else would load them).
TEST_F(StartupTest, TheStoredStandbyTimeAndAlignmentAreLoaded) {
  fs::create_directories(SupportFolder() + "/Utility");
  fs::copy_file(std::string(LUMAFOLIO_BUILD_RESOURCES) + "/Reg_Setting.plist", SettingsFile());
  {
    cf::Ref tree = cf::CreatePropertyListFromFile(SettingsFile());
    auto* root = cf::As<cf::Dictionary>(tree.get());
    settings::SetInt(settings::Child(root, "Standby Mode"), "minutes", 7);
    settings::SetInt(settings::Child(root, "Initial Scanning Position Alignment"), "up", 3);
    settings::SetInt(settings::Child(root, "Initial Scanning Position Alignment"), "life", 5);
    ASSERT_TRUE(cf::WritePropertyListFile(*root, SettingsFile()));
  }
  ASSERT_EQ(StartApp(), -1);
  EXPECT_EQ(app->c().iMinutes, 7);
  EXPECT_EQ(app->c().iStandbyMode, 1);
  EXPECT_EQ(app->c().iButtonUp, 3);
  EXPECT_EQ(app->c().iButtonLife, 5);
}

// Unplugged, the watch shows "disconnect" and does nothing else; plugged in
// again, "connect".
TEST_F(StartupTest, AnUnplugShowsDisconnectAndTheReplugConnect) {
  ASSERT_EQ(StartApp(), -1);
  app->Tick();
  ASSERT_EQ(app->c().ConnectName, "connect");
  scanner->Unplug();
  ASSERT_TRUE(app->TickUntil([&] { return app->c().ConnectName == "disconnect"; }, 20));
  EXPECT_EQ(app->services().statusIcons, (QStringList{"connect", "disconnect"}));
  calllog::Clear();
  app->Tick(2);
  EXPECT_TRUE(calllog::Entries().empty());
  scanner->Plug();
  EXPECT_TRUE(app->TickUntil([&] { return app->c().ConnectName == "connect"; }, 30));
  EXPECT_EQ(app->services().statusIcons, (QStringList{"connect", "disconnect", "connect"}));
}

// Control requests in the device's log: the button task's reads of the
// interrupt status (on its own thread, every 100 ms) aside.
size_t ControlRequests(const vscan::VirtualScanner& s) {
  size_t n = 0;
  for (const vscan::LoggedRequest& r : s.Requests())
    if (r.kind == vscan::RequestKind::Control && !r.text.starts_with("interrupt status")) ++n;
  return n;
}

// While nothing changes the watch asks the device on every fifth tick, once
// a second: one probe then, and not one request on the ticks between.
TEST_F(StartupTest, TheWatchProbesTheDeviceOnEveryFifthTickOnly) {
  ASSERT_EQ(StartApp(), -1);
  app->c().bFirstOpen = false;  // no preview: nothing else runs
  app->Tick();
  ASSERT_EQ(app->c().ConnectName, "connect");
  int asked = 0;
  for (int tick = 0; tick < 10; ++tick) {
    SCOPED_TRACE(tick);
    const bool asks = app->c().iWatchTicks % 5 == 0;
    scanner->ClearLog();
    app->Tick();
    platform::SleepMs(200);
    const size_t requests = ControlRequests(*scanner);
    if (asks) {
      ++asked;
      EXPECT_EQ(requests, 1u);  // the probe: one register read
    } else {
      EXPECT_EQ(requests, 0u);
    }
  }
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(app->c().ConnectName, "connect");
}

// An unplug just after the watch asked is seen when it asks next: within
// 1.2 s of the clock, the state saying "Not connected". The replug is seen
// at the next asking too (its tick then brings the device up anew).
TEST_F(StartupTest, AnUnplugIsSeenWithinOnePointTwoSeconds) {
  ASSERT_EQ(StartApp(), -1);
  app->c().bFirstOpen = false;
  app->Tick();
  ASSERT_EQ(app->c().ConnectName, "connect");
  EXPECT_EQ(app->c().scannerState->text(), "Ready");
  ASSERT_EQ(app->c().iWatchTicks % 5, 1);  // the tick that asked
  // Ticks a watch interval apart until the connection image is name; the
  // ticks taken. The watch's time is its ticks at its timer's interval: a
  // tick's own waits (for the device lock through the button task's round,
  // which a loaded machine stretches at the clock's rate) are not the watch's.
  ASSERT_NE(app->c().mTimer, nullptr);
  const int interval = app->c().mTimer->interval();
  auto ticksUntil = [&](const char* name) {
    int ticks = 0;
    while (ticks < 10 && app->c().ConnectName != name) {
      platform::SleepMs(uint64_t(interval));
      app->Tick();
      ++ticks;
    }
    EXPECT_EQ(app->c().ConnectName, name);
    return ticks;
  };
  scanner->Unplug();
  const int ticks = ticksUntil("disconnect");
  EXPECT_EQ(ticks, 5);
  EXPECT_LE(ticks * interval, 1200) << "ms of the clock";
  EXPECT_EQ(app->c().scannerState->text(), "Not connected");
  scanner->Plug();
  EXPECT_EQ(ticksUntil("connect"), 5);
  EXPECT_EQ(app->c().scannerState->text(), "Ready");
}

// The scanner's state while the first tick's preview scans, and after it.
TEST_F(StartupTest, TheScannerStateSaysScanningWhileThePreviewScans) {
  ASSERT_EQ(StartApp(), -1);
  QStringList seen;
  ShowWatch watch([&] { seen << app->c().scannerState->text(); });
  app->Tick();
  ASSERT_EQ(calllog::Count("setPreview:"), 1);
  ASSERT_FALSE(seen.isEmpty()) << "no progress window was shown";
  EXPECT_EQ(seen.front(), "Scanning...");
  EXPECT_EQ(app->c().scannerState->text(), "Ready");
}

// While the first tick's preview scans there is no page yet: "Delete last
// page" is not offered (neither shown nor enabled) before, during or after it.
TEST_F(StartupTest, DeleteLastPageIsNotOfferedAroundTheStartUpPreview) {
  ASSERT_EQ(StartApp(), -1);
  Controller& c = app->c();
  auto offered = [&] { return c.Preview_Close->isVisibleTo(c.mainWindow) && c.Preview_Close->isEnabled(); };
  EXPECT_FALSE(offered());
  std::vector<bool> during;
  ShowWatch watch([&] { during.push_back(offered()); });
  app->Tick();
  ASSERT_EQ(calllog::Count("setPreview:"), 1);
  ASSERT_FALSE(during.empty()) << "no progress window was shown";
  EXPECT_EQ(std::count(during.begin(), during.end(), true), 0);
  EXPECT_FALSE(offered());
}

// SIGTERM ends the application in order: the watch stops, the driver is
// unregistered (the device closed), the event loop ends with status 0.
TEST_F(StartupTest, SigtermWhileIdleEndsInOrder) {
  ASSERT_EQ(StartApp(), -1);
  app->Tick();
  const int opened = scanner->OpenCount();
  ASSERT_TRUE(scanner->Blocks().usb.open);
  raise(SIGTERM);
  for (int i = 0; i < 100 && app->c().bRegistered; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_FALSE(app->c().bRegistered);
  EXPECT_EQ(app->c().iExitCode, 0);
  EXPECT_FALSE(scanner->Blocks().usb.open);
  EXPECT_FALSE(scanner->Lamp(0).on);
  EXPECT_EQ(scanner->OpenCount(), opened);
  // The watch is over: a press starts nothing.
  calllog::Clear();
  scanner->PressButton(1);
  app->Tick(2);
  EXPECT_EQ(Commands(), 0);
}

// SIGTERM during a scan: the read loop stops between chunks, the scan ends
// without the whole page, then the application ends in order.
TEST_F(StartupTest, SigtermWhileScanningStopsTheScanAndEndsInOrder) {
  ASSERT_EQ(StartApp(), -1);
  app->Tick();
  _tagMYSCANINFO request{};
  request.bySource = SCANAPI_SOURCE_FLATBED;
  request.dwMode = SCANAPI_MODE_GRAY;
  request.dwDpi = 150;
  request.dGamma = 1.0;
  request.iWidth = 2550;
  request.iHeight = 3000;
  ImageApi images;
  RxImage page = images.BuildFormatScan(0, 1, 2550, 3000, 150);
  ASSERT_TRUE(page);
  // The signal comes while the lines are being read.
  std::atomic<bool> done{false};
  std::thread signaller([&] {
    while (!done && scanner->ScanLines().linesRead < 100) platform::SleepMs(5);
    if (!done) raise(SIGTERM);
  });
  const bool whole = Scanner.DoScanRastorix(request, page.get(), nullptr);
  done = true;
  signaller.join();
  EXPECT_FALSE(whole);
  EXPECT_EQ(Scanner.ScanResult(), SCANAPI_CANCELLED);
  EXPECT_LT(scanner->ScanLines().linesRead, 1500u);
  EXPECT_TRUE(app->c().bRegistered);  // the end waits for the event loop
  for (int i = 0; i < 100 && app->c().bRegistered; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_FALSE(app->c().bRegistered);
  EXPECT_EQ(app->c().iExitCode, 0);
  EXPECT_FALSE(scanner->Blocks().usb.open);
  EXPECT_FALSE(scanner->Lamp(0).on);
}

}  // namespace
