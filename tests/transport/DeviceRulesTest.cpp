// The virtual scanner's own rules, each driven at the device level so that a
// lenient device fails here whatever the driver does: the flash's write-enable
// latch and page wrap, the register forms a generation refuses, and the
// device's unplug and replug controls.
#include <gtest/gtest.h>

#include "support/VirtualFixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Words of the SPI block (release number 0x602) as bus bytes.
constexpr unsigned kSpiDivider = 0x03000000;
constexpr unsigned kSpiLength = 0x03000008;
constexpr unsigned kSpiFifo = 0x0300000E;

Bytes Words(std::initializer_list<unsigned> words) {
  Bytes b;
  for (unsigned w : words) {
    b.push_back(uint8_t(w));
    b.push_back(uint8_t(w >> 8));
  }
  return b;
}

class DeviceRules : public OpenDeviceTest {
 protected:
  // One page program of the SPI block, as the flash sees it: the data into
  // the FIFO, the command with its address, the start; no write enable.
  void Program(uint32_t address, const Bytes& data) {
    Bytes fifo(data.size() * 8, 0);
    for (size_t k = 0; k < data.size() / 2; ++k) {
      fifo[16 * k] = data[2 * k];
      fifo[16 * k + 1] = data[2 * k + 1];
    }
    Bytes cmd = Words({0x2000u + unsigned(data.size()) / 2 - 1, address & 0xFFFF, 0x0200 + (address >> 16)});
    Bytes go = Words({4, 1, 0x0820});
    unsigned n = unsigned(fifo.size()), c = unsigned(cmd.size()), g = unsigned(go.size());
    ASSERT_TRUE(usb.WriteBulkData(kSpiFifo, fifo.data(), n));
    ASSERT_TRUE(usb.WriteBulkData(kSpiLength, cmd.data(), c));
    ASSERT_TRUE(usb.WriteBulkData(kSpiDivider, go.data(), g));
    ASSERT_TRUE(usb.SPI_WaitTxDone_Clear());
    ASSERT_TRUE(usb.SFlash_ChkWIP());
  }
  // A raw vendor request, without the driver's pause and retries.
  int Raw(uint16_t function, Bytes data) {
    iokit::IOUSBDevRequest r;
    r.bmRequestType = 0x40;
    r.bRequest = 0xA0;
    r.wValue = function;
    r.wLength = uint16_t(data.size());
    r.pData = data.data();
    return usb.m_pDev->DeviceRequest(&r);
  }
};

TEST_F(DeviceRules, AFlashProgramNeedsAWriteEnableEachTime) {
  OpenAt(0x602);
  Program(0x100, {0x12, 0x34});
  EXPECT_EQ(scanner->Flash(0x100, 2), (Bytes{0xFF, 0xFF})) << "programmed without a write enable";
  ASSERT_TRUE(usb.SFlash_WREN());
  Program(0x100, {0x12, 0x34});
  EXPECT_EQ(scanner->Flash(0x100, 2), (Bytes{0x12, 0x34}));
  // The latch is spent by the program: the next one needs its own.
  Program(0x102, {0x56, 0x78});
  EXPECT_EQ(scanner->Flash(0x102, 2), (Bytes{0xFF, 0xFF}));
}

TEST_F(DeviceRules, AFlashProgramPastItsPageWrapsToThePageStart) {
  OpenAt(0x602);
  Bytes data(32);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(0x40 + i);
  ASSERT_TRUE(usb.SFlash_WREN());
  Program(0x1F0, data);  // 16 bytes to the end of the page at 0x100, 16 beyond
  EXPECT_EQ(scanner->Flash(0x1F0, 16), Bytes(data.begin(), data.begin() + 16));
  EXPECT_EQ(scanner->Flash(0x100, 16), Bytes(data.begin() + 16, data.end()));
  EXPECT_EQ(scanner->Flash(0x200, 16), Bytes(16, 0xFF)) << "ran on into the next page";
}

TEST_F(DeviceRules, AnEraseNeedsAWriteEnable) {
  OpenAt(0x602);
  scanner->SetFlash(0x10000, {0x00, 0x11});
  Bytes cmd = Words({0x0802, 0xD8D8, 0xD8D8});
  unsigned n = unsigned(cmd.size());
  ASSERT_TRUE(usb.WriteBulkData(kSpiLength, cmd.data(), n));
  for (unsigned b : {0x01u, 0x00u, 0x00u}) ASSERT_TRUE(usb.SPI_WriteBusData(kSpiFifo, uint16_t(b * 0x0101)));
  ASSERT_TRUE(usb.SPI_WriteBusData(0x03000004, 0x20));
  ASSERT_TRUE(usb.SPI_WaitTxDone_Clear());
  EXPECT_EQ(scanner->Flash(0x10000, 2), (Bytes{0x00, 0x11}));
  EXPECT_EQ(scanner->FlashEraseCount(), 0);
}

// Below 0x200 the control pipe takes one (register, value) pair (the raw
// register write); lists of pairs go as bulk data. From 0x200 lists are fine.
TEST_F(DeviceRules, RegisterPairListsOverTheControlPipeNeedTheSecondGeneration) {
  struct Case {
    uint16_t bcd;
    bool listTaken;
  } cases[] = {{0x101, false}, {0x1FF, false}, {0x200, true}, {0x602, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bcd);
    vscan::VirtualBus::Instance().DetachAll();
    OpenAt(c.bcd, true, c.bcd < 0x200 ? "gl646" : "default");
    EXPECT_EQ(Raw(0x83, {0x10, 0x21}), usbp::kSuccess);
    EXPECT_EQ(scanner->Register(0x10), 0x21);
    EXPECT_EQ(Raw(0x83, {0x10, 0x31, 0x11, 0x32}) == usbp::kSuccess, c.listTaken);
    EXPECT_EQ(scanner->Register(0x10), c.listTaken ? 0x31 : 0x21);
    EXPECT_EQ(scanner->Register(0x11), c.listTaken ? 0x32 : 0x00);
  }
}

// The two-request write (0x83 then 0x85) exists only below 0x200.
TEST_F(DeviceRules, TheSelectThenWriteFormIsTheFirstGenerationsOnly) {
  for (uint16_t bcd : {uint16_t(0x101), uint16_t(0x200)}) {
    SCOPED_TRACE(bcd);
    vscan::VirtualBus::Instance().DetachAll();
    OpenAt(bcd, true, bcd < 0x200 ? "gl646" : "default");
    EXPECT_EQ(Raw(0x83, {0x12}), usbp::kSuccess);
    EXPECT_EQ(Raw(0x85, {0x44}) == usbp::kSuccess, bcd < 0x200);
    EXPECT_EQ(scanner->Register(0x12), bcd < 0x200 ? 0x44 : 0x00);
  }
}

// ---- unplug and replug controls ----

TEST_F(DeviceRules, UnplugAfterANumberOfRequests) {
  OpenAt(0x602);
  scanner->UnplugAfterRequests(2);
  EXPECT_EQ(Raw(0x83, {0x10, 1}), usbp::kSuccess);
  EXPECT_EQ(Raw(0x83, {0x10, 2}), usbp::kSuccess);
  EXPECT_TRUE(scanner->Plugged());
  EXPECT_EQ(Raw(0x83, {0x10, 3}), usbp::kNoDevice);
  EXPECT_FALSE(scanner->Plugged());
  auto log = scanner->Requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log.back().result, usbp::kNoDevice);
  // Plugged in again it answers, and the control is spent.
  scanner->Plug();
  EXPECT_EQ(scanner->Register(0x10), 0);  // it was a power loss
  unsigned short vid, pid;
  int serial;
  TestConnection again;
  ASSERT_TRUE(again.FindFirst(vid, pid, serial));
  EXPECT_TRUE(again.WriteReg(0x10, static_cast<unsigned char>(9)));
  EXPECT_TRUE(scanner->Plugged());
}

TEST_F(DeviceRules, UnplugAfterANumberOfBytesCutsTheTransfer) {
  OpenAt(0x602);
  Bytes data(4096);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 5);
  scanner->SetMemory(0x4000, data);
  ASSERT_TRUE(usb.SetupBulkLength(0x4000, 4096, 0));
  scanner->UnplugAfterBytes(1536);
  Bytes got(2048);
  uint32_t size = 1024;
  ASSERT_EQ(usb.m_pIntf->ReadPipeTO(usb.m_nInPipe, got.data(), &size, 1000, 1000), usbp::kSuccess);
  EXPECT_EQ(size, 1024u);
  EXPECT_TRUE(scanner->Plugged());
  size = 2048;
  const uint64_t t0 = platform::NowMicros();
  EXPECT_EQ(usb.m_pIntf->ReadPipeTO(usb.m_nInPipe, got.data(), &size, 1000, 1000), usbp::kNoDevice);
  EXPECT_EQ(platform::NowMicros(), t0);  // no time-out: the device is gone
  EXPECT_EQ(size, 512u);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 512), Bytes(data.begin() + 1024, data.begin() + 1536));
  EXPECT_FALSE(scanner->Plugged());
}

TEST_F(DeviceRules, AReplugIsANewDeviceObjectWithTheSameScannerInside) {
  OpenAt(0x602);
  scanner->SetFlash(0x2000, {0x5A, 0xA5});
  scanner->SetEeprom(4, {0x1234});
  scanner->PlaceCarriage(128 * 300);
  ASSERT_TRUE(usb.WriteReg(0x10, static_cast<unsigned char>(0x77)));
  auto fresh = vscan::VirtualBus::Instance().Replug(scanner);
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh.get(), scanner.get());
  auto attached = vscan::VirtualBus::Instance().Attached();
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(attached[0], fresh);
  // What a power loss keeps stays; registers start afresh.
  EXPECT_EQ(fresh->Flash(0x2000, 2), (Bytes{0x5A, 0xA5}));
  EXPECT_EQ(fresh->Eeprom()[4], 0x1234);
  EXPECT_EQ(fresh->Carriage().microsteps, 128 * 300);
  EXPECT_EQ(fresh->Register(0x10), 0);
  EXPECT_EQ(fresh->OpenCount(), 0);
  // The old object answers as gone and cannot come back.
  EXPECT_EQ(Raw(0x83, {0x10, 1}), usbp::kNoDevice);
  scanner->Plug();
  EXPECT_FALSE(scanner->Plugged());
  EXPECT_EQ(vscan::VirtualBus::Instance().Replug(scanner), nullptr);  // no longer on the bus
}

}  // namespace
