// Fuzzes the shading-record checks of the loader: any bytes as a record file
// and as the contents of each size of flash region, read as the loader reads
// them; every entry a sound record claims is then touched.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "ShadingRecord.h"

namespace {

std::string g_file;

// Reads every byte the upload would take from a record.
unsigned Touch(const shading::Record& r) {
  unsigned sum = 0;
  for (size_t i = 0; i < r.entryBytes; ++i) sum += r.entries[i];
  if (r.header.planeLength > 1)
    for (size_t i = 0; i < size_t(r.header.planeLength) * 12; ++i) sum += r.entries[i];
  return sum;
}

// The dpi the record claims, and one it does not.
void Resolutions(const uint8_t* data, size_t size, unsigned out[2]) {
  out[0] = size >= shading::kHeaderBytes ? shading::GetHeader(data).dpi : 300;
  out[1] = 600;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string dir = fuzzinput::MakeFolder("dravex-shading-fuzz");
  if (dir.empty()) return 0;
  g_file = dir + "/RC300.SHD";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  volatile unsigned sink = 0;
  unsigned dpis[2];
  Resolutions(data, size, dpis);

  // As a record file.
  if (fuzzinput::WriteFile(g_file, data, size)) {
    for (unsigned dpi : dpis) {
      std::vector<unsigned char> bytes;
      shading::Record r;
      if (shading::ReadFile(g_file.c_str(), dpi, bytes, &r)) sink = sink + Touch(r);
    }
  }

  // As a flash region: the loader reads at least 0x10000 bytes, of which the
  // region's size may belong to the record; the rest is erased flash.
  for (unsigned region : {0x8000u, 0x10000u, 0x20000u}) {
    std::vector<unsigned char> read(std::max(0x10000u, region), 0xFF);
    std::memcpy(read.data(), data, std::min(size, read.size()));
    for (unsigned dpi : dpis) {
      shading::Record r;
      if (shading::Check(read.data(), read.size(), region, dpi, &r)) sink = sink + Touch(r);
    }
  }

  // The exact bytes, with nothing after them.
  std::vector<unsigned char> exact(data, data + size);
  for (unsigned dpi : dpis) {
    shading::Record r;
    if (shading::Check(exact.data(), exact.size(), exact.size(), dpi, &r)) sink = sink + Touch(r);
  }
  (void)sink;
  return 0;
}
