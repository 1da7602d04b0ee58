// The scan layout: the origin, page and shading areas from the settings, the
// origin record in the scanner and the add-on adjustment.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "DriverShared.h"
#include "Scan.h"

namespace {

constexpr int kSourceAdf = 4;
constexpr int32_t kOriginValid = 0x7878;

// Fields of the origin record in the host copy of the user-data block.
enum OriginField { kFlatX, kFlatY, kAdfX, kAdfY, kFlatValid, kAdfValid };

int32_t Field(const unsigned char* data, OriginField f) {
  const unsigned char* p = data + 2 + 4 * f;
  return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

}  // namespace

bool CScan::GetLayout() {
  // Origin, page and shading areas from the settings.
  for (int i = 0; i < 2; ++i) m_Origin[i] = AreaOrigin()[i];
  for (int i = 0; i < 5; ++i) m_AreaPage[i] = AreaPage()[i];
  for (int i = 0; i < 5; ++i) m_AreaShading[i] = AreaShading()[i];

  // The origin record when the settings ask for it.
  if (m_Origin[0] == -1 || m_Origin[1] == -1) {
    if (ReadUserData(1) && Field(m_UserData, kFlatValid) == kOriginValid) {
      if (m_Origin[0] == -1) {
        m_Origin[0] = Field(m_UserData, kFlatX);
        if (m_nSource == kSourceAdf && DeviceCap.pSource[0] != nullptr) m_Origin[0] -= AreaFindOrigin()[4];
      }
      if (m_Origin[1] == -1) m_Origin[1] = Field(m_UserData, kFlatY);
    } else {
      m_Origin[0] = m_Origin[1] = 0;
    }
  }

  // The add-on adjustment, in 1/300 inch.
  int adjust[2] = {0, 0};
  char name[] = "AdjustOrigin";
  if (!ReadAddOn(name, adjust, 2)) adjust[0] = adjust[1] = 0;
  if (adjust[0] != 0 || adjust[1] != 0) {
    m_Origin[0] += adjust[0] * UnitDpi() / 300;
    m_Origin[1] += adjust[1] * UnitDpi() / 300;
  }

  m_Origin[0] = std::max(m_Origin[0], 0);
  m_Origin[1] = std::max(m_Origin[1], 0);

  // The feeder origin, from the settings or the origin record.
  for (int i = 0; i < 2; ++i) m_AdfOrigin[i] = AdfOrigin()[i];
  if (m_AdfOrigin[0] == -1 || m_AdfOrigin[1] == -1) {
    if (ReadUserData(1) && Field(m_UserData, kAdfValid) == kOriginValid) {
      if (m_AdfOrigin[0] == -1) m_AdfOrigin[0] = Field(m_UserData, kAdfX);
      if (m_AdfOrigin[1] == -1) m_AdfOrigin[1] = Field(m_UserData, kAdfY);
    } else {
      m_AdfOrigin[0] = m_AdfOrigin[1] = 0;
    }
  }
  return true;
}

bool CScan::IsOriginFound() {
  if (m_nSource == kSourceAdf) {
    if (AdfOrigin()[0] != -1 && AdfOrigin()[1] != -1) return true;
    return ReadUserData(1) && Field(m_UserData, kAdfValid) == kOriginValid;
  }
  if (AreaOrigin()[0] != -1 && AreaOrigin()[1] != -1) return true;
  return ReadUserData(1) && Field(m_UserData, kFlatValid) == kOriginValid;
}
