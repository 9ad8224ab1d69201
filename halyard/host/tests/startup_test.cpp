// The start-up and unload sequences and the control handler, driven with test doubles in place
// of the server core, the caches and the administration link.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <stdlib.h>
#include <thread>
#include <unistd.h>

#include "halyard/common/listing_cache.h"
#include "halyard/host/server_bindings.h"
#include "halyard/host/service_control.h"
#include "halyard/host/startup.h"
#include "halyard/common/stop_event.h"
#include "halyard/scripting/script_thread_manager.h"
#include "halyard/server/server_object.h"
#include "platform/service/service.h"

using namespace halyard;
namespace svc = platform::service;

namespace {

// Fixture for the whole file. Each test gets its own temporary folder, reached through the
// environment variables, and a list of recorded calls. The doubles may run on the start-up,
// control or detached threads while the test thread reads, so the list sits behind a mutex and the
// server flag is atomic.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs this writable string and not a
    // literal. The edited text is then the folder's name.
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvik-startup-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    setenv("ORVIK_HOME", dir_.c_str(), 1);
    setenv("ORVIK_STATE_DIR", (dir_ + "/state").c_str(), 1);
    setenv("ORVIK_EVENTLOG", (dir_ + "/events.log").c_str(), 1);
    // The host events are process-wide: each test starts with none of them set.
    CHostEvents& ev = HostEvents();
    for (auto* e : {&ev.initializationComplete, &ev.initializationFailed, &ev.databaseFailure, &ev.unloadComplete})
      e->Reset();
    SetStartupFailureCode(0);
  }
  void TearDown() override {
    // The doubles capture this fixture. Clearing the bindings here keeps them from holding a
    // pointer to a fixture that is gone when the next test starts.
    Bindings() = {};
    std::filesystem::remove_all(dir_);
  }

  void Log(const std::string& s) {
    std::lock_guard lk(mutex_);
    calls_.push_back(s);
  }
  // Returns a copy taken under the lock, so callers can search or slice it while other threads go
  // on recording.
  std::vector<std::string> Calls() {
    std::lock_guard lk(mutex_);
    return calls_;
  }
  // True once a double has recorded the call (within 10 s).
  bool WaitForCall(const std::string& name) {
    // Polls 1000 times at 10 ms, because the call comes from another thread and gives no signal of
    // its own.
    for (int i = 0; i < 1000; ++i) {
      std::vector<std::string> calls = Calls();
      if (std::find(calls.begin(), calls.end(), name) != calls.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Reads the event log afresh on each call. If the file does not exist yet the result is an empty
  // string, so a search for an event that must be absent still works.
  std::string Events() {
    std::ifstream f(dir_ + "/events.log");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return s;
  }

  // Doubles for every part, each recording its call; `fail` names the creation that answers
  // no object, `throwAt` the step that throws.
  void Bind(const std::string& fail = "", const std::string& throwAt = "") {
    // The call is logged before the throw, so a failing step still shows up as the last entry.
    // With throwAt "createDNSCache" the list ends in "createDNSCache". The lambdas below copy rec,
    // which lets them outlive this function.
    auto rec = [this, throwAt](const std::string& n) {
      Log(n);
      if (n == throwAt) throw std::runtime_error("fault in " + n);
    };
    CServerBindings& b = Bindings();
    // Starts from empty bindings, so nothing from an earlier case in a table-driven test is
    // carried over.
    b = {};
    b.socketInit = [=] { rec("socketInit"); };
    b.runtimeInitialize = [=] { rec("runtimeInitialize"); };
    b.runtimeUninitialize = [=] { rec("runtimeUninitialize"); };
    b.socketShutdown = [=] { rec("socketShutdown"); };
    b.releaseLogger = [=] { rec("releaseLogger"); };
    b.createDBConnectionCache = [=] { rec("createDBConnectionCache"); };
    b.releaseDBConnectionCache = [=] { rec("releaseDBConnectionCache"); };
    b.createDNSCache = [=] { rec("createDNSCache"); };
    b.releaseDNSCache = [=] { rec("releaseDNSCache"); };
    b.createDispatcher = [=] {
      rec("createDispatcher");
      // A substring search lets one string name several failures: "dispatcher server" makes both
      // this creation and createServer answer false.
      return fail.find("dispatcher") == std::string::npos;
    };
    b.releaseDispatcher = [=] { rec("releaseDispatcher"); };
    b.createServer = [=, this] {
      rec("createServer");
      // An unreachable database is shown by the event alone. The word "database" does not contain
      // "server", so the creation below still succeeds and the case differs from "no server".
      if (fail == "database") HostEvents().databaseFailure.Set();
      server_ = fail.find("server") == std::string::npos;
      return server_.load();
    };
    // Reads the flag at the time of the call, so the answer follows createServer and
    // destroyServer.
    b.serverExists = [this] { return server_.load(); };
    b.startServer = [=] { rec("startServer"); };
    b.saveSession = [=] { rec("saveSession"); };
    b.serverOffline = [=] { rec("serverOffline"); };
    b.serverOnline = [=] { rec("serverOnline"); };
    b.ipcInterface = [] { return std::wstring(L"127.0.0.1"); };
    b.destroyServer = [=, this](std::shared_ptr<platform::threading::Event> released) {
      rec("destroyServer");
      // The flag falls before the release is signalled, so serverExists already answers false to
      // whoever wakes on the event.
      server_ = false;
      if (releaseHeld_) {
        // A server whose deletion outlasts the unload's wait: it sets the event afterwards.
        heldRelease_ = std::move(released);
        return;
      }
      // The event is set from another thread, so the signal may come before or after the caller
      // begins to wait. The lambda's own shared pointer keeps the event alive until Set has
      // returned.
      std::thread([released] { released->Set(); }).detach();
    };
    b.createIPCServer = [=] {
      rec("createIPCServer");
      return fail.find("ipc") == std::string::npos;
    };
    b.ipcSetInterface = [=](const std::wstring& i, uint16_t port) {
      // The arguments become part of the recorded name, so the expected lists check the address
      // and port as well as the order. Copying wide characters one by one into a narrow string is
      // enough for the digits and dots used here.
      rec("ipcSetInterface " + std::string(i.begin(), i.end()) + " " + std::to_string(port));
    };
    b.ipcOnline = [=] { rec("ipcOnline"); };
    b.releaseIPCServer = [=] { rec("releaseIPCServer"); };
    b.installServerController = [=] { rec("installServerController"); };
  }

  std::string dir_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
  // Stands for the existence of the server object. Tests that unload without a start set it by
  // hand.
  std::atomic<bool> server_{false};
  // When true, destroyServer keeps the event in heldRelease_ and does not signal it, which forces
  // the unload into its time-out.
  bool releaseHeld_ = false;
  std::shared_ptr<platform::threading::Event> heldRelease_;
};

// Runs the start-up procedure directly on the test thread, once for each row, and compares the
// complete list of calls, so an extra, missing or reordered step fails the case.
TEST_F(StartupTest, StartSequenceAndItsFailures) {
  // The six calls shared by the rows that get as far as creating the server.
  const std::vector<std::string> created = {"socketInit",     "runtimeInitialize", "createDBConnectionCache",
                                            "createDNSCache", "createDispatcher",  "createServer"};
  // Appends the row's own calls to a copy of the common ones. The first row has 6 + 5 = 11 calls.
  // A row with only createIPCServer shows that the IPC server is still attempted after an earlier
  // creation failed, but nothing goes on-line.
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> v = created;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  // The flags complete and failure are separate because both can hold: a throw in startServer
  // comes after initialization-complete was set, so that row expects both events. The database row
  // expects neither of them.
  struct Case {
    const char* what;
    std::string fail, throwAt;
    bool complete;
    uint32_t failure;  // 0: initialization-failed not set
    std::vector<std::string> calls;
  } cases[] = {
      {"everything comes up", "", "", true, 0,
       with({"createIPCServer", "installServerController", "ipcSetInterface 127.0.0.1 52111", "ipcOnline",
             "startServer"})},
      {"no dispatcher", "dispatcher", "", false, kStartNoDispatcher, with({"createIPCServer"})},
      {"no IPC server", "ipc", "", false, kStartNoIPCServer, with({"createIPCServer"})},
      {"no server", "server", "", false, kStartNoServer, with({"createIPCServer"})},
      {"no dispatcher and no server: the later code wins", "dispatcher server", "", false, kStartNoServer,
       with({"createIPCServer"})},
      {"database unreachable: nothing goes on-line", "database", "", false, 0, created},
      {"fault before initialization",
       "",
       "createDNSCache",
       false,
       kStartException,
       {"socketInit", "runtimeInitialize", "createDBConnectionCache", "createDNSCache"}},
      {"fault while the server starts", "", "startServer", true, kStartException,
       with({"createIPCServer", "installServerController", "ipcSetInterface 127.0.0.1 52111", "ipcOnline",
             "startServer"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CHostEvents& ev = HostEvents();
    // SetUp runs once for the test, not for each row, so the events, the code and the call list
    // must be cleared again here.
    ev.initializationComplete.Reset();
    ev.initializationFailed.Reset();
    ev.databaseFailure.Reset();
    SetStartupFailureCode(0);
    {
      std::lock_guard lk(mutex_);
      calls_.clear();
    }
    Bind(c.fail, c.throwAt);
    StartServerThreadProc();
    EXPECT_EQ(Calls(), c.calls);
    EXPECT_EQ(ev.initializationComplete.IsSet(), c.complete);
    EXPECT_EQ(ev.initializationFailed.IsSet(), c.failure != 0);
    // The code is compared only in rows that expect a failure. Zero in the table means that the
    // failed event stays unset.
    if (c.failure) {
      EXPECT_EQ(GetStartupFailureCode(), c.failure);
    }
    // Failed starts must leave a stop event too, and it must not be set: a failure is reported
    // through its own event, not as a stop. The assertion is fatal because the next line
    // dereferences the pointer.
    ASSERT_NE(GetStopEvent(), nullptr);
    EXPECT_FALSE(GetStopEvent()->IsSet());
  }
  // Each fault gave its catch line to the event log as event 123.
  std::string events = Events();
  EXPECT_NE(events.find("error\t2\t123\tOrvik FTP Service\t"), std::string::npos) << events;
  EXPECT_NE(events.find("Function(StartServerThreadProc:5C5FA02F-0EA9) - fault in startServer"), std::string::npos);
}

TEST_F(StartupTest, ListingCachesArePrivateAndSwept) {
  std::wstring a, b;
  // Two calls in a row must yield two different files. The descriptors are closed below, but the
  // files stay on disk for the sweep to find.
  int fa = CreateListingCacheFile(a), fb = CreateListingCacheFile(b);
  ASSERT_GE(fa, 0);
  ASSERT_GE(fb, 0);
  close(fa);
  close(fb);
  EXPECT_NE(a, b);
  const std::string folder = dir_ + "/ListingCache";
  // The mask keeps the nine permission bits, so the folder must have exactly mode 0700, with
  // nothing for group or others.
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // A file that the cache did not create. It must survive the sweep, which shows that the sweep
  // picks out its own files and does not empty the folder.
  std::ofstream(folder + "/other.txt") << "x";
  DeleteTempCacheFiles();
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(folder)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"other.txt"});
}

TEST_F(StartupTest, UnloadReleasesInOrderAndCompletes) {
  Bind();
  // No start sequence runs in this test, so the double is told that a server exists and there is
  // something to destroy.
  server_ = true;
  HostEvents().unloadComplete.Reset();
  UnloadServer();
  EXPECT_TRUE(HostEvents().unloadComplete.IsSet());
  // The server goes first, because it may use the other parts until it is gone. The dispatcher,
  // the DNS cache, the database cache and the runtime follow in the reverse of their creation
  // order, and the sockets are shut down last.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"destroyServer", "releaseIPCServer", "releaseDispatcher",
                                               "releaseDNSCache", "releaseDBConnectionCache", "runtimeUninitialize",
                                               "releaseLogger", "socketShutdown"}));
}

// The shared script thread and the scripts' Server object end with the unload, not in the
// process's exit; a script timer or session that asks for them afterwards gets none, rather than
// a new pool nobody stops.
TEST_F(StartupTest, UnloadReleasesTheSharedScriptThread) {
  Bind();
  server_ = true;
  CreateStopEvent();
  // Weak pointers watch the two objects without keeping them alive. A shared pointer held here
  // would itself stop them from ending with the unload.
  std::weak_ptr<CScriptThreadManager> manager = CScriptThreadManager::GetSingleton();
  std::weak_ptr<CFTPServerObject> serverObject = CFTPServerObject::GetSingleton();
  // Shows that both objects were alive before the unload. Without this the expired checks below
  // could pass for objects that had never existed.
  ASSERT_FALSE(manager.expired());
  ASSERT_FALSE(serverObject.expired());
  SetStopEvent();
  HostEvents().unloadComplete.Reset();
  UnloadServer();
  EXPECT_TRUE(HostEvents().unloadComplete.IsSet());
  EXPECT_TRUE(manager.expired());
  EXPECT_TRUE(serverObject.expired());
  EXPECT_EQ(CScriptThreadManager::GetSingleton(), nullptr);
  EXPECT_EQ(CFTPServerObject::GetSingleton(), nullptr);
  // The stop event is process-wide, so the one created above is closed before another test runs.
  CloseStopEvent();
}

// A server whose deletion outlasts the wait: the unload goes on after its time-out, and the
// destructor's late signal reaches an event that is still alive.
TEST_F(StartupTest, ReleaseEventOutlivesTheUnloadsWait) {
  Bind();
  server_ = true;
  releaseHeld_ = true;
  HostEvents().unloadComplete.Reset();
  // A wait of 20 ms makes the time-out come quickly, since the held event is not going to be
  // signalled during the unload.
  SetServerReleaseWaitMs(20);
  UnloadServer();
  // The normal wait is restored before the checks, so a fatal failure below cannot leave the short
  // one in force for later tests.
  SetServerReleaseWaitMs(kServerReleaseWaitMs);
  EXPECT_TRUE(HostEvents().unloadComplete.IsSet());
  // The last step of the unload was reached although the server had not reported its release.
  EXPECT_EQ(Calls().back(), "socketShutdown");
  ASSERT_TRUE(heldRelease_);
  // Still unset, so the unload must have gone on by its time-out and not by a signal.
  EXPECT_FALSE(heldRelease_->IsSet());
  heldRelease_->Set();  // the server's destructor, late
  EXPECT_TRUE(heldRelease_->IsSet());
}

// The whole service in this process: the dispatcher on a thread, controls from the test.
class ServiceRun {
 public:
  // Registers the service under the key and runs its dispatcher on a thread of its own. The key
  // gives the status file its name, so services in one test need different keys. The thread is
  // started in the body, when the members its function uses are already built.
  explicit ServiceRun(const std::string& key) : key_(key) {
    EXPECT_EQ(svc::CreateService(key, {kServiceName, L"/bin/true"}), 0u);
    thread_ = std::thread([key, this] {
      svc::DispatcherOptions o;
      o.key = key;
      o.handleSignals = false;
      svc::StartServiceCtrlDispatcher(
          kServiceName,
          [this](const std::vector<std::wstring>& args) {
            ServiceMain(args);
            // Set after ServiceMain has returned, which lets a test tell a finished main function
            // from one that is still working.
            mainReturned_.Set();
          },
          o);
    });
  }
  // Blocks until the dispatcher call returns, so a test has to bring its service to STOPPED before
  // this object goes out of scope.
  ~ServiceRun() { thread_.join(); }
  // Polls for up to about 10 s. On a time-out it returns the last status it read without any
  // error, so callers must check currentState themselves.
  svc::ServiceStatus WaitFor(uint32_t state) {
    svc::ServiceStatus s;
    for (int i = 0; i < 1000; ++i) {
      // Until the service's first report there is no status to wait for.
      if (std::filesystem::exists(svc::StateFolder() + "/" + key_ + ".status") &&
          svc::QueryServiceStatus(key_, s) == 0 && s.currentState == state)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return s;
  }
  uint32_t Control(uint32_t c, svc::ServiceStatus& s) { return svc::ControlService(key_, c, s, 30000); }
  // True once the service's main function has returned (within `ms`).
  bool MainReturned(uint32_t ms) { return mainReturned_.Wait(ms); }

 private:
  platform::threading::Event mainReturned_{true, false};
  std::string key_;
  std::thread thread_;
};

TEST_F(StartupTest, ControlsReachTheServer) {
  Bind();
  ServiceRun run("Ctl");
  EXPECT_EQ(run.WaitFor(svc::kRunning).currentState, svc::kRunning);
  // The service reports running before the server's start has ended; the controls come after it.
  EXPECT_TRUE(WaitForCall("startServer"));
  // For each control, the state it must report and the server calls it must cause. The calls are
  // just those added by that step, so INTERROGATE expects an empty list.
  struct Step {
    uint32_t control, state;
    std::vector<std::string> calls;
  } steps[] = {
      {svc::kControlPause, svc::kPaused, {"serverOffline"}},
      {svc::kControlInterrogate, svc::kPaused, {}},
      {svc::kControlContinue, svc::kRunning, {"serverOnline"}},
      {svc::kControlStop,
       svc::kStopped,
       {"saveSession", "serverOffline", "destroyServer", "releaseIPCServer", "releaseDispatcher", "releaseDNSCache",
        "releaseDBConnectionCache", "runtimeUninitialize", "releaseLogger", "socketShutdown"}},
  };
  for (const auto& step : steps) {
    // Remembers the length of the list so that the calls of this step can be cut out afterwards.
    // If 12 calls were recorded before PAUSE, the comparison starts at index 12 and sees only
    // serverOffline.
    size_t before = Calls().size();
    svc::ServiceStatus s;
    EXPECT_EQ(run.Control(step.control, s), 0u);
    EXPECT_EQ(s.currentState, step.state);
    std::vector<std::string> all = Calls();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), step.calls) << step.control;
  }
  // After the stop the event may still be set or may already have been closed, and both are
  // accepted.
  EXPECT_TRUE(IsStopping() || GetStopEvent() == nullptr);
  std::string events = Events();
  EXPECT_NE(events.find("information\t1\t100\t"), std::string::npos);
  EXPECT_NE(events.find("information\t1\t101\t"), std::string::npos);
}

TEST_F(StartupTest, StopBeforeTheServerExistsLeavesItAlone) {
  Bind();
  // The delay holds the start-up thread before it creates the server, which gives the STOP below a
  // wide window to arrive in.
  std::ofstream(dir_ + "/config.xml") << "<R><DIAGNOSTICS StartDelay=\"60000\"/></R>";
  ServiceRun run("Early");
  EXPECT_EQ(run.WaitFor(svc::kStartPending).currentState, svc::kStartPending);
  // The start-up thread is past the runtime's start and held by the diagnostic pause.
  EXPECT_TRUE(WaitForCall("runtimeInitialize"));
  svc::ServiceStatus s;
  EXPECT_EQ(run.Control(svc::kControlStop, s), 0u);
  EXPECT_EQ(s.currentState, svc::kStopped);
  // A stop requested during the start is an ordinary stop, so the exit code is zero and not a
  // start failure.
  EXPECT_EQ(s.win32ExitCode, 0u);
  // No server existed, so there is no session to save and nothing to take off-line. The absence of
  // createServer shows that the held start was given up and did not carry on after the stop.
  for (const auto& c : Calls()) {
    EXPECT_NE(c, "saveSession");
    EXPECT_NE(c, "serverOffline");
    EXPECT_NE(c, "createServer");
  }
}

// A STOP that arrives while the start is ending: the service goes from START_PENDING to STOPPED
// without a RUNNING report or event 100 in between.
TEST_F(StartupTest, StopDuringTheEndOfTheStartIsNeverReportedRunning) {
  Bind();
  CServerBindings& b = Bindings();
  // Keeps the recording double, so that the replacement can still log the call before it sets the
  // stop event.
  auto online = b.ipcOnline;
  // ipcOnline is the last call before startServer in the normal sequence, so the stop lands at the
  // very end of the start.
  b.ipcOnline = [online] {
    online();
    SetStopEvent();  // what the STOP handler does first
  };
  ServiceRun run("Late");
  for (int i = 0; i < 1000 && !HostEvents().initializationComplete.IsSet(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(HostEvents().initializationComplete.IsSet());
  // Waiting for the main function to return makes the status check below meaningful: a RUNNING
  // report that came late would already have been made.
  ASSERT_TRUE(run.MainReturned(10000));
  svc::ServiceStatus s;
  ASSERT_EQ(svc::QueryServiceStatus("Late", s), 0u);
  EXPECT_EQ(s.currentState, svc::kStartPending);
  EXPECT_EQ(run.Control(svc::kControlStop, s), 0u);
  EXPECT_EQ(s.currentState, svc::kStopped);
  EXPECT_EQ(Events().find("\t100\t"), std::string::npos);
}

TEST_F(StartupTest, FailedStartsStopWithTheirCodes) {
  struct Case {
    const char* what;
    std::string fail, throwAt;
    uint32_t code;
  } cases[] = {
      {"no server object", "server", "", kStartNoServer},
      {"no IPC server", "ipc", "", kStartNoIPCServer},
      {"no dispatcher", "dispatcher", "", kStartNoDispatcher},
      {"database unreachable", "database", "", kStartDatabaseFailure},
      {"fault during the start", "", "createDNSCache", kStartException},
  };
  // Gives each row its own service key, F0 to F4. With a shared key WaitFor could find the STOPPED
  // status of the previous row and return at once.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CHostEvents& ev = HostEvents();
    ev.initializationFailed.Reset();
    ev.databaseFailure.Reset();
    Bind(c.fail, c.throwAt);
    // Declared inside the loop, so its destructor joins the dispatcher thread before the next row
    // replaces the bindings.
    ServiceRun run("F" + std::to_string(n++));
    svc::ServiceStatus s = run.WaitFor(svc::kStopped);
    EXPECT_EQ(s.currentState, svc::kStopped);
    // The general exit code says that the service has a code of its own, and the start failure is
    // then found in serviceSpecificExitCode. The database row reports kStartDatabaseFailure
    // although its start does not set initialization-failed.
    EXPECT_EQ(s.win32ExitCode, svc::kErrorServiceSpecificError);
    EXPECT_EQ(s.serviceSpecificExitCode, c.code);
  }
  std::string events = Events();
  EXPECT_EQ(events.find("\t100\t"), std::string::npos);  // never reported running
  EXPECT_NE(events.find("error\t2\t124\tOrvik FTP Service"), std::string::npos);
}

// A fault in the server's own start comes after initialisation-complete: the code 10030 and event
// 123 are recorded, and the service, already reported running, stays running until a STOP.
TEST_F(StartupTest, FaultWhileTheServerStartsKeepsTheServiceRunning) {
  Bind("", "startServer");
  ServiceRun run("Fail");
  EXPECT_EQ(run.WaitFor(svc::kRunning).currentState, svc::kRunning);
  const std::string line = "Function(StartServerThreadProc:5C5FA02F-0EA9) - fault in startServer";
  // RUNNING can be reported before startServer has thrown, so the test waits for the log line
  // before it looks at the failure code.
  for (int i = 0; i < 1000 && Events().find(line) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(Events().find(line), std::string::npos);
  EXPECT_EQ(GetStartupFailureCode(), kStartException);
  svc::ServiceStatus s;
  ASSERT_EQ(svc::QueryServiceStatus("Fail", s), 0u);
  EXPECT_EQ(s.currentState, svc::kRunning);
  EXPECT_EQ(run.Control(svc::kControlStop, s), 0u);
  EXPECT_EQ(s.currentState, svc::kStopped);
  // The recorded start failure does not colour the later stop, which ends with exit code zero.
  EXPECT_EQ(s.win32ExitCode, 0u);
}

}  // namespace
