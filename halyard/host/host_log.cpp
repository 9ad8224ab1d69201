/*
 * Passes text to the server log and events to the service's event log.
 */
#include "halyard/host/host_log.h"

#include <vector>

#include "keelson/runtime/log/event_log.h"
#include "keelson/runtime/log/ftp_logger.h"

namespace halyard {

void WriteServerLog(const std::wstring& text) {
  // Without a logger the text is dropped silently.
  if (auto log = CFTPLogger::GetSingleton(false)) log->WriteLog(text);
}

void ReportServiceEvent(uint16_t type, uint16_t category, uint32_t id, std::initializer_list<std::wstring> strings) {
  std::vector<const wchar_t*> v;
  // The pointers refer to the caller's strings, which live until this call returns; no text is
  // copied here.
  for (const std::wstring& s : strings) v.push_back(s.c_str());
  GetServiceEventLog().ReportEventW(type, category, id, CEventLog::REPORTEVENTUSER_NONE,
                                    static_cast<uint16_t>(v.size()), v.data(), 0, nullptr);
}

}  // namespace halyard
