#include "halyard/ftp/client_log.h"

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

}  // namespace

CFTPClientLogger::CFTPClientLogger(const std::wstring& path) : m_strPath(path) {
  m_fd = platform::fs::OpenAppendFile(NativePath(path));
}

CFTPClientLogger::~CFTPClientLogger() {
  platform::fs::CloseFile(m_fd);
  m_fd = -1;
}

void CFTPClientLogger::WriteLog(std::wstring text) {
  CLockResource lock(m_lock);
  if (m_fd < 0 || text.empty()) return;
  const std::string bytes = CFTPLogger::m_bUseUnicode.load() ? platform::text::ToUtf16Le(text)
                                                             : platform::text::ToAnsi(text);
  // A full disk is not reported: the session goes on without its transcript.
  (void)platform::fs::AppendBytes(m_fd, bytes.data(), bytes.size());
}

std::wstring CFTPClientLogger::MakeLogPath(const std::wstring& clientLogFolder, const std::wstring& profileName,
                                           const std::tm& loginTime, const std::wstring& remoteAddress,
                                           uint32_t sessionId) {
  std::wstring folder = clientLogFolder;
  while (folder.size() > 1 && folder.back() == L'/') folder.pop_back();
  platform::fs::MakeFolder(NativePath(folder));
  folder += L"/" + PathElement(profileName);
  platform::fs::MakeFolder(NativePath(folder));
  folder += L"/" + platform::text::FormatTime(L"%B %d %Y [%A]", loginTime);
  platform::fs::MakeFolder(NativePath(folder));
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
