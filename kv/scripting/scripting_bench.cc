// One script run as EVALSHA performs it, without the network or the engine: a pooled state,
// KEYS and ARGV, the run's deadline, two redis.call round trips through the Lua client (to a
// dispatcher that answers at once) and the reply conversion. BM_ScriptRun takes KEYS, ARGV and
// the closure from the state's run cache, as EVALSHA does (BM_ScriptRunMixedCounts with the
// counts of keys and arguments changing from run to run); BM_ScriptRunNewTables makes them
// anew for each run (as a run without a prepared state does). BM_ScriptFile runs any script
// (one of the service's, say) the same way against a dispatcher that answers as the delivery
// path's keys would; ZV_BENCH_REPS runs it that many times an iteration, for an instruction
// counter to divide by.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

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
    scripting::SetFrozenRunTables(s, scripting::RunEnvTable(s), *cache.Table(s, 0, false, keys[at]),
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

// Answers as a store of the delivery path's keys would: the task's PEL entry present, no waiters.
class ServiceAnswer final : public clients::LocalDispatcher {
 public:
  commands::Command LocalDispatch(clients::Client& c, std::string_view name,
                                  clients::Args) override {
    if (name == "ZRANGE" || name == "LRANGE") {
      c.BeginArray(0);
    } else if (name == "GET" || name == "HGET") {
      c.WriteNull();
    } else if (name == "EXISTS") {
      c.WriteInt(0);
    } else if (name == "DECRBY") {
      c.WriteInt(5);
    } else if (name == "TIME") {
      c.BeginArray(2);
      c.WriteBlob("1700000000");
      c.WriteBlob("123456");
    } else {
      c.WriteInt(1);
    }
    return {};
  }
};

// One run of BM_ScriptFile's script, apart so that an instruction counter can count its calls.
__attribute__((noinline)) std::optional<std::string> RunFileScriptOnce(
    scripting::LuaRegistry& reg, clients::LocalDispatcher& answer, clients::Client& caller,
    clients::InMemoryClient& reply, const scripting::CompiledScript& script,
    const std::vector<std::string>& keys, const std::vector<std::string>& args) {
  auto L = *reg.GetState(&answer);
  lua::LState* s = L.get();
  (void)scripting::RunMode(s);
  thread_local std::shared_ptr<lua::Context> ctx;
  if (ctx == nullptr) ctx = lua::Context::WithTimeout(nullptr, std::chrono::seconds(5));
  ctx->RearmAt(std::chrono::steady_clock::now(), std::chrono::seconds(5));
  ctx->SetValue(scripting::kClientContextKey, &caller);
  s->CollectGarbageIfWithin(256 << 10);
  scripting::RunCache& cache = scripting::RunCache::Of(s);
  scripting::SetFrozenRunTables(s, scripting::RunEnvTable(s), *cache.Table(s, 0, false, keys),
                                *cache.Table(s, 0, true, args));
  scripting::SetStartTime(s);
  s->SetTop(0);
  s->Push(lua::LValue::Object(cache.Closure(s, script.Proto)));
  s->SetContext(ctx);
  std::optional<std::string> out;
  {
    scripting::CallerScope scope(s, &caller);
    auto err = s->PCall(0, lua::kAllResults);
    if (err) out = err->Error();
  }
  s->RemoveContext();
  if (!out) scripting::LuaToRedis(s, reply, s->Get(1), false);
  reply.Reset();
  reg.RelState(std::move(L));
  return out;
}

// A script from the file ZV_BENCH_SCRIPT with keys ZV_BENCH_KEYS and arguments ZV_BENCH_ARGS
// (space separated).
void BM_ScriptFile(benchmark::State& state) {
  const char* file = std::getenv("ZV_BENCH_SCRIPT");
  if (file == nullptr) {
    state.SkipWithError("ZV_BENCH_SCRIPT not set");
    return;
  }
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string body = ss.str();
  auto split = [](const char* v) {
    std::vector<std::string> out;
    std::stringstream s(v ? v : "");
    std::string w;
    while (s >> w) out.push_back(w == "-" ? "" : w);
    return out;
  };
  const std::vector<std::string> keys = split(std::getenv("ZV_BENCH_KEYS"));
  const std::vector<std::string> args = split(std::getenv("ZV_BENCH_ARGS"));
  scripting::LuaRegistry reg;
  reg.Init(64 << 20, 100);
  ServiceAnswer answer;
  auto caller = clients::InMemoryClient::NewInMemoryClient();
  clients::GetContext(*caller);
  auto got = reg.CompileOrGet(scripting::Sha1Hex(body), body);
  if (!got.ok() || !*got) {
    state.SkipWithError("compile");
    return;
  }
  auto script = *got;
  clients::InMemoryClient reply;
  const char* reps_env = std::getenv("ZV_BENCH_REPS");
  const int reps = reps_env != nullptr ? std::atoi(reps_env) : 1;
  for (auto _ : state) {
    for (int r = 0; r < reps; ++r) {
      if (auto err = RunFileScriptOnce(reg, answer, *caller, reply, *script, keys, args)) {
        state.SkipWithError(err->c_str());
        return;
      }
    }
  }
}
BENCHMARK(BM_ScriptFile);

}  // namespace
BENCHMARK_MAIN();
