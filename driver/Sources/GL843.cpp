// Where the GL843 keeps its user data and image buffer (MemoryMap.h); it has no
// motor-table, gamma or shading address.
#include "GL843.h"

#include "MemoryMap.h"

CGL843::CGL843() : m_pRegBuf(GetRegBuf()), m_pRegMap(m_pRegBuf) {}

CGL843::~CGL843() = default;

unsigned short CGL843::MotorAddr(int) {
  return 0;
}

unsigned int CGL843::UserAddr(int n) {
  const int dramsel = DRAMSEL(false);
  return memorymap::UserBase(dramsel, DPIHW(false)) + unsigned(n);
}

unsigned int CGL843::ImageAddr() {
  return memorymap::ImageStart(DPIHW(false));
}

unsigned int CGL843::GammaAddr(int) {
  return 0;
}

unsigned short CGL843::ShadingAddr(int) {
  return 0;
}
