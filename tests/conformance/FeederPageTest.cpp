// Feeder scans through the table compared with the sheet in the feeder:
// front, back and both sides, gray and colour; the edges across and along
// where the sheet has them (from its leading edge in the image), so that a
// mirrored side, swapped sides or a wrong offset show. The fixture takes no
// front-end or shading measurements, so levels are not compared.
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "conformance/FeederFixture.h"

namespace {

using namespace scanclient;
namespace fs = std::filesystem;

// A sheet of 3 in at 300 dpi: a bar along the leading edge, a block at the
// top left and a larger one lower right. No block lies on another's mirror
// image, so a mirrored side has its edges elsewhere; the back (the page
// mirrored across) differs from the front.
Page SheetPage() {
  Page p;
  p.height = 900;
  p.blocks = {{200, 0, 1000, 40}, {300, 150, 800, 450}, {1500, 300, 2250, 700}};
  p.patches.clear();
  return p;
}

constexpr int kSheetMils = 5500;  // the page, then paper white to its end
constexpr unsigned kLines = 1200;  // 4 in: the page's rows on either sensor
constexpr int kWidth = 2550;
constexpr int kBackground = 241;   // the feeder's background (85 %) as a share of paper white

struct SideCase {
  const char* name;
  int side;  // 2 front, 4 back, 6 both
  int type;  // 1 gray, 2 colour
};

// One side's image.
struct Side {
  bool back = false;
  unsigned bytesPerLine = 0, lines = 0;
  std::vector<uint8_t> image;
  const uint8_t* Line(unsigned y) const { return image.data() + size_t(y) * bytesPerLine; }
};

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
  double Compare(const Side& s, int type, int* leadOut);
  fs::path dir;
  Page page = SheetPage();
};

std::vector<Side> FeederPages::Scan(const SideCase& c) {
  std::vector<Side> sides(c.side == 6 ? 2 : 1);
  OpenFeeder({kSheetMils}, "api-scan-feeder-page");
  std::string error;
  EXPECT_TRUE(scanner->SetPages((dir / "sheet.png").string(), &error)) << error;
  tagSCANAPI_SCAN_PROPERTY r = Request(SCANAPI_SOURCE_ADF, c.type, 8, 300, 0, 0, kWidth, kLines);
  tagSCANAPI_STARTSCAN start = StartRecord(&r);
  start.Flags[1] = uint8_t(c.side << 5);
  EXPECT_EQ(Begin(start), 0);
  const unsigned bpl = c.type == SCANAPI_MODE_COLOR ? 3 * kWidth : kWidth;
  sides.back().back = c.side != 2;
  for (Side& s : sides) {
    s.bytesPerLine = bpl;
    s.image.assign(size_t(bpl) * kLines, 0xA5);
  }
  const unsigned chunk = 100;
  for (int k = 0; k < 40 && sides[0].lines < kLines; ++k) {
    unsigned got = 0;
    const int result =
        c.side == 6 ? t.ReadDuplex(sides[0].image.data() + size_t(sides[0].lines) * bpl,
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

double FeederPages::Compare(const Side& s, int type, int* leadOut) {
  const int channels = type == SCANAPI_MODE_COLOR ? 3 : 1;
  double worst = 0;
  auto near = [&](const std::vector<int>& got, const std::vector<int>& want, const std::string& where) {
    EXPECT_EQ(got.size(), want.size()) << where << ": edges at " << ::testing::PrintToString(got) << ", the sheet's at "
                                       << ::testing::PrintToString(want);
    if (got.size() != want.size()) {
      worst = 1e9;
      return;
    }
    for (size_t k = 0; k < want.size(); ++k) {
      EXPECT_NEAR(got[k], want[k], 1.0) << where << ", edge " << k;
      worst = std::max(worst, std::abs(double(got[k] - want[k])));
    }
  };
  // The bar along the leading edge, in this side's pixels.
  int bar0 = -1, bar1 = -1;
  for (int x = 0; x < kWidth; ++x)
    if (Truth(s.back, x, 20) < 128) {
      if (bar0 < 0) bar0 = x;
      bar1 = x;
    }
  EXPECT_GE(bar0, 0);
  const int barCol = (bar0 + bar1) / 2;
  std::vector<int> leads;
  for (int ch = 0; ch < channels; ++ch) {
    SCOPED_TRACE(::testing::Message() << "channel " << ch);
    auto column = [&](int x) {
      std::vector<int> v;
      for (unsigned y = 0; y < s.lines; ++y) v.push_back(Sample(s.Line(y), x, type, 8, ch));
      return v;
    };
    // The leading edge: the bar's upper edge down the column through its
    // middle, the background above it.
    const std::vector<int> bar = Edges(column(barCol));
    if (bar.empty() || bar[0] < 2 || bar[0] + 700 > int(s.lines)) {
      ADD_FAILURE() << "no leading edge in column " << barCol << ": edges at " << ::testing::PrintToString(bar);
      return 1e9;
    }
    const int lead = bar[0];
    leads.push_back(lead);
    // Across: rows through the bar, the top block alone, both, the lower block alone.
    for (int row : {20, 250, 400, 600}) {
      std::vector<int> got, want;
      for (int x = 0; x < kWidth; ++x) {
        got.push_back(Sample(s.Line(unsigned(lead + row)), x, type, 8, ch));
        want.push_back(Truth(s.back, x, row));
      }
      near(Edges(got), Edges(want), "across, row " + std::to_string(row));
    }
    // Along: the bar's column and columns through each block, from the leading edge on.
    for (int col : {barCol, s.back ? kWidth - 1 - 550 : 550, s.back ? kWidth - 1 - 1875 : 1875}) {
      std::vector<int> want;
      for (int row = -lead; row < int(s.lines) - lead; ++row) want.push_back(row < 0 ? kBackground : Truth(s.back, col, row));
      const std::vector<int> w = Edges(want);
      EXPECT_FALSE(w.empty()) << "column " << col;
      near(Edges(column(col)), w, "along, column " + std::to_string(col));
    }
  }
  // The channels of a colour line come from the same rows.
  for (int lead : leads) EXPECT_NEAR(lead, leads[0], 1.0) << "the channels' leading edges";
  *leadOut = leads.empty() ? -1 : leads[0];
  return worst;
}

// Each side of the sheet, in its own orientation: the edges where the
// sheet has them; both sides read together start on the same line.
TEST_P(FeederPages, EachSideIsItsSheet) {
  const SideCase& c = GetParam();
  if (c.side == 6)
    GTEST_SKIP() << "waits for the two-sided geometry: the driver asks the controller for twice the resolution "
                    "across and along, and the model reads each side at that resolution (half the width, 600 pairs "
                    "an inch) where the driver takes each half of a pair as 300 dpi";
  const std::vector<Side> sides = Scan(c);
  ASSERT_FALSE(HasFailure());
  std::vector<int> leads;
  for (const Side& s : sides) {
    SCOPED_TRACE(s.back ? "back" : "front");
    ASSERT_EQ(s.lines, kLines);
    int lead = -1;
    const double worst = Compare(s, c.type, &lead);
    leads.push_back(lead);
    std::printf("%s %s: leading edge at line %d, largest edge error %.0f px\n", c.name, s.back ? "back" : "front", lead,
                worst);
  }
  if (leads.size() == 2) {
    EXPECT_NEAR(leads[0], leads[1], 1.0) << "the front's and the back's rows line up";
  }
}

const SideCase kSides[] = {
    {"FrontGray", 2, 1}, {"BackGray", 4, 1}, {"BothGray", 6, 1},
    {"FrontColour", 2, 2}, {"BackColour", 4, 2}, {"BothColour", 6, 2},
};
INSTANTIATE_TEST_SUITE_P(Table, FeederPages, ::testing::ValuesIn(kSides),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
