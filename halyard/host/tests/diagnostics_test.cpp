/*
 * Checks the texts that diagnostics produce: sizes with their unit, COM error records and the base
 * name of a dump file. The first two tests walk tables of inputs and expected results, while the
 * last one derives its expected path from ORVIK_HOME and the program's version.
 */
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "halyard/host/crash_dump.h"
#include "halyard/common/diagnostics.h"
#include "halyard/common/stop_event.h"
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
    // FormatSizeUnit rescales its argument in place, so it must run before v is compared. 1536
    // comes back as 1.5 with MB, while exactly 1024 stays in KB: a value moves up a unit only
    // above 1024.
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
       L"\r\nErrorMessage: " +
           com::ErrorMessage(com::E_FAIL) + L"\r\nError Code: 80004005\r\nTracer: CSite::Run\r\n"},
      {com::ComError(com::MakeHResult(0x80040E14u)), L"COM Exception Recorded\r\n\r\nErrorMessage: " +
                                                         com::ErrorMessage(com::MakeHResult(0x80040E14u)) +
                                                         L"\r\nError Code: 80040e14\r\nTracer: CSite::Run\r\n"},
  };
  // The second error carries no source or description, and its expected record drops both lines
  // instead of printing empty labels.
  for (const auto& c : cases)
    EXPECT_EQ(FormatErrorRecord(L"COM Exception Recorded\r\n", c.error, L"CSite::Run"), c.expected);
}

TEST(Diagnostics, DumpNameCarriesTheVersion) {
  setenv("ORVIK_HOME", "/opt/orvik", 1);
  const std::wstring version = platform::sysinfo::Version() + L".0";
  EXPECT_EQ(VersionText(), version);
  EXPECT_EQ(DumpBaseName(), L"/opt/orvik/halyard_tests_" + version);
}

}  // namespace
