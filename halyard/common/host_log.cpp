/*
 * Routes the service's lines to the server log, the service event log and the terminal. HostTrace
 * goes through WriteServerLog and also copies to standard error, while HostDebugTrace writes to
 * the terminal alone.
 */
#include "halyard/common/host_log.h"

#include <string>
#include <unistd.h>
#include <vector>

#include "keelson/runtime/log/event_log.h"
#include "keelson/runtime/log/ftp_logger.h"
#include "platform/text/text.h"

namespace halyard {
namespace {

namespace text = platform::text;

}  // namespace

void WriteServerLog(const std::wstring& text) {
  // Without a logger the text is dropped.
  if (auto log = CFTPLogger::GetSingleton(false)) log->WriteLog(text);
}

void ReportServiceEvent(uint16_t type, uint16_t category, uint32_t id, std::initializer_list<std::wstring> strings) {
  std::vector<const wchar_t*> v;
  // These pointers borrow the caller's strings, which outlive this call.
  for (const std::wstring& s : strings) v.push_back(s.c_str());
  GetServiceEventLog().ReportEventW(type, category, id, CEventLog::REPORTEVENTUSER_NONE,
                                    static_cast<uint16_t>(v.size()), v.data(), 0, nullptr);
}

void HostTrace(const std::wstring& t) {
  WriteServerLog(L" [ORVIK_FTP_SERVICE] " + t + L"\r\n");
  // Started from a terminal, the administrator sees the same lines there.
  if (isatty(2)) {
    // The terminal copy carries no prefix and a bare newline.
    std::string s = text::ToUtf8(t) + "\n";
    (void)!::write(2, s.data(), s.size());
  }
}

void HostDebugTrace(const std::wstring& t) {
  if (!isatty(2)) return;
  std::string s = text::ToUtf8(t);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  // Stripped first, so exactly one newline ends the line.
  s += '\n';
  (void)!::write(2, s.data(), s.size());
}

}  // namespace halyard
