// Log maintenance, run by the log-maintenance timer: deletes server-log and client-log files
// older than the configured days and removes client-log folders the pass has emptied, reporting
// each deletion in the event log. Nothing outside the two log folders is ever touched: symbolic
// links are neither followed nor deleted, names are used as the file system gives them, and a
// log still being written stays.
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
#include "halyard/server/ftp_server.h"
#include "halyard/vfs/write_claims.h"
#include "keelson/runtime/log/ftp_logger.h"
#include "platform/fs/file_info.h"
#include "platform/fs/open_beneath.h"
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
  if (dot == std::string::npos || name.size() - dot != 4) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(name[dot + 1]) == 'l' && lower(name[dot + 2]) == 'o' && lower(name[dot + 3]) == 'g';
}

// A path as the reports show it.
std::wstring Shown(const std::string& path) { return text::FromUtf8(path); }

// Whether a path lies strictly inside the root once both are resolved.
bool Inside(const std::string& path, const std::string& root) {
  const std::string resolvedRoot = platform::fs::ResolvePath(root);
  const std::string resolved = platform::fs::ResolvePath(path);
  return !resolvedRoot.empty() && !resolved.empty() && resolved != resolvedRoot &&
         platform::fs::IsPathBeneath(resolved, resolvedRoot);
}

bool IsFolder(const platform::fs::FindData& entry) {
  return (entry.attributes & platform::fs::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

void CFTPServer::ServerLogMaintenance() {
  // 0 switches the pass off; a negative age would take today's log with it.
  const int32_t limit = SERVERFILELOG_DELETION;
  if (limit <= 0) return;
  CFTPLogger::Ref logger = CFTPLogger::GetSingleton();
  const std::string folder = text::ToUtf8(logger->GetLogFolder());
  const std::string current = text::ToUtf8(logger->GetFileName());
  platform::fs::UniqueFd dir(platform::fs::OpenDirectoryHandle(folder));
  std::vector<platform::fs::FindData> entries;
  if (!dir.Valid() || !platform::fs::ListDirectoryOf(dir.Get(), entries)) return;
  for (const platform::fs::FindData& entry : entries) {
    if (entry.symlink || IsFolder(entry)) continue;
    if (AgeInDays(entry.lastWriteTime) <= limit || !HasLogExtension(entry.name)) continue;
    const std::string path = folder + "/" + entry.name;
    // The log being written stays, however old its last write.
    if (path == current) continue;
    if (platform::fs::UnlinkFileAt(dir.Get(), entry.name))
      Report(text::Format(L"Server log maintenance deleted log file \"%s\". It was older than %d days",
                          Shown(path).c_str(), limit));
    else
      Report(text::Format(L"Server log maintenance was unable to deleted log file \"%s\". System error code was %d",
                          Shown(path).c_str(), errno));
  }
}

void CFTPServer::ClientLogFileMaintenance() {
  if (CLIENTFILELOG_DELETION <= 0) return;
  const std::string root = text::ToUtf8(GetClientLogsFolder());
  // Every folder the client logger writes in: it names them by the profile name, which need not
  // be any account's name, and a folder left by an account since deleted still holds logs.
  std::vector<std::string> folders;
  std::vector<platform::fs::FindData> entries;
  if (platform::fs::ListDirectory(root, entries))
    for (const platform::fs::FindData& entry : entries)
      if (!entry.symlink && IsFolder(entry)) WalkClientLogFolder(root + "/" + entry.name, folders);
  for (const std::string& folder : folders) {
    std::error_code ec;
    // Only an empty folder goes.
    const bool removed = Inside(folder, root) &&
                         std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec)) &&
                         std::filesystem::remove(folder, ec);
    if (removed)
      Report(text::Format(L"Client log maintenance deleted log file \"%s\". It was older than %d days",
                          Shown(folder).c_str(), static_cast<int>(CLIENTFILELOG_DELETION)));
    else
      Report(text::Format(L"Client log maintenance was unable to deleted log file \"%s\". System error code was %d",
                          Shown(folder).c_str(), ec ? ec.value() : ENOTEMPTY));
  }
}

void CFTPServer::WalkClientLogFolder(const std::string& folder, std::vector<std::string>& folders) {
  const int32_t limit = CLIENTFILELOG_DELETION;
  if (limit <= 0) return;
  // A folder reached through a link, or lying elsewhere, is not walked.
  if (!Inside(folder, text::ToUtf8(GetClientLogsFolder()))) return;
  std::error_code ec;
  if (std::filesystem::is_symlink(folder, ec)) return;
  platform::fs::UniqueFd dir(platform::fs::OpenDirectoryHandle(folder));
  std::vector<platform::fs::FindData> entries;
  if (!dir.Valid() || !platform::fs::ListDirectoryOf(dir.Get(), entries)) return;
  for (const platform::fs::FindData& entry : entries) {
    if (entry.symlink) continue;
    const std::string path = folder + "/" + entry.name;
    const bool isFolder = IsFolder(entry);
    // Depth first: an old folder the walk empties goes in the same run.
    if (isFolder) WalkClientLogFolder(path, folders);
    if (AgeInDays(entry.lastWriteTime) <= limit) continue;
    if (HasLogExtension(entry.name)) {
      // By the name's own bytes, from the folder listed; a session's log being written stays.
      const bool deleted =
          UnlessBeingWritten(dir.Get(), entry.name, [&] { return platform::fs::UnlinkFileAt(dir.Get(), entry.name); });
      if (deleted)
        Report(text::Format(L"Client log maintenance deleted log file \"%s\". It was older than %d days",
                            Shown(path).c_str(), limit));
      else
        Report(text::Format(L"Client log maintenance was unable to deleted log file \"%s\". System error code was %d",
                            Shown(path).c_str(), errno));
    } else if (isFolder) {
      folders.push_back(path);
    }
  }
}

}  // namespace halyard
