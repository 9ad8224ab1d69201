#pragma once
// The server log: one file per local day in "Server Logs" beside the program, named
// "<Month> <dd> <yyyy> [<Weekday>].log". A new file starts with a three-line header; every text
// passed to WriteLog is appended exactly as given, as UTF-16LE or in the ANSI code page.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

class CFTPLogger {
 public:
  static std::atomic<bool> m_bUseUnicode;

  // A reference keeps the logger alive while it is used, also across a release.
  using Ref = std::shared_ptr<CFTPLogger>;

  // Both create the logger when there is none and answer it; the encoding flag counts only when
  // the logger is created.
  static Ref CreateSingleton(bool unicode = false);
  static Ref GetSingleton(bool unicode = false);
  // True while a logger exists.
  static bool Exists();
  // Forgets the logger; a later write creates a new one. A writer still holding the old one
  // finishes its line, and the file is closed when the last holder lets go.
  static void ReleaseSingleton();

  // UTF-16 (true) or ANSI (false) for every later write.
  static void UseUnicode(bool unicode);

  void WriteLog(const std::wstring& text);
  // Moves to the folder when it exists; otherwise nothing changes.
  void SetLogFolder(const std::wstring& folder);
  std::wstring GetLogFolder() const;
  // True when the path (one trailing slash removed) names an existing entry.
  static bool FolderExists(const std::wstring& path);
  // Cuts the current file to its newest part when it is larger than `maxMiB` MiB.
  void PruneLog(int maxMiB);

  // The file being written (empty before the first open).
  std::wstring GetFileName() const;
  // The name of the file of a day.
  static std::wstring FileNameFor(const std::wstring& folder, const std::tm& localDay);

  // The clock the logger reads (null: the system clock); lets tests move across midnight.
  using TimeSource = std::time_t (*)();
  static void SetTimeSource(TimeSource source);

  virtual ~CFTPLogger();
  CFTPLogger(const CFTPLogger&) = delete;
  CFTPLogger& operator=(const CFTPLogger&) = delete;

 protected:
  explicit CFTPLogger(bool unicode = false);
  // Closes the current file and opens (appending) the file of today.
  void OpenLogFile();

 private:
  static std::tm LocalNow();
  void WriteEncoded(const std::wstring& text);
  void CloseFile();
  // Tells standard error (the service's output) that the file cannot be opened, written or
  // synced; the texts are still dropped.
  void ReportFileFailure(const char* what, int error);

  std::wstring m_version;
  mutable std::recursive_mutex m_lock;
  std::wstring m_fileName;
  int m_fd = -1;
  std::tm m_lastOpen{};
  std::wstring m_folder;
  uint64_t m_lastSync = 0;  // tick of the last flush to disk
  bool m_failureReported = false;
};
