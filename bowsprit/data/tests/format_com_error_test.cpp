/*
 * Checks how a ComError becomes a one-report text, and when and where that text is logged.
 * FormatComError only composes. ReportComError adds the time and the calling member and appends to
 * the file that ComErrorLogPath reads from ORVIK_COM_ERROR_LOG. AppendComErrorLog keeps that file
 * under a size limit. The tests steer all this through process-wide environment variables, so each
 * one must undo what it sets.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bowsprit/data/format_com_error.h"
#include "bowsprit/data/tests/data_fixture.h"
#include "platform/com/class_registry.h"
#include "platform/text/text.h"

namespace bowsprit {
namespace {

namespace text = platform::text;
using platform::com::ComError;

TEST(FormatComError, ComposesTheReportAndWritesNothing) {
  // mkdtemp overwrites the six X characters in place, so pattern holds the real folder name from
  // the next line on.
  std::string pattern = (std::filesystem::temp_directory_path() / "orvik-bowsprit-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path events = std::filesystem::path(pattern) / "events.log";
  setenv("ORVIK_EVENTLOG", events.c_str(), 1);
  ComError e(platform::com::MakeHResult(0x80040E14u), L"Microsoft JET Database Engine", L"Syntax error");
  std::wstring report = FormatComError(e);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // code is printed as eight lower-case hex digits without 0x.
  EXPECT_EQ(report.rfind(L"\tCode = 80040e14 Msg: ", 0), 0u) << text::ToUtf8(report);
  EXPECT_NE(
      report.find(L" Msg: " + e.ErrorMessage() + L" Source: Microsoft JET Database Engine Description: Syntax error"),
      std::wstring::npos)
      << text::ToUtf8(report);
  EXPECT_FALSE(std::filesystem::exists(events));
  unsetenv("ORVIK_EVENTLOG");
  std::filesystem::remove_all(pattern);
}

// A scratch folder, and ORVIK_COM_ERROR_LOG as each test sets it, undone when the test ends.
class ComErrorLogTest : public testing::ProgramFolderTest {
 protected:
  // The variable is cleared first so that a later test in the same process starts with logging
  // unset.
  void TearDown() override {
    unsetenv("ORVIK_COM_ERROR_LOG");
    ProgramFolderTest::TearDown();
  }
  static std::string Read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(ComErrorLogTest, TheSettingChoosesTheLog) {
  const std::string named = Path("named.log").string();
  // Unset, empty and "0" give no path, "1" and "on" give the default file in the socket folder,
  // and a path is used as it stands.
  struct Case {
    const char* value;  // null: unset
    std::string log;
  } cases[] = {{nullptr, ""},
               {"", ""},
               {"0", ""},
               {named.c_str(), named},
               {"1", platform::com::SocketFolder() + "/com-errors.log"},
               {"on", platform::com::SocketFolder() + "/com-errors.log"}};
  for (const Case& c : cases) {
    if (c.value) setenv("ORVIK_COM_ERROR_LOG", c.value, 1);
    else unsetenv("ORVIK_COM_ERROR_LOG");
    EXPECT_EQ(ComErrorLogPath(), c.log) << (c.value ? c.value : "(unset)");
  }
}

// The log names the function that called ReportComError, so renaming or inlining this by hand
// breaks the expected line below.
void FailingMember(const ComError& e) { ReportComError(e); }

TEST_F(ComErrorLogTest, AReportReachesTheLogOnlyWhenAsked) {
  const std::filesystem::path log = Path("errors.log");
  ComError e(platform::com::MakeHResult(0x80040E21u), L"Orvik DB", L"refused\nby the provider");
  setenv("ORVIK_COM_ERROR_LOG", "0", 1);
  FailingMember(e);
  // Path("") is the scratch folder itself, so this rules out a log under any name there.
  EXPECT_TRUE(std::filesystem::is_empty(Path("")));

  setenv("ORVIK_COM_ERROR_LOG", log.c_str(), 1);
  FailingMember(e);
  FailingMember(e);
  const std::string logged = Read(log);
  std::string report = text::ToUtf8(FormatComError(e));
  // The description holds a line feed, which the log turns into a space to keep one report on one
  // line.
  report.replace(report.find('\n'), 1, " ");
  const std::string line = "bowsprit::{anonymous}::FailingMember" + report + "\n";
  // Two lines, each the time, the member that caught the error and its report on one line.
  ASSERT_EQ(logged.size(), 2 * (20 + line.size())) << logged;
  // The first 20 characters are a 19-character time and a space. They vary from run to run, so
  // they are skipped and only their shape is checked below.
  EXPECT_EQ(logged.substr(20, line.size()), line) << logged;
  EXPECT_EQ(logged.substr(20 + line.size() + 20), line) << logged;
  EXPECT_EQ(logged[4], '-');
  EXPECT_EQ(logged[19], ' ');
}

TEST_F(ComErrorLogTest, ALogThatWouldPassItsLimitIsMovedAside) {
  const std::string log = Path("errors.log").string();
  const std::string line(48, 'x');
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(AppendComErrorLog(log, line + std::to_string(i % 10), 200));
  // 50 bytes a line: four lines a file, the newest in the log, the four before them moved aside.
  EXPECT_EQ(Read(log), line + "6\n" + line + "7\n" + line + "8\n" + line + "9\n");
  EXPECT_EQ(Read(log + ".1"), line + "2\n" + line + "3\n" + line + "4\n" + line + "5\n");
  // Only one older file is kept; each move replaces the one before.
  EXPECT_FALSE(std::filesystem::exists(log + ".2"));
}

}  // namespace
}  // namespace bowsprit
