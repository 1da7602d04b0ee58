// Reading and writing the settings tree: lenient readers that take what the
// file holds (an integer member takes the integer value of any number or
// decimal text, a float member its real value, a flag its truth value), and
// writers that store each value with its type. Every helper takes a null
// dictionary and then reads 0, false or empty text, and writes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "CoreFoundation.h"

namespace settings {

// The dictionary under key, to be read or changed in place; null when the
// key is missing or holds something else.
cf::Dictionary* Child(cf::Dictionary* d, std::string_view key);
const cf::Dictionary* Child(const cf::Dictionary* d, std::string_view key);
const cf::Value* Get(const cf::Dictionary* d, std::string_view key);

int IntValue(const cf::Value* v);
float FloatValue(const cf::Value* v);
bool BoolValue(const cf::Value* v);
std::string TextValue(const cf::Value* v);

inline int Int(const cf::Dictionary* d, std::string_view key) { return IntValue(Get(d, key)); }
inline float Float(const cf::Dictionary* d, std::string_view key) { return FloatValue(Get(d, key)); }
inline bool Bool(const cf::Dictionary* d, std::string_view key) { return BoolValue(Get(d, key)); }
inline std::string Text(const cf::Dictionary* d, std::string_view key) { return TextValue(Get(d, key)); }

void SetInt(cf::Dictionary* d, const std::string& key, int64_t v);
void SetReal(cf::Dictionary* d, const std::string& key, double v);
void SetBool(cf::Dictionary* d, const std::string& key, bool v);
void SetText(cf::Dictionary* d, const std::string& key, const std::string& v);

// A copy of the whole value, sharing nothing with it.
cf::Ref DeepCopy(const cf::Value& v);

}  // namespace settings
