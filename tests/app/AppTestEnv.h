// The surroundings of an application test.
//
// AppTestEnv: a temporary home of the test's own (TempHome) with the XDG
// folders in it (config, data, cache, a private runtime folder), Qt's offscreen
// platform, the virtual USB backend only; pages for the virtual glass; the
// virtual scanner attached in this process, or named for a program the test
// starts. Everything is put back when it goes away.
//
// AppTest: a fixture with an AppTestEnv per test, the process's one
// QApplication, and the clock (step mode unless the fixture runs a task:
// then the scaled clock at DRAVEX_CLOCK_RATE, set by CTest).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QApplication>
#include <filesystem>
#include <memory>
#include <string>

#include "Clock.h"
#include "VirtualScanner.h"
#include "support/PngPage.h"
#include "support/ScopedEnv.h"
#include "support/TempHome.h"
#include "support/TestClock.h"

class AppTestEnv {
 public:
  AppTestEnv() {
    for (const char* d : {"data", "cache", "runtime"}) std::filesystem::create_directories(Path(d));
    chmod(Path("runtime").c_str(), 0700);  // Qt wants its runtime folder private
    env_.Set("XDG_CACHE_HOME", Path("cache"));
    env_.Set("XDG_RUNTIME_DIR", Path("runtime"));
    env_.Set("QT_QPA_PLATFORM", "offscreen");
    env_.Set("DRAVEX_USB_BACKENDS", "virtual");
    env_.Unset("DRAVEX_VIRTUAL_PAGE");
    env_.Unset("DRAVEX_VIRTUAL_FILM");
    env_.Unset("DRAVEX_VIRTUAL_SCANNER");
    env_.Unset("DRAVEX_RESOURCES");
  }
  AppTestEnv(const AppTestEnv&) = delete;
  AppTestEnv& operator=(const AppTestEnv&) = delete;

  // The temporary folder, which is also HOME.
  const std::string& Root() const { return home_.Path(); }
  std::string Path(const std::string& relative) const { return Root() + "/" + relative; }

  // Writes the page as a PNG in the folder and names it in
  // DRAVEX_VIRTUAL_PAGE: it lies on the glass of every scanner attached from
  // now on, here or in a program the test starts.
  std::string LayPage(const pngpage::Page& page, const std::string& name = "page.png") {
    const std::string path = Path(name);
    pngpage::WritePng(path, page);
    env_.Set("DRAVEX_VIRTUAL_PAGE", path);
    return path;
  }
  // A PNG file the test made, named in DRAVEX_VIRTUAL_PAGE as LayPage does.
  void LayPageFile(const std::string& path) { env_.Set("DRAVEX_VIRTUAL_PAGE", path); }
  // The virtual scanner of a program the test starts (DRAVEX_VIRTUAL_SCANNER).
  void UseModel(const std::string& model) { env_.Set("DRAVEX_VIRTUAL_SCANNER", model); }
  // The driver's settings from a folder of tests/fixtures instead of the product's own.
  void UseFixture(const std::string& folder) { env_.Set("DRAVEX_RESOURCES", folder); }

  // In this process: the virtual bus as the only backend, cleared, with one
  // scanner of the model on it (the page laid before, if any, on its glass).
  std::shared_ptr<vscan::VirtualScanner> AttachScanner(const std::string& model = "default") {
    vscan::InstallBackend();
    vscan::VirtualBus::Instance().DetachAll();
    return vscan::VirtualBus::Instance().Attach(vscan::Model(model));
  }

  // The process's one QApplication, made at the first call (after an
  // AppTestEnv set the offscreen platform) and kept to the end.
  static QApplication& Application() {
    static int argc = 1;
    static char name[] = "lumafolio-tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
  }

 private:
  TempHome home_;  // HOME, XDG_CONFIG_HOME (config) and XDG_DATA_HOME (data) in it
  ScopedEnv env_;
};

class AppTest : public ::testing::Test {
 protected:
  // The clock the test runs on; a fixture that runs a task chooses Scaled.
  virtual TestClock TestClockMode() const { return TestClock::Step; }
  void SetUp() override {
    UseClock(TestClockMode());
    env = std::make_unique<AppTestEnv>();
    AppTestEnv::Application();
  }
  void TearDown() override {
    vscan::VirtualBus::Instance().DetachAll();
    env.reset();
    platform::SetStepMode();
  }

  std::unique_ptr<AppTestEnv> env;
};
