#pragma once
// An exclusive hold on a folder by one process: a lock file in the folder, locked with flock(2)
// for as long as the object (or the process) lives. The kernel drops the lock when the process
// ends, however it ends, so a crash never leaves the folder locked.
#include <string>
#include <sys/types.h>

namespace platform::fs {

class FolderLock {
 public:
  enum class Result { Acquired, Held, Failed };

  FolderLock() = default;
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Locks the file `path` (created with mode 0600 when missing) and writes this process's id into
  // it. Held: another process has it; `holder` is the id that process wrote (0 when unknown).
  // Failed: the file cannot be opened or locked; `error` is the errno.
  Result Acquire(const std::string& path, pid_t& holder, int& error);
  void Release();

 private:
  int m_fd = -1;
};

}  // namespace platform::fs
