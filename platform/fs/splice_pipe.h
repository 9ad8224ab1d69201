#pragma once
// A pipe that carries received bytes from a socket into a file without passing them through the
// process's memory: the socket side fills it (platform::io's splice receive), MoveToFile empties
// it into the file at an offset.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform::fs {

class SplicePipe {
 public:
  // A pipe of about `capacity` bytes (what the system grants); null with errno set when no pipe
  // can be made.
  static std::unique_ptr<SplicePipe> Create(size_t capacity);
  ~SplicePipe();
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;

  int WriteEnd() const { return m_write; }
  size_t Capacity() const { return m_capacity; }
  // Moves the first `length` bytes the pipe holds into the file at `offset`; `moved` counts
  // those that reached the file. False with errno set when a write fails (ENOSPC when the file
  // takes no more). A file system that cannot take spliced pages gets them written from a buffer.
  bool MoveToFile(int fd, int64_t offset, size_t length, size_t& moved);

 private:
  SplicePipe(int readEnd, int writeEnd, size_t capacity) : m_read(readEnd), m_write(writeEnd), m_capacity(capacity) {}
  int m_read;
  int m_write;
  size_t m_capacity;
  bool m_bufferedWrites = false;  // the file system refused spliced pages once
};

}  // namespace platform::fs
