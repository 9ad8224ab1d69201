#pragma once
// The machine's IPv4 interfaces, in the shape of the Winsock interface-information record.
#include <cstdint>
#include <netinet/in.h>
#include <vector>

namespace platform::net {

// Interface flags with their Winsock values.
inline constexpr uint32_t kIffUp = 0x1;
inline constexpr uint32_t kIffBroadcast = 0x2;
inline constexpr uint32_t kIffLoopback = 0x4;
inline constexpr uint32_t kIffPointToPoint = 0x8;
inline constexpr uint32_t kIffMulticast = 0x10;

struct InterfaceInfo {
  uint32_t flags = 0;
  sockaddr_in address{};
  sockaddr_in broadcast{};
  sockaddr_in netmask{};
};

// Every IPv4 address of the machine (one record per address); false when the list cannot be read.
bool GetInterfaceList(std::vector<InterfaceInfo>& out);

}  // namespace platform::net
