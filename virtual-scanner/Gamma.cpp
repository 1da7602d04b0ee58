// The gamma stage: the tables as the controller holds them and the 8-bit
// output they give a 16-bit sample. GL846: per channel 256 output points in
// the bus space (entry i at input (i + 1) x 256, xGMM_Z at input 0),
// interpolated. GL841, GL843, GL843Ex: per channel 256 thresholds in table
// memory from address 0; the output is the number of levels whose threshold
// the sample has reached (DECFLAG: from the top down), starting at the first
// entry when GMMZ is set and capped at the last entry when GMMFF is set.
#include <algorithm>

#include "Device.h"

namespace vscan {

namespace {
const char* const kZ[3] = {"RGMM_Z", "GGMM_Z", "BGMM_Z"};
const char* const kN[3] = {"RGMM_N", "GGMM_N", "BGMM_N"};
const char* const kF[3] = {"RGMM_F", "GGMM_F", "BGMM_F"};
const char* const kZero[3] = {"GMMZR", "GMMZG", "GMMZB"};
const char* const kFull[3] = {"GMMFFR", "GMMFFG", "GMMFFB"};
}  // namespace

GammaView GammaOf(const Device& d) {
  GammaView g;
  g.enabled = d.Written("GMMENB") != 0;
  if (d.IsGL846()) {
    g.points = true;
    for (int c = 0; c < 3; ++c) {
      for (uint32_t i = 0; i < 256; ++i) {
        auto it = d.memory.apb.find(layout::kGammaBase + 0x200 * uint32_t(c) + 2 * i);
        g.table[size_t(c)][i] = it == d.memory.apb.end() ? 0 : it->second;
      }
      g.start[size_t(c)] = uint16_t(d.Written(kZ[c]));
      g.startFlag[size_t(c)] = d.Written(kN[c]) != 0;
      g.finalFlag[size_t(c)] = d.Written(kF[c]) != 0;
    }
    return g;
  }
  if (d.config.chip == Chip::GL646) return g;  // the GL646 layout's gamma memory: not modelled
  for (int c = 0; c < 3; ++c) {
    for (uint32_t k = 0; k < 256; ++k) {
      const uint16_t a = uint16_t(2 * (256 * uint32_t(c) + k));
      g.table[size_t(c)][k] = uint16_t(d.memory.sram.Get(a) | d.memory.sram.Get(uint16_t(a + 1)) << 8);
    }
    g.zero[size_t(c)] = d.Written(kZero[c]) != 0;
    g.full[size_t(c)] = d.Written(kFull[c]) != 0;
  }
  g.decreasing = d.Written("DECFLAG") != 0;
  return g;
}

uint8_t ApplyGamma(const GammaView& g, int channel, uint16_t sample) {
  const size_t c = channel >= 0 && channel < 3 ? size_t(channel) : 0;
  const std::array<uint16_t, 256>& t = g.table[c];
  if (g.points) {
    const size_t s = sample >> 8;
    const int64_t from = s == 0 ? g.start[c] : t[s - 1], to = t[s];
    const int64_t v = from + (to - from) * int64_t(sample & 0xFF) / 256;
    return uint8_t(std::clamp<int64_t>(v, 0, 0xFFFF) >> 8);
  }
  const int first = g.zero[c] ? std::min<int>(t[0], 255) : 0;
  const int last = g.full[c] ? 254 : 255;
  int level = first;
  for (int k = first + 1; k <= last; ++k)
    if (g.decreasing ? t[size_t(k)] >= sample : t[size_t(k)] <= sample) ++level;
  if (g.full[c]) level = std::min<int>(level, t[255]);
  return uint8_t(std::min(level, 255));
}

GammaView VirtualScanner::Gamma() const {
  std::lock_guard g(lock_);
  return GammaOf(*device_);
}

uint8_t VirtualScanner::ApplyGamma(int channel, uint16_t sample) const {
  return vscan::ApplyGamma(Gamma(), channel, sample);
}

}  // namespace vscan
