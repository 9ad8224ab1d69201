/*
 * Runs the dispatcher between a fake controller, which records the operations called on it, and
 * fake connections, which record what is sent or ended. Commands travel from the administrator to
 * the controller, server events travel to the administrator and leave activity lines on the way,
 * and client messages go to the observer registered for their id. The dispatcher is a singleton,
 * so the fixture creates and releases it around each test, and the log is read only after the
 * release has drained the queued lines. Two tests swap the connection or the controller while
 * other threads use it.
 */
#include "keelson/admin/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "keelson/admin/control_message.h"
#include "keelson/admin/observer.h"
#include "keelson/admin/protocol_message.h"
#include "keelson/admin/scripts_xml_persist_msg.h"
#include "keelson/admin/server_options_message.h"
#include "keelson/admin/server_xml_persist_message.h"
#include "keelson/admin/server_message.h"
#include "keelson/admin/tests/block_test_support.h"
#include "keelson/admin/transfer_message.h"
#include "keelson/runtime/core/id_manager.h"
#include "keelson/runtime/tests/runtime_test_support.h"
#include "platform/text/text.h"

namespace {

// Records every call as one text: the operation and its arguments.
class FakeController : public CServerController {
 public:
  // The answer of IsAdminAuthenticated. It is not guarded by m_lock, so tests set it before they
  // dispatch anything.
  bool authenticated = true;

  // Answers a copy made under the lock, so the caller can compare it without holding the lock.
  std::vector<std::wstring> Calls() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_calls;
  }
  std::vector<std::wstring> LogLines() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_lines;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_calls.clear();
  }

  void DAOOnline() override { Rec(L"DAOOnline"); }
  void DAOOffline() override { Rec(L"DAOOffline"); }
  void AddClientSubscription(int32_t id, int32_t value) override {
    Rec(L"AddClientSubscription " + std::to_wstring(id) + L" " + std::to_wstring(value));
  }
  void NotifySession(int32_t session, int32_t sender) override {
    Rec(L"NotifySession " + std::to_wstring(session) + L" " + std::to_wstring(sender));
  }
  // The session stays out of the recorded text and is kept in lastCommandSession, because action
  // 23 passes a freshly drawn number that no fixed string in the action table could match.
  void SendProtocolCommand(int32_t session, int32_t command, std::wstring params, int32_t sender) override {
    lastCommandSession = session;
    Rec(L"SendProtocolCommand " + std::to_wstring(command) + L" " + params + L" " + std::to_wstring(sender));
  }
  void ReservedCommand() override { Rec(L"ReservedCommand"); }
  void RefreshAccounts() override { Rec(L"RefreshAccounts"); }
  void RefreshListeners() override { Rec(L"RefreshListeners"); }
  void RequestOnline() override { Rec(L"RequestOnline"); }
  void RequestOffline() override { Rec(L"RequestOffline"); }
  void CloseSite(std::wstring text) override { Rec(L"CloseSite " + text); }
  void OpenSite() override { Rec(L"OpenSite"); }
  void UpdateServerOptions(CServerOptionsMessage*) override { Rec(L"UpdateServerOptions"); }
  void UpdateServerSettingsRecordset(CServerXMLPersistMessage*) override { Rec(L"UpdateServerSettingsRecordset"); }
  void UpdateScriptsRecordset(CScriptsXMLPersistMsg*) override { Rec(L"UpdateScriptsRecordset"); }
  void UpdateDomainsRecordset(CDomainsPersistMessage*) override { Rec(L"UpdateDomainsRecordset"); }
  void ClearClientSubscriptions() override { Rec(L"ClearClientSubscriptions"); }
  void SendServerConfiguration() override { Rec(L"SendServerConfiguration"); }
  bool PasswordOperation(int32_t type, std::wstring password) override {
    Rec(L"PasswordOperation " + std::to_wstring(type) + L" " + password);
    return true;
  }
  bool ChangeAdminPassword(std::wstring oldPassword, std::wstring newPassword) override {
    Rec(L"ChangeAdminPassword " + oldPassword + L" " + newPassword);
    return true;
  }
  bool IsAdminAuthenticated() override { return authenticated; }
  void SendServerStats(std::wstring request) override { Rec(L"SendServerStats " + request); }
  // Kept apart from the operations, so a test can require an empty call list and still look at the
  // activity lines, or the other way round.
  void WriteServerLogLine(std::wstring line) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_lines.push_back(line);
  }
  void KickAllSessions(bool hard) override { Rec(hard ? L"KickAllSessions true" : L"KickAllSessions false"); }
  void AbortAllSessions() override { Rec(L"AbortAllSessions"); }
  void ReloadServerConfiguration() override { Rec(L"ReloadServerConfiguration"); }
  void RemoveBan(std::wstring ban) override { Rec(L"RemoveBan " + ban); }

  int32_t lastCommandSession = 0;

 private:
  // Takes m_lock itself. The mutex is not recursive, so a caller that already holds it must not
  // call this.
  void Rec(const std::wstring& call) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_calls.push_back(call);
  }
  std::mutex m_lock;
  std::vector<std::wstring> m_calls;
  std::vector<std::wstring> m_lines;
};

// Stands in for either side's connection. Sends are recorded by message type with just the latest
// recipients, and Terminate only counts, so the object stays usable and a test can see how often
// the dispatcher asked for the end. The constructor argument decides what IsLocal answers.
class FakeConnection : public CAdminConnection {
 public:
  explicit FakeConnection(bool local = true) : m_local(local) {}
  void SendMessage(CRecipientList recipients, CMessage* message) override {
    // Touches the object's own storage, so a send to a freed connection shows under the sanitizer.
    std::lock_guard<std::mutex> lock(m_lock);
    sentTypes.push_back(message ? message->GetMessageType() : 0);
    lastRecipients = std::move(recipients);
  }
  void Terminate() override { terminated.fetch_add(1); }
  bool IsLocal() const override { return m_local; }

  std::mutex m_lock;
  std::vector<uint32_t> sentTypes;
  CRecipientList lastRecipients;
  std::atomic<int> terminated{0};

 private:
  bool m_local;
};

// A block of a type whose class this test does not need: only its type number counts.
class TypedMessage : public CMessage {
 public:
  explicit TypedMessage(uint32_t type) : m_type(type) {}
  std::wstring ToString(const std::wstring&) const override { return {}; }
  uint32_t GetMessageType() const override { return m_type; }
  bool DiscardMessage() const override { return true; }
  bool CacheMessage() const override { return false; }
  std::vector<uint8_t> PackageData() const override { return {}; }
  uint32_t PackageDataSize() const override { return 0; }
  void UnpackageData(const uint8_t*, size_t) override {}
  std::unique_ptr<CMessage> Clone() const override { return std::make_unique<TypedMessage>(*this); }

 private:
  uint32_t m_type;
};

// Fills the other fields the same way for each action, with values that differ from one another,
// so the recorded call shows which fields the dispatcher picked: 77 can only be the sender, 1234
// the protocol ID and 11115 the command.
CControlMessage Control(int32_t action) {
  CControlMessage m;
  m.m_nAction = action;
  m.m_nSenderID = 77;
  m.m_nProtocolID = 1234;
  m.m_nProtocolCommand = 11115;
  m.m_nPassType = 2;
  m.m_strPassword = L"new";
  m.m_strOldPassword = L"old";
  m.m_strParams = L"p q";
  return m;
}

class DispatcherTest : public ::testing::Test {
 protected:
  // The fixture keeps its own references to both fakes, so their recordings can still be read
  // after the dispatcher has let go of them.
  void SetUp() override {
    m_dispatcher = CDispatcher::CreateSingleton();
    m_dispatcher->SetServerController(m_controller);
    m_dispatcher->SetServerSocket(m_connection);
  }
  // The fixture's reference goes first, so the release of the singleton can end the dispatcher and
  // write its queued lines while m_home still exists. After DrainedServerLog both steps simply run
  // again with nothing left to let go of.
  void TearDown() override {
    m_dispatcher.reset();
    CDispatcher::ReleaseSingleton();
  }
  // Writes every queued activity line (the release drains the log pool) and answers the log.
  std::wstring DrainedServerLog() {
    // Leaves m_dispatcher null, so a test may call this only once it has finished with the
    // dispatcher.
    m_dispatcher.reset();
    CDispatcher::ReleaseSingleton();
    return runtime_test::ServerLogText();
  }

  // Declared first, so it is set up before the other members and destroyed after them.
  runtime_test::ScratchHome m_home;
  std::shared_ptr<FakeController> m_controller = std::make_shared<FakeController>();
  std::shared_ptr<FakeConnection> m_connection = std::make_shared<FakeConnection>();
  CDispatcher::Ref m_dispatcher;
};

struct ActionCase {
  int32_t action;
  std::wstring call;  // empty: no call
};

TEST_F(DispatcherTest, RoutesEachControlActionToItsOperation) {
  // Similar actions differ in their arguments. Action 7 passes the message's own command with
  // sender 0, while 23 puts 11224 in its place and passes sender 77. Action 10 hands over the old
  // password before the new one, and 16 and 24 differ only in the hard flag. Actions 27 and -1
  // stand for numbers without an operation. Actions 18 to 22 are missing because their value is
  // not fixed; a separate test checks its range.
  const std::vector<ActionCase> cases = {
      {0, L"DAOOnline"},
      {1, L"DAOOffline"},
      {2, L"AddClientSubscription 77 0"},
      {3, L"NotifySession 1234 77"},
      {4, L"ReservedCommand"},
      {5, L"RefreshAccounts"},
      {6, L"RefreshListeners"},
      {7, L"SendProtocolCommand 11115 p q 0"},
      {8, L"SendServerConfiguration"},
      {9, L"PasswordOperation 2 new"},
      {10, L"ChangeAdminPassword old new"},
      {11, L"RequestOffline"},
      {12, L"RequestOnline"},
      {13, L"OpenSite"},
      {14, L"CloseSite p q"},
      {15, L"SendServerStats p q"},
      {16, L"KickAllSessions false"},
      {17, L"AbortAllSessions"},
      {23, L"SendProtocolCommand 11224 p q 77"},
      {24, L"KickAllSessions true"},
      {25, L"ReloadServerConfiguration"},
      {26, L"RemoveBan p q"},
      {27, L""},
      {-1, L""},
  };
  for (const ActionCase& c : cases) {
    SCOPED_TRACE(c.action);
    m_controller->Clear();
    CControlMessage m = Control(c.action);
    m_dispatcher->DispatchServerMessage(&m);
    const std::vector<std::wstring> expected =
        c.call.empty() ? std::vector<std::wstring>{} : std::vector<std::wstring>{c.call};
    EXPECT_EQ(m_controller->Calls(), expected);
  }
  // An authenticated administrator stays connected even after the two actions that have no
  // operation.
  EXPECT_EQ(m_connection->terminated.load(), 0);
}

TEST_F(DispatcherTest, ProtocolNotifyUsesAFreshNumberAndGivesItBack) {
  CControlMessage m = Control(23);
  m_dispatcher->DispatchServerMessage(&m);
  // The dispatch has returned by now, so the number drawn for the notification must be free again.
  // If it stayed in use, each such command would take one number out of circulation.
  const uint32_t id = static_cast<uint32_t>(m_controller->lastCommandSession);
  EXPECT_GE(id, 100u);
  EXPECT_FALSE(CIDManager::GetSingleton()->IsInUse(id));
}

TEST_F(DispatcherTest, MarksTheReceptionTime) {
  CControlMessage m = Control(5);
  // Starts from an old time and then asks only for something later than 2020, so the test needs no
  // exact clock reading.
  m.m_dtReceptionTime = CDateTime::FromParts(2001, 1, 1, 0, 0, 0);
  m_dispatcher->DispatchServerMessage(&m);
  EXPECT_GT(m.m_dtReceptionTime.date, CDateTime::FromParts(2020, 1, 1, 0, 0, 0).date);
}

TEST_F(DispatcherTest, UnauthenticatedCommandEndsTheConnectionAndRunsNothing) {
  m_controller->authenticated = false;
  // Action 9 is absent because it is the login and has to pass before authentication. Action 27 is
  // present because the check comes before the action is looked up, so even a number without an
  // operation ends the connection.
  for (int32_t action : {0, 1, 2, 5, 8, 10, 14, 17, 18, 23, 26, 27}) {
    SCOPED_TRACE(action);
    CControlMessage m = Control(action);
    const int before = m_connection->terminated.load();
    m_dispatcher->DispatchServerMessage(&m);
    // The fake stays in place after Terminate, so the count must rise by exactly one for each
    // command; a second call for the same command would show here.
    EXPECT_EQ(m_connection->terminated.load(), before + 1);
  }
  EXPECT_TRUE(m_controller->Calls().empty());
}

TEST_F(DispatcherTest, UnauthenticatedSettingsBlockEndsTheConnection) {
  m_controller->authenticated = false;
  for (uint32_t type :
       {MSGTYPE_SERVER_OPTIONS, MSGTYPE_SERVER_PERSIST, MSGTYPE_SCRIPTS_PERSIST, MSGTYPE_DOMAINS_PERSIST}) {
    SCOPED_TRACE(type);
    // A bare type number is enough here because the dispatch stops at the authentication check.
    // Past it, the operations take the concrete message classes, which this class is not.
    TypedMessage m(type);
    const int before = m_connection->terminated.load();
    m_dispatcher->DispatchServerMessage(&m);
    EXPECT_EQ(m_connection->terminated.load(), before + 1);
  }
  // Types that carry no command pass without a check.
  TypedMessage state(MSGTYPE_SERVER_STATE);
  m_dispatcher->DispatchServerMessage(&state);
  // Still the four from the settings blocks, so the state message added none.
  EXPECT_EQ(m_connection->terminated.load(), 4);
  EXPECT_TRUE(m_controller->Calls().empty());
}

TEST_F(DispatcherTest, SettingsBlocksReachTheirOperation) {
  // The real classes are needed because an authenticated dispatch goes on to operations that take
  // them. Comparing the whole call list shows that each block reaches one operation and no other.
  CServerOptionsMessage options;
  CServerXMLPersistMessage settings;
  CScriptsXMLPersistMsg scripts;
  CDomainsPersistMessage domains;
  for (CMessage* m : std::initializer_list<CMessage*>{&options, &settings, &scripts, &domains})
    m_dispatcher->DispatchServerMessage(m);
  EXPECT_EQ(m_controller->Calls(), (std::vector<std::wstring>{L"UpdateServerOptions", L"UpdateServerSettingsRecordset",
                                                              L"UpdateScriptsRecordset", L"UpdateDomainsRecordset"}));
  EXPECT_EQ(m_connection->terminated.load(), 0);
}

TEST_F(DispatcherTest, LoginReachesTheControllerBeforeAuthentication) {
  m_controller->authenticated = false;
  // The login is the one control action that must work while the controller still answers no; if
  // it were checked like the others, nobody could authenticate.
  CControlMessage m = Control(9);
  m_dispatcher->DispatchServerMessage(&m);
  EXPECT_EQ(m_controller->Calls(), std::vector<std::wstring>{L"PasswordOperation 2 new"});
  EXPECT_EQ(m_connection->terminated.load(), 0);
}

TEST_F(DispatcherTest, WithoutAControllerNothingHappens) {
  // A missing controller is not treated as a failed authentication: the command is dropped and the
  // connection stays. The null message further down must be ignored in the same way.
  m_dispatcher->SetServerController(nullptr);
  CControlMessage m = Control(5);
  m_dispatcher->DispatchServerMessage(&m);
  m_dispatcher->DispatchServerMessage(nullptr);
  EXPECT_TRUE(m_controller->Calls().empty());
  EXPECT_EQ(m_connection->terminated.load(), 0);
}

TEST_F(DispatcherTest, SubscriptionActionsTakeAValueFrom1To200) {
  for (int32_t action = 18; action <= 22; ++action) {
    SCOPED_TRACE(action);
    m_controller->Clear();
    CControlMessage m = Control(action);
    m_dispatcher->DispatchServerMessage(&m);
    const auto calls = m_controller->Calls();
    ASSERT_EQ(calls.size(), 1u);
    int value = 0;
    // swscanf answers 1 only if the text before the number matches too, which fixes the id at 0.
    // Action 2 differs: it passes the sender 77 as the id and 0 as the value.
    ASSERT_EQ(swscanf(calls[0].c_str(), L"AddClientSubscription 0 %d", &value), 1) << calls[0];
    EXPECT_GE(value, 1);
    EXPECT_LE(value, 200);
  }
}

TEST_F(DispatcherTest, ClearingObserversDropsSubscriptionsAndTheConnection) {
  m_dispatcher->ClearObservers();
  EXPECT_EQ(m_controller->Calls(), std::vector<std::wstring>{L"ClearClientSubscriptions"});
  EXPECT_EQ(m_dispatcher->GetServerSocket(), nullptr);
  CServerMessage m;
  // The dispatcher has no connection any more, so this send must simply go nowhere. The fixture
  // still owns the old connection and can show that nothing arrived there.
  m_dispatcher->SendClientMessage({1}, &m, true);
  EXPECT_TRUE(m_connection->sentTypes.empty());
}

// The fixture's connection is local, so the first answer is no. Having no connection counts as
// remote, the same as a connection that says it is not local.
TEST_F(DispatcherTest, RemoteAdminIsTheAbsentOrNonLocalOne) {
  EXPECT_FALSE(m_dispatcher->IsRemoteAdmin());
  m_dispatcher->SetServerSocket(std::make_shared<FakeConnection>(false));
  EXPECT_TRUE(m_dispatcher->IsRemoteAdmin());
  m_dispatcher->SetServerSocket(nullptr);
  EXPECT_TRUE(m_dispatcher->IsRemoteAdmin());
}

TEST_F(DispatcherTest, SendsToTheAdministratorWithTheRecipients) {
  CServerMessage m;
  m.m_nMessageCode = 1;
  // The recipient list must arrive unchanged and in order, negative entries included.
  m_dispatcher->SendClientMessage({3, -4}, &m);
  EXPECT_EQ(m_connection->sentTypes, std::vector<uint32_t>{MSGTYPE_SERVER});
  EXPECT_EQ(m_connection->lastRecipients, (CRecipientList{3, -4}));
}

const CDateTime kTime = CDateTime::FromParts(2011, 1, 7, 4, 5, 9);
// The same moment as kTime in the log's format, which pads day and hour with zeros. The prefix
// ends in a space and the expected texts begin with one, so two spaces follow the dash.
const std::wstring kPrefix = L"Fri, 07 Jan 2011 (04:05:09) - ";

// Fills interface, port and text whatever the codes are, so the codes alone decide which of them
// the line shows: the port appears for on-line and off-line, the text only for an error.
std::unique_ptr<CMessage> Server(int32_t serverCode, int32_t messageCode) {
  auto m = std::make_unique<CServerMessage>();
  m->m_dtMessageTime = kTime;
  m->m_nServerCode = serverCode;
  m->m_nMessageCode = messageCode;
  m->m_strInterface = L"0.0.0.0";
  m->m_nPort = 21;
  m->m_strMessage = L"bind failed";
  return m;
}

std::unique_ptr<CMessage> Protocol(int32_t code) {
  auto m = std::make_unique<CProtocolMessage>();
  m->m_dtMessageTime = kTime;
  m->m_nMessageCode = code;
  m->m_nProtocolID = 512;
  m->m_addrRemote = CSocketAddress(L"192.168.1.9", 50123);
  // The status field carries different things by code: the user name at a login (4), the folder at
  // a change of folder (5).
  m->m_strStatus = code == 4 ? L"alice" : L"/pub/docs";
  m->m_strMessage = L"Idle time-out";
  return m;
}

// The fail reason is set even when failure is false, so a line for a successful end that printed
// it would not match.
std::unique_ptr<CMessage> Transfer(int32_t code, bool failure) {
  auto m = std::make_unique<CTransferMessage>();
  m->m_dtMessageTime = kTime;
  m->m_nMessageCode = code;
  m->m_bFailure = failure;
  m->m_nProtocolID = 512;
  m->m_addrRemote = CSocketAddress(L"10.0.0.7", 40000);
  m->m_strFileName = L"/pub/a b.iso";
  m->m_strFailReason = L"Disk quota exceeded";
  return m;
}

struct LineCase {
  const char* name;
  std::unique_ptr<CMessage> message;
  std::wstring line;  // empty: no line
};

// Built with push_back because a LineCase owns its message through a unique_ptr and can only be
// moved, while an initializer list would have to copy it.
std::vector<LineCase> LineCases() {
  std::vector<LineCase> c;
  c.push_back({"server off-line", Server(0, 0), kPrefix + L" Server Off-line on \"0.0.0.0\", port \"21\"\r\n"});
  c.push_back({"server on-line", Server(1, 0), kPrefix + L" Server On-line on \"0.0.0.0\", port \"21\"\r\n"});
  c.push_back({"server error", Server(2, 0), kPrefix + L" Error: \"0.0.0.0\" bind failed\r\n"});
  // Differs from the on-line case above only in the message code, which shows that the server code
  // alone does not produce a line.
  c.push_back({"server on-line, message code 1", Server(1, 1), L""});
  c.push_back({"server code 3", Server(3, 0), L""});
  c.push_back({"connect", Protocol(2), kPrefix + L" [sid=512] Connected to 192.168.1.9 on port 50123.\r\n"});
  c.push_back({"close", Protocol(3), kPrefix + L" [sid=512] Closing connection for 192.168.1.9 (Idle time-out).\r\n"});
  c.push_back({"login", Protocol(4), kPrefix + L" [sid=512] User alice logged in\r\n"});
  c.push_back(
      {"change of folder", Protocol(5), kPrefix + L" [sid=512] (192.168.1.9) changed dir to \"/pub/docs\"\r\n"});
  c.push_back({"protocol code 1", Protocol(1), L""});
  c.push_back(
      {"download start", Transfer(0, false), kPrefix + L" [sid=512] (10.0.0.7) is downloading \"/pub/a b.iso\"\r\n"});
  c.push_back(
      {"upload start", Transfer(1, false), kPrefix + L" [sid=512] (10.0.0.7) is uploading \"/pub/a b.iso\"\r\n"});
  c.push_back({"download end", Transfer(4, false),
               kPrefix + L" [sid=512] (10.0.0.7) finished downloading \"/pub/a b.iso\"\r\n"});
  c.push_back(
      {"download failure", Transfer(4, true),
       kPrefix + L" [sid=512] (10.0.0.7) download failed for \"/pub/a b.iso\". Reason=\"Disk quota exceeded\"\r\n"});
  c.push_back(
      {"upload end", Transfer(5, false), kPrefix + L" [sid=512] (10.0.0.7) finished uploading \"/pub/a b.iso\"\r\n"});
  c.push_back(
      {"upload failure", Transfer(5, true),
       kPrefix + L" [sid=512] (10.0.0.7) upload failed for \"/pub/a b.iso\". Reason=\"Disk quota exceeded\"\r\n"});
  // Codes 2 and 3 give no line, and the failure flag on the second does not change that; it counts
  // only at the end of a transfer, codes 4 and 5.
  c.push_back({"progress", Transfer(2, false), L""});
  c.push_back({"progress of a failed one", Transfer(3, true), L""});
  auto control = std::make_unique<CControlMessage>();
  control->m_dtMessageTime = kTime;
  c.push_back({"control", std::move(control), L""});
  return c;
}

TEST_F(DispatcherTest, ActivityLinesGoToTheServerLogAndTheController) {
  std::vector<std::wstring> expected;
  for (LineCase& c : LineCases()) {
    SCOPED_TRACE(c.name);
    // The line is checked on its own before the message is sent, so a wrong text can be told apart
    // from a line that went missing on its way.
    EXPECT_EQ(CDispatcher::ActivityLine(*c.message), c.line);
    m_dispatcher->SendClientMessage({1}, c.message.get());
    if (!c.line.empty()) expected.push_back(c.line);
  }
  EXPECT_EQ(m_controller->LogLines(), expected);
  // The controller already has its lines at this point, but those for the log may still be queued,
  // so the dispatcher is released before the log is read.
  const std::wstring log = DrainedServerLog();
  std::wstring joined;
  for (const std::wstring& line : expected) joined += line;
  // Written in the order sent, one after another.
  EXPECT_NE(log.find(joined), std::wstring::npos) << platform::text::ToUtf8(log);
}

TEST_F(DispatcherTest, NoActivityFlagSendsWithoutALine) {
  auto m = Server(1, 0);
  // The third argument holds back the activity line from both the controller and the log, while
  // the message itself still reaches the administrator.
  m_dispatcher->SendClientMessage({1}, m.get(), true);
  EXPECT_EQ(m_connection->sentTypes.size(), 1u);
  EXPECT_TRUE(m_controller->LogLines().empty());
  EXPECT_EQ(DrainedServerLog().find(L"Server On-line"), std::wstring::npos);
}

TEST_F(DispatcherTest, WithoutServerLogGenerationTheLineGoesToTheLogOnly) {
  // This switch stops only the copy for the controller, unlike the argument used in the previous
  // test, which stops the log line as well.
  m_dispatcher->SetGenerateServerLog(false);
  EXPECT_FALSE(m_dispatcher->GetGenerateServerLog());
  auto m = Transfer(4, true);
  m_dispatcher->SendClientMessage({1}, m.get());
  EXPECT_TRUE(m_controller->LogLines().empty());
  EXPECT_NE(DrainedServerLog().find(L"download failed for"), std::wstring::npos);
}

TEST_F(DispatcherTest, LinesAreWrittenWithoutAConnection) {
  // Activity is logged even when no administrator is there to receive the message.
  m_dispatcher->SetServerSocket(nullptr);
  auto m = Protocol(4);
  m_dispatcher->SendClientMessage({1}, m.get());
  EXPECT_NE(DrainedServerLog().find(L"[sid=512] User alice logged in\r\n"), std::wstring::npos);
}

TEST_F(DispatcherTest, ClientMessagesReachTheObserverOfTheirId) {
  CObserver observer;
  // The dispatcher is given a plain pointer to a local object, so the id has to be removed before
  // the observer goes out of scope, as happens further down.
  m_dispatcher->AddClient(5, &observer);
  auto m = Protocol(4);
  m_dispatcher->DispatchClientMessage(5, m.get());
  // Nobody is registered under 6, so the message must not end up with the observer of 5; the count
  // of one below proves it.
  m_dispatcher->DispatchClientMessage(6, m.get());
  ASSERT_EQ(observer.GetMessageCount(), 1u);
  // Commands and login reports are not kept.
  CControlMessage control;
  TypedMessage report(MSGTYPE_SERVER_REPORT);
  m_dispatcher->DispatchClientMessage(5, &control);
  m_dispatcher->DispatchClientMessage(5, &report);
  EXPECT_EQ(observer.GetMessageCount(), 1u);
  m_dispatcher->RemoveClient(5);
  m_dispatcher->DispatchClientMessage(5, m.get());
  EXPECT_EQ(observer.GetMessageCount(), 1u);
}

TEST_F(DispatcherTest, ClientMessageWithoutObserverOnlyGetsItsReceptionTime) {
  auto m = Transfer(4, true);
  m->m_dtReceptionTime = kTime;
  m_dispatcher->DispatchClientMessage(9, m.get());
  // The cast holds because Transfer builds a CTransferMessage. The remaining checks show that the
  // dispatch changed the reception time and left the other fields read here alone.
  const auto& t = static_cast<const CTransferMessage&>(*m);
  EXPECT_NE(t.m_dtReceptionTime.date, kTime.date);
  EXPECT_EQ(t.m_dtMessageTime, kTime);
  EXPECT_EQ(t.m_strFileName, L"/pub/a b.iso");
  EXPECT_TRUE(t.m_bFailure);
}

TEST_F(DispatcherTest, ServerMessagesGoThroughTheClientConnection) {
  auto client = std::make_shared<FakeConnection>();
  m_dispatcher->SetClientSocket(client);
  CControlMessage m = Control(5);
  m.m_dtMessageTime = kTime;
  m_dispatcher->SendServerMessage(&m);
  EXPECT_EQ(client->sentTypes, std::vector<uint32_t>{MSGTYPE_CONTROL});
  // Sending stamps the message time anew, so the value set above must be gone. The administrator's
  // connection, checked next, takes no part in this direction.
  EXPECT_NE(m.m_dtMessageTime.date, kTime.date);
  EXPECT_TRUE(m_connection->sentTypes.empty());
}

// Senders on other threads race the administrator's disconnect, which lets go of the last
// reference to the connection; under the address sanitizer a send into a freed one would stop it.
TEST_F(DispatcherTest, SendRacingTheConnectionCleanUpNeverReachesAFreedOne) {
  // The fixture's own reference has to go. While it existed, the dispatcher would never hold the
  // last one, no connection would be freed during the race, and the test could not fail.
  m_connection.reset();
  m_dispatcher->SetServerSocket(nullptr);
  std::atomic<bool> done{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&] {
      // Each thread has a message of its own, so the dispatcher and its current connection are
      // what the threads compete for.
      CServerMessage m;
      while (!done.load()) m_dispatcher->SendClientMessage({1}, &m, true);
    });
  }
  for (int round = 0; round < 3000; ++round) {
    m_dispatcher->SetServerSocket(std::make_shared<FakeConnection>());
    // Giving way in every second round varies the timing: sometimes the senders get to run while
    // the connection is set, sometimes it is replaced at once.
    if (round % 2) std::this_thread::yield();
    m_dispatcher->ClearObservers();
  }
  done.store(true);
  // The threads use done and the fixture by reference, so they have to finish before this function
  // returns; destroying a thread that was not joined would also end the program.
  for (std::thread& s : senders) s.join();
  EXPECT_EQ(m_dispatcher->GetServerSocket(), nullptr);
}

// The same for the controller: commands in flight while the server lets go of its interface.
TEST_F(DispatcherTest, CommandRacingTheControllerReleaseNeverReachesAFreedOne) {
  // As with the connection above, the dispatcher must hold the only lasting reference, so that
  // setting null can free the controller while a command is running.
  m_controller.reset();
  std::atomic<bool> done{false};
  std::thread admin([&] {
    CControlMessage m = Control(5);
    while (!done.load()) m_dispatcher->DispatchServerMessage(&m);
  });
  for (int round = 0; round < 3000; ++round) {
    m_dispatcher->SetServerController(std::make_shared<FakeController>());
    if (round % 2) std::this_thread::yield();
    m_dispatcher->SetServerController(nullptr);
  }
  done.store(true);
  admin.join();
  // The last round ended by setting null, and no command in flight may bring the old controller
  // back.
  EXPECT_EQ(m_dispatcher->GetServerController(), nullptr);
}

TEST(DispatcherSingleton, ReleaseLeavesHoldersAWorkingInstance) {
  runtime_test::ScratchHome home;
  CDispatcher::Ref held = CDispatcher::CreateSingleton();
  EXPECT_EQ(CDispatcher::m_pSingleton, held.get());
  EXPECT_EQ(CDispatcher::GetSingleton(), held);
  // Clears the global pointer but not the object, which lives on through held.
  CDispatcher::ReleaseSingleton();
  EXPECT_EQ(CDispatcher::m_pSingleton, nullptr);
  auto m = Protocol(2);
  held->SendClientMessage({1}, m.get());  // the old instance still writes its line
  // Letting go of the last reference is what writes out the queued line, so this has to come
  // before the log is read.
  held.reset();
  EXPECT_NE(runtime_test::ServerLogText().find(L"Connected to 192.168.1.9 on port 50123.\r\n"), std::wstring::npos);
}

}  // namespace
