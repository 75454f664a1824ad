// Throughput of the engine's dispatch path (LocalDispatch of PING and of a keyed read through
// the executors) on 1 to 8 threads, each thread with its own authenticated client: the engine's
// share of every request, without the network.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "kv/clients/byte_buffer_client.h"
#include "kv/engine/engine.h"

namespace {

using kv::engine::RedisEngine;

RedisEngine& Engine() {
  static std::unique_ptr<RedisEngine> e = [] {
    kv::engine::EngineOptions o;
    o.Config.Password = "pw";
    o.Config.PersistenceCfg.ResourceSize = "L";
    o.Config.Parallelism = 64;
    auto r = RedisEngine::New("bench", std::move(o));
    return std::move(*r);
  }();
  return *e;
}

void Dispatch(benchmark::State& state, const char* name, std::vector<std::string> args) {
  RedisEngine& e = Engine();
  kv::clients::ByteBufferClient c;
  std::vector<std::string> auth = {"pw"};
  e.LocalDispatch(c, "AUTH", kv::clients::Args(auth.data(), 1));
  c.Consume();
  for (auto _ : state) {
    e.LocalDispatch(c, name, kv::clients::Args(args.data(), args.size()));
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

BENCHMARK(BM_Ping)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_Echo)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_WatchKey)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
