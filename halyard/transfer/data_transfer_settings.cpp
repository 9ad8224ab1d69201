/*
 * Copies the server's settings into a snapshot and turns raw limits into usable numbers: port
 * ranges, peer decisions, caps and throttles. For a capped transfer, ComputeCapBytes picks the
 * rate, ComputeThrottle shapes it into ticks and blocks, and CTokenBucket pays out bytes as time
 * passes. The bucket's budget belongs to the caller and is atomic; its clock, rate and carry are
 * plain fields, so calls on one bucket must not overlap.
 */
#include "halyard/transfer/data_transfer_settings.h"

#include <algorithm>
#include <random>

#include "halyard/server/ftp_server.h"

namespace halyard {

CDataTransferSettings CDataTransferSettings::FromServer() {
  CDataTransferSettings s;
  CFTPServer::Ref server = CFTPServer::GetSingleton();
  if (!server) return s;
  s.USE_PASSIVE_IP = server->USE_PASSIVE_IP != 0;
  s.PASSIVE_IP = server->PASSIVE_IP;
  s.USE_DATAPORT_RANGE = server->USE_DATAPORT_RANGE != 0;
  s.MIN_DATAPORT = server->MIN_DATAPORT;
  s.MAX_DATAPORT = server->MAX_DATAPORT;
  s.DEFAULT_PORT = server->DEFAULT_PORT;
  s.USE_RFCDEFAULT_PORT = server->USE_RFCDEFAULT_PORT;
  s.DATAIP_BIND_CONTROLIP = server->DATAIP_BIND_CONTROLIP;
  s.DATA_CONNECTION_TIMEOUT = server->DATA_CONNECTION_TIMEOUT;
  s.DATA_TRANSFER_TIMEOUT = server->DATA_TRANSFER_TIMEOUT;
  s.ENABLE_DATA_TRANSFER_TIMEOUT = server->ENABLE_DATA_TRANSFER_TIMEOUT;
  s.SEND_BUFFERS = server->SEND_BUFFERS;
  s.SEND_BUFFER_SIZE = server->SEND_BUFFER_SIZE;
  s.SEND_TRANSFER_SIZE = server->SEND_TRANSFER_SIZE;
  s.RECV_BUFFER_SIZE = server->RECV_BUFFER_SIZE;
  s.RECV_TRANSFER_SIZE = server->RECV_TRANSFER_SIZE;
  s.TRANSFER_UPDATE_RESOLUTION = server->TRANSFER_UPDATE_RESOLUTION;
  s.TCP_NO_DELAY = server->TCP_NO_DELAY;
  s.MODE_Z_CONFIG = server->MODE_Z_CONFIG;
  s.USE_BANDWIDTH_CAP = server->USE_BANDWIDTH_CAP != 0;
  s.BANDWIDTH_CAP = server->BANDWIDTH_CAP;
  s.USE_UPLOAD_CAP = server->USE_UPLOAD_CAP != 0;
  s.UPLOAD_CAP = server->UPLOAD_CAP;
  s.SHOW_FILE_OWNERSHIP = server->SHOW_FILE_OWNERSHIP;
  // At least ten, whatever the configuration says; TIMEOUT_CHECK_MS is not copied and keeps its
  // default.
  s.IPADDRESS_COUNT = std::max(10, server->Config().ipAddressCount);
  return s;
}

CPortRange MakePortRange(int32_t minPort, int32_t maxPort) {
  // Both ends are brought into 1 to 65535 before the narrowing casts. A range of 0 to 500 becomes
  // 1024 and 500, then is swapped to 500 to 1024.
  int32_t low = minPort < 1 ? 1024 : std::min(minPort, 65535);
  int32_t high = maxPort > 65535 ? 65535 : std::max(maxPort, 1);
  if (low > high) std::swap(low, high);
  return {static_cast<uint16_t>(low), static_cast<uint16_t>(high)};
}

uint32_t SystemRandom() {
  // std::random_device reads the kernel's random source on this platform.
  static thread_local std::random_device source;
  return source();
}

bool IsDataPeerAllowed(const CSocketAddress& peer, const CSocketAddress& controlPeer, const CDataPeerRule& rule) {
  if (peer == controlPeer) return true;
  return !rule.fxpBlocked || rule.controlExempt || rule.targetExempt;
}

namespace {

int64_t KBToBytes(int32_t kb) {
  if (kb <= 0) return 0;
  // Widened before the shift, so a large KB value cannot overflow 32 bits ahead of the clamp.
  return std::min<int64_t>(static_cast<int64_t>(kb) << 10, kMaximumCapBytes);
}

int64_t Shared(int64_t bytes, int32_t sharers) { return sharers > 1 ? bytes / sharers : bytes; }

}  // namespace

int64_t ComputeCapBytes(const CBandwidthInputs& in) {
  if (in.exempt) return 0;
  int64_t cap = 0;
  // The first flag set decides, even if a later cap is tighter or its own value is zero. A server
  // cap of 100 KB/s over 4 sessions gives 102400 / 4 = 25600 bytes per second.
  if (in.dynamicCap) cap = Shared(KBToBytes(in.dynamicKB), in.serverSessions);
  else if (in.serverCap) cap = Shared(KBToBytes(in.serverKB), in.serverSessions);
  else if (in.folderCap) cap = KBToBytes(in.folderKB);
  else if (in.accountCap) cap = Shared(KBToBytes(in.accountKB), in.accountSessions);
  else return 0;
  // A cap that is configured but gives nothing still holds the transfer back, at the least rate.
  return std::max<int64_t>(cap, 1);
}

CThrottle ComputeThrottle(int64_t capBytesPerSecond, uint32_t blockSize) {
  CThrottle t;
  const int64_t rate = std::max<int64_t>(capBytesPerSecond, 1);
  const int64_t block = std::max<int64_t>(blockSize, 1);
  // One block per tick where that gives a tick of 15 ms to a second; faster caps take several
  // blocks per 15 ms tick, slower ones a second's worth in a smaller block.
  const int64_t interval = (block * 1000 + rate - 1) / rate;
  t.tickMs = static_cast<uint32_t>(std::clamp<int64_t>(interval, kMinimumTickMs, kMaximumTickMs));
  t.budget = std::max<int64_t>(1, rate * t.tickMs / 1000);
  t.blockSize = static_cast<uint32_t>(std::min(block, t.budget));
  t.blocks = static_cast<uint32_t>(std::max<int64_t>(1, t.budget / t.blockSize));
  return t;
}

uint32_t ReceiveThrottleBlock(int64_t capBytesPerSecond, uint32_t blockSize) {
  const int64_t ceiling = std::max<int64_t>(blockSize, 1);
  const int64_t wanted = std::max<int64_t>(capBytesPerSecond, 1) * kReceiveTickMs / 1000;
  // The transfer's own block wins over the 4096 floor. At 102400 bytes per second the result is
  // 5120, if the transfer's block is that large.
  return static_cast<uint32_t>(std::min(ceiling, std::max<int64_t>(wanted, 4096)));
}

void CTokenBucket::Start(int64_t bytesPerSecond, int64_t limit, uint64_t nowMs) {
  m_nRate = std::max<int64_t>(bytesPerSecond, 0);
  m_nLimit = std::max<int64_t>(limit, 1);
  m_nLastMs = nowMs;
  m_nCarry = 0;
}

void CTokenBucket::Refill(std::atomic<int64_t>& budget, uint64_t nowMs) {
  // An unchanged or earlier clock earns nothing, and the unsigned subtraction below cannot wrap.
  if (nowMs <= m_nLastMs) return;
  // A long pause earns no more than the limit holds; that also keeps the product in range.
  const uint64_t elapsed = std::min<uint64_t>(nowMs - m_nLastMs, 3600 * 1000);
  m_nLastMs = nowMs;
  // At 100 bytes per second, 15 ms earn 1500 thousandths: 1 byte now and 500 carried, so the next
  // 15 ms yield 2 bytes.
  const int64_t thousandths = m_nRate * static_cast<int64_t>(elapsed) + m_nCarry;
  const int64_t earned = thousandths / 1000;
  m_nCarry = thousandths % 1000;
  int64_t current = budget.load();
  for (;;) {
    // Bytes moved beyond the budget (a block that came out larger) are owed and paid first.
    const int64_t next = std::min(current + earned, std::max(current, m_nLimit));
    if (budget.compare_exchange_weak(current, next)) break;
  }
}

void CTokenBucket::SetRate(std::atomic<int64_t>& budget, int64_t bytesPerSecond, int64_t limit, uint64_t nowMs) {
  // Must come before the new rate is stored, or the elapsed time would be paid at that rate.
  Refill(budget, nowMs);
  m_nRate = std::max<int64_t>(bytesPerSecond, 0);
  m_nLimit = std::max<int64_t>(limit, 1);
  int64_t current = budget.load();
  // Trims savings above a lowered limit; stops early if movers bring the budget under it first.
  while (current > m_nLimit && !budget.compare_exchange_weak(current, m_nLimit)) {
  }
}

}  // namespace halyard
