// Files replaced whole or not at all (temporary file, fsync, rename).
#include "AtomicFile.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace cf {

namespace {

void SetError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::mutex journalMutex;
std::string journalFolder;

std::string Journal() {
  const std::lock_guard<std::mutex> lock(journalMutex);
  return journalFolder;
}

// The journal's entry for a temporary file: a symbolic link to it, named
// by the process and a count; empty when there is no journal or no entry
// can be made.
std::string MakeEntry(const std::string& temp) {
  static std::atomic<unsigned> counter{0};
  const std::string journal = Journal();
  if (journal.empty()) return {};
  std::error_code ec;
  const std::string target = std::filesystem::absolute(temp, ec).string();
  if (ec) return {};
  const std::string entry = journal + "/" + std::to_string(getpid()) + "." + std::to_string(counter++);
  return ::symlink(target.c_str(), entry.c_str()) == 0 ? entry : std::string();
}

void RemoveEntry(const std::string& entry) {
  if (!entry.empty()) ::unlink(entry.c_str());
}

// A new empty file beside path, named after it and hidden, created with the
// mode (less the umask), its journal entry made first; -1 with errno when
// none can be made.
int CreateTemporary(const std::string& path, mode_t mode, std::string& temp, std::string& entry) {
  static std::atomic<unsigned> counter{0};
  const auto slash = path.rfind('/');
  const std::string head = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = head + "." + name + "." + std::to_string(getpid()) + "." + std::to_string(counter++);
    entry = MakeEntry(temp);
    const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    const int saved = errno;
    RemoveEntry(entry);
    entry.clear();
    errno = saved;
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// Puts the temporary file in the place of path: over what stands there when
// replace is set, else only where nothing stands (EEXIST otherwise). -1 with
// errno on failure.
int Publish(const std::string& temp, const std::string& path, bool replace) {
  if (replace) return ::rename(temp.c_str(), path.c_str());
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without that: a link fails where a name stands.
  if (::link(temp.c_str(), path.c_str()) == 0) {
    ::unlink(temp.c_str());
    return 0;
  }
  if (errno == EEXIST) return -1;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(temp.c_str(), path.c_str());
}

bool WriteAll(int fd, const char* p, std::size_t n, std::string* why) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (why) *why = std::strerror(errno);
      return false;
    }
    p += w;
    n -= std::size_t(w);
  }
  return true;
}

// Syncs the folder of path; false with the reason in *error.
bool SyncFolder(const std::string& path, const char* what, std::string* error) {
  const std::string folder = FolderOf(path);
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    SetError(error, path + what + std::strerror(errno));
    return false;
  }
  // File systems that cannot sync a folder say EINVAL: nothing more to do there.
  const bool synced = ::fsync(dfd) == 0 || errno == EINVAL;
  const int saved = errno;
  ::close(dfd);
  if (!synced) {
    SetError(error, path + what + std::strerror(saved));
    return false;
  }
  return true;
}

}  // namespace

bool WriteFileAtomically(const std::string& path, const FileWriter& writer, std::string* error, mode_t mode,
                         bool unsynced) {
  if (path.empty() || path.back() == '/') {
    SetError(error, "'" + path + "' names no file");
    return false;
  }
  struct stat st {};
  const bool replace = ::lstat(path.c_str(), &st) == 0;
  std::string temp, entry;
  const int fd = CreateTemporary(path, mode, temp, entry);
  if (fd < 0) {
    SetError(error, path + ": cannot create a file beside it: " + std::strerror(errno));
    return false;
  }
  std::FILE* file = ::fdopen(fd, "w+b");
  if (!file) {
    const int saved = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    RemoveEntry(entry);
    SetError(error, path + ": " + std::strerror(saved));
    return false;
  }
  std::string why;
  bool ok = writer(file, &why);
  if (!ok && why.empty()) why = "the contents could not be written";
  // A write the writer did not check shows in the stream's error flag; what
  // stdio still buffers, and what the system does, fails here at the latest.
  if (ok && std::fflush(file) != 0) ok = false, why = std::strerror(errno);
  if (ok && std::ferror(file)) ok = false, why = "a write to it failed";
  if (ok && !unsynced && ::fsync(fd) != 0) ok = false, why = std::strerror(errno);
  if (std::fclose(file) != 0 && ok) ok = false, why = std::strerror(errno);
  if (ok && Publish(temp, path, replace) != 0) {
    ok = false;
    why = errno == EEXIST ? "another file took its name while it was written" : std::strerror(errno);
  }
  if (!ok) ::unlink(temp.c_str());
  RemoveEntry(entry);
  if (!ok) {
    SetError(error, path + ": " + why);
    return false;
  }
  return unsynced || SyncFolder(path, ": written, but its folder cannot be synced: ", error);
}

bool WriteFileAtomically(const std::string& path, const void* bytes, std::size_t length, std::string* error,
                         mode_t mode, bool unsynced) {
  return WriteFileAtomically(
      path,
      [&](std::FILE* file, std::string* why) {
        return WriteAll(::fileno(file), static_cast<const char*>(bytes), length, why);
      },
      error, mode, unsynced);
}

void SetWriteJournal(const std::string& folder) {
  const std::lock_guard<std::mutex> lock(journalMutex);
  journalFolder = folder;
}

std::vector<std::string> ClearUnfinishedWrites() {
  std::vector<std::string> removed;
  const std::string journal = Journal();
  if (journal.empty()) return removed;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(journal, ec)) {
    const std::string name = e.path().filename().string();
    const pid_t pid = pid_t(std::atol(name.c_str()));
    if (pid <= 0) continue;
    // A write of another process still running is its own.
    if (pid != getpid() && (::kill(pid, 0) == 0 || errno == EPERM)) continue;
    std::error_code linkError;
    const std::filesystem::path temp = std::filesystem::read_symlink(e.path(), linkError);
    // Only a temporary file of that process's writes: ".<name>.<pid>.<n>".
    const std::string file = temp.filename().string();
    if (!linkError && file.size() > 1 && file[0] == '.' &&
        file.find("." + std::to_string(pid) + ".") != std::string::npos && ::unlink(temp.c_str()) == 0)
      removed.push_back(temp.string());
    ::unlink(e.path().c_str());
  }
  return removed;
}

bool SyncFile(const std::string& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetError(error, path + ": cannot be synced: " + std::strerror(errno));
    return false;
  }
  const bool synced = ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  if (!synced) {
    SetError(error, path + ": cannot be synced: " + std::strerror(saved));
    return false;
  }
  return SyncFolder(path, ": synced, but its folder cannot be: ", error);
}

}  // namespace cf
