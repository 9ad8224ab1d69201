#include "halyard/server/real_time_stats.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <limits>
#include <mutex>
#include <thread>

#include "halyard/common/diagnostics.h"
#include "platform/com/client.h"
#include "platform/service/service.h"

namespace halyard {

namespace com = platform::com;

namespace {

// The automation server's server object and its service.
constexpr const wchar_t* kServerClsid = L"{BA637BA2-B00A-461C-B312-CE060053DFD9}";
constexpr const char* kAutomationService = "Bowsprit";
constexpr const wchar_t* kSite = L"CRealTimeStatsWorker::Execute";
// How long the feed's thread lets requests gather after a batch.
constexpr std::chrono::milliseconds kGatherTime{1};

com::Variant Number(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) v = std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) v = std::numeric_limits<int32_t>::min();
  return com::Variant(static_cast<int>(v));
}

// The member called for each request type, by type.
constexpr const wchar_t* kMembers[] = {
    L"AddServerLog",      L"AddClientLog",    L"AddClientUploadHistory", L"AddClientDownloadHistory",
    L"SetClientActivity", L"SetClientFolder", L"SetClientTransferStats", L"AddClient",
    L"DelClient",         L"Reset",           L"Internal_AddIPBan",      L"Internal_RemoveIPBan",
};

// The call of one request type: its member and arguments; false for a type that makes none.
bool CallOf(const CRealTimeStatsRequest& r, const wchar_t*& member, com::VariantArray& args) {
  if (r.type < 0 || r.type >= static_cast<int32_t>(std::size(kMembers))) return false;
  member = kMembers[r.type];
  const com::Variant id(static_cast<int>(r.connectionID));
  switch (r.type) {
    case 0: args = {r.text1}; break;
    case 6:
      args = {id};
      for (int64_t n : r.numbers) args.push_back(Number(n));
      break;
    case 7:
      // The password is never sent: the automation server has no use for it.
      args = {id, r.text2, std::wstring(), r.text3, r.text4, com::Variant::Date(com::NowLocal())};
      break;
    case 8: args = {id}; break;
    case 9: args = {}; break;
    case 10:
    case 11: args = {std::wstring(L"global"), r.text1}; break;
    default: args = {id, r.text1}; break;  // the session's log line, history, activity or folder
  }
  return true;
}

}  // namespace

struct CRealTimeStatsWorker::State {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<CRealTimeStatsRequest> queue;
  // Taken out of the queue by the thread with its batch and still waiting behind the request
  // being delivered: they count towards the bound as if they were still queued.
  std::atomic<std::size_t> taken{0};
  bool running = false;
  bool stopping = false;
  // The thread sleeps for the next request: only then does a producer wake it.
  bool idle = false;
  // Set when the stop gave up waiting: what is left of the batch is dropped like the queue.
  std::atomic<bool> abandoned{false};
  std::function<bool()> enabled;
  // Kept between requests while it works: each request still gets its own server object.
  std::shared_ptr<com::Connection> connection;

  void Run();
  // Delivers the request, or drops it when the feed setting is off or the automation service is
  // not running; `serviceDown` carries that last answer through a batch.
  void Execute(const CRealTimeStatsRequest& request, bool& serviceDown);
  // One attempt on the kept connection; false when the connection turned out to be gone.
  bool Deliver(const wchar_t* member, const com::VariantArray& args);
};

CRealTimeStatsWorker& CRealTimeStatsWorker::Instance() {
  static CRealTimeStatsWorker worker;
  return worker;
}

void CRealTimeStatsWorker::Start(std::function<bool()> enabled) {
  Stop(0);  // a feed left running by an earlier server gives way
  auto state = std::make_shared<State>();
  state->enabled = std::move(enabled);
  state->running = true;
  {
    std::lock_guard<std::mutex> g(m_slot);
    m_state = state;
  }
  std::thread([state] { state->Run(); }).detach();
}

void CRealTimeStatsWorker::Stop(int drainMs) {
  std::shared_ptr<State> state;
  {
    std::lock_guard<std::mutex> g(m_slot);
    state = std::move(m_state);
  }
  if (!state) return;
  std::unique_lock<std::mutex> g(state->lock);
  state->stopping = true;
  state->changed.notify_all();
  state->changed.wait_for(g, std::chrono::milliseconds(drainMs), [&] { return !state->running; });
  // Whatever is left is dropped; the thread ends after the delivery it may be in.
  state->queue.clear();
  state->abandoned.store(true);
  state->changed.notify_all();
}

std::shared_ptr<CRealTimeStatsWorker::State> CRealTimeStatsWorker::Current() {
  std::lock_guard<std::mutex> g(m_slot);
  return m_state;
}

bool CRealTimeStatsWorker::Queue(CRealTimeStatsRequest request) {
  std::shared_ptr<State> state = Current();
  if (!state) return false;
  std::lock_guard<std::mutex> g(state->lock);
  if (!state->running || state->queue.size() + state->taken.load(std::memory_order_relaxed) >= kMaxQueued) return false;
  state->queue.push_back(std::move(request));
  // A thread at work takes this request with the rest of its next batch: no wake-up needed.
  if (state->idle) state->changed.notify_all();
  return true;
}

bool CRealTimeStatsWorker::IsRealTimeStatsServiceRunning() {
  platform::service::ServiceStatus status;
  return platform::service::QueryServiceStatus(kAutomationService, status) == 0 &&
         status.currentState == platform::service::kRunning;
}

void CRealTimeStatsWorker::State::Run() {
  std::unique_lock<std::mutex> g(lock);
  std::deque<CRealTimeStatsRequest> batch;
  for (;;) {
    idle = true;
    changed.wait(g, [&] { return stopping || !queue.empty(); });
    idle = false;
    if (queue.empty()) break;
    // Everything queued so far in one go: producers and this thread meet on the lock once per
    // batch rather than once per request.
    batch.swap(queue);
    taken.store(batch.size(), std::memory_order_relaxed);
    g.unlock();
    // An automation server found not running is not asked again for the rest of the batch: all
    // of it was queued before that answer, and under load a batch holds a dozen requests per
    // login, each of which would repeat the status query.
    bool serviceDown = false;
    for (CRealTimeStatsRequest& request : batch) {
      if (abandoned.load()) break;
      taken.fetch_sub(1, std::memory_order_relaxed);
      Execute(request, serviceDown);
    }
    batch.clear();
    g.lock();
    // A moment for the next requests to gather: under load they arrive faster than they are
    // dropped or delivered, and a thread that went to sleep after each batch would be woken
    // for every few of them. Producers do not wake it meanwhile; a stop does.
    changed.wait_for(g, kGatherTime, [&] { return stopping; });
  }
  running = false;
  connection.reset();
  changed.notify_all();
}

void CRealTimeStatsWorker::State::Execute(const CRealTimeStatsRequest& request, bool& serviceDown) {
  // The status test comes before any activation, so a stopped automation server costs nothing.
  if (enabled && !enabled()) {
    connection.reset();
    return;
  }
  if (serviceDown || !IsRealTimeStatsServiceRunning()) {
    serviceDown = true;
    connection.reset();
    return;
  }
  const wchar_t* member = nullptr;
  com::VariantArray args;
  if (!CallOf(request, member, args)) return;
  try {
    // A kept connection may have outlived the server it led to: one fresh activation follows.
    if (connection && Deliver(member, args)) return;
    connection.reset();
    com::ActivationOptions options;
    options.mayStartServer = false;
    std::shared_ptr<com::Connection> fresh;
    com::ThrowIfFailed(com::Connection::Activate(kServerClsid, options, fresh));
    connection = fresh;
    if (!Deliver(member, args)) throw com::ComError(com::RPC_E_DISCONNECTED);
  } catch (const com::ComError& e) {
    RecordComException(e, kSite, false);
  }
}

bool CRealTimeStatsWorker::State::Deliver(const wchar_t* member, const com::VariantArray& args) {
  com::CallResult created = connection->Create(kServerClsid);
  if (!connection->Connected()) return false;
  com::ThrowIfFailed(created.hr);
  com::Proxy server = com::Proxy::FromResult(connection, created.value);
  if (server.IsNull()) throw com::ComError(com::E_NOINTERFACE);
  com::CallResult r = server.Invoke(member, com::DISPATCH_METHOD, args);
  server.Release();
  if (!connection->Connected()) return false;
  com::ThrowIfFailed(r.hr);
  return true;
}

bool QueueRealTimeStats(CRealTimeStatsRequest request) {
  return CRealTimeStatsWorker::Instance().Queue(std::move(request));
}

}  // namespace halyard
