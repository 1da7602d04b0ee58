// The application's services as a test sees them: every alert, chooser,
// launch, print, wait and tray icon is recorded and answered at once, so
// that no test blocks on a panel. Launches run the program for real by
// default (the stand-ins that AppFixture puts on PATH record their calls);
// choosers answer from a queue the test fills.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <functional>
#include <utility>
#include <vector>

#include "Scanner.h"
#include "UiServices.h"

class RecordingServices : public UiServices {
 public:
  struct Alert {
    QString title;
    QString message;
    QString button;
  };
  struct Question {
    QString title;
    QString message;
    QStringList buttons;
  };
  struct Chooser {
    QString kind;  // "folder" or "file"
    QString title;
    QString start;
    QString filter;
  };
  struct Launch {
    QString program;
    QStringList arguments;
    bool waited = false;
  };

  // ---- what was asked ----
  std::vector<Alert> alerts;
  std::vector<Question> questions;
  std::vector<Chooser> choosers;
  std::vector<Launch> launches;
  std::vector<PrintJob> prints;
  std::vector<int> sleeps;
  QStringList statusIcons;  // the names, in the order they were set

  // ---- how to answer ----
  // Run while an alert is "open" (the controller is busy then).
  std::function<void(const Alert&)> onAlert;
  // Run before runAndWait runs a program.
  std::function<void(const QString& program, const QStringList& arguments)> onRun;
  // Run as a program is started without a wait, and as a page is printed.
  std::function<void()> onStart;
  // Run after the application has taken a line the program waited for wrote
  // on standard error.
  std::function<void(const QByteArray& line)> onErrorLine;
  // Answers of the questions (button indexes), in turn; an empty queue
  // answers with the last button.
  std::vector<int> questionAnswers;
  // Answers of the choosers, in turn; an empty queue cancels.
  QStringList folderAnswers;
  QStringList fileAnswers;
  // Launches run the program (false: they only succeed).
  bool runPrograms = true;
  QStringList printers = {"Virtual_PDF_Printer"};
  bool printSucceeds = true;
  bool tray = true;

  void alert(const QString& title, const QString& message, const QString& button) override {
    alerts.push_back({title, message, button});
    if (onAlert) onAlert(alerts.back());
  }
  int ask(const QString& title, const QString& message, const QStringList& buttons) override {
    questions.push_back({title, message, buttons});
    if (questionAnswers.empty()) return int(buttons.size()) - 1;
    const int answer = questionAnswers.front();
    questionAnswers.erase(questionAnswers.begin());
    return answer;
  }
  QString chooseFolder(QWidget*, const QString& title, const QString& start) override {
    choosers.push_back({"folder", title, start, {}});
    return folderAnswers.isEmpty() ? QString() : folderAnswers.takeFirst();
  }
  QString chooseFile(QWidget*, const QString& title, const QString& start, const QString& filter) override {
    choosers.push_back({"file", title, start, filter});
    return fileAnswers.isEmpty() ? QString() : fileAnswers.takeFirst();
  }
  bool startDetached(const QString& program, const QStringList& arguments, QString* why = nullptr,
                     std::function<void(const QString& reason)> failed = {}) override {
    launches.push_back({program, arguments, false});
    if (onStart) onStart();
    if (!runPrograms) return true;
    // Run for real, watched as the application's own services watch it.
    auto* p = new QProcess(&started_);
    p->start(program, arguments);
    if (!p->waitForStarted(10000)) {
      if (why) *why = p->errorString();
      delete p;
      return false;
    }
    QObject::connect(p, &QProcess::finished, p, [p, failed](int code, QProcess::ExitStatus status) {
      QString reason;
      for (const QString& line : QString::fromLocal8Bit(p->readAllStandardError()).split('\n', Qt::SkipEmptyParts))
        reason = line.trimmed();
      if (reason.isEmpty()) reason = QString("it ended with status %1").arg(code);
      if ((status != QProcess::NormalExit || code != 0) && failed) failed(reason);
      p->deleteLater();
    });
    return true;
  }
  int runAndWait(const QString& program, const QStringList& arguments, int timeoutMs, QByteArray* output = nullptr,
                 const std::function<void(const QByteArray& line)>& errorLine = {}) override {
    launches.push_back({program, arguments, true});
    if (onRun) onRun(program, arguments);
    if (!runPrograms) return 0;
    QProcess p;
    if (!output) p.setStandardOutputFile(QProcess::nullDevice());
    if (!errorLine) p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QByteArray errors;
    // Standard error by lines, as they come; then the rest.
    const auto takeErrors = [&](bool all) {
      errors += p.readAllStandardError();
      qsizetype end;
      while ((end = errors.indexOf('\n')) >= 0) {
        const QByteArray line = errors.left(end);
        errors.remove(0, end + 1);
        errorLine(line);
        if (onErrorLine) onErrorLine(line);
      }
      if (all && !errors.isEmpty()) {
        const QByteArray line = std::exchange(errors, {});
        errorLine(line);
        if (onErrorLine) onErrorLine(line);
      }
    };
    p.start(program, arguments);
    if (!p.waitForStarted(timeoutMs)) return -1;
    // A stop request (the test's Cancel) ends it, as the program's own wait does.
    QElapsedTimer clock;
    clock.start();
    while (!p.waitForFinished(20)) {
      if (errorLine) takeErrors(false);
      if (p.state() == QProcess::NotRunning) break;
      if (clock.elapsed() > timeoutMs || CScanner::StopRequested()) {
        p.kill();
        p.waitForFinished(1000);
        return -1;
      }
    }
    if (errorLine) takeErrors(true);
    if (output) *output = p.readAllStandardOutput();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  }
  void sleepMs(int ms) override { sleeps.push_back(ms); }
  QStringList printerNames() override { return printers; }
  bool print(const PrintJob& job) override {
    prints.push_back(job);
    if (onStart) onStart();
    return printSucceeds;
  }
  void setStatusIcon(const QIcon&, const QString& name) override { statusIcons << name; }
  bool hasTray() override { return tray; }

  // The programs started and not waited for that still run (ended with the
  // services).
  QObject started_;

  // The messages of the alerts, in order.
  QStringList AlertMessages() const {
    QStringList out;
    for (const Alert& a : alerts) out << a.message;
    return out;
  }
};
