// Where the GL846 keeps its motor tables, user data, image buffer and gamma
// tables in controller memory (MemoryMap.h).
#include "GL846.h"

#include "MemoryMap.h"

CGL846::CGL846() : m_pRegBuf(GetRegBuf()), m_pRegMap(m_pRegBuf) {}

CGL846::~CGL846() = default;

// Tables 0 to 4, 0x4000 apart.
unsigned int CGL846::MotorAddr(int n) {
  return 0x10000000u + 0x4000u * unsigned(n);
}

// A bus address: record n + 1 lies one byte after record n, not 32, so record 0
// covers the first 31 bytes of record 1, its marker included. The driver
// interface must not write record 0 (the lamp record, never read back) on this
// chip: it would wipe the stored origins. Clearing record 0 before record 1 is
// harmless.
unsigned int CGL846::UserAddr(int n) {
  const int dramsel = DRAMSEL(false);
  return memorymap::UserBase(dramsel, DPIHW(false)) + unsigned(n);
}

unsigned int CGL846::ImageAddr() {
  return memorymap::ImageStart(DPIHW(false));
}

unsigned int CGL846::GammaAddr(int n) {
  return memorymap::GammaStart(n);
}

unsigned int CGL846::ShadingAddr(int) {
  return 0;
}
