#pragma once
// One data connection of an FTP session and the single file or listing transfer that runs on
// it. The session creates one for each "PASV", "EPSV", "PORT" or "EPRT", configures it, asks it
// to open the connection and learns the outcome through exactly one call of
// CFTPProtocol::OnDataTransferComplete with the FTP reply code (226, 425, 426, 451, 522).
//
// Everything after OpenDataConnection happens on framework threads: socket completions on the
// I/O threads, the accept/connect/close waits on the socket-event pool, timers on the timer pool
// and send passes on the data-transfer pool. The object is an engine object: it never deletes
// itself; after its completion it is queued for clean-up and the engine registry deletes it once
// every posted operation has been delivered.
//
// The data path owns fixed buffers and operation records for the life of the transfer: nothing
// is allocated per block. A plain stream download without a cap, MODE Z or protection is sent
// by the kernel straight from the file (zero copy). A protected transfer (protection level 4)
// sends and receives every byte through its CSecurityContext and never falls back to clear text.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "halyard/accounts/ftp_user_data.h"
#include "halyard/common/crc32.h"
#include "halyard/engine/engine_base.h"
#include "halyard/engine/service_base.h"
#include "halyard/transfer/data_transfer_settings.h"
#include "halyard/transfer/transfer_buffer_pool.h"
#include "halyard/vfs/mapped_folders.h"
#include "halyard/vfs/write_claims.h"
#include "keelson/runtime/codec/deflate_context.h"
#include "keelson/runtime/core/byte_buffer.h"
#include "keelson/runtime/net/socket_address.h"
#include "keelson/runtime/sync/managed_critical_section.h"
#include "platform/com/variant.h"
#include "platform/fs/splice_pipe.h"
#include "platform/io/reactor.h"
#include "platform/security/security.h"
#include "platform/threading/event.h"

namespace halyard {

class CFTPProtocol;
class CFTPUser;
class CSecurityContext;
class COverlappedSocketEngine;
class CFTPDataTransfer;

// Transfer kinds, directions and failure reasons.
inline constexpr int32_t kTransferPassive = 1;
inline constexpr int32_t kTransferActive = 2;
inline constexpr int32_t kTransferReceive = 1;  // upload: the server receives
inline constexpr int32_t kTransferSend = 2;     // download: the server sends
inline constexpr int32_t kFailureDiskQuota = 1;
inline constexpr int32_t kFailureTransferLimit = 3;

// Timer event ids of a transfer.
inline constexpr int32_t kDataTimeoutTimerId = 901;
inline constexpr int32_t kThrottleTimerId = 902;
inline constexpr int32_t kProgressTimerId = 903;
// The end of the time a protected data connection has for its handshake.
inline constexpr int32_t kHandshakeTimerId = 904;
inline constexpr int32_t kBandwidthReviewTimerId = 907;
// The end of the wait for the client's answer to the close notification of a protected download.
inline constexpr int32_t kCloseWaitTimerId = 908;

// A file transfer's start (code 0 download, 1 upload) or progress (2, 3), for the administrators
// that watch its session.
struct CTransferReport {
  int32_t code = 0;
  std::wstring path;
  int32_t sessionId = 0;
  int32_t userId = 0;
  std::wstring userName;
  CSocketAddress control;  // the client's end of the control connection
  CSocketAddress remote;   // the far end of the data connection
  int64_t transferredBytes = 0, resumedBytes = 0, totalBytes = 0;
  double transferRate = 0, currentTransferRate = 0;  // average and recent, bytes per second
};

// What a transfer needs of the session that owns it. The session's own link (made by the
// constructor that takes a CFTPProtocol) forwards to the session; tests give their own.
class CDataTransferOwner {
 public:
  virtual ~CDataTransferOwner() = default;
  // The engine object whose registration says that the owner is alive; null: always alive.
  virtual CEngineBase* GetEngine() = 0;
  // The local address of the control connection.
  virtual CSocketAddress GetControlLocalAddress() = 0;
  virtual uint32_t GetSessionID() = 0;
  // The session's script switched the disk-quota check off for this upload.
  virtual bool IsQuotaWaived() = 0;
  // The one report of the transfer's end; runs on a framework thread.
  virtual void OnDataTransferComplete(CFTPDataTransfer* transfer, int32_t code) = 0;
  // A start or progress report for the given administrators; runs on a framework thread and
  // needs nothing of the session itself. Owners that nobody watches let it go.
  virtual void SendTransferReport(const std::list<uint32_t>& recipients, const CTransferReport& report) {
    (void)recipients;
    (void)report;
  }
};

class CFTPDataTransfer : public CServiceBase {
 public:
  // A transfer of a session: mode kTransferPassive or kTransferActive, the session, its user
  // (may be null) and the control connection's peer address. Settings come from the running
  // server. In passive mode the listener is created, bound (a random port of the data-port
  // range when that is on) and listening when this returns; when no port can be bound this
  // throws CBlockingSocketEngineException, so that no port is ever announced that nobody
  // listens on.
  CFTPDataTransfer(int32_t mode, CFTPProtocol* session, CFTPUser* user, CSocketAddress controlPeer);
  // The same with any owner and explicit settings.
  CFTPDataTransfer(int32_t mode, std::shared_ptr<CDataTransferOwner> owner, CFTPUser* user, CSocketAddress controlPeer,
                   const CDataTransferSettings& settings);
  ~CFTPDataTransfer() override;

  // ---- configuration by the session, before OpenDataConnection ----
  // Direction (kTransferReceive / kTransferSend), physical path, an unused value (the session
  // passes its idle time-out), restart offset, and the PORT/EPRT address (null: unchanged).
  void SetTransferInfo(int32_t direction, const std::wstring& path, int32_t unused, int64_t restartOffset,
                       const CSocketAddress* portAddress);
  void SetProtectionLevel(int32_t level) { m_nProtectionLevel = level; }
  // "SSCN": the data channel's handshake runs as TLS client.
  void SetClientSideTLS(bool on) { m_bClientSideTLS = on; }
  // "MODE Z" and its level (-1: zlib's default).
  void SetModeZ(bool on, int32_t level) {
    m_bModeZ = on;
    m_nCompressionLevel = level;
  }
  // Keep a running CRC-32 of the bytes moved.
  void SetComputeCRC(bool on) { m_bComputeCRC = on; }
  // Cleared by the session for listings: no statistics, accounting or transfer limits.
  void SetReported(bool on) { m_bReported = on; }
  bool IsReported() const { return m_bReported; }
  // Cleared by the session for listings: the file is opened under the service's own identity.
  void SetImpersonate(bool on) { m_bImpersonate = on; }
  void SetRenameOnCompletion(const std::wstring& path);
  // The account's folders that a file transfer's path was checked against: the file is opened
  // through them when the data connection stands, so a link put in its place meanwhile leads
  // nowhere else. Null (listings): the path is the service's own file.
  void SetFolderAccess(std::shared_ptr<const CMappedFolders> folders) { m_pFolders = std::move(folders); }

  // A passive connection of a session at protection level 4 whose data channel the server is to
  // protect as TLS server: the client's connection is taken as soon as it comes and its
  // handshake answered at once, before the transfer command, for clients that start it right
  // after connecting and wait for it before reading the command's reply. Nothing of it is
  // reported before OpenDataConnection: an end reached earlier is reported then, and a
  // protection the command no longer asks for fails the transfer. False when the connection
  // cannot be waited for early (the command then takes it as usual).
  bool AcceptEarly();

  // Starts the data connection: waits for the client on the passive listener, or connects to
  // the PORT address. False (with the error text set) when it cannot start; the transfer then
  // never reports a completion.
  bool OpenDataConnection();

  // ---- the session's control of a running transfer ----
  // Sets the abort event and completes the transfer with 426 "Abort initiated by control
  // connection [REF: D0162B0CF6D6]" on the data-transfer pool (unless it has completed).
  void Abort();
  // Detaches the transfer from its session: no-report event, then abort, then clean-up.
  void Detach();
  // Detaches the transfer and ends it at once, on the calling thread, for a session whose
  // control connection has gone: nothing of it runs on afterwards. Answers the code it ended
  // with: 426, or that of an end it had reached by itself just before.
  int32_t Cut();
  // The session books the end of a transfer once, whichever of its report and a cut comes
  // first: true for the first caller only.
  bool TakeSessionReport() { return !m_bSessionReported.exchange(true); }

  // ---- administration watchers ----
  void SetClientList(const std::list<uint32_t>& clientIds);
  void AddClientID(uint32_t clientId);

  // ---- status ----
  // File bytes written (upload) or sent (download); 0 before a direction is set.
  int64_t GetBytesTransferred() const;
  // Average bytes per second since the start (whole seconds, at least 1).
  int32_t GetTransferRate() const;
  // Bytes per second of the last progress sample.
  double GetCurrentSpeed() const { return m_dCurrentSpeed.load(); }
  COleDateTimeValue GetStartTime() const;
  COleDateTimeValue GetEndTime() const;
  CSocketAddress GetListenAddress() const { return m_ListenAddress; }
  CSocketAddress GetPortAddress() const { return m_PortAddress; }
  CSocketAddress GetRemoteAddress() const;
  std::wstring GetFilePath() const { return m_strPath; }
  // The text for "STAT" while a transfer runs.
  std::wstring GetTransferStatus() const;
  // The text of the last failure, empty when none.
  std::wstring GetErrorMessage() const;
  std::wstring GetErrorText() const { return GetErrorMessage(); }
  void SetErrorMessage(const std::wstring& text);
  int32_t GetDirection() const { return m_nDirection; }
  int64_t GetFileSize() const { return m_nFileSize.load(); }
  // 0, kFailureDiskQuota or kFailureTransferLimit.
  int32_t GetFailureReason() const { return m_nFailureReason.load(); }
  bool IsDiskQuotaExceeded() const { return m_nFailureReason.load() == kFailureDiskQuota; }
  // Whether every byte of an upload arrived (the client closed the connection cleanly).
  bool IsUploadComplete() const { return m_bEndOfUpload.load(); }
  // The CRC-32 of the bytes moved (when the CRC switch is on).
  uint32_t GetCRC32();
  // Bytes received from the network (upload) or taken by the network (download).
  int64_t GetNetworkBytes() const;

  // ".crc32" sidecar of the transferred file: written from the running CRC, or deleted.
  void WriteCRCFile();
  void DeleteCRCFile();

  // ---- engine slots ----
  void Destroy() override;
  void AbortPendingOperations() override;
  void CleanUp() override;
  bool HookTimerEvent(int32_t timerEventId, CTimerSource* source, bool hook) override;
  bool HookSocketEvents(CSocketEngineSource* source, bool hook) override;
  bool OnTimerEvent(int32_t timerEventId, int32_t userValue) override;

  // ---- socket handlers ----
  void OnListenComplete(bool timedOut) override;
  void OnAcceptComplete(uint32_t bytes, uint32_t status) override;
  void OnConnectComplete(bool timedOut) override;
  void OnDisconnect(bool timedOut) override;

  // The one end of the transfer: the first caller completes, every later one returns at once.
  void NotifyCompletion(int32_t code);
  // The same, and the failure text becomes `text` when this call is the one that completes.
  void NotifyCompletion(int32_t code, const std::wstring& text);
  // One send pass of a download (run by the data-transfer pool).
  void SendData();
  // The report of the end to the session (unless detached), then the clean-up; run once, on the
  // data-transfer pool, after NotifyCompletion.
  void ReportCompletion();

  // Tests only: called by every completion of a buffered send right after it is counted off,
  // with the count of sends still in flight, so that a test can hold it there while a send pass
  // runs on another thread. Null (the default) in the service.
  static void SetSendCountedHookForTesting(void (*hook)(int32_t outstanding));
  const CDataTransferSettings& Settings() const { return m_Settings; }

 private:
  friend class CFTPDataTransferWorker;
  struct DataOp {
    platform::io::Operation op;  // first member: the completion's record is the DataOp
    CFTPDataTransfer* transfer = nullptr;
    CTransferBuffer buffer;  // from the pool of transfer blocks
    uint32_t capacity = 0;
    uint32_t posted = 0;    // bytes asked for by the posted operation
    int64_t fileBytes = 0;  // file bytes it carries (before compression)
    CByteBuffer packed;     // MODE Z: the compressed block, its storage kept between uses
    std::string sealed;     // protection: the records of the block, storage kept likewise
    std::atomic<bool> busy{false};
  };

  void Construct(int32_t mode, CFTPUser* user, CSocketAddress controlPeer);
  // Opening (transfer_open.cpp).
  void ChooseListenAddress();
  void CreateListener();
  void ReArmAccept();
  // Under m_lockEarly: true while the connection belongs to an early handshake whose command
  // has not come yet.
  bool BeforeCommandLocked() const { return m_bEarly && !m_bCommanded; }
  // The end of a transfer that no command has started yet waits for the command (true); one that
  // an abort reached first is reported now, with abortedBeforeCommand set.
  bool HoldReportUntilCommand(bool& abortedBeforeCommand);
  // True once for an end that waited: its report is then the caller's to make.
  bool TakeHeldReport();
  // The early handshake's part of OpenDataConnection; false when it has no part in it.
  bool OpenEarlyConnection();
  void OnDataConnected();
  void SetUpConnection();
  // The start of the transfer proper once the connection stands (and is protected when asked).
  void StartTransfer();
  bool IsPeerAllowed(const CSocketAddress& peer) const;
  // Sending (transfer_send.cpp).
  void StartFileSend();
  // 1 data in the slot, 0 end of file, -1 failed (completed).
  int FillSendBuffer(DataOp& slot, int64_t budget);
  // Protected and free-running: as many whole blocks as the scratch holds; same results.
  int FillProtectedBatch(DataOp& slot);
  bool PostSendOp(DataOp& slot, const char* bytes, uint32_t length);
  bool PostSendFileSlice();
  void AllocateSendSlots();
  void CompleteIfSent();
  void OnSendComplete(DataOp& slot, uint32_t error, uint32_t bytes);
  bool CheckDownloadLimit();
  // Receiving (transfer_receive.cpp).
  void StartFileReceive();
  void PostNextReceive();
  // `spliced`: the completed receive moved its bytes into m_pSplicePipe, not into the buffer.
  void OnReceiveComplete(uint32_t error, uint32_t bytes, bool spliced);
  // Where in the receive buffer a receive puts its bytes: a protected upload keeps room before
  // them for its plain text.
  uint32_t ReceiveLead() const;
  bool HandleReceived(const char* bytes, uint32_t length);
  bool WriteReceivedData(const char* bytes, uint32_t length);
  bool WriteFileBytes(const char* bytes, size_t length);
  // A plain upload whose bytes nothing reads on the way is spliced from the socket to the file.
  bool SpliceWanted() const;
  // At the end of an upload's data: false after completing with 426 when a MODE Z stream did not
  // reach its end.
  bool EndCompressedUpload();
  void StartCRC32(int64_t restartOffset);
  // Protection (transfer_tls.cpp): the one place where bytes are encrypted or decrypted.
  // SetUpSecurity runs once the connection stands: it makes the context and starts the
  // handshake, which the socket's completions then drive without holding any thread; its end
  // starts the transfer (StartTransfer), a failure completes with 522, and a handshake still
  // unfinished after DATA_CONNECTION_TIMEOUT seconds completes with 425. SendProtected turns the
  // slot's plain bytes into records and posts exactly one send on the slot (its completion
  // comes to OnSendComplete); false after completing. DecryptReceivedData hands every plain
  // byte to WriteReceivedData; false after completing. ShutDownSecurity sends the close
  // notification; ReleaseSecurity deletes the context.
  // `clientSide`: the handshake runs as TLS client; `timed`: its time limit starts now (an early
  // handshake has none before the command).
  void SetUpSecurity(bool clientSide, bool timed);
  // Starts the handshake's time limit unless it has ended (under m_lockHandshake).
  void StartHandshakeTimerLocked();
  void PostHandshakeReceive();
  // Posts the handshake slot's receive; answers the socket error (0 when posted).
  int PostHandshakeSlotReceive();
  // Sends the handshake's bytes behind those still in flight (under m_lockHandshake).
  // An empty answer when posted, else the failure text.
  std::wstring SendHandshakeBytesLocked(std::string bytes);
  void OnHandshakeReceive(uint32_t error, uint32_t bytes);
  void OnHandshakeSent(uint32_t error, uint32_t bytes);
  void OnHandshakeTimeout();
  void FinishHandshake();
  void FailHandshake(const std::wstring& failure);
  static void HandshakeOpRoutine(platform::io::Operation* op, uint32_t error, uint32_t bytes);
  bool SendProtected(DataOp& slot, const char* bytes, uint32_t length);
  bool DecryptReceivedData(const char* bytes, uint32_t length);
  void ShutDownSecurity();
  void ReleaseSecurity();
  // The end of a protected download whose every byte has been sent: the close notification goes
  // out behind the last record, the sending side is closed, and what the client still sends (its
  // session tickets, its own close notification) is read and dropped until it closes or the wait
  // ends; a close with those bytes unread would reset the connection and destroy records still
  // on their way. No thread waits meanwhile. False when there is nothing to close that way.
  bool BeginProtectedClose();
  void OnCloseNotifySent(uint32_t error, uint32_t bytes);
  void PostCloseReceive();
  void OnCloseReceive(uint32_t error, uint32_t bytes);
  void OnCloseWaitTimeout();
  // The wait ends after 30 s without the client acknowledging more. EndProtectedClose closes the
  // connection and reports the end: 226 only when the client took every byte sent.
  void EndProtectedClose();
  // `acked`, when given, receives the bytes the client has acknowledged so far.
  bool ClientTookEverySentByte(uint64_t* acked = nullptr);
  // Decrypts what the layer kept from earlier reads (a client may send data with its last
  // handshake message); false when that ended the transfer.
  bool TakeBufferedProtectedInput();
  // The end of a protected upload's connection without the client's close notification: what was
  // kept is written, and the end is logged as possibly truncated; a stream that ends inside a
  // record fails the upload (426). False when the transfer ended.
  bool EndProtectedUpload();
  // Completion and time-out (transfer_end.cpp).
  void CheckDataTimeout();
  void ReportProgress();
  // One transfer message to the administrators on the client id list (transfer_reports.cpp):
  // the start (code 0 download, 1 upload) or the progress (2, 3) with the figures given.
  void SendTransferReport(int32_t code, int64_t transferred, double rate, double currentRate);
  void KillTimers();
  void CloseDataSocket();
  void CloseListener();
  // 0, or the errno of a failed close: the bytes of an upload may not have reached the file.
  int CloseFile();
  // Bandwidth (transfer_bandwidth.cpp).
  CBandwidthInputs GatherBandwidthInputs();
  void DecideThrottle();
  void OnThrottleTimer();
  void ReviewBandwidth();
  // The bytes a throttled send or receive may move now: the budget, in one block at most, no
  // more than `capacity`; 0 when the budget is spent.
  uint32_t ThrottledBlock(uint32_t capacity);
  // The block size the throttle of a cap counts with, by direction.
  uint32_t ThrottleBlock(int64_t cap) const;
  // Whether the owner is alive; a use guard must be held while calling into it.
  bool IsOwnerAlive();
  bool Stopped() const;
  static void DataOpRoutine(platform::io::Operation* op, uint32_t error, uint32_t bytes);
  uint32_t CreateTimer(int32_t id, uint32_t firstMs, uint32_t periodMs);
  void DeleteTimer(uint32_t& handle);
  void QueueSendPass();

  std::shared_ptr<CDataTransferOwner> m_pOwner;
  CFTPUser* m_pUser = nullptr;
  platform::com::Variant m_AccountID;
  platform::security::LogonToken m_Token;  // copy of the user's logon identity
  bool m_bHasToken = false;
  CDataTransferSettings m_Settings;

  int32_t m_nMode = 0;
  std::atomic<int32_t> m_nDirection{0};  // read by an early connection's end while the command sets it
  std::wstring m_strPath;
  std::shared_ptr<const CMappedFolders> m_pFolders;
  std::wstring m_strRenameTo;
  bool m_bRename = false;
  int64_t m_nRestartOffset = 0;
  CSocketAddress m_ListenAddress;
  CSocketAddress m_PortAddress;
  CSocketAddress m_ControlPeer;
  CSocketAddress m_ControlLocal;
  // The data connection (the base class's m_pSocketEngine names it) and the passive listener.
  std::unique_ptr<COverlappedSocketEngine> m_ownedSocketEngine;
  std::unique_ptr<COverlappedSocketEngine> m_pListenEngine;
  int m_hFile = -1;
  // An upload's hold on its file: no second writer, no delete or move while it is written.
  CWriteClaim m_writeClaim;

  // Counters.
  std::atomic<int64_t> m_nFileBytesRead{0};
  std::atomic<int64_t> m_nBytesSent{0};
  std::atomic<int64_t> m_nFileBytesSent{0};  // file bytes of the completed sends
  std::atomic<int64_t> m_nFileBytesWritten{0};
  std::atomic<int64_t> m_nBytesReceived{0};
  std::atomic<int64_t> m_nFileSize{0};
  int64_t m_nReadOffset = 0;  // next file offset to read (download)
  int64_t m_nSendEnd = 0;     // file offset where the download ends
  int64_t m_nReadEnd = 0;     // where reading stops: the end, or the one-transfer ceiling
  int64_t m_nLastSampleBytes = 0;
  std::atomic<int32_t> m_nOutstandingSends{0};
  std::atomic<uint32_t> m_nInlineBatches{0};  // protected batches made on the completing I/O thread
  std::atomic<int32_t> m_nOutstandingReceives{0};

  // Sizes.
  uint32_t m_nChunkSize = 0;
  uint32_t m_nBlockSize = 0;
  int32_t m_nThrottleTick = 25;

  // MODE Z.
  bool m_bModeZ = false;
  int32_t m_nCompressionLevel = -1;
  std::unique_ptr<CDeflateContext> m_pDeflate;
  std::unique_ptr<CInflateContext> m_pInflate;

  // Protection.
  int32_t m_nProtectionLevel = 1;
  bool m_bClientSideTLS = false;
  std::unique_ptr<CSecurityContext> m_pSecurityContext;  // released in transfer_tls.cpp
  std::mutex m_lockSecurity;  // one operation on the context at a time (sends, receives, the end)
  // The handshake's own receive and send, the bytes waiting behind its send in flight, and
  // whether it has ended (the transfer starts once its last bytes have left).
  DataOp m_HandshakeReceiveOp;
  DataOp m_HandshakeSendOp;
  std::mutex m_lockHandshake;
  std::string m_strHandshakeQueue;
  bool m_bHandshakeSending = false;
  bool m_bHandshakeDone = false;
  uint32_t m_nHandshakeTimer = 0;
  std::atomic<int64_t> m_nHandshakeBytesSent{0};
  // The early handshake (AcceptEarly), under m_lockEarly: armed, the command has come, the
  // connection was secured before it (as TLS server at level 4), its handshake ended before it,
  // and an end reached before it waits to be reported.
  std::mutex m_lockEarly;
  bool m_bEarly = false;
  bool m_bCommanded = false;
  bool m_bEarlySecured = false;
  bool m_bEarlyReady = false;
  bool m_bReportHeld = false;
  // The protected close of a download: 0 none, 1 under way, 2 ended; its timer (m_lockHandshake).
  std::atomic<int32_t> m_nCloseState{0};
  uint32_t m_nCloseTimer = 0;
  uint64_t m_nCloseAcked = 0;  // what the client had acknowledged when the wait last began

  bool m_bComputeCRC = false;
  CCRC32 m_CRC;

  bool m_bReported = true;
  bool m_bImpersonate = true;
  bool m_bBandwidthExempt = false;
  std::atomic<bool> m_bCounted{false};
  bool m_bLimitsPresent = false;
  std::atomic<bool> m_bFreeRunning{true};
  std::atomic<bool> m_bZeroCopy{false};
  std::atomic<bool> m_bStopReading{false};
  std::atomic<bool> m_bEndOfFile{false};
  std::atomic<bool> m_bAllQueued{false};
  std::atomic<bool> m_bEndOfUpload{false};
  std::atomic<bool> m_bRatesRemoved{false};
  std::atomic<bool> m_bCompletedFlag{false};
  std::atomic<bool> m_bSendPassAgain{false};
  std::atomic<int32_t> m_nCompletionCode{0};
  std::atomic<bool> m_bSessionReported{false};
  CTransferLimitList m_VolumeLimits;
  std::atomic<int32_t> m_nFailureReason{0};
  std::wstring m_strError;
  mutable CManagedCriticalSection m_lockError{L"CFTPDataTransfer::E7C6A1D0-41B2"};

  // Bandwidth: bytes per second of the cap in force (0: free-running), the bytes that may move
  // now (lowered by every block moved) and the bucket that refills them at the cap's rate.
  std::atomic<int64_t> m_nCapBytesPerSecond{0};
  std::atomic<int64_t> m_nTickBudget{0};
  CThrottle m_Throttle;
  CTokenBucket m_Bucket;
  std::mutex m_lockBucket;  // the bucket and m_Throttle, between the tick and the review

  // Times.
  COleDateTimeValue m_dtCreated;
  COleDateTimeValue m_dtStart;
  COleDateTimeValue m_dtLastSample;
  std::atomic<uint64_t> m_nLastActivityMs{0};
  COleDateTimeValue m_dtEnd;
  std::atomic<double> m_dCurrentSpeed{0.0};
  // The accept deadline of an early connection before its command: none yet.
  static constexpr uint64_t kNoAcceptDeadline = UINT64_MAX;
  std::atomic<uint64_t> m_nAcceptDeadlineMs{0};
  uint64_t m_nLastAcked = 0;  // bytes the client had acknowledged at the last idle check

  std::atomic<int32_t> m_nConnectionState{0};

  uint32_t m_nTimeoutTimer = 0;
  uint32_t m_nThrottleTimer = 0;
  uint32_t m_nProgressTimer = 0;
  uint32_t m_nReviewTimer = 0;

  std::list<uint32_t> m_lstClientIds;
  // Who the transfer messages name, taken at construction: the session may be gone later.
  uint32_t m_nSessionID = 0;
  std::wstring m_strUserName;

  // Fixed data-path records: the send slots (downloads) and the one receive (uploads).
  std::vector<std::unique_ptr<DataOp>> m_SendSlots;
  DataOp m_ReceiveOp;
  DataOp m_SendFileOp;
  CTransferLoad m_load;        // the heap is trimmed once no transfer is left
  CTransferBuffer m_pScratch;  // MODE Z and protected input, sized once
  uint32_t m_nScratchSize = 0;
  std::unique_ptr<char[]> m_pInflated;                      // MODE Z upload output: one piece, written before the next
  int64_t m_nWriteOffset = 0;                               // next file offset to write (upload)
  std::unique_ptr<platform::fs::SplicePipe> m_pSplicePipe;  // spliced upload: socket to file

  // Events (manual reset).
  platform::threading::Event m_hCompleted{true, false};
  platform::threading::Event m_hDetach{true, false};
  platform::threading::Event m_hDestroying{true, false};
  platform::threading::Event m_hDisconnected{true, false};
  platform::threading::Event m_hReceiveFinished{true, false};

  CManagedCriticalSection m_lockClients{L"CFTPDataTransfer::5ABCE76E-B198"};
  CManagedCriticalSection m_lockReport{L"CFTPDataTransfer::E4AD2B95-87D5"};
  CManagedCriticalSection m_lockTimeout{L"CFTPDataTransfer::8B3A2538-0D12"};
  CManagedCriticalSection m_lockMessage{L"CFTPDataTransfer::36763BF7-EFA1"};
  std::mutex m_completionSection;
  std::mutex m_sendSection;
  std::mutex m_receiveSection;
};

}  // namespace halyard
