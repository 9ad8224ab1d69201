#pragma once
// Writing a whole buffer to a descriptor, through short writes and interrupted calls.
#include <cstddef>

namespace platform::fs {

// Writes all `n` bytes; false (errno set) when a write fails. Async-signal-safe.
bool WriteAll(int fd, const void* data, std::size_t n);

}  // namespace platform::fs
