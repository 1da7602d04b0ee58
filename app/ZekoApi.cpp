/*
 * Finds the page in a scan and returns it cropped and, if asked, straightened, with descreening, a
 * threshold and number parsing beside it. The auto-crop measures a page of more than 150 dpi on a
 * reduced copy, scales the rectangle back to the page, insets and checks it, then copies that part
 * out and may rotate it and crop once more. Images are handed over by move, and where descreening
 * or cropping fails the caller gets its own page back. No state is kept between calls.
 */
#include "ZekoApi.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const int kLevel1[5][5] = {{1, 1, 2, 1, 1}, {1, 2, 4, 2, 1}, {2, 4, 10, 4, 2}, {1, 2, 4, 2, 1}, {1, 1, 2, 1, 1}};
const int kLevel2[3][3] = {{1, 1, 2}, {1, 1, 1}, {2, 4, 2}};
const int kLevel3[3][3] = {{1, 4, 1}, {4, 12, 4}, {1, 4, 1}};

// size is 1 for a 5 x 5 kernel and 0 for a 3 x 3 one; the cells a 3 x 3 kernel leaves over stay
// zero from f{}.
tagRX_FILTER makeFilter(int level) {
  tagRX_FILTER f{};
  f.size = level == 1 ? 1 : 0;
  f.second = 0;
  const int n = level == 1 ? 5 : 3;
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i)
      f.kernel[j][i] = level == 1 ? kLevel1[j][i] : level == 2 ? kLevel2[j][i] : kLevel3[j][i];
  return f;
}

const tagRX_FILTER kFilters[3] = {makeFilter(1), makeFilter(2), makeFilter(3)};

}  // namespace

const tagRX_FILTER* ZekoApi::DescreenFilter(int level) {
  return level >= 1 && level <= 3 ? &kFilters[level - 1] : nullptr;
}

RxImage ZekoApi::ZekosDescreen(RxImage&& image, int level) {
  if (!image) return nullptr;
  const tagRX_FILTER* kernel = DescreenFilter(level);
  if (!kernel) {
    RX_Fail(RX_ERR_PARAM, "descreen level " + std::to_string(level) + " is outside 1 to 3");
    return std::move(image);
  }
  tagRX_FILTER filter = *kernel;
  const tagZEKOS_DESCREEN record{&filter, image->width(), image->height(), image->block->xDpi,
                                 image->block->xDpi, 0};
  RxImage out = ZEKOS_Descreen(*image, record);
  return out ? std::move(out) : std::move(image);
}

unsigned ZekoApi::ZekosCalculateThreshold(const tagRX_IMAGE_OBJECT& image) {
  uint32_t threshold = 128;
  const double ratios[3] = {0.02, 0.05, 0.025};
  ZEKOS_CalculateThreshold(&threshold, image, 0, 2, ratios);
  return threshold;
}

void ZekoApi::GetAutoCropInfo(tagZEKOS_BACKGROUND_COLOR* background) {
  if (!background) return;
  // All four ranges get the same bounds; count is the caller's to set.
  for (int i = 0; i < 4; ++i) {
    tagRX_COLOR_RANGE& r = background->ranges[i];
    r.low.word = {0, 0, 0};
    r.low.byte = {0, 0, 0};
    r.high.word = {0, 0, 0};
    r.high.byte = {30, 30, 30};
  }
}

int ZekoApi::TransformStringToInt(const char* text) {
  if (!text) return 0;
  const char* p = text;
  const bool negative = *p == '-';
  if (negative) ++p;
  int64_t value = 0;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
    value = value * 10 + (*p - '0');
    // Checked at each digit so that value cannot overflow 64 bits. The extra 1 lets 2147483648
    // through for a minus sign; without one the last check turns it to 0.
    if (value > int64_t(INT32_MAX) + 1) return 0;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return 0;
  return int(value);
}

RxImage ZekoApi::DoAutoDeskewFilter(const tagRX_IMAGE_OBJECT& image, long, void*, unsigned long) {
  char description[150];
  std::snprintf(description, sizeof description, "%s", "3,0,-1,-1,-1,-1,30,-1,-1,-1,-1");
  std::vector<std::string> fields;
  // strtok writes into its input, hence the local array. Field 0 picks the kernel width, field 1
  // goes to second, and the rest fill the kernel row by row: the 30 is field 6, so k is 4 and it
  // lands in kernel[1][1].
  for (char* tok = std::strtok(description, ","); tok; tok = std::strtok(nullptr, ",")) fields.emplace_back(tok);
  tagRX_FILTER filter{};
  const int n = !fields.empty() && fields[0][0] == '3' ? 3 : 5;
  filter.size = n == 3 ? 0 : 1;
  filter.second = fields.size() > 1 ? uint32_t(TransformStringToInt(fields[1].c_str())) : 0;
  for (int k = 0; k < n * n; ++k) {
    const size_t at = size_t(k) + 2;
    filter.kernel[k / n][k % n] = at < fields.size() ? TransformStringToInt(fields[at].c_str()) : 0;
  }
  RxImage copy = RX_Copy(image, nullptr);
  if (!copy) return nullptr;
  copy->flags |= RX_FLAG_BIT3;
  return RX_ApplyFilter(*copy, filter);
}

// Cuts to hundredths, then adds half of one: 1.237 gives 1.235, and 0 gives 0.005.
double ZekoApi::RoundAngle(double angle) { return (std::trunc(angle * 100.0) + 0.5) / 100.0; }

bool ZekoApi::Straightens(double rounded) {
  // After RoundAngle, 0.095 stays below the limit and 0.105 is over it.
  const double limit = double(0.1f);
  return rounded >= limit || rounded <= -limit;
}

tagRECT ZekoApi::PageRect(const tagZEKOS_AUTOCROP_RESULT& r, const tagRX_IMAGE_BLOCK& page,
                          const tagRX_IMAGE_BLOCK* analysis) {
  int64_t left = r.left, top = r.top, right = r.right, bottom = r.bottom;
  if (analysis) {
    // Unsigned arithmetic in the original; negative values cannot come from
    // the analysis, and 64 bits keep the product from wrapping.
    auto scale = [](int64_t v, uint32_t to, uint32_t from) {
      // A coordinate of 100 at 150 dpi becomes 200 on a 300 dpi page.
      return v < 0 || from == 0 ? v : int64_t(uint64_t(v) * to / from);
    };
    left = scale(left, page.xDpi, analysis->xDpi);
    right = scale(right, page.xDpi, analysis->xDpi);
    top = scale(top, page.yDpi, analysis->yDpi);
    bottom = scale(bottom, page.yDpi, analysis->yDpi);
    right = std::min<int64_t>(right, page.pixels);
    bottom = std::min<int64_t>(bottom, page.lines);
  }
  // 10/254 inch is 1 mm, rounded down to whole pixels: 11 at 300 dpi. A rectangle narrower than
  // its two insets comes out inverted, which UsableRect refuses.
  const int64_t xInset = int64_t(page.xDpi) * 10 / 254, yInset = int64_t(page.yDpi) * 10 / 254;
  auto clamp32 = [](int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
  return tagRECT{clamp32(left + xInset), clamp32(top + yInset), clamp32(right - xInset), clamp32(bottom - yInset)};
}

bool ZekoApi::UsableRect(const tagRECT& r, uint32_t pixels, uint32_t lines) {
  // A rectangle that hangs over an edge passes as long as part of it is on the page.
  return r.right > r.left && r.bottom > r.top && r.right > 0 && r.bottom > 0 && int64_t(r.left) < int64_t(pixels) &&
         int64_t(r.top) < int64_t(lines);
}

RxImage ZekoApi::ZekosAutoCrop(RxImage&& page, bool deskew) {
  if (!page) return nullptr;
  tagZEKOS_BACKGROUND_COLOR background{};
  background.count = 1;
  GetAutoCropInfo(&background);
  tagZEKOS_AUTOCROP_PARAM param{0, {30, 10, 30, 10, 30, 30, 0, 0}, &background, {20, 20}, 0,
                                uint8_t(deskew ? 1 : 0),     {1, 10, 10},       {0.02, 0.02, 0.02}};
  RxImage analysis;
  if (page->block->xDpi > 150) {
    const uint32_t flags = page->flags;
    // The bit is off only for the resize; the flags go back before the result is tested, so a page
    // returned on failure keeps them.
    page->flags &= ~RX_FLAG_BIT3;
    analysis = RX_Resize_by_Resolution(*page, 150, 150);
    page->flags = flags;
    if (!analysis) return std::move(page);
  }
  const tagRX_IMAGE_OBJECT& analysed = analysis ? *analysis : *page;
  std::unique_ptr<tagZEKOS_AUTOCROP_RESULT> result;
  uint32_t unused = 0;
  if (ZEKOS_AutoCrop(analysed, param, &unused, &result) != RX_OK || !result) return std::move(page);
  // Needs the reduced copy's resolution, so it comes before analysis is freed; analysed must not
  // be used after that.
  const tagRECT rect = PageRect(*result, *page->block, analysis ? analysis->block.get() : nullptr);
  analysis.reset();
  // An empty, inverted or off-page rectangle leaves the page uncropped.
  if (!UsableRect(rect, page->width(), page->height())) {
    RX_Fail(RX_ERR_PARAM, "auto-crop found no usable page rectangle; the page is kept uncropped");
    return std::move(page);
  }
  const double angle = RoundAngle(result->angle);
  RxImage crop = RX_Copy(*page, &rect);
  if (!crop) return std::move(page);
  if (deskew && Straightens(angle)) {
    const tagRX_COLOR_WORD black{0, 0, 0};
    RxImage rotated = RX_Rotate(*crop, angle, black);
    // Passing false ends the recursion after this one further crop. If the rotation fails, the
    // unrotated crop is kept.
    if (rotated) crop = ZekosAutoCrop(std::move(rotated), false);
  }
  RX_Close(std::move(page));
  return crop;
}
