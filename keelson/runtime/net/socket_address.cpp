/*
 * Converts IPv4 endpoints between text, host-order numbers and the sixteen-byte structure of the
 * socket calls. Address and port are stored in network byte order: the constructors taking numbers
 * or text swap on the way in, Port and IPAddr swap back on the way out, and the comparisons work
 * on the stored bytes without swapping.
 */
#include "keelson/runtime/net/socket_address.h"

#include <arpa/inet.h>
#include <cstring>

#include "platform/text/text.h"

namespace {
uint32_t LittleEndianValue(const in_addr& a) {
  const auto* b = reinterpret_cast<const unsigned char*>(&a.s_addr);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
}  // namespace

CSocketAddress::CSocketAddress() : sockaddr_in{} { sin_family = AF_INET; }

// Copies the family as it comes, without checking it, so the source must already hold an IPv4
// address.
CSocketAddress::CSocketAddress(const sockaddr& sa) { std::memcpy(static_cast<sockaddr_in*>(this), &sa, 16); }

CSocketAddress::CSocketAddress(const sockaddr_in& sin) : sockaddr_in(sin) {}

CSocketAddress::CSocketAddress(uint32_t addressHost, uint16_t portHost) : sockaddr_in{} {
  sin_family = AF_INET;
  sin_port = htons(portHost);
  sin_addr.s_addr = htonl(addressHost);
}

CSocketAddress::CSocketAddress(const std::wstring& text, uint16_t portHost) : sockaddr_in{} {
  sin_family = AF_INET;
  sin_port = htons(portHost);
  if (text.empty()) {
    sin_addr.s_addr = INADDR_ANY;
  } else {
    std::string ansi = platform::text::ToAnsi(text);
    sin_addr.s_addr = inet_addr(ansi.c_str());  // INADDR_NONE when it does not parse
  }
}

CSocketAddress& CSocketAddress::operator=(const sockaddr& sa) {
  std::memcpy(static_cast<sockaddr_in*>(this), &sa, 16);
  return *this;
}

CSocketAddress& CSocketAddress::operator=(const sockaddr_in& sin) {
  std::memcpy(static_cast<sockaddr_in*>(this), &sin, 16);
  return *this;
}

std::wstring CSocketAddress::DottedDecimal() const {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sin_addr, buf, sizeof buf);
  return platform::text::FromAnsi(buf);
}

uint16_t CSocketAddress::Port() const { return ntohs(sin_port); }

uint32_t CSocketAddress::IPAddr() const { return ntohl(sin_addr.s_addr); }

bool CSocketAddress::operator==(const CSocketAddress& other) const { return sin_addr.s_addr == other.sin_addr.s_addr; }

// Leaves the port out, as operator== does, so an ordered container keyed by this class holds one
// entry per address whatever the ports.
bool CSocketAddress::operator<(const CSocketAddress& other) const {
  return LittleEndianValue(sin_addr) < LittleEndianValue(other.sin_addr);
}

int CSocketAddress::ReallyEqual(const CSocketAddress& other) const {
  return sin_port == other.sin_port && sin_addr.s_addr == other.sin_addr.s_addr ? 1 : 0;
}

CSocketAddress::operator sockaddr() const {
  sockaddr sa;
  std::memcpy(&sa, static_cast<const sockaddr_in*>(this), 16);
  return sa;
}
