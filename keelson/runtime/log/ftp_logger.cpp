#include "keelson/runtime/log/ftp_logger.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "keelson/runtime/core/se_exception.h"
#include "keelson/runtime/core/singleton.h"
#include "platform/fs/write_all.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/text/text.h"
#include "platform/threading/tick.h"

using platform::text::ToUtf8;

std::atomic<bool> CFTPLogger::m_bUseUnicode{false};

namespace {

constinit CSingleton<CFTPLogger> g_slot;
std::atomic<CFTPLogger::TimeSource> g_timeSource{nullptr};

std::string Encode(const std::wstring& text) {
  return CFTPLogger::m_bUseUnicode.load() ? platform::text::ToUtf16Le(text) : platform::text::ToAnsi(text);
}

}  // namespace

CFTPLogger::Ref CFTPLogger::CreateSingleton(bool unicode) {
  return g_slot.Get([unicode] { return new CFTPLogger(unicode); });
}

CFTPLogger::Ref CFTPLogger::GetSingleton(bool unicode) { return CreateSingleton(unicode); }

bool CFTPLogger::Exists() { return g_slot.Current() != nullptr; }

void CFTPLogger::ReleaseSingleton() { g_slot.Detach(); }

void CFTPLogger::UseUnicode(bool unicode) { m_bUseUnicode.store(unicode); }

void CFTPLogger::SetTimeSource(TimeSource source) { g_timeSource.store(source); }

std::tm CFTPLogger::LocalNow() {
  TimeSource src = g_timeSource.load();
  std::time_t now = src ? src() : std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

std::wstring CFTPLogger::FileNameFor(const std::wstring& folder, const std::tm& day) {
  return folder + L"/" + platform::text::FormatTime(L"%B %d %Y [%A]", day) + L".log";
}

CFTPLogger::CFTPLogger(bool unicode) {
  m_lastOpen = LocalNow();
  m_bUseUnicode.store(unicode);
  m_folder = platform::sysinfo::BesideProgram(L"Server Logs");
  mkdir(ToUtf8(m_folder).c_str(), 0750);
  int major = 0, minor = 0, patch = 0;
  platform::sysinfo::VersionParts(major, minor, patch);
  // The version compiled in has three numbers; the build number is 0.
  m_version = platform::text::Format(L"Version %d.%d.%d Release %d - Build %d", major, minor, patch, patch, 0);
  OpenLogFile();
}

CFTPLogger::~CFTPLogger() { CloseFile(); }

void CFTPLogger::CloseFile() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

void CFTPLogger::OpenLogFile() {
  try {
    CSeTranslatorInstaller translator;
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    CloseFile();
    m_lastOpen = LocalNow();
    m_fileName = FileNameFor(m_folder, m_lastOpen);
    const std::string path = ToUtf8(m_fileName);
    bool created = true;
    // Appending: a logger released while a writer still holds it may share the file for a moment
    // with its successor, and neither may write over the other's lines.
    int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd < 0 && errno == EEXIST) {
      created = false;
      fd = open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    }
    if (fd < 0) {
      ReportFileFailure("opened", errno);
      return;
    }
    m_fd = fd;
    m_failureReported = false;
    if (created)
      WriteEncoded(platform::text::Format(L"#software: Orvik FTP Server\r\n#version: %s\r\n#identity: %s\r\n",
                                          m_version.c_str(), L"F7E4978C-8CD0"));
  } catch (const CSeException& e) {
    ReportSeException(e, L"CFTPLogger::OpenLogFile", L"05988789-48BA",
                      kCatchTestsStopEvent | kCatchEventLogOnly | kCatchNoStackTrace);
  }
}

void CFTPLogger::WriteEncoded(const std::wstring& text) {
  if (m_fd < 0) return;
  const std::string bytes = Encode(text);
  if (!platform::fs::WriteAll(m_fd, bytes.data(), bytes.size())) ReportFileFailure("written", errno);
  else m_failureReported = false;
}

void CFTPLogger::ReportFileFailure(const char* what, int error) {
  // Once per run of failures, so that a full disk does not double every line on standard error.
  if (m_failureReported) return;
  m_failureReported = true;
  char reason[128];
  const std::string line = "The server log file " + ToUtf8(m_fileName) + " cannot be " + what + ": " +
                           strerror_r(error, reason, sizeof reason) + "\n";
  (void)platform::fs::WriteAll(2, line.data(), line.size());
}

void CFTPLogger::WriteLog(const std::wstring& text) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  const std::tm now = LocalNow();
  // A new local day (the year counts too) moves to the new day's file.
  if (now.tm_yday != m_lastOpen.tm_yday || now.tm_year != m_lastOpen.tm_year) OpenLogFile();
  if (m_fd < 0) return;
  WriteEncoded(text);
  // Every text is in the system's hands at once (a crash of the process loses nothing); the file
  // is forced to the disk at most once a second, so that heavy logging is not held up by it.
  const uint64_t tick = platform::threading::TickCount64();
  if (tick - m_lastSync >= 1000) {
    if (fdatasync(m_fd) != 0 && errno != EINVAL) ReportFileFailure("synced", errno);
    m_lastSync = tick;
  }
}

bool CFTPLogger::FolderExists(const std::wstring& path) {
  if (path.empty()) return false;
  std::wstring p = path;
  if (p.size() > 1 && (p.back() == L'/' || p.back() == L'\\')) p.pop_back();
  struct stat st {};
  return stat(ToUtf8(p).c_str(), &st) == 0;
}

void CFTPLogger::SetLogFolder(const std::wstring& folder) {
  if (!FolderExists(folder)) return;
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_folder = folder;
  while (m_folder.size() > 1 && m_folder.back() == L'/') m_folder.pop_back();
  mkdir(ToUtf8(m_folder).c_str(), 0750);
  OpenLogFile();
}

std::wstring CFTPLogger::GetLogFolder() const {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_folder;
}

std::wstring CFTPLogger::GetFileName() const {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_fileName;
}

void CFTPLogger::PruneLog(int maxMiB) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // A limit of 0 MiB or less cannot be meant to empty the log.
  if (m_fd < 0 || maxMiB <= 0) return;
  const int64_t limit = static_cast<int64_t>(maxMiB) << 20;
  struct stat st {};
  if (fstat(m_fd, &st) != 0 || st.st_size <= limit) return;
  const int64_t size = st.st_size;
  // The newest nine tenths of the limit are kept (the tenth taken with single precision).
  const int64_t keep = limit - static_cast<int64_t>(static_cast<double>(limit) * static_cast<double>(0.1f));
  int64_t start = size - keep;
  const bool unicode = m_bUseUnicode.load();
  constexpr size_t kBlock = 131072;
  std::vector<char> block(kBlock);
  if (unicode) {
    // UTF-16 text is cut at a code-unit boundary, after the next line feed when there is one.
    if (start % 2) ++start;
    int64_t pos = start;
    bool found = false;
    while (!found && pos < size) {
      ssize_t n = pread(m_fd, block.data(), kBlock, pos);
      if (n <= 1) break;
      for (ssize_t i = 0; i + 1 < n; i += 2) {
        if (block[i] == '\n' && block[i + 1] == '\0') {
          start = pos + i + 2;
          found = true;
          break;
        }
      }
      pos += n & ~static_cast<ssize_t>(1);
    }
  }
  // The tail is written to a new file beside the log, which then replaces it: a failure at any
  // point leaves the log as it was.
  std::string tmp = ToUtf8(m_folder) + "/BLKXXXXXX";
  int out = mkstemp(tmp.data());
  if (out < 0) return;
  fchmod(out, 0640);
  bool ok = true;
  for (int64_t pos = start; pos < size;) {
    ssize_t n = pread(m_fd, block.data(), kBlock, pos);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    // A failed read would leave only part of the tail: the log is kept as it is instead.
    if (n < 0) {
      ok = false;
      break;
    }
    if (!platform::fs::WriteAll(out, block.data(), static_cast<size_t>(n))) {
      ok = false;
      break;
    }
    pos += n;
  }
  if (ok) ok = fsync(out) == 0;
  if (close(out) != 0) ok = false;
  if (!ok || rename(tmp.c_str(), ToUtf8(m_fileName).c_str()) != 0) {
    unlink(tmp.c_str());
    return;
  }
  OpenLogFile();
}
