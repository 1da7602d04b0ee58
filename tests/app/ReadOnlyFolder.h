// A folder that takes no new file, for the tests of folders that cannot be
// written.
#pragma once

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

// A folder that takes no new file while it lives: no write permission, and
// for root this thread (and the threads it starts meanwhile) without the
// capability that overrides it.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(const std::string& folder) : folder_(folder) {
    ::chmod(folder_.c_str(), 0555);
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    if (geteuid() == 0 && syscall(SYS_capget, &header_, saved_) == 0) {
      __user_cap_data_struct less[2] = {saved_[0], saved_[1]};
      less[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
      dropped_ = syscall(SYS_capset, &header_, less) == 0;
    }
  }
  ~ReadOnlyFolder() {
    if (dropped_) syscall(SYS_capset, &header_, saved_);
    ::chmod(folder_.c_str(), 0700);
  }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
  bool ok() const { return geteuid() != 0 || dropped_; }

 private:
  std::string folder_;
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
};
