// The driver finds the virtual scanner through the module the USB layer loads
// when DRAVEX_VIRTUAL_SCANNER names a model; this test does not link it.
#include <gtest/gtest.h>

#include "CIOUSB.h"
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

}  // namespace
