// What a script costs the engine against the commands it runs, without the network: EVALSHA of
// GET+INCR on one declared key through LocalDispatch, alone and as a pipelined run of 16 (the
// first with 15 buffered behind it, as a connection's batch offers them), beside INCR alone and
// in a run of 16 on the same key. On a key that many clients write, a run's time here is what
// it holds the key's lock for; a script of N commands should cost about N commands and a small
// constant. One thread: the lock is never contended.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "kv/engine/local_dispatch_support.h"

namespace {

using kv::engine::RedisEngine;

RedisEngine& Engine() {
  static std::unique_ptr<RedisEngine> e = [] {
    auto made = kv::engine::testing::NewLocalEngine();
    made->Start();
    return made;
  }();
  return *e;
}

std::string LoadScript(RedisEngine& e, kv::clients::ByteBufferClient& c) {
  std::vector<std::string> load = {"LOAD",
                                   "redis.call('GET', KEYS[1]) return redis.call('INCR', KEYS[1])"};
  e.LocalDispatch(c, "SCRIPT", kv::clients::Args(load.data(), load.size()));
  std::string reply = c.Response();
  return reply.substr(reply.find("\r\n") + 2, 40);
}

// `batch` requests per iteration: the first dispatched, the others buffered behind it.
void Run(benchmark::State& state, bool script, size_t batch) {
  RedisEngine& e = Engine();
  kv::clients::ByteBufferClient c;
  kv::engine::testing::LogIn(e, c);
  const std::string sha = LoadScript(e, c);
  const std::vector<std::string> req =
      script ? std::vector<std::string>{"EVALSHA", sha, "1", "counter"}
             : std::vector<std::string>{"INCR", "counter"};
  // Handlers may move their arguments out, so every batch gets fresh copies.
  std::vector<std::string> first;
  for (auto _ : state) {
    first.assign(req.begin() + 1, req.end());
    kv::engine::testing::ReadyFollowers f(std::vector<std::vector<std::string>>(batch - 1, req));
    kv::clients::Followers::Offered offered(batch > 1 ? &f : nullptr);
    e.LocalDispatch(c, req[0], kv::clients::Args(first.data(), first.size()));
    c.Consume();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
}

void BM_EvalShaAlone(benchmark::State& state) { Run(state, true, 1); }
void BM_EvalShaRunOf16(benchmark::State& state) { Run(state, true, 16); }
void BM_IncrAlone(benchmark::State& state) { Run(state, false, 1); }
void BM_IncrRunOf16(benchmark::State& state) { Run(state, false, 16); }

BENCHMARK(BM_EvalShaAlone);
BENCHMARK(BM_EvalShaRunOf16);
BENCHMARK(BM_IncrAlone);
BENCHMARK(BM_IncrRunOf16);

}  // namespace

BENCHMARK_MAIN();
