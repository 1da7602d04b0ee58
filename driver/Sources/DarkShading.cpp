// The dark pass: dark lines with the light off, a trimmed mean per sample
// word, entries of dark level and unity gain, smoothed and uploaded; the
// front end's fixed offset corrections around it. Also the word routines.
#include <algorithm>
#include <cstring>

#include "Clock.h"
#include "Scan.h"

namespace {
constexpr int kSourceFlatbed = 0;
constexpr int kSourceAdf = 4;
constexpr unsigned kImagePort = 0x10000000;
}  // namespace

// ---- word routines ----

unsigned short CScan::AveWord(unsigned short* words, int count, int step) {
  if (!words || count <= 0) return 0;
  uint32_t sum = 0;
  for (int i = 0; i < count; ++i) sum += words[size_t(i) * size_t(step)];
  return static_cast<unsigned short>(sum / uint32_t(count));
}

unsigned short CScan::MaxWord(unsigned short* words, int count, int step, int group) {
  if (!words || group < 1) return 0;
  unsigned short best = 0;
  for (int g = 0; g < count; g += group)
    best = std::max(best, AveWord(words + size_t(g) * size_t(step), std::min(group, count - g), step));
  return best;
}

unsigned short CScan::MinWord(unsigned short* words, int count, int step, int group) {
  if (!words || group < 1) return 0xFFFF;
  unsigned short best = 0xFFFF;
  for (int g = 0; g < count; g += group)
    best = std::min(best, AveWord(words + size_t(g) * size_t(step), std::min(group, count - g), step));
  return best;
}

void CScan::SortWord(unsigned short* words, int row, int columns) {
  if (!words || row <= 0 || columns <= 0) return;
  for (int i = 0; i < columns; ++i) {
    unsigned short* col = words + i;
    const unsigned short v = col[size_t(row) * columns];
    int r = 0;
    while (r < row && col[size_t(r) * columns] <= v) ++r;
    if (r == row) continue;
    for (int k = row; k > r; --k) col[size_t(k) * columns] = col[size_t(k - 1) * columns];
    col[size_t(r) * columns] = v;
  }
}

void CScan::AverageWord(int* results, int count, unsigned short* line) {
  if (!results || !line) return;
  if (IsColor()) {
    const int n = count / 3;
    for (int c = 0; c < 3; ++c)
      results[c] = IsLineRate() ? AveWord(line + size_t(c) * n, n, 1) : AveWord(line + c, n, 3);
    return;
  }
  results[0] = results[1] = results[2] = AveWord(line, count, 1);
}

// ---- entries ----

void CScan::SmoothDarkShading(unsigned short* dark, unsigned short* scratch, int count, int stride, int window) {
  if (!dark || !scratch || count <= 0) return;
  window = std::max(window, 1);
  const unsigned short t = static_cast<unsigned short>(PixelDarkFilter()[3]);
  // Running mean towards the line end, cut there.
  uint32_t sum = 0;
  for (int j = count - 1; j >= 0; --j) {
    sum += dark[size_t(j) * stride];
    const int taken = count - j;
    if (taken > window) sum -= dark[size_t(j + window) * stride];
    scratch[size_t(j) * stride] = static_cast<unsigned short>(sum / uint32_t(std::min(taken, window)));
  }
  for (int j = 0; j < count; ++j) {
    unsigned short& v = dark[size_t(j) * stride];
    const unsigned short m = scratch[size_t(j) * stride];
    if (std::abs(int(v) - int(m)) < int(t)) v = m;
  }
}

int CScan::SetDarkShading(unsigned int* entries, unsigned int* sums, int count, int step) {
  if (!entries || !sums || count <= 0 || step <= 0) return 0;
  const unsigned unity = _GAIN4(false) ? 0x4000 : 0x2000;
  const bool lift = IsCis() || m_bFastGray;
  unsigned base = 0;
  if (lift) {
    unsigned lowest = 0xFFFF;
    for (int k = 0; k < count; ++k) {
      const unsigned m = sums[size_t(k) * step];
      if (m > 0 && m < lowest) lowest = m;
    }
    base = lowest == 0xFFFF ? 0 : lowest;
  }
  for (int k = 0; k < count; ++k) {
    const unsigned m = sums[size_t(k) * step];
    const unsigned level = std::min(m > base ? m - base : 0u, 0xFFFFu);
    entries[size_t(k) * step] = level | unity << 16;
  }
  if (PixelDarkFilter()[3] != 0) {
    const int window = PixelDarkFilter()[5] != 0 ? PixelDarkFilter()[5] : 100;
    // Low halves: the dark levels of the entries, scratch in the means.
    auto* dark = reinterpret_cast<unsigned short*>(entries);
    auto* scratch = reinterpret_cast<unsigned short*>(sums);
    if ((m_imgHw.xdpi == SensorDpi() && !IsLineRate()) || EvenOdd() != 0) {
      SmoothDarkShading(dark, scratch, (count + 1) / 2, 4 * step, window);
      SmoothDarkShading(dark + 2 * step, scratch + 2 * step, count / 2, 4 * step, window);
    } else {
      SmoothDarkShading(dark, scratch, count, 2 * step, window);
    }
  }
  if (!lift) return 0;
  int largest = 0;
  for (int k = 0; k < count; ++k) largest = std::max(largest, int(entries[size_t(k) * step] & 0xFFFF));
  return largest;
}

// ---- steps the passes share ----

CScan::PassFields CScan::SavePassFields() {
  return {_LINEART(false), _GMMENB(false), _FEEDL(false), _FWDSTEP(false), _BWDSTEP(false)};
}

void CScan::PutBackPassFields(const PassFields& saved) {
  _DVDSET(1, false);
  _LINEART(saved.lineart, false);
  _GMMENB(saved.gmmenb, false);
  _FEEDL(saved.feedl, false);
  _FWDSTEP(saved.fwdstep, false);
  _BWDSTEP(saved.bwdstep, false);
}

bool CScan::IrLight(bool on) {
  const int* ir = IRMask();
  if (!m_bIR || ir[0] <= 0) return false;
  const auto reg = static_cast<unsigned char>(ir[0]);
  unsigned char v = 0;
  if (ReadReg(reg, &v)) WriteReg(reg, static_cast<unsigned char>((v & ~ir[1]) | (on ? ir[2] : ir[1] ^ ir[2])));
  return true;
}

// Without a shading file named, back by the way out and the lines' travel (a
// divisor of 0 adds nothing); else a quarter inch on and home.
void CScan::DarkCarriageBack(int forward) {
  const int unit = UnitDpi();
  if (ShadingFile()[0] == 0) {
    long long back = static_cast<long long>(forward) + 1;
    if (MotorDpi()[0] > 0) back += static_cast<long long>(_STEPNO(false) >> _STEPSEL(false)) * unit / MotorDpi()[0];
    if (PixelGainFilter()[3] > 0) back += static_cast<long long>(_LINCNT(false)) * unit / PixelGainFilter()[3];
    MoveCarriage(-int(back), false);
    WaitMotorStop(10000);
  } else {
    MoveCarriage(unit / 4, false);
    WaitMotorStop(10000);
    HomeCarriage();
    WaitMotorStop(10000);
  }
}

void CScan::DarkLineFields() {
  _BITSET(1, false);
  _DVDSET(0, false);
  _GMMENB(0, false);
  _LINEART(0, false);
  _ACDCDIS(0, false);
  _AGOHOME(0, false);
  _NOTHOME(0, false);
  _FASTFED(0, false);
  _SCANFED(1, false);
  _FEEDL(1, false);
  _FWDSTEP(1, false);
  _BWDSTEP(1, false);
}

// ---- the pass ----

bool CScan::DarkShading() {
  const int* filter = PixelDarkFilter();
  if (_OPTEST(false) != 0 || _DVDSET(false) == 0 || filter[0] == 0) return true;

  auto recordOffsets = [&] {
    for (int c = 0; c < 3; ++c)
      if (PixelDark()[c] != 0) AdjustOffset(PixelDark()[c], c, false);
    WriteAllAfe();
    for (int c = 0; c < 3; ++c) m_ShadingHeader.offset[c] = static_cast<uint16_t>(Offset(c, false));
  };
  if ((IsCis() || m_bFastGray) && m_nSource != kSourceFlatbed && m_nSource != kSourceAdf) {
    recordOffsets();
    return true;
  }

  // Settings the pass divides by; refused before anything is written.
  const int n = filter[0], low = filter[1], high = filter[2];
  const bool moveBack = filter[4] != 0 && ShadingFile()[0] == 0;
  if (low < 0 || high < 0 || n <= low + high || !ShadingWindowUsable() ||
      (moveBack && (MotorDpi()[0] <= 0 || PixelGainFilter()[3] <= 0)))
    return false;

  const PassFields saved = SavePassFields();
  WaitMotorStop(10000);
  if (filter[4] != 0) {
    MoveCarriage(filter[4], false);
    WaitMotorStop(10000);
  }

  // Light off.
  if (!IrLight(false)) {
    if (IsCis() || m_bFastGray) {
      _LAMPPWR(0, false);
      if (m_bFastGray) CisLampControl(m_nGrayChannel, false);
    } else {
      _LAMPPWR(0, true);
      LampLowPowerSel(false);
    }
  }
  _MTRPWR(0, false);
  platform::SleepMs(300);

  for (int c = 0; c < 3; ++c)
    if (LineDark()[c] != 0) AdjustOffset(LineDark()[c], c, false);
  WriteStaticScanTable(2, static_cast<unsigned short>(_LPERIOD(false)));

  SetShadingWindow();
  DarkLineFields();
  _FSHDEC(1, false);
  _CLRLNCNT(1, false);
  if ((IsCis() || IsLineRate()) && IsColor()) {
    platform::SleepMs(200);
    SetSTEPNO(PixelGainFilter()[3], false);
    _LINCNT(3 * n, false);
    platform::SleepMs(100);
  } else {
    _STEPNO(1, false);
    _LINCNT(n, false);
  }
  SetMAXWD(false);
  SetBUFSEL(false);

  bool result = WriteAllReg() && WriteAllAfe() && _SCAN(1, true) && _MOVE(1, true);
  if (result) {
    const uint32_t t0 = TickCount();
    const int lineBytes = LineBytes();
    const int words = lineBytes / 2;
    result = AllocShadingWork(lineBytes, std::max(low + high, PixelGainFilter()[1] + PixelGainFilter()[2]));
    while (result && _BUFEMPTY(true) == 1) result = TickCount() - t0 <= 1000 && !DeviceGone();
    while (result && _VALIDWORD(true) <= 1) result = TickCount() - t0 <= 1000 && !DeviceGone();
    if (result) {
      result = StartReadTransaction(unsigned(lineBytes) * unsigned(n), kImagePort) &&
               ReadShadingLines(n, low, high, lineBytes);
      EndReadTransaction(nullptr);
      _SCAN(0, true);
    }
    if (result) {
      auto* entries = reinterpret_cast<unsigned int*>(m_pRing + ShadingMargin());
      auto* means = entries + words;
      if (IsColor()) {
        const int pixels = words / 3;
        for (int c = 0; c < 3; ++c) {
          if (IsLineRate())
            SetDarkShading(entries + c * pixels, means + c * pixels, pixels, 1);
          else
            SetDarkShading(entries + c, means + c, pixels, 3);
        }
      } else {
        SetDarkShading(entries, means, words, 1);
      }
      WaitScanStop(200);
      WaitMotorStop(200);
      result = UploadShading(entries, words, true, false);
    }
  }

  // Light back.
  if (!IrLight(true)) {
    if (m_bFastGray) {
      CisLampControl(m_nGrayChannel, true);
    } else {
      // A contact sensor's light too: the white lines that follow need it.
      _LAMPPWR(1, true);
    }
  }

  if (filter[4] != 0) DarkCarriageBack(filter[4]);
  PutBackPassFields(saved);
  recordOffsets();
  return result;
}
