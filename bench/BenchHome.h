// A home of a benchmark's own: HOME and the XDG folders in the folder given,
// made, and the application's offscreen platform and resources, so that a
// benchmark runs the application as its tests do.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

inline void UseBenchHome(const std::string& home) {
  namespace fs = std::filesystem;
  for (const char* d : {"config", "data", "cache", "runtime"}) fs::create_directories(home + "/" + d);
  fs::permissions(home + "/runtime", fs::perms::owner_all);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home + "/runtime").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("LUMAFOLIO_RESOURCES", LUMAFOLIO_BUILD_RESOURCES, 1);
  unsetenv("DRAVEX_VIRTUAL_PAGE");
}
