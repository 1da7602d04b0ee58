// Where the GL843 family and the GL846 keep the image buffer, the user-data
// records and the gamma tables in controller memory.
#pragma once

namespace memorymap {

// Start of the image buffer by DPIHW, in 32-byte units.
inline unsigned int ImageStart(int dpihw) {
  static const unsigned int kStart[4] = {0x840, 0x1080, 0x2100, 0x4200};
  return kStart[dpihw & 3];
}

// Start of the user-data records by DRAMSEL and DPIHW: near the end of the
// memory the DRAMSEL names (64 KB for the sizes it does not name).
inline unsigned int UserBase(int dramsel, int dpihw) {
  const bool low = dpihw == 0;
  switch (dramsel) {
    case 2:
      return low ? 0x3FFC0 : 0x3FF00;
    case 3:
      return low ? 0x7FEC0 : 0x7FF80;
    case 4:
      return low ? 0xFFFC0 : 0xFFF00;
    case 5:
      return low ? 0x1FFEC0 : 0x1FFF80;
    default:
      return low ? 0xFFC0 : 0xFF00;
  }
}

// Bus address of the GL846's gamma table n: red, green, blue 0x200 apart; any
// other n is the red table.
inline unsigned int GammaStart(int n) {
  switch (n) {
    case 1:
      return 0x1000200;
    case 2:
      return 0x1000400;
    default:
      return 0x1000000;
  }
}

}  // namespace memorymap
