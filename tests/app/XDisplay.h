// A real X display for the tests of what a person sees: an Xvfb of the
// run's own (on a display number it picks itself) with the openbox window
// manager, the xcb platform for the process's QApplication, and the outside
// tools that look at it and act on it as a person does: xwd for a window's
// picture, xdotool for clicks, keys and finding windows. The tools run as
// programs of their own, so a test thread may use them while the main
// thread is held in a scan. Without Qt Test or GoogleTest: the pictures
// program uses it too.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QRgb>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "imaging/Programs.h"


namespace xdisplay {

struct Result {
  int status = -1;
  std::string output;
};

// Runs a program with an argument vector and waits for it; its standard
// output. Safe on any thread.
inline Result Run(const std::vector<std::string>& argv) {
  Result r;
  r.output = testprog::run(argv, &r.status);
  return r;
}

inline std::chrono::steady_clock::time_point Now() { return std::chrono::steady_clock::now(); }
inline double MsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Now() - t).count();
}

// An X server (Xvfb, screen size as "1280x1024x24") and its window manager
// (openbox), started for the process: both end with it. DISPLAY names the
// server afterwards and the xcb platform is chosen for the QApplication made
// after it. False, with the reason, when either does not start.
// The folder where the server keeps its screen as an XWD file (-fbdir).
inline std::string& ScreenFolder() {
  static std::string folder;
  return folder;
}

inline bool StartServer(const std::string& size, std::string* why) {
  char folder[] = "/tmp/xvfb-screen-XXXXXX";
  if (!mkdtemp(folder)) return *why = "no folder for the screen", false;
  ScreenFolder() = folder;
  int pipe_[2];
  if (pipe(pipe_) != 0) return *why = "no pipe", false;
  const pid_t parent = getpid();
  const std::string fd = std::to_string(pipe_[1]);
  const pid_t server = fork();
  if (server < 0) return *why = "no fork", false;
  if (server == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    close(pipe_[0]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-fbdir", folder, "-screen", "0", size.c_str(), "-nolisten",
           "tcp", "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_[1]);
  std::string number;
  char ch = 0;
  while (read(pipe_[0], &ch, 1) == 1 && ch != '\n') number += ch;
  close(pipe_[0]);
  if (number.empty()) return *why = "Xvfb did not start", false;
  setenv("DISPLAY", (":" + number).c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);

  const pid_t wm = fork();
  if (wm < 0) return *why = "no fork", false;
  if (wm == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1), dup2(null, 2);
    execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
    _exit(127);
  }
  // The window manager is there once it answers for the desktops.
  for (int i = 0; i < 200; ++i) {
    if (Run({"xdotool", "get_num_desktops"}).status == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return *why = "openbox did not start", false;
}

// The visible windows whose title matches the pattern (xdotool's), newest last.
inline std::vector<std::string> Windows(const std::string& pattern) {
  const Result r = Run({"xdotool", "search", "--onlyvisible", "--name", pattern});
  std::vector<std::string> ids;
  size_t start = 0;
  while (start < r.output.size()) {
    const size_t end = r.output.find('\n', start);
    const std::string id = r.output.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!id.empty()) ids.push_back(id);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return ids;
}

// The window ids in a window property of WINDOW type, in its order (xprop;
// "root" for the root window's): the window manager's stacking list
// (_NET_CLIENT_LIST_STACKING, bottom first), a WM_TRANSIENT_FOR.
inline std::vector<unsigned long> WindowProperty(const std::string& window, const std::string& property) {
  const Result r = window == "root" ? Run({"xprop", "-root", property}) : Run({"xprop", "-id", window, property});
  std::vector<unsigned long> ids;
  size_t at = r.output.find('#');
  while (at != std::string::npos && (at = r.output.find("0x", at)) != std::string::npos) {
    char* end = nullptr;
    ids.push_back(std::strtoul(r.output.c_str() + at, &end, 16));
    at = size_t(end - r.output.c_str());
  }
  return ids;
}
// Where a window stands on the screen and its size (xdotool); empty when
// it can't be told.
inline QRect Geometry(const std::string& window) {
  const Result g = Run({"xdotool", "getwindowgeometry", window});
  int x = 0, y = 0, w = 0, h = 0;
  const size_t p = g.output.find("Position: "), s = g.output.find("Geometry: ");
  if (p == std::string::npos || s == std::string::npos) return {};
  std::sscanf(g.output.c_str() + p, "Position: %d,%d", &x, &y);
  std::sscanf(g.output.c_str() + s, "Geometry: %dx%d", &w, &h);
  return QRect(x, y, w, h);
}

// A window's picture as the X server holds it (xwd), read from its XWD
// file; "root" for the whole screen, as the server's screen file holds it
// (xwd's picture of the root leaves some windows black); null when it
// can't be had.
inline QImage Picture(const std::string& window) {
  Result r;
  if (window == "root") {
    std::ifstream in(ScreenFolder() + "/Xvfb_screen0", std::ios::binary);
    r.output.assign(std::istreambuf_iterator<char>(in), {});
    r.status = in.bad() || ScreenFolder().empty() ? -1 : 0;
  } else {
    r = Run({"xwd", "-silent", "-id", window});
  }
  const std::string& d = r.output;
  if (r.status != 0 || d.size() < 100) return {};
  auto field = [&](size_t i) {
    const auto* p = reinterpret_cast<const unsigned char*>(d.data() + 4 * i);
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
  };
  const uint32_t headerSize = field(0), format = field(2), width = field(4), height = field(5);
  const uint32_t byteOrder = field(7), bitsPerPixel = field(11), bytesPerLine = field(12);
  const uint32_t redMask = field(14), greenMask = field(15), blueMask = field(16), colours = field(19);
  if (format != 2 || (bitsPerPixel != 32 && bitsPerPixel != 24) || width == 0 || height == 0) return {};
  const uint32_t bytes = bitsPerPixel / 8;
  const size_t data = size_t(headerSize) + size_t(colours) * 12;
  if (d.size() < data + size_t(bytesPerLine) * height) return {};
  auto shiftOf = [](uint32_t mask) {
    int s = 0;
    while (mask && !(mask & 1)) mask >>= 1, ++s;
    return s;
  };
  QImage image(int(width), int(height), QImage::Format_RGB32);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const auto* p = reinterpret_cast<const unsigned char*>(d.data() + data + size_t(y) * bytesPerLine + bytes * x);
      uint32_t v = 0;
      for (uint32_t b = 0; b < bytes; ++b) v |= uint32_t(p[byteOrder == 0 ? b : bytes - 1 - b]) << (8 * b);
      image.setPixel(int(x), int(y),
                     qRgb(int((v & redMask) >> shiftOf(redMask)), int((v & greenMask) >> shiftOf(greenMask)),
                          int((v & blueMask) >> shiftOf(blueMask))));
    }
  return image;
}

// A click of the left button at a point of the screen, or of a window.
// (xdotool's --sync waits for the pointer to move: not when it is there.)
inline void ClickAt(QPoint screen, int clicks = 1) {
  const std::string x = std::to_string(screen.x()), y = std::to_string(screen.y());
  const bool there = Run({"xdotool", "getmouselocation", "--shell"}).output.find("X=" + x + "\nY=" + y + "\n") == 0;
  std::vector<std::string> argv = {"xdotool", "mousemove"};
  if (!there) argv.push_back("--sync");
  for (const std::string& a : {x, y, std::string("click"), std::string("--repeat"), std::to_string(clicks),
                               std::string("--delay"), std::string("80"), std::string("1")})
    argv.push_back(a);
  Run(argv);
}
inline void ClickIn(const std::string& window, QPoint at) {
  Run({"xdotool", "mousemove", "--window", window, std::to_string(at.x()), std::to_string(at.y()), "click", "1"});
}
// Keys typed as a person types them, to the window that has the focus.
inline void Type(const std::string& text) { Run({"xdotool", "type", "--delay", "20", text}); }

}  // namespace xdisplay
