// One script run as EVALSHA performs it, without the network or the engine: a pooled state,
// KEYS and ARGV, the run's deadline, two redis.call round trips through the Lua client (to a
// dispatcher that answers at once) and the reply conversion. BM_ScriptRun takes KEYS, ARGV and
// the closure from the state's run cache, as EVALSHA does (BM_ScriptRunMixedCounts with the
// counts of keys and arguments changing from run to run); BM_ScriptRunNewTables makes them
// anew for each run (as a run without a prepared state does).
#include <benchmark/benchmark.h>

#include "kv/clients/context.h"
#include "kv/clients/in_memory_client.h"
#include "kv/scripting/lua_client.h"
#include "kv/scripting/modules.h"
#include "kv/scripting/registry.h"
#include "kv/scripting/run_cache.h"
#include "kv/scripting/sandbox.h"

namespace {

using namespace kv;

class Answer final : public clients::LocalDispatcher {
 public:
  commands::Command LocalDispatch(clients::Client& c, std::string_view name,
                                  clients::Args) override {
    if (name == "GET") {
      c.WriteBlob("value");
    } else {
      c.WriteInt(++n_);
    }
    return {};
  }

 private:
  int64_t n_ = 0;
};

// One EVALSHA of GET+INCR on a pooled state, as the server runs it; `stage` sets the run's KEYS
// and ARGV and pushes the script's closure.
template <typename Stage>
void RunScript(benchmark::State& state, Stage stage) {
  scripting::LuaRegistry reg;
  reg.Init(64 << 20, 100);
  Answer answer;
  auto caller = clients::InMemoryClient::NewInMemoryClient();
  clients::GetContext(*caller);
  std::string body = "redis.call('GET', KEYS[1]) return redis.call('INCR', KEYS[1])";
  auto script = *reg.CompileOrGet(scripting::Sha1Hex(body), body);
  clients::InMemoryClient reply;
  for (auto _ : state) {
    auto L = *reg.GetState(&answer);
    lua::LState* s = L.get();
    (void)scripting::RunMode(s);
    auto ctx = lua::Context::WithTimeout(lua::Context::Background(), std::chrono::seconds(5));
    ctx->SetValue(scripting::kClientContextKey, static_cast<clients::Client*>(caller.get()));
    stage(s, *script);
    s->SetContext(ctx);
    auto err = s->PCall(0, lua::kAllResults);
    if (err) state.SkipWithError(err->Error().c_str());
    scripting::LuaToRedis(s, reply, s->Get(1), false);
    reply.Reset();
    reg.RelState(std::move(L));
  }
}

// KEYS, ARGV and the closure from the state's run cache, as EVALSHA takes them.
void BM_ScriptRun(benchmark::State& state) {
  const std::vector<std::string> keys = {"key:1"}, args;
  RunScript(state, [&](lua::LState* s, const auto& script) {
    scripting::RunCache& cache = scripting::RunCache::Of(s);
    scripting::SetFrozenRunTables(s, scripting::RunEnvTable(s), *cache.Table(s, 0, false, keys),
                                  *cache.Table(s, 0, true, args));
    scripting::SetStartTime(s);
    s->Push(lua::LValue::Object(cache.Closure(s, script.Proto)));
  });
}
BENCHMARK(BM_ScriptRun);

// As BM_ScriptRun, with the KEYS and ARGV of three scripts in turn, each with counts of its own
// (as the service's scripts run on one pooled state).
void BM_ScriptRunMixedCounts(benchmark::State& state) {
  const std::vector<std::vector<std::string>> keys = {
      {"key:1", "zolvex:waker:0007", "zolvex:users:u:messages:m1",
       "zolvex:users:u:canceledMessages:m1", "zolvex:users:u:globalWaiters"},
      {"key:1", "zolvex:pel:0007"},
      {"key:1"}};
  const std::vector<std::vector<std::string>> args = {
      {"task-bytes", "u", "orders", "7", "64"}, {"40"}, {"u", "orders", "1", "0"}};
  size_t i = 0;
  RunScript(state, [&](lua::LState* s, const auto& script) {
    scripting::RunCache& cache = scripting::RunCache::Of(s);
    const size_t at = i++ % keys.size();
    scripting::SetFrozenRunTables(s, scripting::RunEnvTable(s),
                                  *cache.Table(s, 0, false, keys[at]),
                                  *cache.Table(s, 0, true, args[at]));
    scripting::SetStartTime(s);
    s->Push(lua::LValue::Object(cache.Closure(s, script.Proto)));
  });
}
BENCHMARK(BM_ScriptRunMixedCounts);

// New tables and a new closure every run.
void BM_ScriptRunNewTables(benchmark::State& state) {
  RunScript(state, [](lua::LState* s, const auto& script) {
    lua::LTable* keys = *s->TryCreateTable(1, 0);
    keys->RawSetInt(1, s->Str("key:1"));
    (void)scripting::setEnvGlobal(s, scripting::kRunEnvKey, "KEYS", lua::LValue::Object(keys));
    lua::LTable* args = *s->TryCreateTable(0, 0);
    (void)scripting::setEnvGlobal(s, scripting::kRunEnvKey, "ARGV", lua::LValue::Object(args));
    scripting::SetStartTime(s);
    s->Push(lua::LValue::Object(s->newLFunctionL(script.Proto, s->G->global, 0)));
  });
}
BENCHMARK(BM_ScriptRunNewTables);

// The compiled scripts of runs that take turns at three scripts on one thread (as the service's
// scripts do on a connection thread), looked up by hash as EVALSHA looks them up.
void BM_LookUpScriptsInTurn(benchmark::State& state) {
  scripting::LuaRegistry reg;
  reg.Init(64 << 20, 100);
  std::vector<std::string> shas;
  for (const char* body : {"return 1", "return 2", "return 3"}) {
    shas.push_back(scripting::Sha1Hex(body));
    (void)reg.CompileOrGet(shas.back(), body);
  }
  size_t i = 0;
  for (auto _ : state) {
    auto c = reg.CompileOrGet(shas[i++ % shas.size()], "");
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_LookUpScriptsInTurn);

// The per-script counters of runs that take turns at three scripts on one thread.
void BM_CountRunsInTurn(benchmark::State& state) {
  scripting::LuaShaMetrics metrics(100);
  const std::vector<std::string> shas = {scripting::Sha1Hex("return 1"),
                                         scripting::Sha1Hex("return 2"),
                                         scripting::Sha1Hex("return 3")};
  const std::string name;
  scripting::CallStats stats;
  stats.Commands = 2;
  stats.Duration = std::chrono::microseconds(3);
  size_t i = 0;
  for (auto _ : state) metrics.Increase(shas[i++ % shas.size()], name, stats);
}
BENCHMARK(BM_CountRunsInTurn);

// One collection of a pooled state between runs: what the sandbox (the libraries, the modules and
// both environments, which never change once the state is built) costs each collection.
void BM_CollectPooledState(benchmark::State& state) {
  scripting::LuaRegistry reg;
  reg.Init(64 << 20, 100);
  Answer answer;
  auto L = *reg.GetState(&answer);
  for (auto _ : state) L->CollectGarbage();
  state.counters["objects"] = static_cast<double>(L->HeapObjects());
  state.counters["bytes"] = static_cast<double>(L->HeapBytes());
  state.counters["sealed"] = static_cast<double>(L->SealedObjects());
  reg.RelState(std::move(L));
}
BENCHMARK(BM_CollectPooledState);

}  // namespace
BENCHMARK_MAIN();
