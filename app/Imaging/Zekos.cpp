/*
 * Filters scanned images, estimates a black-and-white threshold and finds the page's box and
 * angle. The threshold estimate reduces each pixel to one of 256 grey levels, trims both ends of
 * the histogram and looks for the best split. Auto-crop is a chain: the image becomes a foreground
 * mask, the mask becomes labelled areas, the largest area gives the box, and lines fitted to its
 * edges give the angle. No state outlives a call.
 */
#include "Imaging/Zekos.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

// Only the filter of the record is read; its other fields and the trailing arguments have no
// effect.
RxImage ZEKOS_Descreen(const tagRX_IMAGE_OBJECT& image, const tagZEKOS_DESCREEN& record, long, void*,
                       unsigned long) {
  if (!record.filter) {
    RX_Fail(RX_ERR_PARAM, "descreen without a filter");
    return nullptr;
  }
  return RX_ApplyFilter(image, *record.filter);
}

namespace {

// Every branch must leave v below 256, since it indexes hist directly. Line art fills just the two
// end bins.
std::vector<uint64_t> grayHistogram(const tagRX_IMAGE_OBJECT& image) {
  std::vector<uint64_t> hist(256, 0);
  const uint32_t type = image.type();
  for (uint32_t y = 0; y < image.height(); ++y) {
    const uint8_t* row = image.row(y);
    for (uint32_t x = 0; x < image.width(); ++x) {
      uint32_t v;
      switch (type) {
        case RX_TYPE_LINEART: v = RX_LineArtBit(row, x) ? 255 : 0; break;
        case RX_TYPE_GRAY8: v = row[x]; break;
        case RX_TYPE_COLOR24: {
          const uint8_t* p = row + size_t(x) * 3;
          // Samples lie blue, green, red, and the weights add up to 1000, so white stays at 255;
          // the 500 rounds to nearest. Blue 10, green 20, red 30 give 22350 / 1000 = 22.
          v = (114u * p[0] + 587u * p[1] + 299u * p[2] + 500u) / 1000u;
          break;
        }
        case RX_TYPE_GRAY16: {
          uint16_t s;
          std::memcpy(&s, row + 2 * size_t(x), 2);
          v = s >> 8;
          break;
        }
        default: {
          uint16_t s[3];
          std::memcpy(s, row + 6 * size_t(x), 6);
          v = ((114u * s[0] + 587u * s[1] + 299u * s[2] + 500u) / 1000u) >> 8;
        }
      }
      ++hist[v];
    }
  }
  return hist;
}

}  // namespace

int ZEKOS_CalculateThreshold(uint32_t* threshold, const tagRX_IMAGE_OBJECT& image, int, int, const double* ratios) {
  if (!threshold) return RX_Fail(RX_ERR_PARAM, "no threshold to fill");
  std::vector<uint64_t> hist = grayHistogram(image);
  // The darkest and brightest ratios of the pixels are left out, then Otsu.
  const uint64_t total = uint64_t(image.width()) * image.height();
  // Each cut is held to half of the pixels, so the two together can empty the histogram but not
  // ask for more than it holds. A null ratios cuts nothing.
  const double lowCut = ratios ? std::clamp(ratios[0], 0.0, 0.5) : 0.0;
  const double highCut = ratios ? std::clamp(ratios[1], 0.0, 0.5) : 0.0;
  // Rounded down, then taken from level 0 upwards: 1001 pixels at a ratio of 0.25 give 250. If
  // level 0 holds 200 and level 1 holds 100, they end at 0 and 50.
  uint64_t drop = uint64_t(total * lowCut);
  for (uint32_t v = 0; v < 256 && drop; ++v) {
    const uint64_t d = std::min(drop, hist[v]);
    hist[v] -= d, drop -= d;
  }
  drop = uint64_t(total * highCut);
  for (uint32_t v = 256; v-- > 0 && drop;) {
    const uint64_t d = std::min(drop, hist[v]);
    hist[v] -= d, drop -= d;
  }
  double sum = 0, count = 0;
  for (uint32_t v = 0; v < 256; ++v) sum += double(v) * hist[v], count += hist[v];
  // An empty image, or cuts that took every pixel, leaves the start value as it was and still
  // succeeds.
  if (count == 0) return RX_OK;
  double sumB = 0, wB = 0, best = -1;
  uint32_t at = *threshold;
  // Levels up to t form the dark class, the rest the bright one. With 100 pixels at 50 and 100 at
  // 200, t = 50 gives 100 * 100 * 150 * 150; the equal splits up to 199 do not replace it, so the
  // threshold is 51, the first level past the dark class.
  for (uint32_t t = 0; t < 256; ++t) {
    wB += hist[t];
    if (wB == 0) continue;
    const double wF = count - wB;
    if (wF == 0) break;
    sumB += double(t) * hist[t];
    const double mB = sumB / wB, mF = (sum - sumB) / wF;
    const double between = wB * wF * (mB - mF) * (mB - mF);
    if (between > best) best = between, at = t + 1;
  }
  *threshold = std::min<uint32_t>(at, 255);
  return RX_OK;
}

namespace {

// Foreground mask: pixels outside every background range in use.
std::vector<uint8_t> foreground(const tagRX_IMAGE_OBJECT& image, const tagZEKOS_BACKGROUND_COLOR* bg) {
  const uint32_t w = image.width(), h = image.height(), type = image.type();
  std::vector<uint8_t> mask(size_t(w) * h, 0);
  // A null background or a count of 0 makes every pixel foreground; a count above 5 is held to the
  // array's size.
  const uint32_t n = bg ? std::min<uint32_t>(bg->count, 5) : 0;
  auto isBackground = [&](uint32_t r, uint32_t g, uint32_t b) {
    for (uint32_t i = 0; i < n; ++i) {
      const tagRX_COLOR_BYTE& lo = bg->ranges[i].low.byte;
      const tagRX_COLOR_BYTE& hi = bg->ranges[i].high.byte;
      if (r >= lo.red && r <= hi.red && g >= lo.green && g <= hi.green && b >= lo.blue && b <= hi.blue) return true;
    }
    return false;
  };
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = image.row(y);
    uint8_t* m = mask.data() + size_t(y) * w;
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t r, g, b;
      switch (type) {
        case RX_TYPE_LINEART: r = g = b = RX_LineArtBit(row, x) ? 255 : 0; break;
        case RX_TYPE_GRAY8: r = g = b = row[x]; break;
        case RX_TYPE_COLOR24: b = row[3 * size_t(x)], g = row[3 * size_t(x) + 1], r = row[3 * size_t(x) + 2]; break;
        case RX_TYPE_GRAY16: {
          uint16_t s;
          std::memcpy(&s, row + 2 * size_t(x), 2);
          r = g = b = s >> 8u;
          break;
        }
        default: {
          uint16_t s[3];
          std::memcpy(s, row + 6 * size_t(x), 6);
          b = s[0] >> 8u, g = s[1] >> 8u, r = s[2] >> 8u;
        }
      }
      m[x] = isBackground(r, g, b) ? 0 : 1;
    }
  }
  return mask;
}

// Labels 4-connected runs with union-find; returns the label of every pixel
// (0 background) and the pixel count per label.
struct Components {
  std::vector<uint32_t> label;
  std::vector<uint64_t> size;
};

// Each step also points a at its grandparent, which shortens later walks. A root is its own
// parent, and merges point larger ids to smaller ones, so the walk ends.
uint32_t findRoot(std::vector<uint32_t>& parent, uint32_t a) {
  while (parent[a] != a) a = parent[a] = parent[parent[a]];
  return a;
}

Components label(const std::vector<uint8_t>& mask, uint32_t w, uint32_t h) {
  Components c;
  c.label.assign(size_t(w) * h, 0);
  std::vector<uint32_t> parent{0};
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* m = mask.data() + size_t(y) * w;
    uint32_t* l = c.label.data() + size_t(y) * w;
    const uint32_t* up = y ? l - w : nullptr;
    for (uint32_t x = 0; x < w; ++x) {
      if (!m[x]) continue;
      const uint32_t left = x ? l[x - 1] : 0, above = up ? up[x] : 0;
      if (!left && !above) {
        const uint32_t id = uint32_t(parent.size());
        parent.push_back(id);
        l[x] = id;
      } else if (left && above) {
        // Two areas meet here and the smaller root wins. In a U shape whose arms got 1 and 2, the
        // joining pixel gets 1 and parent[2] becomes 1; pixels already labelled 2 are corrected by
        // the second pass.
        const uint32_t a = findRoot(parent, left), b = findRoot(parent, above);
        l[x] = std::min(a, b);
        parent[std::max(a, b)] = std::min(a, b);
      } else {
        l[x] = left ? left : above;
      }
    }
  }
  for (uint32_t i = 0; i < parent.size(); ++i) parent[i] = findRoot(parent, i);
  c.size.assign(parent.size(), 0);
  for (uint32_t& v : c.label)
    if (v) v = parent[v], ++c.size[v];
  return c;
}

struct Fit {
  double slope = 0;
  size_t points = 0;
};

// Robust least-squares slope of v over u; points beyond 1.5 of the first fit are dropped.
Fit fitLine(const std::vector<std::pair<double, double>>& pts) {
  Fit f;
  if (pts.size() < 20) return f;
  auto solve = [](const std::vector<std::pair<double, double>>& p, double& a, double& b) {
    double su = 0, sv = 0, suu = 0, suv = 0;
    for (auto& [u, v] : p) su += u, sv += v, suu += u * u, suv += u * v;
    const double n = double(p.size()), d = n * suu - su * su;
    if (d == 0) return false;
    a = (n * suv - su * sv) / d;
    b = (sv - a * su) / n;
    return true;
  };
  double a, b;
  if (!solve(pts, a, b)) return f;
  std::vector<std::pair<double, double>> kept = pts;
  // The wide limit first removes gross outliers, so that the second round measures against a line
  // they no longer pull. Distances are in v, and keeping fewer than 20 points in either round
  // gives no fit.
  for (double limit : {4.0, 1.5}) {
    std::vector<std::pair<double, double>> next;
    for (auto& p : kept)
      if (std::fabs(p.second - (a * p.first + b)) <= limit) next.push_back(p);
    if (next.size() < 20 || !solve(next, a, b)) return f;
    kept.swap(next);
  }
  f.slope = a;
  f.points = kept.size();
  return f;
}

}  // namespace

int ZEKOS_AutoCrop(const tagRX_IMAGE_OBJECT& image, const tagZEKOS_AUTOCROP_PARAM& param, uint32_t*,
                   std::unique_ptr<tagZEKOS_AUTOCROP_RESULT>* result) {
  if (!result) return RX_Fail(RX_ERR_PARAM, "no place for the auto-crop result");
  result->reset();
  const uint32_t w = image.width(), h = image.height();
  const std::vector<uint8_t> mask = foreground(image, param.background);
  Components c = label(mask, w, h);
  // Entry 0 of the sizes stays 0, so best = 0 after the loop means there is no foreground pixel.
  // On equal sizes the lower label wins.
  uint32_t best = 0;
  for (uint32_t i = 1; i < c.size.size(); ++i)
    if (c.size[i] > c.size[best]) best = i;
  if (best == 0) return RX_Fail(RX_ERR_PARAM, "no page found on the background");
  int32_t l = int32_t(w), t = int32_t(h), r = -1, b = -1;
  for (uint32_t y = 0; y < h; ++y) {
    const uint32_t* row = c.label.data() + size_t(y) * w;
    for (uint32_t x = 0; x < w; ++x)
      if (row[x] == best) l = std::min(l, int32_t(x)), r = std::max(r, int32_t(x)), t = std::min(t, int32_t(y)),
                          b = std::max(b, int32_t(y));
  }
  auto out = std::make_unique<tagZEKOS_AUTOCROP_RESULT>();
  out->left = l, out->top = t, out->right = r + 1, out->bottom = b + 1;
  // Edge profiles over the middle 70% of each side, leaving out the corners
  // and points on the image border.
  const auto at = [&](int32_t x, int32_t y) { return c.label[size_t(y) * w + size_t(x)] == best; };
  std::vector<std::pair<double, double>> topPts, bottomPts, leftPts, rightPts;
  // Integer division: for columns 10 to 109, 99 * 15 / 100 = 14, so x runs from 24 to 95.
  const int32_t x0 = l + (r - l) * 15 / 100, x1 = r - (r - l) * 15 / 100;
  for (int32_t x = x0; x <= x1; ++x) {
    int32_t y = t;
    while (y <= b && !at(x, y)) ++y;
    if (y <= b && y > 0) topPts.emplace_back(x, y);
    y = b;
    while (y >= t && !at(x, y)) --y;
    if (y >= t && y < int32_t(h) - 1) bottomPts.emplace_back(x, y);
  }
  const int32_t y0 = t + (b - t) * 15 / 100, y1 = b - (b - t) * 15 / 100;
  for (int32_t y = y0; y <= y1; ++y) {
    int32_t x = l;
    while (x <= r && !at(x, y)) ++x;
    if (x <= r && x > 0) leftPts.emplace_back(y, x);
    x = r;
    while (x >= l && !at(x, y)) --x;
    if (x >= l && x < int32_t(w) - 1) rightPts.emplace_back(y, x);
  }
  double sum = 0, weight = 0;
  for (auto* pts : {&topPts, &bottomPts}) {
    const Fit f = fitLine(*pts);
    if (f.points) sum += std::atan(f.slope) * double(f.points), weight += double(f.points);
  }
  for (auto* pts : {&leftPts, &rightPts}) {
    const Fit f = fitLine(*pts);
    // The sides are fitted as x over y, which keeps their slopes small. A page whose top edge has
    // slope 0.1 has sides of slope -0.1 in these terms, so the sign is turned before averaging.
    // Sides with more points weigh more.
    if (f.points) sum += -std::atan(f.slope) * double(f.points), weight += double(f.points);
  }
  out->angle = weight > 0 ? sum / weight * 180.0 / M_PI : 0.0;
  *result = std::move(out);
  return RX_OK;
}
