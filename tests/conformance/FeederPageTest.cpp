// Feeder scans through the table compared with the sheet in the feeder:
// front, back and both sides, gray and colour; the edges across and along
// where the sheet has them (from its leading edge in the image), so that a
// mirrored side, swapped sides or a wrong offset show; on the calibrated
// front, white paper flat and gray patches at their share of the white.
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "conformance/FeederFixture.h"
#include "support/TempHome.h"

namespace {

using namespace scanclient;
namespace fs = std::filesystem;

// A sheet of 3 in at 300 dpi: a bar along the leading edge, a block at the
// top left and a wider, lower one on the right, all within 1.5 in of the
// leading edge (where lines 0.12 % more than 1/300 inch apart, as this feed
// makes them, move an edge by half a line at most); below them white paper,
// then three gray patches clear of the rows and columns the edges are read
// on. No block lies on another's mirror image, so a mirrored side has its
// edges elsewhere; the back (the page mirrored across) differs from the front.
Page SheetPage() {
  Page p;
  p.height = 900;
  p.blocks = {{200, 0, 1000, 40}, {300, 150, 800, 450}, {1500, 250, 2250, 420}};
  p.patches = {{{1000, 640, 1400, 710}, 64}, {{1000, 740, 1400, 810}, 128}, {{1000, 830, 1400, 895}, 192}};
  return p;
}
constexpr Rect kWhite{50, 470, 2500, 620};  // paper only, across the sheet

constexpr int kSheetMils = 5500;   // the page, then paper white to its end
constexpr unsigned kLines = 1200;  // 4 in: the page's rows on either sensor
constexpr int kWidth = 2550;
constexpr int kBackground = 241;  // the feeder's background (85 %) as a share of paper white

struct SideCase {
  const char* name;
  int side;                      // 2 front, 4 back, 6 both
  int type;                      // 1 gray, 2 colour
  int left = 0, width = kWidth;  // the window across, 1/300 inch
};

// One side's image.
struct Side {
  bool back = false;
  int left = 0, width = 0;  // the window in the side's own pixels
  unsigned bytesPerLine = 0, lines = 0;
  std::vector<uint8_t> image;
  const uint8_t* Line(unsigned y) const { return image.data() + size_t(y) * bytesPerLine; }
};

// Edges() to a fraction of a pixel: where the samples cross the middle
// between their extremes, as the boundary between the pixels either side.
std::vector<double> FineEdges(const std::vector<int>& v) {
  std::vector<double> out;
  if (v.empty()) return out;
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  const int mid = (*lo + *hi) / 2;
  for (size_t i = 1; i < v.size(); ++i)
    if ((v[i - 1] < mid) != (v[i] < mid))
      out.push_back(double(i) - 0.5 + double(mid - v[i - 1]) / double(v[i] - v[i - 1]));
  return out;
}

class FeederPages : public FeederScan, public ::testing::WithParamInterface<SideCase> {
 protected:
  void SetUp() override {
    FeederScan::SetUp();
    dir = fs::temp_directory_path() / ("dravex-feedpage-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    WritePng((dir / "sheet.png").string(), page);
  }
  void TearDown() override {
    FeederScan::TearDown();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // The sheet's truth at output pixel (x, row) of a 300 dpi scan, as 8-bit
  // levels of paper white 255.
  int Truth(bool back, int x, int row) const {
    return int(std::lround(255 * scanner->SheetTruth(0, back, (x + 0.5) * 4, (row + 0.5) * 4).g / 0.90));
  }
  // The sheet through the table: the paper loaded, the start, reads of 100
  // lines (both sides: into the front and the back buffer), the stop.
  std::vector<Side> Scan(const SideCase& c);
  // Each side against the sheet: its leading edge, then the edges across
  // and along within one pixel. The largest edge error comes back.
  double Compare(const Side& s, int type, double* leadOut);
  // The levels of a side from its leading edge: the white's mean and its
  // largest departure on a pixel (a share of the mean), the patch furthest
  // from its share of the white (levels); the white's and the patches'
  // largest distance from paper white and from their page values (levels);
  // per channel, the worst.
  struct Levels {
    double white = 0, flatness = 0, patch = 0, whiteOff = 0, patchOff = 0;
  };
  Levels Measure(const Side& s, int type, double lead) const;
  fs::path dir;
  Page page = SheetPage();
};

std::vector<Side> FeederPages::Scan(const SideCase& c) {
  std::vector<Side> sides(c.side == 6 ? 2 : 1);
  OpenFeeder({kSheetMils}, "api-scan-feeder-page");
  std::string error;
  EXPECT_TRUE(scanner->SetPages((dir / "sheet.png").string(), &error)) << error;
  tagSCANAPI_SCAN_PROPERTY r = Request(SCANAPI_SOURCE_ADF, c.type, 8, 300, c.left, 0, c.width, kLines);
  tagSCANAPI_STARTSCAN start = StartRecord(&r);
  start.Flags[1] = uint8_t(c.side << 5);
  EXPECT_EQ(Begin(start), 0);
  const unsigned bpl = unsigned(c.type == SCANAPI_MODE_COLOR ? 3 * c.width : c.width);
  sides.back().back = c.side != 2;
  for (Side& s : sides) {
    s.left = c.left;
    s.width = c.width;
    s.bytesPerLine = bpl;
    s.image.assign(size_t(bpl) * kLines, 0xA5);
  }
  const unsigned chunk = 100;
  for (int k = 0; k < 40 && sides[0].lines < kLines; ++k) {
    unsigned got = 0;
    const int result = c.side == 6
                           ? t.ReadDuplex(sides[0].image.data() + size_t(sides[0].lines) * bpl,
                                          sides[1].image.data() + size_t(sides[1].lines) * bpl, chunk * bpl, &got)
                           : t.Read(sides[0].image.data() + size_t(sides[0].lines) * bpl, chunk * bpl, &got);
    for (Side& s : sides) s.lines += got;
    if (result != 0) {
      ADD_FAILURE() << "read: " << result;
      break;
    }
  }
  EXPECT_EQ(t.Stop(), 0);
  return sides;
}

double FeederPages::Compare(const Side& s, int type, double* leadOut) {
  const int channels = type == SCANAPI_MODE_COLOR ? 3 : 1;
  double worst = 0;
  auto near = [&](const std::vector<double>& got, const std::vector<double>& want, const std::string& where) {
    EXPECT_EQ(got.size(), want.size()) << where << ": edges at " << ::testing::PrintToString(got) << ", the sheet's at "
                                       << ::testing::PrintToString(want);
    if (got.size() != want.size()) {
      worst = 1e9;
      return;
    }
    for (size_t k = 0; k < want.size(); ++k) {
      EXPECT_NEAR(got[k], want[k], 1.0) << where << ", edge " << k;
      worst = std::max(worst, std::abs(got[k] - want[k]));
    }
  };
  // The middles of the black spans across a row of the window.
  auto middles = [&](int row) {
    std::vector<int> out;
    int from = -1;
    for (int x = 0; x <= s.width; ++x) {
      const bool black = x < s.width && Truth(s.back, s.left + x, row) < 128;
      if (black && from < 0) from = x;
      if (!black && from >= 0) {
        out.push_back((from + x - 1) / 2);
        from = -1;
      }
    }
    return out;
  };
  // The bar along the leading edge, in this side's pixels.
  const std::vector<int> bars = middles(20);
  EXPECT_EQ(bars.size(), 1u);
  if (bars.empty()) return 1e9;
  const int barCol = bars[0];
  std::vector<double> leads;
  for (int ch = 0; ch < channels; ++ch) {
    SCOPED_TRACE(::testing::Message() << "channel " << ch);
    auto column = [&](int x) {
      std::vector<int> v;
      for (unsigned y = 0; y < s.lines; ++y) v.push_back(Sample(s.Line(y), x, type, 8, ch));
      return v;
    };
    // The leading edge: the bar's upper edge down the column through its
    // middle, the background above it.
    const std::vector<double> bar = FineEdges(column(barCol));
    if (bar.empty() || bar[0] < 2 || bar[0] + 700 > s.lines) {
      ADD_FAILURE() << "no leading edge in column " << barCol << ": edges at " << ::testing::PrintToString(bar);
      return 1e9;
    }
    const double lead = bar[0];
    leads.push_back(lead);
    // Across: rows through the bar, the left block alone, both blocks, neither.
    for (int row : {20, 200, 350, 600}) {
      std::vector<int> got, want;
      for (int x = 0; x < s.width; ++x) {
        got.push_back(Sample(s.Line(unsigned(std::lround(lead + row))), x, type, 8, ch));
        want.push_back(Truth(s.back, s.left + x, row));
      }
      // A row the window shows no block on: only the paper, darker nowhere than half its level.
      const std::vector<int> w = Edges(want);
      if (w.empty()) {
        const auto [lo, hi] = std::minmax_element(got.begin(), got.end());
        EXPECT_GT(*lo, *hi / 2) << "across, row " << row << ": the sheet has paper only";
        continue;
      }
      near(FineEdges(got), std::vector<double>(w.begin(), w.end()), "across, row " + std::to_string(row));
    }
    // Along: the bar's column and columns through the blocks, from the leading edge on.
    std::vector<int> columns = middles(350);
    columns.push_back(barCol);
    for (int col : columns) {
      // The background, then the sheet's rows that the image holds.
      std::vector<int> sheet = {kBackground};
      for (int row = 0; row < int(s.lines - lead); ++row) sheet.push_back(Truth(s.back, s.left + col, row));
      std::vector<double> want;
      for (int b : Edges(sheet)) want.push_back(lead + b - 1);
      EXPECT_FALSE(want.empty()) << "column " << col;
      near(FineEdges(column(col)), want, "along, column " + std::to_string(col));
    }
  }
  // The channels of a colour line come from the same rows: their leading
  // edges a line apart at most (each channel's exposure a third of a line on).
  for (double lead : leads)
    EXPECT_LE(std::abs(std::lround(lead) - std::lround(leads[0])), 1) << "the channels' leading edges";
  *leadOut = leads.empty() ? -1 : leads[0];
  return worst;
}

FeederPages::Levels FeederPages::Measure(const Side& s, int type, double lead) const {
  Levels out;
  const int channels = type == SCANAPI_MODE_COLOR ? 3 : 1;
  const int top = int(std::lround(lead));
  // A rectangle of the sheet (front pixels) in this side's window.
  auto place = [&](const Rect& r) {
    Rect q = s.back ? Rect{kWidth - r.x1, r.y0, kWidth - r.x0, r.y1} : r;
    return Rect{std::max(q.x0 - s.left, 0), q.y0 + top, std::min(q.x1 - s.left, s.width), q.y1 + top};
  };
  for (int ch = 0; ch < channels; ++ch) {
    auto mean = [&](const Rect& a) {
      double sum = 0;
      int n = 0;
      for (int y = a.y0; y < a.y1; ++y)
        for (int x = a.x0; x < a.x1; ++x, ++n) sum += Sample(s.Line(unsigned(y)), x, type, 8, ch);
      return n ? sum / n : 0;
    };
    const Rect white = place(kWhite);
    const double w = mean(white);
    out.white = ch == 0 ? w : std::min(out.white, w);
    out.whiteOff = std::max(out.whiteOff, std::abs(w - kPaperWhite));
    for (int y = white.y0; y < white.y1; ++y)
      for (int x = white.x0; x < white.x1; ++x)
        out.flatness = std::max(out.flatness, std::abs(Sample(s.Line(unsigned(y)), x, type, 8, ch) - w) / w);
    for (const Page::Patch& p : page.patches) {
      const Rect a = place(Rect{p.r.x0 + 15, p.r.y0 + 15, p.r.x1 - 15, p.r.y1 - 15});
      if (a.x1 <= a.x0) continue;
      out.patch = std::max(out.patch, std::abs(mean(a) - w * p.level / 255.0));
      out.patchOff = std::max(out.patchOff, std::abs(mean(a) - p.level));
    }
  }
  return out;
}

// Each side of the sheet, in its own orientation: the edges where the
// sheet has them; both sides read together start on the same line. The
// front's white flat after its calibration (the back sensor, which sees
// neither the flatbed's strip nor a calibration sheet here, is not
// calibrated: its levels are only reported).
TEST_P(FeederPages, EachSideIsItsSheet) {
  TempHome home;  // the calibration's records
  const SideCase& c = GetParam();
  const std::vector<Side> sides = Scan(c);
  ASSERT_FALSE(HasFailure());
  std::vector<double> leads;
  for (const Side& s : sides) {
    SCOPED_TRACE(s.back ? "back" : "front");
    ASSERT_EQ(s.lines, kLines);
    double lead = -1;
    const double worst = Compare(s, c.type, &lead);
    leads.push_back(lead);
    if (lead < 0) continue;
    const Levels l = Measure(s, c.type, lead);
    std::printf(
        "%s %s: leading edge at line %.1f, largest edge error %.1f px; white %.1f within %.1f %%, "
        "worst patch %.1f levels off\n",
        c.name, s.back ? "back" : "front", lead, worst, l.white, 100 * l.flatness, l.patch);
    if (!s.back) {
      EXPECT_LE(l.whiteOff, 3.0) << "paper white " << l.white;
      EXPECT_LE(l.flatness, 0.02) << "white paper flat on every pixel";
    }
  }
  if (leads.size() == 2) {
    // Each side's leading edge is where its own lines first meet the sheet:
    // a line apart at most.
    EXPECT_LE(std::abs(std::lround(leads[0]) - std::lround(leads[1])), 1) << "the front's and the back's rows line up";
  }
}

class CalibratedFront : public FeederPages {};

// The calibrated front's gray patches within 3 levels of their share of the
// white and within 6 of their page values; paper white near full scale.
TEST_P(CalibratedFront, GraysAreTheirShareOfTheWhite) {
  const SideCase& c = GetParam();
  const std::vector<Side> sides = Scan(c);
  ASSERT_FALSE(HasFailure());
  double lead = -1;
  Compare(sides[0], c.type, &lead);
  ASSERT_GE(lead, 0);
  const Levels l = Measure(sides[0], c.type, lead);
  EXPECT_LE(l.patch, 3.0);
  EXPECT_LE(l.whiteOff, 3.0) << "paper white " << l.white;
  EXPECT_LE(l.patchOff, 6.0);
}

const SideCase kSides[] = {
    {"FrontGray", 2, 1},
    {"BackGray", 4, 1},
    {"BothGray", 6, 1},
    {"FrontColour", 2, 2},
    {"BackColour", 4, 2},
    {"BothColour", 6, 2},
    // About 4 in from 1.5 in: the window's offset across.
    {"FrontGrayWindow", 2, 1, 450, 1200},
    {"BackColourWindow", 4, 2, 450, 1200},
};
INSTANTIATE_TEST_SUITE_P(Table, FeederPages, ::testing::ValuesIn(kSides),
                         [](const auto& info) { return std::string(info.param.name); });
const SideCase kFronts[] = {{"Gray", 2, 1}, {"Colour", 2, 2}};
INSTANTIATE_TEST_SUITE_P(Table, CalibratedFront, ::testing::ValuesIn(kFronts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
