// A home folder of the test's own: HOME, XDG_CONFIG_HOME (home/config) and
// XDG_DATA_HOME (home/data) point into a fresh temporary folder while it
// lives; the environment is put back and the folder removed afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/dravex-home-XXXXXX";
    path_ = mkdtemp(tmpl);
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "HOME"})
      saved_.emplace_back(v, getenv(v) ? std::optional<std::string>(getenv(v)) : std::nullopt);
    setenv("HOME", path_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (path_ + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (path_ + "/data").c_str(), 1);
    std::filesystem::create_directories(path_ + "/config");
  }
  ~TempHome() {
    for (auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    std::filesystem::remove_all(path_);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};
