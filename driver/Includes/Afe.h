// The front-end object: all four front ends at once over the one shared
// front-end shadow. It works out once which front end the scanner carries,
// forwards every front-end field to it, and turns gain factors and measured
// dark levels into that front end's codes.
#pragma once

#include "AD9826.h"
#include "ES8140.h"
#include "HT82V36.h"
#include "WM8199.h"

#define DRAVEX_AFE_VIA_CWM8199(call, missing) CWM8199::call
#define DRAVEX_AFE_VIA_CAD9826(call, missing) CAD9826::call
#define DRAVEX_AFE_VIA_CES8140(call, missing) CES8140::call
#define DRAVEX_AFE_VIA_CHT82V36(call, missing) CHT82V36::call
#define DRAVEX_AFE_VIA_none(call, missing) missing

#define DRAVEX_AFE_ROUTE(k0, k1, k2, k3, call, missing) \
  switch (AfeIs()) {                                    \
    case 0:                                             \
      return DRAVEX_AFE_VIA_##k0(call, missing);        \
    case 1:                                             \
      return DRAVEX_AFE_VIA_##k1(call, missing);        \
    case 2:                                             \
      return DRAVEX_AFE_VIA_##k2(call, missing);        \
    case 3:                                             \
      return DRAVEX_AFE_VIA_##k3(call, missing);        \
    default:                                            \
      return missing;                                   \
  }
#define DRAVEX_AFE_SETTER(name, k0, k1, k2, k3)              \
  bool _##name(int value, bool now) {                        \
    DRAVEX_AFE_ROUTE(k0, k1, k2, k3, name(value, now), true) \
  }
#define DRAVEX_AFE_GETTER(name, k0, k1, k2, k3)       \
  int _##name(bool reread) {                          \
    DRAVEX_AFE_ROUTE(k0, k1, k2, k3, name(reread), 0) \
  }

class CAfe : public virtual CWM8199, public virtual CAD9826, public virtual CES8140, public virtual CHT82V36 {
 public:
  CAfe();
  virtual ~CAfe();

  // Front-end kinds.
  static constexpr int kWM8199 = 0;
  static constexpr int kAD9826 = 1;
  static constexpr int kES8140 = 2;
  static constexpr int kHT82V36 = 3;

  // ---- field dispatchers, by the front-end kind ----
#define DRAVEX_AFE_FIELD(name, access, k0, k1, k2, k3) \
  DRAVEX_ACCESS_##access(DRAVEX_AFE_SETTER, DRAVEX_AFE_GETTER, name, k0, k1, k2, k3)
#include "AfeDispatch.def"
#undef DRAVEX_AFE_FIELD

  // The front-end kind, worked out on the first call and kept.
  int AfeIs();
  // Applies the setting AfeRegRotate to a colour channel (0-2); any other
  // channel is left as it is.
  void RegRotate(int& channel);

  // Channels: 0 red, 1 green, 2 blue, 3 all (where the front end has such a field).
  int ReadGain(int channel, bool reread);
  double Gain(int channel, bool reread);
  bool Gain(int code, int channel, bool now);
  // Sets the code the factor gives and leaves the realised factor in it.
  bool Gain(double& factor, int channel, bool now);
  // Scales channels 0-2 by the percentages; each keeps the part still missing.
  bool AdjustGain(int* percent, bool now);
  bool UnitGain(bool now);
  double MinGain();
  double MaxGain();

  int MinRefDAC();
  int MaxRefDAC();
  bool SetRefDAC(int* diff);
  int Offset(int channel, bool reread);
  bool Offset(int code, int channel, bool now);
  // Moves the channel's offset code by the correction for a measured dark level.
  bool AdjustOffset(int lineDark, int channel, bool now);
  // Sets the channel's offset code from a dark level in absolute terms.
  bool MeasureOffset(int level, int channel, bool now);

 protected:
  // The controller corrects the offsets itself (contact sensor, AUTOCONF and
  // ENOFFSET): they live in its registers 0x81-0x86.
  bool ControllerOffsetMode();

  int m_nAfeKind;     // -1 until AfeIs has run
  int m_nRefDac[3];   // per channel: dark level at the highest minus at the lowest reference offset
  int m_nRefDacSpan;  // MaxRefDAC() - MinRefDAC() of the last SetRefDAC
};

#undef DRAVEX_AFE_GETTER
#undef DRAVEX_AFE_SETTER
