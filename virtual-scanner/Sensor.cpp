// The image sensor: per photosite and colour a dark level and a response
// that vary across the line from the model's seed, and seeded converter
// noise. The levels are converter counts at front-end gain 1.
#include <cmath>

#include "Device.h"
#include "Image.h"

namespace vscan {

namespace {
uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}
// A uniform value in [-1, 1) from the seed and three indices.
double Uniform(uint64_t seed, uint64_t a, uint64_t b, uint64_t c) {
  const uint64_t h = Mix(seed ^ Mix(a ^ Mix(b ^ Mix(c))));
  return double(h >> 11) * (2.0 / 9007199254740992.0) - 1.0;
}

constexpr double kDarkCounts = 1600;    // 2.5 % of full scale
constexpr double kDarkSpread = 0.25;    // +-25 % from photosite to photosite
constexpr double kResponseSpread = 0.04;
constexpr double kFallOff = 0.03;       // less light towards the ends of the line
constexpr double kNoiseCounts = 0.002 * 65535;
constexpr double kStripCounts = 26000;  // the white strip on red
constexpr double kColour[3] = {1.0, 0.95, 0.85};
}  // namespace

double WhiteCounts(const ModelConfig&, int channel) {
  return kStripCounts / glass::kWhite * kColour[channel < 0 || channel > 2 ? 1 : channel];
}

void SensorModel::Seed(const ModelConfig& config, uint64_t s) {
  seed = s;
  photosites = config.sensorPixels;
  dark_.assign(size_t(photosites) * 3, 0);
  response_.assign(size_t(photosites) * 3, 0);
  for (int p = 0; p < photosites; ++p) {
    const double t = photosites > 1 ? 2.0 * p / (photosites - 1) - 1.0 : 0;
    for (int c = 0; c < 3; ++c) {
      dark_[size_t(p) * 3 + c] = float(kDarkCounts * (1 + kDarkSpread * Uniform(seed, 1, uint64_t(p), uint64_t(c))));
      response_[size_t(p) * 3 + c] =
          float((1 + kResponseSpread * Uniform(seed, 2, uint64_t(p), uint64_t(c))) * (1 - kFallOff * t * t));
    }
  }
  noise_.resize(2 * kNoiseSpan);
  for (size_t i = 0; i < kNoiseSpan; ++i) noise_[i] = noise_[kNoiseSpan + i] = float(kNoiseCounts * Uniform(seed, 4, i, 0));
}

double SensorModel::Dark(int p, int c) const {
  if (p < 0 || p >= photosites || c < 0 || c > 2) return DarkOfPeriod(p);
  return dark_[size_t(p) * 3 + size_t(c)];
}

double SensorModel::Response(int p, int c) const {
  if (p < 0 || p >= photosites || c < 0 || c > 2) return 0;
  return response_[size_t(p) * 3 + size_t(c)];
}

double SensorModel::DarkOfPeriod(int period) const {
  return kDarkCounts * (1 + kDarkSpread * Uniform(seed, 3, uint64_t(int64_t(period)), 0));
}

// One hash a line and colour picks where its samples start in the table.
const float* SensorModel::Noise(uint64_t line, int c, int n) const {
  const uint64_t h = Mix(seed ^ (line * 0xD6E8FEB86659FD93ull) ^ (uint64_t(c) << 62));
  const size_t from = size_t(h % kNoiseSpan);
  if (size_t(n) <= kNoiseSpan) return noise_.data() + from;
  longNoise_.resize(size_t(n));
  for (size_t i = 0; i < size_t(n); ++i) longNoise_[i] = noise_[(from + i) % kNoiseSpan];
  return longNoise_.data();
}

// ---- control and observation ----

double VirtualScanner::SensorDark(int photosite, int channel) const {
  std::lock_guard g(lock_);
  return device_->sensor.Dark(photosite, channel);
}

double VirtualScanner::SensorResponse(int photosite, int channel) const {
  std::lock_guard g(lock_);
  return device_->sensor.Response(photosite, channel);
}

double VirtualScanner::SensorWhite(int channel) const { return WhiteCounts(Config(), channel); }

double VirtualScanner::PeriodDark(int period) const {
  std::lock_guard g(lock_);
  return device_->sensor.DarkOfPeriod(period);
}

void VirtualScanner::SetSensorSeed(uint64_t seed) {
  std::lock_guard g(lock_);
  device_->sensor.Seed(device_->config, seed);
}

}  // namespace vscan
