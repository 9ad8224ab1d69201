/*
 * Sets a transfer up, answers the session's questions about it, ends it on request and tears it
 * down. Construction fills the identity fields, opens a passive listener and registers the object.
 * From then on, work enters through OnTimerEvent for timers and DataOpRoutine for finished sends
 * and receives, and both pass it to the matching handler. Abort, Detach and Cut all aim at a 426
 * end but differ in the thread that runs it and in whether the session hears of it. The byte
 * counters are atomics, while m_lockError guards the times, the remote address, the error text and
 * the checksum.
 */
#include "halyard/transfer/ftp_data_transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>

#include "halyard/accounts/ftp_user.h"
#include "halyard/engine/overlapped_socket_engine.h"
#include "halyard/engine/service_base_manager.h"
#include "halyard/engine/waitable_timer_engine_manager.h"
#include "halyard/common/impersonate_user.h"
#include "halyard/common/stop_event.h"
#include "halyard/server/ftp_server.h"
#include "halyard/tls/security_context.h"
#include "halyard/transfer/data_transfer_pool.h"
#include "keelson/runtime/codec/deflate_context.h"
#include "keelson/runtime/core/se_exception.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "platform/text/text.h"
#include "platform/threading/tick.h"

namespace halyard {
namespace {

constexpr const wchar_t* kRegistryName = L"CFTPDataTransfer::01264C73-9E5B";

// The date counts days, so 1.5 gives 129600. Rounding instead of truncating matters because a
// whole second kept as a fraction of a day can come out slightly below its true value.
int64_t WholeSeconds(const COleDateTimeValue& t) { return static_cast<int64_t>(std::llround(t.date * 86400.0)); }

// Either separator counts, whichever comes last: "a\b/c.txt" gives "c.txt". A path that ends in a
// separator gives an empty name.
std::wstring FileNamePart(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"/\\");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

}  // namespace

CFTPDataTransfer::CFTPDataTransfer(int32_t mode, std::shared_ptr<CDataTransferOwner> owner, CFTPUser* user,
                                   CSocketAddress controlPeer, const CDataTransferSettings& settings)
    : m_pOwner(std::move(owner)), m_Settings(settings) {
  Construct(mode, user, controlPeer);
}

// Needs m_pOwner and m_Settings already in place, so the constructor fills them in its initializer
// list. A null user is allowed and leaves account id -1, no token and an empty user name.
void CFTPDataTransfer::Construct(int32_t mode, CFTPUser* user, CSocketAddress controlPeer) {
  m_nMode = mode;
  m_pUser = user;
  m_ControlPeer = controlPeer;
  m_dtCreated = m_dtStart = m_dtLastSample = COleDateTimeValue::Now();
  m_AccountID = user ? user->GetAccountID() : platform::com::Variant(int32_t{-1});
  if (user) {
    if (const platform::security::LogonToken* token = user->GetLogonToken()) {
      m_Token = *token;
      m_bHasToken = true;
    }
  }
  if (m_pOwner) {
    m_ControlLocal = m_pOwner->GetControlLocalAddress();
    m_nSessionID = m_pOwner->GetSessionID();
  }
  if (user) m_strUserName = user->GetProfileName();
  // The exemption is decided once, from the control connection's peer, and stays false when no
  // server is running.
  if (CFTPServer::Ref server = CFTPServer::GetSingleton()) m_bBandwidthExempt = server->IsExcludedIP(controlPeer, 0);
  // DataOpRoutine receives only the operation record and finds the transfer through this pointer,
  // so it must be set before anything is posted on the record.
  m_ReceiveOp.transfer = this;
  m_SendFileOp.transfer = this;

  ChooseListenAddress();
  // The listener comes first: when it fails the object was never registered, so the throw
  // leaves nothing behind.
  if (m_nMode == kTransferPassive) CreateListener();
  CServiceBaseManager::GetSingleton()->RegisterObject(this, kRegistryName);
}

CFTPDataTransfer::~CFTPDataTransfer() {
  // Set before the lock is taken: Stopped() is true from here on, so QueueSendPass starts nothing
  // new while this thread waits for a completion still under way.
  m_hDestroying.Set();
  std::lock_guard<std::mutex> completion(m_completionSection);
  ReleaseSecurity();
  m_pDeflate.reset();
  m_pInflate.reset();
  // The connection before the listener, both before the file is closed.
  if (m_pSocketEngine) {
    m_pSocketEngine->Cleanup();
    // The base class's plain pointer names the engine that m_ownedSocketEngine owns, so it is
    // cleared before that engine is freed.
    m_pSocketEngine = nullptr;
    m_ownedSocketEngine.reset();
  }
  if (m_pListenEngine) {
    m_pListenEngine->Cleanup();
    m_pListenEngine.reset();
  }
  CloseFile();
  // The exchange makes the subtraction happen at most once, and not at all for a transfer that was
  // never counted.
  if (m_bCounted.exchange(false)) {
    if (CFTPServer::Ref server = CFTPServer::GetSingleton())
      server->AddActiveTransfers(m_nDirection == kTransferReceive, -1);
  }
  if (!m_bRatesRemoved.exchange(true)) {
    if (CFTPServer::Ref server = CFTPServer::GetSingleton()) {
      if (m_nDirection == kTransferReceive) server->RemoveUploadRate(static_cast<int32_t>(m_nConnectionID));
      else server->RemoveDownloadRate(static_cast<int32_t>(m_nConnectionID));
    }
  }
}

void CFTPDataTransfer::SetTransferInfo(int32_t direction, const std::wstring& path, int32_t, int64_t restartOffset,
                                       const CSocketAddress* portAddress) {
  m_nDirection = direction;
  m_strPath = path;
  m_nRestartOffset = restartOffset;
  if (portAddress) m_PortAddress = *portAddress;
}

// An empty path switches the rename off again.
void CFTPDataTransfer::SetRenameOnCompletion(const std::wstring& path) {
  m_strRenameTo = path;
  m_bRename = !path.empty();
}

// Tries three ends in turn: a report held for a command, a protected close under way, then a fresh
// 426 through the pool. When the pool refuses the request, the calling thread does the work
// itself, so callers must be ready for the end to run inside this call.
void CFTPDataTransfer::Abort() {
  m_hEvent.Set();
  if (TakeHeldReport()) {
    // An early connection that ended before any command is the abort's to answer, as one that
    // was never taken.
    m_nCompletionCode = 426;
    SetErrorMessage(L"Abort initiated by control connection [REF: D0162B0CF6D6]");
    if (!PostDataTransferRequest(this, kDataTransferReport)) ReportCompletion();
    return;
  }
  // A protected close under way (every byte has gone) ends now, with the end it decides.
  EndProtectedClose();
  // Ending the protected close may just have completed the transfer, and then there is nothing
  // left to abort.
  if (m_hCompleted.IsSet()) return;
  if (!PostDataTransferRequest(this, kDataTransferAbort))
    NotifyCompletion(426, L"Abort initiated by control connection [REF: D0162B0CF6D6]");
}

void CFTPDataTransfer::Detach() {
  // The detach event goes first, so that the end brought about by Abort already finds the transfer
  // detached and does not report to the session.
  m_hDetach.Set();
  Abort();
  QueueForCleanup();
}

// Unlike Detach, this completes on the calling thread. NotifyCompletion returns at once if another
// thread is already completing, so taking m_completionSection afterwards is what makes this call
// wait for that thread before it reads the code.
int32_t CFTPDataTransfer::Cut() {
  m_hDetach.Set();
  m_hEvent.Set();
  NotifyCompletion(426, L"Abort initiated by control connection [REF: D0162B0CF6D6]");
  EndProtectedClose();
  {
    // An end under way on another thread finishes first: its code and end time then stand.
    std::lock_guard<std::mutex> wait(m_completionSection);
  }
  // An end that waited for a command that never came is released here.
  if (TakeHeldReport()) ReportCompletion();
  QueueForCleanup();
  return m_nCompletionCode.load();
}

void CFTPDataTransfer::SetClientList(const std::list<uint32_t>& clientIds) {
  CLockResource lock(m_lockClients);
  m_lstClientIds = clientIds;
}

void CFTPDataTransfer::AddClientID(uint32_t clientId) {
  CLockResource lock(m_lockClients);
  m_lstClientIds.push_back(clientId);
}

int64_t CFTPDataTransfer::GetBytesTransferred() const {
  if (m_nDirection == kTransferReceive) return m_nFileBytesWritten.load();
  if (m_nDirection == kTransferSend) return m_nFileBytesSent.load();
  return 0;
}

// Differs from GetBytesTransferred when the wire form is not the file form: a MODE Z upload that
// receives 20000 bytes and unpacks them to 65536 gives 20000 here and 65536 there.
int64_t CFTPDataTransfer::GetNetworkBytes() const {
  if (m_nDirection == kTransferReceive) return m_nBytesReceived.load();
  if (m_nDirection == kTransferSend) return m_nBytesSent.load();
  return 0;
}

int32_t CFTPDataTransfer::GetTransferRate() const {
  // The floor of one second prevents a division by zero: 3000 bytes give 3000 within the first
  // second and 1500 after two seconds.
  const int64_t seconds = std::max<int64_t>(1, WholeSeconds(COleDateTimeValue::Now()) - WholeSeconds(GetStartTime()));
  return static_cast<int32_t>(GetNetworkBytes() / seconds);
}

COleDateTimeValue CFTPDataTransfer::GetStartTime() const {
  CLockResource lock(m_lockError);
  return m_dtStart;
}

COleDateTimeValue CFTPDataTransfer::GetEndTime() const {
  CLockResource lock(m_lockError);
  return m_dtEnd;
}

CSocketAddress CFTPDataTransfer::GetRemoteAddress() const {
  CLockResource lock(m_lockError);
  return m_RemoteAddress;
}

std::wstring CFTPDataTransfer::GetTransferStatus() const {
  // Direction 0 means that SetTransferInfo has not been called, so there is no path or direction
  // to describe yet.
  if (m_nDirection == 0) return L"No Transfer in progress";
  std::wstring s;
  s += L"FileName: " + FileNamePart(m_strPath) + L"\r\n";
  s += L"Transferring to " + GetRemoteAddress().DottedDecimal() + L"\r\n";
  s += L"Bytes Transferred: " + std::to_wstring(GetBytesTransferred()) + L"\r\n";
  // Whole kilobytes only: a rate of 1535 bytes per second shows as 1.
  s += L"Transfer Rate: " + std::to_wstring(GetTransferRate() / 1024) + L" KB/s\r\n";
  s += m_nDirection == kTransferReceive ? L"Transfer Type: UPLOADING\r\n" : L"Transfer Type: DOWNLOADING\r\n";
  s += L"Control ip address: " + m_ControlPeer.DottedDecimal() + L"\r\n";
  s += L"Logged in as: " + (m_pUser ? m_pUser->GetProfileName() : std::wstring()) + L"\r\n";
  return s;
}

std::wstring CFTPDataTransfer::GetErrorMessage() const {
  CLockResource lock(m_lockError);
  return m_strError;
}

void CFTPDataTransfer::SetErrorMessage(const std::wstring& text) {
  CLockResource lock(m_lockError);
  m_strError = text;
}

uint32_t CFTPDataTransfer::GetCRC32() {
  CLockResource lock(m_lockError);
  return m_CRC.Final();
}

void CFTPDataTransfer::WriteCRCFile() {
  // Stays in scope to the end, so both the save and the removal of a bad sidecar run under the
  // user's identity. If the identity cannot be taken on, nothing is touched.
  CImpersonateUser as(m_bHasToken ? &m_Token : nullptr, m_bImpersonate);
  if (!as.Succeeded()) return;
  CLockResource lock(m_lockError);
  m_CRC.Final();
  // A short or unwritten sidecar would resume the next upload's checksum from a wrong value.
  if (!m_CRC.SaveToFile(m_strPath + L".crc32")) ::unlink(platform::text::ToUtf8(m_strPath + L".crc32").c_str());
}

void CFTPDataTransfer::DeleteCRCFile() {
  CImpersonateUser as(m_bHasToken ? &m_Token : nullptr, m_bImpersonate);
  if (!as.Succeeded()) return;
  const std::string name = platform::text::ToUtf8(m_strPath + L".crc32");
  ::unlink(name.c_str());
}

// ---- engine slots ----

void CFTPDataTransfer::Destroy() { delete this; }

void CFTPDataTransfer::AbortPendingOperations() {
  // Completions still owed are delivered once the sockets close; their counts are never
  // written off, so the object outlives every one of them.
  KillTimers();
  UnregisterSocketEvent(m_pAcceptWait);
  UnregisterSocketEvent(m_pConnectWait);
  UnregisterSocketEvent(m_pCloseWait);
  CloseListener();
  CloseDataSocket();
}

// Unregistering comes last, after the sockets, timers and waits are gone, because DataOpRoutine
// calls no handler for an object the registry no longer knows.
void CFTPDataTransfer::CleanUp() {
  CloseListener();
  CloseDataSocket();
  KillTimers();
  UnregisterSocketEvent(m_pAcceptWait);
  UnregisterSocketEvent(m_pConnectWait);
  UnregisterSocketEvent(m_pCloseWait);
  if (CServiceBaseManager::Ref r = CServiceBaseManager::Current()) r->UnregisterObject(this);
}

// Accepts exactly the ids that OnTimerEvent dispatches, so a new timer must be added to both
// switches.
bool CFTPDataTransfer::HookTimerEvent(int32_t timerEventId, CTimerSource*, bool) {
  switch (timerEventId) {
    case kDataTimeoutTimerId:
    case kThrottleTimerId:
    case kProgressTimerId:
    case kHandshakeTimerId:
    case kCloseWaitTimerId:
    case kBandwidthReviewTimerId: return true;
    default: return false;
  }
}

bool CFTPDataTransfer::HookSocketEvents(CSocketEngineSource*, bool) { return true; }

bool CFTPDataTransfer::OnTimerEvent(int32_t timerEventId, int32_t) {
  switch (timerEventId) {
    case kDataTimeoutTimerId: CheckDataTimeout(); return true;
    case kThrottleTimerId: OnThrottleTimer(); return true;
    case kProgressTimerId: ReportProgress(); return true;
    case kHandshakeTimerId: OnHandshakeTimeout(); return true;
    case kCloseWaitTimerId: OnCloseWaitTimeout(); return true;
    case kBandwidthReviewTimerId: ReviewBandwidth(); return true;
    default: return false;
  }
}

// ---- helpers ----

bool CFTPDataTransfer::IsOwnerAlive() {
  if (!m_pOwner) return false;
  // An owner without an engine object counts as alive. Otherwise the registry must still exist and
  // still list that engine.
  CEngineBase* engine = m_pOwner->GetEngine();
  if (!engine) return true;
  CServiceBaseManager::Ref r = CServiceBaseManager::Current();
  return r && r->GetEventSource(engine);
}

bool CFTPDataTransfer::Stopped() const {
  return m_hCompleted.IsSet() || m_hDestroying.IsSet() || m_bCompletedFlag.load();
}

uint32_t CFTPDataTransfer::CreateTimer(int32_t id, uint32_t firstMs, uint32_t periodMs) {
  return CWaitableTimerEngineManager::GetSingleton()->CreateTimer(this, id, firstMs, periodMs, 0);
}

// Zeroes the handle even when the timer manager has gone, so a second call does nothing.
void CFTPDataTransfer::DeleteTimer(uint32_t& handle) {
  if (!handle) return;
  if (CWaitableTimerEngineManager::Ref t = CWaitableTimerEngineManager::Current()) t->DeleteTimer(handle);
  handle = 0;
}

void CFTPDataTransfer::KillTimers() {
  {
    // This lock is released before m_lockReport is taken, so the two are not nested here.
    CLockResource lock(m_lockTimeout);
    DeleteTimer(m_nTimeoutTimer);
  }
  CLockResource lock(m_lockReport);
  DeleteTimer(m_nThrottleTimer);
  DeleteTimer(m_nProgressTimer);
  DeleteTimer(m_nReviewTimer);
  // Also catches timers whose handles are not deleted above, such as those of the handshake and
  // the close wait.
  if (CWaitableTimerEngineManager::Ref t = CWaitableTimerEngineManager::Current()) t->DeleteAllTimers(this);
}

void CFTPDataTransfer::QueueSendPass() {
  if (Stopped()) return;
  // If the pool takes no request, the send pass runs here, before this call returns.
  if (!PostDataTransferRequest(this, kDataTransferSend)) SendData();
}

void CFTPDataTransfer::DataOpRoutine(platform::io::Operation* op, uint32_t error, uint32_t bytes) {
  // Valid only because op is the first member of DataOp, so both share one address.
  auto* slot = reinterpret_cast<DataOp*>(op);
  CFTPDataTransfer* self = slot->transfer;
  CServiceBaseManager::Ref registry = CServiceBaseManager::Current();
  if (!registry) return;
  // Read before the record is free again: a send pass may refill it at once.
  const int64_t fileBytes = slot == &self->m_SendFileOp ? static_cast<int64_t>(bytes) : slot->fileBytes;
  // A receive with a file descriptor moved its bytes into the splice pipe. This too must be read
  // before busy is cleared, since the record may then be posted again with other values.
  const bool spliced = slot == &self->m_ReceiveOp && slot->op.fileDescriptor >= 0;
  // The record is free again before its handler runs: the handler may post it anew.
  slot->busy.store(false);
  if (!IsStopping() && registry->GetEventSource(self)) {
    try {
      CSeTranslatorInstaller translator;
      CEngineUseGuard guard(self);
      if (slot == &self->m_ReceiveOp) {
        self->OnReceiveComplete(error, bytes, spliced);
      } else {
        // A download is counted in file bytes: before deflation and without TLS records.
        if (error == 0) self->m_nFileBytesSent += fileBytes;
        self->OnSendComplete(*slot, error, bytes);
      }
    } catch (const CSeException& e) {
      ReportSeException(e, L"CFTPDataTransfer::DataOpRoutine", L"6C1E0B57", kCatchDefault);
      self->SetErrorMessage(L"Structured Exception Handled [" + e.GetErrorMessage() + L"] [REF: 23D263C9B877]");
      // Exceptions stop here and end the transfer with 425, so that control still reaches the
      // release of the pending count below.
      self->NotifyCompletion(425);
    } catch (const std::exception& e) {
      WriteCatchLine(L"CFTPDataTransfer::DataOpRoutine", L"6C1E0B58", WhatText(e));
      self->NotifyCompletion(425);
    }
  }
  // Runs even when the handler was skipped or threw, as a count not given back would keep the
  // object from being deleted. It must stay the last step: once the count is released the registry
  // may delete the transfer, so self must not be used afterwards.
  registry->DecrementPendingIO(self);
}

}  // namespace halyard
