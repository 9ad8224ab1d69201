#include "platform/threading/thread_id.h"

#include <cerrno>
#include <csignal>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::threading {

uint32_t CurrentThreadId() {
  thread_local const uint32_t id = static_cast<uint32_t>(::gettid());
  return id;
}

bool ThreadRunning(uint32_t threadId) {
  if (threadId == 0) return false;
  // Signal 0 only tests for the thread; it sends nothing.
  return ::syscall(SYS_tgkill, ::getpid(), static_cast<pid_t>(threadId), 0) == 0 || errno != ESRCH;
}

}  // namespace platform::threading
