#pragma once
// Process-wide start and stop of the socket layer, and the machine's IPv4 interfaces.
#include <netinet/in.h>

#include <cstdint>

// What the start-up reports: the version granted (low byte major, high byte minor) and the
// highest version the layer supports.
struct CSocketStartupData {
  uint16_t wVersion = 0;
  uint16_t wHighVersion = 0;
};

// One interface record (76 bytes): flags, address, broadcast address, net mask.
union CSocketAddressGeneric {
  sockaddr_in AddressIn;
  unsigned char Reserved[24];
};
struct CInterfaceInfo {
  uint32_t iiFlags;
  CSocketAddressGeneric iiAddress;
  CSocketAddressGeneric iiBroadcastAddress;
  CSocketAddressGeneric iiNetmask;
};
static_assert(sizeof(CInterfaceInfo) == 76, "an interface record is 76 bytes");

class CSocketUtility {
 public:
  // Starts the socket layer asking for version 2.2; 1 when started with exactly 2.2. Every
  // success is matched by one SocketShutDown.
  static int SocketInit(CSocketStartupData* data = nullptr);
  // Stops it once: 0, or -1 (SOCKET_ERROR) when it was not started.
  static int SocketShutDown();
  // Fills up to *count records (the capacity in, the number of records out). False when the
  // list does not fit (the count is left as it was) or cannot be read.
  static bool GetInterfaceList(CInterfaceInfo* list, int* count);

  // How many start-ups are not yet matched by a stop.
  static int StartupCount();

 private:
  CSocketUtility() = default;
  ~CSocketUtility() = default;
};
