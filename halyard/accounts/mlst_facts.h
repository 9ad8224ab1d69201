#pragma once
// The fact lines of "MLST" and "MLSD": which facts a session selected, the permission letters
// of an entry, and one formatted line. The session user answers "MLST" with them; the listing
// writer uses the same line for every "MLSD" entry.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "halyard/accounts/ftp_user.h"
#include "platform/com/variant.h"
#include "platform/fs/file_info.h"

namespace halyard {

// Fact indexes of a session's selection (an absent index is not selected).
inline constexpr int MLST_FACT_TYPE = 0;
inline constexpr int MLST_FACT_SIZE = 1;
inline constexpr int MLST_FACT_MODIFY = 2;
inline constexpr int MLST_FACT_CREATE = 3;
inline constexpr int MLST_FACT_PERM = 4;
inline constexpr int MLST_FACT_UNIX_OWNER = 5;
inline constexpr int MLST_FACT_UNIX_GROUP = 6;
inline constexpr int MLST_FACT_LAST_ACCESS = 7;
inline constexpr int MLST_FACT_WIN32_EA = 8;
inline constexpr int MLST_FACT_COUNT = 9;

using CMLSTFactSelection = CMLSTFactMap;

// One entry as the line describes it. A time without a value (the file system could not say)
// leaves its fact out of the line.
struct CMLSTFacts {
  std::wstring type;  // "file" or "dir"
  std::optional<platform::com::DATE> created, modified, accessed;
  int64_t size = 0;
  std::wstring permissions;
  std::wstring owner, group;
  std::wstring name;
  uint32_t attributes = 0;
};

// The selected facts in their fixed order (type, create, modify, size, perm, unix.group,
// unix.owner, windows.lastaccesstime, win32.ea), then " <name>\r\n". Size only for a "file".
std::wstring FormatMLSTFactLine(const CMLSTFactSelection& selection, const CMLSTFacts& facts);

// "fadrw" letters of a file from the file word of its folder.
std::wstring MLSTFilePermissions(uint32_t filePermissions);
// "fcple" letters of a folder from its own two words.
std::wstring MLSTFolderPermissions(uint32_t filePermissions, uint32_t folderPermissions);

// A file time as the date-time of a fact: in UTC, or in the server's local time for clients
// that expect it. None when the time cannot be represented.
std::optional<platform::com::DATE> MLSTTime(platform::fs::FileTime time, bool localTime);

}  // namespace halyard
