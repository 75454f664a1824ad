// Skip-list costs at the sizes a growing set of due times reaches: appends above every score
// (a task due later than all others), appends among equal scores near the tail (many tasks due
// in the same millisecond), removals at the head (due tasks taken) and at the tail, and inserts
// at random places. Each case keeps the set at its size, so one set per size serves every run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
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

#define SIZES Arg(1000)->Arg(100000)->Arg(2000000)
BENCHMARK(BM_Append<false>)->SIZES;
BENCHMARK(BM_Append<true>)->SIZES;
BENCHMARK(BM_AppendTailPopMin)->SIZES;
BENCHMARK(BM_PopMaxAppend)->SIZES;
BENCHMARK(BM_RandomInsertRemove)->SIZES;
BENCHMARK(BM_EqualScoresInsertRemove)->SIZES;

}  // namespace
}  // namespace kv::util::sortedset

BENCHMARK_MAIN();
