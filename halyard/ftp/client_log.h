#pragma once
// The transcript of one logged-in session: every command line received (passwords masked),
// every reply sent, the notes and announcements of the session and the diagnostic lines of its
// failures, in one file per login under the client-log folder:
//   <client-log folder>/<profile name>/<Month dd yyyy [Weekday]>/<HH.MM.SS>_<remote>_<id>.log
// Lines are appended as given, UTF-16LE without a byte-order mark when Unicode logs are on,
// otherwise in the ANSI code page. A file that cannot be opened leaves a logger that writes nothing.
#include <atomic>
#include <ctime>
#include <string>

#include "halyard/vfs/write_claims.h"
#include "keelson/runtime/sync/managed_critical_section.h"

namespace halyard {

class CFTPClientLogger {
 public:
  // Opens (creating, or continuing at its end) the file at the path.
  explicit CFTPClientLogger(const std::wstring& path);
  virtual ~CFTPClientLogger();
  CFTPClientLogger(const CFTPClientLogger&) = delete;
  CFTPClientLogger& operator=(const CFTPClientLogger&) = delete;

  // Appends the text (complete lines ending in CR LF); one write of the file per call.
  void WriteLog(std::wstring text);

  // Closes the file; what is written afterwards is dropped. The session's clean-up closes it so
  // that an ended session holds no descriptor while it waits for its deletion.
  void Close();

  bool IsOpen() const { return m_fd.load() >= 0; }
  const std::wstring& GetPath() const { return m_strPath; }

  // The file of one login: creates the profile and date folders below the client-log folder
  // (failures are ignored; opening the file then fails) and answers the file's path. The profile
  // name is made a single path element (separators and dot names replaced). A date folder is made
  // once a day; one taken away meanwhile is made again when the file cannot be opened.
  static std::wstring MakeLogPath(const std::wstring& clientLogFolder, const std::wstring& profileName,
                                  const std::tm& loginTime, const std::wstring& remoteAddress, uint32_t sessionId);

  // The text form of a session message as its log lines: every line of the text (split at CR and
  // LF, empty lines skipped) becomes the time formatted with the prefix, one blank, the line and
  // CR LF. With an empty prefix the text is returned unchanged.
  static std::wstring FormatLines(const std::wstring& text, const std::wstring& datePrefix, const std::tm& time);

 private:
  CManagedCriticalSection m_lock{L"CFTPClientLogger::C61E347F-8F39"};
  std::wstring m_strPath;
  std::atomic<int> m_fd{-1};
  // Held while the file is open: log maintenance leaves a log being written alone.
  CWriteClaim m_claim;
};

}  // namespace halyard
