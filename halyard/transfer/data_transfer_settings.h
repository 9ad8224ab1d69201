#pragma once
// The settings a data transfer copies when it is made, and the arithmetic of its decisions that
// depends on nothing else: the passive port range, the data-peer rule, the bandwidth cap in
// force and the throttle that meets it.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>

#include "keelson/runtime/net/socket_address.h"

namespace halyard {

struct CDataTransferSettings {
  bool USE_PASSIVE_IP = false;
  std::wstring PASSIVE_IP;
  bool USE_DATAPORT_RANGE = false;
  int32_t MIN_DATAPORT = 1024;
  int32_t MAX_DATAPORT = 65535;
  int32_t DEFAULT_PORT = 21;
  bool USE_RFCDEFAULT_PORT = false;
  bool DATAIP_BIND_CONTROLIP = false;
  int32_t DATA_CONNECTION_TIMEOUT = 15;  // seconds
  int32_t DATA_TRANSFER_TIMEOUT = 60;    // seconds
  bool ENABLE_DATA_TRANSFER_TIMEOUT = true;
  int32_t SEND_BUFFERS = 5;
  int32_t SEND_BUFFER_SIZE = 262144;
  int32_t SEND_TRANSFER_SIZE = 0;
  int32_t RECV_BUFFER_SIZE = 65535;
  int32_t RECV_TRANSFER_SIZE = 0;
  int32_t TRANSFER_UPDATE_RESOLUTION = 2;  // seconds
  int32_t TCP_NO_DELAY = 0;                // 0 leave alone, 1 Nagle on, 2 TCP_NODELAY
  int32_t MODE_Z_CONFIG = 0;
  bool USE_BANDWIDTH_CAP = false;
  int32_t BANDWIDTH_CAP = 0;  // KB/s
  bool USE_UPLOAD_CAP = false;
  int32_t UPLOAD_CAP = 1;  // KB/s
  bool SHOW_FILE_OWNERSHIP = false;
  int32_t IPADDRESS_COUNT = 10;
  // Period of the idle check of a connected data socket (ms).
  uint32_t TIMEOUT_CHECK_MS = 30000;

  // A copy of the running server's settings (these defaults when no server runs).
  static CDataTransferSettings FromServer();
};

// The passive port range as configured: below 1 the low end becomes 1024, above 65535 the high
// end 65535; a low end above the high end is swapped.
struct CPortRange {
  uint16_t low = 1024;
  uint16_t high = 65535;
  uint32_t Size() const { return static_cast<uint32_t>(high) - low + 1; }
  // The port of a draw: every port of the range is reachable.
  uint16_t Pick(uint32_t random) const { return static_cast<uint16_t>(low + random % Size()); }
  // The n-th port after `first`, wrapping within the range.
  uint16_t Next(uint16_t first, uint32_t n) const {
    return static_cast<uint16_t>(low + (static_cast<uint32_t>(first - low) + n) % Size());
  }
};
CPortRange MakePortRange(int32_t minPort, int32_t maxPort);

// A random number from the operating system's source.
uint32_t SystemRandom();

// The rule for a data connection's peer (passive accept, PORT/EPRT target): the control
// connection's own IPv4 address is always allowed; another one only when the account allows
// server-to-server transfers or the control peer or the target is exempt.
struct CDataPeerRule {
  bool fxpBlocked = true;      // the account's ENABLE_BLOCK_FXP
  bool controlExempt = false;  // the control peer is an FXP source exclusion
  bool targetExempt = false;   // the other peer is an FXP target exclusion
};
bool IsDataPeerAllowed(const CSocketAddress& peer, const CSocketAddress& controlPeer, const CDataPeerRule& rule);

// The lowest port that an active data connection may connect to.
inline constexpr uint16_t kLowestActivePort = 1024;

// Everything the bandwidth decision of one transfer depends on. Caps in KB/s.
struct CBandwidthInputs {
  bool upload = false;
  bool exempt = false;
  bool dynamicCap = false;  // the dynamic period is active with a cap for this direction
  int32_t dynamicKB = 0;
  bool serverCap = false;  // USE_BANDWIDTH_CAP (download) / USE_UPLOAD_CAP (upload)
  int32_t serverKB = 0;
  bool folderCap = false;
  int32_t folderKB = 0;
  bool accountCap = false;      // the account's USE_BANDWIDTH_CAP
  int32_t accountKB = 0;        // DOWNLOAD_ / UPLOAD_BANDWIDTH_CAP
  int32_t serverSessions = 0;   // sessions of the server moving data in this direction
  int32_t accountSessions = 0;  // sessions sharing the account cap; 0 or 1: the whole cap
};

// The highest rate any cap may give (12000 KiB/s).
inline constexpr int64_t kMaximumCapBytes = 12288000;

// Bytes per second of the cap in force; 0 when the transfer runs free. The dynamic period, the
// server, the folder and the account are asked in that order; the server-wide caps are shared
// among the server's sessions in that direction, the account cap among its sharers.
int64_t ComputeCapBytes(const CBandwidthInputs& in);

// How a capped transfer moves data: a tick every `tickMs` milliseconds earns it `budget` bytes on
// average (the cap's share of the tick; what is left of a byte is carried by CTokenBucket), moved
// in blocks of at most `blockSize` bytes, which is never more than one tick's budget; `blocks` is
// how many whole blocks that is. The tick is at least 15 ms and at most a second.
struct CThrottle {
  uint32_t blockSize = 0;
  uint32_t blocks = 0;
  uint32_t tickMs = 0;
  int64_t budget = 0;
  int64_t BytesPerTick() const { return budget; }
};
inline constexpr uint32_t kMinimumTickMs = 15;
inline constexpr uint32_t kMaximumTickMs = 1000;
CThrottle ComputeThrottle(int64_t capBytesPerSecond, uint32_t blockSize);
// The block a capped upload receives at a time: what about kReceiveTickMs earns at the cap, at
// least 4 KiB and at most the transfer's own receive block. A large block at a slow cap would
// make the tick long, and a short upload would then lose most of a tick at its start.
inline constexpr uint32_t kReceiveTickMs = 50;
uint32_t ReceiveThrottleBlock(int64_t capBytesPerSecond, uint32_t blockSize);

// The bytes a capped transfer may move, earned at the cap's rate as time passes: measured by the
// clock, not by counting ticks, so a late tick loses nothing, and with the fractions of a byte
// carried to the next refill. It starts empty, so no stretch of time from the start sees more
// than the cap; at most `limit` bytes are saved up while nothing moves.
class CTokenBucket {
 public:
  void Start(int64_t bytesPerSecond, int64_t limit, uint64_t nowMs);
  // Adds what the time since the last refill earned to `budget`, which the movers of bytes lower
  // as they go, without taking it above the limit.
  void Refill(std::atomic<int64_t>& budget, uint64_t nowMs);
  // A new rate and limit from now on; the time before is paid at the old rate.
  void SetRate(std::atomic<int64_t>& budget, int64_t bytesPerSecond, int64_t limit, uint64_t nowMs);

 private:
  int64_t m_nRate = 0;
  int64_t m_nLimit = 0;
  uint64_t m_nLastMs = 0;
  int64_t m_nCarry = 0;  // thousandths of a byte earned but not yet given out
};
// What a bucket may save up for a throttle: two ticks, and no less than a second of the cap (the
// most a once-a-second tick would release at once), so that a tick that comes late, or a send or
// receive held up on a busy machine, still finds the time it waited paid for.
inline int64_t BucketLimit(const CThrottle& t) {
  return std::max<int64_t>(2 * t.budget, t.budget * 1000 / std::max<uint32_t>(t.tickMs, 1));
}

}  // namespace halyard
