// The preview scan and the crop marker's use: rendering the preview, the
// selection after a scan, the whole-page selection.
#include <QPushButton>
#include <cstdio>

#include "CallLog.h"
#include "Controller.h"
#include "MacUtility.h"
#include "Scanner.h"
#include "Settings.h"
#include "Widgets.h"

namespace {

constexpr const char* kPreviewFile = "tempPreview.bmp";

// The preview page in the page frame: 8.5 x 11.7 inches at 100 dpi, colour.
constexpr int kPreviewDpi = 100;
constexpr int kPageWidth = 2550;
constexpr int kPageHeight = 3510;

// Saves image as the temporary preview file and deletes it again after
// use(path). A preview is no page: the page saved last stays the one that
// "delete last page" removes.
template <class Use>
void WithPreviewFile(Controller& c, const tagRX_IMAGE_OBJECT* image, Use use) {
  const std::string lastPage = c.sSavePathByClosePreview;
  const std::string path = GetTempSavePath(kPreviewFile);
  c.setSaveFile(image, path);
  use(path);
  std::remove(path.c_str());
  c.sSavePathByClosePreview = lastPage;
}

}  // namespace

void Controller::setPreview(QObject*) {
  calllog::Record("setPreview:");
  const Work work(*this);

  _tagMYSCANINFO& request = Scanner.m_ScanInfo;
  request.bySource = static_cast<uint8_t>(a_iSource[iScanType]);
  request.bySide = static_cast<uint8_t>(a_iSource[iScanType + 10]);
  request.dwMode = 2;
  request.dwDpi = kPreviewDpi;
  request.iBrightness = 0;
  request.iContrast = 0;
  request.dGamma = 1.0;
  // The whole page at the alignment offsets, within the glass.
  const RectF area = CutToPage(RectF{float(iButtonLife), float(iButtonUp), kPageWidth, kPageHeight});
  request.iLeft = int(area.x);
  request.iTop = int(area.y);
  request.iWidth = int(area.width);
  request.iHeight = int(area.height);
  request.iJpegQuality = -1;

  // The preview is the whole page as it lies: no crop, no deskew, upright.
  const bool autoCrop = bAutoCrop;
  const bool autoDeskew = bAutoDeskew;
  const int rotation = iRotation;
  bAutoCrop = false;
  bAutoDeskew = false;
  iRotation = 0;
  DoScan();
  bAutoCrop = autoCrop;
  bAutoDeskew = autoDeskew;
  iRotation = rotation;

  WithPreviewFile(*this, obj1.get(), [](const std::string&) {});

  bPageShown = false;
  setPreviewMode(Preview_Mode);
  if (Preview_Close) Preview_Close->hide();
  if (Preview_Mode) Preview_Mode->setEnabled(true);
}

void Controller::setPreviewMode(QObject* sender) {
  calllog::Record("setPreviewMode:");
  auto* matrix = qobject_cast<Matrix*>(sender);
  if (!matrix) matrix = Preview_Mode;
  if (matrix) iPreviewMode = matrix->selectedTag();
  b_isPreview = true;

  const cf::Ref tree = LoadSettings();
  if (auto* root = cf::As<cf::Dictionary>(tree.get())) {
    settings::SetInt(root, "PreviewMode", iPreviewMode);
    WriteSettings(*root);
  }

  if (!obj1) {
    b_isPreview = false;
    return;
  }

  ImageApi api;
  RxImage copy = api.OnCopy(*obj1, nullptr);
  switch (iPreviewMode) {
    case 0:
      copy = api.OnBrightness(std::move(copy), iTextBrightness, 0);
      copy = api.OnConvertBwThreshold(std::move(copy), 128);
      break;
    case 1:
      copy = api.OnGamma(std::move(copy), fGrayGamma * fDefineGamma);
      copy = api.OnBrightness(std::move(copy), iGrayBrightness, iGrayConstrast);
      copy = api.OnConvertGray8(std::move(copy));
      break;
    case 2:
      copy = api.OnGamma(std::move(copy), fColorGamma * fDefineGamma);
      copy = api.OnHsl(std::move(copy), 0, iColorSaturation, 0);
      copy = api.OnBrightness(std::move(copy), iColorBrightness, iColorConstrast);
      break;
    default:
      break;
  }

  WithPreviewFile(*this, copy.get(), [&](const std::string& path) {
    if (copy) api.OnCloseImage(std::move(copy));
    showPreviewImage(previewImage, path);
    showPreviewImageRect(previewImage);
  });
  previewImage->setMarkerShown(!bPageShown);
  b_isPreview = false;
}

void Controller::showPreviewImageRect(QObject* view) {
  calllog::Record("showPreviewImageRect:");
  auto* marker = qobject_cast<ImageView*>(view);
  if (!marker) marker = previewImage;
  if (!marker) return;
  const RectF selection = b_isPreview ? marker->bounds() : default_Rect;
  marker->setSelectedRect(selection);
  rcSave = selection;
}

void Controller::setHelp(QObject*) {
  calllog::Record("setHelp:");
  if (!previewImage) return;
  ImageView::cropMarkerForView(previewImage);
  previewImage->setColor(Qt::black);
  previewImage->setEnable(true);
  previewImage->setSelectedRect(previewImage->bounds());
}
