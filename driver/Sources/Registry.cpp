// The settings store: the model's property list opened, its levels read down
// the tree into the named settings, register and front-end values; Add-On
// values, motor slopes and curves.
#include "Registry.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ConsoleDebugging.h"
#include "DeviceIds.h"

namespace {

// A fault of the settings file: one line on standard output; the key is
// skipped, never applied in part.
__attribute__((format(printf, 1, 2))) void Report(const char* fmt, ...) {
  char line[256];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  LogPrint("Settings: %s\n", line);
}

// The model's own level is read with a null path, so messages need a name for it.
const char* Where(const char* path) { return path && path[0] ? path : "the model"; }

// The settings resource: a constant of the driver, named after its fixed ids.
std::string ResourceName() {
  char name[32];
  // The ids are in lower-case hexadecimal here, while the model key built in OpenRegistry has them
  // in upper case.
  std::snprintf(name, sizeof name, "ScanInfoVID_%04x_PID_%04x", unsigned(kScannerVendorId), unsigned(kScannerProductId));
  return name;
}

// Text that does not fit is cut and the result is terminated either way. The size must be at least
// 1, or size - 1 would wrap.
void CopyText(char* dest, std::size_t size, const std::string& text) {
  std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(dest, text.data(), n);
  dest[n] = 0;
}

}  // namespace

// One row for each setting in the definition list. The offsets stay 0 until the first constructor
// has laid out the slots.
CRegistry::PropRow CRegistry::m_prop[kPropCount] = {
#define DRAVEX_SETTING(name, count, accessor) {#name, count, 0},
#include "SettingKeys.def"
#undef DRAVEX_SETTING
};

int CRegistry::m_PropSize = 0;

// Walks a path whose names are separated by "\". The last name may have a value of any type, but
// each one before it must be a dictionary, or the result is null.
const cf::Value* CFDictionaryGetValueForKeyPath(const cf::Dictionary* dict, const char* keyPath) {
  if (!dict || !keyPath) return nullptr;
  std::string_view rest(keyPath);
  for (;;) {
    std::size_t slash = rest.find('\\');
    if (slash == std::string_view::npos) return dict->GetValue(rest);
    const cf::Dictionary* next = cf::As<cf::Dictionary>(dict->GetValue(rest.substr(0, slash)));
    if (!next) return nullptr;
    rest.remove_prefix(slash + 1);
    // A path ending in "\" names the dictionary before it. ReadSettings relies on this, since its
    // path ends that way after each level that was read.
    if (rest.empty()) return next;
    dict = next;
  }
}

CRegistry::CRegistry()
    : m_nSource(0),
      m_nLevelDpi(0),
      m_nScanSource(0),
      m_nDuplexGap(0),
      m_nPadPixels(0),
      m_byExposureMultiplier(0),
      m_nSide(2),
      m_nScanSetup(0),
      m_bAdf(false),
      m_bIR(false),
      m_bReflection(false),
      m_bFastGray(false),
      m_bTrueGray(false),
      m_bSoftMap8(false),
      m_bRearPass(false),
      m_bDuplexFront(false),
      m_bSoftGamma(false),
      m_bStateFlag(false),
      m_bBusPower(false),
      m_bEject(false),
      m_bLock(false),
      m_bApiFlags{},
      m_nLampTick(0),
      m_byMap8{},
      m_wDuplexGray{},
      m_imgReq{},
      m_imgHw{},
      m_imgUser{},
      m_nLineState{},
      m_bLineFlags{},
      m_nLineCount(0),
      m_pModel(nullptr),
      m_pAddOn(nullptr),
      m_pReflection(nullptr),
      m_pRegs(GetRegBuf()),
      m_pAfes(GetAfeBuf()),
      m_nRevision(-1),
      m_szVendorRoot{},
      m_reserved{} {
  // Every construction passes the once-flag, so each sees the offsets written.
  static std::once_flag offsets;
  std::call_once(offsets, [] {
    int sum = 0;
    for (PropRow& row : m_prop) {
      row.offset = sum;
      // Each setting gets two slots per number, because GetVals with fractions writes the scales
      // behind the values. Counts of 1 and 3 give the offsets 0 and 2 and a total of 8.
      sum += 2 * row.count;
    }
    m_PropSize = sum;
  });
  // This has to follow the layout above, which sets the size.
  m_values.assign(m_PropSize, 0);
}

CRegistry::~CRegistry() { CloseRegistry(); }

// Returns the row of the setting, or -1 for a null or unknown key.
int CRegistry::FindProp(const char* key) {
  if (!key) return -1;
  // Keys are ASCII: compared without regard to case whatever the locale.
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  for (int k = 0; k < kPropCount; ++k) {
    const char* a = m_prop[k].key;
    const char* b = key;
    while (*a && fold(*a) == fold(*b)) ++a, ++b;
    // Both strings must end together, so a key that is only the beginning of a setting's name does
    // not match.
    if (*a == 0 && *b == 0) return k;
  }
  return -1;
}

// ---- opening ----

bool CRegistry::OpenRegistry(unsigned short vid, unsigned short pid, int, bool) {
  // The level pointers point into the property list, so they are nulled before it is released. A
  // failed open thus leaves no pointer to an earlier file.
  m_strKeyPath.reset();
  m_pModel = m_pAddOn = m_pReflection = nullptr;
  m_bReflection = false;
  m_plist.reset();

  auto bundle = cf::Bundle::GetBundleWithIdentifier(cf::kDriverBundleIdentifier);
  const std::string name = ResourceName();
  std::optional<std::string> file = bundle ? bundle->CopyResourcePath(name, "plist") : std::nullopt;
  if (!file) {
    LogPrint("Settings: no %s.plist in %s\n", name.c_str(), bundle ? bundle->ResourceFolder().c_str() : "(no bundle)");
    return false;
  }
  std::string error;
  m_plist = cf::CreatePropertyListFromFile(*file, &error);
  const cf::Dictionary* root = cf::As<cf::Dictionary>(m_plist.get());
  if (!root) {
    LogPrint("Settings: %s\n", m_plist ? (*file + ": root is not a dictionary").c_str() : error.c_str());
    m_plist.reset();
    return false;
  }

  char key[sizeof m_szVendorRoot + 32];
  // The vendor root is put in front as it stands, so SetVendorRootKey has to run before this. With
  // an empty root, the ids 0x12 and 0xAB give "VID_0012&PID_00AB".
  std::snprintf(key, sizeof key, "%sVID_%04X&PID_%04X", m_szVendorRoot, unsigned(vid), unsigned(pid));
  m_pModel = cf::As<cf::Dictionary>(CFDictionaryGetValueForKeyPath(root, key));
  bool ok = false;
  if (m_pModel) {
    m_pAddOn = cf::As<cf::Dictionary>(CFDictionaryGetValueForKeyPath(root, (std::string(key) + "\\Add-On").c_str()));
    // A model without its "Add-On" dictionary makes the open fail, yet m_pModel stays set.
    ok = m_pAddOn != nullptr;
    if (!ok) LogPrint("Settings: model %s in %s has no \"Add-On\" dictionary\n", key, file->c_str());
  } else {
    LogPrint("Settings: no model %s in %s\n", key, file->c_str());
  }
  m_strKeyPath = std::string(key) + "\\Reflection";
  m_pReflection = cf::As<cf::Dictionary>(CFDictionaryGetValueForKeyPath(root, m_strKeyPath->c_str()));
  // This level is optional: it sets the flag but does not affect the result.
  if (m_pReflection) m_bReflection = true;
  return ok;
}

// Only the key path is dropped. The property list and the pointers into it live until the next
// open or the end of the object.
void CRegistry::CloseRegistry() { m_strKeyPath.reset(); }

void CRegistry::SetVendorRootKey(char* key) { CopyText(m_szVendorRoot, sizeof m_szVendorRoot, key ? key : ""); }

// Each source the model has a level for adds one bit, and the non-zero source numbers of
// ReadSettings are these same bits. A model with "Positive" and "ADF" gives 5.
int CRegistry::GetSupportSource() {
  if (!m_pModel) return 0;
  int bits = 0;
  if (m_pModel->GetValue("Positive")) bits |= 1;
  if (m_pModel->GetValue("Negative")) bits |= 2;
  if (m_pModel->GetValue("ADF")) bits |= 4;
  if (m_pModel->GetValue("Sheetfed")) bits |= 8;
  return bits;
}

// ---- the level path ----

bool CRegistry::AppendWord(char* path, char*& word, const char* text) {
  // word points at the end of the path so far. The text is written there, but word does not move:
  // NextKey either steps past it or erases it. Empty text, or text that would not fit with its
  // terminator, leaves the path unchanged.
  std::size_t used = std::size_t(word - path);
  std::size_t n = std::strlen(text);
  if (n == 0 || used + n + 1 > std::size_t(kPathSize)) return false;
  std::memcpy(word, text, n + 1);
  return true;
}

// Reads the level the path now names. When it exists, the path gains a "\" and word moves behind
// it. When it does not, the last word is erased, so the next one is tried under the same parent:
// without "Single", "Reflection\Single" falls back to "Reflection\" and may go on to
// "Reflection\Color".
bool CRegistry::NextKey(char* path, char*& word) {
  if (ReadKey(path)) {
    std::size_t len = std::strlen(path);
    if (len + 2 <= std::size_t(kPathSize)) {
      path[len] = '\\';
      path[len + 1] = 0;
      word = path + len + 1;
      return true;
    }
  }
  *word = 0;
  return false;
}

// Goes from the general to the specific, and each level overwrites what earlier ones set, so the
// order of the steps decides which value wins. Source 0, side 2, 24 bits and 300 dpi read
// "Reflection", then "Single", "Color", "300" and "8Bit" below one another, where they exist. An
// argument of -1 leaves out its step.
bool CRegistry::ReadSettings(int source, int bits, int dpi, int side) {
  char path[kPathSize] = {};
  char* word = path;
  // Zeroes all values and applies the model's own level, so nothing of an earlier scan mode
  // remains below the levels that follow.
  ReadKey(nullptr);

  if (source != -1) {
    std::string w;
    switch (source) {
      case 0: w = "Reflection"; break;
      case 1: w = "Positive"; break;
      case 2: w = "Negative"; break;
      case 4: w = "ADF"; break;
      case 8: w = "Sheetfed"; break;
      default: break;
    }
    // The suffixes add up in this order: source 4 with both flags set looks for "ADFIRBusPower".
    if (m_bIR) w += "IR";
    if (m_bBusPower) w += "BusPower";
    if (AppendWord(path, word, w.c_str())) NextKey(path, word);
  }
  if (side != -1) {
    // Any other side gives empty text, which AppendWord refuses, so no level is read for it.
    const char* w = side == 6 ? "Duplex" : (side == 4 || side == 2) ? "Single" : "";
    if (AppendWord(path, word, w)) NextKey(path, word);
  }
  if (bits != -1) {
    // True gray wins when both flags are set.
    const char* gray = m_bTrueGray ? "TrueGray" : m_bFastGray ? "FastGray" : "Gray";
    const char* w = "";
    if (bits == 1) {
      // NextKey would only skip a missing "Bw" level, so its presence is tested first and the gray
      // level is used in its place.
      std::string bw = std::string(path) + "Bw";
      w = cf::As<cf::Dictionary>(CFDictionaryGetValueForKeyPath(m_pModel, bw.c_str())) ? "Bw" : gray;
    } else if (bits == 8 || bits == 16) {
      w = gray;
    } else if (bits == 24 || bits == 48) {
      w = "Color";
    }
    if (AppendWord(path, word, w)) NextKey(path, word);
  }
  if (dpi != -1) {
    char number[16] = {};
    bool chosen;
    if (path[0] == 0) {
      chosen = GetDpi(m_pModel, number, dpi);
    } else {
      chosen = GetDpi(cf::As<cf::Dictionary>(CFDictionaryGetValueForKeyPath(m_pModel, path)), number, dpi);
      // This keeps the resolution of the level found, not the one asked for: a request for 300
      // with levels 200 and 600 records 600. It is 0 when the level has no numbered entry.
      m_nLevelDpi = chosen ? std::atoi(number) : 0;
    }
    if (chosen && AppendWord(path, word, number)) NextKey(path, word);
  }
  if (bits != -1) {
    // The depth is that of a single channel, so 24 bits count as 8 and 48 as 16. One-bit scans use
    // the 8-bit level too.
    const char* w = (bits == 1 || bits == 8 || bits == 24) ? "8Bit" : (bits == 16 || bits == 48) ? "16Bit" : "";
    if (AppendWord(path, word, w)) NextKey(path, word);
  }
  // Missing levels are not an error, so the result is true even when nothing matched.
  return true;
}

// out must hold 12 bytes.
bool CRegistry::GetDpi(const cf::Dictionary* level, char* out, int dpi) {
  if (!level || !out) return false;
  int best = 0;     // smallest positive at least dpi
  int largest = 0;
  for (auto& entry : level->Entries()) {
    int n = cf::String(entry.first).LeadingDecimal();
    if (n > largest) largest = n;
    if (n > 0 && n >= dpi && (best == 0 || n < best)) best = n;
  }
  // The nearest level at or above the request is taken, and the largest one when none reaches it.
  // With 150, 300 and 600, a request for 200 gives 300 and one for 1200 gives 600.
  int chosen = best ? best : largest;
  if (chosen == 0) return false;
  std::snprintf(out, 12, "%d", chosen);
  return true;
}

// ---- one level ----

bool CRegistry::ReadKey(char* path) {
  // A null path starts afresh: it zeroes the registers, front-end words and settings, then reads
  // the model. A given path only lays its level over what is there, and false means that the level
  // does not exist.
  m_includeChain.clear();
  if (!path) {
    std::memset(m_pRegs, 0, MAXREGS);
    std::memset(m_pAfes, 0, MAXAFEREGS * sizeof(unsigned short));
    std::fill(m_values.begin(), m_values.end(), 0);
    if (!m_pModel) return false;
    return ReadLevel(m_pModel, nullptr, 0);
  }
  const cf::Dictionary* level = cf::As<cf::Dictionary>(CFDictionaryGetValueForKeyPath(m_pModel, path));
  if (!level) return false;
  return ReadLevel(level, path, 0);
}

// Turns an include text into a path from the model. A leading "." stays at the current level and
// each ".." goes up one.
bool CRegistry::ResolveInclude(const char* path, const std::string& text, std::string& out) {
  if (text.empty() || text[0] != '.') return false;  // names no level
  // The base is the current level's path and one "\": a path that already ends
  // in "\" would otherwise make ".." name the level itself.
  std::string base(path);
  while (!base.empty() && base.back() == '\\') base.pop_back();
  base += '\\';
  std::size_t n = base.size();
  // From "Reflection\Single\Color", the text "..\Gray" cuts the base back to "Reflection\Single\"
  // and gives "Reflection\Single\Gray", while ".\8Bit" keeps the whole base and names a child of
  // the level.
  std::size_t i = 0;
  do {
    ++i;
    if (i < text.size() && text[i] == '.') {
      if (n == 0) return false;  // above the model
      --n;
      while (n > 0 && base[n - 1] != '\\') --n;
      ++i;
    }
    if (i < text.size() && text[i] == '\\') ++i;
  } while (i < text.size() && text[i] == '.');
  out = base.substr(0, n) + text.substr(i);
  // The result must leave room for a terminator within the path size.
  return out.size() < std::size_t(kPathSize);
}

// Applies the included level first, then the tables, then the named keys, so the more specific
// entry wins. A bad include is reported and the level's own entries are still read. The model's
// own level comes with a null path, and its include is not followed.
bool CRegistry::ReadLevel(const cf::Dictionary* level, const char* path, int depth) {
  if (path) {
    if (const cf::Value* inc = level->GetValue("#INCLUDE")) {
      const cf::String* text = cf::As<cf::String>(inc);
      std::string target;
      if (!text) {
        Report("\"#INCLUDE\" in %s is not text; ignored", Where(path));
      } else if (text->Text().size() > std::size_t(kMaxInclude)) {
        Report("\"#INCLUDE\" in %s is longer than 23 bytes; ignored", Where(path));
      } else if (!ResolveInclude(path, text->Text(), target)) {
        Report("\"#INCLUDE\" %s in %s is no path from this level within the model; ignored", text->Text().c_str(), Where(path));
      } else if (auto* inner = cf::As<cf::Dictionary>(CFDictionaryGetValueForKeyPath(m_pModel, target.c_str()))) {
        // Levels are compared by identity, not by path, so a loop is found even when the same
        // level is reached by another spelling.
        bool cycle = inner == level ||
                     std::find(m_includeChain.begin(), m_includeChain.end(), inner) != m_includeChain.end();
        if (cycle || depth + 1 > kMaxIncludeDepth) {
          Report("\"#INCLUDE\" %s in %s leads back to a level being read; ignored", text->Text().c_str(), Where(path));
        } else {
          // The chain holds the levels whose includes are still being read. The entry is taken off
          // again on return, leaving the chain as it was.
          m_includeChain.push_back(level);
          ReadLevel(inner, target.c_str(), depth + 1);
          m_includeChain.pop_back();
        }
      }
    }
  }

  ApplyPairs(level->GetValue("0"), "0", false, false);
  ApplyPairs(level->GetValue("@"), "@", true, false);
  // "@" sets the low bytes of front-end words and "&" the high bytes. Each keeps the other half,
  // so a word can be given by both tables.
  ApplyPairs(level->GetValue("&"), "&", true, true);

  for (auto& [key, value] : level->Entries()) {
    // One-character keys are the tables applied above, and a "#" starts a directive, not a value.
    if (key.size() < 2 || key[0] == '#' || !value) continue;
    // Sub-levels are read only when a path names them (also one named like a
    // front-end key).
    if (value->Type() == cf::TypeID::Dictionary || value->Type() == cf::TypeID::Array) continue;
    if (key.size() > std::size_t(kMaxKeyName)) {
      Report("a key in %s is longer than 29 bytes; ignored", Where(path));
      continue;
    }
    const cf::Data* data = cf::As<cf::Data>(value.get());
    if (key[0] == '@' || key[0] == '&') {
      if (data)
        ApplyAfeKey(key, *data, key[0] == '&');
      else
        Report("front-end key %s in %s is not data; ignored", key.c_str(), Where(path));
      continue;
    }
    char name[kMaxKeyName + 1];
    CopyText(name, sizeof name, key);
    // Besides keys that start with a decimal digit, two hexadecimal digits alone or before a "."
    // name a register, such as "A5" or "A5.0F". This is tested before the settings, so a setting
    // with such a name would never be reached.
    if (IsDecimal(key[0]) || IsRegister(name)) {
      if (data)
        ApplyRegisterKey(key, *data);
      else
        Report("register key %s in %s is not data; ignored", key.c_str(), Where(path));
      continue;
    }
    // An unknown name is passed over without a message.
    int row = FindProp(name);
    if (row >= 0) ApplyPropKey(row, key, value.get());
  }
  return true;
}

// Applies a table of number and byte pairs. A missing table is no fault. A bad pair is skipped
// alone and the rest still apply; if a number occurs twice, the later pair wins.
void CRegistry::ApplyPairs(const cf::Value* v, const char* key, bool afe, bool high) {
  if (!v) return;
  const cf::Data* data = cf::As<cf::Data>(v);
  if (!data) {
    Report("table \"%s\" is not data; ignored", key);
    return;
  }
  if (data->Length() > std::size_t(kMaxPairData)) {
    Report("table \"%s\" holds more than 255 pairs; ignored", key);
    return;
  }
  const uint8_t* p = data->BytePtr();
  // A last byte without a partner is left out.
  for (std::size_t i = 0; i + 1 < data->Length(); i += 2) {
    unsigned r = p[i];
    uint8_t byte = p[i + 1];
    if (!afe) {
      if (r >= unsigned(MAXREGS)) {
        Report("table \"%s\" names register 0xFF; pair ignored", key);
        continue;
      }
      m_pRegs[r] = byte;
    } else {
      if (r >= unsigned(MAXAFEREGS)) {
        Report("table \"%s\" names front-end register 0x%02X, above 0x2F; pair ignored", key, r);
        continue;
      }
      // Only one half of the word changes: 0x1234 with the byte 0x56 becomes 0x5634 for the high
      // half and 0x1256 for the low.
      m_pAfes[r] = high ? uint16_t((m_pAfes[r] & 0x00FF) | (byte << 8)) : uint16_t((m_pAfes[r] & 0xFF00) | byte);
    }
    // The byte was written straight into the shadow, which queues nothing, so the register is
    // queued here to be part of the next batch.
    SetLink(static_cast<unsigned char>(r), afe);
  }
}

// A key that names a first byte by its hexadecimal number: with ".mask" only
// the mask bits of that byte change; otherwise the data run from it. A key
// beyond the shadow, or running past its end, is skipped whole.
template <class Get, class Set>
static void ApplyByteKey(const std::string& key, char* number, const cf::Data& data, unsigned limit, const char* what,
                         Get get, Set set) {
  // More than two significant digits name no register of either shadow, and
  // more than eight would wrap round to one.
  const char* digit = number;
  while (*digit == '0') ++digit;
  // Leading zeros do not count: "001F" names register 0x1F, while "1F0" is refused.
  int significant = 0;
  while (std::isxdigit(static_cast<unsigned char>(digit[significant]))) ++significant;
  if (significant > 2) {
    Report("%s key %s is beyond its last register; ignored", what, key.c_str());
    return;
  }
  // GetHex moves number past the digits, so it now stands at the "." or at the end of the key.
  const unsigned first = CRegistry::GetHex(number);
  if (*number == '.') {
    ++number;
    // The masked bits are cleared and the first data byte is added, so it must already be in the
    // field's position. With key "1F.0C", data 0x08 and an old value of 0x57, the result is 0x53 +
    // 0x08 = 0x5B.
    const unsigned mask = CRegistry::GetHex(number);
    if (data.Length() == 0 || first >= limit) {
      Report("%s key %s is empty or beyond its last register; ignored", what, key.c_str());
      return;
    }
    set(first, uint8_t((get(first) & ~mask) + data.BytePtr()[0]));
    return;
  }
  // The whole run is checked before the first byte is written. Key "FE" takes one byte, as 254 + 1
  // reaches the limit of 255, but not two.
  if (uint64_t(first) + data.Length() > uint64_t(limit)) {
    Report("%s key %s runs beyond its last register; ignored", what, key.c_str());
    return;
  }
  for (std::size_t j = 0; j < data.Length(); ++j) set(first + unsigned(j), data.BytePtr()[j]);
}

// The copy is needed because GetHex moves a pointer to writable text. Passing name + 1 skips the
// "@" or "&", which has already chosen the half of the word.
void CRegistry::ApplyAfeKey(const std::string& key, const cf::Data& data, bool high) {
  char name[kMaxKeyName + 1];
  CopyText(name, sizeof name, key);
  ApplyByteKey(
      key, name + 1, data, MAXAFEREGS, "front-end",
      [&](unsigned a) { return high ? uint8_t(m_pAfes[a] >> 8) : uint8_t(m_pAfes[a]); },
      [&](unsigned a, uint8_t byte) {
        m_pAfes[a] = high ? uint16_t((m_pAfes[a] & 0x00FF) | (byte << 8)) : uint16_t((m_pAfes[a] & 0xFF00) | byte);
        SetLink(static_cast<unsigned char>(a), true);
      });
}

void CRegistry::ApplyRegisterKey(const std::string& key, const cf::Data& data) {
  char name[kMaxKeyName + 1];
  CopyText(name, sizeof name, key);
  ApplyByteKey(
      key, name, data, MAXREGS, "register", [&](unsigned r) { return m_pRegs[r]; },
      [&](unsigned r, uint8_t byte) {
        m_pRegs[r] = byte;
        SetLink(static_cast<unsigned char>(r), false);
      });
}

void CRegistry::ApplyPropKey(int row, const std::string& key, const cf::Value* v) {
  const cf::String* s = cf::As<cf::String>(v);
  if (!s) {
    Report("setting %s is not text; ignored", key.c_str());
    return;
  }
  // Text that is too long is refused, since cutting it could apply half a number.
  if (s->Text().size() > std::size_t(kMaxPropText)) {
    Report("setting %s is longer than 254 bytes; ignored", key.c_str());
    return;
  }
  char text[kMaxPropText + 1];
  CopyText(text, sizeof text, s->Text());
  // This replaces the whole setting: numbers the text does not give become 0 and do not keep the
  // value of an earlier level.
  GetVals(text, PropSlots(row), m_prop[row].count, false);
}

// ---- numbers ----

unsigned CRegistry::GetDecimal(char*& p) {
  // Stops at the first other character and leaves p there. Without digits the result is 0, and a
  // number beyond 32 bits wraps.
  uint32_t v = 0;
  while (IsDecimal(*p)) v = v * 10u + uint32_t(*p++ - '0');
  return v;
}

unsigned CRegistry::GetHex(char*& p) {
  uint32_t v = 0;
  while (IsHex(*p)) {
    char c = *p++;
    // Setting bit 0x20 turns an upper-case letter into its lower-case form, so "B" and "b" both
    // give 11.
    uint32_t d = IsDecimal(c) ? uint32_t(c - '0') : uint32_t((c | 0x20) - 'a' + 10);
    v = (v << 4) | d;
  }
  return v;
}

bool CRegistry::IsRegister(char* key) {
  // The tests run from left to right, so a short key is not read past its terminator.
  return key && IsHex(key[0]) && IsHex(key[1]) && (key[2] == 0 || key[2] == '.');
}

// Reads count numbers separated by commas and writes every slot, with 0 where the text gives none.
// "10, -3,,0x1F" with a count of 5 gives 10, -3, 0, 31, 0.
void CRegistry::GetVals(char* text, int* values, int count, bool fractions) {
  if (!values || count <= 0) return;
  char* p = text;
  bool ended = !p;
  for (int i = 0; i < count; ++i) {
    values[i] = 0;
    if (fractions) values[i + count] = 1;  // the scale of a number without fraction
    if (ended) continue;
    while (*p == ' ' || *p == '\t') ++p;
    // A comma here is an empty field and reads as 0; anything else that starts no number ends the
    // list.
    if (!IsDecimal(*p) && *p != '-' && *p != ',') {
      ended = true;  // not consumed: the rest read as 0
      continue;
    }
    bool negative = false;
    if (*p == '-') {
      negative = true;
      ++p;
    }
    uint32_t v;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
      p += 2;
      v = GetHex(p);
      if (fractions) values[i + count] = 1;
    } else {
      v = GetDecimal(p);
      if (fractions) {
        // A fraction is kept as a whole number and its power of ten: "1.25" gives the value 125
        // and the scale 100.
        uint32_t scale = 1;
        if (*p == '.') {
          ++p;
          while (IsDecimal(*p)) {
            v = v * 10u + uint32_t(*p++ - '0');
            scale *= 10u;
          }
        }
        values[i + count] = int(scale);
      }
    }
    // The sign is applied in unsigned arithmetic, where the largest magnitude cannot overflow.
    values[i] = int(negative ? 0u - v : v);
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == ',') ++p;
  }
}

// ---- Add-On values, slopes and curves ----

bool CRegistry::ReadAddOn(char* name, int* values, int count) {
  // Whenever the result is false, values is untouched.
  if (!name || !m_pAddOn) return false;
  std::string key(name);
  for (char& c : key)  // Add-On names are ASCII: upper-cased so whatever the locale
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  const cf::String* s = cf::As<cf::String>(m_pAddOn->GetValue(key));
  if (!s) return false;
  if (s->Text().size() > std::size_t(kMaxAddOnText)) {
    Report("Add-On value %s is longer than 264 bytes; ignored", key.c_str());
    return false;
  }
  // A count of 0 needs no values and only tells whether the entry exists as text.
  if (count > 0 && !values) return false;
  char text[kMaxAddOnText + 1];
  CopyText(text, sizeof text, s->Text());
  GetVals(text, values, count, false);
  return true;
}

const cf::Dictionary* CRegistry::MotorDictionary() const {
  return m_pModel ? cf::As<cf::Dictionary>(m_pModel->GetValue("Motor")) : nullptr;
}

bool CRegistry::GetSlope(unsigned short* table, int& count, int a, int b, int capacity) {
  return Slope(table, count, false, a, b, capacity);
}

// Fills table with the slope's words and sets count to their number. On failure neither is
// changed.
bool CRegistry::Slope(unsigned short* table, int& count, bool store, int a, int b, int capacity) {
  if (store) return false;  // nothing stores slopes
  const cf::Dictionary* motor = MotorDictionary();
  if (!motor) return false;
  char key[32];
  // The two numbers are joined without a separator, so 1 and 2 give "Slope12". If either is -1,
  // the plain "Slope" is read.
  if (a != -1 && b != -1)
    std::snprintf(key, sizeof key, "Slope%d%d", a, b);
  else
    std::snprintf(key, sizeof key, "Slope");
  const cf::Data* data = cf::As<cf::Data>(motor->GetValue(key));
  if (!data) return false;
  const std::size_t words = data->Length() / 2;
  // A negative capacity counts as 0; converted directly, it would become a huge size and let any
  // slope pass.
  if (words > std::size_t(std::max(capacity, 0))) {
    Report("motor slope %s is longer than the table (%d words); ignored", key, capacity);
    return false;
  }
  if (words > 0 && !table) return false;
  const uint8_t* p = data->BytePtr();
  // The words are stored low byte first and put together bytewise, so 34 12 reads as 0x1234 on any
  // host.
  for (std::size_t i = 0; i < words; ++i) table[i] = uint16_t(p[2 * i] | (p[2 * i + 1] << 8));
  count = int(words);
  return true;
}

bool CRegistry::GetCurve(int& x, int& y, int& z, int a, int b, bool flag) { return Curve(x, y, z, false, a, b, flag); }

bool CRegistry::Curve(int& x, int& y, int& z, bool store, int a, int b, bool) {
  if (store) return false;  // nothing stores curves
  const cf::Dictionary* motor = MotorDictionary();
  if (!motor) return false;
  // The feeder's curve wins over the lock curve when both flags are set.
  const char* base = m_bAdf ? "ADFCURVE" : m_bLock ? "LockCurve" : "CURVE";
  char key[48];
  if (a != -1 && b != -1)
    std::snprintf(key, sizeof key, "%s%d%d", base, a, b);
  else
    std::snprintf(key, sizeof key, "%s", base);
  const cf::String* s = cf::As<cf::String>(motor->GetValue(key));
  if (!s || s->Text().size() > std::size_t(kMaxCurveText)) return false;
  char text[kMaxCurveText + 1];
  CopyText(text, sizeof text, s->Text());
  int v[3];
  // Numbers missing from the text read as 0: "120,5" gives 120, 5 and 0. The outputs are set only
  // after all checks have passed, so a failed call leaves them alone.
  GetVals(text, v, 3, false);
  x = v[0];
  y = v[1];
  z = v[2];
  return true;
}
