/*
 * Passes each form of BMP page input on to the writer that takes it and returns that writer's
 * status unchanged.
 */
#include "PDFApi.h"

int PDFApi::ConvertBMP2PDF(uint16_t pages, const char* pdfPath, const char* bmpPath, int quality,
                           std::vector<uint32_t>* missing) {
  return VT_RX_BMP2PDF(bmpPath, pages, pdfPath, quality, 0, missing);
}

int PDFApi::ConvertBMP2PDF(const std::vector<std::string>& pages, const char* pdfPath, int quality,
                           std::vector<uint32_t>* missing) {
  return RX_WritePdf(pages, pdfPath, quality, missing);
}

int PDFApi::ConvertBMP2PDF(const tagRX_IMAGE_OBJECT& page, const char* pdfPath, int quality) {
  // The list holds the address of page, not a copy, so page must stay alive until the writer
  // returns.
  return RX_WritePdf(std::vector<const tagRX_IMAGE_OBJECT*>{&page}, pdfPath, quality);
}
