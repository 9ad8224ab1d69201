#pragma once
// Operating-system thread ids of this process, for tables keyed by thread (one database
// connection per thread) and for finding out whether a thread has ended.
#include <cstdint>

namespace platform::threading {

// The calling thread's id (the kernel's thread id; never 0).
uint32_t CurrentThreadId();
// True while a thread with that id runs in this process. An id the kernel has handed to a new
// thread of this process since counts as running.
bool ThreadRunning(uint32_t threadId);

}  // namespace platform::threading
