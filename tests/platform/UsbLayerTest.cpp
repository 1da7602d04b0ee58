// The IOKit-shaped USB layer over the virtual backend.
#include <gtest/gtest.h>

#include "Clock.h"
#include "IOUSB.h"
#include "VirtualScanner.h"

using namespace iokit;

namespace {

// Each test puts virtual scanners on a shared bus and drives them through the IOKit-style calls,
// checking return codes, lengths and elapsed time. A scanner has to be attached before Match,
// whose iterator yields the service that OpenInterface turns into an open device and interface,
// kept in dev and intf. Tests that keep the attached scanner also use it from the other side, to
// read its request log or unplug it. The bus outlives a test, so it is emptied before and after
// each one.
class UsbLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The timeout tests compare differences of NowMicros for equality, which a freely running
    // clock would not meet.
    platform::SetStepMode();
    vscan::VirtualBus::Instance().DetachAll();
    vscan::InstallBackend();
  }
  void TearDown() override { vscan::VirtualBus::Instance().DetachAll(); }

  io_iterator_t Match(uint16_t vid, uint16_t pid) {
    auto m = IOServiceMatching("IOUSBDevice");
    m->idVendor = vid;
    m->idProduct = pid;
    io_iterator_t it;
    // EXPECT, not ASSERT: gtest's ASSERT macros return without a value, so they work only in void
    // functions.
    EXPECT_EQ(IOServiceGetMatchingServices(1, *m, &it), kIOReturnSuccess);
    return it;
  }

  // The device of the service, opened and configured, with its first interface open.
  void OpenInterface(const io_service_t& service) {
    dev = IOCreateDeviceInterface(service);
    ASSERT_TRUE(dev);
    ASSERT_EQ(dev->USBDeviceOpen(), kIOReturnSuccess);
    IOUSBConfigurationDescriptor cd;
    ASSERT_EQ(dev->GetConfigurationDescriptorPtr(0, &cd), kIOReturnSuccess);
    // The value comes from the descriptor because in USB a configuration's value is a number of
    // its own, not its index 0. Interfaces can be used only once a configuration is set.
    ASSERT_EQ(dev->SetConfiguration(cd.bConfigurationValue), kIOReturnSuccess);
    io_iterator_t it;
    ASSERT_EQ(dev->CreateInterfaceIterator(IOUSBFindInterfaceRequest{}, &it), kIOReturnSuccess);
    intf = IOCreateInterfaceInterface(IOIteratorNext(it));
    ASSERT_TRUE(intf);
    ASSERT_EQ(intf->USBInterfaceOpen(), kIOReturnSuccess);
  }

  // Members are destroyed in reverse order, so the interface goes before the device it was reached
  // through, and both go after TearDown has emptied the bus.
  std::unique_ptr<IOUSBDeviceInterface> dev;
  std::unique_ptr<IOUSBInterfaceInterface> intf;
};

TEST_F(UsbLayer, MatchesOnlyTheGivenIds) {
  auto& bus = vscan::VirtualBus::Instance();
  bus.Attach(vscan::Model("default"));
  vscan::ModelConfig other = vscan::Model("default");
  // The second scanner differs in its product id alone, so a match on the vendor would return
  // both.
  other.productId = 0x1234;
  bus.Attach(other);
  io_iterator_t it = Match(vscan::kVendorId, vscan::kProductId);
  io_service_t s = IOIteratorNext(it);
  ASSERT_TRUE(s);
  EXPECT_EQ(IORegistryEntryNumber(s, "idProduct"), vscan::kProductId);
  EXPECT_FALSE(IOIteratorNext(it));
}

TEST_F(UsbLayer, RegistryPropertiesOfADevice) {
  vscan::ModelConfig c = vscan::Model("gl843");
  c.serialNumber = "4711";
  vscan::VirtualBus::Instance().Attach(c);
  io_service_t s = IOIteratorNext(Match(c.vendorId, c.productId));
  ASSERT_TRUE(s);
  EXPECT_EQ(IORegistryEntryNumber(s, "idVendor"), c.vendorId);
  // A literal rather than a field of c, so the model's own release number is checked too.
  EXPECT_EQ(IORegistryEntryNumber(s, "bcdDevice"), 0x400);
  // This key holds the index of the string descriptor; the text itself is under "USB Serial
  // Number" below.
  EXPECT_EQ(IORegistryEntryNumber(s, "iSerialNumber"), c.serialIndex);
  EXPECT_EQ(IORegistryEntryString(s, "USB Serial Number"), "4711");
  EXPECT_EQ(IORegistryEntryString(s, "USB Product Name"), c.productName);
  EXPECT_FALSE(IORegistryEntryNumber(s, "no such key"));
}

TEST_F(UsbLayer, AbsentStringsAreAbsent) {
  vscan::ModelConfig c = vscan::Model("default");
  c.hasProductName = false;
  c.hasSerialNumber = false;
  vscan::VirtualBus::Instance().Attach(c);
  io_service_t s = IOIteratorNext(Match(c.vendorId, c.productId));
  // The result itself must test false, which an empty text would not express.
  EXPECT_FALSE(IORegistryEntryString(s, "USB Product Name"));
  EXPECT_FALSE(IORegistryEntryString(s, "USB Serial Number"));
}

TEST_F(UsbLayer, PipeZeroIsTheControlPipeAndIsNotCounted) {
  vscan::VirtualBus::Instance().Attach(vscan::Model("default"));
  OpenInterface(IOIteratorNext(Match(vscan::kVendorId, vscan::kProductId)));
  uint8_t n = 0;
  ASSERT_EQ(intf->GetNumEndpoints(&n), kIOReturnSuccess);
  // Three endpoints, yet four valid pipe refs, 0 to 3: the control pipe is extra.
  EXPECT_EQ(n, 3);
  struct Row {
    uint8_t ref, direction, number, type;
    uint16_t maxPacket;
  } rows[] = {
      {0, kUSBAnyDirn, 0, kUSBControl, 64},
      {1, kUSBOut, 1, kUSBBulk, 512},
      {2, kUSBIn, 2, kUSBBulk, 512},
      {3, kUSBIn, 3, kUSBInterrupt, 1},
  };
  for (const Row& row : rows) {
    uint8_t dir, num, type, interval;
    uint16_t mps;
    ASSERT_EQ(intf->GetPipeProperties(row.ref, &dir, &num, &type, &mps, &interval), kIOReturnSuccess) << int(row.ref);
    EXPECT_EQ(dir, row.direction) << int(row.ref);
    EXPECT_EQ(num, row.number) << int(row.ref);
    EXPECT_EQ(type, row.type) << int(row.ref);
    EXPECT_EQ(mps, row.maxPacket) << int(row.ref);
  }
  uint8_t dir;
  // Ref 4 is the first past the end, one above the endpoint count.
  EXPECT_EQ(intf->GetPipeProperties(4, &dir, nullptr, nullptr, nullptr, nullptr), kIOReturnBadArgument);
}

TEST_F(UsbLayer, DeviceRequestReportsTheTransferredLength) {
  vscan::VirtualBus::Instance().Attach(vscan::Model("default"));
  OpenInterface(IOIteratorNext(Match(vscan::kVendorId, vscan::kProductId)));
  // Starts as something other than the expected 0x00, so a request that stores nothing is noticed.
  uint8_t status = 0xFF;
  IOUSBDevRequest req;
  // By the USB standard 0xC0 means device to host, vendor request, addressed to the device.
  req.bmRequestType = 0xC0;
  req.bRequest = 0xA0;
  req.wValue = 0x8E;
  req.wIndex = 0;
  req.wLength = 1;
  req.pData = &status;
  EXPECT_EQ(dev->DeviceRequest(&req), kIOReturnSuccess);
  EXPECT_EQ(req.wLenDone, 1u);
  EXPECT_EQ(status, 0x00);  // high speed
  req.wValue = 0x99;        // no such function: the device stalls
  EXPECT_EQ(dev->DeviceRequest(&req), kIOUSBPipeStalled);
  // The same struct still held 1 from the first call, so a failed request must reset the length.
  EXPECT_EQ(req.wLenDone, 0u);
}

TEST_F(UsbLayer, ZeroLengthReadSucceedsWithoutTraffic) {
  auto scanner = vscan::VirtualBus::Instance().Attach(vscan::Model("default"));
  OpenInterface(IOIteratorNext(Match(vscan::kVendorId, vscan::kProductId)));
  // Cleared after opening, so only traffic from the read itself could show in the log.
  scanner->ClearLog();
  uint8_t buf[4];
  uint32_t size = 0;
  EXPECT_EQ(intf->ReadPipeTO(2, buf, &size, 3000, 3000), kIOReturnSuccess);
  EXPECT_TRUE(scanner->Requests().empty());
}

TEST_F(UsbLayer, UnpluggedDeviceFailsEveryCallAndDisappears) {
  auto scanner = vscan::VirtualBus::Instance().Attach(vscan::Model("default"));
  OpenInterface(IOIteratorNext(Match(vscan::kVendorId, vscan::kProductId)));
  // Unplugged after opening, so the calls below go through handles that were valid a moment ago,
  // one by control request and one by bulk pipe.
  scanner->Unplug();
  uint8_t b = 0;
  IOUSBDevRequest req;
  req.bmRequestType = 0xC0;
  req.bRequest = 0xA0;
  req.wValue = 0x8E;
  req.wLength = 1;
  req.pData = &b;
  EXPECT_EQ(dev->DeviceRequest(&req), kIOReturnNoDevice);
  uint32_t size = 64;
  uint8_t buf[64];
  EXPECT_EQ(intf->ReadPipe(2, buf, &size), kIOReturnNoDevice);
  EXPECT_FALSE(IOIteratorNext(Match(vscan::kVendorId, vscan::kProductId)));
}

TEST_F(UsbLayer, InterruptPipeTimesOutOnTheClock) {
  vscan::VirtualBus::Instance().Attach(vscan::Model("default"));
  OpenInterface(IOIteratorNext(Match(vscan::kVendorId, vscan::kProductId)));
  uint8_t b;
  uint32_t size = 1;
  uint64_t t0 = platform::NowMicros();
  EXPECT_EQ(intf->ReadPipeTO(3, &b, &size, 100, 100), kIOReturnTimeout);
  // The timeouts are in milliseconds and the clock in microseconds: 100 ms is 100,000.
  EXPECT_EQ(platform::NowMicros() - t0, 100'000u);
}

// An abort that stays ends every read of its pipe begun after it, at once and
// without a request to the device, until it is cleared.
TEST_F(UsbLayer, AnAbortThatStaysEndsTheReadsBegunAfterItUntilCleared) {
  auto scanner = vscan::VirtualBus::Instance().Attach(vscan::Model("default"));
  OpenInterface(IOIteratorNext(Match(vscan::kVendorId, vscan::kProductId)));
  uint8_t b = 0;
  uint32_t size = 1;
  ASSERT_EQ(intf->AbortPipePending(3), kIOReturnSuccess);
  scanner->ClearLog();
  const uint64_t t0 = platform::NowMicros();
  // Two rounds show that the first aborted read does not use up the abort.
  for (int i = 0; i < 2; ++i) {
    // The length is both input and output. The aborted read sets it to 0, and a second read asking
    // for 0 bytes would no longer test the abort.
    size = 1;
    EXPECT_EQ(intf->ReadPipeTO(3, &b, &size, 100, 100), kIOReturnAborted) << i;
    EXPECT_EQ(size, 0u);
  }
  EXPECT_EQ(platform::NowMicros(), t0);
  EXPECT_TRUE(scanner->Requests().empty());
  intf->ClearPendingAbort(3);
  size = 1;
  EXPECT_EQ(intf->ReadPipeTO(3, &b, &size, 100, 100), kIOReturnTimeout);
  // Still measured from the first t0: the aborted reads took no time, so exactly one timeout has
  // passed.
  EXPECT_EQ(platform::NowMicros() - t0, 100'000u);
}

}  // namespace
