// Where every register field of each controller chip sits in its register
// file: the device's own table, written from the chips' register maps. The
// device acts on some of the fields; the others it only holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VirtualScanner.h"

namespace vscan {

struct FieldPlace {
  std::string name;
  uint8_t reg;    // the field's (first) register
  uint8_t count;  // 1: bits of one register; 2 to 4: whole registers, the first most significant
  uint8_t mask;   // the field's bits when count is 1
};

// Every field of that chip.
const std::vector<FieldPlace>& ChipFields(Chip chip);
const FieldPlace* FindChipField(Chip chip, const std::string& name);
// The field as the device at that release decodes it: its chip's table; on
// the GL646's layout from release 0x200 the early GL841's own fields (the
// fast-stop deceleration, backward scan, line-counter clear, general-purpose
// lines 1-16, the lamp timer's multiplier, gamma flags and the rest) lie
// where the GL841 has them.
const FieldPlace* FindDeviceField(Chip chip, uint16_t bcd, const std::string& name);

// The field's value, right-aligned, from a register file read through read(r).
template <class Read>
uint32_t DecodeField(const FieldPlace& f, Read read) {
  if (f.count > 1) {
    uint32_t v = 0;
    for (int i = 0; i < f.count; ++i) v = v << 8 | read(uint8_t(f.reg + i));
    return v;
  }
  uint32_t v = read(f.reg) & f.mask;
  for (uint8_t m = f.mask; m && !(m & 1); m >>= 1) v >>= 1;
  return v;
}

}  // namespace vscan
