// Two-sided raw lines split into front and back lines, the one-sided feeder
// mirror and the averaging of multi-sample lines.
#include <algorithm>
#include <cstring>

#include "Scan.h"

namespace {

// Raw pair: the first half and the second half, n pixels of spp samples each.
// Gray: the front is the second half, the back the first. Colour: each half
// carries samples 0 and 2 of one side and sample 1 of the other.
template <class T>
void Split(const T* first, const T* second, T* front, T* back, int n, int spp, bool mirrorFront, bool mirrorBack) {
  // Mirroring reverses whole pixels and keeps the sample order inside each one. With n = 4 and
  // mirrorFront, k = 0 gives f = 3, so gray takes front[0] from second[3], and colour fills
  // front[0..2] from second[9], first[10] and second[11]. The outputs must not overlap the raw
  // halves, which are still being read while they are written.
  for (int k = 0; k < n; ++k) {
    const int f = mirrorFront ? n - 1 - k : k;
    const int r = mirrorBack ? n - 1 - k : k;
    if (spp == 1) {
      front[k] = second[f];
      back[k] = first[r];
    } else {
      front[3 * k] = second[3 * f];
      front[3 * k + 1] = first[3 * f + 1];
      front[3 * k + 2] = second[3 * f + 2];
      back[3 * k] = first[3 * r];
      back[3 * k + 1] = second[3 * r + 1];
      back[3 * k + 2] = first[3 * r + 2];
    }
  }
}

// One gray side: its half copied whole as a block, or sample by sample.
template <class T>
void GraySide(const T* src, T* dst, int n, bool mirror, bool block, int half) {
  // half counts bytes while n counts samples, so the block copy ignores both n and mirror, and dst
  // must have room for half bytes.
  if (block) {
    std::memcpy(dst, src, static_cast<size_t>(half));
    return;
  }
  for (int k = 0; k < n; ++k) dst[k] = src[mirror ? n - 1 - k : k];
}

// Both sides come from one line of n three-sample pixels: the front from sample 0, the back from
// sample 1, and sample 2 is not used. With n = 4 and only the front mirrored, k = 0 reads raw[9]
// and raw[1].
template <class T>
void ColorToGray(const T* raw, T* front, T* back, int n, bool mirrorFront, bool mirrorBack) {
  for (int k = 0; k < n; ++k) {
    front[k] = raw[3 * (mirrorFront ? n - 1 - k : k)];
    back[k] = raw[3 * (mirrorBack ? n - 1 - k : k) + 1];
  }
}

// Adds to what dest already holds, so dest must be zero beforehand for the result to be a plain
// average. Each sample is divided before it is added, which keeps the sum within T but rounds
// every term down: four samples of 255 give 4 * 63 = 252.
template <class T>
void Accumulate(const unsigned char* samples, unsigned char* dest, int stride, int count, int m) {
  T* d = reinterpret_cast<T*>(dest);
  for (int s = 0; s < m; ++s) {
    // stride is in bytes for both depths, because the offset is applied before the cast to T.
    const T* line = reinterpret_cast<const T*>(samples + static_cast<long>(s) * stride);
    for (int i = 0; i < count; ++i) d[i] = T(d[i] + line[i] / m);
  }
}

}  // namespace

void CScan::DuplexImageProcess(unsigned char* raw, unsigned char* front, unsigned char* back, int half, int bits) {
  const int n = m_imgHw.pixelsPerLine;
  const bool manual = AdfManualSetParam() != 0;
  // Without manual settings the front is mirrored and the back is not; otherwise entry 0 decides
  // for the front and entry 1 for the back.
  const bool mirrorFront = manual ? AdfDoMirrorImage()[0] != 0 : true;
  const bool mirrorBack = manual ? AdfDoMirrorImage()[1] != 0 : false;
  unsigned char* second = raw + half;
  switch (bits) {
    case 8:
      GraySide(second, front, n, mirrorFront, manual && !mirrorFront, half);
      // Without manual settings the back is unmirrored yet still goes sample by sample, so n
      // samples are written, not half bytes.
      GraySide(raw, back, n, mirrorBack, manual && !mirrorBack, half);
      break;
    case 16:
      GraySide(reinterpret_cast<unsigned short*>(second), reinterpret_cast<unsigned short*>(front), n, mirrorFront,
               manual && !mirrorFront, half);
      GraySide(reinterpret_cast<unsigned short*>(raw), reinterpret_cast<unsigned short*>(back), n, mirrorBack,
               manual && !mirrorBack, half);
      break;
    case 24:
      // Colour has no block copy and half only locates the second half, so each half must hold 3 *
      // n samples.
      Split(raw, second, front, back, n, 3, mirrorFront, mirrorBack);
      break;
    case 48:
      Split(reinterpret_cast<unsigned short*>(raw), reinterpret_cast<unsigned short*>(second),
            reinterpret_cast<unsigned short*>(front), reinterpret_cast<unsigned short*>(back), n, 3, mirrorFront,
            mirrorBack);
      break;
    default:
      break;
  }
}

void CScan::DuplexColorToGray(unsigned char* raw, unsigned char* front, unsigned char* back, int bits) {
  const int n = m_imgHw.pixelsPerLine;
  const bool manual = AdfManualSetParam() != 0;
  const bool mirrorFront = manual ? AdfDoMirrorImage()[0] != 0 : true;
  const bool mirrorBack = manual ? AdfDoMirrorImage()[1] != 0 : false;
  // bits is the depth of one sample, not of the raw colour pixel; other values leave both outputs
  // untouched.
  if (bits == 8)
    ColorToGray(raw, front, back, n, mirrorFront, mirrorBack);
  else if (bits == 16)
    ColorToGray(reinterpret_cast<unsigned short*>(raw), reinterpret_cast<unsigned short*>(front),
                reinterpret_cast<unsigned short*>(back), n, mirrorFront, mirrorBack);
}

// 16-bit samples whatever the depth; each side gets no more pixels than its
// half holds, so neither output passes half bytes.
void CScan::DuplexShadingProcess(unsigned char* raw, unsigned char* front, unsigned char* back, int half, int bits,
                                 int pixels) {
  const int spp = bits > 16 ? 3 : 1;
  // A pixel takes 2 * spp bytes: a half of 1000 bytes fits 500 gray pixels or 166 colour ones.
  const int fit = half > 0 ? half / (2 * spp) : 0;
  const int n = std::min(pixels, fit);
  if (n <= 0) return;
  // The mirroring is fixed here, whatever the manual settings. It turns around the clamped n, so
  // ReadSidesInto must pass the same count to SingleImageL2R to restore the front's order.
  Split(reinterpret_cast<unsigned short*>(raw), reinterpret_cast<unsigned short*>(raw + half),
        reinterpret_cast<unsigned short*>(front), reinterpret_cast<unsigned short*>(back), n, spp, true, false);
}

void CScan::SingleImageL2R(unsigned char* line, int bits, int pixels) {
  switch (bits) {
    case 24:
      gMirrorImage<unsigned char*, unsigned char>(line, 0, 3, pixels);
      break;
    case 48:
      gMirrorImage<unsigned char*, unsigned short>(line, 0, 3, pixels);
      break;
    case 8:
      gMirrorImage<unsigned char*, unsigned char>(line, 0, 1, pixels);
      break;
    case 16:
      gMirrorImage<unsigned char*, unsigned short>(line, 0, 1, pixels);
      break;
    default:
      break;
  }
}

void CScan::AverageMultiSamplingImageProcess(unsigned char* samples, unsigned char* dest, int stride, int bits,
                                             int pixels) {
  const int m = MultiSampling();
  // Also keeps the division by m in Accumulate from meeting zero; dest then stays as it was.
  if (m < 1) return;
  switch (bits) {
    case 8:
      Accumulate<unsigned char>(samples, dest, stride, pixels, m);
      break;
    case 24:
      // Colour counts samples, three a pixel, so each channel is averaged only with itself.
      Accumulate<unsigned char>(samples, dest, stride, 3 * pixels, m);
      break;
    case 16:
      Accumulate<unsigned short>(samples, dest, stride, pixels, m);
      break;
    case 48:
      Accumulate<unsigned short>(samples, dest, stride, 3 * pixels, m);
      break;
    default:
      break;
  }
}
