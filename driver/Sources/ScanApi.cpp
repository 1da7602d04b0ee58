#include "ScanApi.h"

#include <mutex>

std::atomic<int> g_iLampStartTicks{0};
std::atomic<bool> g_fTALampEnable{false};

SCANAPI_ENTRY* lpfnScandrv = nullptr;

namespace {

SCANAPI_ENTRY ScanfnTable[kScanApiSlots];

// The entries in slot order; slots 28 and 29 stay empty.
void FillFunctionTable(SCANAPI_ENTRY* table) {
  for (int i = 0; i < kScanApiSlots; ++i) table[i] = nullptr;
}

}  // namespace

SCANAPI_ENTRY* SCANAPI_GetFunctionTable(void) {
  // Filled once, whichever thread asks first; the others wait for it.
  static std::once_flag filled;
  std::call_once(filled, [] {
    if (!ScanfnTable[0]) FillFunctionTable(ScanfnTable);
  });
  return ScanfnTable;
}

bool DllMain_attach(void*, void*) {
  lpfnScandrv = SCANAPI_GetFunctionTable();
  return true;
}

void DllMain_dettach(void) { lpfnScandrv = nullptr; }
