// The part of Core Foundation the driver and the application use: reference-
// counted values (dictionary, array, string, data, number, boolean, date,
// UID), property
// lists read from XML or binary and written as XML, bundles as resource
// folders, and preferences as one property list per domain.
//
// A value is held through a Ref (a shared pointer: copying it retains, the last
// one going away releases). Lookups hand out plain pointers that stay valid as
// long as the container that holds the value does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace cf {

enum class TypeID { Dictionary, Array, String, Data, Number, Boolean, Date, UID };

class Value {
 public:
  virtual ~Value() = default;
  TypeID Type() const { return type_; }

 protected:
  explicit Value(TypeID type) : type_(type) {}

 private:
  TypeID type_;
};

using Ref = std::shared_ptr<Value>;

class String final : public Value {
 public:
  static constexpr TypeID kType = TypeID::String;
  explicit String(std::string text = {}) : Value(kType), text_(std::move(text)) {}
  const std::string& Text() const { return text_; }
  void SetText(std::string text) { text_ = std::move(text); }
  // Copies the UTF-8 text with its terminating zero into buf; false (and buf
  // empty) when it does not fit in size bytes.
  bool GetCString(char* buf, std::size_t size) const;
  // The decimal number the text begins with; 0 when it begins with no digit,
  // INT_MAX when the digits do not fit an int.
  int LeadingDecimal() const;

 private:
  std::string text_;
};

class Data final : public Value {
 public:
  static constexpr TypeID kType = TypeID::Data;
  explicit Data(std::vector<uint8_t> bytes = {}) : Value(kType), bytes_(std::move(bytes)) {}
  std::size_t Length() const { return bytes_.size(); }
  const uint8_t* BytePtr() const { return bytes_.data(); }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  void SetBytes(std::vector<uint8_t> bytes) { bytes_ = std::move(bytes); }

 private:
  std::vector<uint8_t> bytes_;
};

class Number final : public Value {
 public:
  static constexpr TypeID kType = TypeID::Number;
  explicit Number(int64_t v) : Value(kType), real_(false), int_(v), double_(double(v)) {}
  explicit Number(double v) : Value(kType), real_(true), int_(Truncated(v)), double_(v) {}
  bool IsReal() const { return real_; }
  int64_t IntValue() const { return int_; }
  double DoubleValue() const { return double_; }
  // A real's integer value: truncated, held to the 64-bit range; NaN is 0.
  static int64_t Truncated(double v) {
    if (!(v == v)) return 0;
    if (v >= 9223372036854775808.0) return INT64_MAX;
    if (v < -9223372036854775808.0) return INT64_MIN;
    return int64_t(v);
  }

 private:
  bool real_;
  int64_t int_;
  double double_;
};

class Boolean final : public Value {
 public:
  static constexpr TypeID kType = TypeID::Boolean;
  explicit Boolean(bool v) : Value(kType), value_(v) {}
  bool Get() const { return value_; }

 private:
  bool value_;
};

// A point in time, in seconds from 1 January 2001 00:00 UTC (negative before).
class Date final : public Value {
 public:
  static constexpr TypeID kType = TypeID::Date;
  explicit Date(double seconds) : Value(kType), seconds_(seconds) {}
  double AbsoluteTime() const { return seconds_; }

 private:
  double seconds_;
};

// The reference to an object of a keyed archive (a dictionary of the one key
// "CF$UID" in XML).
class UID final : public Value {
 public:
  static constexpr TypeID kType = TypeID::UID;
  explicit UID(uint64_t value) : Value(kType), value_(value) {}
  uint64_t Get() const { return value_; }

 private:
  uint64_t value_;
};

class Array final : public Value {
 public:
  static constexpr TypeID kType = TypeID::Array;
  Array() : Value(kType) {}
  std::size_t Count() const { return items_.size(); }
  const Value* ValueAt(std::size_t i) const { return i < items_.size() ? items_[i].get() : nullptr; }
  void Append(Ref v) { items_.push_back(std::move(v)); }
  const std::vector<Ref>& Items() const { return items_; }

 private:
  std::vector<Ref> items_;
};

// Keys are exact (case-sensitive); the entries keep the order in which they
// were first set, which for a parsed file is the file's order.
class Dictionary final : public Value {
 public:
  static constexpr TypeID kType = TypeID::Dictionary;
  Dictionary() : Value(kType) {}
  std::size_t Count() const { return entries_.size(); }
  const Value* GetValue(std::string_view key) const;
  // Sets or replaces; a replaced entry keeps its place.
  void SetValue(const std::string& key, Ref v);
  void RemoveValue(std::string_view key);
  const std::vector<std::pair<std::string, Ref>>& Entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, Ref>> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// The value as that type, or null when it is of another type (or null).
template <class T>
const T* As(const Value* v) {
  return v && v->Type() == T::kType ? static_cast<const T*>(v) : nullptr;
}
template <class T>
T* As(Value* v) {
  return v && v->Type() == T::kType ? static_cast<T*>(v) : nullptr;
}

// ---- property lists ----

// Parses an XML or binary property list. Null, with the reason in *error, when
// the bytes are not one (empty, truncated, malformed, nested too deeply).
Ref CreatePropertyListFromData(const uint8_t* bytes, std::size_t length, std::string* error = nullptr);
// Reads and parses a file of at most kMaxPropertyListFile bytes.
Ref CreatePropertyListFromFile(const std::string& path, std::string* error = nullptr);
inline constexpr std::size_t kMaxPropertyListFile = 16u << 20;

// The XML form of a value; empty when it cannot be written.
std::string CreateXMLData(const Value& root);
// Writes the XML form atomically (WriteFileAtomically): a file that stands
// keeps its mode, a new one gets 0600. A file that stands and cannot be
// written (its mode, or no write permission for the user) is not replaced.
// False, with the reason, on any failure; the target is then as it was.
bool WritePropertyListFile(const Value& root, const std::string& path, std::string* error = nullptr);

// Reads a whole regular file of at most maxBytes bytes.
bool ReadFileBytes(const std::string& path, std::vector<uint8_t>& out, std::size_t maxBytes,
                   std::string* error = nullptr);

// ---- bundles ----

// A bundle is a folder of resources, files named <name>.<type>.
class Bundle {
 public:
  // The bundle of that identifier, located anew at each call; null when the
  // identifier is unknown. The driver's bundle lives in DRAVEX_RESOURCES when
  // that is set, else in the build tree's copy when it exists, else in the
  // installed data folder.
  static std::shared_ptr<Bundle> GetBundleWithIdentifier(const std::string& identifier);

  explicit Bundle(std::string folder) : folder_(std::move(folder)) {}
  const std::string& ResourceFolder() const { return folder_; }
  // The path of resource name.type; nothing when the names are not plain file
  // names or the file does not exist.
  std::optional<std::string> CopyResourcePath(const std::string& name, const std::string& type) const;

 private:
  std::string folder_;
};

inline constexpr const char* kDriverBundleIdentifier = "com.veltran.frameworks.Scanner";

// ---- preferences and folders ----

// $XDG_CONFIG_HOME, else ~/.config (only absolute paths count).
std::string PreferencesFolder();
// The property list of a domain; empty when the domain is not a plain name.
std::string PreferencesPath(const std::string& domain);
// The value of key in the domain's property list; null when the file, the key
// or a readable dictionary is missing.
Ref CopyPreferenceValue(const std::string& key, const std::string& domain);
// $XDG_DATA_HOME, else ~/.local/share; empty when there is no home folder.
std::string UserDataFolder();
// Creates the folder and its missing parents (mode 0700); true when it exists.
bool MakeFolders(const std::string& path);

// The folder the platform library was loaded from, with its links resolved;
// empty when it cannot be told.
std::string LibraryFolder();
// A path of the build tree (relative to the library's folder there), its
// links resolved, when the library is a build tree's; empty when it is an
// installed one or nothing is there.
std::string BuildTreePath(const char* relative);

}  // namespace cf
