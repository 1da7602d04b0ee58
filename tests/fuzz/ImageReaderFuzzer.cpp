// Fuzzes the image readers (BMP, JPEG, PNG, TIFF and PDF): any bytes as a
// file, asked for its page count and first page as the application asks, then
// its last page; every row of a page read is touched. The run's memory limit
// catches a reader that allocates more than its file can hold.
#include <cstdint>
#include <string>

#include "FuzzInput.h"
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
  const std::string dir = fuzzinput::MakeFolder("dravex-image-fuzz");
  if (dir.empty()) return 0;
  g_file = dir + "/input";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!fuzzinput::WriteFile(g_file, data, size)) return 0;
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
