/*
 * Keeps a process-wide count of socket layer starts and lists the machine's IPv4 interfaces.
 * SocketInit raises the count and SocketShutDown lowers it; GetInterfaceList does both around its
 * own query, so it works without an earlier SocketInit and leaves the count as it found it.
 */
#include "keelson/runtime/net/socket_utility.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "platform/net/interface_list.h"
#include "platform/net/winsock_error.h"

namespace {
std::atomic<int> g_startups{0};
constexpr uint16_t kVersion22 = 0x0202;

bool Startup(CSocketStartupData* data) {
  CSocketStartupData local;
  CSocketStartupData& d = data ? *data : local;
  d.wVersion = kVersion22;
  d.wHighVersion = kVersion22;
  ++g_startups;
  return true;
}

int Cleanup() {
  int n = g_startups.load();
  // Lowers the count only from a positive value, so it cannot drop below 0. If two threads stop at
  // a count of 1, one exchanges 1 for 0; the other's exchange fails, reloads 0 and ends in the
  // error below.
  while (n > 0 && !g_startups.compare_exchange_weak(n, n - 1)) {
  }
  if (n <= 0) {
    platform::net::SetLastWsaError(platform::net::kWsaNotinitialised);
    return -1;
  }
  return 0;
}
}  // namespace

int CSocketUtility::SocketInit(CSocketStartupData* data) {
  CSocketStartupData local;
  CSocketStartupData& d = data ? *data : local;
  if (!Startup(&d)) return 0;
  if (d.wVersion != kVersion22) {
    Cleanup();
    return 0;
  }
  return 1;
}

int CSocketUtility::SocketShutDown() { return Cleanup(); }

int CSocketUtility::StartupCount() { return g_startups.load(); }

bool CSocketUtility::GetInterfaceList(CInterfaceInfo* list, int* count) {
  if (!count) return false;
  // Balanced start and stop for this call alone.
  if (!Startup(nullptr)) return false;
  std::vector<platform::net::InterfaceInfo> found;
  bool ok = platform::net::GetInterfaceList(found);
  // Checked before anything is written, so a list that is too small stays untouched instead of
  // being partly filled.
  if (ok && (static_cast<int>(found.size()) > *count || !list)) {
    platform::net::SetLastWsaError(platform::net::kWsaEfault);
    ok = false;
  }
  if (ok) {
    for (size_t i = 0; i < found.size(); ++i) {
      CInterfaceInfo& r = list[i];
      // Clears the eight bytes of each 24-byte address field that the 16-byte IPv4 structure does
      // not cover.
      std::memset(&r, 0, sizeof r);
      r.iiFlags = found[i].flags;
      r.iiAddress.AddressIn = found[i].address;
      r.iiBroadcastAddress.AddressIn = found[i].broadcast;
      r.iiNetmask.AddressIn = found[i].netmask;
    }
    *count = static_cast<int>(found.size());
  }
  Cleanup();
  return ok;
}
