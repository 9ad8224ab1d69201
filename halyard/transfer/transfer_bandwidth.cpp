// Bandwidth control: the decision between free-running and throttled at the start and every
// 5 s, and the tick that refills the budget of bytes that sends and receives may move.
#include "halyard/accounts/ftp_user.h"
#include "halyard/server/ftp_server.h"
#include "halyard/transfer/ftp_data_transfer.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "platform/com/variant.h"
#include "platform/threading/tick.h"

namespace halyard {

// Collects the limits as they stand at the call, for ComputeCapBytes to turn into one cap.
// Receiving counts as an upload, because the direction is seen from the server. Without a server
// object the dynamic, folder and session fields keep their defaults.
CBandwidthInputs CFTPDataTransfer::GatherBandwidthInputs() {
  CBandwidthInputs in;
  in.upload = m_nDirection == kTransferReceive;
  in.exempt = m_bBandwidthExempt;
  in.serverCap = in.upload ? m_Settings.USE_UPLOAD_CAP : m_Settings.USE_BANDWIDTH_CAP;
  in.serverKB = in.upload ? m_Settings.UPLOAD_CAP : m_Settings.BANDWIDTH_CAP;
  CFTPServer::Ref server = CFTPServer::GetSingleton();
  if (server) {
    const DynamicBandwidthPeriod period = server->GetDynamicBandwidth(platform::com::NowLocal());
    in.dynamicCap = period.ENABLED && (in.upload ? period.USE_UPLOAD_CAP : period.USE_DOWNLOAD_CAP);
    in.dynamicKB = in.upload ? period.UPLOAD_CAP : period.DOWNLOAD_CAP;
    int32_t speed = 0;
    in.folderCap = in.upload ? server->IsUploadBandwidthFolder(m_strPath, speed)
                             : server->IsDownloadBandwidthFolder(m_strPath, speed);
    in.folderKB = speed;
    in.serverSessions = in.upload ? server->GetUploadingSessionCount() : server->GetDownloadingSessionCount();
  }
  if (m_pUser && m_pUser->USE_BANDWIDTH_CAP) {
    in.accountCap = true;
    in.accountKB = in.upload ? m_pUser->UPLOAD_BANDWIDTH_CAP : m_pUser->DOWNLOAD_BANDWIDTH_CAP;
    const bool perUser = m_pUser->USE_BANDWIDTH_PER_USER != 0;
    const bool grouped = !m_pUser->GetGroupID().IsNullOrEmpty();
    // Decides whose sessions are counted for the account cap. A grouped user without the per-user
    // flag counts the whole group's sessions; a grouped user with it, or an ungrouped one without
    // it, counts the account's. An ungrouped user with the flag leaves the field at its default.
    if (server && (grouped || !perUser)) {
      if (grouped && !perUser)
        in.accountSessions = in.upload ? server->GetUploadingSessionCountForGroup(m_pUser->GetGroupID())
                                       : server->GetDownloadingSessionCountForGroup(m_pUser->GetGroupID());
      else
        in.accountSessions = in.upload ? server->GetUploadingSessionCountForAccount(m_AccountID)
                                       : server->GetDownloadingSessionCountForAccount(m_AccountID);
    }
  }
  return in;
}

uint32_t CFTPDataTransfer::ThrottleBlock(int64_t cap) const {
  return m_nDirection == kTransferReceive ? ReceiveThrottleBlock(cap, m_nBlockSize) : m_nChunkSize;
}

void CFTPDataTransfer::DecideThrottle() {
  const int64_t cap = ComputeCapBytes(GatherBandwidthInputs());
  m_nCapBytesPerSecond = cap;
  if (cap <= 0) {
    m_bFreeRunning = true;
    return;
  }
  {
    // The bucket lock is released before m_lockReport is taken below. ReviewBandwidth takes the
    // two in the order report, then bucket, so holding the bucket here while asking for the other
    // could deadlock.
    std::lock_guard<std::mutex> bucket(m_lockBucket);
    m_Throttle = ComputeThrottle(cap, ThrottleBlock(cap));
    m_nTickBudget = 0;
    m_Bucket.Start(cap, BucketLimit(m_Throttle), platform::threading::TickCount64());
  }
  m_bFreeRunning = false;
  CLockResource lock(m_lockReport);
  if (!Stopped()) m_nThrottleTimer = CreateTimer(kThrottleTimerId, 1, m_Throttle.tickMs);
}

// Refills the budget, then restarts the transfer in its direction. The lock is dropped first
// because ThrottledBlock takes the same non-recursive mutex.
void CFTPDataTransfer::OnThrottleTimer() {
  if (Stopped() || m_bFreeRunning) return;
  {
    std::lock_guard<std::mutex> bucket(m_lockBucket);
    m_Bucket.Refill(m_nTickBudget, platform::threading::TickCount64());
  }
  if (m_nDirection == kTransferReceive) PostNextReceive();
  else QueueSendPass();
}

// Size of the next piece, or 0 when nothing is left in the budget. The budget is read here, not
// debited. With capacity 65536, block 16384 and budget 5000 the result is 5000.
uint32_t CFTPDataTransfer::ThrottledBlock(uint32_t capacity) {
  const int64_t budget = m_nTickBudget.load();
  if (budget <= 0) return 0;
  uint32_t block;
  {
    std::lock_guard<std::mutex> bucket(m_lockBucket);
    block = m_Throttle.blockSize;
  }
  return static_cast<uint32_t>(std::min<int64_t>({capacity, block, budget}));
}

void CFTPDataTransfer::ReviewBandwidth() {
  if (Stopped() || m_bBandwidthExempt) return;
  const int64_t cap = ComputeCapBytes(GatherBandwidthInputs());
  if (cap == m_nCapBytesPerSecond.load()) return;
  m_nCapBytesPerSecond = cap;
  CLockResource lock(m_lockReport);
  if (cap <= 0) {
    DeleteTimer(m_nThrottleTimer);
    m_bFreeRunning = true;
    // Ticks do nothing once the transfer is free-running, so one that was waiting on an empty
    // budget has to be restarted here.
    if (m_nDirection == kTransferReceive) PostNextReceive();
    else QueueSendPass();
    return;
  }
  const CThrottle next = ComputeThrottle(cap, ThrottleBlock(cap));
  bool retime;
  {
    std::lock_guard<std::mutex> bucket(m_lockBucket);
    retime = !m_nThrottleTimer || next.tickMs != m_Throttle.tickMs;
    const uint64_t now = platform::threading::TickCount64();
    // Coming from free-running, the bucket starts afresh with no budget; a transfer already
    // throttled changes rate with its current budget passed along.
    if (m_bFreeRunning) {
      m_nTickBudget = 0;
      m_Bucket.Start(cap, BucketLimit(next), now);
    } else {
      m_Bucket.SetRate(m_nTickBudget, cap, BucketLimit(next), now);
    }
    m_Throttle = next;
  }
  m_bFreeRunning = false;
  if (retime) {
    DeleteTimer(m_nThrottleTimer);
    if (!Stopped()) m_nThrottleTimer = CreateTimer(kThrottleTimerId, 1, next.tickMs);
  }
}

}  // namespace halyard
