/*
 * Turns COM errors into a fixed multi-line text and passes event entries, with their strings, raw
 * bytes and user name, to the platform's event log. Both error reporters build the text with
 * FormatComErrorText, which has HResultMessage explain the code, and hand it on as the single
 * string of a ReportEventW call. That method gets the source from Register, finds the user name
 * the mode asks for, and then reports. The mutex guards the source pointer only and is not held
 * during the report.
 */
#include "keelson/runtime/log/event_log.h"

#include <pwd.h>
#include <span>
#include <sys/fsuid.h>
#include <unistd.h>
#include <vector>

#include "platform/eventlog/eventlog.h"
#include "platform/text/text.h"

using platform::text::Format;

namespace {

// A user without an account entry, or one whose entry does not fit the buffer, is given as its
// decimal number: 1234 becomes "1234".
std::wstring UserName(uid_t uid) {
  std::vector<char> buf(4096);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
    return platform::text::FromUtf8(found->pw_name);
  return std::to_wstring(uid);
}

// The user the calling thread acts for, or false when it acts for nobody but the process.
bool ThreadUser(std::wstring& name) {
  // setfsuid with an invalid id changes nothing and answers the thread's file-system user.
  const auto fsuid = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
  // Linux moves the file-system user along with the effective one, so the two differ only after a
  // thread has set its own.
  if (fsuid == geteuid()) return false;
  name = UserName(fsuid);
  return true;
}

struct HResultText {
  uint32_t hr;
  const wchar_t* text;
};

constexpr HResultText kTexts[] = {
    {0x00000000u, L"The operation completed successfully."},
    {0x00000001u, L"Incorrect function."},
    {0x80004001u, L"Not implemented"},
    {0x80004002u, L"No such interface supported"},
    {0x80004003u, L"Invalid pointer"},
    {0x80004004u, L"Operation aborted"},
    {0x80004005u, L"Unspecified error"},
    {0x8000FFFFu, L"Catastrophic failure"},
    {0x80070002u, L"The system cannot find the file specified."},
    {0x80070003u, L"The system cannot find the path specified."},
    {0x80070005u, L"Access is denied."},
    {0x80070006u, L"The handle is invalid."},
    {0x8007000Eu, L"Not enough storage is available to complete this operation."},
    {0x80070057u, L"The parameter is incorrect."},
    {0x80020003u, L"Member not found."},
    {0x80020005u, L"Type mismatch."},
    {0x80020006u, L"Unknown name."},
    {0x80020009u, L"Exception occurred."},
    {0x8002000Bu, L"Invalid index."},
    {0x80040154u, L"Class not registered"},
    {0x800401F3u, L"Invalid class string"},
};

}  // namespace

CEventLog::CEventLog(const wchar_t* sourceName) : m_sourceName(sourceName) {}

// Defined here because the header only declares Source, and unique_ptr needs the complete type to
// delete it.
CEventLog::~CEventLog() = default;

bool CEventLog::IsRegistered() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_source != nullptr;
}

// Creates the source once, under the lock. The plain pointer stays valid after the lock is
// released, since m_source is not replaced or reset before the destructor.
platform::eventlog::Source* CEventLog::Register() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_source) m_source = std::make_unique<platform::eventlog::Source>(m_sourceName ? m_sourceName : L"");
  return m_source.get();
}

int CEventLog::ReportEventW(uint16_t type, uint16_t category, uint32_t eventId, REPORTEVENTUSER user,
                            uint16_t numStrings, const wchar_t* const* strings, uint32_t dataSize, const void* data) {
  platform::eventlog::Source* src = Register();
  if (!src) return 0;
  std::wstring userName;
  if (user == REPORTEVENTUSER_PROCESS) {
    userName = UserName(geteuid());
  } else if (user != REPORTEVENTUSER_NONE) {
    // The source is registered by now, so IsRegistered turns true even when this report is
    // refused.
    if (!ThreadUser(userName)) return 0;
  }
  std::vector<std::wstring> texts;
  texts.reserve(numStrings);
  // A null array gives no texts whatever the count says; a null entry becomes an empty text, so
  // the later ones keep their positions.
  for (uint16_t i = 0; strings && i < numStrings; ++i) texts.emplace_back(strings[i] ? strings[i] : L"");
  std::span<const uint8_t> raw;
  // A view of the caller's bytes, not a copy; it stays empty when the pointer is null or the size
  // is 0.
  if (data && dataSize) raw = std::span<const uint8_t>(static_cast<const uint8_t*>(data), dataSize);
  return src->Report(type, category, eventId, texts, userName, raw) ? 1 : 0;
}

void CEventLog::DumpMaintenanceEvent(int32_t hr, const std::wstring& source, const std::wstring& description,
                                     const std::wstring& tracer, bool write, uint16_t type) {
  const std::wstring text = FormatComErrorText(hr, source, description, tracer);
  if (!write) return;
  const wchar_t* strings[] = {text.c_str()};
  ReportEventW(type, 4, 121, REPORTEVENTUSER_NONE, 1, strings, 0, nullptr);
}

CEventLog& GetServiceEventLog() {
  // Built by the first call, which C++ makes safe among threads; the literal meets the rule that
  // the name outlives the log.
  static CEventLog log(L"Orvik FTP Service");
  return log;
}

CEventLog& GetMaintenanceEventLog() {
  static CEventLog log(L"Maintenance");
  return log;
}

std::wstring HResultMessage(int32_t hr) {
  const auto u = static_cast<uint32_t>(hr);
  for (const auto& t : kTexts)
    if (t.hr == u) return t.text;
  // For 0x80040E37 the low half is 0x0E37 = 3639, and less 0x200 (512) that gives #3127.
  // 0x80040200 itself is left out, so numbering starts at 1.
  if (u > 0x80040200u && u <= 0x8004FFFFu)
    return Format(L"IDispatch error #%d", static_cast<int>((u & 0xFFFFu) - 0x200u));
  return Format(L"Unknown error 0x%0lX", u);
}

std::wstring FormatComErrorText(int32_t hr, const std::wstring& source, const std::wstring& description,
                                const std::wstring& tracer) {
  std::wstring text = L"COM Exception Recorded\r\n";
  text += Format(L"\r\nSource: %s", source.c_str());
  text += Format(L"\r\nDescription: %s", description.c_str());
  text += Format(L"\r\nErrorMessage: %s", HResultMessage(hr).c_str());
  text += Format(L"\r\nError Code: %08lx", static_cast<uint32_t>(hr));
  text += Format(L"\r\nTracer: %s\r\n", tracer.c_str());
  return text;
}

void ReportComError(int32_t hr, const std::wstring& source, const std::wstring& description, const std::wstring& tracer,
                    bool write) {
  const std::wstring text = FormatComErrorText(hr, source, description, tracer);
  if (!write) return;
  // Points into `text`, which must live until the report returns; the count of 1 passed below
  // matches this array.
  const wchar_t* strings[] = {text.c_str()};
  GetServiceEventLog().ReportEventW(kEventLogError, 2, 109, CEventLog::REPORTEVENTUSER_NONE, 1, strings, 0, nullptr);
}
