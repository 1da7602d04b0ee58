// The X server of a test program's run (XDisplay.h: Xvfb with openbox),
// started before the process's QApplication is made so that it is made on
// the xcb platform; it ends with the process.
//
//   [[maybe_unused]] auto* const kServer = ::testing::AddGlobalTestEnvironment(new XServer);
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "app/AppTestEnv.h"
#include "app/XDisplay.h"

class XServer : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(xdisplay::StartServer("1280x1024x24", &why)) << why;
    AppTestEnv::Application();
  }
};
