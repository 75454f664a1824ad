// Throughput of the engine's dispatch path (LocalDispatch of PING, of a keyed read through the
// executors, and of SET and GET on one shared key or one key per thread) on 1 to 8 threads, each
// thread with its own authenticated client: the engine's share of every request, without the
// network. The shared-key cases show what a hot key's slot lock costs.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "kv/engine/local_dispatch_support.h"

namespace {

using kv::engine::RedisEngine;

RedisEngine& Engine() {
  static std::unique_ptr<RedisEngine> e = kv::engine::testing::NewLocalEngine(64);
  return *e;
}

void Dispatch(benchmark::State& state, const char* name, std::vector<std::string> args) {
  RedisEngine& e = Engine();
  kv::clients::ByteBufferClient c;
  kv::engine::testing::LogIn(e, c);
  // Handlers may move their arguments out, so every call gets a fresh copy.
  std::vector<std::string> call;
  for (auto _ : state) {
    call = args;
    e.LocalDispatch(c, name, kv::clients::Args(call.data(), call.size()));
    c.Consume();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Ping(benchmark::State& state) { Dispatch(state, "PING", {}); }
void BM_Echo(benchmark::State& state) { Dispatch(state, "ECHO", {"hello"}); }
// WATCH runs through the keyed read executor: read lock, key check, closure.
void BM_WatchKey(benchmark::State& state) {
  Dispatch(state, "WATCH", {"key:" + std::to_string(state.thread_index())});
}

void BM_SetHotKey(benchmark::State& state) { Dispatch(state, "SET", {"hot", "xxx"}); }
void BM_SetOwnKey(benchmark::State& state) {
  Dispatch(state, "SET", {"own:" + std::to_string(state.thread_index()), "xxx"});
}
void BM_GetHotKey(benchmark::State& state) { Dispatch(state, "GET", {"hot"}); }
void BM_IncrHotKey(benchmark::State& state) { Dispatch(state, "INCR", {"counter"}); }

BENCHMARK(BM_Ping)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_SetHotKey)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_SetOwnKey)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_GetHotKey)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_IncrHotKey)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_Echo)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_WatchKey)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
