// Delivery: print, mail, applications and OCR; the Transfer button, deleting
// the last page, closing the window, and the application list.
#include <stdlib.h>
#include <unistd.h>

#include <QComboBox>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "CallLog.h"
#include "Controller.h"
#include "Delivery.h"
#include "MacUtility.h"
#include "PDFApi.h"
#include "Progress.h"
#include "Scanner.h"
#include "Settings.h"
#include "TiffApi.h"
#include "UiServices.h"
#include "Widgets.h"

using delivery::Exists;
using settings::Child;

namespace {

namespace fs = std::filesystem;

constexpr const char* kTitle = "FolioPageScanner";
// The OCR program's time limit when the settings' "OCRTimeLimit" (seconds)
// gives none, its longest, and how often a failed run is tried.
constexpr int kOcrDefaultSeconds = 600;
constexpr int kOcrLongestSeconds = 24 * 3600;
// Entries of an application list at the most.
constexpr std::size_t kMostApplications = 5;

QString Q(const std::string& s) { return QString::fromStdString(s); }

cf::Dictionary* RootOf(const cf::Ref& tree) { return cf::As<cf::Dictionary>(tree.get()); }

// The collected page i of the temporary folder.
std::string CollectedPage(int i) { return GetTempSavePath() + "/T" + std::to_string(i) + ".bmp"; }

// True when the page is there; a missing one is logged.
bool ThereOrLogged(const std::string& page) {
  if (Exists(page)) return true;
  std::fputs("access file Does not exist !\n", stderr);
  return false;
}

// The collected pages 0 to count - 1 that are there, in order; a missing one
// is logged and left out.
std::vector<std::string> PagesThere(int count) {
  std::vector<std::string> pages;
  for (int i = 0; i < count; ++i)
    if (std::string page = CollectedPage(i); ThereOrLogged(page)) pages.push_back(std::move(page));
  return pages;
}

void DeleteFromTheLast(const std::vector<std::string>& pages) {
  for (auto p = pages.rbegin(); p != pages.rend(); ++p) ::unlink(p->c_str());
}

// The collected pages still there, renumbered from T0.bmp in their order;
// the number of them.
int KeepRemainingPages(int count) {
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    const std::string page = CollectedPage(i);
    if (!Exists(page)) continue;
    if (i != kept && ::rename(page.c_str(), CollectedPage(kept).c_str()) != 0) kept = i;
    ++kept;
  }
  return kept;
}

QString KeptNote() { return LocalizedText("The collected pages are kept."); }

void DocumentFailed(Controller& c, const std::string& document, const std::string& why) {
  c.alert(kTitle, LocalizedText("The document \"%1\" could not be written: %2").arg(Q(document), Q(why)) + "\n" +
                      KeptNote());
}

// pages: each "page <its place in the collection>: <why>".
void PagesLeftOut(Controller& c, const std::string& document, const QStringList& pages) {
  c.alert(kTitle, LocalizedText("These pages could not be read and were left out of \"%1\"; they stay collected:\n%2")
                      .arg(Q(document), pages.join("\n")));
}

QString PagePlace(const std::string& page) {
  const std::string name = std::filesystem::path(page).stem().string();  // T<i>
  return LocalizedText("page %1").arg(std::atoi(name.c_str() + 1) + 1);
}

// Why the imaging layer can't read the page.
std::string WhyUnreadable(const std::string& page) {
  tagRX_FILE_INFO info{};
  return RX_GetFileInfo(page.c_str(), 2, info) == RX_OK ? LocalizedText("the writer left it out").toStdString()
                                                        : RX_LastError();
}

// Writes the pages in order into the TIFF file at path (a name the naming
// made): page 1 starts it. A page the writer refuses is left out, named in
// an alert, and stays collected. The pages written, once the file reads back
// with them; none when it does not (the file then removed, with an alert).
std::vector<std::string> WriteTiffPages(Controller& c, const std::string& path, const std::vector<std::string>& pages,
                                        bool trace) {
  const bool compress = c.iPropertiesTIFF != 1;
  const int value = compress ? c.iPropertiesTIFF * 10 : -1;
  std::vector<std::string> written;
  QStringList leftOut;
  std::string why;
  for (const std::string& page : pages) {
    if (trace) {
      std::fprintf(stderr, "szPathTIF = %s\n", path.c_str());
      std::fprintf(stderr, "sTempFile = %s\n", page.c_str());
    }
    const int next = int(written.size()) + 1;
    if (TiffApi().ConvertBMP2TIFF(path.c_str(), page.c_str(), next, value, compress ? 1 : 0) == RX_OK) {
      written.push_back(page);
    } else {
      why = RX_LastError();
      leftOut << PagePlace(page) + ": " + Q(why);
    }
  }
  if (written.empty() || !delivery::ReadsBack(path, uint32_t(written.size()))) {
    if (!written.empty()) why = "it does not read back with its " + std::to_string(written.size()) + " pages";
    ::unlink(path.c_str());
    DocumentFailed(c, path, why);
    return {};
  }
  if (!leftOut.isEmpty()) PagesLeftOut(c, path, leftOut);
  return written;
}

// The page alone in a TIFF file of the next name; the file, or empty after
// an alert.
std::string PageToTiff(Controller& c, const std::string& page) {
  std::string tiff;
  if (!c.setSavePath(tiff, "tif") || WriteTiffPages(c, tiff, {page}, false).empty()) return {};
  return tiff;
}

// The collected pages into one PDF; the pages in it deleted.
void TransferToPDF(Controller& c, int count) {
  const std::vector<std::string> pages = PagesThere(count);
  if (pages.empty()) return;
  std::string pdf;
  if (!c.setSavePath(pdf, "pdf")) return;
  std::vector<uint32_t> missing;
  int status = PDFApi().ConvertBMP2PDF(pages, pdf.c_str(), c.iPropertiesPDF * 10, &missing);
  std::string why = RX_LastError();
  const bool made = status == RX_OK || status == RX_ERR_PARTIAL;
  if (made && !delivery::ReadsBack(pdf, uint32_t(pages.size() - missing.size()))) {
    status = RX_ERR_FORMAT;
    why = "it does not read back with its pages";
  }
  if (status != RX_OK && status != RX_ERR_PARTIAL) {
    ::unlink(pdf.c_str());
    DocumentFailed(c, pdf, why);
    return;
  }
  std::vector<std::string> in;
  QStringList leftOut;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (std::find(missing.begin(), missing.end(), uint32_t(i + 1)) == missing.end())
      in.push_back(pages[i]);
    else
      leftOut << PagePlace(pages[i]) + ": " + Q(WhyUnreadable(pages[i]));
  }
  DeleteFromTheLast(in);
  if (!leftOut.isEmpty()) PagesLeftOut(c, pdf, leftOut);
}

// The collected pages into a TIFF each (from the last page on, which gets
// the lowest free number) or into one TIFF in scan order; then delivered.
void TransferToTIFF(Controller& c, int count) {
  if (c.iFileOption == 0) {
    std::vector<std::string> made;
    for (int i = count - 1; i >= 0; --i) {
      const std::string page = CollectedPage(i);
      if (!ThereOrLogged(page)) continue;
      const std::string tiff = PageToTiff(c, page);
      if (tiff.empty()) break;
      made.push_back(tiff);
      ::unlink(page.c_str());
    }
    if (!made.empty()) c.FormatScan(made);
  } else if (c.iFileOption == 1) {
    const std::vector<std::string> pages = PagesThere(count);
    std::string tiff;
    if (pages.empty() || !c.setSavePath(tiff, "tif")) return;
    const std::vector<std::string> written = WriteTiffPages(c, tiff, pages, true);
    if (written.empty()) return;
    DeleteFromTheLast(written);
    c.FormatScan({tiff});
  }
}

// What the OCR hand-off of a transfer runs with.
struct OcrJob {
  QString program;
  std::string language;
  delivery::OcrOutput output;
  int limitSeconds;
};

// The OCR program, its language word (one it lists) and output, and the
// result's folder and name checked; false after an alert.
bool PrepareOcr(Controller& c, OcrJob& job) {
  if (!c.OCRProgramInstalled()) {
    c.alert(kTitle, c.OCRMissingMessage() + "\n" + KeptNote());
    return false;
  }
  job.program = Q(c.OCRProgram());
  const cf::Ref tree = c.LoadSettings();
  const cf::Dictionary* root = RootOf(tree);
  job.language = settings::Text(Child(Child(root, "Language"), "Command"), std::to_string(c.iLanguage));
  const int seconds = settings::Int(root, "OCRTimeLimit");
  job.limitSeconds = seconds > 0 ? std::min(seconds, kOcrLongestSeconds) : kOcrDefaultSeconds;
  job.output = delivery::OcrOutputOf(c.iFileFormat);
  QByteArray answer;
  c.services().runAndWait(job.program, {"--list-langs"}, job.limitSeconds * 1000, &answer);
  if (!delivery::LanguageWordValid(job.language, delivery::ListedLanguages(answer))) {
    c.alert(kTitle, LocalizedText("The OCR language \"%1\" is not one that the OCR program \"%2\" knows.")
                        .arg(Q(job.language), job.program) +
                        "\n" + KeptNote());
    return false;
  }
  return c.CheckOutputNames();
}

// The OCR program reads the TIFF file input; its result goes to the next
// free name in the OCR target's folder. False after an alert when there is
// no result.
bool RunOcr(Controller& c, const OcrJob& job, const std::string& input) {
  std::string why;
  const std::string result =
      delivery::ReserveNumberedName(c.sFolder, c.sFileName, c.iPad, job.output.extension, &why);
  if (result.empty()) {
    c.alert(kTitle, LocalizedText("No file can be made in the folder \"%1\": %2").arg(Q(c.sFolder), Q(why)) + "\n" +
                        KeptNote());
    return false;
  }
  // The program adds its own extension to the output base: a base in a
  // folder of its own, whose one result is then moved to its name.
  std::string folder = GetTempSavePath() + "/ocr-XXXXXX";
  if (!::mkdtemp(folder.data())) {
    ::unlink(result.c_str());
    c.alert(kTitle, LocalizedText("No file can be made in the folder \"%1\": %2")
                        .arg(Q(GetTempSavePath()), Q(std::strerror(errno))) +
                        "\n" + KeptNote());
    return false;
  }
  const std::string base = folder + "/page";
  const QStringList arguments = delivery::OcrArguments(input, base, job.language, job.output);
  // One run within the limit: a run that timed out is not tried again.
  const int status = c.services().runAndWait(job.program, arguments, job.limitSeconds * 1000);
  const std::string made = base + "." + job.output.config;
  bool ok = false;
  const bool cancelled = status < 0 && CScanner::StopRequested();
  if (cancelled)
    why = LocalizedText("the reading was cancelled").toStdString();
  else if (status < 0)
    why = LocalizedText("it did not end within %1 s, or could not run").arg(job.limitSeconds).toStdString();
  else if (status > 0)
    why = LocalizedText("it ended with status %1").arg(status).toStdString();
  else if (!Exists(made))
    why = LocalizedText("it wrote no result").toStdString();
  else
    ok = delivery::MoveFile(made, result, &why);
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (!ok) {
    ::unlink(result.c_str());
    if (cancelled) {
      if (c.iExitCode < 0) c.Scan_Message_TextField->setText(LocalizedText("Reading text was cancelled."));
      return false;
    }
    c.alert(kTitle, LocalizedText("The OCR program \"%1\" gave no result: %2").arg(job.program, Q(why)) + "\n" +
                        KeptNote());
    return false;
  }
  c.upDateScanMessage(result);
  return true;
}

// While the OCR program reads: the status line and the progress window say
// which page (its Cancel ends the program), the state label says so.
class OcrWindow {
 public:
  explicit OcrWindow(Controller& c) : c_(c) {}
  ~OcrWindow() {
    if (!shown_) return;
    ProgressUpdate(100);
    ProgressEnd();
    c_.showScannerState(LocalizedText("Ready"));
  }
  void Page(int page, int pages) const {
    const QString text = LocalizedText("Reading text: page %1 of %2").arg(page).arg(pages);
    c_.Scan_Message_TextField->setText(text);
    c_.showScannerState(LocalizedText("Reading text..."));
    ProgressStart(text.toStdString());
    ProgressUpdate((page - 1) * 100 / std::max(pages, 1));
    shown_ = true;
  }

 private:
  Controller& c_;
  mutable bool shown_ = false;
};

// The collected pages to the OCR program: each page on its own, from the
// last one on, or all in one document in scan order. A page is deleted only
// once the program has read it; its TIFF once the program has ended.
void TransferToOCR(Controller& c, int count) {
  if (c.iFileOption != 0 && c.iFileOption != 1) return;
  OcrJob job;
  if (!PrepareOcr(c, job)) return;
  const OcrWindow window(c);
  if (c.iFileOption == 0) {
    for (int i = count - 1; i >= 0; --i) {
      c.iTempFileIndex = i;
      const std::string page = CollectedPage(i);
      if (!ThereOrLogged(page)) continue;
      const std::string tiff = PageToTiff(c, page);
      if (tiff.empty()) break;
      window.Page(count - i, count);
      const bool read = RunOcr(c, job, tiff);
      ::unlink(tiff.c_str());
      if (!read) break;
      ::unlink(page.c_str());
      c.services().sleepMs(1000);
    }
  } else {
    c.iTempFileIndex = count;
    const std::vector<std::string> pages = PagesThere(count);
    std::string tiff;
    if (pages.empty() || !c.setSavePath(tiff, "tif")) return;
    const std::vector<std::string> written = WriteTiffPages(c, tiff, pages, false);
    if (written.empty()) return;
    window.Page(1, 1);
    const bool read = RunOcr(c, job, tiff);
    ::unlink(tiff.c_str());
    if (read) DeleteFromTheLast(written);
    c.services().sleepMs(1000);
  }
}

// Starts the programs in turn; at the first that can't be started, an alert
// that says where the pages are.
void StartAll(Controller& c, const std::vector<delivery::Command>& commands, const std::vector<std::string>& pages) {
  for (const delivery::Command& command : commands) {
    if (c.services().startDetached(command.program, command.arguments)) continue;
    std::fputs("error select application\n", stderr);
    c.alert(kTitle, LocalizedText("The program \"%1\" can't be started.\nThe pages are saved in the folder \"%2\".")
                        .arg(command.program, Q(fs::path(pages.front()).parent_path().string())));
    return;
  }
}

// The pages opened in the application chosen from the target's list.
void OpenInApplication(Controller& c, const std::vector<std::string>& pages) {
  const cf::Ref tree = c.LoadSettings();
  const cf::Dictionary* applications = Child(c.getChildPrefsScannerType(0, RootOf(tree)), "Applications");
  const std::string application =
      settings::Text(Child(applications, std::to_string(c.iScanApplication)), "Application");
  const bool systemDefault = c.iScanApplication == 0;
  if (!systemDefault && delivery::KindOf(application) == delivery::ProgramKind::kMissing) {
    const QString folder = Q(fs::path(pages.front()).parent_path().string());
    std::fputs("error select application\n", stderr);
    if (application.empty())
      c.alert(kTitle, LocalizedText("The chosen application (entry %1) is missing from the settings.\nThe pages are "
                                    "saved in the folder \"%2\".")
                          .arg(c.iScanApplication)
                          .arg(folder));
    else
      c.alert(kTitle, LocalizedText("The program \"%1\" can't be started.\nThe pages are saved in the folder \"%2\".")
                          .arg(Q(application), folder));
    return;
  }
  StartAll(c, delivery::OpenCommands(application, systemDefault, pages), pages);
}

// The page printed on the Copy form's printer, as many copies as asked (one
// at least), each its own print.
void PrintPage(Controller& c, const std::string& page) {
  const int printers = c.Copy_PrinterList->count();
  if (printers == 0) {
    c.alert(kTitle, LocalizedText("There is no printer to print on.\nThe page is saved as \"%1\".").arg(Q(page)));
    return;
  }
  if (c.iPrinterList < 0 || c.iPrinterList >= printers) {
    c.alert(kTitle, LocalizedText("The chosen printer (number %1) is not among the %2 printers there are.\nThe page "
                                  "is saved as \"%3\".")
                        .arg(c.iPrinterList + 1)
                        .arg(printers)
                        .arg(Q(page)));
    return;
  }
  PrintJob job;
  job.printer = c.Copy_PrinterList->itemText(c.iPrinterList);
  job.file = Q(page);
  job.fitToPage = c.bFitToPage;
  job.scale = c.fFitToPageSize;
  job.centerOnPage = c.bCenterOnPage;
  for (int copy = 0; copy < std::max(1, c.iNumberOfCopies); ++copy) {
    if (c.services().print(job)) continue;
    c.alert(kTitle, LocalizedText("The page could not be printed on \"%1\".\nIt is saved as \"%2\".")
                        .arg(job.printer, Q(page)));
    return;
  }
}

// The current target's application list and the settings entry holding it,
// in a freshly loaded tree.
struct ApplicationList {
  cf::Ref tree;
  cf::Dictionary* adf = nullptr;
  cf::Dictionary* applications = nullptr;
};

ApplicationList LoadApplicationList(Controller& c) {
  ApplicationList list;
  list.tree = c.LoadSettings();
  list.adf = c.getChildPrefsScannerType(0, RootOf(list.tree));
  list.applications = Child(list.adf, "Applications");
  return list;
}

// The highest decimal key of the list; -1 for none.
int LastKey(const cf::Dictionary& applications) {
  int last = -1;
  for (const auto& [key, value] : applications.Entries()) {
    char* end = nullptr;
    const long k = std::strtol(key.c_str(), &end, 10);
    if (!key.empty() && *end == '\0' && k >= 0 && k < 1000000) last = std::max(last, int(k));
  }
  return last;
}

// Writes the changed list: the chosen entry stored, the file written whole,
// the panel's list and buttons refilled. On a failed write an alert; the
// file then as it was.
void StoreApplicationList(Controller& c, ApplicationList& list) {
  settings::SetInt(list.adf, "ScanApplication", c.iScanApplication);
  if (!c.WriteSettings(*RootOf(list.tree)))
    c.alert(kTitle, LocalizedText("The settings file could not be written: the application list is unchanged."));
  c.read_ApplicationSetting();
  c.set_ScanApplication_Enabled();
}

}  // namespace

void Controller::FormatScan(const std::vector<std::string>& paths) {
  calllog::Record("FormatScan:");
  if (paths.empty()) return;
  switch (iScanUtility) {
    case kTargetScan: OpenInApplication(*this, paths); break;
    case kTargetEMail: StartAll(*this, {delivery::MailCommand(paths)}, paths); break;
    case kTargetCopy: PrintPage(*this, paths.front()); break;
    default: break;
  }
}

void Controller::setTransfer(QObject*) {
  calllog::Record("setTransfer:");
  const Work work(*this);
  const int count = iTempFileIndex;
  bIsTransfer = false;
  if (iScanUtility == kTargetPDF && iFileOption == 1)
    TransferToPDF(*this, count);
  else if (iScanUtility == kTargetOCR)
    TransferToOCR(*this, count);
  else if (iFileFormat == 0 || iFileFormat == 5)
    TransferToTIFF(*this, count);
  // Pages that did not make it into a document stay collected.
  iTempFileIndex = KeepRemainingPages(count);
  bIsTransfer = iTempFileIndex > 0;
  setTransferEnabled(!bIsTransfer);
  set_Button_Enabled();
  Preview_Close->hide();
  iRotation_Even_Odd = 0;
}

void Controller::setTransferEnabled(bool enabled) {
  calllog::Record("setTransferEnabled:");
  Transfer_Button->setEnabled(!enabled);
  std::vector<QWidget*> locked;
  switch (iScanUtility) {
    case kTargetPDF:
      locked = {PDF_Utility_ComboBox, PDF_Application, PDF_Application_Language, PDF_FileFormat,
                PDF_FileFormat_Properties, PDF_FileOption, PDF_FileName, PDF_Folder_Button, PDF_Pad_Controller};
      break;
    case kTargetEMail:
      locked = {EMail_Utility_ComboBox, EMail_FileFormat, EMail_FileFormat_Properties, EMail_FileOption,
                EMail_Folder_Button, EMail_FileName, EMail_Pad_Controller};
      break;
    case kTargetFile:
    case kTargetScan:
    case kTargetOCR: {
      const Form f = form(iScanUtility);
      locked = {f.utility, f.fileFormat, f.fileFormatProperties, f.fileOption, f.folder, f.folderButton,
                f.fileName, f.padController};
      break;
    }
    default:
      break;
  }
  for (QWidget* w : locked) w->setEnabled(enabled);
}

void Controller::setClosePreview(QObject*) {
  calllog::Record("setClosePreview:");
  if (sSavePathByClosePreview.empty() || !Exists(sSavePathByClosePreview)) {
    alert("LumafolioScanner", "can't delete");
    return;
  }
  if (bIsTransfer && iTempFileIndex > 0) {
    if (::unlink(CollectedPage(iTempFileIndex - 1).c_str()) != 0 && errno != ENOENT) {
      alert("LumafolioScanner", "can't delete");
      return;
    }
    --iTempFileIndex;
    if (iTempFileIndex == 0) Transfer_Button->setEnabled(false);
  } else {
    if (::unlink(sSavePathByClosePreview.c_str()) != 0) {
      alert("LumafolioScanner", "can't delete");
      return;
    }
    sSavePathByClosePreview.clear();
  }
  previewImage->setImage(QImage());
  Preview_Close->hide();
  Preview_Mode->setEnabled(false);
  --iRotation_Even_Odd;
}

void Controller::setClose(QObject*) {
  calllog::Record("setClose:");
  // Not while a command runs (a program waited for lets the window's events
  // through).
  if (busy > 0) return;
  save_Button_Format();
  // Collected pages are transferred or discarded only as the user says;
  // going back keeps the window.
  if (!ResolveCollectedPages()) return;
  if (bIsTransfer) {
    bIsTransfer = false;
    setTransferEnabled(true);
    set_Button_Enabled();
  }
  hideMainWindow();
  Preview_Close->hide();
  iRotation_Even_Odd = 0;
}

void Controller::setPrinterList() {
  calllog::Record("setPrinterList");
  Copy_PrinterList->clear();
  const QStringList printers = services().printerNames();
  Copy_PrinterList->addItems(printers);
  if (printers.isEmpty()) return;
  Copy_PrinterList->setCurrentIndex(0);
  Copy_PrinterList->setMaxVisibleItems(int(printers.size()));
}

void Controller::setCopyPrinterList(QObject*) {
  calllog::Record("setCopyPrinterList:");
  iPrinterList = Copy_PrinterList->currentIndex();
}

void Controller::setCopyFitToPage(QObject*) {
  calllog::Record("setCopyFitToPage:");
  bFitToPage = Copy_FitToPage->isChecked();
  Copy_FitToPage_Slider->setEnabled(!bFitToPage);
}

void Controller::setCopyCenterOnPage(QObject*) {
  calllog::Record("setCopyCenterOnPage:");
  bCenterOnPage = Copy_CenterOnPage->isChecked();
}

void Controller::setCopyFitToPageSlider(QObject*) {
  calllog::Record("setCopyFitToPageSlider:");
  fFitToPageSize = float(Copy_FitToPage_Slider->floatValue());
  Copy_FitToPage_Text->setText(QString::asprintf("%.2f", double(fFitToPageSize + 0.000005f)));
}

void Controller::setScanApplication(QObject*) {
  calllog::Record("setScanApplication:");
  read_ApplicationSetting();
  set_ScanApplication_Enabled();
  WindowApplication->show();
}

void Controller::setScanApplicationSelect(QObject*) {
  calllog::Record("setScanApplicationSelect:");
  iScanApplication = PanelApplication_ComboBox->currentIndex();
  set_ScanApplication_Enabled();
}

void Controller::setScanApplicationAdd(QObject*) {
  calllog::Record("setScanApplicationAdd:");
  const std::string chosen = chooseFile(LocalizedText("Choose an application"), "/usr/share/applications", {})
                                 .toStdString();
  if (chosen.empty()) return;
  if (delivery::KindOf(chosen) == delivery::ProgramKind::kMissing) {
    alert(kTitle, LocalizedText("\"%1\" is neither a program nor a desktop entry: it was not added.").arg(Q(chosen)));
    return;
  }
  ApplicationList list = LoadApplicationList(*this);
  if (!list.applications || list.applications->Count() >= kMostApplications) return;
  // The first free key after the fixed entry 0.
  int key = 1;
  while (Child(list.applications, std::to_string(key))) ++key;
  auto entry = std::make_shared<cf::Dictionary>();
  settings::SetText(entry.get(), "Application", chosen);
  settings::SetText(entry.get(), "ApplicationName", delivery::ListedName(chosen));
  list.applications->SetValue(std::to_string(key), entry);
  iScanApplication = key;
  StoreApplicationList(*this, list);
}

void Controller::setScanApplicationEdit(QObject*) {
  calllog::Record("setScanApplicationEdit:");
  const ApplicationList list = LoadApplicationList(*this);
  const cf::Dictionary* entry = Child(list.applications, std::to_string(iScanApplication));
  if (!entry) {
    alert(kTitle, LocalizedText("The chosen application (entry %1) is missing from the settings.")
                      .arg(iScanApplication));
    return;
  }
  PanelDialog_Application->setText(Q(settings::Text(entry, "Application")));
  PanelDialog_ApplicationName->setText(Q(settings::Text(entry, "ApplicationName")));
  WindowDialog->show();
}

void Controller::setScanApplicationRemove(QObject*) {
  calllog::Record("setScanApplicationRemove:");
  ApplicationList list = LoadApplicationList(*this);
  if (!list.applications || iScanApplication <= 0) return;
  // The entries after the chosen one move down by one; the last key goes.
  const int last = LastKey(*list.applications);
  if (iScanApplication > last) return;
  for (int k = iScanApplication + 1; k <= last; ++k) {
    const cf::Value* next = settings::Get(list.applications, std::to_string(k));
    if (next)
      list.applications->SetValue(std::to_string(k - 1), settings::DeepCopy(*next));
    else
      list.applications->RemoveValue(std::to_string(k - 1));
  }
  list.applications->RemoveValue(std::to_string(last));
  --iScanApplication;
  StoreApplicationList(*this, list);
}

void Controller::setScanApplicationClose(QObject*) {
  calllog::Record("setScanApplicationClose:");
  WindowApplication->close();
  read_Button_Format();
}
