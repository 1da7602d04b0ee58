// Where the GL646 keeps its motor tables, user data, image buffer, gamma tables
// and shading areas, by the memory row its DPIHW field picks.
#include "GL646.h"

const unsigned short CGL646::m_memap[4][8] = {
    {0x0000, 0x02A0, 0x0540, 0x0800, 0x0820, 0x0900, 0x0C00, 0x1500},
    {0x0000, 0x0550, 0x0AA0, 0x1000, 0x1020, 0x1100, 0x1400, 0x1D00},
    {0x0000, 0x0A80, 0x1500, 0x1F80, 0x1FA0, 0x2000, 0x2300, 0x2C00},
    {0, 0, 0, 0, 0, 0, 0, 0},
};

CGL646::CGL646() : m_pRegBuf(GetRegBuf()), m_pRegMap(m_pRegBuf) {}

CGL646::~CGL646() = default;

namespace {
// Register 0x05: DPIHW in bits 7-6 picks the row; bits 5-4 the gamma layout.
int Row(const unsigned char* map) {
  return (map[0x05] >> 6) & 3;
}
int GammaLayout(const unsigned char* map) {
  return (map[0x05] >> 4) & 3;
}
}  // namespace

unsigned short CGL646::MotorAddr(int n) {
  return static_cast<unsigned short>(m_memap[Row(m_pRegMap)][3] + 16u * unsigned(n));
}

unsigned int CGL646::UserAddr(int n) {
  return m_memap[Row(m_pRegMap)][4] + unsigned(n);
}

// The row has image starts for gamma layouts 0 and 1 only. Layouts 2 and 3
// (which only a model's register values can set) take the start of layout 1,
// the later one, rather than a word past the row.
unsigned int CGL646::ImageAddr() {
  return m_memap[Row(m_pRegMap)][GammaLayout(m_pRegMap) == 0 ? 6 : 7];
}

unsigned short CGL646::GammaAddr(int n) {
  const unsigned step = 0x100u + 0x300u * unsigned(GammaLayout(m_pRegMap));
  return static_cast<unsigned short>(m_memap[Row(m_pRegMap)][5] + unsigned(n) * step);
}

// Words 0 to 7 of the row; any other n answers 0, the start of shading area 0.
unsigned short CGL646::ShadingAddr(int n) {
  return n >= 0 && n < 8 ? m_memap[Row(m_pRegMap)][n] : 0;
}
