// The file operations of a folder record: one name, looked for in the folder's own directory and
// then in its merge folders, and one call of the file system. The caller impersonates the session.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "halyard/vfs/folder_data.h"
#include "halyard/vfs/folder_internal.h"
#include "platform/fs/file_info.h"
#include "platform/text/text.h"

namespace halyard {

using namespace vfs_detail;
namespace text = platform::text;
namespace fs = platform::fs;

namespace {

// An existing path inside the account's folders; a link leading elsewhere counts as absent.
bool ExistsInside(const CFolderData& f, const std::wstring& path, uint32_t mask, int& lastError) {
  if (!CheckPathAttributes(path, mask)) {
    lastError = errno ? errno : ENOENT;
    return false;
  }
  if (!f.IsInsideMappedFolders(path)) {
    lastError = ENOENT;
    return false;
  }
  return true;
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

int CloseKeepingErrno(int fd) {
  int e = errno;
  ::close(fd);
  errno = e;
  return e;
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
  if (foldersAllowed && CheckPathAttributes(path, FILE_ATTRIBUTE_DIRECTORY)) return true;
  int fd = fs::OpenFileForReading(U8(path));
  if (fd < 0) {
    error = fs::ErrorText(errno);
    return false;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    error = fs::ErrorText(CloseKeepingErrno(fd));
    return false;
  }
  ::close(fd);
  size = static_cast<int64_t>(st.st_size);
  return true;
}

bool CFolderData::GetFileSize(std::wstring name, int64_t& size) const {
  std::wstring path;
  int lastError = 0;
  if (!Search(*this, name, FILE_ATTRIBUTE_NORMAL, path, lastError)) return false;
  uint64_t s = 0;
  if (!fs::RegularFileSize(U8(path), s)) return false;
  size = static_cast<int64_t>(s);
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
  // Folders go only through RemoveFolder, with its own right and rules. A link is removed itself.
  struct stat st{};
  if (::lstat(U8(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    error = fs::ErrorText(EISDIR);
    return false;
  }
  if (GetFolderSettings().deleteToRecycleBin) {
    if (!fs::MoveToTrash(U8(path))) {
      error = L"Delete file operation failed";
      return false;
    }
    return true;
  }
  if (!fs::UnlinkFile(U8(path))) {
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
  const std::wstring own = CombinePath(m_strName, name);
  if (ExistsInside(*this, own, FILE_ATTRIBUTE_DIRECTORY, e)) {
    if (::rmdir(U8(own).c_str()) == 0) return true;
    error = fs::ErrorText(errno);
    return false;
  }
  bool any = false;
  for (const auto& [m, rec] : m_mergeFolders) {
    const std::wstring p = CombinePath(m, name);
    if (ExistsInside(*this, p, FILE_ATTRIBUTE_DIRECTORY, e) && ::rmdir(U8(p).c_str()) == 0) any = true;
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
    const std::wstring from = CombinePath(dir, oldName), to = CombinePath(dir, newName);
    if (!fs::RenameNoReplace(U8(from), U8(to))) {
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
  if (!IsInsideMappedFolders(physicalPath)) {
    error = fs::ErrorText(EACCES);
    return false;
  }
  if (::mkdir(U8(physicalPath).c_str(), 0777) != 0) {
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
  int fd = fs::OpenFileForWriting(U8(path));
  if (fd < 0) return false;
  // A read-only file refuses even where the identity may open it for writing (root).
  struct stat st{};
  if (::fstat(fd, &st) != 0 || (st.st_mode & 0222) == 0) {
    ::close(fd);
    return false;
  }
  if (!ValidCalendar(y, mo, d, h, mi, s)) {
    ::close(fd);
    return false;
  }
  const int64_t secs = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s;
  const bool ok = fs::SetLastWriteTime(fd, fs::FileTimeFromUnix(secs, 0));
  ::close(fd);
  return ok;
}

bool CFolderData::GetFileTime(int which, std::wstring name, std::wstring& timeText) const {
  std::wstring path;
  int e = 0;
  if (!Search(*this, name, FILE_ATTRIBUTE_NORMAL, path, e)) return false;
  int fd = fs::OpenFileForReading(U8(path));
  if (fd < 0) return false;
  ::close(fd);
  fs::FileAttributeData data;
  if (!fs::QueryAttributes(U8(path), data)) return false;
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
  struct tm utc{};
  if (!::gmtime_r(&tt, &utc)) return false;
  timeText = text::Format(L"%04d%02d%02d%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                          utc.tm_min, utc.tm_sec);
  return true;
}

bool CFolderData::GetFileAttributes(std::wstring name, fs::FileAttributeData& data) const {
  name = SanitizeFileName(std::move(name));
  auto query = [&](const std::wstring& dir) {
    const std::wstring p = CombinePath(dir, name);
    return fs::QueryAttributes(U8(p), data) && IsInsideMappedFolders(p);
  };
  if (query(m_strName)) return true;
  if (m_mergeFolders.empty()) return false;
  return query(m_mergeFolders.begin()->first);
}

}  // namespace halyard
