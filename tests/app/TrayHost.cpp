// A system tray for the tests at a real display: on the X display that
// DISPLAY names it takes the screen's tray selection, announces itself, and
// docks every icon window that asks (the freedesktop tray protocol, XEmbed),
// side by side in a strip at the screen's bottom right corner. It prints
// "ready" once it owns the selection, then "docked <window id>" for each
// icon, and runs until it is killed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <string>

namespace {

constexpr int kIcon = 24;     // the side of an icon's place
constexpr int kPlaces = 4;    // icons the strip has room for
constexpr long kRequestDock = 0;
constexpr long kEmbeddedNotify = 0;

// A client message of format 32 to window, with the first data words given.
void Send(Display* display, Window to, long mask, Window window, Atom type, long time, long detail, long data1,
          long data2) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = type;
  event.xclient.format = 32;
  event.xclient.data.l[0] = time;
  event.xclient.data.l[1] = detail;
  event.xclient.data.l[2] = data1;
  event.xclient.data.l[3] = data2;
  XSendEvent(display, to, False, mask, &event);
}

}  // namespace

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fputs("tray host: no display\n", stderr);
    return 1;
  }
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  const int width = kIcon * kPlaces;
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = WhitePixel(display, screen);
  const Window strip = XCreateWindow(display, root, DisplayWidth(display, screen) - width,
                                     DisplayHeight(display, screen) - kIcon, width, kIcon, 0, CopyFromParent,
                                     InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XStoreName(display, strip, "Tray host");
  XMapRaised(display, strip);

  const std::string selectionName = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  const Atom selection = XInternAtom(display, selectionName.c_str(), False);
  const Atom opcode = XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False);
  const Atom orientation = XInternAtom(display, "_NET_SYSTEM_TRAY_ORIENTATION", False);
  const Atom manager = XInternAtom(display, "MANAGER", False);
  const Atom xembed = XInternAtom(display, "_XEMBED", False);
  const long horizontal = 0;
  XChangeProperty(display, strip, orientation, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&horizontal), 1);
  XSetSelectionOwner(display, selection, strip, CurrentTime);
  if (XGetSelectionOwner(display, selection) != strip) {
    std::fputs("tray host: another tray owns the selection\n", stderr);
    return 1;
  }
  Send(display, root, StructureNotifyMask, root, manager, CurrentTime, long(selection), long(strip), 0);
  XFlush(display);
  std::printf("ready\n");
  std::fflush(stdout);

  int docked = 0;
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != ClientMessage || event.xclient.message_type != opcode ||
        event.xclient.data.l[1] != kRequestDock || docked >= kPlaces)
      continue;
    const Window icon = Window(event.xclient.data.l[2]);
    XReparentWindow(display, icon, strip, docked * kIcon, 0);
    XResizeWindow(display, icon, kIcon, kIcon);
    XMapRaised(display, icon);
    Send(display, icon, NoEventMask, icon, xembed, CurrentTime, kEmbeddedNotify, 0, long(strip));
    XFlush(display);
    ++docked;
    std::printf("docked %lu\n", static_cast<unsigned long>(icon));
    std::fflush(stdout);
  }
}
