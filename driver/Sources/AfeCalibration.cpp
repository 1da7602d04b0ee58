// The front end's offset and gain: static lines (the carriage standing
// still) read at 16 bits; the optical-black pixels give the dark levels, the
// brightest stretch of the white strip the white levels. Offsets come from two
// dark reads at the lowest and highest reference codes, gains from one white
// read at unit gain.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "Clock.h"
#include "Scan.h"

namespace {

constexpr unsigned kImagePort = 0x10000000;
constexpr unsigned kSlavePort = 0x30000000;
constexpr int kDataWaitTicks = 1000;
constexpr int kMotorWaitTicks = 10000;
constexpr int kScanWaitTicks = 500;
constexpr int kWhiteGroup = 4;

int Clamp(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// 16-bit samples of a line as the controller sends them (low byte first),
// bounded by the line's length.
class Words {
 public:
  Words(const unsigned char* data, size_t bytes) : data_(data), count_(bytes / 2) {}
  // False when any of the count samples, step apart from start, lies
  // outside the line (or there is none).
  bool Holds(int64_t start, int64_t count, int64_t step) const {
    return start >= 0 && count > 0 && step > 0 && start + (count - 1) * step < static_cast<int64_t>(count_);
  }
  // Mean of count samples step apart, truncated.
  bool Mean(int64_t start, int64_t count, int64_t step, int& out) const {
    if (!Holds(start, count, step)) return false;
    int64_t sum = 0;
    for (int64_t i = 0; i < count; ++i) sum += At(start + i * step);
    out = static_cast<int>(sum / count);
    return true;
  }
  // Largest mean of consecutive groups of the count samples, the last
  // partial group included.
  bool Max(int64_t start, int64_t count, int64_t step, int group, int& out) const {
    if (!Holds(start, count, step) || group <= 0) return false;
    int best = 0;
    for (int64_t k = 0; k < count; k += group) {
      int mean = 0;
      Mean(start + k * step, std::min<int64_t>(group, count - k), step, mean);
      best = std::max(best, mean);
    }
    out = best;
    return true;
  }

 private:
  unsigned At(int64_t i) const { return data_[2 * i] | static_cast<unsigned>(data_[2 * i + 1]) << 8; }
  const unsigned char* data_;
  size_t count_;
};

// The fields the routines borrow and put back.
struct SavedFields {
  int lineart, gmmenb, feedl, fwdstep, bwdstep;
};

SavedFields Save(CScan& s) {
  return {s._LINEART(false), s._GMMENB(false), s._FEEDL(false), s._FWDSTEP(false), s._BWDSTEP(false)};
}

// Shading correction back on, the borrowed fields back, a contact sensor's
// lamp back on unless the infrared lamp is in use; all queued.
void PutBack(CScan& s, const SavedFields& f) {
  s._DVDSET(1, false);
  s._LINEART(f.lineart, false);
  s._GMMENB(f.gmmenb, false);
  s._FEEDL(f.feedl, false);
  s._FWDSTEP(f.fwdstep, false);
  s._BWDSTEP(f.bwdstep, false);
  if (s.IsCis() && !s.m_bIR) s._LAMPPWR(1, false);
}

// Test pattern on or shading correction off: nothing to calibrate.
bool NothingToDo(CScan& s) {
  return s._OPTEST(false) != 0 || s._DVDSET(false) == 0;
}

bool WriteStaticTable(CScan& s) {
  return s.WriteStaticScanTable(2, static_cast<unsigned short>(s._LPERIOD(false)));
}

// The static line's fields, all queued; DPISET, DUMMY and the window are
// each routine's own.
void StaticLine(CScan& s, bool twoSided) {
  s._BITSET(1, false);
  s._LINEART(0, false);
  s._DVDSET(0, false);
  s._GMMENB(0, false);
  s._ACDCDIS(0, false);
  s._AGOHOME(0, false);
  s._NOTHOME(0, false);
  s._MTRPWR(0, false);
  s._FASTFED(0, false);
  s._SCANFED(0, false);
  s._LINESEL(0, false);
  s._FEEDL(1, false);
  s._FWDSTEP(1, false);
  s._BWDSTEP(1, false);
  s._STEPNO(1, false);
  s._FSHDEC(1, false);
  const bool threeLines = (s.IsCis() || s.IsLineRate()) && s.IsColor();
  s._LINCNT(twoSided ? (threeLines ? 6 : 2) : (threeLines ? 3 : 1), false);
  s.SetMAXWD(false);
  s.SetBUFSEL(false);
}

// The offset window: 512 pixels from STRPIXEL, or the optical-black span
// rounded up to a multiple of 256 when that is wider.
void OffsetWindow(CScan& s, int start) {
  const int64_t span = int64_t(s.OpticalBlack()[0]) + s.OpticalBlack()[1] - 1;
  const int64_t width = span > 512 ? (span + 255) / 256 * 256 : 512;
  s._STRPIXEL(start, false);
  s._ENDPIXEL(Clamp(start + width), false);
}

// v in 1/UnitDpi inch as sensor pixels; false for a divisor of 0.
bool ToSensor(CScan& s, int64_t v, int64_t& out) {
  const int64_t div = int64_t(s.SensorSpeed()) * s.UnitDpi();
  if (div == 0) return false;
  out = v * s.SensorDpi() / div;
  return true;
}

// The dark levels of two reads, as far as they were read.
struct DarkReads {
  int first[3] = {0, 0, 0};
  int second[3] = {0, 0, 0};
};

}  // namespace

bool CScan::AfePreset() {
  return true;
}

// ---------------------------------------------------------------------------
// The two line readers
// ---------------------------------------------------------------------------

namespace {

// Starts one static line, waits for its data and reads it into buffer
// (from the slave chip too when one delivers this side).
bool ReadStaticLine(CScan& s, unsigned char* buffer, unsigned int length) {
  if (s.ImageReadsCut()) return false;  // a stop ends the pass here
  if (!(s._CLRLNCNT(1, true) && s._CLRDOCJM(1, true) && s._SCAN(1, true) && s._MOVE(1, true))) return false;
  const uint32_t start = TickCount();
  bool ok = true;
  while (ok && s._BUFEMPTY(true) == 1) ok = TickCount() - start <= kDataWaitTicks && !s.DeviceGone();
  while (ok && s._VALIDWORD(true) <= 2) ok = TickCount() - start <= kDataWaitTicks && !s.DeviceGone();
  // After a time-out the line stays started.
  if (!ok) return false;
  unsigned int n = length;
  ok = s.ReadTransaction(buffer, n, kImagePort);
  if (ok && s.Slave() > 0 && s.m_nSide != 2) {
    n = length;
    ok = s.ReadTransaction(buffer, n, kSlavePort);
  }
  s._SCAN(0, true);
  return ok;
}

void WaitLineEnd(CScan& s) {
  s.WaitScanStop(kScanWaitTicks);
  s.WaitMotorStop(kMotorWaitTicks);
}

// The optical-black means of one line; false when the optical-black pixels do
// not all lie inside it.
bool DarkOf(CScan& s, const unsigned char* line, unsigned int length, int* dark) {
  const int64_t b = int64_t(s.OpticalBlack()[0]) - 1;
  const int64_t n = s.OpticalBlack()[1];
  const Words w(line, length);
  if (s.IsColor() && s.IsPixelRate()) {
    for (int c = 0; c < 3; ++c)
      if (!w.Mean(3 * b + c, n, 3, dark[c])) return false;
    return true;
  }
  if (s.IsColor()) {
    const unsigned int plane = length / 3;
    for (int c = 0; c < 3; ++c)
      if (!Words(line + size_t(c) * plane, plane).Mean(b, n, 1, dark[c])) return false;
    return true;
  }
  if (!w.Mean(b, n, 1, dark[0])) return false;
  dark[1] = dark[2] = dark[0];
  return true;
}

// The white levels of one colour line of n samples per channel.
bool ColourWhiteOf(CScan& s, const unsigned char* line, unsigned int length, int64_t n, int group, int* white) {
  const Words w(line, length);
  for (int c = 0; c < 3; ++c) {
    const bool ok = s.IsPixelRate() ? w.Max(c, n, 3, group, white[c]) : w.Max(n * c, n, 1, group, white[c]);
    if (!ok) return false;
  }
  return true;
}

// A read holding both sides, split into front and back lines of LineBytes()
// each; copied back front first when done.
class SplitSides {
 public:
  SplitSides(CScan& s, unsigned char* raw, unsigned int length)
      : bytes_(static_cast<size_t>(std::max(0, s.LineBytes()))), front_(bytes_), back_(bytes_) {
    const int bits = s.m_bTrueGray ? 48 : s.m_imgHw.bits;
    s.DuplexShadingProcess(raw, front_.data(), back_.data(), static_cast<int>(length / 2), bits,
                           s.m_imgHw.pixelsPerLine);
  }
  const unsigned char* Front() const { return front_.data(); }
  const unsigned char* Back() const { return back_.data(); }
  unsigned int Bytes() const { return static_cast<unsigned int>(bytes_); }
  void CopyBack(unsigned char* raw) const {
    if (bytes_ == 0) return;
    std::memcpy(raw, front_.data(), bytes_);
    std::memcpy(raw + bytes_, back_.data(), bytes_);
  }

 private:
  size_t bytes_;
  std::vector<unsigned char> front_, back_;
};

// Both sides are in the read: side mode 6 without FastGray, and a buffer
// that holds the two lines the split copies back.
bool BothSides(CScan& s, unsigned int length) {
  const int64_t line = s.LineBytes();
  return s.m_nSide == 6 && !s.m_bFastGray && line > 0 && int64_t(length) >= 2 * line;
}

}  // namespace

bool CScan::ScanDark(unsigned char* buffer, unsigned int length, int* dark) {
  if (!buffer || !dark || length == 0) return false;
  bool ok = ReadStaticLine(*this, buffer, length);
  if (ok) {
    if (BothSides(*this, length)) {
      const SplitSides sides(*this, buffer, length);
      if (IsColor() && IsPixelRate()) {
        int front[3], back[3];
        ok = DarkOf(*this, sides.Front(), sides.Bytes(), front) && DarkOf(*this, sides.Back(), sides.Bytes(), back);
        if (ok)
          for (int c = 0; c < 3; ++c) dark[c] = std::min(front[c], back[c]);
      } else {
        ok = DarkOf(*this, buffer, length, dark);
      }
      sides.CopyBack(buffer);
    } else {
      ok = DarkOf(*this, buffer, length, dark);
    }
    WaitLineEnd(*this);
  }
  return ok;
}

bool CScan::ScanWhite(unsigned char* buffer, unsigned int length, int* white, int group) {
  if (!buffer || !white || length == 0) return false;
  bool ok = ReadStaticLine(*this, buffer, length);
  if (ok) {
    if (Slave() <= 0 && BothSides(*this, length)) {
      const SplitSides sides(*this, buffer, length);
      if (IsColor()) {
        const int64_t n = LineBytes() / 6;
        int front[3], back[3];
        ok = ColourWhiteOf(*this, sides.Front(), sides.Bytes(), n, group, front) &&
             ColourWhiteOf(*this, sides.Back(), sides.Bytes(), n, group, back);
        if (ok)
          for (int c = 0; c < 3; ++c) white[c] = std::max(front[c], back[c]);
      } else {
        white[0] = white[1] = white[2] = 0;
      }
      sides.CopyBack(buffer);
    } else if (IsColor()) {
      ok = ColourWhiteOf(*this, buffer, length, length / 6, group, white);
    } else {
      ok = Words(buffer, length).Max(0, length / 2, 1, group, white[0]);
      white[1] = white[2] = white[0];
    }
    WaitLineEnd(*this);
  }
  return ok;
}

// ---------------------------------------------------------------------------
// Offset pass, windows
// ---------------------------------------------------------------------------

namespace {

// Two dark reads at the lowest and the highest reference code, then each
// channel's offset moved so that its dark level goes to 0. gated: each step
// runs only when the one before succeeded (the offset routines); otherwise
// all run (the gain routines). A failed read gives no dark levels, so no
// offset is moved from it. The result is the second read's.
bool OffsetPass(CScan& s, bool twoSided, bool gated, bool ready) {
  for (int c = 0; c < 3; ++c) s.Offset(s.MinRefDAC(), c, false);
  const bool sent = s.WriteAllReg() && s.WriteAllAfe();
  if (gated && !(ready && sent)) return false;
  const int64_t line = s.LineBytes();
  const int64_t bytes = twoSided ? 2 * line : line;
  if (bytes <= 0 || bytes > std::numeric_limits<unsigned int>::max()) return false;
  std::vector<unsigned char> buffer(static_cast<size_t>(bytes));
  const auto length = static_cast<unsigned int>(bytes);
  DarkReads d;
  const bool first = s.ScanDark(buffer.data(), length, d.first);
  if ((gated && !first) || s.ImageReadsCut()) return false;
  for (int c = 0; c < 3; ++c) s.Offset(s.MaxRefDAC(), c, false);
  s.WriteAllAfe();
  const bool second = s.ScanDark(buffer.data(), length, d.second);
  if (first && second) {
    int diff[3];
    for (int c = 0; c < 3; ++c) diff[c] = Clamp(int64_t(d.second[c]) - d.first[c]);
    s.SetRefDAC(diff);
    for (int c = 0; c < 3; ++c) s.AdjustOffset(-d.second[c], c, false);
    s.WriteAllAfe();
  }
  return second;
}

// The two-sided resolution: the hardware image's x dpi at the controller's
// resolution; false for a divisor of 0.
bool DuplexDpiset(CScan& s, int& out) {
  const int speed = s.SensorSpeed();
  if (speed == 0) return false;
  const int perPeriod = s.SensorDpi() / speed;
  if (perPeriod == 0) return false;
  out = Clamp(int64_t(s.m_imgHw.xdpi) * s.AsicDpi() / perPeriod);
  return true;
}

// The controller's own offset mode: all gains must be the same.
bool ControllerOffsets(CScan& s) {
  return s._CISSET(false) == 1 && s._ENOFFSET(false) == 1 && s._AUTOCONF(false) == 1;
}

// Gains from the white levels at unit gain: LineGain over each. A white level
// of 0 gives no gain; the gains then stay at unit gain.
bool SetGains(CScan& s, const int* white) {
  double factor[3];
  for (int c = 0; c < 3; ++c) {
    if (white[c] <= 0) return false;
    factor[c] = static_cast<double>(s.LineGain()[c]) / white[c];
  }
  if (ControllerOffsets(s)) {
    const double least = std::min({factor[0], factor[1], factor[2]});
    factor[0] = factor[1] = factor[2] = least;
  }
  for (int c = 0; c < 3; ++c) s.Gain(factor[c], c, false);
  s.WriteAllAfe();
  return true;
}

// The scan window of a two-sided scan from DUMMY as it stands.
bool DuplexWindow(CScan& s, const int* areaPage, const int* origin) {
  const int64_t xdpi = s.m_imgHw.xdpi;
  const int64_t div = int64_t(s.SensorSpeed()) * xdpi;
  int64_t page = 0;
  if (div == 0 || !ToSensor(s, int64_t(areaPage[0]) + int64_t(areaPage[4]) * origin[0], page)) return false;
  const int64_t str = s._DUMMY(false) + page + int64_t(s.m_imgHw.xorg) * s.SensorDpi() / div;
  const int64_t end = str + int64_t(s.m_imgHw.pixelsPerLine) * s.SensorDpi() / div;
  s._STRPIXEL(Clamp(str), false);
  s._ENDPIXEL(Clamp(end), false);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// The four routines
// ---------------------------------------------------------------------------

bool CScan::ZeroOffset() {
  if (Position() == 0) {
    MoveCarriage(m_AreaShading[1] + m_AreaShading[4] * m_Origin[1] - Position(), false);
    WaitMotorStop(kMotorWaitTicks);
  }
  if (NothingToDo(*this)) return true;

  const SavedFields saved = Save(*this);
  const bool table = WriteStaticTable(*this);
  _DPISET(AsicDpi(), false);
  _DUMMY(_TGW(false) + 2 * _TGSHLD(false), false);
  OffsetWindow(*this, _DUMMY(false));
  StaticLine(*this, false);
  if (Bcd() > 0x5FF) _CLRMCNT(1, false);
  if (IsCis()) _LAMPPWR(0, false);
  UnitGain(false);

  const bool result = OffsetPass(*this, false, true, table);
  PutBack(*this, saved);
  return result;
}

bool CScan::MaximizeGain() {
  if (NothingToDo(*this)) return true;
  const SavedFields saved = Save(*this);
  WaitMotorStop(kMotorWaitTicks);

  const int* ta = CisTAShadingArea();
  bool result = true;
  if (ta[1] > 0) {
    // A carriage that did not reach the adapter's light has nothing to read.
    result = MoveCarriage(ta[1], false) && WriteStaticTable(*this);
  } else if (Position() == 0) {
    WaitMotorStop(kMotorWaitTicks);
  }

  UnitGain(false);
  _DPISET(AsicDpi(), false);
  StaticLine(*this, false);
  _DUMMY(_TGW(false) + 2 * _TGSHLD(false) + DummyPixel(), false);
  const int64_t d = _DUMMY(false);
  int64_t a = 0, b = 0;
  if (ta[0] == 0 && ta[2] == 0) {
    result = result && ToSensor(*this, int64_t(m_Origin[0]) * m_AreaPage[4] + m_AreaPage[0] + m_AreaPage[2], b);
    _STRPIXEL(Clamp(d), false);
    _ENDPIXEL(Clamp(d + b), false);
  } else {
    result = result && ToSensor(*this, ta[0], a) && ToSensor(*this, ta[2], b);
    _STRPIXEL(Clamp(d + a), false);
    _ENDPIXEL(Clamp(d + a + b), false);
  }

  result = result && WriteAllReg() && WriteAllAfe();
  if (result) {
    const int64_t bytes = LineBytes();
    int white[3] = {0, 0, 0};
    if (bytes > 0 && bytes <= std::numeric_limits<unsigned int>::max()) {
      std::vector<unsigned char> buffer(static_cast<size_t>(bytes));
      result = ScanWhite(buffer.data(), static_cast<unsigned int>(bytes), white, kWhiteGroup) && SetGains(*this, white);
    } else {
      result = false;
    }
    if (ta[1] > 0) {
      HomeCarriage();
      WaitMotorStop(kMotorWaitTicks);
      _MTRPWR(0, false);
    }
    if (IsCis()) _LAMPPWR(0, false);
    OffsetWindow(*this, _DUMMY(false));
    _DPISET(AsicDpi(), false);
    OffsetPass(*this, false, false, true);
  }
  PutBack(*this, saved);
  return result;
}

bool CScan::DuplexZeroOffset() {
  if (NothingToDo(*this)) return true;
  WaitMotorStop(kMotorWaitTicks);
  MoveCarriage(m_AreaShading[1] + m_AreaShading[4] * m_Origin[1] - Position(), false);
  WaitMotorStop(kMotorWaitTicks);

  const SavedFields saved = Save(*this);
  bool ready = WriteStaticTable(*this);
  int dpiset = 0;
  ready = DuplexDpiset(*this, dpiset) && ready;
  _DPISET(dpiset, false);
  _DUMMY(_TGW(false) + 2 * _TGSHLD(false) + DummyPixel(), false);
  ready = DuplexWindow(*this, m_AreaPage, m_Origin) && ready;
  StaticLine(*this, true);
  if (IsCis()) _LAMPPWR(0, false);
  UnitGain(false);

  const bool result = OffsetPass(*this, true, true, ready);
  PutBack(*this, saved);
  return result;
}

bool CScan::DuplexMaximizeGain() {
  if (NothingToDo(*this)) return true;
  const SavedFields saved = Save(*this);
  WaitMotorStop(kMotorWaitTicks);

  const int* ta = CisTAShadingArea();
  if (ta[1] > 0)
    MoveCarriage(ta[1], false);
  else
    MoveCarriage(m_AreaShading[1] + m_AreaShading[4] * m_Origin[1] - Position(), false);
  WaitMotorStop(kMotorWaitTicks);
  bool result = WriteStaticTable(*this);

  UnitGain(false);
  int dpiset = 0;
  result = DuplexDpiset(*this, dpiset) && result;
  _DPISET(dpiset, false);
  StaticLine(*this, true);
  _DUMMY(_TGW(false) + 2 * _TGSHLD(false) + DummyPixel(), false);
  const int64_t d = _DUMMY(false);
  if (_SHDAREA(false) == 1) {
    result = DuplexWindow(*this, m_AreaPage, m_Origin) && result;
  } else if (ta[0] == 0 && ta[2] == 0) {
    int64_t b = 0;
    result = ToSensor(*this, int64_t(m_Origin[0]) * m_AreaPage[4] + m_AreaPage[0] + m_AreaPage[2], b) && result;
    _STRPIXEL(Clamp(d), false);
    _ENDPIXEL(Clamp(d + b), false);
  } else {
    int64_t a = 0, b = 0;
    result = ToSensor(*this, ta[0], a) && ToSensor(*this, ta[2], b) && result;
    _STRPIXEL(Clamp(d + a), false);
    _ENDPIXEL(Clamp(d + a + b), false);
  }

  result = result && WriteAllReg() && WriteAllAfe();
  if (result) {
    const int64_t bytes = 2 * int64_t(LineBytes());
    int white[3] = {0, 0, 0};
    if (bytes > 0 && bytes <= std::numeric_limits<unsigned int>::max()) {
      std::vector<unsigned char> buffer(static_cast<size_t>(bytes));
      result = ScanWhite(buffer.data(), static_cast<unsigned int>(bytes), white, kWhiteGroup) && SetGains(*this, white);
    } else {
      result = false;
    }
    if (ta[1] > 0) {
      HomeCarriage();
      WaitMotorStop(kMotorWaitTicks);
      _MTRPWR(0, false);
    }
    if (IsCis()) _LAMPPWR(0, false);
    DuplexWindow(*this, m_AreaPage, m_Origin);
    _DPISET(dpiset, false);
    OffsetPass(*this, true, false, true);
  }
  PutBack(*this, saved);
  return result;
}
