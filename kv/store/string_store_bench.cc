// Cost of the string store's operations without the network and the engine: reads, in-place
// overwrites, creation of new keys and counter increments on a keyspace without persistence.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kv/store/string_store.h"

namespace kv::store {
namespace {

Config BenchConfig() {
  Config c;
  c.SetDefaults();
  return c;
}

// Numbering from 100000000 keeps every number at nine digits, so each key is 13 bytes long and key
// length does not vary within a run.
std::vector<std::string> Keys(int n) {
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) keys.push_back("key:" + std::to_string(100000000 + i));
  return keys;
}

void BM_Get(benchmark::State& state) {
  RedisDB db(nullptr, nullptr, false, "bench", BenchConfig());
  StringStore s(db);
  auto keys = Keys(1024);
  // Stored before timing starts, so the loop below measures hits only.
  for (auto& k : keys) (void)s.Set(k, "xxx", {});
  size_t i = 0;
  for (auto _ : state) {
    // The mask wraps i over the 1024 keys because 1024 is a power of two: i = 1025 reads key 1.
    // Another number of keys needs another mask.
    auto r = s.Get(keys[i++ & 1023]);
    benchmark::DoNotOptimize(r.value);
  }
}
BENCHMARK(BM_Get);

void BM_OverwriteNoExpiry(benchmark::State& state) {
  RedisDB db(nullptr, nullptr, false, "bench", BenchConfig());
  StringStore s(db);
  auto keys = Keys(1024);
  KeyIndexes none;
  size_t i = 0;
  for (auto _ : state) {
    // Nothing is stored beforehand, so the first 1024 iterations create the keys and later ones
    // overwrite them.
    auto r = s.SetOrOverwrite(keys[i++ & 1023], std::string(3, 'x'), kNoTTL, none);
    benchmark::DoNotOptimize(r.events);
  }
}
BENCHMARK(BM_OverwriteNoExpiry);

void BM_CreateAndDelete(benchmark::State& state) {
  RedisDB db(nullptr, nullptr, false, "bench", BenchConfig());
  StringStore s(db);
  auto keys = Keys(1);
  KeyIndexes none;
  for (auto _ : state) {
    (void)s.SetOrOverwrite(keys[0], std::string(3, 'x'), kNoTTL, none);
    // Makes the key absent again for the next iteration; the delete is part of the measured time.
    db.Delete(keys[0]);
  }
}
BENCHMARK(BM_CreateAndDelete);

void BM_Increment(benchmark::State& state) {
  RedisDB db(nullptr, nullptr, false, "bench", BenchConfig());
  StringStore s(db);
  auto keys = Keys(1024);
  size_t i = 0;
  for (auto _ : state) {
    auto r = s.Increment(keys[i++ & 1023], 1);
    benchmark::DoNotOptimize(r.value);
  }
}
BENCHMARK(BM_Increment);

}  // namespace
}  // namespace kv::store
BENCHMARK_MAIN();
