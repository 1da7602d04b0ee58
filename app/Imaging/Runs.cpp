/*
 * Filters, resizes or colour matches an image that arrives in bands of rows. A run is a Begin, its
 * Process calls and an End: Begin checks the sizes and puts a state of its kind into the context,
 * and Process refuses a state of another kind. Filter and resize collect the source rows and give
 * out only those results whose source rows have arrived, so output lags behind input and callers
 * must go by the count returned. Colour matching stores no rows and works in place.
 */
#include "Imaging/Runs.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <lcms2.h>

struct RxRunState {
  enum Kind { Filter, Resize, Icm } kind;
  explicit RxRunState(Kind k) : kind(k) {}
  // Filter and resize: the source rows received so far.
  std::vector<uint8_t> source;
  // Source rows held in source, never more than the image has.
  uint32_t received = 0;
  // Output rows handed out so far, which is also the next one to make.
  uint32_t done = 0;
  tagRX_FILTER filter{};
  std::unique_ptr<RxResampler> resampler;
  cmsHTRANSFORM transform = nullptr;

  ~RxRunState() {
    // The handle is a plain pointer, so ending a run or beginning another frees it through here.
    if (transform) cmsDeleteTransform(transform);
  }
};

void RxRunStateDeleter::operator()(RxRunState* state) const { delete state; }

void RX_RunContextFrom(const tagRX_IMAGE_OBJECT& image, tagRX_RUN_CONTEXT& c) {
  // Also ends a run still held by the context and clears the target size, which has to be set
  // after this call.
  c = tagRX_RUN_CONTEXT{};
  const tagRX_IMAGE_BLOCK& b = *image.block;
  c.type = b.type, c.pixels = b.pixels, c.bytesPerLine = b.bytesPerLine, c.lines = b.lines;
  c.xDpi = b.xDpi, c.yDpi = b.yDpi, c.flags = image.flags;
}

namespace {
int checkSource(const tagRX_RUN_CONTEXT& c) {
  if (!RX_ValidType(c.type)) return RX_Fail(RX_ERR_PARAM, "run context of unknown image type");
  const uint64_t minBpl = RX_MinBytesPerLine(c.type, c.pixels);
  // A minimum of 0 is refused as an invalid width, and the product is taken in 64 bits so that it
  // cannot wrap.
  if (minBpl == 0 || c.bytesPerLine < minBpl || c.lines == 0 || c.lines > kRxMaxSide ||
      uint64_t(c.bytesPerLine) * c.lines > kRxMaxBytes)
    return RX_Fail(RX_ERR_PARAM, "run context of an impossible image size");
  return RX_OK;
}
RxRunState* stateOf(tagRX_RUN_CONTEXT& c, RxRunState::Kind kind) {
  return c.state && c.state->kind == kind ? c.state.get() : nullptr;
}
}  // namespace

int Filter_Begin(tagRX_RUN_CONTEXT& c, const tagRX_FILTER* filter) {
  if (int st = checkSource(c)) return st;
  if (!filter || filter->size > 1) return RX_Fail(RX_ERR_PARAM, "filter run without a 3 x 3 or 5 x 5 filter");
  if (!RX_FilterSupports(c.type)) return RX_Fail(RX_ERR_UNSUPPORTED, "filter run on line art");
  c.state.reset(new RxRunState(RxRunState::Filter));
  c.state->filter = *filter;
  // Room for the whole image at once, so that appending bands does not move the rows.
  c.state->source.reserve(size_t(c.bytesPerLine) * c.lines);
  return RX_OK;
}

int Filter_Process(tagRX_RUN_CONTEXT& c, uint8_t* row, uint32_t lines, uint32_t* count) {
  RxRunState* s = stateOf(c, RxRunState::Filter);
  if (!s || !row || !count) return RX_Fail(RX_ERR_PARAM, "filter run not begun");
  const size_t bpl = c.bytesPerLine;
  if (s->received < c.lines) {
    const uint32_t n = std::min(lines, c.lines - s->received);
    // row is both input and output, so the band has to be copied before results overwrite it. Rows
    // beyond the image's last are ignored.
    s->source.insert(s->source.end(), row, row + bpl * n);
    s->received += n;
  }
  const int radius = s->filter.size == 0 ? 1 : 2;
  const uint32_t ready = s->received == c.lines ? c.lines : uint32_t(std::max<int64_t>(0, int64_t(s->received) - radius));
  // The inner minimum keeps the subtraction from wrapping below zero.
  const uint32_t n = std::min(*count, ready - std::min(ready, s->done));
  const uint8_t* rows[5];
  const int64_t last = int64_t(s->received) - 1;
  for (uint32_t i = 0; i < n; ++i) {
    const int64_t y = int64_t(s->done) + i;
    // Rows outside the image repeat the edge: a 3 x 3 filter on row 0 gets rows 0, 0 and 1.
    for (int j = 0; j < 2 * radius + 1; ++j)
      rows[j] = s->source.data() + bpl * size_t(std::clamp<int64_t>(y + j - radius, 0, last));
    RX_FilterRow(s->filter, c.type, c.pixels, rows, row + bpl * i);
  }
  s->done += n;
  *count = n;
  return RX_OK;
}

int Filter_End(tagRX_RUN_CONTEXT& c) {
  c.state.reset();
  return RX_OK;
}

int Resize_Begin(tagRX_RUN_CONTEXT& c) {
  if (int st = checkSource(c)) return st;
  const uint64_t bpl = RX_MinBytesPerLine(c.type, c.targetPixels);
  if (bpl == 0 || c.targetLines == 0 || c.targetLines > kRxMaxSide || bpl * c.targetLines > kRxMaxBytes)
    return RX_Fail(RX_ERR_PARAM, "resize target " + std::to_string(c.targetPixels) + " x " +
                                     std::to_string(c.targetLines) + " is out of range");
  // Target rows are packed at the smallest size, and Resize_Process steps through target by it.
  c.targetBytesPerLine = uint32_t(bpl);
  c.state.reset(new RxRunState(RxRunState::Resize));
  c.state->resampler = std::make_unique<RxResampler>(c.type, c.pixels, c.lines, c.targetPixels, c.targetLines);
  return RX_OK;
}

int Resize_Process(tagRX_RUN_CONTEXT& c, uint8_t* target, const uint8_t* source, uint32_t sourceLines,
                   uint32_t* count) {
  RxRunState* s = stateOf(c, RxRunState::Resize);
  if (!s || !target || !count) return RX_Fail(RX_ERR_PARAM, "resize run not begun");
  const size_t bpl = c.bytesPerLine;
  if (sourceLines) {
    // Unlike the filter, surplus rows are an error here, and nothing of the band is taken.
    if (!source || sourceLines > c.lines - s->received)
      return RX_Fail(RX_ERR_PARAM, "resize run given more source rows than the image has");
    s->source.insert(s->source.end(), source, source + bpl * sourceLines);
    s->received += sourceLines;
  }
  uint32_t n = 0;
  while (n < *count && s->done < c.targetLines) {
    const uint32_t y = s->done;
    // Waits while the result needs a row not yet in: with 9 rows received, one that reaches source
    // row 9 has to wait. Once the source is complete the test no longer holds anything back.
    if (s->received < c.lines && s->resampler->lastSource(y) >= s->received) break;
    s->resampler->outputRow(y, [&](uint32_t k) { return s->source.data() + bpl * k; },
                            target + size_t(c.targetBytesPerLine) * n);
    ++s->done, ++n;
  }
  *count = n;
  return RX_OK;
}

int Resize_End(tagRX_RUN_CONTEXT& c) {
  c.state.reset();
  return RX_OK;
}

namespace {
void quietLcms(cmsContext, cmsUInt32Number, const char*) {}
}  // namespace

int ICM_Begin(tagRX_RUN_CONTEXT& c, const char* profilePath) {
  if (int st = checkSource(c)) return st;
  if (!profilePath || !*profilePath) return RX_Fail(RX_ERR_PARAM, "no colour profile is set");
  cmsSetLogErrorHandler(quietLcms);
  cmsUInt32Number format;
  switch (c.type) {
    case RX_TYPE_GRAY8: format = TYPE_GRAY_8; break;
    case RX_TYPE_GRAY16: format = TYPE_GRAY_16; break;
    case RX_TYPE_COLOR24: format = TYPE_BGR_8; break;
    case RX_TYPE_COLOR48: format = TYPE_BGR_16; break;
    default: return RX_Fail(RX_ERR_UNSUPPORTED, "colour matching of line art");
  }
  cmsHPROFILE in = cmsOpenProfileFromFile(profilePath, "r");
  if (!in) return RX_Fail(RX_ERR_IO, std::string("colour profile ") + profilePath + " cannot be read");
  const bool gray = RX_Channels(c.type) == 1;
  // The transform reads pixels in the image's own layout, so a gray profile cannot serve a colour
  // image or the reverse.
  if (cmsGetColorSpace(in) != (gray ? cmsSigGrayData : cmsSigRgbData)) {
    cmsCloseProfile(in);
    return RX_Fail(RX_ERR_PARAM, std::string("colour profile ") + profilePath + " does not fit the image type");
  }
  cmsHPROFILE out;
  if (gray) {
    cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
    out = cmsCreateGrayProfile(cmsD50_xyY(), curve);
    // The profile has its own copy of the curve.
    cmsFreeToneCurve(curve);
  } else {
    out = cmsCreate_sRGBProfile();
  }
  // The same format on both sides is what lets ICM_Process convert rows in place.
  cmsHTRANSFORM t = out ? cmsCreateTransform(in, format, out, format, INTENT_PERCEPTUAL, 0) : nullptr;
  // A transform does not need its profiles once it is made.
  cmsCloseProfile(in);
  if (out) cmsCloseProfile(out);
  if (!t) return RX_Fail(RX_ERR_FORMAT, std::string("no transform from colour profile ") + profilePath);
  // Set only after everything succeeded, so a failed begin leaves the context's earlier state
  // alone.
  c.state.reset(new RxRunState(RxRunState::Icm));
  c.state->transform = t;
  return RX_OK;
}

int ICM_Process(tagRX_RUN_CONTEXT& c, uint8_t* row, uint32_t lines) {
  RxRunState* s = stateOf(c, RxRunState::Icm);
  if (!s || !row) return RX_Fail(RX_ERR_PARAM, "colour matching not begun");
  for (uint32_t i = 0; i < lines; ++i) {
    uint8_t* r = row + size_t(c.bytesPerLine) * i;
    // Converts the pixels only; padding at the end of a row stays as it was.
    cmsDoTransform(s->transform, r, r, c.pixels);
  }
  return RX_OK;
}

int ICM_End(tagRX_RUN_CONTEXT& c) {
  // Ending a run twice does nothing more.
  c.state.reset();
  return RX_OK;
}
