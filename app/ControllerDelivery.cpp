// Delivery: print, mail, applications and OCR; the Transfer button, deleting
// the last page, closing the window, and the application list.
#include <stdlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <QComboBox>
#include <QCheckBox>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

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
// The bound of asking the OCR program for its languages (an answer it
// gives in a tenth of a second), within the time limit.
constexpr int kOcrListSeconds = 5;
// Entries of an application list at the most.
constexpr std::size_t kMostApplications = 5;

QString Q(const std::string& s) { return QString::fromStdString(s); }

cf::Dictionary* RootOf(const cf::Ref& tree) { return cf::As<cf::Dictionary>(tree.get()); }

// The collected page i of the temporary folder.
std::string CollectedPage(int i) { return GetTempSavePath() + "/T" + std::to_string(i) + ".bmp"; }

// Beside the collected pages: their target, format and option.
std::string CollectionRecord() {
  return std::filesystem::path(GetTempSavePath()).parent_path().string() + "/CollectedPages.plist";
}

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
    // Only a file this transfer wrote is removed.
    if (!written.empty()) {
      why = "it does not read back with its " + std::to_string(written.size()) + " pages";
      ::unlink(path.c_str());
    }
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

// The collected pages into one PDF; the pages in it deleted. The PDF, or
// empty when none was written.
std::string TransferToPDF(Controller& c, int count) {
  const std::vector<std::string> pages = PagesThere(count);
  if (pages.empty()) return {};
  std::string pdf;
  if (!c.setSavePath(pdf, "pdf")) return {};
  std::vector<uint32_t> missing;
  int status = PDFApi().ConvertBMP2PDF(pages, pdf.c_str(), c.iPropertiesPDF * 10, &missing);
  std::string why = RX_LastError();
  const bool made = status == RX_OK || status == RX_ERR_PARTIAL;
  if (made && !delivery::ReadsBack(pdf, uint32_t(pages.size() - missing.size()))) {
    status = RX_ERR_FORMAT;
    why = "it does not read back with its pages";
  }
  if (status != RX_OK && status != RX_ERR_PARTIAL) {
    if (made) ::unlink(pdf.c_str());
    DocumentFailed(c, pdf, why);
    return {};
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
  c.FormatScan({pdf});
  return pdf;
}

// The collected pages into a TIFF each (from the last page on, which gets
// the lowest free number) or into one TIFF in scan order; then delivered.
// The files written.
std::vector<std::string> TransferToTIFF(Controller& c, int count) {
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
    return made;
  }
  if (c.iFileOption == 1) {
    const std::vector<std::string> pages = PagesThere(count);
    std::string tiff;
    if (pages.empty() || !c.setSavePath(tiff, "tif")) return {};
    const std::vector<std::string> written = WriteTiffPages(c, tiff, pages, true);
    if (written.empty()) return {};
    DeleteFromTheLast(written);
    c.FormatScan({tiff});
    return {tiff};
  }
  return {};
}

// While the OCR program is asked for its languages and while it reads: the
// status line and the progress window say so, and which page (the window's
// Cancel ends the program); so does the state label.
class OcrWindow {
 public:
  explicit OcrWindow(Controller& c) : c_(c) {}
  ~OcrWindow() {
    if (!shown_) return;
    ProgressUpdate(100);
    Close();
  }
  // Closed (before an alert); it opens again with the next page.
  void Close() const {
    if (!shown_) return;
    ProgressEnd();
    c_.showScannerState(c_.watchedScannerState());
    shown_ = false;
  }
  void Asking() const { Show(LocalizedText("Reading text: asking the OCR program for its languages..."), 0); }
  void Page(int page, int pages) const {
    if (page < 1 || page > pages) return;
    Show(LocalizedText("Reading text: page %1 of %2").arg(page).arg(pages), (page - 1) * 100 / std::max(pages, 1));
  }

 private:
  void Show(const QString& text, int percent) const {
    c_.Scan_Message_TextField->setText(text);
    c_.showScannerState(LocalizedText("Reading text..."));
    ProgressStart(text.toStdString());
    ProgressUpdate(percent);
    shown_ = true;
  }
  Controller& c_;
  mutable bool shown_ = false;
};

// What the OCR hand-off of a transfer runs with.
struct OcrJob {
  QString program;
  std::string language;
  delivery::OcrOutput output;
  int limitSeconds;
};

// The OCR program, its language word (one it lists, asked for within its
// own bound) and output, and the result's folder and name checked; false
// after an alert, or with the status line saying so when it was cancelled.
bool PrepareOcr(Controller& c, OcrJob& job, const OcrWindow& window) {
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
  if (!c.CheckOutputNames()) return false;
  QByteArray answer;
  const int listSeconds = std::min(job.limitSeconds, kOcrListSeconds);
  window.Asking();
  const int listed = c.services().runAndWait(job.program, {"--list-langs"}, listSeconds * 1000, &answer);
  const bool known = listed == 0 && delivery::LanguageWordValid(job.language, delivery::ListedLanguages(answer));
  if (known) return true;
  window.Close();
  if (listed < 0 && CScanner::StopRequested()) {
    if (c.iExitCode < 0) c.Scan_Message_TextField->setText(LocalizedText("Reading text was cancelled."));
    return false;
  }
  if (listed != 0) {
    c.alert(kTitle, (listed < 0 ? LocalizedText("The OCR program \"%1\" did not list its languages within %2 s, or "
                                                "could not run.")
                                      .arg(job.program)
                                      .arg(listSeconds)
                                : LocalizedText("The OCR program \"%1\" could not list its languages (status %2).")
                                      .arg(job.program)
                                      .arg(listed)) +
                        "\n" + KeptNote());
    return false;
  }
  c.alert(kTitle, LocalizedText("The OCR language \"%1\" is not one that the OCR program \"%2\" knows.")
                      .arg(Q(job.language), job.program) +
                      "\n" + KeptNote());
  return false;
}

void OpenInApplication(Controller& c, const std::vector<std::string>& pages);

// The OCR program reads the TIFF file input; its result goes to the next
// free name in the OCR target's folder. The program says on standard error
// which page of a document it begins ("Page 2"): onPage is told. False
// after an alert when there is no result.
bool RunOcr(Controller& c, const OcrJob& job, const std::string& input, const std::function<void(int)>& onPage) {
  std::string why;
  std::string result = delivery::ReserveNumberedName(c.sFolder, c.sFileName, c.iPad, job.output.extension, &why);
  if (result.empty()) {
    c.alert(kTitle, LocalizedText("No file can be made in the folder \"%1\": %2").arg(Q(c.sFolder), Q(why)) + "\n" +
                        KeptNote());
    return false;
  }
  // The program adds its own extension to the output base: a base in a
  // folder of its own, whose one result is then moved to its name.
  std::string folder = GetTempSavePath() + "/ocr-XXXXXX";
  if (!::mkdtemp(folder.data())) {
    c.alert(kTitle, LocalizedText("No file can be made in the folder \"%1\": %2")
                        .arg(Q(GetTempSavePath()), Q(std::strerror(errno))) +
                        "\n" + KeptNote());
    return false;
  }
  const std::string base = folder + "/page";
  const QStringList arguments = delivery::OcrArguments(input, base, job.language, job.output);
  // One run within the limit: a run that timed out is not tried again.
  c.showScannerState(LocalizedText("Reading text..."));
  static const QRegularExpression begun("^Page ([0-9]{1,6})$");
  const int status = c.services().runAndWait(job.program, arguments, job.limitSeconds * 1000, nullptr,
                                             [&](const QByteArray& line) {
                                               const QRegularExpressionMatch m =
                                                   begun.match(QString::fromLocal8Bit(line).trimmed());
                                               if (m.hasMatch()) onPage(m.captured(1).toInt());
                                             });
  c.showScannerState(c.watchedScannerState());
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
  // A file that took the name while the program read keeps it: the next
  // free name.
  for (int tries = 0; !ok && status == 0 && Exists(result) && tries < 100; ++tries) {
    result = delivery::ReserveNumberedName(c.sFolder, c.sFileName, c.iPad, job.output.extension, &why);
    ok = !result.empty() && delivery::MoveFile(made, result, &why);
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (!ok) {
    if (cancelled) {
      if (c.iExitCode < 0) c.Scan_Message_TextField->setText(LocalizedText("Reading text was cancelled."));
      return false;
    }
    c.alert(kTitle, LocalizedText("The OCR program \"%1\" gave no result: %2").arg(job.program, Q(why)) + "\n" +
                        KeptNote());
    return false;
  }
  c.upDateScanMessage(result);
  // The OCR form's application opens the result (entry 0: the desktop's
  // default application for it).
  OpenInApplication(c, {result});
  return true;
}

// The collected pages to the OCR program: each page on its own, from the
// last one on, or all in one document in scan order. A page is deleted only
// once the program has read it; its TIFF once the program has ended.
void TransferToOCR(Controller& c, int count) {
  if (c.iFileOption != 0 && c.iFileOption != 1) return;
  OcrJob job;
  const OcrWindow window(c);
  if (!PrepareOcr(c, job, window)) return;
  if (c.iFileOption == 0) {
    for (int i = count - 1; i >= 0; --i) {
      c.iTempFileIndex = i;
      const std::string page = CollectedPage(i);
      if (!ThereOrLogged(page)) continue;
      const std::string tiff = PageToTiff(c, page);
      if (tiff.empty()) break;
      window.Page(count - i, count);
      const bool read = RunOcr(c, job, tiff, [](int) {});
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
    // The program says which page it begins.
    const int pagesIn = int(written.size());
    window.Page(1, pagesIn);
    const bool read = RunOcr(c, job, tiff, [&](int page) { window.Page(page, pagesIn); });
    ::unlink(tiff.c_str());
    if (read) DeleteFromTheLast(written);
    c.services().sleepMs(1000);
  }
}

// Starts the programs in turn; at the first that can't be started, an alert
// that says why and where the pages are. A program that fails once it runs
// is told when it has ended (Controller::TellFailedHandOff).
void StartAll(Controller& c, const std::vector<delivery::Command>& commands, const std::vector<std::string>& pages) {
  const QString folder = Q(fs::path(pages.front()).parent_path().string());
  for (const delivery::Command& command : commands) {
    QString why;
    const QPointer<Controller> guard(&c);
    const QString program = command.program;
    const auto failed = [guard, program, folder](const QString& reason) {
      if (guard) guard->TellFailedHandOff(program, folder, reason);
    };
    if (c.services().startDetached(command.program, command.arguments, &why, failed)) continue;
    std::fputs("error select application\n", stderr);
    c.alert(kTitle, LocalizedText("The program \"%1\" can't be started (%2).\nThe pages are saved in the folder \"%3\".")
                        .arg(command.program, why, folder));
    return;
  }
}

// Why a program of the hand-off can't be started ("xdg-open", "gio", ...);
// empty when it is there.
QString ProgramProblem(const QString& program) {
  if (!QStandardPaths::findExecutable(program).isEmpty()) return {};
  return LocalizedText("The program \"%1\" can't be started: it is not installed.").arg(program);
}

// The application chosen from the target's list (its path in *application)
// and why it can't open the pages; empty when it can.
QString ApplicationProblem(Controller& c, std::string* application) {
  const cf::Ref tree = c.LoadSettings();
  const cf::Dictionary* applications = Child(c.getChildPrefsScannerType(0, RootOf(tree)), "Applications");
  *application = settings::Text(Child(applications, std::to_string(c.iScanApplication)), "Application");
  if (c.iScanApplication == 0) return ProgramProblem("xdg-open");
  if (application->empty())
    return LocalizedText("The chosen application (entry %1) is missing from the settings.").arg(c.iScanApplication);
  switch (delivery::KindOf(*application)) {
    case delivery::ProgramKind::kMissing:
      return LocalizedText("The program \"%1\" can't be started.").arg(Q(*application));
    case delivery::ProgramKind::kDesktopEntry: return ProgramProblem("gio");
    default: return {};
  }
}

// Why the page can't be mailed: no mail program, or none the desktop names
// for e-mail; empty when it can.
QString MailProblem(Controller& c) {
  if (const QString problem = ProgramProblem("xdg-email"); !problem.isEmpty())
    return LocalizedText("There is no mail program to send the page with.") + "\n" + problem;
  if (!qEnvironmentVariableIsEmpty("MAILER")) return {};
  QByteArray answer;
  if (c.services().runAndWait("xdg-mime", {"query", "default", "x-scheme-handler/mailto"}, 5000, &answer) == 0 &&
      !answer.trimmed().isEmpty())
    return {};
  return LocalizedText("There is no mail program to send the page with: the desktop names no application for "
                       "e-mail (\"mailto:\" links).");
}

// The printer of the Copy form: the stored one found by its name in the
// printers there are now; why there is none to print on (empty when there
// is one).
QString PrinterProblem(Controller& c) {
  const int printers = c.Copy_PrinterList->count();
  if (printers == 0) return LocalizedText("There is no printer to print on.");
  // The stored printer by its name, wherever the list now puts it.
  if (const int found = c.sPrinterName.empty() ? -1 : c.Copy_PrinterList->findText(Q(c.sPrinterName)); found >= 0)
    c.iPrinterList = found;
  else if (!c.sPrinterName.empty())
    return printers == 1 ? LocalizedText("The chosen printer \"%1\" is not the one printer there is.")
                               .arg(Q(c.sPrinterName))
                         : LocalizedText("The chosen printer \"%1\" is not among the %2 printers there are.")
                               .arg(Q(c.sPrinterName))
                               .arg(printers);
  if (c.iPrinterList < 0 || c.iPrinterList >= printers)
    return printers == 1 ? LocalizedText("The chosen printer (number %1) is not the one printer there is.")
                               .arg(c.iPrinterList + 1)
                         : LocalizedText("The chosen printer (number %1) is not among the %2 printers there are.")
                               .arg(c.iPrinterList + 1)
                               .arg(printers);
  return {};
}

// The pages opened in the application chosen from the target's list.
void OpenInApplication(Controller& c, const std::vector<std::string>& pages) {
  std::string application;
  if (const QString problem = ApplicationProblem(c, &application); !problem.isEmpty()) {
    std::fputs("error select application\n", stderr);
    c.alert(kTitle, problem + "\n" +
                        LocalizedText("The pages are saved in the folder \"%1\".")
                            .arg(Q(fs::path(pages.front()).parent_path().string())));
    return;
  }
  StartAll(c, delivery::OpenCommands(application, c.iScanApplication == 0, pages), pages);
}

// The page printed on the Copy form's printer, as many copies as asked (one
// at least), each its own print.
void PrintPage(Controller& c, const std::string& page) {
  if (const QString problem = PrinterProblem(c); !problem.isEmpty()) {
    c.alert(kTitle, problem + "\n" + LocalizedText("The page is saved as \"%1\".").arg(Q(page)));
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
// file then as it was, the list kept in memory.
void StoreApplicationList(Controller& c, ApplicationList& list) {
  settings::SetInt(list.adf, "ScanApplication", c.iScanApplication);
  c.WriteSettings(*RootOf(list.tree));  // a failure is told there; the list is kept in memory
  c.read_ApplicationSetting();
  c.set_ScanApplication_Enabled();
  // The form's list shows the same entries and choice.
  if (c.iScanUtility == kTargetScan || c.iScanUtility == kTargetOCR)
    Controller::FillApplicationList(c.iScanUtility == kTargetScan ? c.Scan_Application : c.OCR_Application,
                                    list.applications, c.iScanApplication);
}

}  // namespace

QString Controller::DeliveryProblem() {
  switch (iScanUtility) {
    case kTargetEMail: return MailProblem(*this);
    case kTargetCopy: {
      // The printers there are now, the stored one chosen by its name.
      setPrinterList();
      const QString problem = PrinterProblem(*this);
      if (problem.isEmpty()) SelectItem(Copy_PrinterList, iPrinterList);
      return problem;
    }
    case kTargetScan: {
      std::string application;
      return ApplicationProblem(*this, &application);
    }
    case kTargetPDF: return iPDFApplication == 1 ? ProgramProblem("xdg-open") : QString();
    default: return {};
  }
}

bool Controller::CheckDelivery() {
  const QString problem = DeliveryProblem();
  if (problem.isEmpty()) return true;
  alert(kTitle, problem + "\n" + LocalizedText("Nothing was scanned."));
  return false;
}

void Controller::TellFailedHandOff(const QString& program, const QString& folder, const QString& reason) {
  if (iExitCode >= 0) return;
  // Not inside a command, an alert or a panel: once it is over.
  if (busy > 0) {
    QTimer::singleShot(200, this, [this, program, folder, reason] { TellFailedHandOff(program, folder, reason); });
    return;
  }
  alert(kTitle, LocalizedText("The program \"%1\" could not take the pages: %2\nThe pages are saved in the folder "
                              "\"%3\".")
                    .arg(program, reason, folder));
}

void Controller::FormatScan(const std::vector<std::string>& paths) {
  calllog::Record("FormatScan:");
  if (paths.empty()) return;
  // The front-panel presses from here on are dropped (BeginHandOff).
  switch (iScanUtility) {
    case kTargetScan:
      BeginHandOff();
      OpenInApplication(*this, paths);
      break;
    case kTargetEMail:
      BeginHandOff();
      StartAll(*this, {delivery::MailCommand(paths)}, paths);
      break;
    case kTargetCopy:
      BeginHandOff();
      PrintPage(*this, paths.front());
      break;
    // "PDF viewer": the desktop's viewer opens the document.
    case kTargetPDF:
      if (iPDFApplication != 1) break;
      BeginHandOff();
      StartAll(*this, delivery::OpenCommands({}, true, paths), paths);
      break;
    default: break;
  }
}

void Controller::setTransfer(QObject*) {
  calllog::Record("setTransfer:");
  // Where the documents go is told before they are made.
  if (iScanUtility != kTargetOCR) {
    if (const QString problem = DeliveryProblem(); !problem.isEmpty()) {
      alert(kTitle, problem + "\n" + KeptNote());
      return;
    }
  }
  const Work work(*this);
  BeginHandOff();
  const int count = iTempFileIndex;
  bIsTransfer = false;
  std::vector<std::string> made;
  const bool ocr = iScanUtility == kTargetOCR;
  if (iScanUtility == kTargetPDF && iFileOption == 1) {
    if (std::string pdf = TransferToPDF(*this, count); !pdf.empty()) made.push_back(pdf);
  } else if (ocr) {
    TransferToOCR(*this, count);
  } else if (iFileFormat == 0 || iFileFormat == 5) {
    made = TransferToTIFF(*this, count);
  }
  // Pages that did not make it into a document stay collected.
  iTempFileIndex = KeepRemainingPages(count);
  bIsTransfer = iTempFileIndex > 0;
  // The status line names what now exists (the OCR run names its results).
  if (!ocr || bIsTransfer) {
    QString status;
    if (ocr && CScanner::StopRequested())
      status = LocalizedText("Reading text was cancelled.");
    else if (made.size() == 1)
      status = LocalizedText("Transferred to \"%1\".").arg(Q(made.front()));
    else if (!made.empty())
      status = LocalizedText("Transferred to %1 files in \"%2\".")
                   .arg(made.size())
                   .arg(Q(fs::path(made.front()).parent_path().string()));
    if (bIsTransfer)
      status += (status.isEmpty() ? "" : " ") + LocalizedText("Pages collected: %1.").arg(iTempFileIndex);
    if (!status.isEmpty()) Scan_Message_TextField->setText(status);
  }
  setTransferEnabled(!bIsTransfer);
  set_Button_Enabled();
  Preview_Close->hide();
  iRotation_Even_Odd = 0;
}

void Controller::setTransferEnabled(bool enabled) {
  calllog::Record("setTransferEnabled:");
  ApplyCollectionLock(!enabled);
}

void Controller::ApplyCollectionLock(bool locked) {
  Transfer_Button->setEnabled(locked);
  if (Discard_Pages) Discard_Pages->setEnabled(locked);
  std::vector<QWidget*> controls;
  QWidget* folderButton = nullptr;
  switch (iScanUtility) {
    case kTargetPDF:
      controls = {PDF_Utility_ComboBox, PDF_Application, PDF_Application_Language, PDF_FileFormat,
                  PDF_FileFormat_Properties, PDF_FileOption, PDF_FileName, PDF_Pad, PDF_Pad_Controller};
      folderButton = PDF_Folder_Button;
      break;
    case kTargetEMail:
    case kTargetFile:
    case kTargetScan:
    case kTargetOCR: {
      const Form f = form(iScanUtility);
      controls = {f.utility, f.fileFormat, f.fileFormatProperties, f.fileOption, f.fileName, f.pad, f.padController};
      // The folder's field shows the folder only; the EMail form leaves it.
      if (iScanUtility != kTargetEMail) controls.push_back(f.folder);
      folderButton = f.folderButton;
      break;
    }
    default:
      break;
  }
  if (iScanUtility >= 0 && iScanUtility < kTargets && iScanUtility != kTargetCopy) {
    // Default would load the factory target, format, option and folder.
    const Form f = form(iScanUtility);
    controls.push_back(f.view->findChild<QPushButton*>(QString(kTargetWords[iScanUtility]) + "_Default"));
  }
  for (QWidget* w : controls)
    if (w) w->setEnabled(!locked);
  // A folder that has gone (or takes no file) can be replaced while pages
  // are collected: they are transferred to the one chosen.
  if (folderButton)
    folderButton->setEnabled(!locked || ::faccessat(AT_FDCWD, sFolder.c_str(), W_OK | X_OK, AT_EACCESS) != 0);
  if (locked)
    RecordCollection();
  else if (iTempFileIndex == 0)
    ::unlink(CollectionRecord().c_str());
}

void Controller::RecordCollection() {
  cf::Dictionary record;
  settings::SetInt(&record, "ScanUtility", iScanUtility);
  settings::SetInt(&record, "FileFormat", iFileFormat);
  settings::SetInt(&record, "FileOption", iFileOption);
  std::string error;
  if (!cf::WritePropertyListFile(record, CollectionRecord(), &error))
    SystemLog("pages: the collection's target was not recorded: %s", error.c_str());
}

namespace {

// The index of a collected page's name (T<i>.bmp); -1 for another name.
int CollectedIndex(const std::string& name) {
  if (name.size() < 6 || name[0] != 'T' || name.compare(name.size() - 4, 4, ".bmp") != 0) return -1;
  const std::string digits = name.substr(1, name.size() - 5);
  if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::atoi(digits.c_str());
}

// The collected pages in folder, by their index.
std::vector<std::pair<int, fs::path>> PagesIn(const fs::path& folder) {
  std::vector<std::pair<int, fs::path>> pages;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(folder, ec))
    if (const int i = CollectedIndex(e.path().filename().string()); i >= 0 && e.is_regular_file(ec))
      pages.emplace_back(i, e.path());
  std::sort(pages.begin(), pages.end());
  return pages;
}

}  // namespace

void Controller::OfferEarlierPages() {
  const fs::path temp = GetTempSavePath();
  // The target, format and option the pages were collected for; without a
  // record, the current target when it collects, else PDF.
  const auto offer = [this](int count, const cf::Dictionary* record) {
    int target = iScanUtility, format = iFileFormat, option = iFileOption;
    if (record) {
      target = settings::Int(record, "ScanUtility");
      format = settings::Int(record, "FileFormat");
      option = settings::Int(record, "FileOption");
    }
    const bool collects = target == kTargetPDF || target == kTargetOCR ||
                          ((format == 0 || format == 5) && target != kTargetCopy && target >= 0 && target < kTargets);
    if (!collects || (target != kTargetOCR && option != 1)) {
      if (!record || !collects) target = kTargetPDF;
      option = 1;
    }
    const QString name = form(target).utility->itemText(target);
    const int answer =
        ask("FolioPageScanner",
            count == 1
                ? LocalizedText("An earlier run left a collected page for the target \"%1\", not yet transferred.")
                      .arg(name)
                : LocalizedText("An earlier run left %1 collected pages for the target \"%2\", not yet transferred.")
                      .arg(count)
                      .arg(name),
            // No window yet to go back to: the pages stay collected.
            {LocalizedText("Transfer"), LocalizedText("Discard"), LocalizedText("Keep")});
    bIsTransfer = true;
    iTempFileIndex = count;
    if (answer == 1) {
      DiscardCollectedPages();
      return;
    }
    if (target != iScanUtility) {
      iScanUtility = target;
      const cf::Ref tree = LoadSettings();
      if (auto* root = RootOf(tree)) {
        settings::SetInt(root, "ScanUtility", iScanUtility);
        WriteSettings(*root);
      }
      set_Button_Format(false);
      set_Button_Format_ModeSetting(0, false);
    }
    iFileFormat = format;
    iFileOption = option;
    read_Button_Format();
    setTransferEnabled(false);
    if (answer == 0) setTransfer(nullptr);
  };

  const auto pages = PagesIn(temp);
  if (!pages.empty()) {
    int max = 0;
    for (const auto& [i, path] : pages) max = std::max(max, i + 1);
    const int count = KeepRemainingPages(max);
    std::string why;
    const cf::Ref record = ::access(CollectionRecord().c_str(), F_OK) == 0
                               ? cf::CreatePropertyListFromFile(CollectionRecord(), &why)
                               : nullptr;
    offer(count, cf::As<cf::Dictionary>(record.get()));
  }
  // The dated folders older versions moved such pages to: offered once, from
  // the temporary folder, while no collection is open.
  std::error_code ec;
  std::vector<fs::path> dated;
  for (const fs::directory_entry& e : fs::directory_iterator(temp.parent_path(), ec))
    if (e.path().filename().string().rfind("Pages-", 0) == 0 && e.is_directory(ec)) dated.push_back(e.path());
  std::sort(dated.begin(), dated.end());
  for (const fs::path& folder : dated) {
    if (bIsTransfer) break;
    int moved = 0;
    for (const auto& [i, path] : PagesIn(folder))
      if (::rename(path.c_str(), CollectedPage(moved).c_str()) == 0) ++moved;
    fs::remove(folder, ec);  // only when it is empty now
    if (moved > 0) offer(moved, nullptr);
  }
  OfferUnsavedPages();
}

void Controller::setDiscardPages(QObject*) {
  calllog::Record("setDiscardPages:");
  if (!bIsTransfer || iTempFileIndex <= 0) return;
  const int count = iTempFileIndex;
  const int answer = ask("FolioPageScanner",
                         count == 1 ? LocalizedText("Discard the collected page? It is deleted and not transferred.")
                                    : LocalizedText("Discard the %1 collected pages? They are deleted and not "
                                                    "transferred.")
                                          .arg(count),
                         {LocalizedText("Discard"), LocalizedText("Cancel")});
  if (answer != 0) return;
  DiscardCollectedPages();
  previewImage->setImage(QImage());
  Preview_Close->hide();
  iRotation_Even_Odd = 0;
  Scan_Message_TextField->setText(count == 1 ? LocalizedText("The collected page was discarded.")
                                             : LocalizedText("The %1 collected pages were discarded.").arg(count));
}

void Controller::setClosePreview(QObject* sender) {
  calllog::Record("setClosePreview:");
  if (sSavePathByClosePreview.empty() || !Exists(sSavePathByClosePreview)) {
    alert("LumafolioScanner", "can't delete");
    return;
  }
  const bool collected = bIsTransfer && iTempFileIndex > 0;
  const std::string page = collected ? CollectedPage(iTempFileIndex - 1) : sSavePathByClosePreview;
  // The window's button asks first; the scanner's delete button is pressed
  // by the person at the scanner and acts at once.
  if (sender &&
      ask("FolioPageScanner", LocalizedText("Delete the last page \"%1\"?").arg(Q(page)),
          {LocalizedText("Delete"), LocalizedText("Cancel")}) != 0)
    return;
  if (collected) {
    if (::unlink(page.c_str()) != 0 && errno != ENOENT) {
      alert("LumafolioScanner", "can't delete");
      return;
    }
    --iTempFileIndex;
    if (iTempFileIndex == 0) {
      Transfer_Button->setEnabled(false);
      if (Discard_Pages) Discard_Pages->setEnabled(false);
    }
  } else {
    if (::unlink(page.c_str()) != 0) {
      alert("LumafolioScanner", "can't delete");
      return;
    }
    sSavePathByClosePreview.clear();
  }
  previewImage->setImage(QImage());
  Preview_Close->hide();
  Preview_Mode->setEnabled(false);
  --iRotation_Even_Odd;
  QString status = LocalizedText("Deleted \"%1\".").arg(Q(page));
  if (bIsTransfer) status += " " + LocalizedText("Pages collected: %1.").arg(iTempFileIndex);
  Scan_Message_TextField->setText(status);
}

void Controller::setClose(QObject*) {
  calllog::Record("setClose:");
  // Not while a command runs (a program waited for lets the window's events
  // through).
  if (busy > 0) return;
  saveUserState();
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
  // The empty box says that there is none.
  Copy_PrinterList->setPlaceholderText(printers.isEmpty() ? LocalizedText("No printer") : QString());
  if (printers.isEmpty()) return;
  Copy_PrinterList->setCurrentIndex(0);
  Copy_PrinterList->setMaxVisibleItems(int(printers.size()));
}

void Controller::setCopyPrinterList(QObject*) {
  calllog::Record("setCopyPrinterList:");
  iPrinterList = Copy_PrinterList->currentIndex();
  sPrinterName = Copy_PrinterList->currentText().toStdString();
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
  // The form's list shows the application that will open.
  if (iScanUtility == kTargetScan) SelectItem(Scan_Application, iScanApplication);
  if (iScanUtility == kTargetOCR) SelectItem(OCR_Application, iScanApplication);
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

void Controller::setFormApplication(QObject* sender) {
  calllog::Record("setFormApplication:");
  auto* list = qobject_cast<QComboBox*>(sender);
  if (!list || list->currentIndex() < 0) return;
  iScanApplication = list->currentIndex();
  // The panel, when open, shows the same choice.
  if (WindowApplication && WindowApplication->isVisible()) {
    SelectItem(PanelApplication_ComboBox, iScanApplication);
    set_ScanApplication_Enabled();
  }
}

void Controller::setScanApplicationClose(QObject*) {
  calllog::Record("setScanApplicationClose:");
  WindowApplication->hide();
  read_Button_Format();
}
