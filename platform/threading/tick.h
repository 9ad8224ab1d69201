#pragma once
// The monotonic tick count: milliseconds since an arbitrary fixed point (the boot of the machine),
// never going back when the wall clock is changed.
#include <cstdint>

namespace platform::threading {

// 32-bit, wrapping after about 49.7 days: compare ticks by unsigned difference.
uint32_t TickCount();
uint64_t TickCount64();

}  // namespace platform::threading
