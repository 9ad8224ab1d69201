/*
 * Walks the getifaddrs list once and copies each IPv4 entry into a record, translating the
 * system's flag bits to the Winsock ones.
 */
#include "platform/net/interface_list.h"

#include <ifaddrs.h>
#include <net/if.h>

namespace platform::net {

bool GetInterfaceList(std::vector<InterfaceInfo>& out) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  // Cleared only after the list was read, so a failure leaves the caller's records alone.
  out.clear();
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface without an address has a null ifa_addr.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    InterfaceInfo info;
    if (a->ifa_flags & IFF_UP) info.flags |= kIffUp;
    if (a->ifa_flags & IFF_BROADCAST) info.flags |= kIffBroadcast;
    if (a->ifa_flags & IFF_LOOPBACK) info.flags |= kIffLoopback;
    if (a->ifa_flags & IFF_POINTOPOINT) info.flags |= kIffPointToPoint;
    if (a->ifa_flags & IFF_MULTICAST) info.flags |= kIffMulticast;
    info.address = *reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (a->ifa_netmask) info.netmask = *reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
    info.netmask.sin_family = AF_INET;
    // On Linux this field shares storage with the point-to-point peer address, so the flag decides
    // its meaning.
    if ((a->ifa_flags & IFF_BROADCAST) && a->ifa_broadaddr)
      info.broadcast = *reinterpret_cast<const sockaddr_in*>(a->ifa_broadaddr);
    info.broadcast.sin_family = AF_INET;
    out.push_back(info);
  }
  freeifaddrs(list);
  return true;
}

}  // namespace platform::net
