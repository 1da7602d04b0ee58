// Text limits kept in bytes of UTF-8 without splitting a character.
#pragma once

#include <cstddef>
#include <string_view>

// The longest start of text of at most maxBytes bytes that does not end
// inside a character (a cut never leaves a lead byte without its
// continuation bytes).
inline std::string_view CutUtf8(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}
