// Output files and page collection: file names, saving, the page output step
// after each scan, and the collected pages of a run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLabel>
#include <QPushButton>
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <thread>

#include "AtomicFile.h"
#include "CallLog.h"
#include "Controller.h"
#include "Delivery.h"
#include "ImageApi.h"
#include "MacUtility.h"
#include "PDFApi.h"
#include "Scanner.h"
#include "Settings.h"
#include "TiffApi.h"
#include "Widgets.h"

namespace fs = std::filesystem;

namespace {

bool HasControl(const std::string& s) {
  for (unsigned char ch : s)
    if (ch < 0x20 || ch == 0x7F) return true;
  return false;
}

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The format setSaveFile writes: BMP for every code but JPEG and PNG (code 4,
// which names no format, included: the scan commands refuse it for a page).
int SaveFormat(int target, int fileFormat) {
  if (target == kTargetCopy || target == kTargetOCR) return RX_FORMAT_BMP;
  return fileFormat == 2 ? RX_FORMAT_JPEG : fileFormat == 3 ? RX_FORMAT_PNG : RX_FORMAT_BMP;
}

std::string OutputStemProblem(const std::string& stem) {
  if (stem.find('/') != std::string::npos || HasControl(stem))
    return LocalizedText("The file name \"%1\" can't be used: it holds a \"/\" or a control character.")
        .arg(Q(stem))
        .toStdString();
  return {};
}

std::string OutputFolderProblem(const std::string& folder) {
  const fs::path p(folder);
  bool dotdot = false;
  for (const fs::path& part : p)
    if (part == "..") dotdot = true;
  if (!p.is_absolute() || dotdot || HasControl(folder))
    return LocalizedText("The folder \"%1\" can't be used: it must be a full path, without \"..\" or control "
                         "characters.")
        .arg(Q(folder))
        .toStdString();
  return {};
}

}  // namespace

bool Controller::CheckOutputNames(bool beforeScan) {
  // The pages of an open collection go to the temporary folder.
  if (bIsTransfer) return true;
  std::string problem = OutputFolderProblem(sFolder);
  if (problem.empty()) problem = OutputStemProblem(sFileName);
  // A folder that takes no new file is told before a page is scanned for it.
  bool missing = false;
  if (problem.empty() && ::faccessat(AT_FDCWD, sFolder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    missing = errno == ENOENT;
    problem = missing ? LocalizedText("The folder \"%1\" does not exist: it was deleted or moved.")
                            .arg(Q(sFolder))
                            .toStdString()
                      : LocalizedText("No file can be made in the folder \"%1\": %2")
                            .arg(Q(sFolder), QString::fromLocal8Bit(std::strerror(errno)))
                            .toStdString();
  }
  if (problem.empty()) return true;
  QString message = Q(problem);
  if (beforeScan) message += "\n" + LocalizedText("Nothing was scanned.");
  if (iTempFileIndex == 1)
    message += "\n" + LocalizedText("The collected page is kept: choose another folder with the folder button, "
                                    "then Transfer.");
  else if (iTempFileIndex > 1)
    message += "\n" + LocalizedText("The %1 collected pages are kept: choose another folder with the folder button, "
                                    "then Transfer.")
                          .arg(iTempFileIndex);
  else if (missing)
    message += "\n" + LocalizedText("Choose another folder with the folder button (\"...\") beside the folder, "
                                    "then scan again.");
  alert("FolioPageScanner", message);
  return false;
}

bool Controller::setSavePath(std::string& buffer, const std::string& fileformat) {
  calllog::Record("setSavePath:fileformat:");
  buffer.clear();
  const std::string temp = GetTempSavePath();
  if (bIsTransfer) {
    buffer = temp + "/T" + std::to_string(iTempFileIndex) + "." + fileformat;
    ++iTempFileIndex;
    return true;
  }
  if (fileformat.empty()) {
    alert("FolioPageScanner", LocalizedText("This target has no file format: choose TIFF, BMP, JPEG or PNG."));
    return false;
  }

  // The first free name; a writer puts a file there whole, never over one
  // that came there meanwhile.
  std::string why;
  if (iScanUtility == kTargetOCR) {
    buffer = delivery::ReserveNumberedName(temp, "T", 0, fileformat, &why, iTempFileIndex);
  } else {
    if (!CheckOutputNames()) return false;
    buffer = delivery::ReserveNumberedName(sFolder, sFileName, iPad, fileformat, &why);
  }
  if (!buffer.empty()) return true;
  const std::string folder = iScanUtility == kTargetOCR ? temp : sFolder;
  alert("FolioPageScanner",
        LocalizedText("No file can be made in the folder \"%1\": %2").arg(Q(folder), Q(why)));
  return false;
}

bool Controller::setSaveFile(const tagRX_IMAGE_OBJECT* image, const std::string& SavePath, bool scratch) {
  calllog::Record("setSaveFile:SavePath:");
  if (!image || SavePath.empty()) return false;
  const int format = SaveFormat(iScanUtility, iFileFormat);
  ImageApi api;
  if (api.SaveImage(*image, format, SavePath.c_str(), Scanner.m_ScanInfo.iJpegQuality, scratch) != RX_OK) {
    SystemLog("save: %s: %s", SavePath.c_str(), RX_LastError().c_str());
    return false;
  }
  return true;
}

unsigned short Controller::GetJpegCompressionQuality() {
  calllog::Record("GetJpegCompressionQuality");
  const cf::Ref defaults = XMLLoad("Default", "plist");
  const cf::Dictionary* d = cf::As<cf::Dictionary>(defaults.get());
  if (!d || !settings::Get(d, "JpegCompressionQuality")) return 80;
  return static_cast<unsigned short>(settings::Int(d, "JpegCompressionQuality"));
}

// obj1 saved at path, which then names the page saved last; on failure an
// alert, and nothing under the name.
bool Controller::SavePage(const std::string& path, bool scratch) {
  if (setSaveFile(obj1.get(), path, scratch)) {
    sSavePathByClosePreview = path;
    return true;
  }
  alert("FolioPageScanner", LocalizedText("The page could not be saved as \"%1\": %2").arg(Q(path), Q(RX_LastError())));
  return false;
}

namespace {

constexpr const char* kTitle = "FolioPageScanner";

// The page as processed shown in the preview (from memory when it was saved
// without loss): no marker on it until the next preview.
void ShowPage(Controller& c, const std::string& path) {
  const bool lossless = SaveFormat(c.iScanUtility, c.iFileFormat) != RX_FORMAT_JPEG;
  c.showPreviewImage(c.previewImage, path, lossless ? obj1.get() : nullptr);
  c.showPreviewImageRect(c.previewImage);
  c.bPageShown = true;
  c.previewImage->setMarkerShown(false);
}

// The next free name of the target's stem and digits in folder; empty, with
// the message in *why, when the folder takes no file.
std::string NameIn(Controller& c, const std::string& folder, const std::string& extension, std::string* why) {
  std::string reason;
  const std::string path = delivery::ReserveNumberedName(folder, c.sFileName, c.iPad, extension, &reason);
  if (path.empty())
    *why = LocalizedText("No file can be made in the folder \"%1\": %2").arg(Q(folder), Q(reason)).toStdString();
  return path;
}

// The page written into folder as the page output step writes it for the
// target: the page in its format, or for a PDF or TIFF target its document
// (from a BMP of the page, deleted once the document reads back; a document
// that fails leaves the BMP, after an alert). Delivered when deliver is set.
// The file that holds the page; empty, with the message in *why, when the
// page could not be saved there.
std::string WritePageTo(Controller& c, const std::string& folder, const std::string& extension, bool asDocument,
                        bool deliver, std::string* why) {
  std::string page = NameIn(c, folder, extension, why);
  if (page.empty()) return {};
  const auto failed = [&](const std::string& path, const std::string& reason) {
    *why = LocalizedText("The page could not be saved as \"%1\": %2").arg(Q(path), Q(reason)).toStdString();
    return std::string();
  };
  if (!asDocument) {
    if (!c.setSaveFile(obj1.get(), page)) return failed(page, RX_LastError());
    c.sSavePathByClosePreview = page;
    SystemLog("page: saved %s", page.c_str());
    ShowPage(c, page);
    if (deliver) c.FormatScan({page});
    c.upDateScanMessage(page);
    c.Preview_Close->show();
    return page;
  }

  const bool pdf = c.iScanUtility == kTargetPDF;
  // A PDF from the page in memory, which the BMP holds, is made while the
  // BMP is written; the page is a scratch file until its document reads
  // back, synced only when it is kept.
  const bool fromMemory = pdf && SaveFormat(c.iScanUtility, c.iFileFormat) == RX_FORMAT_BMP;
  std::string document, documentWhy;
  bool named = fromMemory && !(document = NameIn(c, folder, "pdf", &documentWhy)).empty();
  int status = RX_ERR_PARAM;
  std::string encodeError;
  std::jthread encoder;
  if (named)
    encoder = std::jthread([&, quality = c.iPropertiesPDF * 10] {
      status = PDFApi().ConvertBMP2PDF(*obj1, document.c_str(), quality);
      if (status != RX_OK) encodeError = RX_LastError();
    });
  const bool saved = c.setSaveFile(obj1.get(), page, true);
  const std::string saveError = saved ? std::string() : RX_LastError();
  if (encoder.joinable()) encoder.join();
  // Only a document this step wrote is ever removed.
  bool wrote = named && status == RX_OK;
  if (!saved) {
    if (wrote) ::unlink(document.c_str());
    return failed(page, saveError);
  }
  c.sSavePathByClosePreview = page;
  if (status != RX_OK && named) RX_Fail(status, encodeError);
  ShowPage(c, page);
  if (!fromMemory && (named = !(document = NameIn(c, folder, pdf ? "pdf" : "tif", &documentWhy)).empty())) {
    if (pdf)
      status = PDFApi().ConvertBMP2PDF(std::vector<std::string>{page}, document.c_str(), c.iPropertiesPDF * 10);
    else if (c.iPropertiesTIFF == 1)
      status = TiffApi().ConvertBMP2TIFF(document.c_str(), page.c_str(), 1, -1, 0);
    else
      status = TiffApi().ConvertBMP2TIFF(document.c_str(), page.c_str(), 1, c.iPropertiesTIFF * 10, 1);
    wrote = status == RX_OK;
  }
  const QString kept = LocalizedText("The page is kept as \"%1\".").arg(Q(page));
  if (named) {
    // The page is deleted only once its document reads back.
    if (status == RX_OK && !delivery::ReadsBack(document, 1))
      status = RX_Fail(RX_ERR_FORMAT, document + " does not read back as a one-page document");
    if (status != RX_OK) {
      const std::string reason = RX_LastError();
      if (wrote) ::unlink(document.c_str());
      c.alert(kTitle, LocalizedText("The document \"%1\" could not be written: %2").arg(Q(document), Q(reason)) +
                          "\n" + kept);
    }
  } else {
    c.alert(kTitle, Q(documentWhy) + "\n" + kept);
  }
  std::string result = page;
  if (status == RX_OK) {
    SystemLog("page: saved %s", document.c_str());
    if (deliver) c.FormatScan({document});
    c.upDateScanMessage(document);
    ::unlink(page.c_str());
    result = document;
  } else {
    std::string reason;
    if (!cf::SyncFile(page, &reason))
      c.alert(kTitle, LocalizedText("The page could not be saved as \"%1\": %2").arg(Q(page), Q(reason)));
    c.upDateScanMessage(page);
  }
  c.Preview_Close->hide();
  return result;
}

// Where pages are kept that could not be saved in their folder.
std::string UnsavedFolder() { return GetTempSavePath() + "/Unsaved"; }

// The pages kept there, by name.
std::vector<std::string> UnsavedPages() {
  std::vector<std::string> pages;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(UnsavedFolder(), ec))
    if (e.is_regular_file(ec) && e.path().filename().string()[0] != '.') pages.push_back(e.path().string());
  std::sort(pages.begin(), pages.end());
  return pages;
}

// The folder of kept pages goes once it is empty.
void RemoveUnsavedFolderIfEmpty() {
  std::error_code ec;
  fs::remove(UnsavedFolder(), ec);
}

// The kept pages moved to a folder the user chooses, each under the next
// free name of the target's stem and digits there; delivered when deliver
// is set. False when nothing was chosen or a page could not be moved (after
// an alert; it stays kept).
bool MoveKeptPages(Controller& c, const std::vector<std::string>& pages, bool deliver) {
  const std::string folder =
      c.chooseFolder(LocalizedText("Choose a folder for the page"), Q(c.sFolder)).toStdString();
  if (folder.empty()) return false;
  std::vector<std::string> moved;
  for (const std::string& page : pages) {
    std::string why, extension = fs::path(page).extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    const std::string to = NameIn(c, folder, extension, &why);
    if (to.empty() || !delivery::MoveFile(page, to, &why)) {
      c.alert(kTitle, LocalizedText("The page \"%1\" could not be moved to the folder \"%2\": %3\nIt stays kept.")
                          .arg(Q(page), Q(folder), Q(why)));
      return false;
    }
    if (c.sSavePathByClosePreview == page) c.sSavePathByClosePreview = to;
    moved.push_back(to);
  }
  RemoveUnsavedFolderIfEmpty();
  if (deliver && !moved.empty()) c.FormatScan(moved);
  if (!moved.empty()) c.upDateScanMessage(moved.back());
  return true;
}

// The answer to the offer of kept pages: moved to another folder, discarded,
// or kept for the next start (also when the panel is closed).
void ActOnKeptPages(Controller& c, const std::vector<std::string>& pages, int answer, bool deliver) {
  if (answer == 0 && MoveKeptPages(c, pages, deliver)) return;
  if (answer == 1) {
    for (const std::string& page : pages) ::unlink(page.c_str());
    RemoveUnsavedFolderIfEmpty();
    c.Scan_Message_TextField->setText(LocalizedText("The kept pages were discarded."));
    return;
  }
  c.Scan_Message_TextField->setText(
      LocalizedText("The pages that could not be saved are kept in \"%1\"; they are offered again at the next start.")
          .arg(Q(UnsavedFolder())));
}

QStringList KeptAnswers() {
  return {LocalizedText("Save in Another Folder..."), LocalizedText("Discard"), LocalizedText("Keep")};
}

// A page that could not be saved in its folder: written into the folder of
// kept pages instead, and offered (moved to a folder the user chooses,
// discarded or kept). False, after an alert, when it could not be kept
// either.
bool KeepUnsavedPage(Controller& c, const std::string& extension, bool document, const std::string& why) {
  const std::string folder = UnsavedFolder();
  std::string keptWhy;
  std::string kept;
  if (MakePrivateFolder(folder))
    kept = WritePageTo(c, folder, extension, document, false, &keptWhy);
  else
    keptWhy = LocalizedText("No file can be made in the folder \"%1\"").arg(Q(folder)).toStdString();
  if (kept.empty()) {
    RemoveUnsavedFolderIfEmpty();
    c.alert(kTitle, Q(why) + "\n" + LocalizedText("It could not be kept either: %1").arg(Q(keptWhy)));
    return false;
  }
  SystemLog("page: kept %s", kept.c_str());
  const int answer = c.ask(kTitle, Q(why) + "\n" + LocalizedText("The page is kept as \"%1\".").arg(Q(kept)),
                           KeptAnswers());
  ActOnKeptPages(c, {kept}, answer, true);
  return true;
}

}  // namespace

void Controller::OfferUnsavedPages() {
  const std::vector<std::string> pages = UnsavedPages();
  if (pages.empty()) {
    RemoveUnsavedFolderIfEmpty();
    return;
  }
  QStringList names;
  for (const std::string& page : pages) names << Q(fs::path(page).filename().string());
  const int answer =
      ask(kTitle,
          pages.size() == 1
              ? LocalizedText("An earlier run kept a page that it could not save in its folder, in \"%1\":\n%2")
                    .arg(Q(UnsavedFolder()), names.join("\n"))
              : LocalizedText("An earlier run kept %1 pages that it could not save in their folder, in \"%2\":\n%3")
                    .arg(pages.size())
                    .arg(Q(UnsavedFolder()), names.join("\n")),
          KeptAnswers());
  ActOnKeptPages(*this, pages, answer, false);
}

void Controller::ClearUnfinishedWrites() {
  const std::string journal = fs::path(GetTempSavePath()).parent_path().string() + "/Unfinished";
  if (!MakePrivateFolder(journal)) {
    SystemLog("pages: no journal of writes in %s", journal.c_str());
    return;
  }
  cf::SetWriteJournal(journal);
  for (const std::string& left : cf::ClearUnfinishedWrites())
    SystemLog("pages: removed %s, left by a write that was cut short", left.c_str());
}

void Controller::OutputPage(const std::string& extension) {
  // Without a page nothing is saved, delivered or deleted.
  if (!obj1) return;
  const bool collectingTarget = iScanUtility == kTargetPDF || iScanUtility == kTargetOCR ||
                                ((iFileFormat == 0 || iFileFormat == 5) && iScanUtility != kTargetCopy);
  const bool document = collectingTarget && iFileOption == 0 && iScanUtility != kTargetOCR && !bIsTransfer;
  if (!collectingTarget || document) {
    if (document) {
      setTransferEnabled(true);
      bIsTransfer = false;
      // Unlocked, the form's controls follow their rules again.
      set_Button_Enabled();
    }
    // A page its folder does not take (the folder became unwritable, or the
    // disk full, while it was scanned) is kept in the temporary folder.
    std::string why;
    if (WritePageTo(*this, sFolder, extension, document, true, &why).empty() &&
        !KeepUnsavedPage(*this, extension, document, why))
      return;
  } else if (iFileOption == 1 || iScanUtility == kTargetOCR || bIsTransfer) {
    setTransferEnabled(false);
    bIsTransfer = true;
    std::string page;
    setSavePath(page, extension);
    if (!SavePage(page)) {
      // The number is free again; a collection without pages closes.
      --iTempFileIndex;
      if (iTempFileIndex == 0) {
        bIsTransfer = false;
        setTransferEnabled(true);
        set_Button_Enabled();
      }
      return;
    }
    SystemLog("page: collected %s", page.c_str());
    ShowPage(*this, page);
    upDateScanMessage(page);
    Preview_Close->hide();
  } else {
    Preview_Close->hide();
  }
  Preview_Mode->setEnabled(false);
  ++iRotation_Even_Odd;
}

std::vector<std::string> Controller::CollectedPages() const {
  std::vector<std::string> pages;
  const std::string temp = GetTempSavePath();
  for (int i = 0; i < iTempFileIndex; ++i) pages.push_back(temp + "/T" + std::to_string(i) + ".bmp");
  return pages;
}

void Controller::DiscardCollectedPages() {
  while (iTempFileIndex > 0) {
    --iTempFileIndex;
    ::unlink((GetTempSavePath() + "/T" + std::to_string(iTempFileIndex) + ".bmp").c_str());
  }
  bIsTransfer = false;
  setTransferEnabled(true);
  set_Button_Enabled();
}

bool Controller::ResolveCollectedPages() {
  if (!bIsTransfer || iTempFileIndex <= 0) return true;
  const int answer =
      ask("FolioPageScanner",
          LocalizedText("Pages collected and not yet transferred: %1.").arg(iTempFileIndex),
          {LocalizedText("Transfer"), LocalizedText("Discard"), LocalizedText("Go Back")});
  if (answer == 0) {
    setTransfer(nullptr);
    return !bIsTransfer || iTempFileIndex == 0;
  }
  if (answer == 1) {
    DiscardCollectedPages();
    return true;
  }
  return false;
}
