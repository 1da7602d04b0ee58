/*
 * Runs filters, resizing and colour matching over a page in groups of rows, and tests pages for
 * being blank. The filter and resize runs follow one pattern: fill a context, begin, feed rows
 * while counting what comes out, drain the rows still held back, end, then check that no row is
 * missing. Colour matching works in place on a copy instead. The blank-page test encodes the page
 * as JPEG without a file and judges it by the number of bytes produced. The profile path and the
 * resize probe are process-wide and share one lock.
 */
#include "ImageApi.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

namespace {
std::mutex gRunLock;
std::string gProfilePath;
std::function<void(uint32_t, uint32_t&)> gResizeProbe;

// The factor tables are in thousandths of the raw page size and indexed by sensitivity minus 1.
// They rise from left to right, so a higher sensitivity lets more pages count as blank.
const uint16_t kColourFactors[15] = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
const uint16_t kGrayFactors[15] = {9, 13, 17, 21, 25, 29, 33, 37, 41, 45, 49, 53, 55, 58, 63};
const uint16_t kLineArtFactors[15] = {100, 110, 120, 130, 140, 150, 160, 170, 180, 190, 200, 210, 220, 230, 240};

// Builds an empty page that takes type, palette, resolution and flags from the source, while the
// caller sets the size.
RxImage buildLike(const tagRX_IMAGE_OBJECT& image, uint32_t pixels, uint32_t bpl, uint32_t lines) {
  return RX_Build(0, image.type(), image.block->palette, pixels, bpl, lines, image.block->xDpi, image.block->yDpi,
                  (image.flags & RX_FLAG_BIT1) ? 1 : 0, (image.flags & RX_FLAG_BIT2) ? 1 : 0, image.flags, 0);
}
}  // namespace

void ImageApi::SetColorProfilePath(std::string path) {
  std::lock_guard<std::mutex> lock(gRunLock);
  gProfilePath = std::move(path);
}

std::string ImageApi::ColorProfilePath() {
  std::lock_guard<std::mutex> lock(gRunLock);
  return gProfilePath;
}

void ImageApi::SetResizeProbe(std::function<void(uint32_t, uint32_t&)> probe) {
  std::lock_guard<std::mutex> lock(gRunLock);
  gResizeProbe = std::move(probe);
}

// The filter works in place on the output page, so source rows are copied there first. A filter
// that cannot start gives a plain copy; a run that breaks off gives null.
RxImage ImageApi::OnFilter(const tagRX_IMAGE_OBJECT& image, const tagRX_FILTER* filter) {
  tagRX_RUN_CONTEXT ctx;
  RX_RunContextFrom(image, ctx);
  if (Filter_Begin(ctx, filter) != RX_OK) return RX_Copy(image, nullptr);
  RxImage out = buildLike(image, image.width(), image.bpl(), image.height());
  if (!out) {
    Filter_End(ctx);
    return nullptr;
  }
  const size_t bpl = image.bpl();
  // At least one row per chunk, also for pages of fewer than 5 rows.
  const uint32_t chunk = std::max<uint32_t>(1, image.height() / 5);
  uint32_t srcLeft = image.height(), outLeft = image.height(), outRow = 0, srcRow = 0;
  bool failed = false;
  while (srcLeft > 0) {
    const uint32_t n = std::min(chunk, srcLeft);
    // Input goes to the output position, not to its own row number. If the first 20 rows yield 18,
    // the next chunk is copied to row 18 and no gap is left.
    std::memcpy(out->row(outRow), image.row(srcRow), bpl * n);
    // Goes in as the rows on offer and comes back as the rows finished.
    uint32_t count = n;
    if (Filter_Process(ctx, out->row(outRow), n, &count) != RX_OK) {
      failed = true;
      break;
    }
    srcRow += n, srcLeft -= n;
    outRow += count, outLeft -= count;
  }
  // With the source used up, further calls collect the rows the filter still holds. A short count
  // means it has no more to give and ends the loop, which also prevents endless calls at a count
  // of 0.
  while (!failed && outLeft > 0) {
    const uint32_t want = std::min(chunk, outLeft);
    uint32_t count = want;
    if (Filter_Process(ctx, out->row(outRow), want, &count) != RX_OK) break;
    outRow += count, outLeft -= count;
    if (count < want) break;
  }
  Filter_End(ctx);
  // Evaluated after Filter_End so that a broken run also closes its context.
  if (srcLeft > 0 || outLeft > 0) return nullptr;
  return out;
}

RxImage ImageApi::OnReSize(const tagRX_IMAGE_OBJECT& image, int pixels, int lines) {
  if (pixels <= 0 || lines <= 0) {
    RX_Fail(RX_ERR_PARAM, "resize to " + std::to_string(pixels) + " x " + std::to_string(lines) + " is refused");
    return RX_Copy(image, nullptr);
  }
  tagRX_RUN_CONTEXT ctx;
  RX_RunContextFrom(image, ctx);
  // The target size has to be in the context before Resize_Begin; the target bytes per line are
  // read from it afterwards.
  ctx.targetPixels = uint32_t(pixels);
  ctx.targetLines = uint32_t(lines);
  if (Resize_Begin(ctx) != RX_OK) return RX_Copy(image, nullptr);
  RxImage out = buildLike(image, ctx.targetPixels, ctx.targetBytesPerLine, ctx.targetLines);
  if (!out) {
    Resize_End(ctx);
    return RX_Copy(image, nullptr);
  }
  std::function<void(uint32_t, uint32_t&)> probe;
  {
    std::lock_guard<std::mutex> lock(gRunLock);
    // Copied under the lock so that the probe runs without holding it and stays the same for the
    // whole run.
    probe = gResizeProbe;
  }
  uint32_t srcLeft = image.height(), outLeft = ctx.targetLines, outRow = 0, srcRow = 0;
  bool failed = false;
  while (srcLeft > 0) {
    const uint32_t n = std::min<uint32_t>(5, srcLeft);
    // Offers room for at most 21 rows per 5 source rows, cut to what is left of the page. Rows
    // beyond that, as in a strong enlargement, are left for the loop below.
    const uint32_t want = std::min<uint32_t>(21, outLeft);
    uint32_t count = want;
    if (Resize_Process(ctx, out->row(outRow), image.row(srcRow), n, &count) != RX_OK) {
      failed = true;
      break;
    }
    // A probe that lowers count moves the output position less far, which lets a test bring about
    // the short run caught at the end.
    if (probe) probe(want, count);
    srcRow += n, srcLeft -= n;
    outRow += count, outLeft -= count;
  }
  // A null source with 0 rows asks for the remaining output in one go.
  while (!failed && outLeft > 0) {
    const uint32_t want = outLeft;
    uint32_t count = want;
    if (Resize_Process(ctx, out->row(outRow), nullptr, 0, &count) != RX_OK) break;
    if (probe) probe(want, count);
    outRow += count, outLeft -= count;
    if (count < want) break;
  }
  Resize_End(ctx);
  if (srcLeft > 0 || outLeft > 0) {
    RX_Fail(RX_ERR_PARAM, "resize run ended before all rows were done");
    return RX_Copy(image, nullptr);
  }
  return out;
}

// A profile run that cannot begin is skipped and the page carries on unmatched, still with bit 3
// set.
RxImage ImageApi::OnColorMatchin(const tagRX_IMAGE_OBJECT& image) {
  RxImage page = RX_Copy(image, nullptr);
  if (!page) return nullptr;
  tagRX_RUN_CONTEXT ctx;
  RX_RunContextFrom(*page, ctx);
  const std::string profile = ColorProfilePath();
  if (ICM_Begin(ctx, profile.c_str()) == RX_OK) {
    // Chunks of a tenth, at least one row; the line count is not cut to 16 bits.
    const uint32_t lines = page->height(), chunk = std::max<uint32_t>(1, lines / 10);
    // The last chunk is cut to the page: 95 lines give chunks of 9, and the one at row 90 has 5
    // lines.
    for (uint32_t row = 0; row < lines; row += chunk)
      ICM_Process(ctx, page->row(row), std::min(chunk, lines - row));
    ICM_End(ctx);
  }
  page->flags |= RX_FLAG_BIT3;
  if (page->type() != RX_TYPE_GRAY8 && page->type() != RX_TYPE_COLOR24) return page;
  // The map after the profile run is the identity.
  tagRX_MAP map;
  map.perChannel = 1;
  map.entries = 256;
  map.table.reset(new uint16_t[3 * 256]);
  for (uint32_t t = 0; t < 3; ++t)
    for (uint32_t v = 0; v < 256; ++v) map.table[t * 256 + v] = uint16_t(v);
  if (page->type() == RX_TYPE_GRAY8) map.perChannel = 0;
  // The map produces a new page; should that fail, the page from the profile run is returned.
  RxImage out = RX_ApplyMap(*page, map);
  me_FreeMemory(map);
  return out ? std::move(out) : std::move(page);
}

uint64_t ImageApi::BlankPageLimit(uint32_t type, uint32_t bytesPerLine, uint32_t lines, int sensitivity) {
  if (sensitivity < 1 || sensitivity > 15) return 0;
  // Widened before multiplying, since the product of two 32-bit values can exceed 32 bits.
  const uint64_t bytes = uint64_t(bytesPerLine) * lines;
  const uint16_t* table = type == RX_TYPE_COLOR24  ? kColourFactors
                          : type == RX_TYPE_GRAY8  ? kGrayFactors
                          : type == RX_TYPE_LINEART ? kLineArtFactors
                                                    : nullptr;
  // A COLOR24 page of 11220000 bytes at sensitivity 8 has factor 17 and a limit of 190740. Types
  // without a table get the raw page size as their limit.
  return table ? bytes * table[sensitivity - 1] / 1000 : bytes;
}

bool ImageApi::Rastorix_Status_RBPageCallback(void* context, uint32_t bytes, unsigned long limit) {
  auto* c = static_cast<RxBlankContext*>(context);
  // The sum is formed in 64 bits and held at UINT32_MAX, as a wrapped total would drop below the
  // limit again.
  c->saved = uint32_t(std::min<uint64_t>(uint64_t(c->saved) + bytes, UINT32_MAX));
  return c->saved < limit;
}

// A page is blank when its whole encoding stays below the limit, which RX_Save reports as RX_OK.
// Any other status, an encoding error included, keeps the page.
RxImage ImageApi::OnRemoveBlankPage(RxImage&& image, int sensitivity) {
  if (!image) return nullptr;
  if (sensitivity < 1 || sensitivity > 15) {
    RX_Fail(RX_ERR_PARAM, "blank-page sensitivity " + std::to_string(sensitivity) + " is outside 1 to 15");
    return std::move(image);
  }
  const uint64_t limit = BlankPageLimit(image->type(), image->bpl(), image->height(), sensitivity);
  const tagRX_SAVE_OPTIONS options{0, 75};
  // Cleared on the page itself, so a page that comes back no longer has bit 3.
  image->flags &= ~RX_FLAG_BIT3;
  RxBlankContext counter;
  // The limit is capped because unsigned long has 32 bits on some platforms, Windows among them.
  const int status = RX_Save(nullptr, RX_FORMAT_JPEG, options, *image, Rastorix_Status_RBPageCallback, &counter,
                             (unsigned long)std::min<uint64_t>(limit, ULONG_MAX));
  if (status == RX_OK) {
    RX_Close(std::move(image));
    return nullptr;
  }
  return std::move(image);
}
