// What the commit of one batch costs the B+tree store on disk, on the committing thread alone,
// by the batch's size: each batch is prepared untimed and committed timed, as the persistence
// loop's commit thread does, into a store that already holds 100,000 streams. The updates are a
// stream add's three (the entry, a field of the stream's internal companion key, and the
// stream's meta head and entries-added fields), over random streams.
//
//   build/kv/disk/btree/kv_disk_btree_btree_commit_bench [--benchmark_filter=...]
//
// Counters: the page faults of the committing thread per add ("faults/add": the file is mapped
// for reading, and a commit reads the pages it copies through the map), the pages the file grew
// by per add ("fresh/add": pages past the file's last page in use), the entries
// per leaf once the runs are done (which falls as the leaves' fill does), and the adds per
// second of committing-thread CPU. A
// commit copies every page its transaction touched, whole, to a new place in the file: each
// leaf once however many of the batch's updates it takes. An add touches two leaves (its
// stream's fields and, elsewhere in the tree, its stream's last entries), so over many streams
// the pages per add fall only as a batch's adds come to share leaves, that is, as batches grow.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kv/disk/btree/btree_database.h"
#include "kv/disk/database.h"

namespace kv::disk::btree {
namespace {

constexpr int kStreams = 100000;

std::string KeyName(uint32_t n) {
  char k[32];
  std::snprintf(k, sizeof k, "stream:%06u", n);
  return k;
}

// A figure of the store's Stats() line ("name=value ..."), or -1.
int64_t StatOf(const std::string& stats, const std::string& name) {
  const size_t at = stats.find(" " + name + "=");
  if (at == std::string::npos) return -1;
  return std::stoll(stats.substr(at + name.size() + 2));
}

// An empty directory of this name under the temporary one.
std::filesystem::path FreshDir(const std::string& name) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// A store in `dir`, its queue trimmed up to what is written (as on a server without replicas).
base::Result<std::unique_ptr<Database>> OpenStore(const std::filesystem::path& dir) {
  Options o;
  o.Path = dir.string();
  o.TrimSequence = [] { return std::numeric_limits<uint64_t>::max(); };
  return NewDatabaseWith(o);
}

// The page faults of this thread so far.
int64_t ThreadFaults() {
  struct rusage u;
  if (::getrusage(RUSAGE_THREAD, &u) != 0) return 0;
  return static_cast<int64_t>(u.ru_minflt + u.ru_majflt);
}

void BM_CommitStreamAdds(benchmark::State& state) {
  const size_t adds = static_cast<size_t>(state.range(0));
  const std::filesystem::path dir =
      FreshDir("btree_commit_bench_" + std::to_string(::getpid()) + "_" + std::to_string(adds));
  auto db = OpenStore(dir);
  if (!db.ok()) {
    state.SkipWithError(db.error().ToString().c_str());
    return;
  }
  std::mt19937 rng(20261221);
  uint64_t seq = 0, ms = 1700000000000;
  std::vector<uint64_t> added(kStreams, 0);
  std::vector<Field> batch;
  auto add = [&](uint32_t n) {
    std::string key = KeyName(n);
    std::string id(16, '\0');
    ++ms;
    for (int i = 0; i < 8; ++i) id[i] = static_cast<char>(ms >> (56 - 8 * i));
    Field e = Field::FieldSet(std::string(InternalKeyPrefix()) + key, std::move(id),
                              std::string(91, 'e'));
    e.seq = ++seq;
    batch.push_back(std::move(e));
    Field head = Field::FieldSet(key, "AH", std::string(108, 'h'));
    head.seq = ++seq;
    batch.push_back(std::move(head));
    Field count = Field::FieldSet(key, "AI", std::to_string(++added[n]));
    count.seq = ++seq;
    batch.push_back(std::move(count));
  };
  auto commit = [&]() -> bool {
    auto p = (*db)->Prepare(batch, nullptr, [] {});
    return p.ok() && *p && (*db)->Commit(**p).ok();
  };
  // Every stream with its main value and two entries first.
  for (uint32_t n = 0; n < kStreams; ++n) {
    Field m = Field::MainValue(KeyName(n), std::string(40, 'm'));
    m.seq = ++seq;
    batch.push_back(std::move(m));
    add(n);
    add(n);
    if (batch.size() >= 32768 || n + 1 == kStreams) {
      if (!commit()) state.SkipWithError("fill failed");
      batch.clear();
    }
  }
  int64_t faults = 0, fresh = 0;
  for (auto _ : state) {
    state.PauseTiming();
    batch.clear();
    for (size_t i = 0; i < adds; ++i) add(rng() % kStreams);
    const int64_t before = ThreadFaults();
    const int64_t last_page = StatOf((*db)->Stats(), "last_page");
    state.ResumeTiming();
    if (!commit()) state.SkipWithError("commit failed");
    state.PauseTiming();
    faults += ThreadFaults() - before;
    fresh += StatOf((*db)->Stats(), "last_page") - last_page;
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations() * adds);
  state.counters["faults/add"] = static_cast<double>(faults) / n;
  state.counters["fresh/add"] = static_cast<double>(fresh) / n;
  const std::string stats = (*db)->Stats();
  state.counters["entries/leaf"] = static_cast<double>(StatOf(stats, "entries")) /
                                   static_cast<double>(StatOf(stats, "leaf_pages"));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * adds));
  (void)(*db)->Close();
  std::filesystem::remove_all(dir);
}

// Adds per batch: a third of the updates of the loop's usual largest batch (32,768), its halves
// and its doubles, 32,768 adds (98,304 updates) and 66,666 (199,998 updates: about the store's
// own bound, BatchUpdates); every case commits about 131,000 adds in all, so that the tree grows
// alike.
BENCHMARK(BM_CommitStreamAdds)->Arg(2730)->Iterations(48)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitStreamAdds)->Arg(5461)->Iterations(24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitStreamAdds)->Arg(10922)->Iterations(12)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitStreamAdds)->Arg(21845)->Iterations(6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitStreamAdds)->Arg(32768)->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitStreamAdds)->Arg(43690)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitStreamAdds)->Arg(66666)->Iterations(2)->Unit(benchmark::kMillisecond);

// What preparing a batch of main values costs the writer's thread (the persistence loop, which
// prepares the next batch while the store commits the last): MSET's updates over 100,000 keys,
// each known to be stored already (as the writer's hints say once the keys are written), in a
// batch of the store's size. Nothing is committed: Prepare alone is timed.
void BM_PrepareMainValues(benchmark::State& state) {
  const size_t updates = static_cast<size_t>(state.range(0));
  const std::filesystem::path dir = FreshDir("btree_prepare_bench_" + std::to_string(::getpid()));
  auto db = OpenStore(dir);
  if (!db.ok()) {
    state.SkipWithError(db.error().ToString().c_str());
    return;
  }
  std::mt19937 rng(20261231);
  std::vector<Field> batch;
  uint64_t seq = 0;
  for (auto _ : state) {
    state.PauseTiming();
    batch.clear();
    for (size_t i = 0; i < updates; ++i) {
      Field f = Field::MainValue(KeyName(rng() % kStreams), "xxx");
      f.seq = ++seq;
      f.known_stored = true;
      batch.push_back(std::move(f));
    }
    state.ResumeTiming();
    auto p = (*db)->Prepare(batch, nullptr, [] {});
    if (!p.ok() || !*p) state.SkipWithError("prepare failed");
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * updates));
  (void)(*db)->Close();
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_PrepareMainValues)->Arg(200000)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kv::disk::btree

BENCHMARK_MAIN();
