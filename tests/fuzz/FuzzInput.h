// The fuzzers' inputs as files: a fresh folder for the run, and each input
// written whole to one file in it.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace fuzzinput {

// A new folder in /tmp named after the prefix; empty when none can be made.
inline std::string MakeFolder(const std::string& prefix) {
  std::string name = "/tmp/" + prefix + "-XXXXXX";
  return mkdtemp(name.data()) ? name : std::string();
}

// The input as the whole file; false when it cannot be written.
inline bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

}  // namespace fuzzinput
