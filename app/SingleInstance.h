// One running application per user: the first start takes a lock file and
// listens on a local socket in $XDG_RUNTIME_DIR; a later start finds the lock
// taken, asks the first through the socket to show its window, and ends, so
// that two processes never share the scanner.
#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  explicit SingleInstance(QObject* parent = nullptr);
  ~SingleInstance() override;

  // True when this process is the first: it then listens for later starts.
  // False when another one runs; that one has been asked to show its window.
  bool start();
  // The per-user folder of the lock and the socket.
  static QString runtimeFolder();
  static QString socketPath();

 signals:
  // A later start asked for the window.
  void showRequested();

 private:
  std::unique_ptr<QLockFile> lock_;
  QLocalServer server_;
};
