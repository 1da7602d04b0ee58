// The windows built in code: each control sends its action, with itself as
// the sender, when the user works it, and not when the program sets it.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QStackedWidget>
#include <QPushButton>
#include <QTabWidget>
#include <map>
#include <set>

#include "Widgets.h"
#include "app/AppFixture.h"

namespace {

// The fixture's one helper stands in for the user's hand. Where a plain setter would not raise the
// signal Qt keeps for user input, Work emits that signal itself; elsewhere it clicks, steps or
// sets the control. The tests then read calllog, the ordered record of actions the controller
// received.
class WindowTest : public AppPartsTest {
 protected:
  // Works the control as a user does.
  static void Work(QObject* control) {
    // The casts pick the first matching type, and a control of a type not listed here fails the
    // test instead of passing unworked. Sliders, tabs and the matrix are moved to a position other
    // than the current one, since setting the same value again raises no change signal: a slider
    // already at its maximum goes to its minimum, a matrix at tag 0 gets its cell 1 clicked and
    // one at any other tag its cell 0.
    if (auto* box = qobject_cast<QCheckBox*>(control))
      box->click();
    else if (auto* button = qobject_cast<QPushButton*>(control))
      button->click();
    else if (auto* list = qobject_cast<QComboBox*>(control))
      emit list->activated(0);
    else if (auto* field = qobject_cast<QLineEdit*>(control))
      emit field->textEdited("x");
    else if (auto* slider = qobject_cast<FloatSlider*>(control))
      slider->setValue(slider->value() == slider->maximum() ? slider->minimum() : slider->maximum());
    else if (auto* stepper = qobject_cast<Stepper*>(control))
      stepper->stepBy(1);
    else if (auto* matrix = qobject_cast<Matrix*>(control))
      matrix->cellWithTag(matrix->selectedTag() == 0 ? 1 : 0)->click();
    else if (auto* action = qobject_cast<QAction*>(control))
      action->trigger();
    else if (auto* tabs = qobject_cast<QTabWidget*>(control))
      tabs->setCurrentIndex(tabs->currentIndex() == 0 ? 1 : 0);
    else
      ADD_FAILURE() << "no way to work " << control->objectName().toStdString();
  }
};

// Builds a table of object names and expected actions, then works each control in turn and
// compares what calllog recorded. All cases run on the same application, so each starts from the
// state the earlier actions left behind. A new control with an action needs its row here to be
// covered.
TEST_F(WindowTest, EachControlSendsItsAction) {
  struct Case {
    QString control;
    std::string action;
  };
  // The first column is matched against Qt object names at run time, so a renamed control shows up
  // as a failed lookup, not as a build error.
  std::vector<Case> cases = {
      {"ColorScanButton", "setColorScan:"},
      {"GrayScanButton", "setGrayscaleScan:"},
      {"TextScanButton", "setTextScan:"},
      {"Preview_Mode", "setPreviewMode:"},
      {"Preview_Close", "setClosePreview:"},
      {"Transfer_Button", "setTransfer:"},
      {"PreviewButton", "setPreview:"},
      {"ModeSettingButton", "setModeSetting:"},
      {"ScannerUtilityAction", "setScannerUtility:"},
      {"ModeSettingAction", "setModeSetting:"},
      {"PreviewAction", "setPreview:"},
      {"HelpAction", "setHelp:"},
      {"PDF_Application", "setPDFApplication:"},
      {"PDF_Application_Language", "setApplicationLanguage:"},
      {"OCR_Application_Language", "setApplicationLanguage:"},
      {"OCR_Application_List", "setScanApplication:"},
      {"Scan_Application_List", "setScanApplication:"},
      {"Copy_PrinterList", "setCopyPrinterList:"},
      {"Copy_FitToPage", "setCopyFitToPage:"},
      {"Copy_FitToPage_Slider", "setCopyFitToPageSlider:"},
      {"Copy_CenterOnPage", "setCopyCenterOnPage:"},
      {"Copy_NumberOfCopies", "controlTextDidChange:"},
      {"PanelProperties_JPEG_Slider", "setPropertiesSlider:"},
      {"PanelProperties_TIFF_Slider", "setPropertiesSlider:"},
      {"PanelProperties_PDF_Slider", "setPropertiesSlider:"},
      {"PanelProperties_PDF_OK", "setPropertiesOK:"},
      {"PanelOCR_Setting_Language_ComboBox", "setOCRSettingLanguage:"},
      {"PanelOCR_Setting_OK", "setOCRSettingOK:"},
      {"PanelOCR_Setting_Default", "setOCRSettingDefault:"},
      {"PanelApplication_ComboBox", "setScanApplicationSelect:"},
      {"PanelApplication_Add", "setScanApplicationAdd:"},
      {"PanelApplication_Edit", "setScanApplicationEdit:"},
      {"PanelApplication_Remove", "setScanApplicationRemove:"},
      {"PanelApplication_Close", "setScanApplicationClose:"},
      {"PanelDialog_OK", "setDialogClose:"},
      {"stepperMinutes", "setMinutes:"},
      {"matrixStandbyMode", "setStandbyMode:"},
      {"ScannerUtility_Default", "setStandbyDefault:"},
      {"ScannerUtility_Scan", "setScan:"},
      {"buttonUP", "setUp:"},
      {"buttonDown", "setDown:"},
      {"buttonLeft", "setLeft:"},
      {"buttonRight", "setRight:"},
      {"ScannerUtility_OK", "setScannerUtility_OK:"},
      {"ScannerUtility_Cancel", "setScannerUtility_Cancel:"},
      {"PanelModeSetting_TabView", "tabView:didSelectTabViewItem:"},
      {"PanelModeSetting_Default", "setModeSettingDefault:"},
      {"PanelModeSetting_Close", "setModeSettingClose:"},
  };
  // The names are composed from the mode word: "Gray" gives PanelModeSet_Gray_Resolution_ComboBox
  // with setModeSettingGrayResolution:. The typed resolution field is the exception, as its action
  // is the shared controlTextDidChange: for all three modes.
  for (const char* mode : {"Color", "Gray", "Text"}) {
    cases.push_back({QString("PanelModeSet_%1_Resolution_ComboBox").arg(mode),
                     std::string("setModeSetting") + mode + "Resolution:"});
    cases.push_back({QString("PanelModeSet_%1_Resolution_Text").arg(mode), "controlTextDidChange:"});
    cases.push_back({QString("PanelModeSet_%1_Brightness_Slider").arg(mode),
                     std::string("setModeSetting") + mode + "Brightness:"});
  }
  // Text is left out here: descreen, gamma and contrast rows are made for Color and Gray, and
  // saturation below for Color alone.
  for (const char* mode : {"Color", "Gray"}) {
    cases.push_back({QString("PanelModeSet_%1_Descreen").arg(mode), std::string("setModeSetting") + mode + "Descreen:"});
    cases.push_back({QString("PanelModeSet_%1_Gamma_Slider").arg(mode), std::string("setModeSetting") + mode + "Gamma:"});
    cases.push_back(
        {QString("PanelModeSet_%1_Constrast_Slider").arg(mode), std::string("setModeSetting") + mode + "Constrast:"});
  }
  cases.push_back({"PanelModeSet_Color_Saturation_Slider", "setModeSettingColorSaturation:"});
  for (const char* word : kTargetWords) {
    const QString w = word;
    // The pad's field and its controller share setPad:. As the count below must be exactly 1, an
    // action that writes to the partner control must not make that partner send setPad: a second
    // time.
    for (const Case& k : std::vector<Case>{{w + "_Utility_ComboBox", "setScanUtility:"},
                                           {w + "_Description_TextField", "setDescription:"},
                                           {w + "_Rotation", "setRotation:"},
                                           {w + "_FileName", "controlTextDidChange:"},
                                           {w + "_Pad", "setPad:"},
                                           {w + "_Pad_Controller", "setPad:"},
                                           {w + "_AutoCrop", "setAutoCrop:"},
                                           {w + "_AutoDeskew", "setAutoDeskew:"},
                                           {w + "_Default", "setDefault:"}})
      cases.push_back(k);
    // Copy gets the rows above but none for file format, properties, option or folder.
    if (w == "Copy") continue;
    cases.push_back({w + "_FileFormat", "setFileFormat:"});
    cases.push_back({w + "_FileFormat_Properties", "setFileProperties:"});
    cases.push_back({w + "_FileOption", "setFileOption:"});
    cases.push_back({w + "_Folder_Button", "setFolder:"});
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.control.toStdString());
    // The search is recursive from the main window, so panels and menu actions are found only as
    // its descendants.
    QObject* control = app->c().mainWindow->findChild<QObject*>(k.control);
    ASSERT_NE(control, nullptr);
    // A control the enabling rules turned off is turned on: the test is of
    // what it sends.
    if (auto* widget = qobject_cast<QWidget*>(control)) widget->setEnabled(true);
    // Cleared after the enabling and directly before the control is worked, so that calls from the
    // previous case or from the set-up cannot be taken for this control's.
    calllog::Clear();
    // A line edit with an action of its own sends it when editing ends (Return or loss of focus),
    // not at each keystroke, so editingFinished is raised here in place of the textEdited that
    // Work would emit.
    if (auto* field = qobject_cast<QLineEdit*>(control); field && k.action != "controlTextDidChange:")
      emit field->editingFinished();
    else
      Work(control);
    // The action is the first call, and the only one the control sends
    // (what the action calls is its own).
    ASSERT_FALSE(calllog::Entries().empty());
    EXPECT_EQ(calllog::Entries().front(), k.action);
    EXPECT_EQ(calllog::Count(k.action), 1);
  }
}

// The main window's buttons and its menu's items each have a mnemonic
// (Alt and the letter), no two alike among the buttons and the menu bar's
// titles, nor within the menu; the scanner utility offers no Help that does
// nothing.
TEST_F(WindowTest, TheMainButtonsAndMenuItemsHaveMnemonics) {
  QMainWindow* window = app->c().mainWindow;
  // Gives the lower-case letter after the first '&', so "&Preview" and "&preview" both yield 'p'.
  // A text without '&', one ending in it, or one whose first '&' begins "&&" (a literal ampersand)
  // yields a null QChar, which counts as having no mnemonic.
  auto mnemonic = [](const QString& text) {
    const qsizetype at = text.indexOf('&');
    return at >= 0 && at + 1 < text.size() && text[at + 1] != '&' ? text[at + 1].toLower() : QChar();
  };
  std::map<QChar, QString> taken;
  // The menu titles go in first because Alt and a letter reaches titles and buttons alike in one
  // window; a button that repeats a title's letter then fails below.
  for (QAction* menu : window->menuBar()->actions()) taken[mnemonic(menu->text())] = menu->text();
  const std::vector<QPushButton*> buttons = {app->c().ColorScanButton, app->c().GrayScanButton,
                                             app->c().TextScanButton,  app->c().Preview_Close,
                                             app->c().Transfer_Button, window->findChild<QPushButton*>("PreviewButton"),
                                             window->findChild<QPushButton*>("ModeSettingButton")};
  for (QPushButton* b : buttons) {
    ASSERT_NE(b, nullptr);
    SCOPED_TRACE(b->objectName().toStdString());
    const QChar m = mnemonic(b->text());
    ASSERT_FALSE(m.isNull()) << b->text().toStdString();
    // The message's taken[m] is evaluated only when the check fails, when the entry is there; on
    // success it adds no empty entry to the map.
    EXPECT_EQ(taken.count(m), 0u) << "also " << taken[m].toStdString();
    taken[m] = b->text();
  }
  for (QAction* menu : window->menuBar()->actions()) {
    // A fresh set for each menu: an item's letter works while its menu is open, so it may repeat a
    // button's letter or one in another menu. Separators carry no text and are skipped.
    std::set<QChar> inMenu;
    for (QAction* item : menu->menu()->actions()) {
      if (item->isSeparator()) continue;
      SCOPED_TRACE(item->text().toStdString());
      const QChar m = mnemonic(item->text());
      ASSERT_FALSE(m.isNull());
      EXPECT_TRUE(inMenu.insert(m).second);
    }
  }
  EXPECT_EQ(window->findChild<QPushButton*>("ScannerUtility_Help"), nullptr);
}

// Filling a control from the program sends nothing.
TEST_F(WindowTest, SettingAControlSendsNoAction) {
  Controller& c = app->c();
  // Setters such as setCurrentIndex, setText and setChecked still raise Qt's currentIndexChanged,
  // textChanged and toggled. An action connected to one of those, instead of to activated,
  // textEdited or clicked, would be recorded here.
  calllog::Clear();
  c.File_FileFormat->setCurrentIndex(3);
  c.File_FileName->setText("Name");
  c.File_AutoCrop->setChecked(true);
  c.File_Pad_Controller->setIntValue(6);
  c.Copy_FitToPage_Slider->setFloatValue(2.5);
  c.PanelModeSet_Gray_Gamma_Slider->setFloatValue(1.7);
  c.Preview_Mode->selectCellWithTag(1);
  c.matrixStandbyMode->selectCellWithTag(0);
  EXPECT_TRUE(calllog::Entries().empty());
  // Reading values back shows that the setters took effect, so the empty log does not come from
  // calls that did nothing. 2.5 is exact in binary; 1.7 is not, hence its tolerance.
  EXPECT_DOUBLE_EQ(c.Copy_FitToPage_Slider->floatValue(), 2.5);
  EXPECT_NEAR(c.PanelModeSet_Gray_Gamma_Slider->floatValue(), 1.7, 1e-9);
  EXPECT_EQ(c.Preview_Mode->selectedTag(), 1);
}

// Closing the main window is setClose:; the application keeps running.
TEST_F(WindowTest, ClosingTheMainWindowIsSetClose) {
  // Shown first, so that isHidden() at the end is the result of the close; the log is cleared
  // afterwards to leave out whatever showing recorded.
  app->c().unhide();
  calllog::Clear();
  app->c().mainWindow->close();
  ASSERT_FALSE(calllog::Entries().empty());
  EXPECT_EQ(calllog::Entries().front(), "setClose:");
  EXPECT_TRUE(app->c().isHidden());
}

// A path of 260 characters.
QString LongPath() {
  const QString path = "/home/someone/" + QString(120, 'a') + "/" + QString(100, 'b') + "/Scan0001.tif";
  // The parts above come to 14 + 120 + 1 + 100 + 13 = 248 characters, so 12 of 'c' are appended.
  // The padding follows the extension, and a changed part is made up for as long as the sum stays
  // within 260.
  return path + QString(260 - path.size(), 'c');
}

// Each line of the status line is elided in the middle to its width; the
// whole text stays its text and is its tooltip, set when the tip is asked
// for and when the line is drawn.
TEST_F(WindowTest, TheStatusLineElidesEachLineInTheMiddleAndTipsTheWholeText) {
  ASSERT_EQ(LongPath().size(), 260);
  StatusLine line;
  // Room for two lines of text at a fixed width of 300. What fits depends on the machine's font,
  // so the checks below measure each line and choose their branch by that instead of assuming
  // which lines are cut.
  line.resize(300, 2 * line.fontMetrics().lineSpacing() + 4);
  const QFontMetrics& fm = line.fontMetrics();
  struct Case {
    const char* name;
    QString text;
  };
  for (const Case& k : {Case{"short", "Color, 300 dpi, 1.50MB\n/tmp/Scan0001.bmp"},
                        Case{"a long path", "Gray, 150 dpi, 0.42MB\n" + LongPath()},
                        Case{"one long line", "Pages were moved to \"" + LongPath() + "\"."}, Case{"empty", ""}}) {
    SCOPED_TRACE(k.name);
    line.setText(k.text);
    EXPECT_EQ(line.text(), k.text);
    // Comparing line by line requires that eliding keeps the line breaks. The empty text splits
    // into one empty line, so it passes through the same checks.
    const QStringList shown = line.shownText().split('\n'), whole = k.text.split('\n');
    ASSERT_EQ(shown.size(), whole.size());
    for (qsizetype i = 0; i < whole.size(); ++i) {
      EXPECT_LE(fm.horizontalAdvance(shown[i]), line.contentsRect().width()) << shown[i].toStdString();
      if (fm.horizontalAdvance(whole[i]) <= line.contentsRect().width()) {
        EXPECT_EQ(shown[i], whole[i]);
      } else {
        // U+2026 is the ellipsis, which none of the case texts contains, so the first one found
        // marks the cut. What stands before it must begin the whole line and what follows must end
        // it. For 40 characters shown, the ellipsis must lie at index 11 to 29.
        const qsizetype dots = shown[i].indexOf(QChar(0x2026));
        ASSERT_GT(dots, 0) << shown[i].toStdString();
        EXPECT_TRUE(whole[i].startsWith(shown[i].left(dots))) << shown[i].toStdString();
        EXPECT_TRUE(whole[i].endsWith(shown[i].mid(dots + 1))) << shown[i].toStdString();
        EXPECT_GT(dots, shown[i].size() / 4) << "elided in the middle: " << shown[i].toStdString();
        EXPECT_LT(dots, shown[i].size() * 3 / 4) << "elided in the middle: " << shown[i].toStdString();
      }
    }
    // sendEvent delivers the event before it returns, so the tooltip can be read at once without
    // running the event loop.
    QHelpEvent tip(QEvent::ToolTip, QPoint(5, 5), line.mapToGlobal(QPoint(5, 5)));
    QCoreApplication::sendEvent(&line, &tip);
    EXPECT_EQ(line.toolTip(), k.text);
  }
  // A text different from the last case's, so the old tooltip cannot pass for the new one. grab()
  // paints the widget without showing it, which covers the drawing path with no tooltip event
  // sent.
  line.setText("Bw, 75 dpi, 0.01MB\n" + LongPath());
  line.grab();
  EXPECT_EQ(line.toolTip(), line.text());
}

// The main window keeps its natural size, which fits a 1366 x 768 screen,
// whatever the status line says and when it is made larger; the scanner's
// state stands at the status line's end, in words.
TEST_F(WindowTest, TheMainWindowKeepsItsNaturalSize) {
  QMainWindow* w = c().mainWindow;
  w->show();
  // Layout and resize work is partly queued, so events are processed before each size is read;
  // otherwise a later change of size could go unnoticed.
  QCoreApplication::processEvents();
  const QSize natural = w->size();
  EXPECT_LE(natural.width(), 1366);
  EXPECT_LE(natural.height(), 768 - 60) << "room for the frame's title and a panel";
  c().Scan_Message_TextField->setText("Color, 300 dpi, 1.50MB\n" + LongPath());
  QCoreApplication::processEvents();
  EXPECT_EQ(w->size(), natural);
  // Asks for more than the natural size; the window must be back at it, or never have left it,
  // once the events have run.
  w->resize(natural + QSize(400, 300));
  QCoreApplication::processEvents();
  EXPECT_EQ(w->size(), natural);

  QLabel* state = w->findChild<QLabel*>("scannerState");
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state, c().scannerState);
  const QRect line = c().Scan_Message_TextField->geometry(), beside = state->geometry();
  EXPECT_GE(beside.left(), line.right());
  EXPECT_TRUE(line.top() <= beside.center().y() && beside.center().y() <= line.bottom());
  // The state's words go to their own label; the status text set above must survive each change,
  // and the window's size is checked again after the last.
  for (const char* words : {"Ready", "Not connected", "Scanning...", "Reading text..."}) {
    c().showScannerState(words);
    EXPECT_EQ(state->text(), words);
    EXPECT_EQ(c().Scan_Message_TextField->text(), "Color, 300 dpi, 1.50MB\n" + LongPath());
  }
  QCoreApplication::processEvents();
  EXPECT_EQ(w->size(), natural);
}

// Each form's rows stay together at the top, however tall the form is.
TEST_F(WindowTest, EachFormKeepsItsRowsTogetherAtTheTop) {
  c().mainWindow->show();
  for (int t = 0; t < kTargets; ++t) {
    QWidget* view = c().main_View->widget(t);
    SCOPED_TRACE(view->objectName().toStdString());
    // The form is made the current page and its events run before measuring, so that its layout is
    // active.
    c().main_View->setCurrentWidget(view);
    QCoreApplication::processEvents();
    auto* rows = view->findChild<QFormLayout*>();
    ASSERT_NE(rows, nullptr);
    for (int extra : {0, 300}) {
      // The view itself is resized, as the main window does not grow. With 300 px to spare, the
      // form layout must still be no taller than its size hint and start within 12 px of the top
      // margin, so the extra height has to go below the rows, not between them.
      view->resize(view->width(), view->sizeHint().height() + extra);
      QCoreApplication::processEvents();
      EXPECT_LE(rows->geometry().top(), view->contentsMargins().top() + 12);
      EXPECT_LE(rows->geometry().height(), rows->sizeHint().height()) << "at " << extra << " px more";
    }
  }
}

}  // namespace
