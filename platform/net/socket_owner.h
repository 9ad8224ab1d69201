#pragma once
// Who owns the other end of a TCP connection on this machine, from the kernel's socket tables.
#include <cstdint>
#include <netinet/in.h>
#include <optional>

namespace platform::net {

// The user id owning the socket whose own address is `peer` and whose remote address is `local`,
// that is the far end of our connection from `local` to `peer`, when that end is a socket of
// this machine (a loopback peer). An IPv6 socket connected through an IPv4-mapped address is
// found too. None when no socket of the tables has that pair of addresses.
std::optional<uint32_t> PeerSocketOwner(const sockaddr_in& peer, const sockaddr_in& local);

// The user id the process runs as (its effective one).
uint32_t ProcessUser();

}  // namespace platform::net
