// The listeners: one listening socket per configured (address, port), opened, refreshed and
// closed under the listener lock; a listener's readiness only queues it to the accepted-
// connection pool.
#include <algorithm>
#include <sys/socket.h>

#include "halyard/common/diagnostics.h"
#include "halyard/common/host_log.h"
#include "halyard/common/stop_event.h"
#include "halyard/server/db_access.h"
#include "halyard/server/db_connection_cache.h"
#include "halyard/server/ftp_server.h"
#include "halyard/server/server_controller_impl.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "keelson/runtime/core/se_exception.h"
#include "keelson/runtime/log/ftp_logger.h"
#include "keelson/runtime/net/socket_utility.h"
#include "platform/net/interface_list.h"
#include "platform/net/winsock_error.h"
#include "platform/text/text.h"
#include "platform/threading/tick.h"
#include "platform/threading/timer_queue.h"

namespace halyard {
namespace {

namespace db = platform::db;
namespace text = platform::text;

// Gives -1, 0 or 1 from the lower-cased texts, so that operator< can tell equal addresses from
// ordered ones with one call.
int CompareNoCase(const std::wstring& a, const std::wstring& b) {
  const std::wstring la = text::ToLower(a), lb = text::ToLower(b);
  return la < lb ? -1 : (lb < la ? 1 : 0);
}

}  // namespace

// ---- keys ----

CListenerKey CListenerKey::Make(const std::wstring& interfaceText, int port) {
  CListenerKey key;
  // "default" in any case and an empty text give the same key, whose empty address stands for no
  // particular interface and is logged as *.
  key.address = text::EqualsNoCase(interfaceText, L"default") ? std::wstring() : interfaceText;
  // The cast keeps the low 16 bits, so 65557 would turn into 21. RegisterInterface checks the
  // range before it calls this.
  key.port = static_cast<uint16_t>(port);
  return key;
}

// Orders by address without regard to case, then by port, so two spellings of one address share a
// single entry in the listener map.
bool CListenerKey::operator<(const CListenerKey& o) const {
  const int c = CompareNoCase(address, o.address);
  return c != 0 ? c < 0 : port < o.port;
}

// Has to ignore case just as operator< does, or a key could be found in the map and still compare
// as different.
bool CListenerKey::operator==(const CListenerKey& o) const {
  return text::EqualsNoCase(address, o.address) && port == o.port;
}

// ---- accept path ----

void CFTPAcceptEventWorker::Execute(RequestType record, void*, void*) {
  RunGuarded(CatchSite{L"CFTPAcceptEventWorker::Execute", L"5D3C1F0A-77B2", nullptr, kCatchStopSilencesEvent}, [&] {
    // The listener may have been closed, or the server told to stop, while the request waited in
    // the queue, so both are checked again here.
    if (!IsStopping() && !record->IsClosing()) AcceptPendingConnections(*record);
  });
  // Gives back the reference taken in ListenCallBack. It stands outside the guarded block so that
  // a request skipped because of a stop or a closing listener returns its reference too.
  record->Release();
}

// Reached from the socket's accept wait and from the retry timer in AcceptLater. It accepts
// nothing itself, so the calling thread is soon free again.
void CFTPServer::ListenCallBack(void* context, uint32_t, int, bool) {
  auto* record = static_cast<CListenerRecord*>(context);
  RunGuarded(CatchSite{L"CFTPServer::ListenCallBack", L"2DE1BCD0-BB06", nullptr, kCatchDefault}, [&] {
    Ref server = GetSingleton();
    if (server == nullptr || record->IsClosing() || IsStopping()) return;
    // The queued request holds its own reference; the worker gives it back.
    record->AddRef();
    // A refused request never reaches a worker, so the reference has to be returned here or the
    // record would never be freed.
    if (!server->m_AcceptPool.QueueRequest(record)) record->Release();
  });
}

// Puts off accepting when no connection can be taken at the moment, and arms at most one retry
// timer per listener.
void CListenerRecord::AcceptLater(int error) {
  // A table that stays about full lets a connection through now and then: those refusals are
  // one run, written once a minute at most.
  const uint64_t now = platform::threading::TickCount64();
  uint64_t last = m_lastFullLogMs.load();
  // The three tests run in this order. The exchange lets only the first refusal of a run pass, the
  // gap silences a new run that starts too soon, and the compare-exchange leaves one writer when
  // threads race. If a line was written at tick 100000, a run starting at 130000 stays silent and
  // one starting at 170000 is logged. A last value of 0 means nothing was logged yet.
  if (!m_tableFull.exchange(true) && (last == 0 || now - last >= kFullTableLogGapMs) &&
      m_lastFullLogMs.compare_exchange_strong(last, now)) {
    const std::wstring address = m_key.address.empty() ? std::wstring(L"*") : m_key.address;
    CFTPLogger::GetSingleton()->WriteLog(
        text::Format(L"%s Listener %s:%d cannot take a connection (%s) and accepts again every %d ms\r\n",
                     GetLogTimeStamp().c_str(), address.c_str(), static_cast<int>(m_key.port),
                     platform::net::SystemMessage(platform::net::WsaFromErrno(error)).c_str(),
                     static_cast<int>(CFTPServer::kAcceptRetryMs)));
  }
  // The listener's readiness came with the connection that could not be taken; no other comes
  // for it, so the retry does not wait for the next client.
  if (m_retryPending.exchange(true)) return;
  // The timer needs its own reference, since the listener may be closed before the timer fires;
  // the callback releases it as its last step.
  AddRef();
  platform::threading::TimerQueue::Default().Create(
      [this] {
        // Cleared before the new attempt, because that attempt may fail as well and must be able
        // to arm the next timer. Clearing it afterwards could wipe out that request and leave the
        // waiting connection without a retry.
        m_retryPending.store(false);
        CFTPServer::ListenCallBack(this, 0, 0, false);
        Release();
      },
      CFTPServer::kAcceptRetryMs);
}

// ---- opening and closing ----

std::vector<std::wstring> CFTPServer::LocalAddresses() {
  // There is room for at least 10 interfaces, or more if the configuration says so. The count goes
  // in as the capacity and comes back as the number of entries filled.
  int capacity = std::max(10, m_Config.ipAddressCount);
  std::vector<CInterfaceInfo> list(static_cast<size_t>(capacity));
  int count = capacity;
  std::vector<std::wstring> out;
  // On failure the list is empty, so DAOOnline registers nothing for the settings that mean every
  // local address.
  if (!CSocketUtility::GetInterfaceList(list.data(), &count)) return out;
  for (int i = 0; i < count; ++i) {
    if ((list[i].iiFlags & platform::net::kIffUp) == 0) continue;
    out.push_back(CSocketAddress(list[i].iiAddress.AddressIn).DottedDecimal());
  }
  return out;
}

void CFTPServer::OpenListener(const CListenerKey& key) {
  // Held for the whole opening, so two activations cannot both find the key absent and bind it
  // twice. UpdateListenerState takes the same lock again further down, so the lock must allow
  // re-entry by its owner. A key that CloseListener left with a null record also counts as present
  // and is not reopened here.
  CLockResource lock(m_ListenerLock);
  // An activation still running when the server shuts down opens nothing any more.
  if (m_bShutDown.load() || m_Listeners.count(key)) return;
  auto* record = new CListenerRecord(key);
  try {
    COverlappedSocketEngine& s = record->m_socket;
    s.Create(AF_INET, SOCK_STREAM, 0);
    // A restart must not wait for the previous run's connections to leave TIME_WAIT.
    const int on = 1;
    setsockopt(s.GetHandle(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const CSocketAddress address(key.address, key.port);
    // 0xFFFFFFFF is what a text that is not an IPv4 address turns into. Error 10049 is the Winsock
    // code for an address that is not available, so this failure is reported like one from Bind.
    if (!key.address.empty() && address.IPAddr() == 0xFFFFFFFFu)
      throw CBlockingSocketEngineException(L"Bind: not an IPv4 address", 10049, true);
    s.Bind(address);
    s.Listen(kListenBacklog);
    // An error code is turned into an exception so that every failed step shares the cleanup
    // below.
    if (int err = s.BindToCompletionPort()) throw CBlockingSocketEngineException(L"BindToCompletionPort", err, true);
  } catch (CBlockingSocketEngineException& e) {
    const std::wstring error = e.GetErrorString();
    // The record is not in the map yet, so this drops its only reference. With no entry left
    // behind, the next DAOOnline tries the same key again.
    record->Release();
    CLockResource state(m_ServerStateLock);
    SendServerMessage(2, key.address, key.port, error);
    return;
  }
  // The map takes over the reference from the construction. Storing the record and arming its wait
  // both happen under the listener lock, so CloseRecord cannot run before m_wait has its value.
  m_Listeners[key] = record;
  record->m_wait = record->m_socket.IoSocket().Wait(platform::io::kEventAccept, platform::io::kNoTimeout, false,
                                                    &CFTPServer::ListenCallBack, record);
  UpdateListenerState();
  {
    CLockResource state(m_ServerStateLock);
    m_ServerState.offline = 0;
    m_ServerState.messageTime = platform::com::NowLocal();
    m_StatsMap.WriteInt(CServerStatsMap::kOffline, 0);
  }
  SendServerMessage(1, key.address, key.port, L"");
}

// The caller must hold m_ListenerLock and must drop its pointer afterwards, as this releases the
// map's reference.
void CFTPServer::CloseRecord(CListenerRecord* record) {
  // The flag goes up first so that a worker draining a stream of connections stops at the next
  // one; then the worker's current accept finishes before the socket goes.
  record->m_closing = true;
  { std::lock_guard<std::mutex> use(record->m_useLock); }
  // The wait is taken off before the socket it watches is cleaned up.
  if (record->m_wait != 0) record->m_socket.IoSocket().CancelWait(record->m_wait, true);
  record->m_wait = 0;
  record->m_socket.Cleanup();
  // A queued request or a pending retry may still hold a reference. The record then lives until
  // that work has seen the closing flag and released it.
  record->Release();
}

void CFTPServer::CloseListener(const std::wstring& address, uint16_t port) {
  // The key is built without Make, so "default" is not translated here; a listener without a
  // particular interface is named by an empty address.
  const CListenerKey key{address, port};
  {
    CLockResource lock(m_ListenerLock);
    auto it = m_Listeners.find(key);
    if (it == m_Listeners.end() || it->second == nullptr) return;
    CloseRecord(it->second);
    // The entry stays with a null record, which marks the listener as closed on request.
    // OpenListener sees the key and leaves it closed until DAOOffline empties the map or a refresh
    // finds the key no longer configured.
    it->second = nullptr;
  }
  SendServerMessage(0, address, port, L"");
  UpdateListenerState();
}

bool CFTPServer::HasListeners() {
  CLockResource lock(m_ListenerLock);
  // An entry with a null record is a closed listener, so a map that is not empty does not prove
  // that anything is listening.
  for (auto& [key, record] : m_Listeners)
    if (record != nullptr) return true;
  return false;
}

std::vector<CListenerKey> CFTPServer::GetListenerKeys() {
  // Hands out copies of the keys, so the caller can go through them without holding the lock.
  CLockResource lock(m_ListenerLock);
  std::vector<CListenerKey> keys;
  for (auto& [key, record] : m_Listeners)
    if (record != nullptr) keys.push_back(key);
  return keys;
}

// Collects the open listeners under the listener lock and publishes the result under the state
// lock, so this function does not nest the two. With nothing open the state goes to offline.
void CFTPServer::UpdateListenerState() {
  std::wstring listening;
  bool any = false;
  {
    CLockResource lock(m_ListenerLock);
    for (auto& [key, record] : m_Listeners) {
      if (record == nullptr) continue;
      any = true;
      // Each listener adds address, colon, port and a space; one without an address on port 21
      // appears as ":21". The last space is removed below.
      listening += text::Format(L"%s:%d", key.address.c_str(), static_cast<int>(key.port)) + L" ";
    }
  }
  while (!listening.empty() && listening.back() == L' ') listening.pop_back();
  {
    CLockResource state(m_ServerStateLock);
    m_ServerState.offline = any ? 0 : 1;
    m_ServerState.interfaceList = listening;
    m_StatsMap.WriteInt(CServerStatsMap::kOffline, any ? 0 : 1);
    m_StatsMap.WriteText(CServerStatsMap::kListening, CServerStatsMap::kListeningSize, listening);
  }
  UpdateServerStatistics();
}

// ---- configuration ----

void CFTPServer::RegisterInterface(const std::wstring& interfaceText, int port) {
  // A port the key cannot hold would be cut to another one (0 even to a random one).
  if (port < 1 || port > 65535) {
    CLockResource state(m_ServerStateLock);
    SendServerMessage(2, interfaceText, port, L"Bind: not a port number 1 to 65535");
    return;
  }
  // The interface lock comes first and OpenListener then takes the listener lock inside it.
  // RefreshListeners uses the same order, and reversing it in one place could deadlock the two.
  CLockResource lock(m_InterfaceMapLock);
  std::vector<int>& ports = m_InterfaceMap[interfaceText];
  // The same pair can come from the default port and from an account's own listen settings; the
  // second one is ignored.
  if (std::find(ports.begin(), ports.end(), port) != ports.end()) return;
  ports.push_back(port);
  // While activation is held the pair is only noted and no socket is opened. A repeated
  // registration would stop at the duplicate test above, so opening it later depends on the map
  // being cleared first, as DAOOnline does.
  if (m_nActivationHold.load() != 1) OpenListener(CListenerKey::Make(interfaceText, port));
}

void CFTPServer::DAOOnline() {
  // After an address change the administrators get the options (the interface list) and the
  // settings again, the interface rows brought in step first; the monitor stays armed, so the
  // flag only needs clearing.
  if (HasAddressMonitor() && m_bAddressChangePending.load())
    if (std::shared_ptr<CFTPServerController> controller = CFTPServerController::GetSingleton())
      controller->SendAddressChange(*this);
  if (HasAddressMonitor()) m_bAddressChangePending = false;
  {
    CLockResource lock(m_InterfaceMapLock);
    // Starting from an empty map drops the pairs that have left the database. Listeners already
    // open are not disturbed, because OpenListener returns when it finds their key.
    m_InterfaceMap.clear();
  }
  const std::vector<std::wstring> local = LocalAddresses();
  CDBConnectionCache::Ref cache = CDBConnectionCache::GetSingleton();
  try {
    if (USE_DEFAULT_PORT) {
      ConnectionRef connection = UsableConnection(cache->GetConnectionPtr());
      if (connection != nullptr) {
        CCommandParameterMap params;
        params[0] = TextParameter(L"SERVER_IDENTIFIER", GetServerIdentifier());
        // SQL Server has no TRUE literal and compares a bit column with 1, hence the two
        // spellings.
        const wchar_t* sql =
            IsSQLServer() ? L"SELECT INTERFACE FROM SERVERINTERFACES WHERE ENABLE = 1 AND SERVER_IDENTIFIER = ?"
                          : L"SELECT INTERFACE FROM SERVERINTERFACES WHERE ENABLE = TRUE AND SERVER_IDENTIFIER = ?";
        db::Recordset rs = MakeParameterizedCommand(*connection, sql, params).Execute(nullptr, db::adCmdText);
        std::vector<std::wstring> rows;
        for (; rs.IsOpen() && !rs.IsEOF(); rs.MoveNext()) {
          const platform::com::Variant& v = rs.GetValue(L"INTERFACE");
          if (!v.IsNullOrEmpty()) rows.push_back(v.ToString());
        }
        // Either every local address or the enabled rows, never both. The rows are not compared
        // with the local addresses, unlike the accounts' own addresses below.
        if (USE_DEFAULT_INTERFACE) {
          for (const std::wstring& a : local) RegisterInterface(a, DEFAULT_PORT);
        } else {
          for (const std::wstring& a : rows) RegisterInterface(a, DEFAULT_PORT);
        }
      }
    }
    // The accounts' own listen addresses are opened whether or not the default port is in use.
    ConnectionRef connection = UsableConnection(cache->GetConnectionPtr());
    if (connection == nullptr) return;
    // The join keeps only settings that belong to an enabled account, and DISTINCT merges accounts
    // that share an address and port.
    const wchar_t* custom =
        IsSQLServer()
            ? L"SELECT DISTINCT S.LISTEN_ADDRESS, S.LISTEN_PORT FROM SETTINGS AS S, ACCOUNTS AS A WHERE S.ID = "
              L"A.SETTINGS_ID AND S.ENABLE_CUSTOM_LISTEN = 1 AND A.ACCOUNT_ENABLED = 1 ORDER BY S.LISTEN_ADDRESS DESC"
            : L"SELECT DISTINCT S.LISTEN_ADDRESS, S.LISTEN_PORT FROM SETTINGS AS S, ACCOUNTS AS A WHERE S.ID = "
              L"A.SETTINGS_ID AND S.ENABLE_CUSTOM_LISTEN = TRUE AND A.ACCOUNT_ENABLED = TRUE ORDER BY S.LISTEN_ADDRESS "
              L"DESC";
    db::Recordset rs = connection->Execute(custom, nullptr, db::adCmdText);
    std::vector<std::pair<std::wstring, int>> rows;
    for (; rs.IsOpen() && !rs.IsEOF(); rs.MoveNext()) {
      const platform::com::Variant& a = rs.GetValue(L"LISTEN_ADDRESS");
      const platform::com::Variant& p = rs.GetValue(L"LISTEN_PORT");
      if (a.IsNullOrEmpty() || p.IsNullOrEmpty()) continue;
      rows.emplace_back(a.ToString(), p.ToInt32());
    }
    for (const auto& [address, port] : rows) {
      // Skipped without the administrator message that RegisterInterface would send for such a
      // port.
      if (port <= 0 || port > 65535) continue;
      if (text::EqualsNoCase(address, L"default")) {
        // "default" becomes one listener per local address: with two addresses and port 2121, two
        // sockets are opened.
        for (const std::wstring& a : local) RegisterInterface(a, port);
      } else if (std::find(local.begin(), local.end(), address) != local.end()) {
        // An address this machine does not have now is passed over quietly; a later refresh picks
        // it up once the address exists.
        RegisterInterface(address, port);
      }
    }
  } catch (const platform::com::ComError& e) {
    RecordComException(e, L"CFTPServer::DAOOnline", true);
  }
}

void CFTPServer::DAOOffline() {
  // The keys are remembered so that the messages go out after the lock is released.
  std::vector<CListenerKey> closed;
  {
    CLockResource lock(m_ListenerLock);
    for (auto& [key, record] : m_Listeners)
      if (record != nullptr) {
        CloseRecord(record);
        closed.push_back(key);
      }
    // This also removes the null entries of listeners closed by hand, so the next DAOOnline opens
    // those again if they are configured.
    m_Listeners.clear();
  }
  {
    CLockResource lock(m_InterfaceMapLock);
    m_InterfaceMap.clear();
  }
  for (const CListenerKey& key : closed) SendServerMessage(0, key.address, key.port, L"");
  UpdateListenerState();
}

// The caller holds m_InterfaceMapLock, as this takes no lock. "default" is translated as in
// CListenerKey::Make, otherwise a configured listener would look unknown and RefreshListeners
// would close it.
bool CFTPServer::IsConfigured(const CListenerKey& key) {
  for (const auto& [iface, ports] : m_InterfaceMap) {
    const std::wstring address = text::EqualsNoCase(iface, L"default") ? std::wstring() : iface;
    if (text::EqualsNoCase(address, key.address) && std::find(ports.begin(), ports.end(), key.port) != ports.end())
      return true;
  }
  return false;
}

void CFTPServer::RefreshListeners() {
  // New listeners are opened first, which also rebuilds the interface map that the loop below
  // compares with. A listener that is still configured keeps its socket throughout.
  DAOOnline();
  std::vector<CListenerKey> closed;
  {
    CLockResource interfaces(m_InterfaceMapLock);
    CLockResource lock(m_ListenerLock);
    for (auto it = m_Listeners.begin(); it != m_Listeners.end();) {
      if (IsConfigured(it->first)) {
        ++it;
        continue;
      }
      // A listener already closed by hand loses its entry without a second closing message.
      if (it->second != nullptr) {
        CloseRecord(it->second);
        closed.push_back(it->first);
      }
      // Erasing invalidates the iterator, so the loop continues from the one that erase returns.
      it = m_Listeners.erase(it);
    }
  }
  for (const CListenerKey& key : closed) SendServerMessage(0, key.address, key.port, L"");
  // OpenListener has already published the state for each listener it opened, so only closings
  // need it here.
  if (!closed.empty()) UpdateListenerState();
}

void CFTPServer::RefreshAccounts() {
  // The cache empties under the login lock; the listeners (database rows, sockets) are refreshed
  // after it is released, so that no login waits on them.
  ClearAccountCache();
  m_RecentPermanentBans.Clear();  // the ban list may have changed with the accounts
  RefreshListeners();
}

}  // namespace halyard
