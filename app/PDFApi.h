// PDF documents from BMP pages.
#pragma once

#include "Imaging/Files.h"

class PDFApi {
 public:
  // One BMP path, or a page list of paths each followed by "*"; the status of
  // the writer, and the pages it left out in *missing (VT_RX_BMP2PDF).
  int ConvertBMP2PDF(uint16_t pages, const char* pdfPath, const char* bmpPath, int quality,
                     std::vector<uint32_t>* missing = nullptr);
  // The same from the list of BMP paths, one page each in their order.
  int ConvertBMP2PDF(const std::vector<std::string>& pages, const char* pdfPath, int quality,
                     std::vector<uint32_t>* missing = nullptr);
  // The one-page PDF of a page in memory: the PDF its BMP file gives,
  // without reading that file again.
  int ConvertBMP2PDF(const tagRX_IMAGE_OBJECT& page, const char* pdfPath, int quality);
};
