// A client of the installed library that sees nothing but the installed
// header: the table, two entries that need no device, and the exported data.
// Exits 0 when they answer as documented, else names what did not.
#include <dravex/ScanApi.h>

#include <cstdio>

namespace {

int Fail(const char* what) {
  std::printf("FAIL: %s\n", what);
  return 1;
}

}  // namespace

int main() {
  SCANAPI_ENTRY* table = SCANAPI_GetFunctionTable();
  if (!table || table != SCANAPI_GetFunctionTable()) return Fail("the table is not one static table");
  for (int slot = 0; slot < kScanApiSlots; ++slot) {
    const bool empty = slot == 28 || slot == 29;
    if ((table[slot] == nullptr) != empty) {
      std::printf("slot %d\n", slot);
      return Fail(empty ? "a reserved slot holds an entry" : "an entry is missing");
    }
  }

  auto ready = reinterpret_cast<SCANAPI_TestUnitReady>(table[10]);
  if (ready() != SCANAPI_OK) return Fail("TestUnitReady");

  // A letter page at 300 dpi, gray, in 1/300 inch.
  tagSCANAPI_SCAN_PROPERTY request{};
  request.Source = SCANAPI_SOURCE_FLATBED;
  request.PixelType = SCANAPI_MODE_GRAY;
  request.BitDepth = 8;
  request.XResolution = request.YResolution = 300;
  request.Width = 2550;
  request.Height = 3510;
  request.Unit = SCANAPI_UNIT_300;
  tagSCANAPI_IMAGE_INFO layout{};
  auto getLayout = reinterpret_cast<SCANAPI_GetImageLayout>(table[5]);
  if (getLayout(&request, &layout) != SCANAPI_OK) return Fail("GetImageLayout");
  if (layout.PixelsPerLine != 2550 || layout.BytesPerLine != 2550 || layout.Lines != 3510)
    return Fail("the layout of the page");

  if (DeviceCap.SourceCount != kScanApiSources) return Fail("DeviceCap");
  if (SevenSegmentMap[8 * 7 + 6] == 0) return Fail("SevenSegmentMap");
  return 0;
}
