// Where the GL848 keeps its motor tables, user data, image buffer and gamma
// tables in controller memory (MemoryMap.h).
#include "GL848.h"

#include "MemoryMap.h"

CGL848::CGL848() : m_pRegBuf(GetRegBuf()), m_pRegMap(m_pRegBuf) {}

CGL848::~CGL848() = default;

// Tables 1 to 5, 0x4000 apart.
unsigned int CGL848::MotorAddr(int n) {
  return 0x10000000u + 0x4000u * unsigned(n - 1);
}

unsigned int CGL848::UserAddr(int n) {
  const int dramsel = DRAMSEL(false);
  return memorymap::UserBase(dramsel, DPIHW(false)) + unsigned(n);
}

unsigned int CGL848::ImageAddr() {
  return memorymap::ImageStart(DPIHW(false));
}

unsigned int CGL848::GammaAddr(int n) {
  return memorymap::GammaStart(n);
}
