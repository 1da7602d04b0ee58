#include "Imaging/Codecs.h"
#include "Imaging/Ops.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace rxio {
namespace {

thread_local std::string tTiffMessage;
// While a page's pixels are decoded: the first report of damaged data.
thread_local bool tDecoding = false;
thread_local std::string tDamage;

// Warnings of the codecs that say nothing of the pixels: the library decodes
// old-style codes and mends subsampling values whole.
bool harmlessWhileDecoding(const std::string& module, const std::string& text) {
  if (module == "JPEGLib") return jpegMessageIsHarmless(text);
  for (const char* start : {"Old-style LZW codes", "Deprecated and troublesome old-style JPEG",
                            "Auto-corrected former TIFF subsampling values"})
    if (text.rfind(start, 0) == 0) return true;
  return false;
}

void onTiffError(const char* module, const char* fmt, va_list ap) {
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  tTiffMessage = std::string(module ? module : "") + ": " + buf;
  if (tDecoding && tDamage.empty()) tDamage = tTiffMessage;
}
// A warning while a directory is read is a field the library left aside or
// mended (an unknown tag, a bogus count); while the pixels are decoded it is
// damaged data (a premature end, a bad code word, corrupt JPEG data), unless
// it is one of the harmless few.
void onTiffWarning(const char* module, const char* fmt, va_list ap) {
  if (!tDecoding || !tDamage.empty()) return;
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  const std::string from = module ? module : "";
  if (!harmlessWhileDecoding(from, buf)) tDamage = from + ": " + buf;
}

// Decoding for the length of its scope; the damage reported is cleared first.
struct Decoding {
  Decoding() {
    tDamage.clear();
    tDecoding = true;
  }
  ~Decoding() { tDecoding = false; }
  Decoding(const Decoding&) = delete;
  Decoding& operator=(const Decoding&) = delete;
};

struct TiffHandlers {
  TiffHandlers() {
    TIFFSetErrorHandler(onTiffError);
    TIFFSetWarningHandler(onTiffWarning);
  }
};
void installHandlers() { static TiffHandlers once; }

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// Nothing libtiff allocates at once may pass the image-size limit.
TIFFOpenOptions* openOptions() {
  struct Options {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    Options() { TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(kRxMaxBytes)); }
    ~Options() { TIFFOpenOptionsFree(options); }
  };
  static Options once;
  return once.options;
}

TiffPtr open(const std::string& path, const char* mode) {
  installHandlers();
  tTiffMessage.clear();
  return TiffPtr(TIFFOpenExt(path.c_str(), mode, openOptions()));
}

// A TIFF on a duplicate of the descriptor, which the library closes.
TiffPtr openDescriptor(int fd, const std::string& name, const char* mode) {
  installHandlers();
  tTiffMessage.clear();
  const int copy = ::dup(fd);
  if (copy < 0) return nullptr;
  TIFF* t = TIFFFdOpenExt(copy, name.c_str(), mode, openOptions());
  if (!t) ::close(copy);
  return TiffPtr(t);
}

int tiffFail(int status, const std::string& what) {
  return RX_Fail(status, what + (tTiffMessage.empty() ? "" : " (" + tTiffMessage + ")"));
}

uint32_t resolutionDpi(TIFF* t, ttag_t tag) {
  float r = 0;
  uint16_t unit = RESUNIT_INCH;
  TIFFGetFieldDefaulted(t, TIFFTAG_RESOLUTIONUNIT, &unit);
  if (!TIFFGetField(t, tag, &r) || !(r > 0) || r > 1e6f) return 72;
  if (unit == RESUNIT_CENTIMETER) r *= 2.54f;
  return uint32_t(r + 0.5f);
}

// Bytes that one byte of a page's stored data gives at most when decoded.
uint64_t mostDecodedPerByte(uint16_t compression, uint64_t rowBytes, uint16_t spp) {
  switch (compression) {
    case COMPRESSION_NONE: return 1;
    case COMPRESSION_PACKBITS: return 64;  // two bytes give 128
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTRLEW:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4: return 8 * rowBytes;  // a row of one colour takes a bit
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return 1032;
    // A bit at least for each 8 x 8 block of the coarsest component (its
    // samples 4 x 4 apart at the most).
    case COMPRESSION_OJPEG:
    case COMPRESSION_JPEG: return 8 * 64 * 16 * uint64_t(spp);
    default: return 4096;  // LZW's longest strings, and the other codecs
  }
}

// Refuses a page whose decoded data could not come from the file's bytes,
// before anything is allocated for it.
int checkDataHoldsPage(TIFF* t, uint32_t w, uint32_t h, uint16_t spp, uint16_t planar, uint16_t compression) {
  const uint64_t rowBytes = uint64_t(TIFFScanlineSize64(t));
  if (rowBytes == 0) return tiffFail(RX_ERR_FORMAT, "TIFF row size is out of range");
  // In floating point: the products of crafted fields pass 64 bits.
  const double decoded = double(rowBytes) * h * (planar == PLANARCONFIG_SEPARATE ? spp : 1);
  const uint64_t fileBytes = uint64_t(TIFFGetSizeProc(t)(TIFFClientdata(t)));
  if (decoded > double(fileBytes) * double(mostDecodedPerByte(compression, rowBytes, spp)))
    return RX_Fail(RX_ERR_FORMAT, "TIFF page of " + std::to_string(w) + " x " + std::to_string(h) + " pixels, " +
                                      std::to_string(spp) + " samples each, cannot come from a file of " +
                                      std::to_string(fileBytes) + " bytes");
  return RX_OK;
}

// A page whose data failed to decode, or decoded with a report of damage,
// from the row where that showed.
int damaged(uint32_t row) {
  const std::string why = tDamage.empty() ? tTiffMessage : tDamage;
  return RX_Fail(RX_ERR_FORMAT, "TIFF data is truncated or corrupt at row " + std::to_string(row) +
                                    (why.empty() ? "" : " (" + why + ")"));
}

// The library's Deflate codec stops once a strip's rows are filled, short of
// the stream's end and its check value: each strip or tile is inflated here
// to its end, and one that errs, ends early or holds more than its rows is
// damaged.
int checkDeflateStreams(TIFF* t, uint32_t w, uint32_t h) {
  const bool tiled = TIFFIsTiled(t);
  uint32_t band = h, across = 1;
  if (tiled) {
    uint32_t tileWidth = 0;
    TIFFGetField(t, TIFFTAG_TILELENGTH, &band);
    TIFFGetField(t, TIFFTAG_TILEWIDTH, &tileWidth);
    if (tileWidth > 0) across = (w + tileWidth - 1) / tileWidth;
  } else {
    TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &band);
  }
  if (band == 0 || band > h) band = h;
  const uint32_t perPlane = across * ((h + band - 1) / band);
  const uint64_t chunkBytes = uint64_t(tiled ? TIFFTileSize64(t) : TIFFStripSize64(t));
  const uint64_t fileBytes = uint64_t(TIFFGetSizeProc(t)(TIFFClientdata(t)));
  const uint32_t chunks = tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
  std::vector<uint8_t> raw;
  std::vector<uint8_t> scratch(std::min<uint64_t>(chunkBytes + 1, 1 << 16));
  for (uint32_t k = 0; k < chunks; ++k) {
    const uint32_t row = (k % perPlane) / across * band;
    const auto fail = [row](const std::string& why) {
      return RX_Fail(RX_ERR_FORMAT, "TIFF data is truncated or corrupt at row " + std::to_string(row) + " (" + why + ")");
    };
    const uint64_t size = TIFFGetStrileByteCount(t, k);
    if (size == 0 || size > fileBytes) return fail("Deflate data of " + std::to_string(size) + " bytes");
    raw.resize(size_t(size));
    const tmsize_t got = tiled ? TIFFReadRawTile(t, k, raw.data(), tmsize_t(size))
                               : TIFFReadRawStrip(t, k, raw.data(), tmsize_t(size));
    if (got != tmsize_t(size)) return fail(tTiffMessage.empty() ? "Deflate data unreadable" : tTiffMessage);
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return RX_Fail(RX_ERR_MEMORY, "no memory to inflate TIFF data");
    z.next_in = raw.data();
    z.avail_in = uInt(raw.size());
    uint64_t out = 0;
    int st = Z_OK;
    while (st == Z_OK && out <= chunkBytes) {
      z.next_out = scratch.data();
      z.avail_out = uInt(scratch.size());
      st = inflate(&z, Z_NO_FLUSH);
      out += scratch.size() - z.avail_out;
    }
    const std::string message = z.msg ? z.msg : "";
    inflateEnd(&z);
    if (st != Z_STREAM_END)
      return fail("Deflate: " + (!message.empty() ? message : st == Z_OK ? "more data than the rows hold"
                                                                        : "the stream ends early"));
    if (out > chunkBytes) return fail("Deflate: more data than the rows hold");
  }
  return RX_OK;
}

// Reads the current directory into an image.
int readDirectory(TIFF* t, RxImage& out) {
  uint32_t w = 0, h = 0;
  uint16_t bits = 1, spp = 1, photometric = PHOTOMETRIC_MINISBLACK, planar = PLANARCONFIG_CONTIG, compression = 1;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
  if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric)) photometric = PHOTOMETRIC_MINISWHITE;
  if (w == 0 || h == 0 || w > kRxMaxSide || h > kRxMaxSide) return RX_Fail(RX_ERR_FORMAT, "TIFF size is out of range");
  if (int st = checkDataHoldsPage(t, w, h, spp, planar, compression)) return st;
  if (compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE)
    if (int st = checkDeflateStreams(t, w, h)) return st;
  const uint32_t xDpi = resolutionDpi(t, TIFFTAG_XRESOLUTION), yDpi = resolutionDpi(t, TIFFTAG_YRESOLUTION);
  const bool gray = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
  uint32_t type = UINT32_MAX;
  if (planar == PLANARCONFIG_CONTIG && !TIFFIsTiled(t)) {
    if (gray && spp == 1 && bits == 1) type = RX_TYPE_LINEART;
    if (gray && spp == 1 && bits == 8) type = RX_TYPE_GRAY8;
    if (gray && spp == 1 && bits == 16) type = RX_TYPE_GRAY16;
    if (photometric == PHOTOMETRIC_RGB && spp == 3 && bits == 8) type = RX_TYPE_COLOR24;
    if (photometric == PHOTOMETRIC_RGB && spp == 3 && bits == 16) type = RX_TYPE_COLOR48;
    if (photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG && spp == 3 && bits == 8) {
      TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
      type = RX_TYPE_COLOR24;
    }
  }
  if (type == UINT32_MAX) {
    // Anything else through the library's RGBA reader, a strip or a row of
    // tiles at a time, so that data that cannot be decoded is an error that
    // names its row. The rows come in stored order and are turned here as the
    // library turns them to top-left.
    if (uint64_t(w) * h * 4 > kRxMaxBytes) return RX_Fail(RX_ERR_FORMAT, "TIFF page is too large to convert");
    char why[1024] = "";
    TIFFRGBAImage rgba{};
    if (!TIFFRGBAImageOK(t, why) || !TIFFRGBAImageBegin(&rgba, t, 1, why))
      return tiffFail(RX_ERR_FORMAT, std::string("TIFF page cannot be read: ") + why);
    struct Ender {
      TIFFRGBAImage* image;
      ~Ender() { TIFFRGBAImageEnd(image); }
    } ender{&rgba};
    const uint16_t orientation = rgba.orientation;
    rgba.req_orientation = orientation;
    const bool flipDown = orientation == ORIENTATION_BOTRIGHT || orientation == ORIENTATION_BOTLEFT ||
                          orientation == ORIENTATION_RIGHTBOT || orientation == ORIENTATION_LEFTBOT;
    const bool flipAcross = orientation == ORIENTATION_TOPRIGHT || orientation == ORIENTATION_BOTRIGHT ||
                            orientation == ORIENTATION_RIGHTTOP || orientation == ORIENTATION_RIGHTBOT;
    uint32_t band = h;
    if (TIFFIsTiled(t)) TIFFGetField(t, TIFFTAG_TILELENGTH, &band);
    else TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &band);
    if (band == 0 || band > h) band = h;
    out = RX_Build(0, RX_TYPE_COLOR24, nullptr, w, w * 3, h, xDpi, yDpi, 0, 0, 0, 0);
    if (!out) return RX_ERR_MEMORY;
    std::vector<uint32_t> raster(size_t(w) * band);
    const Decoding decoding;
    for (uint32_t y = 0; y < h; y += band) {
      const uint32_t rows = std::min(band, h - y);
      rgba.row_offset = int(y);
      rgba.col_offset = 0;
      if (!TIFFRGBAImageGet(&rgba, raster.data(), w, rows) || !tDamage.empty()) {
        out.reset();
        return damaged(y);
      }
      for (uint32_t r = 0; r < rows; ++r) {
        const uint32_t* src = raster.data() + size_t(r) * w;
        uint8_t* d = out->row(flipDown ? h - 1 - (y + r) : y + r);
        for (uint32_t x = 0; x < w; ++x, d += 3) {
          const uint32_t p = src[flipAcross ? w - 1 - x : x];
          d[0] = uint8_t(TIFFGetB(p)), d[1] = uint8_t(TIFFGetG(p)), d[2] = uint8_t(TIFFGetR(p));
        }
      }
    }
    return RX_OK;
  }
  const uint64_t bpl = RX_MinBytesPerLine(type, w);
  if (uint64_t(TIFFScanlineSize64(t)) != bpl) return RX_Fail(RX_ERR_FORMAT, "TIFF row size does not match its fields");
  out = RX_Build(0, type, nullptr, w, uint32_t(bpl), h, xDpi, yDpi, 0, 0, 0, 0);
  if (!out) return RX_ERR_MEMORY;
  const Decoding decoding;
  for (uint32_t y = 0; y < h; ++y) {
    if (TIFFReadScanline(t, out->row(y), y, 0) < 0 || !tDamage.empty()) {
      out.reset();
      return damaged(y);
    }
    uint8_t* row = out->row(y);
    if (type == RX_TYPE_COLOR24)
      for (uint32_t x = 0; x < w; ++x) std::swap(row[size_t(x) * 3], row[size_t(x) * 3 + 2]);
    if (type == RX_TYPE_COLOR48) {
      auto* s = reinterpret_cast<uint16_t*>(row);
      for (uint32_t x = 0; x < w; ++x) std::swap(s[size_t(x) * 3], s[size_t(x) * 3 + 2]);
    }
    if (photometric == PHOTOMETRIC_MINISWHITE) {
      for (uint64_t i = 0; i < bpl; ++i) row[i] = uint8_t(~row[i]);
      if (type == RX_TYPE_LINEART && (w & 7)) row[bpl - 1] &= uint8_t(0xFF00u >> (w & 7));
    }
  }
  return RX_OK;
}

// Compression of a page: flag 0 none; 1 JPEG at the value (1 to 100) or else
// Deflate; 2 LZW; line art G4 with any flag but 0.
uint16_t compressionFor(uint32_t type, int value, int flag, int& quality) {
  quality = 0;
  if (flag == 0) return COMPRESSION_NONE;
  if (type == RX_TYPE_LINEART) return COMPRESSION_CCITTFAX4;
  if (flag == 2) return COMPRESSION_LZW;
  if (value >= 1 && value <= 100 && (type == RX_TYPE_GRAY8 || type == RX_TYPE_COLOR24)) {
    quality = value;
    return COMPRESSION_JPEG;
  }
  return COMPRESSION_ADOBE_DEFLATE;
}

// Red, green and blue as the file has them, from a row of blue, green, red.
void rgbFromBgrPixels(const uint8_t* s, uint8_t* d, uint32_t w) {
  for (uint32_t x = 0; x < w; ++x, s += 3, d += 3) d[0] = s[2], d[1] = s[1], d[2] = s[0];
}

#if defined(__x86_64__) || defined(__i386__)
// Five pixels at a time by one byte shuffle: each step reads and writes 16
// bytes of the row and moves on by 15, the 16th byte written again next.
__attribute__((target("ssse3"))) void rgbFromBgrShuffled(const uint8_t* s, uint8_t* d, uint32_t w) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
  uint32_t x = 0;
  for (; x + 6 <= w; x += 5, s += 15, d += 15)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d),
                     _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), order));
  rgbFromBgrPixels(s, d, w - x);
}
#endif

void rgbFromBgr(const uint8_t* s, uint8_t* d, uint32_t w) {
#if defined(__x86_64__) || defined(__i386__)
  static const bool shuffle = __builtin_cpu_supports("ssse3");
  if (shuffle) return rgbFromBgrShuffled(s, d, w);
#endif
  rgbFromBgrPixels(s, d, w);
}

int writeDirectory(TIFF* t, const PageRows& image, uint16_t compression, int quality, int page, int pages) {
  const uint32_t type = image.type, w = image.width, h = image.height;
  const uint16_t spp = uint16_t(RX_Channels(type)), bits = uint16_t(RX_BitsPerSample(type));
  const bool g4 = compression == COMPRESSION_CCITTFAX4;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
  uint16_t photometric = spp == 3 ? PHOTOMETRIC_RGB : g4 ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK;
  if (compression == COMPRESSION_JPEG && spp == 3) photometric = PHOTOMETRIC_YCBCR;
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
  if (compression == COMPRESSION_JPEG) {
    TIFFSetField(t, TIFFTAG_JPEGQUALITY, quality);
    if (spp == 3) TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  }
  if (compression == COMPRESSION_LZW || compression == COMPRESSION_ADOBE_DEFLATE)
    TIFFSetField(t, TIFFTAG_PREDICTOR, bits == 8 || bits == 16 ? PREDICTOR_HORIZONTAL : PREDICTOR_NONE);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, g4 ? h : TIFFDefaultStripSize(t, compression == COMPRESSION_JPEG ? 16 : 0));
  TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  TIFFSetField(t, TIFFTAG_XRESOLUTION, float(image.xDpi));
  TIFFSetField(t, TIFFTAG_YRESOLUTION, float(image.yDpi));
  if (pages > 0) {
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(t, TIFFTAG_PAGENUMBER, uint16_t(page), uint16_t(0));
  }
  const size_t bpl = size_t(RX_MinBytesPerLine(type, w));
  std::vector<uint8_t> row(bpl);
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* from = image.row(y);
    if (!from) return RX_Fail(RX_ERR_IO, "TIFF row " + std::to_string(y) + " cannot be had: " + RX_LastError());
    if (type == RX_TYPE_COLOR24) {
      rgbFromBgr(from, row.data(), w);
    } else {
      std::memcpy(row.data(), from, bpl);
    }
    if (type == RX_TYPE_COLOR48) {
      auto* s = reinterpret_cast<uint16_t*>(row.data());
      for (uint32_t x = 0; x < w; ++x) std::swap(s[size_t(x) * 3], s[size_t(x) * 3 + 2]);
    }
    if (photometric == PHOTOMETRIC_MINISWHITE)
      for (auto& b : row) b = uint8_t(~b);
    if (TIFFWriteScanline(t, row.data(), y, 0) < 0) return tiffFail(RX_ERR_IO, "TIFF row cannot be written");
  }
  if (!TIFFWriteDirectory(t)) return tiffFail(RX_ERR_IO, "TIFF page cannot be written");
  return RX_OK;
}

std::string tempFile() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "rx-g4-XXXXXX").string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) return {};
  ::close(fd);
  return name.data();
}

struct Remover {
  std::string path;
  ~Remover() {
    if (!path.empty()) std::remove(path.c_str());
  }
};

// A page added to a TIFF in place, at the cost of the page whatever the
// file holds. The library writes the page's strips and directory after the
// file's end; what it writes within the old pages (the link from the last
// directory to the new one) is held back until the file is synced with the
// new page whole, then written and synced in its turn. So the file holds its
// old pages or all of them at any moment, and a crash leaves at worst bytes
// past its pages that no directory names. A failure cuts the file back to
// its old length, the old pages as they were.
class Appender {
 public:
  Appender(int fd, uint64_t size) : fd_(fd), oldSize_(size), end_(size) {}

  int append(const std::string& path, const PageRows& image, uint16_t compression, int quality, int index) {
    int st = RX_OK;
    {
      installHandlers();
      tTiffMessage.clear();
      TiffPtr t(TIFFClientOpenExt(path.c_str(), "am", this, read, write, seek, close, size, map, unmap, openOptions()));
      st = t ? writeDirectory(t.get(), image, compression, quality, index, 1)
             : tiffFail(RX_ERR_IO, "cannot add to " + path);
      if (!st && !TIFFFlush(t.get())) st = tiffFail(RX_ERR_IO, "TIFF cannot be flushed");
    }
    if (!st && error_) st = RX_Fail(RX_ERR_IO, path + ": " + std::strerror(error_));
    if (!st && held_.empty()) st = RX_Fail(RX_ERR_IO, path + ": the new page is not linked to the others");
    if (!st) st = commit(path);
    if (st) rollback();
    return st;
  }

 private:
  struct Held {
    uint64_t at;
    Bytes bytes, before;
  };

  int commit(const std::string& path) {
    if (::fsync(fd_) != 0) return RX_Fail(RX_ERR_IO, path + ": the new page cannot be synced: " + std::strerror(errno));
    for (Held& h : held_) {
      Bytes before(h.bytes.size());
      if (!readAt(before.data(), before.size(), h.at))
        return RX_Fail(RX_ERR_IO, path + ": the new page cannot be linked: " + std::strerror(errno));
      h.before = std::move(before);  // put back should the write or a sync fail
      linked_ = true;
      if (!writeAt(h.bytes.data(), h.bytes.size(), h.at))
        return RX_Fail(RX_ERR_IO, path + ": the new page cannot be linked: " + std::strerror(errno));
    }
    if (::fsync(fd_) != 0) return RX_Fail(RX_ERR_IO, path + ": the new page cannot be synced: " + std::strerror(errno));
    return RX_OK;
  }

  void rollback() {
    if (linked_)
      for (auto h = held_.rbegin(); h != held_.rend(); ++h)
        if (!h->before.empty()) writeAt(h->before.data(), h->before.size(), h->at);
    if (::ftruncate(fd_, off_t(oldSize_)) == 0) ::fsync(fd_);
  }

  bool readAt(void* buf, size_t n, uint64_t at) const { return rxio::readAt(fd_, buf, n, at); }
  bool writeAt(const void* buf, size_t n, uint64_t at) const { return rxio::writeAt(fd_, buf, n, at); }

  static Appender& self(thandle_t h) { return *static_cast<Appender*>(h); }
  static tmsize_t read(thandle_t h, void* buf, tmsize_t n) {
    Appender& a = self(h);
    const uint64_t at = a.at_;
    const size_t want = size_t(std::min<uint64_t>(uint64_t(n), a.end_ > at ? a.end_ - at : 0));
    if (want && !a.readAt(buf, want, at)) return -1;
    // What is held back reads as written.
    for (const Held& held : a.held_) {
      const uint64_t from = std::max(at, held.at), to = std::min(at + want, held.at + held.bytes.size());
      if (from < to) std::memcpy(static_cast<uint8_t*>(buf) + (from - at), &held.bytes[from - held.at], to - from);
    }
    a.at_ += want;
    return tmsize_t(want);
  }
  static tmsize_t write(thandle_t h, void* buf, tmsize_t n) {
    Appender& a = self(h);
    const auto* p = static_cast<const uint8_t*>(buf);
    if (a.at_ < a.oldSize_) {
      if (a.at_ + uint64_t(n) > a.oldSize_) {  // nothing of the library's writes both: refused
        a.error_ = EINVAL;
        return -1;
      }
      a.held_.push_back({a.at_, Bytes(p, p + n), {}});
    } else if (!a.writeAt(p, size_t(n), a.at_)) {
      a.error_ = errno ? errno : EIO;
      return -1;
    }
    a.at_ += uint64_t(n);
    a.end_ = std::max(a.end_, a.at_);
    return n;
  }
  static toff_t seek(thandle_t h, toff_t off, int whence) {
    Appender& a = self(h);
    const int64_t base = whence == SEEK_CUR ? int64_t(a.at_) : whence == SEEK_END ? int64_t(a.end_) : 0;
    const int64_t to = base + int64_t(off);
    if (to < 0) return toff_t(-1);
    a.at_ = uint64_t(to);
    return a.at_;
  }
  static int close(thandle_t) { return 0; }
  static toff_t size(thandle_t h) { return self(h).end_; }
  static int map(thandle_t, void**, toff_t*) { return 0; }
  static void unmap(thandle_t, void*, toff_t) {}

  int fd_;
  uint64_t oldSize_, end_, at_ = 0;
  std::vector<Held> held_;
  bool linked_ = false;
  int error_ = 0;
};

int appendPage(const std::string& path, const PageRows& image, uint16_t compression, int quality, int index) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return RX_Fail(RX_ERR_IO, "cannot open " + path + ": " + std::strerror(errno));
  struct stat st {};
  int status;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    status = RX_Fail(RX_ERR_IO, path + " is not a file a page can be added to");
  else
    status = Appender(fd, uint64_t(st.st_size)).append(path, image, compression, quality, index);
  ::close(fd);
  return status;
}

}  // namespace

// Every directory is read: one that cannot be is an error, not the end of
// the pages. A directory that leads back to one read already ends them (the
// library only warns of the loop).
int tiffPages(const std::string& path, uint32_t& pages) {
  TiffPtr t = open(path, "r");
  if (!t) return tiffFail(RX_ERR_FORMAT, path + " cannot be read as TIFF");
  uint32_t n = 1;
  while (!TIFFLastDirectory(t.get())) {
    tTiffMessage.clear();
    if (!TIFFReadDirectory(t.get())) {
      if (tTiffMessage.empty()) break;
      return tiffFail(RX_ERR_FORMAT, path + ": the directory of page " + std::to_string(n + 1) + " cannot be read");
    }
    ++n;
  }
  pages = n;
  return RX_OK;
}

int readTiffPage(const std::string& path, uint32_t page, RxImage& out) {
  TiffPtr t = open(path, "r");
  if (!t) return tiffFail(RX_ERR_FORMAT, path + " cannot be read as TIFF");
  // The directories on the way are read: past the last one there is no such
  // page, but one that cannot be read is an error.
  tTiffMessage.clear();
  if (!TIFFSetDirectory(t.get(), tdir_t(page))) {
    if (tTiffMessage.empty()) return RX_Fail(RX_ERR_PARAM, path + " has no page " + std::to_string(page));
    return tiffFail(RX_ERR_FORMAT, path + ": the directory of page " + std::to_string(page + 1) + " cannot be read");
  }
  return readDirectory(t.get(), out);
}

int encodeG4(const tagRX_IMAGE_OBJECT& image, Bytes& out) {
  Remover temp{tempFile()};
  if (temp.path.empty()) return RX_Fail(RX_ERR_IO, "no temporary file for G4 encoding");
  {
    TiffPtr t = open(temp.path, "w");
    if (!t) return tiffFail(RX_ERR_IO, "cannot write " + temp.path);
    if (int st = writeDirectory(t.get(), pageRowsOf(image), COMPRESSION_CCITTFAX4, 0, 0, 0)) return st;
  }
  TiffPtr t = open(temp.path, "r");
  if (!t) return tiffFail(RX_ERR_IO, "cannot read " + temp.path);
  const tmsize_t size = TIFFRawStripSize(t.get(), 0);
  if (size <= 0) return tiffFail(RX_ERR_FORMAT, "G4 data missing");
  out.resize(size_t(size));
  if (TIFFReadRawStrip(t.get(), 0, out.data(), size) != size) return tiffFail(RX_ERR_FORMAT, "G4 data unreadable");
  return RX_OK;
}

int decodeG4(const uint8_t* data, size_t size, uint32_t pixels, uint32_t lines, uint32_t xDpi, uint32_t yDpi,
             RxImage& out) {
  if (pixels == 0 || lines == 0 || pixels > kRxMaxSide || lines > kRxMaxSide)
    return RX_Fail(RX_ERR_FORMAT, "G4 image size is out of range");
  // Every coded row takes a bit at least, so the stream bounds the rows
  // before anything is allocated for them.
  if (lines > uint64_t(size) * 8)
    return RX_Fail(RX_ERR_FORMAT, "G4 data of " + std::to_string(size) + " bytes cannot hold " +
                                      std::to_string(lines) + " rows");
  Remover temp{tempFile()};
  if (temp.path.empty()) return RX_Fail(RX_ERR_IO, "no temporary file for G4 decoding");
  {
    TiffPtr t = open(temp.path, "w");
    if (!t) return tiffFail(RX_ERR_IO, "cannot write " + temp.path);
    TIFFSetField(t.get(), TIFFTAG_IMAGEWIDTH, pixels);
    TIFFSetField(t.get(), TIFFTAG_IMAGELENGTH, lines);
    TIFFSetField(t.get(), TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t.get(), TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t.get(), TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(t.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t.get(), TIFFTAG_ROWSPERSTRIP, lines);
    TIFFSetField(t.get(), TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(t.get(), TIFFTAG_XRESOLUTION, float(xDpi));
    TIFFSetField(t.get(), TIFFTAG_YRESOLUTION, float(yDpi));
    if (TIFFWriteRawStrip(t.get(), 0, const_cast<uint8_t*>(data), tmsize_t(size)) < 0 || !TIFFWriteDirectory(t.get()))
      return tiffFail(RX_ERR_IO, "cannot stage G4 data");
  }
  return readTiffPage(temp.path, 0, out);
}

}  // namespace rxio

using namespace rxio;

namespace {

int writeTiffPage(const PageRows& image, const char* tiffPath, int compressionValue, int page, int flag) {
  if (!tiffPath) return RX_Fail(RX_ERR_PARAM, "no TIFF path");
  if (page < 1 || page > 65535) return RX_Fail(RX_ERR_PARAM, "TIFF page number " + std::to_string(page));
  if (flag < 0 || flag > 2) return RX_Fail(RX_ERR_PARAM, "TIFF compression flag " + std::to_string(flag));
  const std::string path(tiffPath);
  // A later page follows the file's pages; when pages before it are missing
  // it follows the ones there are, and starts the file when there is none.
  uint32_t pages = 0;
  std::error_code ec;
  if (page > 1 && std::filesystem::exists(path, ec)) {
    if (int st = tiffPages(path, pages)) return st;
    if (pages >= uint32_t(page))
      return RX_Fail(RX_ERR_PARAM, path + " has " + std::to_string(pages) + " pages; page " + std::to_string(page) +
                                       " cannot follow them");
  }
  int quality = 0;
  const uint16_t compression = compressionFor(image.type, compressionValue, flag, quality);
  if (pages > 0) return appendPage(path, image, compression, quality, int(pages));
  // A new file is written whole under another name and then takes its own.
  return writeFileAtomic(path, [&](std::FILE* file, std::string* why) {
    TiffPtr t = openDescriptor(fileno(file), path, "w");
    int st =
        t ? writeDirectory(t.get(), image, compression, quality, 0, 1) : tiffFail(RX_ERR_IO, "cannot start the TIFF");
    if (!st && !TIFFFlush(t.get())) st = tiffFail(RX_ERR_IO, "TIFF cannot be flushed");
    t.reset();
    if (st) *why = RX_LastError();
    return st == RX_OK;
  });
}

}  // namespace

PageRows rxio::pageRowsOf(const tagRX_IMAGE_OBJECT& image) {
  PageRows p;
  p.type = image.type(), p.width = image.width(), p.height = image.height();
  p.xDpi = image.block->xDpi, p.yDpi = image.block->yDpi;
  p.row = [&image](uint32_t y) { return image.row(y); };
  return p;
}

int RX_WriteTiffPage(const tagRX_IMAGE_OBJECT& image, const char* tiffPath, int compressionValue, int page,
                     int flag) {
  return writeTiffPage(pageRowsOf(image), tiffPath, compressionValue, page, flag);
}

int VT_RX_BMP2TIFF_EX(const char* bmpPath, const char* tiffPath, int compression, int page, int flag) {
  if (!bmpPath) return RX_Fail(RX_ERR_PARAM, "no BMP path");
  // A BMP goes to the TIFF a few rows at a time, never whole in memory.
  Bytes head(2);
  if (std::FILE* f = std::fopen(bmpPath, "rb")) {
    head.resize(std::fread(head.data(), 1, head.size(), f));
    std::fclose(f);
  }
  if (head.size() == 2 && head[0] == 'B' && head[1] == 'M') {
    BmpFileRows rows;
    if (int st = rows.open(bmpPath)) return st;
    return writeTiffPage(rows.page(), tiffPath, compression, page, flag);
  }
  RxImage image;
  if (int st = RX_ReadImage(&image, bmpPath, -1, 1, 0)) return st;
  return RX_WriteTiffPage(*image, tiffPath, compression, page, flag);
}
