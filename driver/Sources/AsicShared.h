// Helpers the controller object's source files share.
#pragma once

#include <algorithm>
#include <climits>

namespace asic {

// The entries a host motor table holds.
constexpr int kMotorTableEntries = 2048;

inline unsigned char Byte(int v) {
  return static_cast<unsigned char>(v);
}

inline int ClampInt(long long v) {
  return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

}  // namespace asic
