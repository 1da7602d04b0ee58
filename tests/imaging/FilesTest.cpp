// Files: BMP, JPEG, PNG, TIFF and PDF written and read back by independent
// readers (libjpeg, libpng, tiffinfo, pdfinfo and pdftoppm).
#include "ImageApi.h"
#include "PDFApi.h"
#include "Programs.h"
#include "TestFiles.h"
#include "TestPages.h"
#include "TiffApi.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <jpeglib.h>
#include <png.h>
#include <map>
#include <regex>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Assembles four bytes, lowest first, which is the byte order of BMP header fields. There is no
// range check, so the caller must know that at + 3 lies inside d.
uint32_t le32(const std::vector<uint8_t>& d, size_t at) {
  return uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 | uint32_t(d[at + 3]) << 24;
}

using Files = testfiles::Folder;
using testfiles::expectSamePixels;
using testfiles::pattern;
using testfiles::slurp;
using testfiles::smooth;
using testfiles::spit;

// Checks each BMP twice: first by reading header fields straight from the bytes, then through
// RX_ReadImage. The raw checks matter because a mistake shared by the writer and our own reader
// would cancel out in a round trip.
TEST_F(Files, BmpOfOneEightAndTwentyFourBitsWithPixelsPerMetre) {
  // Pixels per metre are dpi / 0.0254 rounded to nearest: 150 / 0.0254 = 5905.5 gives 5906, and
  // 300 gives 11811.
  struct Case { uint32_t type, bits, dpi, perMetre; } cases[] = {
      {RX_TYPE_LINEART, 1, 300, 11811}, {RX_TYPE_GRAY8, 8, 150, 5906}, {RX_TYPE_COLOR24, 24, 600, 23622},
  };
  ImageApi api;
  for (const Case& c : cases) {
    RxImage img = pattern(c.type, 13, 5, c.dpi);
    const std::string p = path("page.bmp");
    ASSERT_EQ(api.SaveImage(*img, 0, p.c_str(), -1), RX_OK) << RX_LastError();
    const auto d = slurp(p);
    // The file header of 14 bytes and the info header of 40 make 54, so the fixed offsets read
    // below are in range once this holds.
    ASSERT_GE(d.size(), 54u);
    EXPECT_EQ(d[28], c.bits);
    EXPECT_EQ(le32(d, 38), c.perMetre);
    EXPECT_EQ(le32(d, 42), c.perMetre);
    EXPECT_EQ(le32(d, 22), 5u);  // positive height: rows bottom-up
    // BMP rows are padded to a multiple of 4 bytes. For 13 pixels that gives 4 bytes at 1 bit, 16
    // at 8 bits (104 bits rounded up to 128) and 40 at 24 bits (312 up to 320).
    const uint32_t stride = ((13 * c.bits + 31) / 32) * 4;
    // Offset 10 holds where the pixel data starts. Taking it from the file lets the check hold
    // with or without a palette between the headers and the rows.
    EXPECT_EQ(d.size(), le32(d, 10) + stride * 5);
    // The first stored row is the image's last.
    EXPECT_EQ(std::memcmp(d.data() + le32(d, 10), img->row(4), img->bpl() - (c.bits == 1 ? 1 : 0)), 0);
    // Reading back must also turn pixels per metre into the original whole dpi: 5906 * 0.0254 is
    // 150.01, so the reader has to round to get 150.
    RxImage back;
    ASSERT_EQ(RX_ReadImage(&back, p.c_str(), -1, 1, 0), RX_OK);
    expectSamePixels(*img, *back);
    EXPECT_EQ(back->block->xDpi, c.dpi);
  }
}

// The pixels are packed without row padding, top row first, with the components of a pixel side by
// side. So component c of pixel (x, y) is at (y * w + x) * components + c.
struct JpegRead {
  uint32_t w = 0, h = 0, components = 0, xDensity = 0, unit = 0;
  std::vector<uint8_t> pixels;
};
// Decodes a whole JPEG in memory with libjpeg alone, so none of our code takes part in the check.
// The standard error manager ends the process on a fatal error, so pass only data that is expected
// to decode.
JpegRead readJpeg(const std::vector<uint8_t>& data) {
  JpegRead r;
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  // The error manager has to be in place before jpeg_create_decompress, which already reports
  // through it.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  // libjpeg reads from this buffer without copying it, so data must stay alive until decoding is
  // finished.
  jpeg_mem_src(&cinfo, data.data(), (unsigned long)data.size());
  jpeg_read_header(&cinfo, TRUE);
  jpeg_start_decompress(&cinfo);
  // The output size and component count are final only after jpeg_start_decompress, so the buffer
  // is sized here and not after the header is read.
  r.w = cinfo.output_width, r.h = cinfo.output_height, r.components = uint32_t(cinfo.output_components);
  r.xDensity = cinfo.X_density, r.unit = cinfo.density_unit;
  r.pixels.resize(size_t(r.w) * r.h * r.components);
  // jpeg_read_scanlines advances output_scanline itself, which both moves the row pointer on and
  // ends the loop.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = r.pixels.data() + size_t(cinfo.output_scanline) * r.w * r.components;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return r;
}

// Saves one smooth image at qualities 95 and 20. The smaller file at 20 shows that the quality
// argument reaches the encoder; the size, density and pixels are then checked on the better file.
TEST_F(Files, JpegAtAQualityReadByTheJpegLibrary) {
  ImageApi api;
  RxImage img = smooth(RX_TYPE_COLOR24, 64, 48, 200, 10);
  const std::string hi = path("hi.jpg"), lo = path("lo.jpg");
  ASSERT_EQ(api.SaveImage(*img, 1, hi.c_str(), 95), RX_OK);
  ASSERT_EQ(api.SaveImage(*img, 1, lo.c_str(), 20), RX_OK);
  EXPECT_LT(fs::file_size(lo), fs::file_size(hi));
  const JpegRead r = readJpeg(slurp(hi));
  EXPECT_EQ(r.w, 64u);
  EXPECT_EQ(r.h, 48u);
  EXPECT_EQ(r.components, 3u);
  // Density unit 1 means dots per inch, so xDensity can be compared with the image's dpi directly.
  EXPECT_EQ(r.unit, 1u);
  EXPECT_EQ(r.xDensity, 200u);
  // The library gives red, green, blue; our rows are blue, green, red.
  int worst = 0;
  // Component c of the decoded pixel is matched with byte 2 - c of ours: red, c = 0, is our byte
  // 2. JPEG is lossy, so the largest single difference is bounded instead of asking for equal
  // bytes.
  for (uint32_t y = 0; y < 48; ++y)
    for (uint32_t x = 0; x < 64; ++x)
      for (int c = 0; c < 3; ++c)
        worst = std::max(worst, std::abs(int(r.pixels[(size_t(y) * 64 + x) * 3 + size_t(c)]) -
                                         int(img->row(y)[size_t(x) * 3 + 2 - size_t(c)])));
  EXPECT_LE(worst, 12);
  RxImage lineArt = pattern(RX_TYPE_LINEART, 30, 10, 300);
  ASSERT_EQ(api.SaveImage(*lineArt, 1, lo.c_str(), -1), RX_OK);
  EXPECT_EQ(readJpeg(slurp(lo)).components, 1u);  // line art goes in as gray
}

// Reads each PNG with libpng's simplified interface, then finds the pHYs chunk in the raw bytes,
// and last reads the file with our own reader. Sixteen-bit gray has its samples compared only in
// that last step.
TEST_F(Files, PngWithPhysReadByThePngLibrary) {
  ImageApi api;
  // Pixels per metre: dpi / 0.0254, rounded.
  struct Case { uint32_t type; png_uint_32 format; uint32_t dpi, perMetre; } cases[] = {
      {RX_TYPE_LINEART, PNG_FORMAT_GRAY, 300, 11811}, {RX_TYPE_GRAY8, PNG_FORMAT_GRAY, 150, 5906},
      {RX_TYPE_COLOR24, PNG_FORMAT_BGR, 72, 2835}, {RX_TYPE_GRAY16, PNG_FORMAT_LINEAR_Y, 300, 11811},
  };
  for (const Case& c : cases) {
    RxImage img = pattern(c.type, 21, 6, c.dpi, 5);
    const std::string p = path("page.png");
    ASSERT_EQ(api.SaveImage(*img, 3, p.c_str(), -1), RX_OK) << RX_LastError();
    // The struct must be zeroed and carry the version before the first call, or libpng refuses it.
    png_image pi{};
    pi.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&pi, p.c_str()));
    EXPECT_EQ(pi.width, 21u);
    EXPECT_EQ(pi.height, 6u);
    // The begin call fills in the file's own format. Setting another one here, before the size is
    // computed, makes libpng convert to the layout that the comparisons below expect.
    pi.format = c.format;
    std::vector<uint8_t> buf(PNG_IMAGE_SIZE(pi));
    ASSERT_TRUE(png_image_finish_read(&pi, nullptr, buf.data(), 0, nullptr));
    if (c.type == RX_TYPE_COLOR24) {
      // One comparison covers all six rows, so it relies on the image's rows lying end to end: 21
      // * 3 = 63 bytes each with no padding.
      EXPECT_EQ(std::memcmp(buf.data(), img->row(0), buf.size()), 0);
    } else if (c.type == RX_TYPE_LINEART) {
      // A set line-art bit means white, so it must match a gray value of 255. Only the top row is
      // compared here; expectSamePixels covers the rest.
      for (uint32_t x = 0; x < 21; ++x) EXPECT_EQ(buf[x] == 255, RX_LineArtBit(img->row(0), x)) << x;
    } else if (c.type == RX_TYPE_GRAY8) {
      EXPECT_EQ(std::memcmp(buf.data(), img->row(0), 21 * 6), 0);
    }
    // pHYs: pixels per metre, unit metre.
    const auto d = slurp(p);
    const std::string text(d.begin(), d.end());
    // The index is that of the chunk's type letters, and its data starts 4 bytes on: x density at
    // +4, y density at +8 and the unit byte at +12. PNG integers are big-endian, hence be32 and
    // not le32.
    const size_t at = text.find("pHYs");
    ASSERT_NE(at, std::string::npos);
    auto be32 = [&](size_t i) {
      return uint32_t(d[i]) << 24 | uint32_t(d[i + 1]) << 16 | uint32_t(d[i + 2]) << 8 | uint32_t(d[i + 3]);
    };
    EXPECT_EQ(be32(at + 4), c.perMetre);
    EXPECT_EQ(be32(at + 8), c.perMetre);
    EXPECT_EQ(d[at + 12], 1);
    RxImage back;
    ASSERT_EQ(RX_ReadImage(&back, p.c_str(), -1, 1, 0), RX_OK);
    expectSamePixels(*img, *back);
    EXPECT_EQ(back->block->xDpi, c.dpi);
  }
}

// The second image is smaller than the first, so leftovers of the first file or a page added to it
// would show in the page count or the width. The entry count catches a temporary file left in the
// folder, after good saves and after failed ones.
TEST_F(Files, SaveReplacesTheWholeFileAndLeavesNoTemporaryFile) {
  ImageApi api;
  const std::string p = path("page.png");
  ASSERT_EQ(api.SaveImage(*pattern(RX_TYPE_GRAY8, 10, 10, 300), 3, p.c_str(), -1), RX_OK);
  RxImage second = pattern(RX_TYPE_GRAY8, 7, 3, 300, 9);
  ASSERT_EQ(api.SaveImage(*second, 3, p.c_str(), -1), RX_OK);
  tagRX_FILE_INFO info;
  ASSERT_EQ(RX_GetFileInfo(p.c_str(), 2, info), RX_OK);
  EXPECT_EQ(info.pages, 1u);
  EXPECT_EQ(info.pixels, 7u);
  EXPECT_EQ(entries(), 1u);
  // A save that fails leaves the file as it was.
  const auto before = slurp(p);
  // Quality 500 and format 2 are both refused. They aim at the existing file, so the byte
  // comparison below proves that a refusal happens without touching it.
  EXPECT_NE(api.SaveImage(*second, 1, p.c_str(), 500), RX_OK);
  EXPECT_NE(api.SaveImage(*second, 2, p.c_str(), -1), RX_OK);
  EXPECT_EQ(slurp(p), before);
  EXPECT_EQ(entries(), 1u);
  EXPECT_NE(api.SaveImage(*second, 0, path("no/such/folder/page.bmp").c_str(), -1), RX_OK);
}

// Builds a five-page TIFF one page at a time, each by way of a BMP, and lets tiffinfo report what
// was stored. Every page has its own width, so the list of widths also proves the page order.
TEST_F(Files, TiffPagesCreatedAndAppendedReadByTiffinfo) {
  if (!testprog::available("tiffinfo")) GTEST_SKIP() << "tiffinfo (libtiff-tools) is not installed";
  ImageApi api;
  TiffApi tiff;
  // The pair of value and flag selects the compression together with the image type: 50 and 1 give
  // CCITT Group 4 for line art but JPEG for colour. Pages marked lossless must come back with
  // identical pixels; the JPEG page is checked only for width and dpi.
  struct Page { uint32_t type, w; int value, flag; const char* scheme; bool lossless; } pages[] = {
      {RX_TYPE_COLOR24, 41, -1, 0, "None", true},
      {RX_TYPE_GRAY8, 42, 0, 1, "AdobeDeflate", true},
      {RX_TYPE_COLOR24, 43, 0, 2, "LZW", true},
      {RX_TYPE_LINEART, 44, 50, 1, "CCITT Group 4", true},
      {RX_TYPE_COLOR24, 48, 50, 1, "JPEG", false},
  };
  const std::string t = path("doc.tif"), b = path("page.bmp");
  std::vector<RxImage> written;
  for (size_t k = 0; k < std::size(pages); ++k) {
    RxImage img = pages[k].lossless ? pattern(pages[k].type, pages[k].w, 16, 200, unsigned(k))
                                    : smooth(pages[k].type, pages[k].w, 16, 200, 0);
    ASSERT_EQ(api.SaveImage(*img, 0, b.c_str(), -1), RX_OK);
    // Page numbers start at 1 here, while RX_ReadImage below counts from 0. Page 1 creates the
    // file and each later number appends.
    ASSERT_EQ(tiff.ConvertBMP2TIFF(t.c_str(), b.c_str(), int(k + 1), pages[k].value, (signed char)pages[k].flag),
              RX_OK)
        << RX_LastError();
    written.push_back(std::move(img));
  }
  int status = -1;
  const std::string info = testprog::run({"tiffinfo", t}, &status);
  ASSERT_EQ(status, 0) << info;
  std::regex width("Image Width: (\\d+)"), scheme("Compression Scheme: ([^\\n]+)"), res("Resolution: 200, 200 pixels/inch");
  std::vector<std::string> widths, schemes;
  for (std::sregex_iterator it(info.begin(), info.end(), width), end; it != end; ++it) widths.push_back((*it)[1]);
  for (std::sregex_iterator it(info.begin(), info.end(), scheme), end; it != end; ++it) schemes.push_back((*it)[1]);
  // Both counts are asserted first because the loop below indexes the two lists by page.
  ASSERT_EQ(widths.size(), std::size(pages));
  ASSERT_EQ(schemes.size(), std::size(pages));
  for (size_t k = 0; k < std::size(pages); ++k) {
    EXPECT_EQ(widths[k], std::to_string(pages[k].w)) << "page order";
    EXPECT_EQ(schemes[k], pages[k].scheme);
  }
  // Counts the matches of the full resolution text, so each of the five pages must carry 200 dpi
  // in both directions and in inches.
  EXPECT_EQ(std::distance(std::sregex_iterator(info.begin(), info.end(), res), std::sregex_iterator()), 5);
  tagRX_FILE_INFO fi;
  ASSERT_EQ(RX_GetFileInfo(t.c_str(), 2, fi), RX_OK);
  EXPECT_EQ(fi.pages, 5u);
  // lastPage is an index from 0, so it is 4 for five pages.
  EXPECT_EQ(fi.lastPage + 1, 5u);
  for (size_t k = 0; k < std::size(pages); ++k) {
    RxImage back;
    ASSERT_EQ(RX_ReadImage(&back, t.c_str(), int(k), 1, 0), RX_OK) << RX_LastError();
    if (pages[k].lossless) expectSamePixels(*written[k], *back);
    EXPECT_EQ(back->width(), pages[k].w);
    EXPECT_EQ(back->block->xDpi, 200u);
  }
}

// Starts from a valid two-page TIFF and tries page numbers and a source that must be refused.
// Comparing bytes before and after shows that no refused call changed the file.
TEST_F(Files, TiffPageNotAfterTheFilesPagesOrFromABadBmpLeavesTheFile) {
  ImageApi api;
  const std::string t = path("doc.tif"), b = path("page.bmp"), bad = path("bad.bmp");
  ASSERT_EQ(api.SaveImage(*pattern(RX_TYPE_GRAY8, 10, 10, 300), 0, b.c_str(), -1), RX_OK);
  ASSERT_EQ(VT_RX_BMP2TIFF_EX(b.c_str(), t.c_str(), -1, 1, 0), RX_OK);
  ASSERT_EQ(VT_RX_BMP2TIFF_EX(b.c_str(), t.c_str(), -1, 2, 0), RX_OK);
  const auto before = slurp(t);
  EXPECT_NE(VT_RX_BMP2TIFF_EX(b.c_str(), t.c_str(), -1, 2, 0), RX_OK);  // the file has its page 2
  EXPECT_NE(VT_RX_BMP2TIFF_EX(b.c_str(), t.c_str(), -1, 0, 0), RX_OK);
  auto half = slurp(b);
  half.resize(half.size() / 2);
  spit(bad, half);
  // Page 3 is the next free number, so the halved BMP is the only reason left for this call to
  // fail.
  EXPECT_NE(VT_RX_BMP2TIFF_EX(bad.c_str(), t.c_str(), -1, 3, 0), RX_OK);
  EXPECT_EQ(slurp(t), before);
  EXPECT_EQ(entries(), 3u);  // the TIFF and the two BMPs, no temporary file
}

// Returns what pdfinfo printed. When the program fails, the text starts with "failed: ", so the
// cause is visible in the message of the expectation that uses it.
std::string pdfinfo(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"pdfinfo"};
  argv.insert(argv.end(), args.begin(), args.end());
  int st = -1;
  std::string out = testprog::run(argv, &st);
  return st == 0 ? out : "failed: " + out;
}

// Finds needle as one unbroken run of bytes in hay. An empty needle is found in any hay that is
// not empty, so the caller should pass real data.
bool contains(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Turns three BMPs of different type, size and resolution into one PDF, then checks it from
// several sides: structure, page sizes, the embedded JPEG, a rendered page, an extracted bitmap
// and our own reader. The sizes differ per page, so a wrong order would show.
TEST_F(Files, PdfOfPagesInListOrderReadByPopplerAndTheJpegDataUnchanged) {
  if (!testprog::available("pdfinfo") || !testprog::available("pdftoppm") || !testprog::available("pdfimages"))
    GTEST_SKIP() << "pdfinfo, pdftoppm and pdfimages (poppler-utils) are not installed";
  ImageApi api;
  PDFApi pdf;
  // Colour 144 x 72 pt, gray 72 x 36 pt, line art 36 x 108 pt.
  RxImage colour = smooth(RX_TYPE_COLOR24, 200, 100, 100, 0);
  RxImage grayPage = smooth(RX_TYPE_GRAY8, 150, 75, 150, 60);
  RxImage lineArt = pattern(RX_TYPE_LINEART, 150, 450, 300, 3);
  std::string list;
  const tagRX_IMAGE_OBJECT* imgs[3] = {colour.get(), grayPage.get(), lineArt.get()};
  for (int k = 0; k < 3; ++k) {
    const std::string p = path("T" + std::to_string(k) + ".bmp");
    ASSERT_EQ(api.SaveImage(*imgs[k], 0, p.c_str(), -1), RX_OK);
    // Every path is followed by "*", the last one too, and the count passed to ConvertBMP2PDF is
    // the number of paths.
    list += p + "*";
  }
  const std::string out = path("doc.pdf");
  ASSERT_EQ(pdf.ConvertBMP2PDF(3, out.c_str(), list.c_str(), 70), RX_OK) << RX_LastError();
  // qpdf is an extra check: without it the test still runs, unlike with the poppler programs
  // above.
  if (testprog::available("qpdf")) {
    int check = -1;
    const std::string report = testprog::run({"qpdf", "--check", out}, &check);
    EXPECT_EQ(check, 0) << report;
  }
  const std::string info = pdfinfo({"-f", "1", "-l", "3", out});
  EXPECT_TRUE(std::regex_search(info, std::regex("Pages: +3\n"))) << info;
  EXPECT_TRUE(std::regex_search(info, std::regex("Page +1 size: +144 x 72 pts"))) << info;
  EXPECT_TRUE(std::regex_search(info, std::regex("Page +2 size: +72 x 36 pts"))) << info;
  EXPECT_TRUE(std::regex_search(info, std::regex("Page +3 size: +36 x 108 pts"))) << info;
  // The JPEG of the colour page at that quality appears byte for byte.
  const std::string jpg = path("colour.jpg");
  // The quality must equal the 70 given to ConvertBMP2PDF. With the same pixels and quality, the
  // saved file and the stream in the PDF can be compared byte for byte.
  ASSERT_EQ(api.SaveImage(*colour, 1, jpg.c_str(), 70), RX_OK);
  EXPECT_TRUE(contains(slurp(out), slurp(jpg)));
  // Page 2 rendered at its resolution shows the gray page.
  int st = -1;
  // At 150 dpi a page of 72 x 36 points renders to 150 x 75 pixels, one for each source pixel, so
  // no scaling blurs the comparison. With -singlefile the output is named render.pgm, without a
  // page number.
  testprog::run({"pdftoppm", "-f", "2", "-l", "2", "-r", "150", "-gray", "-singlefile", out, path("render")}, &st);
  ASSERT_EQ(st, 0);
  const auto pgm = slurp(path("render.pgm"));
  const std::string pgmHead = "P5\n150 75\n255\n";
  // Checked before the header is cut out, so that the iterators below stay inside the data.
  ASSERT_GT(pgm.size(), pgmHead.size());
  ASSERT_EQ(std::string(pgm.begin(), pgm.begin() + long(pgmHead.size())), pgmHead);
  ASSERT_EQ(pgm.size(), pgmHead.size() + 150 * 75);
  double diff = 0;
  for (uint32_t y = 0; y < 75; ++y)
    for (uint32_t x = 0; x < 150; ++x) diff += std::abs(int(pgm[pgmHead.size() + y * 150 + x]) - int(grayPage->row(y)[x]));
  // The mean difference per pixel is limited to under 4 gray levels, since the gray page does not
  // come through the PDF unchanged bit by bit.
  EXPECT_LT(diff / (150 * 75), 4.0);
  // The line-art page decoded by poppler is the page, bit for bit.
  testprog::run({"pdfimages", "-f", "3", "-l", "3", out, path("lineart")}, &st);
  ASSERT_EQ(st, 0);
  const auto pbm = slurp(path("lineart-000.pbm"));
  const std::string pbmHead = "P4\n150 450\n";
  // A row of 150 bits takes 19 bytes in P4, with 2 unused bits at the end that the loop below
  // never looks at.
  ASSERT_EQ(pbm.size(), pbmHead.size() + 19 * 450);
  ASSERT_EQ(std::string(pbm.begin(), pbm.begin() + long(pbmHead.size())), pbmHead);
  int wrong = 0;
  for (uint32_t y = 0; y < 450; ++y)
    for (uint32_t x = 0; x < 150; ++x) {
      const bool black = (pbm[pbmHead.size() + y * 19 + x / 8] >> (7 - x % 8)) & 1;  // P4: 1 is black
      // The two formats have opposite polarity: 1 is black in P4 and white in our line art. Equal
      // values therefore mean a wrong pixel.
      wrong += black == RX_LineArtBit(lineArt->row(y), x);
    }
  EXPECT_EQ(wrong, 0);
  // Our own reader: page count and each page.
  tagRX_FILE_INFO fi;
  ASSERT_EQ(RX_GetFileInfo(out.c_str(), 2, fi), RX_OK);
  EXPECT_EQ(fi.pages, 3u);
  RxImage back;
  // Index 2 is the third page, as pages count from 0 here.
  ASSERT_EQ(RX_ReadImage(&back, out.c_str(), 2, 1, 0), RX_OK) << RX_LastError();
  expectSamePixels(*lineArt, *back);
  EXPECT_EQ(back->block->xDpi, 300u);
  ASSERT_EQ(RX_ReadImage(&back, out.c_str(), 1, 1, 0), RX_OK);
  EXPECT_EQ(back->type(), RX_TYPE_GRAY8);
  EXPECT_EQ(back->block->yDpi, 150u);
}

// A single path without "*" is accepted when the count is 1. Each refused call names the existing
// PDF as its output, and the bytes must be the same afterwards.
TEST_F(Files, PdfFromOnePathAndBadSourcesKeepAnExistingPdf) {
  ImageApi api;
  const std::string b = path("page.bmp"), out = path("doc.pdf"), bad = path("bad.bmp");
  ASSERT_EQ(api.SaveImage(*smooth(RX_TYPE_GRAY8, 30, 30, 100, 0), 0, b.c_str(), -1), RX_OK);
  ASSERT_EQ(VT_RX_BMP2PDF(b.c_str(), 1, out.c_str(), 50, 0), RX_OK) << RX_LastError();
  const auto before = slurp(out);
  spit(bad, std::vector<uint8_t>{'B', 'M', 1, 2, 3});
  EXPECT_NE(VT_RX_BMP2PDF(bad.c_str(), 1, out.c_str(), 50, 0), RX_OK);
  EXPECT_NE(VT_RX_BMP2PDF((b + "*").c_str(), 2, out.c_str(), 50, 0), RX_OK);  // count does not match
  EXPECT_NE(VT_RX_BMP2PDF("", 0, out.c_str(), 50, 0), RX_OK);
  EXPECT_EQ(slurp(out), before);
  EXPECT_EQ(entries(), 3u);
}

// Makes one good file of each format, derives damaged copies from them and requires both
// RX_ReadImage and RX_GetFileInfo to refuse every copy.
TEST_F(Files, TruncatedAndCorruptFilesGiveAClearError) {
  ImageApi api;
  RxImage img = smooth(RX_TYPE_COLOR24, 40, 30, 100, 0);
  std::map<std::string, std::vector<uint8_t>> good;
  for (auto [name, format] : {std::pair{"a.bmp", 0}, {"a.jpg", 1}, {"a.png", 3}}) {
    ASSERT_EQ(api.SaveImage(*img, format, path(name).c_str(), 90), RX_OK);
    good[name] = slurp(path(name));
  }
  ASSERT_EQ(RX_WriteTiffPage(*img, path("a.tif").c_str(), 0, 1, 1), RX_OK);
  good["a.tif"] = slurp(path("a.tif"));
  ASSERT_EQ(VT_RX_BMP2PDF(path("a.bmp").c_str(), 1, path("a.pdf").c_str(), 50, 0), RX_OK);
  good["a.pdf"] = slurp(path("a.pdf"));
  std::vector<std::pair<std::string, std::vector<uint8_t>>> bad;
  bad.push_back({"empty", {}});
  for (auto& [name, data] : good) {
    // Twenty bytes end inside the headers; for a BMP they reach only 6 bytes into the info header.
    // Half a file usually keeps the headers and loses image data, which tests a later stage of
    // reading.
    bad.push_back({name + " cut to 20 bytes", std::vector<uint8_t>(data.begin(), data.begin() + 20)});
    bad.push_back({name + " cut in half", std::vector<uint8_t>(data.begin(), data.begin() + long(data.size() / 2))});
  }
  auto jpg = good["a.jpg"];
  // Changes every third byte from 200 on but leaves the last two, the end marker, in place. Since
  // 31 * v + 7 never equals v modulo 256, each byte touched really changes: 10 becomes 317 - 256 =
  // 61.
  for (size_t i = 200; i < jpg.size() - 2; i += 3) jpg[i] = uint8_t(jpg[i] * 31 + 7);
  bad.push_back({"jpeg with corrupt data", jpg});
  auto bmp = good["a.bmp"];
  // Stored low byte first, these give 0x7FFFFFFF. At 24 bits a pixel, the row size no longer fits
  // in 32 bits.
  bmp[18] = 0xFF, bmp[19] = 0xFF, bmp[20] = 0xFF, bmp[21] = 0x7F;  // width 2^31 - 1
  bad.push_back({"bmp of a huge width", bmp});
  auto bmp2 = good["a.bmp"];
  // Gives 0x80000000. A negative height means rows stored top-down, but this value has no positive
  // counterpart in 32 signed bits, so plain negation cannot turn it into a row count.
  bmp2[22] = 0x00, bmp2[23] = 0x00, bmp2[24] = 0x00, bmp2[25] = 0x80;  // height -2^31
  bad.push_back({"bmp of the most negative height", bmp2});
  for (auto& [what, data] : bad) {
    const std::string p = path("bad.img");
    spit(p, data);
    // A fresh image for each case, so that the check for an empty one afterwards cannot be upset
    // by an earlier read.
    RxImage out;
    EXPECT_NE(RX_ReadImage(&out, p.c_str(), -1, 1, 0), RX_OK) << what;
    EXPECT_FALSE(out) << what;
    EXPECT_FALSE(RX_LastError().empty()) << what;
    tagRX_FILE_INFO info;
    EXPECT_NE(RX_GetFileInfo(p.c_str(), 2, info), RX_OK) << what;
  }
  RxImage out;
  EXPECT_NE(RX_ReadImage(&out, path("missing.bmp").c_str(), -1, 1, 0), RX_OK);
  EXPECT_NE(RX_ReadImage(&out, path("a.tif").c_str(), 1, 1, 0), RX_OK);  // no second page
  // A PNG holds one image, so index 1 is refused in the same way as a page beyond the end of the
  // TIFF.
  EXPECT_NE(RX_ReadImage(&out, path("a.png").c_str(), 1, 1, 0), RX_OK);
}

}  // namespace

namespace {

// A locale whose decimal point is a comma, made in the folder; false when it cannot be made.
bool commaLocale(const fs::path& dir) {
  if (!testprog::available("localedef")) return false;
  const fs::path src = dir / "comma.src";
  std::ofstream(src) << "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"\"\ngrouping -1\nEND LC_NUMERIC\n";
  // Only LC_NUMERIC is defined in the source, so localedef warns about the other categories; -c
  // makes it write its output all the same. Its exit status is not looked at, because the
  // setlocale call below decides whether the locale works.
  testprog::run({"localedef", "--quiet", "-c", "-i", src.string(), "-f", "ANSI_X3.4-1968", (dir / "comma").string()});
  // Must come before setlocale, which looks for the locale named "comma" in this folder. The
  // variable and the locale both apply to the whole process, and the caller has to reset them.
  setenv("LOCPATH", dir.c_str(), 1);
  return std::setlocale(LC_NUMERIC, "comma") != nullptr;
}

// Writes a PDF while printf uses a decimal comma. The height of 30 / 300 * 72 = 7.2 points has a
// fraction, so a number formatted by the locale would come out as "7,2", which is not a PDF
// number.
TEST_F(Files, PdfPageSizeDoesNotFollowTheDecimalCommaOfTheLocale) {
  ImageApi api;
  const std::string b = path("page.bmp"), out = path("doc.pdf");
  // 100 x 30 pixels at 300 dpi: 24 x 7.2 points.
  ASSERT_EQ(api.SaveImage(*smooth(RX_TYPE_GRAY8, 100, 30, 300, 0), 0, b.c_str(), -1), RX_OK);
  const fs::path loc = dir / "locale";
  fs::create_directory(loc);
  const bool comma = commaLocale(loc);
  char probe[16];
  // Proves that printf really follows the new locale; without "1,5" here the test would pass
  // without testing anything, so it is skipped instead.
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  // The result is only stored, not asserted, because a failing ASSERT returns at once and would
  // leave the comma locale set for later tests in the process.
  const int st = comma && std::string(probe) == "1,5" ? VT_RX_BMP2PDF(b.c_str(), 1, out.c_str(), 50, 0) : -1;
  std::setlocale(LC_NUMERIC, "C");
  unsetenv("LOCPATH");
  if (!comma || std::string(probe) != "1,5") GTEST_SKIP() << "no locale with a decimal comma could be made";
  ASSERT_EQ(st, RX_OK) << RX_LastError();
  RxImage back;
  ASSERT_EQ(RX_ReadImage(&back, out.c_str(), 0, 1, 0), RX_OK) << RX_LastError();
  EXPECT_EQ(back->block->xDpi, 300u);
  EXPECT_EQ(back->block->yDpi, 300u);
  if (testprog::available("pdfinfo")) {
    const std::string info = pdfinfo({out});
    EXPECT_TRUE(std::regex_search(info, std::regex("Page size: +24 x 7.2 pts"))) << info;
  }
}

}  // namespace

namespace {

// New files are expected to get 0666 without the umask bits: 077 gives 0600, 022 gives 0644 and
// 002 gives 0664. From the second case on the three outputs already exist, so a writer that kept
// the old file's mode would fail.
TEST_F(Files, WrittenFilesTakeTheirModeFromTheUmask) {
  ImageApi api;
  const std::string b = path("page.bmp");
  ASSERT_EQ(api.SaveImage(*smooth(RX_TYPE_GRAY8, 20, 10, 100, 0), 0, b.c_str(), -1), RX_OK);
  struct Case { mode_t umask; fs::perms mode; } cases[] = {
      {077, fs::perms::owner_read | fs::perms::owner_write},
      {022, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read},
      {002, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write |
                fs::perms::others_read},
  };
  for (const Case& c : cases) {
    // The umask belongs to the whole process. The three results are kept and asserted only after
    // it is restored, so a failure cannot leave it changed.
    const mode_t old = umask(c.umask);
    const int saved = api.SaveImage(*smooth(RX_TYPE_GRAY8, 20, 10, 100, 0), 3, path("page.png").c_str(), -1);
    const int tiff = VT_RX_BMP2TIFF_EX(b.c_str(), path("doc.tif").c_str(), -1, 1, 0);
    const int pdf = VT_RX_BMP2PDF(b.c_str(), 1, path("doc.pdf").c_str(), 50, 0);
    umask(old);
    ASSERT_EQ(saved, RX_OK);
    ASSERT_EQ(tiff, RX_OK);
    ASSERT_EQ(pdf, RX_OK);
    for (const char* name : {"page.png", "doc.tif", "doc.pdf"})
      EXPECT_EQ(fs::status(path(name)).permissions(), c.mode) << name << " with umask 0" << std::oct << c.umask;
  }
}

}  // namespace
