// The application's one controller: the outlets of the main window, the six
// target forms and the panels, the settings of the current target, the scan
// state, and the actions the controls send. Each action is a slot named like
// the action, taking the sending control (null when a command is sent
// without one).
//
// The members are public: the windows' builders set the outlets, and the
// scan, output, delivery and panel code of every file reads and writes the
// state, as one object's methods do.
//
// The definitions are spread over files by concern:
//   ControllerStartup.cpp    start-up, the device watch, quitting, the tray
//   ControllerSettings.cpp   the settings file
//   ControllerForms.cpp      the target forms: loading, filling, enabling
//   ControllerFormControls.cpp the actions of the forms' controls
//   ControllerScan.cpp       the scan commands and the scan chain
//   ControllerOutput.cpp     output files and page collection
//   ControllerDelivery.cpp   print, mail, applications, OCR, transfer
//   ControllerPreview.cpp    the preview scan and the crop marker's use
//   ControllerModeSetting.cpp the mode settings panel and its previews
//   ControllerDialogs.cpp    the properties, OCR and application dialogs
//   ControllerUtility.cpp    the scanner utility panel
// The windows are built in MainWindow.cpp and Panels.cpp.
#pragma once

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BusyInput.h"
#include "CoreFoundation.h"
#include "ImageApi.h"
#include "ImageView.h"

class QAction;
class QCheckBox;
class QComboBox;
class QDialog;
class QImage;
class QLabel;
class QLineEdit;
class QMainWindow;
class QPushButton;
class QSize;
class QStackedWidget;
class QTabWidget;
class QTimer;
class QWidget;
class FloatSlider;
class Matrix;
class Stepper;
class UiServices;

// The two image slots: the current page (also the preview page), and the
// sample the mode-setting previews are rendered from.
extern RxImage obj1;
extern RxImage obj2;

// The default output folder: <Documents>/<Product_Name>.
extern std::string defaultSaving;
// The settings file's path, rebuilt before every access.
extern std::string settingFile;

// Target codes.
enum : int { kTargetPDF = 0, kTargetCopy = 1, kTargetEMail = 2, kTargetFile = 3, kTargetScan = 4, kTargetOCR = 5 };
inline constexpr int kTargets = 6;
// The target words that name the forms' outlets, in code order.
inline constexpr std::array<const char*, kTargets> kTargetWords = {"PDF", "Copy", "EMail", "File", "Scan", "OCR"};

class Controller : public QObject {
  Q_OBJECT

 public:
  // The services are the controller's for its life; the windows are built
  // by BuildMainWindow and BuildPanels (which set the outlets).
  explicit Controller(UiServices& services, QObject* parent = nullptr);
  ~Controller() override;

  UiServices& services() { return services_; }

  // ---- main window ----
  QMainWindow* mainWindow = nullptr;
  QStackedWidget* main_View = nullptr;
  ImageView* previewImage = nullptr;
  QPushButton* Transfer_Button = nullptr;
  Matrix* Preview_Mode = nullptr;
  QPushButton* Preview_Close = nullptr;
  QLabel* Scan_Message_TextField = nullptr;
  QLabel* scannerState = nullptr;  // the scanner's state in words, beside the status line
  QPushButton* ColorScanButton = nullptr;
  QPushButton* GrayScanButton = nullptr;
  QPushButton* TextScanButton = nullptr;
  // The menu's "Discard pages..." action: enabled while pages are collected.
  QAction* Discard_Pages = nullptr;

  // ---- target forms ----
  QWidget* PDF_Utility_View = nullptr;
  QWidget* Copy_Utility_View = nullptr;
  QWidget* EMail_Utility_View = nullptr;
  QWidget* File_Utility_View = nullptr;
  QWidget* Scan_Utility_View = nullptr;
  QWidget* OCR_Utility_View = nullptr;

  // ---- controls of every form ----
  QComboBox *PDF_Utility_ComboBox = nullptr, *Copy_Utility_ComboBox = nullptr, *EMail_Utility_ComboBox = nullptr,
            *File_Utility_ComboBox = nullptr, *Scan_Utility_ComboBox = nullptr, *OCR_Utility_ComboBox = nullptr;
  QLineEdit *PDF_Description_TextField = nullptr, *Copy_Description_TextField = nullptr,
            *EMail_Description_TextField = nullptr, *File_Description_TextField = nullptr,
            *Scan_Description_TextField = nullptr, *OCR_Description_TextField = nullptr;
  QComboBox *PDF_Rotation = nullptr, *Copy_Rotation = nullptr, *EMail_Rotation = nullptr, *File_Rotation = nullptr,
            *Scan_Rotation = nullptr, *OCR_Rotation = nullptr;
  QLineEdit *PDF_Folder = nullptr, *Copy_Folder = nullptr, *EMail_Folder = nullptr, *File_Folder = nullptr,
            *Scan_Folder = nullptr, *OCR_Folder = nullptr;
  QLineEdit *PDF_FileName = nullptr, *Copy_FileName = nullptr, *EMail_FileName = nullptr, *File_FileName = nullptr,
            *Scan_FileName = nullptr, *OCR_FileName = nullptr;
  QLineEdit *PDF_Pad = nullptr, *Copy_Pad = nullptr, *EMail_Pad = nullptr, *File_Pad = nullptr, *Scan_Pad = nullptr,
            *OCR_Pad = nullptr;
  Stepper *PDF_Pad_Controller = nullptr, *Copy_Pad_Controller = nullptr, *EMail_Pad_Controller = nullptr,
          *File_Pad_Controller = nullptr, *Scan_Pad_Controller = nullptr, *OCR_Pad_Controller = nullptr;
  QCheckBox *PDF_AutoCrop = nullptr, *Copy_AutoCrop = nullptr, *EMail_AutoCrop = nullptr, *File_AutoCrop = nullptr,
            *Scan_AutoCrop = nullptr, *OCR_AutoCrop = nullptr;
  QCheckBox *PDF_AutoDeskew = nullptr, *Copy_AutoDeskew = nullptr, *EMail_AutoDeskew = nullptr,
            *File_AutoDeskew = nullptr, *Scan_AutoDeskew = nullptr, *OCR_AutoDeskew = nullptr;

  // ---- controls of the five file-producing forms ----
  QComboBox *PDF_FileFormat = nullptr, *EMail_FileFormat = nullptr, *File_FileFormat = nullptr,
            *Scan_FileFormat = nullptr, *OCR_FileFormat = nullptr;
  QPushButton *PDF_FileFormat_Properties = nullptr, *EMail_FileFormat_Properties = nullptr,
              *File_FileFormat_Properties = nullptr, *Scan_FileFormat_Properties = nullptr,
              *OCR_FileFormat_Properties = nullptr;
  QComboBox *PDF_FileOption = nullptr, *EMail_FileOption = nullptr, *File_FileOption = nullptr,
            *Scan_FileOption = nullptr, *OCR_FileOption = nullptr;
  QPushButton *PDF_Folder_Button = nullptr, *EMail_Folder_Button = nullptr, *File_Folder_Button = nullptr,
              *Scan_Folder_Button = nullptr, *OCR_Folder_Button = nullptr;

  // ---- application choosers ----
  QComboBox* PDF_Application = nullptr;
  QPushButton* PDF_Application_Language = nullptr;
  QComboBox* OCR_Application = nullptr;
  QPushButton* OCR_Application_Language = nullptr;
  QComboBox* Scan_Application = nullptr;

  // ---- Copy form ----
  QComboBox* Copy_PrinterList = nullptr;
  QCheckBox* Copy_FitToPage = nullptr;
  FloatSlider* Copy_FitToPage_Slider = nullptr;
  QLabel* Copy_FitToPage_Text = nullptr;
  QCheckBox* Copy_CenterOnPage = nullptr;
  QLineEdit* Copy_NumberOfCopies = nullptr;

  // ---- file-format properties panels (window: the dialog; panel: its content) ----
  QWidget* PanelJPEGProperties = nullptr;
  QDialog* WindowJPEGProperties = nullptr;
  QWidget* PanelTIFProperties = nullptr;
  QDialog* WindowTIFProperties = nullptr;
  QWidget* PanelPDFProperties = nullptr;
  QDialog* WindowPDFProperties = nullptr;
  FloatSlider *PanelProperties_JPEG_Slider = nullptr, *PanelProperties_TIFF_Slider = nullptr,
              *PanelProperties_PDF_Slider = nullptr;
  QLabel *PanelProperties_JPEG_Text = nullptr, *PanelProperties_TIFF_Text = nullptr,
         *PanelProperties_PDF_Text = nullptr;

  // ---- OCR settings panel ----
  QWidget* PanelOCR_Setting = nullptr;
  QDialog* WindowOCR_Setting = nullptr;
  QLineEdit* PanelOCR_Setting_Language_TextField = nullptr;
  QComboBox* PanelOCR_Setting_Language_ComboBox = nullptr;
  QPushButton* PanelOCR_Setting_OK = nullptr;
  QPushButton* PanelOCR_Setting_Default = nullptr;

  // ---- application list panel and dialog ----
  QWidget* PanelApplication = nullptr;
  QDialog* WindowApplication = nullptr;
  QPushButton *PanelApplication_Add = nullptr, *PanelApplication_Edit = nullptr, *PanelApplication_Remove = nullptr,
              *PanelApplication_Close = nullptr;
  QComboBox* PanelApplication_ComboBox = nullptr;
  QWidget* PanelDialog = nullptr;
  QDialog* WindowDialog = nullptr;
  QLineEdit* PanelDialog_Application = nullptr;
  QLineEdit* PanelDialog_ApplicationName = nullptr;

  // ---- scanner utility panel ----
  QWidget* PanelScannerUtility = nullptr;
  QDialog* windowControllerScannerUtility = nullptr;
  QLineEdit* textFieldMinutes = nullptr;
  Stepper* stepperMinutes = nullptr;
  Matrix* matrixStandbyMode = nullptr;
  QPushButton *buttonUP = nullptr, *buttonDown = nullptr, *buttonLeft = nullptr, *buttonRight = nullptr;
  QLabel* scannerUtilityPreviewImage = nullptr;

  // ---- mode setting panel ----
  QWidget* PanelModeSetting = nullptr;
  QDialog* WindowModeSetting = nullptr;
  QLabel* PanelModePreviewImage = nullptr;
  QLabel* PanelModePreviewImageAfter = nullptr;
  QTabWidget* PanelModeSetting_TabView = nullptr;
  QLineEdit* PanelModeSet_Color_Resolution_Text = nullptr;
  QComboBox* PanelModeSet_Color_Resolution_ComboBox = nullptr;
  QComboBox* PanelModeSet_Color_Descreen = nullptr;
  QLabel *PanelModeSet_Color_Gamma_Text = nullptr, *PanelModeSet_Color_Saturation_Text = nullptr,
         *PanelModeSet_Color_Brightness_Text = nullptr, *PanelModeSet_Color_Constrast_Text = nullptr;
  FloatSlider *PanelModeSet_Color_Gamma_Slider = nullptr, *PanelModeSet_Color_Saturation_Slider = nullptr,
              *PanelModeSet_Color_Brightness_Slider = nullptr, *PanelModeSet_Color_Constrast_Slider = nullptr;
  QLineEdit* PanelModeSet_Gray_Resolution_Text = nullptr;
  QComboBox* PanelModeSet_Gray_Resolution_ComboBox = nullptr;
  QComboBox* PanelModeSet_Gray_Descreen = nullptr;
  QLabel *PanelModeSet_Gray_Gamma_Text = nullptr, *PanelModeSet_Gray_Brightness_Text = nullptr,
         *PanelModeSet_Gray_Constrast_Text = nullptr;
  FloatSlider *PanelModeSet_Gray_Gamma_Slider = nullptr, *PanelModeSet_Gray_Brightness_Slider = nullptr,
              *PanelModeSet_Gray_Constrast_Slider = nullptr;
  QLineEdit* PanelModeSet_Text_Resolution_Text = nullptr;
  QComboBox* PanelModeSet_Text_Resolution_ComboBox = nullptr;
  QLabel* PanelModeSet_Text_Brightness_Text = nullptr;
  FloatSlider* PanelModeSet_Text_Brightness_Slider = nullptr;

  // ---- current target's settings ----
  int iScanUtility = 0;
  std::string sDescription;
  int iPDFApplication = 0;
  int iFileFormat = 0;
  int iFileOption = 0;
  int iRotation = 0;
  std::string sFolder;
  std::string sFileName;
  int iPad = 0;
  bool bAutoCrop = false;
  bool bAutoDeskew = false;
  int iPreviewMode = 0;

  // ---- delivery settings ----
  int iScanApplication = 0;
  int iLanguage = 0;
  int iPrinterList = 0;
  // The chosen printer's name: the index follows it when the list changes.
  std::string sPrinterName;
  bool bFitToPage = false;
  float fFitToPageSize = 0;
  bool bCenterOnPage = false;
  int iNumberOfCopies = 0;
  int iSelectPrinter = 0;

  // ---- writer quality settings ----
  int iPropertiesPDF = 0;
  int iPropertiesTIFF = 0;
  int iPropertiesJPEG = 0;

  // ---- mode values ----
  int iColorResoution = 0;
  int iColorDescreen = 0;
  float fColorGamma = 0;
  int iColorSaturation = 0;
  int iColorBrightness = 0;
  int iColorConstrast = 0;
  int iGrayResoution = 0;
  int iGrayDescreen = 0;
  float fGrayGamma = 0;
  int iGrayBrightness = 0;
  int iGrayConstrast = 0;
  int iTextResoution = 0;
  int iTextBrightness = 0;
  float fDefineGamma = 0;

  // ---- scanner utility values ----
  int iStandbyMode = 0;
  int iMinutes = 0;
  int iButtonUp = 0;
  int iButtonLife = 0;

  // ---- scan sources: entry k the source of list entry k, entry k + 10 its side ----
  int a_iSource[20] = {};
  int iScanType = 0;

  // ---- scan state ----
  RectF rcSave;  // left, top, width, height in 1/300 inch
  int iScanMode = 0;
  bool bIsTransfer = false;
  int iTempFileIndex = 0;
  int iRotation_Even_Odd = 0;
  std::string sSavePathByClosePreview;
  bool b_isPreview = false;
  // The preview shows a page as processed, not the glass: no marker.
  bool bPageShown = false;
  RectF default_Rect;

  // ---- watch state ----
  QTimer* mTimer = nullptr;
  bool bFirstOpen = false;
  QIcon Connect;
  QString ConnectName;  // "connect" or "disconnect": the image in Connect
  // Ticks of the watch, counted round by five: the device is asked when the
  // count is 0 (once a second), and its last answer stands in between.
  int iWatchTicks = 0;
  bool bConnected = false;

  // ---- state of our own ----
  // Set while a command, an alert or a modal panel runs: the device watch
  // starts nothing then (Qt's nested event loops deliver timer events).
  int busy = 0;
  // Set while a command runs that scans, reads text or hands pages on (the
  // user's input is dropped meanwhile; Quit then acts as Cancel).
  int working = 0;
  // Registered with the driver, and not yet unregistered.
  bool bRegistered = false;
  // The end has been carried out (saved, unregistered, exit asked for).
  bool ending = false;
  // The exit status start-up asks for when it ends the program; -1 while it
  // does not.
  int iExitCode = -1;

  // Holds the controller busy for its scope.
  class Busy {
   public:
    explicit Busy(Controller& c) : c_(c) { ++c_.busy; }
    // The last scope to close finishes an end asked for meanwhile.
    ~Busy() {
      if (--c_.busy == 0 && c_.iExitCode >= 0) c_.finishTermination();
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    Controller& c_;
  };

  // A command that keeps the application busy for its scope: the scans, the
  // start-up preview, the transfer (OCR, print, mail). The user's input is
  // dropped meanwhile, and so are the scanner's front-panel presses of its
  // scan and its hand-offs (see dropPanelPresses); a stop asked for before
  // it began is forgotten unless the application is ending.
  class Work {
   public:
    explicit Work(Controller& c);
    ~Work();
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;

   private:
    Controller& c_;
    BusyInput input_;
    Busy busy_;
  };

  // Where the controller keeps the outlets of a target's form (the Copy form
  // has no file format, option or folder button: null there).
  struct FormOutlets {
    QWidget* Controller::*view;
    QComboBox* Controller::*utility;
    QLineEdit* Controller::*description;
    QComboBox* Controller::*rotation;
    QLineEdit* Controller::*folder;
    QLineEdit* Controller::*fileName;
    QLineEdit* Controller::*pad;
    Stepper* Controller::*padController;
    QCheckBox* Controller::*autoCrop;
    QCheckBox* Controller::*autoDeskew;
    QComboBox* Controller::*fileFormat;
    QPushButton* Controller::*fileFormatProperties;
    QComboBox* Controller::*fileOption;
    QPushButton* Controller::*folderButton;
  };
  static const FormOutlets& formOutlets(int target);

  // The form widgets of a target code, for code that works on every form.
  struct Form {
    QWidget* view;
    QComboBox* utility;
    QLineEdit* description;
    QComboBox* rotation;
    QLineEdit* folder;
    QLineEdit* fileName;
    QLineEdit* pad;
    Stepper* padController;
    QCheckBox* autoCrop;
    QCheckBox* autoDeskew;
    QComboBox* fileFormat;             // null for Copy
    QPushButton* fileFormatProperties;  // null for Copy
    QComboBox* fileOption;             // null for Copy
    QPushButton* folderButton;          // null for Copy
  };
  Form form(int target) const;

  // ---- services through the busy guard ----
  // An alert with the localized message and the localized "OK".
  void alert(const QString& title, const QString& message);
  QString chooseFolder(const QString& title, const QString& start);
  QString chooseFile(const QString& title, const QString& start, const QString& filter);
  // A question with buttons; the index of the one chosen (the last when the
  // panel is closed otherwise).
  int ask(const QString& title, const QString& message, const QStringList& buttons);

  // The main window: shown, raised and activated; hidden; hidden or not.
  void unhide();
  void hideMainWindow();
  bool isHidden() const;

  // While the user's input is dropped (BusyInput): the main window's
  // controls disabled, and the status line's changes shown only once input
  // goes through again; the field that had the focus gets it back.
  void showBusy(bool busy);
  QPointer<QWidget> busyFocus;

  // ---- start-up and quitting (ControllerStartup.cpp) ----
  // True when the support folders and files stand; false with the folder
  // that could not be made in sFolderFailure.
  bool GetResourcePath();
  std::string sFolderFailure;
  // Unreadable files the installing kept aside (start-up tells of them).
  std::vector<std::string> sKeptAside;
  bool OSVersionLess105();
  // The one ending, for Quit, a signal and a logout, from any state: stops
  // the watch, stops a scan as Cancel does and ends an outside program
  // still running; once the command under way has returned, saves what the
  // user entered (saveUserState), unregisters from the driver and ends the
  // event loop with that exit status. Collected pages are kept. Safe to call
  // more than once.
  void terminate(int exitCode = 0);
  // The scanner's front-panel presses made while a command runs (Work). A
  // press latched during a scan is read and dropped in rounds from the
  // scan's end on (the button task reports what the scanner latched
  // meanwhile within its first rounds after the stop), on a thread of its
  // own while the page is processed and written (the main thread makes no
  // driver call meanwhile; FinishPressDrop waits for it). A press latched
  // from the start of a hand-off (print, mail, open, a transfer: BeginHandOff)
  // to the command's end is dropped at the end. A press latched in between,
  // once the scan was over and before anything was handed on (the next page
  // pressed for while the last one is written), is kept for the watch's next
  // tick, as one made after the command.
  void dropPanelPresses();
  void DropPanelPressesAlongside();
  void FinishPressDrop();
  void BeginHandOff();
  void EndCommandPresses();
  std::jthread pressDropper;
  std::atomic<bool> pressesDropped{true};
  bool bHandingOff = false;
  // The press kept for the next tick; 0 for none.
  int iKeptButton = 0;

  // ---- the settings file (ControllerSettings.cpp) ----
  // The settings file loaded whole: a fresh tree for each access. A file
  // that is missing, unreadable or not a property list is kept aside and
  // replaced by the factory file, with an alert; null when even that fails.
  cf::Ref LoadSettings();
  // Writes the whole tree back atomically; false on failure, the file then
  // as it was, with an alert that says why (once, until a write succeeds),
  // and the tree kept in memory (unsavedSettings), the status line saying
  // that changes are not kept.
  bool WriteSettings(const cf::Value& root);
  // Missing structures and keys filled from the factory settings, values
  // out of their range or list brought into it; the repairs as lines
  // ("<key path>: <was> -> <now>"), none for a sound tree.
  static std::vector<std::string> RepairSettings(cf::Dictionary& root, const cf::Dictionary* factory);
  // The edit of the current form's typed fields taken into the members (a
  // value a field refuses shown as refused); then the form, its qualities
  // and the mode values written in one save.
  void CommitEditing();
  void saveUserState();
  bool bSettingsWriteFailed = false;
  // The tree a write could not put in the file: every load takes it until a
  // write succeeds. Unsaved changes: it differs from the file.
  cf::Ref unsavedSettings;
  bool bUnsavedChanges = false;
  std::string sSettingsWriteError;
  // Before Quit ends the program: with unsaved changes, asks whether to quit
  // all the same; false for going back.
  bool ConfirmUnsavedSettings();
  // The members hold the current target's settings (loaded and shown).
  bool bStateLoaded = false;
  // The repairs of a loaded tree, and one alert for those not yet told.
  void RepairLoaded(cf::Dictionary& root);
  // The savers' changes to a loaded tree: the form's values, its quality,
  // the mode values.
  void StoreForm(cf::Dictionary* root);
  void StoreProperties(cf::Dictionary* root);
  void StoreModes(cf::Dictionary* root);
  std::vector<std::string> sRepairsTold;
  // The root key "OCRProgram": the OCR program, "tesseract" when unset.
  std::string OCRProgram();
  // True when the OCR program of the settings can be run.
  bool OCRProgramInstalled();
  // The OCR alert's message (localized).
  QString OCRMissingMessage();
  cf::Dictionary* getChildPrefsScannerType(int type, cf::Dictionary* settingPrefs);
  void createChildPrefsButtonFormat(cf::Dictionary* branch, int ScanButtonFormat);
  // The current target's entry in root: its factory entry "default", or its
  // user entry "0" (made from the factory entry, and the file written, when
  // missing); null when there is none.
  cf::Dictionary* TargetEntry(cf::Dictionary* root, bool isDefault);
  // Fills list with the ApplicationName of each entry of applications (keys
  // 0 up to its count), then selects item chosen.
  static void FillApplicationList(QComboBox* list, const cf::Dictionary* applications, int chosen);

  // ---- mode settings (ControllerModeSetting.cpp) ----
  // The bitmap of a view from an image's pixel rows, at most size pixels:
  // kind 2 colour, 1 gray (the green sample), 0 line art (green above 128
  // is white). An image of another type than colour is converted first; a
  // null image for no image.
  static QImage imageRepFromScanData(const tagRX_IMAGE_OBJECT* image, QSize size, int bppIndex);

  // ---- output files and collected pages (ControllerOutput.cpp) ----
  // The page output step of a scan command: obj1 saved, converted, collected
  // or delivered as the target says; a page its folder does not take is kept
  // in the temporary folder and offered. Without a page it does nothing.
  void OutputPage(const std::string& extension);
  // obj1 saved at path, which then names the page saved last; false, after
  // an alert, when it is not saved (nothing is under the name then). A
  // scratch page is not synced to the disk (cf::SyncFile should it be kept).
  bool SavePage(const std::string& path, bool scratch = false);
  // True when the target's folder and file-name stem can name files; else
  // false after an alert ("/" or a control character in the stem; a folder
  // that is not absolute, holds ".." or a control character, or takes no new
  // file). Before a scan, the alert says that nothing was scanned.
  bool CheckOutputNames(bool beforeScan = false);
  // The paths of the collected pages, T0.bmp first.
  std::vector<std::string> CollectedPages() const;
  // Start-up: the collected pages an earlier run left in the temporary
  // folder (and in the dated folders of older versions) are offered:
  // transfer them for their target, keep them collected, or discard them.
  // So are the pages it kept there because their folder did not take them
  // (OfferUnsavedPages): moved to a folder the user chooses, discarded or
  // kept.
  void OfferEarlierPages();
  void OfferUnsavedPages();
  // Start-up: the journal of writes set up, and the temporary files of
  // writes that an earlier run did not finish (it was killed) removed.
  void ClearUnfinishedWrites();
  // The target, format and option of the open collection, kept beside its
  // pages (removed with the last of them).
  void RecordCollection();
  // The controls the collection locks, locked (or not); the folder button
  // stays free while the folder takes no file, so that another is chosen.
  void ApplyCollectionLock(bool locked);
  // Deletes the collected pages and closes the collection.
  void DiscardCollectedPages();
  // Before the window closes or the application quits: when pages are
  // collected and not yet transferred, asks whether to transfer them,
  // discard them or go back. True when the caller may go on (no pages, or
  // transferred, or discarded); false for going back (or a transfer that
  // left pages).
  bool ResolveCollectedPages();

 public slots:
  // ---- start-up and device watch (ControllerStartup.cpp) ----
  void awakeFromNib();
  void DoTimer(QObject* timer);
  // The tray icon was activated, or a second start asked for the window.
  void trayActivated();
  void quit(QObject* sender);

  // ---- settings file (ControllerSettings.cpp) ----
  void save_Button_Format();
  void save_Button_Format_Properties();
  void save_Button_Format_ModeSetting();
  void read_Button_Format_Properties();
  void read_Button_Format_OCRSetting();
  void read_ApplicationSetting();
  void setScannerUtility_Format();

  // ---- target forms (ControllerForms.cpp) and their controls (ControllerFormControls.cpp) ----
  void set_Button_Format(bool isDefault);
  void read_Button_Format();
  void change_Utility_View(int target);
  void set_Button_Enabled();
  void set_ScanApplication_Enabled();
  void setScanUtility(QObject* sender);
  void setPDFApplication(QObject* sender);
  void setFileFormat(QObject* sender);
  void setFileProperties(QObject* sender);
  void setFileOption(QObject* sender);
  void setRotation(QObject* sender);
  void setPad(QObject* sender);
  void setAutoCrop(QObject* sender);
  void setAutoDeskew(QObject* sender);
  void setFolder(QObject* sender);
  void setDescription(QObject* sender);
  void setDefault(QObject* sender);
  void setApplicationLanguage(QObject* sender);
  // The text of field changed by the user.
  void controlTextDidChange(QObject* field);

  // ---- scan commands (ControllerScan.cpp) ----
  void setColorScan(QObject* sender);
  void setGrayscaleScan(QObject* sender);
  void setTextScan(QObject* sender);
  void getScanPaperSize();
  void setFormat(std::string& extension);
  void DoScan();
  void DoImageProcess();
  void upDateScanMessage(const std::string& path);
  // The scanner's state in words, beside the status line: "Ready", "Not
  // connected", "Scanning...", "Reading text...".
  void showScannerState(const QString& state);
  // "Ready" or "Not connected", as the watch last found the scanner.
  QString watchedScannerState() const;

  // ---- output files and page collection (ControllerOutput.cpp) ----
  // The next file name into buffer: a collected page (T<n> in the temporary
  // folder), an OCR hand-off (the first free T<n> there), or the first free
  // numbered name in the target's folder. Nothing is made under the name:
  // the writers put a file there whole, never over one that came there
  // meanwhile. False, with buffer empty, after an alert when no name can be
  // made.
  bool setSavePath(std::string& buffer, const std::string& fileformat);
  // Saves the image there in the target's format; false (logged, the reason
  // in RX_LastError) when nothing was saved. Scratch: as SavePage's.
  bool setSaveFile(const tagRX_IMAGE_OBJECT* image, const std::string& SavePath, bool scratch = false);
  unsigned short GetJpegCompressionQuality();

  // ---- delivery (ControllerDelivery.cpp) ----
  // Why the current target can't deliver a page (no mail program, no
  // printer, an application that can't be started); empty when it can.
  QString DeliveryProblem();
  // Before a scan: true when the page can be delivered, else false after an
  // alert that says why.
  bool CheckDelivery();
  // A program of a hand-off that failed once it ran, told in an alert once
  // no command, alert or panel runs.
  void TellFailedHandOff(const QString& program, const QString& folder, const QString& reason);
  void FormatScan(const std::vector<std::string>& paths);
  void setTransfer(QObject* sender);
  void setTransferEnabled(bool enabled);
  void setDiscardPages(QObject* sender);
  void setClosePreview(QObject* sender);
  void setClose(QObject* sender);
  void setPrinterList();
  void setCopyPrinterList(QObject* sender);
  void setCopyFitToPage(QObject* sender);
  void setCopyCenterOnPage(QObject* sender);
  void setCopyFitToPageSlider(QObject* sender);
  void setScanApplication(QObject* sender);
  void setScanApplicationSelect(QObject* sender);
  void setScanApplicationAdd(QObject* sender);
  void setScanApplicationEdit(QObject* sender);
  void setScanApplicationRemove(QObject* sender);
  void setScanApplicationClose(QObject* sender);
  // The Scan or OCR form's application list: the application chosen.
  void setFormApplication(QObject* sender);

  // ---- preview and crop marker (ControllerPreview.cpp) ----
  void setPreview(QObject* sender);
  void setPreviewMode(QObject* sender);
  void showPreviewImageRect(QObject* view);
  void setHelp(QObject* sender);

  // ---- mode settings and previews (ControllerModeSetting.cpp) ----
  void set_Button_Format_ModeSetting(int mode, bool isDefault);
  void read_ModeSetting();
  void setModeSetting(QObject* sender);
  void setModeSettingClose(QObject* sender);
  void setModeSettingDefault(QObject* sender);
  void setModeSettingColorResolution(QObject* sender);
  void setModeSettingGrayResolution(QObject* sender);
  void setModeSettingTextResolution(QObject* sender);
  void setModeSettingColorDescreen(QObject* sender);
  void setModeSettingGrayDescreen(QObject* sender);
  void setModeSettingColorGamma(QObject* sender);
  void setModeSettingColorSaturation(QObject* sender);
  void setModeSettingColorBrightness(QObject* sender);
  void setModeSettingColorConstrast(QObject* sender);
  void setModeSettingGrayGamma(QObject* sender);
  void setModeSettingGrayBrightness(QObject* sender);
  void setModeSettingGrayConstrast(QObject* sender);
  void setModeSettingTextBrightness(QObject* sender);
  void tabView(QObject* tabView, int didSelectTabViewItem);
  void setDefaultGamma(int kind);
  // The image file in the view (an ImageView or a QLabel); nothing without obj1.
  // page, when given, is what the file holds without loss: an ImageView is
  // then drawn from it, and the file is not read.
  void showPreviewImage(QWidget* view, const std::string& SavePath, const tagRX_IMAGE_OBJECT* page = nullptr);
  void setPreviewSize(RxImage* image);
  void showScannerUtilityImage(QLabel* view, const std::string& SavePath);

  // ---- dialogs (ControllerDialogs.cpp) ----
  void setPropertiesSlider(QObject* sender);
  void setPropertiesOK(QObject* sender);
  void setOCRSettingLanguage(QObject* sender);
  void setOCRSettingOK(QObject* sender);
  void setOCRSettingDefault(QObject* sender);
  void setDialogClose(QObject* sender);

  // ---- scanner utility panel (ControllerUtility.cpp) ----
  void setScannerUtility(QObject* sender);
  void setMinutes(QObject* sender);
  void setStandbyMode(QObject* sender);
  void setStandbyDefault(QObject* sender);
  void setScan(QObject* sender);
  void DoScanScannerUtility();
  void setUp(QObject* sender);
  void setDown(QObject* sender);
  void setLeft(QObject* sender);
  void setRight(QObject* sender);
  void setSaveScannerUtilityFile(const tagRX_IMAGE_OBJECT* image, const std::string& SavePath);
  void setScannerUtility_OK(QObject* sender);
  void setScannerUtility_Cancel(QObject* sender);
  void setScannerUtility_Help(QObject* sender);

 private:
  // The connection image of a tick: "connect" or "disconnect".
  void showConnection(const QString& name);
  void finishTermination();

  UiServices& services_;
};

// The text of key in the strings table "InfoPlist".
QString LocalizedText(const char* key);

// A scan area in 1/300 inch held within the page frame (2550 x 3510): what
// lies past an edge is cut off.
RectF CutToPage(RectF area);

// The source list of start-up: for each present source 0 to 4 in order, a
// two-sided one adds the sides 1, 2 and 3, any other side 0; entry k of
// a_iSource the source, entry k + 10 the side; at most 10 entries. Returns
// the number of entries.
int BuildSourceList(const bool present[5], const bool bothSides[5], int a_iSource[20]);

// Builds the main window and the six forms, sets their outlets on c and
// connects their actions (MainWindow.cpp).
void BuildMainWindow(Controller& c);
// Builds every panel, sets their outlets on c and connects their actions
// (Panels.cpp).
void BuildPanels(Controller& c);
