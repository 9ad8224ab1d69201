#include "platform/netwatch/address_watch.h"

#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform::netwatch {

bool IsIPv4AddressChange(const void* data, size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  size_t offset = 0;
  while (length - offset >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, bytes + offset, sizeof h);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > length - offset) return false;
    if ((h.nlmsg_type == RTM_NEWADDR || h.nlmsg_type == RTM_DELADDR) &&
        h.nlmsg_len >= NLMSG_LENGTH(sizeof(ifaddrmsg))) {
      ifaddrmsg a;
      std::memcpy(&a, bytes + offset + NLMSG_HDRLEN, sizeof a);
      if (a.ifa_family == AF_INET) return true;
    }
    const size_t step = NLMSG_ALIGN(h.nlmsg_len);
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
  if (IsRunning() || fd < 0) return false;
  m_wake = eventfd(0, EFD_CLOEXEC);
  if (m_wake < 0) return false;
  m_fd = fd;
  m_callback = std::move(callback);
  m_thread = std::thread([this] { Run(); });
  return true;
}

void AddressWatch::Run() {
  // Large enough for a batch of address messages; a longer datagram is cut and still counts.
  alignas(nlmsghdr) unsigned char buffer[16384];
  for (;;) {
    pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      // A netlink socket reports lost messages as an error: something changed, so say so.
      if (fds[0].revents & POLLERR) {
        int error = 0;
        socklen_t n = sizeof error;
        getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &n);
        if (error == ENOBUFS && m_callback) m_callback();
        if (error == ENOBUFS) continue;
      }
      return;
    }
    const ssize_t n = recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ENOBUFS) {
        if (m_callback) m_callback();
        continue;
      }
      return;
    }
    if (n == 0) continue;
    if (IsIPv4AddressChange(buffer, static_cast<size_t>(n)) && m_callback) m_callback();
  }
}

void AddressWatch::Stop() {
  if (m_thread.joinable()) {
    const uint64_t one = 1;
    ssize_t ignored = write(m_wake, &one, sizeof one);
    (void)ignored;
    if (m_thread.get_id() == std::this_thread::get_id()) m_thread.detach();
    else m_thread.join();
  }
  if (m_fd >= 0) close(m_fd);
  if (m_wake >= 0) close(m_wake);
  m_fd = m_wake = -1;
}

}  // namespace platform::netwatch
