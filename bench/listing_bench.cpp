// Listing a folder of 10 000 files: collecting the entries, ordering them and formatting the
// LIST, NLST and MLSD lines, and the whole listing with its file written.
//   build/bench/listing_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "halyard/vfs/folder_data.h"
#include "platform/text/text.h"

namespace {

using halyard::CFolderData;
using halyard::CListingContext;
using halyard::CListingOrder;

constexpr int kFiles = 10000;

// The folder all the benchmarks here list, with the CFolderData over it. A failed setup step
// aborts, since timings over an incomplete folder would mean nothing.
struct Tree {
  Tree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvik-listing-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    setenv("ORVIK_HOME", dir.c_str(), 1);
    // The listed files get a subfolder of their own, so anything else written under dir stays out
    // of the listing and the count remains kFiles.
    std::filesystem::create_directory(dir + "/files");
    for (int i = 0; i < kFiles; ++i) {
      const std::string p = dir + "/files/file-" + std::to_string(i) + ".dat";
      const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0644);
      if (fd < 0) std::abort();
      // Sizes run from 1 to 10 bytes: file 0 gets 1, file 9 gets 10, file 10 gets 1 again. The
      // length never passes the ten characters of the literal.
      if (::write(fd, "0123456789", 1 + i % 10) < 0) std::abort();
      ::close(fd);
    }
    folder = std::make_unique<CFolderData>(platform::text::FromUtf8(dir + "/files"), L"/", halyard::FOLDER_TYPE_SPECIAL,
                                           31, 15, 1);
    // Formats the facts of one entry as a line ending in CR LF. It captures nothing, so it does
    // not depend on where the Tree lives.
    context.formatFacts = [](const CListingContext::Facts& f) {
      return platform::text::Format(L"type=%s;size=%I64d;modify=%.6f;perm=%s; %s\r\n", f.type.c_str(), f.size,
                                    f.modified, f.permissions.c_str(), f.name.c_str());
    };
  }
  ~Tree() {
    // The folder object goes before the directory it refers to is deleted.
    folder.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
  std::unique_ptr<CFolderData> folder;
  CListingContext context;
};

Tree& Shared() {
  // Built on the first call, before that benchmark's timed loop starts, then shared by the later
  // ones and removed at program exit.
  static Tree t;
  return t;
}

// Each iteration builds the complete text for all entries, so a reported time covers the whole
// folder, while items per second counts single entries.
void Run(benchmark::State& state, bool nlst, bool mlsd, CListingOrder order = {}) {
  Tree& t = Shared();
  size_t bytes = 0;
  for (auto _ : state) {
    std::wstring text = t.folder->BuildListingText(L"*.*", false, nlst, t.context, mlsd, order);
    // Counts wide characters, not encoded bytes, hence the counter name "chars".
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["entries"] = kFiles;
  state.counters["chars"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_ListLines(benchmark::State& state) { Run(state, false, false); }
// Only the order differs from BM_ListLines, so the gap between the two is the cost of that
// ordering.
void BM_ListLinesByTime(benchmark::State& state) { Run(state, false, false, {false, true}); }
void BM_NlstLines(benchmark::State& state) { Run(state, true, false); }
void BM_MlsdLines(benchmark::State& state) { Run(state, false, true); }

void BM_ListingFile(benchmark::State& state) {
  Tree& t = Shared();
  for (auto _ : state) {
    std::wstring path = t.folder->BuildListing(L"*.*", false, false, t.context, false, {});
    // BuildListing answers the path of the file it wrote; an empty one marks the run as failed
    // instead of reporting a time.
    if (path.empty()) state.SkipWithError("the listing file could not be written");
    benchmark::DoNotOptimize(path);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

BENCHMARK(BM_ListLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListLinesByTime)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlstLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MlsdLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListingFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
