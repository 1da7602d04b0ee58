// The mode settings panel: loading the mode values, the panel's controls,
// the before and after previews, and the sample of the scanner utility
// panel.
#include <QComboBox>
#include <QDialog>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QTabWidget>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "CallLog.h"
#include "Controller.h"
#include "ImageApi.h"
#include "MacUtility.h"
#include "Settings.h"
#include "Widgets.h"

using settings::Child;

namespace {

constexpr const char* kPreviewFile = "tempPreview.bmp";
// The sample both views show: the preview page's top-left corner.
constexpr int kSampleWidth = 156;
constexpr int kSampleHeight = 197;
// The scanner utility panel's alignment window.
constexpr int kUtilityWidth = 144;
constexpr int kUtilityHeight = 70;
// The preview page the sample is cut from: colour at 100 dpi.
constexpr uint32_t kPreviewDpi = 100;

enum Tab { kColorTab = 0, kGrayTab = 1, kTextTab = 2 };
enum BitmapKind { kLineArtBitmap = 0, kGrayBitmap = 1, kColorBitmap = 2 };

// The resolutions the list offers; any other is typed in the field.
bool Listed(int dpi) {
  return dpi == 75 || dpi == 100 || dpi == 200 || dpi == 300 || dpi == 600;
}
constexpr const char* kCustomItem = "Custom...";

// A mode's resolution list, field and member.
struct Resolution {
  QComboBox* list;
  QLineEdit* text;
  int* value;
  const char* mode;  // as the message names it
};

Resolution ResolutionOf(Controller& c, int tab) {
  switch (tab) {
    case kColorTab:
      return {c.PanelModeSet_Color_Resolution_ComboBox, c.PanelModeSet_Color_Resolution_Text, &c.iColorResoution,
              "color"};
    case kGrayTab:
      return {c.PanelModeSet_Gray_Resolution_ComboBox, c.PanelModeSet_Gray_Resolution_Text, &c.iGrayResoution, "gray"};
    default:
      return {c.PanelModeSet_Text_Resolution_ComboBox, c.PanelModeSet_Text_Resolution_Text, &c.iTextResoution, "text"};
  }
}

QString GammaText(float gamma) {
  return QString::asprintf("%.2f", double(gamma + 0.000005f));
}

void ShowInt(FloatSlider* slider, QLabel* text, int value) {
  slider->setFloatValue(value);
  text->setText(QString::number(value));
}

void ShowGamma(FloatSlider* slider, QLabel* text, float gamma) {
  slider->setFloatValue(gamma);
  text->setText(GammaText(gamma));
}

// The slider that sent the action, or the outlet's when it came otherwise.
FloatSlider* SliderOf(QObject* sender, FloatSlider* outlet) {
  auto* slider = qobject_cast<FloatSlider*>(sender);
  return slider ? slider : outlet;
}

// An integer slider's value into member and its field.
void StoreInt(QObject* sender, FloatSlider* outlet, QLabel* text, int& member) {
  member = int(std::lround(SliderOf(sender, outlet)->floatValue()));
  text->setText(QString::number(member));
}

// A gamma slider's value, in its hundredths, into member and its field.
void StoreGamma(QObject* sender, FloatSlider* outlet, QLabel* text, float& member) {
  member = float(std::round(SliderOf(sender, outlet)->floatValue() * 100) / 100);
  text->setText(GammaText(member));
}

// A whole copy of the sample in colour, whatever its type; none without one.
RxImage ColourSample(ImageApi& api) {
  if (!obj2) return nullptr;
  return obj2->type() == RX_TYPE_COLOR24 ? api.OnCopy(*obj2, nullptr) : api.OnConvertColor24(*obj2);
}

// The image's bitmap in the view; without an image the view stays as it was.
void ShowBitmap(QLabel* view, const RxImage& image, int kind) {
  if (!image) return;
  const QImage bitmap =
      Controller::imageRepFromScanData(image.get(), QSize(int(image->width()), int(image->height())), kind);
  if (!bitmap.isNull()) view->setPixmap(QPixmap::fromImage(bitmap));
}

void ColorAfter(Controller& c) {
  ImageApi api;
  RxImage image = ColourSample(api);
  if (!image) return;
  image = api.OnGamma(std::move(image), double(c.fColorGamma * c.fDefineGamma));
  image = api.OnHsl(std::move(image), 0, c.iColorSaturation, 0);
  image = api.OnBrightness(std::move(image), c.iColorBrightness, c.iColorConstrast);
  ShowBitmap(c.PanelModePreviewImageAfter, image, kColorBitmap);
}

void GrayAfter(Controller& c) {
  ImageApi api;
  RxImage image = ColourSample(api);
  if (!image) return;
  image = api.OnGamma(std::move(image), double(c.fGrayGamma * c.fDefineGamma));
  image = api.OnBrightness(std::move(image), c.iGrayBrightness, c.iGrayConstrast);
  ShowBitmap(c.PanelModePreviewImageAfter, image, kGrayBitmap);
}

void TextAfter(Controller& c) {
  ImageApi api;
  RxImage image = ColourSample(api);
  if (!image) return;
  image = api.OnBrightness(std::move(image), c.iTextBrightness, 0);
  ShowBitmap(c.PanelModePreviewImageAfter, image, kLineArtBitmap);
}

// The tab's after view anew from the members. The sliders are not read: a
// stored value outside a slider's range stays until the user moves it.
void SendSliderActions(Controller& c, int tab) {
  switch (tab) {
    case kColorTab:
      ColorAfter(c);
      break;
    case kGrayTab:
      GrayAfter(c);
      break;
    default:
      TextAfter(c);
      break;
  }
}

// Both views of a tab: the sample as the tab's mode shows it (gray for the
// gray tab, black and white for the text tab) through the temporary preview
// file into the before view, and into the after view too when asked; the
// before view's gamma; then the tab's slider actions. Without a sample both
// views are left empty.
void ShowTab(Controller& c, int tab, bool fileInAfter) {
  ImageApi api;
  RxImage copy = obj2 ? api.OnCopy(*obj2, nullptr) : nullptr;
  if (copy && tab == kGrayTab) copy = api.OnConvertGray8(std::move(copy));
  if (copy && tab == kTextTab) copy = api.OnConvertBwThreshold(std::move(copy), 128);
  if (!copy) {
    c.PanelModePreviewImage->clear();
    c.PanelModePreviewImageAfter->clear();
    return;
  }
  const std::string path = GetTempSavePath(kPreviewFile);
  if (api.SaveImage(*copy, RX_FORMAT_BMP, path.c_str(), -1) != RX_OK)
    SystemLog("mode settings: %s: %s", path.c_str(), RX_LastError().c_str());
  c.showPreviewImage(c.PanelModePreviewImage, path);
  if (tab == kColorTab) c.setDefaultGamma(kColorBitmap);
  if (tab == kGrayTab) c.setDefaultGamma(kGrayBitmap);
  if (fileInAfter) c.showPreviewImage(c.PanelModePreviewImageAfter, path);
  SendSliderActions(c, tab);
  std::remove(path.c_str());
}

// The page at most as large as bound, in its proportions, each pixel the
// mean of the page's pixels it covers; null for a type other than colour,
// gray and line art.
QImage ScaledPage(const tagRX_IMAGE_OBJECT& page, QSize bound) {
  const uint32_t type = page.type();
  if (type != RX_TYPE_COLOR24 && type != RX_TYPE_GRAY8 && type != RX_TYPE_LINEART) return {};
  const uint32_t W = page.width(), H = page.height();
  QSize size{int(W), int(H)};
  if (W == 0 || H == 0 || bound.isEmpty()) return {};
  if (size.width() > bound.width() || size.height() > bound.height()) size = size.scaled(bound, Qt::KeepAspectRatio);
  const int w = std::max(size.width(), 1), h = std::max(size.height(), 1);
  const bool colour = type == RX_TYPE_COLOR24;
  const int channels = colour ? 3 : 1;
  QImage out(w, h, colour ? QImage::Format_RGB32 : QImage::Format_Grayscale8);
  if (out.isNull()) return {};
  std::vector<uint32_t> column(W), across(size_t(w), 0);
  for (uint32_t x = 0; x < W; ++x) ++across[column[x] = uint32_t(uint64_t(x) * uint32_t(w) / W)];
  std::vector<uint64_t> sums(size_t(w) * channels);
  uint32_t y = 0;
  for (int oy = 0; oy < h; ++oy) {
    std::fill(sums.begin(), sums.end(), 0);
    const uint32_t end = uint32_t(uint64_t(oy + 1) * H / uint32_t(h));
    const uint32_t rows = end - y;
    for (; y < end; ++y) {
      const uint8_t* row = page.row(y);
      if (colour) {
        for (uint32_t x = 0; x < W; ++x)
          for (int k = 0; k < 3; ++k) sums[size_t(column[x]) * 3 + k] += row[size_t(x) * 3 + k];
      } else if (type == RX_TYPE_GRAY8) {
        for (uint32_t x = 0; x < W; ++x) sums[column[x]] += row[x];
      } else {
        for (uint32_t x = 0; x < W; ++x) sums[column[x]] += (row[x >> 3] >> (7 - (x & 7)) & 1) ? 255 : 0;
      }
    }
    uchar* line = out.scanLine(oy);
    for (int ox = 0; ox < w; ++ox) {
      const uint64_t n = uint64_t(across[size_t(ox)]) * rows;
      if (colour) {
        // Blue, green, red in the page.
        const uint64_t* s = &sums[size_t(ox) * 3];
        reinterpret_cast<QRgb*>(line)[ox] = qRgb(int(s[2] / n), int(s[1] / n), int(s[0] / n));
      } else {
        line[ox] = uchar(sums[size_t(ox)] / n);
      }
    }
  }
  return out;
}

// A resolution list's choice: a listed value is stored and shown in the
// field, which is then disabled; the custom entry enables the field, where
// the resolution is typed, and keeps the resolution until then.
void ResolutionChosen(Controller& c, int tab) {
  const Resolution r = ResolutionOf(c, tab);
  bool number = false;
  const int dpi = r.list->currentText().toInt(&number);
  if (number && dpi > 0) *r.value = dpi;
  r.text->setText(QString::number(*r.value));
  r.text->setEnabled(!(number && Listed(dpi)));
}

// A mode's resolution in its list and field: the item of that value, or the
// custom entry with the field enabled.
void ShowResolution(Controller& c, int tab) {
  const Resolution r = ResolutionOf(c, tab);
  r.text->setText(QString::number(*r.value));
  const int item = r.list->findText(QString::number(*r.value));
  r.list->setCurrentIndex(item >= 0 ? item : r.list->findText(kCustomItem));
  r.text->setEnabled(item < 0);
}

}  // namespace

void Controller::set_Button_Format_ModeSetting(int mode, bool isDefault) {
  calllog::Record("set_Button_Format_ModeSetting:isDefault:");
  const cf::Ref tree = LoadSettings();
  cf::Dictionary* root = cf::As<cf::Dictionary>(tree.get());
  const cf::Dictionary* modes = Child(Child(TargetEntry(root, isDefault), "ADF"), "ModeSetting");
  if (mode == kColorTab || !isDefault) {
    const cf::Dictionary* color = Child(modes, "Color");
    iColorResoution = settings::Int(color, "ColorResoution");
    iColorDescreen = settings::Int(color, "ColorDescreen");
    fColorGamma = settings::Float(color, "ColorGamma");
    iColorSaturation = settings::Int(color, "ColorSaturation");
    iColorBrightness = settings::Int(color, "ColorBrightness");
    iColorConstrast = settings::Int(color, "ColorConstrast");
  }
  if (mode == kGrayTab || !isDefault) {
    const cf::Dictionary* gray = Child(modes, "Gray");
    iGrayResoution = settings::Int(gray, "GrayResoution");
    iGrayDescreen = settings::Int(gray, "GrayDescreen");
    fGrayGamma = settings::Float(gray, "GrayGamma");
    iGrayBrightness = settings::Int(gray, "GrayBrightness");
    iGrayConstrast = settings::Int(gray, "GrayConstrast");
  }
  if (mode == kTextTab || !isDefault) {
    const cf::Dictionary* text = Child(modes, "Text");
    iTextResoution = settings::Int(text, "TextResoution");
    iTextBrightness = settings::Int(text, "TextBrightness");
  }
}

void Controller::read_ModeSetting() {
  calllog::Record("read_ModeSetting");
  if (!previewImage->hasImage() || !obj1 || obj1->type() != RX_TYPE_COLOR24 || obj1->block->xDpi != kPreviewDpi)
    setPreview(nullptr);

  for (int tab : {kColorTab, kGrayTab, kTextTab}) ShowResolution(*this, tab);
  SelectItem(PanelModeSet_Color_Descreen, iColorDescreen);
  SelectItem(PanelModeSet_Gray_Descreen, iGrayDescreen);
  ShowGamma(PanelModeSet_Color_Gamma_Slider, PanelModeSet_Color_Gamma_Text, fColorGamma);
  ShowInt(PanelModeSet_Color_Saturation_Slider, PanelModeSet_Color_Saturation_Text, iColorSaturation);
  ShowInt(PanelModeSet_Color_Brightness_Slider, PanelModeSet_Color_Brightness_Text, iColorBrightness);
  ShowInt(PanelModeSet_Color_Constrast_Slider, PanelModeSet_Color_Constrast_Text, iColorConstrast);
  ShowGamma(PanelModeSet_Gray_Gamma_Slider, PanelModeSet_Gray_Gamma_Text, fGrayGamma);
  ShowInt(PanelModeSet_Gray_Brightness_Slider, PanelModeSet_Gray_Brightness_Text, iGrayBrightness);
  ShowInt(PanelModeSet_Gray_Constrast_Slider, PanelModeSet_Gray_Constrast_Text, iGrayConstrast);
  ShowInt(PanelModeSet_Text_Brightness_Slider, PanelModeSet_Text_Brightness_Text, iTextBrightness);

  const int tab = PanelModeSetting_TabView->currentIndex();
  // For its effect on the recorded scan area.
  getScanPaperSize();

  ImageApi api;
  const tagRECT corner{0, 0, kSampleWidth, kSampleHeight};
  obj2 = obj1 ? api.OnCopy(*obj1, &corner) : nullptr;
  ShowTab(*this, tab, true);
}

void Controller::setModeSetting(QObject*) {
  calllog::Record("setModeSetting:");
  read_ModeSetting();
  WindowModeSetting->show();
}

void Controller::setModeSettingClose(QObject*) {
  calllog::Record("setModeSettingClose:");
  // A field left without a resolution kept the mode's last one: say so.
  for (int tab : {kColorTab, kGrayTab, kTextTab}) {
    const Resolution r = ResolutionOf(*this, tab);
    if (!r.text->isEnabled() || r.text->text().toInt() > 0) continue;
    alert("FolioPageScanner", LocalizedText("No resolution was typed for the %1 mode: it keeps %2 dpi.")
                                  .arg(LocalizedText(r.mode))
                                  .arg(*r.value));
    r.text->setText(QString::number(*r.value));
  }
  save_Button_Format_ModeSetting();
  WindowModeSetting->hide();
  Preview_Mode->selectCellWithTag(2 - PanelModeSetting_TabView->currentIndex());
  setPreviewMode(Preview_Mode);
}

void Controller::setModeSettingDefault(QObject*) {
  calllog::Record("setModeSettingDefault:");
  set_Button_Format_ModeSetting(PanelModeSetting_TabView->currentIndex(), true);
  read_ModeSetting();
}

void Controller::setModeSettingColorResolution(QObject*) {
  calllog::Record("setModeSettingColorResolution:");
  ResolutionChosen(*this, kColorTab);
}

void Controller::setModeSettingGrayResolution(QObject*) {
  calllog::Record("setModeSettingGrayResolution:");
  ResolutionChosen(*this, kGrayTab);
}

void Controller::setModeSettingTextResolution(QObject*) {
  calllog::Record("setModeSettingTextResolution:");
  ResolutionChosen(*this, kTextTab);
}

void Controller::setModeSettingColorDescreen(QObject*) {
  calllog::Record("setModeSettingColorDescreen:");
  iColorDescreen = std::max(0, PanelModeSet_Color_Descreen->currentIndex());
}

void Controller::setModeSettingGrayDescreen(QObject*) {
  calllog::Record("setModeSettingGrayDescreen:");
  iGrayDescreen = std::max(0, PanelModeSet_Gray_Descreen->currentIndex());
}

void Controller::setModeSettingColorGamma(QObject* sender) {
  calllog::Record("setModeSettingColorGamma:");
  StoreGamma(sender, PanelModeSet_Color_Gamma_Slider, PanelModeSet_Color_Gamma_Text, fColorGamma);
  ColorAfter(*this);
}

void Controller::setModeSettingColorSaturation(QObject* sender) {
  calllog::Record("setModeSettingColorSaturation:");
  StoreInt(sender, PanelModeSet_Color_Saturation_Slider, PanelModeSet_Color_Saturation_Text, iColorSaturation);
  ColorAfter(*this);
}

void Controller::setModeSettingColorBrightness(QObject* sender) {
  calllog::Record("setModeSettingColorBrightness:");
  StoreInt(sender, PanelModeSet_Color_Brightness_Slider, PanelModeSet_Color_Brightness_Text, iColorBrightness);
  ColorAfter(*this);
}

void Controller::setModeSettingColorConstrast(QObject* sender) {
  calllog::Record("setModeSettingColorConstrast:");
  StoreInt(sender, PanelModeSet_Color_Constrast_Slider, PanelModeSet_Color_Constrast_Text, iColorConstrast);
  ColorAfter(*this);
}

void Controller::setModeSettingGrayGamma(QObject* sender) {
  calllog::Record("setModeSettingGrayGamma:");
  StoreGamma(sender, PanelModeSet_Gray_Gamma_Slider, PanelModeSet_Gray_Gamma_Text, fGrayGamma);
  GrayAfter(*this);
}

void Controller::setModeSettingGrayBrightness(QObject* sender) {
  calllog::Record("setModeSettingGrayBrightness:");
  StoreInt(sender, PanelModeSet_Gray_Brightness_Slider, PanelModeSet_Gray_Brightness_Text, iGrayBrightness);
  GrayAfter(*this);
}

void Controller::setModeSettingGrayConstrast(QObject* sender) {
  calllog::Record("setModeSettingGrayConstrast:");
  StoreInt(sender, PanelModeSet_Gray_Constrast_Slider, PanelModeSet_Gray_Constrast_Text, iGrayConstrast);
  GrayAfter(*this);
}

void Controller::setModeSettingTextBrightness(QObject* sender) {
  calllog::Record("setModeSettingTextBrightness:");
  StoreInt(sender, PanelModeSet_Text_Brightness_Slider, PanelModeSet_Text_Brightness_Text, iTextBrightness);
  TextAfter(*this);
}

void Controller::tabView(QObject*, int didSelectTabViewItem) {
  calllog::Record("tabView:didSelectTabViewItem:");
  ShowTab(*this, didSelectTabViewItem, false);
}

void Controller::setDefaultGamma(int kind) {
  calllog::Record("setDefaultGamma:");
  ImageApi api;
  RxImage image = ColourSample(api);
  if (!image) return;
  image = api.OnGamma(std::move(image), double(fDefineGamma));
  ShowBitmap(PanelModePreviewImage, image, kind);
}

void Controller::showPreviewImage(QWidget* view, const std::string& SavePath, const tagRX_IMAGE_OBJECT* page) {
  calllog::Record("showPreviewImage:SavePath:");
  if (!obj1 || !view) return;
  auto* preview = qobject_cast<ImageView*>(view);
  if (preview && page && page->block) {
    const QImage shown = ScaledPage(*page, preview->size());
    if (!shown.isNull()) {
      preview->setImage(shown);
      return;
    }
  }
  QImageReader reader(QString::fromStdString(SavePath));
  if (preview) {
    // The view draws the image at its own size: a page is read at that
    // size, so that a 600 dpi page is never decoded whole.
    const QSize bound = preview->size();
    const QSize size = reader.size();
    if (size.isValid() && (size.width() > bound.width() || size.height() > bound.height()))
      reader.setScaledSize(size.scaled(bound, Qt::KeepAspectRatio));
    preview->setImage(reader.read());
  } else if (auto* label = qobject_cast<QLabel*>(view)) {
    // Shown at its pixel size, whatever resolution the file gives.
    label->setPixmap(QPixmap::fromImage(reader.read()));
  }
}

void Controller::setPreviewSize(RxImage* image) {
  calllog::Record("setPreviewSize:");
  if (!image) return;
  // Cut to obj1 where the window runs past it; the sample it replaces is
  // released.
  const tagRECT window{iButtonLife, iButtonUp, iButtonLife + kUtilityWidth, iButtonUp + kUtilityHeight};
  ImageApi api;
  *image = obj1 ? api.OnCopy(*obj1, &window) : nullptr;
}

void Controller::showScannerUtilityImage(QLabel* view, const std::string& SavePath) {
  calllog::Record("showScannerUtilityImage:SavePath:");
  if (view) view->setPixmap(QPixmap(QString::fromStdString(SavePath)));
}

QImage Controller::imageRepFromScanData(const tagRX_IMAGE_OBJECT* image, QSize size, int bppIndex) {
  if (!image || !image->block || bppIndex < kLineArtBitmap || bppIndex > kColorBitmap) return {};
  RxImage converted;
  if (image->type() != RX_TYPE_COLOR24) {
    ImageApi api;
    converted = api.OnConvertColor24(*image);
    if (!converted) return {};
    image = converted.get();
  }
  const int width = std::min(size.width(), int(image->width()));
  const int height = std::min(size.height(), int(image->height()));
  if (width <= 0 || height <= 0) return {};
  QImage bitmap(width, height, bppIndex == kColorBitmap ? QImage::Format_RGB888 : QImage::Format_Grayscale8);
  for (int y = 0; y < height; ++y) {
    const uint8_t* bgr = image->row(uint32_t(y));
    uint8_t* out = bitmap.scanLine(y);
    for (int x = 0; x < width; ++x, bgr += 3) {
      switch (bppIndex) {
        case kColorBitmap:
          out[3 * x] = bgr[2];
          out[3 * x + 1] = bgr[1];
          out[3 * x + 2] = bgr[0];
          break;
        case kGrayBitmap:
          out[x] = bgr[1];
          break;
        default:
          out[x] = bgr[1] > 128 ? 255 : 0;
          break;
      }
    }
  }
  return bitmap;
}
