// MLST facts: the fact line formatter and the session user's "MLST" answers.
#include "halyard/accounts/mlst_facts.h"

#include <ctime>

#include "halyard/accounts/session_identity.h"
#include "halyard/vfs/folder_data.h"
#include "platform/text/text.h"

namespace halyard {
namespace {

using platform::com::DATE;
using platform::text::Format;

bool Selected(const CMLSTFactSelection& selection, int fact) {
  auto it = selection.find(fact);
  return it != selection.end() && it->second;
}

// Yields 14 digits: 5 March 2024 at 07:08:09 becomes 20240305070809. A date that cannot be split
// gives an empty text, and AddTime then leaves the fact out.
std::wstring TimeText(DATE date) {
  platform::com::DateParts p;
  if (!platform::com::DateToParts(date, p)) return {};
  return Format(L"%04d%02d%02d%02d%02d%02d", p.year, p.month, p.day, p.hour, p.minute, p.second);
}

void AddTime(std::wstring& line, const wchar_t* fmt, const std::optional<DATE>& date) {
  if (!date) return;
  const std::wstring text = TimeText(*date);
  if (!text.empty()) line += Format(fmt, text.c_str());
}

}  // namespace

// Each fact ends with its own semicolon and a space precedes the name, so type and size of a
// 12-byte file give "type=file;size=12; a.txt", and an empty selection gives just the space and
// the name. The name is a format argument, so percent signs in it are copied as they are.
std::wstring FormatMLSTFactLine(const CMLSTFactSelection& selection, const CMLSTFacts& facts) {
  std::wstring line;
  if (Selected(selection, MLST_FACT_TYPE)) line += Format(L"type=%s;", facts.type.c_str());
  if (Selected(selection, MLST_FACT_CREATE)) AddTime(line, L"create=%s;", facts.created);
  if (Selected(selection, MLST_FACT_MODIFY)) AddTime(line, L"modify=%s;", facts.modified);
  if (Selected(selection, MLST_FACT_SIZE) && platform::text::EqualsNoCase(facts.type, L"file"))
    line += Format(L"size=%I64d;", static_cast<long long>(facts.size));
  if (Selected(selection, MLST_FACT_PERM)) line += Format(L"perm=%s;", facts.permissions.c_str());
  if (Selected(selection, MLST_FACT_UNIX_GROUP)) line += Format(L"unix.group=%s;", facts.group.c_str());
  if (Selected(selection, MLST_FACT_UNIX_OWNER)) line += Format(L"unix.owner=%s;", facts.owner.c_str());
  if (Selected(selection, MLST_FACT_LAST_ACCESS)) AddTime(line, L"windows.lastaccesstime=%s;", facts.accessed);
  if (Selected(selection, MLST_FACT_WIN32_EA)) line += Format(L"win32.ea=0x%08X;", facts.attributes);
  line += Format(L" %s\r\n", facts.name.c_str());
  return line;
}

// The letters keep one order whatever bits are set, so read and rename together give "fr".
std::wstring MLSTFilePermissions(uint32_t file) {
  std::wstring letters;
  if (file & FILE_PERMISSION_RENAME) letters += L'f';
  if (file & FILE_PERMISSION_APPEND) letters += L'a';
  if (file & FILE_PERMISSION_DELETE) letters += L'd';
  if (file & FILE_PERMISSION_READ) letters += L'r';
  if (file & FILE_PERMISSION_WRITE) letters += L'w';
  return letters;
}

// The rename letter comes from the file word, the others from the folder word. The letter e stands
// for the absence of the deny bit, so two zero words still give "e".
std::wstring MLSTFolderPermissions(uint32_t file, uint32_t folder) {
  std::wstring letters;
  if (file & FILE_PERMISSION_RENAME) letters += L'f';
  if (folder & FOLDER_PERMISSION_CREATE) letters += L'c';
  if (folder & FOLDER_PERMISSION_REMOVE) letters += L'p';
  if (folder & FOLDER_PERMISSION_LIST) letters += L'l';
  if (!(folder & FOLDER_PERMISSION_DENY)) letters += L'e';
  return letters;
}

std::optional<DATE> MLSTTime(platform::fs::FileTime time, bool localTime) {
  int64_t seconds = 0, nanoseconds = 0;
  platform::fs::FileTimeToUnix(time, seconds, nanoseconds);
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!(localTime ? localtime_r(&t, &tm) : gmtime_r(&t, &tm))) return std::nullopt;
  platform::com::DateParts parts;
  // tm counts years from 1900 and months from 0, so 124 and 2 become 2024 and 3.
  parts.year = tm.tm_year + 1900;
  parts.month = tm.tm_mon + 1;
  parts.day = tm.tm_mday;
  parts.hour = tm.tm_hour;
  parts.minute = tm.tm_min;
  parts.second = tm.tm_sec;
  DATE date = 0;
  if (!platform::com::PartsToDate(parts, date)) return std::nullopt;
  return date;
}

// ---- the session user's MLST answers ----

namespace {

const wchar_t kUnknownError[] = L"501 Unknown error\r\n";
const wchar_t kNotFound[] = L"501 Requested object not found\r\n";
const wchar_t kPermissionDenied[] = L"501 Permission Denied\r\n";

std::optional<DATE> Valid(const COleDateTimeValue& v) {
  if (!v.valid) return std::nullopt;
  return v.date;
}

// The owner and group that listings show for a physical path.
void OwnerOf(const std::wstring& physicalPath, std::wstring& owner, std::wstring& group) {
  // Set first, so both facts have a value when the setting is off or the file system has no named
  // streams.
  owner = L"user";
  group = L"group";
  if (GetFolderSettings().showFileOwnership && platform::fs::SupportsNamedStreams(platform::text::ToUtf8(physicalPath)))
    CFolderData::ExtractOwnerFromStream(physicalPath, owner, group);
}

}  // namespace

// Replaces the whole selection: an index missing from the argument is switched off, and keys
// outside 0 to 8 are ignored.
void CFTPUser::SetMLSTFacts(const CMLSTFactMap& facts) {
  for (int i = 0; i < MLST_FACT_COUNT; ++i) {
    auto it = facts.find(i);
    m_mlstFacts[i] = it != facts.end() && it->second;
  }
}

std::wstring CFTPUser::FormatMLSTFacts(const std::wstring& type, const COleDateTimeValue& created,
                                       const COleDateTimeValue& modified, const COleDateTimeValue& accessed,
                                       int64_t size, const std::wstring& permissions, const std::wstring& owner,
                                       const std::wstring& group, const std::wstring& name, uint32_t attributes) {
  CMLSTFacts facts;
  facts.type = type;
  facts.created = Valid(created);
  facts.modified = Valid(modified);
  facts.accessed = Valid(accessed);
  facts.size = size;
  facts.permissions = permissions;
  facts.owner = owner;
  facts.group = group;
  facts.name = name;
  facts.attributes = attributes;
  return FormatMLSTFactLine(m_mlstFacts, facts);
}

bool CFTPUser::GetMLSTEntry(CFolderData* folder, std::wstring& facts, std::wstring& errorText,
                            const std::wstring& name) {
  // Set first so that each early return has an answer. The text also stays on success, so callers
  // must go by the return value.
  errorText = kUnknownError;
  if (!folder) return false;
  CSessionIdentity identity(GetLogonToken());
  if (!identity.Succeeded()) return false;

  CMLSTFacts entry;
  platform::fs::FileAttributeData data;
  std::wstring physicalPath;
  // An empty name means the folder itself, otherwise a file inside it. This choice sets the type,
  // not the attributes, which is why GetMLSTInfo passes a directory as a folder with an empty
  // name.
  if (name.empty()) {
    physicalPath = folder->GetName();
    if (!platform::fs::QueryAttributes(platform::text::ToUtf8(physicalPath), data)) {
      errorText = kNotFound;
      return false;
    }
    entry.type = L"dir";
    entry.permissions = MLSTFolderPermissions(folder->GetFilePermissions(), folder->GetFolderPermissions());
    entry.size = 0;
    entry.name = folder->GetAlias().empty() ? std::wstring(L"/") : folder->GetAlias();
  } else {
    if (!folder->GetFileAttributes(name, data)) {
      errorText = kNotFound;
      return false;
    }
    physicalPath = CFolderData::CombinePath(folder->GetName(), name);
    entry.type = L"file";
    entry.permissions = MLSTFilePermissions(folder->GetFilePermissions());
    entry.size = static_cast<int64_t>(data.size);
    entry.name = name;
  }
  OwnerOf(physicalPath, entry.owner, entry.group);
  // One flag serves all three times, so an entry does not mix local time and UTC.
  const bool local = IsOldClient();
  entry.created = MLSTTime(data.creationTime, local);
  entry.modified = MLSTTime(data.lastWriteTime, local);
  entry.accessed = MLSTTime(data.lastAccessTime, local);
  entry.attributes = data.attributes;
  facts = FormatMLSTFactLine(m_mlstFacts, entry);
  return true;
}

// Splits the path into a folder and an optional file name, checks the folder's permissions, then
// lets GetMLSTEntry build the line. Once resolved, virtualPath holds the folder: for b.txt in /a
// it becomes "/a".
bool CFTPUser::GetMLSTInfo(std::wstring& virtualPath, std::wstring& facts, std::wstring& errorText) {
  errorText = kUnknownError;
  CSessionIdentity identity(GetLogonToken());
  if (!identity.Succeeded()) return false;
  virtualPath = NormalizeVirtualPath(virtualPath);

  std::wstring parentPath, name;
  CFolderData* parent = ResolvePath(virtualPath, parentPath, name);
  if (!parent) {
    errorText = kNotFound;
    return false;
  }
  auto join = [](const std::wstring& a, const std::wstring& b) {
    std::wstring s = a + L"/" + b;
    // The search resumes at the same position, so a run of three slashes also shrinks to one.
    for (size_t at = s.find(L"//"); at != std::wstring::npos; at = s.find(L"//", at)) s.erase(at, 1);
    return s;
  };

  std::wstring described, entryName;
  // The answer if GetFolder fails at the end: unknown error when the item's attributes were read,
  // not found when they were not.
  const wchar_t* missingFolder = kUnknownError;
  platform::fs::FileAttributeData data;
  if (parent->GetFileAttributes(name, data)) {
    if (data.attributes & FILE_ATTRIBUTE_DIRECTORY) {
      described = join(parentPath, name);
    } else {
      described = parentPath;
      entryName = name;
    }
  } else {
    missingFolder = kNotFound;
    const std::wstring full = join(parentPath, name);
    // A name without attributes may still be a folder that GetFolder knows by its full path.
    // Failing that, it is passed on as a file name and the query in GetMLSTEntry decides.
    if (GetFolder(full)) {
      described = full;
    } else {
      described = parentPath;
      entryName = name;
    }
  }
  if (described.empty()) described = L"/";
  virtualPath = described;

  CFolderData* root = GetRootFolder();
  // Comes before the entry is looked up, so a missing file in a folder the user may not list
  // answers permission denied instead of not found.
  if (!root || !root->HasFolderPermission(FOLDER_PERMISSION_LIST, described) ||
      root->HasFolderPermission(FOLDER_PERMISSION_DENY, described)) {
    errorText = kPermissionDenied;
    return false;
  }
  CFolderData* folder = GetFolder(described);
  if (!folder) {
    errorText = missingFolder;
    return false;
  }
  return GetMLSTEntry(folder, facts, errorText, entryName);
}

bool CFTPUser::GetCurrentMLSTInfo(std::wstring& virtualPath, std::wstring& facts, std::wstring& errorText) {
  // The incoming value is discarded. GetMLSTInfo then normalizes the path and may rewrite it, so
  // the caller can get back another form than GetCurrentFolder gave.
  virtualPath = GetCurrentFolder();
  return GetMLSTInfo(virtualPath, facts, errorText);
}

}  // namespace halyard
