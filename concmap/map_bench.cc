// Throughput of concmap::Map beside a baseline of 64 mutex-guarded absl::flat_hash_map shards:
// Load, Store (replacing present keys), Compute (+1) and a 90 % Load / 10 % Store mix, at 1, 2,
// 4 and 8 threads, over 2^14 string keys (the map stays in cache) and 2^20 keys (every lookup
// goes to memory). items_per_second is the aggregate rate over wall time.
//
//   build-*/concmap/concmap_map_bench --benchmark_min_time=0.5
#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>

#include <array>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "concmap/map.h"

namespace {

// Each benchmark body is a template over a wrapper, ConcMap or ShardedMap, whose matching Load,
// Store and Increment let the same loop drive both maps. A body gets its prefilled map from
// Filled, then picks keys from the shared Keys vector with a generator of its own, so threads
// contend only inside the map. The filled maps live on from one benchmark to the next: values
// change, but the key set stays fixed because the loops touch only keys that were filled in.
constexpr size_t kMaxKeys = size_t{1} << 20;

const std::vector<std::string>& Keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    k.reserve(kMaxKeys);
    for (size_t i = 0; i < kMaxKeys; ++i) k.push_back("key:" + std::to_string(i * 7919));
    return k;
  }();
  return keys;
}

class ConcMap {
 public:
  static constexpr const char* kName = "concmap";
  std::pair<int64_t, bool> Load(const std::string& k) const { return m_.Load(k); }
  void Store(const std::string& k, int64_t v) { m_.Store(k, v); }
  void Increment(const std::string& k) {
    // The loaded flag is ignored: an absent key arrives with old as 0 and would become 1, as with
    // operator[] in ShardedMap.
    m_.Compute(k, [](const int64_t& old, bool) {
      return std::pair<int64_t, concmap::ComputeOp>(old + 1, concmap::ComputeUpdate);
    });
  }

 private:
  concmap::Map<std::string, int64_t> m_;
};

class ShardedMap {
 public:
  static constexpr const char* kName = "sharded64";
  std::pair<int64_t, bool> Load(const std::string& k) const {
    const Shard& s = ShardOf(k);
    std::lock_guard<std::mutex> l(s.mu);
    auto it = s.m.find(k);
    if (it == s.m.end()) return {0, false};
    // The value is copied into the result before the guard unlocks, so no reference into the shard
    // outlives its lock.
    return {it->second, true};
  }
  void Store(const std::string& k, int64_t v) {
    Shard& s = ShardOf(k);
    std::lock_guard<std::mutex> l(s.mu);
    s.m.insert_or_assign(k, v);
  }
  void Increment(const std::string& k) {
    Shard& s = ShardOf(k);
    std::lock_guard<std::mutex> l(s.mu);
    s.m[k] += 1;
  }

 private:
  // The alignment starts each shard on its own 64-byte boundary, so locking one mutex doesn't
  // bounce the cache line of a neighbouring shard.
  struct alignas(64) Shard {
    mutable std::mutex mu;
    absl::flat_hash_map<std::string, int64_t> m;
  };
  // The top 6 bits of a 64-bit hash give an index of 0 to 63, so the shift must change together
  // with the array's length.
  Shard& ShardOf(const std::string& k) { return shards_[absl::HashOf(k) >> 58]; }
  const Shard& ShardOf(const std::string& k) const { return shards_[absl::HashOf(k) >> 58]; }
  std::array<Shard, 64> shards_;
};

// One filled map per implementation and key count, shared by the benchmark's threads.
template <typename M, size_t N>
M& FilledN() {
  // The first thread to arrive fills the map while the others wait on the static's initialisation.
  // The map is never deleted.
  static M* m = [] {
    auto* p = new M;
    for (size_t i = 0; i < N; ++i) p->Store(Keys()[i], static_cast<int64_t>(i));
    return p;
  }();
  return *m;
}

template <typename M>
M& Filled(size_t n) {
  // Any n other than kMaxKeys selects the 2^14 map, so a new size needs its own case here;
  // otherwise the generator would pick keys that were never filled in.
  return n == kMaxKeys ? FilledN<M, kMaxKeys>() : FilledN<M, (size_t{1} << 14)>();
}

struct Rng {
  uint64_t s;
  size_t mask;
  // n must be a power of two for the mask to work: 16384 gives 16383, hence indices 0 to 16383.
  // Adding 1 keeps seed 0 from producing state 0, which the xorshift steps could never leave.
  Rng(uint64_t seed, size_t n) : s(seed * 0x9E3779B97F4A7C15ull + 1), mask(n - 1) {}
  size_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<size_t>(s) & mask;
  }
};

template <typename M>
void BM_Load(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  M& m = Filled<M>(n);
  const auto& keys = Keys();
  Rng rng(state.thread_index() + 1, n);
  for (auto _ : state) benchmark::DoNotOptimize(m.Load(keys[rng.Next()]));
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(M::kName);
}

template <typename M>
void BM_Store(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  M& m = Filled<M>(n);
  const auto& keys = Keys();
  Rng rng(state.thread_index() + 101, n);
  int64_t v = 0;
  for (auto _ : state) m.Store(keys[rng.Next()], ++v);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(M::kName);
}

template <typename M>
void BM_Compute(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  M& m = Filled<M>(n);
  const auto& keys = Keys();
  Rng rng(state.thread_index() + 201, n);
  for (auto _ : state) m.Increment(keys[rng.Next()]);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(M::kName);
}

template <typename M>
void BM_Mix90_10(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  M& m = Filled<M>(n);
  const auto& keys = Keys();
  Rng rng(state.thread_index() + 301, n);
  uint64_t op = 0;
  for (auto _ : state) {
    size_t i = rng.Next();
    // The counter is per thread, so each thread stores on its 10th, 20th and later tenth
    // operations.
    if (++op % 10 == 0) {
      m.Store(keys[i], static_cast<int64_t>(op));
    } else {
      benchmark::DoNotOptimize(m.Load(keys[i]));
    }
  }
  // Each thread reports its own iterations, and the library sums them.
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(M::kName);
}

#define ZV_MAP_BENCH(fn)                                                                         \
  BENCHMARK_TEMPLATE(fn, ConcMap)->Arg(1 << 14)->Arg(1 << 20)->ThreadRange(1, 8)->UseRealTime(); \
  BENCHMARK_TEMPLATE(fn, ShardedMap)->Arg(1 << 14)->Arg(1 << 20)->ThreadRange(1, 8)->UseRealTime()

ZV_MAP_BENCH(BM_Load);
ZV_MAP_BENCH(BM_Store);
ZV_MAP_BENCH(BM_Compute);
ZV_MAP_BENCH(BM_Mix90_10);

}  // namespace

BENCHMARK_MAIN();
