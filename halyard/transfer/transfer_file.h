#pragma once
// The file side of a transfer: open, positioned reads and writes through short counts and
// interrupted calls, and the texts of file errors.
#include <cstddef>
#include <cstdint>
#include <string>

namespace halyard {
class CMappedFolders;
}

namespace halyard::transfer_file {

// -1 with errno set on failure. Writing: restart keeps an existing file, else it is truncated.
// With the account's folders, the path is opened through them (a link leading out of its folder
// is not followed) and the descriptor is checked before anything is read, written or cut.
int OpenForReading(const std::wstring& path, const CMappedFolders* folders = nullptr);
int OpenForWriting(const std::wstring& path, bool keepExisting, const CMappedFolders* folders = nullptr);
// Cuts an open file to nothing. False with errno set.
bool Cut(int fd);
// Size of an open file, -1 on failure; size of a path, 0 when it does not exist.
int64_t SizeOf(int fd);
int64_t SizeOfPath(const std::wstring& path);
// Bytes read (0 at the end), -1 on failure.
int64_t ReadAt(int fd, void* buffer, size_t length, int64_t offset);
// True when every byte was written.
bool WriteAt(int fd, const void* buffer, size_t length, int64_t offset);
// 0, or the errno of a failed close (a write-back that failed shows here).
int Close(int fd);
bool Rename(const std::wstring& from, const std::wstring& to);
// The system's text of an errno value, without trailing blanks.
std::wstring ErrorText(int error);

}  // namespace halyard::transfer_file
