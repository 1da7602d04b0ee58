// The command-block entry as a client sees it: the result table, opening,
// the records, image definitions, whole scans by the scan commands, buttons,
// the feeder end, the utility sub-commands and the release.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "conformance/Client.h"
#include "support/TempHome.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The model's settings file of a folder with root keys and Add-On keys set
// (inserted when missing) and Add-On keys removed.
std::string EditedSettings(const std::string& folder, const Pairs& root, const Pairs& addOn,
                           const std::vector<std::string>& drop) {
  std::ifstream in(folder + "/ScanInfoVID_7a9b_PID_9100.plist");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  // A value in <data> tags goes in as it stands, others as text.
  auto set = [&](const std::string& indent, const std::string& key, const std::string& text, const std::string& after) {
    const std::string value = text.rfind("<data>", 0) == 0 ? text : "<string>" + text + "</string>";
    const std::string k = indent + "<key>" + key + "</key>\n";
    const size_t at = s.find(k);
    if (at != std::string::npos) {
      const size_t v = at + k.size();
      const size_t end = s.find('\n', v);
      s.replace(v, end - v, indent + value);
    } else {
      const size_t pos = s.find(after);
      EXPECT_NE(pos, std::string::npos) << key;
      if (pos == std::string::npos) return;
      s.insert(pos + after.size(), k + indent + value + "\n");
    }
  };
  for (const auto& [k, v] : root) set("\t\t", k, v, "\t<dict>\n");
  for (const auto& [k, v] : addOn) set("\t\t\t", k, v, "<key>Add-On</key>\n\t\t<dict>\n");
  for (const std::string& k : drop) {
    const std::string line = "\t\t\t<key>" + k + "</key>\n";
    const size_t at = s.find(line);
    if (at == std::string::npos) continue;
    const size_t end = s.find('\n', at + line.size());
    s.erase(at, end + 1 - at);
  }
  return s;
}

class CommandBlockTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    ASSERT_NE(Library::Get().entry, nullptr);
    ASSERT_NE(Library::Get().release, nullptr);
    char dir[] = "/tmp/dravex-cmdblock-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    folder_ = dir;
  }
  void TearDown() override {
    // One close per open; the release closes the last.
    for (; opens_ > 1; --opens_) CommandBlock::Run(SCANDRV_CLOSE);
    CommandBlock::Release();
    CommandBlock::Run(SCANDRV_UNLOCK);
    CommandBlock::Release();
    std::remove((folder_ + "/ScanInfoVID_7a9b_PID_9100.plist").c_str());
    rmdir(folder_.c_str());
    ClientTest::TearDown();
  }
  // The settings of a folder (the product's when empty), edited.
  void Settings(const Pairs& root, const Pairs& addOn = {}, const std::vector<std::string>& drop = {},
                const std::string& from = "") {
    const std::string src = from.empty() ? std::string(DRAVEX_PRODUCT_RESOURCES) : kFixtures + "/" + from;
    std::ofstream(folder_ + "/ScanInfoVID_7a9b_PID_9100.plist") << EditedSettings(src, root, addOn, drop);
    setenv("DRAVEX_RESOURCES", folder_.c_str(), 1);
  }
  // Attaches a device of the model and opens it by command 0.
  void OpenDevice(const std::string& model = "default") {
    scanner = vscan::VirtualBus::Instance().Attach(vscan::Model(model));
    ASSERT_EQ(CommandBlock::Run(SCANDRV_OPEN), SCANDRV_OK);
    ++opens_;
  }
  static short Run(unsigned short code, void* data = nullptr, unsigned int param = 0, unsigned int* result = nullptr) {
    return CommandBlock::Run(code, data, param, result);
  }
  // Command 14 with a definition in 1/300 inch.
  static short Parameters(unsigned int flags, int x, int y, int w, int h, int xdpi, int ydpi, int type,
                          int thresholdAdjust = 0, int exposures = 0) {
    tagSCANDRV_SCAN_REQUEST r{};
    r.Exposures = static_cast<unsigned char>(exposures);
    r.ThresholdAdjust = static_cast<unsigned short>(thresholdAdjust);
    r.Def.Flags = flags;
    r.Def.X = static_cast<unsigned short>(x);
    r.Def.Y = static_cast<unsigned short>(y);
    r.Def.Width = static_cast<unsigned short>(w);
    r.Def.Height = static_cast<unsigned short>(h);
    r.Def.XResolution = static_cast<unsigned short>(xdpi);
    r.Def.YResolution = static_cast<unsigned short>(ydpi);
    r.Def.Type = static_cast<unsigned short>(type);
    return Run(SCANDRV_SCAN_PARAM, &r);
  }
  static tagSCANDRV_UTILITY Utility(unsigned short sub, unsigned char fill = 0xEE) {
    tagSCANDRV_UTILITY u;
    std::memset(&u, fill, sizeof u);
    u.Sub = sub;
    return u;
  }
  static int IntAt(const tagSCANDRV_UTILITY& u, size_t offset) {
    int v;
    std::memcpy(&v, reinterpret_cast<const unsigned char*>(&u) + offset, sizeof v);
    return v;
  }
  static void PutInt(tagSCANDRV_UTILITY& u, size_t offset, int v) {
    std::memcpy(reinterpret_cast<unsigned char*>(&u) + offset, &v, sizeof v);
  }

  TempHome home_;  // no stored shading or support files of other runs
  std::string folder_;
  int opens_ = 0;
};

class ScaledCommandBlockTest : public CommandBlockTest {
 protected:
  TestClock TestClockMode() const override { return TestClock::Scaled; }
  // A gray page at 100 dpi, an inch wide and height in 1/300 inch, prepared
  // and read to its end; not ended.
  void GrayPage(int height) {
    EXPECT_EQ(Parameters(0, 0, 0, 300, height, 100, 100, IMGDEF_GRAY8), SCANDRV_OK);
    EXPECT_EQ(Run(SCANDRV_PREPARE_SCAN), SCANDRV_OK);
    std::vector<unsigned char> lines(100 * size_t(height / 3));
    unsigned int delivered = 0;
    EXPECT_EQ(Run(SCANDRV_READ_LINES, lines.data(), unsigned(lines.size()), &delivered), SCANDRV_OK);
    EXPECT_EQ(delivered, unsigned(height / 3));
  }
};

// ---- the result table ----

TEST_F(CommandBlockTest, CodesWithoutACommandAndOutOfRange) {
  struct Case {
    unsigned short code;
    short result;
  };
  const Case cases[] = {{44, -2},  {41, -2},  {42, -2},  {0xFFFF, -2}, {18, -13}, {19, -13}, {21, -13}, {23, -13},
                        {27, -13}, {31, -13}, {32, -13}, {33, -13},    {35, -13}, {36, -13}, {37, -13}, {38, -13},
                        {39, -13}, {40, -13}, {10, 0},   {11, 0},      {13, 0},   {20, 0}};
  for (const Case& c : cases) EXPECT_EQ(Run(c.code), c.result) << c.code;
  // No block at all.
  EXPECT_EQ(Library::Get().entry(nullptr), SCANDRV_ERR_PARAMETER);
}

TEST_F(CommandBlockTest, TheLockTwiceAnswersLockedAndTheUnlockAlwaysFrees) {
  EXPECT_EQ(Run(SCANDRV_LOCK), SCANDRV_OK);
  EXPECT_EQ(Run(SCANDRV_LOCK), SCANDRV_ERR_LOCKED);
  EXPECT_EQ(Run(SCANDRV_UNLOCK), SCANDRV_OK);
  EXPECT_EQ(Run(SCANDRV_UNLOCK), SCANDRV_OK);
  EXPECT_EQ(Run(SCANDRV_LOCK), SCANDRV_OK);
}

// Two clients taking the lock at the same moment: one gets it.
TEST_F(ScaledCommandBlockTest, OfTwoLockingAtOnceOneGetsTheLock) {
  ASSERT_EQ(Run(10), SCANDRV_OK);  // the driver object exists
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> ready{0};
    short r[2] = {1, 1};
    auto take = [&](int i) {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      r[i] = CommandBlock::Run(SCANDRV_LOCK);
    };
    std::thread a(take, 0), b(take, 1);
    a.join();
    b.join();
    ASSERT_EQ((r[0] == 0) + (r[1] == 0), 1) << "round " << round;
    ASSERT_EQ((r[0] == SCANDRV_ERR_LOCKED) + (r[1] == SCANDRV_ERR_LOCKED), 1) << "round " << round;
    ASSERT_EQ(Run(SCANDRV_UNLOCK), SCANDRV_OK);
  }
}

TEST_F(CommandBlockTest, LensAndModeOfASourceAboveTheFeederAreRefusedUntouched) {
  OpenDevice();
  for (unsigned short code : {SCANDRV_LENS_INFO, SCANDRV_MODE_INFO}) {
    unsigned char data[40];
    std::memset(data, 0x5A, sizeof data);
    EXPECT_EQ(Run(code, data, 4u << 16), SCANDRV_ERR_SOURCE) << code;
    EXPECT_EQ(Run(code, data, 0xFFFFu << 16), SCANDRV_ERR_SOURCE) << code;
    for (unsigned char b : data) ASSERT_EQ(b, 0x5A);
    EXPECT_EQ(Run(code, data, 3u << 16), SCANDRV_OK) << code;
  }
}

// Commands with a data block refuse a missing one, and one shorter than the
// command's record when the parameter states its size; nothing is written.
TEST_F(CommandBlockTest, MissingAndShortDataBlocksAreParameterErrors) {
  OpenDevice();
  for (unsigned short code : {4, 5, 6, 7, 8, 14, 16, 34}) EXPECT_EQ(Run(code, nullptr), SCANDRV_ERR_PARAMETER) << code;
  struct Case {
    unsigned short code;
    unsigned int param;
    unsigned short sub;
  };
  const Case cases[] = {{SCANDRV_CAPABILITY, 29, 0},
                        {SCANDRV_LENS_INFO, 35, 0},
                        {SCANDRV_MODE_INFO, (3u << 16) | 23, 0},
                        {SCANDRV_MAP_INFO, 9, 0},
                        {SCANDRV_IMAGE_GEOMETRY, 39, 0},
                        {SCANDRV_SCAN_PARAM, 55, 0},
                        {SCANDRV_UTILITY, 69, SCANDRV_UT_DEVICE_INFO},
                        {SCANDRV_UTILITY, 58, SCANDRV_UT_GET_LAMP_OFF_TIME},
                        {SCANDRV_UTILITY, 58, SCANDRV_UT_GET_ADJUST_ORIGIN},
                        {SCANDRV_UTILITY, 45, SCANDRV_UT_SET_LAMP_OFF_TIME},
                        {SCANDRV_UTILITY, unsigned(41 + sizeof(void*)), SCANDRV_UT_STATIC_READ},
                        {SCANDRV_UTILITY, 1, SCANDRV_UT_MULTI_TG}};
  for (const Case& c : cases) {
    unsigned char data[80];
    std::memset(data, 0x5A, sizeof data);
    std::memcpy(data, &c.sub, sizeof c.sub);
    EXPECT_EQ(Run(c.code, data, c.param), SCANDRV_ERR_PARAMETER) << c.code << "/" << c.sub;
    for (size_t i = 2; i < sizeof data; ++i) ASSERT_EQ(data[i], 0x5A) << c.code << " byte " << i;
  }
  // The stated size that fits is taken.
  unsigned char data[80] = {};
  EXPECT_EQ(Run(SCANDRV_CAPABILITY, data, 30), SCANDRV_OK);
  tagSCANDRV_UTILITY u = Utility(SCANDRV_UT_DEVICE_INFO);
  EXPECT_EQ(Run(SCANDRV_UTILITY, &u, sizeof u), SCANDRV_OK);
  EXPECT_EQ(+(u.Status), 2);
}

// ---- opening ----

TEST_F(CommandBlockTest, OpeningTwiceBringsTheChipUpOnceAndClosingSwitchesTheLampOff) {
  OpenDevice();
  EXPECT_EQ(scanner->Register(0xA2) & 0x1F, 15) << "memory refresh of the bring-up";
  // The controller as it came back from the first bring-up, refresh cleared.
  scanner->SetRegister(0xA2, 0);
  scanner->ClearLog();
  ASSERT_EQ(Run(SCANDRV_OPEN), SCANDRV_OK);
  ++opens_;
  EXPECT_EQ(scanner->Register(0xA2) & 0x1F, 0) << "no second bring-up";
  EXPECT_EQ(scanner->Register(0x0E), 0xFF) << "the reset is written on every open";
  EXPECT_EQ(Run(SCANDRV_READY), SCANDRV_OK);
  // Each close writes the lamp register 0x10, then 0.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Run(SCANDRV_CLOSE), SCANDRV_OK);
    --opens_;
    std::vector<int> lamp;
    for (const auto& w : scanner->RegisterWrites())
      if (w.reg == 3) lamp.push_back(w.value);
    ASSERT_GE(lamp.size(), 2u);
    EXPECT_EQ(lamp[lamp.size() - 2], 0x10);
    EXPECT_EQ(lamp.back(), 0x00);
  }
  // Closed: not ready, and the next open brings the chip up again.
  EXPECT_EQ(Run(SCANDRV_READY), SCANDRV_NOT_READY);
  scanner->SetRegister(0xA2, 0);
  ASSERT_EQ(Run(SCANDRV_OPEN), SCANDRV_OK);
  ++opens_;
  EXPECT_EQ(scanner->Register(0xA2) & 0x1F, 15);
}

TEST_F(CommandBlockTest, OpeningWithoutAScannerFails) {
  EXPECT_EQ(Run(SCANDRV_OPEN), SCANDRV_ERR_FAILED);
  EXPECT_EQ(Run(SCANDRV_READY), SCANDRV_NOT_READY);
}

// ---- records ----

TEST_F(CommandBlockTest, TheCapabilityRecordByteForByte) {
  OpenDevice();
  unsigned char data[32];
  std::memset(data, 0xEE, sizeof data);
  ASSERT_EQ(Run(SCANDRV_CAPABILITY, data), SCANDRV_OK);
  const unsigned char want[30] = {0, 0,    3,    0, 4, 0, 4, 0, 8, 0,    0,    0,    0x94, 0x1C, 0,
                                  0, 0xC0, 0xFF, 0, 0, 0, 0, 1, 0, 0xF6, 0x09, 0xB4, 0x0D, 0x01, 0x02};
  EXPECT_EQ(std::memcmp(data, want, sizeof want), 0);
  EXPECT_EQ(data[30], 0xEE);
  EXPECT_EQ(data[31], 0xEE);
}

TEST_F(CommandBlockTest, TheCapabilityFlagsFollowTheModelsSources) {
  Settings({{"MultiExposure", "1"}}, {}, {}, "api-feeder");
  OpenDevice("gl846");
  tagSCANDRV_CAPS caps;
  ASSERT_EQ(Run(SCANDRV_CAPABILITY, &caps), SCANDRV_OK);
  EXPECT_EQ(+(caps.Flags), 0x1C94u | 0x0001u | 0x2000u);
}

TEST_F(CommandBlockTest, LensModeAndMapRecordsByteForByte) {
  // Reflective page width 5100 and length 7000 in 1/600 inch.
  Settings({{"PageSize", "5100, 7000, 0, 0, 0, 0"}}, {{"MINDPI", "75, 150, 0, 0, 0"}, {"PSEUDODPI", "4800, 0"}});
  OpenDevice();
  struct Case {
    int source;
    tagLENSINF lens;
  };
  // Sensor 1200 dpi, motor 1200.
  const Case lenses[] = {
      {0, {{75, 100, 4800, 1200}, {75, 100, 4800, 1200}, {12, 2550, 2550, 2550}, {12, 3500, 3500, 3500}, {0, 0}}},
      {1, {{150, 600, 4800, 1200}, {150, 600, 4800, 1200}, {12, 2550, 2550, 2550}, {12, 3300, 3508, 3508}, {0, 0}}},
      {2, {{0, 600, 4800, 1200}, {0, 600, 4800, 1200}, {12, 2550, 2550, 2550}, {12, 3300, 3508, 3508}, {0, 0}}},
      {3, {{50, 100, 4800, 1200}, {50, 100, 4800, 1200}, {12, 2550, 2550, 2550}, {12, 3300, 4200, 4200}, {0, 0}}},
  };
  for (const Case& c : lenses) {
    unsigned char data[40];
    std::memset(data, 0xEE, sizeof data);
    ASSERT_EQ(Run(SCANDRV_LENS_INFO, data, unsigned(c.source) << 16), SCANDRV_OK);
    EXPECT_EQ(std::memcmp(data, &c.lens, sizeof c.lens), 0) << c.source;
    EXPECT_EQ(data[36], 0xEE);
  }
  const tagMODEINF modes[] = {{{0, 3, 4, 4}, {50, 100, 4800, 1200}, {50, 100, 4800, 1200}},
                              {{2, 3, 4, 4}, {100, 100, 4800, 1200}, {100, 100, 4800, 1200}},
                              {{2, 3, 4, 4}, {100, 100, 4800, 1200}, {100, 100, 4800, 1200}},
                              {{0, 2, 2, 2}, {50, 100, 4800, 1200}, {50, 100, 4800, 1200}}};
  for (int s = 0; s < 4; ++s) {
    unsigned char data[28];
    std::memset(data, 0xEE, sizeof data);
    ASSERT_EQ(Run(SCANDRV_MODE_INFO, data, unsigned(s) << 16), SCANDRV_OK);
    EXPECT_EQ(std::memcmp(data, &modes[s], sizeof modes[s]), 0) << s;
    EXPECT_EQ(data[24], 0xEE);
  }
  unsigned char map[12];
  std::memset(map, 0xEE, sizeof map);
  ASSERT_EQ(Run(SCANDRV_MAP_INFO, map), SCANDRV_OK);
  const unsigned char wantMap[10] = {0xFF, 0xFF, 3, 0, 2, 0, 0x00, 0x40, 4, 0};
  EXPECT_EQ(std::memcmp(map, wantMap, sizeof wantMap), 0);
  EXPECT_EQ(map[10], 0xEE);
}

// A motor slower than the sensor doubles the optical resolution along.
TEST_F(CommandBlockTest, AMotorBelowTheSensorDoublesTheOpticalYResolution) {
  Settings({{"MotorDpi", "600, 0"}}, {}, {"PSEUDODPI", "MINDPI"});
  OpenDevice();
  tagLENSINF lens;
  ASSERT_EQ(Run(SCANDRV_LENS_INFO, &lens, 0), SCANDRV_OK);
  EXPECT_EQ(+(lens.YResolution[3]), 1200);
  EXPECT_EQ(+(lens.XResolution[2]), 9600) << "no PseudoDpi: 9600";
  EXPECT_EQ(+(lens.XResolution[0]), 100) << "no MinDpi: 100";
}

// ---- image definitions ----

TEST_F(CommandBlockTest, ImageDefinitionsBecomePixelsBytesLinesAndOrigins) {
  struct Case {
    const char* name;
    unsigned int flags;
    int x, y, w, h, xdpi, ydpi, type;
    int pixels, bytes, lines, xorg, yorg;
  };
  const Case cases[] = {
      {"gray", 0, 300, 150, 850, 1100, 300, 300, 2, 850, 850, 1100, 300, 150},
      {"gray aligned to 4", 0x08, 300, 150, 850, 1100, 300, 300, 2, 850, 852, 1100, 300, 150},
      {"gray aligned to 2", 0x40, 0, 0, 851, 10, 300, 300, 2, 851, 852, 10, 0, 0},
      {"4 before 2", 0x48, 0, 0, 851, 10, 300, 300, 2, 851, 852, 10, 0, 0},
      {"line art", 0, 0, 0, 850, 10, 300, 300, 0, 850, 107, 10, 0, 0},
      {"gray 16", 0, 0, 0, 850, 10, 300, 300, 1, 850, 1700, 10, 0, 0},
      {"colour", 0, 0, 0, 850, 10, 300, 300, 3, 850, 2550, 10, 0, 0},
      {"colour 48", 0, 0, 0, 850, 10, 300, 300, 4, 850, 5100, 10, 0, 0},
      {"unknown type", 0x08, 0, 0, 850, 10, 300, 300, 5, 850, 0, 10, 0, 0},
      {"other resolutions", 0, 300, 150, 850, 1100, 600, 150, 2, 1700, 1700, 550, 600, 75},
      {"integer division", 0, 1, 1, 1, 1, 75, 75, 2, 0, 0, 0, 0, 0},
      {"largest", 0, 65535, 0, 65535, 1, 65535, 65535, 2, 14316120, 14316120, 218, 14316120, 0},
  };
  for (const Case& c : cases) {
    tagSCANDRV_GEOMETRY g;
    std::memset(&g, 0xEE, sizeof g);
    g.Def = tagIMGDEF{c.flags,
                      static_cast<unsigned short>(c.x),
                      static_cast<unsigned short>(c.y),
                      static_cast<unsigned short>(c.w),
                      static_cast<unsigned short>(c.h),
                      static_cast<unsigned short>(c.xdpi),
                      static_cast<unsigned short>(c.ydpi),
                      static_cast<unsigned short>(c.type),
                      {0, 0}};
    const tagIMGDEF def = g.Def;
    ASSERT_EQ(Run(SCANDRV_IMAGE_GEOMETRY, &g), SCANDRV_OK) << c.name;
    EXPECT_EQ(+(g.PixelsPerLine), c.pixels) << c.name;
    EXPECT_EQ(+(g.BytesPerLine), c.bytes) << c.name;
    EXPECT_EQ(+(g.Lines), c.lines) << c.name;
    EXPECT_EQ(+(g.XOrigin), c.xorg) << c.name;
    EXPECT_EQ(+(g.YOrigin), c.yorg) << c.name;
    EXPECT_EQ(std::memcmp(&g.Def, &def, sizeof def), 0) << c.name;
  }
}

// The user image's bytes per line, in bits, after the scan parameters.
TEST_F(CommandBlockTest, BitsPerLineOfTheUserImage) {
  Settings({{"LineBound", "8"}});
  OpenDevice();
  unsigned int bits = 0;
  ASSERT_EQ(Run(SCANDRV_BITS_PER_LINE, nullptr, 0, &bits), SCANDRV_OK);
  EXPECT_EQ(bits, 0u);
  ASSERT_EQ(Parameters(0x08, 0, 0, 850, 100, 300, 300, IMGDEF_GRAY8), SCANDRV_OK);
  ASSERT_EQ(Run(SCANDRV_BITS_PER_LINE, nullptr, 0, &bits), SCANDRV_OK);
  EXPECT_EQ(bits, 852u * 8) << "the user image keeps 850 pixels; the line bound rounds only the requested one";
  ASSERT_EQ(Parameters(0, 0, 0, 850, 100, 300, 300, IMGDEF_LINEART), SCANDRV_OK);
  ASSERT_EQ(Run(SCANDRV_BITS_PER_LINE, nullptr, 0, &bits), SCANDRV_OK);
  EXPECT_EQ(bits, 107u * 8);
}

// A film or feeder source the settings do not offer is refused (-10) and the
// scan set before stands; one they offer is taken. The product has neither;
// the feeder settings and the GL846 model's file a feeder; the film
// scanner's both films.
TEST_F(CommandBlockTest, ASourceTheSettingsLackIsRefusedAndTheScanBeforeStands) {
  struct Case {
    const char* fixture;
    const char* model;
    unsigned int flags;
    short result;
  };
  const Case cases[] = {
      {"", "default", kImgDefPositive, SCANDRV_ERR_SOURCE},
      {"", "default", kImgDefNegative | kImgDefInfrared, SCANDRV_ERR_SOURCE},
      {"", "default", kImgDefFeeder, SCANDRV_ERR_SOURCE},
      {"", "default", kImgDefInfrared, SCANDRV_OK},
      {"models/gl846", "gl846", kImgDefPositive, SCANDRV_ERR_SOURCE},
      {"models/gl846", "gl846", kImgDefFeeder, SCANDRV_OK},
      {"api-feeder", "gl846", kImgDefFeeder, SCANDRV_OK},
      {"api-feeder", "gl846", kImgDefNegative, SCANDRV_ERR_SOURCE},
      {"api-ccd-film", "gl843", kImgDefPositive, SCANDRV_OK},
      {"api-ccd-film", "gl843", kImgDefNegative, SCANDRV_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " " + std::to_string(c.flags));
    Resources(c.fixture);
    OpenDevice(c.model);
    ASSERT_EQ(Parameters(0, 0, 0, 300, 300, 100, 100, IMGDEF_GRAY8), SCANDRV_OK);
    EXPECT_EQ(Parameters(c.flags, 0, 0, 600, 300, 100, 100, IMGDEF_COLOR24), c.result);
    unsigned int bits = 0;
    ASSERT_EQ(Run(SCANDRV_BITS_PER_LINE, nullptr, 0, &bits), SCANDRV_OK);
    EXPECT_EQ(bits, c.result == SCANDRV_OK ? 200u * 24 : 100u * 8);
    EXPECT_EQ(Run(SCANDRV_CLOSE), SCANDRV_OK);
    --opens_;
    CommandBlock::Release();
    vscan::VirtualBus::Instance().DetachAll();
  }
}

// ---- reading without a scan ----

TEST_F(CommandBlockTest, ReadingBeforeParametersOrPrepareAnswersAnErrorAndNoLines) {
  OpenDevice();
  std::vector<unsigned char> data(100000, 0x5A);
  unsigned int lines = 77;
  EXPECT_EQ(Run(SCANDRV_READ_LINES, data.data(), unsigned(data.size()), &lines), SCANDRV_ERR_FAILED);
  EXPECT_EQ(lines, 0u);
  ASSERT_EQ(Parameters(0, 0, 0, 850, 100, 300, 300, IMGDEF_GRAY8), SCANDRV_OK);
  EXPECT_EQ(Run(SCANDRV_READ_LINES, data.data(), unsigned(data.size()), &lines), SCANDRV_ERR_FAILED);
  EXPECT_EQ(lines, 0u);
  EXPECT_FALSE(scanner->Scan().started);
  for (unsigned char b : data) ASSERT_EQ(b, 0x5A);
  EXPECT_EQ(Run(SCANDRV_END_SCAN), SCANDRV_OK);
}

// Stored shading named by the settings but never made: the calibration
// fails, and the read answers an error without a scan.
TEST_F(CommandBlockTest, ReadingAfterAFailedCalibrationAnswersAnError) {
  Settings({{"ShadingFile", "100, 300, 600, 0"}});
  OpenDevice();
  ASSERT_EQ(Parameters(0, 0, 0, 850, 100, 100, 100, IMGDEF_GRAY8), SCANDRV_OK);
  ASSERT_EQ(Run(SCANDRV_PREPARE_SCAN), SCANDRV_OK);
  std::vector<unsigned char> data(850 * 10, 0x5A);
  unsigned int lines = 77;
  EXPECT_EQ(Run(SCANDRV_READ_LINES, data.data(), unsigned(data.size()), &lines), SCANDRV_ERR_FAILED);
  EXPECT_EQ(lines, 0u);
  EXPECT_FALSE(scanner->Scan().started);
  // And so on every further read.
  EXPECT_EQ(Run(SCANDRV_READ_LINES, data.data(), unsigned(data.size()), &lines), SCANDRV_ERR_FAILED);
  EXPECT_EQ(lines, 0u);
  for (unsigned char b : data) ASSERT_EQ(b, 0x5A);
  EXPECT_EQ(Run(SCANDRV_END_SCAN), SCANDRV_OK);
}

// A definition of an unknown type has no bytes per line: an error, and no
// scan starts, so no scan task divides by the line while the client waits
// (it used to start one, whose line loop divided by 0).
TEST_F(ScaledCommandBlockTest, ReadingAnImageWithoutBytesAnswersAnError) {
  Settings({{"SkipAutoAfe", "1, 1, 1"}});
  OpenDevice();
  ASSERT_EQ(Parameters(0, 0, 0, 850, 100, 100, 100, 7), SCANDRV_OK);
  ASSERT_EQ(Run(SCANDRV_PREPARE_SCAN), SCANDRV_OK);
  unsigned char data[64];
  unsigned int lines = 77;
  EXPECT_EQ(Run(SCANDRV_READ_LINES, data, sizeof data, &lines), SCANDRV_ERR_FAILED);
  EXPECT_EQ(lines, 0u);
  platform::SleepMs(1000);
  EXPECT_FALSE(scanner->Scan().started);
  EXPECT_EQ(Run(SCANDRV_END_SCAN), SCANDRV_OK);
}

// ---- buttons ----

TEST_F(CommandBlockTest, TheButtonPollAnswersThePressedButtonsIndex) {
  OpenDevice();
  EXPECT_EQ(Run(SCANDRV_BUTTON_POLL), 0) << "nothing pressed";
  for (size_t i = 0; i < scanner->Config().buttons.size(); ++i) {
    scanner->PressButton(i);
    EXPECT_EQ(Run(SCANDRV_BUTTON_POLL), short(i + 1)) << scanner->Config().buttons[i].name;
    scanner->ReleaseButton(i);
    EXPECT_EQ(Run(SCANDRV_BUTTON_POLL), 0) << "the byte was cleared when read";
  }
  EXPECT_EQ(Run(SCANDRV_READY), SCANDRV_OK);
}

TEST_F(CommandBlockTest, TheButtonPollReturnsAtOnceWhileTheClientHoldsTheLock) {
  OpenDevice();
  ASSERT_EQ(Run(SCANDRV_LOCK), SCANDRV_OK);
  scanner->PressButton(1);
  EXPECT_EQ(Run(SCANDRV_BUTTON_POLL), 0);
  EXPECT_EQ(scanner->InterruptStatus(), 0x02) << "not read";
  EXPECT_EQ(Run(SCANDRV_LOCK), SCANDRV_ERR_LOCKED) << "the poll left the client's lock";
  ASSERT_EQ(Run(SCANDRV_UNLOCK), SCANDRV_OK);
  EXPECT_EQ(Run(SCANDRV_BUTTON_POLL), 2);
  EXPECT_EQ(Run(SCANDRV_LOCK), SCANDRV_OK) << "the poll released its own lock";
}

// The byte masked with the second Buttons value, then looked up.
TEST_F(CommandBlockTest, TheButtonByteIsMaskedBeforeItIsLookedUp) {
  Settings({{"Buttons", "6, 0x03"}});
  OpenDevice();
  scanner->PressButton(4);  // 0x05 & 0x03 = 0x01: the first entry
  EXPECT_EQ(Run(SCANDRV_BUTTON_POLL), 1);
  scanner->PressButton(3);  // 0x04 & 0x03 = 0: no entry
  EXPECT_EQ(Run(SCANDRV_BUTTON_POLL), 0);
}

TEST_F(CommandBlockTest, AModelWithoutButtonsIsNotPolled) {
  Settings({{"Buttons", "0, 0"}});
  OpenDevice();
  scanner->PressButton(0);
  EXPECT_EQ(Run(SCANDRV_BUTTON_POLL), 0);
  EXPECT_EQ(scanner->InterruptStatus(), 0x01);
}

// ---- the utility sub-commands ----

TEST_F(CommandBlockTest, DeviceInformation) {
  OpenDevice();
  tagSCANDRV_UTILITY u = Utility(SCANDRV_UT_DEVICE_INFO);
  ASSERT_EQ(Run(SCANDRV_UTILITY, &u), SCANDRV_OK);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&u);
  for (size_t i = 2; i < sizeof u; ++i) {
    if (i == 58 || i == 60 || i == 66 || i == 67 || i == 68) continue;
    EXPECT_EQ(b[i], 0) << i;
  }
  EXPECT_EQ(b[58], 2);
  EXPECT_EQ(b[60], 0x06) << "release 0x602";
  EXPECT_EQ(b[66] | b[67] << 8, 0x8201) << "buttons, no film";
  EXPECT_EQ(b[68], 6);
}

TEST_F(CommandBlockTest, DeviceInformationOfAFilmModelWithoutButtons) {
  Settings({{"Buttons", "0, 0"}}, {}, {}, "api-ccd-film");
  OpenDevice("gl843");
  tagSCANDRV_UTILITY u = Utility(SCANDRV_UT_DEVICE_INFO);
  ASSERT_EQ(Run(SCANDRV_UTILITY, &u), SCANDRV_OK);
  EXPECT_EQ(+(u.Info), 0x0301);
  EXPECT_EQ(+(u.ButtonCount), 0);
  EXPECT_EQ(+(u.Release), 0x04);
}

TEST_F(CommandBlockTest, LampOffTimeGetAndSet) {
  struct Case {
    const char* stored;   // null: absent
    int read;             // sub 2's answer
    int timer, watchdog;  // after sub 3
  };
  const Case cases[] = {{"15", 15, 15, 1}, {"20", 15, 15, 1}, {"7", 7, 7, 1}, {"0", 0, 15, 0}, {nullptr, 5, 15, 1}};
  for (const Case& c : cases) {
    const std::string name = c.stored ? c.stored : "absent";
    if (c.stored)
      Settings({}, {{"LAMPOFFTIME", c.stored}});
    else
      Settings({}, {}, {"LAMPOFFTIME"});
    OpenDevice();
    tagSCANDRV_UTILITY u = Utility(SCANDRV_UT_GET_LAMP_OFF_TIME);
    ASSERT_EQ(Run(SCANDRV_UTILITY, &u), SCANDRV_OK) << name;
    EXPECT_EQ(IntAt(u, 42), c.read) << name;
    EXPECT_EQ(+(u.Status), 0) << name << ": the lamp is off";
    // The value handed over is not kept: the stored one arms the timer.
    u = Utility(SCANDRV_UT_SET_LAMP_OFF_TIME);
    PutInt(u, 42, 3);
    EXPECT_EQ(Run(SCANDRV_UTILITY, &u), SCANDRV_OK) << name;
    EXPECT_EQ(scanner->Field("LAMPTIM").value_or(99), unsigned(c.timer)) << name;
    EXPECT_EQ(scanner->Field("LAMPDOG").value_or(99), unsigned(c.watchdog)) << name;
    EXPECT_EQ(Run(SCANDRV_CLOSE), SCANDRV_OK);
    --opens_;
    vscan::VirtualBus::Instance().DetachAll();
  }
}

TEST_F(CommandBlockTest, LampOnAndOff) {
  OpenDevice();
  tagSCANDRV_UTILITY u = Utility(SCANDRV_UT_LAMP_ON);
  u.Status = 1;  // reflective
  ASSERT_EQ(Run(SCANDRV_UTILITY, &u), SCANDRV_OK);
  EXPECT_TRUE(scanner->Lamp(0).on);
  u = Utility(SCANDRV_UT_GET_LAMP_OFF_TIME);
  ASSERT_EQ(Run(SCANDRV_UTILITY, &u), SCANDRV_OK);
  EXPECT_EQ(+(u.Status), 1) << "lamp on";
  unsigned int left = 0;
  ASSERT_EQ(Run(SCANDRV_WARMUP_LEFT, nullptr, 0, &left), SCANDRV_OK);
  EXPECT_GT(left, 9900u) << "WarmUpTime 10 s";
  EXPECT_LE(left, 10000u);
  platform::SleepMs(4000);
  ASSERT_EQ(Run(SCANDRV_WARMUP_LEFT, nullptr, 0, &left), SCANDRV_OK);
  EXPECT_NEAR(double(left), 6000, 40);
  u = Utility(SCANDRV_UT_LAMP_OFF);
  ASSERT_EQ(Run(SCANDRV_UTILITY, &u), SCANDRV_OK);
  EXPECT_FALSE(scanner->Lamp(0).on);
  ASSERT_EQ(Run(SCANDRV_WARMUP_LEFT, nullptr, 0, &left), SCANDRV_OK);
  EXPECT_EQ(left, 10000u) << "off: the whole warm-up";
}

TEST_F(CommandBlockTest, CarriageStateAndHoming) {
  OpenDevice();
  tagSCANDRV_UTILITY u = Utility(SCANDRV_UT_CARRIAGE);
  ASSERT_EQ(Run(SCANDRV_UTILITY, &u), SCANDRV_OK);
  EXPECT_EQ(+(u.Status), 0) << "home";
  scanner->PlaceCarriage(128 * 1200);
  u = Utility(SCANDRV_UT_CARRIAGE);
  ASSERT_EQ(Run(SCANDRV_UTILITY, &u), SCANDRV_OK);
  EXPECT_EQ(+(u.Status), 2) << "away, standing";
  u = Utility(SCANDRV_UT_HOME);
  ASSERT_EQ(Run(SCANDRV_UTILITY, &u), SCANDRV_OK);
  EXPECT_TRUE(WaitUntil([&] { return scanner->Carriage().atHome; }, 20000));
  u = Utility(SCANDRV_UT_CARRIAGE);
  ASSERT_EQ(Run(SCANDRV_UTILITY, &u), SCANDRV_OK);
  EXPECT_EQ(+(u.Status), 0);
  // Command 22: home at once; away: it moves and answers that homing was not done yet.
  EXPECT_EQ(Run(SCANDRV_HOME), SCANDRV_OK);
  scanner->PlaceCarriage(128 * 600);
  EXPECT_EQ(Run(SCANDRV_HOME), SCANDRV_HOME_FAILED);
  EXPECT_TRUE(WaitUntil([&] { return scanner->Carriage().atHome; }, 20000));
}

TEST_F(CommandBlockTest, OriginAdjustmentOnlyForReflectiveDocuments) {
  Settings({}, {{"ADJUSTORIGIN", "30, 40"}});
  OpenDevice();
  tagSCANDRV_UTILITY u = Utility(SCANDRV_UT_GET_ADJUST_ORIGIN);
  u.Status = 0;
  ASSERT_EQ(Run(SCANDRV_UTILITY, &u), SCANDRV_OK);
  EXPECT_EQ(IntAt(u, 2), 6);
  EXPECT_EQ(IntAt(u, 42), 16);
  u = Utility(SCANDRV_UT_GET_ADJUST_ORIGIN);
  u.Status = 1;
  const tagSCANDRV_UTILITY before = u;
  EXPECT_EQ(Run(SCANDRV_UTILITY, &u), SCANDRV_ERR_FAILED);
  EXPECT_EQ(std::memcmp(&u, &before, sizeof u), 0);
  u = Utility(SCANDRV_UT_SET_ADJUST_ORIGIN);
  u.Status = 0;
  PutInt(u, 2, 1);
  PutInt(u, 42, 2);
  EXPECT_EQ(Run(SCANDRV_UTILITY, &u), SCANDRV_OK);
  u.Status = 2;
  EXPECT_EQ(Run(SCANDRV_UTILITY, &u), SCANDRV_ERR_FAILED);
  // Nothing is kept: the stored value is read back.
  u = Utility(SCANDRV_UT_GET_ADJUST_ORIGIN);
  u.Status = 0;
  ASSERT_EQ(Run(SCANDRV_UTILITY, &u), SCANDRV_OK);
  EXPECT_EQ(IntAt(u, 2), 6);
}

TEST_F(CommandBlockTest, UnknownSubCommandsAndMultiTiming) {
  OpenDevice();
  for (unsigned short sub : {6, 15, 18, 21, 28, 30, 31, 0xFFFF}) {
    tagSCANDRV_UTILITY u = Utility(sub);
    EXPECT_EQ(Run(SCANDRV_UTILITY, &u), SCANDRV_ERR_FAILED) << sub;
  }
  tagSCANDRV_UTILITY u = Utility(SCANDRV_UT_MULTI_TG);
  EXPECT_EQ(Run(SCANDRV_UTILITY, &u), SCANDRV_OK);
}

// The static read's buffer pointer sits at offset 42, pointer-sized.
TEST_F(CommandBlockTest, StaticCaptureThroughTheUtilityBlock) {
  OpenDevice();
  ASSERT_EQ(Parameters(0, 0, 0, 300, 10, 100, 100, IMGDEF_GRAY8), SCANDRV_OK);  // 100 pixels
  tagSCANDRV_UTILITY u = Utility(SCANDRV_UT_STATIC_START);
  EXPECT_EQ(Run(SCANDRV_UTILITY, &u), SCANDRV_OK) << "StaticLines 0: nothing to start";
  u = Utility(SCANDRV_UT_LAMP_ON);
  u.Status = 1;
  ASSERT_EQ(Run(SCANDRV_UTILITY, &u), SCANDRV_OK);
  std::vector<unsigned char> line(100, 0xEE);
  u = Utility(SCANDRV_UT_STATIC_READ);
  PutInt(u, 2, 100);
  unsigned char* p = line.data();
  std::memcpy(reinterpret_cast<unsigned char*>(&u) + 42, &p, sizeof p);
  ASSERT_EQ(Run(SCANDRV_UTILITY, &u), SCANDRV_OK);
  EXPECT_EQ(std::count(line.begin(), line.end(), 0xEE), 0) << "one line of the sensor";
  // Longer than the line, or without a buffer.
  PutInt(u, 2, 101);
  EXPECT_EQ(Run(SCANDRV_UTILITY, &u), SCANDRV_ERR_FAILED);
  p = nullptr;
  std::memcpy(reinterpret_cast<unsigned char*>(&u) + 42, &p, sizeof p);
  PutInt(u, 2, 100);
  EXPECT_EQ(Run(SCANDRV_UTILITY, &u), SCANDRV_ERR_PARAMETER);
}

// A continuous static capture (StaticLines -1) runs until the unlock ends it.
TEST_F(CommandBlockTest, TheUnlockEndsAContinuousStaticCapture) {
  Settings({{"StaticLines", "-1"}});
  OpenDevice();
  ASSERT_EQ(Parameters(0, 0, 0, 300, 10, 100, 100, IMGDEF_GRAY8), SCANDRV_OK);
  ASSERT_EQ(Run(SCANDRV_LOCK), SCANDRV_OK);
  tagSCANDRV_UTILITY u = Utility(SCANDRV_UT_STATIC_START);
  ASSERT_EQ(Run(SCANDRV_UTILITY, &u), SCANDRV_OK);
  std::vector<unsigned char> line(100, 0xEE);
  unsigned char* p = line.data();
  u = Utility(SCANDRV_UT_STATIC_READ);
  PutInt(u, 2, 100);
  std::memcpy(reinterpret_cast<unsigned char*>(&u) + 42, &p, sizeof p);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Run(SCANDRV_UTILITY, &u), SCANDRV_OK) << i;
  EXPECT_EQ(Run(SCANDRV_UNLOCK), SCANDRV_OK);
  EXPECT_EQ(Run(SCANDRV_UTILITY, &u), SCANDRV_ERR_FAILED) << "the capture ended with the unlock";
}

TEST_F(CommandBlockTest, CalibrationMessageAndCalibrateAll) {
  Settings({{"SkipAutoAfe", "1, 1, 1"}}, {{"CALIBRATIONMESSAGE", "1"}});
  OpenDevice();
  ASSERT_EQ(Parameters(0, 0, 0, 300, 10, 100, 100, IMGDEF_GRAY8), SCANDRV_OK);
  EXPECT_EQ(Run(SCANDRV_CALIBRATION_MESSAGE), SCANDRV_ERR_FAILED) << "not calibrated yet";
  EXPECT_EQ(Run(SCANDRV_CALIBRATE), SCANDRV_OK);
  EXPECT_EQ(Run(SCANDRV_CALIBRATION_MESSAGE), SCANDRV_OK);
  ASSERT_EQ(Run(SCANDRV_PREPARE_SCAN), SCANDRV_OK);
  EXPECT_EQ(Run(SCANDRV_CALIBRATION_MESSAGE), SCANDRV_ERR_FAILED) << "the prepare asks for calibration";
  EXPECT_EQ(Run(SCANDRV_END_SCAN), SCANDRV_OK);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Run(SCANDRV_CALIBRATE_ALL), SCANDRV_OK);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("MessageBox(NULL, \"Reflection\", \"Calibration\", MB_OK\n"), std::string::npos) << out;
  EXPECT_NE(out.find("(MessageBox(NULL, \"Transparency\", \"Calibration\", MB_OK\n"), std::string::npos) << out;
}

TEST_F(CommandBlockTest, WithoutTheCalibrationMessageSettingNoMessageIsAsked) {
  OpenDevice();
  EXPECT_EQ(Run(SCANDRV_CALIBRATION_MESSAGE), SCANDRV_OK);
}

TEST_F(CommandBlockTest, GammaMapsOfOneOrThreeCurves) {
  OpenDevice();
  std::vector<unsigned short> curves(3 * 65536);
  for (int i = 0; i < 65536; ++i) {
    curves[size_t(i)] = static_cast<unsigned short>(65535 - i);
    curves[size_t(65536 + i)] = static_cast<unsigned short>(i);
    curves[size_t(131072 + i)] = static_cast<unsigned short>(i / 2);
  }
  EXPECT_EQ(Run(SCANDRV_GAMMA_MAP, curves.data(), 1), SCANDRV_OK);
  EXPECT_EQ(Run(SCANDRV_GAMMA_MAP, curves.data(), 0), SCANDRV_OK);
}

// ---- the feeder ----

TEST_F(CommandBlockTest, PrepareOnAnEmptyFeederAndTheFeederEndAfterAPage) {
  Settings({{"SkipAutoAfe", "1, 1, 1"}}, {}, {}, "api-feeder");
  OpenDevice("gl846");
  EXPECT_EQ(Run(SCANDRV_FEEDER_END), SCANDRV_OK) << "no pages yet";
  ASSERT_EQ(Parameters(kImgDefFeeder, 0, 0, 300, 300, 100, 100, IMGDEF_GRAY8), SCANDRV_OK);
  EXPECT_EQ(Run(SCANDRV_PREPARE_SCAN), SCANDRV_NO_PAPER);
  EXPECT_EQ(Run(SCANDRV_HOME), SCANDRV_OK) << "the feeder source does not home";
  EXPECT_EQ(Run(SCANDRV_END_SCAN), SCANDRV_OK);
  // One feeder page ended, the feeder is empty: emptied once.
  EXPECT_EQ(Run(SCANDRV_FEEDER_END), SCANDRV_FEEDER_EMPTIED);
  EXPECT_EQ(Run(SCANDRV_FEEDER_END), SCANDRV_OK);
  // With paper the prepare succeeds; a page ended with paper left is no feeder end.
  scanner->LoadFeeder({11000, 11000});
  EXPECT_EQ(Run(SCANDRV_PREPARE_SCAN), SCANDRV_OK);
  EXPECT_EQ(Run(SCANDRV_END_SCAN), SCANDRV_OK);
  EXPECT_EQ(Run(SCANDRV_FEEDER_END), SCANDRV_OK);
  EXPECT_EQ(Run(SCANDRV_HOME), SCANDRV_OK) << "feeder pages pending: no homing";
}

// The feeder's settings give no level at 100 dpi: the hardware image has no
// resolution along, and the read answers an error instead of starting.
TEST_F(ScaledCommandBlockTest, AFeederScanWithoutAHardwareResolutionIsNotStarted) {
  Settings({{"SkipAutoAfe", "1, 1, 1"}}, {}, {}, "api-feeder");
  OpenDevice("gl846");
  scanner->LoadFeeder({3000});
  ASSERT_EQ(Parameters(kImgDefFeeder, 0, 0, 300, 300, 100, 100, IMGDEF_GRAY8), SCANDRV_OK);
  ASSERT_EQ(Run(SCANDRV_PREPARE_SCAN), SCANDRV_OK);
  std::vector<unsigned char> block(100 * 50);
  unsigned int delivered = 7;
  EXPECT_EQ(Run(SCANDRV_READ_LINES, block.data(), unsigned(block.size()), &delivered), SCANDRV_ERR_FAILED);
  EXPECT_EQ(delivered, 0u);
  EXPECT_FALSE(scanner->Scan().started);
  EXPECT_EQ(Run(SCANDRV_END_SCAN), SCANDRV_OK);
}

// A window far down at a high resolution along (16400/300 inch at 65535
// dpi: its line 3582580 times the unit of 600 is more than an int holds):
// the move to it runs forward to the far end, not by a wrapped distance
// towards home. The read waits out the feed and answers its lines, and the
// scan's first line lies where the feed took the carriage: past 12 inches.
TEST_F(ScaledCommandBlockTest, AFarWindowAtAHighResolutionMovesForward) {
  Settings({{"SkipAutoAfe", "1, 1, 1"}});
  OpenDevice();
  ASSERT_EQ(Parameters(0, 0, 16400, 300, 1, 300, 65535, IMGDEF_GRAY8), SCANDRV_OK);
  ASSERT_EQ(Run(SCANDRV_PREPARE_SCAN), SCANDRV_OK);
  std::vector<unsigned char> data(300 * 16);
  unsigned int lines = 0;
  ASSERT_EQ(Run(SCANDRV_READ_LINES, data.data(), unsigned(data.size()), &lines), SCANDRV_OK);
  EXPECT_EQ(lines, 16u);
  const vscan::ScanGeometry scan = scanner->Scan();
  ASSERT_TRUE(scan.started);
  EXPECT_TRUE(scan.motor);
  EXPECT_GT(scan.y0, 12 * 1200) << "the first line past 12 inches (1/1200 inch)";
  EXPECT_EQ(Run(SCANDRV_END_SCAN), SCANDRV_OK);
}

// ---- whole scans ----

struct ScanCase {
  const char* name;
  int type;  // IMGDEF_*
  int xdpi, ydpi;
  unsigned int flags;
  int chunkLines;  // lines per read
  int thresholdAdjust;
  int top, height;  // of the window, 1/300 inch
  bool calibrate;   // the product's calibration, else none
  const char* lineBound = nullptr;  // the LineBound setting, else none
};

// Pixels where a line of 8-bit samples (or of bits, for line art) crosses
// between light and dark.
std::vector<int> Edges(const std::vector<int>& v) {
  int lo = *std::min_element(v.begin(), v.end()), hi = *std::max_element(v.begin(), v.end());
  const int mid = (lo + hi) / 2;
  std::vector<int> out;
  for (size_t i = 1; i < v.size(); ++i)
    if ((v[i - 1] < mid) != (v[i] < mid)) out.push_back(int(i));
  return out;
}

class CommandBlockScan : public ScaledCommandBlockTest, public ::testing::WithParamInterface<ScanCase> {};

// A window of the glass's document, 8.5 inches wide and 2 inches long, by
// commands 14, 15, 16 and 17: every line, in the requested format, the two
// black blocks of the chart where the page has them, within one pixel.
TEST_P(CommandBlockScan, LinesMatchThePage) {
  const ScanCase& c = GetParam();
  Pairs settings;
  if (!c.calibrate) settings.push_back({"SkipAutoAfe", "1, 1, 1"});
  if (c.lineBound) settings.push_back({"LineBound", c.lineBound});
  Settings(settings);
  OpenDevice();
  scanner->SetImageBufferBytes(uint64_t(64) * 3 * 10200);
  const int w300 = 2550, h300 = c.height;
  ASSERT_EQ(Parameters(c.flags, 0, c.top, w300, h300, c.xdpi, c.ydpi, c.type, c.thresholdAdjust), SCANDRV_OK);
  const int pixels = w300 * c.xdpi / 300, lines = h300 * c.ydpi / 300;
  const int bits = c.type == IMGDEF_LINEART ? 1 : c.type == IMGDEF_COLOR24 ? 24 : 8;
  const int bpl = (pixels * bits + 7) / 8;
  unsigned int reported = 0;
  ASSERT_EQ(Run(SCANDRV_BITS_PER_LINE, nullptr, 0, &reported), SCANDRV_OK);
  ASSERT_EQ(reported, unsigned(bpl * 8));
  ASSERT_EQ(Run(SCANDRV_PREPARE_SCAN), SCANDRV_OK);
  std::vector<unsigned char> image(size_t(bpl) * size_t(lines), 0x5A);
  int got = 0;
  while (got < lines) {
    const int n = std::min(c.chunkLines, lines - got);
    std::vector<unsigned char> chunk(size_t(bpl) * size_t(n) + 3, 0x5A);
    unsigned int delivered = 0;
    // The parameter is the block's size: a few bytes more than n lines.
    ASSERT_EQ(Run(SCANDRV_READ_LINES, chunk.data(), unsigned(chunk.size()), &delivered), SCANDRV_OK) << got;
    ASSERT_EQ(delivered, unsigned(n));
    EXPECT_EQ(chunk.back(), 0x5A) << "nothing past the lines";
    if (c.flags & kImgDefBottomUp)  // each block from its last line upward
      for (int k = 0; k < n; ++k)
        std::memcpy(&image[size_t(got + k) * size_t(bpl)], &chunk[size_t(n - 1 - k) * size_t(bpl)], size_t(bpl));
    else
      std::memcpy(&image[size_t(got) * size_t(bpl)], chunk.data(), size_t(n) * size_t(bpl));
    got += n;
  }
  // The scan is read to its end: a further read delivers nothing.
  unsigned int delivered = 99;
  unsigned char spare[4096];
  EXPECT_EQ(Run(SCANDRV_READ_LINES, spare, sizeof spare, &delivered), SCANDRV_OK);
  EXPECT_EQ(delivered, 0u);
  const vscan::ScanGeometry g = scanner->Scan();
  EXPECT_EQ(Run(SCANDRV_END_SCAN), SCANDRV_OK);

  auto sample = [&](int line, int px) {
    const unsigned char* l = &image[size_t(line) * size_t(bpl)];
    if (bits == 1) return (l[px / 8] >> (7 - px % 8)) & 1 ? 255 : 0;
    return int(l[size_t(px) * size_t(bits / 8) + (bits == 24 ? 1 : 0)]);
  };
  // Glass position of the window's first pixel and line, from the geometry.
  const vscan::ModelConfig& cfg = scanner->Config();
  const double glassX0 =
      (g.strPixel - cfg.opticalBlackPeriods - cfg.dummyPeriods) * 1200.0 / cfg.sensorDpi * cfg.sensorSpeed;
  EXPECT_LT(std::fabs(glassX0), 1200.0 / g.xDpi);
  // Lines as the hardware took them: sensor lines per inch, three lamp
  // colours a line on the contact sensor in colour.
  const int perLine = cfg.sensor == vscan::SensorKind::CIS && bits == 24 ? 3 : 1;
  const double pitchX = 1200.0 / c.xdpi, pitchY = 1200.0 * perLine / g.yDpi;
  EXPECT_NEAR(g.yDpi / perLine, c.ydpi, 0.5);
  vscan::ChartFeature left, right;
  for (const auto& f : scanner->ChartFeatures()) {
    if (f.name == "block-left") left = f;
    if (f.name == "block-right") right = f;
  }
  // Across: a row a quarter inch into the blocks.
  const int row = int((left.y0 + 300 - g.y0) / pitchY);
  ASSERT_LT(row, lines);
  std::vector<int> across;
  for (int i = 0; i < pixels; ++i) across.push_back(sample(row, i));
  const std::vector<int> edges = Edges(across);
  const std::vector<double> want = {(left.x0 - glassX0) / pitchX, (left.x1 - glassX0) / pitchX,
                                    (right.x0 - glassX0) / pitchX, (right.x1 - glassX0) / pitchX};
  ASSERT_EQ(edges.size(), want.size()) << "row " << row;
  for (size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(edges[k], want[k], 1.0) << "across " << k;
  // Along: the column through the left block's middle.
  const int col = int(((left.x0 + left.x1) / 2.0 - glassX0) / pitchX);
  std::vector<int> along;
  for (int l = 0; l < lines; ++l) along.push_back(sample(l, col));
  const std::vector<int> down = Edges(along);
  std::vector<double> wantY;
  for (int y : {left.y0, left.y1})
    if ((y - g.y0) / pitchY < lines - 1) wantY.push_back((y - g.y0) / pitchY);
  ASSERT_EQ(down.size(), wantY.size());
  for (size_t k = 0; k < wantY.size(); ++k) EXPECT_NEAR(down[k], wantY[k], 1.0) << "along " << k;
  // The white between the blocks is lighter than the block, as on the page.
  const int white = int((4800 - glassX0) / pitchX), black = int((1800 - glassX0) / pitchX);
  EXPECT_GT(sample(row, white), sample(row, black));
  if (c.calibrate) {
    EXPECT_GT(sample(row, white), 200) << "shaded white paper";
    EXPECT_LT(sample(row, black), 40) << "shaded black";
  }
  EXPECT_GT(scanner->PageTruth(4800, g.y0 + row * pitchY).g, scanner->PageTruth(1800, g.y0 + row * pitchY).g);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CommandBlockScan,
    ::testing::Values(ScanCase{"gray", IMGDEF_GRAY8, 100, 100, 0, 50, 0, 0, 600, false},
                      ScanCase{"calibrated", IMGDEF_GRAY8, 150, 150, 0, 50, 0, 0, 600, true},
                      ScanCase{"colour", IMGDEF_COLOR24, 100, 100, 0, 64, 0, 0, 600, false},
                      ScanCase{"bottomup", IMGDEF_GRAY8, 100, 100, kImgDefBottomUp, 32, 0, 0, 600, false},
                      ScanCase{"lineart", IMGDEF_LINEART, 100, 100, 0, 25, 100, 0, 600, false},
                      // Line art above the sensor's resolution across: each
                      // hardware pixel becomes four; the threshold lowered to
                      // the uncalibrated levels.
                      ScanCase{"lineart2400", IMGDEF_LINEART, 2400, 600, 0, 40, 100, 75, 180, false},
                      // Gray resampled across the same way.
                      ScanCase{"gray2400", IMGDEF_GRAY8, 2400, 600, 0, 40, 0, 75, 180, false},
                      // Requested lines rounded up to 856 pixels, of which
                      // the user's 850 are copied out.
                      ScanCase{"bound", IMGDEF_GRAY8, 100, 100, 0, 50, 0, 0, 600, false, "8"}),
    [](const auto& info) { return std::string(info.param.name); });

// The exposure count of the scan parameters on a multiple-exposure model:
// the scan's line period is that many single ones; without the model's
// setting the count is not taken.
TEST_F(ScaledCommandBlockTest, TheExposureCountMultipliesTheLinePeriod) {
  auto period = [&](const char* multi, int exposures) {
    Settings({{"SkipAutoAfe", "1, 1, 1"}, {"MultiExposure", multi}});
    OpenDevice();
    EXPECT_EQ(Parameters(0, 0, 0, 300, 60, 100, 100, IMGDEF_GRAY8, 0, exposures), SCANDRV_OK);
    EXPECT_EQ(Run(SCANDRV_PREPARE_SCAN), SCANDRV_OK);
    std::vector<unsigned char> block(100 * 10);
    unsigned int delivered = 0;
    EXPECT_EQ(Run(SCANDRV_READ_LINES, block.data(), unsigned(block.size()), &delivered), SCANDRV_OK);
    EXPECT_EQ(delivered, 10u);
    const uint32_t lperiod = scanner->Field("LPERIOD").value_or(0);
    EXPECT_EQ(Run(SCANDRV_END_SCAN), SCANDRV_OK);
    CommandBlock::Release();
    opens_ = 0;
    vscan::VirtualBus::Instance().DetachAll();
    return lperiod;
  };
  const uint32_t single = period("1", 0);
  ASSERT_GT(single, 0u);
  EXPECT_EQ(period("1", 3), 3 * single);
  EXPECT_EQ(period("0", 3), single);
}

// ---- the carriage's return ----

// The end of a page answers while the carriage is on its way home; the next
// prepare writes nothing to the scanner before it is there, and its page
// comes whole.
TEST_F(ScaledCommandBlockTest, TheEndAnswersWhileTheCarriageReturnsAndThePrepareWaits) {
  Settings({{"SkipAutoAfe", "1, 1, 1"}});
  OpenDevice();
  GrayPage(3300);
  // What the end waited on the clock, not the machine's own delays.
  const uint64_t waited0 = platform::ThreadWaitedMicros();
  EXPECT_EQ(Run(SCANDRV_END_SCAN), SCANDRV_OK);
  const vscan::CarriageView v = scanner->Carriage();
  ASSERT_TRUE(v.moving);
  EXPECT_EQ(v.runDirection, -1);
  EXPECT_LT(Ticks(platform::ThreadWaitedMicros() - waited0), 30u);
  const uint64_t home = v.runEndMicros;
  const uint64_t mark = scanner->Requests().back().sequence;
  GrayPage(300);
  ExpectNoWriteBefore(mark, home);
  EXPECT_EQ(Run(SCANDRV_END_SCAN), SCANDRV_OK);
}

// A second open while the carriage returns from a page waits for it: nothing
// is written to the scanner (no controller reset) before the carriage is
// home; the next prepare does not write during the return either, and its
// page comes whole.
TEST_F(ScaledCommandBlockTest, ASecondOpenWaitsForTheReturnBeforeItResetsAnything) {
  Settings({{"SkipAutoAfe", "1, 1, 1"}});
  OpenDevice();
  GrayPage(3300);
  EXPECT_EQ(Run(SCANDRV_END_SCAN), SCANDRV_OK);
  const vscan::CarriageView v = scanner->Carriage();
  ASSERT_TRUE(v.moving);
  ASSERT_EQ(v.runDirection, -1);
  const uint64_t home = v.runEndMicros;
  const uint64_t mark = scanner->Requests().back().sequence;
  ASSERT_EQ(Run(SCANDRV_OPEN), SCANDRV_OK);
  ++opens_;
  EXPECT_GE(platform::NowMicros(), home) << "the open came back once the carriage was home";
  EXPECT_TRUE(scanner->Carriage().atHome);
  ExpectNoWriteBefore(mark, home);
  GrayPage(300);
  EXPECT_EQ(Run(SCANDRV_END_SCAN), SCANDRV_OK);
}

// The close while a held carriage returns answers 0 within the 3 s it gives
// the carriage, with the motor stopped and its supplies off; opened again,
// the device scans.
TEST_F(ScaledCommandBlockTest, TheCloseDuringTheReturnAnswers0AndCutsTheMotorSupplies) {
  Settings({{"SkipAutoAfe", "1, 1, 1"}});
  OpenDevice();
  GrayPage(3300);
  EXPECT_EQ(Run(SCANDRV_END_SCAN), SCANDRV_OK);
  ASSERT_TRUE(scanner->Carriage().moving);
  scanner->HoldCarriage(true);
  const uint64_t t0 = platform::NowMicros();
  EXPECT_EQ(Run(SCANDRV_CLOSE), SCANDRV_OK);
  EXPECT_LT(Ticks(platform::NowMicros() - t0), 180u + 30);
  EXPECT_FALSE(scanner->Carriage().moving);
  EXPECT_FALSE(scanner->Board().motorPowerOn);
  scanner->HoldCarriage(false);
  ASSERT_EQ(Run(SCANDRV_OPEN), SCANDRV_OK);
  GrayPage(300);
  EXPECT_EQ(Run(SCANDRV_END_SCAN), SCANDRV_OK);
}

// ---- the release ----

TEST_F(ScaledCommandBlockTest, ReleaseWhileAScanRunsStopsItAndClosesTheDevice) {
  Settings({{"SkipAutoAfe", "1, 1, 1"}});
  OpenDevice();
  scanner->SetImageBufferBytes(32 * 1024);  // some lines: the scan waits for the reader
  ASSERT_EQ(Parameters(0, 0, 0, 2550, 1500, 100, 100, IMGDEF_GRAY8), SCANDRV_OK);
  ASSERT_EQ(Run(SCANDRV_PREPARE_SCAN), SCANDRV_OK);
  std::vector<unsigned char> chunk(850 * 20);
  unsigned int delivered = 0;
  ASSERT_EQ(Run(SCANDRV_READ_LINES, chunk.data(), unsigned(chunk.size()), &delivered), SCANDRV_OK);
  ASSERT_EQ(delivered, 20u);
  const vscan::ScanCounts running = scanner->ScanLines();
  ASSERT_TRUE(running.acquiring || running.paused) << "the scan is under way";
  CommandBlock::Release();
  opens_ = 0;
  // Stopped: no more lines are made, the carriage comes to rest.
  const uint64_t made = scanner->ScanLines().linesMade;
  platform::SleepMs(1000);
  EXPECT_EQ(scanner->ScanLines().linesMade, made);
  EXPECT_FALSE(scanner->ScanLines().acquiring);
  EXPECT_TRUE(WaitUntil([&] { return !scanner->Carriage().moving; }, 20000));
  // The close's lamp writes went out, and the open count is back at 0: the
  // next open brings the chip up again.
  std::vector<int> lamp;
  for (const auto& w : scanner->RegisterWrites())
    if (w.reg == 3) lamp.push_back(w.value);
  ASSERT_GE(lamp.size(), 2u);
  EXPECT_EQ(lamp[lamp.size() - 2], 0x10);
  EXPECT_EQ(lamp.back(), 0x00);
  scanner->SetRegister(0xA2, 0);
  ASSERT_EQ(Run(SCANDRV_OPEN), SCANDRV_OK);
  ++opens_;
  EXPECT_EQ(scanner->Register(0xA2) & 0x1F, 15);
}

}  // namespace
