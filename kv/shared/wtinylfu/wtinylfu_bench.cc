// Cost of the policy's calls as a keyspace of many keys makes them from many threads at once:
// every write records a hit of its key and, every few writes, a new cost (a growing value), so
// that whoever holds the policy's lock applies what the other threads queued meanwhile.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kv/shared/wtinylfu/wtinylfu.h"

namespace kv::shared::wtinylfu {
namespace {

constexpr uint64_t kKeys = 100000;

struct Shared {
  std::vector<std::string> keys;
  std::unique_ptr<WTinyLFU<std::string>> policy;
};

Shared& Fixture() {
  static Shared* s = [] {
    auto* f = new Shared;
    f->policy = std::make_unique<WTinyLFU<std::string>>(uint64_t{1} << 32);
    for (uint64_t i = 0; i < kKeys; ++i) {
      f->keys.push_back("st:" + std::to_string(100000000000 + i));
      f->policy->Admit(f->keys.back(), 400);
    }
    return f;
  }();
  return *s;
}

// A write of a random key: its hit, and one cost update in every `state.range(0)` writes. With
// `state.range(1)`, each write first reads that many random lines of a large table (a write's
// own lookups, which leave the policy's lines colder in the caches).
void BM_WritesAcrossKeys(benchmark::State& state) {
  Shared& f = Fixture();
  const auto every = static_cast<uint64_t>(state.range(0));
  const auto reads = static_cast<uint64_t>(state.range(1));
  static std::vector<uint64_t> table(uint64_t{64} << 20 >> 3, 1);
  std::mt19937_64 rng(static_cast<uint64_t>(state.thread_index()) + 1);
  uint64_t n = 0, sum = 0;
  for (auto _ : state) {
    for (uint64_t r = 0; r < reads; ++r) sum += table[(rng() + sum) % table.size()];
    const std::string& key = f.keys[rng() % kKeys];
    f.policy->RecordHit(key);
    if (++n % every == 0) f.policy->UpdateCost(key, 400 + (n & 1023));
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WritesAcrossKeys)->Args({3, 0})->Args({3, 8})->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace kv::shared::wtinylfu
BENCHMARK_MAIN();
