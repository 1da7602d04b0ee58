// Where the GL841 keeps its motor tables, user data, image buffer and shading
// areas, by the memory row its DPIHW field picks; it has no gamma address.
#include "GL841.h"

const unsigned short CGL841::m_memap[4][8] = {
    {0x0000, 0x02A0, 0x0540, 0x0800, 0x08A0, 0x0900, 0x0900, 0x0000},
    {0x0000, 0x0550, 0x0AA0, 0x1000, 0x10A0, 0x1100, 0x1100, 0x0000},
    {0x0000, 0x0A80, 0x1500, 0x2000, 0x20A0, 0x2100, 0x2100, 0x0000},
    {0, 0, 0, 0, 0, 0, 0, 0},
};

CGL841::CGL841() : m_pRegBuf(GetRegBuf()), m_pRegMap(m_pRegBuf) {}

CGL841::~CGL841() = default;

namespace {
// DPIHW, register 0x05 bits 7-6, picks the row.
int Row(const unsigned char* map) {
  return (map[0x05] >> 6) & 3;
}
}  // namespace

unsigned short CGL841::MotorAddr(int n) {
  return static_cast<unsigned short>(m_memap[Row(m_pRegMap)][3] + 32u * unsigned(n));
}

unsigned int CGL841::UserAddr(int n) {
  return m_memap[Row(m_pRegMap)][4] + unsigned(n);
}

unsigned int CGL841::ImageAddr() {
  return m_memap[Row(m_pRegMap)][6];
}

unsigned int CGL841::GammaAddr(int) {
  return 0;
}

// Words 0 to 7 of the row; any other n answers 0, the start of shading area 0.
unsigned short CGL841::ShadingAddr(int n) {
  return n >= 0 && n < 8 ? m_memap[Row(m_pRegMap)][n] : 0;
}
