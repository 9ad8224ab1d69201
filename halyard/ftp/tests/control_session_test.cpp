// The control session on loopback, on the engine framework alone (no server object): greeting,
// line reading, dispatch by state, replies and the close after the last reply.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "halyard/ftp/ftp_protocol.h"
#include "halyard/host/service_base_manager.h"
#include "halyard/host/tests/eventually.h"

using namespace halyard;
using halyard::test_support::Eventually;

namespace {

class ControlSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvik-session-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    setenv("ORVIK_HOME", dir_.c_str(), 1);
    setenv("ORVIK_EVENTLOG", (dir_ + "/events.log").c_str(), 1);
    ASSERT_TRUE(InitializeCleanupPool());
    ASSERT_TRUE(InitializeSocketEventPool(3));
    registry_ = CServiceBaseManager::CreateSingleton();
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener_, 64), 0);
    socklen_t length = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
  }

  void TearDown() override {
    for (int fd : clients_) close(fd);
    close(listener_);
    EXPECT_TRUE(Eventually(
        [&] {
          registry_->OnGarbageCollection();
          return CFTPProtocol::LiveSessions() == 0;
        },
        std::chrono::milliseconds(20000)));
    ShutdownSocketEventPool();
    CServiceBaseManager::ReleaseSingleton();
    ShutdownCleanupPool();
    std::filesystem::remove_all(dir_);
  }

  int Connect() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    clients_.push_back(fd);
    const int accepted = accept(listener_, nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    EXPECT_NE(CFTPProtocol::AcceptConnection(accepted), nullptr);
    return fd;
  }

  static void Send(int fd, const std::string& bytes) {
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // The next reply line (CR LF included); empty when the connection ended.
  std::string Line(int fd) {
    std::string& pending = pending_[fd];
    for (;;) {
      size_t eol = pending.find("\r\n");
      if (eol != std::string::npos) {
        std::string line = pending.substr(0, eol + 2);
        pending.erase(0, eol + 2);
        return line;
      }
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return {};
      pending.append(buf, static_cast<size_t>(n));
    }
  }

  // True when the server closed the connection (after any reply lines still unread).
  bool Closed(int fd) {
    char c;
    return pending_[fd].empty() && recv(fd, &c, 1, 0) == 0;
  }

  std::string dir_;
  CServiceBaseManager* registry_ = nullptr;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::vector<int> clients_;
  std::map<int, std::string> pending_;
};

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
  Send(fd, "USER " + [] { std::string s; for (int i = 0; i < 400; ++i) s += "\xc3\xa9"; return s; }() + "\r\n");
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
