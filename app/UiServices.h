// Everything of the application that blocks on the user or reaches outside
// the process: alert panels, file and folder choosers, program launches,
// prints and the tray icon. The application uses the Qt implementation;
// tests put in one that records what was asked and answers at once.
#pragma once

#include <QByteArray>
#include <QIcon>
#include <functional>
#include <memory>

#include <QString>
#include <QStringList>

class QWidget;

// One print of an image file on a printer, as the Copy target asks for it.
struct PrintJob {
  QString printer;     // a name of printerNames()
  QString file;        // the image to print
  bool fitToPage = true;
  double scale = 1.0;  // used when fitToPage is off
  bool centerOnPage = true;
  // Set: the job goes to this PDF file instead, on the printer's paper
  // (Letter when no printer is named or known).
  QString outputFile;
};

class UiServices {
 public:
  virtual ~UiServices() = default;

  // An alert panel with one button; returns when it is dismissed.
  virtual void alert(const QString& title, const QString& message, const QString& button) = 0;
  // A question with one button per answer; returns when one is chosen: its
  // index, or the last (the one that goes back) when the panel is closed.
  virtual int ask(const QString& title, const QString& message, const QStringList& buttons) = 0;
  // A folder chooser (folders only); the chosen folder, or empty when cancelled.
  virtual QString chooseFolder(QWidget* parent, const QString& title, const QString& start) = 0;
  // A file chooser; the chosen file, or empty when cancelled. filter as
  // QFileDialog takes it ("Images (*.png *.jpg)"), empty for any file.
  virtual QString chooseFile(QWidget* parent, const QString& title, const QString& start, const QString& filter) = 0;

  // Starts a program with an argument vector, never through a shell, and
  // does not wait for it: it runs on after the application ends. False, with
  // the reason in *why, when it could not be started. When it ends with a
  // failure (a status other than 0, or a signal), failed is called later on
  // the main thread with the reason: what it wrote on standard error (its
  // last line), else its status.
  virtual bool startDetached(const QString& program, const QStringList& arguments, QString* why = nullptr,
                             std::function<void(const QString& reason)> failed = {}) = 0;
  // Runs a program with an argument vector and waits for it at most
  // timeoutMs; its exit code, or -1 when it could not start, crashed, timed
  // out or a stop was asked for (CScanner::RequestStop; then it is ended,
  // with every process it started: it runs in a process group of its own).
  // Its standard output goes to *output when given; each line it writes on
  // standard error goes to errorLine too, as it comes, when given.
  virtual int runAndWait(const QString& program, const QStringList& arguments, int timeoutMs,
                         QByteArray* output = nullptr,
                         const std::function<void(const QByteArray& line)>& errorLine = {}) = 0;
  // Waits that long, or until a stop is asked for.
  virtual void sleepMs(int ms) = 0;

  // The names of the printers, the default first.
  virtual QStringList printerNames() = 0;
  // Prints one job: the image at its size in points (from its resolution),
  // fitted to the paper or scaled, centred or at the top left, with no
  // margins; one that does not fit runs over pages across and down. False
  // when the printer is unknown or the print failed.
  virtual bool print(const PrintJob& job) = 0;

  // The connection state image ("connect" or "disconnect") on the tray icon,
  // made on the first call where the desktop has a tray.
  virtual void setStatusIcon(const QIcon& icon, const QString& name) = 0;
  // True when the desktop shows tray icons.
  virtual bool hasTray() = 0;
};

// The services of the running application: Qt's panels, QProcess, QPrinter
// and QSystemTrayIcon. The tray's activation and its menu's Show and Quit
// call the functions given (the controller's).
class QtUiServices : public UiServices {
 public:
  QtUiServices();
  ~QtUiServices() override;
  void setTrayActions(std::function<void()> show, std::function<void()> quit);

  void alert(const QString& title, const QString& message, const QString& button) override;
  int ask(const QString& title, const QString& message, const QStringList& buttons) override;
  QString chooseFolder(QWidget* parent, const QString& title, const QString& start) override;
  QString chooseFile(QWidget* parent, const QString& title, const QString& start, const QString& filter) override;
  bool startDetached(const QString& program, const QStringList& arguments, QString* why = nullptr,
                     std::function<void(const QString& reason)> failed = {}) override;
  // The windows are drawn while the program runs.
  int runAndWait(const QString& program, const QStringList& arguments, int timeoutMs, QByteArray* output = nullptr,
                 const std::function<void(const QByteArray& line)>& errorLine = {}) override;
  void sleepMs(int ms) override;
  QStringList printerNames() override;
  bool print(const PrintJob& job) override;
  void setStatusIcon(const QIcon& icon, const QString& name) override;
  bool hasTray() override;

 private:
  struct Tray;
  std::unique_ptr<Tray> tray_;
  std::function<void()> show_;
  std::function<void()> quit_;
};
