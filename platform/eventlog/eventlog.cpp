/*
 * Records an event in two places: as a tab-separated line appended to a capture file, and as a
 * syslog message sent to a local socket. Report builds both forms and succeeds if at least one was
 * delivered. The capture file is opened anew for each entry, while the socket is kept between
 * reports and replaced under a mutex when the logger has gone away.
 */
#include "platform/eventlog/eventlog.h"

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "platform/config/config.h"
#include "platform/text/text.h"

namespace platform::eventlog {
namespace {

const char* TypeName(uint16_t type) {
  switch (type) {
    case kError: return "error";
    case kWarning: return "warning";
    case kAuditSuccess: return "audit-success";
    case kAuditFailure: return "audit-failure";
    default: return "information";
  }
}

int Severity(uint16_t type) {
  switch (type) {
    case kError:
    case kAuditFailure: return LOG_ERR;
    case kWarning: return LOG_WARNING;
    default: return LOG_INFO;
  }
}

// The backslash is escaped too; otherwise a real line break and the two typed characters \n would
// look the same in the capture.
void Escape(std::string& out, const std::string& s) {
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
}

int OpenSyslog(const std::string& path) {
  sockaddr_un addr{};
  // A path as long as the field is refused as well, so that the zeroed address keeps a terminating
  // zero.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return -1;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool AppendCapture(const std::string& line) {
  const char* path = Variable(Configuration().eventLogVariable);
  if (!path) return false;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  // One write per entry: with O_APPEND, lines of concurrent writers never interleave.
  const std::string data = line + "\n";
  ssize_t n = write(fd, data.data(), data.size());
  close(fd);
  // A partial write counts as a failure.
  return n == static_cast<ssize_t>(data.size());
}

}  // namespace

// Fields are type, category, id, source and then the strings. Escaping keeps tabs and line breaks
// out of the texts, so splitting at tabs gives back the exact fields.
std::string CaptureLine(uint16_t type, uint16_t category, uint32_t id, const std::wstring& source,
                        std::span<const std::wstring> strings) {
  std::string line = TypeName(type);
  line += '\t' + std::to_string(category) + '\t' + std::to_string(id) + '\t';
  Escape(line, text::ToUtf8(source));
  for (const auto& s : strings) {
    line += '\t';
    Escape(line, text::ToUtf8(s));
  }
  return line;
}

Source::Source(std::wstring name, std::string loggerSocket)
    : m_name(std::move(name)), m_loggerSocket(std::move(loggerSocket)) {
  m_ident = text::ToUtf8(m_name);
  // These characters would break up the tag in front of the process id: "My App" becomes "My-App".
  for (char& c : m_ident)
    if (c == ' ' || c == '\t' || c == '[' || c == ':') c = '-';
  // Failure is no error here: m_fd stays -1 and the next report tries again.
  m_fd = OpenSyslog(m_loggerSocket);
}

// The lock covers m_fd through sending, closing and reconnecting, so threads can share one source.
bool Source::SendToLogger(const std::string& msg) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A logger that was not there, or has been restarted (its socket is a new one), is connected
  // again; one try per report.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (m_fd < 0) m_fd = OpenSyslog(m_loggerSocket);
    if (m_fd < 0) return false;
    // Neither raises SIGPIPE when the logger is gone nor waits when its queue is full.
    if (send(m_fd, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return true;
    if (errno != ECONNREFUSED && errno != ENOTCONN && errno != ECONNRESET && errno != ENOENT && errno != EPIPE &&
        errno != EBADF)
      return false;  // a full or busy logger: the entry is dropped, the socket kept
    // With m_fd at -1, the second round opens a new socket and sends the same message once more.
    close(m_fd);
    m_fd = -1;
  }
  return false;
}

Source::~Source() {
  if (m_fd >= 0) close(m_fd);
}

bool Source::Report(uint16_t type, uint16_t category, uint32_t id, std::span<const std::wstring> strings,
                    const std::wstring& user, std::span<const uint8_t> data) {
  bool written = AppendCapture(CaptureLine(type, category, id, m_name, strings));
  {
    // RFC 3164 form; the message is one line, its strings separated by " | ".
    char stamp[32];
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
    // Facility and severity share one number: LOG_DAEMON is 24 and LOG_ERR 3, so an error starts
    // with <27>.
    std::string msg = "<" + std::to_string(LOG_DAEMON | Severity(type)) + ">" + stamp + " " + m_ident + "[" +
                      std::to_string(getpid()) + "]: event " + std::to_string(id) + " (" + TypeName(type) +
                      ", category " + std::to_string(category);
    if (!user.empty()) msg += ", user " + text::ToUtf8(user);
    // Only the size of the data is reported, not its bytes.
    if (!data.empty()) msg += ", " + std::to_string(data.size()) + " bytes of data";
    msg += "):";
    for (size_t i = 0; i < strings.size(); ++i) {
      msg += i ? " | " : " ";
      std::string s = text::ToUtf8(strings[i]);
      for (char& c : s)
        if (c == '\r' || c == '\n') c = ' ';
      msg += s;
    }
    // Sets the result only on success, so a missing logger does not hide a written capture line.
    if (SendToLogger(msg)) written = true;
  }
  return written;
}

}  // namespace platform::eventlog
