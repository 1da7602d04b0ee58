// Line assembly: the ring-line templates, mirroring, software smoothing and
// line art, and the decoder of the controller's compressed stream.
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "Scan.h"

namespace {

// A position one line back, moved into the ring when it falls before it.
template <class P>
P Earlier(P at, long back, P ringStart, P ringEnd) {
  P p = at - back;
  if (p < ringStart) p += ringEnd - ringStart;
  return p;
}

// At most one ring length is taken off, and the overshoot is kept: a channel that starts 2 samples
// into its line lands 2 samples after ringStart.
template <class P>
void Wrap(P& at, P ringStart, P ringEnd) {
  if (at >= ringEnd) at = ringStart + (at - ringEnd);
}

// phase is the current line's share out of modulus, and the rest comes from the line before: phase
// 3 of 4 with samples 100 and 60 gives (300 + 60) / 4 = 90. The products are 64-bit, so 16-bit
// samples cannot overflow them.
template <class P>
auto Mix(P cur, P prev, int phase, int modulus) {
  using T = std::remove_reference_t<decltype(*cur)>;
  return T((static_cast<long long>(phase) * *cur + static_cast<long long>(modulus - phase) * *prev) / modulus);
}

}  // namespace

// Takes one sample per channel for each pixel and moves the caller's three read positions on by
// one ring line. step and lineLength count samples of the pointed-to type, not bytes. Positions
// wrap only after the line, so no line may straddle the ring's end.
template <class P>
void GetColorLine(P out, P* src, P ringStart, P ringEnd, int pixels, int step, int lineLength, int* phases,
                  int modulus) {
  const long n = static_cast<long>(pixels) * step;
  if (!phases) {
    for (long i = 0; i < n; i += step) {
      *out++ = src[0][i];
      *out++ = src[1][i];
      *out++ = src[2][i];
    }
  } else {
    P prev[3];
    for (int k = 0; k < 3; ++k) prev[k] = Earlier(src[k], lineLength, ringStart, ringEnd);
    for (long i = 0; i < n; i += step)
      for (int k = 0; k < 3; ++k) *out++ = Mix(src[k] + i, prev[k] + i, phases[k], modulus);
  }
  for (int k = 0; k < 3; ++k) {
    src[k] += lineLength;
    Wrap(src[k], ringStart, ringEnd);
  }
}

namespace {

// The staggered layouts: count positions, the even pixels from the first half
// of them and the odd pixels from the second, one sample per position.
template <class P>
void Staggered(P out, P* src, int count, P ringStart, P ringEnd, int pixels, int step, int* phases, int modulus,
               int skip) {
  // Each round of the pixel loop writes two pixels and moves on by step, so step covers a pair
  // here and a ring line is (pixels + skip) * step / 2 samples. In GetColorLine and GetGrayLine
  // step covers one pixel.
  const int half = count / 2;
  P prev[6];
  if (phases) {
    const long back = static_cast<long>(pixels + skip) * step / 2;
    for (int k = 0; k < count; ++k) prev[k] = Earlier(src[k], back, ringStart, ringEnd);
  }
  auto take = [&](int k) {
    if (phases)
      *out++ = Mix(src[k], prev[k], phases[k], modulus);
    else
      *out++ = *src[k];
  };
  auto advance = [&](long by) {
    for (int k = 0; k < count; ++k) {
      src[k] += by;
      if (phases) prev[k] += by;
    }
  };
  for (int i = 0; i < pixels / 2; ++i) {
    for (int k = 0; k < count; ++k) take(k);
    advance(step);
  }
  if (pixels & 1) {
    for (int k = 0; k < half; ++k) take(k);
    advance(step / 2);
  }
  if (skip > 0) advance(static_cast<long>(skip) * step / 2);
  // prev is not wrapped, because the next call works it out again from src.
  for (int k = 0; k < count; ++k) Wrap(src[k], ringStart, ringEnd);
}

}  // namespace

template <class P>
void GetStaggeredColorLine(P out, P* src, P ringStart, P ringEnd, int pixels, int step, int* phases, int modulus,
                           int skip) {
  Staggered(out, src, 6, ringStart, ringEnd, pixels, step, phases, modulus, skip);
}

template <class P>
void GetGrayLine(P out, P* src, P ringStart, P ringEnd, int pixels, int step, int skip) {
  for (int i = 0; i < pixels; ++i) {
    *out++ = *src[0];
    src[0] += step;
  }
  // Passes over the pixels that were not asked for, so the next call starts on the next ring line;
  // GetColorLine needs no skip because it moves by the line length.
  if (skip > 0) src[0] += static_cast<long>(skip) * step;
  Wrap(src[0], ringStart, ringEnd);
}

template <class P>
void GetStaggeredGrayLine(P out, P* src, P ringStart, P ringEnd, int pixels, int step, int* phases, int modulus,
                          int skip) {
  Staggered(out, src, 2, ringStart, ringEnd, pixels, step, phases, modulus, skip);
}

// The unnamed argument only picks the sample type, since line can be a byte pointer. Samples are
// swapped channel by channel, which keeps the color order within a pixel; of 5 pixels, 0 and 4
// change places, as do 1 and 3, and 2 stays.
template <class P, class T>
void gMirrorImage(P line, T, int samplesPerPixel, int pixels) {
  T* s = reinterpret_cast<T*>(line);
  for (int c = 0; c < samplesPerPixel; ++c)
    for (int i = 0; i < pixels / 2; ++i) {
      T& a = s[i * samplesPerPixel + c];
      T& z = s[(pixels - 1 - i) * samplesPerPixel + c];
      T t = a;
      a = z;
      z = t;
    }
}

template void GetColorLine<unsigned char*>(unsigned char*, unsigned char**, unsigned char*, unsigned char*, int, int,
                                           int, int*, int);
template void GetColorLine<unsigned short*>(unsigned short*, unsigned short**, unsigned short*, unsigned short*, int,
                                            int, int, int*, int);
template void GetStaggeredColorLine<unsigned char*>(unsigned char*, unsigned char**, unsigned char*, unsigned char*,
                                                    int, int, int*, int, int);
template void GetStaggeredColorLine<unsigned short*>(unsigned short*, unsigned short**, unsigned short*,
                                                     unsigned short*, int, int, int*, int, int);
template void GetGrayLine<unsigned char*>(unsigned char*, unsigned char**, unsigned char*, unsigned char*, int, int,
                                          int);
template void GetGrayLine<unsigned short*>(unsigned short*, unsigned short**, unsigned short*, unsigned short*, int,
                                           int, int);
template void GetStaggeredGrayLine<unsigned char*>(unsigned char*, unsigned char**, unsigned char*, unsigned char*,
                                                   int, int, int*, int, int);
template void GetStaggeredGrayLine<unsigned short*>(unsigned short*, unsigned short**, unsigned short*,
                                                    unsigned short*, int, int, int*, int, int);
template void gMirrorImage<unsigned char*, unsigned char>(unsigned char*, unsigned char, int, int);
template void gMirrorImage<unsigned char*, unsigned short>(unsigned char*, unsigned short, int, int);

// ---- smoothing, line art, sample order ----

int CScan::AssembledPixels() {
  return m_imgReq.xdpi == m_imgHw.xdpi ? m_imgReq.pixelsPerLine : m_imgHw.pixelsPerLine;
}

namespace {

// pixels - 1 neighbour pairs of samples samples each; a sample is replaced
// by the mean of the pair when their difference lies within limit.
template <class T>
void Smooth(T* s, int pixels, int samples, long limit) {
  for (int i = 0; i + 1 < pixels; ++i)
    for (int c = 0; c < samples; ++c) {
      T& a = s[i * samples + c];
      const T next = s[(i + 1) * samples + c];
      const long d = static_cast<long>(a) - next;
      // next has not been changed yet, so each mean uses two original samples. With limit 15,
      // samples 10, 20, 40 become 15, 20, 40: the second pair is 20 apart, and the last pixel has
      // no neighbor.
      if (d >= -limit && d <= limit) a = T((static_cast<unsigned>(a) + next) / 2);
    }
}

void SmoothLine(void* line, int bits, int pixels, long limit) {
  switch (bits) {
    case 24:
      Smooth(static_cast<unsigned char*>(line), pixels, 3, limit);
      break;
    case 8:
      Smooth(static_cast<unsigned char*>(line), pixels, 1, limit);
      break;
    case 48:
      Smooth(static_cast<unsigned short*>(line), pixels, 3, limit);
      break;
    case 16:
      Smooth(static_cast<unsigned short*>(line), pixels, 1, limit);
      break;
    default:
      break;
  }
}

}  // namespace

// The pass covers the hardware pixels, but no more than the line holds.
void CScan::AveragePixel(void* line) {
  const int pixels = std::min(m_imgHw.pixelsPerLine, AssembledPixels());
  // No two samples differ by as much as 0x10000, so every pair is averaged.
  SmoothLine(line, m_imgHw.bits, pixels, 0x10000);
}

// The pass covers the user's pixels, but no more than the line holds.
void CScan::AveragePixelThreshold(void* line, int threshold) {
  const int pixels = std::min(m_imgUser.pixelsPerLine, AssembledPixels());
  SmoothLine(line, m_imgHw.bits, pixels, threshold);
}

// Each output byte starts as all ones, and samples below the threshold clear their bit, the
// leftmost pixel in the highest bit. At threshold 128, samples 100, 128, 200 give 0x7F, the unused
// bits staying 1. gray and bw must not share a start: bw[0] is written before gray[0] is read.
void CScan::GrayToBw(unsigned char* gray, unsigned char* bw, int pixels, int bytes) {
  const unsigned char threshold = static_cast<unsigned char>(m_nBwThreshold);
  for (int i = 0; i < pixels; ++i) {
    const int byte = i / 8;
    if (byte >= bytes) break;
    if (i % 8 == 0) bw[byte] = 0xFF;
    if (gray[i] < threshold) bw[byte] &= static_cast<unsigned char>(~(0x80 >> (i % 8)));
  }
}

// The controller sends 16-bit samples low byte first, the host's own order.
void CScan::CheckEndianess(void* line) {
  if (m_imgHw.bits != 48) return;
  const int pixels = m_imgReq.xdpi == m_imgHw.xdpi ? m_imgReq.pixelsPerLine : m_imgHw.pixelsPerLine;
  unsigned char* p = static_cast<unsigned char*>(line);
  for (int i = 0; i < pixels * 3; ++i, p += 2) {
    const unsigned short v = static_cast<unsigned short>(p[0] | p[1] << 8);
    std::memcpy(p, &v, 2);
  }
}

// ---- the compressed stream ----

void Unpack(unsigned char& predictor, unsigned char& sample, unsigned char& bit, unsigned char*& in) {
  // Three bytes are read even for a 2-bit code, so they must be readable at in. They are enough:
  // an offset of up to 7 and a code of up to 13 bits make 20.
  const unsigned w = static_cast<unsigned>(in[0]) << 16 | static_cast<unsigned>(in[1]) << 8 | in[2];
  const unsigned v16 = (w << bit) >> 8 & 0xFFFF;  // the 16 bits from the bit offset on
  int k, prefix;
  if ((v16 >> 14) == 0) {
    k = 0, prefix = 2;
  } else if ((v16 >> 14) == 1) {
    k = 1, prefix = 2;
  } else if ((v16 >> 13) == 4) {
    k = 2, prefix = 3;
  } else if ((v16 >> 13) == 5) {
    k = 3, prefix = 3;
  } else if ((v16 >> 12) == 12) {
    k = 4, prefix = 4;
  } else if ((v16 >> 12) == 13) {
    k = 5, prefix = 4;
  } else if ((v16 >> 11) == 28) {
    k = 6, prefix = 5;
  } else if ((v16 >> 11) == 29) {
    k = 7, prefix = 5;
  } else {
    k = 8, prefix = 5;  // 1111 and one ignored bit
  }
  int diff = 0;
  if (k > 0) {
    const int v = static_cast<int>(v16 >> (16 - prefix - k)) & ((1 << k) - 1);
    // A set top bit means v itself, a clear one a negative difference: with k 3, bits 101 are 5
    // and 010 are 2 - 7 = -5. So the code 101010 after a predictor of 100 gives 95 and uses 6
    // bits.
    diff = (v >> (k - 1)) ? v : v - ((1 << k) - 1);
  }
  sample = static_cast<unsigned char>(predictor + diff);
  const int offset = bit + prefix + k;
  in += offset / 8;
  bit = static_cast<unsigned char>(offset % 8);
}

// The decoder's state: one scan at a time; kept inside the library, so that
// no program's symbol of the same name takes its place.
#define DRAVEX_LOCAL __attribute__((visibility("hidden")))
DRAVEX_LOCAL unsigned char* pUnpack = nullptr;
DRAVEX_LOCAL unsigned char* ps = nullptr;
DRAVEX_LOCAL unsigned char* pse = nullptr;
DRAVEX_LOCAL unsigned char* pr = nullptr;
DRAVEX_LOCAL unsigned char bit = 0;
DRAVEX_LOCAL unsigned char b = 0;
// Once decoding has begun, these point at the last sample of each channel, which lies in the
// caller's line buffer. The first pixel of a line is predicted from the last one of the line
// before, so that buffer must stay alive and unchanged until then.
DRAVEX_LOCAL unsigned char* pt0 = nullptr;
DRAVEX_LOCAL unsigned char* pt1 = nullptr;
DRAVEX_LOCAL unsigned char* pt2 = nullptr;
DRAVEX_LOCAL unsigned char* pt = nullptr;
DRAVEX_LOCAL unsigned char* pte = nullptr;

namespace unpack {

constexpr unsigned kWindow = 65536;
// The 64 bytes left over take the tail carried in front of a read, which is at most margin: 6
// bytes at 24 bits.
constexpr unsigned kRead = 65472;
bool fresh = false;  // nothing decoded yet: the first refill carries nothing over

void Open() {
  delete[] pUnpack;
  pUnpack = new unsigned char[kWindow]();
  bit = 0;
  b = 0;
  // The first sample of each channel is predicted from b, which is 0.
  pt0 = pt1 = pt2 = &b;
  // An empty window: the first line begins with a refill.
  ps = pse = pr = pUnpack;
  fresh = true;
}

bool IsOpen() { return pUnpack != nullptr; }

bool Line(unsigned char* line, int bytes, int bits, ReadFn read, void* context) {
  // pse lies margin bytes before the end of the data, and a pixel is started only before pse. At
  // 24 bits the third code can read up to byte ps + 6, which with ps at most pse - 1 is still
  // inside the data.
  const long margin = 2L * bits / 8;
  pt = line;
  pte = line + bytes;
  while (pt < pte) {
    if (ps >= pse) {
      // The unread bytes: margin less what the last pixel ran past pse. With ps 2 bytes past it at
      // 24 bits, 4 bytes move to the start and the new block follows them; bit stays valid because
      // the byte it counts in moves too.
      const long carry = fresh ? 0 : margin - (ps - pse);
      fresh = false;
      if (carry > 0) std::memmove(pUnpack, ps, static_cast<size_t>(carry));
      pr = pUnpack + (carry > 0 ? carry : 0);
      ps = pUnpack;
      pse = pr + kRead - margin;
      unsigned int length = kRead;
      // read must fill all kRead bytes or answer false, since pse is already set for a full block.
      // A failure can leave the line partly decoded and the window without its data, so UnpackLine
      // then calls Scanning(false).
      if (!read(context, pr, length)) return false;
    }
    if (bits >= 24) {
      // Both ends are tested once per pixel, so bytes must be a multiple of 3 here.
      while (ps < pse && pt < pte) {
        Unpack(*pt0, pt[0], bit, ps);
        pt0 = pt;
        Unpack(*pt1, pt[1], bit, ps);
        pt1 = pt + 1;
        Unpack(*pt2, pt[2], bit, ps);
        pt2 = pt + 2;
        pt += 3;
      }
    } else {
      while (ps < pse && pt < pte) {
        Unpack(*pt0, *pt, bit, ps);
        pt0 = pt;
        ++pt;
      }
    }
  }
  return true;
}

void Close() {
  delete[] pUnpack;
  // With the pointer null, IsOpen answers false and a second Close does nothing.
  pUnpack = nullptr;
}

}  // namespace unpack

void CScan::OpenUnpack() { unpack::Open(); }

bool CScan::UnpackLine(unsigned char* line) {
  auto read = [](void* self, void* buffer, unsigned int& length) {
    return static_cast<CScan*>(self)->ReadRawData(buffer, length);
  };
  if (unpack::Line(line, m_imgHw.bytesPerLine, m_imgHw.bits, read, this)) return true;
  Scanning(false);
  return false;
}

void CScan::CloseUnpack() { unpack::Close(); }
