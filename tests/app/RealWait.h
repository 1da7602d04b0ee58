// Waiting for programs outside the process (a stand-in started and not
// waited for, a print server): their time is real time, not the test clock's.
#pragma once

#include <QThread>
#include <functional>

// Polls done every 20 ms of real time until it holds; false when it does not
// within seconds.
inline bool WaitReally(const std::function<bool()>& done, int seconds) {
  for (int i = 0; i < seconds * 50; ++i) {
    if (done()) return true;
    QThread::msleep(20);
  }
  return done();
}
