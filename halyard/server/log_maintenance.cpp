// Log maintenance, run by the log-maintenance timer: deletes server-log and client-log files
// older than the configured days and removes client-log folders the pass has emptied, reporting
// each deletion in the event log. Nothing outside the two log folders is ever touched: account
// names become one sanitised path component, and symbolic links are neither followed nor deleted.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "halyard/common/diagnostics.h"
#include "halyard/common/host_log.h"
#include "halyard/server/db_access.h"
#include "halyard/server/ftp_server.h"
#include "keelson/runtime/log/ftp_logger.h"
#include "platform/fs/file_info.h"
#include "platform/text/text.h"

namespace halyard {
namespace {

namespace text = platform::text;

constexpr uint16_t kEventWarning = 2;
constexpr uint16_t kCategoryMaintenance = 4;
constexpr uint32_t kEventLogMaintenance = 121;
constexpr size_t kEventTextLimit = 2000;

void Report(const std::wstring& message) {
  ReportServiceEvent(kEventWarning, kCategoryMaintenance, kEventLogMaintenance, {message.substr(0, kEventTextLimit)});
}

// Seconds of the local wall-clock time of a moment, counted as if it were UTC: differences of
// these are the span between the two local times.
bool LocalSeconds(int64_t unixSeconds, int64_t& out) {
  const time_t t = static_cast<time_t>(unixSeconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return false;
  out = static_cast<int64_t>(timegm(&local));
  return true;
}

// Whole days from the last write to now, with half a second added in the span's direction.
int32_t AgeInDays(platform::fs::FileTime lastWrite) {
  int64_t seconds = 0, nanoseconds = 0;
  platform::fs::FileTimeToUnix(lastWrite, seconds, nanoseconds);
  int64_t then = 0, now = 0;
  if (!LocalSeconds(seconds, then) || !LocalSeconds(static_cast<int64_t>(std::time(nullptr)), now)) return 0;
  double span = (static_cast<double>(now - then) - static_cast<double>(nanoseconds) / 1e9) / 86400.0;
  span += span < 0 ? -1.0 / 172800.0 : 1.0 / 172800.0;
  return static_cast<int32_t>(std::trunc(span));
}

bool HasLogExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot != std::string::npos && text::EqualsNoCase(text::FromUtf8(name.substr(dot)), L".log");
}

// The folder of one account below the client-log folder: the name as a single component, as the
// client logger makes it.
std::wstring PathComponent(const std::wstring& name) {
  std::wstring out;
  out.reserve(name.size());
  for (wchar_t c : name) out.push_back(c == L'/' || c == L'\\' || c == L'\0' ? L'_' : c);
  if (out.empty() || out == L"." || out == L"..") out = L"_" + out;
  return out;
}

// Whether a path lies strictly inside the root once both are resolved.
bool Inside(const std::string& path, const std::string& root) {
  const std::string resolvedRoot = platform::fs::ResolvePath(root);
  const std::string resolved = platform::fs::ResolvePath(path);
  return !resolvedRoot.empty() && !resolved.empty() && resolved != resolvedRoot &&
         platform::fs::IsPathBeneath(resolved, resolvedRoot);
}

}  // namespace

void CFTPServer::ServerLogMaintenance() {
  const int32_t limit = SERVERFILELOG_DELETION;
  if (limit == 0) return;
  const std::string folder = text::ToUtf8(CFTPLogger::GetSingleton()->GetLogFolder());
  std::vector<platform::fs::FindData> entries;
  if (!platform::fs::ListDirectory(folder, entries)) return;
  for (const platform::fs::FindData& entry : entries) {
    if (entry.symlink || (entry.attributes & platform::fs::FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    if (AgeInDays(entry.lastWriteTime) <= limit || !HasLogExtension(entry.name)) continue;
    const std::string path = folder + "/" + entry.name;
    const std::wstring shown = text::FromUtf8(path);
    if (platform::fs::UnlinkFile(path))
      Report(text::Format(L"Server log maintenance deleted log file \"%s\". It was older than %d days", shown.c_str(),
                          limit));
    else
      Report(text::Format(L"Server log maintenance was unable to deleted log file \"%s\". System error code was %d",
                          shown.c_str(), errno));
  }
}

void CFTPServer::ClientLogFileMaintenance() {
  if (CLIENTFILELOG_DELETION == 0) return;
  const std::wstring root = GetClientLogsFolder();
  std::vector<std::wstring> folders;
  if (ConnectionRef connection = ThreadConnection()) {
    try {
      platform::db::Recordset rs = connection->Execute(L"SELECT NAME FROM ACCOUNTS", nullptr, platform::db::adCmdText);
      for (; rs.IsOpen() && !rs.IsEOF(); rs.MoveNext()) {
        const platform::com::Variant& name = rs.GetValue(L"NAME");
        if (name.IsNullOrEmpty()) continue;
        WalkClientLogFolder(root + L"/" + PathComponent(name.ToString()), folders);
      }
    } catch (const platform::com::ComError& e) {
      RecordComException(e, L"CFTPServer::ClientLogFileMaintenance", false);
    }
  }
  for (const std::wstring& folder : folders) {
    std::error_code ec;
    // Only an empty folder goes.
    const bool removed = Inside(text::ToUtf8(folder), text::ToUtf8(root)) &&
                         std::filesystem::is_directory(std::filesystem::symlink_status(text::ToUtf8(folder))) &&
                         std::filesystem::remove(text::ToUtf8(folder), ec);
    if (removed)
      Report(text::Format(L"Client log maintenance deleted log file \"%s\". It was older than %d days", folder.c_str(),
                          static_cast<int>(CLIENTFILELOG_DELETION)));
    else
      Report(text::Format(L"Client log maintenance was unable to deleted log file \"%s\". System error code was %d",
                          folder.c_str(), ec ? ec.value() : ENOTEMPTY));
  }
}

void CFTPServer::WalkClientLogFolder(const std::wstring& folder, std::vector<std::wstring>& folders) {
  const int32_t limit = CLIENTFILELOG_DELETION;
  if (limit == 0) return;
  const std::string native = text::ToUtf8(folder);
  // An account folder reached through a link, or lying elsewhere, is not walked.
  if (!Inside(native, text::ToUtf8(GetClientLogsFolder()))) return;
  std::error_code ec;
  if (std::filesystem::is_symlink(native, ec)) return;
  std::vector<platform::fs::FindData> entries;
  if (!platform::fs::ListDirectory(native, entries)) return;
  for (const platform::fs::FindData& entry : entries) {
    if (entry.symlink) continue;
    const std::wstring path = folder + L"/" + text::FromUtf8(entry.name);
    const bool isFolder = (entry.attributes & platform::fs::FILE_ATTRIBUTE_DIRECTORY) != 0;
    // Depth first: an old folder the walk empties goes in the same run.
    if (isFolder) WalkClientLogFolder(path, folders);
    if (AgeInDays(entry.lastWriteTime) <= limit) continue;
    if (HasLogExtension(entry.name)) {
      if (platform::fs::UnlinkFile(text::ToUtf8(path)))
        Report(text::Format(L"Client log maintenance deleted log file \"%s\". It was older than %d days", path.c_str(),
                            limit));
      else
        Report(text::Format(L"Client log maintenance was unable to deleted log file \"%s\". System error code was %d",
                            path.c_str(), errno));
    } else if (isFolder) {
      folders.push_back(path);
    }
  }
}

}  // namespace halyard
