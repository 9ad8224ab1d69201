#include "platform/net/socket_owner.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace platform::net {
namespace {

// An address as the tables write it: the address's bytes read as one host-order word (four
// words for IPv6), in hex, then the port in hex.
std::string TableAddress4(const sockaddr_in& a) {
  char text[32];
  std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(a.sin_addr.s_addr),
                static_cast<unsigned>(ntohs(a.sin_port)));
  return text;
}

std::string TableAddressMapped6(const sockaddr_in& a) {
  const unsigned char prefix[4] = {0, 0, 0xFF, 0xFF};
  uint32_t word;
  std::memcpy(&word, prefix, sizeof word);
  char text[64];
  std::snprintf(text, sizeof text, "0000000000000000%08X%08X:%04X", static_cast<unsigned>(word),
                static_cast<unsigned>(a.sin_addr.s_addr), static_cast<unsigned>(ntohs(a.sin_port)));
  return text;
}

// The uid of the table row with these two addresses.
std::optional<uint32_t> FindInTable(const char* path, const std::string& own, const std::string& remote) {
  std::ifstream table(path);
  std::string line;
  if (!std::getline(table, line)) return std::nullopt;  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, ownText, remoteText, state, queues, timer, retransmits;
    unsigned long uid = 0;
    if (!(fields >> slot >> ownText >> remoteText >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (ownText == own && remoteText == remote) return static_cast<uint32_t>(uid);
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint32_t> PeerSocketOwner(const sockaddr_in& peer, const sockaddr_in& local) {
  if (auto uid = FindInTable("/proc/net/tcp", TableAddress4(peer), TableAddress4(local))) return uid;
  return FindInTable("/proc/net/tcp6", TableAddressMapped6(peer), TableAddressMapped6(local));
}

uint32_t ProcessUser() { return static_cast<uint32_t>(geteuid()); }

}  // namespace platform::net
