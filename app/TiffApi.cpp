/*
 * Forwards to the TIFF writer, which takes the BMP path first.
 */
#include "TiffApi.h"

int TiffApi::ConvertBMP2TIFF(const char* tiffPath, const char* bmpPath, int page, int compression, signed char flag) {
  return VT_RX_BMP2TIFF_EX(bmpPath, tiffPath, compression, page, int(flag));
}
