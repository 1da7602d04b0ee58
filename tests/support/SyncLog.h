// The files a test program syncs, in order, by device and inode (a file
// synced before its rename is the file under its name). The program defines
// the fsync that notes them:
//   extern "C" int fsync(int fd) { return testsupport::SyncLog::Synced(fd); }
#pragma once

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class SyncLog {
 public:
  SyncLog() { Set(this); }
  ~SyncLog() { Set(nullptr); }
  SyncLog(const SyncLog&) = delete;
  SyncLog& operator=(const SyncLog&) = delete;

  // Notes the file while a log lives, then syncs it.
  static int Synced(int fd) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      struct stat st {};
      if (current_ && ::fstat(fd, &st) == 0) current_->synced_.push_back({st.st_dev, st.st_ino});
    }
    return int(::syscall(SYS_fsync, fd));
  }
  // Where the file or folder at path was last synced in the log; -1 when it
  // was not.
  int LastAt(const std::string& path) const {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = synced_.size(); i-- > 0;)
      if (synced_[i] == std::pair{st.st_dev, st.st_ino}) return int(i);
    return -1;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return synced_.size();
  }

 private:
  static void Set(SyncLog* log) {
    std::lock_guard<std::mutex> lock(mutex_);
    current_ = log;
  }
  static inline std::mutex mutex_;
  static inline SyncLog* current_ = nullptr;
  std::vector<std::pair<dev_t, ino_t>> synced_;
};

}  // namespace testsupport
