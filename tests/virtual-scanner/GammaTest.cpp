// The gamma memory: what the driver's gamma upload writes is held in the
// chip's form and read back, and the gamma stage turns a 16-bit sample into
// the 8-bit level the map gives it.
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "DeviceFixture.h"

namespace {

using Map = std::function<uint16_t(uint32_t)>;

// The maps of the upload's edge cases: identity, complement, half, and one
// that starts at 0x1000.
const std::pair<const char*, Map> kMaps[] = {
    {"identity", [](uint32_t x) { return uint16_t(x); }},
    {"complement", [](uint32_t x) { return uint16_t(65535 - x); }},
    {"half", [](uint32_t x) { return uint16_t(x / 2); }},
    {"from 0x1000", [](uint32_t x) { return uint16_t(std::min<uint32_t>(0x1000 + x, 65535)); }},
};

std::vector<uint8_t> LittleEndian(const uint16_t* words, size_t n) {
  std::vector<uint8_t> b;
  for (size_t i = 0; i < n; ++i) {
    b.push_back(uint8_t(words[i]));
    b.push_back(uint8_t(words[i] >> 8));
  }
  return b;
}

// The samples a check walks: a stride over the range and both ends.
std::vector<uint32_t> Samples() {
  std::vector<uint32_t> s;
  for (uint32_t x = 0; x < 65536; x += 251) s.push_back(x);
  s.push_back(255);
  s.push_back(256);
  s.push_back(65535);
  return s;
}

class Gamma : public DeviceTest {};

// GL846: per channel 256 points, entry i the map at (i + 1) x 256, and the
// start, N and F registers, as the driver's upload writes them.
TEST_F(Gamma, TheGl846TablesReadBackAndMapSamples) {
  Open("default");
  ASSERT_TRUE(Set("GMMENB", 1));
  const char* z[3] = {"RGMM_Z", "GGMM_Z", "BGMM_Z"};
  const char* n[3] = {"RGMM_N", "GGMM_N", "BGMM_N"};
  const char* f[3] = {"RGMM_F", "GGMM_F", "BGMM_F"};
  const Map maps[3] = {kMaps[0].second, kMaps[1].second, kMaps[2].second};
  std::array<std::array<uint16_t, 256>, 3> tables{};
  for (int c = 0; c < 3; ++c) {
    for (uint32_t i = 0; i < 255; ++i) tables[size_t(c)][i] = maps[c]((i + 1) * 256);
    tables[size_t(c)][255] = maps[c](65535);
    ASSERT_TRUE(Set(z[c], (maps[c](0) * 256) & 0xFFFF) && Set(n[c], 0) && Set(f[c], 1));
    std::vector<uint8_t> bytes = LittleEndian(tables[size_t(c)].data(), 256);
    unsigned len = 512;
    ASSERT_TRUE(usb.WriteData(GammaAddr(c), bytes.data(), len));
  }
  const vscan::GammaView g = scanner->Gamma();
  EXPECT_TRUE(g.enabled);
  EXPECT_TRUE(g.points);
  EXPECT_EQ(g.table, tables);
  EXPECT_EQ(g.start, (std::array<uint16_t, 3>{0, 0xFF00, 0}));
  EXPECT_EQ(g.startFlag, (std::array<bool, 3>{false, false, false}));
  EXPECT_EQ(g.finalFlag, (std::array<bool, 3>{true, true, true}));
  for (uint32_t x : Samples())
    for (int c = 0; c < 3; ++c) EXPECT_EQ(scanner->ApplyGamma(c, uint16_t(x)), maps[c](x) >> 8) << c << " " << x;
}

// The threshold tables of the GL841 and GL843 family, built as the driver's
// SetGamma builds them (not inverted).
struct Thresholds {
  std::array<uint16_t, 256> t{};
  bool decreasing = false, zero = false, full = false;
};

Thresholds Build(const Map& map) {
  Thresholds r;
  const bool rising = map(0) <= map(65535);
  r.decreasing = !rising;
  const int k0 = (rising ? map(0) : map(65535)) >> 8;
  const uint16_t fill = rising ? 0 : 0xFFFF, endFill = rising ? 0xFFFF : 0;
  r.zero = k0 > 0;
  r.t[0] = k0 > 0 ? uint16_t(k0) : fill;
  for (int k = 1; k <= k0; ++k) r.t[size_t(k)] = fill;
  int k = k0 + 1;
  for (int i = 0; i < 65535 && k <= 255; ++i) {
    const uint32_t j = rising ? uint32_t(i + 1) : uint32_t(65534 - i);
    if (map(j) >= 256 * k) r.t[size_t(k++)] = uint16_t(j);
  }
  if (k <= 255) {
    r.full = true;
    r.t[255] = uint16_t(k - 1);
    for (int e = k; e < 255; ++e) r.t[size_t(e)] = endFill;
  }
  return r;
}

TEST_F(Gamma, TheThresholdTablesReadBackAndMapSamples) {
  for (const char* model : {"gl841", "gl843", "gl843ex"}) {
    for (const auto& [name, map] : kMaps) {
      SCOPED_TRACE(std::string(model) + ", " + name);
      Open(model);
      const Thresholds th = Build(map);
      std::array<uint16_t, 768> all{};
      for (int c = 0; c < 3; ++c) std::copy(th.t.begin(), th.t.end(), all.begin() + 256 * c);
      std::vector<uint8_t> bytes = LittleEndian(all.data(), all.size());
      unsigned len = 1536;
      ASSERT_TRUE(usb.WriteSramData(0, bytes.data(), len));
      ASSERT_TRUE(Set("DECFLAG", th.decreasing) && Set("GMMZR", th.zero) && Set("GMMZG", th.zero) &&
                  Set("GMMZB", th.zero) && Set("GMMFFR", th.full) && Set("GMMFFG", th.full) && Set("GMMFFB", th.full) &&
                  Set("GMMENB", 1));
      const vscan::GammaView g = scanner->Gamma();
      EXPECT_FALSE(g.points);
      EXPECT_TRUE(g.enabled);
      EXPECT_EQ(g.decreasing, th.decreasing);
      for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(g.table[size_t(c)], th.t);
        EXPECT_EQ(g.zero[size_t(c)], th.zero);
        EXPECT_EQ(g.full[size_t(c)], th.full);
      }
      for (uint32_t x : Samples()) EXPECT_EQ(scanner->ApplyGamma(1, uint16_t(x)), map(x) >> 8) << x;
    }
  }
}

}  // namespace
