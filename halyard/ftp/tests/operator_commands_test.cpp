// Operator commands delivered to a live control session on loopback (engine framework alone, no
// server object): messages to the client, the disconnects, and the commands that answer nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "halyard/ftp/ftp_protocol.h"
#include "halyard/host/service_base_manager.h"
#include "halyard/host/tests/eventually.h"

using namespace halyard;
using halyard::test_support::Eventually;

namespace {

class OperatorCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvik-operator-XXXXXX").string();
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
    ASSERT_EQ(listen(listener_, 16), 0);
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

  // A connected session and its client socket, past the greeting.
  CFTPProtocol* Connect(int& fd) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    clients_.push_back(fd);
    const int accepted = accept(listener_, nullptr, nullptr);
    CFTPProtocol* session = CFTPProtocol::AcceptConnection(accepted);
    EXPECT_NE(session, nullptr);
    EXPECT_EQ(Line(fd), "220 Orvik FTP Server. Service Ready\r\n");
    return session;
  }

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

  bool Closed(int fd) {
    char c;
    return pending_[fd].empty() && recv(fd, &c, 1, 0) == 0;
  }

  // Runs the command on a thread of its own, as operator commands arrive.
  static void Deliver(CFTPProtocol* session, int32_t code, const std::wstring& text) {
    std::thread([=] { session->ControlCommand(code, text); }).join();
  }

  std::string dir_;
  CServiceBaseManager* registry_ = nullptr;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::vector<int> clients_;
  std::map<int, std::string> pending_;
};

TEST_F(OperatorCommands, MessagesReachTheClientAsHelpLines) {
  int fd = -1;
  CFTPProtocol* session = Connect(fd);
  Deliver(session, 11117, L"");  // nothing at all
  Deliver(session, 11118, L"first part\u00ffsecond part");
  Deliver(session, 11117, L"one line");
  Deliver(session, 11116, L"");  // no transfer: nothing
  Deliver(session, 11120, L"10");  // credits: no reply
  Deliver(session, 11121, L"<SESSION_DATA/>");  // no user: nothing
  EXPECT_EQ(Line(fd), "214-first part\r\n");
  EXPECT_EQ(Line(fd), "214 second part\r\n");
  EXPECT_EQ(Line(fd), "214 one line\r\n");
  EXPECT_EQ(session->m_nSessionCredits, 10);
  // The session still answers: nothing else was queued in between.
  send(fd, "NOOP\r\n", 6, MSG_NOSIGNAL);
  EXPECT_EQ(Line(fd), "503 Bad sequence of commands.\r\n");
}

TEST_F(OperatorCommands, DisconnectsSendTheirReplyBeforeTheClose) {
  for (int32_t code : {11114, 11115, 11119}) {
    SCOPED_TRACE(code);
    int fd = -1;
    CFTPProtocol* session = Connect(fd);
    Deliver(session, code, L"");
    EXPECT_EQ(Line(fd), "221 Operator Initiated Disconnect. Goodbye\r\n");
    EXPECT_TRUE(Closed(fd));
  }
}

}  // namespace
