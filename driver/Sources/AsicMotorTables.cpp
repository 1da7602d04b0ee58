// The motor tables: the speed curve, its conversion to step times, STEPNO,
// the scan, fast, static and phase tables written to the chip.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "Asic.h"
#include "AsicShared.h"
#include "ConsoleDebugging.h"

using asic::ClampInt;
using asic::kMotorTableEntries;

// clang-format off
const unsigned short g_wMotorPhaseTable[128] = {
    // kind 1: one phase code every fourth word
    0x33, 0, 0, 0, 0x32, 0, 0, 0, 0x35, 0, 0, 0, 0x38, 0, 0, 0,
    0x3C, 0, 0, 0, 0x18, 0, 0, 0, 0x15, 0, 0, 0, 0x12, 0, 0, 0,
    0x03, 0, 0, 0, 0x02, 0, 0, 0, 0x05, 0, 0, 0, 0x08, 0, 0, 0,
    0x0C, 0, 0, 0, 0x28, 0, 0, 0, 0x25, 0, 0, 0, 0x22, 0, 0, 0,
    // kind 2
    0x3FC0, 0x3F85, 0x3F4B, 0x3F11, 0x3E97, 0x3D1D, 0x3C62, 0x3C27,
    0x3B2C, 0x39F0, 0x38C1, 0x3774, 0x35FA, 0x347C, 0x32FD, 0x317F,
    0x203F, 0x217E, 0x22FD, 0x247C, 0x25FA, 0x2774, 0x28B1, 0x29F0,
    0x2B2C, 0x2C27, 0x2C62, 0x2D1D, 0x2E97, 0x2F11, 0x2F8B, 0x2FC5,
    0x0FC0, 0x0F85, 0x0F4B, 0x0F11, 0x0E97, 0x0D1D, 0x0C62, 0x0C27,
    0x0B2C, 0x09F0, 0x08C1, 0x0774, 0x05FA, 0x047C, 0x02FD, 0x017F,
    0x103F, 0x117E, 0x12FD, 0x147C, 0x15FA, 0x1774, 0x18B1, 0x19F0,
    0x1B2C, 0x1C27, 0x1C62, 0x1D1D, 0x1E97, 0x1F11, 0x1F8B, 0x1FC5,
};
// clang-format on

namespace {

constexpr int kStepTimeMax = 0xFFFF;  // an entry holds 16 bits
constexpr int kPhaseTableBytes = 128;
constexpr unsigned kPhaseTableAddr = 0x01000A00;

unsigned short Held16(long long v) {
  return static_cast<unsigned short>(std::clamp<long long>(v, 0, kStepTimeMax));
}

}  // namespace

// Entries of the chip's motor table: 256 << STEPTIM from the GL843 on, as many
// as the host tables hold at most.
int CAsic::TableEntries() {
  if (Bcd() > 0x3FF) return std::min(256 << std::min(_STEPTIM(false), 3), kMotorTableEntries);
  return MaxStep();
}

// Entries a motor-table slot (1 to 5) holds; 0 for a slot the chip does not
// have. The GL646 keeps its user-data records where a third slot would lie;
// the GL843s take a table in one 2048-byte table-memory transfer.
int CAsic::SlotEntries(int slot) const {
  if (slot < 1 || slot > 5) return 0;
  if (Bcd() > 0x5FF) return 0x4000 / 2;
  if (Bcd() > 0x3FF) return 1024;
  if (Bcd() > 0x2FF) return 512;
  return slot <= 2 ? 256 : 0;
}

// The largest TGTIME the field holds: 3 on the GL646, else 7.
int CAsic::TgtimeMax() const {
  return Bcd() < 0x300 ? 3 : 7;
}

bool CAsic::GetMotorTable(unsigned short*& table, int& count, bool fast) {
  char name[] = "MotorBackRatio";
  int ratios[2] = {85, 85};
  ReadAddOn(name, ratios, 2);
  const int ratio = m_bAdf && ratios[1] > 0 ? ratios[1] : ratios[0];
  const int shift = fast ? _FSTPSEL(false) : _STEPSEL(false);
  const int vref = GetVref(fast);
  const int entries = TableEntries();
  unsigned short* t = fast ? m_wFastTable : m_wScanTable;
  if (MotorUnitTime() <= 0) {
    LogPrint("GetMotorTable: the motor timer has no clock; no table\n");
    return false;
  }

  int n = entries;
  int filled = entries;  // host entries the build touches
  // An empty slope counts as none.
  auto slope = [&](int a, int b) {
    int words = n;
    if (!GetSlope(t, words, a, b)) return false;
    if (words <= 0) return false;
    n = words;
    return true;
  };
  if (slope(shift, vref) || slope(-1, -1)) {
    if (n > entries) {
      LogPrint("GetMotorTable: slope of %d speeds cut to the chip's %d\n", n, entries);
      filled = n;
      n = entries;
    }
    bool held = false;
    for (int i = 0; i < n; ++i) {
      const long long speed = static_cast<long long>(t[i]) << shift;
      held = held || speed > kStepTimeMax;
      t[i] = Held16(speed);
      if (fast) t[i] = Held16(static_cast<long long>(t[i]) * ratio / 100);
    }
    if (held) LogPrint("GetMotorTable: slope speeds above 0xFFFF at step selection %d held at 0xFFFF\n", shift);
  } else {
    int start = 0, top = 0, shape = 0;
    if (!GetCurve(start, top, shape, shift, vref, false) && !GetCurve(start, top, shape, -1, -1, false)) return false;
    if (shape <= 0) {
      LogPrint("GetMotorTable: curve shape %d refused\n", shape);
      return false;
    }
    long long peak = static_cast<long long>(top) << shift;
    if (fast) peak = peak * ratio / 100;
    GammaCurve(start, ClampInt(peak), shape, t, n);
  }
  ConvertPPS(t, t, n);
  // The chip may read past the slope's end: it keeps the last speed there.
  for (int i = n; i < filled; ++i) t[i] = t[n - 1];
  table = t;
  count = n;
  return true;
}

// Speeds rising with (i/m)^(100/shape) to top; the first entry start percent
// of the second, never 0. Speeds are held to what an entry holds.
void CAsic::GammaCurve(int start, int top, int shape, unsigned short* table, int count) {
  if (!table || count <= 0 || shape <= 0) return;
  const int m = count - 1;
  if (m == 0) {
    table[0] = Held16(top);
    return;
  }
  for (int i = m; i >= 1; --i) {
    const double v = top * std::exp(std::log(static_cast<double>(i) / m) * 100 / shape);
    table[i] = Held16(static_cast<long long>(std::clamp(v, 0.0, static_cast<double>(kStepTimeMax))));
  }
  const unsigned short first = Held16(static_cast<long long>(start) * table[1] / 100);
  table[0] = first == 0 ? 1 : first;
}

// Step times in motor-timer periods. A step longer than 16 bits lengthens
// the period (TGTIME up, line period and exposures halved, all queued) and
// the conversion starts again from the speeds as they came; with TGTIME at
// its largest the step is held at the longest an entry holds.
void CAsic::ConvertPPS(unsigned short* speeds, unsigned short* times, int count) {
  if (!speeds || !times || count <= 0) return;
  const int unit = MotorUnitTime();
  if (unit <= 0) {
    LogPrint("ConvertPPS: the motor timer has no clock\n");
    return;
  }
  const std::vector<unsigned short> source(speeds, speeds + count);
  int tgtime = _TGTIME(false);
  bool held = false;
  for (int i = 0; i < count;) {
    const int k = (1000000000 >> tgtime) / unit;
    if (i == 0) held = false;
    int t = source[i] != 0 ? k / source[i] : k;
    if (t > kStepTimeMax) {
      if (tgtime < TgtimeMax()) {
        ++tgtime;
        _TGTIME(tgtime, false);
        _LPERIOD(_LPERIOD(false) / 2, false);
        _EXPR(_EXPR(false) / 2, false);
        _EXPG(_EXPG(false) / 2, false);
        _EXPB(_EXPB(false) / 2, false);
        i = 0;
        continue;
      }
      t = kStepTimeMax;
      held = true;
    }
    times[i++] = static_cast<unsigned short>(t);
  }
  if (held) LogPrint("ConvertPPS: steps longer than the motor timer holds at TGTIME %d were shortened\n", tgtime);
}

bool CAsic::SetSTEPNO(int ydpi, bool now) {
  int tgtime = _TGTIME(false);
  long long lperiod = _LPERIOD(false);
  long long exp[3] = {_EXPR(false), _EXPG(false), _EXPB(false)};
  const long long resolution = static_cast<long long>(MotorDpi()[m_bAdf ? 1 : 0]) << _STEPSEL(false);
  if (resolution <= 0) {
    LogPrint("SetSTEPNO: no motor resolution (MotorDpi)\n");
    return false;
  }
  const long long lines = (static_cast<long long>(_LINESEL(false)) << _MULDMYLN(true)) + 1;
  long long s = lines * lperiod * ydpi / resolution;
  const int mcntset = _MCNTSET(false);
  if (mcntset > 0) s = PixelClock() * s / (mcntset + 1);
  if ((IsCis() || IsLineRate()) && IsColor()) s *= 3;
  while (s > kStepTimeMax && tgtime < TgtimeMax()) {
    ++tgtime;
    s /= 2;
    lperiod /= 2;
    for (long long& e : exp) e /= 2;
  }
  s = std::min<long long>(s, kStepTimeMax);
  _TGTIME(tgtime, false);
  _LPERIOD(static_cast<int>(lperiod), false);
  _EXPR(static_cast<int>(exp[0]), false);
  _EXPG(static_cast<int>(exp[1]), false);
  _EXPB(static_cast<int>(exp[2]), false);

  unsigned short* table = nullptr;
  int count = 0;
  if (!GetScanTable(table, count)) return false;
  // A build that had to lengthen the timer period counts in the longer one.
  const int raised = _TGTIME(false) - tgtime;
  if (raised > 0) s >>= raised;
  int i = 0;
  while (i < count && table[i] > s) ++i;
  if (i == count) i = count - 1;
  const int entries = TableEntries();
  for (int j = i; j < entries; ++j) table[j] = static_cast<unsigned short>(s);

  int a;
  if (Bcd() > 0x3FF) {
    const int unit = 1 << _STEPTIM(false);
    a = std::min((unit + i) / unit, 255);
  } else {
    a = std::min(i + 1, MaxStep() - 1);
    if (Bcd() > 0x2FF) a = (a + 1) / 2;
  }
  if (a <= 0) a = 1;
  return _STEPNO(a, now) && _FASTNO(a, now);
}

// Entries are 16-bit words, low byte first. The GL843s take the table through
// table memory, whose address register shares a bit with MTRTBL: that bit is
// cleared again at once.
bool CAsic::WriteMotorTable(int count, int slot, unsigned short* table) {
  if (!table || count < 0 || count > SlotEntries(slot)) {
    LogPrint("WriteMotorTable: %d entries do not fit motor slot %d\n", count, slot);
    return false;
  }
  std::vector<unsigned char> bytes(2 * static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    bytes[2 * i] = static_cast<unsigned char>(table[i]);
    bytes[2 * i + 1] = static_cast<unsigned char>(table[i] >> 8);
  }
  unsigned int length = static_cast<unsigned int>(bytes.size());
  if (Bcd() > 0x3FF && Bcd() < 0x600) {
    unsigned char buffer[2048] = {};
    std::memcpy(buffer, bytes.data(), length);
    const bool ok = WriteSramData(static_cast<unsigned short>(0x3800 + slot * 0x800), buffer, length);
    _MTRTBL(0, true);
    return ok;
  }
  return WriteData(_MotorAddr(slot - 1), bytes.data(), length);
}

bool CAsic::WriteScanTable() {
  if (Bcd() > 0x3FF) {
    const int n = TableEntries();
    return WriteMotorTable(n, 1, m_wScanTable) && WriteMotorTable(n, 2, m_wScanTable) &&
           WriteMotorTable(std::min(n, 256), 3, m_wScanTable);
  }
  if (Bcd() > 0x2FF) {
    const int n = MaxStep();
    return WriteMotorTable(n, 1, m_wScanTable) && WriteMotorTable(n, 2, m_wScanTable) &&
           WriteMotorTable(n, 3, m_wScanTable);
  }
  return WriteMotorTable(MaxStep(), 1, m_wScanTable);
}

// The whole chip table goes out, the slope's continuation with it.
bool CAsic::WriteFastTable() {
  unsigned short* table = nullptr;
  int count = 0;
  if (!GetFastTable(table, count)) return false;
  const int n = std::max(count, TableEntries());
  if (Bcd() > 0x5FF) return WriteMotorTable(n, 4, table) && WriteMotorTable(n, 5, table);
  if (Bcd() > 0x2FF) return WriteMotorTable(n, 4, table);
  return WriteMotorTable(n, 2, table);
}

bool CAsic::WriteStaticScanTable(int count, unsigned short value) {
  if (Bcd() < 0x600 && (IsCis() || IsLineRate()) && IsColor()) count *= 3;
  if (count <= 0 || count > TableEntries()) {
    LogPrint("WriteStaticScanTable: %d entries refused\n", count);
    return false;
  }
  std::fill(m_wScanTable, m_wScanTable + count, value);
  if (Bcd() > 0x2FF)
    return WriteMotorTable(count, 1, m_wScanTable) && WriteMotorTable(count, 2, m_wScanTable) &&
           WriteMotorTable(count, 3, m_wScanTable);
  return WriteMotorTable(count, 1, m_wScanTable);
}

// Kind 2 also sets up the SPI motor interface and pulses SPI_MOT before the
// table goes out. Any other kind loads zeros.
bool CAsic::WriteMotorPhaseTable(int kind) {
  if (Bcd() < 0x600) return true;
  unsigned char buffer[kPhaseTableBytes] = {};
  if (kind == 1 || kind == 2) {
    const unsigned short* half = g_wMotorPhaseTable + (kind - 1) * 64;
    for (int i = 0; i < 64; ++i) {
      buffer[2 * i] = static_cast<unsigned char>(half[i]);
      buffer[2 * i + 1] = static_cast<unsigned char>(half[i] >> 8);
    }
  }
  if (kind == 2) {
    const unsigned char regs[][2] = {{0xC0, 0x40}, {0xC1, 0}, {0xC2, 0}, {0xC3, 0}, {0xC4, 1}, {0xBB, 0}, {0xBC, 0}};
    for (const auto& r : regs) WriteReg(r[0], r[1]);
    _SPI_MOT(1, true);
    _SPI_MOT(0, true);
  }
  unsigned int length = kPhaseTableBytes;
  return WriteData(kPhaseTableAddr, buffer, length);
}
