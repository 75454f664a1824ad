// Cost of adding stream entries without the network and the engine, on a keyspace without
// persistence: adds spread over many streams (each stream's state last touched long ago, as
// under many writers of many keys) and adds to one stream whose recent-entry cache is full.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kv/store/stream_store.h"

namespace kv::store {
namespace {

Config BenchConfig() {
  Config c;
  c.SetDefaults();
  return c;
}

// One add as the XADD command makes it: the caller's lookup, then the add with prepared fields.
void AddOne(RedisDB& db, StreamStore& ss, const std::string& key, std::string* reply) {
  StreamStore::PreparedFields p;
  StreamStore::PrepareRecords(p, {"f", "v"}, db.persistence());
  p.reply = reply;
  auto l = ss.entry(key);
  auto r = ss.Add(key, "*", p, db.config()->StreamCacheCap, db.config()->MaxEntrySize, "", &l);
  benchmark::DoNotOptimize(r.events);
}

void BM_AddAcrossStreams(benchmark::State& state) {
  const auto n = static_cast<uint64_t>(state.range(0));
  RedisDB db(nullptr, nullptr, false, "bench", BenchConfig());
  StreamStore ss(db);
  std::vector<std::string> keys;
  keys.reserve(n);
  for (uint64_t i = 0; i < n; ++i) keys.push_back("st:" + std::to_string(100000000 + i));
  std::string reply;
  for (const std::string& k : keys) AddOne(db, ss, k, &reply);
  uint64_t x = 88172645463325252ull;
  for (auto _ : state) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    AddOne(db, ss, keys[x % n], &reply);
  }
}
BENCHMARK(BM_AddAcrossStreams)->Arg(100000);

// The adds of a fresh keyspace: 4 adds a stream on average over 100,000 streams picked at
// random, most streams created along the way (the first add of each makes its cache's ring).
void BM_FillStreams(benchmark::State& state) {
  constexpr uint64_t kStreams = 100000;
  constexpr int kAdds = 400000;
  std::vector<std::string> keys;
  keys.reserve(kStreams);
  for (uint64_t i = 0; i < kStreams; ++i) keys.push_back("st:" + std::to_string(100000000 + i));
  std::string reply;
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<RedisDB>(nullptr, nullptr, false, "bench", BenchConfig());
    StreamStore ss(*db);
    state.ResumeTiming();
    uint64_t x = 88172645463325252ull;
    for (int i = 0; i < kAdds; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      AddOne(*db, ss, keys[x % kStreams], &reply);
    }
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kAdds);
}
BENCHMARK(BM_FillStreams)->Unit(benchmark::kMillisecond);

void BM_AddFullCache(benchmark::State& state) {
  RedisDB db(nullptr, nullptr, false, "bench", BenchConfig());
  StreamStore ss(db);
  const std::string key = "st:hot";
  std::string reply;
  for (int64_t i = 0; i < 2 * db.config()->StreamCacheCap; ++i) AddOne(db, ss, key, &reply);
  for (auto _ : state) AddOne(db, ss, key, &reply);
}
BENCHMARK(BM_AddFullCache);

}  // namespace
}  // namespace kv::store
BENCHMARK_MAIN();
