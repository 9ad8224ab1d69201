/*
 * Forwards failures to two event writers: maintenance steps choose their event type, while
 * statement failures carry only the error and tracer.
 */
#include "keelson/schema/schema_report.h"

#include "keelson/runtime/log/event_log.h"

namespace keelson::schema {

void ReportMaintenance(const platform::com::ComError& error, const std::wstring& tracer, std::uint16_t type) {
  GetMaintenanceEventLog().DumpMaintenanceEvent(error, tracer, true, type);
}

void ReportComFailure(const platform::com::ComError& error, const std::wstring& tracer) {
  ReportComError(error, tracer, true);
}

}  // namespace keelson::schema
