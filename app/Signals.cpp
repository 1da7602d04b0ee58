/*
 * Carries a signal from its handler to the Qt event loop through a pipe. The handler writes a
 * byte, the notifier reads it and the watcher emits terminationRequested. The state is global
 * because a signal handler gets no object.
 */
#include "Signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>

#include "Scanner.h"

namespace {

int gPipe[2] = {-1, -1};
std::atomic<int> gReceived{0};
struct sigaction gOldTerm {};
struct sigaction gOldInt {};

void OnSignal(int signal) {
  // Only async-signal-safe work: two atomics and a write.
  gReceived.store(signal);
  CScanner::RequestStop();
  // write may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  const char byte = static_cast<char>(signal);
  if (gPipe[1] >= 0) [[maybe_unused]] ssize_t n = ::write(gPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

int SignalWatcher::received() { return gReceived.load(); }

SignalWatcher::SignalWatcher(QObject* parent) : QObject(parent) {
  gReceived = 0;
  CScanner::ClearStopRequest();
  // Non-blocking, so a full pipe cannot hang the handler and the read loop ends once the pipe is
  // empty.
  if (::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) gPipe[0] = gPipe[1] = -1;
  if (gPipe[0] >= 0) {
    notifier_ = std::make_unique<QSocketNotifier>(gPipe[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
      // Signals that arrive together give one emission, with the last one's number.
      char byte = 0;
      int last = 0;
      while (::read(gPipe[0], &byte, 1) == 1) last = static_cast<unsigned char>(byte);
      if (last) emit terminationRequested(last);
    });
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, &gOldTerm);
  ::sigaction(SIGINT, &sa, &gOldInt);
}

// The old handlers come back first, so that OnSignal no longer runs for new signals when the pipe
// closes.
SignalWatcher::~SignalWatcher() {
  ::sigaction(SIGTERM, &gOldTerm, nullptr);
  ::sigaction(SIGINT, &gOldInt, nullptr);
  notifier_.reset();
  for (int& fd : gPipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}
