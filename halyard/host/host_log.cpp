#include "halyard/host/host_log.h"

#include <ctime>
#include <unistd.h>
#include <vector>

#include "platform/eventlog/eventlog.h"
#include "platform/text/text.h"

namespace halyard {

void WriteServerLog(const std::wstring& text) {
  // The daily server log is not part of this build yet: its lines go to standard error, so
  // that they are seen on the terminal and in the service's output file.
  std::string bytes = platform::text::ToUtf8(text);
  if (bytes.size() >= 2 && bytes.compare(bytes.size() - 2, 2, "\r\n") == 0) bytes.erase(bytes.size() - 2, 1);
  (void)!::write(2, bytes.data(), bytes.size());
}

void ReportServiceEvent(uint16_t type, uint16_t category, uint32_t id, std::initializer_list<std::wstring> strings) {
  static platform::eventlog::Source source(kEventSource);
  std::vector<std::wstring> v(strings);
  source.Report(type, category, id, v);
}

std::wstring GetLogTimeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return platform::text::FormatTime(L"%a, %d %b %Y (%H:%M:%S) - ", tm);
}

}  // namespace halyard
