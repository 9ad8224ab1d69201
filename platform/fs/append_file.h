#pragma once
// Files that only grow (session transcripts): opened once, appended to with whole writes, and
// folders made one level at a time.
#include <cstddef>
#include <string>

namespace platform::fs {

// Creates one directory (mode 0750); true when it exists afterwards (made now or before).
bool MakeFolder(const std::string& path);
// Opens a regular file for appending, creating it with mode 0640 when missing (an existing file
// is continued at its end; a symbolic link is not followed, and anything but a regular file is
// refused). -1 with errno set.
int OpenAppendFile(const std::string& path);
// Appends all bytes in one write where the kernel allows it; false with errno set.
bool AppendBytes(int fd, const void* data, std::size_t n);
void CloseFile(int fd);

}  // namespace platform::fs
