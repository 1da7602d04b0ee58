// The settings store of the current model: the model's property-list tree, the
// values of the named settings at the current level, register and front-end
// tables, Add-On values.
#pragma once

#include <type_traits>
#include <vector>

#include "Register.h"

class CRegistry : public virtual CRegister {
 public:
  CRegistry();
  virtual ~CRegistry();

  // One row of the table of named settings.
  struct PropRow {
    const char* key;
    int count;
    int offset;  // first slot in the value array; set at the first construction
  };

  enum PropIndex {
#define DRAVEX_SETTING(name, count, accessor) kProp_##name,
#include "SettingKeys.def"
#undef DRAVEX_SETTING
    kPropCount
  };

  static PropRow m_prop[kPropCount];
  static int m_PropSize;

  template <int N>
  using PropType = std::conditional_t<N == 1, int, int*>;

  // Accessors named as their keys: one int for a setting of one value, else a
  // pointer to its values; 0 (or zeros) when no level read defines it.
#define DRAVEX_SETTING(name, count, accessor) DRAVEX_SETTING_ACCESSOR_##accessor(name, count)
#define DRAVEX_SETTING_ACCESSOR_0(name, count)
#define DRAVEX_SETTING_ACCESSOR_1(name, count) \
  PropType<count> name() { return PropValue<count>(kProp_##name); }
#include "SettingKeys.def"
#undef DRAVEX_SETTING_ACCESSOR_1
#undef DRAVEX_SETTING_ACCESSOR_0
#undef DRAVEX_SETTING

  bool IsSIS96xRevA() const { return m_nRevision == 1; }

  // The slots of setting row k in the value array.
  int* PropSlots(int k) { return m_values.data() + m_prop[k].offset; }
  // Finds a row by its key, without regard to case; -1 when none matches.
  static int FindProp(const char* key);

 private:
  template <int N>
  PropType<N> PropValue(int k) {
    if constexpr (N == 1)
      return PropSlots(k)[0];
    else
      return PropSlots(k);
  }

 protected:
  std::vector<int> m_values;  // m_PropSize ints
  int m_nRevision;
};
