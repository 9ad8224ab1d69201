#pragma once
// File information in the shape the system uses (attribute bits, FILETIME values, directory
// entries), and the file operations that have no plain POSIX equivalent: owner records in an
// extended attribute, the freedesktop.org trash, renames that never replace, file times set
// through a descriptor. Paths are UTF-8 Linux paths.
#include <cstdint>
#include <string>
#include <vector>

namespace platform::fs {

// Windows file attribute bits, as the system stores and tests them.
inline constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;

// A FILETIME: 100 ns units since 1601-01-01 UTC.
using FileTime = uint64_t;
inline constexpr FileTime kUnixEpochAsFileTime = 116444736000000000ULL;
FileTime FileTimeFromUnix(int64_t seconds, int64_t nanoseconds);
// Seconds since 1970 (floor) and the remaining nanoseconds.
void FileTimeToUnix(FileTime t, int64_t& seconds, int64_t& nanoseconds);

// The standard file information record.
struct FileAttributeData {
  uint32_t attributes = 0;
  FileTime creationTime = 0;  // birth time where recorded, else the modification time
  FileTime lastAccessTime = 0;
  FileTime lastWriteTime = 0;
  uint64_t size = 0;
};

// One directory entry with its information.
struct FindData : FileAttributeData {
  std::string name;      // as on disk
  bool symlink = false;  // the entry itself is a symbolic link (the data is its target's)
};

// Attributes of a path (following symbolic links): directory, read-only (no write bit for anyone),
// hidden (name begins with "."), normal for a plain file without other bits. False with errno set
// when the path cannot be queried.
bool QueryAttributes(const std::string& path, FileAttributeData& data);
// The entries of a directory other than "." and "..", in the order the file system returns them,
// each with its target's information (an entry whose target cannot be queried keeps its own
// lstat data). False with errno set when the directory cannot be opened.
bool ListDirectory(const std::string& directory, std::vector<FindData>& entries);

// Opens an existing regular file for reading; -1 with errno set (EISDIR for a directory).
int OpenFileForReading(const std::string& path);
// Opens an existing regular file for reading and writing; -1 with errno set.
int OpenFileForWriting(const std::string& path);
// Whether the path (links followed) is a regular file: not a directory, FIFO, socket or device.
bool IsRegularFile(const std::string& path);
// The size of a regular file; false with errno set (EISDIR for a directory).
bool RegularFileSize(const std::string& path, uint64_t& size);

// Renames within the file system; fails with EEXIST when the target exists.
bool RenameNoReplace(const std::string& from, const std::string& to);
// Unlinks a file that is not a directory; EISDIR for a directory.
bool UnlinkFile(const std::string& path);

// The last-write time of an open file (the last-access time is left as it is).
bool SetLastWriteTime(int fd, FileTime lastWrite);

// Owner records: the extended attribute "user." + name (e.g. user.VIVIZ_OWNER) with the bytes
// given. Read fails with ENODATA when absent and ENOTSUP where the file system has no user
// attributes.
bool ReadNamedStream(const std::string& path, const std::string& name, std::string& bytes);
bool WriteNamedStream(const std::string& path, const std::string& name, const std::string& bytes);
// The same on an open file, whatever its name has become.
bool WriteNamedStreamOf(int fd, const std::string& name, const std::string& bytes);
// Whether the file system of the path keeps user extended attributes.
bool SupportsNamedStreams(const std::string& path);

// Moves a file or folder to the freedesktop.org trash of its volume: $XDG_DATA_HOME/Trash (or
// ~/.local/share/Trash) when the file lies on the home volume, else <top>/.Trash-<uid> of the
// file's mount point, with info/<name>.trashinfo (Path, DeletionDate) written before the move.
// False with errno set when no trash is usable or the move fails.
bool MoveToTrash(const std::string& path);
// The same for the entry `name` of an open directory: the entry itself is moved from there, not
// looked up by its path again.
bool MoveToTrashAt(int directory, const std::string& name);
// The trash folder MoveToTrash would use for a path (for tests and tools).
std::string TrashFolderFor(const std::string& path);

// The canonical absolute path (symbolic links resolved); for a path whose last element does not
// exist, the canonical parent joined with that element; a dangling link, its target resolved the
// same way. Empty when neither resolves.
std::string ResolvePath(const std::string& path);
// Whether `path` equals `root` or lies below it, comparing whole components.
bool IsPathBeneath(const std::string& path, const std::string& root);

// The strerror text of an error number.
std::wstring ErrorText(int error);

}  // namespace platform::fs
