#include "keelson/schema/schema_report.h"

#include "platform/eventlog/eventlog.h"
#include "platform/text/text.h"

namespace keelson::schema {
namespace {
std::wstring Text(const platform::com::ComError& e, const std::wstring& tracer) {
    std::wstring t = L"COM Exception Recorded\r\n";
    t += L"\r\nSource: " + e.Source();
    t += L"\r\nDescription: " + e.Description();
    t += L"\r\nErrorMessage: " + e.ErrorMessage();
    t += platform::text::Format(L"\r\nError Code: %08lx", static_cast<unsigned>(e.HResult()));
    t += L"\r\nTracer: " + tracer + L"\r\n";
    return t;
}
}  // namespace

void ReportMaintenance(const platform::com::ComError& error, const std::wstring& tracer, std::uint16_t type) {
    static platform::eventlog::Source source(L"Maintenance");
    std::wstring s = Text(error, tracer);
    source.Report(type, 4, 121, std::span<const std::wstring>(&s, 1));
}

void ReportComFailure(const platform::com::ComError& error, const std::wstring& tracer) {
    static platform::eventlog::Source source(L"Orvik FTP Service");
    std::wstring s = Text(error, tracer);
    source.Report(1, 2, 109, std::span<const std::wstring>(&s, 1));
}

}  // namespace keelson::schema
