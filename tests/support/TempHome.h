// A home folder of the test's own: HOME, XDG_CONFIG_HOME (home/config) and
// XDG_DATA_HOME (home/data) point into a fresh temporary folder while it
// lives; the environment is put back and the folder removed afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "support/ScopedEnv.h"

class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/dravex-home-XXXXXX";
    path_ = mkdtemp(tmpl);
    env_.Set("HOME", path_);
    env_.Set("XDG_CONFIG_HOME", path_ + "/config");
    env_.Set("XDG_DATA_HOME", path_ + "/data");
    std::filesystem::create_directories(path_ + "/config");
  }
  ~TempHome() { std::filesystem::remove_all(path_); }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  ScopedEnv env_;
};
