/*
 * Reports what a session does to the clients watching it, and keeps a history for those who join
 * later. Each report carries a copy of the session's identity and goes out through a process-wide
 * sink; depending on its kind it is then kept in the cache, the index or both, which AddClient and
 * AddClients replay. Each group of fields has its own mutex. Where locks nest, the watcher lock or
 * the cache lock is taken before the index lock, and new code has to keep that order.
 */
#include "halyard/ftp/protocol_trace.h"

#include <cmath>
#include <ctime>
#include <sys/time.h>

#include "keelson/runtime/core/string_token.h"
#include "platform/text/text.h"

namespace halyard {

namespace {

std::mutex g_sinkLock;
TraceSink g_sink;
TraceSink g_unwatchedSink;

// Trimming starts only above 600 entries and takes up to 100 at once: 601 trimmable messages
// become 501, and the next trim finds nothing to do until 100 more have come.
constexpr size_t kTrimThreshold = 600;
constexpr size_t kTrimBatch = 100;

// 1970-01-01 as an OLE date.
constexpr double kOleEpoch = 25569.0;

std::tm OleToTm(double ole) {
  // A day fraction in a double can land just below a whole second, hence the rounding before the
  // cast. 25569.5 gives 43200 seconds, which is 12:00:00 on 1970-01-01.
  const double seconds = std::floor((ole - kOleEpoch) * 86400.0 + 0.5);
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm out{};
  gmtime_r(&t, &out);  // the OLE date already holds local time
  return out;
}

}  // namespace

void SetTraceSink(TraceSink sink) {
  std::lock_guard<std::mutex> guard(g_sinkLock);
  g_sink = std::move(sink);
}

void SetUnwatchedTraceSink(TraceSink sink) {
  std::lock_guard<std::mutex> guard(g_sinkLock);
  g_unwatchedSink = std::move(sink);
}

void SendTraceMessage(const std::list<uint32_t>& recipients, const CTraceMessage& message, bool suppressActivity) {
  // A replay without watcher goes nowhere; a new message nobody watches still has its activity
  // line to make.
  if (recipients.empty() && suppressActivity) return;
  // The sink is copied under the lock and called outside it, so a slow sink does not block other
  // sessions here. A send already under way may still use a sink that has just been replaced.
  TraceSink sink;
  {
    std::lock_guard<std::mutex> guard(g_sinkLock);
    sink = recipients.empty() ? g_unwatchedSink : g_sink;
  }
  if (sink) sink(recipients, message, suppressActivity);
}

double TraceNow() {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  std::time_t t = tv.tv_sec;
  std::tm local{};
  localtime_r(&t, &local);
  // With the zone offset added, the count stands for local wall-clock time, which OleToTm breaks
  // down without converting again. Local midnight at the start of 1970-01-02 gives 25570.0.
  const double localSeconds =
      static_cast<double>(t) + static_cast<double>(local.tm_gmtoff) + static_cast<double>(tv.tv_usec) / 1e6;
  return localSeconds / 86400.0 + kOleEpoch;
}

std::wstring FormatOleDate(const wchar_t* format, double ole) {
  return platform::text::FormatTime(format, OleToTm(ole));
}

void CTraceMessage::AddMessage(const std::wstring& line, bool replace) {
  // Replacing leaves `lines` as they are, and ToString shows `text` only while `lines` is empty.
  if (replace) {
    text = line;
    return;
  }
  lines.push_back(line);
  while (lines.size() > kMaxLines) lines.pop_front();
}

std::wstring CTraceMessage::ToString(const std::wstring& timeFormat) const {
  std::wstring body;
  if (!lines.empty()) {
    for (const std::wstring& l : lines) body += l;
  } else {
    body = text;
  }
  if (timeFormat.empty()) return body;
  // A message has a single time, so all its pieces get the same stamp; for the running trace
  // message that is the time of its newest line.
  const std::wstring stamp = platform::text::FormatTime(timeFormat.c_str(), OleToTm(messageTime));
  CStringToken pieces(body, L"\r\n");
  std::wstring out;
  for (auto it = pieces.Begin(); it != pieces.End(); ++it) {
    out += stamp;
    out += L' ';
    out += *it;
    out += L"\r\n";
  }
  return out;
}

CProtocolTrace::CProtocolTrace() {
  m_traceMessage.code = kTraceLine;
  m_state.type = kProtocolStateMessageType;
}

void CProtocolTrace::SetIdentity(const CTraceIdentity& who) {
  std::lock_guard<std::mutex> guard(m_identityLock);
  m_identity = who;
}

// Cached messages keep the identity copied when they were made, so history from before the login
// shows the earlier user. The running trace and the state get the current one when replayed.
void CProtocolTrace::SetUser(int32_t userId, const std::wstring& userName) {
  std::lock_guard<std::mutex> guard(m_identityLock);
  m_identity.userId = userId;
  m_identity.userName = userName;
}

// Returns a copy and takes no further lock, so it can be called while any of the other locks is
// held.
CTraceIdentity CProtocolTrace::Identity() const {
  std::lock_guard<std::mutex> guard(m_identityLock);
  return m_identity;
}

CProtocolTrace::Message CProtocolTrace::SendProtocolMessage(const std::wstring& text, int32_t kind, int32_t state,
                                                            const std::wstring& status) {
  auto message = std::make_shared<CTraceMessage>();
  message->who = Identity();
  message->messageTime = message->eventTime = TraceNow();
  message->state = state;
  message->code = kind;
  message->status = status;
  message->AddMessage(text, true);
  {
    // The sink runs under this lock, which is not recursive: a sink that called AddClient,
    // RemoveAllClients or GetWatchers of the same trace on this thread would deadlock.
    std::lock_guard<std::mutex> guard(m_watcherLock);
    SendTraceMessage(m_lstWatcherRecipients, *message, false);
  }
  // These messages enter the cache but not the index, so AddClients does not replay them.
  if (m_caching) {
    std::lock_guard<std::mutex> guard(m_cacheLock);
    m_lstMessageCache.push_back(message);
    DropOverLimitLocked();
  }
  return message;
}

// Events are kept in both lists even with caching off, and nothing is dropped to make room, so
// they can take the cache past its limit. Both lists hold the same object, which lets later
// removals match by pointer.
CProtocolTrace::Message CProtocolTrace::SendEventMessage(int32_t kind, int32_t state, const std::wstring& status) {
  auto message = std::make_shared<CTraceMessage>();
  message->who = Identity();
  message->messageTime = message->eventTime = TraceNow();
  message->state = state;
  message->code = kind;
  message->status = status;
  {
    std::lock_guard<std::mutex> guard(m_watcherLock);
    SendTraceMessage(m_lstWatcherRecipients, *message, false);
  }
  {
    std::lock_guard<std::mutex> guard(m_cacheLock);
    m_lstMessageCache.push_back(message);
  }
  {
    std::lock_guard<std::mutex> guard(m_indexLock);
    m_lstMessageIndex.push_back(message);
  }
  return message;
}

void CProtocolTrace::SendLine(const std::wstring& line, int32_t state) {
  CTraceMessage message;
  message.who = Identity();
  message.messageTime = message.eventTime = TraceNow();
  message.state = state;
  message.code = kTraceLine;
  message.AddMessage(line, true);
  {
    std::lock_guard<std::mutex> guard(m_watcherLock);
    SendTraceMessage(m_lstWatcherRecipients, message, false);
  }
  // Lines are not cached one by one: with caching on they gather in one running message, otherwise
  // each replaces the text of the one before.
  std::lock_guard<std::mutex> guard(m_traceLock);
  m_traceMessage.who = message.who;
  m_traceMessage.messageTime = message.messageTime;
  m_traceMessage.state = state;
  m_traceMessage.AddMessage(line, !m_caching);
}

// The times are those of the caller's report; only type and identity are set here.
void CProtocolTrace::SendTransferMessage(const CTraceMessage& report) {
  auto message = std::make_shared<CTraceMessage>(report);
  message->type = kTransferMessageType;
  message->who = Identity();
  {
    std::lock_guard<std::mutex> guard(m_watcherLock);
    SendTraceMessage(m_lstWatcherRecipients, *message, false);
  }
  if (!m_caching) return;
  std::lock_guard<std::mutex> guard(m_cacheLock);
  m_lstMessageCache.push_back(message);
  {
    std::lock_guard<std::mutex> indexGuard(m_indexLock);
    m_lstMessageIndex.push_back(message);
  }
  DropOverLimitLocked();
}

// The caller holds m_cacheLock. At most one entry goes, the oldest that may be trimmed; if there
// is none, the cache stays over its limit.
void CProtocolTrace::DropOverLimitLocked() {
  if (m_lstMessageCache.size() <= kCacheLimit) return;
  for (auto it = m_lstMessageCache.begin(); it != m_lstMessageCache.end(); ++it) {
    if (!IsTrimmable(**it)) continue;
    {
      // Has to come before the erase below, after which `it` no longer refers to a message.
      std::lock_guard<std::mutex> indexGuard(m_indexLock);
      m_lstMessageIndex.remove(*it);
    }
    m_lstMessageCache.erase(it);
    return;
  }
}

CTraceMessage CProtocolTrace::GetState() const {
  CTraceIdentity who = Identity();
  std::lock_guard<std::mutex> guard(m_stateLock);
  CTraceMessage state = m_state;
  state.who = std::move(who);
  return state;
}

void CProtocolTrace::SendState() {
  // The state lock is released again before the watcher lock is taken. AddClients nests the two
  // the other way round, so holding both here could deadlock.
  CTraceMessage state = GetState();
  std::lock_guard<std::mutex> guard(m_watcherLock);
  SendTraceMessage(m_lstWatcherRecipients, state, false);
}

// The client is listed before the replay, so a message sent meanwhile reaches it live, possibly
// ahead of older history. A client already listed gets the whole replay again.
void CProtocolTrace::AddClient(uint32_t clientId, const std::wstring& sessionData) {
  {
    std::lock_guard<std::mutex> guard(m_watcherLock);
    AddWatcherLocked(clientId);
  }
  const std::list<uint32_t> one{clientId};
  {
    std::lock_guard<std::mutex> guard(m_cacheLock);
    for (const Message& m : m_lstMessageCache) SendTraceMessage(one, *m, true);
    // With an empty cache the running lines are left out, but the state below is still sent.
    if (!m_lstMessageCache.empty()) {
      std::lock_guard<std::mutex> traceGuard(m_traceLock);
      CTraceMessage running = m_traceMessage;
      running.who = Identity();
      SendTraceMessage(one, running, true);
    }
  }
  CTraceMessage state;
  {
    std::lock_guard<std::mutex> guard(m_stateLock);
    m_state.sessionData = sessionData;
    state = m_state;
  }
  state.who = Identity();
  SendTraceMessage(one, state, true);
}

// Holding the watcher lock throughout keeps this trace's live messages back until the replay is
// done. With an empty index no state is sent and `sessionData` is not stored.
void CProtocolTrace::AddClients(const std::list<uint32_t>& clientIds, const std::wstring& sessionData) {
  std::lock_guard<std::mutex> guard(m_watcherLock);
  for (uint32_t id : clientIds) AddWatcherLocked(id);
  std::lock_guard<std::mutex> indexGuard(m_indexLock);
  for (const Message& m : m_lstMessageIndex) SendTraceMessage(clientIds, *m, true);
  if (!m_lstMessageIndex.empty()) {
    CTraceMessage state;
    {
      std::lock_guard<std::mutex> stateGuard(m_stateLock);
      m_state.sessionData = sessionData;
      state = m_state;
    }
    state.who = Identity();
    SendTraceMessage(clientIds, state, true);
  }
}

void CProtocolTrace::AddWatcherLocked(uint32_t clientId) {
  // An administrator already watching stays listed once: each message reaches it once.
  for (uint32_t id : m_lstWatchers)
    if (id == clientId) return;
  // Sending reads the recipients and GetWatchers the watchers, so both lists must change together.
  m_lstWatchers.push_back(clientId);
  m_lstWatcherRecipients.push_back(clientId);
}

void CProtocolTrace::RemoveAllClients() {
  std::lock_guard<std::mutex> guard(m_watcherLock);
  m_lstWatchers.clear();
  m_lstWatcherRecipients.clear();
}

std::list<uint32_t> CProtocolTrace::GetWatchers() const {
  std::lock_guard<std::mutex> guard(m_watcherLock);
  return m_lstWatchers;
}

// Connect, disconnect and login messages survive trimming, as does any type other than protocol
// and transfer.
bool CProtocolTrace::IsTrimmable(const CTraceMessage& m) {
  if (m.type == kTransferMessageType) return true;
  return m.type == kProtocolMessageType && m.code != kTraceConnected && m.code != kTraceDisconnected &&
         m.code != kTraceLogin;
}

// The caller holds the lock of `list`. The result has its own pointers, so the messages stay alive
// while the caller erases them from the list.
std::list<CProtocolTrace::Message> CProtocolTrace::PickTrimmable(const std::list<Message>& list) const {
  std::list<Message> picked;
  if (list.size() <= kTrimThreshold) return picked;
  for (const Message& m : list) {
    if (picked.size() >= kTrimBatch) break;
    if (IsTrimmable(*m)) picked.push_back(m);
  }
  return picked;
}

// Shortens the index alone; the cache keeps its entries and AddClient still replays them.
void CProtocolTrace::TrimIndexProtocolMsgs() {
  if (!m_caching) return;
  std::lock_guard<std::mutex> guard(m_indexLock);
  for (const Message& m : PickTrimmable(m_lstMessageIndex)) {
    for (auto it = m_lstMessageIndex.begin(); it != m_lstMessageIndex.end(); ++it) {
      if (*it == m) {
        m_lstMessageIndex.erase(it);
        break;
      }
    }
  }
}

// False means that caching is off; true does not mean that anything was removed.
bool CProtocolTrace::TrimCacheProtocolMsgs() {
  if (!m_caching) return false;
  std::lock_guard<std::mutex> guard(m_cacheLock);
  std::list<Message> picked = PickTrimmable(m_lstMessageCache);
  if (picked.empty()) return true;
  std::lock_guard<std::mutex> indexGuard(m_indexLock);
  for (const Message& m : picked) {
    // Does nothing for a message that is only in the cache.
    m_lstMessageIndex.remove(m);
    for (auto it = m_lstMessageCache.begin(); it != m_lstMessageCache.end(); ++it) {
      if (*it == m) {
        m_lstMessageCache.erase(it);
        break;
      }
    }
  }
  return true;
}

// Drops connect and login messages too. The index is untouched, so AddClients still replays it,
// while AddClient has only the state to send until new messages are cached.
void CProtocolTrace::ClearCacheProtocolMsgs() {
  std::lock_guard<std::mutex> guard(m_cacheLock);
  m_lstMessageCache.clear();
}

size_t CProtocolTrace::CacheSize() const {
  std::lock_guard<std::mutex> guard(m_cacheLock);
  return m_lstMessageCache.size();
}

// May be above or below CacheSize, since some messages enter only the cache and each list can be
// shortened alone.
size_t CProtocolTrace::IndexSize() const {
  std::lock_guard<std::mutex> guard(m_indexLock);
  return m_lstMessageIndex.size();
}

}  // namespace halyard
