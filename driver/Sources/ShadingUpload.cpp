// Shading entries on their way to the controller: the page packing of a
// pixel-rate image, the cut of a stored line-rate record, the uploads by
// layout; and the steps the dark and white passes share (pixel window, work
// buffer, trimmed-mean read).
#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <vector>

#include "Clock.h"
#include "Scan.h"

static_assert(std::endian::native == std::endian::little, "shading entries are taken as little-endian words");

namespace {
constexpr int kSourceAdf = 4;
constexpr int kMinMargin = 192;
}  // namespace

int CScan::NormalizeWriteBuf(unsigned short* dst, unsigned short* src, int words) {
  if (!dst || !src || words <= 0) return 0;
  int data = 0, page = 0;
  if (Bcd() >= 0x400) {
    data = 252, page = 256;
  } else if (Bcd() >= 0x300) {
    data = 510, page = 512;
  }
  if (data == 0) {
    std::memcpy(dst, src, size_t(words) * 2);
    return words * 2;
  }
  int length = words * 2;
  const int full = words / data;
  for (int i = 0; i < full; ++i) {
    std::memcpy(dst, src, size_t(data) * 2);
    // The page's last words carry no coefficient.
    std::memset(dst + data, 0, size_t(page - data) * 2);
    src += data;
    dst += page;
    length += (page - data) * 2;
  }
  std::memcpy(dst, src, size_t(words % data) * 2);
  return length;
}

int CScan::AbstractShadingData(unsigned char* data) {
  const long long plane = m_ShadingHeader.planeLength;
  if (!data || plane <= 1) return 0;
  const long long sd = SensorDpi(), ss = SensorSpeed(), u = UnitDpi(), x = m_imgHw.xdpi;
  if (ss <= 0 || u <= 0 || x <= 0) return 0;
  const long long start = (m_AreaPage[0] + static_cast<long long>(m_AreaPage[4]) * m_Origin[0]) * sd / (ss * u) +
                          (m_imgHw.xorg * sd) / (ss * x);
  const long long count = (m_imgHw.pixelsPerLine * sd) / (ss * x);
  // A window that reaches past a plane belongs to another record.
  if (start < 0 || count <= 0 || start + count > plane) return 0;
  const uint32_t d = m_ShadingHeader.dpi;
  auto* entries = reinterpret_cast<uint32_t*>(data);
  size_t out = 0;
  for (long long c = 0; c < 3; ++c) {
    uint32_t a = 0, g = 0;
    uint64_t dark = 0, gain = 0;
    const uint32_t* in = entries + c * plane + start;
    for (long long k = 0; k < count; ++k) {
      uint32_t e;
      std::memcpy(&e, in + k, 4);
      dark += e & 0xFFFF;
      gain += e >> 16;
      ++g;
      a += uint32_t(x);
      if (a >= d) {
        a -= d;
        const uint32_t v = uint32_t(dark / g) | uint32_t(gain / g) << 16;
        dark %= g;
        gain %= g;
        g = 0;
        std::memcpy(entries + out++, &v, 4);
      }
    }
  }
  return int(out * 4 / 3);
}

bool CScan::IsShadingDataExist() {
  int best = 0xFFFF;
  const int* list = ShadingFile();
  for (int i = 0; i < 4 && list[i] > 0; ++i)
    if (list[i] >= m_imgHw.xdpi && list[i] < best) best = list[i];
  (void)best;
  return false;
}

bool CScan::GetShadingPath(char*, int&) {
  return false;
}

// ---- the passes' common steps ----

int CScan::ShadingMargin() {
  return std::max(kMinMargin, 12 * std::max(0, WholeLineShading()));
}

bool CScan::ShadingWindowUsable() {
  const int ss = SensorSpeed(), u = UnitDpi();
  if (ss <= 0 || u <= 0) return false;
  if (ShadingFile()[0] == 0 && _SHDAREA(false) == 1) return m_imgHw.xdpi > 0 && SensorDpi() / ss > 0;
  return true;
}

// The stored window when stored shading is being made (both passes measure
// the same line), else the scan window or the whole line by SHDAREA.
void CScan::SetShadingWindow() {
  const long long d = _TGW(false) + 2LL * _TGSHLD(false) + DummyPixel();
  const long long sd = SensorDpi(), ss = SensorSpeed(), u = UnitDpi(), x = m_imgHw.xdpi;
  const bool adf = m_nSource == kSourceAdf;
  const long long adfShift = !IsCis() && adf ? AdfAreaFindOrigin()[4] * 300LL / u : 0;
  _DUMMY(int(d), false);
  if (ShadingFile()[0] == 0 && _SHDAREA(false) == 1) {
    const long long start = (m_AreaPage[0] + static_cast<long long>(m_AreaPage[4]) * m_Origin[0]) * sd / (ss * u) +
                            (m_imgHw.xorg * sd) / (ss * x) + adfShift;
    _STRPIXEL(int(_DUMMY(false) + start), false);
    _ENDPIXEL(int(_STRPIXEL(false) + (m_imgHw.pixelsPerLine * sd) / (ss * x)), false);
    _DPISET(int(x * AsicDpi() / (sd / ss)), false);
    return;
  }
  long long width;
  if (ShadingFile()[0] != 0) {
    _STRPIXEL(_DUMMY(false), false);
    const long long origin = adf ? m_AdfOrigin[0] : m_Origin[0];
    width = (origin * m_AreaPage[4] + m_AreaPage[0] + m_AreaPage[2]) * sd / (ss * u);
  } else {
    _STRPIXEL(int(d), false);
    width = (static_cast<long long>(m_Origin[0]) * m_AreaPage[4] + m_AreaPage[0] + m_AreaPage[2]) * sd / (ss * u) +
            adfShift;
  }
  if (width & 1) ++width;
  _ENDPIXEL(int(_STRPIXEL(false) + width), false);
  _DPISET(AsicDpi(), false);
}

bool CScan::AllocShadingWork(int lineBytes, int rows) {
  delete[] m_pRing;
  m_pRing = nullptr;
  m_pShadingWork = nullptr;
  m_nShadingWorkLine = 0;
  m_nShadingWorkSize = 0;
  if (lineBytes <= 0 || rows < 0) return false;
  const size_t size = size_t(lineBytes) * (size_t(rows) + 5) + size_t(ShadingMargin());
  m_pRing = new (std::nothrow) unsigned char[size]();
  if (!m_pRing) return false;
  m_pShadingWork = m_pRing;
  m_nShadingWorkLine = lineBytes;
  m_nShadingWorkSize = size;
  return true;
}

// Per sample word the low store keeps the L smallest values, the high store
// the H largest of the others; the mean is taken over what is left.
bool CScan::ReadShadingLines(int lines, int low, int high, int lineBytes) {
  const int words = lineBytes / 2;
  unsigned char* results = m_pRing + ShadingMargin();
  auto* sums = reinterpret_cast<uint32_t*>(results + 2 * size_t(lineBytes));
  auto* line = reinterpret_cast<uint16_t*>(results + 4 * size_t(lineBytes));
  uint16_t* store = line + words;  // high rows, then low rows
  uint16_t* lowStore = store + size_t(high) * words;
  auto read = [&](void* into) {
    unsigned n = unsigned(lineBytes);
    return ReadRawData(into, n) && n == unsigned(lineBytes);
  };
  for (int j = 0; j < low; ++j) {
    uint16_t* row = lowStore + size_t(low - 1 - j) * words;
    if (!read(row)) return false;
    for (int i = 0; i < words; ++i) sums[i] += row[i];
  }
  for (int j = low; j < lines; ++j) {
    if (!read(line)) return false;
    for (int i = words - 1; i >= 0; --i) {
      uint16_t v = line[i];
      sums[i] += v;
      for (int r = low - 1; r >= 0; --r) {
        uint16_t& s = lowStore[size_t(r) * words + i];
        if (s > v) std::swap(s, v);
      }
      for (int r = high - 1; r >= 0; --r) {
        uint16_t& s = store[size_t(r) * words + i];
        if (s < v) std::swap(s, v);
      }
    }
  }
  const uint32_t kept = uint32_t(lines - low - high);
  for (int i = 0; i < words; ++i) {
    uint32_t sum = sums[i];
    for (int r = 0; r < low + high; ++r) sum -= store[size_t(r) * words + i];
    sums[i] = sum / kept;
  }
  return true;
}

bool CScan::UploadShading(unsigned int* entries, int words, bool dark, bool slave) {
  const int lead = _SHDAREA(false) == 1 ? 0 : std::max(0, WholeLineShading());
  auto area = [&](int k) { return m_nShadingAddr[k] != 0 ? unsigned(m_nShadingAddr[k]) : _ShadingAddr(k); };
  // The dark pass sends its planes and its gray image as host words.
  auto send = [&](unsigned address, void* data, unsigned length, bool words) {
    if (slave) return Slave_WriteBulkData(address, static_cast<unsigned char*>(data), length);
    return dark && words ? WriteDataInt32Host(address, data, length) : WriteData(address, data, length);
  };
  auto packAndSend = [&](unsigned short* from, int pixels, bool words) {
    const int n = pixels * 6;
    std::vector<unsigned short> image(size_t(n) + (size_t(n) / 252 + 1) * 8, 0);
    const int bytes = NormalizeWriteBuf(image.data(), from, n);
    return send(area(0), image.data(), unsigned(bytes), words);
  };
  // Each plane from W entries ahead of its first (planes 1 and 2 repeat the
  // last of the plane before), to the area of its channel.
  auto planes = [&](int n, bool one) {
    for (int c = 0; c < 3; ++c) {
      unsigned int* from = entries + (one ? 0 : c * n) - lead;
      const unsigned address = dark ? _ShadingAddr(c) : area(c);
      if (!send(address, from, unsigned(n + lead) * 4, true)) return false;
    }
    return true;
  };
  const bool lineRate = IsLineRate();
  if (IsColor()) {
    const int n = words / 3;
    if (lineRate) return planes(n, false);
    return packAndSend(reinterpret_cast<unsigned short*>(entries - 3 * lead), n + lead, false);
  }
  const int n = words;
  if (lineRate) return planes(n, true);
  // Gray on a pixel-rate controller: each entry for R, G and B.
  std::vector<unsigned int> triple(size_t(lead + n) * 3, 0);
  for (int k = 0; k < n; ++k)
    for (int c = 0; c < 3; ++c) triple[size_t(lead + k) * 3 + c] = entries[k];
  return packAndSend(reinterpret_cast<unsigned short*>(triple.data()), n + lead, true);
}
