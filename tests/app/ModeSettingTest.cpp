// The mode settings panel without a scanner: the mode values loaded from
// the user's or the factory entry, the resolution lists and fields, the
// before and after views of each tab against the imaging layer's own
// results on the same sample, the bitmaps of each kind, the cuts of the
// sample, Default and Close.
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QTabWidget>
#include <QTest>

#include "Widgets.h"
#include "app/PanelFixture.h"

namespace {

using panels::ColourPage;
using panels::Gradient;
using panels::Shown;

class ModeSettingTest : public PanelTest {
 protected:
  QTabWidget& tabs() { return *c().PanelModeSetting_TabView; }
  // The panel opened on a preview page of w x h pixels.
  void Open(uint32_t w = 200, uint32_t h = 250) {
    PreviewPage(ColourPage(w, h, 100, Gradient));
    c().setModeSetting(nullptr);
  }
  // The file user values of every mode for the File target.
  void StoreUserModes() {
    EditSettings([&](cf::Dictionary& root) {
      cf::Dictionary* modes = settings::Child(UserADF(root, "File"), "ModeSetting");
      cf::Dictionary* color = settings::Child(modes, "Color");
      settings::SetInt(color, "ColorResoution", 600);
      settings::SetInt(color, "ColorDescreen", 2);
      settings::SetReal(color, "ColorGamma", 1.5);
      settings::SetInt(color, "ColorSaturation", 20);
      settings::SetInt(color, "ColorBrightness", 10);
      settings::SetInt(color, "ColorConstrast", -5);
      cf::Dictionary* gray = settings::Child(modes, "Gray");
      settings::SetInt(gray, "GrayResoution", 150);
      settings::SetInt(gray, "GrayDescreen", 1);
      settings::SetReal(gray, "GrayGamma", 0.8);
      settings::SetInt(gray, "GrayBrightness", -20);
      settings::SetInt(gray, "GrayConstrast", 15);
      cf::Dictionary* text = settings::Child(modes, "Text");
      settings::SetInt(text, "TextResoution", 75);
      settings::SetInt(text, "TextBrightness", 30);
    });
  }
};

// The mode values of one mode, for comparing.
struct ModeValues {
  int resolution, descreen;
  float gamma;
  int saturation, brightness, contrast;
  bool operator==(const ModeValues&) const = default;
};
ModeValues Color(const Controller& c) {
  return {c.iColorResoution,  c.iColorDescreen,   c.fColorGamma,
          c.iColorSaturation, c.iColorBrightness, c.iColorConstrast};
}
ModeValues Gray(const Controller& c) {
  return {c.iGrayResoution, c.iGrayDescreen, c.fGrayGamma, 0, c.iGrayBrightness, c.iGrayConstrast};
}
ModeValues Text(const Controller& c) {
  return {c.iTextResoution, 0, 0, 0, c.iTextBrightness, 0};
}

const ModeValues kUserColor{600, 2, 1.5f, 20, 10, -5}, kUserGray{150, 1, 0.8f, 0, -20, 15},
    kUserText{75, 0, 0, 0, 30, 0};
const ModeValues kFactoryColor{300, 0, 1.0f, 0, 0, 0}, kFactoryGray{300, 0, 1.0f, 0, 0, 0},
    kFactoryText{300, 0, 0, 0, 0, 0};

// The user's entry loads every mode; the factory entry, asked for one mode,
// loads that mode alone and writes nothing. A target without a user entry
// gets one, written at once.
TEST_F(ModeSettingTest, TheUserEntryLoadsEveryModeAndTheFactoryEntryOne) {
  StoreUserModes();
  c().set_Button_Format_ModeSetting(0, false);
  EXPECT_EQ(Color(c()), kUserColor);
  EXPECT_EQ(Gray(c()), kUserGray);
  EXPECT_EQ(Text(c()), kUserText);

  const std::string before = panels::FileText(SettingsFile());
  for (int mode = 0; mode < 3; ++mode) {
    SCOPED_TRACE(mode);
    c().set_Button_Format_ModeSetting(0, false);
    c().set_Button_Format_ModeSetting(mode, true);
    EXPECT_EQ(Color(c()), mode == 0 ? kFactoryColor : kUserColor);
    EXPECT_EQ(Gray(c()), mode == 1 ? kFactoryGray : kUserGray);
    EXPECT_EQ(Text(c()), mode == 2 ? kFactoryText : kUserText);
  }
  EXPECT_EQ(panels::FileText(SettingsFile()), before);

  EditSettings([&](cf::Dictionary& root) { settings::Child(&root, "Scan")->RemoveValue("0"); });
  c().iScanUtility = kTargetScan;
  c().set_Button_Format_ModeSetting(0, false);
  const FlatPlist stored = Stored();
  EXPECT_EQ(stored.at("Scan/0/ADF/ModeSetting/Gray/GrayResoution"),
            stored.at("Scan/default/ADF/ModeSetting/Gray/GrayResoution"));
}

// The resolution lists: a listed resolution is stored and shown in the
// disabled field; "Custom..." enables the field and keeps the resolution
// until one is typed; a field left empty keeps it too, and Close says so.
// The panel shows a resolution no item names as "Custom..." with the field
// enabled. Descreen stores the item's index.
TEST_F(ModeSettingTest, TheResolutionListsAndFields) {
  Open();
  struct Tab {
    QComboBox* list;
    QLineEdit* text;
    int* value;
    const char* key;
  };
  const Tab modes[] = {
      {c().PanelModeSet_Color_Resolution_ComboBox, c().PanelModeSet_Color_Resolution_Text, &c().iColorResoution,
       "File/0/ADF/ModeSetting/Color/ColorResoution"},
      {c().PanelModeSet_Gray_Resolution_ComboBox, c().PanelModeSet_Gray_Resolution_Text, &c().iGrayResoution,
       "File/0/ADF/ModeSetting/Gray/GrayResoution"},
      {c().PanelModeSet_Text_Resolution_ComboBox, c().PanelModeSet_Text_Resolution_Text, &c().iTextResoution,
       "File/0/ADF/ModeSetting/Text/TextResoution"},
  };
  for (const Tab& m : modes) {
    SCOPED_TRACE(m.key);
    tabs().setCurrentWidget(m.list->parentWidget()->parentWidget());
    for (int item = 0; item < m.list->count(); ++item) {
      const QString name = m.list->itemText(item);
      SCOPED_TRACE(name.toStdString());
      const int before = *m.value;
      m.list->setCurrentIndex(item);
      emit m.list->activated(item);
      if (name == "Custom...") {
        EXPECT_EQ(*m.value, before);
        EXPECT_TRUE(m.text->isEnabled());
        EXPECT_EQ(m.text->text(), QString::number(before));
      } else {
        EXPECT_EQ(*m.value, name.toInt());
        EXPECT_FALSE(m.text->isEnabled());
        EXPECT_EQ(m.text->text(), name);
      }
    }
    // Typed: cleared first (the resolution stays), then 150.
    m.text->selectAll();
    QTest::keyClick(m.text, Qt::Key_Backspace);
    EXPECT_EQ(m.text->text(), "");
    EXPECT_EQ(*m.value, 600);
    QTest::keyClicks(m.text, "150");
    EXPECT_EQ(*m.value, 150);
  }
  c().PanelModeSet_Color_Descreen->setCurrentIndex(2);
  emit c().PanelModeSet_Color_Descreen->activated(2);
  EXPECT_EQ(c().iColorDescreen, 2);

  // The gray field left empty: Close keeps 150 and says so.
  c().PanelModeSet_Gray_Resolution_Text->clear();
  c().setModeSettingClose(nullptr);
  ASSERT_EQ(app->services().alerts.size(), 1u);
  EXPECT_EQ(app->services().alerts[0].message, "No resolution was typed for the gray mode: it keeps 150 dpi.");
  EXPECT_EQ(c().PanelModeSet_Gray_Resolution_Text->text(), "150");
  const FlatPlist stored = Stored();
  for (const Tab& m : modes) EXPECT_EQ(stored.at(m.key).text, "150") << m.key;
  EXPECT_EQ(stored.at("File/0/ADF/ModeSetting/Color/ColorDescreen").text, "2");

  // Shown again: 150 is no item; 300 is one.
  c().iTextResoution = 300;
  c().read_ModeSetting();
  EXPECT_EQ(c().PanelModeSet_Color_Resolution_ComboBox->currentText(), "Custom...");
  EXPECT_TRUE(c().PanelModeSet_Color_Resolution_Text->isEnabled());
  EXPECT_EQ(c().PanelModeSet_Color_Resolution_Text->text(), "150");
  EXPECT_EQ(c().PanelModeSet_Text_Resolution_ComboBox->currentText(), "300");
  EXPECT_FALSE(c().PanelModeSet_Text_Resolution_Text->isEnabled());
}

// What one tab's after view must be: the imaging layer's steps on a copy of
// the sample.
struct AfterCase {
  const char* name;
  int tab;
  std::function<void(Controller&)> values;
  std::function<RxImage(Controller&, ImageApi&, RxImage)> steps;
  const char* gammaText;  // the tab's gamma field, or null
};

const AfterCase kAfterCases[] = {
    {"colour", 0,
     [](Controller& c) {
       c.fColorGamma = 1.4f;
       c.fDefineGamma = 0.8f;
       c.iColorSaturation = 30;
       c.iColorBrightness = 10;
       c.iColorConstrast = 20;
     },
     [](Controller& c, ImageApi& api, RxImage i) {
       i = api.OnGamma(std::move(i), double(c.fColorGamma * c.fDefineGamma));
       i = api.OnHsl(std::move(i), 0, c.iColorSaturation, 0);
       return api.OnBrightness(std::move(i), c.iColorBrightness, c.iColorConstrast);
     },
     "1.40"},
    // Gamma 1.0 with the factor 1.0 and no other value: the sample itself.
    {"colour, neutral", 0,
     [](Controller& c) {
       c.fColorGamma = 1.0f;
       c.fDefineGamma = 1.0f;
       c.iColorSaturation = c.iColorBrightness = c.iColorConstrast = 0;
     },
     [](Controller&, ImageApi&, RxImage i) { return i; }, "1.00"},
    {"gray", 1,
     [](Controller& c) {
       c.fGrayGamma = 0.7f;
       c.fDefineGamma = 1.2f;
       c.iGrayBrightness = -15;
       c.iGrayConstrast = 25;
     },
     [](Controller& c, ImageApi& api, RxImage i) {
       i = api.OnGamma(std::move(i), double(c.fGrayGamma * c.fDefineGamma));
       return api.OnBrightness(std::move(i), c.iGrayBrightness, c.iGrayConstrast);
     },
     "0.70"},
    {"text", 2,
     [](Controller& c) {
       c.fDefineGamma = 0.5f;  // no gamma for text
       c.iTextBrightness = 40;
     },
     [](Controller& c, ImageApi& api, RxImage i) { return api.OnBrightness(std::move(i), c.iTextBrightness, 0); },
     nullptr},
};

// The view's pixel at (x, y) as the kind shows a blue-green-red pixel.
QRgb AsKind(const uint8_t* bgr, int kind) {
  if (kind == 2) return qRgb(bgr[2], bgr[1], bgr[0]);
  const int g = kind == 1 ? bgr[1] : bgr[1] > 128 ? 255 : 0;
  return qRgb(g, g, g);
}

// The after view of each tab is the imaging layer's result for the tab's
// steps on the sample (the top-left 156 x 197 of the preview page), and the
// before view its result for the global gamma alone (colour, gray) or its
// black-and-white conversion (text). Opening shows the selected tab; moving
// a slider renders the after view anew.
TEST_F(ModeSettingTest, EachTabsViewsAreTheImagingLayersResults) {
  for (const AfterCase& k : kAfterCases) {
    SCOPED_TRACE(k.name);
    k.values(c());
    {
      const QSignalBlocker quiet(tabs());
      tabs().setCurrentIndex(k.tab);
    }
    Open();
    ASSERT_NE(obj2, nullptr);
    ASSERT_EQ(obj2->width(), 156u);
    ASSERT_EQ(obj2->height(), 197u);
    const int kind = 2 - k.tab;
    ImageApi api;
    const RxImage after = k.steps(c(), api, api.OnCopy(*obj2, nullptr));
    const QImage shown = Shown(c().PanelModePreviewImageAfter);
    ASSERT_EQ(shown.size(), QSize(156, 197));
    int differing = 0;
    for (int y = 0; y < 197; ++y)
      for (int x = 0; x < 156; ++x)
        if (shown.pixel(x, y) != AsKind(after->row(y) + 3 * x, kind)) ++differing;
    EXPECT_EQ(differing, 0);

    const QImage before = Shown(c().PanelModePreviewImage);
    ASSERT_EQ(before.size(), QSize(156, 197));
    RxImage expected = api.OnCopy(*obj2, nullptr);
    if (k.tab == 2) {
      expected = api.OnConvertBwThreshold(std::move(expected), 128);
      for (int y = 0; y < 197; ++y)
        for (int x = 0; x < 156; ++x)
          if (qGray(before.pixel(x, y)) != (RX_LineArtBit(expected->row(y), x) ? 255 : 0)) ++differing;
    } else {
      expected = api.OnGamma(std::move(expected), double(c().fDefineGamma));
      for (int y = 0; y < 197; ++y)
        for (int x = 0; x < 156; ++x)
          if (before.pixel(x, y) != AsKind(expected->row(y) + 3 * x, kind)) ++differing;
    }
    EXPECT_EQ(differing, 0) << "before view";
    if (k.gammaText) {
      const QLabel* text = k.tab == 0 ? c().PanelModeSet_Color_Gamma_Text : c().PanelModeSet_Gray_Gamma_Text;
      EXPECT_EQ(text->text(), k.gammaText);
    }
  }

  // The gray tab's brightness slider moved by the user.
  tabs().setCurrentIndex(1);
  FloatSlider* slider = c().PanelModeSet_Gray_Brightness_Slider;
  slider->setValue(slider->value() + 35);
  EXPECT_EQ(c().iGrayBrightness, 20);
  EXPECT_EQ(c().PanelModeSet_Gray_Brightness_Text->text(), "20");
  ImageApi api;
  RxImage expected = api.OnGamma(api.OnCopy(*obj2, nullptr), double(c().fGrayGamma * c().fDefineGamma));
  expected = api.OnBrightness(std::move(expected), 20, c().iGrayConstrast);
  EXPECT_EQ(Shown(c().PanelModePreviewImageAfter).pixel(40, 50), AsKind(expected->row(50) + 3 * 40, 1));
}

// Text brightness 0 shows the sample's green thresholded at 128: 128 is
// black, 129 white, whatever blue and red are.
TEST_F(ModeSettingTest, TextBrightnessZeroCutsGreenAt128) {
  c().iTextBrightness = 0;
  tabs().setCurrentIndex(2);
  PreviewPage(ColourPage(200, 250, 100, [](uint32_t x, uint32_t y) {
    return panels::Bgr{uint8_t(y), uint8_t(x < 78 ? 128 : 129), uint8_t(255 - y)};
  }));
  c().setModeSetting(nullptr);
  const QImage after = Shown(c().PanelModePreviewImageAfter);
  ASSERT_EQ(after.size(), QSize(156, 197));
  EXPECT_EQ(qGray(after.pixel(0, 0)), 0);
  EXPECT_EQ(qGray(after.pixel(77, 196)), 0);
  EXPECT_EQ(qGray(after.pixel(78, 0)), 255);
  EXPECT_EQ(qGray(after.pixel(155, 196)), 255);
}

// A bitmap of each kind from a 156 x 197 sample: 468 bytes per row in
// colour, 156 in gray and line art. A gray or line-art sample is converted
// first; no sample gives no bitmap.
TEST_F(ModeSettingTest, BitmapsOfEveryKind) {
  const RxImage colour = ColourPage(156, 197, 100, Gradient);
  struct Case {
    int kind;
    int bytesPerRow;
    QImage::Format format;
  };
  for (const Case& k : {Case{2, 468, QImage::Format_RGB888}, Case{1, 156, QImage::Format_Grayscale8},
                        Case{0, 156, QImage::Format_Grayscale8}}) {
    SCOPED_TRACE(k.kind);
    const QImage bitmap = Controller::imageRepFromScanData(colour.get(), QSize(156, 197), k.kind);
    ASSERT_EQ(bitmap.size(), QSize(156, 197));
    EXPECT_EQ(bitmap.bytesPerLine(), k.bytesPerRow);
    EXPECT_EQ(bitmap.format(), k.format);
    for (auto [x, y] : {std::pair{0, 0}, {155, 196}, {77, 100}})
      EXPECT_EQ(bitmap.pixel(x, y), AsKind(colour->row(y) + 3 * x, k.kind));
  }

  ImageApi api;
  RxImage gray = api.OnConvertGray8(api.OnCopy(*colour, nullptr));
  RxImage lineArt = api.OnConvertBwThreshold(api.OnCopy(*colour, nullptr), 128);
  const QImage fromGray = Controller::imageRepFromScanData(gray.get(), QSize(156, 197), 2);
  ASSERT_EQ(fromGray.size(), QSize(156, 197));
  EXPECT_EQ(qGreen(fromGray.pixel(30, 40)), gray->row(40)[30]);
  const QImage fromLineArt = Controller::imageRepFromScanData(lineArt.get(), QSize(156, 197), 1);
  ASSERT_EQ(fromLineArt.size(), QSize(156, 197));
  EXPECT_EQ(qGray(fromLineArt.pixel(30, 40)), RX_LineArtBit(lineArt->row(40), 30) ? 255 : 0);
  // Never more than the image holds.
  EXPECT_EQ(Controller::imageRepFromScanData(colour.get(), QSize(400, 400), 2).size(), QSize(156, 197));
  EXPECT_TRUE(Controller::imageRepFromScanData(nullptr, QSize(156, 197), 2).isNull());
}

// The sample and the alignment window are cut within the page: a page
// smaller than the sample gives a smaller sample (the scanner utility's
// strip, 350 x 145), a window past the page's edge ends at the edge, and no
// page gives no sample and empty views.
TEST_F(ModeSettingTest, TheCutsStayWithinThePage) {
  Open(350, 145);
  ASSERT_NE(obj2, nullptr);
  EXPECT_EQ(obj2->width(), 156u);
  EXPECT_EQ(obj2->height(), 145u);
  EXPECT_EQ(Shown(c().PanelModePreviewImageAfter).size(), QSize(156, 145));
  EXPECT_EQ(Shown(c().PanelModePreviewImage).size(), QSize(156, 145));

  obj1 = ColourPage(150, 80, 100, Gradient);
  c().iButtonLife = 20;
  c().iButtonUp = 20;
  c().setPreviewSize(&obj2);
  ASSERT_NE(obj2, nullptr);
  EXPECT_EQ(obj2->width(), 130u);
  EXPECT_EQ(obj2->height(), 60u);
  EXPECT_EQ(obj2->row(0)[0], obj1->row(20)[60]);

  obj1.reset();
  c().setPreviewSize(&obj2);
  EXPECT_EQ(obj2, nullptr);
  c().tabView(c().PanelModeSetting_TabView, 1);
  EXPECT_TRUE(Shown(c().PanelModePreviewImage).isNull());
  EXPECT_TRUE(Shown(c().PanelModePreviewImageAfter).isNull());
}

// Default on the gray tab reloads the gray values from the target's factory
// entry and writes nothing; Close then saves every mode of the target and
// shows the main preview in the mode of the tab.
TEST_F(ModeSettingTest, DefaultReloadsTheTabsModeAndCloseSavesTheTarget) {
  StoreUserModes();
  Load();
  {
    const QSignalBlocker quiet(tabs());
    tabs().setCurrentIndex(1);
  }
  Open();
  const std::string before = panels::FileText(SettingsFile());
  c().setModeSettingDefault(nullptr);
  EXPECT_EQ(Gray(c()), kFactoryGray);
  EXPECT_EQ(Color(c()), kUserColor);
  EXPECT_EQ(Text(c()), kUserText);
  EXPECT_EQ(c().PanelModeSet_Gray_Gamma_Text->text(), "1.00");
  EXPECT_EQ(c().PanelModeSet_Gray_Resolution_ComboBox->currentText(), "300");
  EXPECT_EQ(panels::FileText(SettingsFile()), before);

  c().setModeSettingClose(nullptr);
  EXPECT_FALSE(c().WindowModeSetting->isVisible());
  EXPECT_EQ(c().Preview_Mode->selectedTag(), 1);
  const FlatPlist stored = Stored();
  EXPECT_EQ(stored.at("PreviewMode").text, "1");
  EXPECT_EQ(stored.at("File/0/ADF/ModeSetting/Gray/GrayResoution").text, "300");
  EXPECT_EQ(stored.at("File/0/ADF/ModeSetting/Gray/GrayGamma").text, "1");
  EXPECT_EQ(stored.at("File/0/ADF/ModeSetting/Gray/GrayBrightness").text, "0");
  EXPECT_EQ(stored.at("File/0/ADF/ModeSetting/Color/ColorResoution").text, "600");
  EXPECT_EQ(stored.at("File/0/ADF/ModeSetting/Color/ColorGamma"), (PlistValue{"real", "1.5"}));
  EXPECT_EQ(stored.at("File/0/ADF/ModeSetting/Text/TextBrightness").text, "30");
}

// The panel shows its sample from a colour preview page of 100 dpi shown in
// the preview view; any other page, or none, asks for a preview scan first
// (here without a scanner: the scan fails and the views stay empty).
TEST_F(ModeSettingTest, OnlyAColourPreviewPageOf100DpiIsUsedAsItIs) {
  ImageApi api;
  struct Case {
    const char* name;
    std::function<RxImage()> page;
    bool shown;
    int previews;
  };
  const Case cases[] = {
      {"colour, 100 dpi, shown", [] { return ColourPage(200, 250, 100, Gradient); }, true, 0},
      {"none", [] { return RxImage(); }, true, 1},
      {"colour, 100 dpi, not shown", [] { return ColourPage(200, 250, 100, Gradient); }, false, 1},
      {"colour, 200 dpi", [] { return ColourPage(200, 250, 200, Gradient); }, true, 1},
      {"gray, 100 dpi", [&] { return api.OnConvertGray8(ColourPage(200, 250, 100, Gradient)); }, true, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    calllog::Clear();
    obj1 = k.page();
    c().previewImage->setImage(k.shown ? QImage(10, 10, QImage::Format_RGB32) : QImage());
    c().read_ModeSetting();
    EXPECT_EQ(calllog::Count("setPreview:"), k.previews);
    EXPECT_EQ(obj2 != nullptr, k.previews == 0);
  }
}

}  // namespace
