#pragma once
// The recorders of COM-style errors (database, automation calls to the statistics server, XML)
// and the size units of diagnostic lines.
#include <cstdint>
#include <exception>
#include <string>

#include "platform/com/variant.h"

namespace halyard {

// The error record text of a recorder ("COM Exception Recorded", ...).
std::wstring FormatErrorRecord(const wchar_t* title, const platform::com::ComError& e, const std::wstring& site);

// Database errors: always to the server log, also as event 109 when `eventLog` is set.
void RecordComException(const platform::com::ComError& e, const std::wstring& site, bool eventLog);
// Automation calls to the statistics server: nothing unless `eventLog`; then log and event 110.
void RecordUsageException(const platform::com::ComError& e, const std::wstring& site, bool eventLog);
// config.xml readers: nothing unless `eventLog`; then log and event 111.
void RecordDomException(const platform::com::ComError& e, const std::wstring& site, bool eventLog);

// "KB" when `sizeKB` is at most 1024; else divides it by 1024 for "MB", and again for "GB".
const wchar_t* FormatSizeUnit(double& sizeKB);

}  // namespace halyard
