#pragma once
// One IPv4 socket address, exactly the sixteen bytes the socket calls take, so that a pointer to
// the object can be handed to them unchanged.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

class CSocketAddress : public sockaddr_in {
 public:
  // AF_INET, port 0, the "any" address.
  CSocketAddress();
  CSocketAddress(const sockaddr& sa);
  CSocketAddress(const sockaddr_in& sin);
  // Address and port in host byte order.
  CSocketAddress(uint32_t addressHost, uint16_t portHost);
  // Dotted-decimal text (empty: "any"); text that does not parse gives 255.255.255.255.
  CSocketAddress(const std::wstring& text, uint16_t portHost);
  CSocketAddress(const CSocketAddress&) = default;
  CSocketAddress& operator=(const CSocketAddress&) = default;
  CSocketAddress& operator=(const sockaddr& sa);
  CSocketAddress& operator=(const sockaddr_in& sin);

  std::wstring DottedDecimal() const;
  uint16_t Port() const;    // host byte order
  uint32_t IPAddr() const;  // host byte order

  // The address only; the port takes no part.
  bool operator==(const CSocketAddress& other) const;
  bool operator!=(const CSocketAddress& other) const { return !(*this == other); }
  // Orders by the stored address read as a little-endian number: the last byte of the dotted
  // form weighs most.
  bool operator<(const CSocketAddress& other) const;
  // 1 when both the address and the port are equal.
  int ReallyEqual(const CSocketAddress& other) const;

  operator sockaddr() const;
  operator sockaddr*() { return reinterpret_cast<sockaddr*>(static_cast<sockaddr_in*>(this)); }
  operator const sockaddr*() const { return reinterpret_cast<const sockaddr*>(static_cast<const sockaddr_in*>(this)); }
  operator sockaddr_in*() { return this; }
  operator const sockaddr_in*() const { return this; }
};

static_assert(sizeof(CSocketAddress) == 16, "a socket address is the sixteen-byte IPv4 structure");
