// A client of the installed headers that registers with the driver and ends:
// the registration opens the scanner, and so the virtual scanner's module
// when DRAVEX_VIRTUAL_SCANNER names a model. Exits 0 when it registered.
#include <dravex/ScanApi.h>

#include <cstdio>

int main() {
  SCANAPI_ENTRY* table = SCANAPI_GetFunctionTable();
  tagSCANAPI_VERSION_INFO version{};
  const int registered = reinterpret_cast<SCANAPI_Register>(table[0])(&version);
  if (registered != SCANAPI_OK) {
    std::printf("registration: %d\n", registered);
    return 1;
  }
  reinterpret_cast<SCANAPI_Unregister>(table[1])();
  return 0;
}
