// The scan counters in the virtual scanner's flash: loading, tallying,
// folding, what reaches the flash when, and the flash's faults; the flash and
// controller-memory self-tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "support/ApiFixture.h"
#include "support/SettingsOverlay.h"

namespace {

using K = CRegistry;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kFlatbed = 0x00000, kPad = 0x10000, kRoller = 0x20000;
constexpr size_t kSector = 0x10000;
constexpr int kFullSector = 65528 * 8;

// A counter sector: the header, then the tally bytes given from offset 8,
// erased after them.
Bytes Sector(uint32_t base, uint32_t second, const Bytes& tally) {
  Bytes s(kSector, 0xFF);
  for (int i = 0; i < 4; ++i) {
    s[size_t(i)] = uint8_t(base >> (8 * i));
    s[size_t(4 + i)] = uint8_t(second >> (8 * i));
  }
  std::copy(tally.begin(), tally.end(), s.begin() + 8);
  return s;
}
uint32_t LE32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// The counter tables start as at load.
void ResetCounters() {
  static const int initial[24] = {1, 10000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 10000, 10000, 10000};
  std::memcpy(CounterInfo, initial, sizeof CounterInfo);
  std::memset(g_FlashCounterInfo, 0, sizeof g_FlashCounterInfo);
  g_FB_Index_Scan = g_Adf_Index_Pad = g_Adf_Index_Roller = 0;
  ReflectionCap.CounterFlags = AdfCap.CounterFlags = SheetfedCap.CounterFlags = 0;
}

class CounterTest : public ApiDeviceTest, public testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    ApiDeviceTest::SetUp();
    ResetCounters();
  }
  void TearDown() override {
    ResetCounters();
    ApiDeviceTest::TearDown();
  }
  // Opens the model with counters on: the flatbed's, the feeder's pad and roller.
  void OpenCounting(const std::string& model, bool feeder = false) {
    Open(model);
    Setting(K::kProp_FlashRAM, {1});
    Setting(K::kProp_RftCounterScan, {1});
    Setting(K::kProp_RftProposeScan, {2500});
    if (feeder) {
      Setting(K::kProp_AdfCounterPad, {1});
      Setting(K::kProp_AdfCounterRoller, {1});
    }
  }
  bool Is602() const { return std::string(GetParam()) == "default"; }
  int Counted(int record, int slot) const { return g_FlashCounterInfo[record][slot]; }
};

INSTANTIATE_TEST_SUITE_P(Releases, CounterTest, testing::Values("default", "gl846"));

// Every count reaches the flash as it is made, on every release, so a fresh
// driver finds all of them.
TEST_P(CounterTest, AFreshSectorCountsEightToATallyByteAndKeepsEveryCount) {
  OpenCounting(GetParam());
  ASSERT_TRUE(drv->GetAllCounterInfo());
  EXPECT_EQ(Counted(0, 0), 0);
  EXPECT_EQ(Counted(0, 3), 0);
  EXPECT_EQ(g_FB_Index_Scan, 8);
  EXPECT_EQ(CounterInfo[0], 1);
  EXPECT_EQ(CounterInfo[1], 2500);
  EXPECT_EQ(ReflectionCap.CounterFlags & 0x40, 0x40);
  const uint8_t expect[8] = {0xFE, 0xFC, 0xF8, 0xF0, 0xE0, 0xC0, 0x80, 0x00};
  for (int n = 0; n < 8; ++n) {
    ASSERT_TRUE(drv->RecordScanningCountInfo(0));
    EXPECT_EQ(scanner->Flash(kFlatbed + 8, 1)[0], expect[n]) << n;
  }
  ASSERT_TRUE(drv->RecordScanningCountInfo(0));
  EXPECT_EQ(scanner->Flash(kFlatbed + 8, 3), (Bytes{0x00, 0xFE, 0xFF}));
  EXPECT_EQ(Counted(0, 0), 9);
  EXPECT_EQ(scanner->FlashEraseCount(), 0);

  // A power loss now: the next driver reads nine counts.
  ResetCounters();
  auto next = std::make_unique<CScanApi>();
  unsigned short vid = 0, pid = 0;
  int serial = 0;
  drv.reset();
  ASSERT_TRUE(next->FindFirst(vid, pid, serial));
  ASSERT_TRUE(next->OpenRegistry(vscan::kVendorId, vscan::kProductId, 0, false));
  ASSERT_TRUE(next->ReadSettings(-1, -1, -1, -1));
  next->PropSlots(K::kProp_FlashRAM)[0] = 1;
  next->PropSlots(K::kProp_RftCounterScan)[0] = 1;
  ASSERT_TRUE(next->GetAllCounterInfo());
  EXPECT_EQ(Counted(0, 0), 9);
  EXPECT_EQ(g_FB_Index_Scan, 10);  // the flatbed goes on at the first erased byte
}

// The count after the sector's last tally byte is full folds the sector:
// base plus count in the header, the second value kept, the tally anew.
TEST_P(CounterTest, TheCountPastTheLastTallyByteFoldsTheSector) {
  OpenCounting(GetParam());
  Bytes tally(kSector - 8, 0x00);
  tally.back() = 0xFF;  // the last byte still erased
  scanner->SetFlash(kFlatbed, Sector(100, 7, tally));
  ASSERT_TRUE(drv->GetAllCounterInfo());
  EXPECT_EQ(Counted(0, 0), kFullSector - 8);
  EXPECT_EQ(Counted(0, 3), 100);
  EXPECT_EQ(Counted(0, 6), 7);
  EXPECT_EQ(g_FB_Index_Scan, 0xFFFF);
  for (int n = 0; n < 8; ++n) ASSERT_TRUE(drv->RecordScanningCountInfo(0));
  EXPECT_EQ(scanner->Flash(kFlatbed + 0xFFFF, 1)[0], 0x00);
  EXPECT_EQ(scanner->FlashEraseCount(), 0);
  ASSERT_TRUE(drv->RecordScanningCountInfo(0));
  EXPECT_EQ(scanner->FlashEraseCount(), 1);
  const Bytes flash = scanner->Flash(kFlatbed, kSector);
  EXPECT_EQ(LE32(flash, 0), uint32_t(100 + kFullSector));
  EXPECT_EQ(LE32(flash, 4), 7u);
  EXPECT_EQ(flash[8], 0xFE);
  EXPECT_TRUE(std::all_of(flash.begin() + 9, flash.end(), [](uint8_t b) { return b == 0xFF; }));
  EXPECT_EQ(Counted(0, 0), 1);
  EXPECT_EQ(Counted(0, 3), 100 + kFullSector);
  EXPECT_EQ(g_FB_Index_Scan, 8);
}

TEST_P(CounterTest, ALoadedSectorWithoutAnErasedTallyByteIsFolded) {
  OpenCounting(GetParam());
  scanner->SetFlash(kFlatbed, Sector(0xFFFFFFFF, 0xFFFFFFFF, Bytes(kSector - 8, 0x00)));
  ASSERT_TRUE(drv->GetAllCounterInfo());
  EXPECT_EQ(scanner->FlashEraseCount(), 1);
  EXPECT_EQ(Counted(0, 3), kFullSector);  // the erased base read as 0
  EXPECT_EQ(Counted(0, 0), 0);
  EXPECT_EQ(g_FB_Index_Scan, 8);
  const Bytes flash = scanner->Flash(kFlatbed, 16);
  EXPECT_EQ(LE32(flash, 0), uint32_t(kFullSector));
  EXPECT_EQ(LE32(flash, 4), 0u);
  EXPECT_EQ(flash[8], 0xFF);
  ASSERT_TRUE(drv->RecordScanningCountInfo(0));
  EXPECT_EQ(scanner->Flash(kFlatbed + 8, 1)[0], 0xFE);
}

// Where the tally goes on after a load with a partly used byte: on 0x602 the
// feeder's counters use that byte up, every other counter starts the next.
TEST_P(CounterTest, APartlyUsedTallyByteIsContinuedOnlyByTheFeederCountersOf0x602) {
  OpenCounting(GetParam(), true);
  for (uint32_t a : {kFlatbed, kPad, kRoller}) scanner->SetFlash(a, Sector(0, 0, {0x00, 0xF0}));
  ASSERT_TRUE(drv->GetAllCounterInfo());
  EXPECT_EQ(Counted(0, 0), 12);
  EXPECT_EQ(Counted(3, 1), 12);
  EXPECT_EQ(Counted(3, 2), 12);
  EXPECT_EQ(g_FB_Index_Scan, 10);
  EXPECT_EQ(g_Adf_Index_Pad, Is602() ? 9 : 10);
  ASSERT_TRUE(drv->RecordScanningCountInfo(4));
  ASSERT_TRUE(drv->RecordScanningCountInfo(0));
  EXPECT_EQ(scanner->Flash(kFlatbed + 9, 2), (Bytes{0xF0, 0xFE}));
  for (uint32_t a : {kPad, kRoller})
    EXPECT_EQ(scanner->Flash(a + 9, 2), Is602() ? (Bytes{0xE0, 0xFF}) : (Bytes{0xF0, 0xFE}));
  // The sheet feeder's record follows the roller.
  EXPECT_EQ(Counted(4, 0), 1);
  EXPECT_EQ(Counted(4, 2), 1);
}

// A reload that reads less of the sector than the one before leaves nothing
// of it in the image: the tally goes on into erased bytes.
TEST_P(CounterTest, AReloadKeepsNothingOfTheSectorReadBefore) {
  OpenCounting(GetParam());
  scanner->SetFlash(kFlatbed, Sector(0, 0, Bytes(100, 0x00)));
  ASSERT_TRUE(drv->GetAllCounterInfo());
  EXPECT_EQ(Counted(0, 0), 800);
  scanner->SetFlash(kFlatbed, Bytes(kSector, 0xFF));
  ASSERT_TRUE(drv->GetAllCounterInfo());
  EXPECT_EQ(Counted(0, 0), 0);
  for (int n = 0; n < 24 * 8 + 1; ++n) ASSERT_TRUE(drv->RecordScanningCountInfo(0));
  EXPECT_EQ(scanner->Flash(kFlatbed + 31, 3), (Bytes{0x00, 0xFE, 0xFF}));
  EXPECT_EQ(Counted(0, 0), 24 * 8 + 1);
}

TEST_P(CounterTest, WhichSourcesCountWhat) {
  OpenCounting(GetParam(), true);
  ASSERT_TRUE(drv->GetAllCounterInfo());
  EXPECT_EQ(CounterInfo[12], 7);
  EXPECT_EQ(AdfCap.CounterFlags & 0x40, 0x40);
  EXPECT_TRUE(drv->RecordScanningCountInfo(1));
  EXPECT_TRUE(drv->RecordScanningCountInfo(2));
  EXPECT_EQ(scanner->FlashProgramCount(), 0);
  EXPECT_TRUE(drv->RecordScanningCountInfo(4));
  EXPECT_EQ(Counted(3, 1), 1);
  EXPECT_EQ(Counted(3, 2), 1);
  EXPECT_EQ(Counted(0, 0), 0);
  // The sheet feeder counts the roller whatever the feeder's mask says.
  CounterInfo[12] = 0;
  EXPECT_TRUE(drv->RecordScanningCountInfo(4));
  EXPECT_TRUE(drv->RecordScanningCountInfo(8));
  EXPECT_EQ(Counted(3, 1), 1);
  EXPECT_EQ(Counted(3, 2), 2);
  EXPECT_EQ(scanner->Flash(kRoller + 8, 1)[0], 0xFC);
  EXPECT_EQ(scanner->Flash(kPad + 8, 1)[0], 0xFE);
}

// Nothing counts into a sector that was not loaded: the flash stays as it was.
TEST_P(CounterTest, NoCountBeforeTheCountersAreLoaded) {
  OpenCounting(GetParam());
  scanner->SetFlash(kFlatbed, Sector(3, 0, {0xF0}));
  EXPECT_FALSE(drv->RecordScanningCountInfo(0));
  EXPECT_EQ(scanner->FlashProgramCount(), 0);
  EXPECT_EQ(scanner->Flash(kFlatbed, 9), (Bytes{3, 0, 0, 0, 0, 0, 0, 0, 0xF0}));
  EXPECT_FALSE(drv->RecordScanningCountInfo(8));
  EXPECT_EQ(Counted(4, 0), 0);
  // Without FlashRAM the load does nothing, and nothing counts either.
  Setting(K::kProp_FlashRAM, {0});
  EXPECT_TRUE(drv->GetAllCounterInfo());
  EXPECT_FALSE(drv->RecordScanningCountInfo(0));
  EXPECT_EQ(scanner->FlashProgramCount(), 0);
}

// A flash that stays busy fails the load and the count; the count kept in
// memory reaches the flash once it answers again.
TEST_P(CounterTest, AFlashStuckBusyFailsTheLoadAndTheCountUntilItAnswers) {
  OpenCounting(GetParam());
  scanner->SetFlash(kFlatbed, Sector(0, 0, {0xFC}));
  scanner->SetFlashStuckBusy(true);
  EXPECT_FALSE(drv->GetAllCounterInfo());
  EXPECT_FALSE(drv->RecordScanningCountInfo(0));
  scanner->SetFlashStuckBusy(false);
  ASSERT_TRUE(drv->GetAllCounterInfo());
  EXPECT_EQ(Counted(0, 0), 2);
  scanner->SetFlashStuckBusy(true);
  EXPECT_FALSE(drv->RecordScanningCountInfo(0));
  scanner->SetFlashStuckBusy(false);
  EXPECT_TRUE(drv->RecordScanningCountInfo(0));
  EXPECT_EQ(Counted(0, 0), 4);
  EXPECT_EQ(scanner->Flash(kFlatbed + 8, 3), (Bytes{0xFC, 0xFC, 0xFF}));
}

// A program the flash drops is seen (also on 0x602, where the request itself
// succeeds) and made good by the next count.
TEST_P(CounterTest, AFailedProgramIsReportedAndMadeGoodByTheNextCount) {
  OpenCounting(GetParam());
  ASSERT_TRUE(drv->GetAllCounterInfo());
  scanner->FailFlashPrograms(1000);
  EXPECT_FALSE(drv->RecordScanningCountInfo(0));
  EXPECT_EQ(scanner->Flash(kFlatbed + 8, 1)[0], 0xFF);
  scanner->FailFlashPrograms(0);
  EXPECT_TRUE(drv->RecordScanningCountInfo(0));
  EXPECT_EQ(scanner->Flash(kFlatbed + 8, 1)[0], 0xFC);
  EXPECT_EQ(Counted(0, 0), 2);
}

// The header after a fold's erase holds the whole count: when its program
// fails it is reported and written with the next count, so no base is lost.
TEST_P(CounterTest, AFailedHeaderAfterTheEraseIsReportedAndWrittenAgain) {
  OpenCounting(GetParam());
  scanner->SetFlash(kFlatbed, Sector(40, 9, Bytes(kSector - 9, 0x00)));  // the last byte erased
  ASSERT_TRUE(drv->GetAllCounterInfo());
  for (int n = 0; n < 8; ++n) ASSERT_TRUE(drv->RecordScanningCountInfo(0));
  scanner->FailFlashPrograms(1000);
  EXPECT_FALSE(drv->RecordScanningCountInfo(0));  // the fold
  EXPECT_EQ(scanner->FlashEraseCount(), 1);
  EXPECT_EQ(scanner->Flash(kFlatbed, 8), Bytes(8, 0xFF));
  scanner->FailFlashPrograms(0);
  EXPECT_TRUE(drv->RecordScanningCountInfo(0));
  EXPECT_EQ(scanner->FlashEraseCount(), 1);
  const Bytes flash = scanner->Flash(kFlatbed, 10);
  EXPECT_EQ(LE32(flash, 0), uint32_t(40 + kFullSector));
  EXPECT_EQ(LE32(flash, 4), 9u);
  EXPECT_EQ(flash[8], 0xFC);  // the fold's count and this one
  EXPECT_EQ(Counted(0, 0), 2);
}

// An erase that does not happen at the fold is reported; the next count
// erases and writes the new header, and the old sector was kept till then.
TEST_P(CounterTest, AFailedEraseAtTheFoldIsReportedAndDoneWithTheNextCount) {
  OpenCounting(GetParam());
  const Bytes full = Sector(40, 9, Bytes(kSector - 8, 0x00));
  Bytes almost = full;
  almost.back() = 0xFF;
  scanner->SetFlash(kFlatbed, almost);
  ASSERT_TRUE(drv->GetAllCounterInfo());
  for (int n = 0; n < 8; ++n) ASSERT_TRUE(drv->RecordScanningCountInfo(0));
  scanner->SetFlashStuckBusy(true);
  EXPECT_FALSE(drv->RecordScanningCountInfo(0));
  scanner->SetFlashStuckBusy(false);
  EXPECT_EQ(scanner->FlashEraseCount(), 0);
  EXPECT_EQ(scanner->Flash(kFlatbed, kSector), full);
  EXPECT_TRUE(drv->RecordScanningCountInfo(0));
  EXPECT_EQ(scanner->FlashEraseCount(), 1);
  const Bytes flash = scanner->Flash(kFlatbed, 10);
  EXPECT_EQ(LE32(flash, 0), uint32_t(40 + kFullSector));
  EXPECT_EQ(LE32(flash, 4), 9u);
  EXPECT_EQ(flash[8], 0xFC);
}

class CounterRegistrationTest : public ApiDeviceTest {
 protected:
  void SetUp() override {
    ApiDeviceTest::SetUp();
    ResetCounters();
  }
  void TearDown() override {
    if (drv) drv->Unregister();
    unsetenv("DRAVEX_RESOURCES");
    ResetCounters();
    ApiDeviceTest::TearDown();
  }
};

// The counters are loaded when the device is registered with FlashRAM on, so
// the first count goes on where the flash stands.
TEST_F(CounterRegistrationTest, RegistrationLoadsTheCounters) {
  setenv("DRAVEX_RESOURCES", settings_test::FixtureFolder("api-counters").c_str(), 1);
  scanner = Attach(vscan::Model("default"));
  scanner->SetFlash(kFlatbed, Sector(5, 0, {0x00, 0xC0}));
  drv = std::make_unique<CScanApi>();
  ASSERT_TRUE(drv->Register());
  EXPECT_EQ(g_FlashCounterInfo[0][0], 14);
  EXPECT_EQ(g_FlashCounterInfo[0][3], 5);
  EXPECT_TRUE(drv->RecordScanningCountInfo(0));
  EXPECT_EQ(scanner->Flash(kFlatbed + 8, 3), (Bytes{0x00, 0xC0, 0xFE}));
}

// ---- self-tests ----

TEST_P(CounterTest, TheFlashSelfTestFailsWhenTheIdentificationCannotBeRead) {
  Open(GetParam());
  EXPECT_TRUE(drv->FlashSelfTest(0, 0));
  scanner->FailNextRequests(100);
  EXPECT_FALSE(drv->FlashSelfTest(0, 0));
  scanner->FailNextRequests(0);
  EXPECT_TRUE(drv->FlashSelfTest(0, 0));
}

TEST_P(CounterTest, TheMemorySelfTestWritesThePatternAndReadsItBack) {
  Open(GetParam());
  EXPECT_TRUE(drv->AsicSelfTest(0, false, false));
  const Bytes memory = scanner->Memory(0x10014000, 2048);
  for (size_t k = 0; k < memory.size(); ++k) ASSERT_EQ(memory[k], uint8_t(k)) << k;
  EXPECT_FALSE(LockHeld());
  // The second controller's memory through its own path; its register pass
  // has no register marked readable.
  for (bool registerPass : {false, true}) {
    scanner->SetMemory(0x10014000, Bytes(2048, 0));
    EXPECT_TRUE(drv->AsicSelfTest(0, registerPass, true));
    const Bytes slave = scanner->SlaveMemory(0x10014000, 2048);
    for (size_t k = 0; k < slave.size(); ++k) ASSERT_EQ(slave[k], uint8_t(k)) << k;
    EXPECT_EQ(scanner->Memory(0x10014000, 2048), Bytes(2048, 0));
  }
  // The register pass needs the second controller.
  scanner->ClearLog();
  EXPECT_FALSE(drv->AsicSelfTest(0, true, false));
  EXPECT_TRUE(scanner->Requests().empty());
  // A transfer that fails fails the test, and the lock is given back.
  scanner->FailNextRequests(100);
  EXPECT_FALSE(drv->AsicSelfTest(0, false, false));
  scanner->FailNextRequests(0);
  EXPECT_FALSE(LockHeld());
}

// The memory test shares the device with the button task and the table's
// entries: while another holds the lock it writes nothing.
TEST_P(CounterTest, TheMemorySelfTestWaitsForTheLock) {
  Open(GetParam());
  std::promise<void> taken, done;
  std::thread holder([&] {
    EXPECT_TRUE(CScanApi::Lock(true, 0));
    taken.set_value();
    done.get_future().wait();
    CScanApi::Lock(false, 0);
  });
  taken.get_future().wait();
  scanner->ClearLog();
  EXPECT_FALSE(drv->AsicSelfTest(0, false, false));
  EXPECT_TRUE(scanner->Requests().empty());
  done.set_value();
  holder.join();
  EXPECT_TRUE(drv->AsicSelfTest(0, false, false));
}

}  // namespace
