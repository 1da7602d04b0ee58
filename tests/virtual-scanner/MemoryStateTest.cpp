// The user-data records in controller memory: kept while the scanner stays
// powered, across the driver closing and reopening it; and the persistent
// state (flash, EEPROM, user data) through a state file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "DeviceFixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A record as the driver writes it: six ints, then the marker.
Bytes Record(int32_t seed) {
  Bytes b(32, 0);
  const int32_t fields[6] = {seed, seed + 1, -1, seed * 3, 0x7878, 0x7878};
  std::memcpy(b.data(), fields, sizeof fields);
  std::memcpy(b.data() + 24, "kbrenol", 8);
  return b;
}

class UserData : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    char tmpl[] = "/tmp/dravex-vstate-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    DeviceTest::TearDown();
  }
  std::string File(const char* name) const { return dir_ + "/" + name; }

  bool Write(int n, Bytes b) {
    unsigned len = unsigned(b.size());
    return usb.WriteData(UserAddr(n), b.data(), len);
  }
  // The driver's read: 512 bytes from release number 0x200, else 64; the
  // first 32 are the record.
  Bytes Read(int n) {
    Bytes b(512);
    unsigned len = scanner->Config().bcdDevice > 0x1FF ? 512 : 64;
    if (!usb.ReadData(UserAddr(n), b.data(), len)) return {};
    b.resize(32);
    return b;
  }
  void Reopen() {
    usb.CloseUsb();
    unsigned short vid = 0, pid = 0;
    int serial = 0;
    ASSERT_TRUE(usb.FindFirst(vid, pid, serial));
  }
  // The DRAMSEL and DPIHW of a model's register settings, in shadow and device.
  void Memory(int dramsel, int dpihw) {
    ASSERT_TRUE(WriteRegister(0x05, uint8_t(dpihw << 6)));
    if (Has("DRAMSEL")) {
      ASSERT_TRUE(WriteRegister(0x0B, uint8_t(dramsel)));
    }
  }
  std::string dir_;
};

TEST_F(UserData, RecordsSurviveTheDriverClosingAndReopeningTheDevice) {
  struct Case {
    const char* model;
    int dramsel, dpihw;
  } cases[] = {{"gl646", 0, 1}, {"gl841", 0, 2}, {"gl843", 3, 0}, {"gl843ex", 5, 1}, {"default", 3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    Open(c.model);
    Memory(c.dramsel, c.dpihw);
    ASSERT_TRUE(Write(1, Record(600)));
    Reopen();
    EXPECT_EQ(Read(1), Record(600));
    EXPECT_EQ(scanner->UserRecord(1), Record(600));
    // Unwritten memory carries no marker.
    if (scanner->Config().chip != vscan::Chip::GL846) {
      EXPECT_EQ(Read(0), Bytes(32, 0));
    }
    scanner->Unplug();  // a power loss
    scanner->Plug();
    Reopen();
    Memory(c.dramsel, c.dpihw);
    EXPECT_EQ(Read(1), Bytes(32, 0));
  }
}

TEST_F(UserData, ThePersistentStateGoesThroughAStateFile) {
  struct Case {
    const char* model;
    int dramsel, dpihw;
  } cases[] = {{"gl843", 2, 1}, {"default", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    Open(c.model);
    Memory(c.dramsel, c.dpihw);
    ASSERT_TRUE(Write(1, Record(42)));
    if (scanner->Config().chip != vscan::Chip::GL846) {
      ASSERT_TRUE(Write(0, Record(7)));
    }
    scanner->SetFlash(0x10000, {1, 2, 3, 4});
    scanner->SetFlash(0x1FFFFC, {9, 8, 7, 6});
    scanner->SetEeprom(10, {0xCAFE, 0xF00D});
    std::string error;
    ASSERT_TRUE(scanner->SaveState(File("state"), &error)) << error;

    // Another scanner of the model, freshly powered, takes the state in.
    Open(c.model);
    Memory(c.dramsel, c.dpihw);
    EXPECT_EQ(Read(1), Bytes(32, 0));
    ASSERT_TRUE(scanner->LoadState(File("state"), &error)) << error;
    EXPECT_EQ(Read(1), Record(42));
    if (scanner->Config().chip != vscan::Chip::GL846) {
      EXPECT_EQ(Read(0), Record(7));
    }
    EXPECT_EQ(scanner->Flash(0x10000, 4), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(scanner->Flash(0x1FFFFC, 4), (Bytes{9, 8, 7, 6}));
    EXPECT_EQ(scanner->Flash(0x20000, 4), Bytes(4, 0xFF));
    EXPECT_EQ(scanner->Eeprom()[10], 0xCAFE);
    EXPECT_EQ(scanner->Eeprom()[11], 0xF00D);
  }
}

TEST_F(UserData, AStateFileThatDoesNotFitIsRefusedAndChangesNothing) {
  Open("default");
  std::string error;
  ASSERT_TRUE(scanner->SaveState(File("good"), &error)) << error;
  std::ifstream in(File("good"), std::ios::binary);
  const Bytes good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(good.size(), 40u);
  auto write = [&](const char* name, const Bytes& b) {
    std::ofstream(File(name), std::ios::binary).write(reinterpret_cast<const char*>(b.data()), long(b.size()));
    return File(name);
  };
  Bytes truncated(good.begin(), good.end() - 5);
  Bytes badSection = good;
  badSection[26] = 'X';  // the first section's tag
  Bytes otherChip = good;
  otherChip[18] = 0;  // the chip number

  ASSERT_TRUE(Write(1, Record(5)));
  scanner->SetFlash(0, {0x12});
  const struct {
    std::string path;
    const char* says;
  } cases[] = {
      {File("missing"), "cannot be read"},
      {write("text", Bytes{'h', 'e', 'l', 'l', 'o'}), "not a virtual scanner state file"},
      {write("truncated", truncated), "cut short"},
      {write("section", badSection), "unknown section"},
      {write("chip", otherChip), "another controller"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    error.clear();
    EXPECT_FALSE(scanner->LoadState(c.path, &error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_EQ(Read(1), Record(5));
    EXPECT_EQ(scanner->Flash(0, 1), Bytes{0x12});
  }
  // A state file in use that does not load is not overwritten.
  EXPECT_FALSE(scanner->UseStateFile(File("text"), &error));
  usb.CloseUsb();
  std::ifstream again(File("text"), std::ios::binary);
  EXPECT_EQ(Bytes((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()),
            (Bytes{'h', 'e', 'l', 'l', 'o'}));
}

// The demonstration's DRAVEX_VIRTUAL_STATE: the module's device starts from
// the file and saves to it when the driver closes it.
TEST_F(UserData, TheModuleKeepsItsStateInTheFileTheEnvironmentNames) {
  Open("default");
  ASSERT_TRUE(Write(1, Record(77)));
  std::string error;
  ASSERT_TRUE(scanner->SaveState(File("demo"), &error)) << error;
  usb.CloseUsb();
  vscan::VirtualBus::Instance().DetachAll();

  setenv("DRAVEX_VIRTUAL_STATE", File("demo").c_str(), 1);
  ASSERT_NE(dravex_virtual_scanner_backend("default"), nullptr);
  unsetenv("DRAVEX_VIRTUAL_STATE");
  ASSERT_EQ(vscan::VirtualBus::Instance().Attached().size(), 1u);
  scanner = vscan::VirtualBus::Instance().Attached().front();
  Reopen();
  EXPECT_EQ(Read(1), Record(77));
  ASSERT_TRUE(Write(1, Record(78)));
  usb.CloseUsb();  // the device saves

  Open("default");
  ASSERT_TRUE(scanner->LoadState(File("demo"), &error)) << error;
  EXPECT_EQ(scanner->UserRecord(1), Record(78));
}

}  // namespace
