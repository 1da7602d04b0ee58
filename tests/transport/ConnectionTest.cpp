// Finding, opening and closing the scanner.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "DeviceIds.h"
#include "support/VirtualFixture.h"

namespace {

using Connection = VirtualBusTest;

// Runs the driver's connection object against scanners on a virtual bus, from search to reopening.
// Most tests shape a ModelConfig, attach it and call FindFirst, which finds a device and also
// opens it. They then compare the connection's fields with the scanner's own counters and request
// log. The bus is one shared instance, so tests that loop over cases detach everything before they
// attach the next model. The first two tests need no scanner: they hold the ids in the driver, the
// virtual device and the udev rule together.
TEST_F(Connection, DriverAndDeviceAgreeOnTheIds) {
  EXPECT_EQ(kScannerVendorId, vscan::kVendorId);
  EXPECT_EQ(kScannerProductId, vscan::kProductId);
}

// The udev rule that gives the user access to a real scanner names the ids
// the driver searches for.
TEST_F(Connection, TheUdevRuleNamesTheScannersIds) {
  std::ifstream in(DRAVEX_UDEV_RULE);
  ASSERT_TRUE(in) << DRAVEX_UDEV_RULE;
  std::string rule, line;
  // Comment lines are dropped, so a rule that is commented out cannot satisfy the searches below.
  // The rest is joined into one string without line breaks.
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') rule += line;
  // The ids are written as four lower-case hex digits with leading zeros, the form sysfs gives and
  // udev compares as text. The rule must hold both matches in this order and spacing.
  char ids[96];
  std::snprintf(ids, sizeof ids, "ATTR{idVendor}==\"%04x\", ATTR{idProduct}==\"%04x\"", kScannerVendorId,
                kScannerProductId);
  EXPECT_NE(rule.find(ids), std::string::npos) << rule;
  // The uaccess tag is what makes systemd-logind grant the logged-in user access to the device
  // node.
  EXPECT_NE(rule.find("TAG+=\"uaccess\""), std::string::npos) << rule;
}

TEST_F(Connection, NoScannerAttached) {
  TestConnection usb;
  // Three different non-zero values, so that a search which fails but still writes to one of its
  // outputs is noticed.
  unsigned short vid = 7, pid = 8;
  int serial = 9;
  EXPECT_FALSE(usb.FindFirst(vid, pid, serial));
  EXPECT_FALSE(usb.FindNext(vid, pid, serial));
  EXPECT_EQ(vid, 7);
  EXPECT_EQ(pid, 8);
  EXPECT_EQ(serial, 9);
}

TEST_F(Connection, OneScannerIsFoundAndOpened) {
  vscan::ModelConfig c = vscan::Model("default");
  // The leading zeros must not turn the number into octal: 0012345 has to be read as 12345, not as
  // 5349.
  c.serialNumber = "0012345";
  auto scanner = Attach(c);
  TestConnection usb;
  unsigned short vid = 0, pid = 0;
  int serial = 0;
  ASSERT_TRUE(usb.FindFirst(vid, pid, serial));
  EXPECT_EQ(vid, kScannerVendorId);
  EXPECT_EQ(pid, kScannerProductId);
  EXPECT_EQ(serial, 12345);
  EXPECT_EQ(usb.Bcd(), 0x602);
  EXPECT_EQ(usb.m_nOutPipe, 1);
  EXPECT_EQ(usb.m_nInPipe, 2);
  EXPECT_EQ(usb.m_nInMaxPacket, 512);
  EXPECT_STREQ(usb.DeviceName(), "Lumafolio 9100");
  EXPECT_EQ(scanner->OpenCount(), 1);
  // The search goes on behind the scanner already found, so with a single one attached it ends
  // here instead of returning the same one again.
  EXPECT_FALSE(usb.FindNext(vid, pid, serial));
}

TEST_F(Connection, TwoScannersAreTakenInTurn) {
  vscan::ModelConfig a = vscan::Model("default"), b = vscan::Model("gl843");
  a.serialNumber = "1";
  b.serialNumber = "2";
  auto first = Attach(a);
  auto second = Attach(b);
  TestConnection usb;
  unsigned short vid, pid;
  int serial = 0;
  ASSERT_TRUE(usb.FindFirst(vid, pid, serial));
  EXPECT_EQ(usb.m_nDevIndex, 0);
  EXPECT_EQ(serial, 1);
  ASSERT_TRUE(usb.FindNext(vid, pid, serial));
  EXPECT_EQ(usb.m_nDevIndex, 1);
  EXPECT_EQ(serial, 2);
  // The release number belongs to the second model now, so FindNext has to read it afresh and not
  // keep the one from the first scanner.
  EXPECT_EQ(usb.Bcd(), 0x400);
  EXPECT_EQ(second->OpenCount(), 1);
  EXPECT_FALSE(usb.FindNext(vid, pid, serial));
}

// Pipe references 0 to n-1 are looked at; pipe 0 is the control pipe.
TEST_F(Connection, PipeNumbering) {
  using usbp::EndpointType;
  // out and in are positions in the endpoint list, counted from 1, and both stay 0 when the open
  // is refused. With three endpoints the references 0, 1 and 2 are examined, so the trailing
  // interrupt endpoint is what brings the second bulk pipe into view. With two endpoints only 0
  // and 1 are examined and the bulk IN at 2 is missed.
  struct Case {
    const char* name;
    std::vector<usbp::EndpointDescriptor> endpoints;
    bool opens;
    int out, in;
  } cases[] = {
      {"bulk OUT, bulk IN, interrupt IN",
       {{0x01, EndpointType::Bulk, 512, 0}, {0x82, EndpointType::Bulk, 512, 0}, {0x83, EndpointType::Interrupt, 1, 8}},
       true, 1, 2},
      {"only a bulk IN", {{0x81, EndpointType::Bulk, 512, 0}}, false, 0, 0},
      {"bulk OUT and bulk IN only: the last endpoint is never looked at",
       {{0x01, EndpointType::Bulk, 512, 0}, {0x82, EndpointType::Bulk, 512, 0}}, false, 0, 0},
      {"bulk IN before bulk OUT",
       {{0x81, EndpointType::Bulk, 512, 0}, {0x02, EndpointType::Bulk, 512, 0}, {0x83, EndpointType::Interrupt, 1, 8}},
       true, 2, 1},
      {"a later pipe of one direction wins",
       {{0x01, EndpointType::Bulk, 512, 0}, {0x82, EndpointType::Bulk, 512, 0}, {0x03, EndpointType::Bulk, 512, 0},
        {0x84, EndpointType::Interrupt, 1, 8}},
       true, 3, 2},
      {"an IN packet larger than the carry buffer",
       {{0x01, EndpointType::Bulk, 512, 0}, {0x82, EndpointType::Bulk, 1024, 0}, {0x83, EndpointType::Interrupt, 1, 8}},
       false, 0, 0},
  };
  for (const Case& c : cases) {
    // A scanner left over from the previous case would still be on the bus and could be the one
    // FindFirst opens.
    vscan::VirtualBus::Instance().DetachAll();
    vscan::ModelConfig m = vscan::Model("default");
    m.endpoints = c.endpoints;
    auto scanner = Attach(m);
    TestConnection usb;
    unsigned short vid, pid;
    int serial;
    EXPECT_EQ(usb.FindFirst(vid, pid, serial), c.opens) << c.name;
    EXPECT_EQ(usb.m_nOutPipe, c.out) << c.name;
    EXPECT_EQ(usb.m_nInPipe, c.in) << c.name;
    EXPECT_EQ(bool(usb.m_pDev), c.opens) << c.name;
    if (!c.opens) {
      // The device was closed again: it can be opened once more.
      EXPECT_EQ(scanner->Open(), usbp::kSuccess) << c.name;
      scanner->Close();
    }
  }
}

TEST_F(Connection, DeviceWithoutConfigurationDoesNotOpen) {
  vscan::ModelConfig m = vscan::Model("default");
  m.hasConfiguration = false;
  Attach(m);
  TestConnection usb;
  unsigned short vid, pid;
  int serial;
  EXPECT_FALSE(usb.FindFirst(vid, pid, serial));
  EXPECT_FALSE(usb.m_pDev);
}

TEST_F(Connection, BusSpeedByReleaseNumber) {
  // Below 0x200 the answer is false without asking, even when the device does run at high speed.
  // From 0x200 on, one request decides.
  struct Case {
    uint16_t bcd;
    bool highSpeedDevice;
    bool expected;
    size_t requests;
  } cases[] = {
      {0x1FF, true, false, 0},  // no request below 0x200
      {0x200, false, false, 1},
      {0x200, true, true, 1},
      {0x602, false, false, 1},
      {0x602, true, true, 1},
  };
  for (const Case& c : cases) {
    vscan::VirtualBus::Instance().DetachAll();
    vscan::ModelConfig m = vscan::Model("default");
    m.bcdDevice = c.bcd;
    m.highSpeed = c.highSpeedDevice;
    auto scanner = Attach(m);
    TestConnection usb;
    unsigned short vid, pid;
    int serial;
    ASSERT_TRUE(usb.FindFirst(vid, pid, serial));
    // Opening the device has already sent requests; without this they would be counted with the
    // speed query.
    scanner->ClearLog();
    EXPECT_EQ(usb.IsHispeed(), c.expected) << std::hex << c.bcd;
    // Hispeed gives the stored answer: the request count checked next still covers both calls, and
    // it is at most one.
    EXPECT_EQ(usb.Hispeed(), c.expected);
    EXPECT_EQ(scanner->Requests().size(), c.requests) << std::hex << c.bcd;
  }
}

TEST_F(Connection, FailedSpeedReadCountsAsHighSpeed) {
  vscan::ModelConfig m = vscan::Model("default");
  m.highSpeed = false;
  auto scanner = Attach(m);
  TestConnection usb;
  unsigned short vid, pid;
  int serial;
  ASSERT_TRUE(usb.FindFirst(vid, pid, serial));
  // A failing request is attempted six times, so six failures use up the whole query. The device
  // is set to full speed, so a true result can only come from the failure path.
  scanner->FailNextRequests(6);
  EXPECT_TRUE(usb.IsHispeed());
}

TEST_F(Connection, ReleaseNumberCanBeReplaced) {
  Attach("default");
  TestConnection usb;
  unsigned short vid, pid;
  int serial;
  ASSERT_TRUE(usb.FindFirst(vid, pid, serial));
  // The default model reports 0x602; the value set here replaces it in the connection object.
  usb.Bcd(0x400);
  EXPECT_EQ(usb.Bcd(), 0x400);
}

TEST_F(Connection, CloseWithNothingOpen) {
  TestConnection usb;
  // Having nothing to close counts as success.
  EXPECT_TRUE(usb.CloseUsb());
}

TEST_F(Connection, CloseResetsThenClosesAtHighSpeedAndReEnumeratesAtFullSpeed) {
  // Each close resets the device once. Only a full-speed connection is re-enumerated as well,
  // hence the 0 for the first case and the 1 for the others.
  struct Case {
    const char* model;
    bool highSpeed;
    int reEnumerations;
  } cases[] = {{"default", true, 0}, {"default", false, 1}, {"gl646", false, 1}};
  for (const Case& c : cases) {
    vscan::VirtualBus::Instance().DetachAll();
    vscan::ModelConfig m = vscan::Model(c.model);
    m.highSpeed = c.highSpeed;
    auto scanner = Attach(m);
    TestConnection usb;
    unsigned short vid, pid;
    int serial;
    ASSERT_TRUE(usb.FindFirst(vid, pid, serial));
    EXPECT_TRUE(usb.CloseUsb());
    EXPECT_EQ(scanner->ResetCount(), 1) << c.model;
    EXPECT_EQ(scanner->ReEnumerateCount(), c.reEnumerations) << c.model;
    EXPECT_FALSE(usb.m_pDev);
    EXPECT_FALSE(usb.m_pIntf);
    // Closed either way: the device can be opened again.
    EXPECT_TRUE(usb.OpenUsb(0, 0)) << c.model;
  }
}

// Reading the serial number keeps the open device as the current one, so the
// connection can be reopened after the scanner comes back.
TEST_F(Connection, SerialNumberKeepsTheCurrentDevice) {
  vscan::ModelConfig m = vscan::Model("default");
  m.serialNumber = "123456789";
  auto scanner = Attach(m);
  TestConnection usb;
  unsigned short vid, pid;
  int serial;
  ASSERT_TRUE(usb.FindFirst(vid, pid, serial));
  EXPECT_TRUE(usb.GetSerialNumberString());
  // Only the first seven characters of the nine are kept.
  EXPECT_STREQ(usb.m_szSerial, "1234567");
  EXPECT_TRUE(usb.m_service);

  scanner->Unplug();
  // The failed attempt must leave the current device in place, or the OpenUsb after the replug
  // would have nothing to open.
  EXPECT_FALSE(usb.OpenUsb(0, 0));
  scanner->Plug();
  EXPECT_TRUE(usb.OpenUsb(0, 0));
  // One open from FindFirst and one after the replug. Neither the serial number read nor the
  // failed attempt adds to the count.
  EXPECT_EQ(scanner->OpenCount(), 2);
}

TEST_F(Connection, MissingStringsGiveNoNameAndSerialZero) {
  vscan::ModelConfig m = vscan::Model("default");
  m.hasProductName = false;
  m.hasSerialNumber = false;
  Attach(m);
  TestConnection usb;
  unsigned short vid, pid;
  // Starts at -1 so that the 0 expected below proves FindFirst wrote it.
  int serial = -1;
  ASSERT_TRUE(usb.FindFirst(vid, pid, serial));
  EXPECT_EQ(serial, 0);
  // A missing name is a null pointer, while a missing serial number is an empty string and its
  // read still succeeds. Callers have to check the name before using it.
  EXPECT_EQ(usb.DeviceName(), nullptr);
  EXPECT_TRUE(usb.GetSerialNumberString());
  EXPECT_STREQ(usb.m_szSerial, "");
}

// A reset or re-enumeration keeps the device's registers; an unplug is a
// power loss.
TEST_F(Connection, WhatResetReEnumerationAndUnplugDoToTheDevice) {
  auto scanner = Attach("default");
  TestConnection usb;
  unsigned short vid, pid;
  int serial;
  ASSERT_TRUE(usb.FindFirst(vid, pid, serial));
  ASSERT_TRUE(usb.WriteReg(0x10, static_cast<unsigned char>(0x5A)));
  scanner->SetFrontEndRegister(3, 0x77);
  // Called on the device itself, not through CloseUsb, so that each step's effect on the registers
  // can be seen separately.
  usb.m_pDev->ResetDevice();
  EXPECT_EQ(scanner->Register(0x10), 0x5A);
  usb.m_pDev->USBDeviceReEnumerate(0);
  EXPECT_EQ(scanner->Register(0x10), 0x5A);
  EXPECT_EQ(scanner->FrontEndRegister(3), 0x77);
  scanner->Unplug();
  scanner->Plug();
  EXPECT_EQ(scanner->Register(0x10), 0x00);
  EXPECT_EQ(scanner->FrontEndRegister(3), 0x00);
}

}  // namespace
