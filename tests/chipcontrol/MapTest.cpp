// The gamma map: tables built from curves, made monotone, inverted and
// reversed; threshold tables; composition with .map files of the support
// folder; the upload to each controller read back from the virtual scanner;
// the software mapping of 16-bit lines; and a map used before it is built.
#include <gtest/gtest.h>

#include <memory>

#include "support/TempHome.h"
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CoreFoundation.h"
#include "DriverFixture.h"
#include "MacUtility.h"
#include "Map.h"

namespace {

constexpr int N = CMap::kMapEntries;
using Table = std::vector<unsigned short>;
using Fn = std::function<unsigned(unsigned)>;

class TestMap : public CMap {
 public:
  using CMap::m_pMap;
  using CMap::m_pMapB;
  using CMap::m_pMapG;
  using CMap::m_pMapPathTail;
  using CMap::m_pMapR;
  using CMap::m_szMapPath;
  using CRegister::m_reg;
  using CRegistry::m_nSide;

  Table Channel(int c) const { return Table(m_pMap + c * N, m_pMap + (c + 1) * N); }
  // Channel c set entry by entry, as a 16-bit curve that is already monotone
  // would leave it.
  void Fill(int c, const Fn& f) {
    for (int x = 0; x < N; ++x) m_pMap[c * N + x] = static_cast<unsigned short>(f(x));
  }
  // All three channels present (identity), then each set from its function.
  void Build(const Fn& r, const Fn& g, const Fn& b) {
    for (int c = 0; c < 3; ++c) SetMap(nullptr, 16, c);
    Fill(0, r);
    Fill(1, g);
    Fill(2, b);
  }
  void Setting(int key, int value) { PropSlots(key)[0] = value; }
};

Table Make(const Fn& f, int n = N) {
  Table t(n);
  for (int x = 0; x < n; ++x) t[x] = static_cast<unsigned short>(f(x));
  return t;
}

const Fn kIdentity = [](unsigned x) { return x; };
const Fn kComplement = [](unsigned x) { return 65535 - x; };
const Fn kHalf = [](unsigned x) { return x / 2; };
const Fn kFrom0x1000 = [](unsigned x) { return std::min(0x1000 + x, 65535u); };

// ---- building the map from curves ----

TEST(GammaMap, NoMapUntilTheFirstCurve) {
  TestMap m;
  EXPECT_EQ(m.m_pMap, nullptr);
  EXPECT_EQ(m.m_pMapPathTail, nullptr);
  m.SetInstHandle(nullptr);
  m.SetInstHandle(&m);
  EXPECT_EQ(m.m_pMap, nullptr);
  m.DeleteMap();  // nothing to free
  EXPECT_EQ(m.m_pMap, nullptr);
}

TEST(GammaMap, NoCurveIsTheIdentityOnEveryChannel) {
  for (int bits : {16, 8, 1}) {
    TestMap m;
    for (int c = 0; c < 3; ++c) m.SetMap(nullptr, bits, c);
    ASSERT_NE(m.m_pMap, nullptr);
    EXPECT_EQ(m.m_pMapR, m.m_pMap);
    EXPECT_EQ(m.m_pMapG, m.m_pMap + N);
    EXPECT_EQ(m.m_pMapB, m.m_pMap + 2 * N);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(m.Channel(c), Make(kIdentity)) << bits << " " << c;
  }
}

// An identity curve of 2^bits entries spreads each entry over s = 2^(16-bits)
// map entries, the first run flat: T[x] = max(0, x - (s - 1)).
TEST(GammaMap, IdentityCurvesOfEveryWidth) {
  for (int bits : {1, 2, 4, 8, 9, 12, 15, 16}) {
    const int n = 1 << bits, s = 1 << (16 - bits);
    std::vector<unsigned char> bytes;
    std::vector<unsigned short> words;
    for (int k = 0; k < n; ++k) (bits <= 8 ? (void)bytes.push_back(uint8_t(k)) : (void)words.push_back(uint16_t(k)));
    TestMap m;
    m.SetMap(bits <= 8 ? static_cast<void*>(bytes.data()) : static_cast<void*>(words.data()), bits, 1);
    EXPECT_EQ(m.Channel(1), Make([s](unsigned x) { return x < unsigned(s) ? 0 : x - (s - 1); })) << bits;
  }
  // The 8-bit case by hand.
  std::vector<unsigned char> curve(256);
  for (int k = 0; k < 256; ++k) curve[k] = uint8_t(k);
  TestMap m;
  m.SetMap(curve.data(), 8, 0);
  EXPECT_EQ(m.m_pMapR[255], 0);
  EXPECT_EQ(m.m_pMapR[256], 1);
  EXPECT_EQ(m.m_pMapR[65535], 65280);
}

// Curve {0, 1, 3, 2} of 2 bits: runs of 16384 entries, each step by the
// difference of the two curve entries; the fall in the last run is held at
// the running maximum.
TEST(GammaMap, RunsClimbByTheCurveStep) {
  unsigned char curve[] = {0, 1, 3, 2};
  TestMap m;
  m.SetMap(curve, 2, 2);
  const Table& b = m.Channel(2);
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(b[16383], 0);
  EXPECT_EQ(b[16384], 1);
  EXPECT_EQ(b[32767], 16384);
  EXPECT_EQ(b[32768], 16386);
  EXPECT_EQ(b[49151], 49152);
  for (int x : {49152, 50000, 65535}) EXPECT_EQ(b[x], 49152) << x;
}

TEST(GammaMap, SixteenBitCurvesAreCopiedThenMadeMonotone) {
  struct {
    const char* what;
    Fn curve;
    Fn expected;
  } cases[] = {
      {"rising with a dip: running maximum", [](unsigned x) { return x == 1000 ? 5 : x; },
       [](unsigned x) { return x == 1000 ? 999 : x; }},
      {"falling with a bump: running minimum", [](unsigned x) { return x == 1000 ? 65535 : 65535 - x; },
       [](unsigned x) { return x == 1000 ? 64536 : 65535 - x; }},
      // The direction comes from entry 0 against entry 0xFF00, not the last.
      {"rising to 0xFF00, then 0", [](unsigned x) { return x <= 0xFF00 ? x : 0; },
       [](unsigned x) { return std::min(x, 0xFF00u); }},
      {"falling to 0xFF00, then 65535", [](unsigned x) { return x <= 0xFF00 ? 65535 - x : 65535; },
       [](unsigned x) { return x <= 0xFF00 ? 65535 - x : 255; }},
      {"flat", [](unsigned) { return 0x1234; }, [](unsigned) { return 0x1234; }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Table curve = Make(c.curve);
    TestMap m;
    m.SetMap(curve.data(), 16, 0);
    EXPECT_EQ(m.Channel(0), Make(c.expected));
  }
}

TEST(GammaMap, EightBitCurvesRisingThenFallingOrFalling) {
  // A tent: up by 2 to 254 at entries 127 and 128, then down. Running maximum
  // from the peak on.
  std::vector<unsigned char> tent(256);
  for (int k = 0; k < 256; ++k) tent[k] = uint8_t(k < 128 ? 2 * k : 2 * (255 - k));
  TestMap m;
  m.SetMap(tent.data(), 8, 0);
  const Table r = m.Channel(0);
  EXPECT_EQ(r[256 + 9], 20);
  EXPECT_EQ(r[32766], 65022);
  for (int x : {32767, 40000, 65535}) EXPECT_EQ(r[x], 65024) << x;

  // Falling: the first run flat at 255 x 256, down to 0.
  std::vector<unsigned char> down(256);
  for (int k = 0; k < 256; ++k) down[k] = uint8_t(255 - k);
  m.SetMap(down.data(), 8, 1);
  const Table g = m.Channel(1);
  EXPECT_EQ(g[0], 65280);
  EXPECT_EQ(g[255], 65280);
  EXPECT_EQ(g[256], 65279);
  EXPECT_EQ(g[65535], 0);
  for (int x = 1; x < N; ++x) ASSERT_LE(g[x], g[x - 1]) << x;
  EXPECT_EQ(m.Channel(0), r);  // the other channels keep their tables
}

// Channels not built yet map through unchanged; a bad channel or width
// changes nothing and allocates nothing.
TEST(GammaMap, ChannelsOnTheirOwnAndBadArgumentsRefused) {
  TestMap m;
  unsigned char flat[256];
  std::memset(flat, 200, sizeof flat);
  testing::internal::CaptureStderr();
  m.SetMap(flat, 8, 3);
  m.SetMap(flat, 8, -1);
  m.SetMap(flat, 0, 0);
  m.SetMap(flat, 17, 0);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(m.m_pMap, nullptr);
  EXPECT_NE(out.find("channel 3, bits 8 refused"), std::string::npos) << out;
  EXPECT_NE(out.find("bits 17 refused"), std::string::npos) << out;

  m.SetMap(flat, 8, 1);
  EXPECT_EQ(m.Channel(0), Make(kIdentity));
  EXPECT_EQ(m.Channel(1), Make([](unsigned) { return 200 * 256; }));
  EXPECT_EQ(m.Channel(2), Make(kIdentity));
  const unsigned short* before = m.m_pMap;
  testing::internal::CaptureStderr();
  m.SetMap(nullptr, 16, 3);
  m.SetMap(nullptr, 16, 99);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(m.Channel(2), Make(kIdentity));
  m.SetMap(nullptr, 16, 1);  // replaces the table, same allocation
  EXPECT_EQ(m.m_pMap, before);
  EXPECT_EQ(m.Channel(1), Make(kIdentity));
}

TEST(GammaMap, InverseComplementsOrReverses) {
  TestMap m;
  m.InverseMap(true);  // no map: nothing
  m.InverseMap(false);
  EXPECT_EQ(m.m_pMap, nullptr);

  m.Build(kIdentity, kHalf, kFrom0x1000);
  m.InverseMap(true);
  EXPECT_EQ(m.Channel(0), Make(kComplement));
  EXPECT_EQ(m.Channel(1), Make([](unsigned x) { return 65535 - x / 2; }));
  m.InverseMap(true);
  EXPECT_EQ(m.Channel(1), Make(kHalf));

  m.InverseMap(false);
  EXPECT_EQ(m.Channel(0), Make(kComplement));
  EXPECT_EQ(m.Channel(1), Make([](unsigned x) { return (65535 - x) / 2; }));
  EXPECT_EQ(m.Channel(2), Make([&](unsigned x) { return kFrom0x1000(65535 - x); }));
  m.InverseMap(false);
  EXPECT_EQ(m.Channel(2), Make(kFrom0x1000));
}

// ---- threshold tables of the GL841 family ----

struct GammaCase {
  const char* what;
  Fn map;
  bool invert;
  int decflag, gmmz, gmmff;
  Fn table;  // expected entry k
};

const GammaCase kGammaCases[] = {
    {"identity", kIdentity, false, 0, 0, 0, [](unsigned k) { return 256 * k; }},
    {"complemented identity", kComplement, false, 1, 0, 0,
     [](unsigned k) { return k == 0 ? 0xFFFF : 65535 - 256 * k; }},
    {"half: never reaches the top", kHalf, false, 0, 0, 1,
     [](unsigned k) { return k == 255   ? 127
                             : k >= 128 ? 0xFFFF
                                        : 512 * k; }},
    {"from 0x1000: starts above level 0", kFrom0x1000, false, 0, 1, 0,
     [](unsigned k) { return k == 0    ? 16
                             : k <= 16 ? 0
                                       : 256 * (k - 16); }},
    {"flat at 0x8000: starts at 128 and stays", [](unsigned) { return 0x8000; }, false, 0, 1, 1,
     [](unsigned k) { return k == 0 || k == 255 ? 128
                             : k <= 128         ? 0
                                                : 0xFFFF; }},
    {"a step: skipped levels take the next indices", [](unsigned x) { return x < 32768 ? 0 : 65535; }, false, 0, 0, 0,
     [](unsigned k) { return k == 0 ? 0 : 32767 + k; }},
    {"falling from above level 0", [](unsigned x) { return 65535 - x / 2; }, false, 1, 1, 0,
     [](unsigned k) { return k == 0     ? 128
                             : k <= 128 ? 0xFFFF
                                        : 131071 - 512 * k; }},
    {"identity inverted", kIdentity, true, 1, 0, 0, [](unsigned k) { return k == 0 ? 0xFFFF : 65280 - 256 * k; }},
    // Maps that stop short of the top level: the end fill of the walk's
    // direction (0 for a downward walk) from the first level not reached.
    {"rising from 0x8000 inverted: never low enough for level 128", [](unsigned x) { return 0x8000 + x / 2; }, true,
     1, 0, 1,
     [](unsigned k) { return k == 0     ? 0xFFFF
                             : k == 255 ? 127
                             : k >= 128 ? 0
                                        : 512 * (127 - k) + 1; }},
    {"falling from 0x7FFF: never high enough for level 128", [](unsigned x) { return 0x7FFF - x / 2; }, false, 1,
     0, 1,
     [](unsigned k) { return k == 0     ? 0xFFFF
                             : k == 255 ? 127
                             : k >= 128 ? 0
                                        : 65535 - 512 * k; }},
    {"complemented identity inverted", kComplement, true, 0, 0, 0,
     [](unsigned k) { return k == 0 ? 0 : 256 * k + 255; }},
};

TEST(GammaMap, ThresholdTables) {
  for (auto& c : kGammaCases) {
    SCOPED_TRACE(c.what);
    Table map = Make(c.map);
    unsigned short table[256];
    std::memset(table, 0xA5, sizeof table);
    int dec = -1, z = -1, ff = -1;
    TestMap m;
    m.SetGamma(map.data(), table, dec, z, ff, c.invert);
    EXPECT_EQ(dec, c.decflag);
    EXPECT_EQ(z, c.gmmz);
    EXPECT_EQ(ff, c.gmmff);
    for (unsigned k = 0; k < 256; ++k) ASSERT_EQ(table[k], c.table(k)) << k;
  }
}

// ---- the software mapping ----

TEST(GammaMap, SixteenBitLinesMappedInPlace) {
  TestMap m;
  unsigned short line[] = {100, 200, 300, 65535, 0, 7};
  unsigned short gray[] = {100, 65535, 3};
  m.MapColor48(line, 2);  // no map: left as they are
  m.MapGray16(gray, 3);
  EXPECT_EQ(line[0], 100);
  EXPECT_EQ(gray[1], 65535);

  m.Build(kHalf, kComplement, kIdentity);
  m.MapColor48(line, 0);
  m.MapColor48(line, -4);
  m.MapGray16(gray, 0);
  EXPECT_EQ(line[0], 100);
  EXPECT_EQ(gray[0], 100);
  m.MapColor48(line, 1);  // one pixel: the second stays
  EXPECT_EQ(std::vector<int>(line, line + 6), (std::vector<int>{50, 65335, 300, 65535, 0, 7}));
  m.MapColor48(line + 3, 1);
  EXPECT_EQ(std::vector<int>(line + 3, line + 6), (std::vector<int>{32767, 65535, 7}));
  m.MapGray16(gray, 2);  // through the red table
  EXPECT_EQ(std::vector<int>(gray, gray + 3), (std::vector<int>{50, 32767, 3}));
}

// ---- .map files in the support folder ----

// A home of its own: the preferences in a temporary XDG_CONFIG_HOME, the data
// folder beside it, restored afterwards.
class MapFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    home = std::make_unique<TempHome>();
    home_ = home->Path();
    std::filesystem::create_directories(home_ + "/maps");
  }
  void Prefer(const std::string& folder) {
    cf::Dictionary d;
    d.SetValue(kSupportPathKey, std::make_shared<cf::String>(folder));
    ASSERT_TRUE(cf::WritePropertyListFile(d, home_ + "/config/" + kSupportPathDomain + ".plist"));
  }
  std::string Maps() const { return home_ + "/maps/"; }
  // A .map file of the given tables, cut to bytes when that is not negative.
  static void WriteMapFile(const std::string& path, const std::vector<Table>& tables, long bytes = -1) {
    std::string data;
    for (auto& t : tables)
      for (unsigned short v : t) data += {char(v & 0xFF), char(v >> 8)};
    if (bytes >= 0) data.resize(size_t(bytes));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  }

  std::string home_;
  std::unique_ptr<TempHome> home;
};

const Fn kGFile = [](unsigned x) { return (x & 0xFF00) >> 1; };
const Fn kCFile[3] = {[](unsigned x) { return x & 0xF000; }, [](unsigned) { return 0x8000; },
                      [](unsigned x) { return 0xFFFF - (x & 0xFF00); }};

TEST_F(MapFiles, OneTableFixtureComposesRedIntoAllThree) {
  Prefer(std::string(DRAVEX_TEST_FIXTURES) + "/gamma-maps");
  TestMap m;
  m.Build(kComplement, kHalf, kIdentity);
  m.SetSysMap(0, 8, 0);
  const Table composed = Make([](unsigned x) { return kComplement(kGFile(x)); });
  for (int c = 0; c < 3; ++c) EXPECT_EQ(m.Channel(c), composed) << c;
  EXPECT_EQ(std::string(m.m_szMapPath), std::string(DRAVEX_TEST_FIXTURES) + "/gamma-maps/Rft-G-N.map");
  EXPECT_EQ(m.m_pMapPathTail, nullptr);

  // A second call composes again.
  m.SetSysMap(0, 16, 0);
  EXPECT_EQ(m.Channel(1), Make([](unsigned x) { return kComplement(kGFile(kGFile(x))); }));
}

TEST_F(MapFiles, ThreeTableFixtureComposesEachChannel) {
  Prefer(std::string(DRAVEX_TEST_FIXTURES) + "/gamma-maps/");
  for (int bits : {24, 48}) {
    TestMap m;
    m.Build(kIdentity, kComplement, kHalf);
    m.SetSysMap(0, bits, 0);
    EXPECT_EQ(m.Channel(0), Make(kCFile[0]));
    EXPECT_EQ(m.Channel(1), Make([](unsigned) { return 65535 - 0x8000; }));
    EXPECT_EQ(m.Channel(2), Make([](unsigned x) { return kHalf(kCFile[2](x)); }));
  }
}

// The name after the folder: source, depth and mode parts. Each file holds a
// flat table of its own value, so the map shows which one was read.
TEST_F(MapFiles, TheNameFollowsSourceDepthAndMode) {
  Prefer(Maps());
  struct {
    int source, bits, mode;
    const char* name;
  } cases[] = {
      {0, 24, 0, "Rft-C-N.map"}, {1, 8, 1, "Pos-G-D.map"},  {2, 16, 2, "Neg-G-Q.map"}, {4, 48, 3, "Adf-C.map"},
      {8, 1, 0, "sfd-G-N.map"},  {3, 24, 0, "Src-C-N.map"}, {-1, 8, -1, "Src-G.map"},
  };
  unsigned short value = 1000;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const unsigned short v = value++;
    WriteMapFile(Maps() + c.name, std::vector<Table>(3, Table(N, v)));
    TestMap m;
    m.Build(kIdentity, kIdentity, kIdentity);
    m.SetSysMap(c.source, c.bits, c.mode);
    EXPECT_EQ(std::string(m.m_szMapPath), Maps() + c.name);
    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(m.Channel(ch), Table(N, v)) << ch;
  }
}

TEST_F(MapFiles, MissingShortOrUnknownFilesLeaveTheMap) {
  Prefer(Maps());
  const Table one = Make(kGFile);
  WriteMapFile(Maps() + "Pos-C-N.map", {one, one, one}, 2L * N + N);  // red whole, green half
  WriteMapFile(Maps() + "Neg-G-N.map", {one}, 2L * N - 1);            // one byte short
  WriteMapFile(Maps() + "Adf-G-N.map", {one, Make(kComplement)});     // bytes after the table
  WriteMapFile(Maps() + "Rft-N.map", {one, one, one});                // no depth part
  std::filesystem::create_directories(Maps() + "sfd-G-N.map");        // not a file

  TestMap m;
  m.Build(kComplement, kHalf, kIdentity);
  const Table r = m.Channel(0), g = m.Channel(1), b = m.Channel(2);
  m.SetSysMap(1, 24, 0);
  EXPECT_EQ(m.Channel(0), Make([](unsigned x) { return kComplement(kGFile(x)); }));
  EXPECT_EQ(m.Channel(1), g);
  EXPECT_EQ(m.Channel(2), b);

  m.Build(kComplement, kHalf, kIdentity);
  for (auto args : {std::vector<int>{2, 8, 0}, {0, 24, 0}, {0, 12, 0}, {8, 8, 0}}) {
    m.SetSysMap(args[0], args[1], args[2]);
    EXPECT_EQ(m.Channel(0), r) << args[0] << " " << args[1];
    EXPECT_EQ(m.Channel(1), g) << args[0] << " " << args[1];
    EXPECT_EQ(m.Channel(2), b) << args[0] << " " << args[1];
  }

  m.SetSysMap(4, 1, 0);  // the second table of the file is not read
  for (int c = 0; c < 3; ++c) EXPECT_EQ(m.Channel(c), Make([](unsigned x) { return kComplement(kGFile(x)); }));
}

// The path is built inside its 256 bytes: a folder that leaves no room for
// the name is refused, one that leaves exactly enough is read.
TEST_F(MapFiles, TheNameMustFitBehindTheFolder) {
  const std::string name = "Rft-G-N.map";  // 11 bytes
  for (size_t folderLength : {size_t(255 - 11), size_t(255 - 10), size_t(254)}) {
    SCOPED_TRACE(folderLength);
    std::string folder = Maps();
    const size_t pad = folderLength - folder.size() - 1;
    folder += std::string(pad, 'd') + "/";
    ASSERT_EQ(folder.size(), folderLength);
    std::filesystem::create_directories(folder);
    WriteMapFile(folder + name, {Make(kGFile)});
    Prefer(folder);
    TestMap m;
    m.Build(kIdentity, kIdentity, kIdentity);
    testing::internal::CaptureStderr();
    m.SetSysMap(0, 8, 0);
    const std::string out = testing::internal::GetCapturedStderr();
    const bool fits = folderLength + name.size() < CMap::kMapPathSize;
    EXPECT_EQ(m.Channel(1), fits ? Make(kGFile) : Make(kIdentity));
    EXPECT_EQ(out.find("no room for the file name") != std::string::npos, !fits) << out;
    EXPECT_LT(std::strlen(m.m_szMapPath), size_t(CMap::kMapPathSize));
    EXPECT_EQ(m.m_pMapPathTail, nullptr);
  }
}

// A preference that names no folder makes the support folder "/": nothing is
// read there. A relative folder would be read from wherever the caller runs:
// it is refused too. Without the preference the user's data folder serves.
TEST_F(MapFiles, NoFileFromTheRootOrARelativeFolder) {
  std::filesystem::create_directories(home_ + "/cwd/maps");
  WriteMapFile(home_ + "/cwd/maps/Rft-G-N.map", {Make(kGFile)});
  const std::string oldCwd = std::filesystem::current_path();
  std::filesystem::current_path(home_ + "/cwd");
  for (const char* folder : {"", "/", "//", "maps", "maps/"}) {
    SCOPED_TRACE(folder);
    Prefer(folder);
    TestMap m;
    m.Build(kIdentity, kHalf, kIdentity);
    testing::internal::CaptureStderr();
    m.SetSysMap(0, 8, 0);
    const std::string out = testing::internal::GetCapturedStderr();
    const std::string path = m.m_szMapPath;
    if (folder[0] == '/') {
      EXPECT_NE(out.find("not used"), std::string::npos) << out;  // the root is refused
      EXPECT_EQ(path.find(".map"), std::string::npos) << path;
    } else {
      // No absolute folder: the data folder, which holds no map here.
      EXPECT_TRUE(path.empty() || path.rfind(home_ + "/data/Dravex/", 0) == 0) << path;
    }
    EXPECT_EQ(m.Channel(0), Make(kIdentity));
    EXPECT_EQ(m.Channel(1), Make(kHalf));
  }
  std::filesystem::current_path(oldCwd);

  // The same file through an absolute folder is read.
  Prefer(home_ + "/cwd/maps");
  TestMap m;
  m.Build(kIdentity, kIdentity, kIdentity);
  m.SetSysMap(0, 8, 0);
  EXPECT_EQ(m.Channel(2), Make(kGFile));

  // No preference: the data folder.
  std::filesystem::remove(home_ + "/config/" + kSupportPathDomain + ".plist");
  std::filesystem::create_directories(home_ + "/data/Dravex");
  WriteMapFile(home_ + "/data/Dravex/Rft-G-N.map", {Make(kHalf)});
  m.Build(kIdentity, kIdentity, kIdentity);
  m.SetSysMap(0, 8, 0);
  EXPECT_EQ(std::string(m.m_szMapPath), home_ + "/data/Dravex/Rft-G-N.map");
  EXPECT_EQ(m.Channel(0), Make(kHalf));
}

TEST_F(MapFiles, NoMapNoComposition) {
  Prefer(std::string(DRAVEX_TEST_FIXTURES) + "/gamma-maps");
  TestMap m;
  testing::internal::CaptureStderr();
  m.SetSysMap(0, 8, 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("no map"), std::string::npos);
  EXPECT_EQ(m.m_pMap, nullptr);
}

// ---- the upload, read back through the virtual scanner's gamma stage ----

// Samples a check walks: a stride over the range and both ends of a run.
std::vector<unsigned> Samples() {
  std::vector<unsigned> s;
  for (unsigned x = 0; x < 65536; x += 251) s.push_back(x);
  for (unsigned x : {255u, 256u, 65279u, 65280u, 65535u}) s.push_back(x);
  return s;
}

class MapDevice : public VirtualBusTest {
 protected:
  void OpenAt(uint16_t bcd) {
    vscan::VirtualBus::Instance().DetachAll();
    vscan::ModelConfig c = vscan::Model("default");
    c.bcdDevice = bcd;
    c.chip = ChipAt(bcd);
    scanner = Attach(c);
    unsigned short vid = 0, pid = 0;
    int serial = 0;
    ASSERT_TRUE(m.FindFirst(vid, pid, serial));
    scanner->ClearLog();
  }
  static Table Of(const std::array<uint16_t, 256>& t) { return Table(t.begin(), t.end()); }
  Table SlaveTable(int c) const {
    const auto bytes = scanner->SlaveMemory(0x1000000 + 0x200 * c, 512);
    Table t(256);
    for (int i = 0; i < 256; ++i) t[i] = uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return t;
  }
  // The 8-bit level the device gives sample x on channel c against the map's.
  void ExpectOutput(int c, const Fn& map, unsigned from = 0) {
    for (unsigned x : Samples())
      if (x >= from) {
        ASSERT_EQ(scanner->ApplyGamma(c, uint16_t(x)), map(x) >> 8) << c << " " << x;
      }
  }

  TestMap m;
  std::shared_ptr<vscan::VirtualScanner> scanner;
};

// Entry i is the map at (i + 1) x 256; entry 255 the last map entry. Z gets
// map entry 0 times 256 in 16 bits; N 0 and F 1 on every channel.
TEST_F(MapDevice, GL846TablesAndRegisters) {
  for (uint16_t bcd : {0x600, 0x602}) {
    SCOPED_TRACE(bcd);
    OpenAt(bcd);
    scanner->SetRegister(0xBD, 0x07);
    scanner->SetRegister(0xBE, 0x00);
    m.Build(kIdentity, kComplement, kHalf);
    ASSERT_TRUE(m.WriteMap(false));
    const vscan::GammaView g = scanner->Gamma();
    EXPECT_TRUE(g.points);
    EXPECT_EQ(Of(g.table[0]), Make([](unsigned i) { return i == 255 ? 65535 : 256 * (i + 1); }, 256));
    EXPECT_EQ(Of(g.table[1]), Make([](unsigned i) { return i == 255 ? 0 : 65535 - 256 * (i + 1); }, 256));
    EXPECT_EQ(Of(g.table[2]), Make([](unsigned i) { return i == 255 ? 32767 : 128 * (i + 1); }, 256));
    EXPECT_EQ(g.start, (std::array<uint16_t, 3>{0, 0xFF00, 0}));  // 0xFFFF x 256 in 16 bits
    EXPECT_EQ(g.startFlag, (std::array<bool, 3>{false, false, false}));
    EXPECT_EQ(g.finalFlag, (std::array<bool, 3>{true, true, true}));
    ExpectOutput(0, kIdentity);
    ExpectOutput(1, kComplement);
    ExpectOutput(2, kHalf);
    EXPECT_TRUE(Queued(m, false).empty());
    EXPECT_TRUE(scanner->VendorRequests(0x8B).empty());  // one controller: no slave copy
  }
  // A map that starts at 0x1000: its start register keeps the low 16 bits of
  // 0x100000, so only samples from the first table entry on follow the map.
  m.Build(kFrom0x1000, kFrom0x1000, kFrom0x1000);
  ASSERT_TRUE(m.WriteMap(false));
  const vscan::GammaView g = scanner->Gamma();
  EXPECT_EQ(g.start, (std::array<uint16_t, 3>{0, 0, 0}));
  EXPECT_EQ(g.table[1][0], 0x1100);
  ExpectOutput(1, kFrom0x1000, 256);
}

TEST_F(MapDevice, GL846SlaveCopyWhenTheRearSideIsScanned) {
  for (int side : {2, 4, 6}) {
    SCOPED_TRACE(side);
    OpenAt(0x602);
    m.Setting(CRegistry::kProp_Slave, 1);
    m.m_nSide = side;
    m.Build(kHalf, kIdentity, kComplement);
    ASSERT_TRUE(m.WriteMap(false));
    const vscan::GammaView g = scanner->Gamma();
    for (int c = 0; c < 3; ++c) EXPECT_EQ(SlaveTable(c), side == 2 ? Table(256, 0) : Of(g.table[c])) << c;
    EXPECT_EQ(SlaveTable(0)[3], side == 2 ? 0 : 512);
  }
}

// A table that does not get through ends the upload: the next ones are not
// sent.
TEST_F(MapDevice, GL846UploadStopsAtTheFirstFailedTable) {
  OpenAt(0x602);
  m.Build(kIdentity, kIdentity, kIdentity);
  scanner->StopBulkAfter(512);
  EXPECT_FALSE(m.WriteMap(false));
  scanner->StopBulkAfter(-1);
  const vscan::GammaView g = scanner->Gamma();
  EXPECT_EQ(g.table[0][0], 256);
  EXPECT_EQ(g.table[2][0], 0);
  int setups = 0;
  for (auto& r : scanner->VendorRequests(0x82)) {
    const uint32_t address = r.data[0] | r.data[1] << 8 | r.data[2] << 16 | uint32_t(r.data[3]) << 24;
    EXPECT_NE(address, 0x1000400u);
    ++setups;
  }
  EXPECT_EQ(setups, 2);
}

// The GL841 family: three threshold tables back to back at table memory 0,
// the flags of register 0x08 queued for the next batch write. The device
// then gives every sample the map's level.
TEST_F(MapDevice, ThresholdTablesAndFlagsOfRegister0x08) {
  struct {
    Fn r, g, b;
    bool decreasing;
    std::array<bool, 3> zero, full;
  } cases[] = {
      {kComplement, kHalf, kFrom0x1000, true, {false, false, true}, {false, true, false}},
      {kHalf, kFrom0x1000, kIdentity, false, {false, true, false}, {true, false, false}},
      {kFrom0x1000, kIdentity, kHalf, false, {true, false, false}, {false, false, true}},
  };
  for (uint16_t bcd : {0x302, 0x400, 0x500}) {
    for (auto& c : cases) {
      SCOPED_TRACE(testing::Message() << std::hex << bcd << " " << c.decreasing << c.zero[0] << c.zero[1]);
      OpenAt(bcd);
      scanner->SetRegister(0x08, 0x80);
      m.m_reg[0x08] = 0x80;
      m.Build(c.r, c.g, c.b);
      ASSERT_TRUE(m.WriteMap(false));
      vscan::GammaView g = scanner->Gamma();
      EXPECT_FALSE(g.points);
      const Fn fns[3] = {c.r, c.g, c.b};
      for (int ch = 0; ch < 3; ++ch) {
        Table map = Make(fns[ch]), table(256);
        int dec, z, ff;
        m.SetGamma(map.data(), table.data(), dec, z, ff, false);
        EXPECT_EQ(Of(g.table[ch]), table) << ch;
      }
      // Queued, not sent.
      EXPECT_EQ(scanner->Register(0x08), 0x80);
      EXPECT_EQ(Queued(m, false), std::vector<int>{0x08});
      ASSERT_TRUE(m.WriteAllReg());
      g = scanner->Gamma();
      EXPECT_EQ(g.decreasing, c.decreasing);
      EXPECT_EQ(g.zero, c.zero);
      EXPECT_EQ(g.full, c.full);
      EXPECT_EQ(scanner->Register(0x08) & 0x80, 0x80);  // the other bit kept
      // One DECFLAG serves all three: the channels that run red's way.
      auto rising = [](const Fn& f) { return f(0) <= f(65535); };
      for (int ch = 0; ch < 3; ++ch)
        if (rising(fns[ch]) == rising(fns[0])) ExpectOutput(ch, fns[ch]);
    }
  }
  // Green's DECFLAG does not count: red's decides.
  OpenAt(0x400);
  m.Build(kIdentity, kComplement, kIdentity);
  ASSERT_TRUE(m.WriteMap(false) && m.WriteAllReg());
  EXPECT_FALSE(scanner->Gamma().decreasing);
  // The identity by hand.
  EXPECT_EQ(Of(scanner->Gamma().table[2]), Make([](unsigned k) { return 256 * k; }, 256));
  ExpectOutput(2, kIdentity);
}

// The inverted threshold tables give the negative of the map (to within the
// level the walk from the top shifts it).
TEST_F(MapDevice, InvertedThresholdTables) {
  OpenAt(0x400);
  m.Build(kIdentity, kHalf, kComplement);
  ASSERT_TRUE(m.WriteMap(true) && m.WriteAllReg());
  const vscan::GammaView g = scanner->Gamma();
  EXPECT_TRUE(g.decreasing);  // red rises: the walk runs from the top
  EXPECT_EQ(Of(g.table[0]), Make([](unsigned k) { return k == 0 ? 0xFFFF : 65280 - 256 * k; }, 256));
  for (unsigned x : Samples()) {
    const int level = scanner->ApplyGamma(0, uint16_t(x));
    EXPECT_LE(std::abs(level - int(255 - (x >> 8))), 1) << x;
  }
}

TEST_F(MapDevice, TableMemoryFailureIsTheResult) {
  OpenAt(0x400);
  m.Build(kIdentity, kIdentity, kIdentity);
  scanner->FailNextRequests(1000);
  EXPECT_FALSE(m.WriteMap(false));
  scanner->FailNextRequests(0);
}

TEST_F(MapDevice, NothingToLoadOnTheGL646OrWithoutAMap) {
  for (uint16_t bcd : {0x101, 0x200, 0x2FF}) {
    OpenAt(bcd);
    m.Build(kIdentity, kIdentity, kIdentity);
    EXPECT_FALSE(m.WriteMap(false)) << bcd;
    EXPECT_TRUE(scanner->Requests().empty());
    EXPECT_TRUE(Queued(m, false).empty());
  }
  for (uint16_t bcd : {0x302, 0x602}) {
    OpenAt(bcd);
    m.DeleteMap();
    EXPECT_EQ(m.m_pMap, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m.WriteMap(false));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no map"), std::string::npos);
    EXPECT_TRUE(scanner->Requests().empty());
    EXPECT_TRUE(Queued(m, false).empty());
  }
}

}  // namespace
