// The driver client against the driver on the virtual scanner, registered by
// the test, on the scaled clock; the small page the scans compare with.
#pragma once

#include <QEvent>
#include <QLabel>
#include <cmath>
#include <functional>

#include "ImageApi.h"
#include "Progress.h"
#include "Scanner.h"
#include "app/ProgressProbe.h"

// Runs `action` once, when the page's progress window shows: the start has
// answered and no line has been read yet.
class WhenThePageStarts : public QObject {
 public:
  explicit WhenThePageStarts(std::function<void()> action) : action_(std::move(action)) {
    qApp->installEventFilter(this);
  }
  ~WhenThePageStarts() override { qApp->removeEventFilter(this); }
  // The window shows the page's title from the scan's start on: the first
  // time it is shown or painted with it.
  bool eventFilter(QObject* o, QEvent* e) override {
    if (!action_ || (e->type() != QEvent::Show && e->type() != QEvent::Paint)) return false;
    auto* w = qobject_cast<QWidget*>(o);
    if (!w || w->objectName() != "mProgressWindow") return false;
    if (w->findChild<QLabel*>("textShow")->text() == "Please wait while scanning...") std::exchange(action_, {})();
    return false;
  }

 private:
  std::function<void()> action_;
};

// The page on the glass, 2 x 1.5 inch at 300 dpi: a black block with a white
// field beside it, three gray patches and a red one below them.
inline pngpage::Page SmallPage() {
  pngpage::Page p;
  p.width = 600;
  p.height = 450;
  p.blocks = {{60, 60, 240, 210}};
  p.patches = {{{300, 270, 375, 390}, 64}, {{390, 270, 465, 390}, 128}, {{480, 270, 555, 390}, 192}};
  p.colours = {{{150, 270, 240, 390}, {255, 0, 0}}};
  return p;
}
inline constexpr pngpage::Rect kWhiteField{300, 60, 540, 210};
// The row and the column the block's edges are read on, in page pixels.
inline constexpr int kEdgeRow = 135, kEdgeColumn = 100;

class VirtualScannerClient : public AppTest {
 protected:
  TestClock TestClockMode() const override { return TestClock::Scaled; }
  void SetUp() override {
    AppTest::SetUp();
    CScanner::ClearStopRequest();
  }
  void TearDown() override {
    if (registered) client.Unregister();
    CScanner::ClearStopRequest();
    ProgressEnd();
    AppTest::TearDown();
  }
  void Open(const std::string& model = "default") {
    scanner = env->AttachScanner(model);
    ASSERT_TRUE(client.Register());
    registered = true;
  }
  static _tagMYSCANINFO Request(uint32_t mode, uint32_t dpi, int width = 600, int height = 450) {
    _tagMYSCANINFO r{};
    r.bySource = SCANAPI_SOURCE_FLATBED;
    r.dwMode = mode;
    r.dwDpi = dpi;
    r.dGamma = 1.0;
    r.iWidth = width;
    r.iHeight = height;
    r.iJpegQuality = -1;
    return r;
  }
  static RxImage ImageFor(const _tagMYSCANINFO& r) {
    return ImageApi().BuildFormatScan(0, int(r.dwMode), r.iWidth, r.iHeight, r.dwDpi);
  }
  static bool Blank(const tagRX_IMAGE_OBJECT& image) {
    for (uint32_t y = 0; y < image.height(); ++y)
      for (uint32_t x = 0; x < image.bpl(); ++x)
        if (image.row(y)[x] != 0) return false;
    return true;
  }

  CScanner client;
  bool registered = false;
  std::shared_ptr<vscan::VirtualScanner> scanner;
};
