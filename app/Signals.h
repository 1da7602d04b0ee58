// SIGTERM and SIGINT as an orderly end: the handler only records the signal,
// asks the driver client to stop a scan under way (its read loop stops
// between chunks), and wakes the event loop, which then asks the controller
// to quit.
#pragma once

#include <QObject>
#include <atomic>
#include <memory>

class QSocketNotifier;

class SignalWatcher : public QObject {
  Q_OBJECT

 public:
  // Installs the handlers of SIGTERM and SIGINT for the watcher's life (one
  // watcher at a time).
  explicit SignalWatcher(QObject* parent = nullptr);
  ~SignalWatcher() override;

  // The signal that ended the program, 0 while none came.
  static int received();

 signals:
  void terminationRequested(int signal);

 private:
  std::unique_ptr<QSocketNotifier> notifier_;
};
