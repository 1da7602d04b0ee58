// The program itself as a process of its own, started as a user starts it,
// with its output read back.
#pragma once

#include <signal.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

class Program {
 public:
  // The program started by a launcher when given (its arguments before the
  // program's path: "setpriv", {...}).
  explicit Program(const QString& launcher = {}, const QStringList& launcherArguments = {}) {
    if (launcher.isEmpty()) {
      process_.setProgram(LUMAFOLIO_PROGRAM);
    } else {
      process_.setProgram(launcher);
      process_.setArguments(launcherArguments + QStringList{LUMAFOLIO_PROGRAM});
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_LOGGING_RULES", "lumafolio.calls.debug=true");
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::MergedChannels);
  }
  ~Program() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }
  bool Start() {
    process_.start();
    return process_.waitForStarted(10000);
  }
  // Reads the output until it holds text; false when the program ends or
  // ms pass first.
  bool WaitFor(const QString& text, qint64 ms = 60000) {
    QElapsedTimer clock;
    clock.start();
    while (!output_.contains(text)) {
      if (process_.state() == QProcess::NotRunning || clock.elapsed() > ms) return false;
      process_.waitForReadyRead(200);
      output_ += QString::fromLocal8Bit(process_.readAll());
    }
    return true;
  }
  // Reads what the program has written so far, so that its output does not
  // fill the pipe and hold the program in a write.
  void Drain() {
    process_.waitForReadyRead(0);
    output_ += QString::fromLocal8Bit(process_.readAll());
  }
  void Signal(int signal) { ::kill(pid_t(process_.processId()), signal); }
  bool Running() const { return process_.state() != QProcess::NotRunning; }
  // The exit status once it has ended; -1 when it crashed or is still running after the wait.
  int Finish(int ms = 30000) {
    if (!process_.waitForFinished(ms)) return -1;
    output_ += QString::fromLocal8Bit(process_.readAll());
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
  }
  const QString& Output() const { return output_; }

 private:
  QProcess process_;
  QString output_;
};
