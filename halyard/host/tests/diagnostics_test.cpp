#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "halyard/host/diagnostics.h"
#include "halyard/host/stop_event.h"
#include "platform/sysinfo/sysinfo.h"

using namespace halyard;
namespace com = platform::com;

namespace {

TEST(Diagnostics, SizeUnits) {
  struct Case {
    double kb;
    double size;
    const wchar_t* unit;
  } cases[] = {
      {0, 0, L"KB"},
      {1024, 1024, L"KB"},
      {1536, 1.5, L"MB"},
      {1024.0 * 1024, 1024, L"MB"},
      {2.0 * 1024 * 1024, 2, L"GB"},
  };
  for (const auto& c : cases) {
    double v = c.kb;
    EXPECT_STREQ(FormatSizeUnit(v), c.unit) << c.kb;
    EXPECT_DOUBLE_EQ(v, c.size) << c.kb;
  }
}

TEST(Diagnostics, ErrorRecords) {
  struct Case {
    com::ComError error;
    std::wstring expected;
  } cases[] = {
      {com::ComError(com::E_FAIL, L"Microsoft JET Database Engine", L"Syntax error"),
       L"COM Exception Recorded\r\n\r\nSource: Microsoft JET Database Engine\r\nDescription: Syntax error"
       L"\r\nErrorMessage: " + com::ErrorMessage(com::E_FAIL) + L"\r\nError Code: 80004005\r\nTracer: CSite::Run\r\n"},
      {com::ComError(com::MakeHResult(0x80040E14u)),
       L"COM Exception Recorded\r\n\r\nErrorMessage: " + com::ErrorMessage(com::MakeHResult(0x80040E14u)) +
           L"\r\nError Code: 80040e14\r\nTracer: CSite::Run\r\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatErrorRecord(L"COM Exception Recorded\r\n", c.error, L"CSite::Run"), c.expected);
}

TEST(Diagnostics, CatchLinesAreSilentInTheEventLogWhileStopping) {
  char tmpl[] = "/tmp/orvik-diag-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl, events = dir + "/events.log";
  setenv("ORVIK_EVENTLOG", events.c_str(), 1);
  CreateStopEvent();
  WriteCatchLine(L"CServiceBaseCleanupWorker::Execute", L"707BA1E2", L"", L"first", L"trace\r\n");
  SetStopEvent();
  WriteCatchLine(L"CServiceBaseCleanupWorker::Execute", L"707BA1E2", L"", L"second", L"");
  WriteCatchLine(L"CTimerEngineWorker::Execute", L"68B0303C", L"", L"third", L"", true);
  CloseStopEvent();
  std::ifstream f(events);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  EXPECT_NE(text.find("Function(CServiceBaseCleanupWorker::Execute:707BA1E2) - first\\r\\ntrace\\r\\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("second"), std::string::npos);
  EXPECT_NE(text.find("Function(CTimerEngineWorker::Execute:68B0303C) - third"), std::string::npos);
}

TEST(Diagnostics, DumpNameCarriesTheVersion) {
  setenv("ORVIK_HOME", "/opt/orvik", 1);
  const std::wstring version = platform::sysinfo::Version() + L".0";
  EXPECT_EQ(VersionText(), version);
  EXPECT_EQ(DumpBaseName(), L"/opt/orvik/halyard_tests_" + version);
}

}  // namespace
