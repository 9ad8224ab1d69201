#pragma once
// Opening and changing files below a directory that is held open, so that what was checked is
// what is acted on: a path is resolved by the kernel inside the directory (openat2 with
// RESOLVE_BENEATH), never looked up by name a second time, and the final name of an unlink,
// rename or mkdir is taken from an open parent directory without following a link there.
// Paths are UTF-8 Linux paths; every descriptor is close-on-exec.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/fs/file_info.h"

namespace platform::fs {

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd() { Reset(); }

  int Get() const { return m_fd; }
  bool Valid() const { return m_fd >= 0; }
  int Release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  // Closes the descriptor held (errno is kept).
  void Reset(int fd = -1);

 private:
  int m_fd = -1;
};

// Opens a directory by its path, links followed, as a handle for the calls below (O_PATH); -1
// with errno set.
int OpenDirectoryHandle(const std::string& path);

// Opens `relative` below the open directory `directory`: every step, symbolic links included,
// must stay below it. An absolute path, a ".." above it or a link leading out fails with EXDEV;
// an absolute link is followed only when its target lies below the directory's own place; links
// through /proc are refused. An empty relative path or "." opens the directory itself.
// `flags` are open(2) flags (O_CLOEXEC is added; O_CREAT takes `mode`). -1 with errno set.
int OpenBeneath(int directory, const std::string& relative, int flags, unsigned mode = 0);

// Reads a whole regular file `relative` below the folder `folder`, opened as OpenBeneath does (a
// link leading out of the folder is not followed); at most `maxBytes`. False with errno set
// (EFBIG when it is larger, EINVAL when it is no regular file).
bool ReadFileBeneath(const std::string& folder, const std::string& relative, std::string& bytes, size_t maxBytes);

// The path the kernel holds for an open descriptor (the object itself, whatever its name was when
// it was opened); empty when it has none, e.g. when it was deleted.
std::string PathOfDescriptor(int fd);

// Attributes of an open descriptor, as QueryAttributes gives them for a path; `name` decides the
// hidden bit. False with errno set.
bool QueryAttributesOf(int fd, const std::string& name, FileAttributeData& data);
// Whether an open descriptor is a regular file (not a directory, FIFO, socket or device).
bool IsRegularDescriptor(int fd);
// Whether an open descriptor is a directory.
bool IsDirectoryDescriptor(int fd);

// Tells a runner that the items [0, end) are ready (end only grows).
using RangePublisher = std::function<void(size_t end)>;
// Spreads items of work as they become ready: runs `produce` on the calling thread, which
// publishes the items it has made; calls `work` for disjoint ranges [begin, end) of published
// items that together cover every item published, on whatever threads it chooses (also while
// `produce` still runs), and returns once every range has run.
using RangeRunner = std::function<void(const std::function<void(const RangePublisher& publish)>& produce,
                                       const std::function<void(size_t begin, size_t end)>& work)>;

// Entries of an open directory as ListDirectory gives them. The descriptor stays the caller's.
// With a runner, the per-entry queries are handed to it while the names are still being read (an
// empty runner: all on this thread).
bool ListDirectoryOf(int directory, std::vector<FindData>& entries, const RangeRunner& runner = {});

// The final name is the entry itself: a link there is acted on, never followed.
// Unlinks a non-directory entry (EISDIR for a directory).
bool UnlinkFileAt(int directory, const std::string& name);
// Removes an empty directory (ENOTDIR for a link or file).
bool RemoveDirectoryAt(int directory, const std::string& name);
// Creates a directory (EEXIST when the name exists, also as a link).
bool MakeDirectoryAt(int directory, const std::string& name, unsigned mode);
// Renames an entry; fails with EEXIST when the target name exists.
bool RenameNoReplaceAt(int fromDirectory, const std::string& from, int toDirectory, const std::string& to);
// Whether the directory holds an entry of that name (a link counts as itself, dangling or not).
bool EntryExistsAt(int directory, const std::string& name);
// Whether the entry of that name is a directory itself (a link to one is not).
bool EntryIsDirectoryAt(int directory, const std::string& name);
// Cuts an open file to a size (its change and modification times set as by ftruncate).
bool TruncateDescriptor(int fd, uint64_t size);
// Creates a new regular file exclusively (EEXIST when the name exists, also as a dangling link).
int CreateFileAt(int directory, const std::string& name, int flags, unsigned mode);

// What tells one file from every other on the machine, whatever name or link leads to it.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  auto operator<=>(const FileIdentity&) const = default;
};
// The identity of an open descriptor. False with errno set.
bool IdentityOf(int fd, FileIdentity& identity);
// The identity of the entry itself (a link there is not followed). False with errno set.
bool IdentityAt(int directory, const std::string& name, FileIdentity& identity);

}  // namespace platform::fs
