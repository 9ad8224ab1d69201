#include "platform/net/socket_owner.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

sockaddr_in Address(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A loopback listener of this process.
struct Listener {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  Listener() {
    const sockaddr_in any = Address("127.0.0.1", 0);
    bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
    listen(fd, 4);
    sockaddr_in bound{};
    socklen_t n = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &n);
    port = ntohs(bound.sin_port);
  }
  ~Listener() { close(fd); }
};

// Our end of an accepted connection: the peer's address and our own.
struct Accepted {
  sockaddr_in peer{}, local{};
  int fd = -1;
  explicit Accepted(int listener) {
    socklen_t n = sizeof peer;
    fd = accept(listener, reinterpret_cast<sockaddr*>(&peer), &n);
    n = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n);
  }
  ~Accepted() { close(fd); }
};

// A child process that connects to the listener as `uid` (over IPv6 through the mapped address
// when `mapped`) and stays connected until the pipe closes.
pid_t ConnectAs(uint32_t uid, bool mapped, uint16_t port, const int hold[2]) {
  const pid_t child = fork();
  if (child != 0) return child;
  close(hold[1]);
  if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
  int fd;
  if (mapped) {
    fd = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) _exit(3);
  } else {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in to = Address("127.0.0.1", port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) _exit(3);
  }
  char c;
  while (read(hold[0], &c, 1) > 0) {
  }
  _exit(0);
}

}  // namespace

TEST(SocketOwner, TheOwnerOfTheFarEndOfALoopbackConnection) {
  if (geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  struct Case {
    uint32_t uid;
    bool mapped;
  } cases[] = {{0, false}, {65534, false}, {0, true}, {65534, true}, {4242, false}};
  Listener listener;
  for (const Case& c : cases) {
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    const pid_t child = ConnectAs(c.uid, c.mapped, listener.port, hold);
    close(hold[0]);
    {
      Accepted ours(listener.fd);
      ASSERT_GE(ours.fd, 0);
      EXPECT_EQ(platform::net::PeerSocketOwner(ours.peer, ours.local), std::optional<uint32_t>(c.uid))
          << "uid " << c.uid << (c.mapped ? " over IPv6" : "");
      // Our own end is no far end: the pair the other way round is a different socket.
      EXPECT_EQ(platform::net::PeerSocketOwner(ours.local, ours.peer), std::optional<uint32_t>(0u));
    }
    close(hold[1]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

TEST(SocketOwner, NoSocketHasAnUnknownPairOfAddresses) {
  Listener listener;
  EXPECT_EQ(platform::net::PeerSocketOwner(Address("127.0.0.1", listener.port), Address("127.0.0.9", 1)), std::nullopt);
}
