#pragma once
// A fixture for control sessions on loopback on the engine framework alone (no server object):
// each client connection the test makes is accepted and handed to a new session; at the end every
// session must have been deleted.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "halyard/ftp/ftp_protocol.h"
#include "halyard/engine/service_base_manager.h"
#include "halyard/engine/tests/engine_environment.h"
#include "halyard/engine/tests/eventually.h"

namespace halyard::test_support {

class LoopbackSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartTestEngines("orvik-session", dir_, registry_);
    if (HasFatalFailure()) return;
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
    StopTestEngines(dir_);
  }

  // A client connected to a new session (also handed back through `session`).
  int Connect(CFTPProtocol** session = nullptr) {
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
    CFTPProtocol* made = CFTPProtocol::AcceptConnection(accepted);
    EXPECT_NE(made, nullptr);
    if (session) *session = made;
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

}  // namespace halyard::test_support
