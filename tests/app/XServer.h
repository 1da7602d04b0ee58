// An X server of the run's own for the tests of what a person sees: Xvfb on
// a display number it picks itself, with a screen of the size given, and a
// window manager (openbox) on it when asked. Made as a GoogleTest
// environment, before the process's QApplication, so that the application
// is made on the xcb platform; the server and the manager end with the
// process.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QProcess>
#include <functional>
#include <string>

#include "Clock.h"
#include "app/AppTestEnv.h"
#include "app/XDisplay.h"

// What the program writes on its standard output (empty when it fails).
inline QString Output(const QString& program, const QStringList& arguments) {
  QProcess p;
  p.start(program, arguments);
  if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return {};
  return QString::fromLocal8Bit(p.readAllStandardOutput());
}

class XServer : public ::testing::Environment {
 public:
  // screen as Xvfb takes it ("1366x768x24").
  XServer(std::string screen, bool windowManager) : screen_(std::move(screen)), manager_(windowManager) {}

  void SetUp() override {
    int pipe_[2];
    ASSERT_EQ(pipe(pipe_), 0);
    const std::string fd = std::to_string(pipe_[1]);
    ASSERT_GE(Child([&] {
                close(pipe_[0]);
                execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen_.c_str(), "-br",
                       "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
              }),
              0);
    close(pipe_[1]);
    std::string number;
    char ch = 0;
    while (read(pipe_[0], &ch, 1) == 1 && ch != '\n') number += ch;
    close(pipe_[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    setenv("DISPLAY", (":" + number).c_str(), 1);
    if (manager_) StartWindowManager();
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    AppTestEnv::Application();
  }

 private:
  // A child process that ends with this one, running exec (which replaces it).
  static pid_t Child(const std::function<void()>& exec) {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      exec();
      _exit(127);
    }
    return pid;
  }

  // openbox, then a wait (real time: the manager is another program) until
  // it has taken the screen.
  void StartWindowManager() {
    const std::string home = xdisplay::ManagerHome();
    ASSERT_FALSE(home.empty()) << "no home for the window manager";
    const pid_t wm = Child([&] {
      xdisplay::UseManagerHome(home);
      execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
    });
    ASSERT_GE(wm, 0);
    for (int i = 0; i < 100; ++i) {
      if (Output("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}).contains("window id")) return;
      ASSERT_EQ(waitpid(wm, nullptr, WNOHANG), 0) << "openbox ended";
      usleep(50000);
    }
    FAIL() << "openbox did not take the screen";
  }

  std::string screen_;
  bool manager_;
};

// The X server of XDisplay.h (Xvfb with openbox, its screen kept as a file
// for the outside tools' pictures), for the tests that look at the display
// from outside the process.
class DisplayServer : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(xdisplay::StartServer("1280x1024x24", &why)) << why;
    AppTestEnv::Application();
  }
};
