#pragma once
// The event log: entries an administrator must see even when no administration client is
// connected. Each entry goes to syslog with the event source as its identity and the event id in
// the text; when the configured capture variable names a file, it is also appended there
// as one line (UTF-8, fields separated by tabs):
//   <type>\t<category>\t<id>\t<source>\t<string 1>\t<string 2>...\n
// with type one of "error", "warning", "information", "audit-success", "audit-failure", and
// backslash, tab, CR and LF inside the strings written as \\, \t, \r and \n.
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

namespace platform::eventlog {

inline constexpr uint16_t kError = 1;
inline constexpr uint16_t kWarning = 2;
inline constexpr uint16_t kInformation = 4;
inline constexpr uint16_t kAuditSuccess = 8;
inline constexpr uint16_t kAuditFailure = 16;

// A registered event source.
class Source {
 public:
  // `loggerSocket` is the system logger's datagram socket. When the logger is not there, or goes
  // away and comes back (a restart), the next report connects to it again.
  explicit Source(std::wstring name, std::string loggerSocket = "/dev/log");
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  const std::wstring& Name() const { return m_name; }

  // Writes one entry; `user` names the account the entry is about (empty for none). True when
  // the entry was handed to syslog or written to the capture file.
  bool Report(uint16_t type, uint16_t category, uint32_t id, std::span<const std::wstring> strings,
              const std::wstring& user = {}, std::span<const uint8_t> data = {});

 private:
  bool SendToLogger(const std::string& msg);

  std::wstring m_name;
  std::string m_ident;  // the syslog identity: the source name with blanks as '-'
  std::string m_loggerSocket;
  std::mutex m_mutex;  // guards m_fd, which a reconnect replaces
  int m_fd = -1;       // datagram socket to the system logger, or -1
};

// The text of the capture file line of an entry, without the line feed.
std::string CaptureLine(uint16_t type, uint16_t category, uint32_t id, const std::wstring& source,
                        std::span<const std::wstring> strings);

}  // namespace platform::eventlog
