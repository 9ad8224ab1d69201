/*
 * Tunes the glibc heap through mallopt and malloc_trim, and reads the process's resident size from
 * /proc. The setters act at once, while a delayed trim goes through the default timer queue, with
 * one static flag shared by all callers.
 */
#include "platform/memory/heap.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>

#include "platform/threading/timer_queue.h"

namespace platform::memory {

bool LimitHeapArenas(int count) { return count > 0 && mallopt(M_ARENA_MAX, count) == 1; }

bool FixHeapThresholds(unsigned long mmapBytes, unsigned long trimBytes) {
  // mallopt takes an int, so 8 GiB would not survive the cast. Both sizes are checked before
  // either is set.
  if (mmapBytes > static_cast<unsigned long>(INT_MAX) || trimBytes > static_cast<unsigned long>(INT_MAX)) return false;
  const bool mmapSet = mallopt(M_MMAP_THRESHOLD, static_cast<int>(mmapBytes)) == 1;
  return mallopt(M_TRIM_THRESHOLD, static_cast<int>(trimBytes)) == 1 && mmapSet;
}

bool ReturnFreeHeap() { return malloc_trim(0) == 1; }

void ReturnFreeHeapSoon(unsigned delayMs) {
  static std::atomic<bool> scheduled{false};
  // Only the caller that turns the flag from false to true creates a timer.
  if (scheduled.exchange(true)) return;
  platform::threading::TimerQueue::Default().Create(
      [] {
        // Cleared first: memory freed while the walk runs asks for the next one.
        scheduled = false;
        ReturnFreeHeap();
      },
      delayMs);
}

unsigned long long ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long long size = 0, resident = 0;
  const int got = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (got != 2) return 0;
  // statm counts pages: 1000 pages of 4096 bytes give 4096000.
  return resident * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
}

}  // namespace platform::memory
