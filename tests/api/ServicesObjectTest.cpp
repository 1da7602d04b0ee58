// The services outside a scan on the driver object: the table's entries
// while the scan engine scans, and settings that place no origin or move.
#include <gtest/gtest.h>

#include <functional>

#include "support/ApiFixture.h"

namespace {

using K = CRegistry;

// The table's entries that move the hardware or read its settings, while a
// scan started through the engine runs: -86, and nothing moves.
class ServicesDuringScanTest : public ApiTaskTest {
 protected:
  void TearDown() override {
    if (api) {
      api->StopScan();
      api->CloseInterruptDetect();
      reinterpret_cast<SCANAPI_Unregister>(table_[1])();
    }
    ApiTaskTest::TearDown();
  }
  // One inch at 300 dpi from the carriage's place, uncalibrated, through the
  // engine's start; `before` runs just before the start.
  void StartOneInch(const std::function<void()>& before = {}) {
    scanner = Attach(vscan::Model("default"));
    tagSCANAPI_VERSION_INFO v{{1, 0, 0, 3}};
    ASSERT_EQ(At<SCANAPI_Register>(0)(&v), 0);
    ASSERT_NE(api, nullptr);
    CScanApi& d = *api;
    d.CloseInterruptDetect();
    d.m_nSource = d.m_nScanSource = 0;
    d.CRegistry::m_nSide = 2;
    d.m_bAdf = false;
    d.m_imgReq = tagIMG{24, 300, 300, 0, 0, 900, 300, 300, 1, 0, 128};
    d.m_imgUser = d.m_imgReq;
    scanner->SetImageBufferBytes(uint64_t(64) * 900);
    ASSERT_TRUE(d.GetLayout());
    ASSERT_TRUE(d.SetScanParam());
    ASSERT_TRUE(d.StartScan1());
    d._DVDSET(0, false);
    if (before) before();
    ASSERT_TRUE(d.StartScan2(1));
    ASSERT_TRUE(d.Scanning());
  }
  template <typename F>
  F At(int slot) const {
    return reinterpret_cast<F>(table_[slot]);
  }
  SCANAPI_ENTRY* table_ = SCANAPI_GetFunctionTable();
};

TEST_F(ServicesDuringScanTest, TheServicesAnswerBusyWhileTheEngineScans) {
  ASSERT_NO_FATAL_FAILURE(StartOneInch());
  CScanApi& d = *api;

  tagSCANAPI_MODULE_CONTROL move{};
  move.Action = 3;
  tagSCANAPI_XY xy{1.0, 1.0};
  tagSCANAPI_READ_ONE_IMAGE_LINE line{};
  tagSCANAPI_CALIBRATE_INFO* info = nullptr;
  const _SCANAPI_INPUT_SOURCE flatbed{SCANAPI_SOURCE_FLATBED, 0};
  const int64_t at = scanner->CarriageUnits();
  EXPECT_EQ(At<SCANAPI_AdfControl>(13)(SCANAPI_ADF_EJECT), -86);
  EXPECT_EQ(At<SCANAPI_ModuleControl>(16)(&move), -86);
  EXPECT_EQ(At<SCANAPI_ScannerOrigin>(18)(flatbed, SCANAPI_UNIT_INCH, &xy, nullptr, ORIGIN_SET_STORE), -86);
  EXPECT_EQ(At<SCANAPI_ReadOneImageLine>(21)(&line), -86);
  EXPECT_EQ(At<SCANAPI_Reset>(22)(), -86);
  EXPECT_EQ(At<SCANAPI_CISCalibration>(23)(flatbed), -86);
  EXPECT_EQ(At<SCANAPI_DoCalibration>(24)(SCANAPI_SOURCE_FLATBED), -86);
  EXPECT_EQ(At<SCANAPI_GetCalibrationInfo>(25)(false, &info), -86);
  EXPECT_EQ(info, nullptr);
  EXPECT_TRUE(d.Scanning());
  EXPECT_GE(scanner->CarriageUnits(), at) << "not sent home";

  // After the stop the carriage can be homed again.
  ASSERT_TRUE(d.StopScan());
  ASSERT_FALSE(d.Scanning());
  EXPECT_EQ(At<SCANAPI_ModuleControl>(16)(&move), 0);
  EXPECT_EQ(scanner->CarriageUnits(), 0);
}

// A stop while the task still waits for its first data: the controller's
// scan ends all the same, so that the next move is a move and goes home.
TEST_F(ServicesDuringScanTest, AStopBeforeTheFirstDataEndsTheControllersScan) {
  constexpr uint8_t kStatus = 0x41, kBufferEmpty = 0x40, kScanReg = 0x01, kScanBit = 0x01;
  // The buffer reads empty: the task never sees data.
  ASSERT_NO_FATAL_FAILURE(StartOneInch([&] { scanner->SetRegister(kStatus, kBufferEmpty); }));
  CScanApi& d = *api;
  ASSERT_TRUE(d.StopScan());
  scanner->ReleaseRegister(kStatus);
  ASSERT_EQ(scanner->Register(kScanReg) & kScanBit, 0) << "the controller still scans";
  EXPECT_EQ(scanner->Carriage().runDirection, -1) << "the scan's return home";
  tagSCANAPI_MODULE_CONTROL move{};
  move.Action = 3;
  EXPECT_EQ(At<SCANAPI_ModuleControl>(16)(&move), 0);
  EXPECT_EQ(scanner->CarriageUnits(), 0);
}

// Settings that would divide by 0 place no origin and move nothing.
class ServicesSettingsTest : public ApiDeviceTest {
 protected:
  void TearDown() override {
    CScanApi::ForgetAddOnValues();
    ApiDeviceTest::TearDown();
  }
};

TEST_F(ServicesSettingsTest, NoUnitOrMotorResolutionPlacesNoOriginAndMovesNothing) {
  Open();
  tagSCANAPI_XY a{-1, -1};
  const _SCANAPI_INPUT_SOURCE flatbed{SCANAPI_SOURCE_FLATBED, 0};
  Setting(K::kProp_UnitDpi, {0});
  EXPECT_EQ(drv->ScannerOrigin(flatbed, SCANAPI_UNIT_300, &a, nullptr, ORIGIN_GET), -89);
  EXPECT_EQ(+(a.X), -1.0);
  tagSCANAPI_MODULE_CONTROL c{};
  scanner->ClearLog();
  for (int action : {0, 1, 2}) {
    c.Action = action;
    c.Count = 10;
    EXPECT_EQ(drv->ModuleControl(&c), -89);
  }
  Setting(K::kProp_UnitDpi, {600});
  Setting(K::kProp_MotorDpi, {0, 0});
  for (int action : {0, 1, 2}) {
    c.Action = action;
    EXPECT_EQ(drv->ModuleControl(&c), -89);
  }
  EXPECT_TRUE(scanner->RegisterWrites().empty());
}

// The contact-free feeder's origin is divided by the step select: with 0 it
// is not placed; with 2 the "AdjustAdfOrigin" y is taken as 2 / 2 of itself.
TEST_F(ServicesSettingsTest, TheCcdFeederOriginNeedsAStepSelect) {
  Open();
  drv->_CISSET(0, false);
  ASSERT_FALSE(drv->IsCis());
  Setting(K::kProp_AdfFeeder, {120, 240});
  const int adjust[2] = {5, 7};
  CScanApi::WriteAddOnValues("AdjustAdfOrigin", adjust, 2);
  const _SCANAPI_INPUT_SOURCE feeder{SCANAPI_SOURCE_ADF, 0};
  tagSCANAPI_XY a{-1, -1};
  drv->_STEPSEL(0, false);
  EXPECT_EQ(drv->ScannerOrigin(feeder, SCANAPI_UNIT_300, &a, nullptr, ORIGIN_GET), -89);
  drv->_STEPSEL(2, false);
  ASSERT_EQ(drv->ScannerOrigin(feeder, SCANAPI_UNIT_300, &a, nullptr, ORIGIN_GET), 0);
  EXPECT_EQ(+(a.X), 5.0 + 120 * 300 / 600);
  EXPECT_EQ(+(a.Y), 7.0);
  // Setting it scales by the step select and keeps it.
  tagSCANAPI_XY set{100.0, 100.0};
  ASSERT_EQ(drv->ScannerOrigin(feeder, SCANAPI_UNIT_300, &set, nullptr, ORIGIN_SET_STORE), 0);
  int kept[2] = {0, 0};
  ASSERT_TRUE(drv->ReadAddOnValue("AdjustAdfOrigin", kept, 2));
  EXPECT_EQ(kept[0], 40);
  EXPECT_EQ(kept[1], 100);
}

// An origin set for the next feeder scan moves that scan's start by its
// distance from the model's feeder origin, with the model's own feeder
// correction kept, once; the origin the driver reports moves nothing.
// Contact sensor, UnitDpi 600, AdfFeeder 120, 240: the reported y is 60.
TEST_F(ServicesSettingsTest, AnOriginForTheNextFeederScanMovesItsStartOnce) {
  Open();
  ASSERT_TRUE(drv->IsCis());
  Setting(K::kProp_UnitDpi, {600});
  Setting(K::kProp_AdfFeeder, {120, 240});
  Setting(K::kProp_AdfCaps, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  Setting(K::kProp_NewMotorRatio, {0});
  const _SCANAPI_INPUT_SOURCE feeder{SCANAPI_SOURCE_ADF, 0};
  auto prefed = [&] {
    drv->SetAdfScanSetting();
    return scanner->Field("PREFED").value_or(0);
  };
  EXPECT_EQ(prefed(), 240u) << "the model's feeder origin";
  tagSCANAPI_XY reported{};
  ASSERT_EQ(drv->ScannerOrigin(feeder, SCANAPI_UNIT_300, &reported, nullptr, ORIGIN_GET), 0);
  ASSERT_EQ(+(reported.Y), 60.0);
  ASSERT_EQ(drv->ScannerOrigin(feeder, SCANAPI_UNIT_300, &reported, nullptr, ORIGIN_SET_NEXT), 0);
  EXPECT_EQ(prefed(), 240u);
  tagSCANAPI_XY later{reported.X, reported.Y + 30};
  ASSERT_EQ(drv->ScannerOrigin(feeder, SCANAPI_UNIT_300, &later, nullptr, ORIGIN_SET_NEXT), 0);
  EXPECT_EQ(prefed(), 240u + 30 * 600 / 300);
  EXPECT_EQ(prefed(), 240u) << "once";
}

}  // namespace
