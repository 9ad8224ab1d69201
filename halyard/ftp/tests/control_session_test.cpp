// The control session on loopback, on the engine framework alone (no server object): greeting,
// line reading, dispatch by state, replies and the close after the last reply.
#include <gtest/gtest.h>

#include <string>

#include "halyard/ftp/tests/loopback_session.h"

using namespace halyard;
using halyard::test_support::Eventually;

namespace {

class ControlSessionTest : public halyard::test_support::LoopbackSessionTest {};

}  // namespace

TEST_F(ControlSessionTest, GreetsAndAnswersEachCommandByTheSessionState) {
  const int fd = Connect();
  EXPECT_EQ(Line(fd), "220 Orvik FTP Server. Service Ready\r\n");
  struct Exchange {
    const char* line;
    const char* reply;
  };
  const Exchange steps[] = {
      {"FEAT\r\n", "503 Bad sequence of commands.\r\n"},
      {"PASS early\r\n", "503 Bad sequence of commands.\r\n"},
      {"CLNT tool\r\n", "530 Not logged in.\r\n"},
      {"UTF8\r\n", "503 Bad sequence of commands.\r\n"},
      {"HELLO\r\n", "502 Command not implemented.\r\n"},
      {" USER lead\r\n", "502 Command not implemented.\r\n"},
      {"USER\r\n", "501 Syntax error in parameters or arguments.\r\n"},
      {"QUIT now\r\n", "501 Syntax error in parameters or arguments. End of line expected\r\n"},
      {"user alice\r\n", "331 User name okay, need password.\r\n"},
      {"USER bob\r\n", "530 Not logged in.\r\n"},
      {"CLNT tool\r\n", "503 Bad sequence of commands.\r\n"},
      {"PASS\r\n", "501 Syntax error in parameters or arguments.\r\n"},
  };
  for (const Exchange& e : steps) {
    Send(fd, e.line);
    EXPECT_EQ(Line(fd), e.reply) << e.line;
  }
  Send(fd, "QUIT\r\n");
  EXPECT_EQ(Line(fd), "221 Goodbye.\r\n");
  EXPECT_TRUE(Closed(fd));
}

TEST_F(ControlSessionTest, PipelinedAndSplitLinesAreEachAnsweredInOrder) {
  const int fd = Connect();
  ASSERT_EQ(Line(fd), "220 Orvik FTP Server. Service Ready\r\n");
  // A line in pieces is answered once, when its end arrives.
  Send(fd, "US");
  Send(fd, "ER a");
  Send(fd, "\r");
  Send(fd, "\nFEAT\r\nUSER b\r\nNOOP\r\n");
  EXPECT_EQ(Line(fd), "331 User name okay, need password.\r\n");
  EXPECT_EQ(Line(fd), "503 Bad sequence of commands.\r\n");
  EXPECT_EQ(Line(fd), "530 Not logged in.\r\n");
  EXPECT_EQ(Line(fd), "503 Bad sequence of commands.\r\n");
  // Lines after QUIT in the same receive are not handled.
  Send(fd, "QUIT\r\nUSER c\r\n");
  EXPECT_EQ(Line(fd), "221 Goodbye.\r\n");
  EXPECT_TRUE(Closed(fd));
}

TEST_F(ControlSessionTest, LongLinesAreRefusedAndTheirRestSkipped) {
  const int fd = Connect();
  ASSERT_EQ(Line(fd), "220 Orvik FTP Server. Service Ready\r\n");
  const std::string tooLong = "553 Requested action not taken (line too long).\r\n";
  // 500 characters with the line end pass; 501 do not.
  Send(fd, "USER " + std::string(493, 'a') + "\r\n");
  EXPECT_EQ(Line(fd), "331 User name okay, need password.\r\n");
  Send(fd, "USER " + std::string(494, 'b') + "\r\n");
  EXPECT_EQ(Line(fd), tooLong);
  // Multi-byte characters count as characters, not bytes.
  Send(
      fd, "USER " + [] {
        std::string s;
        for (int i = 0; i < 400; ++i) s += "\xc3\xa9";
        return s;
      }() + "\r\n");
  EXPECT_EQ(Line(fd), "530 Not logged in.\r\n");
  // Text that never ends is refused once; everything up to its line end is dropped.
  for (int i = 0; i < 20; ++i) Send(fd, std::string(1000, 'x'));
  EXPECT_EQ(Line(fd), tooLong);
  Send(fd, std::string(100, 'y') + "\r\nQUIT\r\n");
  EXPECT_EQ(Line(fd), "221 Goodbye.\r\n");
  EXPECT_TRUE(Closed(fd));
}

TEST_F(ControlSessionTest, RefusedLoginSaysTheConnectionClosesAndCloses) {
  const int fd = Connect();
  ASSERT_EQ(Line(fd), "220 Orvik FTP Server. Service Ready\r\n");
  Send(fd, "USER nobody\r\nPASS wrong\r\nNOOP\r\n");
  EXPECT_EQ(Line(fd), "331 User name okay, need password.\r\n");
  const std::string first = Line(fd);
  EXPECT_EQ(first.compare(0, 4, "530-"), 0) << first;
  std::string last = first;
  while (last.compare(0, 4, "530-") == 0) last = Line(fd);
  EXPECT_EQ(last, "530 closing control connection.\r\n");
  EXPECT_TRUE(Closed(fd));
}

TEST_F(ControlSessionTest, ClientsThatGoAwayLeaveNoSessionBehind) {
  for (int i = 0; i < 20; ++i) {
    const int fd = Connect();
    ASSERT_EQ(Line(fd), "220 Orvik FTP Server. Service Ready\r\n");
    if (i % 2) Send(fd, "USER x\r\nNO");
  }
  for (int fd : clients_) close(fd);
  clients_.clear();
  // Every closed client's session is gone.
  EXPECT_TRUE(Eventually(
      [&] {
        registry_->OnGarbageCollection();
        return CFTPProtocol::LiveSessions() == 0;
      },
      std::chrono::milliseconds(20000)));
}
