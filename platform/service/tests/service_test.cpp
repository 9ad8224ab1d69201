/*
 * Runs the registry, the controller calls and the dispatcher against real files, sockets and
 * processes under a temporary folder. Each test works in a fresh state folder, set through the
 * environment, so registrations and reports of one test do not reach the next. The registry tests
 * create a key, call the controller functions on it and compare error codes and queried records.
 * Two tests run a dispatcher on a second thread, which makes the test process service and
 * controller at once; they must wait for the service to run before they send it anything.
 */
#include "platform/service/service.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace svc = platform::service;

namespace {

class ServiceTest : public ::testing::Test {
 protected:
  // The key and notification variables are cleared because inherited values would change which
  // mode a dispatcher picks or where its notifications go. The `state` folder is not made here, so
  // the calls under test have to cope with its absence.
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvik-service-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in place, so `tmpl` is usable as a path
    // only after this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    setenv("ORVIK_STATE_DIR", (dir_ + "/state").c_str(), 1);
    unsetenv("ORVIK_SERVICE_KEY");
    unsetenv("NOTIFY_SOCKET");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Polls the service's status until `pred` holds or 10 s have passed.
  bool WaitFor(const std::string& key, uint32_t state) {
    // 1000 rounds of 10 ms make the 10 s. A failed query counts as "not yet", the same as a
    // different state.
    for (int i = 0; i < 1000; ++i) {
      svc::ServiceStatus s;
      if (svc::QueryServiceStatus(key, s) == 0 && s.currentState == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Root of everything a test writes. Scripts and sockets go directly in it, beside the state
  // folder, so that tests can inspect the state folder alone.
  std::string dir_;
};

TEST_F(ServiceTest, RegistryCreateQueryDelete) {
  struct Case {
    const char* what;
    std::string key;
    std::wstring program;
    uint32_t expected;
  } cases[] = {
      {"new service", "VIVIZ-RELEASE", L"/opt/orvik/halyard", 0},
      {"second registration", "VIVIZ-RELEASE", L"/opt/orvik/other", svc::kErrorServiceExists},
      {"path separator in key", "a/b", L"/bin/true", svc::kErrorInvalidName},
      {"hidden key", ".x", L"/bin/true", svc::kErrorInvalidName},
      {"empty key", "", L"/bin/true", svc::kErrorInvalidName},
      {"relative program", "Rel", L"halyard", svc::kErrorInvalidName},
      {"line break in program", "Nl", L"/bin/true\nImagePath=/bin/sh", svc::kErrorInvalidName},
  };
  // The rows run in order: the second gets kErrorServiceExists only because the first has
  // registered the same key. The refused rows must leave that registration untouched, which the
  // query below checks.
  for (const auto& c : cases)
    EXPECT_EQ(svc::CreateService(c.key, {L"Orvik FTP Service", c.program}), c.expected) << c.what;

  svc::ServiceConfig cfg;
  ASSERT_EQ(svc::QueryServiceConfig("VIVIZ-RELEASE", cfg), 0u);
  EXPECT_EQ(cfg.displayName, L"Orvik FTP Service");
  EXPECT_EQ(cfg.programPath, L"/opt/orvik/halyard");  // the first registration stands

  svc::ServiceStatus s;
  ASSERT_EQ(svc::QueryServiceStatus("VIVIZ-RELEASE", s), 0u);
  EXPECT_EQ(s.currentState, svc::kStopped);
  // A key that is registered but has no running process answers "not active"; "does not exist" is
  // kept for keys without a registration, as after the delete below.
  EXPECT_EQ(svc::ControlService("VIVIZ-RELEASE", svc::kControlStop, s), svc::kErrorServiceNotActive);

  EXPECT_EQ(svc::DeleteService("VIVIZ-RELEASE"), 0u);
  EXPECT_EQ(svc::QueryServiceStatus("VIVIZ-RELEASE", s), svc::kErrorServiceDoesNotExist);
  EXPECT_EQ(svc::DeleteService("VIVIZ-RELEASE"), svc::kErrorServiceDoesNotExist);
  EXPECT_EQ(svc::StartService("Nobody"), svc::kErrorServiceDoesNotExist);
}

TEST_F(ServiceTest, RegistrationKeepsStartTypeErrorControlAndDependencies) {
  svc::ServiceConfig plain;
  plain.displayName = L"Plain";
  plain.programPath = L"/bin/true";
  // A copy of `plain`, so the two registrations differ just in the fields set below. The Plain row
  // then shows that the defaults of ServiceConfig survive storing.
  svc::ServiceConfig full = plain;
  full.displayName = L"Full";
  full.startType = svc::kAutoStart;
  full.errorControl = svc::kErrorIgnore;
  full.dependencies = {L"RPCSS", L"Other Service"};
  ASSERT_EQ(svc::CreateService("Plain", plain), 0u);
  ASSERT_EQ(svc::CreateService("Full", full), 0u);
  struct Case {
    std::string key;
    uint32_t startType, errorControl;
    std::vector<std::wstring> dependencies;
  } cases[] = {
      {"Plain", svc::kDemandStart, svc::kErrorNormal, {}},
      {"Full", svc::kAutoStart, svc::kErrorIgnore, {L"RPCSS", L"Other Service"}},
  };
  for (const auto& c : cases) {
    svc::ServiceConfig got;
    ASSERT_EQ(svc::QueryServiceConfig(c.key, got), 0u) << c.key;
    EXPECT_EQ(got.serviceType, svc::kOwnProcess) << c.key;
    EXPECT_EQ(got.startType, c.startType) << c.key;
    EXPECT_EQ(got.errorControl, c.errorControl) << c.key;
    EXPECT_EQ(got.dependencies, c.dependencies) << c.key;
  }
  // A name that cannot be kept on the registration's one line is refused.
  svc::ServiceConfig bad = plain;
  // The list accepted above holds a name with a space, so spaces must be kept; a slash or a line
  // break in a name makes the whole registration fail.
  bad.dependencies = {L"a/b"};
  EXPECT_EQ(svc::CreateService("Bad", bad), svc::kErrorInvalidName);
  bad.dependencies = {L"a\nb"};
  EXPECT_EQ(svc::CreateService("Bad", bad), svc::kErrorInvalidName);
}

TEST_F(ServiceTest, StartOfMissingProgramFailsAndShowsStopped) {
  ASSERT_EQ(svc::CreateService("Missing", {L"Missing", L"/nonexistent/halyard"}), 0u);
  // The failed spawn is answered by StartService itself, and the query after it must not find a
  // START_PENDING left over from the attempt.
  EXPECT_EQ(svc::StartService("Missing"), 2u);
  svc::ServiceStatus s;
  ASSERT_EQ(svc::QueryServiceStatus("Missing", s), 0u);
  EXPECT_EQ(s.currentState, svc::kStopped);
}

TEST_F(ServiceTest, ProcessThatEndedWithoutReportingShowsAborted) {
  ASSERT_EQ(svc::CreateService("Gone", {L"Gone", L"/bin/true"}), 0u);
  pid_t child = fork();
  if (child == 0) _exit(0);
  // The child has to be reaped: until then it stays a zombie whose process id still counts as
  // existing.
  waitpid(child, nullptr, 0);
  {
    std::ofstream f(svc::StateFolder() + "/Gone.status");
    // The numbers follow the field order of ServiceStatus: 48 is kWin32 (0x10 | 0x20), 4 is
    // kRunning, 3 accepts stop and pause/continue, then four zeros and the process id. The report
    // claims a running service whose process is gone, so the query has to answer STOPPED instead
    // of the stored state.
    f << "48 4 3 0 0 0 0 " << child << "\n";
  }
  svc::ServiceStatus s;
  ASSERT_EQ(svc::QueryServiceStatus("Gone", s), 0u);
  EXPECT_EQ(s.currentState, svc::kStopped);
  EXPECT_EQ(s.win32ExitCode, svc::kErrorProcessAborted);
}

TEST_F(ServiceTest, ConcurrentStartsSpawnTheProgramOnce) {
  const std::string program = dir_ + "/slow-service";
  {
    std::ofstream f(program);
    // `exec` puts sleep in the shell's own process, so the process id of the started program is
    // the one to kill at the end. The script sends no report, which keeps the service in
    // START_PENDING, and it ends by itself after 20 s if the test stops early.
    f << "#!/bin/sh\nexec sleep 20\n";
  }
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  ASSERT_EQ(svc::CreateService("Once", {L"Once", std::wstring(program.begin(), program.end())}), 0u);

  constexpr int kStarters = 8;
  // Any other error raises neither counter, so the checks for 1 and 7 also catch a starter that
  // failed for a different reason.
  std::atomic<int> started{0}, refused{0};
  std::vector<std::thread> starters;
  for (int i = 0; i < kStarters; ++i)
    starters.emplace_back([&] {
      uint32_t e = svc::StartService("Once");
      if (e == 0) ++started;
      else if (e == svc::kErrorServiceAlreadyRunning) ++refused;
    });
  for (auto& t : starters) t.join();
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(refused.load(), kStarters - 1);

  svc::ServiceStatus s;
  ASSERT_EQ(svc::QueryServiceStatus("Once", s), 0u);
  EXPECT_EQ(s.currentState, svc::kStartPending);
  // Has to stop the test on 0, because kill with process id 0 would signal the test's own process
  // group.
  ASSERT_GT(s.processId, 0u);
  ::kill(static_cast<pid_t>(s.processId), SIGKILL);
}

// A service run in this process: the dispatcher on a thread, controls from the test thread.
TEST_F(ServiceTest, DispatcherDeliversControlsAndPublishesStatus) {
  ASSERT_EQ(svc::CreateService("Svc", {L"Test Service", L"/bin/true"}), 0u);
  // A datagram socket standing in for systemd's notification socket.
  std::string notifyPath = dir_ + "/notify";
  int notifyFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, notifyPath.c_str());
  ASSERT_EQ(bind(notifyFd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Set after bind and before the dispatcher starts, so no notification is lost; the datagrams
  // queue in the socket until the end of the test reads them.
  setenv("NOTIFY_SOCKET", notifyPath.c_str(), 1);

  std::vector<uint32_t> seen;
  std::mutex seenMutex;
  // `handle` and `st` are shared by serviceMain and the handler, which run on different threads.
  // The first control is sent only after RUNNING has been published, the last report serviceMain
  // makes.
  svc::StatusHandle handle = nullptr;
  svc::ServiceStatus st;
  st.controlsAccepted = svc::kAcceptStop | svc::kAcceptPauseContinue;
  auto report = [&](uint32_t state) {
    st.currentState = state;
    svc::SetServiceStatus(handle, st);
  };
  auto serviceMain = [&](const std::vector<std::wstring>& args) {
    EXPECT_EQ(args.at(0), L"Test Service");
    EXPECT_EQ(svc::RegisterServiceCtrlHandler(L"Other Service", [](uint32_t) {}), nullptr);
    // The name differs from the dispatcher's "Test Service" in case only and must still match,
    // while "Other Service" above gets null.
    handle = svc::RegisterServiceCtrlHandler(L"test service", [&](uint32_t control) {
      {
        std::lock_guard lk(seenMutex);
        seen.push_back(control);
      }
      if (control == svc::kControlPause) report(svc::kPaused);
      else if (control == svc::kControlContinue) report(svc::kRunning);
      else if (control == svc::kControlStop) report(svc::kStopped);
      else svc::SetServiceStatus(handle, st);
    });
    ASSERT_NE(handle, nullptr);
    st.checkPoint = 1;
    report(svc::kStartPending);
    st.checkPoint = 0;
    // serviceMain returns here with the service still RUNNING; the dispatcher goes on delivering
    // controls until STOPPED is reported.
    report(svc::kRunning);
  };
  // Starts at a value other than 0, so the later check proves that the dispatcher returned and
  // stored its answer.
  uint32_t dispatcherResult = 99;
  std::thread dispatcher([&] {
    svc::DispatcherOptions o;
    o.key = "Svc";
    o.handleSignals = false;
    dispatcherResult = svc::StartServiceCtrlDispatcher(L"Test Service", serviceMain, o);
  });
  ASSERT_TRUE(WaitFor("Svc", svc::kRunning));

  struct Step {
    uint32_t control;
    uint32_t result;
    uint32_t state;
  } steps[] = {
      {svc::kControlInterrogate, 0, svc::kRunning},
      {svc::kControlPause, 0, svc::kPaused},
      {svc::kControlInterrogate, 0, svc::kPaused},
      {svc::kControlContinue, 0, svc::kRunning},
      {77, svc::kErrorInvalidServiceControl, svc::kRunning},
      {svc::kControlShutdown, 0, svc::kRunning},
      {128, 0, svc::kRunning},
      {svc::kControlStop, 0, svc::kStopped},
  };
  // The steps form one sequence, each starting from the state the previous one left. Control 77 is
  // neither a named control nor in 128 to 255, so it is refused but still answers the current
  // RUNNING status. Interrogate, shutdown and 128 reach the handler's last branch, which repeats
  // the present status.
  for (const auto& step : steps) {
    svc::ServiceStatus s;
    EXPECT_EQ(svc::ControlService("Svc", step.control, s, 10000), step.result) << step.control;
    EXPECT_EQ(s.currentState, step.state) << step.control;
    // The test never sets processId in `st`; the dispatcher fills it in, and the service lives in
    // this process.
    EXPECT_EQ(s.processId, static_cast<uint32_t>(getpid()));
  }
  dispatcher.join();
  EXPECT_EQ(dispatcherResult, 0u);
  {
    std::lock_guard lk(seenMutex);
    // Seven entries for eight steps: the refused 77 must not reach the handler, and the others
    // arrive in the order sent.
    EXPECT_EQ(seen, (std::vector<uint32_t>{svc::kControlInterrogate, svc::kControlPause, svc::kControlInterrogate,
                                           svc::kControlContinue, svc::kControlShutdown, 128u, svc::kControlStop}));
  }
  svc::ServiceStatus s;
  ASSERT_EQ(svc::QueryServiceStatus("Svc", s), 0u);
  EXPECT_EQ(s.currentState, svc::kStopped);
  EXPECT_EQ(svc::ControlService("Svc", svc::kControlInterrogate, s), svc::kErrorServiceNotActive);

  std::string notes;
  char buf[512];
  pollfd p{notifyFd, POLLIN, 0};
  // Reads until the socket has been quiet for 100 ms.
  while (poll(&p, 1, 100) > 0) {
    ssize_t n = recv(notifyFd, buf, sizeof buf, 0);
    if (n <= 0) break;
    // The bar separates datagrams, so the READY=1 and STATUS=RUNNING lines searched for below must
    // have come in one message.
    notes.append(buf, static_cast<size_t>(n)).push_back('|');
  }
  close(notifyFd);
  EXPECT_NE(notes.find("READY=1\nSTATUS=RUNNING"), std::string::npos) << notes;
  EXPECT_NE(notes.find("STATUS=PAUSED"), std::string::npos) << notes;
  EXPECT_NE(notes.find("STOPPING=1"), std::string::npos) << notes;
  EXPECT_NE(notes.find("STATUS=STOPPED"), std::string::npos) << notes;
}

TEST_F(ServiceTest, TerminationSignalArrivesAsStop) {
  std::atomic<uint32_t> got{0};
  svc::StatusHandle handle = nullptr;
  svc::ServiceStatus st;
  st.controlsAccepted = svc::kAcceptStop;
  std::atomic<bool> running{false};
  std::thread dispatcher([&] {
    // No options are passed and SetUp cleared the key variable, so this runs as the foreground
    // host, which takes signals by default.
    svc::StartServiceCtrlDispatcher(L"Sig", [&](const std::vector<std::wstring>&) {
      handle = svc::RegisterServiceCtrlHandler(L"Sig", [&](uint32_t c) {
        got = c;
        st.currentState = svc::kStopped;
        svc::SetServiceStatus(handle, st);
      });
      st.currentState = svc::kRunning;
      svc::SetServiceStatus(handle, st);
      running = true;
    });
  });
  // Waits up to 5 s (500 times 10 ms). Sent before the dispatcher handles signals, SIGTERM would
  // end the whole test process.
  for (int i = 0; i < 500 && !running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(running);
  kill(getpid(), SIGTERM);
  dispatcher.join();  // returns only once STOP was handled
  EXPECT_EQ(got.load(), svc::kControlStop);
}

}  // namespace

TEST_F(ServiceTest, DescriptionAndRecoveryAreKeptAndShown) {
  ASSERT_EQ(svc::CreateService("Svc", {L"Svc", L"/opt/orvik/halyard"}), 0u);
  svc::ServiceConfig got;
  ASSERT_EQ(svc::QueryServiceConfig("Svc", got), 0u);
  EXPECT_EQ(got.description, L"");
  EXPECT_EQ(got.recovery, svc::RecoverySettings{});

  svc::RecoverySettings recovery;
  recovery.resetPeriodSeconds = 3600;
  recovery.command = L"/bin/notify failure";
  // The second action is "none" with no delay; it must come back as an entry of its own, since the
  // comparison covers the length of the list too.
  recovery.actions = {{svc::kActionRestart, 60000}, {svc::kActionNone, 0}};
  ASSERT_EQ(svc::ChangeServiceDescription("Svc", L"Serves files; täglich"), 0u);
  ASSERT_EQ(svc::ChangeServiceRecovery("Svc", recovery), 0u);
  ASSERT_EQ(svc::QueryServiceConfig("Svc", got), 0u);
  EXPECT_EQ(got.description, L"Serves files; täglich");
  EXPECT_EQ(got.recovery, recovery);
  // The rest of the registration stays as it was.
  EXPECT_EQ(got.displayName, L"Svc");
  EXPECT_EQ(got.programPath, L"/opt/orvik/halyard");
  EXPECT_EQ(got.startType, svc::kDemandStart);

  EXPECT_EQ(svc::ChangeServiceDescription("Missing", L"x"), svc::kErrorServiceDoesNotExist);
  EXPECT_EQ(svc::ChangeServiceRecovery("Missing", recovery), svc::kErrorServiceDoesNotExist);
  // A refused description must leave the earlier one in place, as the query after it shows.
  EXPECT_EQ(svc::ChangeServiceDescription("Svc", L"two\nlines"), svc::kErrorInvalidName);
  ASSERT_EQ(svc::QueryServiceConfig("Svc", got), 0u);
  EXPECT_EQ(got.description, L"Serves files; täglich");
  // No file of a change is left beside the registration.
  for (const auto& e : std::filesystem::directory_iterator(svc::StateFolder()))
    EXPECT_EQ(e.path().filename().string().find(".new."), std::string::npos) << e.path();
}

TEST_F(ServiceTest, DeleteRemovesTheOutputOfTheLastRun) {
  ASSERT_EQ(svc::CreateService("Svc", {L"Svc", L"/bin/true"}), 0u);
  { std::ofstream(svc::StateFolder() + "/Svc.out") << "last run\n"; }
  ASSERT_EQ(svc::DeleteService("Svc"), 0u);
  // Checks for an empty folder rather than a missing Svc.out, so the registration has to be gone
  // as well.
  EXPECT_TRUE(std::filesystem::is_empty(svc::StateFolder()));
}
