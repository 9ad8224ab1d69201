#pragma once
// The event log writer of one event source, the runtime's two sources and the COM error
// reporters. Entries go to platform/eventlog (syslog, and the ORVIK_EVENTLOG capture file).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace platform::eventlog {
class Source;
}

inline constexpr uint16_t kEventLogError = 1;
inline constexpr uint16_t kEventLogWarning = 2;
inline constexpr uint16_t kEventLogInformation = 4;

class CEventLog {
 public:
  // Which user an entry carries.
  enum REPORTEVENTUSER : int {
    REPORTEVENTUSER_NONE = 0,
    REPORTEVENTUSER_PROCESS = 1,  // the user the process runs as
    REPORTEVENTUSER_THREAD = 2,   // the user the calling thread acts for (any other value too)
  };

  // The source name must outlive the object (it is not copied).
  explicit CEventLog(const wchar_t* sourceName);
  virtual ~CEventLog();
  CEventLog(const CEventLog&) = delete;
  CEventLog& operator=(const CEventLog&) = delete;

  // Writes one entry. The source is registered by the first report. With
  // REPORTEVENTUSER_THREAD, a thread that does not act for another user (no impersonation)
  // writes nothing. Nonzero when the entry was written.
  int ReportEventW(uint16_t type, uint16_t category, uint32_t eventId, REPORTEVENTUSER user, uint16_t numStrings,
                   const wchar_t* const* strings, uint32_t dataSize, const void* data);

  // The COM error text (see FormatComErrorText), written when `write` is set as event 121,
  // category 4, of the given type, to this object's source.
  void DumpMaintenanceEvent(int32_t hr, const std::wstring& source, const std::wstring& description,
                            const std::wstring& tracer, bool write, uint16_t type);
  // The same for any COM error object with HResult(), Source() and Description().
  template <typename ComError>
  void DumpMaintenanceEvent(const ComError& e, const std::wstring& tracer, bool write, uint16_t type) {
    DumpMaintenanceEvent(static_cast<int32_t>(e.HResult()), e.Source(), e.Description(), tracer, write, type);
  }

  const wchar_t* SourceName() const { return m_sourceName; }
  bool IsRegistered() const;

 private:
  platform::eventlog::Source* Register();

  const wchar_t* m_sourceName;
  mutable std::mutex m_mutex;
  std::unique_ptr<platform::eventlog::Source> m_source;  // null until the first report
};

// The runtime's event sources: "Orvik FTP Service" and "Maintenance".
CEventLog& GetServiceEventLog();
CEventLog& GetMaintenanceEventLog();

// "COM Exception Recorded\r\n\r\nSource: ...\r\nDescription: ...\r\nErrorMessage: ...\r\n
// Error Code: %08lx\r\nTracer: ...\r\n"
std::wstring FormatComErrorText(int32_t hr, const std::wstring& source, const std::wstring& description,
                                const std::wstring& tracer);

// The system's text of an HRESULT; "IDispatch error #n" for the codes 0x80040201-0x8004FFFF the
// system has no text for, else "Unknown error 0x...".
std::wstring HResultMessage(int32_t hr);

// Writes the COM error text, when `write` is set, as event 109 (error, category 2) of the
// service's source. Nothing goes to the server log.
void ReportComError(int32_t hr, const std::wstring& source, const std::wstring& description, const std::wstring& tracer,
                    bool write);
template <typename ComError>
void ReportComError(const ComError& e, const std::wstring& tracer, bool write) {
  ReportComError(static_cast<int32_t>(e.HResult()), e.Source(), e.Description(), tracer, write);
}
