#include "platform/threading/fault_report.h"

#include <atomic>
#include <exception>

namespace platform::threading {
namespace {
std::atomic<FaultReporter> g_reporter{nullptr};
}

void SetFaultReporter(FaultReporter reporter) { g_reporter.store(reporter); }

void ReportCurrentFault(const wchar_t* site, const wchar_t* tag) noexcept {
  const FaultReporter reporter = g_reporter.load();
  if (!reporter) return;
  const char* what = "Unknown exception.";
  try {
    if (std::exception_ptr current = std::current_exception()) std::rethrow_exception(current);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    // No message to take: the default text stands.
  }
  try {
    reporter(site, tag, what ? what : "");
  } catch (...) {
    // A reporter that throws from a last catch has nowhere left to report to.
  }
}

}  // namespace platform::threading
