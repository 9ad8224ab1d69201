/*
 * Serves transfers with files by descriptor, turning wide paths into UTF-8 just before the system
 * call. Both open functions pass their descriptor through one check that lets only regular files
 * out. Reads and writes carry their own offset, so the descriptor's position plays no part and no
 * state is kept between calls. Failures leave their cause in errno, which the caller must read
 * before its next system call; Close returns the cause instead.
 */
#include "halyard/transfer/transfer_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "halyard/vfs/mapped_folders.h"
#include "platform/fs/open_beneath.h"
#include "platform/text/text.h"

namespace halyard::transfer_file {
namespace {
std::string Narrow(const std::wstring& path) { return platform::text::ToUtf8(path); }

// Keeps a descriptor only when it names a regular file (no folders, devices or pipes; opened
// without blocking, so that a pipe cannot hold the caller).
int RegularOnly(int fd) {
  // A failed open passes through here with its own errno untouched.
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // Set after the close, which could overwrite errno. A failed fstat is reported as EISDIR too.
    errno = EISDIR;
    return -1;
  }
  return fd;
}

}  // namespace

int OpenForReading(const std::wstring& path, const CMappedFolders* folders) {
  const int fd = RegularOnly(folders ? folders->Open(Narrow(path), O_RDONLY | O_NONBLOCK | O_NOCTTY)
                                     : ::open(Narrow(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd >= 0) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

int OpenForWriting(const std::wstring& path, bool keepExisting, const CMappedFolders* folders) {
  if (!folders) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | (keepExisting ? 0 : O_TRUNC);
    return RegularOnly(::open(Narrow(path).c_str(), flags, 0644));
  }
  // Cut only once the descriptor is known to be a regular file inside.
  const int fd = RegularOnly(folders->OpenOrCreate(Narrow(path), O_WRONLY | O_NONBLOCK | O_NOCTTY, 0644));
  if (fd >= 0 && !keepExisting && !platform::fs::TruncateDescriptor(fd, 0)) {
    // The close may change errno, and the caller needs the reason the cut failed.
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

bool Cut(int fd) { return platform::fs::TruncateDescriptor(fd, 0); }

int64_t SizeOf(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

int64_t SizeOfPath(const std::wstring& path) {
  std::wstring p = path;
  while (p.size() > 1 && (p.back() == L'\\' || p.back() == L'/')) p.pop_back();
  struct stat st {};
  if (::stat(Narrow(p).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<int64_t>(st.st_size);
}

int64_t ReadAt(int fd, void* buffer, size_t length, int64_t offset) {
  size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, static_cast<char*>(buffer) + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes already read outrank the error: if 100 arrive and the next call fails, the answer is
      // 100, and the error shows only if a later read meets it again.
      return got ? static_cast<int64_t>(got) : -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(got);
}

bool WriteAt(int fd, const void* buffer, size_t length, int64_t offset) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n =
        ::pwrite(fd, static_cast<const char*>(buffer) + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that takes nothing without an error would loop forever; it is reported as a full
    // disk.
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

int Close(int fd) {
  // The descriptor is gone after close whatever it answers (EINTR included): never retried.
  if (fd < 0 || ::close(fd) == 0) return 0;
  return errno;
}

bool Rename(const std::wstring& from, const std::wstring& to) {
  return std::rename(Narrow(from).c_str(), Narrow(to).c_str()) == 0;
}

std::wstring ErrorText(int error) {
  char buffer[256];
  // This is the GNU form of strerror_r: the text is the returned pointer, which need not point
  // into buffer.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  std::wstring s = platform::text::FromUtf8(text ? text : "");
  while (!s.empty() && (s.back() == L' ' || s.back() == L'\r' || s.back() == L'\n' || s.back() == L'.')) s.pop_back();
  return s;
}

}  // namespace halyard::transfer_file
