/*
 * Watches a route netlink socket for IPv4 address changes and turns them into plain callbacks.
 * Start opens and binds the socket, and StartOn hands the descriptor to m_reader, which calls
 * OnReady with poll results. OnReady takes one datagram per call and lets IsIPv4AddressChange
 * decide whether it counts. Lost messages count as a change too, so a callback means "look again"
 * and carries no detail.
 */
#include "platform/netwatch/address_watch.h"

#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform::netwatch {

bool IsIPv4AddressChange(const void* data, size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  size_t offset = 0;
  // offset never passes length, so the unsigned subtraction cannot wrap; 3 bytes of input skip the
  // loop.
  while (length - offset >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    // Copied out because the caller's bytes need not be aligned for nlmsghdr.
    std::memcpy(&h, bytes + offset, sizeof h);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > length - offset) return false;
    if ((h.nlmsg_type == RTM_NEWADDR || h.nlmsg_type == RTM_DELADDR) &&
        h.nlmsg_len >= NLMSG_LENGTH(sizeof(ifaddrmsg))) {
      ifaddrmsg a;
      std::memcpy(&a, bytes + offset + NLMSG_HDRLEN, sizeof a);
      if (a.ifa_family == AF_INET) return true;
    }
    const size_t step = NLMSG_ALIGN(h.nlmsg_len);
    // The last message may come without its padding: a length of 21 steps 24, past the end of a
    // 21-byte datagram, and the walk ends there.
    if (step > length - offset) break;
    offset += step;
  }
  return false;
}

bool AddressWatch::Start(Callback callback) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return false;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(fd);
    return false;
  }
  if (!StartOn(fd, std::move(callback))) {
    close(fd);
    return false;
  }
  return true;
}

bool AddressWatch::StartOn(int fd, Callback callback) {
  // Checked before m_callback is replaced, since the running reader may be calling it.
  if (IsRunning() || fd < 0) return false;
  m_callback = std::move(callback);
  return m_reader.Start(fd, [this](short revents) { return OnReady(revents); });
}

bool AddressWatch::OnReady(short revents) {
  const int fd = m_reader.Descriptor();
  if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
    // A netlink socket reports lost messages as an error: something changed, so say so.
    if (revents & POLLERR) {
      int error = 0;
      socklen_t n = sizeof error;
      // Reading SO_ERROR also clears it, so one overflow is not reported again by the next poll.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &n);
      if (error == ENOBUFS && m_callback) m_callback();
      if (error == ENOBUFS) return true;
    }
    return false;
  }
  // Large enough for a batch of address messages; a longer datagram is cut and still counts.
  alignas(nlmsghdr) unsigned char buffer[16384];
  // MSG_DONTWAIT keeps a false wake-up from blocking the thread; it shows as EAGAIN, which counts
  // as nothing to do.
  const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return true;
    if (errno == ENOBUFS) {
      if (m_callback) m_callback();
      return true;
    }
    return false;
  }
  if (n > 0 && IsIPv4AddressChange(buffer, static_cast<size_t>(n)) && m_callback) m_callback();
  return true;
}

void AddressWatch::Stop() { m_reader.Stop(); }

}  // namespace platform::netwatch
