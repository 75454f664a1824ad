// What the commit of one batch costs the LSM store on disk, per update, on the committing thread
// alone: batches of 32,768 updates (the persistence loop's largest) prepared untimed and
// committed timed, into memtables kept full of earlier versions of the same keys, as a write
// load over 100,000 keys leaves them.
//
//   build/kv/disk/lsm/kv_disk_lsm_lsm_apply_bench [--benchmark_filter=...]
//
// Cases: "sets", one main value per update over 100,000 keys (MSET, SET, INCR); "entries", a
// stream entry field and the stream's main value per XADD over 100,000 streams; "sets with
// queue", the sets with every update's record kept in the update queue (a replica that lags);
// and the first two on the store kept in memory (whose commit writes a large batch's runs on
// several threads: the time is the commit's, the CPU time the committing thread's alone). On
// disk the memtable nodes of such a batch are linked by helper threads beside the committing
// one: "helpers_us" is the CPU per update of the commit's helpers, on disk and in memory.
// The "Prepare" cases time the loop's building of such batches instead (in memory): the sets,
// the entries over 100,000 streams, and the entries of one hot stream, whose main value every
// other update writes again. "Grow" stores messages until the store holds millions of them (the
// development server's backlog), and reports what the store's own threads (its flushes and
// compactions) cost per message in the first and the last tenth of the run (GROW_STATS=1 prints
// the store's own statistics at its end: the bytes each level's compactions read and wrote).
// "ChurnOverStoredOnDisk" writes the same keys again and again into a store on disk that holds
// other data, and reports what its flushes and compactions cost per write.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kv/disk/database.h"
#include "kv/disk/lsm/lsm_database.h"
#include "kv/shared/perf/thread_cpu.h"

namespace kv::disk::lsm {
namespace {

constexpr size_t kBatch = 32768;
constexpr int kKeys = 100000;

std::string KeyName(const char* kind, uint32_t n) {
  char k[32];
  std::snprintf(k, sizeof k, "%s:%012u", kind, n);
  return k;
}

void Commit(benchmark::State& state, bool entries, bool queue, bool memory = false,
            bool prepare = false, bool hot = false) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("lsm_apply_bench_" + std::to_string(::getpid()) +
                                     (entries ? "_entries" : "_sets") + (queue ? "_queue" : ""));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  Options o;
  o.Path = dir.string();
  o.ResourceSize = "3XL";
  o.InMemory = memory;
  // Without a replica, nothing reads the update queue: each batch keeps only its last record,
  // as a server's. With one that never reads, every update keeps its record.
  if (!queue) o.TrimSequence = [] { return std::numeric_limits<uint64_t>::max(); };
  auto db = NewDatabaseWith(o);
  if (!db.ok()) {
    state.SkipWithError(db.error().ToString().c_str());
    return;
  }
  std::mt19937 rng(20261220);
  uint64_t seq = 0, ms = 1700000000000;
  std::vector<Field> batch;
  auto fill = [&] {
    batch.clear();
    while (batch.size() < kBatch) {
      const uint32_t n = hot ? 0 : rng() % kKeys;
      if (entries) {
        std::string key = KeyName("stream", n);
        std::string id(16, '\0');
        for (int i = 0; i < 8; ++i) id[i] = static_cast<char>(++ms >> (56 - 8 * i));
        Field e = Field::FieldSet(key, id,
                                  std::string("\x82\x85"
                                              "field\x85value\x03\xff",
                                              16));
        e.seq = ++seq;
        batch.push_back(std::move(e));
        Field m = Field::MainValue(std::move(key), std::string(48, 'm'));
        m.seq = ++seq;
        m.known_stored = true;
        batch.push_back(std::move(m));
      } else {
        Field f = Field::MainValue(KeyName("key", n), "xxx");
        f.seq = ++seq;
        f.known_stored = true;
        batch.push_back(std::move(f));
      }
    }
  };
  auto commit = [&](bool timed) {
    if (timed) state.PauseTiming();
    fill();
    if (timed && prepare) state.ResumeTiming();
    auto p = (*db)->Prepare(batch, nullptr, [] {});
    if (timed && prepare) state.PauseTiming();
    if (timed && !prepare) state.ResumeTiming();
    if (!p.ok() || !*p || !(*db)->Commit(**p).ok()) state.SkipWithError("commit failed");
    if (timed && prepare) state.ResumeTiming();
  };
  // Two memtables' worth first: the memtable holds about ten versions of each key from then on.
  for (int i = 0; i < 80; ++i) commit(false);
  // The threads that help the commit (the runs' writers in memory, the memtable's linkers on
  // disk) work only while it runs: their CPU per update is counted beside the committing thread's.
  auto helpers = [] {
    return kv::shared::perf::ThreadsCpuSeconds("kv-persist-r") +
           kv::shared::perf::ThreadsCpuSeconds("kv-persist-l");
  };
  const double helpers_start = helpers();
  for (auto _ : state) commit(true);
  if (!prepare) {
    state.counters["helpers_us"] =
        (helpers() - helpers_start) * 1e6 / static_cast<double>(state.iterations() * kBatch);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
  (void)(*db)->Close();
  std::filesystem::remove_all(dir);
}

// A store in memory of the smallest size that trims its whole update queue, as the benches
// below use it (`has_fields` tells collections' values apart); a failure skips the bench.
template <typename HasFields>
auto OpenSmallInMemory(benchmark::State& state, HasFields has_fields) {
  Options o;
  o.ResourceSize = "S";
  o.InMemory = true;
  o.TrimSequence = [] { return std::numeric_limits<uint64_t>::max(); };
  o.HasFields = has_fields;
  auto db = NewDatabaseWith(o);
  if (!db.ok()) state.SkipWithError(db.error().ToString().c_str());
  return db;
}

// The small batches of a store kept in memory under a message load (the development server's):
// each Apply stores 24 new messages of 200 bytes and deletes 24 stored earlier (by then in table
// files), with the hints the persistence queue gives them (every new key is known absent), on
// the store's smallest size. The time includes building the updates.
// "Collection" adds a sorted set of the messages' tasks that empties every other Apply.
void BM_ApplySmallInMemory(benchmark::State& state) {
  // Plain values: a delete removes the key alone (no range delete of fields).
  auto db = OpenSmallInMemory(state, [](std::string_view) { return false; });
  if (!db.ok()) return;
  constexpr uint32_t kHalf = 24, kBehind = 20000;
  uint64_t seq = 0;
  uint32_t next = 0;
  std::vector<Field> batch;
  auto apply = [&] {
    batch.clear();
    for (uint32_t i = 0; i < kHalf; ++i) {
      Field f = Field::MainValue(KeyName("msg", next++), std::string(200, 'v'));
      f.seq = ++seq;
      f.known_absent = true;
      batch.push_back(std::move(f));
      if (next > kBehind) {
        Field d = Field::KeyDelete(KeyName("msg", next - kBehind));
        d.seq = ++seq;
        batch.push_back(std::move(d));
      }
    }
    if (!(*db)->Apply(batch).ok()) state.SkipWithError("apply failed");
  };
  for (uint32_t i = 0; i < 4 * kBehind / kHalf; ++i) apply();
  for (auto _ : state) apply();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 2 * kHalf));
  (void)(*db)->Close();
}

// The same message load with a collection that empties and fills again (a partition's sorted
// set of tasks): each Apply also adds the new messages' members and removes the deleted ones',
// and every other Apply deletes the emptied collection (a range delete of its fields) before
// its new members make it again.
void BM_ApplySmallInMemoryCollection(benchmark::State& state) {
  auto db = OpenSmallInMemory(state, [](std::string_view v) { return !v.empty() && v[0] == 'C'; });
  if (!db.ok()) return;
  constexpr uint32_t kHalf = 24, kBehind = 20000;
  uint64_t seq = 0;
  uint32_t next = 0, applies = 0;
  std::vector<Field> batch;
  auto add = [&](Field f) {
    f.seq = ++seq;
    batch.push_back(std::move(f));
  };
  auto apply = [&] {
    batch.clear();
    const bool empties = ++applies % 2 == 0;
    for (uint32_t i = 0; i < kHalf; ++i) {
      Field f = Field::MainValue(KeyName("msg", next), std::string(200, 'v'));
      f.known_absent = true;
      add(std::move(f));
      add(Field::FieldSet("partition", KeyName("msg", next), "score"));
      add(Field::MainValue("partition", "C" + std::string(12, 'z')));
      ++next;
      if (next > kBehind) {
        add(Field::FieldDelete("partition", KeyName("msg", next - kBehind)));
        add(Field::KeyDelete(KeyName("msg", next - kBehind)));
      }
      if (empties && i == kHalf / 2) add(Field::KeyDelete("partition"));
    }
    if (!(*db)->Apply(batch).ok()) state.SkipWithError("apply failed");
    state.counters["updates"] += static_cast<double>(batch.size());
  };
  for (uint32_t i = 0; i < 4 * kBehind / kHalf; ++i) apply();
  state.counters["updates"] = 0;
  for (auto _ : state) apply();
  state.counters["updates"] =
      benchmark::Counter(state.counters["updates"], benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 5 * kHalf));
  (void)(*db)->Close();
}

double CpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Returns once the store's threads rest (the process takes no CPU for a fifth of a second).
void WaitUntilIdle() {
  for (double last = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double now = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    if (now - last < 0.002) break;
    last = now;
  }
}

// A store of size "L" for the loads below, in memory (an empty `path`) or on disk at `path`:
// main values beginning with 'C' mark keys with fields, and the trim never holds a record back.
// A failure skips the bench.
auto OpenLarge(benchmark::State& state, const std::string& path) {
  Options o;
  o.InMemory = path.empty();
  o.Path = path;
  o.ResourceSize = "L";
  o.TrimSequence = [] { return std::numeric_limits<uint64_t>::max(); };
  o.HasFields = [](std::string_view v) { return !v.empty() && v[0] == 'C'; };
  auto db = NewDatabaseWith(o);
  if (!db.ok()) state.SkipWithError(db.error().ToString().c_str());
  return db;
}

// The development server's message backlog as its store in memory sees it (size "L"): small
// batches, each storing 16 new messages of 300 bytes under scattered keys (each known absent),
// adding each to one of 16 sorted sets of tasks and writing that set's main value again. The
// arguments: how many messages, and how many bytes of each are its own (the rest is the same in
// every message). Nothing is deleted: with 160 bytes of their own, 2,000,000 messages leave a
// store of 360 MB and 6,000,000 one of 1.06 GB (48 bytes: 150 MB at 2,000,000). The counters are
// the store's background CPU (the process's CPU beyond this thread's) per message, in the first
// and the last tenth of the messages and over the whole run (until the store's threads rest after
// it), and this thread's own CPU per message.
void BM_GrowInMemory(benchmark::State& state) {
  const uint32_t messages = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    auto db = OpenLarge(state, "");
    if (!db.ok()) return;
    constexpr uint32_t kPerBatch = 16, kSets = 16;
    const size_t own_bytes = static_cast<size_t>(state.range(1));
    const uint32_t tenth = messages / 10;
    std::mt19937 rng(20261231);
    // A message record: mostly the same text from one message to the next (headers, a JSON
    // body), with `own_bytes` of its own (identifiers, times, the body's own text).
    std::string body = "{\"url\":\"http://127.0.0.1:9000/receive\",\"method\":\"POST\"," +
                       std::string(own_bytes, '0') +
                       "\"headers\":{\"Content-Type\":\"application/json\"}";
    body.resize(300, ' ');
    const size_t own_at = body.find('0');
    uint64_t seq = 0;
    std::vector<Field> batch;
    double bg_first = 0, bg_last = 0, own = 0;
    double window_process = 0, window_thread = 0;
    const double start_thread = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const double start_process = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    for (uint32_t next = 0; next < messages;) {
      if (next == 0 || next == messages - tenth) {
        window_process = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        window_thread = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
      }
      batch.clear();
      for (uint32_t i = 0; i < kPerBatch; ++i, ++next) {
        // Scattered over the key space, as the service's random message identifiers are.
        const std::string id = KeyName("msg", next * 2654435761u);
        for (size_t c = own_at; c < own_at + own_bytes; ++c)
          body[c] = static_cast<char>('a' + rng() % 26);
        Field m = Field::MainValue(id, body);
        m.known_absent = true;
        m.seq = ++seq;
        batch.push_back(std::move(m));
        const std::string set = "tasks:" + std::to_string(next % kSets);
        Field member = Field::FieldSet(set, id, std::string(8, 's'));
        member.seq = ++seq;
        batch.push_back(std::move(member));
        Field main = Field::MainValue(set, "C" + std::string(12, 'z'));
        main.seq = ++seq;
        main.known_stored = next >= kSets;
        main.known_absent = next < kSets;
        batch.push_back(std::move(main));
      }
      if (!(*db)->Apply(batch).ok()) {
        state.SkipWithError("apply failed");
        return;
      }
      if (next == tenth || next == messages) {
        const double bg = (CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - window_process) -
                          (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - window_thread);
        (next == tenth ? bg_first : bg_last) = bg * 1e6 / tenth;
      }
    }
    own = (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start_thread) * 1e6 / messages;
    // The whole run's figure includes the flushes and compactions still running at its end (a
    // store that compacts later is not cheaper for it): the store's threads are waited for until
    // they rest.
    WaitUntilIdle();
    state.counters["bg_us"] = ((CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - start_process) -
                               (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start_thread)) *
                              1e6 / messages;
    state.counters["bg_us_first"] = bg_first;
    state.counters["bg_us_last"] = bg_last;
    state.counters["apply_us"] = own;
    if (getenv("GROW_STATS")) fprintf(stderr, "%s\n", (*db)->Stats().c_str());
    (void)(*db)->Close();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * messages);
}

// A store on disk (size "L") that holds data nothing writes again, and a load that writes the
// same keys over and over (MSET over 100,000 keys): batches of 32,768 sets, as the loop hands
// them over. The first argument is how many field rows were stored before (hashes over 100,000
// keys, which sort between the load's keys and the update queue's records, as most keys of a
// server do), the second how many sets the load writes. The counters are the store's
// background CPU (its flushes and compactions, until they rest after the load) and the
// committing thread's own CPU, per set. Every flush of such a load is small (each key once),
// but spans the whole store with the sequence and the update queue's record of every batch.
void BM_ChurnOverStoredOnDisk(benchmark::State& state) {
  const uint32_t stored = static_cast<uint32_t>(state.range(0));
  const uint32_t sets = static_cast<uint32_t>(state.range(1));
  for (auto _ : state) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("lsm_apply_bench_" + std::to_string(::getpid()) + "_churn");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto db = OpenLarge(state, dir.string());
    if (!db.ok()) return;
    uint64_t seq = 0;
    std::vector<Field> batch;
    auto commit = [&] {
      auto p = (*db)->Prepare(batch, nullptr, [] {});
      if (!p.ok() || !*p || !(*db)->Commit(**p).ok()) state.SkipWithError("commit failed");
      batch.clear();
    };
    std::mt19937 rng(20261231);
    for (uint32_t i = 0; i < stored; ++i) {
      const uint32_t n = i % kKeys;
      Field f = Field::FieldSet(KeyName("stored", n), KeyName("element", rng()), "xxx");
      f.seq = ++seq;
      batch.push_back(std::move(f));
      Field m = Field::MainValue(KeyName("stored", n), "C" + std::string(12, 'z'));
      m.seq = ++seq;
      m.known_stored = i >= kKeys;
      m.known_absent = i < kKeys;
      batch.push_back(std::move(m));
      if (batch.size() >= kBatch) commit();
    }
    if (!batch.empty()) commit();
    WaitUntilIdle();
    const double start_thread = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const double start_store = kv::shared::perf::ThreadsCpuSeconds("rocksdb:");
    std::vector<bool> written(kKeys);
    for (uint32_t i = 0; i < sets; ++i) {
      const uint32_t n = rng() % kKeys;
      Field f = Field::MainValue(KeyName("key", n), "xxx");
      f.seq = ++seq;
      f.known_stored = written[n];
      f.known_absent = !written[n];
      written[n] = true;
      batch.push_back(std::move(f));
      if (batch.size() >= kBatch) commit();
    }
    if (!batch.empty()) commit();
    const double own = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start_thread;
    WaitUntilIdle();
    state.counters["bg_us"] = (kv::shared::perf::ThreadsCpuSeconds("rocksdb:") - start_store) * 1e6 / sets;
    state.counters["commit_us"] = own * 1e6 / sets;
    if (getenv("GROW_STATS")) fprintf(stderr, "%s\n", (*db)->Stats().c_str());
    (void)(*db)->Close();
    std::filesystem::remove_all(dir);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * sets);
}

void BM_CommitSets(benchmark::State& state) { Commit(state, false, false); }
void BM_CommitStreamEntries(benchmark::State& state) { Commit(state, true, false); }
void BM_CommitSetsWithQueue(benchmark::State& state) { Commit(state, false, true); }
void BM_CommitSetsInMemory(benchmark::State& state) { Commit(state, false, false, true); }
void BM_CommitStreamEntriesInMemory(benchmark::State& state) { Commit(state, true, false, true); }
void BM_PrepareSets(benchmark::State& state) { Commit(state, false, false, true, true); }
void BM_PrepareStreamEntries(benchmark::State& state) { Commit(state, true, false, true, true); }
void BM_PrepareHotStream(benchmark::State& state) { Commit(state, true, false, true, true, true); }
BENCHMARK(BM_ApplySmallInMemory)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApplySmallInMemoryCollection)
    ->MeasureProcessCPUTime()
    ->Iterations(3000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PrepareSets)->Iterations(120)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareStreamEntries)->Iterations(120)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareHotStream)->Iterations(120)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitSetsInMemory)->Iterations(120)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitStreamEntriesInMemory)->Iterations(120)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitSets)->Iterations(120)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitStreamEntries)->Iterations(120)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrowInMemory)
    ->Args({2000000, 48})
    ->Args({2000000, 160})
    ->Args({6000000, 160})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_ChurnOverStoredOnDisk)
    ->Args({0, 20000000})
    ->Args({4000000, 20000000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_CommitSetsWithQueue)->Iterations(120)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kv::disk::lsm

BENCHMARK_MAIN();
