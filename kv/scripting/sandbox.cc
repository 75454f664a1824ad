// Building and switching sandboxed states.
#include "kv/scripting/sandbox.h"

#include <map>
#include <mutex>

#include "base/scope_guard.h"
#include "kv/errors/errors.h"
#include "kv/scripting/modules.h"
#include "kv/scripting/run_cache.h"
#include "lua/lib.h"

namespace kv::scripting {

using lua::LState;
using lua::LString;
using lua::LTable;
using lua::LValue;

namespace {
constexpr std::string_view kDisabledGlobals[] = {
    "load",       "loadstring", "loadfile", "dofile",  "collectgarbage", "require",  "module",
    "_printregs", "newproxy",   "setfenv",  "getfenv", "getinfo",        "traceback"};
constexpr std::string_view kDisabledDebug[] = {
    "setmetatable", "getmetatable", "setfenv",    "getfenv", "setlocal",
    "getlocal",     "setupvalue",   "getupvalue", "getinfo", "traceback"};
constexpr std::string_view kDisabledPackage[] = {"package", "preload", "loaded",
                                                 "loadlib", "loaders", "seeall"};

LValue disabled(LState* L, std::string_view name) {
  std::string n(name);
  return LValue::Object(L->NewFunction(lua::LGClosure(
      [n](LState* L) -> int { L->RaiseError("Function \"%s\" is not supported", n.c_str()); })));
}

// print would reach the server's standard output: scripts get one that discards its arguments.
int silentPrint(LState*) { return 0; }

void rawGlobal(LState* L, std::string_view name, const LValue& v) {
  L->WithTableReadOnlyBypass([&] { L->G->global->RawSetString(L->NewString(name), v); });
}

void applyProtections(LState* L) {
  for (std::string_view n : kDisabledGlobals) rawGlobal(L, n, disabled(L, n));
  LTable* dbg = L->CreateTable(32, 32);
  for (std::string_view n : kDisabledDebug) dbg->RawSetString(L->NewString(n), disabled(L, n));
  rawGlobal(L, "debug", LValue::Object(dbg));
  for (std::string_view n : kDisabledPackage) rawGlobal(L, n, disabled(L, n));
  rawGlobal(L, "print", LValue::Object(L->NewFunction(silentPrint)));
}

void protectBuiltinMetatables(LState* L) {
  LValue smt = L->G->builtin_mts[static_cast<int>(lua::LValueType::kString)];
  if (!smt.IsTable()) return;
  LTable* s = smt.AsTable();
  s->rawSetString(L->G->tm_index, smt);
  s->rawSetString(L->G->tm_metatable, L->Str(kReadonlyMarker));
  for (lua::LValueType t :
       {lua::LValueType::kBool, lua::LValueType::kNumber, lua::LValueType::kFunction,
        lua::LValueType::kThread, lua::LValueType::kChannel}) {
    LTable* mt = L->CreateTable(32, 32);
    mt->rawSetString(L->G->tm_metatable, L->Str(kReadonlyMarker));
    // Shared by every script of the state: nobody may change it afterwards.
    L->SetTableReadOnly(mt, true);
    L->G->builtin_mts[static_cast<int>(t)] = LValue::Object(mt);
  }
}

void registerModule(LState* L, LTable* env, std::string_view name, const FunctionSet& fns) {
  LTable* m = L->CreateTable(32, 32);
  // Keyed by the fixed strings that scripts' constants are too (one object per text), so that
  // reading redis.call matches its key by identity, without comparing bytes.
  for (const auto& [fname, fn] : fns) {
    m->rawSetString(StaticName(fname), LValue::Object(L->NewFunction(fn)));
  }
  m->rawSetString(StaticName("REDIS_VERSION"), L->Str(kRedisVersion));
  m->rawSetString(StaticName("REDIS_VERSION_NUM"), LValue(kRedisVersionNum));
  env->rawSetString(StaticName(name), LValue::Object(m));
}

bool calledFromScript(LState* L) {
  lua::Debug d;
  return L->GetStack(1, &d);
}

std::string keyText(LState* L) {
  LValue k = L->Get(2);
  if (k.IsNumber()) return lua::NumberToString(k.AsNumber());
  if (!k.IsString()) L->TypeError(2, lua::LValueType::kString);
  return k.AsString()->str();
}

int missingGlobal(LState* L) {
  std::string name = keyText(L);
  if (calledFromScript(L)) {
    L->RaiseError("Script attempted to access nonexistent global variable '%s'", name.c_str());
  }
  L->PushNil();
  return 1;
}

int createGlobal(LState* L) {
  std::string name = keyText(L);
  if (calledFromScript(L)) {
    L->RaiseError("Script attempted to create global variable '%s'", name.c_str());
  }
  LValue v = L->Get(3);
  rawGlobal(L, name, v);
  return 0;
}

LString* staticNameLocked(std::string_view name) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<LString>, std::less<>> names;
  std::lock_guard<std::mutex> l(mu);
  auto it = names.find(name);
  if (it == names.end()) {
    it = names.emplace(std::string(name), lua::FixedString(std::string(name))).first;
  }
  return it->second.get();
}

LValue Text(LState* L, std::string_view s) { return L->Str(s); }
}  // namespace

LString* StaticName(std::string_view name) {
  // The names asked for on every command a script runs are few: a small per-thread cache of
  // the last ones spares the shared lock and the map walk.
  thread_local LString* hits[16] = {};
  thread_local unsigned next = 0;
  for (LString* h : hits) {
    if (h != nullptr && h->view() == name) return h;
  }
  LString* found = staticNameLocked(name);
  hits[next++ % 16] = found;
  return found;
}

namespace {
// A registry entry under one of the fixed names (environments, mode, version): the interned
// name carries its hash, so the lookup hashes nothing.
LValue fixedRegistryGet(LState* L, std::string_view key) {
  return L->G->registry->RawGetString(StaticName(key));
}
// The bookkeeping entries are stored under the very name objects they are read with, so that a
// look-up of one (several every run) finds its key by address, without comparing the texts.
void fixedRegistrySet(LState* L, std::string_view key, const LValue& v) {
  L->WithTableReadOnlyBypass([&] { L->G->registry->RawSetString(StaticName(key), v); });
}
}  // namespace

LValue registryGet(LState* L, std::string_view key) { return L->G->registry->RawGetString(key); }

void registrySet(LState* L, std::string_view key, const LValue& v) {
  L->WithTableReadOnlyBypass([&] { L->G->registry->RawSetString(L->NewString(key), v); });
}

void freezeTable(LState* L, LTable* t, std::unordered_set<LTable*>* visited) {
  if (!visited->insert(t).second) return;
  std::vector<LTable*> inner;
  t->ForEach([&](const LValue&, const LValue& v) {
    if (v.IsTable()) inner.push_back(v.AsTable());
  });
  for (LTable* x : inner) freezeTable(L, x, visited);
  L->SetTableReadOnly(t, true);
}

base::Status RequireGlobal(LState* L, std::string_view name, std::string_view module) {
  LValue req = L->GetGlobal("require");
  auto err = L->CallByParam({req, 1, true, nullptr}, {L->Str(module)});
  if (err) return base::Error(err->Error());
  LValue v = L->Get(-1);
  L->Pop(1);
  rawGlobal(L, name, v);
  return base::Ok();
}

base::Status switchModuleEnv(LState* L, std::string_view module, const char* envKey) {
  RunCache& cache = RunCache::Of(L);
  if (cache.mode_key == envKey || cache.mode == envKey) return base::Ok();
  LValue env = fixedRegistryGet(L, envKey);
  if (!env.IsTable()) {
    return base::Error("registry key " + errors::Quote(envKey) + " does not contain a table");
  }
  LTable* e = env.AsTable();
  if (e->RawGetString(module).IsNil()) {
    return base::Error("environment " + errors::Quote(envKey) + " does not contain module " +
                       errors::Quote(module));
  }
  // Keyed by the state's own event names: the interpreter's look-ups of __index then match
  // them by identity, without comparing bytes.
  LTable* m1 = L->CreateTable(0, 2);
  m1->rawSetString(L->G->tm_index, LValue::Object(L->NewFunction(missingGlobal)));
  m1->rawSetString(L->G->tm_metatable, Text(L, kSandboxMarker));
  std::unordered_set<LTable*> seen;
  freezeTable(L, m1, &seen);
  e->SetMetatable(LValue::Object(m1));
  LTable* m2 = L->CreateTable(0, 3);
  m2->rawSetString(L->G->tm_index, env);
  m2->rawSetString(L->G->tm_newindex, LValue::Object(L->NewFunction(createGlobal)));
  m2->rawSetString(L->G->tm_metatable, Text(L, kSandboxMarker));
  L->G->global->SetMetatable(LValue::Object(m2));
  fixedRegistrySet(L, kCurrentModeKey, L->Str(envKey));
  cache.mode = envKey;
  cache.mode_key = envKey;
  return base::Ok();
}

base::Status setEnvGlobal(LState* L, const char* envKey, std::string_view name,
                          const LValue& value) {
  LValue env = fixedRegistryGet(L, envKey);
  if (!env.IsTable()) {
    return base::Error("registry key " + errors::Quote(envKey) + " does not contain a table");
  }
  if (value.IsTable()) {
    // KEYS and ARGV hold strings only: no walk with a visited set is needed for them.
    LTable* t = value.AsTable();
    bool nested = false;
    t->ForEach([&](const LValue&, const LValue& v) { nested = nested || v.IsTable(); });
    if (nested) {
      std::unordered_set<LTable*> seen;
      freezeTable(L, t, &seen);
    } else {
      L->SetTableReadOnly(t, true);
    }
  }
  // The names are fixed (KEYS, ARGV): their interned strings serve as keys without a new
  // string per run.
  LString* key = StaticName(name);
  L->WithTableReadOnlyBypass([&] { env.AsTable()->RawSetString(key, value); });
  return base::Ok();
}

LTable* RunEnvTable(LState* L) { return RunCache::Of(L).run_env; }

void SetFrozenRunTables(LState* L, LTable* env, LTable* keys, LTable* argv) {
  static LString* const kKeys = StaticName("KEYS");
  static LString* const kArgv = StaticName("ARGV");
  // Runs that follow one another on a state find both names' nodes left by the one before
  // (cleared when its state went back to the pool): their slots are written in place (a host
  // write, which the read-only flag does not stop).
  if (env->SetPresentStr(kKeys, LValue::Object(keys)) &&
      env->SetPresentStr(kArgv, LValue::Object(argv))) {
    return;
  }
  // One captured pointer: the function wrapping the setter keeps it without an allocation.
  struct Tables {
    LTable* env;
    LTable* keys;
    LTable* argv;
  } t{env, keys, argv};
  L->WithTableReadOnlyBypass([&t] {
    t.env->RawSetString(kKeys, LValue::Object(t.keys));
    t.env->RawSetString(kArgv, LValue::Object(t.argv));
  });
}

base::Status ClearRunGlobals(LState* L, std::initializer_list<std::string_view> names) {
  // Every run's state goes back to the pool through here: the run environment and the names
  // are found by their interned strings, and each name's node is cleared in place (a name
  // never set has none, and nothing to clear).
  static LString* const kKeys = StaticName("KEYS");
  static LString* const kArgv = StaticName("ARGV");
  LTable* env = RunEnvTable(L);
  if (env == nullptr) {
    return base::Error("registry key " + errors::Quote(kRunEnvKey) + " does not contain a table");
  }
  for (std::string_view n : names) {
    LString* key = n == "KEYS" ? kKeys : n == "ARGV" ? kArgv : StaticName(n);
    env->SetPresentStr(key, lua::kNil);
  }
  return base::Ok();
}

int64_t stateVersion(LState* L) { return RunCache::Of(L).version.value_or(0); }

void setStateVersion(LState* L, int64_t version) {
  fixedRegistrySet(L, kStateVersionKey, LValue(static_cast<double>(version)));
  RunCache::Of(L).version = version;
}

base::Result<std::unique_ptr<LState>> NewLuaState(const FunctionSet& run,
                                                  const FunctionSet& restricted,
                                                  int64_t maxMemory) {
  lua::Options o;
  o.skip_open_libs = true;
  std::unique_ptr<LState> L = LState::NewState(o);
  L->SetMemoryLimit(maxMemory);
  base::ScopeGuard reset([&] {
    if (L) L->ResetMemoryUsage();
  });
  auto fail = [&](const std::string& cause) -> base::Error {
    return errors::LuaError(base::Error(cause));
  };
  try {
    static const std::pair<const char*, lua::LGFunction> kLibs[] = {
        {"package", lua::OpenPackage},     {"", lua::OpenBase},
        {"coroutine", lua::OpenCoroutine}, {"table", lua::OpenTable},
        {"string", lua::OpenString},       {"math", lua::OpenMath},
        {"debug", lua::OpenDebug}};
    for (const auto& [name, opener] : kLibs) {
      L->Push(LValue::Object(L->NewFunction(opener)));
      L->Push(L->Str(name));
      if (auto err = L->PCall(1, 0)) return fail(err->Error());
    }
    LoadBitModule(L.get());
    LoadMsgpackModule(L.get());
    LoadStructModule(L.get());
    if (auto st = LoadOsModule(L.get()); !st.ok()) return fail(st.error().ToString());
    L->SetTop(0);
    L->PreloadModule("json", OpenJsonModule);
    if (auto st = RequireGlobal(L.get(), "cjson", "json"); !st.ok()) {
      return fail(st.error().ToString());
    }
    L->SetTop(0);
    applyProtections(L.get());
    protectBuiltinMetatables(L.get());
    std::unordered_set<LTable*> seen;
    freezeTable(L.get(), L->G->global, &seen);

    LTable* renv = L->CreateTable(32, 32);
    registerModule(L.get(), renv, kRedisModule, restricted);
    std::unordered_set<LTable*> seen_r;
    freezeTable(L.get(), renv, &seen_r);
    fixedRegistrySet(L.get(), kRestrictedEnvKey, LValue::Object(renv));

    LTable* env = L->CreateTable(32, 32);
    registerModule(L.get(), env, kRedisModule, run);
    std::unordered_set<LTable*> seen_e;
    freezeTable(L.get(), env, &seen_e);
    fixedRegistrySet(L.get(), kRunEnvKey, LValue::Object(env));
    RunCache::Of(L.get()).run_env = env;
  } catch (lua::LuaError& e) {
    return fail(e.err.Error());
  }
  auto st = RunMode(L.get());
  // The libraries, modules and environments stay as they are for the state's life: sealed, a
  // pooled state's collections mark through only what its runs made (and what they wrote to).
  if (st.ok()) L->SealHeap();
  L->ResetMemoryUsage();
  if (!st.ok()) return st.error();
  return L;
}

}  // namespace kv::scripting
