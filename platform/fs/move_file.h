#pragma once
// Moving a file to another place, on the same file system or another one.
#include <string>

namespace platform::fs {

// Moves a file or folder to `to`, never replacing what is there (EEXIST). On one file system it
// is a rename. A regular file on another file system is copied to a target created exclusively
// (content, permission bits, times and user extended attributes), and the source removed only
// then; when any step fails the copy is removed again and the source stays. A folder or another
// kind of entry that would have to cross file systems fails with EXDEV. False with errno set on
// failure.
bool MoveNoReplace(const std::string& from, const std::string& to);

// The same for names relative to open directories (AT_FDCWD for the current one); neither end
// is followed when it is a symbolic link.
bool MoveNoReplaceAt(int fromDirectory, const std::string& from, int toDirectory, const std::string& to);

}  // namespace platform::fs
