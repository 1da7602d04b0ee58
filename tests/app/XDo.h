// The in-process tests at a real display drive it from outside as a person
// does, the application's events taken on the main thread meanwhile.
#pragma once

#include <QCoreApplication>
#include <QProcess>
#include <QStringList>
#include <functional>

#include "app/RealWait.h"

// xdotool with those arguments, the application's events processed while
// it runs; true when it ends with status 0.
inline bool XDo(const QStringList& arguments) {
  QProcess p;
  p.start("xdotool", arguments);
  if (!p.waitForStarted(5000)) return false;
  while (!p.waitForFinished(10)) QCoreApplication::processEvents();
  return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Events processed until done holds; false when it does not within 10 s.
inline bool Until(const std::function<bool()>& done) {
  WaitReally(
      [&] {
        QCoreApplication::processEvents();
        return done();
      },
      10);
  return done();
}
