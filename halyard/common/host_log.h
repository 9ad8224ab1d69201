#pragma once
// Where the service program's own lines go: the server log (trace and catch lines) and the event
// log of the source "Orvik FTP Service".
#include <cstdint>
#include <initializer_list>
#include <string>

#include "keelson/runtime/core/se_exception.h"

namespace halyard {

inline constexpr const wchar_t* kEventSource = L"Orvik FTP Service";

// Event-log types and the categories of the service program.
inline constexpr uint16_t kEventError = 1;
inline constexpr uint16_t kEventWarning = 2;
inline constexpr uint16_t kEventInformation = 4;
inline constexpr uint16_t kCategoryService = 1;
inline constexpr uint16_t kCategoryError = 2;

// Appends finished text (line end included) to the server log.
void WriteServerLog(const std::wstring& text);

// Writes one event-log entry for the source "Orvik FTP Service".
void ReportServiceEvent(uint16_t type, uint16_t category, uint32_t id,
                        std::initializer_list<std::wstring> strings = {});

// Trace lines of the service host: " [ORVIK_FTP_SERVICE] <text>\r\n" to the server log.
void HostTrace(const std::wstring& text);
// Debug lines: shown on the terminal when there is one.
void HostDebugTrace(const std::wstring& text);

// The local time as "%a, %d %b %Y (%H:%M:%S) - ", the start of every diagnostic line.
using ::GetLogTimeStamp;

}  // namespace halyard
