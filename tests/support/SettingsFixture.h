// Settings files for tests: a temporary resource folder chosen through
// DRAVEX_RESOURCES, property-list text built from small pieces, and a settings
// store with its shadows in reach.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "Registry.h"
#include "support/SettingsOverlay.h"

namespace settings_test {

inline const char* kModelFile = "ScanInfoVID_7a9b_PID_9100.plist";
inline const char* kModelKey = "VID_7A9B&PID_9100";

// "<data>...</data>" holding the bytes.
inline std::string Data(const std::vector<uint8_t>& b) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "<data>";
  for (std::size_t i = 0; i < b.size(); i += 3) {
    uint32_t n = uint32_t(b[i]) << 16 | (i + 1 < b.size() ? uint32_t(b[i + 1]) << 8 : 0) |
                 (i + 2 < b.size() ? b[i + 2] : 0);
    out += abc[(n >> 18) & 63];
    out += abc[(n >> 12) & 63];
    out += i + 1 < b.size() ? abc[(n >> 6) & 63] : '=';
    out += i + 2 < b.size() ? abc[n & 63] : '=';
  }
  return out + "</data>";
}
inline std::string Data(std::initializer_list<int> bytes) {
  std::vector<uint8_t> b;
  for (int v : bytes) b.push_back(uint8_t(v));
  return Data(b);
}
inline std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : std::string(1, c);
  return out;
}
inline std::string Str(const std::string& text) { return "<string>" + Escaped(text) + "</string>"; }
inline std::string Key(const std::string& key) { return "<key>" + Escaped(key) + "</key>"; }
inline std::string Dict(const std::string& body) { return "<dict>" + body + "</dict>"; }

// A whole settings file: the model's dictionary with the given body and an
// empty "Add-On" unless the body brings its own.
inline std::string ModelPlist(const std::string& body, bool addOn = true) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + Key(kModelKey) +
         Dict((addOn && body.find(Key("Add-On")) == std::string::npos ? Key("Add-On") + Dict("") : "") + body) +
         "</dict></plist>\n";
}

// A temporary resource folder for the driver bundle, used while it lives.
class TempResources {
 public:
  TempResources() {
    char tmpl[] = "/tmp/dravex-settings-XXXXXX";
    dir_ = mkdtemp(tmpl);
    const char* old = getenv("DRAVEX_RESOURCES");
    if (old) saved_ = old;
    setenv("DRAVEX_RESOURCES", dir_.c_str(), 1);
  }
  ~TempResources() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    if (saved_)
      setenv("DRAVEX_RESOURCES", saved_->c_str(), 1);
    else
      unsetenv("DRAVEX_RESOURCES");
  }
  TempResources(const TempResources&) = delete;
  TempResources& operator=(const TempResources&) = delete;

  void Write(const std::string& text, const std::string& name = kModelFile) {
    std::ofstream(dir_ + "/" + name, std::ios::binary | std::ios::trunc) << text;
  }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
  std::optional<std::string> saved_;
};

// Points DRAVEX_RESOURCES at a fixture's folder (committed, or written for an
// overlay) while it lives; an empty name leaves the build tree's copy of
// driver/Resources.
class FixtureResources {
 public:
  explicit FixtureResources(const std::string& name) {
    if (const char* old = getenv("DRAVEX_RESOURCES")) saved_ = old;
    if (name.empty())
      unsetenv("DRAVEX_RESOURCES");
    else
      setenv("DRAVEX_RESOURCES", FixtureFolder(name).c_str(), 1);
  }
  ~FixtureResources() {
    if (saved_)
      setenv("DRAVEX_RESOURCES", saved_->c_str(), 1);
    else
      unsetenv("DRAVEX_RESOURCES");
  }

 private:
  std::optional<std::string> saved_;
};

// The settings store with its shadows and scan state in reach.
class Store : public CRegistry {
 public:
  using CRegister::m_afe;
  using CRegister::m_reg;
  using CRegistry::m_pAddOn;
  using CRegistry::m_pModel;
  using CRegistry::m_pReflection;
  using CRegistry::m_strKeyPath;
  using CRegistry::m_szVendorRoot;
  using CRegistry::m_values;

  bool Open() { return OpenRegistry(0x7A9B, 0x9100, 0, false); }
  // Values 0..count-1 of a setting, by name.
  std::vector<int> Values(const char* name) {
    int k = FindProp(name);
    if (k < 0) return {};
    return std::vector<int>(PropSlots(k), PropSlots(k) + m_prop[k].count);
  }
  bool Read(const char* path) {
    std::string p(path);
    return ReadKey(p.data());
  }
};

}  // namespace settings_test
