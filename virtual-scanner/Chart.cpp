// The built-in test chart: paper white with sharp-edged black blocks, a row
// of gray patches, a row of colour patches, fine vertical and horizontal
// lines and a wide white field, in document coordinates (1/1200 inch).
#include <cstdio>

#include "Image.h"

namespace vscan {

namespace {
std::vector<ChartFeature> Build() {
  std::vector<ChartFeature> f;
  auto add = [&](const std::string& name, int x0, int y0, int x1, int y1, Rgb r) {
    f.push_back({name, x0, y0, x1, y1, r});
  };
  const double k = glass::kBlack;
  // Sharp edges: two black blocks.
  add("block-left", 600, 600, 3000, 1800, {k, k, k});
  add("block-right", 6600, 600, 9600, 1800, {k, k, k});
  // Gray patches, darkest first.
  const double grays[6] = {0.05, 0.20, 0.35, 0.50, 0.65, 0.80};
  for (int i = 0; i < 6; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "gray-%d", i);
    add(name, 600 + 1500 * i, 2400, 1800 + 1500 * i, 3600, {grays[i], grays[i], grays[i]});
  }
  // Colour patches.
  const Rgb colours[6] = {{0.80, 0.08, 0.08}, {0.08, 0.70, 0.08}, {0.08, 0.08, 0.80},
                          {0.08, 0.70, 0.80}, {0.80, 0.08, 0.70}, {0.85, 0.80, 0.08}};
  const char* names[6] = {"red", "green", "blue", "cyan", "magenta", "yellow"};
  for (int i = 0; i < 6; ++i) add(names[i], 600 + 1500 * i, 4200, 1800 + 1500 * i, 5400, colours[i]);
  // Fine lines: 1/100 inch wide, 1/25 inch apart.
  for (int i = 0; i < 50; ++i) {
    char name[24];
    std::snprintf(name, sizeof name, "vline-%d", i);
    add(name, 600 + 48 * i, 6000, 612 + 48 * i, 7200, {k, k, k});
  }
  for (int i = 0; i < 25; ++i) {
    char name[24];
    std::snprintf(name, sizeof name, "hline-%d", i);
    add(name, 3600, 6000 + 48 * i, 6000, 6012 + 48 * i, {k, k, k});
  }
  // A wide field of the paper itself, for flatness.
  add("white", 600, 7800, 9600, 9600, {glass::kWhite, glass::kWhite, glass::kWhite});
  return f;
}
}  // namespace

const std::vector<ChartFeature>& ChartLayout() {
  static const std::vector<ChartFeature> features = Build();
  return features;
}

}  // namespace vscan
