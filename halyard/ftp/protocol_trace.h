#pragma once
// The protocol trace of one control session for watching administrators: who watches the session
// (two lists of administration client ids), the messages the session keeps for replay to an
// administrator that starts watching later (the cache and its index), the running message of
// control-connection lines and the session's state message, their trimming and their clearing.
//
// Messages leave through one process-wide sink, which the administration link installs; with no
// sink installed the trace still keeps its lists, so that an administrator connecting later
// sees the session's past.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace halyard {

// Message types and the kinds of a session's protocol messages.
enum : int32_t { kProtocolMessageType = 2001, kTransferMessageType = 2002, kProtocolStateMessageType = 2003 };
enum : int32_t {
  kTraceLine = 1,
  kTraceConnected = 2,
  kTraceDisconnected = 3,
  kTraceLogin = 4,
  kTraceFolder = 5,
  kTraceKeepAlive = 6,
  kTraceNote = 7,
  kTraceScriptNote1 = 8,
  kTraceScriptNote2 = 9,
};

// Who a session's messages are about: the session, its account once logged in, and the two ends
// of its control connection (IPv4, host byte order).
struct CTraceIdentity {
  int32_t protocolId = 0;
  int32_t userId = 0;
  std::wstring userName;
  uint32_t localAddress = 0, remoteAddress = 0;
  uint16_t localPort = 0, remotePort = 0;
};

// One message of a session: a protocol message (one text or a bounded history of lines), a
// transfer report, or the state message with the session's figures.
struct CTraceMessage {
  int32_t type = kProtocolMessageType;
  int32_t code = 0;        // kind of a protocol message
  double messageTime = 0;  // OLE dates, local time
  double eventTime = 0;
  int32_t state = 0;
  std::wstring status;
  std::wstring text;               // the one current text
  std::deque<std::wstring> lines;  // history of lines (at most kMaxLines)
  // State message fields.
  std::wstring activity, folder, sessionData;
  int64_t ratio[9] = {};  // use, type, upload ratio, download ratio, credits available, session
                          // credits, current uploads, current downloads, current available
  int64_t quota[5] = {};  // use, type, current, available, maximum
  CTraceIdentity who;     // stamped by the session's trace when the message is made
  // Transfer report fields: bytes moved so far, the restart offset, the file's size (downloads),
  // the average and the recent rate in bytes per second, and the far end of the data connection
  // (IPv4, host byte order; 0 and 0: the control connection's peer stands for it).
  int64_t transferredBytes = 0, resumedBytes = 0, totalBytes = 0;
  double transferRate = 0, currentTransferRate = 0;
  uint32_t dataAddress = 0;
  uint16_t dataPort = 0;

  static constexpr size_t kMaxLines = 200;
  // With `replace` the text becomes the one current text; otherwise it joins the history.
  void AddMessage(const std::wstring& line, bool replace);
  // The history when it holds lines, else the current text; with a time format, each line
  // (split at CR and LF) as the formatted message time, a blank, the line and CR LF.
  std::wstring ToString(const std::wstring& timeFormat) const;
};

// Where the session's messages go: the recipients, the message, and whether the activity line
// of the server log is suppressed.
using TraceSink =
    std::function<void(const std::list<uint32_t>& recipients, const CTraceMessage& message, bool suppressActivity)>;
void SetTraceSink(TraceSink sink);
// Where a message goes that no administrator watches (for its activity line).
void SetUnwatchedTraceSink(TraceSink sink);
void SendTraceMessage(const std::list<uint32_t>& recipients, const CTraceMessage& message, bool suppressActivity);

// The current local time as an OLE date, and an OLE date formatted like wcsftime.
double TraceNow();
std::wstring FormatOleDate(const wchar_t* format, double ole);

class CProtocolTrace {
 public:
  using Message = std::shared_ptr<CTraceMessage>;

  CProtocolTrace();

  // The identity every message of the session carries from now on.
  void SetIdentity(const CTraceIdentity& who);
  void SetUser(int32_t userId, const std::wstring& userName);
  CTraceIdentity Identity() const;

  // The template every note copies (identity fields), and whether notes and transfer reports
  // are kept for replay (CACHE_CLIENT_DATA).
  void SetCaching(bool on) { m_caching = on; }
  bool IsCaching() const { return m_caching; }

  // A note of a kind 5 to 9: sent to the watchers, kept when caching is on. Returns the
  // message (its text form goes to the client log and the statistics feed).
  Message SendProtocolMessage(const std::wstring& text, int32_t kind, int32_t state, const std::wstring& status = {});
  // Kinds 2, 3 and 4: sent and always kept, in the cache and the index.
  Message SendEventMessage(int32_t kind, int32_t state, const std::wstring& status);
  // A line of the control connection: sent as a kind-1 message and recorded in the running
  // trace message.
  void SendLine(const std::wstring& line, int32_t state);
  // A transfer report: sent, and kept in both lists when caching is on.
  void SendTransferMessage(const CTraceMessage& report);

  // The state message: change it under its lock, then send it to the watchers.
  template <class F>
  void UpdateState(F&& change) {
    std::lock_guard<std::mutex> guard(m_stateLock);
    change(m_state);
  }
  CTraceMessage GetState() const;
  void SendState();

  // Watchers.
  void AddClient(uint32_t clientId, const std::wstring& sessionData);
  void AddClients(const std::list<uint32_t>& clientIds, const std::wstring& sessionData);
  void RemoveAllClients();
  std::list<uint32_t> GetWatchers() const;

  // Periodic trims (at most 100 messages each, only above 600); the cache trim answers whether
  // caching is on.
  void TrimIndexProtocolMsgs();
  bool TrimCacheProtocolMsgs();
  void ClearCacheProtocolMsgs();

  size_t CacheSize() const;
  size_t IndexSize() const;

  // The cache never holds more than this: between two trims a flood of notes pushes out the
  // oldest trimmable message instead of growing the cache.
  static constexpr size_t kCacheLimit = 1200;

 private:
  static bool IsTrimmable(const CTraceMessage& m);
  // With the watcher lock held: lists an administrator that is not listed yet.
  void AddWatcherLocked(uint32_t clientId);
  // With the cache lock held: drops the oldest trimmable message (from both lists) while the
  // cache is above its limit.
  void DropOverLimitLocked();
  std::list<Message> PickTrimmable(const std::list<Message>& list) const;

  std::atomic<bool> m_caching{true};

  mutable std::mutex m_identityLock;
  CTraceIdentity m_identity;

  mutable std::mutex m_watcherLock;  // both watcher lists, and every send of the session's own messages
  std::list<uint32_t> m_lstWatchers;
  std::list<uint32_t> m_lstWatcherRecipients;

  mutable std::mutex m_cacheLock;
  std::list<Message> m_lstMessageCache;
  mutable std::mutex m_indexLock;
  std::list<Message> m_lstMessageIndex;

  mutable std::mutex m_traceLock;
  CTraceMessage m_traceMessage;

  mutable std::mutex m_stateLock;
  CTraceMessage m_state;
};

}  // namespace halyard
