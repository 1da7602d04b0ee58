// The panels, built in code: the three properties panels, the OCR settings,
// the application list and its name dialog, the scanner utility panel and
// the mode settings panel. Each is a dialog (the window outlet) holding a
// content widget (the panel outlet); none is modal.
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QFontMetrics>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <functional>

#include "Controller.h"
#include "TextFilters.h"
#include "WindowBuilder.h"
#include "Widgets.h"

namespace {

using ui::Action;
using ui::Make;
using ui::Row;

// A panel's window: closed by its frame, it does what its Close or OK button
// does; Esc does what its Cancel does, or else the same. Those buttons'
// actions hide the window (no close event).
class PanelWindow : public QDialog {
 public:
  explicit PanelWindow(QWidget* parent) : QDialog(parent) {}
  // Empty until OnFrameClose fills it; while empty, the window closes as a plain QDialog does.
  std::function<void()> onFrameClose;
  // Set only for the scanner utility panel. In the other panels Esc goes through close() and so
  // ends in onFrameClose.
  std::function<void()> onEscape;

  // QDialog calls this on Esc. The base version is not called, so the window is not hidden here:
  // either onEscape deals with it, or close() sends a close event to closeEvent below.
  void reject() override {
    if (onEscape)
      onEscape();
    else
      close();
  }

 protected:
  // With onFrameClose set, the event is refused and the window stays until something calls hide().
  // A click on the frame's close button thus runs closeEvent, onFrameClose, the Controller's
  // action and then, where wanted, hide(). As hide() sends no close event, this does not start
  // over.
  void closeEvent(QCloseEvent* event) override {
    if (!onFrameClose) {
      QDialog::closeEvent(event);
      return;
    }
    event->ignore();
    // A second close can arrive while the action still runs, for example if the action opens a
    // message box with its own event loop. It is dropped, so the action is never entered twice for
    // one window.
    if (running_) return;
    running_ = true;
    onFrameClose();
    running_ = false;
  }

 private:
  bool running_ = false;
};

// Enter presses the panel's OK or Close (ok), or nothing: no other button of
// the panel is a default one. The buttons that overwrite stored values
// (Default, Remove) take no keyboard focus either: they act only when
// clicked.
void EnterPresses(QDialog* window, QPushButton* ok) {
  // Push buttons in a QDialog are auto-default from the start, so Enter would press whichever has
  // the focus. The search goes through all levels of children but finds only buttons that exist by
  // now, so call this after the panel's last button is made.
  for (QPushButton* b : window->findChildren<QPushButton*>()) {
    b->setAutoDefault(false);
    b->setDefault(false);
  }
  // Must follow the loop, which clears the default flag of ok as well. Its auto-default flag stays
  // off; the default flag alone is enough for Enter.
  if (ok) ok->setDefault(true);
}
// With a focus policy Tab could reach the button and Space would then press it, even though
// EnterPresses has taken Enter away from it.
void OnlyWhenClicked(QPushButton* button) { button->setFocusPolicy(Qt::NoFocus); }

// Closing window by its frame sends that action; then the window is hidden
// when hides (an action that may keep its window open hides it itself).
void OnFrameClose(QDialog* window, Controller& c, void (Controller::*action)(QObject*), bool hides = true) {
  // The cast is unchecked. It holds because Panel makes each of these windows as a PanelWindow; a
  // QDialog made in another way must not be passed here.
  auto* panel = static_cast<PanelWindow*>(window);
  // The window keeps a reference to the Controller, which must therefore outlive it. The action
  // gets a null sender, so an action given here has to work without one.
  panel->onFrameClose = [panel, &c, action, hides] {
    (c.*action)(nullptr);
    // Comes after the action, which therefore still finds the window open. If the action has
    // already hidden it, this second hide() changes nothing.
    if (hides) panel->hide();
  };
}

// A dialog window and its content panel.
QWidget* Panel(Controller& c, QDialog** window, const QString& windowName, QWidget** panel, const QString& panelName,
               const QString& title) {
  *window = new PanelWindow(c.mainWindow);
  (*window)->setObjectName(windowName);
  (*window)->setWindowTitle(title);
  // Wide enough for the window manager to show the whole title beside its
  // buttons, in a bold face of about the application's size.
  QFont bold = (*window)->font();
  bold.setBold(true);
  // The bold font is used only for measuring; the window keeps its own. A title 120 pixels wide in
  // a font 20 pixels high gives a minimum width of 120 + 8 * 20 = 280.
  const QFontMetrics metrics(bold);
  (*window)->setMinimumWidth(metrics.horizontalAdvance(title) + 8 * metrics.height());
  (*window)->setModal(false);
  *panel = Make<QWidget>(*window, panelName);
  // The window's own layout holds just the content panel, which then follows the window's size. A
  // widget takes only one layout, so callers put theirs on the returned panel and not on the
  // window.
  auto* box = new QVBoxLayout(*window);
  box->addWidget(*panel);
  return *panel;
}

// The new button is connected but not yet placed: the caller still has to add it to a layout or a
// Row.
QPushButton* Button(QWidget* parent, const QString& name, const QString& title, Controller& c,
                    void (Controller::*action)(QObject*)) {
  auto* b = Make<QPushButton>(parent, name, title);
  Action(b, &QPushButton::clicked, c, action);
  return b;
}

// One quality panel: a slider of 1 to 10, its value, OK.
void BuildPropertiesPanel(Controller& c, const QString& kind, const QString& windowKind, QDialog** window,
                          QWidget** panel, FloatSlider** slider, QLabel** text) {
  // The two kinds differ for TIFF only: "TIF" goes into the window and panel names
  // (WindowTIFProperties), while "TIFF" goes into the title and the control names
  // (PanelProperties_TIFF_Slider).
  QWidget* p = Panel(c, window, "Window" + windowKind + "Properties", panel, "Panel" + windowKind + "Properties",
                     QObject::tr("%1 Properties").arg(kind));
  *slider = Make<FloatSlider>(p, "PanelProperties_" + kind + "_Slider");
  // Continuous, as the quality taken is the value with its fraction dropped.
  (*slider)->setFloatRange(1, 10, 0.1);
  *text = Make<QLabel>(p, "PanelProperties_" + kind + "_Text");
  // This action and the one of OK serve all three quality panels, so a change to either reaches
  // JPEG, TIFF and PDF alike.
  Action(*slider, &FloatSlider::userChanged, c, &Controller::setPropertiesSlider);
  auto* ok = Button(p, "PanelProperties_" + kind + "_OK", QObject::tr("OK"), c, &Controller::setPropertiesOK);
  auto* rows = new QFormLayout(p);
  rows->addRow(QObject::tr("Quality:"), Row(p, {*slider, *text}));
  rows->addRow(QString(), ok);
  EnterPresses(*window, ok);
}

void BuildOCRSetting(Controller& c) {
  QWidget* p = Panel(c, &c.WindowOCR_Setting, "WindowOCR_Setting", &c.PanelOCR_Setting, "PanelOCR_Setting",
                     QObject::tr("OCR Settings"));
  // The list starts empty here; the languages have to be filled in before the panel is of use.
  c.PanelOCR_Setting_Language_ComboBox = Make<QComboBox>(p, "PanelOCR_Setting_Language_ComboBox");
  // The activated signal comes from a choice by the user, even of the item already current, and
  // not from setCurrentIndex. Code can therefore fill the list and set its index without running
  // the action.
  Action(c.PanelOCR_Setting_Language_ComboBox, &QComboBox::activated, c, &Controller::setOCRSettingLanguage);
  c.PanelOCR_Setting_Language_TextField = Make<QLineEdit>(p, "PanelOCR_Setting_Language_TextField");
  // Blocks typing only; setText still works, so the field can show text that the program sets.
  c.PanelOCR_Setting_Language_TextField->setReadOnly(true);
  c.PanelOCR_Setting_OK = Button(p, "PanelOCR_Setting_OK", QObject::tr("OK"), c, &Controller::setOCRSettingOK);
  c.PanelOCR_Setting_Default =
      Button(p, "PanelOCR_Setting_Default", QObject::tr("Default"), c, &Controller::setOCRSettingDefault);
  auto* rows = new QFormLayout(p);
  rows->addRow(QObject::tr("Language:"), c.PanelOCR_Setting_Language_ComboBox);
  rows->addRow(QString(), c.PanelOCR_Setting_Language_TextField);
  rows->addRow(QString(), Row(p, {c.PanelOCR_Setting_Default, c.PanelOCR_Setting_OK}));
  EnterPresses(c.WindowOCR_Setting, c.PanelOCR_Setting_OK);
  // Must not be dropped when buttons are rearranged: Default sits right beside OK, and a stray Tab
  // and Space would otherwise run its action.
  OnlyWhenClicked(c.PanelOCR_Setting_Default);
}

void BuildApplicationList(Controller& c) {
  QWidget* p = Panel(c, &c.WindowApplication, "WindowApplication", &c.PanelApplication, "PanelApplication",
                     QObject::tr("Applications"));
  c.PanelApplication_ComboBox = Make<QComboBox>(p, "PanelApplication_ComboBox");
  // As with the languages, only a choice by the user runs this action, not a refill of the list
  // after an entry is added or removed.
  Action(c.PanelApplication_ComboBox, &QComboBox::activated, c, &Controller::setScanApplicationSelect);
  c.PanelApplication_Add =
      Button(p, "PanelApplication_Add", QObject::tr("Add..."), c, &Controller::setScanApplicationAdd);
  c.PanelApplication_Edit =
      Button(p, "PanelApplication_Edit", QObject::tr("Edit..."), c, &Controller::setScanApplicationEdit);
  c.PanelApplication_Remove =
      Button(p, "PanelApplication_Remove", QObject::tr("Remove"), c, &Controller::setScanApplicationRemove);
  c.PanelApplication_Close =
      Button(p, "PanelApplication_Close", QObject::tr("Close"), c, &Controller::setScanApplicationClose);
  auto* box = new QVBoxLayout(p);
  box->addWidget(c.PanelApplication_ComboBox);
  box->addWidget(Row(p, {c.PanelApplication_Add, c.PanelApplication_Edit, c.PanelApplication_Remove}));
  box->addWidget(c.PanelApplication_Close);
  EnterPresses(c.WindowApplication, c.PanelApplication_Close);
  OnlyWhenClicked(c.PanelApplication_Remove);

  // The name dialog is a second window under the main window, not a child of the application list.
  // Hiding the list therefore does not hide the dialog; each has to be hidden on its own.
  QWidget* d = Panel(c, &c.WindowDialog, "WindowDialog", &c.PanelDialog, "PanelDialog", QObject::tr("Application"));
  c.PanelDialog_Application = Make<QLineEdit>(d, "PanelDialog_Application");
  // Only the name below can be typed; the application itself is shown for reference.
  c.PanelDialog_Application->setReadOnly(true);
  c.PanelDialog_ApplicationName = Make<QLineEdit>(d, "PanelDialog_ApplicationName");
  // The same action also runs when the dialog is closed by its frame. It has to hide the window
  // itself once it accepts the name, since neither path hides it afterwards.
  auto* ok = Button(d, "PanelDialog_OK", QObject::tr("OK"), c, &Controller::setDialogClose);
  auto* rows = new QFormLayout(d);
  rows->addRow(QObject::tr("Application:"), c.PanelDialog_Application);
  rows->addRow(QObject::tr("Name:"), c.PanelDialog_ApplicationName);
  rows->addRow(QString(), ok);
  EnterPresses(c.WindowDialog, ok);
}

void BuildScannerUtility(Controller& c) {
  QWidget* p = Panel(c, &c.windowControllerScannerUtility, "windowControllerScannerUtility", &c.PanelScannerUtility,
                     "PanelScannerUtility", QObject::tr("Scanner Utility"));
  c.textFieldMinutes = Make<QLineEdit>(p, "textFieldMinutes");
  // The user changes the minutes through the stepper beside it, so no typed text has to be checked
  // against the stepper's range.
  c.textFieldMinutes->setReadOnly(true);
  c.stepperMinutes = Make<Stepper>(p, "stepperMinutes");
  c.stepperMinutes->setRange(1, 15);  // the driver's lamp-off time is at most 15 minutes
  Action(c.stepperMinutes, &Stepper::stepped, c, &Controller::setMinutes);
  c.matrixStandbyMode = Make<Matrix>(p, "matrixStandbyMode", Qt::Horizontal);
  c.matrixStandbyMode->addCell(QObject::tr("Off"), 0);
  c.matrixStandbyMode->addCell(QObject::tr("On"), 1);
  Action(c.matrixStandbyMode, &Matrix::activated, c, &Controller::setStandbyMode);
  auto* defaults = Button(p, "ScannerUtility_Default", QObject::tr("Default"), c, &Controller::setStandbyDefault);

  c.scannerUtilityPreviewImage = Make<QLabel>(p, "scannerUtilityPreviewImage");
  // Fixed, as a label otherwise takes its size from its pixmap and the rows would move whenever a
  // picture is set or cleared.
  c.scannerUtilityPreviewImage->setFixedSize(144, 70);
  c.scannerUtilityPreviewImage->setFrameShape(QFrame::Box);
  auto* scan = Button(p, "ScannerUtility_Scan", QObject::tr("Scan"), c, &Controller::setScan);
  c.buttonUP = Button(p, "buttonUP", QObject::tr("Up"), c, &Controller::setUp);
  c.buttonDown = Button(p, "buttonDown", QObject::tr("Down"), c, &Controller::setDown);
  c.buttonLeft = Button(p, "buttonLeft", QObject::tr("Left"), c, &Controller::setLeft);
  c.buttonRight = Button(p, "buttonRight", QObject::tr("Right"), c, &Controller::setRight);
  // The buttons were made under the panel; adding them to this grid makes them children of arrows.
  // EnterPresses still reaches them, because findChildren searches nested widgets too.
  auto* arrows = new QWidget(p);
  auto* grid = new QGridLayout(arrows);
  // Rows and columns run from 0 to 2. The corners and the centre stay empty, so each button lies
  // in the direction it names.
  grid->addWidget(c.buttonUP, 0, 1);
  grid->addWidget(c.buttonLeft, 1, 0);
  grid->addWidget(c.buttonRight, 1, 2);
  grid->addWidget(c.buttonDown, 2, 1);

  // OK has two ways in, its button and the window's frame. Cancel has two as well, its button and
  // Esc, which is why this panel needs its own onEscape.
  auto* ok = Button(p, "ScannerUtility_OK", QObject::tr("OK"), c, &Controller::setScannerUtility_OK);
  auto* cancel = Button(p, "ScannerUtility_Cancel", QObject::tr("Cancel"), c, &Controller::setScannerUtility_Cancel);

  auto* rows = new QFormLayout(p);
  rows->addRow(QObject::tr("Lamp off after (minutes):"), Row(p, {c.textFieldMinutes, c.stepperMinutes}));
  rows->addRow(QObject::tr("Standby:"), Row(p, {c.matrixStandbyMode, defaults}));
  rows->addRow(QObject::tr("Alignment:"), Row(p, {c.scannerUtilityPreviewImage, arrows}));
  rows->addRow(QString(), scan);
  rows->addRow(QString(), Row(p, {cancel, ok}));
  EnterPresses(c.windowControllerScannerUtility, ok);
  OnlyWhenClicked(defaults);
}

// Five fixed resolutions at indexes 0 to 4 and the custom entry at index 5. All three tabs share
// this list, so inserting an item moves the indexes in each of them.
const QStringList kResolutionItems = {"75", "100", "200", "300", "600", "Custom..."};
const QStringList kDescreenItems = {QObject::tr("None"), QObject::tr("Low"), QObject::tr("Medium"),
                                    QObject::tr("High")};

// A slider with its value field, on a row of the tab.
FloatSlider* ModeSlider(Controller& c, QWidget* tab, QFormLayout* rows, const QString& mode, const QString& value,
                        const QString& title, QLabel** text, void (Controller::*action)(QObject*), double minimum,
                        double maximum, double step) {
  // The mode and value make the object names: "Gray" and "Gamma" give
  // PanelModeSet_Gray_Gamma_Slider and PanelModeSet_Gray_Gamma_Text. They follow the spelling of
  // the Controller's fields, "Constrast" included; the user sees only title.
  auto* slider = Make<FloatSlider>(tab, "PanelModeSet_" + mode + "_" + value + "_Slider");
  // The gamma range of 0.1 to 3.0 at 0.01 has 290 steps, and the range of -100 to 100 at 1 has
  // 200.
  slider->setFloatRange(minimum, maximum, step);
  *text = Make<QLabel>(tab, "PanelModeSet_" + mode + "_" + value + "_Text");
  (*text)->setMinimumWidth(40);
  Action(slider, &FloatSlider::userChanged, c, action);
  rows->addRow(title, Row(tab, {slider, *text}));
  // The slider is returned and its label goes out through text, so the caller must store both in
  // the Controller's fields of the same mode and value.
  return slider;
}

// The resolution list and field of a tab.
void ModeResolution(Controller& c, QWidget* tab, QFormLayout* rows, const QString& mode, QComboBox** list,
                    QLineEdit** text, void (Controller::*action)(QObject*)) {
  *list = Make<QComboBox>(tab, "PanelModeSet_" + mode + "_Resolution_ComboBox");
  (*list)->addItems(kResolutionItems);
  *text = Make<QLineEdit>(tab, "PanelModeSet_" + mode + "_Resolution_Text");
  // Each tab passes its own action for the list, whereas the text fields of all tabs report to one
  // shared action.
  Action(*list, &QComboBox::activated, c, action);
  (*text)->setValidator(new textfilter::DigitsValidator(textfilter::kResolutionDigits, *text));
  // The textEdited signal comes from typing and not from setText, so the program can write a
  // resolution into the field without being called back. The validator belongs to the field and is
  // deleted with it.
  Action(*text, &QLineEdit::textEdited, c, &Controller::controlTextDidChange);
  rows->addRow(QObject::tr("Resolution (dpi):"), Row(tab, {*list, *text}));
}

// The descreen list of a tab.
void ModeDescreen(Controller& c, QWidget* tab, QFormLayout* rows, const QString& mode, QComboBox** list,
                  void (Controller::*action)(QObject*)) {
  *list = Make<QComboBox>(tab, "PanelModeSet_" + mode + "_Descreen");
  (*list)->addItems(kDescreenItems);
  // The action differs by tab, while the choices are the same; the Text tab has no descreen list
  // at all.
  Action(*list, &QComboBox::activated, c, action);
  rows->addRow(QObject::tr("Descreen:"), *list);
}

void BuildModeSetting(Controller& c) {
  QWidget* p = Panel(c, &c.WindowModeSetting, "WindowModeSetting", &c.PanelModeSetting, "PanelModeSetting",
                     QObject::tr("Mode Settings"));
  c.PanelModePreviewImage = Make<QLabel>(p, "PanelModePreviewImage");
  c.PanelModePreviewImageAfter = Make<QLabel>(p, "PanelModePreviewImageAfter");
  for (QLabel* view : {c.PanelModePreviewImage, c.PanelModePreviewImageAfter}) {
    // Both views get one size whatever their pixmaps are, so the two pictures can be compared side
    // by side.
    view->setFixedSize(156, 197);
    view->setFrameShape(QFrame::Box);
  }
  c.PanelModeSetting_TabView = Make<QTabWidget>(p, "PanelModeSetting_TabView");
  // The signal's index is that of the new tab. Naming the Controller as context ends the
  // connection when it is destroyed, so the captured reference is not used after that.
  QObject::connect(c.PanelModeSetting_TabView, &QTabWidget::currentChanged, &c,
                   [&c](int index) { c.tabView(c.PanelModeSetting_TabView, index); });

  // This page and the two below are made without a parent; addTab later makes them children of the
  // tab view, which then deletes them.
  auto* color = new QWidget;
  auto* colorRows = new QFormLayout(color);
  ModeResolution(c, color, colorRows, "Color", &c.PanelModeSet_Color_Resolution_ComboBox,
                 &c.PanelModeSet_Color_Resolution_Text, &Controller::setModeSettingColorResolution);
  ModeDescreen(c, color, colorRows, "Color", &c.PanelModeSet_Color_Descreen, &Controller::setModeSettingColorDescreen);
  // The calls on a tab run in the order its rows appear, since each helper adds its row at the end
  // of the form.
  c.PanelModeSet_Color_Gamma_Slider =
      ModeSlider(c, color, colorRows, "Color", "Gamma", QObject::tr("Gamma:"), &c.PanelModeSet_Color_Gamma_Text,
                 &Controller::setModeSettingColorGamma, 0.1, 3.0, 0.01);
  // Only the Color tab has a saturation slider.
  c.PanelModeSet_Color_Saturation_Slider = ModeSlider(c, color, colorRows, "Color", "Saturation",
                                                      QObject::tr("Saturation:"), &c.PanelModeSet_Color_Saturation_Text,
                                                      &Controller::setModeSettingColorSaturation, -100, 100, 1);
  c.PanelModeSet_Color_Brightness_Slider = ModeSlider(c, color, colorRows, "Color", "Brightness",
                                                      QObject::tr("Brightness:"), &c.PanelModeSet_Color_Brightness_Text,
                                                      &Controller::setModeSettingColorBrightness, -100, 100, 1);
  c.PanelModeSet_Color_Constrast_Slider = ModeSlider(c, color, colorRows, "Color", "Constrast",
                                                     QObject::tr("Contrast:"), &c.PanelModeSet_Color_Constrast_Text,
                                                     &Controller::setModeSettingColorConstrast, -100, 100, 1);

  // The same rows as Color except saturation, each tied to Gray's own fields and actions, so the
  // two modes keep separate settings.
  auto* gray = new QWidget;
  auto* grayRows = new QFormLayout(gray);
  ModeResolution(c, gray, grayRows, "Gray", &c.PanelModeSet_Gray_Resolution_ComboBox,
                 &c.PanelModeSet_Gray_Resolution_Text, &Controller::setModeSettingGrayResolution);
  ModeDescreen(c, gray, grayRows, "Gray", &c.PanelModeSet_Gray_Descreen, &Controller::setModeSettingGrayDescreen);
  c.PanelModeSet_Gray_Gamma_Slider =
      ModeSlider(c, gray, grayRows, "Gray", "Gamma", QObject::tr("Gamma:"), &c.PanelModeSet_Gray_Gamma_Text,
                 &Controller::setModeSettingGrayGamma, 0.1, 3.0, 0.01);
  c.PanelModeSet_Gray_Brightness_Slider =
      ModeSlider(c, gray, grayRows, "Gray", "Brightness", QObject::tr("Brightness:"),
                 &c.PanelModeSet_Gray_Brightness_Text, &Controller::setModeSettingGrayBrightness, -100, 100, 1);
  c.PanelModeSet_Gray_Constrast_Slider =
      ModeSlider(c, gray, grayRows, "Gray", "Constrast", QObject::tr("Contrast:"),
                 &c.PanelModeSet_Gray_Constrast_Text, &Controller::setModeSettingGrayConstrast, -100, 100, 1);

  // The shortest tab: a resolution and a brightness, with no descreen, gamma or contrast.
  auto* text = new QWidget;
  auto* textRows = new QFormLayout(text);
  ModeResolution(c, text, textRows, "Text", &c.PanelModeSet_Text_Resolution_ComboBox,
                 &c.PanelModeSet_Text_Resolution_Text, &Controller::setModeSettingTextResolution);
  c.PanelModeSet_Text_Brightness_Slider =
      ModeSlider(c, text, textRows, "Text", "Brightness", QObject::tr("Brightness:"),
                 &c.PanelModeSet_Text_Brightness_Text, &Controller::setModeSettingTextBrightness, -100, 100, 1);

  {
    // No tab change while the tabs are added.
    const QSignalBlocker quiet(c.PanelModeSetting_TabView);
    // The first tab added to an empty tab view becomes current and would emit currentChanged(0),
    // calling tabView while the panel is half built. With the signal blocked, tabView is not told
    // of the starting tab. The order here sets the indexes it gets later: Color 0, Gray 1, Text 2.
    c.PanelModeSetting_TabView->addTab(color, QObject::tr("Color"));
    c.PanelModeSetting_TabView->addTab(gray, QObject::tr("Gray"));
    c.PanelModeSetting_TabView->addTab(text, QObject::tr("Text"));
  }

  // Default and Close lie outside the tab view, so they stay in sight on each tab and one action
  // serves all three.
  auto* defaults = Button(p, "PanelModeSetting_Default", QObject::tr("Default"), c, &Controller::setModeSettingDefault);
  auto* close = Button(p, "PanelModeSetting_Close", QObject::tr("Close"), c, &Controller::setModeSettingClose);
  auto* box = new QVBoxLayout(p);
  box->addWidget(Row(p, {c.PanelModePreviewImage, c.PanelModePreviewImageAfter}));
  box->addWidget(c.PanelModeSetting_TabView);
  box->addWidget(Row(p, {defaults, close}));
  // Enter typed in a resolution field therefore closes the panel through the same action as the
  // Close button.
  EnterPresses(c.WindowModeSetting, close);
  OnlyWhenClicked(defaults);
}

}  // namespace

// Needs the Controller's mainWindow to be set, since each dialog takes it as parent. Call it once:
// a second call would overwrite the window pointers while the first set lives on under the main
// window. Nothing is shown here; the dialogs stay hidden until shown elsewhere.
void BuildPanels(Controller& c) {
  BuildPropertiesPanel(c, "JPEG", "JPEG", &c.WindowJPEGProperties, &c.PanelJPEGProperties,
                       &c.PanelProperties_JPEG_Slider, &c.PanelProperties_JPEG_Text);
  // The one call where the two kinds differ, to match the fields: TIF for the window and panel,
  // TIFF for the controls.
  BuildPropertiesPanel(c, "TIFF", "TIF", &c.WindowTIFProperties, &c.PanelTIFProperties,
                       &c.PanelProperties_TIFF_Slider, &c.PanelProperties_TIFF_Text);
  BuildPropertiesPanel(c, "PDF", "PDF", &c.WindowPDFProperties, &c.PanelPDFProperties, &c.PanelProperties_PDF_Slider,
                       &c.PanelProperties_PDF_Text);
  BuildOCRSetting(c);
  BuildApplicationList(c);
  BuildScannerUtility(c);
  BuildModeSetting(c);
  // Closed by its frame, each panel does what its Close or OK does.
  for (QDialog* w : {c.WindowJPEGProperties, c.WindowTIFProperties, c.WindowPDFProperties})
    OnFrameClose(w, c, &Controller::setPropertiesOK);
  // These hooks come after the builders, as they need the window pointers that Panel fills in.
  OnFrameClose(c.WindowOCR_Setting, c, &Controller::setOCRSettingOK);
  OnFrameClose(c.WindowApplication, c, &Controller::setScanApplicationClose);
  // A name refused keeps the dialog open, as its OK does.
  OnFrameClose(c.WindowDialog, c, &Controller::setDialogClose, false);
  OnFrameClose(c.windowControllerScannerUtility, c, &Controller::setScannerUtility_OK);
  // Without this hook Esc would go through close() to onFrameClose and run the action of OK. The
  // lambda does not hide the window itself; that is left to the Cancel action.
  static_cast<PanelWindow*>(c.windowControllerScannerUtility)->onEscape = [&c] { c.setScannerUtility_Cancel(nullptr); };
  OnFrameClose(c.WindowModeSetting, c, &Controller::setModeSettingClose);
}
