// The virtual scanner's state file (DRAVEX_VIRTUAL_STATE): a path that cannot
// hold the state is refused when it is named, and a save that fails when the
// driver closes the device is reported.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "CIOUSB.h"
#include "Clock.h"
#include "VirtualScanner.h"

namespace {

class StateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetStepMode();
    char tmpl[] = "/tmp/dravex-state-XXXXXX";
    dir_ = mkdtemp(tmpl);
    vscan::VirtualBus::Instance().DetachAll();
    vscan::InstallBackend();
  }
  void TearDown() override {
    vscan::VirtualBus::Instance().DetachAll();
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

// Named when the module starts: a folder, a FIFO (whose read would block the
// search) and a path that cannot be written are refused at once, with a
// message, and the scanner starts without a state file.
TEST_F(StateFile, PathsThatCannotHoldTheStateAreRefusedWhenNamed) {
  const std::string fifo = dir_ + "/fifo", folder = dir_ + "/folder", nowhere = dir_ + "/missing/state";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(folder);
  for (const std::string& path : {fifo, folder, nowhere, std::string()}) {
    SCOPED_TRACE(path);
    auto scanner = vscan::VirtualBus::Instance().Attach(vscan::Model("default"));
    std::string error;
    EXPECT_FALSE(scanner->UseStateFile(path, &error));
    EXPECT_FALSE(error.empty());
    vscan::VirtualBus::Instance().DetachAll();
  }
  // The module's own start says so on standard error and goes on.
  setenv("DRAVEX_VIRTUAL_STATE", fifo.c_str(), 1);
  testing::internal::CaptureStderr();
  EXPECT_NE(dravex_virtual_scanner_backend("default"), nullptr);
  const std::string said = testing::internal::GetCapturedStderr();
  unsetenv("DRAVEX_VIRTUAL_STATE");
  EXPECT_NE(said.find("is not a regular file"), std::string::npos) << said;
  EXPECT_EQ(vscan::VirtualBus::Instance().Attached().size(), 1u);
}

// A state file whose folder goes away later: closing the device says so on
// standard error.
TEST_F(StateFile, AFailedSaveAtCloseIsReported) {
  const std::string sub = dir_ + "/sub";
  std::filesystem::create_directory(sub);
  auto scanner = vscan::VirtualBus::Instance().Attach(vscan::Model("default"));
  std::string error;
  ASSERT_TRUE(scanner->UseStateFile(sub + "/state", &error)) << error;
  CIOUSB usb;
  unsigned short vid, pid;
  int serial;
  ASSERT_TRUE(usb.FindFirst(vid, pid, serial));
  std::filesystem::remove_all(sub);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(usb.CloseUsb());
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find(sub + "/state"), std::string::npos) << said;
}

}  // namespace
