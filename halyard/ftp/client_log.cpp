#include "halyard/ftp/client_log.h"

#include <mutex>
#include <unordered_set>

#include "keelson/runtime/log/ftp_logger.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "platform/fs/append_file.h"
#include "platform/text/text.h"

namespace halyard {
namespace {

std::string NativePath(const std::wstring& path) { return platform::text::ToUtf8(path); }

// One element of a path made from account data: no separator, no "." or "..", no NUL.
std::wstring PathElement(const std::wstring& name) {
  std::wstring out;
  out.reserve(name.size());
  for (wchar_t c : name) out.push_back(c == L'/' || c == L'\\' || c == L'\0' ? L'_' : c);
  if (out.empty() || out == L"." || out == L"..") out = L"_" + out;
  return out;
}

// The date folders made today: the logins of a day after the first make no folder.
struct MadeFolders {
  std::mutex lock;
  std::wstring day;
  std::unordered_set<std::wstring> folders;
};

MadeFolders& Made() {
  static MadeFolders made;
  return made;
}

bool WasMade(const std::wstring& day, const std::wstring& folder) {
  MadeFolders& made = Made();
  std::lock_guard<std::mutex> lock(made.lock);
  if (made.day != day) {
    made.day = day;
    made.folders.clear();
  }
  return made.folders.count(folder) != 0;
}

void Remember(const std::wstring& day, const std::wstring& folder) {
  MadeFolders& made = Made();
  std::lock_guard<std::mutex> lock(made.lock);
  if (made.day == day) made.folders.insert(folder);
}

// Whether the folder was made today; it is not counted as made any more.
bool Forget(const std::wstring& folder) {
  MadeFolders& made = Made();
  std::lock_guard<std::mutex> lock(made.lock);
  return made.folders.erase(folder) != 0;
}

std::wstring Parent(const std::wstring& path) {
  const size_t slash = path.find_last_of(L'/');
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// The client-log, profile and date folders of a log file, top down; true when the last exists.
bool MakeFolders(const std::wstring& dateFolder) {
  const std::wstring profileFolder = Parent(dateFolder);
  platform::fs::MakeFolder(NativePath(Parent(profileFolder)));
  platform::fs::MakeFolder(NativePath(profileFolder));
  return platform::fs::MakeFolder(NativePath(dateFolder));
}

}  // namespace

CFTPClientLogger::CFTPClientLogger(const std::wstring& path) : m_strPath(path) {
  m_fd = platform::fs::OpenAppendFile(NativePath(path));
  if (m_fd < 0) {
    // A date folder taken away since it was made today is made again.
    const std::wstring dateFolder = Parent(path);
    if (!Forget(dateFolder) || !MakeFolders(dateFolder)) return;
    Remember(dateFolder.substr(dateFolder.find_last_of(L'/') + 1), dateFolder);
    m_fd = platform::fs::OpenAppendFile(NativePath(path));
  }
  if (m_fd >= 0) m_claim.Take(m_fd);
}

CFTPClientLogger::~CFTPClientLogger() {
  platform::fs::CloseFile(m_fd.exchange(-1));
  m_claim.Release();
}

void CFTPClientLogger::Close() {
  CLockResource lock(m_lock);
  platform::fs::CloseFile(m_fd.exchange(-1));
  m_claim.Release();
}

void CFTPClientLogger::WriteLog(std::wstring text) {
  CLockResource lock(m_lock);
  const int fd = m_fd.load();
  if (fd < 0 || text.empty()) return;
  const std::string bytes =
      CFTPLogger::m_bUseUnicode.load() ? platform::text::ToUtf16Le(text) : platform::text::ToAnsi(text);
  // A full disk is not reported: the session goes on without its transcript.
  (void)platform::fs::AppendBytes(fd, bytes.data(), bytes.size());
}

std::wstring CFTPClientLogger::MakeLogPath(const std::wstring& clientLogFolder, const std::wstring& profileName,
                                           const std::tm& loginTime, const std::wstring& remoteAddress,
                                           uint32_t sessionId) {
  std::wstring folder = clientLogFolder;
  while (folder.size() > 1 && folder.back() == L'/') folder.pop_back();
  const std::wstring day = platform::text::FormatTime(L"%B %d %Y [%A]", loginTime);
  folder += L"/" + PathElement(profileName) + L"/" + day;
  if (!WasMade(day, folder) && MakeFolders(folder)) Remember(day, folder);
  return folder + platform::text::Format(L"/%s_%s_%d.log", platform::text::FormatTime(L"%H.%M.%S", loginTime).c_str(),
                                         PathElement(remoteAddress).c_str(), static_cast<int>(sessionId));
}

std::wstring CFTPClientLogger::FormatLines(const std::wstring& text, const std::wstring& datePrefix,
                                           const std::tm& time) {
  if (datePrefix.empty()) return text;
  const std::wstring stamp = platform::text::FormatTime(datePrefix.c_str(), time);
  std::wstring out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of(L"\r\n", start);
    if (end == std::wstring::npos) end = text.size();
    if (end > start) {
      out += stamp;
      out += L' ';
      out.append(text, start, end - start);
      out += L"\r\n";
    }
    start = end + 1;
  }
  return out;
}

}  // namespace halyard
