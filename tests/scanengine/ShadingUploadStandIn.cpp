// Stand-ins for the shading upload's packing, which the library does not
// have yet: the words unpacked (as controllers below release 0x300 take
// them) and a line-rate record's planes whole. The load's tests link these;
// once the library packs, they link the library alone.
#include <cstring>

#include "Scan.h"

int CScan::NormalizeWriteBuf(unsigned short* dst, unsigned short* src, int words) {
  std::memcpy(dst, src, size_t(words) * 2);
  return words * 2;
}

int CScan::AbstractShadingData(unsigned char*) {
  return m_ShadingHeader.planeLength > 1 ? int(m_ShadingHeader.planeLength) * 4 : 0;
}
