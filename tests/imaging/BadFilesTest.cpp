// Bad input to the readers: truncated and corrupt JPEG data, small crafted
// files that claim pages of gigabytes, read in a child process whose address
// space may grow by 256 MB only, and the image fuzzer's seeds: damaged data
// that the codecs report is an error, harmless warnings are not.
#include "ImageApi.h"
#include "TestFiles.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <array>
#include <cctype>
#include <filesystem>
#include <functional>
#include <string>

// The largest single allocation of the process while counting is on: the
// sanitizers' allocation hook in their trees, else malloc, calloc and realloc
// of this program in front of the C library's.
namespace allocations {
std::atomic<bool> counting{false};
std::atomic<size_t> largest{0};
void note(size_t bytes) {
  if (!counting.load(std::memory_order_relaxed)) return;
  size_t seen = largest.load(std::memory_order_relaxed);
  while (bytes > seen && !largest.compare_exchange_weak(seen, bytes, std::memory_order_relaxed)) {
  }
}
}  // namespace allocations

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DRAVEX_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define DRAVEX_TEST_SANITIZED 1
#endif
#endif

#ifdef DRAVEX_TEST_SANITIZED
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
namespace allocations {
void startCounting() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(
      [](const volatile void*, size_t bytes) { note(bytes); }, [](const volatile void*) {});
  (void)installed;
  largest = 0;
  counting = true;
}
}  // namespace allocations
#else
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* malloc(size_t bytes) noexcept {
  allocations::note(bytes);
  return __libc_malloc(bytes);
}
void* calloc(size_t count, size_t bytes) noexcept {
  allocations::note(count && bytes > SIZE_MAX / count ? SIZE_MAX : count * bytes);
  return __libc_calloc(count, bytes);
}
void* realloc(void* p, size_t bytes) noexcept {
  allocations::note(bytes);
  return __libc_realloc(p, bytes);
}
}
namespace allocations {
void startCounting() {
  largest = 0;
  counting = true;
}
}  // namespace allocations
#endif

namespace {

using testfiles::slurp;
using testfiles::smooth;
using testfiles::spit;

using Bytes = std::vector<uint8_t>;
using BadFiles = testfiles::Folder;

// A colour JPEG of the image, progressive when asked, through libjpeg.
Bytes jpegOf(const tagRX_IMAGE_OBJECT& image, int quality, bool progressive) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &mem, &size);
  cinfo.image_width = image.width();
  cinfo.image_height = image.height();
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.row(cinfo.next_scanline));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes out(mem, mem + size);
  free(mem);
  return out;
}

// Offset of the first entropy-coded byte (after the first SOS segment).
size_t scanStart(const Bytes& j) {
  for (size_t i = 2; i + 4 < j.size();) {
    const size_t length = size_t(j[i + 2]) << 8 | j[i + 3];
    if (j[i + 1] == 0xDA) return i + 2 + length;
    i += 2 + length;
  }
  return j.size();
}

TEST_F(BadFiles, ATruncatedOrCorruptJpegIsAnErrorNotAGrayBottom) {
  RxImage image = smooth(RX_TYPE_COLOR24, 256, 256, 100, 0);
  for (bool progressive : {false, true}) {
    const Bytes good = jpegOf(*image, 90, progressive);
    const size_t data = scanStart(good);
    ASSERT_LT(data, good.size() / 4);
    std::vector<std::pair<std::string, Bytes>> cases;
    for (double part : {0.5, 0.9})
      cases.push_back({"cut at " + std::to_string(part), Bytes(good.begin(), good.begin() + long(good.size() * part))});
    cases.push_back({"without its end marker", Bytes(good.begin(), good.end() - 2)});
    Bytes corrupt = good;
    for (size_t i = data + 64; i < data + 96; ++i) corrupt[i] = uint8_t(corrupt[i] * 31 + 7);
    cases.push_back({"corrupt data", corrupt});
    for (auto& [what, bytes] : cases) {
      const std::string p = path("page.jpg");
      spit(p, bytes);
      RxImage out;
      EXPECT_EQ(RX_ReadImage(&out, p.c_str(), -1, 1, 0), RX_ERR_FORMAT)
          << what << (progressive ? " (progressive)" : "");
      EXPECT_FALSE(out) << what;
      EXPECT_FALSE(RX_LastError().empty());
      tagRX_FILE_INFO info;
      EXPECT_NE(RX_GetFileInfo(p.c_str(), 2, info), RX_OK) << what;
    }
    spit(path("page.jpg"), good);
    RxImage out;
    EXPECT_EQ(RX_ReadImage(&out, path("page.jpg").c_str(), -1, 1, 0), RX_OK) << RX_LastError();
  }
}

// A BMP whose pixel offset points into its headers or its palette would read
// as an image of header bytes: it is refused. At its own offset it reads.
TEST_F(BadFiles, ABmpWhosePixelsStartInsideItsHeadersIsRefused) {
  for (uint32_t type : {RX_TYPE_LINEART, RX_TYPE_GRAY8, RX_TYPE_COLOR24}) {
    RxImage image = testfiles::pattern(type, 40, 30, 200);
    const std::string p = path("page.bmp");
    ASSERT_EQ(RX_Save(p.c_str(), RX_FORMAT_BMP, tagRX_SAVE_OPTIONS{1, -1}, *image), RX_OK) << RX_LastError();
    const Bytes good = slurp(p);
    const uint32_t offset = uint32_t(good[10]) | uint32_t(good[11]) << 8;
    ASSERT_EQ(offset, type == RX_TYPE_LINEART ? 62u : type == RX_TYPE_GRAY8 ? 1078u : 54u);
    for (uint32_t bad : {0u, 14u, 53u, offset - 1}) {
      Bytes file = good;
      file[10] = uint8_t(bad), file[11] = uint8_t(bad >> 8);
      spit(p, file);
      RxImage out;
      EXPECT_EQ(RX_ReadImage(&out, p.c_str(), -1, 1, 0), RX_ERR_FORMAT) << type << " at " << bad;
      EXPECT_FALSE(out);
      EXPECT_NE(RX_LastError().find("offset"), std::string::npos) << RX_LastError();
    }
    spit(p, good);
    RxImage out;
    ASSERT_EQ(RX_ReadImage(&out, p.c_str(), -1, 1, 0), RX_OK) << RX_LastError();
    testfiles::expectSamePixels(*image, *out);
  }
}

// ---- crafted files ----

void put16(Bytes& b, uint16_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); }
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void be32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}

// A little-endian TIFF of one page: the entries (tag, type, value; sorted),
// then the data, which StripOffsets points at.
Bytes tiff(std::vector<std::array<uint32_t, 3>> entries, const Bytes& data) {
  std::sort(entries.begin(), entries.end());
  Bytes b{'I', 'I', 42, 0};
  put32(b, 8);
  put16(b, uint16_t(entries.size()));
  const uint32_t dataAt = uint32_t(8 + 2 + 12 * entries.size() + 4);
  for (auto [tag, type, value] : entries) {
    put16(b, uint16_t(tag));
    put16(b, uint16_t(type));
    put32(b, 1);
    if (tag == 273) value = dataAt;
    if (type == 3) put16(b, uint16_t(value)), put16(b, 0);
    else put32(b, value);
  }
  put32(b, 0);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// The JPEG of a small image with its frame header claiming w x h.
Bytes claimingJpeg(uint16_t w, uint16_t h, size_t padTo) {
  RxImage small = smooth(RX_TYPE_COLOR24, 16, 16, 100, 0);
  Bytes j = jpegOf(*small, 75, true);
  for (size_t i = 2; i + 8 < j.size();) {
    const size_t length = size_t(j[i + 2]) << 8 | j[i + 3];
    if (j[i + 1] == 0xC2) {
      j[i + 5] = uint8_t(h >> 8), j[i + 6] = uint8_t(h), j[i + 7] = uint8_t(w >> 8), j[i + 8] = uint8_t(w);
      break;
    }
    i += 2 + length;
  }
  // A comment segment after the start of image brings it to the size.
  if (j.size() + 4 < padTo) {
    Bytes comment{0xFF, 0xFE, 0, 0};
    const size_t n = padTo - j.size() - 4;
    comment[2] = uint8_t((n + 2) >> 8), comment[3] = uint8_t(n + 2);
    comment.insert(comment.end(), n, 'x');
    j.insert(j.begin() + 2, comment.begin(), comment.end());
  }
  return j;
}

// A PNG of a small image with its header claiming w x h.
Bytes claimingPng(uint32_t w, uint32_t h) {
  png_image pi{};
  pi.version = PNG_IMAGE_VERSION;
  pi.width = 16, pi.height = 16, pi.format = PNG_FORMAT_RGB;
  Bytes pixels(16 * 16 * 3, 90);
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&pi, nullptr, &size, 0, pixels.data(), 0, nullptr);
  Bytes p(size);
  png_image_write_to_memory(&pi, p.data(), &size, 0, pixels.data(), 0, nullptr);
  p.resize(size);
  be32(p, 16, w), be32(p, 20, h);
  be32(p, 29, uint32_t(crc32(0, p.data() + 12, 17)));
  return p;
}

// Fixed-Huffman deflate data in a zlib stream: a zero, then runs of 258 more.
Bytes zerosDeflated(uint32_t runs) {
  Bytes out{0x78, 0x01};
  uint32_t acc = 0;
  int n = 0;
  auto bits = [&](uint32_t v, int count) {
    acc |= v << n, n += count;
    while (n >= 8) out.push_back(uint8_t(acc)), acc >>= 8, n -= 8;
  };
  auto code = [&](uint32_t c, int count) {  // Huffman codes go most significant bit first
    uint32_t r = 0;
    for (int i = 0; i < count; ++i) r |= ((c >> i) & 1) << (count - 1 - i);
    bits(r, count);
  };
  bits(1, 1), bits(1, 2);  // the last block, fixed codes
  code(0x30, 8);           // literal 0
  for (uint32_t i = 0; i < runs; ++i) code(0xC5, 8), code(0, 5);  // length 258, distance 1
  code(0, 7);                                                      // end of block
  if (n) out.push_back(uint8_t(acc));
  const uint64_t total = 1 + uint64_t(runs) * 258;
  const uint32_t adler = uint32_t(total % 65521) << 16 | 1;
  for (int i = 3; i >= 0; --i) out.push_back(uint8_t(adler >> (8 * i)));
  return out;
}

Bytes deflated(const Bytes& in) {
  uLongf size = compressBound(uLong(in.size()));
  Bytes out(size);
  compress2(out.data(), &size, in.data(), uLong(in.size()), 9);
  out.resize(size);
  return out;
}

// A one-page PDF of one image XObject with the dictionary entries and data.
Bytes pdf(const std::string& image, const Bytes& data, size_t lengthPastData = 0) {
  std::string s = "%PDF-1.4\n";
  std::vector<size_t> at;
  auto object = [&](const std::string& body) {
    at.push_back(s.size());
    s += std::to_string(at.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  object("<< /Type /Catalog /Pages 2 0 R >>");
  object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 72 72] /Resources << /XObject << /Im0 4 0 R >> >>"
         " /Contents 5 0 R >>");
  at.push_back(s.size());
  s += "4 0 obj\n<< /Type /XObject /Subtype /Image " + image + " /Length " + std::to_string(data.size() + lengthPastData) +
       " >>\nstream\n" + std::string(data.begin(), data.end()) + "\nendstream\nendobj\n";
  object("<< /Length 26 >>\nstream\nq 72 0 0 72 0 0 cm /Im0 Do Q\nendstream");
  const size_t xref = s.size();
  s += "xref\n0 6\n0000000000 65535 f \n";
  for (size_t a : at) {
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", a);
    s += line;
  }
  s += "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return Bytes(s.begin(), s.end());
}

// Each file claims a page of hundreds of megabytes or more that its few bytes
// cannot hold, or holds data that inflates far beyond its page. Read with
// 256 MB of room, the readers must refuse the first as bad data and read the
// second, neither running out of memory nor crashing.
TEST_F(BadFiles, SmallCraftedFilesDoNotMakeTheReadersAllocateGigabytes) {
  const Bytes zeros(24, 0);
  const Bytes progressive = claimingJpeg(18000, 18000, 2048);
  const std::string dims18000 = "/Width 18000 /Height 18000 /ColorSpace /DeviceRGB /BitsPerComponent 8";
  struct Case {
    std::string what;
    Bytes file;
    bool readable = false;
  } cases[] = {
      {"TIFF of 32768 x 32768 gray in 24 bytes",
       tiff({{256, 4, 32768}, {257, 4, 32768}, {258, 3, 8}, {259, 3, 1}, {262, 3, 1}, {273, 4, 0}, {277, 3, 1},
             {278, 4, 32768}, {279, 4, 24}, {284, 3, 1}},
            zeros)},
      {"TIFF of 0x512F samples per pixel in 88 bytes of Deflate data",
       tiff({{256, 4, 1550}, {257, 4, 1550}, {258, 3, 8}, {259, 3, 8}, {262, 3, 2}, {273, 4, 0}, {277, 3, 0x512F},
             {278, 4, 1550}, {279, 4, 88}, {284, 3, 1}},
            Bytes(88, 0))},
      {"progressive JPEG of 18000 x 18000", progressive},
      {"PNG of 18000 x 18000", claimingPng(18000, 18000)},
      {"PDF of an 18000 x 18000 JPEG", pdf(dims18000 + " /Filter /DCTDecode", progressive)},
      {"PDF of a 100 x 100 page whose data inflates to 256 MB",
       pdf("/Width 100 /Height 100 /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter [/FlateDecode /FlateDecode]",
           deflated(zerosDeflated(1u << 20))),
       true},
  };
  EXPECT_EQ(cases[0].file.size(), 158u);
  EXPECT_EQ(cases[1].file.size(), 222u);
  for (const Case& c : cases) {
    const std::string p = path("crafted");
    spit(p, c.file);
    const int code = testsupport::RunInChild([&] {
      if (!testsupport::LimitAddressSpaceGrowth(256ull << 20)) return 9;
      RxImage out;
      const int read = RX_ReadImage(&out, p.c_str(), -1, 1, 0);
      std::string why = RX_LastError();
      std::transform(why.begin(), why.end(), why.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
      for (const char* word : {"memory", "alloc", "space"})
        if (read == RX_ERR_MEMORY || why.find(word) != std::string::npos) return 2;
      tagRX_FILE_INFO info;
      const bool listed = RX_GetFileInfo(p.c_str(), 2, info) == RX_OK;
      return read == RX_OK && listed ? 1 : read != RX_OK && !listed ? 0 : 3;
    });
    EXPECT_EQ(code, c.readable ? 1 : 0)
        << c.what << " (" << c.file.size() << " bytes; 0: refused, 1: read, 2: out of memory, -1: crashed)";
  }
}

// ---- pages read through the library's RGBA reader ----

struct RgbaCase {
  const char* what;
  uint16_t photometric, bits, spp, planar;
  bool tiled;
  uint32_t spoilt;  // the strip or tile whose data is made undecodable
  uint32_t row;     // its first row
};

// A Deflate TIFF of 32 x 48 pixels in strips of 8 rows or tiles of 16 x 16,
// its samples a pattern, and where its chunk "spoilt" lies.
Bytes rgbaTiff(const std::string& p, const RgbaCase& c, uint64_t& chunkAt, uint64_t& chunkBytes,
              uint16_t orientation = ORIENTATION_TOPLEFT) {
  const uint32_t w = 32, h = 48;
  TIFF* t = TIFFOpen(p.c_str(), "w");
  if (!t) return {};
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, c.bits);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, c.spp);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, c.photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, c.planar);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(t, TIFFTAG_ORIENTATION, orientation);
  if (c.photometric == PHOTOMETRIC_SEPARATED) TIFFSetField(t, TIFFTAG_INKSET, INKSET_CMYK);
  std::vector<uint16_t> map(size_t(1) << c.bits);
  for (size_t i = 0; i < map.size(); ++i) map[i] = uint16_t(i * 65535 / (map.size() - 1));
  std::vector<uint16_t> reversed(map.rbegin(), map.rend());
  if (c.photometric == PHOTOMETRIC_PALETTE) TIFFSetField(t, TIFFTAG_COLORMAP, map.data(), reversed.data(), map.data());
  if (c.tiled) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, 16u);
    TIFFSetField(t, TIFFTAG_TILELENGTH, 16u);
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 8u);
  }
  const uint32_t chunks = c.tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
  const tmsize_t size = c.tiled ? TIFFTileSize(t) : TIFFStripSize(t);
  std::vector<uint8_t> samples(static_cast<size_t>(size));
  bool ok = true;
  for (uint32_t k = 0; k < chunks; ++k) {
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint8_t(i * 5 + k * 29);
    const tmsize_t written = c.tiled ? TIFFWriteEncodedTile(t, k, samples.data(), size)
                                     : TIFFWriteEncodedStrip(t, k, samples.data(), size);
    ok = ok && written == size;
  }
  TIFFClose(t);
  if (!ok) return {};
  t = TIFFOpen(p.c_str(), "r");
  if (!t) return {};
  chunkAt = TIFFGetStrileOffset(t, c.spoilt);
  chunkBytes = TIFFGetStrileByteCount(t, c.spoilt);
  TIFFClose(t);
  return slurp(p);
}

// The RGBA reader (palette, tiles, separate planes, CMYK, 2 and 4 bits) stops
// at a strip or tile that does not decode and names its row, as the direct
// reader does; it does not answer success with black rows.
TEST_F(BadFiles, ATiffChunkThatDoesNotDecodeIsAnErrorOnTheRgbaPath) {
  const RgbaCase cases[] = {
      {"palette", PHOTOMETRIC_PALETTE, 8, 1, PLANARCONFIG_CONTIG, false, 3, 24},
      {"4-bit gray", PHOTOMETRIC_MINISBLACK, 4, 1, PLANARCONFIG_CONTIG, false, 1, 8},
      {"2-bit gray", PHOTOMETRIC_MINISWHITE, 2, 1, PLANARCONFIG_CONTIG, false, 5, 40},
      {"CMYK", PHOTOMETRIC_SEPARATED, 8, 4, PLANARCONFIG_CONTIG, false, 2, 16},
      {"separate planes", PHOTOMETRIC_RGB, 8, 3, PLANARCONFIG_SEPARATE, false, 6 + 2, 16},  // green's third strip
      {"tiles", PHOTOMETRIC_MINISBLACK, 8, 1, PLANARCONFIG_CONTIG, true, 5, 32},          // third row, second tile
      {"first strip", PHOTOMETRIC_PALETTE, 8, 1, PLANARCONFIG_CONTIG, false, 0, 0},
  };
  for (const RgbaCase& c : cases) {
    const std::string p = path("page.tif");
    uint64_t at = 0, bytes = 0;
    const Bytes good = rgbaTiff(p, c, at, bytes);
    ASSERT_FALSE(good.empty()) << c.what;
    ASSERT_GT(bytes, 0u) << c.what;
    ASSERT_LE(at + bytes, good.size()) << c.what;
    RxImage whole;
    ASSERT_EQ(RX_ReadImage(&whole, p.c_str(), -1, 1, 0), RX_OK) << c.what << ": " << RX_LastError();
    EXPECT_EQ(whole->width(), 32u);
    EXPECT_EQ(whole->height(), 48u);
    Bytes spoilt = good;
    std::fill(spoilt.begin() + long(at), spoilt.begin() + long(at + bytes), uint8_t(0xFF));
    spit(p, spoilt);
    RxImage out;
    EXPECT_EQ(RX_ReadImage(&out, p.c_str(), -1, 1, 0), RX_ERR_FORMAT) << c.what;
    EXPECT_FALSE(out) << c.what;
    EXPECT_NE(RX_LastError().find("truncated or corrupt at row " + std::to_string(c.row)), std::string::npos)
        << c.what << ": " << RX_LastError();
  }
}

// One flipped bit anywhere in the strips of our own Deflate TIFFs: the read
// is an error that says so, or (a bit the stream does not use) the page as
// written; never other pixels. The codec fills a strip's rows before the
// stream's check value, so most of these show only there.
TEST_F(BadFiles, AFlippedBitInADeflateStripIsAnErrorNotOtherPixels) {
  for (const uint32_t type : {RX_TYPE_GRAY8, RX_TYPE_GRAY16, RX_TYPE_COLOR24, RX_TYPE_COLOR48}) {
    SCOPED_TRACE("type " + std::to_string(type));
    const uint32_t w = 120, h = 200;
    RxImage page = smooth(type, w, h, 200, 3);
    uint32_t noise = 12345;
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t i = 0; i < page->bpl(); ++i) {
        noise = noise * 1103515245u + 12345u;
        page->row(y)[i] = uint8_t(page->row(y)[i] + (noise >> 28));
      }
    const std::string p = path("page.tif");
    ASSERT_EQ(RX_WriteTiffPage(*page, p.c_str(), 0, 1, 1), RX_OK) << RX_LastError();
    std::vector<std::pair<uint64_t, uint64_t>> strips;
    {
      TIFF* t = TIFFOpen(p.c_str(), "r");
      ASSERT_TRUE(t);
      uint16_t compression = 0;
      TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
      EXPECT_EQ(compression, COMPRESSION_ADOBE_DEFLATE);
      for (uint32_t k = 0; k < TIFFNumberOfStrips(t); ++k)
        strips.emplace_back(TIFFGetStrileOffset(t, k), TIFFGetStrileByteCount(t, k));
      TIFFClose(t);
    }
    ASSERT_GE(strips.size(), 3u);
    const Bytes good = slurp(p);
    size_t flips = 0, errors = 0;
    for (const auto& [at, bytes] : strips)
      for (uint64_t i = 0; i < bytes; i += 1 + bytes / 16, ++flips) {
        Bytes spoilt = good;
        spoilt[size_t(at + i)] ^= uint8_t(1u << (flips % 8));
        spit(p, spoilt);
        RxImage out;
        const int st = RX_ReadImage(&out, p.c_str(), -1, 1, 0);
        SCOPED_TRACE("byte " + std::to_string(at + i) + ": " + RX_LastError());
        if (st == RX_OK) {
          testfiles::expectSamePixels(*page, *out);
        } else {
          ++errors;
          EXPECT_EQ(st, RX_ERR_FORMAT);
          EXPECT_FALSE(out);
          EXPECT_NE(RX_LastError().find("corrupt"), std::string::npos);
        }
      }
    EXPECT_GE(errors, flips * 9 / 10) << errors << " of " << flips;
  }
}

// Read a strip or a row of tiles at a time, a page of any orientation has
// the pixels of the library's whole-page RGBA reader turned to top-left.
TEST_F(BadFiles, TheRgbaPathTurnsEveryOrientationAsTheLibraryDoes) {
  const RgbaCase layouts[] = {
      {"palette strips", PHOTOMETRIC_PALETTE, 8, 1, PLANARCONFIG_CONTIG, false, 0, 0},
      {"4-bit tiles", PHOTOMETRIC_MINISBLACK, 4, 1, PLANARCONFIG_CONTIG, true, 0, 0},
  };
  for (const RgbaCase& c : layouts)
    for (uint16_t orientation = ORIENTATION_TOPLEFT; orientation <= ORIENTATION_LEFTBOT; ++orientation) {
      const std::string p = path("page.tif");
      uint64_t at = 0, bytes = 0;
      ASSERT_FALSE(rgbaTiff(p, c, at, bytes, orientation).empty());
      TIFF* t = TIFFOpen(p.c_str(), "r");
      ASSERT_TRUE(t);
      std::vector<uint32_t> raster(32 * 48);
      const int whole = TIFFReadRGBAImageOriented(t, 32, 48, raster.data(), ORIENTATION_TOPLEFT, 1);
      TIFFClose(t);
      ASSERT_TRUE(whole) << c.what << ", orientation " << orientation;
      RxImage out;
      ASSERT_EQ(RX_ReadImage(&out, p.c_str(), -1, 1, 0), RX_OK) << RX_LastError();
      ASSERT_EQ(out->type(), uint32_t(RX_TYPE_COLOR24));
      size_t differing = 0;
      for (uint32_t y = 0; y < 48; ++y)
        for (uint32_t x = 0; x < 32; ++x) {
          const uint32_t q = raster[y * 32 + x];
          const uint8_t* d = out->row(y) + x * 3;
          differing += d[0] != TIFFGetB(q) || d[1] != TIFFGetG(q) || d[2] != TIFFGetR(q);
        }
      EXPECT_EQ(differing, 0u) << c.what << ", orientation " << orientation;
    }
}

struct Field {
  uint16_t tag, type;
  std::vector<uint32_t> values;
};

// A little-endian TIFF: the header, the page data at offset 8, then the
// directory (StripOffsets pointing at the data) and the values that do not
// fit in an entry. The next-directory offset of a looping file is the
// directory's own.
Bytes tiffOf(std::vector<Field> fields, const Bytes& data, bool loop = false) {
  std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.tag < b.tag; });
  Bytes b{'I', 'I', 42, 0};
  const uint32_t dirAt = uint32_t(8 + data.size() + (data.size() & 1));
  put32(b, dirAt);
  b.insert(b.end(), data.begin(), data.end());
  if (data.size() & 1) b.push_back(0);
  Bytes extra;
  uint32_t extraAt = uint32_t(dirAt + 2 + 12 * fields.size() + 4);
  put16(b, uint16_t(fields.size()));
  for (const Field& f : fields) {
    put16(b, f.tag), put16(b, f.type), put32(b, uint32_t(f.values.size()));
    Bytes v;
    for (uint32_t x : f.values) f.type == 3 ? put16(v, uint16_t(x)) : put32(v, x);
    if (f.tag == 273) v = {8, 0, 0, 0};
    if (v.size() <= 4) {
      v.resize(4, 0);
      b.insert(b.end(), v.begin(), v.end());
    } else {
      put32(b, extraAt + uint32_t(extra.size()));
      extra.insert(extra.end(), v.begin(), v.end());
    }
  }
  put32(b, loop ? dirAt : 0);
  b.insert(b.end(), extra.begin(), extra.end());
  return b;
}

// Files with a fault that the libraries mend while the page data is whole
// read as success, with the pixels of the same file without the fault.
TEST_F(BadFiles, FaultsTheLibrariesMendWithThePageWholeStillRead) {
  Bytes nibbles(64), bytes(128);
  for (size_t i = 0; i < nibbles.size(); ++i) nibbles[i] = uint8_t(i * 37 + 11);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + 3);
  // 16 x 8 pixels of 4 bits, gray, one strip without compression.
  auto fourBit = [&](uint32_t stripBytes, std::vector<uint32_t> bits) {
    return std::vector<Field>{{256, 3, {16}},        {257, 3, {8}},  {258, 3, std::move(bits)}, {259, 3, {1}},
                              {262, 3, {1}},         {273, 4, {8}},  {277, 3, {1}},           {278, 3, {8}},
                              {279, 4, {stripBytes}}};
  };
  auto eightBit = [&](uint32_t photometric) {
    return std::vector<Field>{{256, 3, {16}}, {257, 3, {8}},  {258, 3, {8}},   {259, 3, {1}},
                              {262, 3, {photometric}}, {273, 4, {8}}, {277, 3, {1}}, {278, 3, {8}}, {279, 4, {128}}};
  };
  const Bytes fourBitTwin = tiffOf(fourBit(64, {4}), nibbles);
  Bytes gray(16 * 16);
  for (size_t i = 0; i < gray.size(); ++i) gray[i] = uint8_t(i * 3 + i / 16);
  const std::string flate = "/Width 16 /Height 16 /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode";
  const struct {
    const char* what;
    Bytes file, twin;
    const char* name;
  } cases[] = {
      {"directory loop after page 1", tiffOf(fourBit(64, {4}), nibbles, true), fourBitTwin, "page.tif"},
      {"strip byte count past the end of a whole strip", tiffOf(fourBit(64 + 4096, {4}), nibbles), fourBitTwin,
       "page.tif"},
      {"three bits-per-sample values for one sample", tiffOf(fourBit(64, {4, 4, 4}), nibbles), fourBitTwin,
       "page.tif"},
      {"palette image without its colour map", tiffOf(eightBit(PHOTOMETRIC_PALETTE), bytes),
       tiffOf(eightBit(PHOTOMETRIC_MINISBLACK), bytes), "page.tif"},
      {"PDF whose /Length passes the end of the file", pdf(flate, deflated(gray), 100000), pdf(flate, deflated(gray)),
       "page.pdf"},
  };
  for (auto& c : cases) {
    const std::string twinPath = path(std::string("twin-") + c.name), p = path(c.name);
    spit(twinPath, c.twin);
    spit(p, c.file);
    RxImage expected, out;
    ASSERT_EQ(RX_ReadImage(&expected, twinPath.c_str(), -1, 1, 0), RX_OK) << c.what << ": " << RX_LastError();
    ASSERT_EQ(RX_ReadImage(&out, p.c_str(), -1, 1, 0), RX_OK) << c.what << ": " << RX_LastError();
    testfiles::expectSamePixels(*expected, *out);
    tagRX_FILE_INFO info;
    ASSERT_EQ(RX_GetFileInfo(p.c_str(), 2, info), RX_OK) << c.what;
    EXPECT_EQ(info.pages, 1u) << c.what;
  }
}

// Every G4 row takes a bit at least: a stream of 16 bytes cannot hold more
// than 128 rows, and a page that claims 1500 is refused before its 24.6 MB of
// rows are allocated. The widest page the stream can hold needs 2 MiB.
TEST_F(BadFiles, AG4StreamBoundsThePageByItsOwnBytes) {
  const std::string p = path("claims.pdf");
  Bytes g4(16, 0);
  g4[0] = 0x80;
  const Bytes claims = pdf("/Width 131072 /Height 1500 /ColorSpace /DeviceGray /BitsPerComponent 1"
                           " /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 131072 /Rows 1500 >>",
                           g4);
  EXPECT_LT(claims.size(), 800u);
  spit(p, claims);
  RxImage out;
  allocations::startCounting();
  const int read = RX_ReadImage(&out, p.c_str(), -1, 1, 0);
  allocations::counting = false;
  EXPECT_EQ(read, RX_ERR_FORMAT) << RX_LastError();
  EXPECT_FALSE(out);
  EXPECT_LE(allocations::largest.load(), 2200000u);
  EXPECT_GT(allocations::largest.load(), 0u);  // the counting saw the read

  // A page all white, a bit a row and the end-of-page code after them, is as
  // tall as its stream allows and reads.
  RxImage white = RX_Build(0, RX_TYPE_LINEART, nullptr, 1000, 125, 4000, 300, 300, 0, 0, 0, 0);
  ASSERT_TRUE(white);
  for (uint32_t y = 0; y < white->height(); ++y) std::fill(white->row(y), white->row(y) + white->bpl(), uint8_t(0xFF));
  const std::string bmp = path("white.bmp"), doc = path("white.pdf");
  ASSERT_EQ(RX_Save(bmp.c_str(), RX_FORMAT_BMP, tagRX_SAVE_OPTIONS{1, -1}, *white), RX_OK) << RX_LastError();
  ASSERT_EQ(RX_WritePdf({bmp}, doc.c_str(), 75, nullptr), RX_OK) << RX_LastError();
  ASSERT_EQ(RX_ReadImage(&out, doc.c_str(), -1, 1, 0), RX_OK) << RX_LastError();
  testfiles::expectSamePixels(*white, *out);
}

// ---- the image fuzzer's seeds ----

std::string seed(const std::string& name) { return std::string(DRAVEX_IMAGE_CORPUS) + "/" + name; }

// Each damaged seed is a valid seed beside it with damage that its codec
// reports (libtiff, libjpeg inside libtiff, libpng) while decoding goes on:
// the page is an error that says so, never a page of filled-in rows, and the
// file has no page count. The valid seed reads.
TEST(Seeds, DamagedDataIsAnErrorNotAPage) {
  const struct {
    const char* file;
    const char* twin;
    const char* damage;
  } cases[] = {
      {"damaged-g4-truncated.tif", "page-g4.tif", "its G4 strip's byte count halved: the data ends at row 24 of 48"},
      {"damaged-g4-corrupt.tif", "page-g4.tif", "six bytes of its G4 strip changed"},
      {"damaged-g4-rows.pdf", "page-g4.pdf", "48 rows of G4 data in a page of /Height and /Rows 144"},
      {"damaged-g4-corrupt.pdf", "page-g4.pdf", "six bytes of its G4 data changed"},
      {"damaged-jpeg-truncated.tif", "page-jpeg.tif", "its JPEG strip's byte count halved"},
      {"damaged-jpeg-corrupt.tif", "page-jpeg.tif", "eight bytes of its JPEG strip's coded data changed"},
      {"damaged-adler.png", "colour.png", "the check value of its zlib data changed (CRC mended)"},
      {"damaged-deflate-flip-early.tif", "deflate.tif", "one bit flipped early in its Deflate strip"},
      {"damaged-deflate-flip-late.tif", "deflate.tif", "one bit flipped late in its Deflate strip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.damage);
    RxImage out;
    EXPECT_EQ(RX_ReadImage(&out, seed(c.twin).c_str(), -1, 1, 0), RX_OK) << RX_LastError();
    out.reset();
    EXPECT_EQ(RX_ReadImage(&out, seed(c.file).c_str(), -1, 1, 0), RX_ERR_FORMAT);
    EXPECT_FALSE(out);
    EXPECT_NE(RX_LastError().find("corrupt"), std::string::npos) << RX_LastError();
    tagRX_FILE_INFO info;
    EXPECT_EQ(RX_GetFileInfo(seed(c.file).c_str(), 2, info), RX_ERR_FORMAT);
  }
}

// A two-page TIFF whose second directory cannot be read is not a one-page
// file: its page count is an error that names the page, and so is a read of
// that page; its first page reads as it is.
TEST(Seeds, ADamagedSecondDirectoryIsAnErrorNotTheLastPage) {
  RxImage first, second;
  ASSERT_EQ(RX_ReadImage(&first, seed("pages-two.tif").c_str(), 0, 1, 0), RX_OK) << RX_LastError();
  ASSERT_EQ(RX_ReadImage(&second, seed("pages-two.tif").c_str(), 1, 1, 0), RX_OK) << RX_LastError();
  uint32_t pages = 0;
  ASSERT_EQ(RX_CountPages(seed("pages-two.tif").c_str(), pages), RX_OK);
  EXPECT_EQ(pages, 2u);
  for (const char* file : {"damaged-second-directory.tif", "damaged-second-directory-cut.tif"}) {
    SCOPED_TRACE(file);
    tagRX_FILE_INFO info;
    EXPECT_EQ(RX_GetFileInfo(seed(file).c_str(), 2, info), RX_ERR_FORMAT);
    EXPECT_EQ(RX_CountPages(seed(file).c_str(), pages), RX_ERR_FORMAT);
    EXPECT_NE(RX_LastError().find("directory of page 2 cannot be read"), std::string::npos) << RX_LastError();
    RxImage out;
    EXPECT_EQ(RX_ReadImage(&out, seed(file).c_str(), 1, 1, 0), RX_ERR_FORMAT);
    EXPECT_NE(RX_LastError().find("directory of page 2 cannot be read"), std::string::npos) << RX_LastError();
    ASSERT_EQ(RX_ReadImage(&out, seed(file).c_str(), 0, 1, 0), RX_OK) << RX_LastError();
    testfiles::expectSamePixels(*first, *out);
  }
}

// Warnings that say nothing of the pixels: the file reads, with the pixels of
// its twin without the warning.
TEST(Seeds, HarmlessWarningsStillRead) {
  const struct {
    const char* file;
    const char* twin;
    const char* warning;
  } cases[] = {
      {"warned-unknown-tag.tif", "page-g4.tif", "a directory with the private tag 65000"},
      {"warned-jfif-revision.jpg", "colour.jpg", "JFIF revision 2.01, unknown to the library"},
      {"warned-jfif-revision.tif", "colour.jpg", "the same JPEG as the strip of a TIFF"},
      {"warned-bad-profile.png", "colour.png", "an ICC profile too short to use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.warning);
    RxImage twin, out;
    ASSERT_EQ(RX_ReadImage(&twin, seed(c.twin).c_str(), -1, 1, 0), RX_OK) << RX_LastError();
    ASSERT_EQ(RX_ReadImage(&out, seed(c.file).c_str(), -1, 1, 0), RX_OK) << RX_LastError();
    testfiles::expectSamePixels(*twin, *out);
    tagRX_FILE_INFO info;
    EXPECT_EQ(RX_GetFileInfo(seed(c.file).c_str(), 2, info), RX_OK) << RX_LastError();
  }
}

// Every seed but the damaged reads, every page of it; but an RLE BMP, which
// the reader refuses as a compressed BMP.
TEST(Seeds, EveryValidSeedReadsEveryPage) {
  size_t valid = 0;
  for (const auto& entry : std::filesystem::directory_iterator(DRAVEX_IMAGE_CORPUS)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("damaged-", 0) == 0 || name == "rle.bmp") continue;
    SCOPED_TRACE(name);
    ++valid;
    tagRX_FILE_INFO info;
    ASSERT_EQ(RX_GetFileInfo(entry.path().c_str(), 2, info), RX_OK) << RX_LastError();
    for (uint32_t k = 0; k < info.pages; ++k) {
      RxImage page;
      EXPECT_EQ(RX_ReadImage(&page, entry.path().c_str(), int(k), 1, 0), RX_OK)
          << "page " << k << ": " << RX_LastError();
    }
  }
  EXPECT_GE(valid, 30u);
}

}  // namespace
