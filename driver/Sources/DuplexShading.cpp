// The dark and white shading passes of a controller that delivers both sides
// of a sheet in one raw line: the lines of both sides are read in one
// transfer, split into the front and the back line, and each side gets its
// own entries. The front side's entries go to the second side's area, the
// back side's to the first.
#include <algorithm>
#include <cstring>
#include <vector>

#include "Clock.h"
#include "Scan.h"

namespace {

constexpr int kMargin = 192;
constexpr unsigned kImagePort = 0x10000000;
constexpr uint32_t kDataWait = 1000;  // ticks, both data waits together

// The trimmed means of one side's N lines of `words` sample words: per word
// the L smallest and the H largest values are dropped and the others
// averaged, rounded down. stores holds H high rows then L low rows.
void TrimmedMeans(const unsigned short* lines, int n, int words, int low, int high, unsigned int* sums,
                  unsigned short* stores) {
  std::fill(sums, sums + words, 0u);
  std::fill(stores, stores + size_t(low + high) * size_t(words), static_cast<unsigned short>(0));
  unsigned short* hi = stores;
  unsigned short* lo = stores + size_t(high) * size_t(words);
  for (int l = 0; l < n; ++l) {
    const unsigned short* line = lines + size_t(l) * size_t(words);
    if (l < low) {
      unsigned short* row = lo + size_t(low - 1 - l) * size_t(words);
      for (int i = 0; i < words; ++i) {
        row[i] = line[i];
        sums[i] += line[i];
      }
      continue;
    }
    for (int i = words - 1; i >= 0; --i) {
      unsigned short v = line[i];
      sums[i] += v;
      for (int r = low - 1; r >= 0; --r)
        if (lo[size_t(r) * size_t(words) + size_t(i)] > v) std::swap(lo[size_t(r) * size_t(words) + size_t(i)], v);
      for (int r = high - 1; r >= 0; --r)
        if (hi[size_t(r) * size_t(words) + size_t(i)] < v) std::swap(hi[size_t(r) * size_t(words) + size_t(i)], v);
    }
  }
  const unsigned kept = unsigned(n - low - high);
  for (int i = 0; i < words; ++i) {
    for (int r = 0; r < low + high; ++r) sums[i] -= stores[size_t(r) * size_t(words) + size_t(i)];
    sums[i] /= kept;
  }
}

// A pixel-rate upload image: the entries (gray: each three times) after W
// zero lead-in pixels, packed by the controller's pages.
std::vector<unsigned short> PixelRateImage(CScan& scan, const unsigned int* entries, int n, bool gray, int lead,
                                           unsigned& bytes) {
  const size_t pixels = size_t(lead) + size_t(n);
  std::vector<unsigned int> src(pixels * 3, 0);
  for (int k = 0; k < n; ++k)
    for (int c = 0; c < 3; ++c) src[(size_t(lead) + size_t(k)) * 3 + size_t(c)] = entries[gray ? k : 3 * k + c];
  std::vector<unsigned short> words(pixels * 6);
  for (size_t e = 0; e < src.size(); ++e) {
    words[2 * e] = static_cast<unsigned short>(src[e]);
    words[2 * e + 1] = static_cast<unsigned short>(src[e] >> 16);
  }
  std::vector<unsigned short> image(words.size() + (words.size() / 252 + 1) * 8, 0);
  const int length = scan.NormalizeWriteBuf(image.data(), words.data(), int(words.size()));
  bytes = unsigned(std::clamp<int64_t>(length, 0, int64_t(image.size()) * 2));
  return image;
}

}  // namespace

// The pixel window of both passes: the scan's with the shading over the
// scan window (SHDAREA 1), else the whole line as the one-sided passes take
// it (from period 0 at the hardware resolution); false when a setting leaves
// a divisor at 0.
static bool DuplexWindow(CScan& s, const tagIMG& hw, int source, const int* origin, const int* adfOrigin,
                         const int* page) {
  const int sd = s.SensorDpi(), ss = s.SensorSpeed(), u = s.UnitDpi(), x = hw.xdpi;
  if (ss <= 0 || u <= 0 || x <= 0 || sd / ss <= 0) return false;
  if (s._SHDAREA(false) == 0) {
    s.SetShadingWindow();
    return true;
  }
  const int o = source == 4 && s.AdfCalibrateAlone() == 1 ? adfOrigin[0] : origin[0];
  const int d = s._TGW(false) + 2 * s._TGSHLD(false) + s.DummyPixel();
  s._DUMMY(d, false);
  s._STRPIXEL(s._DUMMY(false) + (page[0] + page[4] * o) * sd / (ss * u) + (hw.xorg * sd) / (ss * x), false);
  s._ENDPIXEL(s._STRPIXEL(false) + (hw.pixelsPerLine * sd) / (ss * x), false);
  s._DPISET(x * s.AsicDpi() / (sd / ss), false);
  return true;
}

// Line selection of the shading lines, at most 15; 0 when its divisor is 0.
static int DuplexLineSel(CScan& s, int bytes) {
  const int period = (s._LPERIOD(false) << s._TGTIME(false)) * s.PixelTime() / 1000;
  const int divisor = s.UsbRate() * period;
  if (divisor <= 0) return 0;
  return std::min(15, bytes * 2000 / divisor);
}

// The wait for the first data of a pass: the buffer filled, then more than
// one word valid, within kDataWait ticks.
static bool WaitPassData(CScan& s) {
  const uint32_t t0 = TickCount();
  bool result = true;
  while (result && s._BUFEMPTY(true) == 1) result = TickCount() - t0 <= kDataWait && !s.DeviceGone();
  while (result && s._VALIDWORD(true) <= 1) result = TickCount() - t0 <= kDataWait && !s.DeviceGone();
  return result;
}

// Reads the n raw lines of a pass in one transfer and splits each by the
// raw-pair rule (colour: the middle sample comes from the other half) into
// its front line (block lines 0 to n-1) and back line (lines n to 2n-1);
// SCAN goes to 0 after the transfer. block gets lineBytes x n x 2 bytes.
static bool ReadSidesInto(CScan& s, int lineBytes, int n, int bits, std::vector<unsigned char>& block) {
  const int words = lineBytes / 2;
  const int spp = bits > 16 ? 3 : 1;
  const int pixels = s.LinePixels();
  block.assign(size_t(lineBytes) * size_t(n) * 2, 0);
  std::vector<unsigned char> raw(size_t(lineBytes) * 2, 0);
  unsigned char* front = block.data();
  unsigned char* back = block.data() + size_t(lineBytes) * size_t(n);
  bool result = true;
  s.StartReadTransaction(unsigned(lineBytes) * unsigned(n) * 2, kImagePort);
  for (int i = 0; result && i < n; ++i) {
    unsigned length = unsigned(lineBytes) * 2;
    result = s.ReadRawData(raw.data(), length) && length == unsigned(lineBytes) * 2;
    if (!result) break;
    // The split mirrors the front; its entries follow the controller's
    // pixel order, as the back's do.
    unsigned char* f = front + size_t(i) * size_t(lineBytes);
    s.DuplexShadingProcess(raw.data(), f, back + size_t(i) * size_t(lineBytes), lineBytes, bits, pixels);
    s.SingleImageL2R(f, spp == 3 ? 48 : 16, std::min(pixels, words / spp));
  }
  s.EndReadTransaction(nullptr);
  s._SCAN(0, true);
  return result;
}

// The lines of one side in the block ReadSidesInto fills: 0 front, 1 back.
static const unsigned short* SideLines(const std::vector<unsigned char>& block, int side, int lineBytes, int n) {
  return reinterpret_cast<const unsigned short*>(block.data() + size_t(side) * size_t(lineBytes) * size_t(n));
}

// The upload of one side's entries (image, bytes long): the front side to the
// second side's first area, the back side to the first side's, each with its
// fallback.
static bool UploadSide(CScan& s, const int* shadingAddr, int side, std::vector<unsigned short>& image, unsigned bytes) {
  s.WaitScanStop(200);
  s.WaitMotorStop(200);
  unsigned address;
  if (side == 0)
    address = shadingAddr[3] ? unsigned(shadingAddr[3]) : s._ShadingAddr(0) + (0x420u << s._DPIHW(true));
  else
    address = shadingAddr[0] ? unsigned(shadingAddr[0]) : s._ShadingAddr(0);
  return s.WriteData(address, image.data(), bytes);
}

bool CScan::DuplexDarkShading() {
  const bool cisOrFast = IsCis() || m_bFastGray;
  const int* pixelDark = PixelDark();
  if (cisOrFast && m_nSource != 0 && m_nSource != 4) {
    for (int c = 0; c < 3; ++c)
      if (pixelDark[c] != 0) AdjustOffset(pixelDark[c], c, false);
    WriteAllAfe();
    for (int c = 0; c < 3; ++c) m_ShadingHeader.offset[c] = static_cast<uint16_t>(CAfe::Offset(c, false));
    return true;
  }
  const int* filter = PixelDarkFilter();
  if (_DVDSET(false) == 0 || filter[0] == 0) return true;
  const int n = filter[0], low = filter[1], high = filter[2];
  // A trimmed mean needs a value left over.
  if (low < 0 || high < 0 || n <= low + high) return false;
  const int* gainFilter = PixelGainFilter();
  const int rows = std::max(low + high, gainFilter[1] + gainFilter[2]);
  m_DuplexDark[0].clear();
  m_DuplexDark[1].clear();

  const PassFields saved = SavePassFields();
  WaitMotorStop(10000);
  MoveCarriage(m_AreaShading[1] + m_AreaShading[4] * m_Origin[1] - Position(), false);
  WaitMotorStop(10000);
  if (filter[4] != 0) {
    MoveCarriage(filter[4], false);
    WaitMotorStop(10000);
  }

  // The light, off for the dark lines and back on, as it was switched off,
  // for the white lines.
  auto light = [&](bool on) {
    if (IrLight(on)) return;
    if (cisOrFast) {
      _LAMPPWR(on ? 1 : 0, false);
      if (m_bFastGray) _GPO28(on ? 1 : 0, false);
    } else {
      _LAMPPWR(on ? 1 : 0, true);
      if (!on) LampLowPowerSel(false);
    }
  };
  light(false);
  _MTRPWR(cisOrFast ? 1 : 0, false);
  const int* lineDark = LineDark();
  for (int c = 0; c < 3; ++c)
    if (lineDark[c] != 0) AdjustOffset(lineDark[c], c, false);
  WriteStaticScanTable(2, static_cast<unsigned short>(_LPERIOD(false)));

  bool result = DuplexWindow(*this, m_imgHw, m_nSource, m_Origin, m_AdfOrigin, m_AreaPage);
  if (result) {
    DarkLineFields();
    if (!cisOrFast) _LINESEL(DuplexLineSel(*this, LineBytes()), false);
    _FSHDEC(1, false);
    _CLRLNCNT(1, false);
    if ((IsCis() || IsLineRate()) && IsColor()) {
      platform::SleepMs(200);
      SetSTEPNO(gainFilter[3], false);
      _LINCNT(6 * n, false);
    } else {
      _STEPNO(1, false);
      _LINCNT(2 * n, false);
    }
    SetMAXWD(false);
    SetBUFSEL(false);
    result = WriteAllReg() && WriteAllAfe() && _SCAN(1, true) && _MOVE(1, true);
  }

  const int lineBytes = LineBytes();
  if (result && lineBytes <= 0) result = false;
  if (result) result = WaitPassData(*this);
  if (result) {
    const int words = lineBytes / 2;
    std::vector<unsigned char> block;
    result = ReadSidesInto(*this, lineBytes, n, m_imgHw.bits, block);

    if (result) {
      const bool gray = !IsColor();
      const int count = gray ? words : words / 3;
      const int lead = _SHDAREA(false) == 1 ? 0 : std::max(0, WholeLineShading());
      const size_t bufferBytes = size_t(lineBytes) * size_t(rows + 5) + kMargin;
      for (int side = 0; side < 2 && result; ++side) {
        delete[] m_pRing;
        m_pRing = new unsigned char[bufferBytes]();
        auto* entries = reinterpret_cast<unsigned int*>(m_pRing + kMargin);
        unsigned int* sums = entries + words;
        auto* stores = reinterpret_cast<unsigned short*>(m_pRing + kMargin + size_t(lineBytes) * 5);
        TrimmedMeans(SideLines(block, side, lineBytes, n), n, words, low, high, sums, stores);
        if (IsPixelRate() || gray) {
          if (gray) {
            SetDarkShading(entries, sums, words, 1);
          } else {
            for (int c = 0; c < 3; ++c) SetDarkShading(entries + c, sums + c, count, 3);
          }
          m_DuplexDark[side].resize(size_t(words));
          for (int i = 0; i < words; ++i) m_DuplexDark[side][size_t(i)] = static_cast<unsigned short>(entries[i]);
        }
        if (!IsPixelRate()) continue;
        unsigned bytes = 0;
        std::vector<unsigned short> image = PixelRateImage(*this, entries, count, gray, lead, bytes);
        result = UploadSide(*this, m_nShadingAddr, side, image, bytes);
      }
    }
  }

  light(true);
  if (filter[4] != 0) DarkCarriageBack(filter[4]);
  PutBackPassFields(saved);
  for (int c = 0; c < 3; ++c)
    if (pixelDark[c] != 0) AdjustOffset(pixelDark[c], c, false);
  WriteAllAfe();
  if (!result) {
    m_DuplexDark[0].clear();
    m_DuplexDark[1].clear();
  }
  return result;
}

bool CScan::DuplexWhiteShading(SHADING* s) {
  if (_DVDSET(false) == 0) return true;
  if (!s) return false;
  const int* filter = PixelGainFilter();
  const int n = filter[0], low = filter[1], high = filter[2];
  if (low < 0 || high < 0 || n <= low + high) return false;

  const PassFields saved = SavePassFields();
  const int vrscan = _VRSCAN(false);
  WaitMotorStop(10000);
  if (CisTAShadingArea()[1] > 0)
    MoveCarriage(CisTAShadingArea()[1], false);
  else
    MoveCarriage(m_AreaShading[1] + m_AreaShading[4] * m_Origin[1] - Position(), false);
  platform::SleepMs(10);
  WaitMotorStop(10000);

  bool result = DuplexWindow(*this, m_imgHw, m_nSource, m_Origin, m_AdfOrigin, m_AreaPage);
  _BITSET(1, false);
  _LINEART(0, false);
  const int lineBytes = LineBytes();
  const int words = lineBytes / 2;
  // Each side's own dark levels from the two-sided dark pass; without them
  // the controller subtracts nothing and the entries carry dark level 0.
  const bool dark = words > 0 && m_DuplexDark[0].size() == size_t(words) && m_DuplexDark[1].size() == size_t(words);
  if (result) {
    if (!dark) _DVDSET(0, false);
    _GMMENB(0, false);
    _ACDCDIS(0, false);
    _AGOHOME(0, false);
    _NOTHOME(0, false);
    _MTRPWR(1, false);
    _FASTFED(0, false);
    _SCANFED(0, false);
    _FEEDL(1, false);
    _FWDSTEP(1, false);
    _BWDSTEP(1, false);
    const int b = _CISSET(false) == 0 || IsGray() ? LineBytes() : LineBytes() / 3;
    _LINESEL(IsCis() || m_bFastGray ? 0 : DuplexLineSel(*this, b), false);
    _FSHDEC(1, false);
    _CLRLNCNT(1, false);
    if (filter[4] != 0) _VRSCAN(filter[5], false);
    SetSTEPNO(filter[3], false);
    SetMAXWD(false);
    SetBUFSEL(false);
    _LINCNT(IsColor() && (IsCis() || IsLineRate()) ? 6 * n : 2 * n, false);
    WriteScanTable();
    result = WriteAllReg() && WriteAllAfe() && _SCAN(1, true) && _MOVE(1, true);
  }
  if (result && lineBytes <= 0) result = false;
  if (result) result = WaitPassData(*this);
  bool processed = false;
  if (result) {
    std::vector<unsigned char> block;
    result = ReadSidesInto(*this, lineBytes, n, m_imgHw.bits, block);

    if (result) {
      processed = true;
      // Targets and the front end's share of the post-gain, once for both sides.
      int t[3] = {100, 100, 100};
      const int multi = MultiTG();
      const int base = multi >= 4 || (multi >= 1 && m_bMultiTG) ? (multi % 3) * 3 : 0;
      for (int c = 0; c < 3; ++c)
        if (PostGain()[base + c] > 0) t[c] = PostGain()[base + c];
      AdjustGain(t, false);
      for (int c = 0; c < 3; ++c) m_ShadingHeader.gain[c] = static_cast<uint16_t>(ReadGain(c, false));
      for (int c = 0; c < 3; ++c) t[c] = PixelGain()[c] * t[c] / 100;

      const bool gray = !IsColor();
      const int count = gray ? words : words / 3;
      const int lead = _SHDAREA(false) == 1 ? 0 : std::max(0, WholeLineShading());
      const int rows = low + high;
      delete[] m_pRing;
      m_pRing = new unsigned char[size_t(lineBytes) * size_t(rows + 5) + kMargin]();
      auto* entries = reinterpret_cast<unsigned int*>(m_pRing + kMargin);
      unsigned int* sums = entries + words;
      auto* stores = reinterpret_cast<unsigned short*>(m_pRing + kMargin + size_t(lineBytes) * 5);
      for (int side = 0; side < 2 && result; ++side) {
        m_bRearPass = side == 1;
        GetShadingFileName(s->source, s->bits, s->dpi);
        for (int i = 0; i < words; ++i) entries[i] = dark ? m_DuplexDark[side][size_t(i)] : 0u;
        TrimmedMeans(SideLines(block, side, lineBytes, n), n, words, low, high, sums, stores);
        if (!IsPixelRate()) {
          if (gray) SetWhiteShading(entries, sums, words, 1, unsigned(t[std::clamp(_FILTER(false) - 1, 0, 2)]));
          continue;
        }
        // The record (a file, never the flash), then the upload.
        std::vector<unsigned int> record;
        if (gray) {
          SetWhiteShading(entries, sums, words, 1, unsigned(t[std::clamp(_FILTER(false) - 1, 0, 2)]));
          record.resize(size_t(count) * 3);
          for (int k = 0; k < count; ++k)
            for (int c = 0; c < 3; ++c) record[size_t(k) * 3 + size_t(c)] = entries[k];
        } else {
          for (int c = 0; c < 3; ++c) SetWhiteShading(entries + c, sums + c, count, 3, unsigned(t[c]));
          record.assign(entries, entries + size_t(count) * 3);
        }
        const bool recorded = SaveShadingFile(reinterpret_cast<unsigned char*>(record.data()), unsigned(count) * 12, 1);
        unsigned bytes = 0;
        std::vector<unsigned short> image = PixelRateImage(*this, entries, count, gray, lead, bytes);
        result = UploadSide(*this, m_nShadingAddr, side, image, bytes) && recorded;
      }
    }
  }
  m_bRearPass = false;

  if (processed) {
    const int stepno = GetSTEPNO(false);
    const int stepTime = StepTime(stepno, false);
    int steps = stepno + _FEEDL(false) + _FSHDEC(false);
    if (stepTime > 0) steps += _LPERIOD(false) * (_LINESEL(false) + 1) * _LINCNT(false) / stepTime;
    Position(Position() + Step2Unit(steps, false));
    WaitMotorStop(10000);
  }
  delete[] m_pRing;
  m_pRing = nullptr;
  m_DuplexDark[0].clear();
  m_DuplexDark[1].clear();
  if (filter[4] != 0) _VRSCAN(vrscan, false);
  PutBackPassFields(saved);
  WaitScanStop(500);
  WaitMotorStop(10000);
  return result;
}
