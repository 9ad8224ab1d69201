// The server core's hot paths: a transfer's rate update (rate map, sums, statistics map), a
// counter update, and the per-thread connection check made before every database operation.
// Run by hand: build/bench/server_core_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "halyard/server/db_connection_cache.h"
#include "halyard/server/ftp_server.h"
#include "keelson/schema/ado_manager.h"
#include "platform/text/text.h"

namespace {

using halyard::CDBConnectionCache;
using halyard::CFTPServer;

// One server object on a temporary program folder for the whole run.
class Fixture {
 public:
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvik-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    setenv("ORVIK_HOME", dir_.c_str(), 1);
    setenv("ORVIK_IPC_NAMESPACE", ("orvik-bench-" + std::to_string(getpid())).c_str(), 1);
    const std::string db = dir_ + "/orvik.mdb";
    std::ofstream(dir_ + "/config.xml") << "<?xml version=\"1.0\"?>\n<CONFIGURATION><DATABASE ConnectionString=\""
                                        << "Provider=Microsoft.Jet.OLEDB.4.0; data source=" << db
                                        << "\"/></CONFIGURATION>\n";
    server_ = CFTPServer::CreateSingleton().get();
  }
  ~Fixture() {
    CFTPServer::DestroySingleton();
    CDBConnectionCache::ReleaseSingleton();
    std::filesystem::remove_all(dir_);
  }
  CFTPServer* Server() { return server_; }

 private:
  std::string dir_;
  CFTPServer* server_ = nullptr;
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

// Rate updates of as many running downloads as there are benchmark threads.
void BM_DownloadRateUpdate(benchmark::State& state) {
  CFTPServer* server = Shared().Server();
  const int32_t transfer = 1000 + state.thread_index();
  double rate = 1024;
  for (auto _ : state) {
    server->SetDownloadRate(transfer, rate);
    rate += 1;
  }
  server->RemoveDownloadRate(transfer);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DownloadRateUpdate)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_StatisticsUpdate(benchmark::State& state) {
  CFTPServer* server = Shared().Server();
  for (auto _ : state) benchmark::DoNotOptimize(server->UpdateServerStatistics());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatisticsUpdate)->Threads(1)->Threads(8)->UseRealTime();

// The check of the calling thread's connection: one "Select NULL" under the cache lock.
void BM_ConnectionCheck(benchmark::State& state) {
  Shared();
  CDBConnectionCache::Ref cache = CDBConnectionCache::GetSingleton();
  for (auto _ : state) benchmark::DoNotOptimize(cache->GetConnectionPtr());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConnectionCheck)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
