// Property lists over libplist: read from XML or binary, written as XML.
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AtomicFile.h"
#include "CoreFoundation.h"

namespace cf {

namespace {

// Deeper trees are refused: no settings file or preference needs them, and the
// conversion must not run the stack out.
constexpr int kMaxDepth = 64;

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

struct MallocFree {
  void operator()(void* p) const { std::free(p); }
};

void SetError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// Dates: libplist's calls carry whole seconds in 32 bits (1933 to 2069), its
// XML text any year; a date beyond the calls' range goes through the text.
constexpr int64_t kSecondsFrom1970To2001 = 978307200;

// Seconds from 2001 of the text's first <date>, which libplist writes as
// YYYY-MM-DDTHH:MM:SSZ.
bool ParseXmlDate(const std::string& xml, double& fromReference) {
  const auto at = xml.find("<date>");
  int y = 0;
  unsigned mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char z = 0;
  if (at == std::string::npos ||
      std::sscanf(xml.c_str() + at + 6, "%d-%u-%uT%u:%u:%u%c", &y, &mo, &d, &h, &mi, &s, &z) != 7 || z != 'Z')
    return false;
  using namespace std::chrono;
  const year_month_day date{year{y}, month{mo}, day{d}};
  if (!date.ok() || h > 23 || mi > 59 || s > 60) return false;
  const int64_t fromDay = int64_t(h) * 3600 + mi * 60 + s;
  fromReference = double(sys_seconds(sys_days(date)).time_since_epoch().count() + fromDay - kSecondsFrom1970To2001);
  return true;
}

// The date's node through XML text, for seconds beyond the calls' range
// (held to the years 1 to 9999 that the text can carry).
plist_t DateNodeFromText(double fromReference) {
  using namespace std::chrono;
  constexpr double kFirst = -62135596800.0 - kSecondsFrom1970To2001;  // 0001-01-01T00:00:00Z
  constexpr double kLast = 253402300799.0 - kSecondsFrom1970To2001;   // 9999-12-31T23:59:59Z
  const sys_seconds t{seconds{int64_t(std::floor(std::clamp(fromReference, kFirst, kLast))) + kSecondsFrom1970To2001}};
  const sys_days day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss time{t - day};
  char xml[160];
  std::snprintf(xml, sizeof xml, "<plist version=\"1.0\"><date>%04d-%02u-%02uT%02d:%02d:%02dZ</date></plist>",
                int(date.year()), unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                int(time.minutes().count()), int(time.seconds().count()));
  plist_t node = nullptr;
  plist_from_xml(xml, uint32_t(std::strlen(xml)), &node);
  if (node && plist_get_node_type(node) != PLIST_DATE) {
    plist_free(node);
    node = nullptr;
  }
  return node;
}

// Null when the date cannot be read.
Ref DateFromPlist(plist_t node) {
  int32_t sec = 0, usec = 0;
  plist_get_date_val(node, &sec, &usec);
  if (sec != INT32_MIN && sec != INT32_MAX)  // the ends stand for dates past the range
    return std::make_shared<Date>(sec < 0 ? sec - usec / 1e6 : sec + usec / 1e6);
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(node, &xml, &length);
  std::unique_ptr<char, MallocFree> owner(xml);
  double seconds = 0;
  if (!xml || !ParseXmlDate(std::string(xml, length), seconds)) return nullptr;
  return std::make_shared<Date>(seconds);
}

plist_t DateToPlist(double seconds) {
  const double whole = std::floor(seconds);
  if (whole > double(INT32_MIN) && whole < double(INT32_MAX)) {
    int32_t sec = int32_t(whole);
    int32_t usec = int32_t(std::lround((seconds - whole) * 1e6));
    if (usec >= 1000000) ++sec, usec = 0;
    return plist_new_date(sec, usec);
  }
  return DateNodeFromText(seconds);
}

// Null for a node of a type this layer does not keep (null nodes, keys):
// such entries are left out.
Ref FromPlist(plist_t node, int depth, bool& tooDeep) {
  if (depth > kMaxDepth) {
    tooDeep = true;
    return nullptr;
  }
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      auto dict = std::make_shared<Dictionary>();
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      if (!it) return dict;
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        std::unique_ptr<char, MallocFree> keyOwner(key);
        if (!item) break;
        Ref v = FromPlist(item, depth + 1, tooDeep);
        if (tooDeep) break;
        if (v && key) dict->SetValue(key, std::move(v));
      }
      std::free(it);
      return dict;
    }
    case PLIST_ARRAY: {
      auto array = std::make_shared<Array>();
      uint32_t n = plist_array_get_size(node);
      for (uint32_t i = 0; i < n && !tooDeep; ++i) {
        Ref v = FromPlist(plist_array_get_item(node, i), depth + 1, tooDeep);
        if (v) array->Append(std::move(v));
      }
      return array;
    }
    case PLIST_STRING: {
      uint64_t length = 0;
      const char* s = plist_get_string_ptr(node, &length);
      return std::make_shared<String>(s ? std::string(s, std::strlen(s)) : std::string());
    }
    case PLIST_DATA: {
      char* bytes = nullptr;
      uint64_t length = 0;
      plist_get_data_val(node, &bytes, &length);
      std::unique_ptr<char, MallocFree> owner(bytes);
      std::vector<uint8_t> v;
      if (bytes && length) v.assign(reinterpret_cast<uint8_t*>(bytes), reinterpret_cast<uint8_t*>(bytes) + length);
      return std::make_shared<Data>(std::move(v));
    }
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      return std::make_shared<Number>(int64_t(v));
    }
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(node, &v);
      return std::make_shared<Number>(v);
    }
    case PLIST_BOOLEAN: {
      uint8_t v = 0;
      plist_get_bool_val(node, &v);
      return std::make_shared<Boolean>(v != 0);
    }
    case PLIST_DATE:
      return DateFromPlist(node);
    case PLIST_UID: {
      uint64_t v = 0;
      plist_get_uid_val(node, &v);
      return std::make_shared<UID>(v);
    }
    default:
      return nullptr;
  }
}

uint64_t BigEndian(const uint8_t* p, unsigned n) {
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

enum class BinaryKeys { Clean, ZeroInKey, Malformed };

// Looks at the key of every dictionary reachable from a binary list's top
// object before the library parses it: the library asserts on a key with a
// zero character in it. Each object is looked at once, so the walk is linear
// in the file and ends on any shape of references.
BinaryKeys CheckBinaryKeys(const uint8_t* b, std::size_t n) {
  constexpr std::size_t kHeader = 8, kTrailer = 32;
  if (n < kHeader + kTrailer) return BinaryKeys::Malformed;
  const uint8_t* trailer = b + n - kTrailer;
  const unsigned offsetSize = trailer[6], refSize = trailer[7];
  const uint64_t count = BigEndian(trailer + 8, 8), top = BigEndian(trailer + 16, 8);
  const uint64_t table = BigEndian(trailer + 24, 8), end = n - kTrailer;
  if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8) return BinaryKeys::Malformed;
  if (table < kHeader || table > end || count == 0 || count > (end - table) / offsetSize || top >= count)
    return BinaryKeys::Malformed;

  // Where object i starts, 0 when it lies outside the object area.
  auto objectAt = [&](uint64_t i) -> uint64_t {
    const uint64_t at = BigEndian(b + table + i * offsetSize, offsetSize);
    return at >= kHeader && at < end ? at : 0;
  };
  // The length in a marker's low half, or in the integer after a marker of 0xF.
  auto lengthOf = [&](uint64_t at, uint64_t& length, uint64_t& body) {
    length = b[at] & 0x0F;
    body = at + 1;
    if (length != 0x0F) return true;
    if (body >= end || (b[body] & 0xF0) != 0x10 || (b[body] & 0x0F) > 3) return false;
    const unsigned size = 1u << (b[body] & 0x0F);
    if (size > end - body - 1) return false;
    length = BigEndian(b + body + 1, size);
    body += 1 + size;
    return true;
  };
  // An ASCII or UTF-16 key; the library refuses keys of other types.
  auto checkKey = [&](uint64_t at) {
    uint64_t length = 0, body = 0;
    const unsigned kind = b[at] >> 4;
    if (kind != 0x5 && kind != 0x6) return BinaryKeys::Clean;
    const uint64_t unit = kind == 0x6 ? 2 : 1;
    if (!lengthOf(at, length, body) || length > (end - body) / unit) return BinaryKeys::Malformed;
    for (uint64_t i = 0; i < length; ++i)
      if (b[body + i * unit] == 0 && (unit == 1 || b[body + i * unit + 1] == 0)) return BinaryKeys::ZeroInKey;
    return BinaryKeys::Clean;
  };

  enum : uint8_t { kQueued = 1, kKeyChecked = 2 };
  std::vector<uint8_t> state(std::size_t(count), 0);
  std::vector<uint64_t> pending{top};
  state[std::size_t(top)] = kQueued;
  while (!pending.empty()) {
    const uint64_t at = objectAt(pending.back());
    pending.pop_back();
    if (!at) return BinaryKeys::Malformed;
    const unsigned kind = b[at] >> 4;
    if (kind != 0xA && kind != 0xC && kind != 0xD) continue;  // array, set, dictionary
    uint64_t items = 0, body = 0;
    if (!lengthOf(at, items, body)) return BinaryKeys::Malformed;
    const uint64_t refsPerItem = kind == 0xD ? 2 : 1;
    if (items > (end - body) / refSize / refsPerItem) return BinaryKeys::Malformed;
    for (uint64_t k = 0; k < items * refsPerItem; ++k) {
      const uint64_t ref = BigEndian(b + body + k * refSize, refSize);
      if (ref >= count) return BinaryKeys::Malformed;
      uint8_t& s = state[std::size_t(ref)];
      if (kind == 0xD && k < items && !(s & kKeyChecked)) {
        s |= kKeyChecked;
        const uint64_t keyAt = objectAt(ref);
        if (!keyAt) return BinaryKeys::Malformed;
        if (BinaryKeys found = checkKey(keyAt); found != BinaryKeys::Clean) return found;
      }
      if (!(s & kQueued)) {
        s |= kQueued;
        pending.push_back(ref);
      }
    }
  }
  return BinaryKeys::Clean;
}

plist_t ToPlist(const Value& v, int depth) {
  if (depth > kMaxDepth) return nullptr;
  switch (v.Type()) {
    case TypeID::Dictionary: {
      plist_t d = plist_new_dict();
      for (auto& [key, item] : static_cast<const Dictionary&>(v).Entries()) {
        plist_t p = item ? ToPlist(*item, depth + 1) : nullptr;
        if (!p) {
          plist_free(d);
          return nullptr;
        }
        plist_dict_set_item(d, key.c_str(), p);
      }
      return d;
    }
    case TypeID::Array: {
      plist_t a = plist_new_array();
      for (auto& item : static_cast<const Array&>(v).Items()) {
        plist_t p = item ? ToPlist(*item, depth + 1) : nullptr;
        if (!p) {
          plist_free(a);
          return nullptr;
        }
        plist_array_append_item(a, p);
      }
      return a;
    }
    case TypeID::String:
      return plist_new_string(static_cast<const String&>(v).Text().c_str());
    case TypeID::Data: {
      auto& d = static_cast<const Data&>(v);
      return plist_new_data(reinterpret_cast<const char*>(d.BytePtr()), d.Length());
    }
    case TypeID::Number: {
      auto& n = static_cast<const Number&>(v);
      return n.IsReal() ? plist_new_real(n.DoubleValue()) : plist_new_uint(uint64_t(n.IntValue()));
    }
    case TypeID::Boolean:
      return plist_new_bool(static_cast<const Boolean&>(v).Get() ? 1 : 0);
    case TypeID::Date:
      return DateToPlist(static_cast<const Date&>(v).AbsoluteTime());
    case TypeID::UID:
      return plist_new_uid(static_cast<const UID&>(v).Get());
  }
  return nullptr;
}

}  // namespace

Ref CreatePropertyListFromData(const uint8_t* bytes, std::size_t length, std::string* error) {
  if (!bytes || length == 0) {
    SetError(error, "empty property list");
    return nullptr;
  }
  if (length > kMaxPropertyListFile) {
    SetError(error, "property list too large");
    return nullptr;
  }
  // The parser gets a zero-terminated copy, so that no text scan can run past
  // the end of the caller's bytes.
  std::string copy(reinterpret_cast<const char*>(bytes), length);
  plist_t raw = nullptr;
  if (plist_is_binary(copy.data(), uint32_t(length))) {
    switch (CheckBinaryKeys(bytes, length)) {
      case BinaryKeys::ZeroInKey:
        SetError(error, "not a property list (zero character in a key)");
        return nullptr;
      case BinaryKeys::Malformed:
        SetError(error, "not a property list (malformed or truncated)");
        return nullptr;
      case BinaryKeys::Clean:
        break;
    }
    plist_from_bin(copy.data(), uint32_t(length), &raw);
  } else {
    // XML text holds no zero byte; the parser would take one into a key or a
    // string and then trip over it.
    if (copy.find('\0') != std::string::npos) {
      SetError(error, "not a property list (zero byte in XML text)");
      return nullptr;
    }
    plist_from_xml(copy.data(), uint32_t(length), &raw);
  }
  PlistPtr root(raw);
  if (!root) {
    SetError(error, "not a property list (malformed or truncated)");
    return nullptr;
  }
  bool tooDeep = false;
  Ref v = FromPlist(root.get(), 0, tooDeep);
  if (tooDeep) {
    SetError(error, "property list nested too deeply");
    return nullptr;
  }
  if (!v) SetError(error, "property list root of an unsupported type");
  return v;
}

bool ReadFileBytes(const std::string& path, std::vector<uint8_t>& out, std::size_t maxBytes, std::string* error) {
  out.clear();
  // Not blocking on the open: a FIFO put in the file's place is refused below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    SetError(error, path + ": " + std::strerror(errno));
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    SetError(error, path + ": not a regular file");
    return false;
  }
  if (std::size_t(st.st_size) > maxBytes) {
    ::close(fd);
    SetError(error, path + ": file too large");
    return false;
  }
  out.resize(std::size_t(st.st_size));
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t r = ::read(fd, out.data() + got, out.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      SetError(error, path + ": " + std::strerror(errno));
      ::close(fd);
      return false;
    }
    if (r == 0) break;
    got += std::size_t(r);
  }
  ::close(fd);
  out.resize(got);
  return true;
}

Ref CreatePropertyListFromFile(const std::string& path, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!ReadFileBytes(path, bytes, kMaxPropertyListFile, error)) return nullptr;
  std::string why;
  Ref v = CreatePropertyListFromData(bytes.data(), bytes.size(), &why);
  if (!v) SetError(error, path + ": " + why);
  return v;
}

std::string CreateXMLData(const Value& root) {
  PlistPtr p(ToPlist(root, 0));
  if (!p) return {};
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(p.get(), &xml, &length);
  std::unique_ptr<char, MallocFree> owner(xml);
  return xml ? std::string(xml, length) : std::string();
}

bool WritePropertyListFile(const Value& root, const std::string& path, std::string* error) {
  std::string xml = CreateXMLData(root);
  if (xml.empty()) {
    SetError(error, "value cannot be written as a property list");
    return false;
  }
  // A file that stands keeps its mode; one its user cannot write, or made
  // read-only, is never replaced. A new one is readable by its owner only,
  // as the settings and preferences it holds.
  struct stat st {};
  const bool stands = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (stands && (st.st_mode & 0222) == 0) {
    SetError(error, path + ": the file is read-only");
    return false;
  }
  if (stands && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    SetError(error, path + ": " + std::strerror(errno));
    return false;
  }
  const mode_t mode = st.st_mode & 0777;
  return WriteFileAtomically(
      path,
      [&](std::FILE* file, std::string* why) {
        if (stands && ::fchmod(::fileno(file), mode) != 0) {
          *why = std::strerror(errno);
          return false;
        }
        return std::fwrite(xml.data(), 1, xml.size(), file) == xml.size();
      },
      error, 0600);
}

}  // namespace cf
