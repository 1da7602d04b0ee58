// The panels without a scanner: the application's windows and its settings
// file in the test's home, the current target's settings and mode values
// loaded as start-up loads them (PanelTest; TargetSettingsTest loads
// nothing), and page images made by the test.
#pragma once

#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <fstream>
#include <functional>

#include "ImageApi.h"
#include "Settings.h"
#include "app/AppFixture.h"

namespace panels {

// A colour page of w x h pixels at dpi; pixel(x, y) gives its blue, green
// and red.
struct Bgr {
  uint8_t b, g, r;
};
inline RxImage ColourPage(uint32_t w, uint32_t h, uint32_t dpi, const std::function<Bgr(uint32_t, uint32_t)>& pixel) {
  RxImage page = RX_Build(0, RX_TYPE_COLOR24, nullptr, w, 3 * w, h, dpi, dpi, 1, 0, 0, 0);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const Bgr p = pixel(x, y);
      uint8_t* at = page->row(y) + 3 * x;
      at[0] = p.b;
      at[1] = p.g;
      at[2] = p.r;
    }
  return page;
}
// Every level somewhere, in each channel differently.
inline Bgr Gradient(uint32_t x, uint32_t y) {
  return {uint8_t(x * 5 + y), uint8_t(x + y * 3), uint8_t(255 - x * 2 - y)};
}

// What a view shows; a null image for nothing.
inline QImage Shown(const QLabel* view) {
  return view->pixmap().toImage();
}

// The whole file; empty when it cannot be read.
inline std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace panels

// The application's folders and its settings file in place, and the
// default folder of the saved pages in the test's home; nothing loaded yet.
class TargetSettingsTest : public AppPartsTest {
 protected:
  void SetUp() override {
    AppPartsTest::SetUp();
    ASSERT_TRUE(c().GetResourcePath());
    defaultSaving = env->Path("Documents/Lumafolio9100");
  }

  // The user entry's ADF of a target, made from its factory entry.
  cf::Dictionary* UserADF(cf::Dictionary& root, const char* word) {
    cf::Dictionary* branch = settings::Child(&root, word);
    if (!settings::Child(branch, "0")) c().createChildPrefsButtonFormat(branch, 0);
    return settings::Child(settings::Child(branch, "0"), "ADF");
  }
};

class PanelTest : public TargetSettingsTest {
 protected:
  void SetUp() override {
    TargetSettingsTest::SetUp();
    if (HasFatalFailure()) return;
    Load();
  }

  // The current target's settings and mode values, and its form, as
  // start-up loads them.
  void Load() {
    c().set_Button_Format(false);
    c().set_Button_Format_ModeSetting(0, false);
    c().read_Button_Format();
  }
  // The current target chosen in the file and loaded.
  void Choose(int target) {
    EditSettings([&](cf::Dictionary& root) { settings::SetInt(&root, "ScanUtility", target); });
    Load();
  }
  // A preview page in obj1, shown in the preview view as the preview scan
  // leaves it.
  void PreviewPage(RxImage page) {
    obj1 = std::move(page);
    c().previewImage->setImage(QImage(10, 10, QImage::Format_RGB32));
  }
  // The settings file as plistutil reads it.
  FlatPlist Stored() { return ReadPlistIndependently(SettingsFile()); }
};
