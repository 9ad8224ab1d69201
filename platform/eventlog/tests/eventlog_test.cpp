#include "platform/eventlog/eventlog.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace platform::eventlog;

namespace {

TEST(EventLog, EachEntryIsOneCaptureLine) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvik-eventlog-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;
  const std::string file = std::string(dir) + "/events.log";
  setenv("ORVIK_EVENTLOG", file.c_str(), 1);
  {
    Source src(L"Orvik FTP Service");
    std::vector<std::wstring> one = {L"Mon, 01 Jan 2024 (00:00:00) - line\r\n\tSTACK \\ \u00E9"};
    EXPECT_TRUE(src.Report(kError, 2, 123, one));
    Source maint(L"Maintenance");
    std::vector<std::wstring> two = {L"a", L"b"};
    EXPECT_TRUE(maint.Report(kWarning, 4, 121, two));
  }
  unsetenv("ORVIK_EVENTLOG");
  std::ifstream in(file);
  std::stringstream all;
  all << in.rdbuf();
  EXPECT_EQ(all.str(),
            "error\t2\t123\tOrvik FTP Service\tMon, 01 Jan 2024 (00:00:00) - line\\r\\n\\tSTACK \\\\ \xC3\xA9\n"
            "warning\t4\t121\tMaintenance\ta\tb\n");
  unlink(file.c_str());
  rmdir(dir.c_str());
}

}  // namespace
