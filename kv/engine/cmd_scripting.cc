// The scripting commands: EVAL, EVALSHA and their read-only forms, SCRIPT, FUNCTION, FCALL and
// FCALL_RO. A script runs on its client's thread, in a pooled sandboxed state, under the locks
// chosen from its header flags (or its function's flags) and the key-locking mode: the global
// lock for scripts without "allow-key-locking", the slot locks of the declared keys otherwise
// (and for a script whose text shows it can touch no other key than those, flag or not).
// Its time limit is tested between Lua instructions; SCRIPT KILL and FUNCTION KILL cancel a run
// from another connection, which needs no lock to do so, unless the run has written.
#include <atomic>
#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "base/ascii.h"
#include "base/scope_guard.h"
#include "kv/engine/cmd_frame.h"
#include "kv/engine/engine.h"
#include "kv/engine/exec_steps.h"
#include "kv/engine/handlers.h"
#include "kv/errors/errors.h"
#include "kv/rdb/format.h"
#include "kv/rdb/reader.h"
#include "kv/rdb/writer.h"
#include "kv/scripting/lua_client.h"
#include "kv/scripting/modules.h"
#include "kv/scripting/registry.h"
#include "kv/scripting/run_cache.h"
#include "kv/scripting/sandbox.h"
#include "kv/scripting/shebang.h"
#include "kv/scripting/tick_clock.h"
#include "kv/shared/wtinylfu/wtinylfu.h"
#include "kv/store/library_store.h"
#include "kv/util/glob.h"
#include "kv/util/memory_release.h"

namespace kv::engine {

namespace {

using scripting::CompiledScript;
using scripting::LuaRegistry;
using Clock = std::chrono::steady_clock;
// Holds back the eviction policy's hits of a run until its locks are let go: under the global
// lock every other command waits while the run works, and the policy's share of that work was
// about a sixth of it (its buffers draining into the policy's lists on every 64th hit or so).
using DeferPolicyHits = shared::wtinylfu::WTinyLFU<std::string>::DeferHits;

constexpr std::string_view kFlagNoWrites = "no-writes";
constexpr std::string_view kFlagAllowKeyLocking = "allow-key-locking";
constexpr std::string_view kModeStrict = "strict";
constexpr std::string_view kEngineLua = "lua";
constexpr std::string_view kEngineLuaUpper = "LUA";
constexpr std::string_view kScriptKill = "SCRIPT KILL";
constexpr std::string_view kFunctionKill = "FUNCTION KILL";
constexpr std::string_view kUnkillable =
    "UNKILLABLE Sorry the script already executed write commands against the dataset. You can "
    "either wait the script termination or terminate the server in an hard way using the "
    "SHUTDOWN NOSAVE command.";
// What a typical run allocates, with room to spare (KEYS, ARGV, the commands' replies).
constexpr size_t kRunGcHeadroom = 256 << 10;

// The reply of SCRIPT KILL and FUNCTION KILL: a run that has written is left to finish.
void writeKillReply(Client& c, LuaRegistry::KillResult r) {
  if (r.killed > 0) {
    c.WriteOK();
  } else if (r.unkillable > 0) {
    c.WriteError(base::Error(std::string(kUnkillable)));
  } else {
    c.WriteError(errors::kNotBusy);
  }
}

// ---- the dispatcher the scripts' commands go through ----

class ScriptDispatcher final : public clients::LocalDispatcher {
 public:
  explicit ScriptDispatcher(RedisEngine& e) : e_(e) {}
  commands::Command LocalDispatch(Client& client, std::string_view name, Args args) override {
    return e_.LocalDispatch(client, name, args);
  }

 private:
  RedisEngine& e_;
};

clients::LocalDispatcher* dispatcherOf(RedisEngine& e) {
  return e.LuaReg().Dispatcher([&e] { return std::make_unique<ScriptDispatcher>(e); });
}

// ---- shared steps ----

// Whether a script runs under its declared keys' locks rather than the global lock (outside
// the strict mode, where every script does): it says it touches only those keys, or its text
// shows that it can touch no other (a straight sequence of single-key commands on KEYS).
bool keyLocked(const CompiledScript& c) {
  return c.ConfinedToKeys || c.HasFlag(kFlagAllowKeyLocking);
}

struct ScriptCall {
  std::string script;
  std::vector<std::string> keys;
  std::vector<std::string> args;
};

// take: the command's own arguments, which it may move out (the handler's, nothing reads them
// after it); else they are copied (a request only peeked at must stay as it is).
std::optional<base::Error> parseScriptAndArgs(Args args, ScriptCall* out, bool take = false) {
  if (args.size() < 2) {
    out->script = args[0];
    return std::nullopt;
  }
  std::optional<int64_t> n = store::ParseDecimalInt(args[1]);
  if (!n) return errors::kNotInteger;
  if (*n < 0 || *n > static_cast<int64_t>(args.size()) - 2) return errors::kInvalidCount;
  const auto keys_end = args.begin() + 2 + *n;
  if (take) {
    out->script = std::move(args[0]);
    out->keys.assign(std::make_move_iterator(args.begin() + 2), std::make_move_iterator(keys_end));
    out->args.assign(std::make_move_iterator(keys_end), std::make_move_iterator(args.end()));
  } else {
    out->script = args[0];
    out->keys.assign(args.begin() + 2, keys_end);
    out->args.assign(keys_end, args.end());
  }
  return std::nullopt;
}

// Sends (or, inside MULTI, holds) the command's MONITOR line before the lines of the commands
// that the script runs. Inside MULTI returns the number that marks where those lines go.
uint64_t monitorScriptLine(RedisEngine& e, Client& client, Context& ctx, std::string_view name,
                           Args args) {
  if (!e.Monitors().On()) return 0;
  int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::string line = MonitorFeed::Line(client, ctx, name, args, micros);
  if (!ctx.Txn.Started) {
    e.Monitors().Send(client, ctx, line);
    return 0;
  }
  ctx.Txn.MonitorMsgs.EnqueueMsg(std::move(line));
  return ctx.Txn.MonitorMsgs.MarkNestedMsgSeq();
}

std::vector<std::string> matchingIndexKeys(RedisEngine& e, const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const std::string& k : keys) {
    store::KeyIndexes idx = e.Store().indexStore().IndexesOf(k);
    for (const std::string& n : idx.names) {
      if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    }
    if (!idx.stream.empty() && std::find(out.begin(), out.end(), idx.stream) == out.end()) {
      out.push_back(idx.stream);
    }
  }
  return out;
}

// Gives a state back to the pool on every way out of a run.
struct HeldState {
  HeldState(LuaRegistry& r, std::unique_ptr<lua::LState> l) : reg(r), L(std::move(l)) {}
  HeldState(const HeldState&) = delete;
  HeldState& operator=(const HeldState&) = delete;
  ~HeldState() { reg.RelState(std::move(L)); }

  LuaRegistry& reg;
  std::unique_ptr<lua::LState> L;
};

// The KEYS or ARGV table of a run, refused before it is made when it would pass the memory
// limit.
base::Result<lua::LTable*> stringTable(lua::LState* L, const std::vector<std::string>& items) {
  ZV_ASSIGN_OR_RETURN(lua::LTable * t, L->TryCreateTable(static_cast<int>(items.size()), 0));
  for (size_t i = 0; i < items.size(); ++i) {
    t->RawSetInt(static_cast<int64_t>(i + 1), L->Str(items[i]));
  }
  return t;
}

std::shared_ptr<lua::Context> runContext(Client& client, std::chrono::nanoseconds timeout) {
  // No parent: a background context could never be cancelled or expire, so the deadline alone
  // says all (and the run allocates one context, not two).
  auto ctx = lua::Context::WithTimeout(nullptr, timeout);
  ctx->SetValue(scripting::kClientContextKey, &client);
  return ctx;
}

// The context of a run prepared ahead: the thread's own, reused from one run to the next while
// nothing else holds it (a run rearms its context as it starts: RearmAt), so that a run makes
// none. It names the client of the connection the thread serves.
std::shared_ptr<lua::Context> preparedRunContext(Client& client) {
  thread_local std::shared_ptr<lua::Context> kept;
  thread_local const Client* kept_for = nullptr;
  if (kept == nullptr || kept.use_count() != 1 || kept_for != &client) {
    kept = runContext(client, std::chrono::nanoseconds(0));
    kept_for = &client;
  }
  return kept;
}

// The error reply of a failed run, counting time-outs.
void writeRunError(RedisEngine& e, Client& client, const scripting::RunError& re) {
  if (re.timeout) e.Metrics().luaTimeouts.fetch_add(1, std::memory_order_relaxed);
  client.WriteError(errors::LuaError(base::Error(re.text)));
  // A run stopped by a limit may have freed a large partial result (a string being built):
  // the allocator keeps such pages, and the next large run rarely fits in the same spans.
  if (re.timeout || re.memory) util::ReleaseFreeMemoryNow();
}

struct RunOutcome {
  Duration took{0};
  bool ok = false;
};

// ---- EVAL ----

// A script run in three steps, so that the locks cover only what must be atomic. Before the
// locks: a pooled state with the run environment installed, KEYS and ARGV made and the
// function pushed. Under the locks: the run itself, under its deadline. After the locks: the
// metrics, the reply (the result is the state's own, so converting it needs no lock) and the
// state given back. Under the global lock every command of the server waits for the run, and
// the two outer steps cost about as much as the script's commands.
struct LuaRun {
  std::optional<HeldState> held;
  // The run's context, made ahead; its time limit starts under the locks.
  std::shared_ptr<lua::Context> ctx;
  int64_t mem0 = 0;
  // The run happened; and how it ended.
  bool ran = false;
  bool resp3 = false;
  scripting::CallStats stats;
  std::optional<scripting::RunError> re;
  Clock::time_point start;
};

// Takes a state and makes it ready to run the compiled script. False (and nothing held) when
// any step fails: the run then does all of it under the locks, where each failure is answered
// in its usual place, after the executor's own checks.
bool prepareLuaRun(LuaRegistry& reg, clients::LocalDispatcher* dispatcher, Client& client,
                   const CompiledScript& compiled, const std::vector<std::string>& keys,
                   const std::vector<std::string>& args, LuaRun* out) {
  auto got = reg.TryGetState(dispatcher);
  if (!got) return false;
  out->held.emplace(reg, std::move(got));
  lua::LState* L = out->held->L.get();
  auto fail = [&] {
    out->held.reset();
    return false;
  };
  if (!scripting::RunMode(L).ok()) return fail();
  // A collection due during the run would happen under the locks (under the global lock, with
  // every other command waiting): do it now instead when the run would likely start it.
  L->CollectGarbageIfWithin(kRunGcHeadroom);
  out->mem0 = L->GetAllocatedBytes();
  lua::LTable* env = scripting::RunEnvTable(L);
  if (env == nullptr) return fail();
  // Tables of strings only, made read-only as they are (no walk for nested tables): the
  // state's own, renewed for each run, with the script's closure.
  scripting::RunCache& cache = scripting::RunCache::Of(L);
  auto keys_t = cache.Table(L, 0, /*args=*/false, keys);
  if (!keys_t.ok()) return fail();
  auto args_t = cache.Table(L, 0, /*args=*/true, args);
  if (!args_t.ok()) return fail();
  scripting::SetFrozenRunTables(L, env, *keys_t, *args_t);
  cache.run_tables_left = true;
  L->SetTop(0);
  L->Push(lua::LValue::Object(cache.Closure(L, compiled.Proto)));
  out->ctx = preparedRunContext(client);
  return true;
}

// The run under the locks. With a prepared state (`run->held` set) it only runs the script and
// notes the outcome in `run`, for finishLuaRun; otherwise it does every step and writes the
// reply itself.
// Calls the function on top of L's stack under the run's deadline and fills stats from the call.
// `client` is the one the run's context names (runContext).
// The run is timed by the tick counter from `startTicks`, a reading taken with `start`: one
// counter reading ends it, a third of a steady clock reading, and a group's runs follow one
// another with the end of one starting the next. `end`, when given, takes the time that ended
// the run (`start` and the run's span) and `endTicks` the counter's reading at that time.
// The state holds `run` for the call: it is moved there and back (a copy would count a
// reference on the context, which a group's runs share, twice per run).
std::optional<lua::ApiError> callTimed(lua::LState* L, std::shared_ptr<lua::Context>& run,
                                       Client& client, Context& ctx, Clock::time_point start,
                                       int64_t startTicks, int64_t mem0,
                                       scripting::CallStats& stats,
                                       Clock::time_point* end = nullptr,
                                       int64_t* endTicks = nullptr) {
  scripting::SetStartTime(L, start);
  L->SetContext(std::move(run));
  int64_t n0 = ctx.Script.NestedCount, ticks0 = ctx.Script.NestedTicks;
  std::optional<lua::ApiError> err;
  {
    // The deadline ends with the run: a state given back later must not keep polling it.
    base::ScopeGuard back([&] { run = L->RemoveContext(); });
    scripting::CallerScope caller(L, &client);
    err = L->PCall(0, lua::kAllResults);
  }
  stats.Commands = ctx.Script.NestedCount - n0;
  const int64_t ticks = scripting::TickClock::Ticks();
  stats.Duration = std::chrono::nanoseconds(scripting::TickClock::Nanos(ticks - startTicks));
  if (end != nullptr) *end = start + stats.Duration;
  if (endTicks != nullptr) *endTicks = ticks;
  stats.CommandTime =
      std::chrono::nanoseconds(scripting::TickClock::Nanos(ctx.Script.NestedTicks - ticks0));
  int64_t grown = L->GetAllocatedBytes() - mem0;
  stats.AllocatedBytes = grown > 0 ? static_cast<uint64_t>(grown) : 0;
  stats.Failed = err.has_value();
  return err;
}

RunOutcome runLuaScript(RedisEngine& e, Client& client, Context& ctx, const std::string& sha,
                        const std::string& body, std::shared_ptr<const CompiledScript> compiled,
                        const std::vector<std::string>& keys, const std::vector<std::string>& args,
                        LuaRun* prepared) {
  LuaRegistry& reg = e.LuaReg();
  e.Metrics().scriptCommands.fetch_add(1, std::memory_order_relaxed);
  const bool deferred = prepared != nullptr && prepared->held.has_value();
  std::optional<HeldState> own;
  if (!deferred) {
    auto got = reg.GetState(dispatcherOf(e));
    if (!got.ok()) {
      client.WriteError(got.error());
      return {};
    }
    own.emplace(reg, std::move(*got));
  }
  lua::LState* L = deferred ? prepared->held->L.get() : own->L.get();
  if (!deferred) {
    if (auto st = scripting::RunMode(L); !st.ok()) {
      client.WriteError(st.error());
      return {};
    }
  }
  const std::chrono::nanoseconds timeout = e.ConfigRef()->LuaConfig.Timeout;
  std::shared_ptr<lua::Context> run;
  auto start = Clock::now();
  const int64_t startTicks = scripting::TickClock::Ticks();
  if (deferred) {
    run = prepared->ctx;
    run->RearmAt(start, timeout);
  } else {
    run = runContext(client, timeout);
  }
  auto track = reg.TrackRun(LuaRegistry::RunKind::kScript, run);
  int64_t mem0 = deferred ? prepared->mem0 : L->GetAllocatedBytes();
  if (!deferred) {
    std::string name = compiled ? compiled->Name : "";
    auto oom = [&](const base::Error& err) {
      client.WriteError(err);
      scripting::CallStats s;
      s.Duration = Clock::now() - start;
      s.Failed = s.IsMemoryLimit = true;
      reg.Sha1Metrics().Increase(sha, name, s);
      return RunOutcome{Clock::now() - start, false};
    };
    auto keys_t = stringTable(L, keys);
    if (!keys_t.ok()) return oom(keys_t.error());
    if (auto st =
            scripting::setEnvGlobal(L, scripting::kRunEnvKey, "KEYS", lua::LValue::Object(*keys_t));
        !st.ok()) {
      client.WriteError(st.error());
      return {};
    }
    auto args_t = stringTable(L, args);
    if (!args_t.ok()) return oom(args_t.error());
    if (auto st =
            scripting::setEnvGlobal(L, scripting::kRunEnvKey, "ARGV", lua::LValue::Object(*args_t));
        !st.ok()) {
      client.WriteError(st.error());
      return {};
    }
    if (!compiled) {
      auto c = reg.CompileOrGet(sha, body);
      if (!c.ok()) {
        client.WriteError(errors::LuaError(c.error()));
        return {};
      }
      if (!*c) {
        client.WriteError(errors::kNoScript);
        return {};
      }
      compiled = std::move(*c);
      name = compiled->Name;
    }
    L->SetTop(0);
    L->Push(lua::LValue::Object(scripting::RunCache::Of(L).Closure(L, compiled->Proto)));
  }
  scripting::CallStats stats;
  std::optional<lua::ApiError> err = callTimed(L, run, client, ctx, start, startTicks, mem0, stats);
  std::optional<scripting::RunError> re;
  if (err) {
    re = scripting::ClassifyRunError(err->Error(), kScriptKill);
    stats.IsTimeout = re->timeout;
    stats.IsMemoryLimit = re->memory;
  }
  if (deferred) {
    prepared->ran = true;
    prepared->stats = stats;
    prepared->re = std::move(re);
    prepared->resp3 = ctx.Script.RespVersion == 3;
    prepared->start = start;
    return {stats.Duration, !prepared->re.has_value()};
  }
  reg.Sha1Metrics().Increase(sha, compiled->Name, stats);
  if (re) {
    writeRunError(e, client, *re);
    return {Clock::now() - start, false};
  }
  lua::LValue result = L->GetTop() >= 1 ? L->Get(1) : lua::kNil;
  scripting::LuaToRedis(L, client, result, ctx.Script.RespVersion == 3);
  return {Clock::now() - start, true};
}

// After the locks: what a prepared run leaves to do. A run that the executor refused (or
// queued) has written nothing and only gives its state back.
void finishLuaRun(RedisEngine& e, Client& client, const std::string& sha,
                  const CompiledScript& compiled, LuaRun& run) {
  if (!run.ran) {
    run.held.reset();
    return;
  }
  e.LuaReg().Sha1Metrics().Increase(sha, compiled.Name, run.stats);
  if (run.re) {
    writeRunError(e, client, *run.re);
  } else {
    lua::LState* L = run.held->L.get();
    lua::LValue result = L->GetTop() >= 1 ? L->Get(1) : lua::kNil;
    scripting::LuaToRedis(L, client, result, run.resp3);
  }
  run.held.reset();
}

// What a script or function run under an executor needs, owned so that it can wait for EXEC.
struct ScriptRun {
  std::string sha, body;
  // The command's name (a script run with a group keeps its own), and its word for a member
  // of a group.
  std::string command;
  Command word;
  // In a group: the state the group's scripts run in, one after another, and where its KEYS
  // table, ARGV table and function wait on that state's stack (at groupSlot and the next two).
  lua::LState* groupState = nullptr;
  int groupSlot = 0;
  // The state's run environment, looked up as the run is staged (before the lock).
  lua::LTable* groupEnv = nullptr;
  std::shared_ptr<const CompiledScript> compiled;
  std::string function;
  std::vector<std::string> keys, args, indexKeys;
  bool readonly = false, global = false;
  uint64_t monitorSeq = 0;
  Duration took{0};
  // A script prepared before the locks (outside a transaction only).
  LuaRun prepared;
  // In a group run under its keys' locks: where the result waits on the group state's stack
  // for its reply, written after the locks (unless the run failed: prepared.re says how).
  int resultSlot = 0;

  // Makes the record as a new one is, keeping the buffers of its strings and vectors.
  void Reset() {
    sha.clear();
    body.clear();
    command.clear();
    word = Command();
    groupState = nullptr;
    groupSlot = 0;
    groupEnv = nullptr;
    compiled.reset();
    function.clear();
    keys.clear();
    args.clear();
    indexKeys.clear();
    readonly = global = false;
    monitorSeq = 0;
    took = Duration{0};
    prepared.held.reset();
    prepared.ctx.reset();
    prepared.mem0 = 0;
    prepared.ran = prepared.resp3 = false;
    prepared.stats = scripting::CallStats{};
    prepared.re.reset();
    prepared.start = Clock::time_point{};
    resultSlot = 0;
  }
};

// Runs `run` (a script or a function) under the executor its flags choose.
void executeRun(RedisEngine& e, Client& client, std::string_view name, Context& ctx,
                std::shared_ptr<ScriptRun> r,
                RunOutcome (*body)(RedisEngine&, Client&, Context&, ScriptRun&)) {
  auto step = [&e, r, body](Client& c, Context& cx) -> bool {
    cx.Script.Readonly = r->readonly;
    cx.Script.GlobalLock = r->global;
    cx.Script.ValidateKeys = true;
    if (!r->global) {
      cx.Script.AddKeys(std::span<const std::string>(r->keys));
      if (!r->indexKeys.empty()) cx.Script.AddKeys(std::span<const std::string>(r->indexKeys));
    }
    base::ScopeGuard reset([&] { cx.Script.Reset(); });
    HeldKeysScope held(cx, std::span<const std::string>(r->keys),
                       e.ConfigRef()->StoreCfg.MaxEntrySize);
    if (r->monitorSeq != 0) cx.Txn.MonitorMsgs.MarkNestedMsgStart(r->monitorSeq);
    RunOutcome out = body(e, c, cx, *r);
    r->took = out.took;
    return out.ok && !r->readonly;
  };
  if (r->readonly && !r->global) {
    e.Query(client, name, std::span<const std::string>(r->keys),
            [step](Client& c, store::RedisDB&, Context& cx) { step(c, cx); });
  } else {
    bool preset = r->readonly && !ctx.Txn.Started;
    if (preset) ctx.Script.Readonly = true;
    base::ScopeGuard clear([&] {
      if (preset) ctx.Script.Readonly = false;
    });
    ExecOptions opts;
    opts.ExemptFromLimits = r->readonly;
    opts.GlobalLock = r->global;
    opts.IndexKeys = std::span<const std::string>(r->indexKeys);
    e.Execute(
        client, name, std::span<const std::string>(r->keys),
        [step](Client& c, store::RedisDB&, Context& cx) { return step(c, cx); }, opts);
  }
  e.Metrics().luaHistogram->TryRecordDuration(r->took);
}

RunOutcome runScriptStep(RedisEngine& e, Client& c, Context& cx, ScriptRun& r) {
  return runLuaScript(e, c, cx, r.sha, r.body, r.compiled, r.keys, r.args, &r.prepared);
}

// Whether a script run can lead a group: it writes, runs under the global lock or under its
// keys' locks (with no index keys to lock besides), outside MULTI and MONITOR, with a state
// prepared ahead (the group's), and the write queue is short of its backlog marks, so far from
// its throttle: a group's scripts would wait for room while they hold the lock, where a script
// alone waits before it. A run under its keys' locks needs a key to find its group's hold by: a
// script that declares none (and touches none) runs alone.
bool groupable(RedisEngine& e, const Context& ctx, const ScriptRun& r) {
  return !r.readonly && r.indexKeys.empty() && (r.global || !r.keys.empty()) &&
         r.prepared.held.has_value() && !ctx.Txn.Started && !ctx.Script.Nested &&
         !e.Monitors().On() && !e.Persistence().Backlogged();
}

// ---- scripts pipelined behind a global-lock script ----
//
// A connection that pipelines scripts which run under the global lock has them run in one hold
// of it, in order, instead of one hold (and one wait for it) each: the scripts the connection
// has buffered behind the running one, while they are EVAL or EVALSHA of scripts that run under
// the global lock and would go straight from the dispatch to the handler. They share the first
// one's state: before the hold each gets its KEYS and ARGV tables and its function there; in
// the hold each runs under its executor, atomic and with its own time limit, and is answered
// right after it, in order.
//
// Scripts that run under their keys' locks group the same way while they declare the same keys
// as the first one: the group takes those locks once, and each script runs in turn under them.

// How many scripts one hold runs at most, so that the other users of the global lock get their
// turn.
constexpr size_t kMaxGroup = 32;

// The run records of a thread's script commands, by their place in a group (0 for a run alone
// or a group's first): the thread's own, each reused from one command to the next while nothing
// else keeps it (a transaction's queue keeps its runs until EXEC), so that a run allocates none.
// A record's user count is one more than its holders', the thread's own share.
std::shared_ptr<ScriptRun> takeRunRecord(size_t pos = 0) {
  thread_local std::shared_ptr<ScriptRun> kept[kMaxGroup];
  std::shared_ptr<ScriptRun>& r = kept[pos];
  if (r != nullptr && r.use_count() == 1) {
    r->Reset();
  } else {
    r = std::make_shared<ScriptRun>();
  }
  return r;
}

// Puts the run's KEYS table, ARGV table (both made read-only) and function on the group
// state's stack. False (and the stack as it was) when the memory limit refuses the tables.
// A run whose keys (or arguments) are those of the run staged before it, `prev`, shares that
// run's table: read-only tables of strings, which no run can change or keep, so sharing them
// is not seen (a group under keys' locks declares the same keys throughout).
// `pos` is the run's place in its group: which tables of the state's run cache it takes.
bool stageGroupRun(lua::LState* L, ScriptRun& r, size_t pos, const ScriptRun* prev = nullptr) {
  if (prev != nullptr && prev->groupState != L) prev = nullptr;
  lua::LTable* env = prev != nullptr ? prev->groupEnv : scripting::RunEnvTable(L);
  if (env == nullptr) return false;
  const int top = L->GetTop();
  auto stage = [&](const std::vector<std::string>& items, int prevSlot) -> bool {
    if (prev != nullptr && items == (prevSlot == 0 ? prev->keys : prev->args)) {
      L->Push(L->Get(prev->groupSlot + prevSlot));
      return true;
    }
    auto t = scripting::RunCache::Of(L).Table(L, 1 + pos, /*args=*/prevSlot == 1, items);
    if (!t.ok()) return false;
    L->Push(lua::LValue::Object(*t));
    return true;
  };
  if (!stage(r.keys, 0) || !stage(r.args, 1)) {
    L->SetTop(top);
    return false;
  }
  L->Push(lua::LValue::Object(scripting::RunCache::Of(L).Closure(L, r.compiled->Proto)));
  r.groupState = L;
  r.groupSlot = top + 1;
  r.groupEnv = env;
  return true;
}

// The peeked request as a script run staged in the group's state, or nullptr when it must run
// on its own: anything the dispatch or the handler would answer with an error, refuse, echo to
// MONITOR or count differently, and scripts that do not run under the global lock.
std::shared_ptr<ScriptRun> groupMember(RedisEngine& e, Client& client, Context& ctx, lua::LState* L,
                                       const ScriptRun& leader, const ScriptRun& prev, size_t pos,
                                       std::string_view name, Args args) {
  const bool byBody = name == "EVAL";
  if (!byBody && name != "EVALSHA") return nullptr;
  Command word = commands::Lookup(name);
  if (word.IsZero() || word.FlagSet(commands::FlagUncounted)) return nullptr;
  if (!ctx.Auth.Authenticated || ctx.Async.PubSubEnabled || client.IsConsoleClient() ||
      !ctx.Auth.ACL->AllowCommand(static_cast<uint16_t>(word.ID())) ||
      e.ConfigRef()->RequestLimit != std::numeric_limits<uint64_t>::max() ||
      e.RunState().Load(std::memory_order_acquire) != RunState::kRunning) {
    return nullptr;
  }
  if (args.size() < 2) return nullptr;
  std::shared_ptr<ScriptRun> r = takeRunRecord(pos);
  ScriptCall call;
  // The record's buffers take the copies.
  call.script.swap(byBody ? r->body : r->sha);
  call.keys.swap(r->keys);
  call.args.swap(r->args);
  if (parseScriptAndArgs(args, &call)) return nullptr;
  if (!leader.global && call.keys != leader.keys) return nullptr;
  // A member always has its compiled script: the body is kept only for EVAL.
  if (byBody) {
    r->sha = scripting::Sha1Hex(call.script);
  } else {
    r->sha = std::move(call.script);
  }
  auto c = e.LuaReg().CompileOrGet(r->sha, byBody ? std::string_view(call.script) : r->sha);
  if (!c.ok() || !*c) return nullptr;
  r->compiled = std::move(*c);
  const LuaConfig& lc = e.ConfigRef()->LuaConfig;
  r->readonly = r->compiled->HasFlag(kFlagNoWrites);
  r->global = lc.KeyLocking != kModeStrict && !keyLocked(*r->compiled);
  if (r->global != leader.global || r->readonly) return nullptr;
  if (byBody) r->body = std::move(call.script);
  r->keys = std::move(call.keys);
  r->args = std::move(call.args);
  r->command = std::string(name);
  r->word = word;
  if (!stageGroupRun(L, *r, pos, &prev)) return nullptr;
  // The group's runs come one after another, each rearming the context as it starts: they
  // share the leader's.
  r->prepared.ctx = leader.prepared.ctx;
  return r;
}

// Takes the buffered scripts that can join `group` (before any lock: peeking may wait for the
// rest of a request), counting each as the dispatch would.
void collectGroup(RedisEngine& e, Client& client, Context& ctx, clients::Followers& followers,
                  lua::LState* L, std::vector<std::shared_ptr<ScriptRun>>* group) {
  std::string_view name;
  Args args;
  while (group->size() < kMaxGroup && followers.Peek(&name, &args)) {
    auto r =
        groupMember(e, client, ctx, L, *group->front(), *group->back(), group->size(), name, args);
    if (!r) break;
    followers.Take();
    CmdMetrics& m = e.Metrics();
    m.dailyProcessedCommands.Add(1);
    m.dailyWeightedCommands.Add(r->word.Weight());
    m.commandSamples.Add(r->word.ID(), 1);
    group->push_back(std::move(r));
  }
}

// How a script of a group follows the one run just before it under the same hold, when it
// does: the time that ended that run and the counter's reading then, which start this one (the
// two are tens of nanoseconds apart), and whether its KEYS and ARGV are already those of this run
// (the same state and the same tables: a script cannot set either name, so they are as that run
// left them).
struct RunAfter {
  Clock::time_point end{};
  int64_t endTicks = 0;
  bool tablesSet = false;
};

// One script of a group, under the group's lock: its tables become KEYS and ARGV and its
// function runs. Its reply is written, or with `keep` left for writeKeptReply after the lock:
// the result (the state's own value) stays on the state's stack, above the staged runs, and
// an error is noted. It is counted among the script commands by endGroup, after the lock.
// `after` says how it follows the run before it, and takes how this one ended.
RunOutcome runGroupScript(RedisEngine& e, Client& client, Context& ctx, ScriptRun& r, bool keep,
                          RunAfter* after = nullptr) {
  LuaRegistry& reg = e.LuaReg();
  lua::LState* L = r.groupState;
  std::shared_ptr<lua::Context>& run = r.prepared.ctx;
  // One reading of the clock (with the counter's beside it) starts both the run's time limit
  // and its measured time.
  const bool follows = after != nullptr && after->end != Clock::time_point{};
  const auto start = follows ? after->end : Clock::now();
  const int64_t startTicks = follows ? after->endTicks : scripting::TickClock::Ticks();
  run->RearmAt(start, e.ConfigRef()->LuaConfig.Timeout);
  auto track = reg.TrackRun(LuaRegistry::RunKind::kScript, run);
  // Each script of the group starts from an account of 0, as one run alone does: what the
  // scripts before it allocated (their garbage, and with `keep` the results waiting for their
  // replies) and the group's staging are not its own. After a large run its garbage goes now,
  // as it would with the state given back.
  if (L->GetAllocatedBytes() > LuaRegistry::kLargeRun) {
    L->CollectGarbage();
    util::ReleaseFreeMemoryNow();
  }
  L->ResetMemoryUsage();
  const int64_t mem0 = 0;
  if (after == nullptr || !after->tablesSet) {
    scripting::SetFrozenRunTables(L, r.groupEnv, L->Get(r.groupSlot).AsTable(),
                                  L->Get(r.groupSlot + 1).AsTable());
  }
  const int base = L->GetTop();
  L->Push(L->Get(r.groupSlot + 2));
  scripting::CallStats& stats = r.prepared.stats;
  Clock::time_point* end = after != nullptr ? &after->end : nullptr;
  int64_t* endTicks = after != nullptr ? &after->endTicks : nullptr;
  std::optional<lua::ApiError> err =
      callTimed(L, run, client, ctx, start, startTicks, mem0, stats, end, endTicks);
  r.prepared.ran = true;
  if (err) {
    scripting::RunError re = scripting::ClassifyRunError(err->Error(), kScriptKill);
    stats.IsTimeout = re.timeout;
    stats.IsMemoryLimit = re.memory;
    L->SetTop(base);
    if (keep) {
      r.prepared.re = std::move(re);
    } else {
      writeRunError(e, client, re);
    }
    return {stats.Duration, false};
  }
  if (keep) {
    // One slot for the result, nil when the script returned nothing.
    if (L->GetTop() == base) L->Push(lua::kNil);
    L->SetTop(base + 1);
    r.resultSlot = base + 1;
    r.prepared.resp3 = ctx.Script.RespVersion == 3;
  } else {
    lua::LValue result = L->GetTop() > base ? L->Get(base + 1) : lua::kNil;
    scripting::LuaToRedis(L, client, result, ctx.Script.RespVersion == 3);
    L->SetTop(base);
  }
  // The run's time, as a script prepared alone reports it: no third reading of the clock under
  // the group's lock.
  return {stats.Duration, true};
}

RunOutcome runGroupStep(RedisEngine& e, Client& client, Context& ctx, ScriptRun& r) {
  return runGroupScript(e, client, ctx, r, /*keep=*/false);
}

// Writes the reply that runGroupScript kept for after the lock.
void writeKeptReply(RedisEngine& e, Client& client, ScriptRun& r) {
  if (r.prepared.re) {
    writeRunError(e, client, *r.prepared.re);
  } else {
    lua::LState* L = r.groupState;
    scripting::LuaToRedis(L, client, L->Get(r.resultSlot), r.prepared.resp3);
  }
}

// After a group: the metrics of the scripts that ran, the group's state back to its pool, and
// the failure that stopped the group, if any, thrown on.
void endGroup(RedisEngine& e, const std::vector<std::shared_ptr<ScriptRun>>& group,
              const std::exception_ptr& failed) {
  // Runs of one script in a row are counted together: one write of its shared counters.
  scripting::CallStats runs[kMaxGroup];
  size_t n = 0;
  const ScriptRun* counted = nullptr;
  auto flush = [&] {
    if (n == 0) return;
    e.LuaReg().Sha1Metrics().Increase(counted->sha, counted->compiled->Name,
                                      std::span<const scripting::CallStats>(runs, n));
    n = 0;
  };
  uint64_t ran = 0;
  for (const auto& r : group) {
    if (!r->prepared.ran) continue;
    ++ran;
    if (n == kMaxGroup || (counted != nullptr && (r->sha != counted->sha ||
                                                  r->compiled->Name != counted->compiled->Name))) {
      flush();
    }
    counted = r.get();
    runs[n++] = r->prepared.stats;
  }
  flush();
  // Counted here rather than one by one under the lock, where every other thread's count of
  // its own commands would pull the counter's line away between two runs.
  if (ran > 0) e.Metrics().scriptCommands.fetch_add(ran, std::memory_order_relaxed);
  group.front()->prepared.held.reset();
  // The thread keeps the records for its next group: they let go of their scripts now.
  for (const auto& r : group) r->compiled.reset();
  if (failed) std::rethrow_exception(failed);
}

// Runs the group in one hold of the global lock, each script under its executor, answered in
// order; the state goes back to the pool after the hold.
void runGroup(RedisEngine& e, Client& client, Context& ctx, clients::Followers& followers,
              const std::vector<std::shared_ptr<ScriptRun>>& group) {
  std::exception_ptr failed;
  // The hold may run on another connection's thread, which takes this one's platform for it.
  const errors::PlatformCode platform = errors::CurrentPlatform();
  e.Locker().RunGlobal([&] {
    const auto own = errors::UnmarkPlatformTask();
    base::ScopeGuard restore([&] {
      errors::UnmarkPlatformTask();
      if (own.second) errors::MarkPlatformTask(own.first);
    });
    if (platform != errors::kDefaultPlatform) errors::MarkPlatformTask(platform);
    // The scripts' steps are numbered as each one ends and join the queue together after the
    // last one: one pass under the queue's lock and one wake-up of its loop for the group.
    DeferredQueueing deferred(e.Persistence());
    for (size_t i = 0; i < group.size(); ++i) {
      try {
        executeRun(e, client, group[i]->command, ctx, group[i], runGroupStep);
      } catch (...) {
        failed = std::current_exception();
        return;
      }
      if (i + 1 < group.size()) followers.EndReply();
    }
  });
  endGroup(e, group, failed);
}

// Runs the scripts of `c`'s group, which declare the same keys, in turn, under those keys'
// locks: `ran` counts the scripts that ran. True when any of them ran through.
bool runKeyedScripts(RedisEngine& e, Client& c, Context& cx,
                     const std::vector<std::shared_ptr<ScriptRun>>& group, size_t& ran) {
  const ScriptRun& first = *group.front();
  bool changed = false;
  // The scripts declare the same keys: their hash tags serve the whole group.
  cx.Script.AddKeys(std::span<const std::string>(first.keys));
  base::ScopeGuard reset([&] { cx.Script.Reset(); });
  HeldKeysScope held(cx, std::span<const std::string>(first.keys),
                     e.ConfigRef()->StoreCfg.MaxEntrySize);
  RunAfter after;
  const ScriptRun* prev = nullptr;
  for (; ran < group.size(); ++ran) {
    ScriptRun& r = *group[ran];
    lua::LState* L = r.groupState;
    // The tables a script staged from the one before it shares are the same objects.
    after.tablesSet = prev != nullptr && prev->groupState == L && prev->groupEnv == r.groupEnv &&
                      L->Get(prev->groupSlot).AsTable() == L->Get(r.groupSlot).AsTable() &&
                      L->Get(prev->groupSlot + 1).AsTable() == L->Get(r.groupSlot + 1).AsTable();
    if (ran > 0) {
      // Counted and logged as its own executor would.
      e.AddAuditLog(c, r.command, std::span<const std::string>(r.keys));
      e.Metrics().dailyWriteCommands.Add(1);
    }
    // Each script starts from the flags and RESP version a script alone starts from.
    cx.Script.Readonly = false;
    cx.Script.GlobalLock = false;
    cx.Script.ValidateKeys = true;
    cx.Script.Nested = false;
    cx.Script.RespVersion = 2;
    RunOutcome out = runGroupScript(e, c, cx, r, /*keep=*/true, &after);
    prev = &r;
    r.took = out.took;
    changed = changed || out.ok;
  }
  return changed;
}

// Runs a group of scripts that declare the same keys under one taking of those keys' locks,
// each in turn, answered in order; the executor's admission (the data size, the write queue's
// room) is the first one's, for the group. Should the executor refuse the first one (its reply
// then says why), every other one goes through its executor alone. Each connection takes the
// locks for its own group: handing groups to the connection that holds the keys (which ran
// them in its hold while their connections slept until it let go) kept more connections idle
// than the hand-overs of the locks it saved were worth, on one hot key at -P 16 with 50
// clients 0.74-0.87 of the scripts a second of this.
void runKeyedGroup(RedisEngine& e, Client& client, Context& ctx, clients::Followers& followers,
                   const std::vector<std::shared_ptr<ScriptRun>>& group) {
  const ScriptRun& first = *group.front();
  lua::LState* L = first.groupState;
  const int top = L->GetTop();
  size_t ran = 0;
  std::exception_ptr failed;
  // Under the locks the scripts only run: their replies (the results are the group state's own
  // values, so converting them needs no lock), the reply ends and the run-time histogram follow
  // once the locks are let go, in order.
  auto body = [&](Client& c, store::RedisDB&, Context& cx) -> bool {
    return runKeyedScripts(e, c, cx, group, ran);
  };
  try {
    e.Execute(client, first.command, std::span<const std::string>(first.keys), body);
  } catch (...) {
    failed = std::current_exception();
  }
  // The replies of the scripts that ran, even when the group stopped on a failure.
  for (size_t i = 0; i < ran; ++i) {
    if (i > 0) followers.EndReply();
    writeKeptReply(e, client, *group[i]);
    e.Metrics().luaHistogram->TryRecordDuration(group[i]->took);
  }
  L->SetTop(top);
  if (!failed) {
    try {
      for (size_t i = std::max<size_t>(ran, 1); i < group.size(); ++i) {
        followers.EndReply();
        executeRun(e, client, group[i]->command, ctx, group[i], runGroupStep);
      }
    } catch (...) {
      failed = std::current_exception();
    }
  }
  endGroup(e, group, failed);
}

// Whether the peeked request may join a group led by `r`: a script, and for a run under its
// keys' locks, one declaring the same keys (checked before anything is staged).
bool mayFollow(const ScriptRun& r, std::string_view name, Args args) {
  if (name != "EVALSHA" && name != "EVAL") return false;
  if (r.global) return true;
  if (args.size() < 2) return false;
  std::optional<int64_t> n = store::ParseDecimalInt(args[1]);
  if (!n || *n != static_cast<int64_t>(r.keys.size()) ||
      *n > static_cast<int64_t>(args.size()) - 2) {
    return false;
  }
  return std::equal(r.keys.begin(), r.keys.end(), args.begin() + 2);
}

// Whether a script queued in a transaction may run under its keys' locks: the flags of the
// cached script (EVALSHA), or of the body's header (EVAL), read without compiling anything, so
// that a script flushed or never loaded still answers at EXEC as it would have.
bool queuedAllowsKeyLocking(RedisEngine& e, const ScriptRun& r, bool byBody) {
  if (!byBody) {
    auto c = e.LuaReg().CompileOrGet(r.sha, r.sha);
    return c.ok() && *c && (*c)->HasFlag(kFlagAllowKeyLocking);
  }
  auto sb = scripting::Parse(r.body);
  return sb.ok() && sb->HasFlag(kFlagAllowKeyLocking);
}

// Once a run is over and nothing else keeps it (a transaction's queue or a group), its script
// text (or SHA-1), keys and arguments go back to the command's argument strings they were
// taken from: the connection's next request then reuses their storage instead of allocating it.
void giveBackArguments(ScriptRun& r, bool byBody, Args args) {
  const size_t n = r.keys.size();
  if (args.size() != 2 + n + r.args.size()) return;
  args[0] = std::move(byBody ? r.body : r.sha);
  for (size_t i = 0; i < n; ++i) args[2 + i] = std::move(r.keys[i]);
  for (size_t i = 0; i < r.args.size(); ++i) args[2 + n + i] = std::move(r.args[i]);
}

void cmdEvalImpl(RedisEngine& e, Client& client, std::string_view name, Args args, bool byBody,
                 bool readonlyForm) {
  // Only the command that the connection dispatched sees what it has buffered behind it.
  clients::Followers* followers = clients::Followers::TakeOffered();
  DeferPolicyHits deferHits;
  Context& ctx = clients::GetContext(client);
  uint64_t seq = monitorScriptLine(e, client, ctx, name, args);
  if (args.size() < 2) {
    cmdframe::wrongArgs(client, name);
    return;
  }
  if (ctx.Script.Nested) {
    client.WriteError(errors::kNestedScript);
    return;
  }
  std::shared_ptr<ScriptRun> r = takeRunRecord();
  // The thread keeps the record past the command: a state prepared for the run goes back to its
  // pool on every way out, a thrown failure's too, not at the record's next use.
  base::ScopeGuard release([&r] { r->prepared.held.reset(); });
  ScriptCall call;
  // The record's vectors, with their buffers, take the keys and arguments.
  call.keys.swap(r->keys);
  call.args.swap(r->args);
  if (auto err = parseScriptAndArgs(args, &call, /*take=*/true)) {
    client.WriteError(*err);
    return;
  }
  // EVALSHA's body is its SHA-1 (what the cache is asked with when the script is looked up at
  // EXEC); a script looked up now needs no body.
  if (byBody) {
    r->sha = scripting::Sha1Hex(call.script);
    r->body = std::move(call.script);
  } else {
    r->sha = std::move(call.script);
    if (ctx.Txn.Started) r->body = r->sha;
  }
  r->keys = std::move(call.keys);
  r->args = std::move(call.args);
  r->monitorSeq = seq;
  if (!ctx.Txn.Started) {
    auto c = e.LuaReg().CompileOrGet(r->sha, byBody ? std::string_view(r->body) : r->sha);
    if (!c.ok()) {
      client.WriteError(errors::LuaError(c.error()));
      return;
    }
    if (!*c) {
      client.WriteError(errors::kNoScript);
      return;
    }
    r->compiled = std::move(*c);
  }
  const LuaConfig& lc = e.ConfigRef()->LuaConfig;
  r->readonly = readonlyForm || (r->compiled && r->compiled->HasFlag(kFlagNoWrites));
  // A queued script is compiled (or looked up) only at EXEC, but its flags choose the locks
  // the transaction takes now: they come from the cached script, or from the body's header.
  bool keyLocking = r->compiled && keyLocked(*r->compiled);
  if (ctx.Txn.Started && lc.KeyLocking != kModeStrict) {
    keyLocking = queuedAllowsKeyLocking(e, *r, byBody);
  }
  r->global = lc.KeyLocking == kModeStrict ? false : !keyLocking;
  if (!r->readonly && !r->global) r->indexKeys = matchingIndexKeys(e, r->keys);
  // A queued script runs at EXEC, long after this: only a script run now is prepared ahead.
  if (!ctx.Txn.Started && r->compiled) {
    prepareLuaRun(e.LuaReg(), dispatcherOf(e), client, *r->compiled, r->keys, r->args,
                  &r->prepared);
  }
  if (followers != nullptr && groupable(e, ctx, *r)) {
    std::string_view next;
    Args next_args;
    lua::LState* L = r->prepared.held->L.get();
    // Only when a script follows: the group stages this run again, on the stack.
    if (followers->Peek(&next, &next_args) && mayFollow(*r, next, next_args)) {
      const int top = L->GetTop();
      r->command = std::string(name);
      if (stageGroupRun(L, *r, 0)) {
        std::vector<std::shared_ptr<ScriptRun>> group;
        group.push_back(r);
        collectGroup(e, client, ctx, *followers, L, &group);
        if (group.size() > 1) {
          if (r->global) {
            runGroup(e, client, ctx, *followers, group);
          } else {
            runKeyedGroup(e, client, ctx, *followers, group);
          }
          return;
        }
        // Nothing joined: the run goes on alone, from its state as prepared.
        L->SetTop(top);
        r->groupState = nullptr;
      }
    }
  }
  executeRun(e, client, name, ctx, r, runScriptStep);
  if (r->prepared.held) finishLuaRun(e, client, r->sha, *r->compiled, r->prepared);
  // Kept by nobody else (the thread's own share aside): its strings go back to the arguments,
  // and it lets go of its script.
  if (r.use_count() == 2) {
    giveBackArguments(*r, byBody, args);
    r->compiled.reset();
  }
}

void cmdEval(RedisEngine& e, Client& c, std::string_view n, Args a) {
  cmdEvalImpl(e, c, n, a, true, false);
}
void cmdEvalRo(RedisEngine& e, Client& c, std::string_view n, Args a) {
  cmdEvalImpl(e, c, n, a, true, true);
}
void cmdEvalSha(RedisEngine& e, Client& c, std::string_view n, Args a) {
  cmdEvalImpl(e, c, n, a, false, false);
}
void cmdEvalShaRo(RedisEngine& e, Client& c, std::string_view n, Args a) {
  cmdEvalImpl(e, c, n, a, false, true);
}

// ---- SCRIPT ----

void cmdScript(RedisEngine& e, Client& client, std::string_view name, Args args) {
  if (args.empty()) {
    cmdframe::wrongArgs(client, name);
    return;
  }
  Context& ctx = clients::GetContext(client);
  if (ctx.Script.Nested) {
    client.WriteError(errors::kNestedScript);
    return;
  }
  std::string sub = base::AsciiStrToUpper(args[0]);
  std::string cmd(name);
  e.AddAuditLog(client, cmd + " " + sub, {});
  std::vector<std::string> rest(args.begin() + 1, args.end());
  std::string sub_written(args[0]);
  e.ExecuteGeneric(
      client, name,
      [&e, sub, cmd, rest = std::move(rest)](Client& c, store::Keys&, Context&) {
        e.Metrics().scriptCommands.fetch_add(1, std::memory_order_relaxed);
        LuaRegistry& reg = e.LuaReg();
        std::string lower_cmd = absl::AsciiStrToLower(cmd);
        if (sub == "KILL") {
          writeKillReply(c, reg.Kill(LuaRegistry::RunKind::kScript));
        } else if (sub == "LOAD") {
          if (rest.size() != 1) {
            c.WriteError(errors::WrongArgNumber(lower_cmd));
            return;
          }
          std::string sha = scripting::Sha1Hex(rest[0]);
          auto r = reg.CompileOrGet(sha, rest[0]);
          if (!r.ok()) {
            c.WriteError(errors::LuaError(r.error()));
            return;
          }
          c.WriteBlob(sha);
        } else if (sub == "EXISTS") {
          if (rest.empty()) {
            c.WriteError(errors::WrongArgNumber(lower_cmd));
            return;
          }
          c.BeginArray(static_cast<int64_t>(rest.size()));
          for (const std::string& s : rest) c.WriteInt(reg.Exists(s) ? 1 : 0);
        } else if (sub == "FLUSH") {
          if (rest.size() > 1) {
            c.WriteError(errors::WrongArgNumber(lower_cmd));
            return;
          }
          if (rest.size() == 1) {
            std::string mode = base::AsciiStrToUpper(rest[0]);
            if (mode != "SYNC" && mode != "ASYNC") {
              c.WriteError(errors::kSyntax);
              return;
            }
          }
          reg.FlushCache();
          c.WriteOK();
        } else if (sub == "DEBUG") {
          c.WriteError(base::Error("ERR not supported: " + cmd + " " + sub));
        } else {
          c.WriteError(base::Error("ERR unknown command: " + cmd + " " + sub));
        }
      },
      false);
}

// ---- FUNCTION ----

struct LoadedLibrary {
  store::Library library;
  std::shared_ptr<lua::FunctionProto> body;
};

// Runs a library's body in the restricted environment, under the script time limit, to
// collect the functions it registers.
base::Result<LoadedLibrary> runLuaFunctionLoad(RedisEngine& e, const scripting::Shebang& sb) {
  LuaRegistry& reg = e.LuaReg();
  auto got = reg.GetState(dispatcherOf(e));
  if (!got.ok()) return base::Error("failed to get lua state: " + got.error().ToString());
  HeldState held{reg, std::move(*got)};
  lua::LState* L = held.L.get();
  if (auto st =
          scripting::switchModuleEnv(L, scripting::kRedisModule, scripting::kRestrictedEnvKey);
      !st.ok()) {
    return base::Error("failed to enable restricted mode: " + st.error().ToString());
  }
  LoadedLibrary out;
  out.library.Name = sb.Library;
  out.library.Code = sb.Code;
  out.library.Engine = std::string(kEngineLuaUpper);
  auto ctx =
      lua::Context::WithTimeout(lua::Context::Background(), e.ConfigRef()->LuaConfig.Timeout);
  ctx->SetValue(scripting::kLibraryContextKey, &out.library);
  auto proto = scripting::Compile(sb.CodeWithoutMeta());
  if (!proto.ok()) return base::Error("ERR Error compiling function: " + proto.error().ToString());
  out.body = *proto;
  auto track = reg.TrackRun(LuaRegistry::RunKind::kFunction, ctx);
  L->SetTop(0);
  L->Push(lua::LValue::Object(L->newLFunctionL(out.body, L->G->global, 0)));
  L->SetContext(ctx);
  std::optional<lua::ApiError> err = L->PCall(0, lua::kAllResults);
  L->RemoveContext();
  if (err) {
    scripting::RunError re = scripting::ClassifyRunError(err->Error(), kFunctionKill);
    if (re.timeout) e.Metrics().luaTimeouts.fetch_add(1, std::memory_order_relaxed);
    return errors::LuaError(base::Error(re.text));
  }
  return out;
}

base::Status checkLibraryHeader(const scripting::Shebang& sb) {
  ZV_RETURN_IF_ERROR(store::ValidateLibraryName(sb.Library));
  if (sb.Engine != kEngineLua) return errors::NotFound("Engine", sb.Engine);
  return base::Ok();
}

void writeLibraries(Client& c, const std::vector<store::Library>& libs, bool withCode) {
  c.BeginArray(static_cast<int64_t>(libs.size()));
  for (const store::Library& l : libs) {
    c.BeginMap(withCode ? 4 : 3);
    c.WriteBlob("library_name");
    c.WriteBlob(l.Name);
    c.WriteBlob("engine");
    c.WriteBlob(l.Engine);
    c.WriteBlob("functions");
    c.BeginArray(static_cast<int64_t>(l.Functions.size()));
    for (const store::Function& f : l.Functions) {
      c.BeginMap(3);
      c.WriteBlob("name");
      c.WriteBlob(f.Name);
      c.WriteBlob("description");
      if (f.Description.empty()) {
        c.WriteNull();
      } else {
        c.WriteBlob(f.Description);
      }
      c.WriteBlob("flags");
      c.BeginArray(static_cast<int64_t>(f.Flags.size()));
      for (const std::string& fl : f.Flags) c.WriteBlob(fl);
    }
    if (withCode) {
      c.WriteBlob("library_code");
      c.WriteBlob(l.Code);
    }
  }
}

ExecOptions libraryKeyOptions(bool exempt) {
  ExecOptions o;
  o.ExemptFromLimits = exempt;
  o.Checked = false;
  return o;
}

void functionLoad(RedisEngine& e, Client& client, std::string_view name, Args args) {
  if (args.empty()) {
    cmdframe::refuse(client,
                     errors::WrongArgNumber(absl::AsciiStrToLower(std::string(name)) + " load"));
    return;
  }
  bool replace = false;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (base::AsciiStrToUpper(args[i]) != "REPLACE") {
      cmdframe::refuse(client, errors::UnknownOption(args[i]));
      return;
    }
    replace = true;
  }
  auto sb = scripting::ParseLibrary(args.back());
  if (!sb.ok()) {
    client.WriteError(sb.error());
    return;
  }
  if (auto st = checkLibraryHeader(*sb); !st.ok()) {
    client.WriteError(st.error());
    return;
  }
  auto header = std::make_shared<scripting::Shebang>(std::move(*sb));
  e.AddAuditLog(client, std::string(name) + " LOAD",
                std::span<const std::string>(&header->Library, 1));
  e.Execute(
      client, name, store::libraryKey(),
      [&e, header, replace](Client& c, store::RedisDB& db, Context&) -> bool {
        store::LibraryStore ls(db);
        int64_t limit = static_cast<int64_t>(e.ConfigRef()->LuaConfig.LibraryLimit);
        int64_t usage = ls.MemoryUsage();
        if (limit < usage) {
          c.WriteError(errors::MaxLuaLibrarySize(limit, usage));
          return false;
        }
        auto exists = ls.Exists(header->Library);
        if (!exists.ok()) {
          c.WriteError(exists.error());
          return false;
        }
        if (*exists && !replace) {
          c.WriteError(errors::LibraryAlreadyExists(header->Library));
          return false;
        }
        auto loaded = runLuaFunctionLoad(e, *header);
        if (!loaded.ok()) {
          c.WriteError(loaded.error());
          return false;
        }
        if (loaded->library.Functions.empty()) {
          c.WriteError(errors::kNoFunctions);
          return false;
        }
        const store::Library& lib = loaded->library;
        if (auto st = ls.Save(lib.Name, lib.Code, lib.Engine, lib.Functions); !st.ok()) {
          c.WriteError(st.error());
          return false;
        }
        e.LuaReg().SaveLibrary(lib.Name, lib.Functions, loaded->body);
        c.WriteBlob(lib.Name);
        return true;
      },
      libraryKeyOptions(false));
}

void functionList(RedisEngine& e, Client& client, std::string_view name, Args args) {
  bool withCode = false;
  std::string pattern;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = base::AsciiStrToUpper(args[i]);
    if (a == "WITHCODE") {
      withCode = true;
    } else if (a == "LIBRARYNAME") {
      if (i + 1 >= args.size()) {
        cmdframe::refuse(client, errors::kMissingLibraryName);
        return;
      }
      pattern = args[++i];
    } else {
      cmdframe::refuse(client, errors::UnknownArgument(args[i]));
      return;
    }
  }
  e.AddAuditLog(client, std::string(name) + " LIST", std::span<const std::string>(&pattern, 1));
  e.Query(
      client, name, store::libraryKey(),
      [pattern, withCode](Client& c, store::RedisDB& db, Context&) {
        std::function<bool(std::string_view)> match;
        if (!pattern.empty() && pattern != "*") {
          std::optional<base::Error> err;
          match = util::GlobToPredicate(pattern, &err);
          if (err) {
            c.WriteError(*err);
            return;
          }
        }
        auto libs = store::LibraryStore(db).List(match);
        if (!libs.ok()) {
          c.WriteError(libs.error());
          return;
        }
        writeLibraries(c, *libs, withCode);
      },
      libraryKeyOptions(false));
}

void functionStats(RedisEngine& e, Client& client, std::string_view name, Args args) {
  if (!args.empty()) {
    cmdframe::wrongArgs(client, name);
    return;
  }
  e.AddAuditLog(client, std::string(name) + " STATS", {});
  auto [libs, fns] = e.LuaReg().FunctionStats();
  client.BeginMap(2);
  client.WriteBlob("running_script");
  client.WriteNull();
  client.WriteBlob("engines");
  client.BeginMap(1);
  client.WriteBlob(kEngineLuaUpper);
  client.BeginMap(2);
  client.WriteBlob("libraries_count");
  client.WriteInt(libs);
  client.WriteBlob("functions_count");
  client.WriteInt(fns);
}

void functionDump(RedisEngine& e, Client& client, std::string_view name, Args args) {
  if (!args.empty()) {
    cmdframe::wrongArgs(client, name);
    return;
  }
  e.AddAuditLog(client, std::string(name) + " DUMP", {});
  e.Query(
      client, name, store::libraryKey(),
      [](Client& c, store::RedisDB& db, Context&) {
        auto libs = store::LibraryStore(db).List(nullptr);
        if (!libs.ok()) {
          c.WriteError(libs.error());
          return;
        }
        rdb::Writer w(rdb::kDumpInitialBuffer, rdb::kDumpBufferLimit);
        for (const store::Library& l : *libs) {
          if (auto st = w.WriteLibrary(l.Code); !st.ok()) {
            c.WriteError(st.error());
            return;
          }
        }
        if (auto st = w.WriteChecksum(rdb::kVersion); !st.ok()) {
          c.WriteError(st.error());
          return;
        }
        c.WriteBlob(w.GetBuffer());
      },
      libraryKeyOptions(false));
}

// One library of a RESTORE payload; returns whether it was stored.
base::Status restoreLibrary(RedisEngine& e, store::LibraryStore& ls, std::string_view code,
                            const std::string& policy) {
  ZV_ASSIGN_OR_RETURN(scripting::Shebang sb, scripting::ParseLibrary(code));
  ZV_RETURN_IF_ERROR(checkLibraryHeader(sb));
  ZV_ASSIGN_OR_RETURN(LoadedLibrary loaded, runLuaFunctionLoad(e, sb));
  const store::Library& lib = loaded.library;
  if (lib.Functions.empty()) return errors::kNoFunctions;
  ZV_ASSIGN_OR_RETURN(bool exists, ls.Exists(lib.Name));
  if (policy == "APPEND" && exists) return errors::LibraryAlreadyExists(lib.Name);
  for (const store::Function& f : lib.Functions) {
    ZV_ASSIGN_OR_RETURN(store::LibraryStore::Found found, ls.GetLibraryWithFunction(f.Name));
    if (found.found && found.library.Name != lib.Name) {
      return errors::FunctionAlreadyExists(f.Name);
    }
  }
  if (policy == "REPLACE" && exists) {
    ZV_RETURN_IF_ERROR(ls.Delete(lib.Name));
    e.LuaReg().DeleteLibrary(lib.Name);
  }
  return ls.Save(lib.Name, lib.Code, lib.Engine, lib.Functions);
}

void functionRestore(RedisEngine& e, Client& client, std::string_view name, Args args) {
  if (args.empty() || args.size() > 2) {
    cmdframe::wrongArgs(client, name);
    return;
  }
  std::string policy = args.size() == 2 ? base::AsciiStrToUpper(args[1]) : "APPEND";
  if (policy != "FLUSH" && policy != "APPEND" && policy != "REPLACE") {
    cmdframe::refuse(client, errors::kWrongRestorePolicy);
    return;
  }
  if (!rdb::VerifyValueChecksum(args[0]).ok()) {
    cmdframe::refuse(client, errors::kBadDumpPayload);
    return;
  }
  e.AddAuditLog(client, std::string(name) + " RESTORE", {});
  auto payload = std::make_shared<std::string>(std::move(args[0]));
  e.Execute(
      client, name, store::libraryKey(),
      [&e, payload, policy](Client& c, store::RedisDB& db, Context&) -> bool {
        std::string_view body(*payload);
        body.remove_suffix(rdb::kTrailerLen);
        store::LibraryStore ls(db);
        bool changed = false;
        if (policy == "FLUSH") {
          e.LuaReg().FlushMemory();
          if (auto st = ls.Flush(); !st.ok()) {
            c.WriteError(st.error());
            return false;
          }
          changed = true;
        }
        auto st = rdb::ReadFunctions(body, [&](std::string_view code) {
          auto r = restoreLibrary(e, ls, code, policy);
          if (r.ok()) changed = true;
          return r;
        });
        if (!st.ok()) {
          c.WriteError(st.error());
        } else {
          c.WriteOK();
        }
        return changed;
      },
      libraryKeyOptions(false));
}

void functionDelete(RedisEngine& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 1) {
    cmdframe::wrongArgs(client, name);
    return;
  }
  auto lib = std::make_shared<std::string>(args[0]);
  e.AddAuditLog(client, std::string(name) + " DELETE", std::span<const std::string>(lib.get(), 1));
  e.Execute(
      client, name, store::libraryKey(),
      [&e, lib](Client& c, store::RedisDB& db, Context&) -> bool {
        store::LibraryStore ls(db);
        auto exists = ls.Exists(*lib);
        if (!exists.ok()) {
          c.WriteError(exists.error());
          return false;
        }
        if (!*exists) {
          c.WriteError(errors::kLibraryNotFound);
          return false;
        }
        if (auto st = ls.Delete(*lib); !st.ok()) {
          c.WriteError(st.error());
          return false;
        }
        e.LuaReg().DeleteLibrary(*lib);
        c.WriteOK();
        return true;
      },
      libraryKeyOptions(true));
}

void functionFlush(RedisEngine& e, Client& client, std::string_view name, Args args) {
  for (const std::string& a : args) {
    std::string m = base::AsciiStrToUpper(a);
    if (m != "ASYNC" && m != "SYNC") {
      cmdframe::refuse(client, errors::kSyntax);
      return;
    }
  }
  e.AddAuditLog(client, std::string(name) + " FLUSH", {});
  e.Execute(
      client, name, store::libraryKey(),
      [&e](Client& c, store::RedisDB& db, Context&) -> bool {
        e.LuaReg().FlushMemory();
        if (auto st = store::LibraryStore(db).Flush(); !st.ok()) {
          c.WriteError(st.error());
          return false;
        }
        c.WriteOK();
        return true;
      },
      libraryKeyOptions(true));
}

void functionKill(RedisEngine& e, Client& client, std::string_view name, Args args) {
  if (!args.empty()) {
    cmdframe::wrongArgs(client, name);
    return;
  }
  e.AddAuditLog(client, std::string(name) + " KILL", {});
  writeKillReply(client, e.LuaReg().Kill(LuaRegistry::RunKind::kFunction));
}

void cmdFunction(RedisEngine& e, Client& client, std::string_view name, Args args) {
  if (args.empty()) {
    cmdframe::wrongArgs(client, name);
    return;
  }
  std::string sub = base::AsciiStrToUpper(args[0]);
  Args rest = args.subspan(1);
  if (sub == "LOAD") {
    functionLoad(e, client, name, rest);
  } else if (sub == "LIST") {
    functionList(e, client, name, rest);
  } else if (sub == "DUMP") {
    functionDump(e, client, name, rest);
  } else if (sub == "KILL") {
    functionKill(e, client, name, rest);
  } else if (sub == "FLUSH") {
    functionFlush(e, client, name, rest);
  } else if (sub == "STATS") {
    functionStats(e, client, name, rest);
  } else if (sub == "DELETE") {
    functionDelete(e, client, name, rest);
  } else if (sub == "RESTORE") {
    functionRestore(e, client, name, rest);
  } else {
    cmdframe::refuse(client, errors::CommandNotAvailable(std::string(name) + " " + args[0]));
  }
}

// ---- FCALL ----

// The function's record, loading its library from the store into the registry when only the
// store holds it (after RESTORE or a restart).
base::Result<store::Function> loadFunctionIfNeeded(RedisEngine& e, const std::string& fname) {
  LuaRegistry& reg = e.LuaReg();
  if (auto f = reg.HasFunction(fname)) return f->function;
  auto lock = e.Locker().ReadLock({std::string_view(store::libraryKey())});
  lock.Lock();
  base::ScopeGuard unlock([&] { lock.Unlock(); });
  if (auto f = reg.HasFunction(fname)) return f->function;
  ZV_RETURN_IF_ERROR(e.EnsureKeyIsLoaded(store::libraryKey(), true));
  ZV_ASSIGN_OR_RETURN(store::LibraryStore::Found found,
                      store::LibraryStore(e.Store()).GetLibraryWithFunction(fname));
  if (!found.found) return errors::kFunctionNotFound;
  ZV_ASSIGN_OR_RETURN(scripting::Shebang sb, scripting::ParseLibrary(found.library.Code));
  ZV_ASSIGN_OR_RETURN(LoadedLibrary loaded, runLuaFunctionLoad(e, sb));
  const store::Function* hit = nullptr;
  for (const store::Function& f : loaded.library.Functions) {
    if (absl::AsciiStrToLower(f.Name) == absl::AsciiStrToLower(fname)) hit = &f;
  }
  if (hit == nullptr) return errors::kFunctionNotFound;
  store::Function out = *hit;
  reg.SaveLibrary(loaded.library.Name, loaded.library.Functions, loaded.body);
  return out;
}

RunOutcome runLuaFunction(RedisEngine& e, Client& client, Context& ctx, ScriptRun& r) {
  LuaRegistry& reg = e.LuaReg();
  e.Metrics().scriptCommands.fetch_add(1, std::memory_order_relaxed);
  auto got = reg.GetState(dispatcherOf(e));
  if (!got.ok()) {
    client.WriteError(got.error());
    return {};
  }
  HeldState held{reg, std::move(*got)};
  lua::LState* L = held.L.get();
  if (auto st = scripting::RunMode(L); !st.ok()) {
    client.WriteError(st.error());
    return {};
  }
  std::chrono::nanoseconds timeout = e.ConfigRef()->LuaConfig.Timeout;
  auto fn = reg.GetLuaFunction(L, r.function, timeout);
  if (!fn.ok()) {
    client.WriteError(fn.error());
    return {};
  }
  auto run = runContext(client, timeout);
  auto track = reg.TrackRun(LuaRegistry::RunKind::kFunction, run);
  auto start = Clock::now();
  auto keys_t = stringTable(L, r.keys);
  if (!keys_t.ok()) {
    client.WriteError(keys_t.error());
    return {};
  }
  if (auto st =
          scripting::setEnvGlobal(L, scripting::kRunEnvKey, "KEYS", lua::LValue::Object(*keys_t));
      !st.ok()) {
    client.WriteError(st.error());
    return {};
  }
  if (auto st = scripting::ClearRunGlobals(L, {"ARGV"}); !st.ok()) {
    client.WriteError(st.error());
    return {};
  }
  auto args_t = stringTable(L, r.args);
  if (!args_t.ok()) {
    client.WriteError(args_t.error());
    return {};
  }
  scripting::SetStartTime(L);
  L->SetTop(0);
  L->Push(*fn);
  L->Push(lua::LValue::Object(*keys_t));
  L->Push(lua::LValue::Object(*args_t));
  L->SetContext(run);
  std::optional<lua::ApiError> err = L->PCall(2, lua::kAllResults);
  if (err) {
    writeRunError(e, client, scripting::ClassifyRunError(err->Error(), kFunctionKill));
    return {Clock::now() - start, false};
  }
  lua::LValue result = L->GetTop() >= 1 ? L->Get(1) : lua::kNil;
  scripting::LuaToRedis(L, client, result, ctx.Script.RespVersion == 3);
  return {Clock::now() - start, true};
}

void cmdFCallInternal(RedisEngine& e, Client& client, std::string_view name, Args args,
                      bool readonlyForm) {
  if (args.size() < 2) {
    cmdframe::wrongArgs(client, name);
    return;
  }
  Context& ctx = clients::GetContext(client);
  // The command table echoes FCALL to MONITOR itself, after the function's own commands.
  uint64_t seq = 0;
  if (ctx.Script.Nested) {
    client.WriteError(errors::kNestedScript);
    return;
  }
  ScriptCall call;
  if (auto err = parseScriptAndArgs(args, &call, /*take=*/true)) {
    client.WriteError(*err);
    return;
  }
  auto f = loadFunctionIfNeeded(e, call.script);
  if (!f.ok()) {
    client.WriteError(f.error());
    return;
  }
  auto r = std::make_shared<ScriptRun>();
  r->function = std::move(call.script);
  r->keys = std::move(call.keys);
  r->args = std::move(call.args);
  r->monitorSeq = seq;
  r->readonly = readonlyForm || f->HasFlag(kFlagNoWrites);
  r->global = e.ConfigRef()->LuaConfig.KeyLocking == kModeStrict
                  ? false
                  : !f->HasFlag(kFlagAllowKeyLocking);
  if (!r->readonly && !r->global) r->indexKeys = matchingIndexKeys(e, r->keys);
  DeferPolicyHits deferHits;
  executeRun(e, client, name, ctx, r, runLuaFunction);
}

void cmdFCall(RedisEngine& e, Client& c, std::string_view n, Args a) {
  cmdFCallInternal(e, c, n, a, false);
}
void cmdFCallRo(RedisEngine& e, Client& c, std::string_view n, Args a) {
  cmdFCallInternal(e, c, n, a, true);
}

constexpr NamedHandler kHandlers[] = {
    {"EVAL", cmdEval},      {"EVALSHA", cmdEvalSha},
    {"EVAL_RO", cmdEvalRo}, {"EVALSHA_RO", cmdEvalShaRo},
    {"SCRIPT", cmdScript},  {"FUNCTION", cmdFunction},
    {"FCALL", cmdFCall},    {"FCALL_RO", cmdFCallRo},
};

}  // namespace

void RegisterScriptingCommands() {
  store::RegisterLibraryEntryKind();
  for (const NamedHandler& h : kHandlers) RegisterCmd(h.name, h.handler);
}

}  // namespace kv::engine
