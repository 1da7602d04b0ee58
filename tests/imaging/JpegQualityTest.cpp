// The JPEG quality: the quantisation tables written in JPEG files and in
// JPEG-in-TIFF pages are libjpeg's own for the quality asked for.
#include "ImageApi.h"
#include "TestFiles.h"
#include "TiffApi.h"

#include <gtest/gtest.h>

#include <jpeglib.h>
#include <tiffio.h>

#include <csetjmp>

namespace {

using testfiles::slurp;
using testfiles::smooth;

using Tables = std::vector<std::vector<unsigned>>;

struct Failure {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};
void fail(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<Failure*>(cinfo->err)->jump, 1); }

Tables tablesOf(JQUANT_TBL* const* tables, int count) {
  Tables out;
  for (int i = 0; i < count; ++i)
    out.push_back(tables[i] ? std::vector<unsigned>(tables[i]->quantval, tables[i]->quantval + DCTSIZE2)
                            : std::vector<unsigned>());
  return out;
}

// libjpeg's tables for a quality, or its default ones for 0.
Tables libjpegTables(int quality, bool colour, bool forceBaseline) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  cinfo.input_components = colour ? 3 : 1;
  cinfo.in_color_space = colour ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  if (quality) jpeg_set_quality(&cinfo, quality, forceBaseline ? TRUE : FALSE);
  Tables t = tablesOf(cinfo.quant_tbl_ptrs, colour ? 2 : 1);
  jpeg_destroy_compress(&cinfo);
  return t;
}

// The tables a JPEG stream (or a tables-only stream) carries, read by libjpeg.
Tables tablesIn(const std::vector<uint8_t>& data, int count) {
  jpeg_decompress_struct cinfo;
  Failure err;
  cinfo.err = jpeg_std_error(&err.base);
  err.base.error_exit = fail;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return {};
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data.data(), (unsigned long)data.size());
  jpeg_read_header(&cinfo, FALSE);
  Tables t = tablesOf(cinfo.quant_tbl_ptrs, count);
  jpeg_destroy_decompress(&cinfo);
  return t;
}

// The tables of the first page of a JPEG-in-TIFF file; empty when the page is
// not JPEG.
Tables tablesInTiff(const std::string& path, int count) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return {};
  uint16_t compression = 0;
  TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
  uint32_t size = 0;
  void* tables = nullptr;
  Tables out;
  if (compression == COMPRESSION_JPEG && TIFFGetField(t, TIFFTAG_JPEGTABLES, &size, &tables) && size)
    out = tablesIn(std::vector<uint8_t>(static_cast<uint8_t*>(tables), static_cast<uint8_t*>(tables) + size), count);
  TIFFClose(t);
  return out;
}

class JpegQuality : public testfiles::Folder {};

// -1 and 0 stand for the writer's default, which is libjpeg's.
TEST_F(JpegQuality, JpegFilesCarryLibjpegsTablesForTheQuality) {
  ImageApi api;
  for (bool colour : {true, false}) {
    RxImage image = smooth(colour ? RX_TYPE_COLOR24 : RX_TYPE_GRAY8, 40, 24, 300, 0);
    const int count = colour ? 2 : 1;
    for (int quality : {10, 50, 75, 95, -1, 0}) {
      const std::string p = path("page.jpg");
      ASSERT_EQ(api.SaveImage(*image, 1, p.c_str(), quality), RX_OK) << RX_LastError();
      const Tables want = libjpegTables(quality > 0 ? quality : 0, colour, true);
      EXPECT_EQ(tablesIn(slurp(p), count), want) << "quality " << quality << (colour ? " colour" : " gray");
    }
  }
}

// TIFF pages: compression flag 1 with a value of 1 to 100 is JPEG at that
// quality (libtiff asks libjpeg for its tables without the baseline limit);
// -1 with flag 0 is no compression, and 0 with flag 1 a lossless one.
TEST_F(JpegQuality, JpegInTiffPagesCarryLibjpegsTablesForTheQuality) {
  ImageApi api;
  const std::string b = path("page.bmp"), t = path("doc.tif");
  for (bool colour : {true, false}) {
    RxImage image = smooth(colour ? RX_TYPE_COLOR24 : RX_TYPE_GRAY8, 48, 32, 300, 0);
    ASSERT_EQ(api.SaveImage(*image, 0, b.c_str(), -1), RX_OK);
    const int count = colour ? 2 : 1;
    for (int quality : {10, 50, 75, 95}) {
      ASSERT_EQ(TiffApi().ConvertBMP2TIFF(t.c_str(), b.c_str(), 1, quality, 1), RX_OK) << RX_LastError();
      EXPECT_EQ(tablesInTiff(t, count), libjpegTables(quality, colour, false))
          << "quality " << quality << (colour ? " colour" : " gray");
    }
    struct Case { int value, flag; uint16_t compression; } others[] = {
        {-1, 0, COMPRESSION_NONE}, {0, 1, COMPRESSION_ADOBE_DEFLATE}};
    for (const Case& c : others) {
      ASSERT_EQ(TiffApi().ConvertBMP2TIFF(t.c_str(), b.c_str(), 1, c.value, (signed char)c.flag), RX_OK);
      TIFF* tif = TIFFOpen(t.c_str(), "r");
      ASSERT_TRUE(tif);
      uint16_t compression = 0;
      TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
      TIFFClose(tif);
      EXPECT_EQ(compression, c.compression) << "value " << c.value << " flag " << c.flag;
    }
  }
}

}  // namespace
