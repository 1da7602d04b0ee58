// The application while it is busy (a scan, the start-up preview, an OCR
// run, a hand-off to print or mail): the windows go on painting, the user's
// input to them is dropped, never run afterwards, and the cursor shows that
// the application is busy. Only the progress window takes input (its Cancel
// and Esc); Quit acts from every window: its shortcut reaches the quit
// handler, and the tray's and the main window's menus open, of whose items
// only Quit acts. Free of Qt, for the driver client; every function is for
// the main thread.
#pragma once

#include <functional>

class BusyInput {
 public:
  // Opens a busy scope; scopes nest.
  BusyInput();
  // The last scope to close drops what input is still on its way first.
  ~BusyInput();
  BusyInput(const BusyInput&) = delete;
  BusyInput& operator=(const BusyInput&) = delete;

  // Input goes through again for the scope's life: an alert or a panel
  // opened while busy takes its answer.
  class Pause {
   public:
    Pause();
    ~Pause();
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;

   private:
    int saved_;
  };

  // True while a scope is open and not paused.
  static bool active();
  // What the Quit shortcut calls while busy (the controller's quit).
  static void setQuitHandler(std::function<void()> quit);
  // Shows the windows busy (true) or taking input again (false) exactly as
  // input is dropped or goes through: the cursor is the scopes' own.
  static void setShownBusy(std::function<void(bool busy)> shown);
};

// Paints what waits to be painted and handles the window system's expose
// events now, input dropped while busy and left for the event loop
// otherwise; for code inside long calls. Nothing without an application
// object or off the main thread.
void PaintNow();

// Runs work on a thread of its own while the calling main thread goes on
// painting and taking what busy input lets through, calling everyTick about
// every 20 ms, until work has returned. Work must not touch a window; what
// it shows goes through Progress.h, which runs it on the main thread. Off
// the main thread or without an application object, work runs in the call.
void RunWhileLive(const std::function<void()>& work, const std::function<void()>& everyTick);
