#pragma once
// One FTP control connection: the engine object that accepts the connection, reads and lexes its
// command lines, admits each command by the session state, runs the command handlers and writes
// the replies. It is created by the accept worker, registered with the engine registry, and
// deleted only by the registry's deferred deletion once nothing of it is outstanding.
//
// Threads: completions of the control socket (accept, read, write) on the I/O threads, the
// close wait on the socket-event pool, timers on the timer pool, clean-up on the clean-up pool,
// transfer completions on the data-transfer pool and operator commands on threads of their own.
// Every entry from an event source holds a use of the session. Command lines of one session are
// handled one at a time (one receive outstanding, handled under the line lock); replies of one
// session leave through one ordered send queue with at most one send outstanding.
#include <atomic>
#include <bitset>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "halyard/engine/engine_base.h"
#include "platform/com/variant.h"
#include "halyard/ftp/command_texts.h"
#include "halyard/ftp/protocol_trace.h"
#include "halyard/ftp/telnet_filter.h"
#include "halyard/transfer/data_transfer_pool.h"
#include "halyard/engine/service_base.h"
#include "keelson/runtime/sync/managed_critical_section.h"
#include "keelson/runtime/net/socket_address.h"
#include "platform/threading/event.h"

class CSeException;

namespace halyard {

class CFTPScanner;
class CFTPToken;

class CFTPUser;
class CTransferLimit;
class CFTPDataTransfer;
struct CActivePolicy;
class CSecurityContext;
class CFTPClientLogger;
class CFTPProtocol;
class CFTPClientObject;
class CScriptManager;
class CScriptPool;
struct CSessionScriptFile;
class COverlappedSocketEngine;

// Number of verbs of the command set; a verb's index is its number everywhere in the session.
inline constexpr int kFTPVerbCount = 49;

// Verb indexes, in the order of the lexer's verb table.
enum FTPVerb : int32_t {
  kVerbUSER = 0,
  kVerbPASS,
  kVerbAUTH,
  kVerbCWD,
  kVerbCDUP,
  kVerbQUIT,
  kVerbPORT,
  kVerbTYPE,
  kVerbRETR,
  kVerbSTOR,
  kVerbAPPE,
  kVerbREST,
  kVerbRNFR,
  kVerbRNTO,
  kVerbDELE,
  kVerbRMD,
  kVerbMKD,
  kVerbPWD,
  kVerbLIST,
  kVerbSYST,
  kVerbHELP,
  kVerbNOOP,
  kVerbABOR,
  kVerbPASV,
  kVerbSIZE,
  kVerbMDTM,
  kVerbNLST,
  kVerbXMKD,
  kVerbXRMD,
  kVerbXPWD,
  kVerbXCUP,
  kVerbFEAT,
  kVerbOPTS,
  kVerbSITE,
  kVerbPBSZ,
  kVerbPROT,
  kVerbCLNT,
  kVerbSSCN,
  kVerbXCRC,
  kVerbEPRT,
  kVerbEPSV,
  kVerbMLST,
  kVerbMLSD,
  kVerbMODE,
  kVerbSTAT,
  kVerbCCC,
  kVerbXMD5,
  kVerbXSHA1,
  kVerbUTF8
};

// Session states.
enum FTPState : int32_t {
  kStateConnected = 1,
  kStateUserGiven = 2,
  kStateLoggedIn = 3,
  kStateDownload = 4,
  kStateUpload = 5,
  kStateRenamePending = 6,
  kStateQuitting = 7
};

// The state that a verb that succeeds leads to from a state (0: the verb is not admitted there).
int32_t NextFTPState(int32_t state, int32_t verb);

// Timer event ids of a session.
inline constexpr int32_t kIdleTimerId = 900;
inline constexpr int32_t kLoginTimerId = 901;
inline constexpr int32_t kLoginWindowTimerId = 902;
inline constexpr int32_t kCacheTimerId = 903;
// How often the idle timer looks while a closing reply, a handshake or a transfer is under way.
inline constexpr uint32_t kIdleCheckMs = 1000;

// Replies that several parts of the session send.
inline constexpr const wchar_t* kReplyNotImplemented = L"502 Command not implemented.\r\n";
inline constexpr const wchar_t* kReplyBadSequence = L"503 Bad sequence of commands.\r\n";
inline constexpr const wchar_t* kReplySyntax = L"501 Syntax error in parameters or arguments.\r\n";
inline constexpr const wchar_t* kReplySyntaxEOL =
    L"501 Syntax error in parameters or arguments. End of line expected\r\n";
inline constexpr const wchar_t* kReplyNotLoggedIn = L"530 Not logged in.\r\n";
inline constexpr const wchar_t* kReplyOkay = L"200 Command okay.\r\n";
inline constexpr const wchar_t* kReplyPermissionDenied = L"550 Permission Denied\r\n";

// Length limit of a command line, line end included, in characters.
inline constexpr size_t kMaxCommandLine = 500;

// The refusal of a verb in a state before any handler runs: the 503 reply when the state table
// does not admit it, the 502 reply when the server has it switched off, else empty.
std::wstring AdmissionReply(int32_t state, int32_t verb, const std::bitset<kFTPVerbCount>& enabled);

// The final reply of a transfer that did not end with 226: the code and the transfer's error
// text, or the code's own text when there is none (an unknown code always gets its own).
std::wstring TransferReplyText(int32_t code, const std::wstring& error);

// Decimal text of a number.
std::wstring NumberToText(int32_t value);
std::wstring NumberToText(int64_t value);

// The form of a received command line that may be shown, logged or forwarded: a "PASS" line (in
// any letter case, after any leading blanks) becomes "PASS xxxxx\r\n", and the password word of
// "SITE ADDUSER" and "SITE CHPASS" is replaced by "xxxxx". Other lines are returned unchanged.
std::wstring MaskCommandLine(const std::wstring& line);

class CFTPProtocol : public CServiceBase {
 public:
  CFTPProtocol();
  ~CFTPProtocol() override;

  // A new session for a connection accepted on a listener: the session owns the descriptor from
  // now on, lists itself with the server and admits or refuses the client. Null when no session
  // could be set up (the descriptor is then closed and the failure is in the server log). A
  // session that never logs in goes as soon as its connection has ended: the pointer is only
  // good while the caller holds the session by other means.
  static CFTPProtocol* AcceptConnection(int descriptor);

  // Engine slots.
  void Destroy() override;
  void AbortPendingOperations() override;
  void CleanUp() override;
  bool HookTimerEvent(int32_t timerEventId, CTimerSource* source, bool hook) override;
  bool HookSocketEvents(CSocketEngineSource* source, bool hook) override;
  bool OnTimerEvent(int32_t timerEventId, int32_t userValue) override;

  // Socket handlers.
  void OnAcceptComplete(uint32_t bytes, uint32_t status) override;
  void OnReadComplete(char* buffer, int32_t sequence, uint32_t bytes, uint32_t status) override;
  void OnWriteComplete(char* buffer, int32_t sequence, uint32_t bytes, uint32_t status) override;
  void OnDisconnect(bool timedOut) override;

  // Timers.
  void OnLoginTimeout(int32_t userValue);
  void OnIdleTimer(int32_t userValue);
  void CheckIdle();
  // When the idle timer should look next, and a look within a second (a closing reply).
  uint32_t NextIdleCheckMs();
  void BringIdleCheckForward();
  void OnLoginWindowTimer(int32_t userValue);
  void RemoveTimers();
  void UnregisterSocketEvents();

  // Posts the next receive when the socket is open.
  void ReadCommand();

  // Queues one reply (complete lines ending in CR LF) on the control connection. Bit 0 of the
  // request word puts the ratio lines in front, bit 1 the quota line. Callable from any thread;
  // replies leave in the order queued, one send at a time.
  void SendString(std::wstring text, uint32_t request = 0);
  // The same, and the connection closes once everything queued has been sent; nothing queued
  // after it is sent. The reason, when not empty, becomes the disconnect reason.
  void SendStringAndClose(std::wstring text, uint32_t request = 0, const std::wstring& reason = {});
  // Whether the session has said its last reply (the connection closes once it is sent).
  bool IsClosing();
  // Lines "<prefix><line>\r\n" for each line of the text (split at CR and LF, empty ones and
  // lines of 500 characters or more left out).
  static std::wstring FormatReplyLines(const std::wstring& prefix, const std::wstring& text);
  // Closes the control connection once everything queued has been sent (at once when nothing
  // is queued). The reason, when not empty, becomes the disconnect reason.
  void CloseAfterSend(const std::wstring& reason = {});
  // Closes the control socket now; socket errors are dropped.
  void CloseControlSocket();

  // Dispatch of one command line (the scanner stands after the verb).
  void DispatchCommand(CFTPScanner& scanner, CFTPToken verb);
  bool DispatchLoggedInCommand(CFTPScanner& scanner, CFTPToken verb);
  // Handles one complete received line (CR LF included): masking, announcement, lexing and
  // dispatch. Called under the line lock.
  void HandleCommandLine(const std::wstring& line);

  // Login.
  bool OnPassCommand(CFTPScanner& scanner, int32_t& nextState);
  bool OnQuitCommand(CFTPScanner& scanner);

  // Writes text as given to the client log, when one is open.
  void WriteClientLog(const std::wstring& text);
  // Writes text as log lines (each line behind the time formatted with the date prefix).
  void WriteClientLogLines(const std::wstring& text);
  // A catch site's line: the server log (and event 123 for a structured exception), and the
  // client log followed by the session state.
  void ReportSeCatch(const CSeException& e, const wchar_t* site, const wchar_t* tag);
  void ReportCatch(const wchar_t* site, const wchar_t* tag, const std::wstring& message);

  // Command handlers. Each takes the scanner after the verb and answers whether the command
  // succeeded (the dispatcher then takes the state table's next state).
  bool OnAUTHCommand(CFTPScanner& scanner);
  bool OnPBSZCommand(CFTPScanner& scanner);
  bool OnPROTCommand(CFTPScanner& scanner);
  bool OnCCCCommand(CFTPScanner& scanner);
  bool OnCWDCommand(CFTPScanner& scanner);
  bool OnCDUPCommand(CFTPScanner& scanner);
  bool OnPORTCommand(CFTPScanner& scanner);
  bool OnPASVCommand(CFTPScanner& scanner);
  bool OnEPRTCommand(CFTPScanner& scanner);
  bool OnEPSVCommand(CFTPScanner& scanner);
  bool OnTYPECommand(CFTPScanner& scanner);
  bool OnRESTCommand(CFTPScanner& scanner);
  bool OnRNFRCommand(CFTPScanner& scanner);
  // State 6: sets the state to 3 once its argument has been read.
  bool OnRNTOCommand(CFTPScanner& scanner);
  bool OnDELECommand(CFTPScanner& scanner);
  bool OnRMDCommand(CFTPScanner& scanner);
  bool OnMKDCommand(CFTPScanner& scanner);
  bool OnPWDCommand(CFTPScanner& scanner);
  bool OnSYSTCommand(CFTPScanner& scanner);
  bool OnHELPCommand(CFTPScanner& scanner);
  bool OnNOOPCommand(CFTPScanner& scanner);
  // "NOOP" while a transfer runs (states 4 and 5).
  bool OnTransferNOOPCommand(CFTPScanner& scanner);
  // "ABOR" in states 3, 4 and 5.
  bool OnABORCommand(CFTPScanner& scanner);
  bool OnSIZECommand(CFTPScanner& scanner);
  bool OnMDTMCommand(CFTPScanner& scanner);
  bool OnFEATCommand(CFTPScanner& scanner);
  bool OnOPTSCommand(CFTPScanner& scanner);
  bool OnSITECommand(CFTPScanner& scanner);
  // SITE sub-commands that take the text after their word; each replies itself.
  void OnSiteAddUser(const std::wstring& rest);
  void OnSiteDelUser(const std::wstring& rest);
  void OnSiteChPass(const std::wstring& rest);
  void OnSiteDisableUser(const std::wstring& rest);
  void OnSiteEnableUser(const std::wstring& rest);
  void OnSiteUserInfo(const std::wstring& rest);
  void SiteEnable(const std::wstring& rest, bool enable);
  // True when the account holds the administration right; else replies the refusal.
  bool SiteAdminAllowed(int32_t bit);
  // Whether SITE rights (a target account's, or a group's that a new member is given) are all
  // held by this session's account: a caller never creates or acts on anyone above itself.
  bool SiteRightsWithinCaller(int32_t adminFlags, int32_t serverFlags) const;
  void OnSiteKickIP(const std::wstring& rest);
  void OnSiteKickID(const std::wstring& rest);
  void OnSiteKickUser(const std::wstring& rest);
  // Kind 0 address, 1 session id, 2 account name.
  void SiteKick(const std::wstring& rest, int kind);
  bool OnCLNTCommand(CFTPScanner& scanner);
  bool OnSSCNCommand(CFTPScanner& scanner);
  bool OnXCRCCommand(CFTPScanner& scanner);
  bool OnMLSTCommand(CFTPScanner& scanner);
  bool OnMODECommand(CFTPScanner& scanner);
  bool OnSTATCommand(CFTPScanner& scanner);
  bool OnXMD5Command(CFTPScanner& scanner);
  bool OnXSHA1Command(CFTPScanner& scanner);
  // Transfer commands: the state-table target and the current state; each sets m_nState itself.
  bool OnRETRCommand(CFTPScanner& scanner, int32_t* nextState, int32_t* currentState);
  bool OnSTORCommand(CFTPScanner& scanner, int32_t* nextState, int32_t* currentState);
  bool OnAPPECommand(CFTPScanner& scanner, int32_t* nextState, int32_t* currentState);
  bool OnLISTCommand(CFTPScanner& scanner, int32_t* nextState, int32_t* currentState);
  bool OnNLSTCommand(CFTPScanner& scanner, int32_t* nextState, int32_t* currentState);
  bool OnMLSDCommand(CFTPScanner& scanner, int32_t* nextState, int32_t* currentState);
  // The end of the session's data transfer, reported once by the transfer on a framework
  // thread with its reply code; a transfer that is no longer the session's is ignored.
  void OnDataTransferComplete(CFTPDataTransfer* transfer, int32_t code);

  // Whether a dotted IPv4 address text lies in a private range (10/8, 172.16/12, 192.168/16);
  // with `loopbackInternal` the text "127.0.0.1" counts as well.
  static bool IsInternalIP(const std::wstring& address, bool loopbackInternal);
  // Drops the session's data transfer: its end is not reported, a running transfer is aborted
  // and the object is queued for release.
  void RetireDataTransfer();
  // Ends the session's data transfer at once because the control connection goes: a file
  // transfer that had started is booked as it ended (failed, unless it had just finished), and
  // nothing of it runs on.
  void CutDataTransfer();

  // Status lines that replies may carry in front: the ratio text and the quota line (empty when
  // there is nothing to report).
  std::wstring GetRatioStatus();
  std::wstring GetQuotaStatus();
  // An operator command to this session (disconnect, ban, abort, message, credits, settings).
  void ControlCommand(int32_t code, const std::wstring& text);

  // The session's scripts (session_scripts.cpp). Loading picks the scripts of the account and
  // starts them; events reach them only while the session has any.
  void PrepareScripts();
  void LoadScripts(const std::wstring& accountName);
  void LoadAutoOSScripts(const platform::com::Variant& accountID);
  void StartScript(CSessionScriptFile file);
  // Raises an event and waits for the scripts (at most the script time-out); the answer when
  // the scripts gave a boolean one. Nothing is raised without scripts.
  std::optional<bool> FireScriptEvent(int32_t dispid, platform::com::VariantArray args = {});
  // Whether the event was vetoed (its scripts answered false); the reply is then sent.
  bool IsVetoedByScript(int32_t dispid, platform::com::VariantArray args, const wchar_t* reply);
  // The login's events: whether the scripts ask to decide a refused login once more, and
  // whether they abort an accepted one (after loading the scripts of an operating-system
  // account; the refusal reply is then sent).
  bool IsLoginRetriedByScripts();
  bool IsLoginAbortedByScripts();
  // A refused quota or transfer limit that the scripts waive (they answered false): the
  // command goes on and the transfer's own quota checks let it run.
  bool IsQuotaWaivedByScripts();
  bool IsLimitWaivedByScripts(const CTransferLimit& limit);
  // Stops every script of the session and its own script pool (clean-up).
  void StopScripts();

  // Text that scripts add for the next reply: it goes in front of that reply as continuation
  // lines of its code, and is then cleared (client_object.cpp).
  void AddScriptReplyText(const std::wstring& text);
  std::wstring FoldScriptReplyText(const std::wstring& reply);

  // Watching administrators (the protocol trace). `AnnounceLine` hands one line of the control
  // connection (already masked) to the trace, the watchers and the statistics feed.
  void AddClient(uint32_t clientId);
  void AnnounceLine(const std::wstring& maskedText, bool received);
  // An event of the session for the watchers: 2 connection opened, 3 connection closed, 4 login;
  // the text is the event's status (the disconnect reason, the account name).
  void AnnounceEvent(int32_t messageCode, const std::wstring& text);
  void AddClients(const std::list<uint32_t>& clientIds);
  void RemoveAllClients();
  // A note of kind 5 to 9 for the watchers, the client log and (kind 7) the statistics feed.
  void SendProtocolMessage(const std::wstring& text, int32_t kind);
  // The activity of the session ("Browsing", "Idling"): the state message to the watchers and
  // the statistics feed.
  void ReportActivity(const std::wstring& activity);

  // Ratio, quota and transfer-limit tests before a transfer; true when refused, with the reply.
  bool IsRatioExceeded(uint32_t files, uint32_t kb, std::wstring& reply);
  bool IsQuotaExceeded(int32_t direction, uint32_t kb, std::wstring& reply);
  bool IsLimitExceeded(CTransferLimit limit, uint32_t kb, std::wstring& reply);
  int64_t GetCurrentQuota();
  CQuotaFigures GetQuotaFigures();

  // Accessors.
  int32_t GetState() const { return m_nState.load(); }
  void SetState(int32_t state) { m_nState.store(state); }
  uint32_t GetSessionID() const { return m_nConnectionID; }
  // Appends the session's row of the SITE session table (nothing outside states 2 to 6); the
  // row is marked when the session's id is the marker id.
  std::wstring& GetSessionInfoLine(std::wstring& out, int64_t markerId);
  bool IsLoggedIn() const { return m_bLoggedIn.load(); }
  bool IsControlSocketOpen() const;
  const CSocketAddress& GetRemoteAddress() const { return m_RemoteAddress; }
  const CSocketAddress& GetLocalAddress() const { return m_LocalAddress; }
  CFTPUser* GetUser() const { return m_pUser.get(); }
  std::wstring GetDisconnectReason();
  void SetDisconnectReason(const std::wstring& reason);

  // Number of sessions alive in the process (constructed and not yet destroyed).
  static int64_t LiveSessions();

  // Session fields (used under these names by every handler of the session).
  int32_t m_nRefCount = 0;
  void* m_pTypeInfo = nullptr;
  bool m_bUTF8 = false;
  int32_t m_nModeZLevel = -1;
  int32_t m_bModeZ = 0;
  COleDateTimeValue m_dtConnected;
  std::map<uint32_t, void*> m_mapSinks;
  std::wstring m_strDisconnectReason;  // under m_lockReason
  bool m_bCacheClientData = true;
  std::atomic<bool> m_bLoggedIn{false};
  int64_t m_nKBUploaded = 0;
  int64_t m_nKBDownloaded = 0;
  int64_t m_nFilesUploaded = 0;
  int64_t m_nFilesDownloaded = 0;
  uint32_t m_nMaxDownloadRate = 0;
  uint32_t m_nMaxUploadRate = 0;
  int32_t m_nSessionCredits = 0;
  std::bitset<kFTPVerbCount> m_vecEnabledCommands;
  bool m_bQuotaWaivedByScript = false;
  std::map<uint32_t, bool> m_mapMLSTFacts;
  platform::threading::Event m_hControlEvent{true, false};
  std::atomic<int32_t> m_nEmptyReads{0};
  bool m_bHasScripts = false;
  bool m_bSharedScriptThread = false;
  bool m_bSSCN = false;
  std::atomic<double> m_dtLastActivity{0.0};
  uint32_t m_nCacheTimer = 0;
  std::wstring m_strClientName = L"Unknown Client";
  std::atomic<CFTPClientLogger*> m_pClientLog{nullptr};
  bool m_bTransferOption = false;
  platform::threading::Event m_hDisconnectedEvent{true, false};
  std::atomic<int32_t> m_nConnectionCounted{0};
  bool m_bResetIdle = true;
  std::wstring m_strLine;  // under m_lockLine
  std::wstring m_strUserName;
  std::wstring m_strPassword;
  std::wstring m_strRenameFrom;
  std::wstring m_strRenameTo;
  CSocketAddress m_addrDataPeer;
  std::atomic<CFTPDataTransfer*> m_pDataTransfer{nullptr};
  // The control connection; the base class's m_pSocketEngine names it.
  std::unique_ptr<COverlappedSocketEngine> m_ownedSocketEngine;
  // Frees the session user through the accounts layer, which made it.
  struct CUserDeleter {
    void operator()(CFTPUser* user) const;
  };
  std::unique_ptr<CFTPUser, CUserDeleter> m_pUser;
  std::atomic<int32_t> m_nState{kStateConnected};
  std::atomic<int64_t> m_nRestartOffset{0};
  std::list<uint32_t> m_lstWatchers;
  std::list<uint32_t> m_lstWatcherRecipients;

  CManagedCriticalSection m_lockWatchers{L"CFTPProtocol::4F268C4C-449A"};
  CManagedCriticalSection m_lockMessageCache{L"CFTPProtocol::C89E9A67-D9CE"};
  CManagedCriticalSection m_lockLogin{L"CFTPProtocol::9B4EEFEC-2582"};
  CManagedCriticalSection m_lockMessageIndex{L"CFTPProtocol::041F3686-F078"};
  CManagedCriticalSection m_lockScripts{L"CFTPProtocol::C5202FD3-359E"};
  CManagedCriticalSection m_lockLine{L"CFTPProtocol::2DD9E04B-A913"};

  uint32_t m_nIdleTimer = 0;
  uint32_t m_nLoginTimer = 0;
  uint32_t m_nLoginWindowTimer = 0;
  std::unique_ptr<CSecurityContext> m_pSecurityContext;
  int32_t m_nProtLevel = 0;
  int32_t m_nAuthKind = 0;

  // The protocol trace: watchers, the messages kept for replay and the state message.
  CProtocolTrace m_trace;

  // The "Client" object of the session's scripts; detached at clean-up, since scripts may hold
  // it longer than the session lives.
  std::shared_ptr<CFTPClientObject> m_pClientObject;
  // The session's scripts in loading order, and its own script pool when the scripts do not run
  // on the shared script thread.
  std::list<std::shared_ptr<CScriptManager>> m_lstScriptManagers;
  std::shared_ptr<CScriptPool> m_ScriptPool;

 private:
  void CloseSocketQuietly();
  void TakeReceivedBytes(const char* data, size_t length);
  std::wstring DecodeLine(std::string_view bytes) const;
  std::string EncodeReply(const std::wstring& text, uint32_t request);
  void QueueReply(const std::wstring& text, uint32_t request, bool thenClose, const std::wstring& reason);
  bool PostSendLocked(const std::string& bytes);
  void SetActivityNow();
  // Whether the control connection runs under an established TLS session.
  bool IsControlSecured() const;
  // The received bytes of one read: decrypted first on a protected connection. False when the
  // session reads no more.
  bool TakeWireBytes(const char* data, size_t length);
  // Encrypts reply bytes for the wire (under m_lockSend); false when the context can no longer
  // encrypt, after which nothing more may be sent.
  bool ProtectReplyLocked(std::string& bytes);
  // The handshake of AUTH: replies are held while it runs and leave encrypted once it has
  // succeeded; after a failure nothing more is sent.
  void BeginControlNegotiation();
  void EndControlNegotiation(bool established);
  // The server side of the handshake, one step per receive of the control connection (under
  // m_lockLine); false when the session reads no more. The pending kind and level become the
  // session's once it has succeeded.
  bool IsNegotiatingControl();
  bool ContinueControlHandshake(const char* data, size_t length);
  // The end of a failed handshake: the server-log line, the reason, the close.
  void FailControlHandshake(std::wstring failure);
  // Fails a handshake that has run out of time (the idle timer's tick).
  void CheckControlHandshakeTime();
  // The last send of a protected control connection: its close notification, behind every
  // reply (under m_lockSend, with nothing in flight). False when nothing was posted.
  bool PostCloseNotifyLocked();
  // Queues what the TLS layer owes the client outside any reply (an alert, a key update).
  void SendPendingTlsOutput();
  void TrimMessageCaches();
  // Before the decision, known tells whether the name is an account of the database; after it,
  // an account that was not known is refused as a wrong password would be.
  bool CheckLoginRules(bool afterDecision, bool& known);
  void RefuseLogin(const std::wstring& comment);
  void CompleteLogin();
  void SendLoginReply();
  void OpenClientLog();
  // Data-connection commands: the policy of active mode, a new transfer of a mode in place of
  // the old one, and the passive listener with its port (false after the error reply).
  CActivePolicy GetActivePolicy();
  void InstallDataTransfer(int32_t mode);
  bool OpenPassiveTransfer(uint16_t& port, const wchar_t* site);
  // Transfer commands: hands the prepared transfer its work and opens the data connection
  // (false after the error reply).
  bool StartDataTransfer(int32_t direction, const std::wstring& path, int32_t nextState, int32_t previousState,
                         bool fileTransfer, const wchar_t* activity);
  bool OnStoreCommand(CFTPScanner& scanner, int32_t* nextState, int32_t* currentState, bool append);
  bool OnListingCommand(CFTPScanner& scanner, int32_t* nextState, int32_t* currentState, bool nlst, bool mlsd);
  // The listing and its transfer, once the command is checked (listing_job.cpp builds it on a
  // pool thread when asked on an I/O thread; the session reads no commands meanwhile).
  struct CListingRequest {
    std::wstring path;
    bool nlst = false, mlsd = false, reverseOrder = false, orderByTime = false;
    int32_t nextState = 0, currentState = 0;
    bool status = false;  // STAT with a path: the listing goes on the control connection
  };
  bool FinishListingCommand(const CListingRequest& request);
  bool ReplyDirectoryStatus(const CListingRequest& request);
  bool QueueListingCommand(const CListingRequest& request);
  void RunQueuedListing();
  // Whether the session may list what a listing argument names (LIST, NLST, MLSD and STAT).
  bool MayList(const std::wstring& path);
  // Transfer completion: the counting of a finished file transfer.
  void BookFileTransfer(CFTPDataTransfer* transfer, int32_t code, int64_t bytes);

  std::atomic<bool> m_bSocketOpen{false};
  std::atomic<bool> m_bDisconnected{false};
  std::wstring m_strLogDatePrefix;

  // The receive side (under m_lockLine): the Telnet sequence a read may have left open, bytes not
  // yet cut into lines, and whether the rest of a refused over-long line is being skipped up to
  // its line end.
  CTelnetFilter m_telnet;
  std::string m_receiveBuffer;
  bool m_bDiscardingLine = false;
  std::atomic<bool> m_bReadPending{false};
  // A listing is being built on a pool thread: lines behind it wait in m_receiveBuffer.
  std::atomic<bool> m_bListingPending{false};
  struct CListingJob final : CDataTransferPoolJob {
    CFTPProtocol* session = nullptr;
    CListingRequest request;
    void RunPooled() override { session->RunQueuedListing(); }
  };
  std::unique_ptr<CListingJob> m_pListingJob;

  // The send queue: bytes waiting behind the one send in flight.
  // Plain locks: held for a few instructions, never while another lock is taken.
  std::mutex m_lockSend;
  std::string m_sendQueue;
  bool m_bSending = false;
  bool m_bCloseAfterSend = false;
  bool m_bReadDeferred = false;             // the next receive waits for the send queue to drain
  std::atomic<int32_t> m_nClosingTicks{0};  // idle ticks seen since the last reply was queued

  std::mutex m_lockReason;

  std::mutex m_lockScriptReply;
  std::wstring m_strScriptReplyText;  // under m_lockScriptReply

  // TLS of the control connection (under m_lockSend): in clear, negotiating (replies are held in
  // m_heldReplies), protected (replies are encrypted), or ended (nothing more is sent).
  enum class ControlTls : int32_t { kClear, kNegotiating, kProtected, kEnded };
  ControlTls m_controlTls = ControlTls::kClear;
  std::string m_heldReplies;
  // The handshake of AUTH under way: what it makes the session's, and when it must be done.
  int32_t m_nPendingAuthKind = 0;
  int32_t m_nPendingProtLevel = 0;
  std::atomic<uint64_t> m_nHandshakeDeadlineMs{0};
  // One operation on the control connection's TLS context at a time (taken after m_lockSend).
  std::mutex m_lockTls;
  // Set by an AUTH whose handshake has started (under m_lockLine): what followed it in clear text
  // is dropped.
  bool m_bNegotiationStarted = false;
};

}  // namespace halyard
