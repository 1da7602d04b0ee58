// The application under test: a Controller with its main window, forms and
// panels on recording services (RecordingServices.h), started as the program
// starts it, against the real driver and the virtual scanner, in the home
// folder of the test's own (AppTestEnv.h).
//
//   class MyTest : public ControllerTest {};
//   TEST_F(MyTest, Something) {
//     StartApp();                       // a virtual scanner, then start-up
//     app->Tick();                      // one tick of the 0.2 s watch
//     scanner->PressButton(1);          // the scanner's colour button ...
//     app->TickUntil([&] { return calllog::Count("setColorScan:") > 0; });
//     EXPECT_EQ(app->Outlet<QLabel>("Scan_Message_TextField")->text(), ...);
//   }
//
// The watch's timer is stopped once start-up has run: ticks come only from
// Tick(), so that a test decides when the watch looks. The button task of
// the driver runs from start-up on, so the fixture runs on the scaled clock.
// Programs the application starts (xdg-open, xdg-email, tesseract, lp) are
// stand-ins on PATH that record their calls (StandInCalls()); xdg-mime names
// an e-mail application.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QMainWindow>
#include <QProcess>
#include <QTimer>
#include <QXmlStreamReader>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Application.h"
#include "CallLog.h"
#include "Clock.h"
#include "Controller.h"
#include "MacUtility.h"
#include "Scanner.h"
#include "app/AppTestEnv.h"
#include "app/RecordingServices.h"

class AppUnderTest {
 public:
  AppUnderTest() : services_(new RecordingServices), app_(std::unique_ptr<UiServices>(services_)) {}

  Controller& c() { return app_.controller(); }
  RecordingServices& services() { return *services_; }

  // Start-up as the program runs it (the window shown after it), with the
  // watch's timer stopped afterwards. The exit status start-up asked for, or
  // -1 when the application runs on.
  int Start() {
    const int status = app_.start();
    if (c().mTimer) c().mTimer->stop();
    return status;
  }
  // n ticks of the device watch, each followed by the events it posted.
  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      c().DoTimer(c().mTimer);
      QCoreApplication::processEvents();
    }
  }
  // Ticks (0.2 s apart on the test's clock) until done() holds; false when
  // it does not within maxTicks.
  bool TickUntil(const std::function<bool()>& done, int maxTicks = 50) {
    for (int i = 0; i < maxTicks; ++i) {
      if (done()) return true;
      Tick();
      platform::SleepMs(200);
    }
    return done();
  }
  // The widget of that outlet name in the main window or a panel; null when
  // there is none.
  template <class T = QWidget>
  T* Outlet(const QString& name) {
    if (!c().mainWindow) return nullptr;
    if (c().mainWindow->objectName() == name) return qobject_cast<T*>(c().mainWindow);
    return c().mainWindow->findChild<T*>(name);
  }

 private:
  RecordingServices* services_;  // owned by app_
  Application app_;
};

// The whole file; empty when it cannot be read.
inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A settings file read by plistutil (an independent reader): each value by
// its key path ("PDF/default/ADF/Pad") with its type ("integer", "real",
// "true", "false", "string") and text (a real's as %.15g).
struct PlistValue {
  std::string type;
  std::string text;
  bool operator==(const PlistValue&) const = default;
};
using FlatPlist = std::map<std::string, PlistValue>;

inline FlatPlist ReadPlistIndependently(const std::string& path) {
  QProcess p;
  p.start("plistutil", {"-i", QString::fromStdString(path), "-f", "xml", "-o", "-"});
  p.waitForFinished(10000);
  FlatPlist out;
  if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return out;
  QXmlStreamReader xml(p.readAllStandardOutput());
  std::vector<std::string> path_;
  std::string key;
  auto join = [&] {
    std::string s;
    for (auto& part : path_) s += part + "/";
    return s + key;
  };
  while (!xml.atEnd()) {
    xml.readNext();
    if (xml.isStartElement()) {
      const std::string name = xml.name().toString().toStdString();
      if (name == "key") {
        key = xml.readElementText().toStdString();
      } else if (name == "dict") {
        if (!key.empty()) path_.push_back(key);
        key.clear();
      } else if (name == "true" || name == "false") {
        out[join()] = {name, {}};
      } else if (name == "real") {
        // Reals by their value, whatever digits the file spells them with.
        out[join()] = {name, QString::number(xml.readElementText().toDouble(), 'g', 15).toStdString()};
      } else if (name != "plist") {
        out[join()] = {name, xml.readElementText().toStdString()};
      }
    } else if (xml.isEndElement() && xml.name() == QLatin1String("dict") && !path_.empty()) {
      path_.pop_back();
    }
  }
  return out;
}

class ControllerTest : public AppTest {
 protected:
  TestClock TestClockMode() const override { return TestClock::Scaled; }

  void SetUp() override {
    AppTest::SetUp();
    calllog::Clear();
    ResetPrereference();
    paths_.Set("LUMAFOLIO_RESOURCES", LUMAFOLIO_BUILD_RESOURCES);
    MakeStandIns();
  }
  void TearDown() override {
    app.reset();
    // The page slots are the process's: the next test starts without a page.
    obj1.reset();
    obj2.reset();
    scanner.reset();
    calllog::Clear();
    AppTest::TearDown();
  }

  // A virtual scanner of the model attached (none for an empty name), then
  // the application made and started; the status Start() gives.
  int StartApp(const std::string& model = "default") {
    if (!model.empty()) scanner = env->AttachScanner(model);
    app = std::make_unique<AppUnderTest>();
    return app->Start();
  }

  // A virtual scanner of that configuration, alone on the bus.
  void AttachScanner(const vscan::ModelConfig& model) {
    vscan::InstallBackend();
    vscan::VirtualBus::Instance().DetachAll();
    scanner = vscan::VirtualBus::Instance().Attach(model);
  }

  // Changes the settings file as the controller loads it, in place, and
  // writes it back.
  static void EditSettings(Controller& c, const std::function<void(cf::Dictionary&)>& change) {
    cf::Ref tree = c.LoadSettings();
    auto* root = cf::As<cf::Dictionary>(tree.get());
    ASSERT_NE(root, nullptr);
    change(*root);
    ASSERT_TRUE(c.WriteSettings(*root));
  }
  // Changes the settings file of the application made (app) in place.
  void EditSettings(const std::function<void(cf::Dictionary&)>& change) { EditSettings(app->c(), change); }

  // The settings file of the current home.
  static std::string SettingsFile() {
    std::string folder;
    return getSupportPath(folder, 1) + "Reg_Setting.plist";
  }
  // The support folder: <XDG_DATA_HOME>/Veltran/Lumafolio9100.
  static std::string SupportFolder() { return ApplicationSupportFolder() + "/Veltran/Lumafolio9100"; }

  // The calls of the stand-in programs, in order: each the program's name,
  // then its arguments.
  std::vector<std::vector<std::string>> StandInCalls() const {
    std::vector<std::vector<std::string>> calls;
    std::ifstream in(env->Path("standins.log"));
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> call;
      std::istringstream fields(line);
      std::string field;
      while (std::getline(fields, field, '\t')) call.push_back(field);
      calls.push_back(call);
    }
    return calls;
  }
  // A stand-in of its own for a program: a shell script body run after the
  // call is recorded. The record is one write, so that programs started
  // together do not mix their lines.
  void StandIn(const std::string& program, const std::string& body = {}) {
    const std::string path = env->Path("bin/" + program);
    std::ofstream(path) << "#!/bin/sh\n"
                        << "tab=$(printf '\\t'); call=$(basename \"$0\"); for a in \"$@\"; do call=\"$call$tab$a\"; done\n"
                           "printf '%s\\n' \"$call\" >> \""
                        << env->Path("standins.log") << "\"\n"
                        << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  std::shared_ptr<vscan::VirtualScanner> scanner;
  std::unique_ptr<AppUnderTest> app;

 private:
  void MakeStandIns() {
    std::filesystem::create_directories(env->Path("bin"));
    for (const char* program : {"xdg-open", "xdg-email", "tesseract", "lp", "lpr"}) StandIn(program);
    // The desktop's e-mail application, as xdg-mime names it (not recorded).
    const std::string mime = env->Path("bin/xdg-mime");
    std::ofstream(mime) << "#!/bin/sh\necho mail-client.desktop\n";
    std::filesystem::permissions(mime, std::filesystem::perms::owner_all);
    const char* path = getenv("PATH");
    paths_.Set("PATH", env->Path("bin") + ":" + (path ? path : "/usr/bin:/bin"));
  }

  ScopedEnv paths_;
};

// The application made and not started, without a scanner, on the step
// clock.
class AppPartsTest : public ControllerTest {
 protected:
  TestClock TestClockMode() const override { return TestClock::Step; }
  void SetUp() override {
    ControllerTest::SetUp();
    app = std::make_unique<AppUnderTest>();
  }
  Controller& c() { return app->c(); }
};
