// Bridge clocks, the bulk delay, the interrupt status byte and the buttons.
#include <gtest/gtest.h>

#include "support/VirtualFixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

class BridgeTest : public OpenDeviceTest {};

TEST_F(BridgeTest, SystemClockCodes) {
  struct Case {
    uint16_t bcd;
    int mhz;
    bool ok;
    int code;  // -1: nothing sent
  } cases[] = {
      {0x602, 48, true, 0x0D}, {0x400, 48, true, 0xB4}, {0x2FF, 48, true, -1},  {0x600, 12, false, -1},
      {0x300, 12, true, 0x84}, {0x500, 40, true, 0xD4}, {0x600, 60, true, 0x0E}, {0x600, 33, false, -1},
  };
  for (const Case& c : cases) {
    vscan::VirtualBus::Instance().DetachAll();
    OpenAt(c.bcd);
    EXPECT_EQ(usb.SysClock(c.mhz), c.ok) << std::hex << c.bcd << std::dec << " " << c.mhz;
    EXPECT_EQ(usb.SysClock(), c.mhz);
    auto sent = Sent(0x8C);
    if (c.code < 0) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].wIndex, 16);
      EXPECT_EQ(scanner->BridgeRegister(16), c.code);
    }
  }
}

TEST_F(BridgeTest, BusClock) {
  OpenAt(0x600);
  EXPECT_TRUE(usb.AhbClock(60, true));
  EXPECT_EQ(scanner->BridgeRegister(19), 0x0E);
  EXPECT_FALSE(usb.AhbClock(12, false));
  vscan::VirtualBus::Instance().DetachAll();
  OpenAt(0x500);
  EXPECT_TRUE(usb.AhbClock(60, true));
  EXPECT_TRUE(scanner->Requests().empty());
}

TEST_F(BridgeTest, BulkDelay) {
  struct Case {
    int delay;
    int epp1;
    int written;
  } cases[] = {{-1, 0, 2}, {-1, 5, 5}, {3, 5, 3}};
  OpenAt(0x400);
  for (const Case& c : cases) {
    usb.SetEppMode(0x82, c.epp1, 0, 0);
    EXPECT_TRUE(usb.SetBulkDelay(c.delay));
    EXPECT_EQ(scanner->BridgeRegister(15), c.written) << c.delay << " " << c.epp1;
  }
}

TEST_F(BridgeTest, InterruptStatusByReleaseNumber) {
  struct Case {
    uint16_t bcd;
    bool pressed;
    bool event;
    size_t requests;
    uint64_t slept;
  } cases[] = {
      {0x301, true, false, 0, 0},       // no status byte: nothing read, nothing slept
      {0x302, false, false, 1, 50000},  // nothing pressed: the poll waits
      {0x302, true, true, 1, 0},
      {0x306, true, true, 1, 0},
      {0x400, true, true, 1, 0},
      {0x602, false, false, 1, 50000},
  };
  for (const Case& c : cases) {
    vscan::VirtualBus::Instance().DetachAll();
    OpenAt(c.bcd);
    if (c.pressed) scanner->PressButton(1);
    unsigned char code = 0xFF;
    uint64_t t0 = platform::NowMicros();
    EXPECT_EQ(usb.Interrupt(code, 50), c.event) << std::hex << c.bcd;
    EXPECT_EQ(code, c.event ? 0x02 : 0) << std::hex << c.bcd;
    EXPECT_EQ(scanner->Requests().size(), c.requests) << std::hex << c.bcd;
    EXPECT_EQ(platform::NowMicros() - t0, c.requests * 5000 + c.slept) << std::hex << c.bcd;
  }
}

TEST_F(BridgeTest, AnEventIsReportedOnce) {
  OpenAt(0x602);
  scanner->PressButton(0);
  unsigned char code = 0;
  EXPECT_TRUE(usb.Interrupt(code, 0));
  EXPECT_EQ(code, 0x01);
  EXPECT_FALSE(usb.Interrupt(code, 0));  // the device cleared it when read
  EXPECT_EQ(code, 0);
}

// A read that fails (the scanner unplugged, say) is no press: the byte of an
// earlier read is not reported again.
TEST_F(BridgeTest, AFailedReadIsNoNewPress) {
  OpenAt(0x602);
  scanner->PressButton(4);
  unsigned char code = 0;
  ASSERT_TRUE(usb.Interrupt(code, 10));
  ASSERT_EQ(code, 0x05);
  scanner->FailNextRequests(6);
  testing::internal::CaptureStderr();
  bool event = usb.Interrupt(code, 10);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(event);
  EXPECT_EQ(code, 0);
  scanner->Unplug();
  testing::internal::CaptureStderr();
  event = usb.Interrupt(code, 10);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(event);
}

TEST_F(BridgeTest, PushButtonIds) {
  OpenAt(0x602);
  struct Case {
    uint8_t value;
    uint8_t id;
  } cases[] = {{0x1D, 2}, {0x3E, 1}, {0x11, 0}, {0x19, 2}, {0x39, 2}, {0x1A, 1}, {0x3A, 1}, {0x18, 0}, {0x1B, 0}};
  for (const Case& c : cases) EXPECT_EQ(usb.GetPushButtonID(c.value), c.id) << std::hex << int(c.value);
  usb.PropSlots(CRegistry::kProp_Buttons)[0] = -1;
  EXPECT_EQ(usb.GetPushButtonID(0x1D), 0);
}

TEST_F(BridgeTest, ButtonReadOnTheGpioPort) {
  OpenAt(0x602);
  usb.PropSlots(CRegistry::kProp_ButtonIORead)[1] = 0x1B;  // the idle level
  usb.PropSlots(CRegistry::kProp_Buttons)[0] = 2;
  unsigned char id = 0xFF;
  EXPECT_FALSE(usb.ReadButtonID(id, 3));  // nothing held
  EXPECT_EQ(id, 0);
  scanner->PressButton(0);  // pulls bit 0 low: id 1
  EXPECT_TRUE(usb.ReadButtonID(id, 3));
  EXPECT_EQ(id, 1);
  EXPECT_EQ(Sent(0x89).size(), 2u);
  EXPECT_FALSE(usb.ReadButtonID(id, 3));  // the same state again is no new press
  usb.PropSlots(CRegistry::kProp_ButtonContinue)[0] = 1;
  EXPECT_TRUE(usb.ReadButtonID(id, 3));  // unless presses continue
  vscan::VirtualBus::Instance().DetachAll();
  OpenAt(0x500);
  EXPECT_FALSE(usb.ReadButtonID(id, 3));
  EXPECT_TRUE(scanner->Requests().empty());
}

// A long-press button (ButtonIDMask 0x20): while more than its own bits are
// held, its bits count as released, and the state is put back so that the
// press is reported again on the next read; the button port is read until it
// is idle or the tries run out.
TEST_F(BridgeTest, LongPressButtons) {
  struct Case {
    const char* what;
    std::vector<size_t> held;  // 0 pulls bit 0 low, 1 bit 1
    bool longPress;
    int first, second;  // ids of two reads in a row
  } cases[] = {
      {"both held, long press on button 0: button 2, and again", {0, 1}, true, 2, 2},
      {"both held, no long press: no id", {0, 1}, false, 0, 0},
      {"button 1 held past its bits: reported again", {1}, true, 2, 2},
      {"button 1 held, no long press: once", {1}, false, 2, 0},
      {"button 0 alone, within its bits: once", {0}, true, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vscan::VirtualBus::Instance().DetachAll();
    TestConnection conn;
    scanner = Attach("default");
    unsigned short vid, pid;
    int serial;
    ASSERT_TRUE(conn.FindFirst(vid, pid, serial));
    conn.PropSlots(CRegistry::kProp_ButtonIORead)[1] = 0x1B;
    conn.PropSlots(CRegistry::kProp_Buttons)[0] = 1;
    conn.PropSlots(CRegistry::kProp_ButtonIDMask)[0] = c.longPress ? 0x20 : 0;
    conn.PropSlots(CRegistry::kProp_ButtonID)[0] = 0x01;
    for (size_t b : c.held) scanner->PressButton(b);
    scanner->ClearLog();
    unsigned char id = 0xFF;
    EXPECT_EQ(conn.ReadButtonID(id, 3), c.first != 0);
    EXPECT_EQ(id, c.first);
    EXPECT_EQ(scanner->VendorRequests(0x8A).size(), 4u) << "a held button is read tries + 1 times";
    EXPECT_EQ(conn.ReadButtonID(id, 3), c.second != 0);
    EXPECT_EQ(id, c.second);
  }
}

// A failed read of the button port is no press, and the state of the last good
// read stays.
TEST_F(BridgeTest, AFailedButtonReadIsNoPress) {
  OpenAt(0x602);
  usb.PropSlots(CRegistry::kProp_ButtonIORead)[1] = 0x3B;
  usb.PropSlots(CRegistry::kProp_Buttons)[0] = 1;
  usb.PropSlots(CRegistry::kProp_ButtonIDMask)[0] = 0x20;  // a long-press button
  usb.PropSlots(CRegistry::kProp_ButtonID)[0] = 0x1A;
  scanner->ClearLog();
  unsigned char id = 0xFF;
  testing::internal::CaptureStderr();
  scanner->FailRequestsAfter(1, 6);  // the arm goes through, the read fails
  bool pressed = usb.ReadButtonID(id, 3);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(pressed);
  EXPECT_EQ(id, 0);
  scanner->FailNextRequests(0);
}

TEST_F(BridgeTest, FeederSensorStubs) {
  OpenAt(0x602);
  unsigned char state = 0x77;
  EXPECT_FALSE(usb.OpenAdfInterrupt());
  EXPECT_FALSE(usb.CloseAdfInterrupt());
  EXPECT_FALSE(usb.AdfSensor(&state));
  EXPECT_EQ(state, 0x77);
  EXPECT_TRUE(scanner->Requests().empty());
}

}  // namespace
