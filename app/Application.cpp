#include "Application.h"

#include <QApplication>
#include <QMainWindow>
#include <QSessionManager>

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
  QObject::connect(&signals_, &SignalWatcher::terminationRequested, controller_.get(), [c = controller_.get()](int) {
    c->saveUserState();
    c->terminate(0);
  });
  // A logout: what was entered is saved before the session ends.
  QObject::connect(qApp, &QGuiApplication::commitDataRequest, controller_.get(),
                   [c = controller_.get()](QSessionManager&) { c->saveUserState(); });
}

Application::~Application() {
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
