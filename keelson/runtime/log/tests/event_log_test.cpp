/*
 * Checks the COM error text, both reporters, source registration, the user modes and the HRESULT
 * messages. The tests that report events create a ScratchHome first and then compare the whole
 * file at its Events() path, so an extra, missing or reordered entry fails them too.
 */
#include "keelson/runtime/log/event_log.h"

#include <gtest/gtest.h>
#include <thread>

#include "keelson/runtime/tests/runtime_test_support.h"
#include "platform/com/variant.h"
#include "platform/eventlog/eventlog.h"

using namespace runtime_test;

namespace {

// The error the database layer raises for a missing table.
platform::com::ComError MissingTable() {
  return platform::com::ComError(static_cast<platform::com::HRESULT>(0x80040E37u), L"Microsoft JET Database Engine",
                                 L"The table 'Users' does not exist.");
}

TEST(EventLog, ComErrorTextAndTheTwoReporters) {
  ScratchHome home;
  const std::wstring full =
      L"COM Exception Recorded\r\n\r\nSource: Microsoft JET Database Engine"
      L"\r\nDescription: The table 'Users' does not exist.\r\nErrorMessage: IDispatch error #3127"
      L"\r\nError Code: 80040e37\r\nTracer: CADOManager::CADOManager\r\n";
  EXPECT_EQ(FormatComErrorText(static_cast<int32_t>(0x80040E37u), L"Microsoft JET Database Engine",
                               L"The table 'Users' does not exist.", L"CADOManager::CADOManager"),
            full);
  // Empty source and description keep their labelled lines, and this code takes its message from
  // the table instead of a computed number.
  EXPECT_EQ(FormatComErrorText(static_cast<int32_t>(0x80004005u), L"", L"", L"T"),
            L"COM Exception Recorded\r\n\r\nSource: \r\nDescription: \r\nErrorMessage: Unspecified error"
            L"\r\nError Code: 80004005\r\nTracer: T\r\n");

  // With the write flag clear, neither reporter writes anything.
  ReportComError(MissingTable(), L"CADOManager::CADOManager", false);
  GetMaintenanceEventLog().DumpMaintenanceEvent(MissingTable(), L"CADOManager::CADOManager", false, kEventLogWarning);
  // Read before the reports that do write, so an empty file can only come from the clear flag.
  EXPECT_EQ(ReadAll(home.Events()), "");

  ReportComError(MissingTable(), L"CADOManager::CADOManager", true);
  GetMaintenanceEventLog().DumpMaintenanceEvent(MissingTable(), L"CADOManager::CADOManager", true, kEventLogWarning);
  const std::wstring one[] = {full};
  // The leading 1 and 2 are the error and warning types: ReportComError fixes its own, while
  // DumpMaintenanceEvent takes the caller's.
  EXPECT_EQ(ReadAll(home.Events()), platform::eventlog::CaptureLine(1, 2, 109, L"Orvik FTP Service", one) + "\n" +
                                        platform::eventlog::CaptureLine(2, 4, 121, L"Maintenance", one) + "\n");
}

TEST(EventLog, RegistersOnFirstReportAndHonoursTheUserMode) {
  ScratchHome home;
  // A fresh object, because the shared logs may already have been registered by another test.
  CEventLog log(L"Test Source");
  EXPECT_FALSE(log.IsRegistered());
  const wchar_t* strings[] = {L"a", L"b"};
  EXPECT_NE(log.ReportEventW(kEventLogInformation, 1, 42, CEventLog::REPORTEVENTUSER_NONE, 2, strings, 0, nullptr), 0);
  EXPECT_TRUE(log.IsRegistered());
  // The array holds two strings but the count is 1, so only "a" reaches this entry.
  EXPECT_NE(log.ReportEventW(kEventLogWarning, 3, 43, CEventLog::REPORTEVENTUSER_PROCESS, 1, strings, 0, nullptr), 0);
  // A thread that acts for no other user has no user of its own: nothing is written.
  int threadResult = -1;
  std::thread t([&] {
    threadResult = log.ReportEventW(kEventLogError, 3, 44, CEventLog::REPORTEVENTUSER_THREAD, 1, strings, 0, nullptr);
  });
  // The join must come before threadResult is read; its starting value of -1 shows that the 0 came
  // from the call.
  t.join();
  EXPECT_EQ(threadResult, 0);
  EXPECT_EQ(ReadAll(home.Events()), "information\t1\t42\tTest Source\ta\tb\nwarning\t3\t43\tTest Source\ta\n");
}

// The cases sit on both sides of the range's lower edge: 0x80040200 is unknown and 0x80040201 is
// #1. For 0x80040E14, 0x0E14 - 0x200 is 3604 - 512 = 3092.
TEST(EventLog, HResultTexts) {
  struct Case {
    uint32_t hr;
    const wchar_t* text;
  } cases[] = {
      {0x80004005u, L"Unspecified error"},        {0x80070005u, L"Access is denied."},
      {0x80040E14u, L"IDispatch error #3092"},    {0x80040201u, L"IDispatch error #1"},
      {0x80040200u, L"Unknown error 0x80040200"}, {0x12345678u, L"Unknown error 0x12345678"},
  };
  for (const auto& c : cases) EXPECT_EQ(HResultMessage(static_cast<int32_t>(c.hr)), c.text);
}

}  // namespace
