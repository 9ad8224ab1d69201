// The server object in this process on a temporary program folder: what it publishes after its
// construction, its listeners and their refresh, the enabled command set, the transfer rates in
// the statistics map (read by a separate process) and the time activation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>

#include "halyard/server/db_connection_cache.h"
#include "halyard/server/ftp_server.h"
#include "halyard/server/tests/server_test_support.h"
#include "platform/ipc/shared_memory.h"

namespace halyard {
namespace {

using platform::com::Variant;
using testing::Connects;
using testing::FreePort;
using testing::ProgramFolder;

// Gives each test its own program folder, database and port. Settings are read while the server is
// constructed, so a test changes rows before Create, or reloads them explicitly afterwards.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder.Upgrade();
    // With USE_DEFAULT_INTERFACE at 0, listeners come only from the ServerInterfaces rows a test
    // adds.
    folder.Sql(
        L"INSERT INTO ServerSettings (SERVER_IDENTIFIER, AUTO_ACTIVATE, USE_DEFAULT_PORT, "
        L"USE_DEFAULT_INTERFACE, DEFAULT_PORT) VALUES ('UNIVERSAL', 1, 1, 0, ?)",
        {Variant(port)});
  }
  void TearDown() override {
    // Calls still running (an accept, a pre-login check) hold the server until they end: the
    // folder goes only once the server and the connection cache are gone.
    std::weak_ptr<CFTPServer> server = CFTPServer::GetSingleton();
    // Weak pointers are taken before the singletons are dropped, since afterwards nothing here
    // could reach the objects, and a shared pointer would itself keep them alive.
    std::weak_ptr<CDBConnectionCache> cache = CDBConnectionCache::Current();
    CFTPServer::DestroySingleton();
    CDBConnectionCache::ReleaseSingleton();
    // Polls for about ten seconds at most and ends as soon as both objects are gone; the check
    // below turns a leftover reference into a test failure.
    for (int i = 0; i < 1000 && !(server.expired() && cache.expired()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(server.expired() && cache.expired());
  }
  void AddInterface(const wchar_t* address) {
    folder.Sql(
        L"INSERT INTO ServerInterfaces (GUID, INTERFACE, ENABLE, SERVER_IDENTIFIER) VALUES (?, ?, 1, "
        L"'UNIVERSAL')",
        {Variant(std::wstring(L"G-") + address), Variant(address)});
  }
  // The raw pointer owns nothing: it is good only while the singleton or a running call holds the
  // server, so a test must not use it after DestroySingleton.
  CFTPServer* Create() {
    CFTPServer* s = CFTPServer::CreateSingleton().get();
    EXPECT_EQ(s, CFTPServer::GetSingleton().get());
    return s;
  }
  // Reads the statistics map as another program would: a separate process maps the shared
  // object and prints the fields.
  std::string ReadMapElsewhere(const std::string& script) {
    const std::string path = "/dev/shm" + platform::ipc::SharedMemory::PosixName(CServerStatsMap::kName);
    // The helpers i, d and t read a little-endian 32-bit integer, a double and zero-terminated
    // text at a byte offset. The map's length is printed first, ahead of what the caller's script
    // prints. The whole program stands between single quotes for the shell, so a script must not
    // contain one.
    const std::string command =
        "python3 -c 'import mmap, struct, sys\n"
        "f = open(sys.argv[1], \"rb\")\n"
        "m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)\n"
        "def i(o): return struct.unpack_from(\"<i\", m, o)[0]\n"
        "def d(o): return struct.unpack_from(\"<d\", m, o)[0]\n"
        "def t(o, n): return m[o:o + n].split(b\"\\0\")[0].decode(\"cp1252\")\n"
        "print(len(m))\n" +
        script + "' " + path;
    std::string out;
    // Only standard output is collected. If the process cannot open the map, the text comes back
    // empty and the caller's comparison fails, with no separate error path.
    if (FILE* p = popen(command.c_str(), "r")) {
      char buf[4096];
      while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      pclose(p);
    }
    return out;
  }
  // The search resumes one character after each hit, so overlapping matches count: "aa" is found
  // twice in "aaa".
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // The server log once it holds `what` (its writes are queued to the logger's thread).
  std::string LogWith(const std::string& what, int times = 1) {
    std::string log;
    // Gives up after 100 rounds of 50 ms, about five seconds, and then returns the log as it
    // stands. Callers therefore still have to check the text; times is a minimum, not an exact
    // count.
    for (int i = 0; i < 100; ++i) {
      log = folder.ServerLog();
      if (Count(log, what) >= times) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return log;
  }

  ProgramFolder folder;
  int port = FreePort();
};

TEST_F(ServerTest, ASecondCreationAnswersTheFirstServer) {
  CFTPServer* s = Create();
  EXPECT_EQ(CFTPServer::CreateSingleton().get(), s);
  CFTPServer::DestroySingleton();
  EXPECT_EQ(CFTPServer::GetSingleton(), nullptr);
}

TEST_F(ServerTest, ConstructionLoadsTheSettingsAndPublishesTheMap) {
  CFTPServer* s = Create();
  EXPECT_EQ(s->DEFAULT_PORT, port);
  EXPECT_EQ(s->USE_DEFAULT_INTERFACE, 0);
  EXPECT_TRUE(s->GetVersionText().starts_with(L"Version "));
  EXPECT_FALSE(s->HasListeners());
  const std::string out = ReadMapElsewhere(
      "print(t(0x400, 1024)); print(t(0xC00, 1024)); print(i(0x3400), i(0x342C), i(0x3404)); print(d(0x3424))");
  char version[256], folderText[1024];
  int size = 0, offline = -1, siteOpen = -1, clients = -1;
  double start = 0;
  // Seven conversions must succeed. The widths 255 and 1023 leave room for the terminator, and a
  // bracket conversion needs at least one character, so an empty version or folder also fails
  // here.
  ASSERT_EQ(std::sscanf(out.c_str(), "%d\n%255[^\n]\n%1023[^\n]\n%d %d %d\n%lf", &size, version, folderText, &offline,
                        &siteOpen, &clients, &start),
            7)
      << out;
  EXPECT_EQ(size, 13392);
  EXPECT_EQ(platform::text::FromUtf8(version), s->GetVersionText());
  EXPECT_EQ(platform::text::FromUtf8(folderText), s->GetProgramFolder());
  EXPECT_EQ(offline, 1);
  EXPECT_EQ(siteOpen, 0);
  EXPECT_EQ(clients, 0);
  // Dates are counted in days, so 60.0 / 86400 allows one minute between construction and this
  // check.
  EXPECT_NEAR(start, platform::com::NowLocal(), 60.0 / 86400);
  for (const char* folderName : {"/Scripts", "/InfoPacks", "/ClientLogs"})
    EXPECT_TRUE(std::filesystem::is_directory(folder.dir + folderName)) << folderName;
}

TEST_F(ServerTest, InterfaceRowsOpenListenersAndARefreshClosesExactlyTheRemovedOne) {
  AddInterface(L"127.0.0.1");
  AddInterface(L"127.0.0.2");
  AddInterface(L"127.0.0.1");  // the same address twice: one listener
  CFTPServer* s = Create();
  s->DAOOnline();
  ASSERT_EQ(s->GetListenerKeys().size(), 2u);
  EXPECT_TRUE(Connects("127.0.0.1", port));
  EXPECT_TRUE(Connects("127.0.0.2", port));
  const std::string both = "127.0.0.1:" + std::to_string(port) + " 127.0.0.2:" + std::to_string(port);
  // The text at 0x1400 lists the open listeners as address:port separated by a space. The flag at
  // 0x3400 is 0 while they are open and returns to 1 after DAOOffline.
  EXPECT_NE(ReadMapElsewhere("print(t(0x1400, 8192)); print(i(0x3400))").find(both + "\n0"), std::string::npos);

  folder.Sql(L"DELETE FROM ServerInterfaces WHERE INTERFACE = '127.0.0.2'");
  s->RefreshListeners();
  const std::vector<CListenerKey> keys = s->GetListenerKeys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].address, L"127.0.0.1");
  EXPECT_TRUE(Connects("127.0.0.1", port));
  EXPECT_FALSE(Connects("127.0.0.2", port));
  const std::string log = LogWith("Listener closed on 127.0.0.2:");
  EXPECT_EQ(Count(log, "Listener closed on 127.0.0.2:" + std::to_string(port)), 1);
  // The refresh must leave the remaining listener alone; closing and reopening it would also end
  // with one key, but would show up in this count.
  EXPECT_EQ(Count(log, "Listener closed on 127.0.0.1:"), 0);

  s->DAOOffline();
  EXPECT_FALSE(s->HasListeners());
  EXPECT_FALSE(Connects("127.0.0.1", port));
  // repr makes the emptied list visible as a pair of quotes, which a plain print would show as a
  // blank line.
  EXPECT_NE(ReadMapElsewhere("print(repr(t(0x1400, 8192))); print(i(0x3400))").find("''\n1"), std::string::npos);
}

TEST_F(ServerTest, ListenersClosingUnderIncomingConnectionsFreeNothingInUse) {
  // Connections keep arriving while the listeners close and reopen: a listener queued to the
  // accept worker, or inside its wait callback, must outlive the close.
  AddInterface(L"127.0.0.1");
  CFTPServer* s = Create();
  std::atomic<bool> go{true};
  std::vector<std::thread> clients;
  for (int t = 0; t < 3; ++t)
    clients.emplace_back([&] {
      while (go.load()) Connects("127.0.0.1", port);
    });
  // Forty short open and close cycles run against three connecting threads. The results of those
  // connections are ignored, because a refusal is normal while the listeners are closed.
  for (int i = 0; i < 40; ++i) {
    s->DAOOnline();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    s->DAOOffline();
  }
  go = false;
  for (auto& c : clients) c.join();
  EXPECT_FALSE(s->HasListeners());
  s->DAOOnline();
  EXPECT_TRUE(Connects("127.0.0.1", port));
}

TEST_F(ServerTest, AnAddressChangeIsAnnouncedOnceAndOpensTheMissingListeners) {
  AddInterface(L"127.0.0.1");
  CFTPServer* s = Create();
  EXPECT_TRUE(s->HasAddressMonitor());
  EXPECT_FALSE(s->HasListeners());
  // Called directly in place of a real change of address. The configured listener opens although
  // DAOOnline was never called.
  s->OnAddressChange();
  EXPECT_TRUE(s->HasListeners());
  EXPECT_EQ(Count(LogWith("Interface List change detected."), "Interface List change detected."), 1);
  EXPECT_NE(folder.ServerLog().find("IP Change Monitor.. INSTALLED"), std::string::npos);
}

TEST_F(ServerTest, WithoutAddressDetectionNoMonitorRunsButItsLinesAreWritten) {
  // Has to precede Create, since the construction decides whether a monitor is installed.
  folder.Sql(L"UPDATE ServerSettings SET DETECT_IPADDRESS_CHANGE = 0");
  CFTPServer* s = Create();
  EXPECT_FALSE(s->HasAddressMonitor());
  const std::string log = LogWith("IP Change Monitor.. INSTALLED");
  // The log reads the same with or without a monitor, so only HasAddressMonitor tells whether one
  // exists.
  EXPECT_NE(log.find("Installing IP Change Monitor"), std::string::npos);
}

TEST_F(ServerTest, AfterTheShutdownAnActivationOpensNothing) {
  AddInterface(L"127.0.0.1");
  CFTPServer* s = Create();
  s->DAOOnline();
  ASSERT_TRUE(s->HasListeners());
  // Unlike DAOOffline, which a later DAOOnline reverses, the shutdown is final for this server
  // object.
  s->ShutdownServer();
  EXPECT_FALSE(s->HasListeners());
  s->DAOOnline();
  EXPECT_FALSE(s->HasListeners());
  EXPECT_FALSE(Connects("127.0.0.1", port));
  EXPECT_NE(LogWith("FTP Server Session Stopped.").find("FTP Server Session Stopped."), std::string::npos);
}

TEST_F(ServerTest, TheServerStateListsTheLiveSessionsEachWithAComma) {
  AddInterface(L"127.0.0.1");
  CFTPServer* s = Create();
  s->DAOOnline();
  EXPECT_EQ(s->GetServerState().clientIdList, L"");
  std::vector<int> clients;
  for (int i = 0; i < 2; ++i) {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    clients.push_back(c);
  }
  std::wstring ids;
  // connect returns once the system has completed the handshake, which can be before the server
  // has accepted the connection and made a session. The list is therefore polled, for about four
  // seconds at most.
  for (int i = 0; i < 200; ++i) {
    ids = s->GetServerState().clientIdList;
    if (std::count(ids.begin(), ids.end(), L',') == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(std::count(ids.begin(), ids.end(), L','), 2) << platform::text::ToUtf8(ids);
  EXPECT_EQ(ids.back(), L',');
  const size_t comma = ids.find(L',');
  EXPECT_GE(std::stoi(ids.substr(0, comma)), 100);
  // With a list such as "100,101," the rest after the first comma is "101,", and stoi stops at the
  // closing comma.
  EXPECT_GE(std::stoi(ids.substr(comma + 1)), 100);
  for (int c : clients) close(c);
}

TEST_F(ServerTest, TheActivationHoldKeepsListenersClosedButTheInterfacesAreStillRead) {
  AddInterface(L"127.0.0.1");
  CFTPServer* s = Create();
  s->TakeOffline(CFTPServer::EDoor::kAdministrator);
  s->DAOOnline();
  EXPECT_FALSE(s->HasListeners());
  // Lifts the hold set through the same door. The test then activates again, because the DAOOnline
  // made during the hold opened nothing.
  s->BringOnline(CFTPServer::EDoor::kAdministrator);
  s->DAOOnline();
  EXPECT_TRUE(s->HasListeners());
}

TEST_F(ServerTest, AnAddressInUseIsReportedAndTheOtherListenersOpen) {
  AddInterface(L"127.0.0.1");
  AddInterface(L"127.0.0.2");
  const int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  CFTPServer* s = Create();
  s->DAOOnline();
  const std::vector<CListenerKey> keys = s->GetListenerKeys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].address, L"127.0.0.2");
  EXPECT_NE(LogWith("Listener failed").find("Listener failed on 127.0.0.1:" + std::to_string(port) + ": "),
            std::string::npos);
  close(blocker);
  // The next activation tries again.
  s->DAOOnline();
  EXPECT_EQ(s->GetListenerKeys().size(), 2u);
}

TEST_F(ServerTest, ADefaultPortOutsideThePortRangeOpensNothingAndSaysSo) {
  AddInterface(L"127.0.0.1");
  CFTPServer* s = Create();
  // 65536 + port would land on the test's own port once cut to 16 bits; 0 on a random one.
  for (const int bad : {0, -21, 65536 + port}) {
    SCOPED_TRACE(bad);
    // DAOOnline takes the port from this field, so the change works without reloading the
    // settings.
    s->DEFAULT_PORT = bad;
    s->DAOOnline();
    EXPECT_TRUE(s->GetListenerKeys().empty());
    // The log must show the number as configured: with port 5000 the last case reads 70536, not
    // the 5000 left after a cut to 16 bits.
    EXPECT_NE(LogWith("Listener failed on 127.0.0.1:" + std::to_string(bad) + ": ")
                  .find("Listener failed on 127.0.0.1:" + std::to_string(bad) + ": "),
              std::string::npos);
  }
  EXPECT_FALSE(Connects("127.0.0.1", port));
  s->DEFAULT_PORT = port;
  s->DAOOnline();
  EXPECT_EQ(s->GetListenerKeys().size(), 1u);
}

TEST_F(ServerTest, ASpecificAddressBesideAnAllAddressListenerFailsWithTheSocketError) {
  AddInterface(L"DEFAULT");
  AddInterface(L"127.0.0.1");
  CFTPServer* s = Create();
  s->DAOOnline();
  const std::vector<CListenerKey> keys = s->GetListenerKeys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].address, L"");
  EXPECT_NE(LogWith("Listener failed").find("Listener failed on 127.0.0.1:" + std::to_string(port) + ": "),
            std::string::npos);
  // Newlines on both sides make this match the whole list: an empty address, a colon and the port,
  // with no trace of the failed listener.
  EXPECT_NE(ReadMapElsewhere("print(t(0x1400, 8192))").find("\n:" + std::to_string(port) + "\n"), std::string::npos);
  // The all-address listener stays across a refresh.
  s->RefreshListeners();
  EXPECT_EQ(s->GetListenerKeys().size(), 1u);
}

TEST_F(ServerTest, TheCommandSetHonoursDisabledVerbs) {
  folder.Sql(L"UPDATE ServerFTPCommands SET ENABLE = 0 WHERE COMMAND = 'SITE'");
  // A verb the server does not know must not disturb the others, and the lower-case row after it
  // must still switch off MLSD.
  folder.Sql(L"INSERT INTO ServerFTPCommands (COMMAND, INFO, ENABLE) VALUES ('xyz', '', 0)");
  folder.Sql(L"INSERT INTO ServerFTPCommands (COMMAND, INFO, ENABLE) VALUES ('mlsd', '', 0)");
  CFTPServer* s = Create();
  std::bitset<kFTPCommandCount> set;
  s->CopyFTPCommandsSet(set);
  for (int i = 0; i < kFTPCommandCount; ++i) {
    const bool off = std::wstring(kFTPCommandVerbs[i]) == L"SITE" || std::wstring(kFTPCommandVerbs[i]) == L"MLSD";
    EXPECT_EQ(set[i], !off) << platform::text::ToUtf8(kFTPCommandVerbs[i]);
  }
  EXPECT_EQ(std::wstring(kFTPCommandVerbs[33]), L"SITE");
  // A later row for the same verb wins.
  folder.Sql(L"INSERT INTO ServerFTPCommands (COMMAND, INFO, ENABLE) VALUES ('Site', '', 1)");
  s->LoadFTPCommandsSet();
  // The row spelled 'Site' counts for SITE regardless of case and overrides the disabled row,
  // which is still in the table.
  EXPECT_TRUE(s->IsFTPCommandEnabled(33));
  // Without any row every verb is enabled.
  folder.Sql(L"DELETE FROM ServerFTPCommands");
  s->LoadFTPCommandsSet();
  s->CopyFTPCommandsSet(set);
  EXPECT_TRUE(set.all());
}

TEST_F(ServerTest, RatesSumPerDirectionAndThePeakStays) {
  CFTPServer* s = Create();
  s->SetDownloadRate(1, 2048);
  s->SetDownloadRate(2, 1024);
  s->SetUploadRate(3, 512);
  // Rates are divided by 1024 for the map: 2048 + 1024 gives 3.0 and 512 gives 0.5. In each pair
  // the current sum comes first and its peak second.
  EXPECT_NE(ReadMapElsewhere("print(d(0x3440), d(0x3430), d(0x3448), d(0x3438))").find("3.0 3.0 0.5 0.5"),
            std::string::npos);
  EXPECT_EQ(s->RemoveDownloadRate(1), 0);
  // Removing a transfer that was never registered returns 0 as well and leaves the sums unchanged.
  EXPECT_EQ(s->RemoveDownloadRate(99), 0);
  // Without transfer 1 only 1024 / 1024 = 1.0 remains, while the peak keeps the 3.0 reached
  // earlier.
  EXPECT_NE(ReadMapElsewhere("print(d(0x3440), d(0x3430))").find("1.0 3.0"), std::string::npos);
  const CServerStateRecord state = s->GetServerState();
  EXPECT_DOUBLE_EQ(state.currentBandwidthDown, 1.0);
  EXPECT_DOUBLE_EQ(state.peakBandwidthDown, 3.0);
}

TEST_F(ServerTest, RateUpdatesRacingTheShutdownNeverWriteTheUnmappedView) {
  CFTPServer* s = Create();
  // Opened before the shutdown because the name cannot be opened afterwards; a view that is
  // already mapped stays readable.
  platform::ipc::SharedMemory reader;
  ASSERT_TRUE(reader.Open(CServerStatsMap::kName, CServerStatsMap::kSize));
  std::atomic<bool> go{true};
  std::vector<std::thread> transfers;
  for (int t = 0; t < 4; ++t)
    transfers.emplace_back([&, t] {
      // Each thread uses its own transfer number, and the changing factor, 0 to 6, makes the sums
      // rise and fall so that the map is written again and again.
      for (int i = 0; go.load(); ++i) {
        s->SetDownloadRate(t, 1024.0 * (i % 7));
        s->SetUploadRate(t, 2048.0);
        s->RemoveUploadRate(t);
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  s->ShutdownServer();
  EXPECT_FALSE(s->StatsMap().IsOpen());
  // The threads go on updating rates after the map is closed; a write through the old view would
  // crash the process in this window.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  go = false;
  for (auto& t : transfers) t.join();
  // A reader that kept its view sees the server stopped; the name is gone.
  int32_t offline = 0;
  std::memcpy(&offline, reader.Data() + CServerStatsMap::kOffline, sizeof offline);
  EXPECT_EQ(offline, 1);
  platform::ipc::SharedMemory late;
  EXPECT_FALSE(late.Open(CServerStatsMap::kName, CServerStatsMap::kSize));
}

TEST_F(ServerTest, TimeActivationReopensOnlyASiteItClosedItself) {
  // All 168 characters are equal, so the result does not depend on the hour in which the test
  // runs.
  folder.Sql(
      L"UPDATE ServerSettings SET USE_SERVERLOGIN_RESTRICTIONS = 1, AUTO_OFFLINE_ACTION = 0, "
      L"SERVERLOGIN_RESTRICTIONS = ?",
      {Variant(std::wstring(168, L'0'))});
  CFTPServer* s = Create();
  platform::db::Connection c = folder.Open();
  // With AUTO_OFFLINE_ACTION at 0 a restricted hour closes the site but still asks for the on-line
  // state, hence 1 and not 2.
  EXPECT_EQ(s->CheckTimeActivation(), 1);
  EXPECT_EQ(s->IsSiteClosed(), 1);
  // Repeating the check while the site is already closed must not announce it again; the log count
  // of 1 below depends on that.
  EXPECT_EQ(s->CheckTimeActivation(), 1);
  folder.Sql(L"UPDATE ServerSettings SET SERVERLOGIN_RESTRICTIONS = ?", {Variant(std::wstring(168, L'1'))});
  // The SQL changes only the table; the server goes on with its loaded settings until they are
  // read again.
  s->LoadSettingsDatabase(&c);
  EXPECT_EQ(s->CheckTimeActivation(), 1);
  EXPECT_EQ(s->IsSiteClosed(), 0);

  // Closed by an administrator: it stays closed in an allowed hour.
  s->SetSiteClosed(true);
  // The hour is allowed just as before, but this time the closing did not come from the time
  // activation, so the check leaves it in place.
  EXPECT_EQ(s->CheckTimeActivation(), 1);
  EXPECT_EQ(s->IsSiteClosed(), 1);
  // No listener is open here, so the allowed hour announces the on-line state, not the site.
  const std::string log = LogWith("to ONLINE", 2);
  EXPECT_EQ(Count(log, "Automatic Time Activation set the system state to SITE_CLOSED"), 1);
  // One line comes from the check that reopened the site and one from the check after the
  // administrator closed it.
  EXPECT_EQ(Count(log, "Automatic Time Activation set the system state to ONLINE"), 2);

  // Off-line action: a restricted hour asks for off-line.
  folder.Sql(L"UPDATE ServerSettings SET AUTO_OFFLINE_ACTION = 1, SERVERLOGIN_RESTRICTIONS = ?",
             {Variant(std::wstring(168, L'0'))});
  s->LoadSettingsDatabase(&c);
  EXPECT_EQ(s->CheckTimeActivation(), 2);
}

TEST_F(ServerTest, AnEndedDateWindowAsksForOffLineAndNoRuleAsksNothing) {
  CFTPServer* s = Create();
  // No rule is set yet, and 0 means that nothing is asked; 1 asks for on-line and 2 for off-line.
  EXPECT_EQ(s->CheckTimeActivation(), 0);
  s->USE_DATE_INTERVAL = 1;
  s->FROM_DATE = {platform::com::NowLocal() - 2, true};
  s->TO_DATE = {platform::com::NowLocal() - 1, true};
  EXPECT_EQ(s->CheckTimeActivation(), 2);
  // Moving only the end to tomorrow puts the present inside the window again.
  s->TO_DATE = {platform::com::NowLocal() + 1, true};
  EXPECT_EQ(s->CheckTimeActivation(), 1);
}

TEST_F(ServerTest, UptimeRowsFollowEachOtherAndStopWhenSwitchedOff) {
  CFTPServer* s = Create();
  // The timer event is delivered by hand, so the test does not wait for a real timer; each call
  // adds one row.
  EXPECT_TRUE(s->HandleTimerEvent(CFTPServer::kUptimeTimer, 0));
  EXPECT_TRUE(s->HandleTimerEvent(CFTPServer::kUptimeTimer, 0));
  platform::db::Connection c = folder.Open();
  platform::db::Recordset rs = c.Execute(L"SELECT SESSION_START, SESSION_STOP FROM SERVERLOGS ORDER BY ID");
  std::vector<std::pair<double, double>> rows;
  for (; !rs.IsEOF(); rs.MoveNext()) rows.emplace_back(rs.GetValue(0L).ToDate(), rs.GetValue(1L).ToDate());
  ASSERT_EQ(rows.size(), 2u);
  // Equal times are allowed, since the first event can follow the start within the clock's
  // resolution.
  EXPECT_LE(rows[0].first, rows[0].second);
  // The second row starts where the first one stopped.
  EXPECT_NEAR(rows[1].first, rows[0].second, 1.0 / 86400);
  s->LOG_SERVER_UPTIME = false;
  // The event may still arrive after logging is switched off, but it must add no row, so the count
  // stays at 2.
  s->HandleTimerEvent(CFTPServer::kUptimeTimer, 0);
  EXPECT_EQ(folder.Scalar(L"SELECT COUNT(*) FROM SERVERLOGS").ToInt32(), 2);
}

TEST_F(ServerTest, TheHookTakesOnlyTheServersOwnTimers) {
  CFTPServer* s = Create();
  // The number decides, not the last argument: 900 is taken and 902 refused with the same flag,
  // and 901 is taken with the other one.
  EXPECT_TRUE(s->HookTimerEvent(900, nullptr, true));
  EXPECT_TRUE(s->HookTimerEvent(901, nullptr, false));
  EXPECT_FALSE(s->HookTimerEvent(902, nullptr, true));
  EXPECT_FALSE(s->HandleTimerEvent(904, 0));
}

}  // namespace
}  // namespace halyard
