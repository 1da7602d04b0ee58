// Line delivery: the reader's side of the ring. Each call takes one announced
// line, assembles it into the caller's buffer, applies the software gamma,
// averaging and mirroring, and gives the ring space back to the scan task;
// then the finishing step that both driver interfaces' reads share: line
// art, x resampling and the output window.
#include <algorithm>
#include <cstring>

#include "DriverShared.h"
#include "Interpolate.h"
#include "Scan.h"

namespace {

constexpr int kSourceFlatbed = 0;
constexpr int kSourceAdf = 4;
constexpr int kSourceSheetfed = 8;
constexpr int kSideBoth = 6;
constexpr mp::Duration kReadyTimeoutMs = 36000;

// The 16-bit routines take the same byte positions as 16-bit pointers.
template <class F>
void Wide(unsigned char** pos, unsigned char* start, unsigned char* end, F f) {
  unsigned short* p[6];
  for (int i = 0; i < 6; ++i) p[i] = reinterpret_cast<unsigned short*>(pos[i]);
  f(p, reinterpret_cast<unsigned short*>(start), reinterpret_cast<unsigned short*>(end));
  for (int i = 0; i < 6; ++i) pos[i] = reinterpret_cast<unsigned char*>(p[i]);
}

}  // namespace

bool CScan::GetLine(unsigned char* line) {
  // A stopped feeder scan delivers nothing.
  if ((m_nSource == kSourceAdf || m_nSource == kSourceSheetfed) && m_nScanStatus != kStatusNormal) return false;

  // Line width; never more pixels than the hardware line holds, so that
  // the read positions move exactly one ring line.
  const tagIMG& h = m_imgHw;
  int pixels, skip = 0;
  if (m_imgReq.xdpi == h.xdpi) {
    pixels = std::min(m_imgReq.pixelsPerLine, h.pixelsPerLine);
    skip = std::max(h.pixelsPerLine - pixels, 0);
  } else {
    pixels = h.pixelsPerLine;
  }

  // The ring; with two sides, that of the side asked for.
  unsigned char** pos = m_pLine;
  unsigned char* start = m_pRing;
  unsigned char* end = m_pRingEnd;
  mp::MPSemaphoreID ready = m_semReady;
  int ring = 0;
  if (m_nSide == kSideBoth) {
    const bool front = m_bResizeY ? m_nResizeSide != 0 : m_bDuplexFront;
    if (front) {
      pos = m_pLineFront;
      start = m_pRingFront;
      end = m_pRingFrontEnd;
      ready = m_semReadyFront;
    } else {
      pos = m_pLineBack;
      start = m_pRingBack;
      end = m_pRingBackEnd;
      ready = m_semReadyBack;
      ring = 1;
    }
  }
  if (!ready || !start || !line) return false;

  // Wait for the scan task to announce a line.
  if (!WaitForLine(ready, ring)) return false;

  // Assembly from the channels' read positions.
  int* phases = m_bLinePhase ? m_nLinePhase : nullptr;
  const int modulus = m_bLinePhase ? m_nPhaseModulus : 0;
  switch (h.bits) {
    case 24:
      if (m_nStagger == 0 && !phases && skip == 0 && m_nPixelStep == 3 && pos[1] == pos[0] + 1 &&
          pos[2] == pos[0] + 2 && pos[0] + pixels * 3 <= end) {
        // The three channels of one ring line, interleaved: the line as it lies.
        std::memcpy(line, pos[0], static_cast<size_t>(pixels) * 3);
        for (int k = 0; k < 3; ++k) {
          pos[k] += m_nLineLength;
          if (pos[k] >= end) pos[k] -= end - start;
        }
      } else if (m_nStagger == 0)
        GetColorLine<unsigned char*>(line, pos, start, end, pixels, m_nPixelStep, m_nLineLength, phases, modulus);
      else
        GetStaggeredColorLine<unsigned char*>(line, pos, start, end, pixels, m_nPixelStep, phases, modulus, skip);
      break;
    case 48:
      Wide(pos, start, end, [&](unsigned short** p, unsigned short* s, unsigned short* e) {
        auto* out = reinterpret_cast<unsigned short*>(line);
        if (m_nStagger == 0)
          GetColorLine<unsigned short*>(out, p, s, e, pixels, m_nPixelStep, m_nLineLength, phases, modulus);
        else
          GetStaggeredColorLine<unsigned short*>(out, p, s, e, pixels, m_nPixelStep, phases, modulus, skip);
      });
      if (m_bSoftGamma16) MapColor48(reinterpret_cast<unsigned short*>(line), pixels);
      break;
    case 8:
      if (m_nStagger == 0)
        GetGrayLine<unsigned char*>(line, pos, start, end, pixels, m_nPixelStep, skip);
      else
        GetStaggeredGrayLine<unsigned char*>(line, pos, start, end, pixels, m_nPixelStep, m_nLinePhase,
                                             m_nPhaseModulus, skip);
      break;
    case 16:
      Wide(pos, start, end, [&](unsigned short** p, unsigned short* s, unsigned short* e) {
        auto* out = reinterpret_cast<unsigned short*>(line);
        if (m_nStagger == 0)
          GetGrayLine<unsigned short*>(out, p, s, e, pixels, m_nPixelStep, skip);
        else
          GetStaggeredGrayLine<unsigned short*>(out, p, s, e, pixels, m_nPixelStep, m_nLinePhase, m_nPhaseModulus,
                                                skip);
      });
      if (m_bSoftGamma16) MapGray16(reinterpret_cast<unsigned short*>(line), pixels);
      break;
    default:
      GetGrayLine<unsigned char*>(line, pos, start, end, h.bytesPerLine, 1, 0);
      break;
  }

  if (SoftwareAverage() == 1 && h.xdpi > 599)
    AveragePixel(line);
  else if (SoftwareAverage() < 0)
    AveragePixelThreshold(line, -SoftwareAverage());

  // Mirroring when the model's mirror setting differs from the request.
  const int request = (start_scan.Flags[1] & kStartMirror) != 0 ? 1 : 0;
  if ((m_nSource == kSourceFlatbed && HorizontalMirror() != request) ||
      (m_nSource == kSourceAdf && AdfHorizontalMirror() != request)) {
    SingleImageL2R(line, h.bits, pixels);
  }

  // The space goes back to the task: the line's, or whole bulk units once
  // their bytes are read.
  const int U = GetScanBulk(0);
  if (U <= 0) {
    mp::MPSignalSemaphore(m_semFree);
  } else {
    m_nBulkConsumed += h.bytesPerLine;
    if (m_nBulkConsumed >= U) {
      const int n = m_nBulkConsumed / U;
      for (int i = 0; i < n; ++i) mp::MPSignalSemaphore(m_semFree);
      m_nBulkConsumed -= n * U;
    }
  }
  return true;
}

// A line that is ready is taken without a wait. Once the task's transfer has
// failed on a device error, the lines announced before are still taken, and
// then the wait fails at once: the task has woken it with a count of no line.
// One wait for the whole time; a stop asked from another thread wakes it the
// same way (WakeReader), and it fails.
bool CScan::WaitForLine(mp::MPSemaphoreID ready, int ring) {
  if (m_bDeviceFailed && m_nLinesTaken[ring] >= m_nLinesAnnounced[ring]) return false;
  if (m_bStopRequested) return false;
  if (mp::MPWaitOnSemaphore(ready, 0) != mp::noErr) {
    {
      const std::lock_guard<std::mutex> g(m_waitMutex);
      if (m_bStopRequested) return false;
      m_waitingOn = ready;
    }
    const mp::OSStatus waited = mp::MPWaitOnSemaphore(ready, kReadyTimeoutMs);
    {
      const std::lock_guard<std::mutex> g(m_waitMutex);
      m_waitingOn = nullptr;
    }
    if (waited != mp::noErr) return false;
  }
  if (m_bStopRequested) return false;
  if (m_bDeviceFailed && m_nLinesTaken[ring] >= m_nLinesAnnounced[ring]) return false;
  ++m_nLinesTaken[ring];
  return true;
}

void CScan::WakeReader() {
  const std::lock_guard<std::mutex> g(m_waitMutex);
  if (m_waitingOn) mp::MPSignalSemaphore(m_waitingOn);
}

void CScan::FinishLine(unsigned char* src, unsigned char* out, unsigned char* work, int pixels, int bytes,
                       int offset) {
  const tagIMG& R = m_imgReq;
  const tagIMG& H = m_imgHw;
  const bool sameX = R.xdpi == H.xdpi;
  if (bytes <= 0) return;
  if (R.bits == 1 && H.bits == 8) {
    // Line art from gray; at another x dpi the gray line is resampled first
    // and the offset scales with it.
    if (sameX) {
      GrayToBw(src + offset, out, pixels, bytes);
    } else {
      InterpolateX<unsigned char>(src, work, H.xdpi, R.xdpi, 1, R.pixelsPerLine, H.bytesPerLine);
      GrayToBw(work + offset * R.xdpi / H.xdpi, out, pixels, bytes);
    }
  } else if (sameX) {
    // The hardware line's bytes from the offset on; padding beyond them reads 0.
    if (src != out) {
      const int have = std::clamp(H.bytesPerLine - offset, 0, bytes);
      std::memcpy(out, src + offset, size_t(have));
      std::memset(out + have, 0, size_t(bytes - have));
    }
  } else if (CInterpolate::IsWide(H.bits)) {
    InterpolateX<unsigned short>(reinterpret_cast<unsigned short*>(src + offset), reinterpret_cast<unsigned short*>(out),
                                 H.xdpi, R.xdpi, H.bits / 16, bytes, H.bytesPerLine - offset);
  } else {
    InterpolateX<unsigned char>(src + offset, out, H.xdpi, R.xdpi, std::max(H.bits / 8, 1), bytes,
                                H.bytesPerLine - offset);
  }
}
