/*
 * Checks both outlets of a report: the capture file named by ORVIK_EVENTLOG, compared byte for
 * byte, and a datagram socket the test binds in place of the system logger. Each test works in its
 * own temporary folder. The variable belongs to the whole process, so the logger test clears it
 * first: a captured entry would also make Report return true and hide an absent logger.
 */
#include "platform/eventlog/eventlog.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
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
    // CR, LF, tab and backslash each need an escape; U+00E9 must come out as the two UTF-8 bytes
    // C3 A9.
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

// A stand-in for the system logger: a datagram socket bound at a path.
int BindLogger(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zeroed and its last path byte left alone, so the path stays terminated; a longer one
  // is cut.
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Waits at most two seconds; a missing datagram gives an empty string, so the caller's find fails
// instead of hanging.
std::string Receive(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 2000) != 1) return {};
  char buf[4096];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(EventLog, ReachesTheSystemLoggerAgainAfterItComesBackOrRestarts) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvik-eventlog-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string path = tmpl + "/log";
  unsetenv("ORVIK_EVENTLOG");
  Source src(L"Orvik FTP Service", path);
  const std::vector<std::wstring> text = {L"line one\r\nline two"};
  // No logger yet: nothing is written anywhere.
  EXPECT_FALSE(src.Report(kError, 2, 123, text));

  int logger = BindLogger(path);
  EXPECT_TRUE(src.Report(kError, 2, 123, text));
  const std::string first = Receive(logger);
  EXPECT_NE(first.find("Orvik-FTP-Service["), std::string::npos) << first;
  // CR and LF each become a blank, hence the two blanks.
  EXPECT_NE(first.find("]: event 123 (error, category 2): line one  line two"), std::string::npos) << first;

  // The logger restarts: its socket is a new one at the same path.
  close(logger);
  // Closing the socket leaves its file behind, and bind fails on an existing path.
  unlink(path.c_str());
  logger = BindLogger(path);
  EXPECT_TRUE(src.Report(kWarning, 4, 121, text));
  EXPECT_NE(Receive(logger).find("event 121 (warning, category 4)"), std::string::npos);
  close(logger);
  unlink(path.c_str());
  rmdir(tmpl.c_str());
}

}  // namespace
