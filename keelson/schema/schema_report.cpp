#include "keelson/schema/schema_report.h"

#include "keelson/runtime/event_log.h"

namespace keelson::schema {

void ReportMaintenance(const platform::com::ComError& error, const std::wstring& tracer, std::uint16_t type) {
    GetMaintenanceEventLog().DumpMaintenanceEvent(error.HResult(), error.Source(), error.Description(), tracer, true,
                                                  type);
}

void ReportComFailure(const platform::com::ComError& error, const std::wstring& tracer) {
    ReportComError(error.HResult(), error.Source(), error.Description(), tracer, true);
}

}  // namespace keelson::schema
