/*
 * Runs real scripts through a CScriptPool or the shared CScriptThreadManager and judges them by
 * what they leave behind: the files they write, the combined event answers and the error texts a
 * reporter collects. The fixture gives a test its own folder and pool; the shared-thread tests do
 * without it and use the process-wide manager. Calls that complete on the pool can be checked at
 * once, while timer expiries and requests whose caller gave up are polled for with Eventually. The
 * stop event is process-wide too, so a test that sets it must close it again.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "halyard/common/stop_event.h"
#include "halyard/scripting/script_event_source.h"
#include "halyard/scripting/script_manager.h"
#include "halyard/scripting/script_pool.h"
#include "halyard/scripting/script_thread_manager.h"
#include "halyard/scripting/script_timer.h"
#include "halyard/scripting/type_info_file_manager.h"
#include "platform/text/encoding.h"

namespace com = platform::com;
using com::Variant;
using namespace halyard;

namespace {

// A stand-in for a session's Client object: two of the session events and one property.
const com::ClassInfo& TestClientClass() {
  // Built once, on first use, so its address stays the same for the whole run; the registry tests
  // compare that address.
  static const com::ClassInfo info = [] {
    com::ClassInfo c;
    c.name = L"Client";
    c.clsid = kClientClassId;
    c.members = {{L"Name", 1, com::DISPATCH_PROPERTYGET, {}, com::VT_BSTR}};
    c.events = {{L"OnLogin", 1900, com::DISPATCH_METHOD, {com::VT_BSTR}, com::VT_BOOL},
                {L"OnUpload", 1925, com::DISPATCH_METHOD, {com::VT_BSTR}, com::VT_BOOL}};
    return c;
  }();
  return info;
}

class TestClient : public CScriptObject {
 public:
  explicit TestClient(std::wstring name) : CScriptObject(TestClientClass()), m_name(std::move(name)) {}
  // Answers the name whichever member is asked for, which is enough because Name is the only
  // member in the table.
  com::HRESULT Invoke(const com::CallContext&, const com::MemberInfo&, com::VariantArray&,
                      std::optional<Variant>& result) override {
    result = Variant(m_name);
    return com::S_OK;
  }

 private:
  std::wstring m_name;
};

// These must match the event ids in the class table above, since an event is fired by id alone.
constexpr DISPID kOnLogin = 1900;
constexpr DISPID kOnUpload = 1925;

// Waits for a condition, polling; generous for a busy machine.
bool Eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts, and a limit of zero still tests once.
  return condition();
}

// A missing file gives an empty list, just like an empty one, so a test can poll before the script
// has created it.
std::vector<std::string> ReadLines(const std::filesystem::path& p) {
  std::vector<std::string> lines;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Literal of a path for a script.
std::wstring Quoted(const std::filesystem::path& p) { return L"\"" + platform::text::FromUtf8(p.string()) + L"\""; }

// A script started through Start is stopped again in TearDown. A test that creates its script
// directly has to add it to m_scripts itself to get the same treatment.
class ScriptHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes that run side by side out of each
    // other's folders; whatever an earlier run left under the same name is removed first.
    m_dir = std::filesystem::temp_directory_path() / ("script_host_test_" + std::to_string(::getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(m_dir);
    std::filesystem::create_directories(m_dir);
    // The reporter captures this fixture and can be called while the test thread reads the list,
    // hence the lock. TearDown has to take it out before the fixture is destroyed.
    CScriptManager::SetErrorReporter([this](const std::wstring& text) {
      std::lock_guard<std::mutex> lock(m_errorsLock);
      m_errors.push_back(text);
    });
    m_pool = std::make_shared<CScriptPool>();
    // An explicit time-out replaces the server's SCRIPT_TIMEOUT, so the tests do not depend on the
    // configuration.
    m_pool->SetTimeoutMs(10000);
    ASSERT_TRUE(m_pool->Start());
  }
  void TearDown() override {
    // The order matters: stopping a script is itself a request, so the pool must still be running,
    // and the reporter is removed only after the pool has stopped, so that errors reported while
    // the scripts quit are still collected.
    for (auto& s : m_scripts) m_pool->StopScript(s);
    m_scripts.clear();
    m_pool->Stop();
    CScriptManager::SetErrorReporter(nullptr);
    std::filesystem::remove_all(m_dir);
  }

  // Returns once the script's top-level code has run, so files written there can be read straight
  // away. The expected true means only that the request completed: a script with a syntax error,
  // or one in a language that is not run, passes here as well.
  CScriptManager::Ref Start(const std::shared_ptr<CScriptObject>& client, const std::wstring& text,
                            const std::wstring& name = L"test.js") {
    auto script = CScriptManager::Create(client, nullptr, m_pool, text, name);
    EXPECT_TRUE(m_pool->StartScript(script));
    m_scripts.push_back(script);
    return script;
  }

  // Returns a copy made under the lock, so the caller can go through it while further errors
  // arrive.
  std::vector<std::wstring> Errors() {
    std::lock_guard<std::mutex> lock(m_errorsLock);
    return m_errors;
  }

  std::filesystem::path m_dir;
  CScriptPool::Ref m_pool;
  std::vector<CScriptManager::Ref> m_scripts;
  std::mutex m_errorsLock;
  std::vector<std::wstring> m_errors;
};

}  // namespace

// The cases fix how answers combine in handler order. A false stays whatever follows; a true gives
// way to a false but not to the number 5; an answer that is no boolean is replaced by the next
// one, even by an empty one, so 5 followed by nothing leaves nothing.
TEST(ScriptEventResultTest, FalseFromAnyHandlerStays) {
  struct Case {
    std::vector<Variant> answers;
    Variant combined;
  };
  const Case cases[] = {
      {{Variant(true), Variant(false), Variant(true)}, Variant(false)},
      {{Variant(false), Variant(L"text"), Variant()}, Variant(false)},
      {{Variant(true), Variant(5)}, Variant(true)},
      {{Variant(true), Variant(false)}, Variant(false)},
      {{Variant(5), Variant(L"last")}, Variant(L"last")},
      {{Variant(5), Variant()}, Variant()},
  };
  for (const auto& c : cases) {
    // Starts empty, as the result of a new request does, and takes the answers in one after
    // another.
    Variant result;
    for (const auto& a : c.answers) CombineEventResult(result, a);
    EXPECT_EQ(result, c.combined);
  }
}

TEST(TypeInfoFileManagerTest, TimerAndSocketTablesByClassId) {
  CTypeInfoFileManager::Ref m = CTypeInfoFileManager::GetSingleton();
  // The id is written in lower case and without braces, and must find the timer's table in this
  // form too.
  const com::ClassInfo* timer = m->GetTypeInfoOfGuid(L"8c96ab4d-648b-41cd-b0bc-c2e81ba58f17");
  ASSERT_NE(timer, nullptr);
  EXPECT_NE(timer->Find(3600, com::DISPATCH_METHOD), nullptr);
  ASSERT_EQ(timer->events.size(), 1u);
  EXPECT_EQ(timer->events[0].dispid, 3700);
  EXPECT_NE(m->GetTypeInfoOfGuid(kScriptSocketClassId), nullptr);
  EXPECT_EQ(m->GetTypeInfoOfGuid(L"{00000000-0000-0000-0000-000000000000}"), nullptr);
  m->RegisterClass(TestClientClass());
  // Compares addresses, not contents: the manager hands back the registered table itself, so a
  // table must outlive the manager it is registered with.
  EXPECT_EQ(m->GetTypeInfoOfGuid(kClientClassId), &TestClientClass());
}

TEST(TypeInfoFileManagerTest, AfterTheReleaseANewManagerKnowsTheBuiltInClassesOnly) {
  CTypeInfoFileManager::Ref m = CTypeInfoFileManager::GetSingleton();
  // The manager obtained above already fills the slot, so creating one is refused with null.
  EXPECT_EQ(CTypeInfoFileManager::CreateSingleton(), nullptr);
  m->RegisterClass(TestClientClass());
  CTypeInfoFileManager::ReleaseSingleton();
  // The released one still answers the user that holds it.
  EXPECT_EQ(m->GetTypeInfoOfGuid(kClientClassId), &TestClientClass());
  CTypeInfoFileManager::Ref fresh = CTypeInfoFileManager::GetSingleton();
  // The old manager is still held by m, so its address cannot have been reused and a different
  // pointer really means a new object.
  ASSERT_NE(fresh, m);
  EXPECT_EQ(fresh->GetTypeInfoOfGuid(kClientClassId), nullptr);
  EXPECT_NE(fresh->GetTypeInfoOfGuid(kScriptTimerClassId), nullptr);
}

TEST_F(ScriptHostTest, ClientEventsReachHandlersAndAFalseVetoes) {
  auto client = std::make_shared<TestClient>(L"alice");
  auto log = m_dir / "login.txt";
  Start(client,
        L"function Client_OnLogin(user) {\n"
        L"  var f = FSO.CreateTextFile(" +
            Quoted(log) +
            L", true);\n"
            L"  f.WriteLine(Client.Name + ' ' + user); f.Close(); return true;\n"
            L"}\n"
            L"function Client_OnUpload(path) { return path.indexOf('.exe') < 0; }\n");
  // A second script listens to the same client, so each upload event below gets two answers that
  // have to be combined.
  Start(client, L"function Client_OnUpload(path) { return true; }\n", L"second.js");
  Variant r;
  // With a null session there is nothing to look up in the engine registry, and the event is
  // delivered.
  ASSERT_TRUE(m_pool->FireClientEvent(nullptr, client, kOnLogin, {Variant(L"alice")}, &r));
  EXPECT_EQ(r, Variant(true));
  EXPECT_EQ(ReadLines(log), std::vector<std::string>{"alice alice"});
  // In '/a.exe' indexOf finds '.exe' at 2, and 2 < 0 is false, a veto. In '/a.txt' it gives -1, so
  // the first script answers true as well.
  ASSERT_TRUE(m_pool->FireClientEvent(nullptr, client, kOnUpload, {Variant(L"/a.exe")}, &r));
  EXPECT_EQ(r, Variant(false));  // the first script's veto stays though the second says true
  ASSERT_TRUE(m_pool->FireClientEvent(nullptr, client, kOnUpload, {Variant(L"/a.txt")}, &r));
  EXPECT_EQ(r, Variant(true));
  // Not a session event: completed without calling anything.
  r = Variant(7);
  ASSERT_TRUE(m_pool->FireClientEvent(nullptr, client, 4242, {}, &r));
  // The 7 is gone: a completed request overwrites the caller's variable even when no handler
  // answered, whereas a call that does not complete leaves it alone.
  EXPECT_TRUE(r.IsEmpty());
  EXPECT_TRUE(Errors().empty());
}

TEST_F(ScriptHostTest, AStoppingServiceIsAnsweredAtOnceAndItsScriptsStillQuit) {
  // Left unanswered, each call would wait out this time-out and report it as failed.
  m_pool->SetTimeoutMs(3000);
  auto client = std::make_shared<TestClient>(L"alice");
  auto log = m_dir / "login.txt";
  CScriptManager::Ref script =
      Start(client, L"function Client_OnLogin(user) { FSO.CreateTextFile(" + Quoted(log) + L", true).Close(); }\n");
  ASSERT_TRUE(script->IsRunning());
  CreateStopEvent();
  SetStopEvent();
  // Closes the stop event even when an assertion leaves the test early. It runs before TearDown,
  // which would otherwise find the service still stopping, as would the tests that follow.
  struct Restore {
    ~Restore() { CloseStopEvent(); }
  } restore;
  Variant r;
  // True although no handler ran: the request counts as completed, so the caller does not wait out
  // its 3 seconds.
  EXPECT_TRUE(m_pool->FireClientEvent(nullptr, client, kOnLogin, {Variant(L"alice")}, &r));
  EXPECT_FALSE(std::filesystem::exists(log));  // nothing is delivered while the service stops
  EXPECT_TRUE(m_pool->StopScript(script));
  EXPECT_FALSE(script->IsRunning());
  // The script has been stopped already, so TearDown is left nothing to stop.
  m_scripts.clear();
}

TEST_F(ScriptHostTest, SyntaxErrorIsReportedWithItsLine) {
  Start(nullptr, L"var a = 1;\nvar b = 2;\nvar c = ;\n", L"broken.js");
  auto errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // text begins with this prefix.
  EXPECT_EQ(errors[0].rfind(L"Scripting error in [broken.js]. Description=[", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find(L"Line=[3] Source=var c = ;"), std::wstring::npos) << errors[0];
}

TEST_F(ScriptHostTest, OnlyJavaScriptFilesRun) {
  auto marker = m_dir / "ran.txt";
  const std::wstring text = L"FSO.CreateTextFile(" + Quoted(marker) + L", true).Close();\n";
  for (const wchar_t* name : {L"a.vbs", L"a.pl", L"a.pys", L"a.txt"}) {
    Start(nullptr, text, name);
    // Start has waited for its request, so a missing marker means that the text was not run, not
    // that it is late.
    EXPECT_FALSE(std::filesystem::exists(marker)) << platform::text::ToUtf8(name);
  }
  // The extension is compared without regard to case, so the same text that was passed over four
  // times now runs.
  EXPECT_EQ(CScriptManager::LanguageOfFile(L"UPPER.JS"), L"JScript");
  Start(nullptr, text, L"UPPER.JS");
  EXPECT_TRUE(std::filesystem::exists(marker));
}

// The handler catches everything and loops again, so the interruption has to end the script
// without its own catch being able to swallow it. The reported line is 2 because the loops stand
// after the first line break of the text.
TEST_F(ScriptHostTest, EndlessHandlerIsInterruptedAndThePoolGoesOn) {
  // Set before the script starts, because a script keeps the time-out it was started with.
  m_pool->SetTimeoutMs(1000);
  auto client = std::make_shared<TestClient>(L"bob");
  Start(client,
        L"function Client_OnLogin(u) {\n  for (;;) { try { for (;;) {} } catch (e) {} }\n}\n"
        L"function Client_OnUpload(p) { return false; }\n",
        L"spin.js");
  Variant r;
  // The answer is not checked: the caller's wait and the engine's limit are both one second, and
  // either can end first. For the same reason the error is polled for.
  m_pool->FireClientEvent(nullptr, client, kOnLogin, {Variant(L"bob")}, &r);
  ASSERT_TRUE(Eventually([&] { return !Errors().empty(); }));
  auto errors = Errors();
  EXPECT_NE(errors[0].find(L"Scripting error in [spin.js]"), std::wstring::npos);
  EXPECT_NE(errors[0].find(L"interrupted"), std::wstring::npos) << errors[0];
  EXPECT_NE(errors[0].find(L"Line=[2]"), std::wstring::npos) << errors[0];
  // The same script on the same thread must still answer, so the interruption ends the one call
  // and not the script.
  ASSERT_TRUE(m_pool->FireClientEvent(nullptr, client, kOnUpload, {Variant(L"x")}, &r));
  EXPECT_EQ(r, Variant(false));
}

TEST_F(ScriptHostTest, ACallerThatStopsWaitingLeavesTheRequestToTheWorker) {
  auto client = std::make_shared<TestClient>(L"carol");
  auto done = m_dir / "done.txt";
  // The script keeps the time-out it started with (10 s), so its handler outlives the caller's
  // shorter wait.
  Start(client, L"function Client_OnLogin(u) { ScriptTimer.Sleep(1500); FSO.CreateTextFile(" + Quoted(done) +
                    L", true).Close(); return false; }\n"
                    L"function Client_OnUpload(p) { return true; }\n");
  // The caller gives up after 200 ms, while the handler sleeps for 1500 ms and stays well inside
  // the script's own 10 s.
  m_pool->SetTimeoutMs(200);
  Variant r(L"untouched");
  EXPECT_FALSE(m_pool->FireClientEvent(nullptr, client, kOnLogin, {Variant(L"carol")}, &r));
  // A late answer goes into the request record, which the worker still holds, and never into the
  // variable of a caller that has left.
  EXPECT_EQ(r, Variant(L"untouched"));
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(done); }));
  // Raised again because the next event queues behind the handler, which may still be finishing
  // when its file appears; 200 ms could be too short for that.
  m_pool->SetTimeoutMs(10000);
  ASSERT_TRUE(m_pool->FireClientEvent(nullptr, client, kOnUpload, {Variant(L"x")}, &r));
  EXPECT_EQ(r, Variant(true));
}

namespace {

// A loopback listener of the kernel's choosing that accepts and never answers; its port.
struct SilentListener {
  // The address asks for port 0, so the kernel picks a free one and getsockname reads it back. The
  // port stays 0 if any step fails, which is what the tests assert on. Nobody calls accept: the
  // kernel completes the connection in the listen queue, so a script's Connect succeeds and its
  // Receive finds nothing to read.
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && ::listen(fd, 4) == 0)
      port = ntohs(addr.sin_port);
  }
  ~SilentListener() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  int port = 0;
};

// Scripts that wait outside the engine once they have written their marker file.
std::vector<std::pair<const wchar_t*, std::wstring>> WaitingScripts(int port) {
  // Each script loops for ever, so ending a single sleep or receive is not enough, as the next
  // turn would begin another; the script itself has to be interrupted. Together they cover a busy
  // engine, a host object's sleep and a blocking socket read.
  return {{L"spin", L"for (;;) {}"},
          {L"sleep", L"for (;;) ScriptTimer.Sleep(60000);"},
          {L"receive",
           L"ScriptSocket.Connect('127.0.0.1', " + std::to_wstring(port) + L"); for (;;) ScriptSocket.Receive();"}};
}

}  // namespace

TEST_F(ScriptHostTest, WaitsOfHostObjectsEndAtTheTimeoutAndThePoolGoesOn) {
  SilentListener listener;
  ASSERT_GT(listener.port, 0);
  m_pool->SetTimeoutMs(1000);
  for (const auto& [name, wait] : WaitingScripts(listener.port)) {
    auto next = m_dir / (std::wstring(name) + L"-next.txt");
    // Its own start waits out the time-out.
    auto waiting = CScriptManager::Create(nullptr, nullptr, m_pool, wait + L"\n", std::wstring(name) + L".js");
    // The result is ignored, since the caller's wait and the script's limit are both one second
    // and either can end first.
    m_pool->StartScript(waiting);
    m_scripts.push_back(waiting);
    // Queued behind the waiting script: it runs once the time-out has ended that one, in about a
    // second (a sleep or a receive left alone lasts 60 s or 15 s).
    auto after = CScriptManager::Create(nullptr, nullptr, m_pool,
                                        L"FSO.CreateTextFile(" + Quoted(next) + L", true).Close();\n", L"next.js");
    // This caller may give up as well before the worker reaches its request. The request stays
    // queued, so the file and not the return value shows that it ran.
    m_pool->StartScript(after);
    m_scripts.push_back(after);
    // Twelve seconds is below both the 15 s receive and the 60 s sleep, so a wait that ran to its
    // natural end would fail here.
    EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(next); }, std::chrono::seconds(12)))
        << platform::text::ToUtf8(name);
  }
}

TEST_F(ScriptHostTest, AStopInterruptsRunningScriptsAtOnce) {
  SilentListener listener;
  ASSERT_GT(listener.port, 0);
  // Left alone, the start below would wait this long and then report a time-out.
  m_pool->SetTimeoutMs(120000);
  for (const auto& [name, wait] : WaitingScripts(listener.port)) {
    // Every round needs an event that is not yet set, or the script would meet a stopping service
    // before it had begun to run.
    CreateStopEvent();
    struct Restore {
      ~Restore() { CloseStopEvent(); }
    } restore;
    auto marker = m_dir / (std::wstring(name) + L".txt");
    auto script = CScriptManager::Create(nullptr, nullptr, m_pool,
                                         L"FSO.CreateTextFile(" + Quoted(marker) + L", true).Close();\n" + wait + L"\n",
                                         std::wstring(name) + L".js");
    m_scripts.push_back(script);
    bool started = false;
    // StartScript blocks until the script ends, so it runs on a thread of its own while this one
    // watches for the marker.
    std::thread starter([&] { started = m_pool->StartScript(script); });
    // An expectation and not an assertion: returning here would destroy a thread that has not been
    // joined, which ends the process. The marker also shows that the script is under way, so the
    // stop below interrupts it and does not merely prevent it from starting.
    EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(marker); })) << platform::text::ToUtf8(name);
    SetStopEvent();
    starter.join();
    // Read only after the join, which orders the other thread's write before this read. An
    // interrupted start still counts as a completed request.
    EXPECT_TRUE(started) << platform::text::ToUtf8(name);
    auto errors = Errors();
    ASSERT_FALSE(errors.empty()) << platform::text::ToUtf8(name);
    // The list grows from round to round, so the last entry is the one that belongs to this
    // script.
    EXPECT_NE(errors.back().find(L"interrupted"), std::wstring::npos) << platform::text::ToUtf8(errors.back());
  }
}

TEST_F(ScriptHostTest, AScriptsHeapIsBoundedAndItsSessionGoesOn) {
  auto client = std::make_shared<TestClient>(L"dora");
  // Created by hand because Start would run the script before its heap limit could be set. Joining
  // 2^19 empty elements with 'ab' gives 524287 x 2 = 1048574 characters, and the loop keeps up to
  // 64 such strings, far beyond the 16 MiB allowed.
  auto script = CScriptManager::Create(client, nullptr, m_pool,
                                       L"function Client_OnLogin(u) { var keep = [];"
                                       L" var mib = new Array(1 << 19).join('ab');"
                                       L" for (var i = 0; i < 64; i++) keep.push(mib + i); }\n"
                                       L"function Client_OnUpload(p) { return false; }\n",
                                       L"grow.js");
  script->SetHeapLimit(std::size_t(16) << 20);
  ASSERT_TRUE(m_pool->StartScript(script));
  m_scripts.push_back(script);
  Variant r;
  ASSERT_TRUE(m_pool->FireClientEvent(nullptr, client, kOnLogin, {Variant(L"dora")}, &r));
  auto errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(L"Scripting error in [grow.js]. Description=[Error: alloc failed]"), std::wstring::npos)
      << platform::text::ToUtf8(errors[0]);
  // Only the handler that ran out of memory failed; the script stays connected and its other
  // handler still vetoes.
  ASSERT_TRUE(m_pool->FireClientEvent(nullptr, client, kOnUpload, {Variant(L"x")}, &r));
  EXPECT_EQ(r, Variant(false));
}

TEST_F(ScriptHostTest, TimerTicksIntoAFileUntilStopped) {
  auto ticks = m_dir / "ticks.txt";
  // An expiry is queued to the pool and cannot run until the top-level code has finished there, so
  // id and n are set before the first OnTimer.
  auto script = Start(nullptr,
                      L"var id = ScriptTimer.StartTimer(1);\nvar n = 0;\n"
                      L"function ScriptTimer_OnTimer(t) {\n"
                      L"  if (t !== id) return;\n"
                      L"  var f = FSO.OpenTextFile(" +
                          Quoted(ticks) +
                          L", 8, true); f.WriteLine('tick ' + (++n)); f.Close();\n"
                          L"  if (n == 3) ScriptTimer.StopTimer(id);\n"
                          L"}\n");
  ASSERT_TRUE(Eventually([&] { return ReadLines(ticks).size() >= 3; }));
  // Polled separately because the handler writes its third line before it stops the timer, so the
  // file can be complete while the timer still exists.
  EXPECT_TRUE(Eventually([&] { return script->GetTimer()->TimerCount() == 0; }));
  // Read again once the timer has gone, with the exact content compared, so a missing or repeated
  // tick shows up.
  EXPECT_EQ(ReadLines(ticks), (std::vector<std::string>{"tick 1", "tick 2", "tick 3"}));
  EXPECT_TRUE(Errors().empty());
}

TEST_F(ScriptHostTest, StoppingAScriptEndsItsTimersAndEvents) {
  auto client = std::make_shared<TestClient>(L"dave");
  // A period of an hour keeps both timers from expiring during the test, so the count falls to 0
  // only because the script is stopped.
  auto script = Start(client,
                      L"ScriptTimer.StartTimer(3600); ScriptTimer.StartTimer(3600);\n"
                      L"function Client_OnUpload(p) { return false; }\n");
  EXPECT_EQ(script->GetTimer()->TimerCount(), 2u);
  EXPECT_EQ(client->Events().SinkCount(), 1u);
  ASSERT_TRUE(m_pool->StopScript(script));
  EXPECT_EQ(script->GetTimer()->TimerCount(), 0u);
  EXPECT_EQ(client->Events().SinkCount(), 0u);
  Variant r;
  // With no sink left the event still completes, and the empty answer shows that the script's
  // false was not asked for.
  ASSERT_TRUE(m_pool->FireClientEvent(nullptr, client, kOnUpload, {Variant(L"x")}, &r));
  EXPECT_TRUE(r.IsEmpty());
}

TEST_F(ScriptHostTest, SocketTalksToAListener) {
  // A socket bound to a loopback port of the kernel's choice, and that port.
  auto boundLoopback = [](int& port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (s >= 0) ::close(s);
      return -1;
    }
    port = ntohs(addr.sin_port);
    return s;
  };
  int port = 0;
  int listener = boundLoopback(port);
  ASSERT_GE(listener, 0);
  // Listening begins before the script starts, so its Connect succeeds even if the peer thread has
  // not reached accept yet.
  ASSERT_EQ(::listen(listener, 1), 0);
  // A port bound here but not listening refuses every connection while the test holds it.
  int closedPort = 0;
  int closed = boundLoopback(closedPort);
  ASSERT_GE(closed, 0);

  std::string received;
  std::thread peer([&] {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    char buf[64];
    // TCP keeps no message boundaries and 'ping' may arrive in pieces, so the peer gathers bytes
    // until the line break and only then replies.
    while (received.find('\n') == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      received.append(buf, static_cast<std::size_t>(n));
    }
    ::send(c, "pong", 4, 0);
    ::close(c);
  });
  auto out = m_dir / "reply.txt";
  // The whole exchange is top-level code, so the reply file is closed when Start returns. The
  // doubled backslash leaves an escape for the script to read, which makes it send a real line
  // break.
  Start(nullptr, L"var ok = ScriptSocket.Connect('127.0.0.1', " + std::to_wstring(port) +
                     L");\n"
                     L"var sent = ScriptSocket.Send('ping\\n');\n"
                     L"var reply = ScriptSocket.Receive();\n"
                     L"ScriptSocket.Close();\n"
                     L"var f = FSO.CreateTextFile(" +
                     Quoted(out) +
                     L");\n"
                     L"f.WriteLine(ok + ' ' + sent + ' ' + reply + ' [' + ScriptSocket.Receive() + ']');\n"
                     // A boolean handed to the host object is written in its text form.
                     L"f.WriteLine(ScriptSocket.Connect('127.0.0.1', " +
                     std::to_wstring(closedPort) +
                     L"));\n"
                     L"f.Close();\n");
  // The peer thread writes to received, so it must be joined before the text is compared.
  peer.join();
  ::close(listener);
  ::close(closed);
  EXPECT_EQ(received, "ping\n");
  // The empty brackets come from a Receive after Close, which gives an empty text and no error. In
  // the first line the script joins the booleans into text itself, giving 'true'; in the second
  // the host object converts one, giving 'False'.
  EXPECT_EQ(ReadLines(out), (std::vector<std::string>{"true true pong []", "False"}));
  EXPECT_TRUE(Errors().empty());
}

TEST_F(ScriptHostTest, FileSystemObjectAndDictionary) {
  auto a = m_dir / "a.txt";
  auto b = m_dir / "b.txt";
  auto sub = m_dir / "sub";
  auto out = m_dir / "out.txt";
  // Each step pushes its answer to r, which is written at the end as one line. The path made from
  // sub / "" ends in a separator, so MoveFile takes it as a folder and the file keeps its name
  // b.txt there.
  Start(nullptr,
        L"var r = [];\n"
        L"var t = FileSystemObject.CreateTextFile(" +
            Quoted(a) +
            L"); t.WriteLine('one'); t.Write('two'); t.Close();\n"
            L"r.push(FSO.FileExists(" +
            Quoted(a) + L"), FSO.FolderExists(" + Quoted(a) +
            L"));\n"
            L"FSO.CopyFile(" +
            Quoted(a) + L", " + Quoted(b) + L");\n" + L"try { FSO.CopyFile(" + Quoted(a) + L", " + Quoted(b) +
            L", false); } catch (e) { r.push(e.message); }\n"
            L"FSO.CreateFolder(" +
            Quoted(sub) + L");\n" + L"FSO.MoveFile(" + Quoted(b) + L", " + Quoted(sub / "") + L");\n" +
            L"var s = FSO.OpenTextFile(" + Quoted(sub / "b.txt") +
            L");\n"
            L"while (!s.AtEndOfStream) r.push(s.ReadLine()); s.Close();\n"
            L"try { FSO.OpenTextFile(" +
            Quoted(m_dir / "none") +
            L"); } catch (e) { r.push(e.message); }\n"
            L"FSO.DeleteFile(" +
            Quoted(a) + L"); FSO.DeleteFolder(" + Quoted(sub) +
            L");\n"
            L"r.push(FSO.FileExists(" +
            Quoted(a) + L"), FSO.FolderExists(" + Quoted(sub) +
            L"));\n"
            L"Dictionary.Add('k', 1); Dictionary.Add(2, 'two');\n"
            L"try { Dictionary.Add('k', 3); } catch (e) { r.push(e.number); }\n"
            L"r.push(Dictionary.Count, Dictionary.Item('k'), Dictionary.Exists(2), Dictionary.Exists('2'));\n"
            L"Dictionary.Remove('k'); r.push(Dictionary.Keys().join('|'), Dictionary.Items().join('|'));\n"
            L"var o = FSO.CreateTextFile(" +
            Quoted(out) + L"); o.WriteLine(r.join(',')); o.Close();\n");
  EXPECT_TRUE(Errors().empty()) << platform::text::ToUtf8(Errors().empty() ? L"" : Errors()[0]);
  std::ostringstream expected;
  // The error number is compared as a signed value: 0x800A01C9 becomes -2146827831. The refused
  // second Add changes nothing, so the count stays 2 and 'k' still holds 1. Keys keep their type:
  // the number 2 exists and the text '2' does not. After 'k' is removed, only 2 and 'two' remain.
  expected << "true,false,CopyFile: File already exists,one,two,OpenTextFile: File not found,false,false,"
           << static_cast<int>(0x800A01C9u) << ",2,1,true,false,2,two";
  EXPECT_EQ(ReadLines(out), std::vector<std::string>{expected.str()});
}

TEST_F(ScriptHostTest, TextBeyondTheBmpReadsBackEqualThroughTheFileSystemObject) {
  // Text files are written in the system's ANSI code page, and the bytes expected below are UTF-8,
  // so the test has a meaning only where that is the code page.
  if (platform::text::SystemAnsiCodePage() != platform::text::AnsiCodePage::kUtf8) GTEST_SKIP();
  auto file = m_dir / "smile.txt";
  auto out = m_dir / "out.txt";
  Start(nullptr,
        L"var w = 'smile-\U0001F600';\n"
        L"var t = FSO.CreateTextFile(" +
            Quoted(file) +
            L"); t.WriteLine(w); t.Close();\n"
            L"var s = FSO.OpenTextFile(" +
            Quoted(file) +
            L"); var back = s.ReadLine(); s.Close();\n"
            L"var o = FSO.CreateTextFile(" +
            Quoted(out) +
            L");\n"
            L"o.WriteLine((back === w) + ',' + back.length); o.Close();\n");
  EXPECT_TRUE(Errors().empty()) << platform::text::ToUtf8(Errors().empty() ? L"" : Errors()[0]);
  EXPECT_EQ(ReadLines(file), std::vector<std::string>{"smile-\xF0\x9F\x98\x80"});
  // Script strings count UTF-16 units: six for 'smile-' and two for the surrogate pair of U+1F600
  // make 8.
  EXPECT_EQ(ReadLines(out), std::vector<std::string>{"true,8"});
}

// Two threads fire events for different clients at the same time, and each handler keeps busy for
// 20 ms between its two marks. If handlers could overlap, their start and end lines would
// interleave in the shared log.
TEST(SharedScriptThreadTest, TwoOwnersNeverOverlap) {
  auto dir = std::filesystem::temp_directory_path() / ("script_shared_test_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto log = dir / "spans.txt";
  CScriptThreadManager::Ref manager = CScriptThreadManager::GetSingleton();
  std::vector<std::shared_ptr<TestClient>> clients;
  std::vector<CScriptManager::Ref> scripts;
  for (int i = 0; i < 2; ++i) {
    auto client = std::make_shared<TestClient>(L"owner" + std::to_wstring(i));
    // Each handler marks its start and end with the time and busies itself in between.
    auto script = CScriptManager::Create(
        client, nullptr, nullptr,
        L"function Mark(what) { var f = FSO.OpenTextFile(" + Quoted(log) +
            L", 8, true); f.WriteLine(what + ' ' + Client.Name + ' ' + new Date().getTime()); f.Close(); }\n"
            L"function Client_OnUpload(p) { Mark('start'); var end = new Date().getTime() + 20;"
            L" while (new Date().getTime() < end) {} Mark('end'); return true; }\n",
        L"owner.js");
    manager->InitScriptManager(script);
    clients.push_back(client);
    scripts.push_back(script);
  }
  constexpr int kRounds = 10;
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < kRounds; ++k) {
        Variant r;
        manager->FireClientEvent(nullptr, clients[i], kOnUpload, {Variant(L"x")}, &r);
      }
    });
  // All events have been answered or given up before the scripts are told to quit.
  for (auto& t : threads) t.join();
  for (auto& s : scripts) manager->QuitScriptManager(s);

  auto lines = ReadLines(log);
  // Two owners, ten rounds and two lines per handler make 40 lines. It has to be an assertion,
  // because the loop below reads lines in pairs; it also catches events that were lost, whose
  // results the threads do not check.
  ASSERT_EQ(lines.size(), 4u * kRounds);
  long long lastEnd = 0;
  for (std::size_t i = 0; i < lines.size(); i += 2) {
    std::istringstream start(lines[i]), end(lines[i + 1]);
    std::string w1, n1, w2, n2;
    long long t1 = 0, t2 = 0;
    start >> w1 >> n1 >> t1;
    end >> w2 >> n2 >> t2;
    // Every span closes before the next opens, and belongs to one owner.
    EXPECT_EQ(w1, "start");
    EXPECT_EQ(w2, "end");
    EXPECT_EQ(n1, n2);
    // Equality is allowed because the clock counts in milliseconds, so one handler may start in
    // the same millisecond in which the last one ended.
    EXPECT_GE(t1, lastEnd);
    EXPECT_GE(t2, t1);
    lastEnd = t2;
  }
  std::filesystem::remove_all(dir);
}

TEST_F(ScriptHostTest, ExampleScriptRuns) {
  const char* source = std::getenv("ORVIK_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  std::ifstream in(std::filesystem::path(source) / "examples/scripts/timer_log.js");
  ASSERT_TRUE(in);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The example's log goes into the test's folder.
  const std::string from = "\"/tmp/orvik-timer-example.log\"";
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos);
  auto log = m_dir / "example.log";
  text.replace(at, from.size(), platform::text::ToUtf8(Quoted(log)));
  auto script = Start(nullptr, platform::text::FromUtf8(text), L"timer_log.js");
  EXPECT_TRUE(Errors().empty()) << platform::text::ToUtf8(Errors().empty() ? L"" : Errors()[0]);
  auto lines = ReadLines(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" started"), std::string::npos);
  // The example leaves its timer running; TearDown ends it when it stops the script.
  EXPECT_EQ(script->GetTimer()->TimerCount(), 1u);
  // One expiry, delivered as the timer would.
  ASSERT_TRUE(m_pool->FireTimerEvent(script->GetTimer(), CScriptTimer::kOnTimer, {Variant(-1)}, nullptr));
  EXPECT_EQ(ReadLines(log).size(), 1u);  // not its id: ignored
}

TEST_F(ScriptHostTest, AnEventOfAGoneSessionCallsNothing) {
  auto client = std::make_shared<TestClient>(L"erin");
  auto marker = m_dir / "called.txt";
  Start(client,
        L"function Client_OnUpload(p) { FSO.CreateTextFile(" + Quoted(marker) + L").Close(); return false; }\n");
  // A session the engine registry does not know (never registered, or gone since).
  int stranger = 0;
  // The pointer leads to no session at all, which works because it is only looked up in the
  // registry and never dereferenced.
  auto* session = reinterpret_cast<CEngineBase*>(&stranger);
  Variant r(L"untouched");
  EXPECT_FALSE(m_pool->FireClientEvent(session, client, kOnUpload, {Variant(L"x")}, &r));
  EXPECT_EQ(r, Variant(L"untouched"));
  // The same request reaching the worker after the session went completes without a call.
  auto request = CScriptRequest::Make(CScriptRequest::kFireEvent, kOnUpload, {Variant(L"x")}, true);
  // Filled in by hand and passed to Execute, because FireClientEvent has just refused this session
  // and would not queue it. That leaves the check on the worker's side to stop the delivery.
  request->m_pSession = session;
  request->m_pClient = client;
  ASSERT_TRUE(m_pool->Execute(request));
  EXPECT_TRUE(request->m_result.IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(SharedScriptThreadTest, TimerEventsGoThroughTheSharedPool) {
  auto dir = std::filesystem::temp_directory_path() / ("script_shared_timer_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto ticks = dir / "ticks.txt";
  CScriptThreadManager::Ref manager = CScriptThreadManager::GetSingleton();
  // The third null means that the script has no pool of its own, so its expiries travel through
  // the manager to the shared script thread.
  auto script = CScriptManager::Create(nullptr, nullptr, nullptr,
                                       L"var id = ScriptTimer.StartTimer(1);\n"
                                       L"function ScriptTimer_OnTimer(t) { if (t === id) {"
                                       L" var f = FSO.OpenTextFile(" +
                                           Quoted(ticks) +
                                           L", 8, true); f.WriteLine('tick'); f.Close();"
                                           L" ScriptTimer.StopTimer(id); } }\n",
                                       L"shared_timer.js");
  manager->InitScriptManager(script);
  // Both conditions are needed: the handler writes its line before it stops the timer, so the line
  // alone does not show that the timer has gone.
  EXPECT_TRUE(Eventually([&] { return ReadLines(ticks).size() == 1 && script->GetTimer()->TimerCount() == 0; }));
  manager->QuitScriptManager(script);
  EXPECT_EQ(ReadLines(ticks), std::vector<std::string>{"tick"});
  std::filesystem::remove_all(dir);
}

// The release stops the shared pool on the releasing thread; while the service stops nothing
// makes a new one, and once it runs again the first use does.
TEST(SharedScriptThreadTest, ReleaseEndsThePoolAndAStopMakesNoNewOne) {
  CreateStopEvent();
  // A weak reference, so that the test does not keep the manager alive: a strong one would hold up
  // the release and put off the destruction that the test looks for.
  std::weak_ptr<CScriptThreadManager> first = CScriptThreadManager::GetSingleton();
  ASSERT_FALSE(first.expired());
  EXPECT_EQ(CScriptThreadManager::CreateSingleton(), nullptr);
  SetStopEvent();
  // Stopping blocks only the making of a new manager; one that exists is still handed out, so
  // sessions can finish with it.
  EXPECT_EQ(CScriptThreadManager::GetSingleton(), first.lock());
  CScriptThreadManager::ReleaseSingleton();
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(CScriptThreadManager::GetSingleton(), nullptr);
  // With the event closed the service no longer counts as stopping, so the next call may create a
  // manager again.
  CloseStopEvent();
  CScriptThreadManager::Ref again = CScriptThreadManager::GetSingleton();
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->GetPool().IsRunning());
}

TEST_F(ScriptHostTest, AVeryLongTimerPeriodDoesNotWrapRound) {
  auto ticks = m_dir / "ticks.txt";
  // 4294968 s in milliseconds is 704 ms past 2^32: wrapped, it would fire before the 1 s timer's
  // second tick.
  Start(nullptr,
        L"var longId = ScriptTimer.StartTimer(4294968);\nvar id = ScriptTimer.StartTimer(1);\n"
        L"function ScriptTimer_OnTimer(t) {\n"
        L"  var f = FSO.OpenTextFile(" +
            Quoted(ticks) +
            L", 8, true); f.WriteLine(t === id ? 'short' : 'long'); f.Close();\n"
            L"}\n");
  // StartTimer caps the long period at 4294967294 ms, nearly 50 days, so the first two lines can
  // come only from the one-second timer.
  ASSERT_TRUE(Eventually([&] { return ReadLines(ticks).size() >= 2; }));
  auto lines = ReadLines(ticks);
  // Only the first two lines are compared, as a further tick may have been added since the poll.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2), (std::vector<std::string>{"short", "short"}));
}
