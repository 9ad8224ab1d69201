#include "platform/sysinfo/priority.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

namespace platform::sysinfo {

bool IsPriorityClass(uint32_t v) {
  return v == kPriorityNormal || v == kPriorityIdle || v == kPriorityHigh || v == kPriorityRealtime ||
         v == kPriorityBelowNormal || v == kPriorityAboveNormal;
}

int NiceOfPriorityClass(uint32_t c) {
  switch (c) {
    case kPriorityIdle: return 19;
    case kPriorityBelowNormal: return 10;
    case kPriorityAboveNormal: return -5;
    case kPriorityHigh: return -10;
    case kPriorityRealtime: return -15;
    default: return 0;
  }
}

bool SetProcessPriorityClass(uint32_t priorityClass) {
  const int nice = NiceOfPriorityClass(priorityClass);
  // On Linux the nice value belongs to each thread: the threads running now all get it, and
  // threads started later inherit it from their creator.
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return setpriority(PRIO_PROCESS, 0, nice) == 0;
  bool all = true;
  while (dirent* e = readdir(tasks)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const id_t tid = static_cast<id_t>(std::strtoul(e->d_name, nullptr, 10));
    if (setpriority(PRIO_PROCESS, tid, nice) != 0 && errno != ESRCH) all = false;
  }
  closedir(tasks);
  return all;
}

int CurrentNice() {
  errno = 0;
  return getpriority(PRIO_PROCESS, 0);
}

}  // namespace platform::sysinfo
