#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "bowsprit/data/format_com_error.h"
#include "platform/text/text.h"

namespace bowsprit {
namespace {

namespace text = platform::text;
using platform::com::ComError;

TEST(FormatComError, ComposesTheReportAndWritesNothing) {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvik-bowsprit-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path events = std::filesystem::path(pattern) / "events.log";
  setenv("ORVIK_EVENTLOG", events.c_str(), 1);
  ComError e(platform::com::MakeHResult(0x80040E14u), L"Microsoft JET Database Engine", L"Syntax error");
  std::wstring report = FormatComError(e);
  EXPECT_EQ(report.rfind(L"\tCode = 80040e14 Msg: ", 0), 0u) << text::ToUtf8(report);
  EXPECT_NE(
      report.find(L" Msg: " + e.ErrorMessage() + L" Source: Microsoft JET Database Engine Description: Syntax error"),
      std::wstring::npos)
      << text::ToUtf8(report);
  EXPECT_FALSE(std::filesystem::exists(events));
  unsetenv("ORVIK_EVENTLOG");
  std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace bowsprit
