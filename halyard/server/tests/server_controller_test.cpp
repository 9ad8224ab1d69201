// The server's administration operations on a server object in this process, with the
// dispatcher sending to a recording administrator connection: the watcher lists, the
// configuration sent (no secret in it), a settings diff and a config.xml written back, the
// statistics answer and the refusing login stand-in.
#include "halyard/server/server_controller_impl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "halyard/engine/engine_base.h"
#include "halyard/engine/service_base_manager.h"
#include "halyard/server/admin_notice.h"
#include "halyard/server/db_access.h"
#include "halyard/server/db_connection_cache.h"
#include "halyard/server/ftp_server.h"
#include "halyard/server/tests/server_test_support.h"
#include "keelson/admin/dispatcher.h"
#include "keelson/admin/ipc_scanner.h"
#include "keelson/admin/recordset_text.h"
#include "keelson/admin/scripts_info_pack_message.h"
#include "keelson/admin/server_message.h"
#include "keelson/admin/server_options_message.h"
#include "keelson/admin/server_state_message.h"
#include "keelson/admin/server_stats_message.h"
#include "keelson/admin/server_xml_persist_message.h"
#include "keelson/runtime/sync/lock_resource.h"

namespace halyard {
namespace {

using platform::com::Variant;
using testing::ProgramFolder;

// What arrived from any thread, taken out in arrival order.
template <class T>
class Recorded {
 public:
  // The lock is needed because the server's timer can send from its own thread while the test
  // thread is taking items out.
  void Add(T item) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_items.push_back(std::move(item));
  }
  // The list is emptied in the same locked step that reads it, so nothing arriving in between is
  // lost or seen twice. Each call returns what came since the last one; tests also call it just to
  // drop what their preparation sent.
  std::vector<T> Take() {
    std::lock_guard<std::mutex> lock(m_lock);
    return std::exchange(m_items, {});
  }

 private:
  std::mutex m_lock;
  std::vector<T> m_items;
};

// The message is kept as the text it would have on the wire, so a record holds no pointer to a
// message that may be gone when the test looks at it.
struct SentMessage {
  uint32_t type;
  CRecipientList recipients;
  std::wstring block;
};

// What the administrator's connection was given: each message's type, recipients and block.
class RecordingConnection : public CAdminConnection, public Recorded<SentMessage> {
 public:
  using Sent = SentMessage;
  // The text is made during the call, in the sending thread, and for the recipients given.
  void SendMessage(CRecipientList recipients, CMessage* message) override {
    Add({message->GetMessageType(), recipients, message->GetTransferString(recipients)});
  }
  void Terminate() override {}
  bool IsLocal() const override { return true; }
};

// Accepts each password operation and counts how often authentication was cleared, so a test can
// tell that the controller passed the call on.
class RecordingLogin : public CAdminLoginDelegate {
 public:
  bool PasswordOperation(int32_t, const std::wstring&) override { return true; }
  bool ChangeAdminPassword(const std::wstring&, const std::wstring&) override { return false; }
  bool IsAdminAuthenticated() override { return true; }
  void ClearAuthentication() override { ++cleared; }
  int cleared = 0;
};

// Reads a block back into a message, line by line, as a receiving connection does.
template <class M>
M Parse(const std::wstring& block) {
  // Each line is cut out with its "\r\n" and gets a scanner of its own. The block's last line must
  // end with "\r\n" too, because i moves on from the line end found: for "A 1\r\n" end is 3, the
  // line is 5 characters long and i becomes 5, which ends the loop.
  M m;
  size_t i = 0;
  while (i < block.size()) {
    const size_t end = block.find(L"\r\n", i);
    const std::wstring line = block.substr(i, end + 2 - i);
    i = end + 2;
    CIPCScanner scanner(line);
    CIPCScanner::_Token token;
    // A line that doesn't start with a keyword is passed over, and the message keeps its default
    // for whatever it held.
    if (scanner.Match(CIPCScanner::TK_KEYWORD, token, CIPCScanner::SCAN_KEYWORD))
      m.ParseTransferString(scanner, token.keyword, token);
  }
  return m;
}

// Runs a controller against a real server object, a database in a program folder and a dispatcher
// whose connection records what it is given. Tests act through the controller or the server, then
// read the effect from the recorded messages, the database or the files.
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tables have to exist before the rows below go in, and rows and files before the server
    // is created on them.
    folder.Upgrade();
    folder.Sql(
        L"INSERT INTO ServerSettings (SERVER_IDENTIFIER, AUTO_ACTIVATE, DEFAULT_PORT) VALUES ('UNIVERSAL', 0, 21)");
    // A second server's row in the same table, so that tests can see that reads and writes keep to
    // the row of UNIVERSAL.
    folder.Sql(
        L"INSERT INTO ServerSettings (SERVER_IDENTIFIER, AUTO_ACTIVATE, DEFAULT_PORT) VALUES ('OTHER', 0, 2121)");
    // A connection string with a password: the administrator must never see it.
    std::ofstream(folder.dir + "/config.xml")
        << "<?xml version=\"1.0\"?>\n<CONFIGURATION>\n  <DATABASE ConnectionString=\""
        << platform::text::ToUtf8(folder.connection) << ";Password=hunter2\" DatabaseType=\"Detect\"/>\n"
        << "</CONFIGURATION>\n";
    std::filesystem::create_directories(folder.dir + "/InfoPacks");
    std::ofstream(folder.dir + "/InfoPacks/pack.xml") << "<SCRIPT><NAME>pack</NAME></SCRIPT>";
    // A file beside the pack with another extension, which must not turn up among the info packs
    // sent.
    std::ofstream(folder.dir + "/InfoPacks/notes.txt") << "not a pack";
    server = CFTPServer::CreateSingleton().get();
    dispatcher = CDispatcher::CreateSingleton();
    // The dispatcher and the fixture share the connection, so what was sent can still be read
    // after the dispatcher has let go of it.
    dispatcher->SetServerSocket(connection);
    controller->SetAdminLogin(login);
  }
  void TearDown() override {
    // The connection is taken away through the fixture's reference, so this has to come before
    // that reference is dropped; the singleton is released after both. The server goes before the
    // connection cache.
    dispatcher->SetServerSocket(nullptr);
    dispatcher.reset();
    CDispatcher::ReleaseSingleton();
    // The status timer test has already destroyed its server, so this call also has to cope with
    // none being left.
    CFTPServer::DestroySingleton();
    CDBConnectionCache::ReleaseSingleton();
  }

  // The administrator changes one value of this server's settings row and stores the settings.
  void StoreSetting(const wchar_t* column, const Variant& value) {
    // Goes the way of an administrator's edit: the row is read into a message, parsed into a
    // table, changed, and handed back in a second message that carries the table and no
    // configuration text.
    CServerXMLPersistMessage settings;
    settings.PersistRecordset(folder.connection, L"UNIVERSAL");
    CRecordsetTable table;
    std::wstring error;
    // A failed ASSERT leaves this helper only; the calling test runs on and fails at its own
    // checks.
    ASSERT_TRUE(table.FromText(settings.ServerSettingsText(), error));
    // The row is marked as modified along with the new value, since the table goes back as a diff
    // and the status tells a changed row from an untouched one.
    table.m_rows[0].status = CRecordsetRowStatus::Modified;
    table.m_rows[0].current[static_cast<size_t>(table.ColumnIndex(column))] = value;
    CServerXMLPersistMessage back;
    back.SetIStream(table.ToBytes());
    controller->UpdateServerSettingsRecordset(&back);
  }
  // Keeps the order of sending, so a comparison with a list checks order and count as well as the
  // types.
  std::vector<uint32_t> Types(const std::vector<RecordingConnection::Sent>& sent) {
    std::vector<uint32_t> types;
    for (const auto& s : sent) types.push_back(s.type);
    return types;
  }
  // Gives the first message of the type, or null if there is none. The pointer leads into the
  // caller's vector, which has to outlive it and stay unchanged.
  const RecordingConnection::Sent* Find(const std::vector<RecordingConnection::Sent>& sent, uint32_t type) {
    for (const auto& s : sent)
      if (s.type == type) return &s;
    return nullptr;
  }

  // Declared first and so destroyed last, after the controller, login and connection.
  ProgramFolder folder;
  // A plain pointer: the singleton owns the server, and this one is void once DestroySingleton has
  // run.
  CFTPServer* server = nullptr;
  CDispatcher::Ref dispatcher;
  std::shared_ptr<RecordingConnection> connection = std::make_shared<RecordingConnection>();
  std::shared_ptr<RecordingLogin> login = std::make_shared<RecordingLogin>();
  // A controller of the fixture's own, not the process's singleton. What the server itself sends
  // through the singleton therefore doesn't reach the watchers added here; ServerStateTest swaps
  // the singleton in.
  std::shared_ptr<CFTPServerController> controller = std::make_shared<CFTPServerController>();
};

TEST_F(ControllerTest, SubscriptionsKeepDuplicatesAndTheAdministratorsLeavingClearsThem) {
  controller->AddClientSubscription(5, 0);
  controller->AddClientSubscription(5, 0);
  controller->AddClientSubscription(0, 17);
  // The first argument lands in both lists, in order and without a check for duplicates: 5 twice,
  // then the 0 that came with 17.
  EXPECT_EQ(controller->GetSessionWatchers(), (std::list<int32_t>{5, 5, 0}));
  EXPECT_EQ(controller->GetServerWatchers(), (std::list<int32_t>{5, 5, 0}));
  controller->ClearClientSubscriptions();
  EXPECT_TRUE(controller->GetSessionWatchers().empty());
  EXPECT_TRUE(controller->GetServerWatchers().empty());
  // Clearing the subscriptions also ends the administrator's authentication, once for the whole
  // call.
  EXPECT_EQ(login->cleared, 1);
}

TEST_F(ControllerTest, TheConfigurationGoesToTheWatchersWithoutTheDatabasePassword) {
  controller->AddClientSubscription(7, 0);
  // Drops whatever subscribing sent, so that the next Take holds the configuration alone.
  connection->Take();
  controller->SendServerConfiguration();
  const auto sent = connection->Take();
  // Off line: no listener message; then options, settings, scripts, domains, info packs and the
  // server state (whose watchers are those of the process's controller: ServerStateTest).
  EXPECT_EQ(Types(sent), (std::vector<uint32_t>{MSGTYPE_SERVER_OPTIONS, MSGTYPE_SERVER_PERSIST, MSGTYPE_SCRIPTS_PERSIST,
                                                MSGTYPE_DOMAINS_PERSIST, MSGTYPE_INFOPACK, MSGTYPE_SERVER_STATE}));
  for (const auto& s : sent)
    if (s.type != MSGTYPE_SERVER_STATE) {
      EXPECT_EQ(s.recipients, CRecipientList{7});
    }
  const std::wstring& options = Find(sent, MSGTYPE_SERVER_OPTIONS)->block;
  EXPECT_EQ(options.find(L"hunter2"), std::wstring::npos);
  EXPECT_NE(options.find(L"OPT_CONNECTIONSTRING "), std::wstring::npos);
  // The password's key stays in the connection string and its value is masked, so both are
  // checked: the secret is absent and the mask is there.
  EXPECT_NE(options.find(L"Password=*"), std::wstring::npos);
  const size_t list = options.find(L"OPT_INTERFACELIST ");
  ASSERT_NE(list, std::wstring::npos);
  // The character just before the line's "\r\n" is a comma: the interface list ends with its
  // separator.
  EXPECT_EQ(options[options.find(L"\r\n", list) - 1], L',');

  const auto settings = Parse<CServerXMLPersistMessage>(Find(sent, MSGTYPE_SERVER_PERSIST)->block);
  EXPECT_TRUE(settings.IsValid());
  EXPECT_NE(settings.m_strConfigFile.find(L"<CONFIGURATION>"), std::wstring::npos);
  CRecordsetTable table;
  std::wstring error;
  ASSERT_TRUE(table.FromText(settings.ServerSettingsText(), error));
  EXPECT_EQ(table.m_rows.size(), 1u);  // this server's row only

  std::list<std::wstring> packs;
  Parse<CScriptsInfoPackMessage>(Find(sent, MSGTYPE_INFOPACK)->block).GetInfoPacks(packs);
  EXPECT_EQ(packs, std::list<std::wstring>{L"<SCRIPT><NAME>pack</NAME></SCRIPT>"});
}

TEST_F(ControllerTest, ASettingsDiffAndAConfigurationFileAreWrittenAndTheFreshSettingsSent) {
  controller->AddClientSubscription(7, 0);
  controller->SendServerConfiguration();
  // The settings are taken from the message as sent, so the whole round trip is covered: server to
  // text, text to table, table to bytes and back to the server.
  const auto sent = connection->Take();
  auto settings = Parse<CServerXMLPersistMessage>(Find(sent, MSGTYPE_SERVER_PERSIST)->block);

  CRecordsetTable table;
  std::wstring error;
  ASSERT_TRUE(table.FromText(settings.ServerSettingsText(), error));
  const size_t port = static_cast<size_t>(table.ColumnIndex(L"DEFAULT_PORT"));
  table.m_rows[0].status = CRecordsetRowStatus::Modified;
  table.m_rows[0].current[port] = Variant(2100);
  std::vector<uint8_t> bytes = table.ToBytes();
  CServerXMLPersistMessage back;
  back.SetIStream(bytes);
  // The new text has "\r\n" line ends and a LOGS element the old file lacked, so the comparison
  // below can't succeed by way of the old content or of changed line ends.
  back.m_strConfigFile = L"<?xml version=\"1.0\"?>\r\n<CONFIGURATION>\r\n  <DATABASE ConnectionString=\"" +
                         folder.connection + L"\"/>\r\n  <LOGS UseUnicode=\"yes\"/>\r\n</CONFIGURATION>\r\n";
  // Set before the update, so that finding the same permissions afterwards shows that the rewrite
  // keeps them and doesn't fall back to the process's defaults.
  std::filesystem::permissions(folder.dir + "/config.xml",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  controller->UpdateServerSettingsRecordset(&back);

  EXPECT_EQ(folder.Scalar(L"SELECT DEFAULT_PORT FROM ServerSettings WHERE SERVER_IDENTIFIER = 'UNIVERSAL'").ToInt32(),
            2100);
  // The other server's port has to stay at 2121: the update is confined to the row that was sent.
  EXPECT_EQ(folder.Scalar(L"SELECT DEFAULT_PORT FROM ServerSettings WHERE SERVER_IDENTIFIER = 'OTHER'").ToInt32(),
            2121);
  EXPECT_EQ(server->DEFAULT_PORT, 2100);  // the settings were reloaded
  std::ifstream in(folder.dir + "/config.xml", std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(platform::text::FromUtf8(written), back.m_strConfigFile);
  // No leftover may stay beside the file once the new text is in place.
  EXPECT_FALSE(std::filesystem::exists(folder.dir + "/config.xml.new"));
  EXPECT_EQ(std::filesystem::status(folder.dir + "/config.xml").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The administrator gets the settings again after the update, so its view follows what was
  // stored.
  const auto answer = connection->Take();
  ASSERT_NE(Find(answer, MSGTYPE_SERVER_PERSIST), nullptr);

  // A text that is not a document leaves the file as it is.
  CServerXMLPersistMessage broken;
  broken.m_strConfigFile = L"<CONFIGURATION><unclosed>";
  controller->UpdateServerSettingsRecordset(&broken);
  std::ifstream again(folder.dir + "/config.xml", std::ios::binary);
  // The file is compared with the bytes of the successful write, so even a partial write of the
  // broken text would show.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), written);
}

TEST_F(ControllerTest, AStoredStatusResolutionRearmsTheStatusTimer) {
  // The cleanup pool and the service manager are needed because this test starts the server, and a
  // started server is deleted through them. They are taken down in reverse order at the end, after
  // the server has gone.
  ASSERT_TRUE(InitializeCleanupPool());
  CServiceBaseManager::CreateSingleton();
  server->StartServer();
  const double before = server->GetServerState().messageTime;
  // The resolution is stored with the server already running, so a timer armed at the start can't
  // account for the stamp: the reload itself has to arm it.
  StoreSetting(L"STATUS_UPDATE_RESOLUTION", Variant(1));
  EXPECT_EQ(server->STATUS_UPDATE_RESOLUTION, 1);
  // The timer stamps the state once a second from now on.
  bool stamped = false;
  // Polls for up to 200 times 50 ms, about ten seconds, and stops at the first changed stamp, so a
  // slow machine doesn't fail the test and a fast one doesn't wait.
  for (int i = 0; i < 200 && !stamped; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stamped = server->GetServerState().messageTime != before;
  }
  EXPECT_TRUE(stamped);
  // A started server goes through the deferred deletion: see it go before the next test.
  auto released = std::make_shared<platform::threading::Event>(true, false);
  // The event has to be attached while the server can still be reached, before the singleton is
  // given up.
  server->SetReleaseEvent(released);
  server = nullptr;
  CFTPServer::DestroySingleton();
  // DestroySingleton starts the deletion without finishing it, so each round runs a collection and
  // waits up to 100 ms, at most about ten seconds in all. The loop and the check after it wait on
  // the same event repeatedly, so it must stay set once signalled.
  for (int i = 0; i < 100 && !released->Wait(0); ++i) {
    if (CServiceBaseManager::Ref registry = CServiceBaseManager::Current()) registry->OnGarbageCollection();
    released->Wait(100);
  }
  EXPECT_TRUE(released->Wait(0));
  // Released only now, because the collection above that deletes the server runs on it.
  CServiceBaseManager::ReleaseSingleton();
  ShutdownCleanupPool();
}

TEST_F(ControllerTest, AStatisticsRequestMovesOnlyItsDateAndIsAnsweredWhateverItsName) {
  // The login is at 10:15 and the request below asks for 12:00 of the same day, so finding the row
  // shows that the whole day is meant and not the moment.
  folder.Sql(L"INSERT INTO UserLogs (ACCOUNT_ID, LOGIN, KB_DOWNLOADED, KB_UPLOADED) VALUES (1, ?, 10, 1)",
             {Variant::Date(CDateTime::FromParts(2009, 3, 5, 10, 15, 0).date)});
  controller->AddClientSubscription(7, 0);
  connection->Take();
  // Copied before the request, to show that a DayStats request leaves the month's date alone.
  const CDateTime month = controller->m_dtMonth;
  controller->SendServerStats(L"DayStats,3/5/2009 12:00:00");
  auto sent = connection->Take();
  ASSERT_EQ(Types(sent), std::vector<uint32_t>{MSGTYPE_SERVER_STATS});
  const auto stats = Parse<CServerStatsMessage>(sent[0].block);
  EXPECT_TRUE(stats.IsValid());
  EXPECT_EQ(stats.m_dtDay, CDateTime::FromParts(2009, 3, 5, 12, 0, 0));
  EXPECT_EQ(controller->m_dtMonth, month);
  CRecordsetTable day;
  std::wstring error;
  ASSERT_TRUE(day.FromText(stats.m_strDayData, error));
  ASSERT_EQ(day.m_rows.size(), 1u);
  // Both columns read 10, for different reasons: the hour comes from the login at 10:15, the
  // kilobytes from the stored row.
  EXPECT_EQ(day.m_rows[0].current[0].ToInt32(), 10);  // the hour
  EXPECT_EQ(day.m_rows[0].current[1].ToInt32(), 10);  // kilobytes down

  // An unknown name moves no date, yet statistics are sent for the dates as they stand.
  controller->SendServerStats(L"Nonsense,1/1/2000 0:0:00");
  EXPECT_EQ(Types(connection->Take()), std::vector<uint32_t>{MSGTYPE_SERVER_STATS});
  EXPECT_EQ(controller->m_dtDay, CDateTime::FromParts(2009, 3, 5, 12, 0, 0));
  // An empty request is the one that gets no answer.
  controller->SendServerStats(L"");
  EXPECT_TRUE(connection->Take().empty());
}

TEST_F(ControllerTest, WithoutALoginObjectEveryLoginIsRefused) {
  CFTPServerController bare;
  EXPECT_FALSE(bare.IsAdminAuthenticated());
  EXPECT_FALSE(bare.ChangeAdminPassword(L"", L"x"));
  EXPECT_FALSE(bare.PasswordOperation(0, L"secret"));
  const auto sent = connection->Take();
  // One message for three calls: the password operation reports its refusal, the other two refuse
  // without a message.
  ASSERT_EQ(Types(sent), std::vector<uint32_t>{MSGTYPE_SERVER_REPORT});
  EXPECT_NE(sent[0].block.find(L"SRVRPT_CODE 2\r\n"), std::wstring::npos);
}

// The server sends its state to the watchers of the process's controller, the one the
// dispatcher is given.
class ServerStateTest : public ControllerTest {
 protected:
  // The base goes first, since the controller works on the server and dispatcher it creates. The
  // login is set a second time because the base gave it to the controller that is replaced here.
  void SetUp() override {
    ControllerTest::SetUp();
    controller = CFTPServerController::CreateSingleton();
    controller->SetAdminLogin(login);
  }
  // The process's controller is released while the server and dispatcher still exist; the base
  // then takes those down.
  void TearDown() override {
    CFTPServerController::ReleaseSingleton();
    ControllerTest::TearDown();
  }
  // Picks the state messages out of a mixed list and checks the recipients of each. Other types
  // are passed over, so tests needn't know what else an action sends.
  std::vector<CServerStateMessage> States(const std::vector<RecordingConnection::Sent>& sent,
                                          CRecipientList expected = {7}) {
    std::vector<CServerStateMessage> out;
    for (const auto& s : sent) {
      if (s.type != MSGTYPE_SERVER_STATE) continue;
      EXPECT_EQ(s.recipients, expected);
      out.push_back(Parse<CServerStateMessage>(s.block));
    }
    return out;
  }
};

// The administrator's site change is stored, and the settings go to the watchers of the
// process's controller.
TEST_F(ServerStateTest, SiteStateIsStoredAndTheSettingsSent) {
  controller->AddClientSubscription(7, 0);
  connection->Take();
  controller->CloseSite(L"");
  EXPECT_EQ(server->IsSiteClosed(), 1);
  EXPECT_TRUE(
      folder.Scalar(L"SELECT SITE_SERVER_STATE FROM ServerSettings WHERE SERVER_IDENTIFIER = 'UNIVERSAL'").ToBool());
  // The stored change goes out as a settings message too, not just as a new state.
  EXPECT_NE(Find(connection->Take(), MSGTYPE_SERVER_PERSIST), nullptr);
  controller->OpenSite();
  EXPECT_EQ(server->IsSiteClosed(), 0);
  EXPECT_FALSE(
      folder.Scalar(L"SELECT SITE_SERVER_STATE FROM ServerSettings WHERE SERVER_IDENTIFIER = 'UNIVERSAL'").ToBool());
}


// Once released (with the server, in the stop), the controller stays gone: the stop's store of
// the site state finds none and makes none.
TEST_F(ServerStateTest, AReleasedControllerIsNotMadeAgainByTheStop) {
  // While a controller exists, creating one returns the same object.
  EXPECT_EQ(CFTPServerController::GetSingleton(), controller);
  EXPECT_EQ(CFTPServerController::CreateSingleton(), controller);
  // The weak reference lets the test see the object's end: it expires only if the fixture and the
  // singleton were the last owners, so an owner left anywhere else would fail the check.
  std::weak_ptr<CFTPServerController> released = controller;
  controller.reset();
  CFTPServerController::ReleaseSingleton();
  EXPECT_TRUE(released.expired());
  EXPECT_EQ(CFTPServerController::GetSingleton(), nullptr);
  // Storing the session also stores the site state, which goes through the controller if there is
  // one. With none, the call has to pass and leave none behind.
  server->SaveSession();
  EXPECT_EQ(CFTPServerController::GetSingleton(), nullptr);
}

TEST_F(ServerStateTest, SubscribingAndEachStateActionSendTheStateToTheWatchers) {
  // The counters move before anyone watches, so the state sent on subscribing has to carry what
  // was gathered earlier and not start from zero.
  server->AddConnectedClients(2);
  server->AddTransferredFile(false, 40);
  connection->Take();
  controller->AddClientSubscription(7, 0);
  auto states = States(connection->Take());
  // One subscription sends exactly one state.
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].m_nClients, 2);
  EXPECT_EQ(states[0].m_nFilesDownloaded, 1);
  EXPECT_EQ(states[0].m_nKBDownloaded, 40);
  // The server was created but not started, so it counts as off line.
  EXPECT_EQ(states[0].m_nOffline, 1);
  EXPECT_EQ(states[0].m_nSiteClosed, 0);
  EXPECT_DOUBLE_EQ(states[0].m_dtStartTime.date, server->GetServerState().startTime);
  EXPECT_TRUE(states[0].m_dtMessageTime.valid);

  controller->CloseSite(L"");
  states = States(connection->Take());
  ASSERT_FALSE(states.empty());
  // An action may send more than one state, so the last one is checked: it has to show the final
  // condition.
  EXPECT_EQ(states.back().m_nSiteClosed, 1);
  controller->OpenSite();
  states = States(connection->Take());
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().m_nSiteClosed, 0);

  // The configuration ends with the state.
  controller->SendServerConfiguration();
  const auto sent = connection->Take();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().type, MSGTYPE_SERVER_STATE);
}

TEST_F(ServerStateTest, WithAResolutionTheTimerSendsTheStateAndCounterChangesDoNot) {
  controller->AddClientSubscription(7, 0);
  controller->AddClientSubscription(9, 0);
  // Set on the field directly, and the timer event is called by hand below, so the test needs no
  // running timer and no waiting.
  server->STATUS_UPDATE_RESOLUTION = 5;
  connection->Take();
  server->AddConnectedClients(1);
  server->SetDownloadRate(1, 2048);
  // With a resolution set, changes gather until the timer fires: the client and the rate both
  // reach the watchers in the single state below.
  EXPECT_TRUE(States(connection->Take(), {7, 9}).empty());
  const double before = server->GetServerState().messageTime;
  EXPECT_TRUE(server->HandleTimerEvent(CFTPServer::kStatusTimer, 0));
  const auto states = States(connection->Take(), {7, 9});
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].m_nClients, 1);
  // The rate is set as 2048 and sent divided by 1024, hence 2.0. The maximum is the same because
  // no other rate has been set.
  EXPECT_DOUBLE_EQ(states[0].m_dDownloadBandwidth, 2.0);
  EXPECT_DOUBLE_EQ(states[0].m_dMaxDownloadBandwidth, 2.0);
  // Not strictly greater, since two readings of the clock can be equal. The next check ties the
  // time sent to the server's own stamp.
  EXPECT_GE(states[0].m_dtMessageTime.date, before);
  EXPECT_DOUBLE_EQ(states[0].m_dtMessageTime.date, server->GetServerState().messageTime);
}

TEST_F(ServerStateTest, WithoutAnAdministratorNothingIsSentButTheTimerStillStamps) {
  controller->AddClientSubscription(7, 0);
  connection->Take();
  // The watcher stays subscribed while the connection goes, so the silence comes from the missing
  // administrator and not from an empty list.
  dispatcher->SetServerSocket(nullptr);
  server->STATUS_UPDATE_RESOLUTION = 5;
  const double before = server->GetServerState().messageTime;
  EXPECT_TRUE(server->HandleTimerEvent(CFTPServer::kStatusTimer, 0));
  // Back to 0, so the counter change doesn't have to wait for a timer: nothing may be sent that
  // way either.
  server->STATUS_UPDATE_RESOLUTION = 0;
  server->AddConnectedClients(1);
  EXPECT_TRUE(connection->Take().empty());
  EXPECT_GE(server->GetServerState().messageTime, before);
}

// The parts of a notice that tests compare; the sink's other two arguments are dropped.
struct Notice {
  int32_t code;
  std::wstring text;
  int32_t clients;
};

// The server's notices as the administration link's sink receives them.
class NoticeRecorder : public Recorded<Notice> {
 public:
  // The sink is set for the whole process and holds this object's address, so a recorder must stay
  // where it is, and its destructor must take the sink away before its list is gone.
  NoticeRecorder() {
    SetServerNoticeSink([this](int32_t code, const std::wstring&, int32_t, const std::wstring& text, int32_t clients) {
      Add({code, text, clients});
    });
  }
  ~NoticeRecorder() { SetServerNoticeSink(nullptr); }
};

TEST_F(ControllerTest, TheDataAccessVersionIsReportedAndAnOldOneWarnedAbout) {
  NoticeRecorder notices;
  const struct {
    const wchar_t* version;
    const wchar_t* first;
    size_t count;
  } cases[] = {{L"2.8", L"DETECTED MDAC VERSION: 2.80", 1},
               {L"2.5", L"DETECTED MDAC VERSION: 2.50", 2},
               {L"2.7", L"DETECTED MDAC VERSION: 2.70", 1},
               {L"6.0 beta", L"DETECTED MDAC VERSION: 6.00", 1},
               {L"", nullptr, 0}};
  for (const auto& c : cases) {
    // The number at the front is read and written with two decimals, so "2.8" gives 2.80 and "6.0
    // beta" gives 6.00. The warning comes for 2.5 and not for 2.7, and an empty version reports
    // nothing.
    CFTPServerController::ReportDataAccessVersion(*server, c.version);
    const auto got = notices.Take();
    ASSERT_EQ(got.size(), c.count) << platform::text::ToUtf8(c.version);
    // No notice means no first text to compare, and the expected text is null in that row.
    if (c.count == 0) continue;
    EXPECT_EQ(got[0].code, 3);
    EXPECT_EQ(got[0].text, c.first);
    if (c.count == 2) {
      EXPECT_NE(got[1].text.find(L"out of date"), std::wstring::npos);
    }
  }
  // The configuration ends with the report of the connection's own version.
  controller->SendServerConfiguration();
  const auto got = notices.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, L"DETECTED MDAC VERSION: 2.80");
}

TEST_F(ControllerTest, EachDoorChangesTheSiteAndTheActivationHoldItsOwnWay) {
  NoticeRecorder notices;
  using Door = CFTPServer::EDoor;
  // Reads the database each time and not the server, because the two are meant to differ for the
  // mailbox.
  auto stored = [&] {
    return folder.Scalar(L"SELECT SITE_SERVER_STATE FROM ServerSettings WHERE SERVER_IDENTIFIER = 'UNIVERSAL'")
        .ToBool();
  };
  // The administrator's change is stored and untold; the automation server's is told and not
  // stored (the stop of the service stores it).
  const struct {
    Door door;
    bool closed;
    bool stored;
    const wchar_t* notice;
    int32_t holdOffline, holdOnline;
  } cases[] = {
      {Door::kAdministrator, true, true, nullptr, 1, 2},
      {Door::kAdministrator, false, false, nullptr, 1, 2},
      {Door::kMailbox, true, false, L"External command received to close site", 1, 0},
      {Door::kMailbox, false, false, L"External command received to open site", 1, 0},
  };
  // The rows build on each other: the second stores the site as open, so when the third closes it
  // through the mailbox the server says closed while the database still says open.
  for (const auto& c : cases) {
    // Makes a distinct number for each row from its door and direction, to tell the rows apart in
    // a failure.
    SCOPED_TRACE(static_cast<int>(c.door) * 2 + c.closed);
    c.closed ? server->CloseSite(c.door) : server->OpenSite(c.door);
    EXPECT_EQ(server->IsSiteClosed(), c.closed ? 1 : 0);
    EXPECT_EQ(stored(), c.stored);
    std::vector<std::wstring> told;
    // Other codes are left out, because a change can cause notices besides the one about the
    // external command.
    for (const auto& n : notices.Take())
      if (n.code == 3) told.push_back(n.text);
    EXPECT_EQ(told, c.notice ? std::vector<std::wstring>{c.notice} : std::vector<std::wstring>{});
    server->TakeOffline(c.door);
    // Going off line leaves a hold of 1 through either door. They part on the way back: the
    // administrator leaves 2, the mailbox 0.
    EXPECT_EQ(server->GetActivationHold(), c.holdOffline);
    server->BringOnline(c.door);
    EXPECT_EQ(server->GetActivationHold(), c.holdOnline);
    // Emptied so that the next row compares only its own notices.
    notices.Take();  // what the listeners report
  }
  server->SetActivationHold(0);
}

TEST_F(ControllerTest, ANoticeCountsTheSessionsInTheList) {
  NoticeRecorder notices;
  // Made-up addresses stand in for sessions: the list is used for its count here, so they must not
  // be followed. Both are taken out again before the server is destroyed.
  auto* a = reinterpret_cast<CFTPProtocol*>(0x1000);
  auto* b = reinterpret_cast<CFTPProtocol*>(0x2000);
  server->Sessions().Add(a);
  server->Sessions().Add(b);
  server->SendServerMessage(3, L"", 0, L"hello");
  server->Sessions().Remove(a);
  server->Sessions().Remove(b);
  const auto got = notices.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, L"hello");
  // The count belongs to the moment of sending: both sessions have left the list by the time the
  // notice is read.
  EXPECT_EQ(got[0].clients, 2);
}

TEST_F(ControllerTest, StoredFolderFlagsBecomeTheDefaultsOfNewFoldersAndOldRowsStay) {
  // These rows go in under the old defaults and must keep their values, since a column's default
  // takes effect when a row is inserted.
  folder.Sql(L"INSERT INTO Folders (ACCOUNT_ID, ROOT_ID, NAME) VALUES (1, 1, 'before')");
  folder.Sql(L"INSERT INTO GroupFolders (GROUP_ID, ROOT_ID, NAME) VALUES (1, 1, 'before')");
  // Create, write and delete only.
  const int32_t flags =
      CServerOptionsMessage::DIR_CREATE | CServerOptionsMessage::FILE_WRITE | CServerOptionsMessage::FILE_DELETE;
  StoreSetting(L"DEFAULT_FOLDER_FLAGS", Variant(flags));
  ASSERT_EQ(server->DEFAULT_FOLDER_FLAGS, flags);
  CDBConnectionCache::GetSingleton()->CloseConnectionPtr();

  // Each column is checked on both sides of the change. Flags that aren't set turn defaults off as
  // well: FILE_PERMISSION_APPEND goes from true to false although FILE_WRITE is set, and
  // PASS_DOWN_FLAGS goes the same way.
  const struct {
    const wchar_t* column;
    bool before, after;
  } columns[] = {{L"FOLDER_PERMISSION_LIST", true, false},    {L"FOLDER_PERMISSION_CREATE", false, true},
                 {L"FOLDER_PERMISSION_REMOVE", false, false}, {L"FOLDER_PERMISSION_DENY", false, false},
                 {L"FILE_PERMISSION_READ", true, false},      {L"FILE_PERMISSION_WRITE", false, true},
                 {L"FILE_PERMISSION_APPEND", true, false},    {L"FILE_PERMISSION_DELETE", false, true},
                 {L"FILE_PERMISSION_RENAME", false, false},   {L"PASS_DOWN_FLAGS", true, false}};
  for (const wchar_t* t : {L"Folders", L"GroupFolders"}) {
    const std::wstring owner = std::wstring(t) == L"Folders" ? L"ACCOUNT_ID" : L"GROUP_ID";
    // No permission column is named, so each takes its current default.
    folder.Sql(std::wstring(L"INSERT INTO ") + t + L" (" + owner + L", ROOT_ID, NAME) VALUES (1, 1, 'after')");
    for (const auto& c : columns) {
      const std::wstring select = std::wstring(L"SELECT ") + c.column + L" FROM " + t + L" WHERE NAME = ";
      EXPECT_EQ(folder.Scalar(select + L"'before'").ToBool(), c.before)
          << platform::text::ToUtf8(t) << " " << platform::text::ToUtf8(c.column);
      EXPECT_EQ(folder.Scalar(select + L"'after'").ToBool(), c.after)
          << platform::text::ToUtf8(t) << " " << platform::text::ToUtf8(c.column);
    }
  }
}

TEST_F(ControllerTest, AFolderTableThatFailsKeepsAllItsDefaultsAndTheNextTableFollows) {
  // The last column of the list is missing from Folders: its other nine changes are undone.
  folder.Sql(L"ALTER TABLE Folders DROP COLUMN PASS_DOWN_FLAGS");
  CDBConnectionCache::Ref cache = CDBConnectionCache::GetSingleton();
  {
    // In a scope of its own, so that the test's reference to the connection is gone before the
    // cache closes it.
    ConnectionRef connection = UsableConnection(cache->GetConnectionPtr());
    ASSERT_TRUE(connection);
    // FILE_WRITE alone would turn the read default off and the write default on. The checks below
    // look for that pair: unchanged in Folders, where the list fails at its last column, and
    // changed in GroupFolders.
    CFTPServerController::ApplyFolderPermissionDefaults(*connection, CServerOptionsMessage::FILE_WRITE, false);
  }
  cache->CloseConnectionPtr();
  folder.Sql(L"INSERT INTO Folders (ACCOUNT_ID, ROOT_ID, NAME) VALUES (1, 1, 'new')");
  folder.Sql(L"INSERT INTO GroupFolders (GROUP_ID, ROOT_ID, NAME) VALUES (1, 1, 'new')");
  // The table holds the one row inserted above, so the query needs no condition.
  EXPECT_TRUE(folder.Scalar(L"SELECT FILE_PERMISSION_READ FROM Folders").ToBool());
  EXPECT_FALSE(folder.Scalar(L"SELECT FILE_PERMISSION_WRITE FROM Folders").ToBool());
  EXPECT_FALSE(folder.Scalar(L"SELECT FILE_PERMISSION_READ FROM GroupFolders").ToBool());
  EXPECT_TRUE(folder.Scalar(L"SELECT FILE_PERMISSION_WRITE FROM GroupFolders").ToBool());
}

TEST(FolderDefaultsOnSqlServer, OnlyTheExistingDefaultConstraintsOfPermissionColumnsAreReplaced) {
  // Rows as sp_helpconstraint gives them: the type names the column the constraint is for.
  const std::vector<std::pair<std::wstring, std::wstring>> rows = {
      {L"PRIMARY KEY (clustered)", L"PK_Folders"},
      {L"DEFAULT on column FILE_PERMISSION_READ", L"DF_Folders_READ"},
      {L"DEFAULT on column NAME", L"DF_Folders_NAME"},
      {L"DEFAULT on column file_permission_write", L"DF_lower_case"},  // the search is case-sensitive
      {L"DEFAULT on column PASS_DOWN_FLAGS", L"DF_odd]name"},
  };
  const int32_t flags = CServerOptionsMessage::FILE_READ;
  // Each matching row gives a drop and an add, in the order of the rows and under the constraint's
  // old name. Names go in brackets with a closing bracket doubled, so DF_odd]name becomes
  // [DF_odd]]name]. FILE_READ is set and gives 1; PASS_DOWN_FLAGS isn't and gives 0.
  EXPECT_EQ(CFTPServerController::SqlServerFolderDefaultStatements(L"Folders", rows, flags),
            (std::vector<std::wstring>{
                L"ALTER TABLE Folders DROP CONSTRAINT [DF_Folders_READ]",
                L"ALTER TABLE Folders ADD CONSTRAINT [DF_Folders_READ] DEFAULT 1 FOR FILE_PERMISSION_READ WITH VALUES",
                L"ALTER TABLE Folders DROP CONSTRAINT [DF_odd]]name]",
                L"ALTER TABLE Folders ADD CONSTRAINT [DF_odd]]name] DEFAULT 0 FOR PASS_DOWN_FLAGS WITH VALUES",
            }));
  // A table without constraints gets no statements: none are made up for its columns.
  EXPECT_TRUE(CFTPServerController::SqlServerFolderDefaultStatements(L"GroupFolders", {}, flags).empty());
}

}  // namespace
}  // namespace halyard
