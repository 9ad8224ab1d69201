// The local-server mechanism end to end: a toy server (this test binary started in a server mode)
// and clients in this process, in forked children and under another user.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/com/class_registry.h"
#include "platform/com/client.h"
#include "platform/com/server.h"
#include "platform/config/config.h"
#include "platform/service/service.h"
#include "platform/text/encoding.h"

namespace com = platform::com;
using com::Variant;

namespace {

using namespace std::chrono_literals;

const wchar_t* const kAppId = L"{0E0E0E0E-1111-2222-3333-444444444444}";
const wchar_t* const kSingletonClsid = L"{0E0E0E0E-AAAA-2222-3333-444444444444}";
const wchar_t* const kThingClsid = L"{0E0E0E0E-BBBB-2222-3333-444444444444}";

const com::TypeTable& ToyTable() {
  static const com::TypeTable table = [] {
    com::TypeTable t;
    com::ClassInfo s;
    s.name = L"CToySingleton";
    s.clsid = kSingletonClsid;
    s.progId = L"Toy.Singleton.1";
    s.versionIndependentProgId = L"Toy.Singleton";
    s.iid = L"{0E0E0E0E-CCCC-2222-3333-444444444444}";
    s.sourceIid = L"{0E0E0E0E-DDDD-2222-3333-444444444444}";
    s.factory = com::FactoryKind::Singleton;
    s.members = {
        {L"Value", 1, com::DISPATCH_PROPERTYGET, {}, com::VT_BSTR},
        {L"Value", 1, com::DISPATCH_PROPERTYPUT, {com::VT_BSTR}, com::VT_EMPTY},
        {L"LiveThings", 2, com::DISPATCH_PROPERTYGET, {}, com::VT_I4},
        {L"Block", 3, com::DISPATCH_METHOD, {com::VT_BSTR}, com::VT_BSTR},
        {L"Fire", 4, com::DISPATCH_METHOD, {com::VT_I4}, com::VT_EMPTY},
        {L"FeedOnly", 5, com::DISPATCH_METHOD, {}, com::VT_I4, com::CallerRule::Feed},
        {L"FireText", 6, com::DISPATCH_METHOD, {com::VT_BSTR}, com::VT_EMPTY},
        {L"Big", 7, com::DISPATCH_METHOD, {com::VT_I4}, com::VT_BSTR},
        {L"QueuedBytes", 8, com::DISPATCH_PROPERTYGET, {}, com::VT_I4},
        {L"Hog", 9, com::DISPATCH_METHOD, {}, com::VT_EMPTY},
        {L"Unhog", 10, com::DISPATCH_METHOD, {}, com::VT_EMPTY},
    };
    s.events = {{L"Ping", 1, com::DISPATCH_METHOD, {com::VT_I4}, com::VT_EMPTY}};
    t.Add(s);
    com::ClassInfo o;
    o.name = L"CToyThing";
    o.clsid = kThingClsid;
    o.progId = L"Toy.Thing.1";
    o.versionIndependentProgId = L"Toy.Thing";
    o.members = {{L"Echo", 1, com::DISPATCH_METHOD, {com::VT_VARIANT}, com::VT_VARIANT}};
    t.Add(o);
    return t;
  }();
  return table;
}

std::atomic<int> g_liveThings{0};
com::Server* g_server = nullptr;
// Descriptors taken by Hog, outside any call.
std::vector<int> g_hogged;

class ToySingleton : public com::Object {
 public:
  ToySingleton() : Object(*ToyTable().ByClsid(kSingletonClsid)) {}
  com::HRESULT Invoke(const com::CallContext&, const com::MemberInfo& m, com::VariantArray& args,
                      std::optional<Variant>& result) override {
    switch (m.dispid) {
      case 1:
        if (m.kind == com::DISPATCH_PROPERTYPUT) m_value = args[0].RawString();
        else result = Variant(m_value);
        break;
      case 2: result = Variant(g_liveThings.load()); break;
      case 3: {
        std::string path = platform::text::ToUtf8(args[0].RawString());
        std::ofstream(path + ".started").put('1');
        for (int i = 0; i < 6000 && access(path.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(10ms);
        result = Variant(L"done");
        break;
      }
      case 4: g_server->Fire(*this, 1, {args[0]}); break;
      case 5: result = Variant(1); break;
      case 6: g_server->Fire(*this, 1, {args[0]}); break;
      case 7: result = Variant(std::wstring(static_cast<std::size_t>(args[0].RawInt()), L'b')); break;
      case 8: result = Variant(static_cast<int>(g_server->QueuedBytes())); break;
      case 9:
        // Takes every free descriptor, as work outside the calls (so no connection is charged).
        g_server->Post([] {
          for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) g_hogged.push_back(fd);
        });
        break;
      case 10:
        g_server->Post([] {
          for (int fd : g_hogged) close(fd);
          g_hogged.clear();
        });
        break;
    }
    return com::S_OK;
  }

 private:
  std::wstring m_value = L"initial";
};

// Holds a descriptor while it lives, as objects with a database or a file open do.
class ToyThing : public com::Object {
 public:
  ToyThing() : Object(*ToyTable().ByClsid(kThingClsid)), m_fd(open("/dev/null", O_RDONLY | O_CLOEXEC)) {
    ++g_liveThings;
  }
  ~ToyThing() override {
    --g_liveThings;
    if (m_fd >= 0) close(m_fd);
  }
  com::HRESULT Invoke(const com::CallContext&, const com::MemberInfo&, com::VariantArray& args,
                      std::optional<Variant>& result) override {
    result = args[0];
    return com::S_OK;
  }

 private:
  int m_fd;
};

int RunToyServer(int idleExitMs, const std::function<void(com::Server&)>& onListening = {}) {
  com::ServerOptions options;
  options.appId = kAppId;
  options.idleExitMs = idleExitMs;
  if (const char* n = std::getenv("ORVIK_TOY_MAX_HANDLES")) options.maxHandles = std::strtoul(n, nullptr, 10);
  com::Server server(ToyTable(), options);
  g_server = &server;
  server.RegisterClassObject(kSingletonClsid, [] { return std::make_shared<ToySingleton>(); });
  server.RegisterClassObject(kThingClsid, [] { return std::make_shared<ToyThing>(); });
  if (com::Failed(server.Listen())) return 2;
  if (onListening) onListening(server);
  server.Run();
  return 0;
}

// A client run by another user: creates the singleton without starting anything and prints the
// HRESULTs of the creation, a get of Value and a call of the feed member.
int RunToyClient() {
  com::ActivationOptions options;
  options.mayStartServer = false;
  com::Proxy p;
  com::HRESULT create = com::CreateInstance(L"Toy.Singleton", options, p);
  com::HRESULT get = com::E_FAIL, feed = com::E_FAIL;
  if (com::Succeeded(create)) {
    get = p.Invoke(L"Value", com::DISPATCH_PROPERTYGET).hr;
    feed = p.Invoke(L"FeedOnly", com::DISPATCH_METHOD).hr;
  }
  std::printf("%08x %08x %08x\n", static_cast<unsigned>(create), static_cast<unsigned>(get),
              static_cast<unsigned>(feed));
  return 0;
}

bool HasArgument(const char* want) {
  std::ifstream in("/proc/self/cmdline");
  std::string arg;
  while (std::getline(in, arg, '\0'))
    if (arg == want) return true;
  return false;
}

// This binary doubles as the toy server and its clients: started with the toy's environment, it
// becomes one of them before any test runs (once every static object exists).
void ToyEntry() {
  const char* mode = std::getenv("ORVIK_TOY_MODE");
  const char* key = std::getenv("ORVIK_SERVICE_KEY");
  bool embedding = HasArgument("-Embedding");
  bool service = key && std::string(key) == "ToyService";
  if (!mode && !embedding && !service) return;
  platform::Settings s;
  s.homeVariable = "ORVIK_HOME";
  s.eventLogVariable = "ORVIK_EVENTLOG";
  s.stateFolderVariable = "ORVIK_STATE_DIR";
  s.serviceKeyVariable = "ORVIK_SERVICE_KEY";
  s.defaultStateFolder = "/var/lib/orvik/services";
  platform::Configure(s);
  if (service) {
    namespace svc = platform::service;
    int rc = static_cast<int>(svc::StartServiceCtrlDispatcher(L"ToyService", [](const std::vector<std::wstring>&) {
      svc::StatusHandle h = svc::RegisterServiceCtrlHandler(L"ToyService", [](uint32_t control) {
        if (control == svc::kControlStop && g_server) g_server->Stop();
      });
      svc::ServiceStatus st;
      st.serviceType = svc::kOwnProcess;
      st.currentState = svc::kRunning;
      st.controlsAccepted = svc::kAcceptStop;
      RunToyServer(-1, [&](com::Server&) { svc::SetServiceStatus(h, st); });
      g_server = nullptr;
      st.currentState = svc::kStopped;
      svc::SetServiceStatus(h, st);
    }));
    _exit(rc);
  }
  if (embedding) _exit(RunToyServer(1500));
  if (std::string(mode) == "server") _exit(RunToyServer(-1));
  if (std::string(mode) == "client") {
    RunToyClient();
    std::fflush(stdout);
    _exit(0);
  }
}

class ToyEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ToyEntry(); }
};
[[maybe_unused]] ::testing::Environment* const g_toyEnvironment =
    ::testing::AddGlobalTestEnvironment(new ToyEnvironment);

std::string SelfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds bound = 20s) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

class LocalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/comtestXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    chmod(dir_.c_str(), 0755);
    setenv("ORVIK_STATE_DIR", dir_.c_str(), 1);
    unsetenv("ORVIK_SERVICE_KEY");
    unsetenv("ORVIK_TOY_MODE");
    std::wstring program = platform::text::FromUtf8(SelfPath());
    for (const auto& c : ToyTable().Classes())
      ASSERT_EQ(com::RegisterClassKeys(platform::registry::Hive::LocalMachine, *c, kAppId, program), 0);
    ASSERT_EQ(com::RegisterAppId(platform::registry::Hive::LocalMachine, kAppId, L""), 0);
  }
  void TearDown() override {
    if (server_ > 0) {
      kill(server_, SIGKILL);
      waitpid(server_, nullptr, 0);
    }
    platform::service::ServiceStatus st;
    if (platform::service::QueryServiceStatus("ToyService", st) == 0 && st.processId &&
        st.currentState != platform::service::kStopped)
      platform::service::ControlService("ToyService", platform::service::kControlStop, st, 20000);
    unsetenv("ORVIK_STATE_DIR");
    // A stopped service may still be removing its socket under the walk: what vanished is
    // skipped and the walk retried.
    for (int attempt = 0; attempt < 20; ++attempt) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      if (!ec || !std::filesystem::exists(dir_, ec)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The toy server; `maxHandles` and `descriptorLimit` bound it when not 0.
  void StartServer(int maxHandles = 0, rlim_t descriptorLimit = 0) {
    server_ = fork();
    ASSERT_GE(server_, 0);
    if (server_ == 0) {
      setenv("ORVIK_TOY_MODE", "server", 1);
      if (maxHandles) setenv("ORVIK_TOY_MAX_HANDLES", std::to_string(maxHandles).c_str(), 1);
      if (descriptorLimit) {
        rlimit lim{descriptorLimit, descriptorLimit};
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(126);
      }
      std::string self = SelfPath();
      execl(self.c_str(), self.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    std::shared_ptr<com::Connection> c;
    ASSERT_TRUE(WaitUntil([&] { return com::Succeeded(com::Connection::Connect(com::SocketPath(kAppId), c)); }));
  }

  com::Proxy Create(const std::wstring& progId) {
    com::Proxy p;
    com::ActivationOptions o;
    o.mayStartServer = false;
    EXPECT_EQ(com::CreateInstance(progId, o, p), com::S_OK);
    return p;
  }

  int LiveThings(com::Proxy& s) {
    return static_cast<int>(s.Invoke(L"LiveThings", com::DISPATCH_PROPERTYGET).value.RawInt());
  }

  std::string dir_;
  pid_t server_ = -1;
};

// Forks a client that runs `body` and exits with its answer.
pid_t Child(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

int ExitCode(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(LocalServerTest, TwoClientProcessesShareTheSingleton) {
  StartServer();
  com::Proxy a = Create(L"toy.singleton");
  ASSERT_EQ(a.Invoke(L"value", com::DISPATCH_PROPERTYPUT, {Variant(L"shared")}).hr, com::S_OK);
  pid_t b = Child([] {
    com::Proxy p;
    com::ActivationOptions o;
    o.mayStartServer = false;
    if (com::Failed(com::CreateInstance(kSingletonClsid, o, p))) return 1;
    com::CallResult r = p.Invoke(1, com::DISPATCH_PROPERTYGET);
    return r.hr == com::S_OK && r.written && r.value.RawString() == L"shared" ? 0 : 2;
  });
  EXPECT_EQ(ExitCode(b), 0);
  // A one-way call gets no reply; the next call's reply comes after it ran.
  ASSERT_EQ(a.Post(L"Value", com::DISPATCH_PROPERTYPUT, {Variant(L"posted")}), com::S_OK);
  EXPECT_EQ(a.Invoke(L"Value", com::DISPATCH_PROPERTYGET).value.RawString(), L"posted");
  // An aggregated singleton is refused; an ordinary class is a new object each time.
  EXPECT_EQ(a.GetConnection()->Create(kSingletonClsid, true).hr, com::CLASS_E_NOAGGREGATION);
  com::Proxy t1 = Create(L"Toy.Thing"), t2 = Create(L"Toy.Thing.1");
  EXPECT_EQ(LiveThings(a), 2);
  com::CallResult echo = t1.Invoke(L"Echo", com::DISPATCH_METHOD, {Variant::RawBool(1)});
  EXPECT_EQ(echo.value.Type(), com::VT_BOOL);
  EXPECT_EQ(echo.value.RawInt(), 1);
  // The object travels back as the same handle.
  com::CallResult self =
      t1.Invoke(L"Echo", com::DISPATCH_METHOD, {Variant::Object(std::make_shared<com::RemoteObject>(t1.Handle()))});
  EXPECT_EQ(com::Proxy::FromResult(t1.GetConnection(), self.value).Handle(), t1.Handle());
}

TEST_F(LocalServerTest, KilledClientsHandlesAreFreed) {
  StartServer();
  com::Proxy s = Create(L"Toy.Singleton");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t kid = Child([&] {
    com::Proxy keep[3];
    for (auto& k : keep) {
      com::ActivationOptions o;
      o.mayStartServer = false;
      if (com::Failed(com::CreateInstance(L"Toy.Thing", o, k))) return 1;
    }
    (void)!write(ready[1], "r", 1);
    pause();
    return 0;
  });
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(LiveThings(s), 3);
  kill(kid, SIGKILL);
  ExitCode(kid);
  EXPECT_TRUE(WaitUntil([&] { return LiveThings(s) == 0; }));
  // A release frees a handle at once.
  com::Proxy t = Create(L"Toy.Thing");
  EXPECT_EQ(LiveThings(s), 1);
  EXPECT_EQ(t.Release(), com::S_OK);
  EXPECT_EQ(LiveThings(s), 0);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(LocalServerTest, SecondClientsCallWaitsForTheBlockingOne) {
  StartServer();
  std::string release = dir_ + "/release";
  pid_t blocker = Child([&] {
    com::Proxy p;
    com::ActivationOptions o;
    o.mayStartServer = false;
    if (com::Failed(com::CreateInstance(L"Toy.Singleton", o, p))) return 1;
    com::CallResult r = p.Invoke(L"Block", com::DISPATCH_METHOD, {Variant(platform::text::FromUtf8(release))});
    return r.hr == com::S_OK && r.value.RawString() == L"done" ? 0 : 2;
  });
  ASSERT_TRUE(WaitUntil([&] { return access((release + ".started").c_str(), F_OK) == 0; }));
  int done[2];
  ASSERT_EQ(pipe(done), 0);
  pid_t second = Child([&] {
    std::shared_ptr<com::Connection> c;
    if (com::Failed(com::Connection::Connect(com::SocketPath(kAppId), c))) return 1;
    com::CallResult r = c->Create(kThingClsid);
    (void)!write(done[1], "d", 1);
    return com::Succeeded(r.hr) ? 0 : 2;
  });
  // While the first call blocks the apartment, the second gets no answer.
  pollfd p{done[0], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 500), 0);
  std::ofstream(release).put('1');
  EXPECT_EQ(poll(&p, 1, 20000), 1);
  EXPECT_EQ(ExitCode(blocker), 0);
  EXPECT_EQ(ExitCode(second), 0);
  close(done[0]);
  close(done[1]);
}

TEST_F(LocalServerTest, EventsGoInAdviseOrderAndSkipAGoneSubscriber) {
  StartServer();
  com::Proxy a = Create(L"Toy.Singleton");
  std::vector<std::pair<int, int>> got;  // (sink, value)
  std::uint32_t cookies[3];
  ASSERT_EQ(a.Advise(
                [&](com::DISPID, const std::wstring&, const com::VariantArray& args) {
                  got.push_back({1, (int)args[0].RawInt()});
                },
                cookies[0]),
            com::S_OK);
  // A subscriber in another process that goes away without unadvising.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t gone = Child([&] {
    com::Proxy p;
    com::ActivationOptions o;
    o.mayStartServer = false;
    std::uint32_t cookie;
    if (com::Failed(com::CreateInstance(L"Toy.Singleton", o, p))) return 1;
    if (com::Failed(p.Advise([](com::DISPID, const std::wstring&, const com::VariantArray&) {}, cookie))) return 2;
    (void)!write(ready[1], "r", 1);
    pause();
    return 0;
  });
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(a.Advise(
                [&](com::DISPID, const std::wstring&, const com::VariantArray& args) {
                  got.push_back({2, (int)args[0].RawInt()});
                },
                cookies[1]),
            com::S_OK);
  ASSERT_EQ(a.Advise(
                [&](com::DISPID, const std::wstring& name, const com::VariantArray& args) {
                  EXPECT_EQ(name, L"Ping");
                  got.push_back({3, (int)args[0].RawInt()});
                },
                cookies[2]),
            com::S_OK);
  kill(gone, SIGKILL);
  ExitCode(gone);
  ASSERT_EQ(a.Invoke(L"Fire", com::DISPATCH_METHOD, {Variant(7)}).hr, com::S_OK);
  // Events pushed before the reply arrive with the call.
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{1, 7}, {2, 7}, {3, 7}}));
  ASSERT_EQ(a.Unadvise(cookies[1]), com::S_OK);
  got.clear();
  ASSERT_EQ(a.Invoke(L"Fire", com::DISPATCH_METHOD, {Variant(8)}).hr, com::S_OK);
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{1, 8}, {3, 8}}));
  // A class without a source interface takes no subscribers.
  com::Proxy t = Create(L"Toy.Thing");
  std::uint32_t cookie;
  EXPECT_EQ(t.Advise([](com::DISPID, const std::wstring&, const com::VariantArray&) {}, cookie),
            com::CONNECT_E_CANNOTCONNECT);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(LocalServerTest, SubscriberThatDoesNotReadMissesEventsInsteadOfStallingOthers) {
  StartServer();
  com::Proxy reader = Create(L"Toy.Singleton");
  com::Proxy idle = Create(L"Toy.Singleton");
  int readerGot = 0, idleGot = 0;
  std::uint32_t cookie;
  ASSERT_EQ(reader.Advise([&](com::DISPID, const std::wstring&, const com::VariantArray&) { ++readerGot; }, cookie),
            com::S_OK);
  ASSERT_EQ(idle.Advise([&](com::DISPID, const std::wstring&, const com::VariantArray&) { ++idleGot; }, cookie),
            com::S_OK);
  // 40 events of 200 000 bytes each: far beyond what the idle subscriber's socket and queue hold.
  const int kEvents = 40;
  std::wstring big(100000, L'x');
  for (int i = 0; i < kEvents; ++i)
    ASSERT_EQ(reader.Invoke(L"FireText", com::DISPATCH_METHOD, {Variant(big)}).hr, com::S_OK);
  EXPECT_EQ(readerGot, kEvents);
  while (idle.GetConnection()->PumpEvents(2000)) {
  }
  EXPECT_GT(idleGot, 0);
  EXPECT_LT(idleGot, kEvents);
}

std::string Frame(const std::string& payload) {
  std::uint32_t n = static_cast<std::uint32_t>(payload.size());
  std::string out(reinterpret_cast<const char*>(&n), 4);
  return out + payload;
}

TEST_F(LocalServerTest, MalformedFramesCloseOnlyTheirConnection) {
  StartServer();
  com::Proxy s = Create(L"Toy.Singleton");
  std::string deep(1, '\x02');
  deep += std::string("\x01\x00\x00\x00\x01\x00\x00\x00\x00\x00\x01\x00\x00\x00",
                      14);  // handle 1, by DISPID 0, kind 1, 1 arg
  for (int i = 0; i <= com::wire::kMaxDepth + 1; ++i) deep += std::string("\x0c\x20\x01\x00\x00\x00", 6);
  deep += std::string("\x00\x00", 2);
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"short", Frame(std::string("\x02\x01\x00", 3))},
      {"over the cap", std::string("\x00\x00\x00\x7f", 4)},
      {"empty frame", std::string("\x00\x00\x00\x00", 4)},
      {"unknown message", Frame("\x42")},
      {"unknown VT",
       Frame(std::string("\x02\x01\x00\x00\x00\x00\x01\x00\x00\x00\x01\x00\x01\x00\x00\x00\x63\x00", 18))},
      {"too deep", Frame(deep)},
      {"unknown handle", Frame(std::string("\x03\x63\x00\x00\x00", 5))},
  };
  for (const auto& c : cases) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = com::SocketPath(kAppId);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The first handle of the connection exists, so only the malformed part is at fault.
    std::string create = std::string("\x01", 1);
    std::string clsid = platform::text::ToUtf16Le(kThingClsid);
    std::uint32_t units = static_cast<std::uint32_t>(clsid.size() / 2);
    create += std::string(reinterpret_cast<const char*>(&units), 4) + clsid + std::string("\x00", 1);
    std::string all = Frame(create) + c.bytes;
    ASSERT_EQ(send(fd, all.data(), all.size(), MSG_NOSIGNAL), static_cast<ssize_t>(all.size()));
    // The reply to the creation, then the end of the connection.
    char buf[4096];
    ssize_t n;
    std::size_t total = 0;
    pollfd p{fd, POLLIN, 0};
    bool closed = false;
    while (poll(&p, 1, 20000) == 1) {
      n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      total += static_cast<std::size_t>(n);
    }
    EXPECT_TRUE(closed) << c.what;
    EXPECT_GT(total, 0u) << c.what;
    close(fd);
    // The other connection is served still.
    EXPECT_EQ(s.Invoke(L"Value", com::DISPATCH_PROPERTYGET).hr, com::S_OK) << c.what;
  }
}

// A connection on the raw socket, for requests sent without reading the replies.
int RawConnection() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = com::SocketPath(kAppId);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(LocalServerTest, RepliesOfAClientThatDoesNotReadStayBounded) {
  StartServer();
  int fd = RawConnection();
  ASSERT_GE(fd, 0);
  // The singleton (handle 1), then 50 calls of 4 MB replies each, none of them read yet.
  const int kCalls = 50;
  const int kChars = 2000000;
  com::wire::Writer create(com::wire::kCreate);
  create.Text(kSingletonClsid);
  create.U8(0);
  std::string all = create.Frame();
  for (int i = 0; i < kCalls; ++i) {
    com::wire::Writer call(com::wire::kInvoke);
    call.U32(1);
    call.U8(com::wire::kByName);
    call.Text(L"Big");
    call.U16(com::DISPATCH_METHOD);
    call.U32(1);
    call.Value(Variant(kChars), {});
    all += call.Frame();
  }
  ASSERT_EQ(send(fd, all.data(), all.size(), MSG_NOSIGNAL), static_cast<ssize_t>(all.size()));
  // Another connection is served meanwhile (its requests come after all of the silent one's),
  // and the server holds about one reply and its queue bound for the silent one, not the 200 MB
  // of all its replies.
  com::Proxy s = Create(L"Toy.Singleton");
  com::CallResult queued = s.Invoke(L"QueuedBytes", com::DISPATCH_PROPERTYGET);
  ASSERT_EQ(queued.hr, com::S_OK);
  EXPECT_LT(queued.value.RawInt(), 3 * (kChars * 2 + (1 << 20)));
  // Once it reads, every reply comes, in order.
  com::wire::FrameBuffer in;
  int replies = 0;
  char buf[65536];
  pollfd p{fd, POLLIN, 0};
  while (replies < kCalls + 1 && poll(&p, 1, 60000) == 1) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.Append(buf, static_cast<std::size_t>(n));
    std::string payload;
    while (in.Next(payload)) {
      com::wire::Reader r(payload);
      ASSERT_EQ(r.U8(), com::wire::kReply);
      EXPECT_EQ(r.I32(), com::S_OK);
      ++replies;
    }
  }
  EXPECT_EQ(replies, kCalls + 1);
  close(fd);
}

TEST_F(LocalServerTest, AReplyLargerThanAFrameSaysSoAndTheConnectionGoesOn) {
  StartServer();
  com::Proxy s = Create(L"Toy.Singleton");
  // 9 000 000 characters are 18 000 000 bytes on the wire, past the 16 MiB of a frame.
  com::CallResult big = s.Invoke(L"Big", com::DISPATCH_METHOD, {Variant(9000000)});
  EXPECT_EQ(big.hr, com::E_OUTOFMEMORY);
  EXPECT_FALSE(big.written);
  com::CallResult fits = s.Invoke(L"Big", com::DISPATCH_METHOD, {Variant(8000000)});
  EXPECT_EQ(fits.hr, com::S_OK);
  EXPECT_EQ(fits.value.RawString().size(), 8000000u);
}

TEST_F(LocalServerTest, HandlesOfAConnectionAreBounded) {
  const int kMax = 20;
  StartServer(kMax);
  com::Proxy s = Create(L"Toy.Singleton");
  std::vector<com::Proxy> things;
  com::ActivationOptions o;
  o.mayStartServer = false;
  com::HRESULT last = com::S_OK;
  for (int i = 0; i < 3 * kMax && com::Succeeded(last); ++i) {
    com::CallResult r = s.GetConnection()->Create(kThingClsid);
    last = r.hr;
    if (com::Succeeded(r.hr)) things.push_back(com::Proxy::FromResult(s.GetConnection(), r.value));
  }
  EXPECT_EQ(last, com::E_OUTOFMEMORY);
  // The singleton is one of the connection's handles; a refused object was never made.
  EXPECT_EQ(things.size(), static_cast<std::size_t>(kMax - 1));
  EXPECT_EQ(LiveThings(s), kMax - 1);
  // An object returned as a result counts as well.
  EXPECT_EQ(
      things[0]
          .Invoke(L"Echo", com::DISPATCH_METHOD, {Variant::Object(std::make_shared<com::RemoteObject>(s.Handle()))})
          .hr,
      com::S_OK);
  // A release makes room again; another connection has bounds of its own.
  ASSERT_EQ(things.back().Release(), com::S_OK);
  EXPECT_EQ(s.GetConnection()->Create(kThingClsid).hr, com::S_OK);
  com::Proxy other = Create(L"Toy.Thing");
  EXPECT_FALSE(other.IsNull());
}

// Forks a client that creates a Thing and echoes through it; its answer arrives on the pipe.
pid_t EchoClient(int done) {
  return Child([done] {
    std::shared_ptr<com::Connection> c;
    if (com::Failed(com::Connection::Connect(com::SocketPath(kAppId), c))) return 1;
    com::CallResult r = c->Create(kThingClsid);
    if (com::Failed(r.hr)) return 2;
    com::CallResult e =
        c->Invoke(com::Proxy::FromResult(c, r.value).Handle(), L"Echo", com::DISPATCH_METHOD, {Variant(9)});
    (void)!write(done, "d", 1);
    return e.hr == com::S_OK && e.value.RawInt() == 9 ? 0 : 3;
  });
}

TEST_F(LocalServerTest, AClientTakingEveryDescriptorLeavesASecondClientServed) {
  // 128 descriptors: one connection's calls may keep a quarter of them.
  StartServer(0, 128);
  com::Proxy s = Create(L"Toy.Singleton");
  std::vector<com::Proxy> things;
  com::HRESULT last = com::S_OK;
  for (int i = 0; i < 200 && com::Succeeded(last); ++i) {
    com::CallResult r = s.GetConnection()->Create(kThingClsid);
    last = r.hr;
    if (com::Succeeded(r.hr)) things.push_back(com::Proxy::FromResult(s.GetConnection(), r.value));
  }
  EXPECT_EQ(last, com::E_OUTOFMEMORY);
  EXPECT_LE(things.size(), 40u);
  // Calls that would open more are refused too; a release is served and makes room.
  EXPECT_EQ(things[0].Invoke(L"Echo", com::DISPATCH_METHOD, {Variant(1)}).hr, com::E_OUTOFMEMORY);
  ASSERT_EQ(things.back().Release(), com::S_OK);
  things.pop_back();
  EXPECT_EQ(things[0].Invoke(L"Echo", com::DISPATCH_METHOD, {Variant(1)}).hr, com::S_OK);
  int done[2];
  ASSERT_EQ(pipe(done), 0);
  pid_t second = EchoClient(done[1]);
  pollfd p{done[0], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 30000), 1);
  if (p.revents == 0) kill(second, SIGKILL);
  EXPECT_EQ(ExitCode(second), 0);
  close(done[0]);
  close(done[1]);
}

// The processor time a process has used, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  return utime + stime;
}

TEST_F(LocalServerTest, AFailedAcceptWaitsInsteadOfSpinning) {
  StartServer(0, 64);
  com::Proxy s = Create(L"Toy.Singleton");
  ASSERT_EQ(s.Invoke(L"Hog", com::DISPATCH_METHOD).hr, com::S_OK);
  // The taking runs before the next call is read.
  ASSERT_EQ(s.Invoke(L"Value", com::DISPATCH_PROPERTYGET).hr, com::S_OK);
  int done[2];
  ASSERT_EQ(pipe(done), 0);
  pid_t second = EchoClient(done[1]);
  // The second client waits in the backlog: for a second of that, the server idles.
  long before = CpuTicks(server_);
  auto start = std::chrono::steady_clock::now();
  pollfd p{done[0], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 1000), 0);
  long used = CpuTicks(server_) - before;
  double wallTicks =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * sysconf(_SC_CLK_TCK);
  EXPECT_LT(used, wallTicks / 2) << "the server spun on its listener";
  // The existing connection is served all along; once descriptors are free the second one is too.
  ASSERT_EQ(s.Invoke(L"Unhog", com::DISPATCH_METHOD).hr, com::S_OK);
  EXPECT_EQ(poll(&p, 1, 30000), 1);
  if (p.revents == 0) kill(second, SIGKILL);
  EXPECT_EQ(ExitCode(second), 0);
  close(done[0]);
  close(done[1]);
}

TEST_F(LocalServerTest, FailFastActivationAnswersAtOnce) {
  com::Proxy p;
  com::ActivationOptions o;
  o.mayStartServer = false;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(com::CreateInstance(L"Toy.Singleton", o, p), com::CO_E_SERVER_EXEC_FAILURE);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(com::CreateInstance(L"Toy.Missing", o, p), com::CO_E_CLASSSTRING);
  EXPECT_EQ(com::CreateInstance(L"{0E0E0E0E-9999-2222-3333-444444444444}", o, p), com::REGDB_E_CLASSNOTREG);
}

TEST_F(LocalServerTest, ActivationStartsTheRegisteredService) {
  platform::service::ServiceConfig cfg;
  cfg.displayName = L"ToyService";
  cfg.programPath = platform::text::FromUtf8(SelfPath());
  ASSERT_EQ(platform::service::CreateService("ToyService", cfg), 0u);
  ASSERT_EQ(com::RegisterAppId(platform::registry::Hive::LocalMachine, kAppId, L"ToyService"), 0);
  com::Proxy p;
  ASSERT_EQ(com::CreateInstance(L"Toy.Singleton", {}, p), com::S_OK);
  EXPECT_EQ(p.Invoke(L"Value", com::DISPATCH_PROPERTYGET).value.RawString(), L"initial");
  platform::service::ServiceStatus st;
  ASSERT_EQ(platform::service::QueryServiceStatus("ToyService", st), 0u);
  EXPECT_EQ(st.currentState, platform::service::kRunning);
  ASSERT_EQ(platform::service::ControlService("ToyService", platform::service::kControlStop, st, 20000), 0u);
  EXPECT_TRUE(WaitUntil([&] {
    return platform::service::QueryServiceStatus("ToyService", st) == 0 &&
           st.currentState == platform::service::kStopped;
  }));
}

TEST_F(LocalServerTest, ActivationStartsTheLocalServerWhichEndsAfterItsLastClient) {
  {
    com::Proxy p;
    ASSERT_EQ(com::CreateInstance(L"Toy.Thing", {}, p), com::S_OK);
    EXPECT_EQ(p.Invoke(L"Echo", com::DISPATCH_METHOD, {Variant(5)}).value.RawInt(), 5);
  }
  // With its last client gone the server ends and takes its socket with it.
  // (Probing by connecting would keep it busy: look for the socket file instead.)
  EXPECT_TRUE(WaitUntil([&] { return access(com::SocketPath(kAppId).c_str(), F_OK) != 0; }));
}

// Runs the toy client as `user`, with `groups` as its supplementary groups; its output line.
std::string RunAs(const std::string& user, const std::string& groups) {
  struct passwd* pw = getpwnam(user.c_str());
  if (!pw) return "no such user";
  std::string cmd = "ORVIK_TOY_MODE=client setpriv --reuid=" + user + " --regid=" + std::to_string(pw->pw_gid) +
                    (groups.empty() ? " --clear-groups " : " --groups=" + groups + " ") + SelfPath() + " 2>&1";
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[256];
  // The last line is the client's (the test runner's banner comes first).
  while (std::fgets(buf, sizeof buf, f)) out = buf;
  pclose(f);
  return out;
}

TEST_F(LocalServerTest, OtherUsersAreRefusedAndGroupMembersDeniedFeedMembers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a user";
  const std::string user = "orvikcomtest";
  const std::string group = "orvikcomgrp";
  std::system(("userdel " + user + " >/dev/null 2>&1; groupdel " + group + " >/dev/null 2>&1").c_str());
  // The account files may be locked a moment by another test making users: try again then.
  bool made = false;
  for (int i = 0; i < 50 && !made; ++i) {
    made = std::system(("getent group " + group + " >/dev/null || groupadd " + group +
                        " && useradd -M -N -s /usr/sbin/nologin " + user)
                           .c_str()) == 0;
    if (!made) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(made);
  struct Cleanup {
    std::string cmd;
    ~Cleanup() { std::system(cmd.c_str()); }
  } cleanup{"userdel " + user + " >/dev/null 2>&1; groupdel " + group + " >/dev/null 2>&1"};
  struct group* g = getgrnam(group.c_str());
  ASSERT_NE(g, nullptr);
  gid_t gid = g->gr_gid;
  std::filesystem::create_directories(com::SocketFolder());
  ASSERT_EQ(chown(com::SocketFolder().c_str(), 0, gid), 0);
  ASSERT_EQ(chmod(com::SocketFolder().c_str(), 0750), 0);
  StartServer();
  struct stat st {};
  ASSERT_EQ(stat(com::SocketPath(kAppId).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, gid);
  // Not a member: no way in.
  std::string outsider = RunAs(user, "");
  EXPECT_EQ(outsider.substr(0, 8), "80080005") << outsider;
  // A member: served, but not the feed members.
  std::string member = RunAs(user, group);
  EXPECT_EQ(member, "00000000 00000000 80070005\n") << member;
  // The peer check holds even where the socket's mode would let the caller in.
  ASSERT_EQ(chmod(com::SocketFolder().c_str(), 0755), 0);
  ASSERT_EQ(chmod(com::SocketPath(kAppId).c_str(), 0666), 0);
  outsider = RunAs(user, "");
  EXPECT_EQ(outsider.substr(0, 8), "80010108") << outsider;
}

}  // namespace
