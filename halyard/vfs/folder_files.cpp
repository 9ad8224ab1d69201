// The file operations of a folder record: one name, looked for in the folder's own directory and
// then in its merge folders, and one call of the file system. The caller impersonates the session.
#include <fcntl.h>

#include <cerrno>
#include <ctime>

#include "halyard/vfs/folder_data.h"
#include "halyard/vfs/folder_internal.h"
#include "halyard/vfs/mapped_folders.h"
#include "halyard/vfs/write_claims.h"
#include "platform/fs/file_info.h"
#include "platform/fs/open_beneath.h"
#include "platform/text/text.h"

namespace halyard {

using namespace vfs_detail;
namespace text = platform::text;
namespace fs = platform::fs;

namespace {

// An existing path inside the account's folders; a link leading elsewhere counts as absent.
bool ExistsInside(const CFolderData& f, const std::wstring& path, uint32_t mask, int& lastError) {
  const int flags = O_PATH | ((mask & FILE_ATTRIBUTE_DIRECTORY) ? O_DIRECTORY : 0);
  fs::UniqueFd fd(f.GetMappedFolders()->Open(U8(path), flags));
  if (!fd.Valid()) {
    lastError = errno ? errno : ENOENT;
    return false;
  }
  return true;
}

// Opens a found file, checked inside the account's folders, as a regular file (a FIFO would
// block the reader, a directory has no bytes); -1 with errno set.
int OpenRegularInside(const CFolderData& f, const std::wstring& path, int access) {
  fs::UniqueFd fd(f.GetMappedFolders()->Open(U8(path), access | O_NONBLOCK | O_NOCTTY));
  if (!fd.Valid()) return -1;
  if (!fs::IsRegularDescriptor(fd.Get())) {
    errno = fs::IsDirectoryDescriptor(fd.Get()) ? EISDIR : EINVAL;
    return -1;
  }
  return fd.Release();
}

// The folder that holds a found name, opened inside the account's folders, for an operation on
// the entry itself.
int OpenParentInside(const CFolderData& f, const std::wstring& path, std::string& name) {
  return f.GetMappedFolders()->OpenParent(U8(path), name);
}

// The first-found search: own directory, then the merge folders in map order. `path` holds each
// candidate in turn.
bool Search(const CFolderData& f, const std::wstring& name, uint32_t mask, std::wstring& path, int& lastError) {
  lastError = ENOENT;
  path = CFolderData::CombinePath(f.GetName(), name);
  if (ExistsInside(f, path, mask, lastError)) return true;
  for (const auto& [m, rec] : f.MergeFolders()) {
    path = CFolderData::CombinePath(m, name);
    if (ExistsInside(f, path, mask, lastError)) return true;
  }
  return false;
}

bool ParseTimeText(const std::wstring& t, int& y, int& mo, int& d, int& h, int& mi, int& s) {
  if (t.size() != 14) return false;
  for (wchar_t c : t)
    if (c < L'0' || c > L'9') return false;
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (t[i] - L'0');
    return v;
  };
  y = num(0, 4);
  mo = num(4, 2);
  d = num(6, 2);
  h = num(8, 2);
  mi = num(10, 2);
  s = num(12, 2);
  return true;
}

bool ValidCalendar(int y, int mo, int d, int h, int mi, int s) {
  if (y < 1601 || mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) return false;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  const int max = mo == 2 && leap ? 29 : days[mo - 1];
  return d <= max;
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

void CFolderData::GetPhysicalPath(std::wstring name, std::wstring& path) const { path = CombinePath(m_strName, name); }

bool CFolderData::PhysicalPathExists(std::wstring name) const {
  int e = 0;
  return ExistsInside(*this, CombinePath(m_strName, name), FILE_ATTRIBUTE_NORMAL, e);
}

std::wstring CFolderData::FindExisting(const std::wstring& name, uint32_t mask) const {
  std::wstring path;
  int e = 0;
  return Search(*this, name, mask, path, e) ? path : std::wstring();
}

bool CFolderData::LocateFile(std::wstring name, std::wstring& path, int64_t& size, std::wstring& error,
                             bool foldersAllowed) const {
  size = 0;
  int lastError = 0;
  if (!Search(*this, name, FILE_ATTRIBUTE_NORMAL, path, lastError)) {
    error = fs::ErrorText(lastError);
    return false;
  }
  if (foldersAllowed && GetMappedFolders()->ContainsDirectory(U8(path))) return true;
  fs::UniqueFd fd(OpenRegularInside(*this, path, O_RDONLY));
  fs::FileAttributeData data;
  if (!fd.Valid() || !fs::QueryAttributesOf(fd.Get(), {}, data)) {
    error = fs::ErrorText(errno);
    return false;
  }
  size = static_cast<int64_t>(data.size);
  return true;
}

bool CFolderData::GetFileSize(std::wstring name, int64_t& size) const {
  std::wstring path;
  int lastError = 0;
  if (!Search(*this, name, FILE_ATTRIBUTE_NORMAL, path, lastError)) return false;
  fs::UniqueFd fd(OpenRegularInside(*this, path, O_RDONLY));
  fs::FileAttributeData data;
  if (!fd.Valid() || !fs::QueryAttributesOf(fd.Get(), {}, data)) return false;
  size = static_cast<int64_t>(data.size);
  return true;
}

bool CFolderData::DeleteFile(std::wstring name, std::wstring& error) const {
  if (name.empty()) return false;
  if (IsDotName(name)) {
    error = fs::ErrorText(EINVAL);
    return false;
  }
  std::wstring path;
  int lastError = 0;
  if (!Search(*this, name, FILE_ATTRIBUTE_NORMAL, path, lastError)) {
    error = text::Format(L"File \"%s\" not found", name.c_str());
    return false;
  }
  // The entry is removed from its folder as found there: a link is removed itself, never what it
  // names, and folders go only through RemoveFolder, with its own right and rules.
  std::string entry;
  fs::UniqueFd parent(OpenParentInside(*this, path, entry));
  if (!parent.Valid()) {
    error = fs::ErrorText(errno);
    return false;
  }
  if (GetFolderSettings().deleteToRecycleBin) {
    if (fs::EntryIsDirectoryAt(parent.Get(), entry)) {
      error = fs::ErrorText(EISDIR);
      return false;
    }
    errno = 0;
    if (!UnlessBeingWritten(parent.Get(), entry, [&] { return fs::MoveToTrashAt(parent.Get(), entry); })) {
      error = errno == EBUSY ? fs::ErrorText(EBUSY) : L"Delete file operation failed";
      return false;
    }
    return true;
  }
  if (!UnlessBeingWritten(parent.Get(), entry, [&] { return fs::UnlinkFileAt(parent.Get(), entry); })) {
    error = fs::ErrorText(errno);
    return false;
  }
  return true;
}

bool CFolderData::RemoveFolder(std::wstring name, std::wstring& error) const {
  if (name.find(L'/') != std::wstring::npos || name.empty() || IsDotName(name)) {
    error = L"Error verifying proper foldername";
    return false;
  }
  int e = 0;
  // The directory is removed from its folder by name: a link standing there is not a directory.
  auto remove = [&](const std::wstring& p) {
    std::string entry;
    fs::UniqueFd parent(OpenParentInside(*this, p, entry));
    return parent.Valid() && fs::RemoveDirectoryAt(parent.Get(), entry);
  };
  const std::wstring own = CombinePath(m_strName, name);
  if (ExistsInside(*this, own, FILE_ATTRIBUTE_DIRECTORY, e)) {
    if (remove(own)) return true;
    error = fs::ErrorText(errno);
    return false;
  }
  bool any = false;
  for (const auto& [m, rec] : m_mergeFolders) {
    const std::wstring p = CombinePath(m, name);
    if (ExistsInside(*this, p, FILE_ATTRIBUTE_DIRECTORY, e) && remove(p)) any = true;
  }
  error = L"Folder does not exist.";
  return any;
}

bool CFolderData::RenameFile(std::wstring oldName, std::wstring newName, std::wstring& error) const {
  // Both names are single elements of this folder; nothing may land outside it.
  auto bad = [](const std::wstring& n) { return n.empty() || IsDotName(n) || n.find(L'/') != std::wstring::npos; };
  if (bad(oldName) || bad(newName)) {
    error = fs::ErrorText(EINVAL);
    return false;
  }
  int lastError = ENOENT;
  auto move = [&](const std::wstring& dir) {
    if (!MovePhysical(CombinePath(dir, oldName), CombinePath(dir, newName))) {
      error = fs::ErrorText(errno);
      return false;
    }
    return true;
  };
  if (ExistsInside(*this, CombinePath(m_strName, oldName), FILE_ATTRIBUTE_NORMAL, lastError)) return move(m_strName);
  for (const auto& [m, rec] : m_mergeFolders)
    if (ExistsInside(*this, CombinePath(m, oldName), FILE_ATTRIBUTE_NORMAL, lastError)) return move(m);
  error = fs::ErrorText(lastError);
  return false;
}

bool CFolderData::CreateFolder(std::wstring name, std::wstring& virtualPath, std::wstring& error,
                               std::wstring& physicalPath) const {
  virtualPath = ReplaceAll(m_strAlias + L"/" + name, L"//", L"/");
  const std::wstring clean = NormalizeVirtualPath(name);
  physicalPath = CombinePath(m_strName, clean);
  if (name.empty() || IsDotName(name) || clean.empty()) {
    error = fs::ErrorText(EINVAL);
    return false;
  }
  // Made in its checked parent: a link standing at the name is not followed.
  std::string entry;
  fs::UniqueFd parent(GetMappedFolders()->OpenParent(U8(physicalPath), entry));
  if (!parent.Valid()) {
    error = fs::ErrorText(errno == ENOENT ? EACCES : errno);
    return false;
  }
  if (!fs::MakeDirectoryAt(parent.Get(), entry, 0777)) {
    error = fs::ErrorText(errno);
    return false;
  }
  return true;
}

bool CFolderData::SetFileTime(std::wstring name, std::wstring timeText) const {
  int y, mo, d, h, mi, s;
  if (!ParseTimeText(timeText, y, mo, d, h, mi, s)) return false;
  std::wstring path;
  int e = 0;
  if (!Search(*this, name, FILE_ATTRIBUTE_NORMAL, path, e)) return false;
  fs::UniqueFd fd(OpenRegularInside(*this, path, O_RDWR));
  if (!fd.Valid()) return false;
  // A read-only file refuses even where the identity may open it for writing (root).
  fs::FileAttributeData data;
  if (!fs::QueryAttributesOf(fd.Get(), {}, data) || (data.attributes & FILE_ATTRIBUTE_READONLY)) return false;
  if (!ValidCalendar(y, mo, d, h, mi, s)) return false;
  const int64_t secs =
      DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s;
  return fs::SetLastWriteTime(fd.Get(), fs::FileTimeFromUnix(secs, 0));
}

bool CFolderData::GetFileTime(int which, std::wstring name, std::wstring& timeText) const {
  std::wstring path;
  int e = 0;
  if (!Search(*this, name, FILE_ATTRIBUTE_NORMAL, path, e)) return false;
  fs::UniqueFd fd(OpenRegularInside(*this, path, O_RDONLY));
  fs::FileAttributeData data;
  if (!fd.Valid() || !fs::QueryAttributesOf(fd.Get(), {}, data)) return false;
  fs::FileTime t;
  switch (which) {
    case 0: t = data.creationTime; break;
    case 1: t = data.lastWriteTime; break;
    case 2: t = data.lastAccessTime; break;
    default: return false;
  }
  int64_t secs = 0, ns = 0;
  fs::FileTimeToUnix(t, secs, ns);
  const time_t tt = static_cast<time_t>(secs);
  struct tm utc {};
  if (!::gmtime_r(&tt, &utc)) return false;
  timeText = text::Format(L"%04d%02d%02d%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                          utc.tm_min, utc.tm_sec);
  return true;
}

bool CFolderData::GetFileAttributes(std::wstring name, fs::FileAttributeData& data) const {
  name = SanitizeFileName(std::move(name));
  auto query = [&](const std::wstring& dir) {
    const std::wstring p = CombinePath(dir, name);
    fs::UniqueFd fd(GetMappedFolders()->Open(U8(p), O_PATH));
    // The hidden bit follows the last name of the path (the folder's own for an empty name).
    std::string last = U8(StripTrailingSlash(p));
    last.erase(0, last.rfind('/') + 1);
    return fd.Valid() && fs::QueryAttributesOf(fd.Get(), last, data);
  };
  if (query(m_strName)) return true;
  if (m_mergeFolders.empty()) return false;
  return query(m_mergeFolders.begin()->first);
}

}  // namespace halyard
