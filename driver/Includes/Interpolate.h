// Resolution conversion of scanned lines with an integer box filter: samples
// or lines are repeated when enlarging and area-weighted averages (truncated)
// when reducing. One input sample or line covers `out` units, one output
// sample or line `in` units (in: hardware dpi, out: requested dpi). T is
// unsigned char (8-bit samples) or unsigned short (16-bit samples).
#pragma once

#include <climits>
#include <memory>
#include <mutex>

// Result of a refused call: bad dpi, line length, pointers or samples per
// pixel, a step before set-up, or no memory. Nothing is written.
constexpr int kInterpolateFailed = -1;

// Largest `in` whose sums stay within 32 bits for samples of type T.
template <class T>
constexpr int kInterpolateMaxIn = INT_MAX / static_cast<int>(static_cast<T>(~0));

// Converts one line along x: writes dstBytes bytes (whole pixels of
// samplesPerPixel samples, 1 to 3) from src. Reads only the input pixels that
// the output covers, (pixels * in + out - 1) / out of them. false, and nothing
// written, when in or out is not above 0, samplesPerPixel is outside 1-3,
// in is above kInterpolateMaxIn, a pointer is null or dstBytes holds no pixel.
template <class T>
bool InterpolateX(const T* src, T* dst, int in, int out, int samplesPerPixel, int dstBytes);
// The same with the input's length: input pixels past srcBytes are taken as
// the last whole one. false also when srcBytes holds no pixel.
template <class T>
bool InterpolateX(const T* src, T* dst, int in, int out, int samplesPerPixel, int dstBytes, int srcBytes);

// The line state of the conversion across lines, one per sample width, owned
// by the scan that uses it; each call holds that width's lock.
class CInterpolate {
 public:
  CInterpolate();
  ~CInterpolate();
  CInterpolate(const CInterpolate&) = delete;
  CInterpolate& operator=(const CInterpolate&) = delete;

  // src null: set-up; in, out, bytes and duplex are used only here. Frees the
  // sums; with bytes above 0 sets up for lines of bytes bytes (duplex: calls
  // alternate front and back). Result 0, or kInterpolateFailed (state left
  // released) when bytes is negative, or bytes is above 0 and in or out is
  // not above 0, in is above kInterpolateMaxIn or a line holds no sample.
  // src not null: one step with the input line src of the current side:
  // 1 input used up, no output; 2 output in dst, pass the same input again;
  // 3 output in dst and input used up; kInterpolateFailed when not set up
  // or dst is null.
  template <class T>
  int InterpolateY(const T* src, T* dst, int in, int out, int bytes, bool duplex);

  // Scan start and pre-feed: releases both widths, then, when the y dpis
  // differ, sets up the width of the hardware depth (16-bit for 16 and 48
  // bits) for hardware lines, two-sided for side mode 6. Result 1 set up,
  // 0 nothing to convert, kInterpolateFailed.
  int StartLines(int hwBits, int hwYdpi, int reqYdpi, int hwBytesPerLine, int sideMode);
  // Scan stop: releases both widths.
  void StopLines();
  static bool IsWide(int bits) { return bits == 16 || bits == 48; }

 private:
  struct LineState {
    std::mutex guard;
    bool fDuplex = false;
    int iSide = 0;
    int srcdpi = 0;
    int tardpi = 0;
    int iBytes = 0;
    int num = 0;
    std::unique_ptr<int[]> tmp[2];  // per side, the sums of the output line being built
    int iT[2] = {0, 0};             // per side, units of the input line not yet used
    int iS[2] = {0, 0};             // per side, units of the output line still to fill
  };
  template <class T>
  LineState& StateOf();

  LineState m_state8;
  LineState m_state16;
};
