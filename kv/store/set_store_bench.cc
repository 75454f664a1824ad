// Cost of set adds from several threads at once over one keyspace with the eviction policy on,
// without the network and the engine: each add of a new member looks its key up, touches it,
// charges the accounted memory and recharges the key in the policy, as a connection's SADD
// does. Each thread adds to keys of its own (the engine would hold their locks).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kv/store/set_store.h"

namespace kv::store {
namespace {

constexpr int kKeys = 100000;

Config BenchConfig() {
  Config c;
  c.SetDefaults();
  return c;
}

std::unique_ptr<RedisDB>& SharedDB() {
  static std::unique_ptr<RedisDB> db;
  return db;
}

void BM_AddNewMembers(benchmark::State& state) {
  if (state.thread_index() == 0) {
    SharedDB() = std::make_unique<RedisDB>(nullptr, nullptr, true, "bench", BenchConfig());
  }
  // Every thread waits here for the first one's setup (the benchmark's own barrier).
  std::vector<std::string> keys;
  for (int k = state.thread_index(); k < kKeys; k += state.threads()) {
    keys.push_back("sadd:" + std::to_string(100000000 + k));
  }
  std::mt19937_64 rng(static_cast<uint64_t>(state.thread_index()) + 1);
  std::string member[1];
  uint64_t n = 0;
  for (auto _ : state) {
    SetStore s(*SharedDB());
    member[0] = "element:" + std::to_string(100000000000 + (rng() % 100000000000));
    auto r = s.Add(keys[rng() % keys.size()], member);
    n += static_cast<uint64_t>(r.value);
  }
  benchmark::DoNotOptimize(n);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) SharedDB().reset();
}
BENCHMARK(BM_AddNewMembers)->Threads(8)->Iterations(300000)->UseRealTime();

}  // namespace
}  // namespace kv::store
BENCHMARK_MAIN();
