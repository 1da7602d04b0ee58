#include "Application.h"

#include <QGuiApplication>
#include <QMainWindow>
#include <QSessionManager>
#include <QTimer>

namespace {

// A signal ends the application once no busy scope runs: inside a scan or
// a wait for a program, its stop request (set by the handler) ends that
// first, and the end follows as soon as the call has returned.
void EndOnSignal(Controller* c) {
  if (BusyInput::active()) {
    QTimer::singleShot(0, c, [c] { EndOnSignal(c); });
    return;
  }
  c->terminate(0);
}

}  // namespace

Application::Application(std::unique_ptr<UiServices> services) : services_(std::move(services)) {
  if (!services_) {
    auto qt = std::make_unique<QtUiServices>();
    QtUiServices* raw = qt.get();
    services_ = std::move(qt);
    controller_ = std::make_unique<Controller>(*services_);
    Controller* c = controller_.get();
    raw->setTrayActions([c] { c->trayActivated(); }, [c] { c->quit(nullptr); });
  } else {
    controller_ = std::make_unique<Controller>(*services_);
  }
  BuildMainWindow(*controller_);
  BuildPanels(*controller_);
  // One ending for a signal, a logout and Quit. A logout first asks for the
  // user's state to be kept, then the session ends the application.
  Controller* c = controller_.get();
  QObject::connect(&signals_, &SignalWatcher::terminationRequested, c, [c](int) { EndOnSignal(c); });
  QObject::connect(qApp, &QGuiApplication::commitDataRequest, c, [c](QSessionManager&) { c->saveUserState(); });
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, c, [c] { c->terminate(0); });
  BusyInput::setQuitHandler([c] { c->quit(nullptr); });
  BusyInput::setShownBusy([c](bool busy) { c->showBusy(busy); });
}

Application::~Application() {
  BusyInput::setQuitHandler(nullptr);
  BusyInput::setShownBusy(nullptr);
  // The windows before the controller whose outlets they are.
  delete controller_->mainWindow;
  controller_->mainWindow = nullptr;
}

int Application::start() {
  controller_->awakeFromNib();
  if (controller_->iExitCode >= 0) return controller_->iExitCode;
  controller_->unhide();
  return -1;
}
