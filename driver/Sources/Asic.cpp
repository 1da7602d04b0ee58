// The controller object's construction, the lamp state kept across driver
// objects and the line's geometry: bits per pixel, pixels and bytes per line,
// the sensor's resolution and the line-rate colour mode.
#include "Asic.h"

#include <cstring>

std::atomic<int> g_iLampStartTicks{0};
std::atomic<bool> g_fTALampEnable{false};

// The step tables, the buffer segment and the user-data copy start cleared, so
// that nothing the owners have not filled yet reaches the device as chance bytes.
CAsic::CAsic() : m_nPosition(0), m_wBufferBlocks(0), m_nLampStartTick(0), m_nLampSelect(0) {
  std::memset(m_wScanTable, 0, sizeof m_wScanTable);
  std::memset(m_wFastTable, 0, sizeof m_wFastTable);
  std::memset(m_nShadingAddr, 0, sizeof m_nShadingAddr);
  std::memset(m_UserData, 0, sizeof m_UserData);
}

CAsic::~CAsic() = default;

// The shortest line the sensor allows, in pixel clocks. A model without a
// SensorSpeed (0) counts as speed 1: the longest such line, never a division
// by zero.
int CAsic::MinTG() {
  int speed = SensorSpeed();
  if (speed <= 0) speed = 1;
  return ((5504 << _DPIHW(false)) / speed) >> _TGTIME(false);
}

// Line art first, so a line-art setting with BITSET 1 still gives 1 bit.
int CAsic::PixelBits() {
  const int depth = IsBW() ? 1 : Is16Bits() ? 16 : 8;
  return IsColor() ? 3 * depth : depth;
}

// The window in sensor pixels at the hardware resolution, scaled to the
// output resolution.
int CAsic::LinePixels() {
  const int end = _ENDPIXEL(false);
  const int start = _STRPIXEL(false);
  const int dpiset = _DPISET(false);
  const int dpihw = _DPIHW(false);
  return static_cast<int>(static_cast<long long>(end - start) * dpiset / (600 << dpihw));
}

int CAsic::LineBytes() {
  return (LinePixels() * PixelBits() + 7) / 8;
}

int CAsic::SensorDpi() {
  const int hw = HwDpi();
  return hw > 0 ? hw : AsicDpi();
}

// Colour lines that arrive as three sensor lines: a contact sensor or the
// line-rate scan mode of the GL841 and the GL646.
bool CAsic::IsLineRate() {
  const unsigned short bcd = Bcd();
  if (bcd > 0x3FF) return false;
  if (bcd > 0x2FF) return IsCis() || _SCANMOD(false) == 4;
  return IsCis() || _FASTMOD(false) == 1;
}
