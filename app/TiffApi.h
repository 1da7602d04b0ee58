// TIFF documents from BMP pages.
#pragma once

#include "Imaging/Files.h"

class TiffApi {
 public:
  // Page 1 starts the file, page k adds page k; the status of the writer.
  int ConvertBMP2TIFF(const char* tiffPath, const char* bmpPath, int page, int compression, signed char flag);
};
