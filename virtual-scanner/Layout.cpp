// Where the controller keeps its motor tables and user-data records: the
// device's own memory map, by chip, DPIHW and DRAMSEL.
#include <algorithm>

#include "Device.h"

namespace vscan {
namespace layout {

namespace {
// GL646 and GL841, by DPIHW: start of the motor tables and of the user-data
// records, in 32-byte units.
constexpr uint16_t kMotor646[4] = {0x0800, 0x1000, 0x1F80, 0};
constexpr uint16_t kUser646[4] = {0x0820, 0x1020, 0x1FA0, 0};
constexpr uint16_t kMotor841[4] = {0x0800, 0x1000, 0x2000, 0};
constexpr uint16_t kUser841[4] = {0x08A0, 0x10A0, 0x20A0, 0};

// GL843 family and GL846: the end of the memory DRAMSEL selects, in the
// chip's address unit (32 bytes on the GL843s, a bus byte on the GL846), and
// how far below it the user-data records start, for DPIHW 0 and for the other
// DPIHW; DRAMSEL 3 and 5 keep a larger top for DPIHW 0, a smaller one for the
// others.
struct Dram {
  uint32_t end;
  uint32_t topAtDpihw0;
  uint32_t top;
};

Dram DramOf(int dramsel) {
  switch (dramsel) {
    case 2:
      return {1u << 18, 0x40, 0x100};
    case 3:
      return {1u << 19, 0x140, 0x80};
    case 4:
      return {1u << 20, 0x40, 0x100};
    case 5:
      return {1u << 21, 0x140, 0x80};
    default:
      return {1u << 16, 0x40, 0x100};
  }
}

uint32_t UserBase(int dramsel, int dpihw) {
  const Dram m = DramOf(dramsel);
  return m.end - (dpihw == 0 ? m.topAtDpihw0 : m.top);
}

uint32_t UserAddress(Chip chip, int dramsel, int dpihw, int n) {
  switch (chip) {
    case Chip::GL646:
      return 32u * (kUser646[dpihw & 3] + uint32_t(n));
    case Chip::GL841:
      return 32u * (kUser841[dpihw & 3] + uint32_t(n));
    case Chip::GL843:
    case Chip::GL843Ex:
      return 32u * (UserBase(dramsel, dpihw) + uint32_t(n));
    case Chip::GL846:
      break;
  }
  return UserBase(dramsel, dpihw) + uint32_t(n);
}
}  // namespace

uint32_t MotorSlot(const Device& d, int slot, bool* sram) {
  const int dpihw = int(d.Written("DPIHW"));
  *sram = false;
  switch (d.config.chip) {
    case Chip::GL646:
      return 32u * (kMotor646[dpihw] + 16u * uint32_t(slot - 1));
    case Chip::GL841:
      return 32u * (kMotor841[dpihw] + 32u * uint32_t(slot - 1));
    case Chip::GL843:
    case Chip::GL843Ex:
      *sram = true;
      return 0x3800u + 0x800u * uint32_t(slot);
    case Chip::GL846:
      break;
  }
  return 0x10000000u + 0x4000u * uint32_t(slot - 1);
}

uint32_t UserRecord(const Device& d, int n) {
  return UserAddress(d.config.chip, int(d.Written("DRAMSEL")), int(d.Written("DPIHW")), n);
}

std::vector<uint32_t> UserAreas(Chip chip) {
  std::vector<uint32_t> areas;
  for (int dramsel = 0; dramsel < 8; ++dramsel)
    for (int dpihw = 0; dpihw < 4; ++dpihw) {
      const uint32_t a = UserAddress(chip, dramsel, dpihw, 0);
      if (std::find(areas.begin(), areas.end(), a) == areas.end()) areas.push_back(a);
    }
  std::sort(areas.begin(), areas.end());
  return areas;
}

}  // namespace layout
}  // namespace vscan
