// Where the GL843 in its extended layout keeps its user data and image buffer
// (MemoryMap.h); it has no motor-table, gamma or shading address.
#include "GL843Ex.h"

#include "MemoryMap.h"

CGL843Ex::CGL843Ex() : m_pRegBuf(GetRegBuf()), m_pRegMap(m_pRegBuf) {}

CGL843Ex::~CGL843Ex() = default;

unsigned short CGL843Ex::MotorAddr(int) {
  return 0;
}

unsigned int CGL843Ex::UserAddr(int n) {
  const int dramsel = DRAMSEL(false);
  return memorymap::UserBase(dramsel, DPIHW(false)) + unsigned(n);
}

unsigned int CGL843Ex::ImageAddr() {
  return memorymap::ImageStart(DPIHW(false));
}

unsigned int CGL843Ex::GammaAddr(int) {
  return 0;
}

unsigned short CGL843Ex::ShadingAddr(int) {
  return 0;
}
