#include "PDFApi.h"

int PDFApi::ConvertBMP2PDF(uint16_t pages, const char* pdfPath, const char* bmpPath, int quality,
                           std::vector<uint32_t>* missing) {
  return VT_RX_BMP2PDF(bmpPath, pages, pdfPath, quality, 0, missing);
}
