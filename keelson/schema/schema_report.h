// Where the schema manager's failures go: event 121 of the maintenance source for the schema
// steps, the COM-error event of the service source for the statement helpers.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com/variant.h"

namespace keelson::schema {

constexpr std::uint16_t kEventError = 1;
constexpr std::uint16_t kEventWarning = 2;

// Event 121, category 4, source "Maintenance", with the error and the tracer text.
void ReportMaintenance(const platform::com::ComError& error, const std::wstring& tracer, std::uint16_t type);
// The COM-error event (109) under the caller's tracer text.
void ReportComFailure(const platform::com::ComError& error, const std::wstring& tracer);

}  // namespace keelson::schema
