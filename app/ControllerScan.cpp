// The scan commands: the request from the current target's settings, the
// scan into obj1, and its processing.
#include <QComboBox>
#include <QLabel>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "CallLog.h"
#include "Controller.h"
#include "ImageApi.h"
#include "MacUtility.h"
#include "Scanner.h"
#include "Signals.h"
#include "ZekoApi.h"

namespace fs = std::filesystem;

namespace {

// The page frame of the scan area, in 1/300 inch.
constexpr float kPageWidth = 2550;
constexpr float kPageHeight = 3510;

// The resolution sent for a gray or text setting: below 150 the scanner
// reads 150, and 200 goes out as 201 (the scan chain brings the page back).
uint32_t GrayDpi(int setting) { return setting < 150 ? 150u : setting == 200 ? 201u : uint32_t(setting); }

// What the driver's result code means to the user.
QString ScanFailure(int code) {
  switch (code) {
    case SCANAPI_ERR_COVER_OPEN: return LocalizedText("The scanner's cover is open.");
    case SCANAPI_ERR_PAPER_JAM: return LocalizedText("The paper is jammed.");
    case SCANAPI_ADF_EMPTY:
    case SCANAPI_ERR_PAPER_NOT_READY:
    case SCANAPI_ERR_SHEET_NOT_READY: return LocalizedText("There is no paper in the feeder.");
    case SCANAPI_ERR_NO_DEVICE: return LocalizedText("The scanner is not connected.");
    case SCANAPI_ERR_BAD_ARGUMENT:
      return LocalizedText("The scanner does not take this scan: %1 dpi, %2 x %3 at %4, %5 (1/300 inch).")
          .arg(Scanner.m_ScanInfo.dwDpi)
          .arg(Scanner.m_ScanInfo.iWidth)
          .arg(Scanner.m_ScanInfo.iHeight)
          .arg(Scanner.m_ScanInfo.iLeft)
          .arg(Scanner.m_ScanInfo.iTop);
    default: return LocalizedText("The scanner stopped before the page was read (code %1).").arg(code);
  }
}

}  // namespace

// The request's fields that the three commands fill alike: the source, the
// area and the JPEG quality (times 10 in every mode: the slider's 1 to 10
// are tenths of the writer's 100).
static void FillCommonRequest(Controller& c, bool round) {
  _tagMYSCANINFO& r = Scanner.m_ScanInfo;
  r.bySource = uint8_t(c.a_iSource[c.iScanType]);
  r.bySide = uint8_t(c.a_iSource[c.iScanType + 10]);
  c.getScanPaperSize();
  auto whole = [round](float v) { return round ? int(std::lround(v)) : int(v); };
  r.iLeft = whole(c.rcSave.x);
  r.iTop = whole(c.rcSave.y);
  r.iWidth = whole(c.rcSave.width);
  r.iHeight = whole(c.rcSave.height);
  r.iJpegQuality = c.iScanUtility != kTargetPDF && c.iFileFormat == 2 ? c.iPropertiesJPEG * 10 : -1;
}

// One page: the chain, the tone steps and the page output step. A target
// that names no file format scans nothing; neither does a target whose
// folder or file name can't be used, or that can't deliver the page.
static void ScanPage(Controller& c) {
  std::string extension;
  c.setFormat(extension);
  if (extension.empty()) {
    c.alert("FolioPageScanner", LocalizedText("This target has no file format: choose TIFF, BMP, JPEG or PNG."));
    return;
  }
  if (c.iScanUtility != kTargetOCR && !c.CheckOutputNames(true)) return;
  if (!c.CheckDelivery()) return;
  c.DoScan();
  if (!obj1) return;
  c.DoImageProcess();
  c.OutputPage(extension);
}

void Controller::setColorScan(QObject*) {
  calllog::Record("setColorScan:");
  const Work work(*this);
  _tagMYSCANINFO& r = Scanner.m_ScanInfo;
  r.dwMode = 2;
  r.dwDpi = iColorResoution == 200 ? 201u : uint32_t(iColorResoution);
  r.iBrightness = 0;
  r.iContrast = 0;
  r.dGamma = 1.0;
  FillCommonRequest(*this, true);
  ScanPage(*this);
}

void Controller::setGrayscaleScan(QObject*) {
  calllog::Record("setGrayscaleScan:");
  const Work work(*this);
  _tagMYSCANINFO& r = Scanner.m_ScanInfo;
  r.dwMode = 1;
  r.dwDpi = GrayDpi(iGrayResoution);
  r.iBrightness = 0;
  r.iContrast = 0;
  r.dGamma = 1.0;
  FillCommonRequest(*this, false);
  ScanPage(*this);
}

void Controller::setTextScan(QObject*) {
  calllog::Record("setTextScan:");
  const Work work(*this);
  _tagMYSCANINFO& r = Scanner.m_ScanInfo;
  r.dwMode = 0;
  r.dwDpi = GrayDpi(iTextResoution);
  r.iBrightness = bAutoCrop ? 0 : iTextBrightness;
  FillCommonRequest(*this, false);
  ScanPage(*this);
}

void Controller::getScanPaperSize() {
  calllog::Record("getScanPaperSize");
  const float W = float(previewImage->width()), H = float(previewImage->height());
  const RectF s = previewImage->selectedRect();
  if (!b_isPreview) default_Rect = s;
  float left, top, width, height;
  if (s.width == 0 || s.height == 0 || W <= 1 || H <= 1) {
    left = float(iButtonLife);
    top = float(iButtonUp);
    width = kPageWidth;
    height = kPageHeight;
  } else {
    left = s.x * kPageWidth / (W - 1) + float(iButtonLife);
    top = ((H - 1) - s.y - (s.height - 1)) * kPageHeight / (H - 1) + float(iButtonUp);
    width = (s.width - 1) * kPageWidth / (W - 1);
    height = (s.height - 1) * kPageHeight / (H - 1);
  }
  rcSave = CutToPage(RectF{left, top, width, height});
}

RectF CutToPage(RectF a) {
  if (a.x < 0) a.width += a.x, a.x = 0;
  if (a.y < 0) a.height += a.y, a.y = 0;
  if (a.x + a.width > kPageWidth) a.width = kPageWidth - a.x;
  if (a.y + a.height > kPageHeight) a.height = kPageHeight - a.y;
  a.width = std::max(a.width, 0.0f);
  a.height = std::max(a.height, 0.0f);
  return a;
}

void Controller::setFormat(std::string& extension) {
  calllog::Record("setFormat:");
  switch (iFileFormat) {
    case 0:
    case 1:
    case 5: extension = "bmp"; break;
    case 2: extension = "jpg"; break;
    case 3: extension = "png"; break;
    default: break;
  }
  if (iScanUtility == kTargetPDF || iScanUtility == kTargetCopy || iScanUtility == kTargetOCR) extension = "bmp";
}

void Controller::DoScan() {
  calllog::Record("DoScan");
  ImageApi image;
  ZekoApi zeko;
  _tagMYSCANINFO& r = Scanner.m_ScanInfo;
  iScanMode = int(r.dwMode);
  if (bAutoCrop && r.dwMode == 0) r.dwMode = 1;

  if (obj1) image.OnCloseImage(std::move(obj1));
  obj1 = image.BuildFormatScan(iFileFormat, int(r.dwMode), r.iWidth, r.iHeight, r.dwDpi);
  if (!obj1) {
    if (iExitCode < 0)
      alert("FolioPageScanner",
            LocalizedText("The page can't be scanned: %1").arg(QString::fromStdString(RX_LastError())));
    return;
  }

  std::fputs("---------------Start Scan---------------\n", stderr);
  // The last scan's cancel is no news once the next one runs.
  if (Scan_Message_TextField->text() == LocalizedText("The scan was cancelled.")) Scan_Message_TextField->clear();
  showScannerState(LocalizedText("Scanning..."));
  const unsigned starts = Scanner.Starts();
  const bool scanned = Scanner.DoScanRastorix(r, obj1.get(), nullptr);
  // A signal that stopped the scan ends the program now, not after the
  // command.
  if (SignalWatcher::received() != 0) terminate(0);
  if (Scanner.Starts() != starts) DropPanelPressesAlongside();
  showScannerState(watchedScannerState());
  std::fputs("---------------End Scan---------------\n", stderr);
  // A failed scan is neither processed nor saved; a cancelled one is told
  // on the status line.
  if (!scanned) {
    image.OnCloseImage(std::move(obj1));
    if (iExitCode >= 0) return;
    if (Scanner.Unanswered())
      alert("FolioPageScanner", LocalizedText("The page was not scanned: %1").arg(LocalizedText("The scanner does not answer.")));
    else if (CScanner::StopRequested())
      Scan_Message_TextField->setText(LocalizedText("The scan was cancelled."));
    else
      alert("FolioPageScanner", LocalizedText("The page was not scanned: %1").arg(ScanFailure(Scanner.ScanResult())));
    return;
  }

  auto resize = [&](int dpi) {
    obj1 = image.OnReSizeByResolution(std::move(obj1), dpi);
    r.dwDpi = uint32_t(dpi);
  };
  if (iScanMode == 2 && iColorResoution == 200) resize(200);
  if (iScanMode == 1 && iGrayResoution == 200) resize(200);
  if (iScanMode == 0 && iTextResoution == 200) resize(200);
  if (iScanMode == 0 && iTextResoution < 150) resize(iTextResoution);
  if (iScanMode == 1 && iGrayResoution < 150) resize(iGrayResoution);

  if (!obj1) return;
  switch (iRotation) {
    case 1: obj1 = image.OnRotate(std::move(obj1), 90); break;
    case 2: obj1 = image.OnRotate(std::move(obj1), 270); break;
    case 3:
      if (iRotation_Even_Odd % 2 == 1) obj1 = image.OnRotate(std::move(obj1), 180);
      break;
    case 4:
      if ((iRotation_Even_Odd & 1) == 0) obj1 = image.OnRotate(std::move(obj1), 180);
      break;
    default: break;
  }

  if (!obj1) return;
  if (iScanMode == 1 && iGrayDescreen != 0) obj1 = zeko.ZekosDescreen(std::move(obj1), iGrayDescreen);
  if (iScanMode == 2 && iColorDescreen != 0) obj1 = zeko.ZekosDescreen(std::move(obj1), iColorDescreen);

  if (!obj1 || !bAutoCrop) return;
  std::fputs("---------------Start AutoCrop & Deskew---------------\n", stderr);
  obj1 = zeko.ZekosAutoCrop(std::move(obj1), bAutoDeskew);
  std::fputs("---------------End AutoCrop & Deskew---------------\n", stderr);
}

void Controller::DoImageProcess() {
  calllog::Record("DoImageProcess");
  ImageApi image;
  _tagMYSCANINFO& r = Scanner.m_ScanInfo;
  const float gamma = (iScanMode == 2 ? fColorGamma : fGrayGamma) * fDefineGamma;
  const int brightness = iScanMode == 2 ? iColorBrightness : iScanMode == 1 ? iGrayBrightness : iTextBrightness;
  const int contrast = iScanMode == 2 ? iColorConstrast : iScanMode == 1 ? iGrayConstrast : 0;

  if (obj1 && iScanMode != 0 && gamma != 1.0f) obj1 = image.OnGamma(std::move(obj1), double(gamma));
  if (obj1 && iScanMode == 2 && iColorSaturation != 0) obj1 = image.OnHsl(std::move(obj1), 0, iColorSaturation, 0);
  if (obj1 && r.dwMode != 0 && (brightness != 0 || contrast != 0))
    obj1 = image.OnBrightness(std::move(obj1), brightness, contrast);
  if (obj1 && iScanMode == 0 && bAutoCrop) {
    obj1 = image.OnConvertBwThreshold(std::move(obj1), 128);
    r.dwMode = 0;
  }
}

void Controller::upDateScanMessage(const std::string& path) {
  calllog::Record("upDateScanMessage:");
  Scan_Message_TextField->clear();
  long size = -1;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    std::fclose(f);
  }
  const double megabytes = double(size) / 1024 / 1024;
  // A collected page waits in the temporary folder for Transfer: the line
  // says how many there are, not where the scratch file lies.
  const bool collected = fs::path(path).parent_path() == fs::path(GetTempSavePath());
  // The OCR program's result is text: its kind and size, not the scan's.
  if (iScanUtility == kTargetOCR && !collected) {
    const QString kind = OCR_FileFormat && iFileFormat >= 0 && iFileFormat < OCR_FileFormat->count()
                             ? OCR_FileFormat->itemText(iFileFormat)
                             : LocalizedText("Text");
    const QString amount = size < 0             ? LocalizedText("size unknown")
                           : size < 1024 * 1024 ? QString::asprintf("%0.1f kB", double(size) / 1024)
                                                : QString::asprintf("%0.2f MB", megabytes);
    Scan_Message_TextField->setText(
        LocalizedText("Text read: %1, %2\n%3").arg(kind, amount, QString::fromStdString(path)));
    return;
  }
  const uint32_t mode = Scanner.m_ScanInfo.dwMode;
  const QString kind = mode == 0 ? "Bw, " : mode == 1 ? "Gray, " : mode == 2 ? "Color, " : "";
  const QString page =
      QString::asprintf("%s%d dpi, %0.2fMB", kind.toUtf8().constData(), int(Scanner.m_ScanInfo.dwDpi), megabytes);
  Scan_Message_TextField->setText(page + "\n" +
                                  (collected ? LocalizedText("Pages collected: %1.").arg(iTempFileIndex)
                                             : QString::fromStdString(path)));
}
