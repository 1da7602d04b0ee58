// The main window and the six target forms, built in code.
#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "Controller.h"
#include "Progress.h"
#include "TextFilters.h"
#include "WindowBuilder.h"
#include "Widgets.h"

namespace {

using ui::Action;
using ui::Make;
using ui::Row;

// Closing the main window is the controller's setClose: (it hides the
// window; the application keeps running).
class MainWindow : public QMainWindow {
 public:
  explicit MainWindow(Controller& c) : c_(c) {}

 protected:
  void closeEvent(QCloseEvent* event) override {
    // Once ignored, the event does not make Qt close the window itself; what closing means is left
    // to setClose.
    event->ignore();
    c_.setClose(nullptr);
  }

 private:
  // Held by reference, so the controller must outlive the window.
  Controller& c_;
};

// A combo box knows its choice by index, so the order of these lists is part of their meaning:
// moving or inserting an entry changes what an index stands for in the code that reads it.
const QStringList kTargetItems = {QObject::tr("PDF"),  QObject::tr("Copy"),        QObject::tr("E-mail"),
                                  QObject::tr("File"), QObject::tr("Application"), QObject::tr("OCR")};
const QStringList kRotationItems = {QObject::tr("None"), QObject::tr("90°"), QObject::tr("270°"),
                                    QObject::tr("180° on even pages"), QObject::tr("180° on odd pages")};
const QStringList kFileOptionItems = {QObject::tr("One file per page"), QObject::tr("All pages in one file")};
// File format codes 0 to 5.
const QStringList kFileFormatItems = {QObject::tr("TIFF"), QObject::tr("BMP"),      QObject::tr("JPEG"),
                                      QObject::tr("PNG"),  QObject::tr("No format"), QObject::tr("TIFF (pages)")};
// What the OCR program writes for the codes 0, 1 and 2 (and up).
const QStringList kOCRFormatItems = {QObject::tr("Text"), QObject::tr("Table (TSV)"), QObject::tr("Web page (hOCR)")};
const QStringList kPDFApplicationItems = {QObject::tr("None"), QObject::tr("PDF viewer")};

// Characters an application list keeps room for.
constexpr int kApplicationNameLength = 14;

QComboBox* List(QWidget* parent, const QString& name, const QStringList& items) {
  auto* list = Make<QComboBox>(parent, name);
  list->addItems(items);
  return list;
}

// The controls only some forms have, between the target chooser and the
// common controls.
void BuildFormSpecifics(Controller& c, int target, const QString& word, QWidget* view, QFormLayout* rows,
                        const Controller::FormOutlets& o) {
  // The PDF and OCR forms share an application list with a language button beside it. The PDF list
  // has two fixed entries; the OCR list starts empty.
  if (target == kTargetPDF || target == kTargetOCR) {
    QComboBox* app = target == kTargetPDF ? List(view, word + "_Application", kPDFApplicationItems)
                                          : Make<QComboBox>(view, word + "_Application");
    // Beside its buttons the list keeps room for a whole name: the names
    // come after the window is laid out.
    app->setMinimumContentsLength(kApplicationNameLength);
    auto* language = Make<QPushButton>(view, word + "_Application_Language", QObject::tr("Language..."));
    Action(language, &QPushButton::clicked, c, &Controller::setApplicationLanguage);
    if (target == kTargetPDF) {
      c.PDF_Application = app;
      c.PDF_Application_Language = language;
      // The PDF choice has its own handler, while the OCR and Scan lists share setFormApplication
      // and both have a button for setScanApplication.
      Action(app, &QComboBox::activated, c, &Controller::setPDFApplication);
      rows->addRow(QObject::tr("Application:"), Row(view, {app, language}));
    } else {
      c.OCR_Application = app;
      c.OCR_Application_Language = language;
      Action(app, &QComboBox::activated, c, &Controller::setFormApplication);
      auto* list = Make<QPushButton>(view, word + "_Application_List", QObject::tr("Applications..."));
      Action(list, &QPushButton::clicked, c, &Controller::setScanApplication);
      rows->addRow(QObject::tr("Application:"), Row(view, {app, language, list}));
    }
  }
  if (target == kTargetScan) {
    c.Scan_Application = Make<QComboBox>(view, "Scan_Application");
    c.Scan_Application->setMinimumContentsLength(kApplicationNameLength);
    Action(c.Scan_Application, &QComboBox::activated, c, &Controller::setFormApplication);
    auto* list = Make<QPushButton>(view, "Scan_Application_List", QObject::tr("Applications..."));
    Action(list, &QPushButton::clicked, c, &Controller::setScanApplication);
    rows->addRow(QObject::tr("Application:"), Row(view, {c.Scan_Application, list}));
  }
  // FormOutlets holds pointers to members of the controller, and a null fileFormat means the form
  // has no format rows. This one test covers three controls, so an entry that sets fileFormat must
  // also set fileFormatProperties and fileOption.
  if (o.fileFormat) {
    // One branch builds a temporary list, so the whole expression yields a temporary; binding it
    // to a const reference keeps it alive to the end of this block.
    const QStringList& formats = target == kTargetPDF   ? QStringList{QObject::tr("PDF")}
                                 : target == kTargetOCR ? kOCRFormatItems
                                                        : kFileFormatItems;
    QComboBox* format = c.*o.fileFormat = List(view, word + "_FileFormat", formats);
    QPushButton* properties = c.*o.fileFormatProperties =
        Make<QPushButton>(view, word + "_FileFormat_Properties", QObject::tr("Properties..."));
    QComboBox* option = c.*o.fileOption = List(view, word + "_FileOption", kFileOptionItems);
    Action(format, &QComboBox::activated, c, &Controller::setFileFormat);
    Action(properties, &QPushButton::clicked, c, &Controller::setFileProperties);
    Action(option, &QComboBox::activated, c, &Controller::setFileOption);
    rows->addRow(QObject::tr("Format:"), Row(view, {format, properties}));
    rows->addRow(QObject::tr("Pages:"), option);
  }
  if (target == kTargetCopy) {
    c.Copy_PrinterList = Make<QComboBox>(view, "Copy_PrinterList");
    c.Copy_FitToPage = Make<QCheckBox>(view, "Copy_FitToPage", QObject::tr("Fit to page"));
    c.Copy_FitToPage_Slider = Make<FloatSlider>(view, "Copy_FitToPage_Slider");
    c.Copy_FitToPage_Slider->setFloatRange(0.1, 4.0, 0.001);
    c.Copy_FitToPage_Text = Make<QLabel>(view, "Copy_FitToPage_Text");
    c.Copy_CenterOnPage = Make<QCheckBox>(view, "Copy_CenterOnPage", QObject::tr("Center on page"));
    c.Copy_NumberOfCopies = Make<QLineEdit>(view, "Copy_NumberOfCopies");
    // activated, clicked and textEdited are not emitted for setCurrentIndex, setChecked or
    // setText, so the controller can fill the form without setting off these handlers.
    Action(c.Copy_PrinterList, &QComboBox::activated, c, &Controller::setCopyPrinterList);
    Action(c.Copy_FitToPage, &QCheckBox::clicked, c, &Controller::setCopyFitToPage);
    Action(c.Copy_FitToPage_Slider, &FloatSlider::userChanged, c, &Controller::setCopyFitToPageSlider);
    Action(c.Copy_CenterOnPage, &QCheckBox::clicked, c, &Controller::setCopyCenterOnPage);
    // A line edit does not own its validator; passing the field as parent ties the validator's
    // life to it.
    c.Copy_NumberOfCopies->setValidator(
        new textfilter::DigitsValidator(textfilter::kCopiesDigits, c.Copy_NumberOfCopies));
    Action(c.Copy_NumberOfCopies, &QLineEdit::textEdited, c, &Controller::controlTextDidChange);
    rows->addRow(QObject::tr("Printer:"), c.Copy_PrinterList);
    rows->addRow(QString(), c.Copy_FitToPage);
    rows->addRow(QObject::tr("Scale:"), Row(view, {c.Copy_FitToPage_Slider, c.Copy_FitToPage_Text}));
    rows->addRow(QString(), c.Copy_CenterOnPage);
    rows->addRow(QObject::tr("Copies:"), c.Copy_NumberOfCopies);
  }
}

// Builds one target's form. Rows appear in the order of the addRow calls, so BuildFormSpecifics
// has to run between the description and the rotation. target indexes kTargetWords, and the word
// begins the object names, which keeps the same control distinct from form to form, as in word +
// "_Rotation".
QWidget* BuildForm(Controller& c, int target) {
  const QString word = kTargetWords[target];
  // fileFormat and folderButton may be null in a form's outlets; the other common ones are used
  // here without a test, so each form's entry must set them.
  const Controller::FormOutlets& o = Controller::formOutlets(target);
  auto* view = new QWidget;
  view->setObjectName(word + "_Utility_View");
  c.*o.view = view;
  // The rows stay together at the top however tall the form is made.
  auto* column = new QVBoxLayout(view);
  auto* rows = new QFormLayout;
  column->addLayout(rows);
  column->addStretch(1);

  QComboBox* utility = c.*o.utility = List(view, word + "_Utility_ComboBox", kTargetItems);
  Action(utility, &QComboBox::activated, c, &Controller::setScanUtility);
  rows->addRow(QObject::tr("Target:"), utility);
  QLineEdit* description = c.*o.description = Make<QLineEdit>(view, word + "_Description_TextField");
  // editingFinished fires on Enter or when the field loses focus, so a description is handled once
  // it is complete instead of at each key.
  Action(description, &QLineEdit::editingFinished, c, &Controller::setDescription);
  rows->addRow(QObject::tr("Description:"), description);

  BuildFormSpecifics(c, target, word, view, rows, o);

  QComboBox* rotation = c.*o.rotation = List(view, word + "_Rotation", kRotationItems);
  Action(rotation, &QComboBox::activated, c, &Controller::setRotation);
  rows->addRow(QObject::tr("Rotation:"), rotation);

  QLineEdit* folder = c.*o.folder = Make<QLineEdit>(view, word + "_Folder");
  // The user cannot type a path here. A form whose folderButton outlet is null shows the field
  // without a button.
  folder->setReadOnly(true);
  if (o.folderButton) {
    QPushButton* choose = c.*o.folderButton = Make<QPushButton>(view, word + "_Folder_Button", QObject::tr("..."));
    Action(choose, &QPushButton::clicked, c, &Controller::setFolder);
    rows->addRow(QObject::tr("Folder:"), Row(view, {folder, choose}));
  } else {
    rows->addRow(QObject::tr("Folder:"), folder);
  }

  QLineEdit* fileName = c.*o.fileName = Make<QLineEdit>(view, word + "_FileName");
  fileName->setValidator(new textfilter::FileNameValidator(fileName));
  Action(fileName, &QLineEdit::textEdited, c, &Controller::controlTextDidChange);
  rows->addRow(QObject::tr("File name:"), fileName);

  QLineEdit* pad = c.*o.pad = Make<QLineEdit>(view, word + "_Pad");
  Stepper* padController = c.*o.padController = Make<Stepper>(view, word + "_Pad_Controller");
  padController->setRange(0, 10);
  // The number can come from the field or from the stepper, so both lead to setPad; the range is
  // set on the stepper alone.
  Action(pad, &QLineEdit::editingFinished, c, &Controller::setPad);
  Action(padController, &Stepper::stepped, c, &Controller::setPad);
  rows->addRow(QObject::tr("Digits:"), Row(view, {pad, padController}));

  QCheckBox* autoCrop = c.*o.autoCrop = Make<QCheckBox>(view, word + "_AutoCrop", QObject::tr("Crop automatically"));
  QCheckBox* autoDeskew = c.*o.autoDeskew =
      Make<QCheckBox>(view, word + "_AutoDeskew", QObject::tr("Straighten automatically"));
  Action(autoCrop, &QCheckBox::clicked, c, &Controller::setAutoCrop);
  Action(autoDeskew, &QCheckBox::clicked, c, &Controller::setAutoDeskew);
  rows->addRow(QString(), autoCrop);
  rows->addRow(QString(), autoDeskew);

  auto* defaults = Make<QPushButton>(view, word + "_Default", QObject::tr("Default"));
  // It overwrites the stored form: only a click, never a key, presses it.
  defaults->setFocusPolicy(Qt::NoFocus);
  Action(defaults, &QPushButton::clicked, c, &Controller::setDefault);
  rows->addRow(QString(), defaults);
  return view;
}

// The object name identifies the action in code, the title is what the user sees. The menu owns
// the action; the returned pointer lets the caller add a shortcut or keep it for later.
QAction* MenuAction(QMenu* menu, const QString& name, const QString& title, Controller& c,
                    void (Controller::*action)(QObject*)) {
  QAction* a = menu->addAction(title);
  a->setObjectName(name);
  Action(a, &QAction::triggered, c, action);
  return a;
}

}  // namespace

// Builds the window and stores the widgets the controller works with in its fields. Widgets come
// first, then the layouts that place them, then the menu. Nothing here shows the window.
void BuildMainWindow(Controller& c) {
  auto* window = new MainWindow(c);
  window->setObjectName("MainWindow");
  window->setWindowTitle(QObject::tr("Lumafolio9100"));
  c.mainWindow = window;
  ProgressOwner(window);
  auto* central = new QWidget(window);
  window->setCentralWidget(central);

  // The forms stand in main_View; start-up shows the Copy form first.
  c.main_View = Make<QStackedWidget>(central, "main_View");
  // Added in target order, so a form's index in the stack equals its target code: the form built
  // for t = 2 is page 2. The stack also takes ownership of each form, which BuildForm makes
  // without a parent.
  for (int t = 0; t < kTargets; ++t) c.main_View->addWidget(BuildForm(c, t));

  c.previewImage = Make<ImageView>(central, "previewImage");
  c.Preview_Mode = Make<Matrix>(central, "Preview_Mode", Qt::Horizontal);
  c.Preview_Mode->addCell(QObject::tr("Text"), 0);
  c.Preview_Mode->addCell(QObject::tr("Gray"), 1);
  c.Preview_Mode->addCell(QObject::tr("Color"), 2);
  Action(c.Preview_Mode, &Matrix::activated, c, &Controller::setPreviewMode);
  c.Preview_Close = Make<QPushButton>(central, "Preview_Close", QObject::tr("&Delete last page"));
  Action(c.Preview_Close, &QPushButton::clicked, c, &Controller::setClosePreview);
  // Shown once there is a page to delete (and hidden again after each
  // preview): none before the first page, during the start-up preview.
  c.Preview_Close->hide();
  // Alt+T belongs to the Text button, so Transfer takes R. The window's letters D, R, C, G, T, P
  // and M, and S for the menu, must stay distinct: with a shared letter Qt only moves the focus
  // between the buttons instead of pressing one.
  c.Transfer_Button = Make<QPushButton>(central, "Transfer_Button", QObject::tr("T&ransfer"));
  Action(c.Transfer_Button, &QPushButton::clicked, c, &Controller::setTransfer);

  c.ColorScanButton = Make<QPushButton>(central, "ColorScanButton", QObject::tr("&Color"));
  c.GrayScanButton = Make<QPushButton>(central, "GrayScanButton", QObject::tr("&Gray"));
  c.TextScanButton = Make<QPushButton>(central, "TextScanButton", QObject::tr("&Text"));
  Action(c.ColorScanButton, &QPushButton::clicked, c, &Controller::setColorScan);
  Action(c.GrayScanButton, &QPushButton::clicked, c, &Controller::setGrayscaleScan);
  Action(c.TextScanButton, &QPushButton::clicked, c, &Controller::setTextScan);
  c.Scan_Message_TextField = Make<StatusLine>(central, "Scan_Message_TextField");
  // Room for two lines from the start, so that a message of two lines does not change the height
  // of the fixed-size window.
  c.Scan_Message_TextField->setMinimumHeight(2 * c.Scan_Message_TextField->fontMetrics().lineSpacing());
  c.scannerState = Make<QLabel>(central, "scannerState");
  c.scannerState->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // As wide as its widest word, so that the status line keeps its width.
  int stateWidth = 0;
  // The texts are measured as LocalizedText gives them, and the widest wins: widths of 40, 95, 70
  // and 90 pixels give 95. A new state text belongs in this list too, or showing it could widen
  // the label.
  for (const char* word : {"Ready", "Not connected", "Scanning...", "Reading text..."})
    stateWidth = std::max(stateWidth, c.scannerState->fontMetrics().horizontalAdvance(LocalizedText(word)));
  c.scannerState->setMinimumWidth(stateWidth);

  // These two buttons stay local, as no controller field is set to them; they call the same
  // handlers as their entries in the Scanner menu.
  auto* previewButton = Make<QPushButton>(central, "PreviewButton", QObject::tr("&Preview"));
  Action(previewButton, &QPushButton::clicked, c, &Controller::setPreview);
  auto* modeButton = Make<QPushButton>(central, "ModeSettingButton", QObject::tr("&Mode Settings..."));
  Action(modeButton, &QPushButton::clicked, c, &Controller::setModeSetting);

  // The layouts are made without a parent and become owned as they are added to one another; the
  // chain ends in whole, which is installed on central. A new column has to join that chain to be
  // placed.
  auto* right = new QVBoxLayout;
  right->addWidget(c.previewImage);
  right->addWidget(c.Preview_Mode);
  right->addWidget(Row(central, {previewButton, modeButton}));
  right->addWidget(Row(central, {c.Preview_Close, c.Transfer_Button}));
  auto* left = new QVBoxLayout;
  left->addWidget(c.main_View);
  // The stretch takes up spare height, keeping the scan buttons at the bottom when the preview
  // side is taller.
  left->addStretch(1);
  left->addWidget(Row(central, {c.ColorScanButton, c.GrayScanButton, c.TextScanButton}));
  auto* columns = new QHBoxLayout;
  // Spare width goes to the left column; the preview column stays at its own width.
  columns->addLayout(left, 1);
  columns->addLayout(right);
  // The status line across the window, the scanner's state at its end.
  auto* status = new QHBoxLayout;
  status->addWidget(c.Scan_Message_TextField, 1);
  status->addWidget(c.scannerState, 0);
  auto* whole = new QVBoxLayout(central);
  whole->addLayout(columns, 1);
  whole->addLayout(status);
  // The window keeps its natural size: the preview's size is the scan
  // area's frame, and no text makes the window wider.
  window->layout()->setSizeConstraint(QLayout::SetFixedSize);

  // An open menu has its own set of letters, so D, M and P can appear again among its entries.
  QMenu* menu = window->menuBar()->addMenu(QObject::tr("&Scanner"));
  MenuAction(menu, "ScannerUtilityAction", QObject::tr("Scanner &Utility..."), c, &Controller::setScannerUtility);
  MenuAction(menu, "ModeSettingAction", QObject::tr("&Mode Settings..."), c, &Controller::setModeSetting);
  MenuAction(menu, "PreviewAction", QObject::tr("&Preview"), c, &Controller::setPreview);
  MenuAction(menu, "HelpAction", QObject::tr("Select &Whole Page"), c, &Controller::setHelp);
  // Kept in the controller so that it can be switched on and off later; it starts disabled because
  // there is no page yet.
  c.Discard_Pages =
      MenuAction(menu, "DiscardPagesAction", QObject::tr("&Discard pages..."), c, &Controller::setDiscardPages);
  c.Discard_Pages->setEnabled(false);
  menu->addSeparator();
  // Quit has its own entry and the platform's usual key, since closing the window does not end the
  // program.
  MenuAction(menu, "QuitAction", QObject::tr("&Quit"), c, &Controller::quit)->setShortcut(QKeySequence::Quit);
}
