// Settings and register fields put straight into a driver object's slots and
// shadow, the way a settings level leaves them: nothing queued or sent.
#pragma once

#include <initializer_list>

#include "Registry.h"

namespace testsupport {

// A setting's values, as a settings level would leave them.
inline void PutSetting(CRegistry& settings, int key, std::initializer_list<int> values) {
  int* slot = settings.PropSlots(key);
  for (int v : values) *slot++ = v;
}

// A field's value put into the register shadow by its register and mask.
inline void PutField(unsigned char* regs, int reg, unsigned mask, unsigned value) {
  int shift = 0;
  while (!((mask >> shift) & 1)) ++shift;
  regs[reg] = static_cast<unsigned char>((regs[reg] & ~mask) | ((value << shift) & mask));
}

// A test class over the driver's classes with both as its own members.
template <class... Bases>
class ShadowEdits : public Bases... {
 public:
  void Setting(int key, std::initializer_list<int> values) { PutSetting(*this, key, values); }
  // Nothing queued or sent.
  void Put(int reg, unsigned mask, unsigned value) { PutField(this->GetRegBuf(), reg, mask, value); }
};

}  // namespace testsupport
