// The progress window: a title, a percentage, the standard bar and a bar of
// our own, painted inside each call. Called from a scan's thread, each entry
// runs on the main thread and returns once it has. Its Cancel (and Esc) asks the scan, or the outside
// program waited for, to stop; closing it by its frame only hides it.
#include "Progress.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDeadlineTimer>
#include <QDialog>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QThread>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "BusyInput.h"
#include "Clock.h"
#include "Localized.h"
#include "Scanner.h"
#include "Utf8.h"

namespace {

// The title's limit in bytes, the terminating zero of the original buffer aside.
constexpr size_t kTitleBytes = 1023;
constexpr QSize kBarSize(320, 14);
// How long a new window may take to be mapped and exposed (real time).
constexpr int kExposeWaitMs = 300;

// How long past a read's due time the window waits before it says that
// the scanner sends nothing (driver's clock).
constexpr uint64_t kSilentMicros = 5'000'000;

// The page's read under way, set by the scan's thread, read by the window's
// timer on the main thread; under gAwaitedLock.
struct Awaited {
  bool reading = false;
  uint64_t since = 0;  // when lines last came
  bool paced = false;  // the page's pace is known
  uint64_t due = 0;    // when the read should have returned
};
std::mutex gAwaitedLock;
Awaited gAwaited;

// Whole seconds since lines last came, once the read under way is 5 s past
// its due time; -1 before that.
long long SilentSeconds() {
  const std::lock_guard<std::mutex> lock(gAwaitedLock);
  if (!gAwaited.reading || !gAwaited.paced) return -1;
  const uint64_t now = platform::NowMicros();
  if (now < gAwaited.due + kSilentMicros) return -1;
  return static_cast<long long>((now - gAwaited.since) / 1'000'000);
}

// The last percentage shown; ProgressView draws it.
int iProgress = 0;

// The window the progress window stays above.
QPointer<QWidget> gOwner;

// The bar: width x iProgress / 100 of the view, filled from its left edge.
class ProgressView : public QWidget {
 public:
  explicit ProgressView(QWidget* parent) : QWidget(parent) {
    setObjectName("ProgressView");
    setFixedSize(kBarSize);
    ProgressRect = QRectF(QPointF(0, 0), QSizeF(kBarSize));
    iProgress = 0;
  }
  QRectF ProgressRect;  // the view's bounds when it was made

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const float width = float(ProgressRect.width()) * float(iProgress) / 100.0f;
    painter.fillRect(QRectF(ProgressRect.x(), ProgressRect.y(), width, ProgressRect.height()),
                     QColor::fromRgbF(0.2f, 0.2f, 1.0f, 1.0f));
  }
};

// The window: Esc cancels, the frame's close only hides.
class ProgressWindow : public QDialog {
 public:
  std::function<void()> onCancel;
  void reject() override {
    if (onCancel) onCancel();
  }

 protected:
  void closeEvent(QCloseEvent* event) override {
    hide();
    event->accept();
  }
};

// Until the window is on the screen and painted, or the wait's bound.
void PaintShown(QWidget* window) {
  QDeadlineTimer limit(kExposeWaitMs);
  PaintNow();
  while (window->isVisible() && window->windowHandle() && !window->windowHandle()->isExposed() &&
         !limit.hasExpired()) {
    QThread::msleep(5);
    PaintNow();
  }
  window->repaint();
  PaintNow();
}

class Progress {
 public:
  // A window already open takes the new title and starts again at 0%.
  bool doProgressPanel(std::string_view title) {
    szTitle = std::string(CutUtf8(title, kTitleBytes));
    const bool reuse = mProgressWindow && mProgressWindow->isVisible();
    if (!reuse) LoadWindow();
    awakeFromNib();
    if (reuse) {
      iProgress = 0;
      mProgressWindow->repaint();
      PaintNow();
      return true;
    }
    mProgressWindow->show();
    mProgressWindow->raise();
    mProgressWindow->activateWindow();
    PaintShown(mProgressWindow.get());
    return true;
  }
  void awakeFromNib() {
    textShow->setText(QString::fromStdString(szTitle));
    bSilence = false;
    textProgress->setText("0%");
    progressIndicator->setRange(0, 100);
    progressIndicator->setValue(0);
  }
  bool doProgressUpdate(int percent) {
    iProgress = percent;
    progressIndicator->setRange(0, 100);
    progressIndicator->setValue(percent);
    textProgress->setText(QString::asprintf("%d%%", percent));
    ShowSilence();
    if (mProgressWindow->isVisible()) mProgressWindow->repaint();
    PaintNow();
    return true;
  }
  void doProgressCancel() { cancel(nullptr); }
  bool toFront() {
    if (!mProgressWindow || !mProgressWindow->isVisible()) return false;
    mProgressWindow->raise();
    mProgressWindow->activateWindow();
    return true;
  }
  // Closes the window.
  void cancel(QObject*) {
    mProgressWindow->hide();
    PaintNow();
  }
  // The Cancel button and Esc: the scan or the program waited for stops;
  // the window stays until its end, the button spent.
  void stop() {
    CScanner::RequestStop();
    buttonCancel->setEnabled(false);
    mProgressWindow->repaint();
  }

 private:
  // The title, or while the scanner sends nothing, how long it has not.
  void ShowSilence() {
    const long long seconds = SilentSeconds();
    if (seconds < 0 && !bSilence) return;
    bSilence = seconds >= 0;
    const QString text = bSilence ? QString::fromStdString(LocalizedString("The scanner has sent nothing for %1 s.", "InfoPlist"))
                                        .arg(seconds)
                                  : QString::fromStdString(szTitle);
    if (textShow->text() != text) textShow->setText(text);
  }

  // A fresh window, as loading the interface anew gives.
  void LoadWindow() {
    mProgressWindow = std::make_unique<ProgressWindow>();
    mProgressWindow->onCancel = [this] { stop(); };
    mProgressWindow->setObjectName("mProgressWindow");
    mProgressWindow->setWindowTitle("Progress");
    auto* layout = new QVBoxLayout(mProgressWindow.get());
    textShow = new QLabel(mProgressWindow.get());
    textShow->setObjectName("textShow");
    textShow->setWordWrap(true);
    auto* bar = new ProgressView(mProgressWindow.get());
    progressIndicator = new QProgressBar(mProgressWindow.get());
    progressIndicator->setObjectName("progressIndicator");
    progressIndicator->setTextVisible(false);
    textProgress = new QLabel(mProgressWindow.get());
    textProgress->setObjectName("textProgress");
    buttonCancel = new QPushButton(QObject::tr("Cancel"), mProgressWindow.get());
    buttonCancel->setObjectName("buttonCancel");
    buttonCancel->setAutoDefault(false);
    QObject::connect(buttonCancel, &QPushButton::clicked, [this] { stop(); });
    layout->addWidget(textShow);
    layout->addWidget(bar);
    layout->addWidget(progressIndicator);
    layout->addWidget(textProgress);
    layout->addWidget(buttonCancel, 0, Qt::AlignRight);
    mProgressWindow->setFixedSize(mProgressWindow->sizeHint());
    auto* silence = new QTimer(mProgressWindow.get());
    QObject::connect(silence, &QTimer::timeout, [this] { ShowSilence(); });
    silence->start(std::max(20, int(250 / platform::ClockRate())));
    // Transient for the main window (not a parent: the window is ours to
    // delete), set before it is first shown.
    if (gOwner && gOwner->isVisible() && gOwner->windowHandle()) {
      mProgressWindow->winId();
      mProgressWindow->windowHandle()->setTransientParent(gOwner->windowHandle());
    }
  }

  std::string szTitle;
  bool bSilence = false;  // textShow says that the scanner sends nothing
  std::unique_ptr<ProgressWindow> mProgressWindow;
  QLabel* textShow = nullptr;
  QLabel* textProgress = nullptr;
  QProgressBar* progressIndicator = nullptr;
  QPushButton* buttonCancel = nullptr;
};

// The one Progress object, or none.
Progress* gProgress = nullptr;

// Calls a scan's thread hands to the main thread, under a lock of ours:
// Qt's own queue is not one the thread checker sees.
std::mutex gHandedLock;
std::deque<const std::function<void()>*> gHanded;

void RunHandedCalls() {
  for (;;) {
    const std::function<void()>* call = nullptr;
    {
      std::lock_guard<std::mutex> lock(gHandedLock);
      if (gHanded.empty()) return;
      call = gHanded.front();
      gHanded.pop_front();
    }
    (*call)();
  }
}

// Runs show on the main thread: at once there, else handed to it and waited
// for (a scan's thread: the main thread takes its events meanwhile).
void OnMainThread(const std::function<void()>& show) {
  if (!qApp || QThread::currentThread() == qApp->thread()) {
    show();
    return;
  }
  std::mutex m;
  std::condition_variable shown;
  bool done = false;
  const std::function<void()> call = [&] {
    show();
    std::lock_guard<std::mutex> lock(m);
    done = true;
    shown.notify_one();
  };
  {
    std::lock_guard<std::mutex> lock(gHandedLock);
    gHanded.push_back(&call);
  }
  QMetaObject::invokeMethod(qApp, [] { RunHandedCalls(); }, Qt::QueuedConnection);
  std::unique_lock<std::mutex> lock(m);
  shown.wait(lock, [&] { return done; });
}

}  // namespace

int ProgressStart(std::string_view title) {
  const std::string text(title);
  OnMainThread([&] {
    if (!gProgress) gProgress = new Progress;
    gProgress->doProgressPanel(text);
  });
  return 1;
}

int ProgressUpdate(int percent) {
  OnMainThread([&] {
    if (gProgress) gProgress->doProgressUpdate(percent);
  });
  return 1;
}

void ProgressOwner(QWidget* window) { gOwner = window; }

bool ProgressToFront() { return gProgress && gProgress->toFront(); }

int ProgressEnd() {
  OnMainThread([] {
    if (gProgress) gProgress->doProgressCancel();
    delete gProgress;
    gProgress = nullptr;
  });
  return 1;
}

void ProgressAwaitLines(uint64_t sinceMicros, std::optional<uint64_t> expectedMicros) {
  const uint64_t now = platform::NowMicros();
  const std::lock_guard<std::mutex> lock(gAwaitedLock);
  gAwaited = Awaited{true, sinceMicros, expectedMicros.has_value(), now + expectedMicros.value_or(0)};
}

void ProgressLinesCame() {
  const std::lock_guard<std::mutex> lock(gAwaitedLock);
  gAwaited = Awaited{};
}
