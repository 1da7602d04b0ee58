// A client of the installed library that sees nothing but the installed
// headers: the table, two entries that need no device, and the exported data
// of both entries, by name and by dlsym. Exits 0 when they answer as
// documented, else names what did not.
#include <dlfcn.h>
#include <dravex/ScanApi.h>
#include <dravex/ScanDrv.h>

#include <cstdio>
#include <cstring>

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

  // The command block's records, found by name in the library.
  struct Record {
    const char* name;
    const void* declared;
    size_t size;
  };
  const Record records[] = {
      {"sCaps", &sCaps, sizeof sCaps},       {"rLensInf", &rLensInf, sizeof rLensInf},
      {"tLensInf", &tLensInf, sizeof tLensInf}, {"nLensInf", &nLensInf, sizeof nLensInf},
      {"aLensInf", &aLensInf, sizeof aLensInf}, {"rModeInf", &rModeInf, sizeof rModeInf},
      {"tModeInf", &tModeInf, sizeof tModeInf}, {"nModeInf", &nModeInf, sizeof nModeInf},
      {"aModeInf", &aModeInf, sizeof aModeInf}, {"MapInfo", &MapInfo, sizeof MapInfo},
  };
  for (const Record& r : records) {
    const void* found = dlsym(RTLD_DEFAULT, r.name);
    if (!found || found != r.declared) {
      std::printf("%s\n", r.name);
      return Fail("a command-block record is not exported");
    }
  }
  const unsigned char caps[8] = {0, 0, 3, 0, 4, 0, 4, 0};
  if (std::memcmp(&sCaps, caps, sizeof caps) != 0 || sCaps.PageWidth != 2550 || sCaps.PageLength != 3508)
    return Fail("sCaps");
  if (rLensInf.XResolution[2] != 9600 || aLensInf.Length[2] != 4200 || tLensInf.XResolution[1] != 600)
    return Fail("the lens records");
  if (nModeInf.Modes[0] != 2 || aModeInf.Modes[1] != 2 || rModeInf.XResolution[0] != 50)
    return Fail("the mode records");
  const unsigned short map[5] = {0xFFFF, 3, 2, 0x4000, 4};
  if (std::memcmp(&MapInfo, map, sizeof map) != 0) return Fail("MapInfo");
  return 0;
}
