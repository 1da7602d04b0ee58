// Fuzzes the settings loader and the level reader: any bytes as the model's
// settings file, opened and read in every kind of scan situation and at every
// level it holds.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "Registry.h"

namespace {

std::string g_file;

class Store : public CRegistry {
 public:
  using CRegistry::m_pModel;
};

// Every dictionary below the model, as level paths, at most limit of them.
void Paths(const cf::Dictionary& d, const std::string& prefix, std::vector<std::string>& out, std::size_t limit) {
  for (auto& [key, value] : d.Entries()) {
    if (out.size() >= limit) return;
    if (auto* sub = cf::As<cf::Dictionary>(value.get())) {
      std::string path = prefix.empty() ? key : prefix + "\\" + key;
      if (path.size() >= std::size_t(CRegistry::kPathSize)) continue;
      out.push_back(path);
      Paths(*sub, path, out, limit);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string dir = fuzzinput::MakeFolder("dravex-fuzz");
  if (dir.empty()) return 0;
  setenv("DRAVEX_RESOURCES", dir.c_str(), 1);
  g_file = dir + "/ScanInfoVID_7a9b_PID_9100.plist";
  // The store reports every fault of a file on standard output.
  if (!freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!fuzzinput::WriteFile(g_file, data, size)) return 0;

  Store s;
  s.OpenRegistry(0x7A9B, 0x9100, 0, false);
  static const int situations[][4] = {{-1, -1, -1, -1}, {0, 24, 300, 2}, {0, 1, 75, 6},  {1, 48, 1200, 4},
                                      {2, 16, 0, -1},   {4, 8, 600, 6},  {8, 1, 9600, 2}, {3, 24, -1, 6}};
  for (int flags = 0; flags < 4; ++flags) {
    s.m_bBusPower = flags & 1;
    s.m_bIR = flags & 2;
    s.m_bTrueGray = flags == 3;
    for (auto& c : situations) s.ReadSettings(c[0], c[1], c[2], c[3]);
  }
  if (s.m_pModel) {
    std::vector<std::string> paths;
    Paths(*s.m_pModel, "", paths, 64);
    for (auto& p : paths) s.ReadKey(p.data());
  }
  s.GetSupportSource();
  for (const char* name : {"WarmUpTime", "MinDpi", "MotorBackRatio"}) {
    std::string n = name;
    int values[13];
    s.ReadAddOn(n.data(), values, 13);
  }
  std::vector<unsigned short> table(CRegistry::kMaxSlope);
  int count = 0, x, y, z;
  s.GetSlope(table.data(), count, 1, 2);
  s.GetSlope(table.data(), count, -1, -1);
  for (int flags = 0; flags < 3; ++flags) {
    s.m_bAdf = flags == 1;
    s.m_bLock = flags == 2;
    s.GetCurve(x, y, z, 1, 2, false);
    s.GetCurve(x, y, z, -1, -1, false);
  }
  return 0;
}
