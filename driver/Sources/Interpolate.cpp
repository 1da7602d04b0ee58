// Resolution conversion with a box filter: a line resampled across
// (InterpolateX), and the lines of a scan resampled down it (CInterpolate).
#include "Interpolate.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// The weights of an output pixel add up to in, so a sum can reach in times the largest sample; the
// cap on in bounds these sums, which are kept in an int.
template <class T>
bool ValidX(const T* src, T* dst, int in, int out, int samplesPerPixel) {
  return src != nullptr && dst != nullptr && in > 0 && out > 0 && in <= kInterpolateMaxIn<T> && samplesPerPixel >= 1 &&
         samplesPerPixel <= 3;
}

// srcPixels bounds the input; every pixel read has a positive weight.
template <class T, int kSpp>
void ResampleSpp(const T* src, T* dst, int in, int out, int pixels, long long srcPixels) {
  // Input pixels past this one are read as this one, so a source shorter than the conversion needs
  // ends in copies of its last pixel.
  const long long last = srcPixels - 1;
  if (out % in == 0) {
    // A whole number of copies of each input pixel, each copy one store of
    // a word as wide as the pixel or wider: the bytes past the pixel are the
    // next input pixel's, and the next output pixel's store overwrites them,
    // so the wide store is used only where both pixels exist.
    constexpr size_t kBytes = sizeof(T) * kSpp;
    constexpr size_t kWide = kBytes <= 2 ? kBytes : kBytes <= 4 ? 4 : 8;
    const int copies = out / in;
    const auto* from = reinterpret_cast<const unsigned char*>(src);
    auto* to = reinterpret_cast<unsigned char*>(dst);
    // The pixels whose copies all take the wide store, doubled apart.
    const long long wide = std::min(last, static_cast<long long>(pixels - 1) / copies);
    long long cur = 0;
    // Doubling needs no tests inside its loop: cur < wide already ensures a next input pixel and a
    // next output pixel. For 7 output pixels wide is at most 3, so at most pixels 0 to 5 are
    // written here and the last spill lands in a pixel still to come.
    if (copies == 2) {
      for (; cur < wide; ++cur, to += 2 * kBytes) {
        unsigned char word[kWide];
        std::memcpy(word, from + cur * static_cast<long long>(kBytes), kWide);
        std::memcpy(to, word, kWide);
        std::memcpy(to + kBytes, word, kWide);
      }
    }
    int p = static_cast<int>(cur) * copies;
    for (; p < pixels; ++cur) {
      const long long at = cur < last ? cur : last;
      const unsigned char* s = from + at * static_cast<long long>(kBytes);
      const int n = copies < pixels - p ? copies : pixels - p;
      if (kWide == kBytes || (at < last && p + n < pixels)) {
        unsigned char word[kWide];
        std::memcpy(word, s, kWide);
        for (int k = 0; k < n; ++k, to += kBytes) std::memcpy(to, word, kWide);
      } else {
        for (int k = 0; k < n; ++k, to += kBytes) std::memcpy(to, s, kBytes);
      }
      p += n;
    }
    return;
  }
  // Each input pixel is worth out units and each output pixel takes in units, so no fractions are
  // needed. With in 2 and out 3, pixels A and B give A, (A + B) / 2 and B: of A's 3 units, 2 go to
  // the first output and 1 to the second, which takes its other unit from B.
  long long cur = 0;  // current input pixel
  auto at = [&](long long pixel, int c) -> int { return src[(pixel < last ? pixel : last) * kSpp + c]; };
  int r = out;  // units of the current input pixel not yet used
  for (int p = 0; p < pixels; ++p, dst += kSpp) {
    if (r >= in) {
      for (int c = 0; c < kSpp; ++c) dst[c] = static_cast<T>(at(cur, c));
      r -= in;
      if (r == 0) {
        ++cur;
        r = out;
      }
      continue;
    }
    int sum[kSpp];
    for (int c = 0; c < kSpp; ++c) sum[c] = at(cur, c) * r;
    ++cur;
    int w = in - r;  // units still needed
    while (w >= out) {
      for (int c = 0; c < kSpp; ++c) sum[c] += at(cur, c) * out;
      ++cur;
      w -= out;
    }
    if (w > 0) {
      for (int c = 0; c < kSpp; ++c) sum[c] += at(cur, c) * w;
    }
    for (int c = 0; c < kSpp; ++c) dst[c] = static_cast<T>(sum[c] / in);
    // What the last part left of its input pixel; if w was 0, cur already stands on an untouched
    // pixel and r is a full out.
    r = out - w;
  }
}

template <class T>
void ResampleX(const T* src, T* dst, int in, int out, int spp, int pixels, long long srcPixels) {
  if (spp == 1)
    ResampleSpp<T, 1>(src, dst, in, out, pixels, srcPixels);
  else if (spp == 2)
    ResampleSpp<T, 2>(src, dst, in, out, pixels, srcPixels);
  else
    ResampleSpp<T, 3>(src, dst, in, out, pixels, srcPixels);
}

}  // namespace

template <class T>
bool InterpolateX(const T* src, T* dst, int in, int out, int samplesPerPixel, int dstBytes) {
  if (!ValidX(src, dst, in, out, samplesPerPixel) || dstBytes <= 0) return false;
  const int pixels = dstBytes / (static_cast<int>(sizeof(T)) * samplesPerPixel);
  if (pixels == 0) return false;
  // Without a source size the caller must supply all the input the output needs: pixels * in /
  // out, rounded up. Three pixels from 300 to 200 need 5 input pixels, 4.5 rounded up.
  const long long covered = (static_cast<long long>(pixels) * in + out - 1) / out;
  ResampleX(src, dst, in, out, samplesPerPixel, pixels, covered);
  return true;
}

template <class T>
bool InterpolateX(const T* src, T* dst, int in, int out, int samplesPerPixel, int dstBytes, int srcBytes) {
  if (!ValidX(src, dst, in, out, samplesPerPixel) || dstBytes <= 0 || srcBytes <= 0) return false;
  const int pixelBytes = static_cast<int>(sizeof(T)) * samplesPerPixel;
  const int pixels = dstBytes / pixelBytes;
  const int srcPixels = srcBytes / pixelBytes;
  if (pixels == 0 || srcPixels == 0) return false;
  ResampleX(src, dst, in, out, samplesPerPixel, pixels, srcPixels);
  return true;
}

template bool InterpolateX<unsigned char>(const unsigned char*, unsigned char*, int, int, int, int);
template bool InterpolateX<unsigned short>(const unsigned short*, unsigned short*, int, int, int, int);
template bool InterpolateX<unsigned char>(const unsigned char*, unsigned char*, int, int, int, int, int);
template bool InterpolateX<unsigned short>(const unsigned short*, unsigned short*, int, int, int, int, int);

CInterpolate::CInterpolate() = default;
CInterpolate::~CInterpolate() = default;

template <>
CInterpolate::LineState& CInterpolate::StateOf<unsigned char>() {
  return m_state8;
}
template <>
CInterpolate::LineState& CInterpolate::StateOf<unsigned short>() {
  return m_state16;
}

// A null src sets up or resets; after that each call takes one step with a line. Answer 1 took the
// line and wrote nothing, 2 wrote dst but the same src must be passed again, 3 wrote dst and is
// done with src. From 300 to 200, calls with lines A, B, B, C answer 1, 2, 1, 3 and give (2A + B)
// / 3 and (B + 2C) / 3.
template <class T>
int CInterpolate::InterpolateY(const T* src, T* dst, int in, int out, int bytes, bool duplex) {
  LineState& st = StateOf<T>();
  std::lock_guard<std::mutex> hold(st.guard);

  if (src == nullptr) {
    st.fDuplex = duplex;
    st.iSide = 0;
    // Dropped before the checks, so a failed setup leaves no buffer and later calls with a line
    // fail too.
    st.tmp[0].reset();
    st.tmp[1].reset();
    if (bytes == 0) return 0;
    const int num = bytes > 0 ? bytes / static_cast<int>(sizeof(T)) : 0;
    if (num <= 0 || in <= 0 || out <= 0 || in > kInterpolateMaxIn<T>) return kInterpolateFailed;
    for (int side = 0; side < (duplex ? 2 : 1); ++side) {
      st.tmp[side].reset(new (std::nothrow) int[num]);
      if (!st.tmp[side]) {
        st.tmp[0].reset();
        st.tmp[1].reset();
        return kInterpolateFailed;
      }
    }
    st.srcdpi = in;
    st.tardpi = out;
    st.iBytes = bytes;
    st.num = num;
    st.iS[0] = st.iS[1] = 0;
    // iT is what the current input line still has to give; iT 0 means an output line is begun and
    // iS units of it are missing.
    st.iT[0] = st.iT[1] = out;
    return 0;
  }

  const int s = st.iSide;
  int* sums = st.tmp[s].get();
  if (sums == nullptr || dst == nullptr) return kInterpolateFailed;
  int result;
  int& iT = st.iT[s];
  int& iS = st.iS[s];
  if (iT > 0 && iT >= st.srcdpi) {
    std::memcpy(dst, src, st.iBytes);
    iT -= st.srcdpi;
    if (iT == 0) {
      iT = st.tardpi;
      result = 3;
    } else {
      result = 2;
    }
  } else if (iT > 0) {
    // An assignment, not an addition: it starts the new output line and replaces the old sums.
    for (int i = 0; i < st.num; ++i) sums[i] = src[i] * iT;
    iS = st.srcdpi - iT;
    iT = 0;
    result = 1;
  } else if (iS >= st.tardpi) {
    for (int i = 0; i < st.num; ++i) sums[i] += src[i] * st.tardpi;
    iS -= st.tardpi;
    if (iS == 0) {
      for (int i = 0; i < st.num; ++i) dst[i] = static_cast<T>(sums[i] / st.srcdpi);
      iT = st.tardpi;
      result = 3;
    } else {
      result = 1;
    }
  } else {
    if (iS > 0) {
      for (int i = 0; i < st.num; ++i) sums[i] += src[i] * iS;
    }
    for (int i = 0; i < st.num; ++i) dst[i] = static_cast<T>(sums[i] / st.srcdpi);
    iT = st.tardpi - iS;
    iS = 0;
    result = 2;
  }
  // The sides alternate per call, whatever the answer, so in duplex the caller must pass the two
  // sides in strict turn. A failed call returns earlier and does not switch.
  if (st.fDuplex) st.iSide ^= 1;
  return result;
}

template int CInterpolate::InterpolateY<unsigned char>(const unsigned char*, unsigned char*, int, int, int, bool);
template int CInterpolate::InterpolateY<unsigned short>(const unsigned short*, unsigned short*, int, int, int, bool);

// Answers 0 when the dpi agree and no conversion is needed, 1 when lines must go through
// InterpolateY, or kInterpolateFailed. The old state goes first, so equal dpi leave nothing set
// up.
int CInterpolate::StartLines(int hwBits, int hwYdpi, int reqYdpi, int hwBytesPerLine, int sideMode) {
  StopLines();
  if (hwYdpi == reqYdpi) return 0;
  const bool duplex = sideMode == 6;
  const int result = IsWide(hwBits)
                         ? InterpolateY<unsigned short>(nullptr, nullptr, hwYdpi, reqYdpi, hwBytesPerLine, duplex)
                         : InterpolateY<unsigned char>(nullptr, nullptr, hwYdpi, reqYdpi, hwBytesPerLine, duplex);
  // A line of 0 bytes sets nothing up: a failure here.
  if (result != 0 || hwBytesPerLine == 0) return kInterpolateFailed;
  return 1;
}

// Both sample widths are cleared, because the width last used is not kept; a bytes of 0 makes each
// call return before it allocates.
void CInterpolate::StopLines() {
  InterpolateY<unsigned char>(nullptr, nullptr, 0, 0, 0, false);
  InterpolateY<unsigned short>(nullptr, nullptr, 0, 0, 0, false);
}
