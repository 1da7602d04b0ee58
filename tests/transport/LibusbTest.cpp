// With only the libusb backend, a machine without the scanner (or without any
// USB bus) has no device to offer.
#include <gtest/gtest.h>

#include "CIOUSB.h"
#include "UsbBackend.h"

namespace {

TEST(LibusbBackend, FindsNoScannerWhereNoneIsAttached) {
  auto backends = usbp::Backends();
  ASSERT_EQ(backends.size(), 1u);
  EXPECT_STREQ(backends[0]->Name(), "libusb");
  CIOUSB usb;
  unsigned short vid = 0, pid = 0;
  int serial = 0;
  EXPECT_FALSE(usb.FindFirst(vid, pid, serial));
  EXPECT_FALSE(usb.FindNext(vid, pid, serial));
}

}  // namespace
