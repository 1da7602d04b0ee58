// A scanner that goes away: requests end at once when the USB layer reports
// the device gone, a reopen finds the scanner again when it comes back as the
// same device or as a new one, and bulk time-outs that grow with the length.
#include <gtest/gtest.h>

#include <thread>

#include "support/VirtualFixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(3 + i * 11 + (i >> 9));
  return b;
}

class Unplugged : public OpenDeviceTest {
 protected:
  // Virtual microseconds from the first request the device refused as gone
  // to now; none when it refused nothing.
  std::optional<uint64_t> SinceGone() const {
    for (auto& r : scanner->Requests())
      if (r.result == usbp::kNoDevice) return platform::NowMicros() - r.timeMicros;
    return std::nullopt;
  }
  template <class F>
  bool Quiet(F f) {
    testing::internal::CaptureStderr();
    bool ok = f();
    testing::internal::GetCapturedStderr();
    return ok;
  }
};

// Retries are for a device that answers: a gone one is asked once.
TEST_F(Unplugged, ARequestToAGoneDeviceFailsOnceWithoutRetries) {
  OpenAt(0x602);
  scanner->Unplug();
  unsigned char pair[2] = {0x10, 1};
  const uint64_t t0 = platform::NowMicros();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(usb.ControlWrite(0x83, 2, pair, 0));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(usb.DeviceGone());
  EXPECT_EQ(Sent().size(), 1u);
  EXPECT_EQ(platform::NowMicros() - t0, 5000u);  // the pause before the one attempt
  // Later requests do not reach the bus at all.
  unsigned char b = 0;
  EXPECT_FALSE(usb.ReadReg(0x41, &b));
  EXPECT_FALSE(usb.WriteReg(0x10, static_cast<unsigned char>(2)));
  EXPECT_EQ(Sent().size(), 1u);
  EXPECT_EQ(platform::NowMicros() - t0, 5000u);
}

// An ordinary failure is not a gone device: the retries stay.
TEST_F(Unplugged, AFailingDeviceIsStillRetried) {
  OpenAt(0x602);
  scanner->FailNextRequests(3);
  unsigned char b = 0;
  EXPECT_TRUE(Quiet([&] { return usb.ControlRead(0x8E, 1, &b, 0); }));
  EXPECT_FALSE(usb.DeviceGone());
  EXPECT_EQ(Sent().size(), 4u);
}

// The cable comes out in the middle of a long read, and of a long write.
TEST_F(Unplugged, InTheMiddleOfABulkTransfer) {
  for (bool read : {true, false}) {
    SCOPED_TRACE(read ? "read" : "write");
    vscan::VirtualBus::Instance().DetachAll();
    OpenAt(0x602);
    Bytes data = Pattern(200000);
    scanner->SetMemory(0x10000, data);
    scanner->UnplugAfterBytes(70000);
    Bytes buffer(data.size());
    unsigned len = unsigned(buffer.size());
    EXPECT_FALSE(Quiet(
        [&] { return read ? usb.ReadData(0x10000, buffer.data(), len) : usb.WriteData(0x10000, data.data(), len); }));
    EXPECT_FALSE(scanner->Plugged());
    EXPECT_TRUE(usb.DeviceGone());
    ASSERT_TRUE(SinceGone());
    EXPECT_LT(*SinceGone(), 1000000u);
  }
}

// A range erase of 32 sectors with the scanner pulled after a few requests
// ends within a second, through the SPI block and through the bridge.
TEST_F(Unplugged, InTheMiddleOfAFlashErase) {
  for (uint16_t bcd : {0x602, 0x400}) {
    SCOPED_TRACE(bcd);
    vscan::VirtualBus::Instance().DetachAll();
    OpenAt(bcd, true, bcd == 0x602 ? "default" : "gl843");
    scanner->UnplugAfterRequests(bcd == 0x602 ? 40 : 10);
    const uint32_t t0 = TickCount();
    EXPECT_FALSE(Quiet([&] { return usb.SFlash_Erase(0, 0x200000); }));
    ASSERT_TRUE(SinceGone());
    EXPECT_LT(*SinceGone(), 1000000u);
    EXPECT_LT(TickCount() - t0, 60u * 20);  // not one limit of a wait per sector
    EXPECT_GT(scanner->FlashEraseCount(), 0);
    EXPECT_LT(scanner->FlashEraseCount(), 32);
  }
}

// ---- reopening ----

// The scanner comes back as the same device: the reopen takes it at once.
TEST_F(Unplugged, ReopenOfTheSameDevice) {
  OpenAt(0x602);
  scanner->Unplug();
  unsigned char b = 0;
  EXPECT_FALSE(usb.ReadReg(0x41, &b));
  ASSERT_TRUE(usb.DeviceGone());
  scanner->Plug();
  const uint32_t t0 = TickCount();
  ASSERT_TRUE(usb.OpenUsb(0, 0));
  EXPECT_EQ(TickCount() - t0, 0u);
  EXPECT_FALSE(usb.DeviceGone());
  EXPECT_EQ(scanner->OpenCount(), 2);
  EXPECT_TRUE(usb.WriteReg(0x10, static_cast<unsigned char>(0x5A)));
  EXPECT_EQ(scanner->Register(0x10), 0x5A);
}

// A replugged scanner is a new device at a new address: the old one never
// opens again, and the reopen finds the new one by its ids and serial.
TEST_F(Unplugged, ReopenOfARepluggedScannerFindsTheNewDevice) {
  OpenAt(0x602);
  scanner->SetFlash(0x1000, {0xA5});
  const std::string oldLocation = scanner->Location();
  auto fresh = vscan::VirtualBus::Instance().Replug(scanner);
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh->Location(), oldLocation);
  EXPECT_FALSE(scanner->Plugged());
  scanner->Plug();  // the old object stays gone
  EXPECT_FALSE(scanner->Plugged());
  EXPECT_EQ(fresh->Flash(0x1000, 1), Bytes{0xA5});  // the same scanner

  ASSERT_TRUE(usb.OpenUsb(0, 0));
  EXPECT_EQ(fresh->OpenCount(), 1);
  EXPECT_EQ(usb.Bcd(), 0x602);
  EXPECT_STREQ(usb.DeviceName(), "Lumafolio 9100");
  EXPECT_TRUE(usb.WriteReg(0x10, static_cast<unsigned char>(0x33)));
  EXPECT_EQ(fresh->Register(0x10), 0x33);
  // And once more: the reopen starts from the device it found.
  auto again = vscan::VirtualBus::Instance().Replug(fresh);
  ASSERT_TRUE(usb.OpenUsb(0, 0));
  EXPECT_EQ(again->OpenCount(), 1);
}

// With two scanners on the bus the reopen takes the one with the old serial
// number, not the first with the ids; without a serial number any with them.
TEST_F(Unplugged, ReopenMatchesTheSerialNumber) {
  for (bool serials : {true, false}) {
    SCOPED_TRACE(serials);
    vscan::VirtualBus::Instance().DetachAll();
    vscan::ModelConfig a = vscan::Model("default"), b = vscan::Model("default");
    a.serialNumber = "1111111";
    b.serialNumber = "2222222";
    a.hasSerialNumber = b.hasSerialNumber = serials;
    auto first = Attach(a);
    auto second = Attach(b);
    TestConnection conn;
    unsigned short vid, pid;
    int serial;
    ASSERT_TRUE(conn.FindFirst(vid, pid, serial));
    ASSERT_TRUE(conn.FindNext(vid, pid, serial));
    auto back = vscan::VirtualBus::Instance().Replug(second);
    ASSERT_TRUE(conn.OpenUsb(0, 0));
    EXPECT_EQ(back->OpenCount(), serials ? 1 : 0);
    EXPECT_EQ(first->OpenCount(), serials ? 1 : 2);
    conn.CloseUsb();
  }
}

// While the scanner stays away each reopen gives up after two seconds of
// looking.
TEST_F(Unplugged, ReopenIsBoundedInTime) {
  OpenAt(0x602);
  scanner->Unplug();
  uint32_t t0 = TickCount();
  EXPECT_FALSE(usb.OpenUsb(0, 0));
  EXPECT_GE(TickCount() - t0, 120u);
  EXPECT_LE(TickCount() - t0, 130u);

  // Another scanner's serial number is not this one.
  vscan::ModelConfig other = vscan::Model("default");
  other.serialNumber = "7654321";
  auto stranger = Attach(other);
  t0 = TickCount();
  EXPECT_FALSE(usb.OpenUsb(0, 0));
  EXPECT_GE(TickCount() - t0, 120u);
  EXPECT_EQ(stranger->OpenCount(), 0);
}

// A scanner that comes back while the reopen looks for it is taken, as the
// same device and as a new one. Real time at twice its rate: the scanner
// returns from another thread after a fifth of the two seconds.
TEST_F(Unplugged, AScannerThatComesBackDuringTheSearchIsTaken) {
  for (bool asNew : {false, true}) {
    SCOPED_TRACE(asNew ? "a new device" : "the same device");
    vscan::VirtualBus::Instance().DetachAll();
    OpenAt(0x602);
    scanner->Unplug();
    platform::SetScaledMode(2);
    std::shared_ptr<vscan::VirtualScanner> back;
    std::thread plug([&] {
      platform::SleepMs(400);
      if (asNew)
        back = vscan::VirtualBus::Instance().Replug(scanner);
      else
        scanner->Plug();
    });
    const bool reopened = usb.OpenUsb(0, 0);
    plug.join();
    platform::SetStepMode();
    EXPECT_TRUE(reopened);
    EXPECT_EQ((asNew ? back : scanner)->OpenCount(), asNew ? 1 : 2);
  }
}

// The search of FindFirst and FindNext does not turn into a reconnection:
// a device of the search that cannot be opened is no device.
TEST_F(Unplugged, ASearchThatCannotOpenItsDeviceLooksNoFurther) {
  vscan::ModelConfig broken = vscan::Model("default");
  broken.hasConfiguration = false;
  Attach(broken);
  auto good = Attach("default");
  TestConnection conn;
  unsigned short vid, pid;
  int serial;
  const uint32_t t0 = TickCount();
  EXPECT_FALSE(conn.FindFirst(vid, pid, serial));
  EXPECT_EQ(TickCount() - t0, 0u);
  EXPECT_EQ(good->OpenCount(), 0);
}

// ---- bulk time-outs ----

// A read is given time for its length at full speed, as a write is: 3 s and
// a millisecond per KB. The device that goes silent shows the limit.
TEST_F(Unplugged, BulkTimeOutsGrowWithTheLength) {
  struct Case {
    bool read;
    unsigned length;
  } cases[] = {{true, 1000}, {true, 4u << 20}, {false, 4u << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    vscan::VirtualBus::Instance().DetachAll();
    OpenAt(0x602, false);
    Bytes buffer(c.length);
    ASSERT_TRUE(usb.SetupBulkLength(0x10000, c.length, c.read ? 0 : 1));
    scanner->StopBulkAfter(0);
    unsigned len = c.length;
    const uint64_t t0 = platform::NowMicros();
    EXPECT_FALSE(c.read ? usb.BulkRead(buffer.data(), len) : usb.BulkWrite(buffer.data(), len));
    EXPECT_EQ(platform::NowMicros() - t0, (3000u + c.length / 1024) * 1000u);
  }
}

}  // namespace
