/*
 * Formats COM-style errors as text records and sends them to the server log and the service event
 * log. The three recorders share FormatErrorRecord and differ in title, event number and in
 * whether they write without eventLog. They swallow exceptions raised while recording, so a caller
 * already handling an error does not get a second one.
 */
#include "halyard/common/diagnostics.h"

#include "halyard/common/host_log.h"
#include "platform/text/text.h"

namespace halyard {
namespace {

namespace text = platform::text;

}  // namespace

std::wstring FormatErrorRecord(const wchar_t* title, const platform::com::ComError& e, const std::wstring& site) {
  std::wstring s = title;
  if (!e.Source().empty()) s += text::Format(L"\r\nSource: %s", e.Source().c_str());
  if (!e.Description().empty()) s += text::Format(L"\r\nDescription: %s", e.Description().c_str());
  s += text::Format(L"\r\nErrorMessage: %s", e.ErrorMessage().c_str());
  // The cast through uint32_t stops sign extension where long has 64 bits: E_FAIL prints as
  // 80004005, not ffffffff80004005.
  s += text::Format(L"\r\nError Code: %08lx", static_cast<unsigned long>(static_cast<uint32_t>(e.HResult())));
  s += text::Format(L"\r\nTracer: %s\r\n", site.c_str());
  return s;
}

void RecordComException(const platform::com::ComError& e, const std::wstring& site, bool eventLog) {
  try {
    std::wstring rec = FormatErrorRecord(L"COM Exception Recorded\r\n", e, site);
    // The log comes first, so an exception thrown here also skips the event.
    WriteServerLog(rec);
    if (eventLog) ReportServiceEvent(kEventError, kCategoryError, 109, {rec});
  } catch (...) {
  }
}

void RecordUsageException(const platform::com::ComError& e, const std::wstring& site, bool eventLog) {
  if (!eventLog) return;
  try {
    std::wstring rec = FormatErrorRecord(L"OrvikControl Usage Exception Recorded\r\n", e, site);
    WriteServerLog(rec);
    ReportServiceEvent(kEventError, kCategoryError, 110, {rec});
  } catch (...) {
  }
}

void RecordDomException(const platform::com::ComError& e, const std::wstring& site, bool eventLog) {
  if (!eventLog) return;
  try {
    std::wstring rec = FormatErrorRecord(L"DOM Exception Recorded\r\n", e, site);
    WriteServerLog(rec);
    ReportServiceEvent(kEventError, kCategoryError, 111, {rec});
  } catch (...) {
  }
}

// Changes size in place to match the returned unit: 1024 stays 1024 KB, 2048 becomes 2 MB and
// 3145728 becomes 3 GB.
const wchar_t* FormatSizeUnit(double& size) {
  if (size <= 1024) return L"KB";
  size /= 1024;
  if (size <= 1024) return L"MB";
  size /= 1024;
  return L"GB";
}

}  // namespace halyard
