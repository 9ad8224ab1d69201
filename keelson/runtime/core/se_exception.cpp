/*
 * Turns processor faults into C++ exceptions and writes the lines that catch sites leave in the
 * server log and event log. An installed translator throws CSeException from the signal handler;
 * the catch site passes it to ReportSeException, which formats the fault and its stack trace and
 * picks the destinations by flags and stop event. Other exceptions go through WriteCatchLine, as
 * do faults reported by platform threads. The stop event is shared by the whole process and
 * guarded by a mutex.
 */
#include "keelson/runtime/core/se_exception.h"

#include <atomic>
#include <cstdarg>
#include <ctime>
#include <mutex>

#include "keelson/runtime/log/event_log.h"
#include "keelson/runtime/log/ftp_logger.h"
#include "platform/text/text.h"
#include "platform/threading/event.h"
#include "platform/threading/fault_report.h"

using platform::text::Format;

namespace {

struct CodeNameEntry {
  uint32_t code;
  const wchar_t* name;
};

constexpr CodeNameEntry kCodeNames[] = {
    {0x80000001u, L"GUARD_PAGE"},
    {0x80000002u, L"DATATYPE_MISALIGNMENT"},
    {0x80000003u, L"BREAKPOINT"},
    {0x80000004u, L"SINGLE_STEP"},
    {0xC0000005u, L"ACCESS_VIOLATION"},
    {0xC0000006u, L"IN_PAGE_ERROR"},
    {0xC0000008u, L"INVALID_HANDLE"},
    {0xC000001Du, L"ILLEGAL_INSTRUCTION"},
    {0xC0000025u, L"NONCONTINUABLE_EXCEPTION"},
    {0xC0000026u, L"INVALID_DISPOSITION"},
    {0xC000008Cu, L"ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008Du, L"FLT_DENORMAL_OPERAND"},
    {0xC000008Eu, L"FLT_DIVIDE_BY_ZERO"},
    {0xC000008Fu, L"FLT_INEXACT_RESULT"},
    {0xC0000090u, L"FLT_INVALID_OPERATION"},
    {0xC0000091u, L"FLT_OVERFLOW"},
    {0xC0000092u, L"FLT_STACK_CHECK"},
    {0xC0000093u, L"FLT_UNDERFLOW"},
    {0xC0000094u, L"INT_DIVIDE_BY_ZERO"},
    {0xC0000095u, L"INT_OVERFLOW"},
    {0xC0000096u, L"PRIV_INSTRUCTION"},
    {0xC00000FDu, L"STACK_OVERFLOW"},
};

// The translator: runs in the signal handler of the faulting thread.
void Translate(const platform::crash::FaultInfo& fault) { throw CSeException(fault); }

std::mutex g_stopMutex;
std::shared_ptr<platform::threading::Event> g_stopEvent;

// What a platform thread's last catch takes is written as this system's catch line.
void WritePlatformFault(const wchar_t* site, const wchar_t* tag, const char* what) {
  WriteCatchLine(site, tag, platform::text::FromUtf8(what));
}
// The variable exists for its initialiser, which registers the reporter during static
// initialisation; the comma expression then yields true.
[[maybe_unused]] const bool g_platformFaultsReported =
    (platform::threading::SetFaultReporter(&WritePlatformFault), true);

}  // namespace

CSeException::CSeException(uint32_t code, const platform::crash::FaultInfo* fault) : m_code(code) {
  if (fault) m_fault = *fault;
  // Set after the copy, so the stored fault carries the code given here even if the passed fault
  // had another.
  m_fault.code = code;
}

CSeException::CSeException(const platform::crash::FaultInfo& fault) : m_code(fault.code), m_fault(fault) {}

const wchar_t* CSeException::CodeName(uint32_t code) {
  for (const auto& e : kCodeNames)
    if (e.code == code) return e.name;
  return nullptr;
}

std::wstring CSeException::GetErrorText() const {
  const wchar_t* name = CodeName(m_code);
  // The text for an unlisted code leaves out the number and address; GetSeCode and GetFaultAddress
  // still give them.
  if (!name) return L"Unknown exception.";
  // The address is printed in full: on this platform code addresses have more than 32 bits.
  return Format(L"Exception %s (0x%.8x) at address 0x%.8I64x.", name, m_code,
                static_cast<unsigned long long>(m_fault.address));
}

std::wstring CSeException::GetStackTrace() const {
  return L"\r\nSTACK TRACE:\r\n  Frame     Code      address\r\n" + platform::crash::DescribeFrames(m_fault);
}

CSeTranslatorInstaller::CSeTranslatorInstaller() : m_previous(platform::crash::SetTranslator(&Translate)) {}

// In a guarded scope the installer sits inside the try block, so unwinding restores the previous
// translator before the catch handler runs. A fault inside the handler therefore goes to the outer
// translator.
CSeTranslatorInstaller::~CSeTranslatorInstaller() { platform::crash::SetTranslator(m_previous); }

std::wstring GetLogTimeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's structure; localtime would share one static result between
  // threads that log at the same time.
  localtime_r(&now, &local);
  return platform::text::FormatTime(L"%a, %d %b %Y (%H:%M:%S) - ", local);
}

std::wstring FormatLogBuffer(const wchar_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::wstring s = platform::text::VFormat(fmt, ap);
  va_end(ap);
  return s;
}

void SetRuntimeStopEvent(std::shared_ptr<platform::threading::Event> stopEvent) {
  std::lock_guard<std::mutex> lock(g_stopMutex);
  g_stopEvent = std::move(stopEvent);
}

void SetRuntimeStopEvent(platform::threading::Event* stopEvent) {
  // The empty deleter keeps the shared pointer from freeing an event it does not own. A null
  // pointer passed here tests as false later, which counts as never set.
  SetRuntimeStopEvent(std::shared_ptr<platform::threading::Event>(stopEvent, [](platform::threading::Event*) {}));
}

bool IsRuntimeStopEventSet() {
  std::shared_ptr<platform::threading::Event> e;
  {
    std::lock_guard<std::mutex> lock(g_stopMutex);
    // The copy keeps the event alive if another thread replaces it meanwhile, and lets IsSet run
    // without holding the mutex.
    e = g_stopEvent;
  }
  return e && e->IsSet();
}

// Site "A::Run", tag "1C015FE4" and mark "step2" give "Function(A::Run:1C015FE4:step2) - "; with
// an empty mark its colon goes too. The time stamp ends in a space and the next piece starts with
// one, so two spaces precede "Function".
std::wstring FormatCatchLine(const std::wstring& site, const std::wstring& tag, const std::wstring& mark,
                             const std::wstring& message, const std::wstring& trace) {
  std::wstring line = GetLogTimeStamp();
  line += L" Function(";
  line += site;
  line += L':';
  line += tag;
  if (!mark.empty()) {
    line += L':';
    line += mark;
  }
  line += L") - ";
  line += message;
  line += L"\r\n";
  line += trace;
  return line;
}

void WriteCatchLine(const std::wstring& site, const std::wstring& tag, const std::wstring& message,
                    const std::wstring& mark) {
  // With no logger available the line is dropped, so a catch site can call this at any point of
  // start-up or shutdown.
  if (auto log = CFTPLogger::GetSingleton(false)) log->WriteLog(FormatCatchLine(site, tag, mark, message));
}

bool ReportSeException(const CSeException& e, const std::wstring& site, const std::wstring& tag, unsigned flags,
                       const std::wstring& mark) {
  // Tested before the line is built, so a silenced fault costs no formatting or stack description.
  if ((flags & kCatchTestsStopEvent) && IsRuntimeStopEventSet()) return false;
  const std::wstring line = FormatCatchLine(site, tag, mark, e.GetErrorText(),
                                            (flags & kCatchNoStackTrace) ? std::wstring() : e.GetStackTrace());
  if (!(flags & kCatchEventLogOnly)) {
    if (auto log = CFTPLogger::GetSingleton(false)) log->WriteLog(line);
  }
  // The stop event is read afresh here, after the server log was served, so this flag holds back
  // just the event log entry.
  if ((flags & kCatchStopSilencesEvent) && IsRuntimeStopEventSet()) return true;
  // The array borrows the buffer of `line`, which must stay unchanged until the call returns.
  const wchar_t* strings[] = {line.c_str()};
  GetServiceEventLog().ReportEventW(kEventLogError, 2, 123, CEventLog::REPORTEVENTUSER_NONE, 1, strings, 0, nullptr);
  return true;
}

std::wstring WhatText(const std::exception& e) {
  const char* w = e.what();
  // A null what() becomes an empty text, since a string cannot be built from a null pointer.
  return platform::text::FromUtf8(w ? w : "");
}
