// The front-end object: which front end the scanner carries, the gain as factor
// and code for each kind, the offsets and the reference DAC.
#include "Afe.h"

#include "ConsoleDebugging.h"

namespace {

// The gain amplifier's factor for a code, by front-end kind.
double FactorOf(int kind, int code) {
  switch (kind) {
    case CAfe::kWM8199:
      return 208.0 / (283 - code);
    case CAfe::kAD9826:
      return 6.0 / (6.0 - 5.0 * code / 63.0);
    case CAfe::kES8140:
      return 0.5 + 0.25 * code;
    case CAfe::kHT82V36:
      return 5.85 / (5.85 - 4.85 * code / 63.0);
    default:
      return 0;
  }
}

// The code for a factor, before truncation and limits.
double CodeOf(int kind, double factor) {
  switch (kind) {
    case CAfe::kWM8199:
      return 283 - 208 / factor;
    case CAfe::kAD9826:
      return 75.6 - 75.6 / factor;
    case CAfe::kES8140:
      return 4 * factor - 2;
    case CAfe::kHT82V36:
      return 63 * (5.85 - 5.85 / factor) / 4.85;
    default:
      return 0;
  }
}

// What sets each kind apart beyond its formulas, by kind: the highest gain
// code, the gain range, and the reference offsets when the setting RefDac
// gives none (the WM8199's highest is 0 when its output is inverted).
struct KindFacts {
  int maxGainCode;
  double minGain, maxGain;
  int lowestRef, highestRef;
};
constexpr KindFacts kFacts[4] = {
    {255, 0.735, 7.428, 100, 255},  // WM8199
    {63, 1, 6, 128, 255},           // AD9826
    {15, 0.5, 4, 0, 0},             // ES8140
    {63, 1, 5.85, 128, 255},        // HT82V36
};

// v truncated towards zero and limited to lo..hi. The limit is applied to the
// double first, so that an infinite or huge value (a factor of 0, say) cannot
// reach the integer conversion; the result is the same as truncating first.
int Limit(double v, int lo, int hi) {
  if (!(v >= lo)) return lo;  // also NaN
  if (v > hi) return hi;
  return static_cast<int>(v);
}

// A correction added to a code that is limited afterwards: bounded so the sum
// cannot overflow, which leaves the limited result as it would be.
constexpr int kCorrectionBound = 1 << 20;
long long Bounded(long long v) {
  return v < -kCorrectionBound ? -kCorrectionBound : v > kCorrectionBound ? kCorrectionBound : v;
}

// Sign-and-magnitude offset codes of the AD9826 and the HT82V36: bit 8 set is
// negative, bits 7-0 the magnitude.
int FromSignMagnitude(int word) {
  return word > 255 ? 256 - word : word;
}
int ToSignMagnitude(int code) {
  return code < 0 ? 256 - code : code;
}

using Getter = int (CAfe::*)(bool);
using Setter = bool (CAfe::*)(int, bool);

// The field of channel 0 to 2, or of channel 3 (all channels); null for any
// other channel.
template <class Field>
Field ChannelField(int channel, Field red, Field green, Field blue, Field all) {
  switch (channel) {
    case 0:
      return red;
    case 1:
      return green;
    case 2:
      return blue;
    case 3:
      return all;
    default:
      return nullptr;
  }
}

char kAdjustOffsetLog[] = "CAfe::AdjustOffset:: add(LineDark = 0x%x) !! \n";

}  // namespace

// No SetRefDAC has run yet: a difference of 1 and a span of 0 make an
// adjustment by the kept differences a correction of 0, not a division by 0.
CAfe::CAfe() : m_nAfeKind(-1), m_nRefDac{1, 1, 1}, m_nRefDacSpan(0) {}

CAfe::~CAfe() = default;

int CAfe::AfeIs() {
  if (m_nAfeKind != -1) return m_nAfeKind;
  if ((GetRegs(0x04, 1) & 3) == 2)
    m_nAfeKind = HT8236() == 1 ? kHT82V36 : kAD9826;
  else
    m_nAfeKind = Bcd() > 0x2FF ? kWM8199 : kES8140;
  return m_nAfeKind;
}

// The remainder of the rotation is taken first, so that no setting value can
// overflow the sum.
void CAfe::RegRotate(int& channel) {
  const int r = AfeRegRotate();
  if (r == 0 || channel < 0 || channel > 2) return;
  channel = (channel + r % 3) % 3;
  if (channel < 0) channel += 3;
}

int CAfe::ReadGain(int channel, bool reread) {
  RegRotate(channel);
  const Getter field = ChannelField<Getter>(channel, &CAfe::_aGainR, &CAfe::_aGainG, &CAfe::_aGainB, nullptr);
  return field ? (this->*field)(reread) : 0;
}

double CAfe::Gain(int channel, bool reread) {
  return FactorOf(AfeIs(), ReadGain(channel, reread));
}

bool CAfe::Gain(int code, int channel, bool now) {
  RegRotate(channel);
  const Setter field = ChannelField<Setter>(channel, &CAfe::_aGainR, &CAfe::_aGainG, &CAfe::_aGainB, &CAfe::_aGain);
  return field ? (this->*field)(code, now) : false;
}

bool CAfe::Gain(double& factor, int channel, bool now) {
  const int kind = AfeIs();
  const int code = Limit(CodeOf(kind, factor), 0, kFacts[kind].maxGainCode);
  factor = FactorOf(kind, code);
  return Gain(code, channel, now);
}

bool CAfe::AdjustGain(int* percent, bool now) {
  bool ok = true;
  for (int channel = 0; channel < 3 && ok; ++channel) {
    const double old = Gain(channel, false);
    double target = old * percent[channel] / 100;
    if (target == old) continue;
    ok = Gain(target, channel, now);
    percent[channel] = static_cast<int>(percent[channel] * old / target + 0.5);
  }
  return ok;
}

bool CAfe::UnitGain(bool now) {
  for (int channel = 0; channel < 3; ++channel) {
    double factor = 1.0;
    if (!Gain(factor, channel, now)) return false;
  }
  return true;
}

double CAfe::MinGain() {
  return kFacts[AfeIs()].minGain;
}

double CAfe::MaxGain() {
  return kFacts[AfeIs()].maxGain;
}

int CAfe::MinRefDAC() {
  if (const int set = RefDac()[0]) return set;
  return kFacts[AfeIs()].lowestRef;
}

int CAfe::MaxRefDAC() {
  if (const int set = RefDac()[1]) return set;
  const int kind = AfeIs();
  if (kind == kWM8199 && _aINVOP(false) == 1) return 0;
  return kFacts[kind].highestRef;
}

bool CAfe::SetRefDAC(int* diff) {
  for (int channel = 0; channel < 3; ++channel) m_nRefDac[channel] = diff[channel] == 0 ? 1 : diff[channel];
  m_nRefDacSpan = MaxRefDAC() - MinRefDAC();
  return true;
}

bool CAfe::ControllerOffsetMode() {
  return (GetRegs(0x01, 1) & 0x80) && (GetRegs(0x87, 1) & 0x09) == 0x09;
}

int CAfe::Offset(int channel, bool reread) {
  if (ControllerOffsetMode()) {
    if (channel < 0 || channel > 2) return 0;
    return static_cast<int>(Big2LittleEndian(GetRegBuf() + 0x81 + 2 * channel, 2));
  }
  RegRotate(channel);
  const Getter field =
      ChannelField<Getter>(channel, &CAfe::_aOffsetR, &CAfe::_aOffsetG, &CAfe::_aOffsetB, &CAfe::_aOffset);
  return field ? (this->*field)(reread) : 0;
}

bool CAfe::Offset(int code, int channel, bool now) {
  if (ControllerOffsetMode()) {
    if (channel < 0 || channel > 2) return false;
    return WriteReg(static_cast<unsigned char>(0x81 + 2 * channel), static_cast<unsigned short>(code));
  }
  RegRotate(channel);
  const Setter field =
      ChannelField<Setter>(channel, &CAfe::_aOffsetR, &CAfe::_aOffsetG, &CAfe::_aOffsetB, &CAfe::_aOffset);
  return field ? (this->*field)(code, now) : false;
}

bool CAfe::AdjustOffset(int lineDark, int channel, bool now) {
  LogToConsole(2, kAdjustOffsetLog, lineDark);
  const double g = Gain(channel, false);
  const int kind = AfeIs();
  // The correction by the kept dark difference, which exists for channels 0-2 only.
  const bool byDifference = kind == kWM8199 || ((kind == kAD9826 || kind == kHT82V36) && ADInputRange()[0] == 0);
  if (byDifference && (channel < 0 || channel > 2)) return false;
  auto byDiff = [&] { return Bounded(static_cast<long long>(m_nRefDacSpan) * lineDark / m_nRefDac[channel]); };
  int code;
  switch (kind) {
    case kWM8199:
      code = Limit(static_cast<double>(Offset(channel, false) + byDiff()), 0, 255);
      break;
    case kAD9826:
    case kHT82V36: {
      const int cur = FromSignMagnitude(Offset(channel, false));
      const int a = ADInputRange()[0];
      const int b = ADInputRange()[1];
      long long corr = 0;
      if (a == 0)
        corr = byDiff();
      else
        corr = Limit(static_cast<double>(lineDark) * b / (a * g * 256), -kCorrectionBound, kCorrectionBound);
      code = ToSignMagnitude(Limit(static_cast<double>(cur + corr), -255, 255));
      break;
    }
    default: {
      const int s = _aINVOP(false) == 1 ? -1 : 1;
      code = static_cast<int>(static_cast<double>(s) * lineDark * 204 / (g * 32768)) + Offset(channel, false);
      break;
    }
  }
  return Offset(code, channel, now);
}

bool CAfe::MeasureOffset(int level, int channel, bool now) {
  const double g = Gain(channel, false);
  const int kind = AfeIs();
  const int s = _aINVOP(false) == 1 ? -1 : 1;
  int code;
  switch (kind) {
    case kWM8199:
      code = Limit(static_cast<double>(s) * level * 19125 / (g * 13 * 65536) + 127.5, 0, 255);
      break;
    case kAD9826:
    case kHT82V36: {
      const int a = ADInputRange()[0];
      const int b = ADInputRange()[1];
      const double v = a == 0 ? static_cast<double>(level) * (_aInputRng(false) + 1) * 5 / (g * 192)
                              : static_cast<double>(level) * b / (a * g * 256);
      code = ToSignMagnitude(Limit(v, -255, 255));
      break;
    }
    default:
      code = Limit(static_cast<double>(s) * level * 204 / (g * 32768) + 204, -255, 255);
      break;
  }
  return Offset(code, channel, now);
}
