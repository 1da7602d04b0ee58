// The driver finds the virtual scanner through the module the USB layer loads
// when DRAVEX_VIRTUAL_SCANNER names a model; this test does not link it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "CIOUSB.h"
#include "Clock.h"
#include "DeviceIds.h"

namespace {

TEST(VirtualScannerModule, IsLoadedWhenNamedAndAnswersAsTheProduct) {
  CIOUSB usb;
  unsigned short vid = 0, pid = 0;
  int serial = 0;
  ASSERT_TRUE(usb.FindFirst(vid, pid, serial));
  EXPECT_EQ(vid, kScannerVendorId);
  EXPECT_EQ(pid, kScannerProductId);
  EXPECT_EQ(usb.Bcd(), 0x602);
  unsigned char v = 0;
  EXPECT_TRUE(usb.WriteReg(0x10, static_cast<unsigned char>(0x42)));
  EXPECT_TRUE(usb.ReadReg(0x10, &v));
  EXPECT_EQ(v, 0x42);
  EXPECT_FALSE(usb.FindNext(vid, pid, serial));  // one device
  EXPECT_TRUE(usb.CloseUsb());
}

// The faults a person sets from the environment act while their file
// exists: the device hangs on every endpoint, its bulk pipes go silent, it
// leaves the bus; once the file is gone a fresh open finds it answering. Each case runs in a process of its own (the module reads
// the environment once).
struct FileFault {
  const char* name;
  const char* variable;
};

class FaultFileTest : public ::testing::TestWithParam<FileFault> {};

TEST_P(FaultFileTest, ActsWhileItsFileExists) {
  char folder[] = "/tmp/dravex-faultfile-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string file = std::string(folder) + "/fault";
  ::setenv(GetParam().variable, file.c_str(), 1);
  CIOUSB usb;
  unsigned short vid = 0, pid = 0;
  int serial = 0;
  ASSERT_TRUE(usb.FindFirst(vid, pid, serial));
  unsigned char value = 0x42;
  EXPECT_TRUE(usb.WriteReg(0x10, value));
  std::ofstream(file).put('1');
  const std::string name = GetParam().name;
  const uint64_t t0 = platform::NowMicros();
  if (name == "hung") {
    EXPECT_FALSE(usb.WriteReg(0x10, value));
    EXPECT_TRUE(usb.DeviceHung());
    EXPECT_GE(platform::NowMicros() - t0, 3'000'000u) << "the request waited out its time-out";
  } else if (name == "silent") {
    unsigned len = 64;
    unsigned char data[64] = {};
    EXPECT_FALSE(usb.WriteData(0x8000, data, len));
    EXPECT_TRUE(usb.DeviceHung()) << "a write the device does not take gives it up";
  } else {
    EXPECT_FALSE(usb.WriteReg(0x10, value));
    EXPECT_TRUE(usb.DeviceGone());
    EXPECT_FALSE(usb.DeviceHung());
    EXPECT_FALSE(usb.FindFirst(vid, pid, serial)) << "off the bus";
  }
  std::remove(file.c_str());
  ASSERT_TRUE(usb.FindFirst(vid, pid, serial)) << "back once the file is gone";
  unsigned char read = 0;
  EXPECT_TRUE(usb.WriteReg(0x10, value));
  EXPECT_TRUE(usb.ReadReg(0x10, &read));
  EXPECT_EQ(read, 0x42);
  unsigned len = 64;
  unsigned char data[64] = {};
  EXPECT_TRUE(usb.WriteData(0x8000, data, len));
  EXPECT_TRUE(usb.CloseUsb());
  ::unsetenv(GetParam().variable);
  ::rmdir(folder);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultFileTest,
                         ::testing::Values(FileFault{"hung", "DRAVEX_VIRTUAL_HANG"},
                                           FileFault{"silent", "DRAVEX_VIRTUAL_SILENT"},
                                           FileFault{"unplugged", "DRAVEX_VIRTUAL_UNPLUG"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
