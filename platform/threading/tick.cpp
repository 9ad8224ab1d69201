/*
 * Derives both tick widths from a single 64-bit reading of the monotonic clock.
 */
#include "platform/threading/tick.h"

#include <ctime>

namespace platform::threading {

uint64_t TickCount64() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Fractions are cut off: 2 s and 3,999,999 ns give 2003.
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint32_t TickCount() { return static_cast<uint32_t>(TickCount64()); }

}  // namespace platform::threading
