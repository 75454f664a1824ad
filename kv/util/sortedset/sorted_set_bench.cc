// Skip-list costs at the sizes a growing set of due times reaches: appends above every score
// (a task due later than all others), appends among equal scores near the tail (many tasks due
// in the same millisecond), removals at the head (due tasks taken) and at the tail, and inserts
// at random places. Each case keeps the set at its size, so one set per size serves every run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kv/util/sortedset/sorted_set.h"

namespace kv::util::sortedset {
namespace {

// A member shaped like an encoded task: a field tag, a message id of random-looking bytes
// (distinct for every count), a user id. Cheap to make, so the set's own work dominates.
std::string Member(uint64_t count) {
  uint64_t z = count + 0x9e3779b97f4a7c15ULL;  // splitmix64: distinct counts, distinct ids
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string m = "\x0a\x1cmsg_";
  for (int i = 0; i < 16; ++i) m.push_back(kHex[(z >> (4 * i)) & 15]);
  m += "00000000\x12\x0cuser_0000001\x18\x01";
  return m;
}

struct Fixture {
  SortedSet set;
  uint64_t made = 0;  // members made so far: the next one is new
  double next = 0;    // the next score above every other
  std::string member() { return Member(made++); }
};

// One set of n members with scores 0 .. n-1, kept per size across runs.
Fixture& SetOf(int64_t n) {
  static std::map<int64_t, std::unique_ptr<Fixture>> sets;
  auto& f = sets[n];
  if (!f) {
    f = std::make_unique<Fixture>();
    for (int64_t i = 0; i < n; ++i) f->set.AddOrUpdate(f->member(), f->next++);
  }
  return *f;
}

// Appends in batches of 256, each batch taken off the tail again untimed. With ties, sixteen
// members share each score and land among the equal scores at the tail by their bytes.
template <bool kTies>
void BM_Append(benchmark::State& state) {
  Fixture& f = SetOf(state.range(0));
  constexpr int kBatch = 256;
  std::vector<std::string> members(kBatch);
  for (auto _ : state) {
    state.PauseTiming();
    for (std::string& m : members) m = f.member();
    state.ResumeTiming();
    for (int i = 0; i < kBatch; ++i) {
      f.set.AddOrUpdate(members[static_cast<size_t>(i)], f.next);
      if (!kTies || i % 16 == 15) ++f.next;
    }
    state.PauseTiming();
    for (int i = 0; i < kBatch; ++i) f.set.PopMax();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// A member above every other in, the first one out: a ready set at a steady backlog.
void BM_AppendTailPopMin(benchmark::State& state) {
  Fixture& f = SetOf(state.range(0));
  for (auto _ : state) {
    f.set.AddOrUpdate(f.member(), f.next++);
    benchmark::DoNotOptimize(f.set.PopMin());
  }
}

// The last member removed and a new last one added.
void BM_PopMaxAppend(benchmark::State& state) {
  Fixture& f = SetOf(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.set.PopMax());
    f.set.AddOrUpdate(f.member(), f.next++);
  }
}

// A member at a random place, then removed by name.
void BM_RandomInsertRemove(benchmark::State& state) {
  Fixture& f = SetOf(state.range(0));
  std::mt19937_64 rng(7);
  // Scores spread over those in the set (the other cases move them up as they go).
  std::uniform_real_distribution<double> score(0, static_cast<double>(state.range(0)));
  const double low = f.next - static_cast<double>(state.range(0));
  for (auto _ : state) {
    const std::string m = f.member();
    f.set.AddOrUpdate(m, low + score(rng));
    benchmark::DoNotOptimize(f.set.Remove(m));
  }
}

// Every member with one score, ordered by its bytes alone: a backlog all due at one time. Each
// new member lands at a random place among them.
void BM_EqualScoresInsertRemove(benchmark::State& state) {
  static std::map<int64_t, std::unique_ptr<Fixture>> sets;
  auto& f = sets[state.range(0)];
  if (!f) {
    f = std::make_unique<Fixture>();
    for (int64_t i = 0; i < state.range(0); ++i) f->set.AddOrUpdate(f->member(), 0);
  }
  for (auto _ : state) {
    const std::string m = f->member();
    f->set.AddOrUpdate(m, 0);
    benchmark::DoNotOptimize(f->set.Remove(m));
  }
}

// A member shaped like a partition's encoded task: field 1 the message id, "msg_" and the
// base58 text of the database name and a random nonce, whose leading digits every id of one
// database shares; then the user, the due time and the flow-control key, the same for all.
std::string TaskMember(uint64_t count) {
  static constexpr char kB58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  uint64_t z = count + 0x9e3779b97f4a7c15ULL;
  std::string id = "msg_2ZbPnoc5ts8K5uX7hq3H9aWkzhLYv8Lme";  // the shared leading digits
  for (int i = 0; i < 36; ++i) {
    if (i % 8 == 0) {  // splitmix64 steps: distinct counts, distinct nonces
      z += 0x9e3779b97f4a7c15ULL;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      z ^= z >> 31;
    }
    id.push_back(kB58[(z >> (8 * (i % 8))) % 58]);
  }
  std::string m = "\x0a";
  m.push_back(static_cast<char>(id.size()));
  m += id;
  m += "\x12\x1auser_2ZbPnoc5ts8K5uX7hq3H9a\x18\xe8\x07\x3a\x0cflow-key-001";
  return m;
}

// The partition's backlog all due at one time: `sets` sets (a ready set, or the overflow sets a
// hash of the task picks) holding `total` members with one score between them. Each new task
// goes to the next set by hash and lands at a random place among its equal scores; it is
// removed again so the sets keep their size. With many sets the lists outgrow the caches and a
// search pays a miss per node it visits.
void BM_TaskBacklogInsertRemove(benchmark::State& state) {
  const int64_t total = state.range(0), nsets = state.range(1);
  static std::map<std::pair<int64_t, int64_t>, std::vector<std::unique_ptr<SortedSet>>> all;
  static uint64_t made = 0;
  auto& sets = all[{total, nsets}];
  auto pick = [&](const std::string& m) {
    return static_cast<size_t>(absl::Hash<std::string>{}(m) % static_cast<uint64_t>(nsets));
  };
  if (sets.empty()) {
    for (int64_t i = 0; i < nsets; ++i) sets.push_back(std::make_unique<SortedSet>());
    for (int64_t i = 0; i < total; ++i) {
      std::string m = TaskMember(made++);
      sets[pick(m)]->AddOrUpdate(m, 1000);
    }
  }
  constexpr int kBatch = 256;
  std::vector<std::string> members(kBatch);
  for (auto _ : state) {
    state.PauseTiming();
    for (std::string& m : members) m = TaskMember(made++);
    state.ResumeTiming();
    for (const std::string& m : members) sets[pick(m)]->AddOrUpdate(m, 1000);
    for (const std::string& m : members) benchmark::DoNotOptimize(sets[pick(m)]->Remove(m));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// The partition's backlog filled from empty as the service fills it: the first `ready` tasks into
// the ready set, the rest over 64 overflow sets by hash, all with one score, and beside each task
// a record of `record` bytes kept on the heap (the message stored with it), so that nodes lie
// among other allocations as they do in the server. Timed: the last 100,000 inserts, the ones
// a backlog's size slows down most.
void BM_TaskBacklogFill(benchmark::State& state) {
  const int64_t total = state.range(0), ready = 200000, record = state.range(1);
  constexpr int64_t kTimed = 100000, kOverflow = 64;
  uint64_t made = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<SortedSet>> sets;
    for (int64_t i = 0; i <= kOverflow; ++i) sets.push_back(std::make_unique<SortedSet>());
    std::vector<std::string> records;
    records.reserve(static_cast<size_t>(total));
    std::vector<std::string> members(static_cast<size_t>(kTimed));
    auto insert = [&](const std::string& m, int64_t i) {
      SortedSet& s = i < ready ? *sets[0] : *sets[1 + absl::Hash<std::string>{}(m) % kOverflow];
      s.AddOrUpdate(m, 1000);
      records.emplace_back(static_cast<size_t>(record), 'r');
    };
    for (int64_t i = 0; i < total - kTimed; ++i) insert(TaskMember(made++), i);
    for (std::string& m : members) m = TaskMember(made++);
    const auto t0 = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < kTimed; ++i)
      insert(members[static_cast<size_t>(i)], total - kTimed + i);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations() * kTimed);
}

// A backlog of `total` tasks with one score taken from its head down to empty, as the service
// takes due tasks: timed, the pops and the release of the nodes' memory.
void BM_TaskBacklogDrain(benchmark::State& state) {
  const int64_t total = state.range(0);
  uint64_t made = 0;
  for (auto _ : state) {
    SortedSet s;
    for (int64_t i = 0; i < total; ++i) s.AddOrUpdate(TaskMember(made++), 1000);
    const auto t0 = std::chrono::steady_clock::now();
    while (NodePtr n = s.PopMin()) benchmark::DoNotOptimize(n);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations() * total);
}

// A set of delayed messages grown from empty to `total` members of about 180 bytes (a task
// member and its payload's key), each appended above every score and beside a 512-byte record
// on the heap, so that the nodes have long left the cache when the member map grows past them.
// With `reserved` the map has room for every member from the start: the difference between the
// two is what the map's grows cost.
void BM_LongMemberGrowth(benchmark::State& state) {
  const int64_t total = state.range(0);
  const bool reserved = state.range(1) != 0;
  uint64_t made = 0;
  for (auto _ : state) {
    std::vector<std::string> members(static_cast<size_t>(total));
    for (std::string& m : members) {
      m = TaskMember(made++);
      m.resize(180, 'p');
    }
    std::vector<std::string> records;
    records.reserve(static_cast<size_t>(total));
    const auto t0 = std::chrono::steady_clock::now();
    SortedSet s(reserved ? total : 0);
    for (int64_t i = 0; i < total; ++i) {
      s.AddOrUpdate(members[static_cast<size_t>(i)], static_cast<double>(i));
      records.emplace_back(512, 'r');
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(s.GetCount());
  }
  state.SetItemsProcessed(state.iterations() * total);
}

#define SIZES Arg(1000)->Arg(100000)->Arg(2000000)
BENCHMARK(BM_Append<false>)->SIZES;
BENCHMARK(BM_Append<true>)->SIZES;
BENCHMARK(BM_AppendTailPopMin)->SIZES;
BENCHMARK(BM_PopMaxAppend)->SIZES;
BENCHMARK(BM_RandomInsertRemove)->SIZES;
BENCHMARK(BM_EqualScoresInsertRemove)->SIZES;
// A ready set at 100k and 200k; 2M tasks over the 64 overflow sets.
BENCHMARK(BM_TaskBacklogInsertRemove)->Args({100000, 1})->Args({200000, 1})->Args({2000000, 64});
BENCHMARK(BM_TaskBacklogDrain)->Arg(200000)->UseManualTime()->Iterations(3);
BENCHMARK(BM_LongMemberGrowth)
    ->Args({2000000, 0})
    ->Args({2000000, 1})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// 2M tasks, each beside a 512-byte record; one fill per run.
BENCHMARK(BM_TaskBacklogFill)
    ->Args({2000000, 512})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kv::util::sortedset

BENCHMARK_MAIN();
