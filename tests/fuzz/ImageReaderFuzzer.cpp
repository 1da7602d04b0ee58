// Fuzzes the image readers (BMP, JPEG, PNG, TIFF and PDF): any bytes as a
// file, asked for its page count and first page as the application asks, then
// its last page; every row of a page read is touched. The run's memory limit
// catches a reader that allocates more than its file can hold.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "Imaging/Files.h"

namespace {

std::string g_file;

unsigned Touch(const tagRX_IMAGE_OBJECT& image) {
  unsigned sum = 0;
  for (uint32_t y = 0; y < image.height(); ++y)
    for (uint32_t i = 0; i < image.bpl(); ++i) sum += image.row(y)[i];
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/dravex-image-fuzz-XXXXXX";
  if (!mkdtemp(dir)) return 0;
  g_file = std::string(dir) + "/input";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = fopen(g_file.c_str(), "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  volatile unsigned sink = 0;
  tagRX_FILE_INFO info;
  if (RX_GetFileInfo(g_file.c_str(), 2, info) == RX_OK && info.lastPage > 0) {
    RxImage last;
    if (RX_ReadImage(&last, g_file.c_str(), int(info.lastPage), 1, 0) == RX_OK) sink = sink + Touch(*last);
  }
  RxImage first;
  if (RX_ReadImage(&first, g_file.c_str(), -1, 1, 0) == RX_OK) sink = sink + Touch(*first);
  (void)sink;
  return 0;
}
