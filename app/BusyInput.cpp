#include "BusyInput.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QShortcutEvent>
#include <QThread>
#include <QWidget>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

namespace {

int gDepth = 0;
std::function<void()> gQuit;
std::function<void(bool)> gShown;

void ShowBusy(bool busy) {
  if (gShown) gShown(busy);
}

bool MainThread() { return qApp && QThread::currentThread() == qApp->thread(); }

bool IsUserInput(QEvent::Type type) {
  switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::NonClientAreaMouseButtonPress:
    case QEvent::NonClientAreaMouseButtonRelease:
    case QEvent::NonClientAreaMouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::ContextMenu:
    case QEvent::InputMethod:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::TabletMove:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
      return true;
    default:
      return false;
  }
}

// The widget an event is for: the top-level widget of the window system's
// window, which gets the input first.
QWidget* WidgetOf(QObject* receiver) {
  if (auto* widget = qobject_cast<QWidget*>(receiver)) return widget;
  if (auto* handle = qobject_cast<QWindow*>(receiver))
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->windowHandle() == handle) return w;
  return nullptr;
}

// The windows that take input while busy: the progress window, and the
// tray's icon and menu (its Quit); and the main window's menus (MenuTakes).
bool TakesInput(QObject* receiver) {
  QWidget* widget = WidgetOf(receiver);
  QWidget* window = widget ? widget->window() : nullptr;
  if (!window) return false;
  const QString name = window->objectName();
  return name == "mProgressWindow" || name == "trayMenu" || window->inherits("QSystemTrayIconSys");
}

bool IsQuitAction(const QAction* action) { return action && action->objectName() == "QuitAction"; }

// The main window's menus while busy: they open and are gone through, and
// of their items only Quit acts.
bool MenuTakes(QObject* receiver, QEvent* event) {
  QWidget* widget = WidgetOf(receiver);
  if (!widget) return false;
  const QEvent::Type type = event->type();
  // The main window's input comes to its window first: the menu bar's is
  // that under the pointer.
  if (qobject_cast<QWindow*>(receiver) && !qobject_cast<QMenu*>(widget) &&
      (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease || type == QEvent::MouseMove))
    if (QWidget* under = widget->childAt(static_cast<QMouseEvent*>(event)->position().toPoint())) widget = under;
  if (qobject_cast<QMenuBar*>(widget))
    return type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease || type == QEvent::MouseMove;
  auto* menu = qobject_cast<QMenu*>(widget->window());
  if (!menu) return false;
  switch (type) {
    case QEvent::MouseMove:
    case QEvent::MouseButtonPress:
    case QEvent::ShortcutOverride:
    case QEvent::KeyRelease:
      return true;
    case QEvent::MouseButtonRelease: {
      const QAction* at = menu->actionAt(menu->mapFromGlobal(static_cast<QMouseEvent*>(event)->globalPosition().toPoint()));
      return !at || IsQuitAction(at);
    }
    case QEvent::KeyPress:
      switch (static_cast<QKeyEvent*>(event)->key()) {
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_Left:
        case Qt::Key_Right:
        case Qt::Key_Escape:
          return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
          return IsQuitAction(menu->activeAction());
        default:
          return false;
      }
    default:
      return false;
  }
}

bool IsQuit(QEvent* event) {
  if (event->type() == QEvent::KeyPress) return static_cast<QKeyEvent*>(event)->matches(QKeySequence::Quit);
  if (event->type() != QEvent::Shortcut) return false;
  const QKeySequence key = static_cast<QShortcutEvent*>(event)->key();
  const QList<QKeySequence> quit = QKeySequence::keyBindings(QKeySequence::Quit);
  return std::find(quit.begin(), quit.end(), key) != quit.end();
}

class Gate : public QObject {
 public:
  bool eventFilter(QObject* receiver, QEvent* event) override {
    if (gDepth <= 0) return false;
    // A window closed by its frame while busy (the main window's close
    // would hide it and discard pages): dropped too, but for the progress
    // window, which only hides.
    if (event->type() == QEvent::Close) {
      auto* widget = qobject_cast<QWidget*>(receiver);
      if (!widget || !widget->isWindow() || TakesInput(receiver) || !event->spontaneous()) return false;
      event->ignore();
      return true;
    }
    if (!IsUserInput(event->type())) return false;
    // Quit acts from every window: its key reaches the quit handler as a
    // shortcut of the window that has the focus, or as a key where none is.
    if (IsQuit(event)) {
      if (gQuit) gQuit();
      return true;
    }
    if (TakesInput(receiver) || MenuTakes(receiver, event)) return false;
    return true;
  }
};

Gate* TheGate() {
  static Gate* gate = [] {
    auto* g = new Gate;
    g->setParent(qApp);
    qApp->installEventFilter(g);
    return g;
  }();
  return gate;
}

}  // namespace

BusyInput::BusyInput() {
  if (!MainThread()) return;
  TheGate();
  if (gDepth++ == 0) {
    QApplication::setOverrideCursor(Qt::BusyCursor);
    ShowBusy(true);
  }
}

BusyInput::~BusyInput() {
  if (!MainThread()) return;
  if (gDepth == 1) {
    // Input the window system still holds is dropped before the gate opens:
    // a second click of a double click, a key held down.
    QGuiApplication::sync();
    QCoreApplication::processEvents(QEventLoop::ExcludeSocketNotifiers);
    QApplication::restoreOverrideCursor();
  }
  if (gDepth > 0 && --gDepth == 0) ShowBusy(false);
}

BusyInput::Pause::Pause() : saved_(gDepth) {
  gDepth = 0;
  if (saved_ > 0 && MainThread()) {
    QApplication::setOverrideCursor(Qt::ArrowCursor);
    ShowBusy(false);
  }
}

BusyInput::Pause::~Pause() {
  if (saved_ > 0 && MainThread()) {
    QApplication::restoreOverrideCursor();
    ShowBusy(true);
  }
  gDepth = saved_;
}

bool BusyInput::active() { return gDepth > 0; }

void BusyInput::setQuitHandler(std::function<void()> quit) { gQuit = std::move(quit); }

void BusyInput::setShownBusy(std::function<void(bool)> shown) { gShown = std::move(shown); }

void PaintNow() {
  if (!MainThread()) return;
  // Socket notifiers wait: a signal's end or a second start's request is
  // taken once the call has returned. Outside a busy scope the user's input
  // waits too (for the event loop), so that no command runs inside the call.
  QEventLoop::ProcessEventsFlags flags = QEventLoop::ExcludeSocketNotifiers;
  if (gDepth <= 0) flags |= QEventLoop::ExcludeUserInputEvents;
  QCoreApplication::processEvents(flags);
}

void RunWhileLive(const std::function<void()>& work, const std::function<void()>& everyTick) {
  if (!MainThread()) {
    work();
    return;
  }
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done = true;
    // Wakes the main thread's wait at once.
    QMetaObject::invokeMethod(qApp, [] {}, Qt::QueuedConnection);
  });
  // The ticks wake the wait when nothing else does.
  QTimer ticker;
  ticker.start(20);
  while (!done.load()) {
    // Socket notifiers wait, as in PaintNow.
    QCoreApplication::processEvents(QEventLoop::ExcludeSocketNotifiers | QEventLoop::WaitForMoreEvents);
    if (everyTick) everyTick();
  }
  worker.join();
}
