// Runs some of a test in a child process, where resource limits may be
// lowered without touching the test process: a file-size limit stands for a
// full disk, an address-space limit catches an allocation of gigabytes.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace testsupport {

// The exit code of body run in a child (0 to 255), or -1 when the child ended
// by a signal (a crash, or a sanitizer's abort).
inline int RunInChild(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(body() & 0xFF);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In a child: no file grows past bytes; a write past it fails with EFBIG
// (SIGXFSZ is ignored), as on a full disk.
inline bool LimitFileSize(rlim_t bytes) {
  signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{bytes, bytes};
  return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// In a child: the address space grows by at most bytes from its size now, so
// that an allocation larger than that fails.
inline bool LimitAddressSpaceGrowth(unsigned long long bytes) {
  unsigned long long kb = 0;
  if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "VmSize: %llu kB", &kb) == 1) break;
    std::fclose(f);
  }
  if (kb == 0) return false;
  const rlimit limit{rlim_t(kb * 1024 + bytes), rlim_t(kb * 1024 + bytes)};
  return setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace testsupport
