// The GL846's external memory, divided before each scan: the shading areas
// from block 10 up, then the image buffers.
#include <algorithm>
#include <cstdio>

#include "ConsoleDebugging.h"
#include "DriverShared.h"
#include "Scan.h"

namespace {

// Memory by DRAMSEL 1-6, in the units of the image-buffer boundaries.
constexpr int kMemorySize[6] = {1024, 4096, 8192, 16384, 32768, 65536};
// Register 0xF8 by FILTER: colour, red, green, blue.
constexpr unsigned char kGrayCode[4] = {0x05, 0x01, 0x23, 0x45};
constexpr int kFirstBlock = 10;
constexpr int kLastBlock = 0xFF;  // the block registers hold one byte
constexpr unsigned kShadingBase = 0x10000000;
constexpr unsigned kBlockBytes = 0x2000;

}  // namespace

// A layout whose blocks pass what their registers hold, or whose shading
// space leaves no image memory, is refused: nothing is written.
bool CScan::SDRAMPreSetting(tagIMG& image, int) {
  if (Bcd() < 0x600) return true;

  // The sensor's factor, the source whose capability gives the widest
  // line, the depth and the sides.
  int k = 1;
  float f = 3.0f;
  if (_CISSET(false) != 0) k = 3, f = 1.0f;
  int dpi = m_nLevelDpi;
  double width = 8.5;
  const SourceCapabilityRecord* cap = nullptr;
  if (m_nSource == 0)
    cap = &ReflectionCap;
  else if (m_nSource == 4)
    cap = &AdfCap;
  else if (m_nSource == 8)
    cap = ApplyAdfScan() != 0 ? &AdfCap : &SheetfedCap;
  if (cap) {
    dpi = static_cast<int>(cap->Mode.XResolution[3]);
    width = cap->Mode.MaxWidth;
  }
  // The entries of the whole line are one per pixel period of the sensor: the
  // areas hold them where the record's resolution is lower (a feeder read at
  // half the sensor's resolution), else the sides' uploads overlap.
  const int speed = SensorSpeed() > 0 ? SensorSpeed() : 1;
  dpi = std::max(dpi, SensorDpi() / speed);
  const int d = IsColor() ? 24 : image.bits;
  const bool twoSided = m_nSide == 6;
  if (twoSided) k *= 2;

  // The shading unit in 8 KiB blocks.
  const float S = static_cast<float>(dpi) * static_cast<float>(width) * 2.0f;
  const int unit = (static_cast<int>(S * f * 256 / 252 / 1024) >> 2) + 1;
  const int t = unit * k * 4;

  const bool rear = twoSided && !m_bFastGray;
  const int blocks = rear ? 6 : 3;
  const int top = kFirstBlock + (blocks - 1) * unit;
  const int dramsel = _DRAMSEL(false);
  if (dramsel < 1 || dramsel > 6) {
    LogPrint("SDRAMPreSetting: no memory size for DRAMSEL %d\n", dramsel);
    return false;
  }
  const int M = kMemorySize[dramsel - 1];
  if (top > kLastBlock || unit <= 0) {
    LogPrint("SDRAMPreSetting: shading block %d does not fit the block registers\n", top);
    return false;
  }
  if (M <= t + 40) {
    LogPrint("SDRAMPreSetting: %d units of memory leave no image buffer after %d\n", M, t + 40);
    return false;
  }

  // Front areas.
  int block[6];
  block[0] = kFirstBlock;
  for (int i = 1; i < blocks; ++i) block[i] = block[i - 1] + unit;
  for (int i = 0; i < 3; ++i) m_nShadingAddr[i] = static_cast<int>(block[i] * kBlockBytes + kShadingBase);
  for (unsigned char r = 0xD0; r <= 0xD2; ++r) WriteReg(r, static_cast<unsigned char>(block[0]));

  // Rear areas.
  if (rear) {
    for (int i = 3; i < 6; ++i) m_nShadingAddr[i] = static_cast<int>(block[i] * kBlockBytes + kShadingBase);
    for (unsigned char r = 0xD3; r <= 0xD5; ++r) WriteReg(r, static_cast<unsigned char>(block[3]));
    WriteReg(static_cast<unsigned char>(0xD4), static_cast<unsigned char>(block[0]));
    WriteReg(static_cast<unsigned char>(0xD1), static_cast<unsigned char>(block[3]));
    if (!IsColor()) {
      if (_FILTER(false) == 2) {
        WriteReg(static_cast<unsigned char>(0xD0), static_cast<unsigned char>(block[3]));
        WriteReg(static_cast<unsigned char>(0xD1), static_cast<unsigned char>(block[0]));
      } else {
        WriteReg(static_cast<unsigned char>(0xD1), static_cast<unsigned char>(block[3]));
      }
    }
  }

  // Image buffers in the memory after the shading space: six areas for
  // colour, two shared by the three groups otherwise. The last boundary lies
  // below M, so it fits its 16-bit register pair.
  int boundary[12];
  int L;
  if (d > 23) {
    L = (M - t - 40) / 6;
    boundary[0] = t + 40;
    for (int i = 1; i < 12; ++i) boundary[i] = boundary[i - 1] + (i & 1 ? L - 1 : 1);
  } else {
    L = (M - t - 40) / 2;
    for (int g = 0; g < 3; ++g) {
      boundary[4 * g] = t + 40;
      boundary[4 * g + 1] = t + 40 + L - 1;
      boundary[4 * g + 2] = t + 40 + L;
      boundary[4 * g + 3] = t + 40 + 2 * L - 1;
    }
  }
  m_wBufferBlocks = static_cast<unsigned short>(L);
  for (int i = 0; i < 12; ++i)
    WriteReg(static_cast<unsigned char>(0xE0 + 2 * i), static_cast<unsigned short>(boundary[i]));

  // The gray channel.
  const int filter = static_cast<int>(_FILTER(false));
  WriteReg(static_cast<unsigned char>(0xF8), kGrayCode[filter & 3]);
  return true;
}
