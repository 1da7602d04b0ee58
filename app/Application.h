// The application put together: its services, the controller with its
// windows, and the orderly end on SIGTERM and SIGINT. main runs one; tests
// run one with services of their own.
#pragma once

#include <memory>

#include "Controller.h"
#include "Signals.h"
#include "UiServices.h"

class Application {
 public:
  // Null services: the Qt ones.
  explicit Application(std::unique_ptr<UiServices> services = nullptr);
  ~Application();

  Controller& controller() { return *controller_; }
  UiServices& services() { return *services_; }

  // Start-up, then the main window shown. The exit status when start-up
  // ended the program; -1 when it runs on.
  int start();

 private:
  std::unique_ptr<UiServices> services_;
  std::unique_ptr<Controller> controller_;
  SignalWatcher signals_;
};
