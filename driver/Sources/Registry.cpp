#include "Registry.h"

#include <strings.h>

CRegistry::PropRow CRegistry::m_prop[kPropCount] = {
#define DRAVEX_SETTING(name, count, accessor) {#name, count, 0},
#include "SettingKeys.def"
#undef DRAVEX_SETTING
};

int CRegistry::m_PropSize = 0;

CRegistry::CRegistry() : m_nRevision(-1) {
  if (m_PropSize == 0) {
    int sum = 0;
    for (PropRow& row : m_prop) {
      row.offset = sum;
      sum += 2 * row.count;
    }
    m_PropSize = sum;
  }
  m_values.assign(m_PropSize, 0);
}

CRegistry::~CRegistry() = default;

int CRegistry::FindProp(const char* key) {
  if (!key) return -1;
  for (int k = 0; k < kPropCount; ++k)
    if (strcasecmp(m_prop[k].key, key) == 0) return k;
  return -1;
}
