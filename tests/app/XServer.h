// An X server of the run's own (Xvfb, on a display number it picks itself)
// for the tests on a real display, and a window manager on it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "app/AppTestEnv.h"

// The X server of the run, started before the process's QApplication is made
// so that it is made on the xcb platform; it ends with the process.
class XServer : public ::testing::Environment {
 public:
  void SetUp() override {
    int pipe_[2];
    ASSERT_EQ(pipe(pipe_), 0);
    const pid_t parent = getpid();
    const pid_t server = fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      close(pipe_[0]);
      const std::string fd = std::to_string(pipe_[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-br", "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(pipe_[1]);
    std::string number;
    char ch = 0;
    while (read(pipe_[0], &ch, 1) == 1 && ch != '\n') number += ch;
    close(pipe_[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    setenv("DISPLAY", (":" + number).c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    AppTestEnv::Application();
  }
};

// A window manager (openbox) on the display while it lives; running() is
// false when there is none to start.
class WindowManager {
 public:
  WindowManager() {
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~WindowManager() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};
