// The compressed image stream: one continuous MSB-first bit string. Each
// byte is coded as its difference (mod 256, taken as -128..127) from the
// byte at the same index mod 3 before it (colour) or the byte before it
// (gray); the predictors start at 0. A code is a prefix that gives k, then k
// bits v: the difference is v when v's first bit is 1, else v - (2^k - 1).
//   k 0: 00   1: 01   2: 100   3: 101   4: 1100   5: 1101   6: 11100
//   7: 11101   8: 1111 and one ignored bit
#include "Image.h"

namespace vscan {

namespace {
struct Prefix {
  uint32_t bits;
  int count;
};
constexpr Prefix kPrefix[9] = {{0b00, 2},    {0b01, 2},    {0b100, 3},   {0b101, 3},  {0b1100, 4},
                               {0b1101, 4}, {0b11100, 5}, {0b11101, 5}, {0b11110, 5}};
}  // namespace

void StreamEncoder::Put(uint32_t bits, int count, std::vector<uint8_t>* out) {
  for (int i = count - 1; i >= 0; --i) {
    acc_ = acc_ << 1 | ((bits >> i) & 1);
    if (++fill_ == 8) {
      out->push_back(uint8_t(acc_));
      acc_ = 0;
      fill_ = 0;
    }
  }
}

void StreamEncoder::Encode(const uint8_t* bytes, size_t n, std::vector<uint8_t>* out) {
  for (size_t i = 0; i < n; ++i, ++index_) {
    uint8_t& last = last_[colour_ ? index_ % 3 : 0];
    const int delta = int(int8_t(uint8_t(bytes[i] - last)));
    last = bytes[i];
    const int magnitude = delta < 0 ? -delta : delta;
    int k = 0;
    while ((1 << k) <= magnitude) ++k;
    Put(kPrefix[k].bits, kPrefix[k].count, out);
    if (k) Put(uint32_t(delta > 0 ? delta : delta + (1 << k) - 1), k, out);
  }
}

void StreamEncoder::Flush(std::vector<uint8_t>* out) {
  if (fill_) Put(0, 8 - fill_, out);
}

std::vector<uint8_t> CompressStream(const std::vector<uint8_t>& bytes, bool colour) {
  StreamEncoder e(colour);
  std::vector<uint8_t> out;
  e.Encode(bytes.data(), bytes.size(), &out);
  e.Flush(&out);
  return out;
}

std::vector<uint8_t> DecompressStream(const std::vector<uint8_t>& codes, size_t bytes, bool colour) {
  std::vector<uint8_t> out;
  out.reserve(bytes);
  size_t bit = 0;
  const size_t total = codes.size() * 8;
  auto take = [&]() -> int {
    if (bit >= total) return -1;
    const int b = (codes[bit / 8] >> (7 - bit % 8)) & 1;
    ++bit;
    return b;
  };
  std::array<uint8_t, 3> last{};
  while (out.size() < bytes) {
    int k;
    const int b1 = take(), b2 = take();
    if (b2 < 0) break;
    if (!b1) {
      k = b2;
    } else if (!b2) {
      k = 2 + take();
    } else if (!take()) {
      k = 4 + take();
    } else if (!take()) {
      k = 6 + take();
    } else {
      take();
      k = 8;
    }
    uint32_t v = 0;
    for (int i = 0; i < k; ++i) v = v << 1 | uint32_t(take() > 0);
    if (bit > total) break;
    const int delta = k == 0 ? 0 : (v >> (k - 1)) & 1 ? int(v) : int(v) - ((1 << k) - 1);
    uint8_t& l = last[colour ? out.size() % 3 : 0];
    l = uint8_t(l + delta);
    out.push_back(l);
  }
  return out;
}

}  // namespace vscan
