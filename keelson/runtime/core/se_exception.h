#pragma once
// Processor faults (access violations, divisions by zero, stack overflows, ...) as exceptions,
// and the catch lines that every worker entry, callback and guarded operation writes.
//
// A guarded scope:
//   try {
//     CSeTranslatorInstaller translator;
//     ...body...
//   } catch (const CSeException& e) {
//     ReportSeException(e, L"CServiceManagerWorker::Execute", L"FEC8475B");
//   } catch (const CException& e) {
//     WriteCatchLine(L"CServiceManagerWorker::Execute", L"1C015FE4", e.GetErrorMessage());
//   }
// or RunGuarded(site, body), which does the same and also catches what else a body may throw.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "keelson/runtime/core/exception.h"
#include "platform/crash/crash.h"

namespace platform::threading {
class Event;
}

// A fault raised while a translator was installed on the thread.
class CSeException : public CException {
 public:
  explicit CSeException(uint32_t code, const platform::crash::FaultInfo* fault = nullptr);
  explicit CSeException(const platform::crash::FaultInfo& fault);
  CSeException(const CSeException&) = default;
  CSeException& operator=(const CSeException&) = default;

  uint32_t GetSeCode() const { return m_code; }
  uintptr_t GetFaultAddress() const { return m_fault.address; }
  const platform::crash::FaultInfo& GetFault() const { return m_fault; }

  // "Exception ACCESS_VIOLATION (0xc0000005) at address 0x....", or "Unknown exception."
  std::wstring GetErrorText() const;
  using CException::GetErrorMessage;
  // The trace of the faulting thread: "\r\nSTACK TRACE:\r\n  Frame     Code      address\r\n" and
  // one line per frame.
  std::wstring GetStackTrace() const;

  // The name of a fault code ("ACCESS_VIOLATION"), null when the code is not known.
  static const wchar_t* CodeName(uint32_t code);

 protected:
  std::wstring MessageText() const override { return GetErrorText(); }

 private:
  uint32_t m_code;
  platform::crash::FaultInfo m_fault;
};

// Installs the fault translator on the calling thread for the life of the object and restores
// the one installed before (so nested guards restore correctly).
class CSeTranslatorInstaller {
 public:
  CSeTranslatorInstaller();
  ~CSeTranslatorInstaller();
  CSeTranslatorInstaller(const CSeTranslatorInstaller& other) : m_previous(other.m_previous) {}
  CSeTranslatorInstaller& operator=(const CSeTranslatorInstaller& other) {
    m_previous = other.m_previous;
    return *this;
  }

 private:
  platform::crash::Translator m_previous;
};

// The current local time as "%a, %d %b %Y (%H:%M:%S) - ": every diagnostic line starts with it.
std::wstring GetLogTimeStamp();

// printf-style formatting with the system's conventions (see platform/text).
std::wstring FormatLogBuffer(const wchar_t* fmt, ...);

// The runtime's stop event: set while the service stops. Catch sites that test it stay silent
// while it is set, and the collectors do nothing. The runtime start-up hands it in (null: never
// set).
void SetRuntimeStopEvent(std::shared_ptr<platform::threading::Event> stopEvent);
// The same for an event whose storage outlives every test of it (not owned).
void SetRuntimeStopEvent(platform::threading::Event* stopEvent);
inline void SetRuntimeStopEvent(std::nullptr_t) { SetRuntimeStopEvent(std::shared_ptr<platform::threading::Event>()); }
bool IsRuntimeStopEventSet();

// How a catch site reports a structured exception.
enum CatchFlags : unsigned {
  kCatchDefault = 0,
  kCatchTestsStopEvent = 1,     // silent while the stop event is set
  kCatchEventLogOnly = 2,       // event 123 only, no server-log line
  kCatchNoStackTrace = 4,       // the line ends after the message
  kCatchStopSilencesEvent = 8,  // while the stop event is set, the line is written but no event 123
};

// "<time stamp> Function(<site>:<tag>[:<mark>]) - <message>\r\n<trace>"
std::wstring FormatCatchLine(const std::wstring& site, const std::wstring& tag, const std::wstring& mark,
                             const std::wstring& message, const std::wstring& trace = {});

// Writes a line without trace ("...) - <message>\r\n") to the server log.
void WriteCatchLine(const std::wstring& site, const std::wstring& tag, const std::wstring& message,
                    const std::wstring& mark = {});

// The catch of a structured exception: the line with the fault text and the stack trace goes to
// the server log and to the event log as event 123 ("Orvik FTP Service", error, category 2).
// While the stop event is set, kCatchTestsStopEvent silences both and kCatchStopSilencesEvent
// only the event. Answers whether anything was written.
bool ReportSeException(const CSeException& e, const std::wstring& site, const std::wstring& tag,
                       unsigned flags = kCatchTestsStopEvent, const std::wstring& mark = {});

// The message of a standard exception, as text.
std::wstring WhatText(const std::exception& e);

// Tags of a guarded entry.
struct CatchSite {
  const wchar_t* name;
  const wchar_t* seTag;     // structured exceptions
  const wchar_t* otherTag;  // other exceptions (null: the structured tag)
  unsigned flags = kCatchTestsStopEvent;
  // The step mark of a structured exception's line: the text this points at when the exception
  // is caught (null: none). Lets a body mark its steps as it goes.
  const wchar_t* const* mark = nullptr;
};

// Runs `body` under the translator and catches everything: structured exceptions as
// ReportSeException, other exceptions as a catch line with their message. Answers true when the
// body ended normally.
template <typename F>
bool RunGuarded(const CatchSite& site, F&& body) {
  const wchar_t* other = site.otherTag ? site.otherTag : site.seTag;
  try {
    CSeTranslatorInstaller translator;
    std::forward<F>(body)();
    return true;
  } catch (const CSeException& e) {
    ReportSeException(e, site.name, site.seTag, site.flags, site.mark && *site.mark ? *site.mark : L"");
  } catch (const CException& e) {
    WriteCatchLine(site.name, other, e.GetErrorMessage());
  } catch (const std::exception& e) {
    WriteCatchLine(site.name, other, WhatText(e));
  } catch (...) {
    WriteCatchLine(site.name, other, L"Unknown exception.");
  }
  return false;
}

// RunGuarded for a worker whose body may throw a socket exception of the caller's socket classes
// (anything with GetErrorString): it gets a catch line of its own, with `socketTag`.
template <typename SocketException, typename F>
bool RunSocketGuarded(const CatchSite& site, const wchar_t* socketTag, F&& body) {
  bool ended = false;
  RunGuarded(site, [&] {
    try {
      std::forward<F>(body)();
      ended = true;
    } catch (SocketException& e) {
      WriteCatchLine(site.name, socketTag, e.GetErrorString());
    }
  });
  return ended;
}
