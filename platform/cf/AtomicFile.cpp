// Files replaced whole or not at all (temporary file, fsync, rename).
#include "AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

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

// A new empty file beside path, named after it and hidden, created with the
// mode (less the umask); -1 with errno when none can be made.
int CreateTemporary(const std::string& path, mode_t mode, std::string& temp) {
  static std::atomic<unsigned> counter{0};
  const auto slash = path.rfind('/');
  const std::string head = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = head + "." + name + "." + std::to_string(getpid()) + "." + std::to_string(counter++);
    const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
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
  std::string temp;
  const int fd = CreateTemporary(path, mode, temp);
  if (fd < 0) {
    SetError(error, path + ": cannot create a file beside it: " + std::strerror(errno));
    return false;
  }
  std::FILE* file = ::fdopen(fd, "w+b");
  if (!file) {
    const int saved = errno;
    ::close(fd);
    ::unlink(temp.c_str());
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
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false, why = std::strerror(errno);
  if (!ok) {
    ::unlink(temp.c_str());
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
