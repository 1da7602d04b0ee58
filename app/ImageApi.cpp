/*
 * Runs single-step page operations through the RX_ calls and settles who owns the page afterwards.
 * Where a page is consumed and a new one is built, a null result from the RX_ call makes the
 * method hand the old page back, so callers can assign the return value over their own variable.
 * Constructing an ImageApi points a_proc at the function table, and OnConvertColor24 then converts
 * through that table rather than by a direct call. LoadImage depends on a chooser that
 * SetFileChooser stores for the whole process under a lock.
 */
#include "ImageApi.h"

#include <cmath>
#include <cstdio>
#include <mutex>

namespace {
std::mutex gSettingsLock;
// Guarded by gSettingsLock. An empty function means no chooser is set, and LoadImage then returns
// null.
std::function<std::string()> gChooser;

// Colour types carry a value per channel.
bool perChannel(uint32_t type) { return type == RX_TYPE_COLOR24 || type == RX_TYPE_COLOR48; }
}  // namespace

// The local static is built once, on the first call, and C++ makes that safe between threads.
// Slots other than 12 stay null from the value initialisation, so a caller must not call through
// them.
const tagRX_FUNCTION_TABLE* RX_GetFunctionTable() {
  static const tagRX_FUNCTION_TABLE table = [] {
    tagRX_FUNCTION_TABLE t{};
    t.slot[12] = reinterpret_cast<RxProc>(static_cast<RxConvertProc>(&RX_Convert));
    return t;
  }();
  return &table;
}

// Null until the first ImageApi is constructed. Code that uses the table without an object has to
// call RX_GetFunctionTable itself.
const tagRX_FUNCTION_TABLE* a_proc = nullptr;

ImageApi::ImageApi() { a_proc = RX_GetFunctionTable(); }

RxImage ImageApi::OnCopy(const tagRX_IMAGE_OBJECT& image, const tagRECT* crop) { return RX_Copy(image, crop); }

RxImage ImageApi::OnRotate(RxImage&& image, int degrees) {
  if (!image) return nullptr;
  const tagRX_COLOR_WORD white{0xFFFF, 0xFFFF, 0xFFFF};
  RxImage out = RX_Rotate(*image, double(degrees), white);
  // Exactly one of the two pages leaves the method; the move empties the caller's variable either
  // way.
  return out ? std::move(out) : std::move(image);
}

// The kept input must not change, so bit 3 is set on a private copy and the flip reads from that
// copy. The copy is released on return, which leaves just the flipped page.
RxImage ImageApi::OnFlip(const tagRX_IMAGE_OBJECT& image, int flipType) {
  RxImage copy = RX_Copy(image, nullptr);
  if (!copy) return nullptr;
  copy->flags |= RX_FLAG_BIT3;
  return RX_Flip(*copy, flipType, copy->flags);
}

RxImage ImageApi::OnInver(const tagRX_IMAGE_OBJECT& image) { return RX_Invert(image); }
RxImage ImageApi::OnEqualize(const tagRX_IMAGE_OBJECT& image) { return RX_Equalize(image); }

RxImage ImageApi::OnGamma(RxImage&& image, double gamma) {
  if (!image) return nullptr;
  // An exponent of exactly 1.0 skips the pass over the pixels.
  if (gamma == 1.0) return std::move(image);
  tagRX_GAMMA record{};
  record.master = gamma;
  // Colour types get a neutral 1.0 per channel so that the master value alone acts. For other
  // types the channel values stay 0 from the initialisation.
  if (perChannel(image->type())) record.channel[0] = record.channel[1] = record.channel[2] = 1.0;
  RX_ApplyGammaInPlace(*image, record);
  return std::move(image);
}

RxImage ImageApi::OnHsl(RxImage&& image, int hue, int saturation, int lightness) {
  if (!image) return nullptr;
  // Nothing to change: no conversion to HSL and back, as the scan skips it.
  if (hue == 0 && saturation == 0 && lightness == 0) return std::move(image);
  RX_ApplyHSLInPlace(*image, hue, saturation, lightness);
  return std::move(image);
}

// Brightness and contrast are folded into one lookup map, so the pixels are passed over once. With
// brightness 10 and contrast 20 the second map is merged into the first; with brightness 0 the
// contrast map is built directly in map.
RxImage ImageApi::OnBrightness(RxImage&& image, int brightness, int contrast) {
  if (!image) return nullptr;
  const uint32_t type = image->type();
  tagRX_MAP map;
  // The table needs an entry per possible sample value: 256 for 8-bit samples, 65536 otherwise.
  map.entries = (type == RX_TYPE_GRAY8 || type == RX_TYPE_COLOR24) ? 256 : 65536;
  map.perChannel = (type == RX_TYPE_GRAY8 || type == RX_TYPE_GRAY16) ? 0 : 1;
  tagRX_MAP_PARAM bright{}, contr{};
  bright.master = brightness;
  contr.master = contrast;
  if (brightness != 0 && RX_Brightness2Map(bright, map) != RX_OK) return std::move(image);
  if (contrast != 0) {
    // A table here means that brightness has already filled map, so contrast needs a map of its
    // own with the same shape before the merge.
    if (map.table) {
      tagRX_MAP second;
      second.perChannel = map.perChannel;
      second.entries = map.entries;
      const bool ok = RX_Contrast2Map(contr, second) == RX_OK && RX_MergeMap(second, map) == RX_OK;
      // The second map is released before the outcome is looked at, so both paths are covered.
      me_FreeMemory(second);
      if (!ok) {
        me_FreeMemory(map);
        return std::move(image);
      }
    } else if (RX_Contrast2Map(contr, map) != RX_OK) {
      return std::move(image);
    }
  }
  // Brightness and contrast both 0 leave no table, and the page goes back unchanged.
  if (!map.table) return std::move(image);
  RX_ApplyMapInPlace(*image, map);
  me_FreeMemory(map);
  return std::move(image);
}

RxImage ImageApi::OnAutoDensity(RxImage&& image, int highlight, int shadow) {
  if (!image) return nullptr;
  const uint32_t type = image->type();
  if (type != RX_TYPE_GRAY8 && type != RX_TYPE_COLOR24 && type != RX_TYPE_GRAY16 && type != RX_TYPE_COLOR48) {
    RX_Fail(RX_ERR_UNSUPPORTED, "automatic levels need a gray or colour image");
    return std::move(image);
  }
  tagRX_LEVELS levels{};
  // The levels are measured first and applied in a second call. If measuring fails nothing has
  // been applied yet, and the input is returned.
  if (RX_AutoDensity(*image, highlight, shadow, levels) != RX_OK) return std::move(image);
  RxImage out = RX_ApplyHistogram(*image, levels);
  return out ? std::move(out) : std::move(image);
}

RxImage ImageApi::OnHistogram(const tagRX_IMAGE_OBJECT& image, int highlight, int shadow) {
  const uint32_t type = image.type();
  int full;
  bool channels;
  switch (type) {
    case RX_TYPE_GRAY8: full = 255, channels = false; break;
    case RX_TYPE_COLOR24: full = 255, channels = true; break;
    case RX_TYPE_GRAY16: full = 65535, channels = false; break;
    case RX_TYPE_COLOR48: full = 65535, channels = true; break;
    default:
      RX_Fail(RX_ERR_UNSUPPORTED, "levels need a gray or colour image");
      return nullptr;
  }
  tagRX_LEVELS levels{};
  // A triple holds highlight, midpoint and shadow in that order; the midpoint is fixed at 50 here.
  levels.master[0] = highlight, levels.master[1] = 50, levels.master[2] = shadow;
  // Channel triples on the type's own full scale (255 would clip 16-bit channels).
  for (auto& t : levels.channel) t[0] = full, t[1] = 50, t[2] = 0;
  auto isFull = [&](const int32_t* t) { return t[0] == full && t[1] == 50 && t[2] == 0; };
  // The first channel triple counts only for per-channel types.
  const bool unchanged = highlight == full && levels.master[1] == 50 && shadow == 0 &&
                         (!channels || isFull(levels.channel[0])) && isFull(levels.channel[1]) &&
                         isFull(levels.channel[2]);
  // Full range means nothing to do, but the input is kept by the caller, so the result has to be a
  // separate page. Highlight 255 with shadow 0 is full range for GRAY8, yet not for GRAY16, where
  // full is 65535.
  if (unchanged) return RX_Copy(image, nullptr);
  return RX_ApplyHistogram(image, levels);
}

RxImage ImageApi::OnConvertBwThreshold(RxImage&& image, unsigned threshold) {
  if (!image) return nullptr;
  // Only the low 16 bits of the threshold count: 65536 becomes 0 and 70000 becomes 4464.
  const tagRX_CONVERT_METHOD method{3, threshold & 0xFFFFu};
  // The options point at the local method record, which therefore has to outlive the RX_Convert
  // call.
  const tagRX_CONVERT_OPTIONS options{image->flags, &method};
  RxImage out = RX_Convert(*image, RX_TYPE_LINEART, &options);
  return out ? std::move(out) : std::move(image);
}

RxImage ImageApi::OnConvertGray8(RxImage&& image) {
  if (!image) return nullptr;
  const tagRX_CONVERT_METHOD method{3, 0};
  const tagRX_CONVERT_OPTIONS options{image->flags, &method};
  RxImage out = RX_Convert(*image, RX_TYPE_GRAY8, &options);
  return out ? std::move(out) : std::move(image);
}

RxImage ImageApi::OnConvertColor24(const tagRX_IMAGE_OBJECT& image) {
  const tagRX_CONVERT_OPTIONS options{image.flags, nullptr};
  // The slot must be cast back to the exact type it was stored from, or the call is undefined.
  // Default arguments do not carry over to a function pointer, hence the three trailing values
  // below.
  auto convert = reinterpret_cast<RxConvertProc>(a_proc->slot[12]);
  return convert(image, RX_TYPE_COLOR24, &options, 0, nullptr, 0);
}

RxImage ImageApi::BuildFormatScan(int, int mode, double width, double height, unsigned dpi) {
  if (mode < 0 || mode > 2) {
    RX_Fail(RX_ERR_PARAM, "scan mode " + std::to_string(mode) + " is not 0, 1 or 2");
    return nullptr;
  }
  // Converts 1/300 inch to pixels, with 0.5 added so that the later truncation rounds to nearest.
  // A width of 2550 at 200 dpi gives 1700.5, hence 1700 pixels.
  const double px = width * dpi / 300.0 + 0.5, ln = height * dpi / 300.0 + 0.5;
  // Refused before the conversion, which would wrap for negative or huge areas.
  if (!std::isfinite(px) || !std::isfinite(ln) || px < 1.0 || ln < 1.0 || px >= double(kRxMaxSide) + 1 ||
      ln >= double(kRxMaxSide) + 1) {
    RX_Fail(RX_ERR_PARAM, "scan area " + std::to_string(width) + " x " + std::to_string(height) + " at " +
                              std::to_string(dpi) + " dpi is empty, negative or too large");
    return nullptr;
  }
  const uint32_t pixels = uint32_t(px), lines = uint32_t(ln);
  // Bytes per line follow from the type. Line art packs 8 pixels to a byte and rounds up, so 1700
  // pixels take 213 bytes.
  uint32_t type, bpl;
  if (mode == 2)
    type = RX_TYPE_COLOR24, bpl = 3 * pixels;
  else if (mode == 1)
    type = RX_TYPE_GRAY8, bpl = pixels;
  else
    type = RX_TYPE_LINEART, bpl = (pixels + 7) / 8;
  return RX_Build(0, type, nullptr, pixels, bpl, lines, dpi, dpi, 1, 1, RX_FLAG_BIT1, 0);
}

RxImage ImageApi::OnFillEdge(RxImage&& image, tagRX_EDGE edge, tagRX_COLOR color) {
  if (!image) return nullptr;
  RxImage out = RX_FillEdge(*image, &edge, &color);
  return out ? std::move(out) : std::move(image);
}

int ImageApi::SaveImage(const tagRX_IMAGE_OBJECT& image, int format, const char* path, int quality, bool unsynced) {
  // RX_Save also accepts a null path, as the blank-page test uses it, so a missing path is stopped
  // here.
  if (!path || !*path) return RX_Fail(RX_ERR_PARAM, "no path to save to");
  const tagRX_SAVE_OPTIONS options{0, quality, unsynced};
  return RX_Save(path, format, options, image);
}

RxImage ImageApi::LoadImage() {
  std::function<std::string()> chooser;
  {
    std::lock_guard<std::mutex> lock(gSettingsLock);
    // The chooser is copied under the lock and called after its release. It may take long or call
    // SetFileChooser itself, which would deadlock on this non-recursive mutex.
    chooser = gChooser;
  }
  if (!chooser) return nullptr;
  const std::string path = chooser();
  if (path.empty()) return nullptr;
  RxImage image;
  if (RX_ReadImage(&image, path.c_str(), -1, 1, RX_FLAG_BIT0 | RX_FLAG_BIT1 | RX_FLAG_BIT2) != RX_OK) return nullptr;
  std::fputs("ReadImage OK\n", stderr);
  return image;
}

RxImage ImageApi::OnReSizeByResolution(RxImage&& image, int dpi) {
  if (!image) return nullptr;
  // Checked before the cast to unsigned, where -1 would become 4294967295.
  if (dpi <= 0) {
    RX_Fail(RX_ERR_PARAM, "resolution " + std::to_string(dpi) + " is not positive");
    return std::move(image);
  }
  RxImage out = RX_Resize_by_Resolution(*image, uint32_t(dpi), uint32_t(dpi));
  return out ? std::move(out) : std::move(image);
}

void ImageApi::OnCloseImage(RxImage&& image) { RX_Close(std::move(image)); }

// Replaces the chooser for later loads; a LoadImage already past its copy goes on with the old
// one.
void ImageApi::SetFileChooser(std::function<std::string()> chooser) {
  std::lock_guard<std::mutex> lock(gSettingsLock);
  gChooser = std::move(chooser);
}
