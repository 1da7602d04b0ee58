// Stored-shading generation on the virtual scanner: each source's service
// writes the records that a later scan's load of stored shading finds; the
// adapter, the calibration sheet and the cover stop a service with its code;
// a run that fails is reported, and a film run leaves the flash alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "EngineDevice.h"
#include "ScanApi.h"
#include "ShadingRecord.h"
#include "support/TempHome.h"

namespace {

using Bytes = std::vector<uint8_t>;

class GenScan : public TestScan {
 public:
  using CScan::m_nShadingFlashAddr;
  using CScan::m_nShadingFlashSize;
  using CScan::m_szShadingFile;
};

class GenerationTest : public EngineDeviceTest {
 protected:
  void SetUp() override {
    EngineDeviceTest::SetUp();
    saved_ = DeviceCap;
  }
  void TearDown() override {
    DeviceCap = saved_;
    EngineDeviceTest::TearDown();
  }
  // The model with its fixture; the capability record names a flatbed when
  // the model has one.
  void OpenModel(const std::string& model, const std::string& fixture, bool flatbed = true) {
    Open(model, fixture);
    DeviceCap.pSource[SCANAPI_SOURCE_FLATBED] = flatbed ? &ReflectionCap : nullptr;
    DeviceCap.pSource[SCANAPI_SOURCE_ADF] = &AdfCap;
  }
  // The record files in the support folder (of home, or of another home), by name.
  std::set<std::string> Records() const { return Records(home); }
  static std::set<std::string> Records(const TempHome& in) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(in.Path()))
      if (e.path().extension() == ".SHD") names.insert(e.path().filename().string());
    return names;
  }
  // A scan of (source, side, bits, dpi) as the load of stored shading sees it.
  void ScanOf(int source, int side, int bits, int dpi) {
    scan.m_nSource = source;
    scan.m_nSide = side;
    scan.m_bFastGray = scan.m_bTrueGray = scan.m_bRearPass = false;
    scan.Hw(bits, dpi, dpi, dpi, 10);
  }

  TempHome home;
  GenScan& G() { return static_cast<GenScan&>(static_cast<TestScan&>(scan)); }

 private:
  tagSCANAPI_DEVICE_CAPABILITY saved_{};
};

// The sheet feeder makes no stored shading and does not touch the scanner.
TEST_F(GenerationTest, SheetFeederMakesNothing) {
  OpenModel("default", "");
  const size_t before = scanner->Requests().size();
  EXPECT_EQ(scan.CisSheetfedCalibration(), CScan::kGenFeederFailed);
  EXPECT_EQ(scanner->Requests().size(), before);
  EXPECT_TRUE(Records().empty());
}

// The adapter's ready input decides before anything is measured: unplugged,
// every film service answers -87 (the two-film service without trying the
// negative); with no ready register configured there is no test.
TEST_F(GenerationTest, FilmAdapterNotReady) {
  OpenModel("gl843", "generation-film");
  scanner->SetAdapterPlugged(false);
  EXPECT_EQ(scan.CisNegativeCalibration(), CScan::kGenTaNotReady);
  scanner->ClearLog();
  EXPECT_EQ(scan.CisPositiveCalibration(), CScan::kGenTaNotReady);
  const size_t positive = scanner->Requests().size();
  scanner->ClearLog();
  EXPECT_EQ(scan.CisTpaCalibration(), CScan::kGenTaNotReady);
  EXPECT_EQ(scanner->Requests().size(), positive) << "the negative service ran";
  EXPECT_TRUE(Records().empty());

  scanner->SetAdapterPlugged(true);
  EXPECT_NE(scan.CisPositiveCalibration(), CScan::kGenTaNotReady);
}

// A ready register that cannot be read counts as an adapter that is not
// ready: the value the failed read left used to decide.
TEST_F(GenerationTest, UnreadableAdapterIsNotReady) {
  // The requests up to and including the ready register's read.
  OpenModel("gl843", "generation-film");
  scanner->SetAdapterPlugged(false);
  scanner->ClearLog();
  ASSERT_EQ(scan.CisPositiveCalibration(), CScan::kGenTaNotReady);
  const int upToRead = int(scanner->Requests().size());
  ASSERT_GT(upToRead, 0);

  OpenModel("gl843", "generation-film");
  scanner->UnplugAfterRequests(upToRead - 1);
  EXPECT_EQ(scan.CisPositiveCalibration(), CScan::kGenTaNotReady);
  EXPECT_TRUE(Records().empty());
}

// A failed run is reported: the flatbed and film services used to answer 0
// whatever their runs did. The scanner gone after a few requests fails them.
TEST_F(GenerationTest, FailedRunsAreReported) {
  struct Case {
    const char* model;
    const char* fixture;
    int (CScan::*service)();
  } cases[] = {
      {"default", "engine-stored-shading", &CScan::CisReflectionCalibration},
      {"gl843", "generation-film", &CScan::CisPositiveCalibration},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    OpenModel(c.model, c.fixture);
    scanner->UnplugAfterRequests(200);
    EXPECT_EQ((scan.*c.service)(), CScan::kGenFeederFailed);
  }
}

// A record the flash does not take (its first program fails, and the region
// is put back as it was) is a failed run: the service reports it (it used
// to answer 0 with the region erased).
TEST_F(GenerationTest, AFailedFlashWriteIsReported) {
  OpenModel("default", "engine-stored-shading");
  scanner->FailFlashPrograms(1);
  testing::internal::CaptureStdout();
  const int result = scan.CisReflectionCalibration();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, CScan::kGenFeederFailed);
}

// A two-sided feeder whose front run fails answers -91 even when the run
// after it (here the rear, which takes the flatbed's record) succeeds: the
// service used to keep only the last run's result.
TEST_F(GenerationTest, FailedFrontRunIsReported) {
  OpenModel("gl846", "generation-feeder-fromfb");
  scanner->UnplugAfterRequests(0);
  EXPECT_EQ(scan.CisAdfCalibration(), CScan::kGenFeederFailed);
  EXPECT_TRUE(Records().empty());
}

// The both-sides pair: a side whose dark pass fails gets no white pass and
// no record, and the pair fails (its white pass used to run on and write a
// record without dark levels, and the rear's result to stand for both).
TEST_F(GenerationTest, PairWithAFailedDarkPassWritesNothing) {
  struct Case {
    const char* fixture;
    bool ok;
    std::set<std::string> records;
  } cases[] = {
      {"generation-feeder-baddark", false, {}},
      {"generation-feeder-plain", true, {"ACBF300.SHD", "ACBR300.SHD"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    OpenModel("gl846", c.fixture);
    ASSERT_TRUE(scan.ReadSettings(4, -1, -1, -1));
    CScan::SHADING s{4, 24, 300, 0};
    EXPECT_EQ(scan.AdfDuplexShading(&s), c.ok);
    EXPECT_EQ(Records(), c.records);
    EXPECT_FALSE(scan.m_bRearPass);
  }
}

// The calibration sheet must lie in the tray, with the feeder sensor and the
// cover clear, and must reach the shading position; else -97, nothing
// measured. An open cover before a resolution gives -82.
TEST_F(GenerationTest, CalibrationSheetAndCover) {
  struct Case {
    const char* what;
    bool sheet;
    bool coverOpen;
    int expected;
  } cases[] = {
      {"no sheet", false, false, CScan::kGenSheetMisplaced},
      {"cover open", true, true, CScan::kGenSheetMisplaced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenModel("gl846", "generation-feeder");
    if (c.sheet) scanner->LoadCalibrationSheet(11000);
    scanner->SetCoverOpen(c.coverOpen);
    EXPECT_EQ(scan.CisAdfCalibration(), c.expected);
    EXPECT_TRUE(Records().empty());
  }
  // A sheet too short to stay under the feeder sensor once fed to the
  // shading position.
  OpenModel("gl846", "generation-feeder");
  scanner->LoadCalibrationSheet(50);
  EXPECT_EQ(scan.CisAdfCalibration(), CScan::kGenSheetMisplaced);
  EXPECT_TRUE(scan.m_bAdf);
}

// Without a calibration sheet an open cover stops the two-sided service
// before its first resolution.
TEST_F(GenerationTest, CoverOpenBeforeAResolution) {
  OpenModel("gl846", "generation-feeder-plain");
  scanner->SetCoverOpen(true);
  EXPECT_EQ(scan.CisAdfCalibration(), CScan::kGenCoverOpen);
  EXPECT_TRUE(scan.CalibrationStatus());
  EXPECT_TRUE(Records().empty());
}

// ---- records made and loaded ----

// The flatbed's records at 24 and 8 bits go to the flash bands; a scan loads
// the colour one.
TEST_F(GenerationTest, FlatbedRecordsReachTheLoad) {
  OpenModel("default", "engine-stored-shading");
  const int first = scan.ShadingFile()[0];
  ASSERT_GT(first, 0);
  EXPECT_EQ(scan.CisReflectionCalibration(), 0);
  unsigned address = 0, size = 0;
  scan.GetShadingFlashAddrSize(&address, &size, 0, 24, first, 2, false, false);
  const Bytes region = scanner->Flash(address, 24);
  EXPECT_EQ(shading::GetHeader(region.data()).dpi, unsigned(first));
  ASSERT_TRUE(scan.ReadSettings(0, 24, first, 2));
  ScanOf(0, 2, 24, first);
  EXPECT_TRUE(scan.SetShadingData());
  EXPECT_EQ(scan.m_ShadingHeader.dpi, unsigned(first));
}

// Film records go to files and load for a film scan.
TEST_F(GenerationTest, FilmRecordsReachTheLoad) {
  OpenModel("gl843", "generation-film");
  EXPECT_EQ(scan.CisTpaCalibration(), 0);
  EXPECT_EQ(Records(), (std::set<std::string>{"PC300.SHD", "PG300.SHD", "NC300.SHD", "NG300.SHD"}));
  for (int source : {1, 2}) {
    SCOPED_TRACE(source);
    ASSERT_TRUE(scan.ReadSettings(source, 24, 300, 2));
    ScanOf(source, 2, 24, 300);
    EXPECT_TRUE(scan.SetShadingData());
  }
}

// The two-sided feeder on its calibration sheet: front, rear and the
// both-sides pair; the sheet is ejected; a two-sided scan loads the pair.
TEST_F(GenerationTest, FeederRecordsReachTheLoad) {
  OpenModel("gl846", "generation-feeder");
  scanner->LoadCalibrationSheet(11000);
  EXPECT_EQ(scan.CisAdfCalibration(), 0);
  EXPECT_EQ(Records(), (std::set<std::string>{"ACF300.SHD", "ACR300.SHD", "ACBF300.SHD", "ACBR300.SHD"}));
  EXPECT_EQ(scanner->Feeder().ejected, 1);
  EXPECT_FALSE(scan.m_bAdf);
  EXPECT_EQ(scan.m_nSide, 2);
  ASSERT_TRUE(scan.ReadSettings(4, 24, 600, 6));
  ScanOf(4, 6, 24, 600);
  EXPECT_TRUE(scan.SetShadingData());
}

// TrueGray on a contact-sensor feeder whose capability names no gray
// channel: its 8-bit records beside the colour ones, one per side the feeder
// scans (and the both-sides pair of a two-sided one), the flag cleared after.
TEST_F(GenerationTest, TrueGrayFeederRecords) {
  struct Case {
    const char* fixture;
    std::set<std::string> records;
  };
  const Case cases[] = {
      {"generation-feeder-truegray",
       {"ACF300.SHD", "ACR300.SHD", "ACBF300.SHD", "ACBR300.SHD", "ATGF300.SHD", "ATGR300.SHD", "ATGBF300.SHD",
        "ATGBR300.SHD"}},
      {"generation-feeder-truegray-onesided", {"AC300.SHD", "ATG300.SHD"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    TempHome own;  // the records of this case only
    OpenModel("gl846", c.fixture);
    AdfCap.GrayChannel = 0;
    scanner->LoadCalibrationSheet(11000);
    EXPECT_EQ(scan.CisAdfCalibration(), 0);
    EXPECT_EQ(Records(own), c.records);
    EXPECT_FALSE(scan.m_bTrueGray);
  }
}

// A film run on a model that keeps its records in the flash: film records
// have no region there, so the run fails without measuring and the
// flatbed's record in the region selected before stays as it was.
TEST_F(GenerationTest, FilmRunLeavesTheFlashAlone) {
  OpenModel("default", "generation-flash-film");
  const int first = scan.ShadingFile()[0];
  CScan::SHADING flat{0, 24, first, 0};
  ASSERT_TRUE(scan.FlatbedShading(&flat));
  unsigned address = 0, size = 0;
  scan.GetShadingFlashAddrSize(&address, &size, 0, 24, first, 2, false, false);
  const Bytes before = scanner->Flash(address, size);
  CScan::SHADING film{1, 24, first, 0};
  EXPECT_FALSE(scan.TaShading(&film));
  EXPECT_EQ(scanner->Flash(address, size), before);
  // So does a feeder run at a resolution without a region.
  CScan::SHADING feeder{4, 24, 400, 0};
  scan.m_nSide = 2;
  EXPECT_FALSE(scan.AdfShading(&feeder));
  EXPECT_EQ(scanner->Flash(address, size), before);
}

}  // namespace
