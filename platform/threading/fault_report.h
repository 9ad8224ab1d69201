#pragma once
// The last catch of the platform's threads (pools, timers, waits, I/O threads): what a callback
// let escape is reported through a reporter that the runtime above installs, so that it ends in
// a catch line rather than nowhere. The platform itself has no log.
namespace platform::threading {

// `site` and `tag` name the catch site; `what` is the exception's message ("" when it has none).
using FaultReporter = void (*)(const wchar_t* site, const wchar_t* tag, const char* what);

// Installs the reporter (null: none, the default).
void SetFaultReporter(FaultReporter reporter);

// Called inside a catch block: hands the exception being handled to the reporter.
void ReportCurrentFault(const wchar_t* site, const wchar_t* tag) noexcept;

}  // namespace platform::threading
