// The line rings of a scan: their size, the read positions of every channel
// and staggered row, the line-interpolation phases and the bulk sizing.
#include <algorithm>
#include <cstdio>
#include <utility>

#include "ConsoleDebugging.h"
#include "Scan.h"

namespace {

// A distance of a sensor lines in scan lines at ydpi: truncated toward zero,
// plus 1 when the division leaves a remainder (for negative a as well).
int Off(int a, int ydpi, int sensorDpi) {
  const long long n = static_cast<long long>(a) * ydpi;
  return static_cast<int>(n / sensorDpi + (n % sensorDpi != 0 ? 1 : 0));
}

int Max0(int v) { return v > 0 ? v : 0; }

}  // namespace

int CScan::GetScanBulk(int index) {
  if (index < 0 || index > 1) return 0;
  if (m_bBox && BoxScanBulk()[index] != 0) return BoxScanBulk()[index];
  return ScanBulk()[index];
}

int CScan::GetLimitScan() {
  if (m_bBox && BoxLimitScan() != 0) return BoxLimitScan();
  return LimitScan();
}

void CScan::FreeDuplexScanBuf() {
  delete[] m_pRingFront;
  delete[] m_pRingBack;
  m_pRingFront = m_pRingFrontEnd = nullptr;
  m_pRingBack = m_pRingBackEnd = nullptr;
}

bool CScan::SetScanBuf() { return SetRing(false); }

bool CScan::SetDuplexScanBuf() { return SetRing(true); }

bool CScan::SetRing(bool duplex) {
  const tagIMG& h = m_imgHw;
  const int bits = h.bits, ydpi = h.ydpi, bpl = h.bytesPerLine;
  const int S = SensorDpi();

  // The stagger of the odd pixels' row, only at the sensor's own resolution;
  // its sign follows the parity of the line's first sensor pixel.
  m_bLinePhase = false;
  if (h.xdpi == S) {
    const int parity = static_cast<int>(_STRPIXEL(false)) - static_cast<int>(_TGW(false)) -
                       2 * static_cast<int>(_TGSHLD(false));
    m_nStagger = parity % 2 == 0 ? StaggeredLine() : -StaggeredLine();
  } else {
    m_nStagger = 0;
  }

  // The earlier rings go first.
  if (duplex) {
    FreeDuplexScanBuf();
  } else {
    delete[] m_pRing;
    m_pRing = nullptr;
  }

  // Geometry by depth: the discard lines, then (after the allocation) the
  // read positions relative to the ring start, and the phase offsets.
  long pos[6] = {0, 0, 0, 0, 0, 0};
  int n = 0;
  int offsets[6] = {0, 0, 0, 0, 0, 0};
  int step = 0, lineLength = 0;
  const int L = LineSpace();
  const int st = m_nStagger;
  if (bits < 8) {
    m_nDiscardLines = 1;
  } else if (bits < 24) {
    const int s = Off(st, ydpi, S);
    m_nDiscardLines = abs(st) + 1;
    step = bits / 8;
    pos[0] = static_cast<long>(bpl) * Max0(-s);
    if (st != 0) {
      pos[1] = pos[0] + static_cast<long>(bpl) * s + step;
      step *= 2;
    }
    if (bits == 16) {
      step /= 2;
      lineLength = bpl / 2;
    } else {
      lineLength = bpl;
    }
    n = st != 0 ? 2 : 1;
    offsets[1] = abs(st);
  } else {
    const int d1 = Off(L, ydpi, S), d2 = Off(2 * L, ydpi, S);
    const int s = Off(st, ydpi, S), s1 = Off(st + L, ydpi, S), s2 = Off(st + 2 * L, ydpi, S);
    m_nDiscardLines = abs(d2) + 1 + abs(s);
    long c;
    if (IsLineRate()) {
      step = bits / 24;
      c = bpl / 3;
    } else {
      step = bits / 8;
      c = bits / 24;
    }
    const long B = static_cast<long>(bpl) * (Max0(-d2) + Max0(-s));
    pos[0] = B;
    pos[1] = B + static_cast<long>(bpl) * d1 + c;
    pos[2] = B + static_cast<long>(bpl) * d2 + 2 * c;
    if (st != 0) {
      pos[3] = B + static_cast<long>(bpl) * s + step;
      pos[4] = B + static_cast<long>(bpl) * s1 + step + c;
      pos[5] = B + static_cast<long>(bpl) * s2 + step + 2 * c;
      step *= 2;
    }
    // Blue first when the sensor's order differs from the one asked for.
    if ((PixelBGR() != 0) != ((h.style >> 1 & 1) != 0)) {
      std::swap(pos[0], pos[2]);
      std::swap(pos[3], pos[5]);
    }
    if (bits == 48) {
      step /= 2;
      lineLength = bpl / 2;
    } else {
      lineLength = bpl;
    }
    if (st != 0) {
      n = 6;
      const int a = abs(st), l = abs(L);
      const int o[6] = {0, a, l, a + l, 2 * l, a + 2 * l};
      for (int i = 0; i < 6; ++i) offsets[i] = o[i];
    } else {
      n = 3;
      offsets[1] = abs(L);
      offsets[2] = 2 * abs(L);
    }
  }
  m_nPixelStep = step;
  m_nLineLength = lineLength;

  // The lines the controller delivers and the ring's capacity, both even for
  // two sides.
  m_nTotalLines = h.lines + m_nDiscardLines;
  if (!duplex && DiscardLine() != 0 && m_nSource == 0) m_nTotalLines += DiscardLine() * ydpi / 100;
  if (duplex && m_nSource == 8) m_nTotalLines += m_nDuplexGap;
  // By default the lines that prime it and 7. A whole-scan transfer's
  // batches get whole batches, two of them besides the priming lines, so that
  // one batch is read while the other is taken, and no read is split at the
  // ring's end.
  int extra = ScanBufLines();
  if (extra == 0) {
    const int batch = WholeScanBatch();
    extra = 7;
    if (batch > 0) extra = std::max(extra, (2 * batch + m_nDiscardLines - 1 + batch - 1) / batch * batch - m_nDiscardLines);
  }
  m_nRingLines = m_nDiscardLines + extra;
  if (duplex) {
    m_nTotalLines += m_nTotalLines & 1;
    m_nRingLines += m_nRingLines & 1;
  }

  // Allocation, in whole bulk units when the settings ask for them.
  const int U = GetScanBulk(0);
  long bytes;
  if (U > 0) {
    m_nBulkSlots = static_cast<int>((static_cast<long>(m_nRingLines) * bpl + U - 1) / U);
    if (m_nBulkSlots < GetScanBulk(1)) m_nBulkSlots = GetScanBulk(1);
    bytes = static_cast<long>(m_nBulkSlots) * U;
    if (bpl > 0) m_nRingLines = static_cast<int>(bytes / bpl);
  } else {
    bytes = static_cast<long>(m_nRingLines) * bpl;
  }
  if (bytes <= 0 || bpl <= 0) {
    LogPrint("SetScanBuf: no ring for %d lines of %d bytes\n", m_nRingLines, bpl);
    return false;
  }
  const long alloc = bytes + (U > 0 ? bpl : 0);
  unsigned char* first = new unsigned char[alloc]();
  unsigned char* second = duplex ? new unsigned char[alloc]() : nullptr;
  if (duplex) {
    m_pRingFront = first;
    m_pRingBack = second;
    m_pRingFrontEnd = first + bytes;
    m_pRingBackEnd = second + bytes;
  } else {
    m_pRing = first;
    m_pRingEnd = first + bytes;
  }

  // Read positions in each ring (line art: the line only).
  const int used = bits < 8 ? 1 : bits < 24 ? (st != 0 ? 2 : 1) : (st != 0 ? 6 : 3);
  unsigned char** lines[2] = {duplex ? m_pLineFront : m_pLine, duplex ? m_pLineBack : nullptr};
  unsigned char* rings[2] = {first, second};
  for (int r = 0; r < (duplex ? 2 : 1); ++r)
    for (int i = 0; i < used; ++i) lines[r][i] = rings[r] + pos[i];

  // The line-interpolation phases, from the (front) ring's positions.
  if (n > 0) {
    int order[6] = {0, 1, 2, 3, 4, 5};
    for (int i = 0; i < n; ++i)
      for (int j = i + 1; j < n; ++j)
        if (pos[order[j]] < pos[order[i]]) std::swap(order[i], order[j]);
    m_nPhaseModulus = S;
    for (int k = 0; k < n; ++k) m_nLinePhase[order[k]] = static_cast<int>(static_cast<long long>(offsets[k]) * ydpi % S);
    for (int i = 0; i < n; ++i) {
      if (m_nLinePhase[i] < 1)
        m_nLinePhase[i] = S;
      else
        m_bLinePhase = true;
    }
  }
  return duplex ? (m_pRingFront && m_pRingBack) : m_pRing != nullptr;
}
