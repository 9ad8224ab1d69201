#pragma once
// What the handshake and the record layer of CSecurityContext share.
#include <cstdint>
#include <string>

namespace halyard {

// The system text of a status, trimmed.
std::wstring SecurityStatusText(uint32_t status);
// The status of a failure the library describes (fallback when it says nothing more precise).
uint32_t LibraryFailureStatus(const std::string& detail, uint32_t fallback);
// One line, line end included, to the server log, behind the log's time stamp.
void LogSecurityLine(const std::wstring& line);
// The library's text of a failure, for the exception and the log ("" gives the fallback's text).
std::wstring LibraryFailureText(const std::string& detail, uint32_t fallback);

}  // namespace halyard
