// Values of the Core Foundation layer.
#include <climits>
#include <cstring>

#include "CoreFoundation.h"

namespace cf {

bool String::GetCString(char* buf, std::size_t size) const {
  if (!buf || size == 0) return false;
  // The terminator needs a byte of its own: a 4-character text fits a 5-byte buffer but not a
  // 4-byte one, which is then left holding an empty string.
  if (text_.size() + 1 > size) {
    buf[0] = 0;
    return false;
  }
  std::memcpy(buf, text_.c_str(), text_.size() + 1);
  return true;
}

int String::LeadingDecimal() const {
  long long v = 0;
  for (char c : text_) {
    if (c < '0' || c > '9') break;
    v = v * 10 + (c - '0');
    // Clamped after each digit, so v stays far inside long long however long the text is. "12ab"
    // gives 12; "-5" gives 0.
    if (v > INT_MAX) return INT_MAX;
  }
  return int(v);
}

const Value* Dictionary::GetValue(std::string_view key) const {
  auto it = index_.find(std::string(key));
  return it == index_.end() ? nullptr : entries_[it->second].second.get();
}

void Dictionary::SetValue(const std::string& key, Ref v) {
  auto it = index_.find(key);
  if (it != index_.end()) {
    entries_[it->second].second = std::move(v);
    return;
  }
  index_.emplace(key, entries_.size());
  entries_.emplace_back(key, std::move(v));
}

void Dictionary::RemoveValue(std::string_view key) {
  auto it = index_.find(std::string(key));
  if (it == index_.end()) return;
  entries_.erase(entries_.begin() + std::ptrdiff_t(it->second));
  // Entries behind the erased one moved down a place, so their stored positions are now one too
  // high.
  index_.clear();
  for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
}

}  // namespace cf
