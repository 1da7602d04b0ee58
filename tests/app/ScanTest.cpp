// The scan commands on the virtual scanner: the request each fills, the
// scan area from the selection, the resolution fixes, rotation by code and
// page parity, line art, auto-crop and deskew, the tone steps, the status
// line, and the faults of a scan. Pages are compared with the page on the
// glass as Qt's own readers read the files back.
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "ImageApi.h"
#include "MacUtility.h"
#include "Settings.h"
#include "app/AppFixture.h"
#include "app/ProgressProbe.h"
#include "app/ScanPages.h"

namespace fs = std::filesystem;
using namespace scanpages;

namespace {

// The test page: a black block, three gray patches and a white field, all
// in its first inch.
pngpage::Page TestPage() {
  pngpage::Page page;
  page.blocks = {{60, 60, 150, 150}};
  page.patches = {{{180, 60, 240, 120}, 64}, {{180, 150, 240, 210}, 128}, {{60, 190, 120, 250}, 192}};
  return page;
}
Expectation TestExpectation(const pngpage::Page& page) {
  Expectation e;
  e.block = page.blocks[0];
  e.white = {200, 230, 290, 290};
  e.patches = page.patches;
  return e;
}

class ScanTest : public ControllerTest {
 protected:
  // The application on the virtual scanner with the page on its glass; the
  // first tick's duties done, so that ticks only read the buttons.
  void Start(const pngpage::Page& page) {
    env->LayPage(page);
    ASSERT_EQ(StartApp(), -1);
    app->c().bFirstOpen = false;
    NeutralModes(app->c(), 300);
  }
  // Presses a front-panel button and ticks until its command has run.
  void Press(size_t button, const char* command) {
    const int before = calllog::Count(command);
    scanner->PressButton(button);
    scanner->ReleaseButton(button);
    ASSERT_TRUE(app->TickUntil([&] { return calllog::Count(command) > before; }));
  }
  std::vector<std::string> OutputFiles() const { return Files(defaultSaving); }
};

// The main road: a page on the glass, the front panel's colour and gray
// buttons, the File target's settings; the page lands in the target's
// folder and format. JPEG at quality 80 is held to 8 levels on the patches
// and white within 3 %; PNG and BMP to the page's own tolerances.
TEST_F(ScanTest, TheFileTargetSavesThePageInEachFormat) {
  const pngpage::Page page = TestPage();
  Start(page);
  Controller& c = app->c();
  ASSERT_EQ(c.iScanUtility, kTargetFile);  // the factory's target
  c.iFileFormat = 2;
  c.iPropertiesJPEG = 8;
  SelectArea(c, 0, 0, 300, 300);
  struct Mode {
    size_t button;
    const char* command;
    const char* kind;
    bool gray;
  };
  for (const Mode& m : {Mode{1, "setColorScan:", "Color, ", false}, Mode{2, "setGrayscaleScan:", "Gray, ", true}}) {
    SCOPED_TRACE(m.command);
    c.iFileFormat = 2;
    Press(m.button, m.command);
    ASSERT_TRUE(app->services().alerts.empty()) << app->services().AlertMessages().join("\n").toStdString();
    const std::string jpeg = c.sSavePathByClosePreview;
    EXPECT_EQ(fs::path(jpeg).parent_path(), fs::path(defaultSaving));
    EXPECT_EQ(fs::path(jpeg).extension(), ".jpg");
    EXPECT_EQ(+Scanner.m_ScanInfo.iJpegQuality, 80);
    const QString status = c.Scan_Message_TextField->text();
    EXPECT_EQ(status, QString::asprintf("%s300 dpi, %0.2fMB\n%s", m.kind, double(fs::file_size(jpeg)) / 1024 / 1024,
                                        jpeg.c_str()));
    EXPECT_TRUE(c.Preview_Close->isVisibleTo(c.mainWindow));

    struct Format {
      int code;
      const char* extension;
      double tolerance, white;
    };
    for (const Format& f : {Format{2, "jpg", 8, 0.97}, Format{3, "png", 6, 0.98}, Format{1, "bmp", 6, 0.98}}) {
      SCOPED_TRACE(f.extension);
      std::string path = jpeg;
      if (f.code != 2) {
        // The same page through the output step in another format.
        c.iFileFormat = f.code;
        c.OutputPage(f.extension);
        path = c.sSavePathByClosePreview;
        EXPECT_EQ(fs::path(path).extension(), std::string(".") + f.extension);
      }
      const QImage image(QString::fromStdString(path));
      ASSERT_EQ(image.width(), 300);
      ASSERT_EQ(image.height(), 300);
      EXPECT_EQ(image.isGrayscale(), m.gray);
      Expectation e = TestExpectation(page);
      e.grayTolerance = f.tolerance;
      e.whiteShare = f.white;
      double white = 0;
      ComparePage(image, 0, 0, 300, e, &white);
    }
  }
  // One page per format and mode, each under its own number.
  EXPECT_EQ(OutputFiles(), (std::vector<std::string>{"Scan0001.bmp", "Scan0001.jpg", "Scan0001.png", "Scan0002.bmp",
                                                      "Scan0002.jpg", "Scan0002.png"}));
}

// The request of each command, as the command leaves it when the target's
// file name stops it before the scan.
TEST_F(ScanTest, TheRequestOfEachCommand) {
  Start(TestPage());
  Controller& c = app->c();
  c.sFileName = "no/scan";  // refused: the command stops after the request
  struct Case {
    const char* what;
    int command;  // 0 colour, 1 gray, 2 text
    int target, format, dpi;
    bool autoCrop;
    uint32_t mode, sentDpi;
    int brightness, jpegQuality;
  };
  const Case cases[] = {
      {"colour 150 is sent as it is", 0, kTargetFile, 2, 150, false, 2, 150, 0, 80},
      {"colour 200 goes out as 201", 0, kTargetFile, 2, 200, false, 2, 201, 0, 80},
      {"gray below 150 goes out as 150", 1, kTargetFile, 2, 100, false, 1, 150, 0, 80},
      {"gray 149", 1, kTargetFile, 3, 149, false, 1, 150, 0, -1},
      {"gray 150", 1, kTargetFile, 3, 150, false, 1, 150, 0, -1},
      {"gray 200", 1, kTargetFile, 3, 200, false, 1, 201, 0, -1},
      {"text 75 with the gray rules", 2, kTargetFile, 2, 75, false, 0, 150, -30, 80},
      {"text with auto-crop: no brightness", 2, kTargetFile, 2, 300, true, 0, 300, 0, 80},
      {"the PDF target never asks for JPEG", 0, kTargetPDF, 2, 300, false, 2, 300, 0, -1},
      {"BMP asks for no quality", 0, kTargetEMail, 1, 300, false, 2, 300, 0, -1},
  };
  // The request is packed: its fields are compared by value (+field).
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    c.iScanUtility = k.target;
    c.iFileFormat = k.format;
    c.iPropertiesJPEG = 8;
    c.iColorResoution = c.iGrayResoution = c.iTextResoution = k.dpi;
    c.iTextBrightness = -30;
    c.bAutoCrop = k.autoCrop;
    _tagMYSCANINFO& r = Scanner.m_ScanInfo;
    r.iContrast = 17;  // left by an earlier request
    r.dGamma = 2.5;
    const size_t alerts = app->services().alerts.size();
    if (k.command == 0) c.setColorScan(nullptr);
    if (k.command == 1) c.setGrayscaleScan(nullptr);
    if (k.command == 2) c.setTextScan(nullptr);
    EXPECT_EQ(app->services().alerts.size(), alerts + 1);  // the file name's
    EXPECT_EQ(calllog::Count("DoScan"), 0);
    EXPECT_EQ(+r.bySource, SCANAPI_SOURCE_FLATBED);
    EXPECT_EQ(+r.bySide, 0);
    EXPECT_EQ(+r.dwMode, k.mode);
    EXPECT_EQ(+r.dwDpi, k.sentDpi);
    EXPECT_EQ(+r.iBrightness, k.brightness);
    EXPECT_EQ(+r.iJpegQuality, k.jpegQuality);
    // Text leaves contrast and gamma as they were; the others reset them.
    EXPECT_EQ(+r.iContrast, k.command == 2 ? 17 : 0);
    EXPECT_EQ(+r.dGamma, k.command == 2 ? 2.5 : 1.0);
  }
}

// The scan area from the crop marker's selection: the whole page at the
// offsets without one, the colour command rounding and the others dropping
// the fraction, an area past the page cut to it.
TEST_F(ScanTest, TheScanAreaFromTheSelection) {
  Start(TestPage());
  Controller& c = app->c();
  c.sFileName = "no/scan";
  const float W = float(c.previewImage->width()), H = float(c.previewImage->height());
  // left 10.6, top 20.4, 300.6 x 150.6 in 1/300 inch
  const RectF fractional{10.6f * (W - 1) / 2550, (H - 1) - 20.4f * (H - 1) / 3510 - 150.6f * (H - 1) / 3510,
                         300.6f * (W - 1) / 2550 + 1, 150.6f * (H - 1) / 3510 + 1};
  struct Case {
    const char* what;
    RectF selection;
    int life, up;
    bool colour;
    int left, top, width, height;
  };
  const Case cases[] = {
      {"no selection: the whole page", {}, 0, 0, true, 0, 0, 2550, 3510},
      {"no selection, offsets: cut to the page", {}, 5, 3, true, 5, 3, 2545, 3507},
      {"the whole view", {0, 0, W, H}, 0, 0, true, 0, 0, 2550, 3510},
      {"colour rounds", fractional, 0, 0, true, 11, 20, 301, 151},
      {"gray drops the fraction", fractional, 0, 0, false, 10, 20, 300, 150},
      {"offsets shift the area", SelectionFor(c, 100, 200, 300, 300), 7, 9, true, 107, 209, 300, 300},
      {"past the right and bottom edges: cut", SelectionFor(c, 2400, 3400, 150, 110), 20, 20, true, 2420, 3420, 130,
       90},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    c.previewImage->setSelectedRect(k.selection);
    c.iButtonLife = k.life;
    c.iButtonUp = k.up;
    if (k.colour)
      c.setColorScan(nullptr);
    else
      c.setGrayscaleScan(nullptr);
    const _tagMYSCANINFO& r = Scanner.m_ScanInfo;
    EXPECT_EQ(+r.iLeft, k.left);
    EXPECT_EQ(+r.iTop, k.top);
    EXPECT_EQ(+r.iWidth, k.width);
    EXPECT_EQ(+r.iHeight, k.height);
    EXPECT_EQ(c.default_Rect, k.selection);  // kept while not previewing
  }
}

// The extension by target and file format; format 4 names none, and a
// command refuses to scan for it.
TEST_F(ScanTest, TheExtensionAndFormatFour) {
  Start(TestPage());
  Controller& c = app->c();
  const char* byFormat[] = {"bmp", "bmp", "jpg", "png", "", "bmp"};
  for (int target = 0; target < kTargets; ++target) {
    for (int format = 0; format < 6; ++format) {
      SCOPED_TRACE(testing::Message() << "target " << target << " format " << format);
      c.iScanUtility = target;
      c.iFileFormat = format;
      std::string extension;
      c.setFormat(extension);
      const bool bmpAlways = target == kTargetPDF || target == kTargetCopy || target == kTargetOCR;
      EXPECT_EQ(extension, bmpAlways ? "bmp" : byFormat[format]);
    }
  }
  c.iScanUtility = kTargetFile;
  c.iFileFormat = 4;
  c.setColorScan(nullptr);
  EXPECT_EQ(calllog::Count("DoScan"), 0);
  ASSERT_EQ(app->services().alerts.size(), 1u);
  EXPECT_EQ(app->services().alerts[0].message, "This target has no file format: choose TIFF, BMP, JPEG or PNG.");
  EXPECT_TRUE(OutputFiles().empty());
}

// The resolution fixes: the page comes back to the setting, and the status
// line shows it.
TEST_F(ScanTest, TheResolutionFixesBringThePageToTheSetting) {
  Start(TestPage());
  Controller& c = app->c();
  c.iFileFormat = 3;
  SelectArea(c, 0, 0, 300, 150);
  struct Case {
    bool colour;
    int setting;
  };
  for (const Case& k : {Case{true, 200}, Case{false, 100}, Case{false, 149}}) {
    SCOPED_TRACE(testing::Message() << (k.colour ? "colour " : "gray ") << k.setting);
    NeutralModes(c, k.setting);
    if (k.colour)
      c.setColorScan(nullptr);
    else
      c.setGrayscaleScan(nullptr);
    ASSERT_TRUE(app->services().alerts.empty()) << app->services().AlertMessages().join("\n").toStdString();
    EXPECT_EQ(+Scanner.m_ScanInfo.dwDpi, uint32_t(k.setting));
    const QImage image(QString::fromStdString(c.sSavePathByClosePreview));
    EXPECT_NEAR(image.width(), 300 * k.setting / 300.0, 1);
    EXPECT_NEAR(image.height(), 150 * k.setting / 300.0, 1);
    EXPECT_NEAR(image.dotsPerMeterX() * 0.0254, k.setting, 0.5);
    EXPECT_TRUE(c.Scan_Message_TextField->text().startsWith(
        QString::asprintf("%s%d dpi, ", k.colour ? "Color, " : "Gray, ", k.setting)));
    // The block's left edge where the page has it.
    const std::vector<int> edges = RowEdges(image, int(100 * k.setting / 300));
    ASSERT_FALSE(edges.empty());
    EXPECT_NEAR(edges[0], 60 * k.setting / 300.0, 1);
  }
}

// Rotation codes: 1 a quarter turn, 2 three quarters, 3 and 4 a half turn on
// the 2nd, 4th ... and on the 1st, 3rd ... page of a run; each page counts
// the run up.
TEST_F(ScanTest, RotationByCodeAndPageParity) {
  pngpage::Page page;
  page.blocks = {{30, 30, 90, 60}};  // near the top-left corner of a 2 x 1 inch area
  page.patches.clear();
  Start(page);
  Controller& c = app->c();
  NeutralModes(c, 100);
  c.iFileFormat = 3;
  SelectArea(c, 0, 0, 600, 300);
  enum Corner { TopLeft, TopRight, BottomLeft, BottomRight };
  struct Case {
    int code, parity;
    int width, height;
    Corner block;
  };
  const Case cases[] = {
      {0, 0, 200, 100, TopLeft},   {1, 0, 100, 200, BottomLeft}, {2, 0, 100, 200, TopRight},
      {3, 0, 200, 100, TopLeft},   {3, 1, 200, 100, BottomRight}, {4, 0, 200, 100, BottomRight},
      {4, 1, 200, 100, TopLeft},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "code " << k.code << " parity " << k.parity);
    c.iRotation = k.code;
    c.iRotation_Even_Odd = k.parity;
    c.setColorScan(nullptr);
    EXPECT_EQ(c.iRotation_Even_Odd, k.parity + 1);
    const QImage image(QString::fromStdString(c.sSavePathByClosePreview));
    ASSERT_EQ(image.width(), k.width);
    ASSERT_EQ(image.height(), k.height);
    const bool left = k.block == TopLeft || k.block == BottomLeft, top = k.block == TopLeft || k.block == TopRight;
    const int x = left ? 15 : k.width - 15, y = top ? 15 : k.height - 15;
    EXPECT_LT(qGreen(image.pixel(x, y)), 100) << "the block's corner";
    EXPECT_GT(qGreen(image.pixel(k.width - 1 - x, k.height - 1 - y)), 150) << "the opposite corner";
  }
}

// Text: line art from the scanner without auto-crop, with no tone step.
TEST_F(ScanTest, TextIsLineArt) {
  pngpage::Page page = TestPage();
  page.patches = {{{180, 60, 240, 120}, 64}, {{180, 150, 240, 210}, 230}};
  Start(page);
  Controller& c = app->c();
  c.iFileFormat = 3;
  SelectArea(c, 0, 0, 300, 300);
  c.setTextScan(nullptr);
  ASSERT_TRUE(app->services().alerts.empty()) << app->services().AlertMessages().join("\n").toStdString();
  EXPECT_EQ(calllog::Count("DoImageProcess"), 1);
  EXPECT_TRUE(c.Scan_Message_TextField->text().startsWith("Bw, 300 dpi, "));
  const QImage image(QString::fromStdString(c.sSavePathByClosePreview));
  EXPECT_EQ(image.depth(), 1);
  ASSERT_EQ(image.width(), 300);
  const std::vector<int> across = RowEdges(image, 100);
  ASSERT_GE(across.size(), 2u);
  EXPECT_NEAR(across[0], 60, 1);
  EXPECT_NEAR(across[1], 150, 1);
  EXPECT_EQ(qGreen(image.pixel(210, 90)), 0);     // the dark patch
  EXPECT_EQ(qGreen(image.pixel(210, 180)), 255);  // the light one
  EXPECT_EQ(qGreen(image.pixel(270, 270)), 255);  // paper
}

// Auto-crop on a page turned 3 degrees on a dark field that fills the
// glass: without deskew the crop is the page's bounding box 1 mm inside;
// with it the page is upright and cropped 1 mm inside its edges.
TEST_F(ScanTest, AutoCropWithAndWithoutDeskew) {
  // The field and the page, at 150 dpi: a 3 x 2 inch page with two long
  // lines across it, turned 3 degrees about its centre.
  const int dpi = 150;
  QImage field(1275, 1755, QImage::Format_Grayscale8);
  field.fill(0);
  const double pageW = 450, pageH = 300, cx = 375, cy = 300, angle = 3.0;
  {
    QPainter p(&field);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(cx, cy);
    p.rotate(angle);
    p.fillRect(QRectF(-pageW / 2, -pageH / 2, pageW, pageH), Qt::white);
    p.fillRect(QRectF(-pageW / 2 + 30, -60, pageW - 60, 6), Qt::black);
    p.fillRect(QRectF(-pageW / 2 + 30, 60, pageW - 60, 6), Qt::black);
  }
  field.setDotsPerMeterX(int(std::lround(dpi / 0.0254)));
  field.setDotsPerMeterY(int(std::lround(dpi / 0.0254)));
  ASSERT_TRUE(field.save(QString::fromStdString(env->Path("field.png"))));
  env->LayPageFile(env->Path("field.png"));
  ASSERT_EQ(StartApp(), -1);
  Controller& c = app->c();
  c.bFirstOpen = false;
  NeutralModes(c, dpi);
  c.iFileFormat = 3;
  c.bAutoCrop = true;
  SelectArea(c, 0, 0, 1500, 1200);  // 5 x 4 inches of the field
  const int inset = dpi * 10 / 254;
  const double rad = angle * M_PI / 180;
  const double boxW = pageW * std::cos(rad) + pageH * std::sin(rad), boxH = pageW * std::sin(rad) + pageH * std::cos(rad);

  c.bAutoDeskew = false;
  c.setColorScan(nullptr);
  ASSERT_TRUE(app->services().alerts.empty()) << app->services().AlertMessages().join("\n").toStdString();
  QImage cropped(QString::fromStdString(c.sSavePathByClosePreview));
  EXPECT_NEAR(cropped.width(), boxW - 2 * inset, 3);
  EXPECT_NEAR(cropped.height(), boxH - 2 * inset, 3);

  c.bAutoDeskew = true;
  c.setColorScan(nullptr);
  ASSERT_TRUE(app->services().alerts.empty()) << app->services().AlertMessages().join("\n").toStdString();
  const QImage upright(QString::fromStdString(c.sSavePathByClosePreview));
  EXPECT_NEAR(upright.width(), pageW - 2 * inset, 3);
  EXPECT_NEAR(upright.height(), pageH - 2 * inset, 3);
  // The first line's centre, column by column: level within 0.1 degree.
  auto centre = [&](int x) {
    double sum = 0, weight = 0;
    for (int y = 0; y < upright.height() / 2; ++y) {
      const double dark = 255 - qGreen(upright.pixel(x, y));
      if (dark > 128) sum += dark * y, weight += dark;
    }
    return weight > 0 ? sum / weight : -1;
  };
  const int x0 = 40, x1 = upright.width() - 40;
  const double y0 = centre(x0), y1 = centre(x1);
  ASSERT_GT(y0, 0);
  ASSERT_GT(y1, 0);
  EXPECT_LT(std::abs(std::atan2(y1 - y0, double(x1 - x0)) * 180 / M_PI), 0.1);
}

// The tone steps on a page in obj1: the gamma product applied unless it is
// exactly 1.0, saturation on colour only, no contrast for text, and text
// with auto-crop turned into black and white at 128.
TEST_F(ScanTest, TheToneSteps) {
  Start(TestPage());
  Controller& c = app->c();
  ImageApi api;
  auto page = [&](int mode) {
    RxImage image = api.BuildFormatScan(0, mode, 300, 30, 100);  // 100 x 10 pixels
    for (uint32_t y = 0; y < image->height(); ++y)
      for (uint32_t i = 0; i < image->bpl(); ++i) image->row(y)[i] = uint8_t((i * 7 + y * 13) % 256);
    return image;
  };
  auto same = [](const tagRX_IMAGE_OBJECT& a, const tagRX_IMAGE_OBJECT& b) {
    return a.type() == b.type() && a.width() == b.width() && a.height() == b.height() &&
           std::equal(a.block->data(), a.block->data() + a.block->dataSize(), b.block->data());
  };
  struct Case {
    const char* what;
    int mode;  // iScanMode and dwMode
    float gamma, defineGamma;
    int saturation, brightness, contrast;
    bool autoCrop;
    double appliedGamma;  // 0: none
    bool saturated, mapped, lineArt;
  };
  const Case cases[] = {
      {"colour gamma 1.2 x 0.5 is 0.6", 2, 1.2f, 0.5f, 0, 0, 0, false, 0.6, false, false, false},
      {"colour gamma 2.0 x 0.5 is 1.0: none", 2, 2.0f, 0.5f, 0, 0, 0, false, 0, false, false, false},
      {"colour saturation, brightness and contrast", 2, 1.0f, 1.0f, 20, 10, 15, false, 0, true, true, false},
      {"gray: no saturation", 1, 1.0f, 1.0f, 20, 0, 0, false, 0, false, false, false},
      {"gray gamma and contrast", 1, 1.5f, 1.0f, 0, 0, 15, false, 1.5, false, true, false},
      {"text line art: no step at all", 0, 1.5f, 1.0f, 20, 10, 15, false, 0, false, false, false},
      {"text with auto-crop: brightness, no contrast, then black and white", 0, 1.5f, 1.0f, 20, 10, 15, true, 0,
       false, true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    c.fColorGamma = c.fGrayGamma = k.gamma;
    c.fDefineGamma = k.defineGamma;
    c.iColorSaturation = k.saturation;
    c.iColorBrightness = c.iGrayBrightness = c.iTextBrightness = k.brightness;
    c.iColorConstrast = c.iGrayConstrast = k.contrast;
    c.bAutoCrop = k.autoCrop;
    c.iScanMode = k.mode;
    // A text page to be cropped is scanned in gray.
    const int scanned = k.mode == 0 && k.autoCrop ? 1 : k.mode;
    Scanner.m_ScanInfo.dwMode = uint32_t(scanned);
    obj1 = page(scanned);
    const tagRX_IMAGE_OBJECT* before = obj1.get();
    RxImage expected = page(scanned);
    if (k.appliedGamma != 0) expected = api.OnGamma(std::move(expected), k.appliedGamma);
    if (k.saturated) expected = api.OnHsl(std::move(expected), 0, k.saturation, 0);
    if (k.mapped) expected = api.OnBrightness(std::move(expected), k.brightness, k.mode == 0 ? 0 : k.contrast);
    if (k.lineArt) expected = api.OnConvertBwThreshold(std::move(expected), 128);
    c.DoImageProcess();
    ASSERT_TRUE(obj1);
    EXPECT_TRUE(same(*obj1, *expected));
    if (k.appliedGamma == 0 && !k.saturated && !k.mapped) {
      EXPECT_EQ(obj1.get(), before) << "no step: the same page";
    }
    EXPECT_EQ(+Scanner.m_ScanInfo.dwMode, k.lineArt ? 0u : uint32_t(scanned));
    EXPECT_EQ(obj1->type(), k.lineArt ? RX_TYPE_LINEART : scanned == 2 ? RX_TYPE_COLOR24 : scanned == 1 ? RX_TYPE_GRAY8
                                                                                                    : RX_TYPE_LINEART);
  }
  obj1.reset();
}

// A text page with auto-crop: scanned in gray, resampled to its setting,
// cropped, and black and white at the end.
TEST_F(ScanTest, TextWithAutoCropIsScannedInGrayAndEndsBlackAndWhite) {
  pngpage::Page page = TestPage();
  Start(page);
  Controller& c = app->c();
  NeutralModes(c, 75);
  c.iFileFormat = 3;
  c.bAutoCrop = true;
  SelectArea(c, 0, 0, 300, 300);
  c.setTextScan(nullptr);
  ASSERT_TRUE(app->services().alerts.empty()) << app->services().AlertMessages().join("\n").toStdString();
  EXPECT_EQ(c.iScanMode, 0);
  EXPECT_TRUE(c.Scan_Message_TextField->text().startsWith("Bw, 75 dpi, ")) << c.Scan_Message_TextField->text().toStdString();
  const QImage image(QString::fromStdString(c.sSavePathByClosePreview));
  EXPECT_EQ(image.depth(), 1);
  EXPECT_LE(image.width(), 75);
}

// The status line: kind, resolution, size in megabytes and path; a file
// that cannot be measured counts -1 bytes.
TEST_F(ScanTest, TheStatusLine) {
  Start(TestPage());
  Controller& c = app->c();
  const std::string path = env->Path("page.bin");
  std::ofstream(path) << std::string(1572864, 'x');
  struct Case {
    uint32_t mode, dpi;
    std::string path;
    QString text;
  };
  const Case cases[] = {
      {2, 300, path, QString("Color, 300 dpi, 1.50MB\n") + path.c_str()},
      {1, 150, path, QString("Gray, 150 dpi, 1.50MB\n") + path.c_str()},
      {0, 75, path, QString("Bw, 75 dpi, 1.50MB\n") + path.c_str()},
      {7, 75, path, QString("75 dpi, 1.50MB\n") + path.c_str()},
      {2, 300, env->Path("none"), QString("Color, 300 dpi, -0.00MB\n") + env->Path("none").c_str()},
  };
  for (const Case& k : cases) {
    Scanner.m_ScanInfo.dwMode = k.mode;
    Scanner.m_ScanInfo.dwDpi = k.dpi;
    c.upDateScanMessage(k.path);
    EXPECT_EQ(c.Scan_Message_TextField->text(), k.text);
  }
}

// A collected page is told by the count of pages collected, not by its
// scratch file in the temporary folder; the OCR program's result by its
// kind of text and its size, not by the scan's mode and resolution.
TEST_F(ScanTest, TheStatusLineOfACollectedPageAndOfAnOcrResult) {
  Start(TestPage());
  Controller& c = app->c();
  const std::string collected = GetTempSavePath() + "/T1.bmp";
  std::ofstream(collected) << std::string(1572864, 'x');
  Scanner.m_ScanInfo.dwMode = 2;
  Scanner.m_ScanInfo.dwDpi = 100;
  c.iScanUtility = kTargetPDF;
  c.iTempFileIndex = 2;
  c.upDateScanMessage(collected);
  EXPECT_EQ(c.Scan_Message_TextField->text(), "Color, 100 dpi, 1.50MB\nPages collected: 2.");

  c.iScanUtility = kTargetOCR;
  c.upDateScanMessage(collected);
  EXPECT_EQ(c.Scan_Message_TextField->text(), "Color, 100 dpi, 1.50MB\nPages collected: 2.");
  const std::string text = env->Path("Scan0001.txt");
  std::ofstream(text) << std::string(2048, 'a');
  struct Case {
    int format;
    QString kind;
  };
  for (const Case& k : {Case{0, "Text"}, Case{1, "Table (TSV)"}, Case{2, "Web page (hOCR)"}}) {
    c.iFileFormat = k.format;
    c.upDateScanMessage(text);
    EXPECT_EQ(c.Scan_Message_TextField->text(), "Text read: " + k.kind + ", 2.0 kB\n" + QString::fromStdString(text));
  }
}

// The status line's "The scan was cancelled." goes as the next scan starts.
TEST_F(ScanTest, TheCancelIsNoLongerToldDuringTheNextScan) {
  Start(TestPage());
  Controller& c = app->c();
  NeutralModes(c, 100);
  c.iFileFormat = 3;
  SelectArea(c, 0, 0, 300, 300);
  QStringList seen;
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, [&] {
    if (ShownProgress()) seen << c.Scan_Message_TextField->text();
  });
  look.start(5);
  c.Scan_Message_TextField->setText("The scan was cancelled.");
  c.setColorScan(nullptr);
  look.stop();
  ASSERT_FALSE(seen.isEmpty());
  EXPECT_FALSE(seen.join("|").contains("cancelled")) << seen.join("|").toStdString();
  EXPECT_EQ(OutputFiles(), std::vector<std::string>{"Scan0001.png"});
}

// The scanner presses its own colour button after its first scan of the
// document (not after the calibration passes): the application scans a
// second page as when a person presses it.
TEST_F(ScanTest, TheVirtualScannerPressesItsColourButtonAfterAScan) {
  Start(TestPage());
  Controller& c = app->c();
  NeutralModes(c, 100);
  c.iFileFormat = 3;
  SelectArea(c, 0, 0, 300, 300);
  const auto& buttons = scanner->Config().buttons;
  ASSERT_EQ(buttons[1].name, "Color");
  ASSERT_TRUE(vscan::PlanColourPress(*scanner, "1"));
  c.setColorScan(nullptr);
  ASSERT_EQ(OutputFiles(), std::vector<std::string>{"Scan0001.png"});
  ASSERT_TRUE(app->TickUntil([&] { return calllog::Count("setColorScan:") == 2; }));
  EXPECT_EQ(OutputFiles(), (std::vector<std::string>{"Scan0001.png", "Scan0002.png"}));
  // Once only.
  app->TickUntil([] { return false; }, 5);
  EXPECT_EQ(calllog::Count("setColorScan:"), 2);
  // Text that is no number of scans plans nothing.
  for (const char* bad : {"0", "-1", "two", "1x", ""}) EXPECT_FALSE(vscan::PlanColourPress(*scanner, bad)) << bad;
}

// A scan the scanner refuses (its feeder's cover open) or loses (unplugged
// in the middle of the page) is neither processed nor saved: a clear
// message, no file under the output name, the page saved before kept.
TEST_F(ScanTest, AFailedScanSavesNothingAndKeepsThePagesBefore) {
  {
    SCOPED_TRACE("cover open");
    env->UseFixture(std::string(DRAVEX_TEST_FIXTURES) + "/api-feeder");
    ASSERT_EQ(StartApp("gl846"), -1);
    Controller& c = app->c();
    c.bFirstOpen = false;
    NeutralModes(c, 100);
    c.iFileFormat = 3;
    SelectArea(c, 0, 0, 300, 300);
    ASSERT_EQ(c.a_iSource[1], SCANAPI_SOURCE_ADF);
    c.iScanType = 1;  // the feeder's front
    scanner->LoadFeeder({11000});
    scanner->SetCoverOpen(true);
    c.setColorScan(nullptr);
    ASSERT_EQ(app->services().alerts.size(), 1u);
    EXPECT_EQ(app->services().alerts[0].message, "The page was not scanned: The scanner's cover is open.");
    EXPECT_EQ(calllog::Count("DoImageProcess"), 0);
    EXPECT_FALSE(obj1);
    EXPECT_TRUE(Files(defaultSaving).empty());
    app.reset();
  }
  {
    SCOPED_TRACE("unplugged in the middle of the page");
    env->UseFixture("");
    Start(TestPage());
    Controller& c = app->c();
    NeutralModes(c, 100);
    c.iFileFormat = 3;
    SelectArea(c, 0, 0, 600, 600);
    c.setColorScan(nullptr);
    ASSERT_EQ(Files(defaultSaving), std::vector<std::string>{"Scan0001.png"});
    const std::string saved = c.sSavePathByClosePreview;
    const uintmax_t size = fs::file_size(saved);
    calllog::Clear();
    scanner->FaultAtLine(vscan::ScanFault::Unplug, 50);  // past the calibration passes' lines
    c.setColorScan(nullptr);
    ASSERT_EQ(app->services().alerts.size(), 1u);
    EXPECT_TRUE(app->services().alerts[0].message.startsWith("The page was not scanned: "))
        << app->services().alerts[0].message.toStdString();
    EXPECT_EQ(calllog::Count("DoImageProcess"), 0);
    EXPECT_EQ(calllog::Count("setSavePath:fileformat:"), 0);
    EXPECT_EQ(Files(defaultSaving), std::vector<std::string>{"Scan0001.png"});
    EXPECT_EQ(fs::file_size(saved), size);
    EXPECT_EQ(c.sSavePathByClosePreview, saved);
  }
}

// The scanner's gray button pressed during a colour scan that is cancelled
// while its page is read, or that fails (the scanner stops sending): the
// press is dropped as during a scan that succeeds, and no gray scan runs
// in the fifteen watch ticks (3 s) after it.
TEST_F(ScanTest, APressDuringACancelledOrAFailedScanIsDropped) {
  struct Case {
    const char* name;
    bool cancel;
  };
  for (const Case& k : {Case{"cancelled", true}, Case{"failed", false}}) {
    SCOPED_TRACE(k.name);
    Start(TestPage());
    Controller& c = app->c();
    NeutralModes(c, 100);
    c.iFileFormat = 3;
    SelectArea(c, 0, 0, 600, 600);
    const auto& buttons = scanner->Config().buttons;
    ASSERT_EQ(buttons[2].name, "Gray");
    // As the page's scan begins.
    scanner->PressButtonAfterScans(2, 0, 0);
    QTimer cancel;
    if (k.cancel) {
      // Cancel once a part of the page is read.
      QObject::connect(&cancel, &QTimer::timeout, [] {
        QWidget* w = ShownProgress();
        if (w && Title(w) == "Please wait while scanning..." && Percentage(w) != "0%") CScanner::RequestStop();
      });
      cancel.start(5);
    } else {
      scanner->FaultAtLine(vscan::ScanFault::Stall, 100);  // past the calibration passes' lines
    }
    const std::vector<std::string> before = OutputFiles();
    c.setColorScan(nullptr);
    cancel.stop();
    EXPECT_EQ(OutputFiles(), before);
    if (k.cancel) {
      EXPECT_EQ(c.Scan_Message_TextField->text(), "The scan was cancelled.");
      EXPECT_TRUE(app->services().alerts.empty());
    } else {
      ASSERT_EQ(app->services().alerts.size(), 1u);
      EXPECT_TRUE(app->services().alerts[0].message.startsWith("The page was not scanned: "));
    }
    app->TickUntil([] { return false; }, 15);
    EXPECT_EQ(calllog::Count("setGrayscaleScan:"), 0);
    EXPECT_EQ(calllog::Count("setColorScan:"), 1);
    app.reset();
    scanner.reset();
    calllog::Clear();
  }
}

// The scanner's colour button pressed while a command hands its page on
// (printed for Copy, mailed for E-mail, opened for Application and by the
// PDF target's viewer) or while a transfer has the collected page's text
// read (OCR), later than a scan's own drop of presses would catch it: the
// press is dropped at the command's end, and no scan follows it in the
// fifteen watch ticks (3 s) after.
TEST_F(ScanTest, APressDuringAHandOffIsDropped) {
  struct Case {
    const char* name;
    int target;
    bool transfer;
  };
  const Case cases[] = {{"print", kTargetCopy, false},
                        {"mail", kTargetEMail, false},
                        {"open", kTargetScan, false},
                        {"PDF viewer", kTargetPDF, false},
                        {"OCR", kTargetOCR, true}};
  StandIn("tesseract",
          "case \"$1\" in --list-langs) printf 'List of available languages (1):\\neng\\n'; exit 0;; esac\n"
          "echo text > \"$2.$5\"");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Start(TestPage());
    Controller& c = app->c();
    EditSettings([&](cf::Dictionary& root) { settings::SetInt(&root, "ScanUtility", k.target); });
    c.set_Button_Format(false);
    c.read_Button_Format();
    NeutralModes(c, 100);
    SelectArea(c, 0, 0, 300, 300);
    c.iFileFormat = k.target == kTargetOCR ? 0 : 3;
    c.iFileOption = 0;
    c.iPDFApplication = 1;
    c.iScanApplication = 0;
    if (k.transfer) {
      c.setColorScan(nullptr);
      ASSERT_EQ(c.iTempFileIndex, 1);
    }
    // Once, at the first hand-off: the button pressed after a scan's drop
    // would have ended, then time for the scanner's button task to latch it.
    bool pressed = false;
    auto press = [&] {
      if (pressed) return;
      pressed = true;
      platform::SleepMs(400);
      scanner->PressButton(1);
      scanner->ReleaseButton(1);
      platform::SleepMs(400);
    };
    app->services().onStart = press;
    app->services().onRun = [&](const QString&, const QStringList& arguments) {
      if (!arguments.contains("--list-langs")) press();
    };
    const int scans = calllog::Count("setColorScan:");
    if (k.transfer)
      c.setTransfer(nullptr);
    else
      c.setColorScan(nullptr);
    EXPECT_TRUE(pressed) << "no hand-off";
    EXPECT_TRUE(app->services().alerts.empty()) << app->services().AlertMessages().join("\n").toStdString();
    app->TickUntil([] { return false; }, 15);
    EXPECT_EQ(calllog::Count("setColorScan:"), k.transfer ? scans : scans + 1);
    app.reset();
    scanner.reset();
    calllog::Clear();
  }
}

// The next page pressed for while a command still writes the last one (its
// scan over, nothing handed on yet) is kept and scanned once the command is
// over; a press during the hand-off that follows is dropped.
TEST_F(ScanTest, APressBeforeTheHandOffIsKeptAndOneDuringItDropped) {
  Start(TestPage());
  Controller& c = app->c();
  EditSettings([](cf::Dictionary& root) { settings::SetInt(&root, "ScanUtility", kTargetCopy); });
  c.set_Button_Format(false);
  c.read_Button_Format();
  NeutralModes(c, 100);
  SelectArea(c, 0, 0, 300, 300);
  const std::string page = env->Path("page.bmp");
  std::ofstream(page) << "a page";
  bool printed = false;
  app->services().onStart = [&] {
    if (printed) return;
    printed = true;
    scanner->PressButton(1);  // colour
    scanner->ReleaseButton(1);
    platform::SleepMs(400);
  };
  {
    const Controller::Work command(c);
    scanner->PressButton(2);  // gray
    scanner->ReleaseButton(2);
    platform::SleepMs(400);   // latched by the button task
    c.FormatScan({page});
  }
  ASSERT_TRUE(printed);
  EXPECT_TRUE(app->TickUntil([] { return calllog::Count("setGrayscaleScan:") == 1; }, 15));
  app->TickUntil([] { return false; }, 15);
  EXPECT_EQ(calllog::Count("setGrayscaleScan:"), 1);
  EXPECT_EQ(calllog::Count("setColorScan:"), 0);
}

// A request the scanner does not take (colour below its least resolution,
// a custom value of the mode panel) is told as such, with what was asked;
// nothing is saved.
TEST_F(ScanTest, ARequestTheScannerRefusesIsToldAsSuch) {
  Start(TestPage());
  Controller& c = app->c();
  NeutralModes(c, 50);
  c.iFileFormat = 3;
  SelectArea(c, 0, 0, 300, 300);
  c.setColorScan(nullptr);
  ASSERT_EQ(app->services().alerts.size(), 1u);
  EXPECT_EQ(app->services().alerts[0].message,
            "The page was not scanned: The scanner does not take this scan: 50 dpi, 300 x 300 at 0, 0 (1/300 inch).");
  EXPECT_FALSE(obj1);
  EXPECT_TRUE(OutputFiles().empty());
}

}  // namespace
