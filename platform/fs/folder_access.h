#pragma once
// Whether a folder can be opened, as a mounted network share must be before its paths are used.
#include <string>

namespace platform::fs {

// True when `path` (links followed) is a folder this process can open for reading; false with
// `error` set to the errno value otherwise (ENOTDIR for something that is not a folder).
bool IsFolderReachable(const std::string& path, int& error);

}  // namespace platform::fs
