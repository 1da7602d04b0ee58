/*
 * Turns the values of a settings tree into plain C++ values and back, and copies whole trees. The
 * readers try the types they can convert one after another; text goes through the Leading parsers,
 * which take a prefix and ignore what follows it. No reader reports an error, so a stored 0 and
 * text without a number look the same to the caller.
 */
#include "Settings.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <locale>
#include <sstream>

namespace settings {

namespace {

// The integer that text begins with, after blanks and a sign; 0 without
// digits, held to the int range.
int LeadingInt(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long v = 0;
  // Parsing stops at the first other character, so " -12.5" gives -12.
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    v = v * 10 + (text[i] - '0');
    // Checked after each digit, so v never grows far past the int range and cannot overflow,
    // however long the text is.
    if (v > INT_MAX) return negative ? INT_MIN : INT_MAX;
  }
  return int(negative ? -v : v);
}

// The real number text begins with (C locale); 0 without one.
double LeadingReal(const std::string& text) {
  std::istringstream in(text);
  // The decimal point stays "." whatever locale the program runs in.
  in.imbue(std::locale::classic());
  double v = 0;
  in >> v;
  // A number too large for a double also sets fail and gives 0, not the largest double.
  return in.fail() ? 0 : v;
}

// True on "Y", "y", "T", "t" or a digit 1 to 9 after blanks, a sign and zeros.
bool LeadingTruth(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && text[i] == '0') ++i;
  // Only zeros, or nothing at all, is false; "007" goes on to its 7 and is true.
  if (i == text.size()) return false;
  const char c = text[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// Holds a 64-bit value to the int range instead of wrapping it: 3000000000 becomes 2147483647.
int Clamped(int64_t v) { return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : int(v); }

}  // namespace

// Walks the entries itself to hand out a dictionary the caller may change; it belongs to the tree.
// The first entry with the key decides, even if it holds another type.
cf::Dictionary* Child(cf::Dictionary* d, std::string_view key) {
  if (!d) return nullptr;
  for (auto& [k, v] : d->Entries())
    if (k == key) return cf::As<cf::Dictionary>(v.get());
  return nullptr;
}

const cf::Dictionary* Child(const cf::Dictionary* d, std::string_view key) {
  return d ? cf::As<cf::Dictionary>(d->GetValue(key)) : nullptr;
}

const cf::Value* Get(const cf::Dictionary* d, std::string_view key) { return d ? d->GetValue(key) : nullptr; }

int IntValue(const cf::Value* v) {
  if (const auto* n = cf::As<cf::Number>(v)) return Clamped(n->IntValue());
  if (const auto* b = cf::As<cf::Boolean>(v)) return b->Get() ? 1 : 0;
  // Text needs digits here: "Yes" reads as 0, although BoolValue takes it as true.
  if (const auto* s = cf::As<cf::String>(v)) return LeadingInt(s->Text());
  return 0;
}

float FloatValue(const cf::Value* v) {
  if (const auto* n = cf::As<cf::Number>(v)) return float(n->DoubleValue());
  if (const auto* b = cf::As<cf::Boolean>(v)) return b->Get() ? 1.0f : 0.0f;
  if (const auto* s = cf::As<cf::String>(v)) return float(LeadingReal(s->Text()));
  return 0;
}

bool BoolValue(const cf::Value* v) {
  if (const auto* b = cf::As<cf::Boolean>(v)) return b->Get();
  // A real is tested as a double, so that 0.5 counts as true and its fraction is not lost first.
  if (const auto* n = cf::As<cf::Number>(v)) return n->IsReal() ? n->DoubleValue() != 0 : n->IntValue() != 0;
  if (const auto* s = cf::As<cf::String>(v)) return LeadingTruth(s->Text());
  return false;
}

std::string TextValue(const cf::Value* v) {
  if (const auto* s = cf::As<cf::String>(v)) return s->Text();
  if (const auto* n = cf::As<cf::Number>(v)) {
    if (!n->IsReal()) return std::to_string(n->IntValue());
    std::ostringstream out;
    // The text gets a "." as decimal point, which LeadingReal reads back in any locale. The
    // stream's default precision keeps six significant digits.
    out.imbue(std::locale::classic());
    out << n->DoubleValue();
    return out.str();
  }
  // Booleans and containers have no text form here and come out empty, like null.
  return {};
}

void SetInt(cf::Dictionary* d, const std::string& key, int64_t v) {
  if (d) d->SetValue(key, std::make_shared<cf::Number>(v));
}

// The double argument keeps the number a real, so 2.0 is not stored as the integer 2.
void SetReal(cf::Dictionary* d, const std::string& key, double v) {
  if (d) d->SetValue(key, std::make_shared<cf::Number>(v));
}

void SetBool(cf::Dictionary* d, const std::string& key, bool v) {
  if (d) d->SetValue(key, std::make_shared<cf::Boolean>(v));
}

void SetText(cf::Dictionary* d, const std::string& key, const std::string& v) {
  if (d) d->SetValue(key, std::make_shared<cf::String>(v));
}

// Recurses through dictionaries and arrays and builds a new object for each value. The casts rely
// on Type() naming the actual class, so a new type needs its own case here.
cf::Ref DeepCopy(const cf::Value& v) {
  switch (v.Type()) {
    case cf::TypeID::Dictionary: {
      auto copy = std::make_shared<cf::Dictionary>();
      for (auto& [key, item] : static_cast<const cf::Dictionary&>(v).Entries())
        if (item) copy->SetValue(key, DeepCopy(*item));
      return copy;
    }
    case cf::TypeID::Array: {
      // Null items are left out, so later items move up: three items with a null in the middle
      // become two.
      auto copy = std::make_shared<cf::Array>();
      for (auto& item : static_cast<const cf::Array&>(v).Items())
        if (item) copy->Append(DeepCopy(*item));
      return copy;
    }
    case cf::TypeID::String:
      return std::make_shared<cf::String>(static_cast<const cf::String&>(v).Text());
    case cf::TypeID::Data:
      return std::make_shared<cf::Data>(static_cast<const cf::Data&>(v).Bytes());
    case cf::TypeID::Number: {
      const auto& n = static_cast<const cf::Number&>(v);
      // Copied by its kind, since a large 64-bit integer would lose digits as a double.
      return n.IsReal() ? std::make_shared<cf::Number>(n.DoubleValue()) : std::make_shared<cf::Number>(n.IntValue());
    }
    case cf::TypeID::Boolean:
      return std::make_shared<cf::Boolean>(static_cast<const cf::Boolean&>(v).Get());
    case cf::TypeID::Date:
      return std::make_shared<cf::Date>(static_cast<const cf::Date&>(v).AbsoluteTime());
    case cf::TypeID::UID:
      return std::make_shared<cf::UID>(static_cast<const cf::UID&>(v).Get());
  }
  return nullptr;
}

}  // namespace settings
