// Bad input to the readers: truncated and corrupt JPEG data, and small
// crafted files that claim pages of gigabytes, read in a child process whose
// address space may grow by 256 MB only.
#include "ImageApi.h"
#include "TestFiles.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>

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
Bytes pdf(const std::string& image, const Bytes& data) {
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
  s += "4 0 obj\n<< /Type /XObject /Subtype /Image " + image + " /Length " + std::to_string(data.size()) +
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

}  // namespace
