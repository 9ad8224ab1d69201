#pragma once
// The catch routine of every member that catches a COM error, and the one place its reports go.
#include <cstdint>
#include <source_location>
#include <string>

#include "platform/com/variant.h"

namespace bowsprit {

// Composes the report of a caught COM error ("\tCode = %08lx Msg: ... Source: ...
// Description: ...") and outputs nothing. The text is returned so that it can be checked.
std::wstring FormatComError(const platform::com::ComError& e);

// Where every catch of a COM error hands it: the member then goes on with its default result
// and its caller learns nothing. Silent unless ORVIK_COM_ERROR_LOG asks for a log (see
// ComErrorLogPath); then one line with the time, the member that caught the error and its
// report is appended to that log. A log that cannot be written loses the line.
void ReportComError(const platform::com::ComError& e, std::source_location where = std::source_location::current());

// The log that ORVIK_COM_ERROR_LOG asks for: "" when it is unset, empty or "0"; the file it
// names when it is an absolute path; else "com-errors.log" in the server's socket folder, beside
// the output of a started server.
std::string ComErrorLogPath();

// The most a log grows to: a line that would take it past this moves it to its name with ".1"
// (replacing the one moved before) and starts it anew, so a failing loop keeps at most twice
// this on disk.
inline constexpr std::uintmax_t kComErrorLogLimit = 1024 * 1024;

// Appends `line` and a line break to the log `path`, moving it aside first when it would pass
// `limit` bytes; false when it could not be written.
bool AppendComErrorLog(const std::string& path, const std::string& line, std::uintmax_t limit);

}  // namespace bowsprit
