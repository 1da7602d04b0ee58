// The Qt implementation of the application's services.
#include "UiServices.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QPainter>
#include <QPrinter>
#include <QPrinterInfo>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Scanner.h"

namespace {
// The longest a wait for a program or a pause goes without looking at its
// end and at a stop request.
constexpr int kWakeMs = 50;
// How long a program asked to end has before it is killed.
constexpr int kGraceMs = 500;
}  // namespace

struct QtUiServices::Tray {
  QSystemTrayIcon icon;
  QMenu menu;
};

QtUiServices::QtUiServices() = default;
QtUiServices::~QtUiServices() = default;

void QtUiServices::setTrayActions(std::function<void()> show, std::function<void()> quit) {
  show_ = std::move(show);
  quit_ = std::move(quit);
}

void QtUiServices::alert(const QString& title, const QString& message, const QString& button) {
  // Also in the log: a panel nobody sees (offscreen, a hidden window) must
  // not keep its reason to itself.
  std::fprintf(stderr, "alert: %s: %s\n", title.toLocal8Bit().constData(), message.toLocal8Bit().constData());
  QMessageBox box(QMessageBox::Warning, title, message, QMessageBox::NoButton);
  box.addButton(button, QMessageBox::AcceptRole);
  box.exec();
}

int QtUiServices::ask(const QString& title, const QString& message, const QStringList& buttons) {
  if (buttons.isEmpty()) return -1;
  std::fprintf(stderr, "question: %s: %s (%s)\n", title.toLocal8Bit().constData(), message.toLocal8Bit().constData(),
               buttons.join(", ").toLocal8Bit().constData());
  QMessageBox box(QMessageBox::Question, title, message, QMessageBox::NoButton);
  QList<QAbstractButton*> added;
  for (int i = 0; i < buttons.size(); ++i)
    added << box.addButton(buttons[i], i + 1 == buttons.size() ? QMessageBox::RejectRole : QMessageBox::AcceptRole);
  // Enter and Esc both take the last answer, the one that goes back: no key
  // deletes, discards or transfers.
  box.setDefaultButton(qobject_cast<QPushButton*>(added.last()));
  box.setEscapeButton(added.last());
  box.exec();
  const int chosen = int(added.indexOf(box.clickedButton()));
  return chosen >= 0 ? chosen : int(added.size()) - 1;
}

QString QtUiServices::chooseFolder(QWidget* parent, const QString& title, const QString& start) {
  return QFileDialog::getExistingDirectory(parent, title, start, QFileDialog::ShowDirsOnly);
}

QString QtUiServices::chooseFile(QWidget* parent, const QString& title, const QString& start, const QString& filter) {
  return QFileDialog::getOpenFileName(parent, title, start, filter);
}

namespace {

// A program started and not waited for: reaped when it ends, its standard
// error (kept in a file of its own, so that it never writes into a closed
// pipe once the application has gone) read as it comes and passed on to
// ours, its last 64 kB kept for its reason; the file's read part is given
// back, so that a program left running does not grow it. A failure is told.
class StartedProgram : public QObject {
 public:
  StartedProgram(pid_t pid, int errors, std::function<void(const QString&)> failed)
      : QObject(QCoreApplication::instance()), pid_(pid), errors_(errors), failed_(std::move(failed)) {
    connect(&poll_, &QTimer::timeout, this, [this] { look(); });
    poll_.start(kWakeMs * 2);
  }
  ~StartedProgram() override { ::close(errors_); }

 private:
  static constexpr size_t kKeptBytes = 64 * 1024;

  void take() {
    char buffer[4096];
    const off_t from = at_;
    for (;;) {
      const ssize_t n = ::pread(errors_, buffer, sizeof buffer, at_);
      if (n <= 0) break;
      std::fwrite(buffer, 1, size_t(n), stderr);
      said_.append(buffer, size_t(n));
      at_ += n;
    }
    if (said_.size() > kKeptBytes) said_.erase(0, said_.size() - kKeptBytes);
    if (at_ > from) (void)::fallocate(errors_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, at_);
  }

  void look() {
    take();
    int status = 0;
    const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    if (ended == 0 || (ended < 0 && errno == EINTR)) return;
    const int waitError = errno;
    poll_.stop();
    take();
    const bool ok = ended == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok && failed_) {
      QString reason;
      for (const QString& line : QString::fromLocal8Bit(said_.c_str()).split('\n', Qt::SkipEmptyParts))
        reason = line.trimmed();
      if (reason.isEmpty() && ended == pid_ && WIFSIGNALED(status))
        reason = QObject::tr("it was ended by signal %1").arg(WTERMSIG(status));
      else if (reason.isEmpty() && ended == pid_)
        reason = QObject::tr("it ended with status %1").arg(WEXITSTATUS(status));
      else if (reason.isEmpty())
        reason = QString::fromLocal8Bit(std::strerror(waitError));
      failed_(reason);
    }
    deleteLater();
  }

  pid_t pid_;
  int errors_;
  std::function<void(const QString&)> failed_;
  QTimer poll_;
  off_t at_ = 0;
  std::string said_;
};

}  // namespace

bool QtUiServices::startDetached(const QString& program, const QStringList& arguments, QString* why,
                                 std::function<void(const QString& reason)> failed) {
  // Its standard error: a file without a name, read as it comes.
  const int errors = ::open(P_tmpdir, O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
  std::vector<QByteArray> words{QFile::encodeName(program)};
  for (const QString& a : arguments) words.push_back(a.toLocal8Bit());
  std::vector<char*> argv;
  for (QByteArray& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  if (errors >= 0) posix_spawn_file_actions_adddup2(&files, errors, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A session of its own: the application's end (or a signal to its group)
  // does not end it; the signals the application ignores are the
  // program's own again.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int status = posix_spawnp(&pid, argv[0], &files, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  if (status != 0) {
    if (errors >= 0) ::close(errors);
    if (why) *why = QString::fromLocal8Bit(std::strerror(status));
    return false;
  }
  if (errors < 0) {
    // Without the file its reason is not heard, but its end is still seen.
    new StartedProgram(pid, ::open("/dev/null", O_RDONLY | O_CLOEXEC), std::move(failed));
    return true;
  }
  new StartedProgram(pid, errors, std::move(failed));
  return true;
}

namespace {

// Ends the process group of a program started by runAndWait: asked to end,
// then, what is left after a grace, killed.
void EndGroup(QProcess& p) {
  const pid_t group = pid_t(p.processId());
  if (group > 0) ::kill(-group, SIGTERM);
  p.terminate();
  if (!p.waitForFinished(kGraceMs)) p.kill();
  // What it started and that outlived it.
  if (group > 0) ::kill(-group, SIGKILL);
  p.waitForFinished(1000);
}

}  // namespace

int QtUiServices::runAndWait(const QString& program, const QStringList& arguments, int timeoutMs,
                             QByteArray* output, const std::function<void(const QByteArray& line)>& errorLine) {
  QProcess p;
  // A process group of its own, so that ending it ends what it started.
  p.setChildProcessModifier([] { ::setpgid(0, 0); });
  if (errorLine)
    p.setProcessChannelMode(output ? QProcess::SeparateChannels : QProcess::ForwardedOutputChannel);
  else
    p.setProcessChannelMode(output ? QProcess::ForwardedErrorChannel : QProcess::ForwardedChannels);
  if (output) QObject::connect(&p, &QProcess::readyReadStandardOutput, [&] { *output += p.readAllStandardOutput(); });
  // Its standard error passed on to ours, and line by line to errorLine.
  QByteArray errors;
  const auto takeErrors = [&](bool all) {
    const QByteArray more = p.readAllStandardError();
    std::fwrite(more.constData(), 1, size_t(more.size()), stderr);
    errors += more;
    qsizetype end;
    while ((end = errors.indexOf('\n')) >= 0) {
      errorLine(errors.left(end));
      errors.remove(0, end + 1);
    }
    if (all && !errors.isEmpty()) errorLine(std::exchange(errors, {}));
  };
  if (errorLine) QObject::connect(&p, &QProcess::readyReadStandardError, [&] { takeErrors(false); });
  p.start(program, arguments);
  if (!p.waitForStarted(timeoutMs)) return -1;
  // The windows are drawn meanwhile, the user's input dropped (BusyInput).
  // The events are taken one wait at a time, not by a nested event loop:
  // once the application is asked to exit, such a loop returns at once and
  // would spin. A stop request (Cancel, a signal, Quit) ends the program.
  QDeadlineTimer limit(timeoutMs);
  QTimer wake;  // the waits below end at least this often
  wake.start(kWakeMs);
  while (p.state() != QProcess::NotRunning && !limit.hasExpired() && !CScanner::StopRequested())
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  if (p.state() != QProcess::NotRunning) {
    std::fprintf(stderr, "program: %s %s\n", program.toLocal8Bit().constData(),
                 CScanner::StopRequested() ? "ended: a stop was asked for" : "ended: it ran past its limit");
    EndGroup(p);
    return -1;
  }
  if (output) *output += p.readAllStandardOutput();
  if (errorLine) takeErrors(true);
  return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// The windows are drawn meanwhile; a stop request ends the wait early.
void QtUiServices::sleepMs(int ms) {
  QDeadlineTimer limit(ms);
  QTimer wake;
  wake.start(std::min(ms, kWakeMs));
  while (!limit.hasExpired() && !CScanner::StopRequested())
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

QStringList QtUiServices::printerNames() {
  QStringList names = QPrinterInfo::availablePrinterNames();
  const QString def = QPrinterInfo::defaultPrinterName();
  if (!def.isEmpty() && names.removeAll(def) > 0) names.prepend(def);
  return names;
}

bool QtUiServices::print(const PrintJob& job) {
  const QPrinterInfo info = QPrinterInfo::printerInfo(job.printer);
  if (info.isNull() && job.outputFile.isEmpty()) return false;
  QImage image(job.file);
  if (image.isNull()) return false;
  QPrinter printer(QPrinter::HighResolution);
  if (!info.isNull()) printer.setPrinterName(info.printerName());
  if (!job.outputFile.isEmpty()) {
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(job.outputFile);
    printer.setPageSize(info.isNull() ? QPageSize(QPageSize::Letter) : info.defaultPageSize());
  }
  printer.setFullPage(true);
  printer.setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Point);

  // Image and paper in points; the image's size from its resolution.
  const QRectF paper = printer.pageLayout().fullRect(QPageLayout::Point);
  auto dpi = [](int perMetre) { return perMetre > 0 ? std::max(1, qRound(perMetre * 0.0254)) : 72; };
  double w = image.width() * 72.0 / dpi(image.dotsPerMeterX());
  double h = image.height() * 72.0 / dpi(image.dotsPerMeterY());
  if (job.fitToPage) {
    double r = paper.width() / w;
    if (h * r > paper.height()) r = paper.height() / h;
    w *= r;
    h *= r;
  } else {
    w *= job.scale;
    h *= job.scale;
  }
  // Pages across and down; an image that fits on one along an axis is
  // centred along it when asked.
  const double slack = 1e-6;
  const int across = std::max(1, int(std::ceil(w / paper.width() - slack)));
  const int down = std::max(1, int(std::ceil(h / paper.height() - slack)));
  const double x = job.centerOnPage && across == 1 ? (paper.width() - w) / 2 : 0;
  const double y = job.centerOnPage && down == 1 ? (paper.height() - h) / 2 : 0;

  QPainter painter;
  if (!painter.begin(&printer)) return false;
  // The painter works in device pixels; points to pixels.
  const double px = printer.resolution() / 72.0;
  for (int row = 0; row < down; ++row)
    for (int col = 0; col < across; ++col) {
      if ((row > 0 || col > 0) && !printer.newPage()) return false;
      const QRectF place(x - col * paper.width(), y - row * paper.height(), w, h);
      painter.drawImage(QRectF(place.x() * px, place.y() * px, w * px, h * px), image);
    }
  return painter.end();
}

void QtUiServices::setStatusIcon(const QIcon& icon, const QString&) {
  if (!hasTray()) return;
  if (!tray_) {
    tray_ = std::make_unique<Tray>();
    tray_->menu.setObjectName("trayMenu");
    QObject::connect(&tray_->icon, &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
      if (reason != QSystemTrayIcon::Context && show_) show_();
    });
    QObject::connect(tray_->menu.addAction(QObject::tr("&Show")), &QAction::triggered, [this] {
      if (show_) show_();
    });
    QObject::connect(tray_->menu.addAction(QObject::tr("&Quit")), &QAction::triggered, [this] {
      if (quit_) quit_();
    });
    tray_->icon.setContextMenu(&tray_->menu);
    tray_->icon.setToolTip(QObject::tr("Lumafolio9100"));
  }
  tray_->icon.setIcon(icon);
  tray_->icon.show();
}

bool QtUiServices::hasTray() { return QSystemTrayIcon::isSystemTrayAvailable(); }
