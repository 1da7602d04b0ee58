// The driver object's panel, status and lamp-timer members against the
// virtual scanner, with and without the button task.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "support/ApiFixture.h"

namespace {

using K = CRegistry;

// The scan engine's last scan status, reached through a member pointer.
struct ScanState : CScanApi {
  using CScan::m_nScanStatus;
};
std::atomic<int>& ScanStatus(CScanApi& d) { return d.*(&ScanState::m_nScanStatus); }

constexpr size_t kColor = 1, kGray = 2, kUp = 4;

class ApiObjectTest : public ApiDeviceTest {
 protected:
  void TearDown() override {
    CScanApi::ForgetAddOnValues();
    ApiDeviceTest::TearDown();
  }
  tagSCANAPI_DEVICE_STATUS Ask(unsigned char bits) {
    tagSCANAPI_DEVICE_STATUS s;
    std::memset(&s, 0x33, sizeof s);
    s.Request = bits;
    return s;
  }
  static constexpr _SCANAPI_INPUT_SOURCE kAdf{SCANAPI_SOURCE_ADF, 0};
};

struct TimerCase {
  int minutes;  // as the settings store reports it
  unsigned dog, multiplier, count;
};

TEST_F(ApiObjectTest, TheLampOffTimerIsProgrammedByTheStoredMinutes) {
  Open();
  const TimerCase cases[] = {
      {0, 0, 0, 0},    {-5, 0, 0, 0},   {1, 1, 0, 1},   {15, 1, 0, 15},  {16, 1, 1, 8},
      {30, 1, 1, 15},  {31, 1, 2, 8},   {45, 1, 2, 11}, {60, 1, 2, 15},  {100, 1, 2, 15},
  };
  for (const TimerCase& c : cases) {
    SCOPED_TRACE(c.minutes);
    scanner->SetRegister(0x03, 0);
    CScanApi::WriteAddOnValue("LampOffTime", c.minutes);
    EXPECT_TRUE(drv->SetLampOffTime());
    EXPECT_EQ(scanner->Field("LAMPDOG").value_or(9), c.dog);
    if (c.dog) {
      EXPECT_EQ(scanner->Field("MTLLAMP").value_or(9), c.multiplier);
      EXPECT_EQ(scanner->Field("LAMPTIM").value_or(99), c.count);
    }
  }
  EXPECT_TRUE(drv->CloseLampOffTime());
  EXPECT_EQ(scanner->Field("LAMPDOG").value_or(9), 0u);
}

// A jam or an open cover that the last feeder scan left is reported once,
// with the error LEDs; the next check reads the sensors.
TEST_F(ApiObjectTest, ALeftJamIsReportedOnce) {
  struct Case {
    int status, paper;
  };
  for (const Case& c : {Case{-81, SCANAPI_PAPER_JAMMED}, Case{-82, SCANAPI_PAPER_EMPTY}}) {
    SCOPED_TRACE(c.status);
    Open();
    ScanStatus(*drv) = c.status;
    tagSCANAPI_DEVICE_STATUS s = Ask(kStatusPaper);
    ASSERT_EQ(drv->GetDeviceStatus(kAdf, &s), 0);
    EXPECT_EQ(+(s.Paper), c.paper);
    EXPECT_EQ(ScanStatus(*drv).load(), 0);
    EXPECT_EQ(scanner->Led("green"), vscan::LedState::Off);
    EXPECT_EQ(scanner->Led("red"), vscan::LedState::Blinking);
    const uint64_t mark = LastRequest();
    ASSERT_EQ(drv->GetDeviceStatus(kAdf, &s), 0);
    EXPECT_NE(+(s.Paper), SCANAPI_PAPER_JAMMED);
    EXPECT_GT(LastRequest(), mark);  // the sensors were read
    drv.reset();
    vscan::VirtualBus::Instance().DetachAll();
  }
}

// While a scan runs the status query answers busy and changes nothing;
// buttons are not handed out.
TEST_F(ApiObjectTest, NothingDuringAScan) {
  Open();
  ScanStatus(*drv) = -81;
  g_ButtonID = 2;
  drv->Scanning(true);
  tagSCANAPI_DEVICE_STATUS s = Ask(kStatusLamp | kStatusCarriage | kStatusPaper);
  const tagSCANAPI_DEVICE_STATUS before = s;
  const uint64_t mark = LastRequest();
  EXPECT_EQ(drv->GetDeviceStatus(kAdf, &s), SCANAPI_ERR_BUSY);
  EXPECT_EQ(std::memcmp(&s, &before, sizeof s), 0);
  EXPECT_EQ(ScanStatus(*drv).load(), -81);
  unsigned char b = 0xEE, n = 0xDD;
  EXPECT_TRUE(drv->GetButtonStatus(&b, &n));
  EXPECT_EQ(b, 0xEE);
  EXPECT_EQ(n, 0xDD);
  EXPECT_EQ(g_ButtonID.load(), 2);
  EXPECT_EQ(LastRequest(), mark);
  drv->Scanning(false);
  EXPECT_TRUE(drv->GetButtonStatus(&b, &n));
  EXPECT_EQ(b, 2);
}

struct ButtonCase {
  const char* name;
  std::vector<int> buttons;  // count, mask
  int latched;
  int button;  // output; 0xEE untouched
  int count;   // output; 0xDD untouched
};

TEST_F(ApiObjectTest, TheLatchedButtonWithAndWithoutAMask) {
  Open();
  Setting(K::kProp_ButtonID, {0x01, 0x02, 0x03, 0x02, 0x05, 0x06, 0x07, 0x08});
  const ButtonCase cases[] = {
      {"no mask: the code and the count", {6, 0}, 0x103, 0x03, 7},
      {"mask: the index, the last match wins", {6, 0x0F}, 0x12, 4, 0xDD},
      {"mask, no match: consumed, untouched", {6, 0x0F}, 0x1F, 0xEE, 0xDD},
      {"mask, beyond the count", {1, 0x0F}, 0x02, 0xEE, 0xDD},
      {"count above 8 reads no further entries", {200, 0xFF}, 0x08, 8, 0xDD},
      {"nothing pending", {6, 0}, 0, 0xEE, 0xDD},
  };
  for (const ButtonCase& c : cases) {
    SCOPED_TRACE(c.name);
    Setting(K::kProp_Buttons, {c.buttons[0], c.buttons[1]});
    g_ButtonID = c.latched;
    g_Button_UpDown_Count = 7;
    unsigned char b = 0xEE, n = 0xDD;
    EXPECT_TRUE(drv->GetButtonStatus(&b, &n));
    EXPECT_EQ(b, c.button);
    EXPECT_EQ(n, c.count);
    EXPECT_EQ(g_ButtonID.load(), 0);
  }
}

struct ImageCase {
  const char* name;
  int type, depth, source;
  unsigned char flags[3];
  bool fastGray;
  int bits, style;
};

// The requested image from the request, its layout and the start record; a
// two-sided scan doubles the lines, and the resolutions unless fast gray.
TEST_F(ApiObjectTest, TheRequestedImage) {
  Open();
  const ImageCase cases[] = {
      {"line art", 0, 1, 0, {0, 0, 0}, false, 1, 0},
      {"gray 8", 1, 8, 0, {0x01, 0, 0}, false, 8, 2},
      {"gray 12", 1, 12, 0, {0x04, 0, 0}, false, 16, 4},
      {"colour 8, bottom-up, no averaging", 2, 8, 0, {0x0C, 0x04, 0}, false, 24, 1 | 4 | 8},
      {"colour 16, negative film", 2, 16, 2, {0, 0, 0}, true, 48, 16},
      {"pixel type 7", 7, 8, 1, {0xFF & ~0x80, 0, 0}, false, 24, 2 | 4 | 8},
  };
  for (const ImageCase& c : cases) {
    SCOPED_TRACE(c.name);
    drv->m_ScanProperty = {};
    drv->m_ScanProperty.Source = tagSCANAPI_SOURCE(c.source);
    drv->m_ScanProperty.PixelType = tagSCANAPI_MODE(c.type);
    drv->m_ScanProperty.BitDepth = static_cast<unsigned short>(c.depth);
    drv->m_ScanProperty.XResolution = 300;
    drv->m_ScanProperty.YResolution = 600;
    drv->m_ScanProperty.Alignment = 3;
    drv->m_ImageInfo = {100, 104, 50, 7, 9};
    std::memcpy(start_scan.Flags, c.flags, 3);
    drv->m_bFastGray = c.fastGray;
    tagIMG img{};
    drv->GetImgInfo(img);
    EXPECT_EQ(img.bits, c.bits);
    EXPECT_EQ(img.style, c.style);
    EXPECT_EQ(img.xdpi, 300);
    EXPECT_EQ(img.ydpi, 600);
    EXPECT_EQ(img.pixelsPerLine, 100);
    EXPECT_EQ(img.bytesPerLine, 104);
    EXPECT_EQ(img.lines, 50);
    EXPECT_EQ(img.xorg, 7);
    EXPECT_EQ(img.yorg, 9);
    EXPECT_EQ(img.alignment, 8);
    drv->GetDuplexImgInfo(img);
    EXPECT_EQ(img.lines, 100);
    EXPECT_EQ(img.xdpi, c.fastGray ? 300 : 600);
    EXPECT_EQ(img.ydpi, c.fastGray ? 600 : 1200);
  }
  start_scan = {};
}

// Notices: a power-off makes the device not ready until it is back; coming
// back re-opens it; a device that does not come back is not waited for
// without end.
TEST_F(ApiObjectTest, NoticesSwitchTheReadinessTest) {
  Open();
  gRegisterOK = true;
  const _SCANAPI_INPUT_SOURCE flat{SCANAPI_SOURCE_FLATBED, 0};
  tagSCANAPI_DEVICE_STATUS s = Ask(kStatusCarriage);
  EXPECT_TRUE(drv->TestUnitReady());  // no notice
  g_iLampStartTicks = 5;
  CNotify::Notify(CNotify::kNoticePoweredOff);
  EXPECT_FALSE(drv->TestUnitReady());
  EXPECT_EQ(g_iLampStartTicks.load(), 0);
  EXPECT_EQ(drv->GetDeviceStatus(flat, &s), SCANAPI_ERR_NO_DEVICE);
  CNotify::Notify(CNotify::kNoticeAttached);
  EXPECT_TRUE(drv->TestUnitReady());
  EXPECT_EQ(CNotify::Notify(), 0);
  EXPECT_EQ(drv->GetDeviceStatus(flat, &s), 0);
  // Back, but unplugged: the re-open gives up within about 2 s.
  scanner->Unplug();
  CNotify::Notify(CNotify::kNoticePoweredOn);
  const uint64_t t0 = platform::NowMicros();
  EXPECT_FALSE(drv->TestUnitReady());
  EXPECT_LT(platform::NowMicros() - t0, 3'000'000u);
  CNotify::Notify(0);
  gRegisterOK = false;
}

// ---- with the button task ----

class ApiTaskObjectTest : public ApiTaskTest {
 protected:
  void Press(size_t index) {
    scanner->PressButton(index);
    scanner->ReleaseButton(index);
    ASSERT_TRUE(WaitUntil([&] { return scanner->InterruptStatus() == 0; }));
    // A take waits the task's round out, however long its display writes last.
    ASSERT_TRUE(CScanApi::Lock(true, 1000));
    CScanApi::Lock(false, 1000);
  }
  unsigned char Read(unsigned char* count = nullptr) {
    unsigned char b = 0, n = 0;
    EXPECT_TRUE(drv->GetButtonStatus(&b, &n));
    if (count) *count = n;
    return b;
  }
};

TEST_F(ApiTaskObjectTest, ALatchedPressBlocksTheNextUntilItIsRead) {
  Open();
  ASSERT_TRUE(drv->OpenInterruptDetect());
  Press(kColor);
  scanner->PressButton(kGray);
  scanner->ReleaseButton(kGray);
  platform::SleepMs(300);
  EXPECT_EQ(scanner->InterruptStatus(), 3);  // not read while Color is latched
  EXPECT_EQ(Read(), 2);
  ASSERT_TRUE(WaitUntil([] { return g_ButtonID.load() == 3; }));
  EXPECT_EQ(Read(), 3);
  EXPECT_EQ(Read(), 0);  // handed out once
}

TEST_F(ApiTaskObjectTest, UpStepsTheCountThatTheButtonReadReports) {
  Open();
  Setting(K::kProp_ApplyEnLed, {0});
  g_Button_UpDown_Count = 9;
  ASSERT_TRUE(drv->OpenInterruptDetect());
  Press(kUp);
  EXPECT_EQ(g_Button_UpDown_Count.load(), 1);  // wrapped
  EXPECT_EQ(scanner->SevenSegmentDigit(), '1');
  Press(kColor);
  unsigned char n = 0;
  EXPECT_EQ(Read(&n), 2);
  EXPECT_EQ(n, 1);
}

// The controller reset brings the clocks up and loads the motor phase table
// the settings name, also when they name none (the product: zeros), where the
// device opening loads none.
TEST_F(ApiObjectTest, TheResetClocksTheControllerAndLoadsThePhaseTable) {
  Open();
  ASSERT_EQ(drv->Bcd(), 0x602);
  ASSERT_EQ(drv->MotorReg()[3], 0);
  ASSERT_TRUE(drv->WriteMotorPhaseTable(1));
  ASSERT_NE(scanner->MotorPhaseTable(), std::vector<uint16_t>(64, 0));
  EXPECT_TRUE(drv->SoftwareResetScanner());
  EXPECT_EQ(scanner->MotorPhaseTable(), std::vector<uint16_t>(64, 0));
  const vscan::BoardView board = scanner->Board();
  EXPECT_EQ(board.systemClockMHz, 48);
  EXPECT_EQ(board.ahbClockMHz, 48);
  EXPECT_EQ(scanner->Field("ENBDRAM").value_or(0), 1u);
}

// Locked calls made while the task runs are not refused. A call's lock take
// waits 10 ticks at most; a task round that shows the display count (seven
// writes) comes near that on a loaded machine, so a call may be made again,
// a few times, as a caller would.
TEST_F(ApiTaskObjectTest, StatusLedAndButtonCallsSucceedWhileTheTaskRuns) {
  Open();
  ASSERT_TRUE(drv->OpenInterruptDetect());
  const _SCANAPI_INPUT_SOURCE flat{SCANAPI_SOURCE_FLATBED, 0};
  int failures = 0;
  auto call = [&](const std::function<bool()>& succeeds) {
    for (int tries = 0; tries < 4; ++tries)
      if (succeeds()) return;
    ++failures;
  };
  for (int k = 0; k < 40; ++k) {
    tagSCANAPI_DEVICE_STATUS s{};
    s.Request = kStatusLamp | kStatusCarriage | kStatusPaper;
    call([&] { return drv->GetDeviceStatus(flat, &s) == 0; });
    call([&] { return drv->LedControl(static_cast<unsigned char>(1 + k % 3), tagSCANAPI_LED_STATUS(k % 3)) == 0; });
    unsigned char b = 0, n = 0;
    call([&] { return drv->GetButtonStatus(&b, &n); });
    if (k % 10 == 0) {
      scanner->PressButton(kUp);
      scanner->ReleaseButton(kUp);
    }
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
