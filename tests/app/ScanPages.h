// Helpers of the scan and output tests: a scan area chosen through the crop
// marker's selection, neutral mode values, the files of a folder, and an
// output page read back by Qt's own readers and compared with the page on
// the glass.
#pragma once

#include <gtest/gtest.h>

#include <QImage>
#include <QProcess>
#include <QString>
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "Controller.h"
#include "ImageView.h"
#include "support/PngPage.h"

namespace scanpages {

// The selection of the preview view that getScanPaperSize turns into this
// area (1/300 inch on the 2550 x 3510 page, offsets 0).
inline RectF SelectionFor(const Controller& c, float left, float top, float width, float height) {
  const float W = float(c.previewImage->width()), H = float(c.previewImage->height());
  // A hair more, so that the commands that drop the fraction keep the whole unit.
  const float w = (width + 0.01f) * (W - 1) / 2550 + 1, h = (height + 0.01f) * (H - 1) / 3510 + 1;
  const float x = (left + 0.01f) * (W - 1) / 2550;
  const float y = (H - 1) - (top + 0.01f) * (H - 1) / 3510 - (h - 1);
  return RectF{x, y, w, h};
}
inline void SelectArea(Controller& c, float left, float top, float width, float height) {
  c.previewImage->setSelectedRect(SelectionFor(c, left, top, width, height));
}

// Every mode at dpi with no tone step; the global gamma 1.0.
inline void NeutralModes(Controller& c, int dpi) {
  c.iColorResoution = c.iGrayResoution = c.iTextResoution = dpi;
  c.iColorDescreen = c.iGrayDescreen = 0;
  c.fColorGamma = c.fGrayGamma = c.fDefineGamma = 1.0f;
  c.iColorSaturation = c.iColorBrightness = c.iColorConstrast = 0;
  c.iGrayBrightness = c.iGrayConstrast = c.iTextBrightness = 0;
}

// The names of the files in a folder (hidden ones too), sorted.
inline std::vector<std::string> Files(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs a program; true when it ends with status 0, its output (standard
// error merged) in *out.
inline bool RunProgram(const QString& program, const QStringList& arguments, std::string* out = nullptr) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(program, arguments);
  const bool ok = p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
  if (out) *out = p.readAllStandardOutput().toStdString();
  return ok;
}

// The mean green level of the image over a rectangle of its pixels.
inline double Mean(const QImage& image, int x0, int y0, int x1, int y1) {
  double sum = 0;
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x, ++n) sum += qGreen(image.pixel(x, y));
  return n ? sum / n : -1;
}

// Where a row (or a column) of the image crosses from light to dark and back.
inline std::vector<int> RowEdges(const QImage& image, int y) {
  std::vector<int> v;
  for (int x = 0; x < image.width(); ++x) v.push_back(qGreen(image.pixel(x, y)));
  return pngpage::Edges(v);
}
inline std::vector<int> ColumnEdges(const QImage& image, int x) {
  std::vector<int> v;
  for (int y = 0; y < image.height(); ++y) v.push_back(qGreen(image.pixel(x, y)));
  return pngpage::Edges(v);
}

// What a page of the glass must look like in a scan of the area (1/300
// inch) at dpi: edges of the block within a pixel, paper white within 2 %,
// gray patches within `grayTolerance` levels. `white` and `patches` are
// areas of the page (300 dpi pixels) to measure.
struct Expectation {
  pngpage::Rect block;                       // its left and top edges are inside the area
  pngpage::Rect white;                       // a white field
  std::vector<pngpage::Page::Patch> patches;
  double edgeTolerance = 1;
  double whiteShare = 0.98;
  double grayTolerance = 6;
};

// The page's rectangle in output pixels, shrunk by a margin of two pixels.
inline pngpage::Rect InOutput(const pngpage::Rect& r, int left, int top, int dpi, int margin = 2) {
  auto at = [&](int v, int origin) { return int((v - origin) * dpi / 300); };
  return {at(r.x0, left) + margin, at(r.y0, top) + margin, at(r.x1, left) - margin, at(r.y1, top) - margin};
}

// Compares the image with the expectation; the measured paper white in *white.
inline void ComparePage(const QImage& image, int left, int top, int dpi, const Expectation& e, double* white) {
  ASSERT_FALSE(image.isNull());
  const pngpage::Rect b = InOutput(e.block, left, top, dpi, 0);
  const int midY = (b.y0 + b.y1) / 2, midX = (b.x0 + b.x1) / 2;
  const std::vector<int> across = RowEdges(image, midY), down = ColumnEdges(image, midX);
  ASSERT_GE(across.size(), 2u) << "no block across row " << midY;
  ASSERT_GE(down.size(), 2u) << "no block down column " << midX;
  EXPECT_NEAR(across[0], b.x0, e.edgeTolerance);
  EXPECT_NEAR(across[1], b.x1, e.edgeTolerance);
  EXPECT_NEAR(down[0], b.y0, e.edgeTolerance);
  EXPECT_NEAR(down[1], b.y1, e.edgeTolerance);
  const pngpage::Rect w = InOutput(e.white, left, top, dpi);
  *white = Mean(image, w.x0, w.y0, w.x1, w.y1);
  EXPECT_GE(*white, 255 * e.whiteShare) << "paper white";
  for (const auto& p : e.patches) {
    const pngpage::Rect r = InOutput(p.r, left, top, dpi);
    EXPECT_NEAR(Mean(image, r.x0, r.y0, r.x1, r.y1), p.level, e.grayTolerance) << "patch of level " << int(p.level);
  }
}

}  // namespace scanpages
