/*
 * Runs a service on the real runtime and turns its callbacks into text lines and counters that a
 * test thread can wait for. The fixture starts the runtime, the service registers itself with the
 * service manager when constructed, and its callbacks then report to a journal under that
 * journal's mutex. A service is ended by queueing its clean-up, which deactivates it; collections
 * are then run until it has deleted itself and the journal's count shows it. The journal is held
 * by reference and must therefore outlive the services that write to it.
 */
#pragma once
// A test-only service on the runtime's framework, and a journal its callbacks write to.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "keelson/runtime/async/dll_init.h"
#include "keelson/runtime/net/overlapped_socket.h"
#include "keelson/runtime/async/service.h"
#include "keelson/runtime/async/service_manager.h"
#include "keelson/runtime/async/socket_event_worker.h"
#include "keelson/runtime/tests/runtime_test_support.h"

namespace framework_test {

// What the services saw, in order; outlives them.
struct Journal {
  // Guards the lines and the counters below; a change to them is followed by a notify on `cv`.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> lines;
  int deleted = 0, deletePending = 0, hooks = 0, unhooks = 0;

  void Add(const std::string& s) {
    std::lock_guard<std::mutex> l(m);
    lines.push_back(s);
    cv.notify_all();
  }
  // The predicate runs with `m` held, so it reads the fields directly and must not call Add or
  // Count, which would lock the same non-recursive mutex again. The result is the predicate's last
  // answer; with 0 seconds this is a single check without waiting.
  template <typename F>
  bool WaitFor(F pred, int seconds = 10) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(seconds), pred);
  }
  // Compares whole lines and searches from the start, so a line added before the call satisfies it
  // at once. To wait for a repeat, count the lines in a WaitFor predicate.
  bool WaitLine(const std::string& s) {
    return WaitFor([&] {
      for (auto& x : lines)
        if (x == s) return true;
      return false;
    });
  }
  int Count(const std::string& s) {
    std::lock_guard<std::mutex> l(m);
    int n = 0;
    for (auto& x : lines)
      if (x == s) ++n;
    return n;
  }
};

class TestService : public CService {
 public:
  explicit TestService(Journal& j) : m_journal(j) {
    m_pSocket = new COverlappedSocket;
    CServiceManager::GetSingleton()->RegisterService(this);
  }
  ~TestService() override { delete m_pSocket; }

  void DeleteSelf() override {
    // The reference is taken out first because `m_journal` is gone after `delete this`. Counting
    // after the delete means that a test seeing `deleted` rise knows the destructor has finished.
    Journal& j = m_journal;
    delete this;
    std::lock_guard<std::mutex> l(j.m);
    ++j.deleted;
    j.cv.notify_all();
  }
  void DeletePending() override {
    std::lock_guard<std::mutex> l(m_journal.m);
    ++m_journal.deletePending;
    m_journal.cv.notify_all();
  }
  bool HookTimerEvent(uint32_t, CTimerSource*, bool) override { return false; }
  bool HookSocketEvent(CSocketSource*, bool hook) override {
    std::lock_guard<std::mutex> l(m_journal.m);
    ++(hook ? m_journal.hooks : m_journal.unhooks);
    return true;
  }
  bool HandleTimerEvent(uint32_t id, void*) override {
    // The hook runs before the line is added, so whoever waits for the line also sees what the
    // hook did. OnAcceptComplete keeps the same order.
    if (onTimer) onTimer(id);
    m_journal.Add("timer " + std::to_string(id));
    return true;
  }
  void Notify(CService*, int32_t, void*) override {}
  void CleanUp() override {
    UnhookSocketEvent(m_pConnectRequest);
    UnhookSocketEvent(m_pCloseRequest);
    m_pSocket->Cleanup();
    CServiceManager::GetSingleton()->DeactivateService(this);
    // Added last: once a test sees this line, the socket has been cleaned up and the deactivation
    // call has returned.
    m_journal.Add("cleanup");
  }
  void OnConnect(bool timedOut) override { m_journal.Add(timedOut ? "connect timed out" : "connect"); }
  void OnDisconnect(bool timedOut) override {
    // Here the line comes before the hook, so waiting for it does not prove that `onDisconnect`
    // has run. OnReadComplete has this order too.
    m_journal.Add(timedOut ? "disconnect timed out" : "disconnect");
    if (onDisconnect) onDisconnect();
  }
  void OnAcceptComplete(uint32_t bytes, uint32_t status) override {
    if (onAccept) onAccept(status);
    m_journal.Add("accept " + std::to_string(bytes) + " " + std::to_string(status));
  }
  void OnReadComplete(char* buffer, int32_t seq, uint32_t bytes, uint32_t status) override {
    // Sequence, bytes, status: five bytes read as sequence 0 with status 0 give "read 0 5 0".
    m_journal.Add("read " + std::to_string(seq) + " " + std::to_string(bytes) + " " + std::to_string(status));
    if (onRead) onRead(buffer, bytes, status);
  }
  void OnWriteComplete(char*, int32_t seq, uint32_t bytes, uint32_t status) override {
    m_journal.Add("write " + std::to_string(seq) + " " + std::to_string(bytes) + " " + std::to_string(status));
  }

  void PostReceive(uint32_t capacity = 4096) {
    // The buffer starts zeroed, so text shorter than the capacity is already terminated when
    // `onRead` gets it.
    m_pSocket->ReceiveAsync(static_cast<char*>(std::calloc(1, capacity)), capacity, 0, this);
  }
  void PostSend(const std::string& data) {
    // The send may complete after this call returns, when the caller's string may be gone, so it
    // works on a heap copy.
    char* b = static_cast<char*>(std::malloc(data.size()));
    std::memcpy(b, data.data(), data.size());
    m_pSocket->SendAsync(b, static_cast<uint32_t>(data.size()), 0, this);
  }
  COverlappedSocket& Socket() { return *m_pSocket; }
  CSocketAddress& Local() { return m_LocalAddress; }
  CSocketAddress& Remote() { return m_RemoteAddress; }

  std::function<void(uint32_t)> onAccept;
  std::function<void(char*, uint32_t, uint32_t)> onRead;
  std::function<void()> onDisconnect;
  std::function<void(uint32_t)> onTimer;

 protected:
  Journal& m_journal;
};

// The runtime started in a scratch program folder for the length of a test.
class FrameworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scratch folder must exist before the runtime starts, and TearDown removes it only after
    // the runtime has stopped.
    m_home = std::make_unique<runtime_test::ScratchHome>();
    CDllInit::Initialize();
  }
  void TearDown() override {
    CDllInit::Uninitialize();
    m_home.reset();
  }
  // Runs collections until the predicate holds (the collector's own timer runs every 10 s).
  // The predicate is tested under the journal's lock, so that a journal on the test's stack is
  // never destroyed while a deletion is still writing to it.
  template <typename F>
  bool CollectUntil(Journal& journal, F pred) {
    // At most 200 rounds with 20 ms pauses, so about 4 seconds plus the collections themselves
    // before giving up.
    for (int i = 0; i < 200; ++i) {
      CServiceManager::GetSingleton()->OnGarbageCollection();
      if (journal.WaitFor(pred, 0)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  template <typename F>
  bool CollectUntil(F pred) {
    // For services that write to the fixture's journal; a test with a journal of its own passes it
    // to the other overload.
    return CollectUntil(m_journal, pred);
  }
  _tagServiceInfo Counts(CWaitableBase* s) {
    _tagServiceInfo info;
    // A failed look-up marks the test as failed but does not end it; `info` is still returned.
    EXPECT_TRUE(CServiceManager::GetSingleton()->GetCounts(s, info));
    return info;
  }

  std::unique_ptr<runtime_test::ScratchHome> m_home;
  // A fixture member outlives TearDown, so callbacks that run while the runtime stops still have a
  // journal to write to.
  Journal m_journal;
};

// A listening test service on 127.0.0.1 with a system-chosen port.
inline TestService* MakeListener(Journal& j, CSocketAddress& addr) {
  auto* l = new TestService(j);
  l->Socket().Create();
  CSocketAddress any(0x7F000001u, 0);
  l->Socket().Bind(any);
  l->Socket().Listen(512);
  socklen_t len = sizeof(sockaddr_in);
  getsockname(l->Socket().GetHandle(), addr, &len);
  return l;
}

// Ends a service: its clean-up, then collection and deletion.
inline void EndService(TestService* s) { s->QueueCleanup(); }

}  // namespace framework_test
