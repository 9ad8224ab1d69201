// Our client end against our service end over loopback: every message type that exists goes
// across and arrives with its fields, the service end keeps the administrator slot, and a
// second administrator is refused.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <random>
#include <mutex>
#include <thread>
#include <vector>

#include "keelson/admin/control_message.h"
#include "keelson/admin/dispatcher.h"
#include "keelson/admin/ipc_line_reader.h"
#include "keelson/admin/ipc_client_socket.h"
#include "keelson/admin/ipc_server.h"
#include "keelson/admin/observer.h"
#include "keelson/admin/protocol_message.h"
#include "keelson/admin/server_message.h"
#include "keelson/admin/transfer_message.h"
#include "keelson/runtime/async/dll_init.h"
#include "keelson/runtime/async/service_manager.h"
#include "keelson/runtime/net/blocking_socket.h"
#include "keelson/runtime/tests/runtime_test_support.h"

namespace {

using platform::threading::Event;

class RecordingController : public CServerController {
 public:
  std::vector<std::wstring> Calls() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_calls;
  }
  bool WaitCalls(size_t n) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_calls.size() >= n; });
  }

  void DAOOnline() override { Rec(L"DAOOnline"); }
  void DAOOffline() override { Rec(L"DAOOffline"); }
  void AddClientSubscription(int32_t id, int32_t) override { Rec(L"Subscribe " + std::to_wstring(id)); }
  void NotifySession(int32_t s, int32_t id) override {
    Rec(L"Notify " + std::to_wstring(s) + L" " + std::to_wstring(id));
  }
  void SendProtocolCommand(int32_t s, int32_t c, std::wstring p, int32_t) override {
    Rec(L"Command " + std::to_wstring(s) + L" " + std::to_wstring(c) + L" " + p);
  }
  void ReservedCommand() override {}
  void RefreshAccounts() override { Rec(L"RefreshAccounts"); }
  void RefreshListeners() override {}
  void RequestOnline() override {}
  void RequestOffline() override {}
  void CloseSite(std::wstring m) override { Rec(L"CloseSite " + m); }
  void OpenSite() override {}
  void UpdateServerOptions(CServerOptionsMessage*) override {}
  void UpdateServerSettingsRecordset(CServerXMLPersistMessage*) override {}
  void UpdateScriptsRecordset(CScriptsXMLPersistMsg*) override {}
  void UpdateDomainsRecordset(CDomainsPersistMessage*) override {}
  void ClearClientSubscriptions() override { Rec(L"Clear"); }
  void SendServerConfiguration() override {}
  bool PasswordOperation(int32_t type, std::wstring password) override {
    Rec(L"Login " + std::to_wstring(type) + L" " + password);
    CServerReportMessage report;
    report.m_nCode = 1;
    report.m_strReport = L"Login as Administrator succeeded";
    CDispatcher::GetSingleton()->SendClientMessage({}, &report, false);
    return true;
  }
  bool ChangeAdminPassword(std::wstring, std::wstring) override { return false; }
  bool IsAdminAuthenticated() override { return authenticated.load(); }
  std::atomic<bool> authenticated{true};
  void SendServerStats(std::wstring text) override {
    if (onStats) onStats(text);
  }
  std::function<void(const std::wstring&)> onStats;
  void WriteServerLogLine(std::wstring) override {}
  void KickAllSessions(bool) override {}
  void AbortAllSessions() override {}
  void ReloadServerConfiguration() override {}
  void RemoveBan(std::wstring) override {}

 private:
  void Rec(std::wstring call) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_calls.push_back(std::move(call));
    m_cv.notify_all();
  }
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<std::wstring> m_calls;
};

// Keeps what the dispatcher delivers for one client id.
class KeepingObserver : public CObserver {
 public:
  void AddMessage(std::unique_ptr<CMessage> message) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_messages.push_back(std::move(message));
    m_cv.notify_all();
  }
  // The n-th message, waiting for it.
  CMessage* At(size_t n) {
    std::unique_lock<std::mutex> lock(m_lock);
    if (!m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_messages.size() > n; })) return nullptr;
    return m_messages[n].get();
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_messages.size();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<std::unique_ptr<CMessage>> m_messages;
};

class IPCLink : public testing::Test {
 protected:
  void SetUp() override {
    m_home = std::make_unique<runtime_test::ScratchHome>();
    CDllInit::Initialize();
    m_controller = std::make_shared<RecordingController>();
    CDispatcher::Ref d = CDispatcher::CreateSingleton();
    d->SetServerController(m_controller);
    m_server = CIPCServer::GetSingleton();
    m_server->SetInterface(L"127.0.0.1", 0);
    ASSERT_TRUE(m_server->Online());
    m_port = m_server->ListeningPort();
    ASSERT_NE(m_port, 0);
    d->AddClient(7, &m_observer);
    d->AddClient(9, &m_other);
  }
  void TearDown() override {
    CIPCClientSocket::ReleaseSingleton();
    m_server.reset();
    CIPCServer::ReleaseSingleton();
    // The client connection is collected (its GC handle set) before the runtime stops.
    for (int i = 0; i < 500 && m_gcSeen && !m_gcSeen->IsSet(); ++i) {
      CServiceManager::GetSingleton()->OnGarbageCollection();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (m_gcSeen) {
      EXPECT_TRUE(m_gcSeen->IsSet());
    }
    CDispatcher::GetSingleton()->RemoveClient(7);
    CDispatcher::GetSingleton()->RemoveClient(9);
    CDispatcher::ReleaseSingleton();
    CDllInit::Uninitialize();
    m_home.reset();
  }

  CIPCClientSocket::Ref ConnectClient() {
    CIPCClientSocket::Ref client = CIPCClientSocket::CreateSingleton();
    m_notify = std::make_shared<Event>(false, false);
    m_report = std::make_shared<Event>(false, false);
    m_gcSeen = std::make_shared<Event>(true, false);
    client->SetNotificationHandle(m_notify);
    client->SetReportNotificationHandle(m_report);
    client->SetGCNotificationHandle(m_gcSeen);
    EXPECT_TRUE(client->Connect(L"127.0.0.1", m_port));
    EXPECT_TRUE(m_notify->Wait(20000));
    EXPECT_TRUE(client->IsConnected());
    EXPECT_TRUE(client->IsLocal());
    return client;
  }

  // The administrator's login with a password (action 9, pass type 2); answered by a report.
  static CControlMessage LoginMessage(const wchar_t* password) {
    CControlMessage login;
    login.m_nAction = 9;
    login.m_nPassType = 2;
    login.m_strPassword = password;
    return login;
  }

  // The service end has accepted the connection (it holds the slot only once it logs in).
  bool WaitConnected() {
    for (int i = 0; i < 1000; ++i) {
      if (m_server->ConnectionCount() > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Logs the client in and waits for the report.
  void LogIn() {
    CControlMessage login;
    login.m_nAction = 9;
    CDispatcher::GetSingleton()->SendServerMessage(&login);
    ASSERT_TRUE(m_report->Wait(20000));
  }

  bool WaitAdministrator() {
    for (int i = 0; i < 1000; ++i) {
      if (CDispatcher::GetSingleton()->GetServerSocket()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::unique_ptr<runtime_test::ScratchHome> m_home;
  std::shared_ptr<RecordingController> m_controller;
  CIPCServer::Ref m_server;
  uint16_t m_port = 0;
  KeepingObserver m_observer, m_other;
  std::shared_ptr<Event> m_notify, m_report, m_gcSeen;
};

}  // namespace

TEST_F(IPCLink, EveryMessageTypeGoesAcrossAndBack) {
  ConnectClient();
  ASSERT_TRUE(WaitConnected());
  CDispatcher::Ref d = CDispatcher::GetSingleton();

  // The administrator's commands reach the controller with their texts.
  CControlMessage login = LoginMessage(L"S\u00e9cret pass");
  d->SendServerMessage(&login);
  ASSERT_TRUE(m_report->Wait(20000));
  const CServerReportMessage report = CIPCClientSocket::GetSingleton()->GetReportMessage();
  EXPECT_EQ(report.m_nCode, 1);
  EXPECT_EQ(report.m_strReport, L"Login as Administrator succeeded");
  CControlMessage command;
  command.m_nAction = 7;
  command.m_nProtocolID = 41;
  command.m_nProtocolCommand = 11117;
  command.m_strParams = L"hello, world";
  d->SendServerMessage(&command);
  CControlMessage subscribe;
  subscribe.m_nAction = 2;
  subscribe.m_nSenderID = 7;
  d->SendServerMessage(&subscribe);
  ASSERT_TRUE(m_controller->WaitCalls(3));
  EXPECT_EQ(m_controller->Calls(),
            (std::vector<std::wstring>{L"Login 2 S\u00e9cret pass", L"Command 41 11117 hello, world", L"Subscribe 7"}));

  // The service's messages reach the observers of the ids on their recipient line.
  CServerMessage server;
  server.m_nServerCode = 1;
  server.m_strInterface = L"0.0.0.0";
  server.m_nPort = 21;
  server.m_strMessage = L"line one\r\nline two";
  server.m_nNumClients = 3;
  d->SendClientMessage({7, 9}, &server, true);
  CProtocolMessage protocol;
  protocol.m_nProtocolID = 41;
  protocol.m_nMessageCode = 4;
  protocol.m_strStatus = L"demo";
  protocol.m_strUserName = L"demo";
  protocol.m_vtUserID = platform::com::Variant(12);
  protocol.m_addrRemote = CSocketAddress(L"127.0.0.1", 50123);
  protocol.AddMessage(L"USER demo\r\n", true);
  d->SendClientMessage({7}, &protocol, true);
  CTransferMessage transfer;
  transfer.m_nProtocolID = 41;
  transfer.m_nMessageCode = 4;
  transfer.m_strFileName = L"/pub/f\u00fcr.bin";
  transfer.m_nTransferredBytes = 5000000000LL;
  transfer.m_bFailure = true;
  transfer.m_strFailReason = L"Code[426]. cut";
  d->SendClientMessage({7}, &transfer, true);

  auto* s = dynamic_cast<CServerMessage*>(m_observer.At(0));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->m_nServerCode, 1);
  EXPECT_EQ(s->m_strInterface, L"0.0.0.0");
  EXPECT_EQ(s->m_nPort, 21);
  EXPECT_EQ(s->m_strMessage, L"line one\r\nline two");
  EXPECT_EQ(s->m_nNumClients, 3);
  auto* p = dynamic_cast<CProtocolMessage*>(m_observer.At(1));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->m_nProtocolID, 41);
  EXPECT_EQ(p->m_nMessageCode, 4);
  EXPECT_EQ(p->m_strStatus, L"demo");
  EXPECT_EQ(p->m_addrRemote.Port(), 50123);
  EXPECT_EQ(p->ToString(L""), L"USER demo\r\n");
  auto* t = dynamic_cast<CTransferMessage*>(m_observer.At(2));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->m_strFileName, L"/pub/f\u00fcr.bin");
  EXPECT_EQ(t->m_nTransferredBytes, 5000000000LL);
  EXPECT_TRUE(t->m_bFailure);
  EXPECT_EQ(t->m_strFailReason, L"Code[426]. cut");
  // Id 9 was named on the server message's line only.
  ASSERT_NE(m_other.At(0), nullptr);
  EXPECT_EQ(m_other.At(0)->GetMessageType(), MSGTYPE_SERVER);
  EXPECT_EQ(m_other.Count(), 1u);
}

TEST_F(IPCLink, ASecondAdministratorIsRefusedAndTheSlotIsFreedWhenTheFirstGoes) {
  ConnectClient();
  LogIn();
  ASSERT_TRUE(WaitAdministrator());
  EXPECT_TRUE(m_server->HasClient());
  // A second connection: the refusal as plain single-byte text, then the close.
  CBlockingSocket second;
  second.Create();
  second.Connect(CSocketAddress(L"127.0.0.1", m_port));
  std::string got;
  char buffer[4096];
  for (;;) {
    int n = 0;
    try {
      n = second.Receive(buffer, sizeof buffer, 20);
    } catch (CBlockingSocketException&) {
      break;
    }
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(got.rfind("SRVRPT_BEGIN\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("SRVRPT_REPORT Login as Administrator failed. An existing administrator is already logged in\r\n"),
            std::string::npos);
  second.Close();
  // The first administrator goes: the server forgets its subscriptions and frees the slot.
  CIPCClientSocket::GetSingleton()->Disconnect();
  for (int i = 0; i < 2000 && m_server->HasClient(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(m_server->HasClient());
  EXPECT_FALSE(CDispatcher::GetSingleton()->GetServerSocket());
  ASSERT_TRUE(m_controller->WaitCalls(1));
  EXPECT_EQ(m_controller->Calls().back(), L"Clear");
}

// A release while a user holds the connection leaves it working for that user; it is collected
// once the user lets it go (the fixture's end waits for that).
TEST_F(IPCLink, AReleasedConnectionKeepsWorkingWhileHeld) {
  auto client = ConnectClient();
  // Accepted (the slot is taken only by the login below).
  ASSERT_TRUE(WaitConnected());
  CIPCClientSocket::ReleaseSingleton();
  CControlMessage login = LoginMessage(L"pass");
  client->SendMessage(&login);
  ASSERT_TRUE(m_report->Wait(20000));
  EXPECT_EQ(client->GetReportMessage().m_nCode, 1);
  EXPECT_TRUE(client->IsConnected());
  EXPECT_FALSE(m_gcSeen->IsSet());
  client = nullptr;
}

TEST_F(IPCLink, TheClientEndAnswersAMalformedBeginLineAndReadsSenderLists) {
  // A peer of our own making in place of the service.
  CBlockingSocket listener;
  listener.Create();
  listener.Bind(CSocketAddress(L"127.0.0.1", 0));
  listener.Listen(1);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(listener.GetHandle(), reinterpret_cast<sockaddr*>(&bound), &length);
  m_port = ntohs(bound.sin_port);
  CIPCClientSocket::Ref client = CIPCClientSocket::CreateSingleton();
  m_notify = std::make_shared<Event>(false, false);
  m_gcSeen = std::make_shared<Event>(true, false);
  client->SetNotificationHandle(m_notify);
  client->SetGCNotificationHandle(m_gcSeen);
  ASSERT_TRUE(client->Connect(L"127.0.0.1", m_port));
  CBlockingSocket peer;
  sockaddr_in from{};
  ASSERT_TRUE(listener.Accept(peer, reinterpret_cast<sockaddr*>(&from)));
  ASSERT_TRUE(m_notify->Wait(20000));

  CDeflateContext deflater;
  const std::string packed = DeflateLinkText(deflater,
                                             L"PMSG_BEGIN x\r\nPROTOCOL_ID 5\r\nPMSG_END\r\n"
                                             L"PMSG_BEGIN\r\nCLIENT_SENDER_ID 3,,7\r\nPROTOCOL_ID 6\r\nPMSG_END\r\n"
                                             L"pmsg_begin\r\nprotocol_id 8\r\npmsg_end\r\n");
  ASSERT_EQ(peer.Send(packed.data(), static_cast<int>(packed.size()), 10), static_cast<int>(packed.size()));

  // The begin line with trailing text gets the syntax error; its block is not entered.
  CIPCLineReader reader;
  std::vector<std::wstring> lines;
  char buffer[4096];
  while (lines.empty()) {
    const int n = peer.Receive(buffer, sizeof buffer, 20);
    ASSERT_GT(n, 0);
    ASSERT_EQ(reader.Feed(buffer, static_cast<size_t>(n), [&](const std::wstring& l) { lines.push_back(l); }),
              CIPCLineReader::kOk);
  }
  EXPECT_EQ(lines[0], L"501 Syntax error in parameters or arguments\r\n");
  // Ids 3 and 7 from "3,,7"; the lower-case block goes to the ids of the list before it.
  auto* first = dynamic_cast<CProtocolMessage*>(m_observer.At(0));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->m_nProtocolID, 6);
  auto* second = dynamic_cast<CProtocolMessage*>(m_observer.At(1));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->m_nProtocolID, 8);
  EXPECT_EQ(m_observer.Count(), 2u);
  EXPECT_EQ(m_other.Count(), 0u);
  EXPECT_EQ(client->SenderList(), (std::list<int32_t>{3, 7}));
  peer.Close();
}

TEST_F(IPCLink, AConnectionThatHasNotLoggedInIsClosedAtTheLoginTimeOut) {
  m_controller->authenticated = false;
  m_server->SetLoginTimeout(300);
  CBlockingSocket silent;
  silent.Create();
  silent.Connect(CSocketAddress(L"127.0.0.1", m_port));
  // Nothing is sent; the service end closes the connection (what arrives before, PONG at most,
  // is not read here).
  char buffer[256];
  int n = 1;
  for (int i = 0; i < 10 && n > 0; ++i) {
    try {
      n = silent.Receive(buffer, sizeof buffer, 20);
    } catch (CBlockingSocketException&) {
      n = 0;
    }
  }
  EXPECT_EQ(n, 0);
  for (int i = 0; i < 2000 && m_server->HasClient(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(m_server->HasClient());
  silent.Close();
  // A logged-in administrator keeps its connection past the time-out.
  m_controller->authenticated = true;
  ConnectClient();
  LogIn();
  ASSERT_TRUE(WaitAdministrator());
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_TRUE(CIPCClientSocket::GetSingleton()->IsConnected());
  EXPECT_TRUE(m_server->HasClient());
}

TEST_F(IPCLink, AnAdministratorThatDoesNotReadItsOutputIsDisconnected) {
  // Every request for the statistics answers with a quarter MiB that does not compress.
  std::minstd_rand random(7);
  std::wstring noise(256 * 1024, L'a');
  for (wchar_t& c : noise) c = static_cast<wchar_t>(L'!' + random() % 90);
  m_controller->onStats = [&](const std::wstring&) {
    CServerMessage answer;
    answer.m_strMessage = noise;
    CDispatcher::GetSingleton()->SendClientMessage({7}, &answer, true);
  };
  CBlockingSocket peer;
  peer.Create();
  // A small receive window, so that what is not read stays with the service.
  const int small = 4096;
  setsockopt(peer.GetHandle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  peer.Connect(CSocketAddress(L"127.0.0.1", m_port));
  CDeflateContext deflater;
  std::wstring requests = L"BEGIN_SERVERCMD\r\nSERVER_ACTION 9\r\nEND_SERVERCMD\r\n";
  for (int i = 0; i < 100; ++i) requests += L"BEGIN_SERVERCMD\r\nSERVER_ACTION 15\r\nEND_SERVERCMD\r\n";
  const std::string packed = DeflateLinkText(deflater, requests);
  ASSERT_EQ(peer.Send(packed.data(), static_cast<int>(packed.size()), 10), static_cast<int>(packed.size()));
  // 25 MiB of answers that the peer never reads: the service lets the peer go once a few MiB
  // wait for it, rather than holding them all.
  bool held = true;
  for (int i = 0; i < 3000 && (held = m_server->HasClient()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(held);
  peer.Close();
}

TEST_F(IPCLink, AnAdministratorNoLongerLoggedInGivesUpTheSlotAndItsSubscriptions) {
  ConnectClient();
  LogIn();
  ASSERT_TRUE(WaitAdministrator());
  // The server no longer counts it as logged in (a failed login): the slot is free, and what it
  // subscribed to is cleared.
  m_controller->authenticated = false;
  LogIn();
  for (int i = 0; i < 2000 && m_server->HasClient(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(m_server->HasClient());
  EXPECT_FALSE(CDispatcher::GetSingleton()->GetServerSocket());
  ASSERT_TRUE(m_controller->WaitCalls(3));
  EXPECT_EQ(m_controller->Calls().back(), L"Clear");
  // The connection stays open for its next attempt.
  EXPECT_TRUE(CIPCClientSocket::GetSingleton()->IsConnected());
  EXPECT_EQ(m_server->ConnectionCount(), 1u);
}
