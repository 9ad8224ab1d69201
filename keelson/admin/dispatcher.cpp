/*
 * Routes administration messages between the link and the code behind it, for the service and for
 * the administration program. A block from the administrator enters at DispatchServerMessage,
 * passes the authentication check and ends as one controller call, control messages going by way
 * of RunControlAction. Messages to the administrator leave through SendClientMessage, which has
 * ActivityLine build the text that WriteActivityLine queues for the log thread. In the program,
 * DispatchClientMessage hands copies to observers and SendServerMessage sends. Both directions
 * copy a shared reference under m_pointerLock and make their calls through it after unlocking.
 */
#include "keelson/admin/dispatcher.h"

#include <random>

#include "keelson/admin/control_message.h"
#include "keelson/admin/observer.h"
#include "keelson/admin/protocol_message.h"
#include "keelson/admin/scripts_xml_persist_msg.h"
#include "keelson/admin/server_options_message.h"
#include "keelson/admin/server_xml_persist_message.h"
#include "keelson/admin/server_message.h"
#include "keelson/admin/transfer_message.h"
#include "keelson/runtime/core/id_manager.h"
#include "keelson/runtime/core/se_exception.h"
#include "keelson/runtime/sync/lock_resource.h"

namespace {

CSingleton<CDispatcher> g_slot{&CDispatcher::m_pSingleton};

constexpr int32_t kProtocolCommandNotify = 11224;  // the session command of action 23

// The value of a subscription taken by actions 18 to 22: 1 to 200.
int32_t SubscriptionValue() {
  // Each thread seeds its own engine once, so no lock is needed. A draw of 400 leaves remainder 0
  // and gives 1, a draw of 399 leaves 199 and gives 200. The result is never 0, the value action 2
  // passes in the same place.
  thread_local std::minstd_rand engine{std::random_device{}()};
  return static_cast<int32_t>(engine() % 200) + 1;
}

}  // namespace

CDispatcher* CDispatcher::m_pSingleton = nullptr;

CDispatcher::Ref CDispatcher::CreateSingleton() {
  // The factory is a lambda inside a member function because the constructor is private;
  // std::make_shared could not reach it.
  return g_slot.Get([] { return new CDispatcher; });
}

CDispatcher::Ref CDispatcher::GetSingleton() { return CreateSingleton(); }

CDispatcher::Ref CDispatcher::Current() { return g_slot.Current(); }

void CDispatcher::ReleaseSingleton() {
  // The slot is emptied first, so a later GetSingleton builds a new instance even while other
  // holders still use this one. The destructor runs here only if `old` is the last reference.
  Ref old = g_slot.Detach();
  RunGuarded(CatchSite{L"CDispatcher::ReleaseSingleton", L"5E1F0C2D-7A34", nullptr}, [&] { old.reset(); });
}

// One worker thread, so two activity lines are never written at the same time.
CDispatcher::CDispatcher() { m_stlLogPool.Initialize(nullptr, 1); }

CDispatcher::~CDispatcher() {
  // Lines queued before the end marker are still written.
  m_stlLogPool.Shutdown();
}

void CDispatcher::ClearObservers() {
  // The controller is called before m_pointerLock is taken. That mutex is not recursive, so a
  // controller that asked for the socket during the call would otherwise block on itself.
  std::shared_ptr<CServerController> controller = GetServerController();
  if (controller) controller->ClearClientSubscriptions();
  std::shared_ptr<CAdminConnection> old;
  {
    std::lock_guard<std::mutex> lock(m_pointerLock);
    old = std::move(m_pServerSocket);
    m_pServerSocket.reset();
  }
  // `old` may be the last reference: the connection goes here, outside the lock.
}

bool CDispatcher::IsRemoteAdmin() const {
  std::shared_ptr<CAdminConnection> connection = GetServerSocket();
  return !connection || !connection->IsLocal();
}

std::wstring CDispatcher::AdminPeerName() const {
  std::shared_ptr<CAdminConnection> connection = GetServerSocket();
  return connection ? connection->PeerName() : std::wstring();
}

void CDispatcher::DispatchServerMessage(CMessage* message) {
  RunGuarded(CatchSite{L"CDispatcher::DispatchServerMessage", L"D6B7C9F0-551C", nullptr}, [&] {
    const int32_t r = SubscriptionValue();
    // Held for the whole call: a controller released meanwhile stays alive until it returns.
    std::shared_ptr<CServerController> controller = GetServerController();
    if (!message || !controller) return;
    message->m_dtReceptionTime = CDateTime::Now();

    const uint32_t type = message->GetMessageType();
    // These types change the server and need an authenticated administrator. A type outside the
    // list, other than a control message, stays unchecked but reaches the default branch below and
    // has no effect.
    bool checked = type == MSGTYPE_SERVER_OPTIONS || type == MSGTYPE_SERVER_PERSIST ||
                   type == MSGTYPE_SCRIPTS_PERSIST || type == MSGTYPE_DOMAINS_PERSIST;
    // Action 9 is the one control action let through before authentication, because it carries the
    // password to PasswordOperation. A new action is checked unless it is excepted here as well.
    if (type == MSGTYPE_CONTROL) checked = static_cast<const CControlMessage*>(message)->m_nAction != 9;
    if (checked && !controller->IsAdminAuthenticated()) {
      // A message that fails the check is dropped and also costs the sender its connection.
      if (std::shared_ptr<CAdminConnection> connection = GetServerSocket()) connection->Terminate();
      return;
    }

    // The casts below rest on the type value alone, so a class must report the type constant that
    // belongs to it.
    switch (type) {
      case MSGTYPE_CONTROL: RunControlAction(*controller, *message, r); break;
      case MSGTYPE_SERVER_OPTIONS: controller->UpdateServerOptions(static_cast<CServerOptionsMessage*>(message)); break;
      case MSGTYPE_SERVER_PERSIST:
        controller->UpdateServerSettingsRecordset(static_cast<CServerXMLPersistMessage*>(message));
        break;
      case MSGTYPE_SCRIPTS_PERSIST:
        controller->UpdateScriptsRecordset(static_cast<CScriptsXMLPersistMsg*>(message));
        break;
      case MSGTYPE_DOMAINS_PERSIST:
        controller->UpdateDomainsRecordset(static_cast<CDomainsPersistMessage*>(message));
        break;
      default: break;
    }
  });
}

void CDispatcher::RunControlAction(CServerController& c, const CMessage& message, int32_t r) {
  const auto& m = static_cast<const CControlMessage&>(message);
  switch (m.m_nAction) {
    case 0: c.DAOOnline(); break;
    case 1: c.DAOOffline(); break;
    // Actions 18 to 22 use the same call the other way round: here the sender id is set and the
    // value is 0, there the id is 0 and the value is 1 to 200.
    case 2: c.AddClientSubscription(m.m_nSenderID, 0); break;
    case 3: c.NotifySession(m.m_nProtocolID, m.m_nSenderID); break;
    case 4: c.ReservedCommand(); break;
    case 5: c.RefreshAccounts(); break;
    case 6: c.RefreshListeners(); break;
    case 7: c.SendProtocolCommand(m.m_nProtocolID, m.m_nProtocolCommand, m.m_strParams, 0); break;
    case 8: c.SendServerConfiguration(); break;
    case 9: c.PasswordOperation(m.m_nPassType, m.m_strPassword); break;
    case 10: c.ChangeAdminPassword(m.m_strOldPassword, m.m_strPassword); break;
    case 11: c.RequestOffline(); break;
    case 12: c.RequestOnline(); break;
    case 13: c.OpenSite(); break;
    case 14: c.CloseSite(m.m_strParams); break;
    case 15: c.SendServerStats(m.m_strParams); break;
    case 16: c.KickAllSessions(false); break;
    case 17: c.AbortAllSessions(); break;
    case 18:
    case 19:
    case 20:
    case 21:
    case 22: c.AddClientSubscription(0, r); break;
    case 23: {
      // Declared before giveBack, so it is destroyed after it: the manager is still held when the
      // number is returned.
      CIDManager::Ref ids = CIDManager::GetSingleton();
      const uint32_t id = ids->GetUniqueNumber();
      // The number goes back to the pool even when the call throws.
      struct Return {
        CIDManager& ids;
        uint32_t id;
        ~Return() { ids.RemoveNumber(id); }
      } giveBack{*ids, id};
      // The borrowed number stands where action 7 passes the protocol id, and the sender id where
      // action 7 passes 0.
      c.SendProtocolCommand(static_cast<int32_t>(id), kProtocolCommandNotify, m.m_strParams, m.m_nSenderID);
      break;
    }
    case 24: c.KickAllSessions(true); break;
    case 25: c.ReloadServerConfiguration(); break;
    case 26: c.RemoveBan(m.m_strParams); break;
    default: break;
  }
}

// Builds the line from the type and then the message's own code; a combination without a text
// gives an empty string, which SendClientMessage takes as "write nothing". The prefix ends in a
// blank and the formats add another, so a login reads "...) -  [sid=7] User guest logged in".
std::wstring CDispatcher::ActivityLine(const CMessage& message) {
  const std::wstring prefix = message.m_dtMessageTime.Format(L"%a, %d %b %Y (%H:%M:%S) - ");
  // Points into `prefix`, which has to stay unchanged until the last format call.
  const wchar_t* p = prefix.c_str();
  switch (message.GetMessageType()) {
    case MSGTYPE_SERVER: {
      const auto& m = static_cast<const CServerMessage&>(message);
      if (m.m_nMessageCode != 0) return {};
      switch (m.m_nServerCode) {
        case 0:
          return FormatLogBuffer(L"%s Server Off-line on \"%s\", port \"%d\"\r\n", p, m.m_strInterface.c_str(),
                                 m.m_nPort);
        case 1:
          return FormatLogBuffer(L"%s Server On-line on \"%s\", port \"%d\"\r\n", p, m.m_strInterface.c_str(),
                                 m.m_nPort);
        case 2: return FormatLogBuffer(L"%s Error: \"%s\" %s\r\n", p, m.m_strInterface.c_str(), m.m_strMessage.c_str());
        default: return {};
      }
    }
    case MSGTYPE_PROTOCOL: {
      const auto& m = static_cast<const CProtocolMessage&>(message);
      const std::wstring remote = m.m_addrRemote.DottedDecimal();
      switch (m.m_nMessageCode) {
        case 2:
          return FormatLogBuffer(L"%s [sid=%d] Connected to %s on port %d.\r\n", p, m.m_nProtocolID, remote.c_str(),
                                 static_cast<int>(m.m_addrRemote.Port()));
        case 3: {
          const std::wstring text = m.ToString(std::wstring());
          return FormatLogBuffer(L"%s [sid=%d] Closing connection for %s (%s).\r\n", p, m.m_nProtocolID, remote.c_str(),
                                 text.c_str());
        }
        case 4: return FormatLogBuffer(L"%s [sid=%d] User %s logged in\r\n", p, m.m_nProtocolID, m.m_strStatus.c_str());
        case 5:
          return FormatLogBuffer(L"%s [sid=%d] (%s) changed dir to \"%s\"\r\n", p, m.m_nProtocolID, remote.c_str(),
                                 m.m_strStatus.c_str());
        default: return {};
      }
    }
    case MSGTYPE_TRANSFER: {
      const auto& m = static_cast<const CTransferMessage&>(message);
      const std::wstring remote = m.m_addrRemote.DottedDecimal();
      const wchar_t* a = remote.c_str();
      const wchar_t* f = m.m_strFileName.c_str();
      const wchar_t* why = m.m_strFailReason.c_str();
      // Codes 0 and 4 are the start and end of a download, 1 and 5 those of an upload. For an end,
      // m_bFailure chooses between the finished text and the failed one with its reason. Other
      // codes give no line.
      switch (m.m_nMessageCode) {
        case 0: return FormatLogBuffer(L"%s [sid=%d] (%s) is downloading \"%s\"\r\n", p, m.m_nProtocolID, a, f);
        case 1: return FormatLogBuffer(L"%s [sid=%d] (%s) is uploading \"%s\"\r\n", p, m.m_nProtocolID, a, f);
        case 4:
          if (m.m_bFailure)
            return FormatLogBuffer(L"%s [sid=%d] (%s) download failed for \"%s\". Reason=\"%s\"\r\n", p,
                                   m.m_nProtocolID, a, f, why);
          return FormatLogBuffer(L"%s [sid=%d] (%s) finished downloading \"%s\"\r\n", p, m.m_nProtocolID, a, f);
        case 5:
          if (m.m_bFailure)
            return FormatLogBuffer(L"%s [sid=%d] (%s) upload failed for \"%s\". Reason=\"%s\"\r\n", p, m.m_nProtocolID,
                                   a, f, why);
          return FormatLogBuffer(L"%s [sid=%d] (%s) finished uploading \"%s\"\r\n", p, m.m_nProtocolID, a, f);
        default: return {};
      }
    }
    default: return {};
  }
}

void CDispatcher::WriteActivityLine(const std::wstring& line) {
  // The pool takes a raw pointer. Ownership passes only when the request is accepted; if it is
  // refused, the unique_ptr frees the string and the line is not written by the pool.
  auto request = std::make_unique<std::wstring>(line);
  if (m_stlLogPool.QueueRequest(request.get())) request.release();  // the worker frees it
  // The flag governs only the copy for the controller; the line has been offered to the pool
  // either way.
  if (!m_bGenerateServerLog.load()) return;
  if (std::shared_ptr<CServerController> controller = GetServerController()) controller->WriteServerLogLine(line);
}

void CDispatcher::SendClientMessage(CRecipientList recipients, CMessage* message, bool noActivityLine) {
  RunGuarded(CatchSite{L"CDispatcher::SendClientMessage", L"C9076AEF-9501", nullptr}, [&] {
    // The reference keeps the connection alive through the send, even if it closes meanwhile.
    if (std::shared_ptr<CAdminConnection> connection = GetServerSocket()) connection->SendMessage(recipients, message);
    if (noActivityLine || !message) return;
    // Reached with or without a connected administrator, so the log does not depend on anybody
    // watching.
    const std::wstring line = ActivityLine(*message);
    if (!line.empty()) WriteActivityLine(line);
  });
}

void CDispatcher::AddClient(int32_t clientId, CObserver* observer) {
  CLockResource lock(&m_csObservers);
  // Registering an id again replaces its observer. The pointer is not owned, so RemoveClient must
  // be called before the observer is destroyed.
  m_mapObservers[clientId] = observer;
}

void CDispatcher::RemoveClient(int32_t clientId) {
  // Deliveries run under the same lock, so once this returns no AddMessage call for the client is
  // still in progress.
  CLockResource lock(&m_csObservers);
  m_mapObservers.erase(clientId);
}

void CDispatcher::DispatchClientMessage(int32_t clientId, CMessage* message) {
  RunGuarded(CatchSite{L"CDispatcher::DispatchClientMessage", L"9B8444A2-FA2F", nullptr}, [&] {
    if (!message) return;
    message->m_dtReceptionTime = CDateTime::Now();
    const uint32_t type = message->GetMessageType();
    // Commands and login reports are never kept for the program's windows.
    if (type < MSGTYPE_SERVER || type > MSGTYPE_SERVER_STATS || type == MSGTYPE_CONTROL ||
        type == MSGTYPE_SERVER_REPORT)
      return;
    CLockResource lock(&m_csObservers);
    // The observer gets its own copy because the caller keeps the message and may refill it: the
    // client connection reuses one object per type for every block.
    std::unique_ptr<CMessage> copy = message->Clone();
    auto it = m_mapObservers.find(clientId);
    if (it != m_mapObservers.end() && it->second) it->second->AddMessage(std::move(copy));
  });
}

void CDispatcher::SendServerMessage(CMessage* message) {
  if (!message) return;
  // Stamped here, when the program hands the message over; the connection sets the transmission
  // time separately. Without a client connection the message is dropped silently.
  message->m_dtMessageTime = CDateTime::Now();
  std::shared_ptr<CAdminConnection> connection;
  {
    std::lock_guard<std::mutex> lock(m_pointerLock);
    connection = m_pClientSocket;
  }
  if (connection) connection->SendMessage({}, message);
}
