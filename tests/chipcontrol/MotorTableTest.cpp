// Motor tables: speed curves, speeds turned into step times of the motor
// timer, tables built from a model's slopes and curves, the scan table fitted
// to the scanning step time, and the tables, the static table and the GL846
// phase table as each chip's motor memory holds them afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "MotionFixture.h"

namespace {

using settings_test::Data;
using settings_test::Dict;
using settings_test::Key;
using settings_test::Str;

// A slope's setting value: 16-bit speeds, low byte first.
std::string Slope(const std::vector<int>& speeds) {
  std::vector<uint8_t> b;
  for (int s : speeds) {
    b.push_back(uint8_t(s));
    b.push_back(uint8_t(s >> 8));
  }
  return Data(b);
}
std::string Motor(const std::string& entries) {
  return Key("Motor") + Dict(entries);
}

std::vector<int> Ramp(int n, int first, int step) {
  std::vector<int> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[size_t(i)] = first + step * i;
  return v;
}

TEST(MotorCurve, SpeedsRiseAsThePowerOfTheShape) {
  struct Case {
    const char* what;
    int start, top, shape;
    std::vector<std::pair<int, int>> entries;  // index, speed
  };
  const Case cases[] = {
      {"shape 100: a straight ramp; entry 0 is 50 % of 3",
       50,
       1000,
       100,
       {{0, 1}, {1, 3}, {2, 7}, {3, 11}, {128, 501}, {253, 992}, {254, 996}, {255, 1000}}},
      {"start 0 gives 1, never 0", 0, 1000, 100, {{0, 1}, {1, 3}}},
      {"shape 50: squares; the first speeds are 0",
       50,
       2000,
       50,
       {{0, 1}, {1, 0}, {5, 0}, {6, 1}, {128, 503}, {255, 2000}}},
      {"shape 200: square roots", 50, 1000, 200, {{0, 31}, {1, 62}, {64, 500}, {255, 1000}}},
      {"start above 100 % of entry 1", 150, 1000, 100, {{0, 4}, {1, 3}}},
      {"speeds past 16 bits are held at 0xFFFF", 50, 100000, 100, {{100, 39215}, {200, 65535}, {255, 65535}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CAsic a;
    std::vector<unsigned short> t(256, 0xEEEE);
    a.GammaCurve(c.start, c.top, c.shape, t.data(), 256);
    for (auto [i, speed] : c.entries) EXPECT_EQ(t[size_t(i)], speed) << "entry " << i;
  }
  // The straight ramp is top x i / 255 throughout.
  CAsic a;
  std::vector<unsigned short> t(256);
  a.GammaCurve(50, 1000, 100, t.data(), 256);
  for (int i = 1; i < 256; ++i) EXPECT_EQ(t[size_t(i)], 1000 * i / 255) << i;
}

TEST(MotorCurve, AShapeOfZeroOrLessLeavesTheTableAlone) {
  CAsic a;
  for (int shape : {0, -50}) {
    std::vector<unsigned short> t(256, 0xEEEE);
    a.GammaCurve(50, 1000, shape, t.data(), 256);
    EXPECT_EQ(t, std::vector<unsigned short>(256, 0xEEEE)) << shape;
  }
  std::vector<unsigned short> one(2, 0xEEEE);
  a.GammaCurve(50, 1000, 100, one.data(), 1);
  EXPECT_EQ(one[0], 1000) << "a table of one entry holds the top speed";
  EXPECT_EQ(one[1], 0xEEEE);
}

// Step times k / speed, k the timer periods per second: 10^9 >> TGTIME over
// the motor unit time (ns).
TEST(MotorSpeeds, BecomeStepTimesOfTheMotorTimer) {
  struct Case {
    const char* what;
    uint16_t bcd;
    int mhz;
    std::vector<int> speeds, times;
    int tgtime, lperiod, expr;  // after; LPERIOD 64000 and EXPR 6400 before
  };
  const Case cases[] = {
      {"250 ns: k = 4000000", 0x602, 48, {400, 1000, 4000, 65535}, {10000, 4000, 1000, 61}, 0, 64000, 6400},
      {"a speed of 1 needs TGTIME 6 (k = 62500)", 0x602, 48, {1, 400}, {62500, 156}, 6, 1000, 100},
      {"a speed of 0 takes k", 0x602, 48, {0, 4000}, {62500, 15}, 6, 1000, 100},
      {"a restart converts the speeds as they came", 0x602, 48, {1000, 40}, {2000, 50000}, 1, 32000, 3200},
      {"GL646, 800 ns: TGTIME stops at 3 and the step is held", 0x101, 30, {1, 200}, {65535, 781}, 3, 8000, 800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestDriver d;
    d.Bcd(c.bcd);
    d.m_nSysClock = c.mhz;
    ASSERT_TRUE(d._TGTIME(0, false) && d._LPERIOD(64000, false) && d._EXPR(6400, false));
    std::vector<unsigned short> speeds(c.speeds.begin(), c.speeds.end());
    d.ConvertPPS(speeds.data(), speeds.data(), int(speeds.size()));
    EXPECT_EQ(std::vector<int>(speeds.begin(), speeds.end()), c.times);
    EXPECT_EQ(d._TGTIME(false), c.tgtime);
    EXPECT_EQ(d._LPERIOD(false), c.lperiod);
    EXPECT_EQ(d._EXPR(false), c.expr);
  }
}

TEST(MotorSpeeds, WithoutATimerClockNothingIsConverted) {
  TestDriver d;
  d.Bcd(0x602);
  d.m_nSysClock = 0;
  std::vector<unsigned short> speeds = {400, 800}, times = {7, 7};
  d.ConvertPPS(speeds.data(), times.data(), 2);
  EXPECT_EQ(times, (std::vector<unsigned short>{7, 7}));
  EXPECT_EQ(d._TGTIME(false), 0);
}

// A settings file read into d as the release number and system clock given
// have it; no device needed.
void LoadSettings(TestDriver& d, settings_test::TempResources& res, const std::string& body, uint16_t bcd, int mhz) {
  res.Write(settings_test::ModelPlist(body));
  ASSERT_TRUE(d.OpenRegistry(0x7A9B, 0x9100, 0, false));
  ASSERT_TRUE(d.ReadSettings(-1, -1, -1, -1));
  d.Bcd(bcd);
  d.m_nSysClock = mhz;
}

class MotorTables : public ::testing::Test {
 protected:
  void Load(const std::string& body, uint16_t bcd, int mhz) { LoadSettings(d, res_, body, bcd, mhz); }
  std::vector<int> Entries(const unsigned short* t, int from, int to) const {
    return std::vector<int>(t + from, t + to);
  }
  settings_test::TempResources res_;
  TestDriver d;
};

// The product's chip at STEPTIM 2 (1024 entries) and 48 MHz: k = 4000000.
const std::string kGl846 = Key("0") + Data({0x9D, 0x04});

TEST_F(MotorTables, AFastTableFromASlopeRunsAtMotorBackRatioAndGoesOnAtItsLastSpeed) {
  Load(kGl846 + Motor(Key("Slope") + Slope({400, 800, 1600, 3200})), 0x602, 48);
  unsigned short* t = nullptr;
  int count = 0;
  ASSERT_TRUE(d.GetFastTable(t, count));
  EXPECT_EQ(t, d.m_wFastTable);
  EXPECT_EQ(count, 4);
  // 85 % without the Add-On value: 340, 680, 1360, 2720 steps a second.
  EXPECT_EQ(Entries(t, 0, 4), (std::vector<int>{11764, 5882, 2941, 1470}));
  // The chip reads all 1024 entries: past the slope it keeps the last speed.
  EXPECT_EQ(Entries(t, 4, 1024), std::vector<int>(1020, 1470));
  EXPECT_EQ(d._TGTIME(false), 0);
}

TEST_F(MotorTables, TheSlopeOfTheStepAndCurrentSelectionComesFirst) {
  // STEPSEL 2 (register 0x60 bits 7-5): Slope20 is looked for first, its
  // speeds shifted to quarter steps; without it the plain Slope.
  Load(Key("0") + Data({0x9D, 0x04, 0x60, 0x40}) +
           Motor(Key("Slope") + Slope({400, 800}) + Key("Slope20") + Slope({250, 500, 1000})),
       0x602, 48);
  unsigned short* t = nullptr;
  int count = 0;
  ASSERT_TRUE(d.GetScanTable(t, count));
  EXPECT_EQ(t, d.m_wScanTable);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(Entries(t, 0, 3), (std::vector<int>{4000, 2000, 1000}));  // 1000, 2000, 4000 steps a second
  // The scan table is not scaled by MotorBackRatio.
  ASSERT_TRUE(d._STEPSEL(1, false));
  ASSERT_TRUE(d.GetScanTable(t, count));
  EXPECT_EQ(count, 2);
  EXPECT_EQ(Entries(t, 0, 2), (std::vector<int>{5000, 2500}));  // the plain slope at half steps
}

TEST_F(MotorTables, TheFeederUsesTheSecondBackRatio) {
  struct Case {
    const char* ratio;
    bool adf;
    int first;  // step time of 1000 steps a second at the ratio
  };
  const Case cases[] = {{"85, 50", true, 8000}, {"85, 50", false, 4705}, {"85, 0", true, 4705}, {"60", false, 6666}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ratio << (c.adf ? " with" : " without") << " the ADF flag");
    settings_test::TempResources res;
    TestDriver e;
    LoadSettings(
        e, res,
        kGl846 + Key("Add-On") + Dict(Key("MOTORBACKRATIO") + Str(c.ratio)) + Motor(Key("Slope") + Slope({1000})),
        0x602, 48);
    if (HasFatalFailure()) return;
    e.m_bAdf = c.adf;
    unsigned short* t = nullptr;
    int count = 0;
    ASSERT_TRUE(e.GetFastTable(t, count));
    EXPECT_EQ(t[0], c.first);
  }
}

// Mend: a slope speed that the step selection shifts past 16 bits is held at
// 0xFFFF, as a curve's speeds are, and the driver says so; it used to wrap to
// a crawl (65536 to 0, 80000 to 14464).
TEST_F(MotorTables, SlopeSpeedsShiftedPast16BitsAreHeldAtTheTop) {
  // STEPSEL 2: 1000, 16384 and 20000 full steps a second are 4000, 65536 and
  // 80000 quarter steps.
  Load(Key("0") + Data({0x9D, 0x04, 0x60, 0x40}) + Motor(Key("Slope") + Slope({1000, 16384, 20000})), 0x602, 48);
  unsigned short* t = nullptr;
  int count = 0;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(d.GetScanTable(t, count));
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("held at 0xFFFF"), std::string::npos) << said;
  EXPECT_EQ(Entries(t, 0, 3), (std::vector<int>{1000, 61, 61}));  // 4000000 / 4000 and / 65535
  EXPECT_EQ(d._TGTIME(false), 0) << "no speed became 0";
  // Speeds that fit say nothing.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(d._STEPSEL(1, false));
  ASSERT_TRUE(d.GetScanTable(t, count));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Mend: a slope longer than the chip's table is cut to it; it would run past
// the table's slot in the chip's memory.
TEST_F(MotorTables, ASlopeLongerThanTheChipsTableIsCutToIt) {
  Load(Key("0") + Data({0x9D, 0x00}) + Motor(Key("Slope") + Slope(Ramp(300, 1000, 10))), 0x400, 48);
  unsigned short* t = nullptr;
  int count = 0;
  ASSERT_TRUE(d.GetScanTable(t, count));
  EXPECT_EQ(count, 256);  // STEPTIM 0 on a GL843
  EXPECT_EQ(t[0], 4000);
  EXPECT_EQ(t[255], 4000000 / (1000 + 2550));
  EXPECT_EQ(t[256], t[255]) << "the slope's cut end holds the last step time";
  EXPECT_EQ(t[299], t[255]);
}

TEST_F(MotorTables, AnEmptySlopeCountsAsNone) {
  Load(kGl846 + Motor(Key("Slope") + Data({}) + Key("CURVE") + Str("100, 4000, 100")), 0x602, 48);
  unsigned short* t = nullptr;
  int count = 0;
  ASSERT_TRUE(d.GetScanTable(t, count));
  EXPECT_EQ(count, 1024);  // the curve's, over the whole table
  const int k = (1000000000 >> d._TGTIME(false)) / 250;
  EXPECT_EQ(t[1023], k / 4000);
}

TEST_F(MotorTables, ACurveFillsTheWholeTable) {
  // GL843Ex at STEPTIM 0: 256 entries; the curve of shape 100 starts at a
  // speed of 1, which needs TGTIME 6: k = 62500.
  Load(Key("0") + Data({0x9D, 0x00}) + Motor(Key("CURVE") + Str("50, 1000, 100")), 0x500, 48);
  ASSERT_TRUE(d._LPERIOD(64000, false) && d._EXPR(6400, false) && d._EXPG(3200, false) && d._EXPB(640, false));
  unsigned short* t = nullptr;
  int count = 0;
  ASSERT_TRUE(d.GetScanTable(t, count));
  EXPECT_EQ(count, 256);
  EXPECT_EQ(d._TGTIME(false), 6);
  EXPECT_EQ(d._LPERIOD(false), 1000);
  EXPECT_EQ(d._EXPR(false), 100);
  EXPECT_EQ(d._EXPG(false), 50);
  EXPECT_EQ(d._EXPB(false), 10);
  EXPECT_EQ(Entries(t, 0, 4), (std::vector<int>{62500, 20833, 8928, 5681}));  // speeds 1, 3, 7, 11
  EXPECT_EQ(t[255], 62);                                                      // 1000 steps a second
  // The fast table's top speed is 85 % of the curve's: 850, at TGTIME 6.
  ASSERT_TRUE(d.GetFastTable(t, count));
  EXPECT_EQ(t[255], 62500 / 850);
}

TEST_F(MotorTables, TheCurveKeyFollowsTheFeederAndLockFlagsAndTheSelection) {
  Load(Key("0") + Data({0x9D, 0x00}) +
           Motor(Key("CURVE") + Str("100, 20000, 100") + Key("CURVE00") + Str("100, 30000, 100") + Key("LockCurve") +
                 Str("100, 15000, 100") + Key("ADFCURVE") + Str("100, 40000, 100")),
       0x400, 40);  // 300 ns: k = 3333333
  struct Case {
    bool adf, lock;
    int topTime;
  };
  // The scan table, step selection 0 and current 0: the suffixed key first.
  const Case cases[] = {{false, false, 3333333 / 30000},
                        {false, true, 3333333 / 15000},
                        {true, false, 3333333 / 40000},
                        {true, true, 3333333 / 40000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ADF " << c.adf << " lock " << c.lock);
    ASSERT_TRUE(d._TGTIME(0, false));
    d.m_bAdf = c.adf;
    d.m_bLock = c.lock;
    unsigned short* t = nullptr;
    int count = 0;
    ASSERT_TRUE(d.GetScanTable(t, count));
    EXPECT_EQ(t[255], c.topTime);
  }
}

TEST_F(MotorTables, WithoutSlopeOrCurveOrWithABadCurveNothingIsBuilt) {
  const std::string curves[] = {"", Key("CURVE") + Str("50, 1000, 0"), Key("CURVE") + Str("50, 1000, -100")};
  for (const std::string& curve : curves) {
    SCOPED_TRACE(curve);
    settings_test::TempResources res;
    TestDriver e;
    LoadSettings(e, res, kGl846 + Motor(curve), 0x602, 48);
    if (HasFatalFailure()) return;
    std::fill(e.m_wScanTable, e.m_wScanTable + 2048, 0x1234);
    unsigned short* t = nullptr;
    int count = -1;
    EXPECT_FALSE(e.GetScanTable(t, count));
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(e.m_wScanTable[0], 0x1234);
    EXPECT_EQ(e.m_wScanTable[2047], 0x1234);
    EXPECT_FALSE(e.SetSTEPNO(600, false));
  }
}

// Mend: a motor timer without a clock (SCANMOD 2, or no system clock) would
// divide by zero; no table is built.
TEST_F(MotorTables, WithoutATimerClockNoTableIsBuilt) {
  Load(kGl846 + Motor(Key("Slope") + Slope({400})), 0x602, 48);
  ASSERT_TRUE(d._TGTIME(0, false));
  d.m_reg[0x06] = 0x40;  // SCANMOD 2: no pixel clock
  unsigned short* t = nullptr;
  int count = 0;
  EXPECT_FALSE(d.GetFastTable(t, count));
  d.m_reg[0x06] = 0;
  d.m_nSysClock = 0;
  EXPECT_FALSE(d.GetFastTable(t, count));
  EXPECT_EQ(d.m_wFastTable[0], 0);
}

// The scanning step time s = ((LINESEL << MULDMYLN) + 1) x LPERIOD x ydpi /
// (MotorDpi << STEPSEL); the table is clamped at s from the first entry not
// longer than it, and STEPNO and FASTNO count the acceleration.
TEST_F(MotorTables, SetStepnoClampsTheScanTableAtTheScanningStepTime) {
  struct Case {
    const char* what;
    uint16_t bcd;
    int steptim, lperiod, ydpi;
    bool cisColour;
    int reach, s, stepno;  // first clamped entry, the step time, the count set
    int tgtime, lperiodAfter;
  };
  // Speeds 1000 + 100 i: step times 4000, 3636, 3333, ... 2105 (i = 9), 2000 (i = 10).
  const Case cases[] = {
      {"GL843, STEPTIM 2, reached at 10: (4 + 10) / 4", 0x400, 2, 4000, 600, false, 10, 2000, 3, 0, 4000},
      {"GL841 reached at 10: (11 + 1) / 2", 0x302, 0, 4000, 600, false, 10, 2000, 6, 0, 4000},
      // Reached at a multiple of the unit: the count takes the group it opens.
      {"GL843, STEPTIM 2, reached at 8: (4 + 8) / 4", 0x400, 2, 4444, 600, false, 8, 2222, 3, 0, 4444},
      {"GL843, STEPTIM 3, reached at 8: (8 + 8) / 8", 0x400, 3, 4444, 600, false, 8, 2222, 2, 0, 4444},
      {"GL841 reached at 8: (9 + 1) / 2", 0x302, 0, 4444, 600, false, 8, 2222, 5, 0, 4444},
      {"GL646 reached at 10: 11", 0x101, 0, 4000, 600, false, 10, 2000, 11, 0, 4000},
      {"never reached: the last entry, (4 + 15) / 4", 0x400, 2, 2000, 600, false, 15, 1000, 4, 0, 2000},
      {"a contact sensor in colour takes three lines: 3 x 666", 0x602, 2, 4000, 200, true, 11, 1998, 3, 0, 4000},
      {"beyond 16 bits: TGTIME up, s and LPERIOD halved", 0x400, 0, 60000, 2400, false, 0, 60000, 1, 1, 30000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    settings_test::TempResources res;
    TestDriver e;
    LoadSettings(e, res, Key("MotorDpi") + Str("1200, 0") + Motor(Key("Slope") + Slope(Ramp(16, 1000, 100))), c.bcd,
                 c.bcd < 0x300 ? 30 : 48);
    if (HasFatalFailure()) return;
    if (c.bcd < 0x300) e.m_reg[0x05] = 0x01;  // BASESEL 1: 12 clocks a count, 400 ns
    ASSERT_TRUE(e._STEPTIM(c.steptim, false) && e._LPERIOD(c.lperiod, false) && e._EXPR(20000, false));
    if (c.cisColour) {
      ASSERT_TRUE(e._CISSET(1, false) && e._FILTER(0, false));
    }
    if (c.bcd < 0x300) {
      // 400 ns: speeds 1000 + 100 i give 2500, ..., 1250 (i = 10); s = 1250 by the line period.
      ASSERT_TRUE(e._LPERIOD(c.lperiod * 1250 / 2000, false));
    }
    ASSERT_TRUE(e.SetSTEPNO(c.ydpi, false));
    const int s = c.bcd < 0x300 ? 1250 : c.s;
    EXPECT_EQ(e._TGTIME(false), c.tgtime);
    EXPECT_EQ(e._LPERIOD(false), c.bcd < 0x300 ? 2500 : c.lperiodAfter);
    EXPECT_EQ(e._EXPR(false), 20000 >> c.tgtime);
    if (c.reach > 0) {
      EXPECT_GT(e.m_wScanTable[c.reach - 1], s);
    }
    const int entries = c.bcd > 0x3FF ? 256 << c.steptim : e.MaxStep();
    for (int i = c.reach; i < entries; ++i) ASSERT_EQ(e.m_wScanTable[i], s) << i;
    EXPECT_EQ(e._STEPNO(false), c.stepno);
    EXPECT_EQ(e.m_reg[0x24], c.stepno) << "FASTNO";
  }
}

// Mend: when the table's own build has to lengthen the timer period, the
// scanning step time is counted in the longer period too; the scan keeps
// its speed.
TEST_F(MotorTables, AScanTableThatLengthensTheTimerPeriodKeepsTheScanningSpeed) {
  Load(Key("MotorDpi") + Str("1200, 0") + Motor(Key("Slope") + Slope({30, 1000, 2000, 4000})), 0x400, 48);
  ASSERT_TRUE(d._STEPTIM(2, false) && d._LPERIOD(4000, false));
  ASSERT_TRUE(d.SetSTEPNO(600, false));
  // s = 2000 periods of 250 ns; a speed of 30 needs TGTIME 2 (k = 1000000):
  // 33333, 1000, 500, 250; s is then 500 periods of 1 us, the same 0.5 ms.
  EXPECT_EQ(d._TGTIME(false), 2);
  EXPECT_EQ(d._LPERIOD(false), 1000);
  EXPECT_EQ(Entries(d.m_wScanTable, 0, 4), (std::vector<int>{33333, 1000, 500, 500}));
  EXPECT_EQ(d._STEPNO(false), 1);  // (4 + 2) / 4
}

// Mend: a model without MotorDpi would divide by zero; nothing is set.
TEST_F(MotorTables, SetStepnoWithoutMotorResolutionSetsNothing) {
  Load(Key("MotorDpi") + Str("0, 0") + Motor(Key("Slope") + Slope({1000})), 0x400, 48);
  ASSERT_TRUE(d._LPERIOD(4000, false) && d._STEPNO(9, false));
  EXPECT_FALSE(d.SetSTEPNO(600, false));
  EXPECT_EQ(d._LPERIOD(false), 4000);
  EXPECT_EQ(d._STEPNO(false), 9);
}

// ---- the tables in each chip's motor memory ----

struct Generation {
  const char* fixture;  // empty: the product's own settings file
  const char* model;
  struct Slot {
    uint32_t address;
    bool tableMemory;
    int entries;
  };
  std::vector<Slot> scan, fast;
};

void PrintTo(const Generation& g, std::ostream* os) {
  *os << g.model;
}

class MotorMemory : public MotionTest, public testing::WithParamInterface<Generation> {
 protected:
  std::vector<uint8_t> Stored(const Generation::Slot& s) {
    return s.tableMemory ? scanner->TableMemory(uint16_t(s.address), size_t(2 * s.entries))
                         : scanner->Memory(s.address, size_t(2 * s.entries));
  }
};

TEST_P(MotorMemory, TheTablesLandInTheChipsSlots) {
  const Generation& g = GetParam();
  OpenWith(g.fixture, g.model);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(drv._LPERIOD(3000, false));
  ASSERT_TRUE(drv.SetSTEPNO(300, false));
  ASSERT_TRUE(drv.WriteScanTable());
  for (const auto& s : g.scan) {
    SCOPED_TRACE(testing::Message() << "scan slot at 0x" << std::hex << s.address);
    EXPECT_EQ(Stored(s), TableBytes(drv.m_wScanTable, size_t(s.entries)));
  }
  ASSERT_TRUE(drv.WriteFastTable());
  for (const auto& s : g.fast) {
    SCOPED_TRACE(testing::Message() << "fast slot at 0x" << std::hex << s.address);
    EXPECT_EQ(Stored(s), TableBytes(drv.m_wFastTable, size_t(s.entries)));
    EXPECT_NE(drv.m_wFastTable[s.entries - 1], 0);
  }
  if (drv.Bcd() > 0x3FF && drv.Bcd() < 0x600) {
    EXPECT_EQ(scanner->Register(0x5B) & 0x40, 0) << "MTRTBL cleared after the table-memory write";
  }
}

// Slots: GL646 and GL841 at 32 x (0x800 + 16 or 32 x (slot - 1)) of DRAM,
// the GL843s in table memory at 0x3800 + 0x800 x slot, the GL846 at
// 0x10000000 + 0x4000 x (slot - 1).
INSTANTIATE_TEST_SUITE_P(
    PerChip, MotorMemory,
    testing::Values(Generation{"motion-gl646", "gl646", {{0x10000, false, 256}}, {{0x10200, false, 256}}},
                    Generation{"motion-gl841",
                               "gl841",
                               {{0x10000, false, 512}, {0x10400, false, 512}, {0x10800, false, 512}},
                               {{0x10C00, false, 512}}},
                    Generation{"motion-gl843",
                               "gl843",
                               {{0x4000, true, 512}, {0x4800, true, 512}, {0x5000, true, 256}},
                               {{0x5800, true, 512}}},
                    Generation{"motion-gl843ex",
                               "gl843ex",
                               {{0x4000, true, 256}, {0x4800, true, 256}, {0x5000, true, 256}},
                               {{0x5800, true, 256}}},
                    Generation{"",
                               "default",
                               {{0x10000000, false, 1024}, {0x10004000, false, 1024}, {0x10008000, false, 256}},
                               {{0x1000C000, false, 1024}, {0x10010000, false, 1024}}}),
    [](const testing::TestParamInfo<Generation>& p) { return std::string(p.param.model); });

// Mend: on the GL646 the user-data records follow the fast table's slot; a
// slope longer than the table would have run over them.
TEST_F(MotionTest, AGl646SlopeLongerThanItsTableLeavesTheUserRecordsAlone) {
  using settings_test::Data;
  OpenWithPlist(Key("0") + Data({0x6A, 0x00}) + Key("MotorDpi") + Str("600, 0") + Key("UnitDpi") + Str("600") +
                    Motor(Key("Slope") + Slope(Ramp(300, 300, 10))),
                "gl646");
  if (HasFatalFailure()) return;
  for (int i = 0; i < 24; ++i) drv.m_UserData[2 + i] = uint8_t(0xA0 + i);
  ASSERT_TRUE(drv.WriteUserData(1));
  drv.m_nLampStartTick = 1234;
  ASSERT_TRUE(drv.WriteUserData(0));
  const auto lamp = scanner->UserRecord(0), origins = scanner->UserRecord(1);
  std::string log = Printed([&] { EXPECT_TRUE(drv.WriteFastTable()); });
  EXPECT_NE(log.find("cut"), std::string::npos) << log;
  EXPECT_EQ(scanner->UserRecord(0), lamp);
  EXPECT_EQ(scanner->UserRecord(1), origins);
  EXPECT_EQ(scanner->Memory(0x10200, 512), TableBytes(drv.m_wFastTable, 256));
}

// Left open by the chip: a GL843 table of 2048 entries (STEPTIM 3) does not
// fit its 2048-byte table-memory slot; the write is refused, nothing sent.
TEST_F(MotionTest, AGl843TableTooLongForItsSlotIsRefused) {
  OpenWith("motion-gl843", "gl843");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(drv._STEPTIM(3, false));
  unsigned short* t = nullptr;
  int count = 0;
  ASSERT_TRUE(drv.GetScanTable(t, count));
  scanner->ClearLog();
  EXPECT_FALSE(drv.WriteScanTable());
  EXPECT_FALSE(drv.WriteFastTable());
  EXPECT_TRUE(scanner->Requests().empty());
  EXPECT_EQ(scanner->TableMemory(0x4000, 16), std::vector<uint8_t>(16, 0));
}

TEST_F(MotionTest, AFailedWriteStopsTheSlotsThatFollow) {
  OpenWith("", "default");
  if (HasFatalFailure()) return;
  std::fill(drv.m_wScanTable, drv.m_wScanTable + 2048, 0x0777);
  scanner->FailNextRequests(6);  // every try of the first request
  EXPECT_FALSE(drv.WriteScanTable());
  EXPECT_EQ(scanner->Memory(0x10004000, 8), std::vector<uint8_t>(8, 0)) << "slot 2 not written";
  EXPECT_TRUE(drv.WriteScanTable());
  EXPECT_EQ(scanner->Memory(0x10008000, 2), (std::vector<uint8_t>{0x77, 0x07}));
}

TEST_F(MotionTest, TheStaticTableHoldsOneStepTime) {
  struct Case {
    const char* fixture;
    const char* model;
    bool cisColour;
    std::vector<uint32_t> slots;  // DRAM or bus addresses
    int entries;
  };
  const Case cases[] = {
      {"", "default", true, {0x10000000, 0x10004000, 0x10008000}, 2},  // the GL846 takes no triple
      {"motion-gl841", "gl841", true, {0x10000, 0x10400, 0x10800}, 6},
      {"motion-gl841", "gl841", false, {0x10000, 0x10400, 0x10800}, 2},
      {"motion-gl646", "gl646", false, {0x10000}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.model << (c.cisColour ? " CIS colour" : ""));
    OpenWith(c.fixture, c.model);
    ASSERT_TRUE(drv._CISSET(c.cisColour ? 1 : 0, false) && drv._FILTER(c.cisColour ? 0 : 2, false));
    ASSERT_TRUE(drv.WriteStaticScanTable(2, 0x1357));
    for (uint32_t a : c.slots) {
      auto stored = scanner->Memory(a, size_t(2 * c.entries + 2));
      std::vector<uint8_t> want;
      for (int i = 0; i < c.entries; ++i) want.insert(want.end(), {0x57, 0x13});
      want.insert(want.end(), {0, 0});
      EXPECT_EQ(stored, want) << std::hex << a;
    }
  }
  // A count past the chip's table is refused.
  scanner->ClearLog();
  EXPECT_FALSE(drv.WriteStaticScanTable(257, 1));
  EXPECT_FALSE(drv.WriteStaticScanTable(0, 1));
  EXPECT_TRUE(scanner->Requests().empty());
}

TEST_F(MotionTest, WriteMotorTableRefusesSlotsTheChipDoesNotHave) {
  OpenWith("motion-gl646", "gl646");
  unsigned short t[4] = {1, 2, 3, 4};
  scanner->ClearLog();
  EXPECT_FALSE(drv.WriteMotorTable(4, 0, t));
  EXPECT_FALSE(drv.WriteMotorTable(4, 3, t)) << "the GL646's user records lie there";
  EXPECT_FALSE(drv.WriteMotorTable(257, 1, drv.m_wScanTable));
  EXPECT_FALSE(drv.WriteMotorTable(-1, 1, t));
  EXPECT_TRUE(scanner->Requests().empty());
  EXPECT_TRUE(drv.WriteMotorTable(4, 2, t));
  EXPECT_EQ(scanner->Memory(0x10200, 8), (std::vector<uint8_t>{1, 0, 2, 0, 3, 0, 4, 0}));
}

// ---- the GL846 phase table ----

TEST_F(MotionTest, ThePhaseTableOfEachKindReachesTheMotor) {
  OpenWith("", "default");
  if (HasFatalFailure()) return;
  std::vector<uint16_t> first(64, 0);
  const uint16_t codes[16] = {0x33, 0x32, 0x35, 0x38, 0x3C, 0x18, 0x15, 0x12,
                              0x03, 0x02, 0x05, 0x08, 0x0C, 0x28, 0x25, 0x22};
  for (int k = 0; k < 16; ++k) first[size_t(4 * k)] = codes[k];
  EXPECT_EQ(std::vector<uint16_t>(g_wMotorPhaseTable, g_wMotorPhaseTable + 64), first);

  EXPECT_TRUE(drv.WriteMotorPhaseTable(1));
  EXPECT_EQ(scanner->MotorPhaseTable(), first);
  EXPECT_EQ(scanner->MotorSpiStarts(), 0);
  EXPECT_TRUE(Writes().empty()) << "kind 1 writes no register";

  Mark();
  EXPECT_TRUE(drv.WriteMotorPhaseTable(2));
  const auto second = scanner->MotorPhaseTable();
  EXPECT_EQ(second[0], 0x3FC0);
  EXPECT_EQ(second[17], 0x217E);
  EXPECT_EQ(second[63], 0x1FC5);
  EXPECT_EQ(second, std::vector<uint16_t>(g_wMotorPhaseTable + 64, g_wMotorPhaseTable + 128));
  EXPECT_EQ(scanner->MotorSpiStarts(), 1);
  std::vector<std::pair<int, int>> regs;
  for (auto& w : Writes()) regs.emplace_back(w.reg, w.value);
  const std::vector<std::pair<int, int>> want = {{0xC0, 0x40}, {0xC1, 0}, {0xC2, 0}, {0xC3, 0},
                                                 {0xC4, 1},    {0xBB, 0}, {0xBC, 0}};
  ASSERT_GE(regs.size(), want.size() + 2);
  const std::vector<std::pair<int, int>> first7(regs.begin(), regs.begin() + 7);
  EXPECT_EQ(first7, want);
  EXPECT_EQ(regs[7].first, 0x9F);
  EXPECT_EQ(regs[7].second & 0x20, 0x20);
  EXPECT_EQ(regs[8].first, 0x9F);
  EXPECT_EQ(regs[8].second & 0x20, 0);

  EXPECT_TRUE(drv.WriteMotorPhaseTable(3));
  EXPECT_EQ(scanner->MotorPhaseTable(), std::vector<uint16_t>(64, 0)) << "any other kind loads zeros";
}

TEST_F(MotionTest, BelowTheGl846ThePhaseTableIsNoWork) {
  OpenWith("motion-gl843", "gl843");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(drv.WriteMotorPhaseTable(1));
  EXPECT_TRUE(drv.WriteMotorPhaseTable(2));
  EXPECT_TRUE(scanner->Requests().empty());
}

}  // namespace
