// The hot paths of the engine framework: the liveness test and count changes every delivery
// makes, timer creation and deletion, and the wait-record bookkeeping, with many objects live.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <vector>

#include "halyard/engine/service_base_manager.h"
#include "halyard/engine/timed_destruction.h"
#include "halyard/engine/waitable_timer_engine_manager.h"

namespace {

using namespace halyard;

// An engine object whose overrides do nothing, so that the timings show the cost of the managers
// and not of the object.
class CIdle : public CEngineBase {
 public:
  void Destroy() override {}
  void AbortPendingOperations() override {}
  void CleanUp() override {}
};

// Shared by the benchmark's threads, each of which may be the first to need more objects.
std::vector<std::unique_ptr<CIdle>>& Population(size_t n) {
  static std::vector<std::unique_ptr<CIdle>> objects;
  static std::mutex lock;
  // The lock covers growth alone, and the returned reference is used after it is released. That
  // holds because the threads of one run ask for the same n: the first one fills the list and the
  // others find it long enough.
  std::lock_guard<std::mutex> guard(lock);
  CServiceBaseManager* r = CServiceBaseManager::GetSingleton().get();
  while (objects.size() < n) {
    objects.push_back(std::make_unique<CIdle>());
    r->RegisterObject(objects.back().get(), L"CIdle::BENCH");
  }
  return objects;
}

void BM_DeliveryLivenessAndCount(benchmark::State& state) {
  auto& objects = Population(static_cast<size_t>(state.range(0)));
  CServiceBaseManager* r = CServiceBaseManager::GetSingleton().get();
  size_t i = 0;
  for (auto _ : state) {
    // Each thread starts its own index at 0, so threads walk the same objects and can meet on the
    // same counts.
    CEngineBase* o = objects[i++ % objects.size()].get();
    r->IncrementPendingIO(o);
    benchmark::DoNotOptimize(r->GetEventSource(o));
    r->DecrementPendingIO(o);
  }
}
BENCHMARK(BM_DeliveryLivenessAndCount)->Arg(100)->Arg(1000)->Arg(10000)->Threads(1)->Threads(4);

void BM_TimerCreateDelete(benchmark::State& state) {
  auto& objects = Population(100);
  CWaitableTimerEngineManager* t = CWaitableTimerEngineManager::GetSingleton().get();
  for (auto _ : state) {
    uint32_t id = t->CreateTimer(objects[0].get(), 901, 3600000, 0, 0);
    t->DeleteTimer(id);
    // The repeated call times the deletion of an id that has just been given up.
    t->DeleteTimer(id);
  }
}
BENCHMARK(BM_TimerCreateDelete);

void BM_WaitRecordBookkeeping(benchmark::State& state) {
  CTimedDestruction* td = CTimedDestruction::GetSingleton().get();
  std::vector<CSocketEventWait*> listed;
  // The records are listed before the timed loop, so AddWait is not part of the measurement.
  for (int64_t i = 0; i < state.range(0); ++i) {
    listed.push_back(new CSocketEventWait);
    td->AddWait(listed.back());
  }
  size_t i = 0;
  for (auto _ : state) {
    // The index wraps, so after one pass the loop marks records that were marked before.
    CSocketEventWait* r = listed[i++ % listed.size()];
    benchmark::DoNotOptimize(td->Contains(r));
    td->MarkReleased(r);
  }
}
BENCHMARK(BM_WaitRecordBookkeeping)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
