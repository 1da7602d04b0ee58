// Output files and page collection: file names, saving, the page output step
// after each scan, and the collected pages of a run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLabel>
#include <QPushButton>
#include <cerrno>
#include <cstring>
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

// Removes path when it is an empty file (a name this step reserved and
// never filled).
void RemoveIfEmpty(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ::unlink(path.c_str());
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

bool Controller::CheckOutputNames() {
  // The pages of an open collection go to the temporary folder.
  if (bIsTransfer) return true;
  std::string problem = OutputFolderProblem(sFolder);
  if (problem.empty()) problem = OutputStemProblem(sFileName);
  // A folder that takes no new file is told before a page is scanned for it.
  if (problem.empty() && ::faccessat(AT_FDCWD, sFolder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    problem = LocalizedText("No file can be made in the folder \"%1\": %2")
                  .arg(Q(sFolder), QString::fromLocal8Bit(std::strerror(errno)))
                  .toStdString();
  if (problem.empty()) return true;
  QString message = Q(problem);
  if (iTempFileIndex > 0)
    message += "\n" + LocalizedText("The %1 collected pages are kept: choose another folder with the folder button, "
                                    "then Transfer.")
                          .arg(iTempFileIndex);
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

  // The first free name, made at once so that no other writer takes it
  // between the test and the write.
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
// alert, and no file left under a name reserved for it.
bool Controller::SavePage(const std::string& path, bool scratch) {
  if (setSaveFile(obj1.get(), path, scratch)) {
    sSavePathByClosePreview = path;
    return true;
  }
  const std::string why = RX_LastError();
  RemoveIfEmpty(path);
  alert("FolioPageScanner", LocalizedText("The page could not be saved as \"%1\": %2").arg(Q(path), Q(why)));
  return false;
}

void Controller::OutputPage(const std::string& extension) {
  // Without a page nothing is saved, delivered or deleted.
  if (!obj1) return;
  // A page saved without loss is shown from memory, not read back.
  const bool lossless = SaveFormat(iScanUtility, iFileFormat) != RX_FORMAT_JPEG;
  auto show = [&](const std::string& path) {
    showPreviewImage(previewImage, path, lossless ? obj1.get() : nullptr);
    showPreviewImageRect(previewImage);
    // The page as processed (cropped, rotated) is no picture of the glass:
    // no marker on it until the next preview.
    bPageShown = true;
    previewImage->setMarkerShown(false);
  };
  const bool collectingTarget = iScanUtility == kTargetPDF || iScanUtility == kTargetOCR ||
                                ((iFileFormat == 0 || iFileFormat == 5) && iScanUtility != kTargetCopy);
  if (!collectingTarget) {
    std::string page;
    if (!setSavePath(page, extension) || !SavePage(page)) return;
    SystemLog("page: saved %s", page.c_str());
    show(page);
    FormatScan({page});
    upDateScanMessage(page);
    Preview_Close->show();
  } else if (iFileOption == 0 && iScanUtility != kTargetOCR && !bIsTransfer) {
    setTransferEnabled(true);
    bIsTransfer = false;
    // Unlocked, the form's controls follow their rules again.
    set_Button_Enabled();
    const bool pdf = iScanUtility == kTargetPDF;
    // A PDF from the page in memory, which the BMP holds, is made while the
    // BMP is written; the page is a scratch file until its document reads
    // back, synced only when it is kept.
    const bool fromMemory = pdf && SaveFormat(iScanUtility, iFileFormat) == RX_FORMAT_BMP;
    std::string page, document;
    if (!setSavePath(page, extension)) return;
    int status = RX_ERR_PARAM;
    bool named = fromMemory && setSavePath(document, "pdf");
    std::string encodeError;
    std::jthread encoder;
    if (named)
      encoder = std::jthread([&, quality = iPropertiesPDF * 10] {
        status = PDFApi().ConvertBMP2PDF(*obj1, document.c_str(), quality);
        if (status != RX_OK) encodeError = RX_LastError();
      });
    const bool saved = SavePage(page, true);
    if (encoder.joinable()) encoder.join();
    if (!saved) {
      if (named) ::unlink(document.c_str());
      return;
    }
    if (status != RX_OK && named) RX_Fail(status, encodeError);
    show(page);
    if (!fromMemory && (named = setSavePath(document, pdf ? "pdf" : "tif"))) {
      if (pdf)
        status = PDFApi().ConvertBMP2PDF(std::vector<std::string>{page}, document.c_str(), iPropertiesPDF * 10);
      else if (iPropertiesTIFF == 1)
        status = TiffApi().ConvertBMP2TIFF(document.c_str(), page.c_str(), 1, -1, 0);
      else
        status = TiffApi().ConvertBMP2TIFF(document.c_str(), page.c_str(), 1, iPropertiesTIFF * 10, 1);
    }
    if (named) {
      // The page is deleted only once its document reads back.
      if (status == RX_OK && !delivery::ReadsBack(document, 1))
        status = RX_Fail(RX_ERR_FORMAT, document + " does not read back as a one-page document");
      if (status != RX_OK) {
        const std::string why = RX_LastError();
        ::unlink(document.c_str());
        alert("FolioPageScanner", LocalizedText("The document \"%1\" could not be written: %2\nThe page is kept as "
                                                "\"%3\".")
                                      .arg(Q(document), Q(why), Q(page)));
      }
    }
    if (status == RX_OK) {
      SystemLog("page: saved %s", document.c_str());
      FormatScan({document});
      upDateScanMessage(document);
      ::unlink(page.c_str());
    } else {
      std::string why;
      if (!cf::SyncFile(page, &why))
        alert("FolioPageScanner", LocalizedText("The page could not be saved as \"%1\": %2").arg(Q(page), Q(why)));
      upDateScanMessage(page);
    }
    Preview_Close->hide();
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
    show(page);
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
