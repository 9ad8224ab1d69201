// The address-change watch: which netlink messages count, and the reading thread's callback and
// stop, fed through a datagram pair in place of the kernel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/netwatch/address_watch.h"

namespace platform::netwatch {
namespace {

// Builds one netlink message: a header, then an ifaddrmsg at NLMSG_HDRLEN, all other bytes zero.
// The vector has the padded size, so messages can be joined end to end and the next header still
// starts where the parser steps to.
std::vector<unsigned char> Message(uint16_t type, unsigned char family) {
  std::vector<unsigned char> m(NLMSG_SPACE(sizeof(ifaddrmsg)), 0);
  nlmsghdr h{};
  h.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  h.nlmsg_type = type;
  std::memcpy(m.data(), &h, sizeof h);
  ifaddrmsg a{};
  a.ifa_family = family;
  std::memcpy(m.data() + NLMSG_HDRLEN, &a, sizeof a);
  return m;
}

TEST(AddressChange, OnlyIPv4AddressMessagesCount) {
  struct Case {
    std::vector<unsigned char> data;
    bool change;
  };
  // The link message comes first, so the answer is true only if the parser steps over it and reads
  // the second message. Its AF_INET byte also shows that family alone is not enough.
  std::vector<unsigned char> both = Message(RTM_NEWLINK, AF_INET);
  const std::vector<unsigned char> del = Message(RTM_DELADDR, AF_INET);
  both.insert(both.end(), del.begin(), del.end());
  std::vector<unsigned char> lying = Message(RTM_NEWADDR, AF_INET);
  // On a little-endian machine this is the low byte of nlmsg_len: 24 becomes 255, more than the 24
  // bytes present.
  lying[0] = 0xFF;  // a length beyond the datagram
  const Case cases[] = {
      {Message(RTM_NEWADDR, AF_INET), true},
      {Message(RTM_DELADDR, AF_INET), true},
      {Message(RTM_NEWADDR, AF_INET6), false},
      {Message(RTM_NEWLINK, AF_INET), false},
      {both, true},
      {lying, false},
      {std::vector<unsigned char>(3, 0), false},
      {{}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(IsIPv4AddressChange(cases[i].data.data(), cases[i].data.size()), cases[i].change) << i;
}

TEST(AddressWatch, CallsBackForChangesAndStopsPromptly) {
  int pair[2];
  // A datagram pair keeps message boundaries as netlink does, so each send reaches OnReady as one
  // datagram.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  std::atomic<int> calls{0};
  AddressWatch watch;
  ASSERT_TRUE(watch.StartOn(pair[0], [&] { ++calls; }));
  // A second start is refused while the first runs and must leave the first callback in place.
  EXPECT_FALSE(watch.StartOn(pair[0], [] {}));
  // The IPv6 message goes first. Datagrams are read in order, so by the time two calls are counted
  // it has been handled, and a wrong callback for it would show.
  for (const auto& m : {Message(RTM_NEWADDR, AF_INET6), Message(RTM_NEWADDR, AF_INET), Message(RTM_DELADDR, AF_INET)})
    ASSERT_EQ(send(pair[1], m.data(), m.size(), 0), static_cast<ssize_t>(m.size()));
  // Waits at most about two seconds, 200 rounds of 10 ms, and leaves early once both calls are in.
  for (int i = 0; i < 200 && calls.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(calls.load(), 2);
  watch.Stop();
  EXPECT_FALSE(watch.IsRunning());
  // Only the sending end is closed here; the watch took over pair[0].
  close(pair[1]);
}

TEST(AddressWatch, SubscribesToTheKernelsAddressChanges) {
  AddressWatch watch;
  ASSERT_TRUE(watch.Start([] {}));
  EXPECT_TRUE(watch.IsRunning());
  watch.Stop();
}

}  // namespace
}  // namespace platform::netwatch
