// The settings store of the current model: the model's property-list tree, the
// values of the named settings at the current level, register and front-end
// tables, Add-On values, motor slopes and curves; and the scan state that chip
// control, the scan engine and the driver interface share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "CoreFoundation.h"
#include "Register.h"

// Image geometry: as requested, as set up in hardware, as delivered.
struct tagIMG {
  int32_t bits;            // bits per pixel: 1, 8, 16, 24 or 48
  int32_t xdpi;
  int32_t ydpi;
  int32_t xorg;            // left edge, pixels at xdpi
  int32_t yorg;            // top edge, lines at ydpi
  int32_t bytesPerLine;
  int32_t pixelsPerLine;
  int32_t lines;
  int32_t alignment;       // bytes per line are a multiple of this (1: none)
  int32_t style;           // bit 0 no controller averaging, bits 1-3 start flags, bit 4 negative
  int32_t brightness;      // line-art threshold adjustment, 128 neutral
};

// The dictionary-path lookup of the settings: "A\B" is B inside A; a trailing
// "\" names the dictionary itself. Null when a step is missing or not a
// dictionary, or when there is no path.
const cf::Value* CFDictionaryGetValueForKeyPath(const cf::Dictionary* dict, const char* keyPath);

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

  // ---- the property list and its levels ----
  bool OpenRegistry(unsigned short vid, unsigned short pid, int, bool);
  void CloseRegistry();
  void SetVendorRootKey(char* key);
  bool ReadSettings(int source, int bits, int dpi, int side);
  bool ReadKey(char* path);
  bool NextKey(char* path, char*& word);
  bool GetDpi(const cf::Dictionary* level, char* out, int dpi);
  int GetSupportSource();
  tagIMG* mUserTest() { return &m_imgReq; }

  // ---- numbers ----
  static void GetVals(char* text, int* values, int count, bool fractions);
  static unsigned GetDecimal(char*& p);
  static unsigned GetHex(char*& p);
  static bool IsDecimal(char c) { return c >= '0' && c <= '9'; }
  static bool IsHex(char c) { return IsDecimal(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
  static bool IsRegister(char* key);

  // ---- Add-On values, motor slopes and curves ----
  bool ReadAddOn(char* name, int* values, int count);
  bool WriteAddOn(char*, char*, int) { return false; }
  // A slope longer than capacity words is refused.
  bool GetSlope(unsigned short* table, int& count, int a, int b, int capacity = kMaxSlope);
  bool Slope(unsigned short* table, int& count, bool store, int a, int b, int capacity = kMaxSlope);
  bool GetCurve(int& x, int& y, int& z, int a, int b, bool flag);
  bool Curve(int& x, int& y, int& z, bool store, int a, int b, bool flag);

  // Limits of the settings format.
  static constexpr int kPathSize = 256;       // a level path and its zero
  static constexpr int kMaxInclude = 23;      // bytes of an include text
  static constexpr int kMaxPropText = 254;    // bytes of a setting's text
  static constexpr int kMaxKeyName = 29;      // bytes of a key
  static constexpr int kMaxPairData = 510;    // bytes of a "0", "@" or "&" table
  static constexpr int kMaxAddOnText = 264;   // bytes of an Add-On value
  static constexpr int kMaxCurveText = 31;    // bytes of a curve
  static constexpr int kMaxSlope = 2048;      // words of the motor tables
  static constexpr int kMaxIncludeDepth = 16;  // includes within includes

  // ---- scan state, shared by the layers above ----
  int m_nSource;        // settings source code: 0 flatbed, 1 positive, 2 negative, 4 ADF, 8 sheet feeder
  int m_nLevelDpi;      // the dpi level the last ReadSettings chose below a path
  int m_nScanSource;    // the source kept across an origin search
  int m_nDuplexGap;     // two-sided sensor gap, lines
  int m_nPadPixels;
  unsigned char m_byExposureMultiplier;  // line-period multiple of a multiple-exposure scan; 0: none
  int m_nSide;          // settings side code: 2 front, 4 rear, 6 both
  int m_nScanSetup;     // kept by the scan engine's set-up
  bool m_bAdf;          // a feeder scan is running
  bool m_bIR;           // read the "IR" source level
  bool m_bReflection;   // the model has a "Reflection" level
  bool m_bFastGray;     // read "FastGray"
  bool m_bTrueGray;     // read "TrueGray"
  bool m_bSoftMap8;     // 8-bit software mapping
  bool m_bRearPass;     // the rear record of a two-sided shading pair is in work
  bool m_bDuplexFront;  // the next two-sided line asked for is the front
  bool m_bSoftGamma;    // shading entries go to the software table
  std::vector<unsigned char> m_SoftShading;  // the software correction table: a loaded record's entries
  bool m_bStateFlag;
  bool m_bBusPower;     // the scanner runs on bus power: read "BusPower"
  bool m_bEject;        // the feeder eject runs
  bool m_bLock;         // a carriage lock move runs
  bool m_bApiFlags[3];
  int m_nLampTick;      // copy of the lamp start tick
  unsigned char m_byMap8[3][256];
  unsigned short m_wDuplexGray[256];
  tagIMG m_imgReq;      // requested by the caller
  tagIMG m_imgHw;       // set up in hardware
  tagIMG m_imgUser;     // delivered to the user
  int m_nLineState[3];
  bool m_bLineFlags[2];
  int m_nLineCount;

 private:
  template <int N>
  PropType<N> PropValue(int k) {
    if constexpr (N == 1)
      return PropSlots(k)[0];
    else
      return PropSlots(k);
  }

  bool ReadLevel(const cf::Dictionary* level, const char* path, int depth);
  bool ResolveInclude(const char* path, const std::string& text, std::string& out);
  void ApplyPairs(const cf::Value* v, const char* key, bool afe, bool high);
  void ApplyAfeKey(const std::string& key, const cf::Data& data, bool high);
  void ApplyRegisterKey(const std::string& key, const cf::Data& data);
  void ApplyPropKey(int row, const std::string& key, const cf::Value* v);
  const cf::Dictionary* MotorDictionary() const;
  bool AppendWord(char* path, char*& word, const char* text);

 protected:
  cf::Ref m_plist;                    // the loaded property list
  const cf::Dictionary* m_pModel;     // the model's dictionary
  const cf::Dictionary* m_pAddOn;     // its "Add-On"
  const cf::Dictionary* m_pReflection;
  unsigned char* m_pRegs;             // the controller shadow of CRegister
  unsigned short* m_pAfes;            // the front-end shadow of CRegister
  int m_nRevision;
  std::optional<std::string> m_strKeyPath;  // model key and "\Reflection"
  std::vector<int> m_values;          // m_PropSize ints
  char m_szVendorRoot[128];
  unsigned char m_reserved[128];
  // The levels being read through includes, to refuse a cycle.
  std::vector<const cf::Dictionary*> m_includeChain;
};
