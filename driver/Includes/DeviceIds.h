// The one scanner model this driver serves, by its fixed USB ids.
#pragma once

#include <cstdint>

inline constexpr uint16_t kScannerVendorId = 0x7A9B;
inline constexpr uint16_t kScannerProductId = 0x9100;
