// The product's settings file with some of its values replaced, written to a
// temporary resource folder that the engine reads while it lives.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "EngineDevice.h"
#include "ScanApi.h"
#include "ScanFixture.h"
#include "support/SettingsFixture.h"
#include "support/TempHome.h"
#include "support/VirtualFixture.h"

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

using Strings = std::map<std::string, std::string>;
using Bytes = std::map<std::string, std::vector<uint8_t>>;

// The product's file with the first string and data values of the keys given
// replaced, in a folder of its own.
class ModelFile {
 public:
  ModelFile(const Strings& strings, const Bytes& data = {}) {
    std::string text = ProductText();
    EXPECT_FALSE(text.empty()) << "no product settings file";
    for (const auto& [key, value] : strings) EXPECT_TRUE(Replace(text, key, "string", value)) << key;
    for (const auto& [key, bytes] : data) {
      const std::string element = settings_test::Data(bytes);
      EXPECT_TRUE(Replace(text, key, "data", element.substr(6, element.size() - 13))) << key;
    }
    dir_.Write(text);
  }

 private:
  settings_test::TempResources dir_;
};

}  // namespace model_file

// The scan engine on the product's model, its settings file with some values
// replaced; the scaled clock for the scans' task.
class ProductDeviceTest : public ScaledEngineDeviceTest {
 protected:
  void Open(const model_file::Strings& strings, const model_file::Bytes& data = {}) {
    file_.reset();
    file_.emplace(strings, data);
    vscan::VirtualBus::Instance().DetachAll();
    scanner = Attach(config);
    ASSERT_NO_FATAL_FAILURE(OpenAtRoot(scan));
    scan.CalibrationStatus(false);
  }

  vscan::ModelConfig config = vscan::Model("default");  // the device Open attaches

 private:
  TempHome home_;  // no stored shading but what a test writes
  std::optional<model_file::ModelFile> file_;
};
