// The product's settings file with some of its values replaced, written to a
// temporary resource folder that the engine reads while it lives.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/SettingsFixture.h"

namespace model_file {

inline std::string ProductText() {
  std::ifstream in(std::string(DRAVEX_BUILD_RESOURCES) + "/" + settings_test::kModelFile, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The first value of key (a <string> or <data> element) replaced.
inline bool Replace(std::string& text, const std::string& key, const std::string& element, const std::string& value) {
  const size_t k = text.find("<key>" + key + "</key>");
  if (k == std::string::npos) return false;
  const size_t open = text.find("<" + element + ">", k);
  const size_t close = text.find("</" + element + ">", open);
  if (open == std::string::npos || close == std::string::npos) return false;
  const size_t from = open + element.size() + 2;
  text.replace(from, close - from, value);
  return true;
}

// The product's file with the root-level strings given, and the front-end
// table ("@") when not empty, in a folder of its own.
class ModelFile {
 public:
  ModelFile(const std::map<std::string, std::string>& strings, const std::vector<uint8_t>& frontEnd = {}) {
    std::string text = ProductText();
    EXPECT_FALSE(text.empty()) << "no product settings file";
    for (const auto& [key, value] : strings) EXPECT_TRUE(Replace(text, key, "string", value)) << key;
    if (!frontEnd.empty()) {
      const std::string data = settings_test::Data(frontEnd);
      EXPECT_TRUE(Replace(text, "@", "data", data.substr(6, data.size() - 13)));
    }
    dir_.Write(text);
  }

 private:
  settings_test::TempResources dir_;
};

}  // namespace model_file
