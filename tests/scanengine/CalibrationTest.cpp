// The calibration sequence on the product's model against the virtual
// scanner: which measurement steps run for SkipAutoAfe and ShadingFile, the
// adapter-ready test, the infrared select, the feeder selects, the parked
// carriage's homing and return, a second call, and what a failed run puts
// back. The four measurement steps are scripted here (their calls recorded,
// their results chosen); everything around them is the library's.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ModelFile.h"

namespace {

// The scripted measurement steps: the order they were called in, what each
// answers and does.
struct Script {
  std::string calls;
  std::map<char, bool> results;  // missing: true
  std::map<char, std::function<void(CScan&)>> actions;
  bool Step(char step, CScan& scan) {
    calls += step;
    if (auto a = actions.find(step); a != actions.end()) a->second(scan);
    auto r = results.find(step);
    return r == results.end() || r->second;
  }
};
Script* g_script = nullptr;

bool Run(char step, CScan& scan) {
  return g_script ? g_script->Step(step, scan) : false;
}

}  // namespace

bool CScan::ZeroOffset() {
  return Run('O', *this);
}
bool CScan::MaximizeGain() {
  return Run('G', *this);
}
bool CScan::DarkShading() {
  // The dark pass leaves its work buffer for the white pass.
  if (!m_pRing) m_pRing = new unsigned char[64];
  return Run('D', *this);
}
bool CScan::WhiteShading() {
  return Run('W', *this);
}

namespace {

class CalibrationTest : public ProductDeviceTest {
 protected:
  void SetUp() override {
    ProductDeviceTest::SetUp();
    g_script = &script;
  }
  void TearDown() override {
    g_script = nullptr;
    ProductDeviceTest::TearDown();
  }
  void Open(std::map<std::string, std::string> strings, const model_file::Bytes& data = {}) {
    ProductDeviceTest::Open(strings, data);
    scan.m_nSource = 0;
    scan.m_imgReq = tagIMG{24, 300, 300, 0, 0, 900, 300, 300, 1, 0, 128};
    scan.m_nLastError = 7;
  }
  int Dev(const char* field) const { return int(*scanner->Field(field)); }
  struct Access : TestScan {
    using CScan::m_nAdfPageCount;
  };
  Access& A() { return static_cast<Access&>(scan); }
  Script script;
};

struct TableCase {
  const char* name;
  const char* skip;              // SkipAutoAfe
  std::map<char, bool> results;  // the steps that fail
  const char* calls;             // the steps run, in order
  bool result;
  bool shadingOff;  // DVDSET 0 queued
};

class DecisionTable : public CalibrationTest, public ::testing::WithParamInterface<TableCase> {};

// Which steps run and what the run answers; the work buffer is gone after
// every run that got so far, and the last error stays.
TEST_P(DecisionTable, StepsAndResult) {
  const TableCase& c = GetParam();
  Open({{"SkipAutoAfe", c.skip}});
  script.results = c.results;
  scan.m_pRing = new unsigned char[16];
  EXPECT_EQ(scan.Calibration(), c.result);
  EXPECT_EQ(script.calls, c.calls);
  EXPECT_EQ(scan._DVDSET(false), c.shadingOff ? 0 : 1);
  EXPECT_EQ(scan.m_pRing, nullptr);
  EXPECT_EQ(scan.GetMyLastError(), 7);
  EXPECT_TRUE(scan.CalibrationStatus());
}

INSTANTIATE_TEST_SUITE_P(SkipAutoAfe, DecisionTable,
                         ::testing::Values(TableCase{"AllSteps", "0,0,0", {}, "OGDW", true, false},
                                           TableCase{"NoOffsetGain", "1,0,0", {}, "DW", true, false},
                                           TableCase{"NoDark", "0,1,0", {}, "OGW", true, false},
                                           TableCase{"NoWhite", "0,0,1", {}, "OGD", true, false},
                                           TableCase{"NoShading", "0,1,1", {}, "OG", true, true},
                                           TableCase{"Nothing", "1,1,1", {}, "", true, true},
                                           TableCase{"SkipsOtherThanOne", "1,2,1", {}, "", true, false},
                                           TableCase{"OffsetFails", "0,1,0", {{'O', false}}, "O", false, false},
                                           TableCase{"GainFails", "0,0,0", {{'G', false}}, "OG", false, false},
                                           TableCase{"DarkFails", "0,0,0", {{'D', false}}, "OGD", false, false},
                                           TableCase{"WhiteFails", "0,0,0", {{'W', false}}, "OGDW", false, false},
                                           TableCase{
                                               "OffsetFailsNoShading", "0,1,1", {{'O', false}}, "O", false, false}),
                         [](const ::testing::TestParamInfo<TableCase>& i) { return std::string(i.param.name); });

// Stored shading is loaded instead of any measurement, whatever SkipAutoAfe
// holds; with no record to load the run fails with -1.
TEST_F(CalibrationTest, StoredShadingMeasuresNothing) {
  for (const char* skip : {"0,0,0", "1,1,1"}) {
    Open({{"ShadingFile", "300,0,0,0"}, {"SkipAutoAfe", skip}});
    script.calls.clear();
    EXPECT_FALSE(scan.Calibration()) << skip;
    EXPECT_EQ(script.calls, "") << skip;
    EXPECT_EQ(scan.GetMyLastError(), CScan::kErrorShadingNotLoaded) << skip;
  }
}

// A second call without a new request answers true and touches nothing,
// also after a failed first run; CalibrationStatus(false) makes it run again.
TEST_F(CalibrationTest, OncePerScan) {
  Open({});
  script.results = {{'O', false}};
  EXPECT_FALSE(scan.Calibration());
  scanner->ClearLog();
  script.calls.clear();
  EXPECT_TRUE(scan.Calibration());
  EXPECT_EQ(script.calls, "");
  EXPECT_TRUE(scanner->Requests().empty());
  scan.CalibrationStatus(false);
  EXPECT_FALSE(scan.Calibration());
  EXPECT_EQ(script.calls, "O");
}

// A scan whose set-up is refused (DRAMSEL 0 has no memory size: no layout)
// is not measured, and the run fails; so does the next call, which tries the
// set-up again.
TEST_F(CalibrationTest, ARefusedSetUpFailsTheRun) {
  Open({}, {{"0", {0x01, 0x80, 0x04, 0x00, 0x05, 0x40, 0x0B, 0x68, 0x9D, 0x04}}});
  EXPECT_FALSE(scan.Calibration());
  EXPECT_EQ(script.calls, "");
  EXPECT_FALSE(scan.CalibrationStatus());
  EXPECT_FALSE(scan.Calibration());
  EXPECT_EQ(script.calls, "");
}

// ---- the transparency adapter's ready line ----

constexpr int kReadyReg = 0xBF;

struct ReadyCase {
  const char* name;
  const char* mask;  // CisTAReadyMask
  int level;         // the register on the device
  bool ready;
};

class AdapterReady : public CalibrationTest, public ::testing::WithParamInterface<ReadyCase> {};

TEST_P(AdapterReady, TestsTheMaskedRegister) {
  const ReadyCase& c = GetParam();
  Open({{"CisTAReadyMask", c.mask}});
  scanner->SetRegister(kReadyReg, uint8_t(c.level));
  scan.m_pRing = new unsigned char[16];
  unsigned char* const ring = scan.m_pRing;
  EXPECT_EQ(scan.Calibration(), c.ready);
  EXPECT_EQ(script.calls, c.ready ? "OGDW" : "");
  EXPECT_EQ(scan.GetMyLastError(), c.ready ? 7 : CScan::kErrorTaNotReady);
  if (!c.ready) {
    EXPECT_EQ(scan.m_pRing, ring) << "the work buffer stays as it was";
    delete[] scan.m_pRing;
    scan.m_pRing = nullptr;
  }
}

INSTANTIATE_TEST_SUITE_P(Masks, AdapterReady,
                         ::testing::Values(ReadyCase{"Ready", "0xBF,0x30,0x10", 0x1F, true},
                                           ReadyCase{"NotReady", "0xBF,0x30,0x10", 0x2F, false},
                                           ReadyCase{"LowBytesCompared", "0xBF,0x130,0x210", 0x10, true},
                                           ReadyCase{"NoTest", "0,0x30,0x10", 0x00, true}),
                         [](const ::testing::TestParamInfo<ReadyCase>& i) { return std::string(i.param.name); });

// No adapter test reads no register, for the feeder too.
TEST_F(CalibrationTest, NoAdapterTestReadsNothing) {
  Open({{"CisTAReadyMask", "0,0x30,0x10"}});
  scan.m_nSource = 4;
  scanner->ClearLog();
  EXPECT_TRUE(scan.Calibration());
  for (int r : RegistersRead(scanner->Requests())) EXPECT_NE(r, 0) << "register 0 read";
}

// ---- the infrared select ----

constexpr int kIrReg = 0xBE;

// An infrared scan switches the lamp off and sets the select bits before it
// measures; a scan without the IR flag leaves both.
TEST_F(CalibrationTest, InfraredSelect) {
  for (bool ir : {true, false}) {
    Open({{"IRMask", "0xBE,0x0C,0x04"}});
    scan.m_bIR = ir;
    scanner->SetRegister(kIrReg, 0xFF);
    ASSERT_TRUE(scan._LAMPPWR(1, true));
    int lampAtDark = -1, irAtDark = -1;
    script.actions['D'] = [&](CScan&) {
      lampAtDark = Dev("LAMPPWR");
      irAtDark = scanner->Register(kIrReg);
    };
    script.calls.clear();
    EXPECT_TRUE(scan.Calibration());
    EXPECT_EQ(lampAtDark, ir ? 0 : 1) << ir;
    EXPECT_EQ(irAtDark, ir ? 0xF7 : 0xFF) << ir;
    EXPECT_EQ(scanner->Register(kIrReg), ir ? 0xF7 : 0xFF) << "a calibrated scan keeps its lamp select";
  }
}

// ---- the feeder's selects ----

// On the first page of a feeder run the home sensor and the selects are
// switched to the flatbed for the measurement and back after it, also when
// the run fails or stops at the adapter test; on later pages they are left.
TEST_F(CalibrationTest, FeederSelects) {
  struct Case {
    int page;
    const char* mask;
    bool failStep;
  };
  for (const Case& c :
       {Case{0, "0,0,0", false}, Case{0, "0,0,0", true}, Case{0, "0xBF,0x30,0x10", false}, Case{2, "0,0,0", false}}) {
    SCOPED_TRACE(testing::Message() << "page " << c.page << " mask " << c.mask << " fail " << c.failStep);
    Open({{"HomeSwitch", "0xA6,0x10,0x10"}, {"CisTAReadyMask", c.mask}});
    scanner->SetRegister(kReadyReg, 0x2F);  // not ready where tested
    scan.m_nSource = 4;
    A().m_nAdfPageCount = c.page;
    ASSERT_TRUE(scan._ADFSEL(1, true) && scan._GPOADF(1, true));
    scanner->SetRegister(0xA6, 0x00);
    std::vector<int> during;
    script.actions['O'] = [&](CScan&) { during = {Dev("ADFSEL"), Dev("GPOADF"), scanner->Register(0xA6) & 0x10}; };
    if (c.failStep) script.results['O'] = false;
    script.calls.clear();
    scan.Calibration();
    if (c.page == 0 && std::string(c.mask) == "0,0,0") {
      EXPECT_EQ(during, (std::vector<int>{0, 0, 0x10}));
    }
    if (c.page > 0) {
      EXPECT_EQ(during, (std::vector<int>{1, 1, 0}));
    }
    EXPECT_EQ(Dev("ADFSEL"), 1);
    EXPECT_EQ(Dev("GPOADF"), 1);
    EXPECT_EQ(scanner->Register(0xA6) & 0x10, 0) << "the home sensor back on the feeder";
  }
}

// ---- the carriage parked at the feeder window ----

struct ParkCase {
  const char* name;
  int64_t startUnits;  // 1/600 in from home
  int page;
  int dvdset;  // the level's shading switch
  int64_t atMeasure, endUnits;
};

class ParkedCarriage : public CalibrationTest, public ::testing::WithParamInterface<ParkCase> {};

// Away from home on a model that parks there: homed before the measurement
// on the first page with shading on, and back by AreaOrigin[1] + AdfOrigin[1]
// after it; otherwise not moved.
TEST_P(ParkedCarriage, HomedAndReturned) {
  const ParkCase& c = GetParam();
  ProductDeviceTest::Open({{"BackADFWindow", "1"}, {"AreaOrigin", "0,300,0"}, {"AdfOrigin", "0,200"}},
                          {{"01.20", {uint8_t(c.dvdset << 5)}}});
  scan.m_nSource = 0;
  scan.m_imgReq = tagIMG{24, 300, 300, 0, 0, 900, 300, 300, 1, 0, 128};
  A().m_nAdfPageCount = c.page;
  scanner->PlaceCarriage(c.startUnits * scanner->Config().motorFullStepsPerInch * 128 / 600);
  ASSERT_EQ(scanner->CarriageUnits(), c.startUnits);
  int64_t atMeasure = -1;
  script.actions['O'] = [&](CScan& s) {
    atMeasure = scanner->CarriageUnits();
    EXPECT_EQ(s._DVDSET(false), c.dvdset);
  };
  EXPECT_TRUE(scan.Calibration());
  EXPECT_EQ(atMeasure, c.atMeasure);
  scan.WaitMotorStop(10000);  // the return is not waited for
  EXPECT_EQ(scanner->CarriageUnits(), c.endUnits);
}

INSTANTIATE_TEST_SUITE_P(Window, ParkedCarriage,
                         ::testing::Values(ParkCase{"FirstPage", 1200, 0, 1, 0, 500},
                                           ParkCase{"ShadingOff", 1200, 0, 0, 1200, 1200},
                                           ParkCase{"LaterPage", 1200, 2, 1, 1200, 1200},
                                           ParkCase{"AtHome", 0, 0, 1, 0, 0}),
                         [](const ::testing::TestParamInfo<ParkCase>& i) { return std::string(i.param.name); });

// ---- a run that fails part-way ----

// A step that fails after turning the lamp, the motor and the shading the
// other way and changing the front end's gain: the run puts back what the
// scan's set-up left (the shadow as the first step finds it), on the device
// and in the shadow. A step that succeeds keeps what it set.
TEST_F(CalibrationTest, FailedRunPutsBackLampMotorAndFrontEnd) {
  for (bool fail : {true, false}) {
    SCOPED_TRACE(fail ? "failing" : "succeeding");
    Open({});
    std::vector<int> setUp;
    int lamp = 0, motor = 0, shading = 0;
    uint16_t gain = 0;
    script.actions['O'] = [&](CScan&) {
      setUp = {scan.m_reg[0x01], scan.m_reg[0x02], scan.m_reg[0x03], scan.m_reg[0x05]};
      lamp = (scan.m_reg[0x03] >> 4) & 1;
      motor = (scan.m_reg[0x02] >> 4) & 1;
      shading = (scan.m_reg[0x01] >> 5) & 1;
      gain = scan.GetAfeBuf()[0x28];
    };
    script.actions['D'] = [&](CScan& s) {
      s._LAMPPWR(!lamp, true);
      s._MTRPWR(!motor, true);
      s._DVDSET(!shading, true);
      s.SetAfe(0x28, uint16_t(gain ^ 0x3F));
      s.WriteAllAfe();
    };
    script.results['D'] = !fail;
    EXPECT_EQ(scan.Calibration(), !fail);
    EXPECT_EQ(Dev("LAMPPWR"), fail ? lamp : !lamp);
    EXPECT_EQ(Dev("MTRPWR"), fail ? motor : !motor);
    EXPECT_EQ(Dev("DVDSET"), fail ? shading : !shading);
    EXPECT_EQ(scanner->FrontEndRegister(0x28), fail ? gain : uint16_t(gain ^ 0x3F));
    EXPECT_EQ(scan.GetAfeBuf()[0x28], fail ? gain : uint16_t(gain ^ 0x3F));
    if (fail) {
      const std::vector<int> device = {scanner->Register(0x01), scanner->Register(0x02), scanner->Register(0x03),
                                       scanner->Register(0x05)};
      EXPECT_EQ(device, setUp);
      const std::vector<int> shadow = {scan.m_reg[0x01], scan.m_reg[0x02], scan.m_reg[0x03], scan.m_reg[0x05]};
      EXPECT_EQ(shadow, setUp);
    }
  }
}

// The infrared select of a failed run is put back with the lamp.
TEST_F(CalibrationTest, FailedInfraredRunPutsBackTheLamp) {
  Open({{"IRMask", "0xBE,0x0C,0x04"}});
  scan.m_bIR = true;
  scanner->SetRegister(kIrReg, 0xFF);
  ASSERT_TRUE(scan._LAMPPWR(1, true));
  script.results['O'] = false;
  EXPECT_FALSE(scan.Calibration());
  EXPECT_EQ(Dev("LAMPPWR"), 1);
  EXPECT_EQ(scanner->Register(kIrReg), 0xFF);
}

}  // namespace
