// The script registry.
#include "kv/scripting/registry.h"

#include <algorithm>
#include <unordered_set>

#include "absl/strings/ascii.h"
#include "kv/errors/errors.h"
#include "kv/scripting/key_confinement.h"
#include "kv/scripting/lua_client.h"
#include "kv/scripting/run_cache.h"
#include "kv/scripting/sandbox.h"
#include "kv/scripting/shebang.h"
#include "kv/scripting/tick_clock.h"
#include "kv/shared/sync/locks/thread_stripe.h"
#include "kv/util/memory_release.h"
#include "lua/compiler.h"
#include "lua/parse/parse.h"

namespace kv::scripting {

namespace {
// A thread's notes of what it last looked up by script hash in one owner (the registry's
// cache, the per-script metrics): a note holds while the owner's generation is the one it was
// taken in. Its value is kept alive by the note, so that the thread raises no shared count.
template <typename Value, size_t kNotes = 8>
class RecentShaNotes {
 public:
  struct Note {
    const void* owner = nullptr;
    uint64_t gen = 0;
    std::string sha;
    Value value{};
  };
  Note* Find(const void* owner, uint64_t gen, const std::string& sha) {
    for (Note& n : notes_) {
      if (n.owner == owner && n.gen == gen && n.sha == sha) return &n;
    }
    return nullptr;
  }
  // A note of `value` in place of the oldest; the owner's notes of earlier generations keep
  // their values alive no longer.
  Note& Put(const void* owner, uint64_t gen, const std::string& sha, Value value) {
    for (Note& n : notes_) {
      if (n.owner == owner && n.gen != gen) n = Note{};
    }
    Note& n = notes_[next_++ % kNotes];
    n = Note{owner, gen, sha, std::move(value)};
    return n;
  }

 private:
  Note notes_[kNotes];
  size_t next_ = 0;
};
}  // namespace

using lua::LState;
using lua::LValue;

bool CompiledScript::HasFlag(std::string_view f) const {
  return std::find(Flags.begin(), Flags.end(), f) != Flags.end();
}

base::Result<std::shared_ptr<lua::FunctionProto>> Compile(std::string_view body) {
  auto tree = lua::parse::Parse(body, kChunkName);
  if (!tree.ok()) return tree.error();
  auto proto = lua::Compile(*tree, kChunkName);
  if (!proto.ok()) return proto.error();
  (*proto)->is_vararg &= static_cast<uint8_t>(~lua::kVarArgNeedsArg);
  return std::move(*proto);
}

RunError ClassifyRunError(const std::string& text, std::string_view killedBy) {
  RunError r{text};
  if (text.find(lua::kContextDeadlineExceeded) != std::string::npos) {
    r.text = kTimedOut;
    r.timeout = true;
  } else if (text.find(lua::kContextCanceled) != std::string::npos) {
    r.text = "Script killed by user with " + std::string(killedBy);
    r.killed = true;
  } else if (text.find(kMemoryLimitText) != std::string::npos) {
    r.memory = true;
  }
  return r;
}

uint64_t NewGeneration() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed) << 32;
}

// ---- metrics ----

void LuaShaMetrics::Increase(const std::string& sha, const std::string& name,
                             std::span<const CallStats> runs) {
  if (runs.empty()) return;
  uint64_t commands = 0, total = 0, in_cmd = 0, allocated = 0, max_total = 0, max_allocated = 0,
           failures = 0, timeouts = 0, memory_limits = 0;
  for (const CallStats& stats : runs) {
    const uint64_t n = stats.Commands > 0 ? static_cast<uint64_t>(stats.Commands) : 0;
    const uint64_t t =
        stats.Duration.count() > 0 ? static_cast<uint64_t>(stats.Duration.count()) : 0;
    const uint64_t c = std::min(
        stats.CommandTime.count() > 0 ? static_cast<uint64_t>(stats.CommandTime.count()) : 0, t);
    commands += n;
    total += t;
    in_cmd += c;
    allocated += stats.AllocatedBytes;
    max_total = std::max(max_total, t);
    max_allocated = std::max(max_allocated, stats.AllocatedBytes);
    failures += stats.Failed ? 1 : 0;
    timeouts += stats.IsTimeout ? 1 : 0;
    memory_limits += stats.IsMemoryLimit ? 1 : 0;
  }
  const size_t stripe = shared::sync::locks::ThreadStripe() % kStripes;
  total_commands_[stripe].n.fetch_add(commands, std::memory_order_relaxed);
  // The scripts a thread counts are most often among the few it counted last.
  struct Counted {
    std::shared_ptr<Counters> counters;
    // The name counted last and its hash.
    bool hashed = false;
    std::string name;
    size_t name_hash = 0;
  };
  thread_local RecentShaNotes<Counted> notes;
  const uint64_t gen = gen_.load(std::memory_order_acquire);
  auto* note = notes.Find(this, gen, sha);
  if (note == nullptr) {
    auto [found_c, found] = metrics_.Load(sha);
    if (!found) {
      if (metrics_.Size() >= capacity_) return;
      found_c = metrics_.LoadOrStore(sha, std::make_shared<Counters>()).first;
    }
    note = &notes.Put(this, gen, sha, Counted{std::move(found_c), false, std::string(), 0});
  }
  Counted& last = note->value;
  // Kept alive by the thread's note (no shared count to raise from every thread).
  Counters* c = last.counters.get();
  if (!last.hashed || last.name != name) {
    last.name = name;
    last.name_hash = std::hash<std::string>{}(name);
    last.hashed = true;
  }
  const size_t h = last.name_hash;
  if (c->name_hash.load(std::memory_order_acquire) != h) {
    base::MutexLock l(c->name_mu);
    c->name = name;
    c->name_hash.store(h, std::memory_order_release);
  }
  Stripe& s = c->stripes[stripe];
  s.execs.fetch_add(runs.size(), std::memory_order_relaxed);
  s.commands.fetch_add(commands, std::memory_order_relaxed);
  s.totalNs.fetch_add(total, std::memory_order_relaxed);
  s.commandNs.fetch_add(in_cmd, std::memory_order_relaxed);
  s.luaNs.fetch_add(total - in_cmd, std::memory_order_relaxed);
  s.totalAllocated.fetch_add(allocated, std::memory_order_relaxed);
  if (failures != 0) s.failures.fetch_add(failures, std::memory_order_relaxed);
  if (timeouts != 0) s.timeouts.fetch_add(timeouts, std::memory_order_relaxed);
  if (memory_limits != 0) s.memoryLimits.fetch_add(memory_limits, std::memory_order_relaxed);
  if (s.maxNs.load(std::memory_order_relaxed) < max_total) {
    s.maxNs.store(max_total, std::memory_order_relaxed);
  }
  if (s.maxAllocated.load(std::memory_order_relaxed) < max_allocated) {
    s.maxAllocated.store(max_allocated, std::memory_order_relaxed);
  }
}

uint64_t LuaShaMetrics::Commands() const {
  uint64_t n = 0;
  for (const CommandStripe& s : total_commands_) n += s.n.load(std::memory_order_relaxed);
  return n;
}

void LuaShaMetrics::Reset() {
  metrics_.Clear();
  gen_.fetch_add(1, std::memory_order_acq_rel);
  for (CommandStripe& s : total_commands_) s.n.store(0, std::memory_order_relaxed);
}

std::vector<LuaShaMetric> LuaShaMetrics::Load() const {
  std::vector<LuaShaMetric> rows;
  metrics_.Range([&](const std::string& sha, const std::shared_ptr<Counters>& c) {
    LuaShaMetric m;
    m.Sha = sha;
    {
      base::MutexLock l(c->name_mu);
      m.ScriptName = c->name;
    }
    for (const Stripe& s : c->stripes) {
      m.Count += s.execs.load(std::memory_order_relaxed);
      m.FailureCount += s.failures.load(std::memory_order_relaxed);
      m.TimeoutCount += s.timeouts.load(std::memory_order_relaxed);
      m.MemoryLimitCount += s.memoryLimits.load(std::memory_order_relaxed);
      m.CommandCount += s.commands.load(std::memory_order_relaxed);
      m.TotalDurationNs += s.totalNs.load(std::memory_order_relaxed);
      m.MaxDurationNs = std::max(m.MaxDurationNs, s.maxNs.load(std::memory_order_relaxed));
      m.CommandDurationNs += s.commandNs.load(std::memory_order_relaxed);
      m.LuaDurationNs += s.luaNs.load(std::memory_order_relaxed);
      m.TotalAllocatedBytes += s.totalAllocated.load(std::memory_order_relaxed);
      m.MaxAllocatedBytes =
          std::max(m.MaxAllocatedBytes, s.maxAllocated.load(std::memory_order_relaxed));
    }
    if (m.Count > 0) {
      m.AvgDurationNs = m.TotalDurationNs / m.Count;
      m.AvgLuaDurationNs = m.LuaDurationNs / m.Count;
      m.AvgAllocatedBytes = m.TotalAllocatedBytes / m.Count;
    }
    if (m.CommandCount > 0) m.AvgCommandDurationNs = m.CommandDurationNs / m.CommandCount;
    rows.push_back(std::move(m));
    return true;
  });
  std::sort(rows.begin(), rows.end(), [](const LuaShaMetric& a, const LuaShaMetric& b) {
    if (a.Count != b.Count) return a.Count > b.Count;
    return a.Sha > b.Sha;
  });
  if (rows.size() > kMaxMetricRows) rows.resize(kMaxMetricRows);
  return rows;
}

// ---- registry ----

LuaRegistry::~LuaRegistry() { discardStates(); }

void LuaRegistry::Init(uint64_t maxMemory, int cacheLimit) {
  // The tick clock's rate is measured here, as the server starts, rather than in a first run.
  (void)TickClock::FromCounter();
  cache_limit_ = cacheLimit;
  eval_cache_.Clear();
  cache_gen_.fetch_add(1, std::memory_order_acq_rel);
  libraries_.Clear();
  functions_.Clear();
  metrics_ = std::make_unique<LuaShaMetrics>(cacheLimit);
  max_memory_.store(maxMemory);
}

void LuaRegistry::cache(const std::string& sha, std::shared_ptr<const CompiledScript> s) {
  if (cache_limit_ <= 0) return;
  if (eval_cache_.LoadOrStore(sha, std::move(s)).second) return;
  while (eval_cache_.Size() > cache_limit_) {
    int64_t n = eval_cache_.DeleteMatching(
        [&](const std::string& k, const std::shared_ptr<const CompiledScript>&) {
          bool del = k != sha;
          return std::pair<bool, bool>(del, del);
        });
    // Raised after the scripts are gone, as FlushCache does: a thread that found one of them
    // before (its note stamped with the number before this) finds it no more, and one that
    // reads the new number looks in the cache, where it is not.
    cache_gen_.fetch_add(1, std::memory_order_acq_rel);
    if (n == 0) break;
  }
}

base::Result<std::shared_ptr<const CompiledScript>> LuaRegistry::CompileOrGet(
    const std::string& sha, std::string_view body) {
  // The scripts a thread runs are most often among the few it ran last: while nothing has left
  // the cache since one was found there, it is there still. A note holds the script under a
  // count of the thread's own (which holds the cache's pointer): the copies handed out for each
  // run raise and drop that count, not the one every thread running the script would otherwise
  // take turns at.
  thread_local RecentShaNotes<std::shared_ptr<const CompiledScript>> notes;
  const uint64_t gen = cache_gen_.load(std::memory_order_acquire);
  if (const auto* n = notes.Find(this, gen, sha)) return n->value;
  if (auto [s, ok] = eval_cache_.Load(sha); ok) {
    auto held = std::make_shared<const std::shared_ptr<const CompiledScript>>(std::move(s));
    const CompiledScript* script = held->get();
    return notes.Put(this, gen, sha, std::shared_ptr<const CompiledScript>(std::move(held), script))
        .value;
  }
  if (sha == body) return std::shared_ptr<const CompiledScript>();
  auto script = std::make_shared<CompiledScript>();
  std::string_view code = body;
  auto sb = Parse(body);
  std::string code_text;
  if (sb.ok()) {
    code_text = std::string(sb->CodeWithoutMeta());
    code = code_text;
    script->Flags = sb->Flags;
    script->Name = sb->ScriptName;
  } else if (!(sb.error() == ErrNoShebang)) {
    return sb.error();
  }
  ZV_ASSIGN_OR_RETURN(script->Proto, Compile(code));
  script->ConfinedToKeys = ConfinedToDeclaredKeys(code);
  std::shared_ptr<const CompiledScript> out = script;
  cache(sha, out);
  return out;
}

std::unique_ptr<LState> LuaRegistry::poll() {
  PoolSlot& own = slots_[shared::sync::locks::ThreadStripe() % kPoolSlots];
  if (LState* s = own.state.exchange(nullptr, std::memory_order_acq_rel)) {
    return std::unique_ptr<LState>(s);
  }
  {
    base::MutexLock l(pool_mu_);
    if (!pool_.empty()) {
      std::unique_ptr<LState> s = std::move(pool_.front());
      pool_.pop_front();
      return s;
    }
  }
  // Another stripe's idle state rather than a new one (building a state costs far more than
  // this look).
  for (PoolSlot& slot : slots_) {
    if (slot.state.load(std::memory_order_relaxed) == nullptr) continue;
    if (LState* s = slot.state.exchange(nullptr, std::memory_order_acq_rel)) {
      return std::unique_ptr<LState>(s);
    }
  }
  return nullptr;
}

void LuaRegistry::enqueue(std::unique_ptr<LState> L) {
  PoolSlot& own = slots_[shared::sync::locks::ThreadStripe() % kPoolSlots];
  LState* expected = nullptr;
  if (own.state.load(std::memory_order_relaxed) == nullptr &&
      own.state.compare_exchange_strong(expected, L.get(), std::memory_order_acq_rel)) {
    L.release();
    return;
  }
  base::MutexLock l(pool_mu_);
  pool_.push_back(std::move(L));
}

void LuaRegistry::discardStates() {
  while (auto s = poll()) s->Close();
}

int64_t LuaRegistry::PooledStates() {
  int64_t n = 0;
  for (const PoolSlot& slot : slots_) n += slot.state.load() != nullptr ? 1 : 0;
  base::MutexLock l(pool_mu_);
  return static_cast<int64_t>(pool_.size()) + n;
}

base::Result<std::unique_ptr<LState>> LuaRegistry::GetState(clients::LocalDispatcher* dispatcher) {
  ZV_ASSIGN_OR_RETURN(auto L, takeState(dispatcher));
  RunCache& cache = RunCache::Of(L.get());
  if (cache.run_tables_left) {
    (void)ClearRunGlobals(L.get(), {"KEYS", "ARGV"});
    cache.run_tables_left = false;
  }
  return L;
}

base::Result<std::unique_ptr<LState>> LuaRegistry::takeState(clients::LocalDispatcher* dispatcher) {
  // A state given back just as the libraries changed (its version read before the change,
  // pooled after the change emptied the pool) may hold functions no longer loaded: closed here.
  while (auto s = poll()) {
    if (stateVersion(s.get()) != lib_version_.load()) {
      s->Close();
      continue;
    }
    s->SetMemoryLimit(static_cast<int64_t>(MaxMemory()));
    countOut(s.get());
    return s;
  }
  ZV_ASSIGN_OR_RETURN(auto L, NewLuaState(createLuaModule(dispatcher), createRestrictedModule(),
                                          static_cast<int64_t>(MaxMemory())));
  setStateVersion(L.get(), lib_version_.load());
  countOut(L.get());
  return L;
}

void LuaRegistry::countOut(LState* L) {
  size_t shard = shared::sync::locks::ThreadStripe() % kOutShards;
  if (states_out_[shard].n.load(std::memory_order_relaxed) >= kOutShare) shard = kOutShards;
  RunCache::Of(L).out_shard = shard;
  states_out_[shard].n.fetch_add(1, std::memory_order_relaxed);
}

std::unique_ptr<LState> LuaRegistry::TryGetState(clients::LocalDispatcher* dispatcher) {
  const size_t shard = shared::sync::locks::ThreadStripe() % kOutShards;
  if (states_out_[shard].n.load(std::memory_order_relaxed) >= kOutShare &&
      states_out_[kOutShards].n.load(std::memory_order_relaxed) >= kMaxStatesOut - kOutShare) {
    return nullptr;
  }
  // The run it is taken for sets its own KEYS and ARGV before anything reads them.
  auto got = takeState(dispatcher);
  return got.ok() ? std::move(*got) : nullptr;
}

clients::LocalDispatcher* LuaRegistry::Dispatcher(
    const std::function<std::unique_ptr<clients::LocalDispatcher>()>& make) {
  if (auto* d = dispatcher_made_.load(std::memory_order_acquire)) return d;
  base::MutexLock l(dispatcher_mu_);
  if (!dispatcher_) {
    dispatcher_ = make();
    dispatcher_made_.store(dispatcher_.get(), std::memory_order_release);
  }
  return dispatcher_.get();
}

void LuaRegistry::RelState(std::unique_ptr<LState> L) {
  if (!L) return;
  RunCache& cache = RunCache::Of(L.get());
  states_out_[cache.out_shard].n.fetch_sub(1, std::memory_order_relaxed);
  L->SetTop(0);
  L->RemoveContext();
  if (cache.LetGoIfLarge() || !cache.run_tables_left) {
    (void)ClearRunGlobals(L.get(), {"KEYS", "ARGV"});
    cache.run_tables_left = false;
  }
  // What the run left behind is garbage now; collecting between runs keeps a pooled state
  // from growing with every script it served.
  const bool large_heap = L->HeapBytes() > static_cast<size_t>(kLargeRun);
  if (large_heap) L->CollectGarbage();
  // A run that allocated hundreds of megabytes (a large result, or a build a limit stopped)
  // leaves them free in the allocator, which keeps the pages: the next large run rarely fits in
  // the same spans, so the process would grow by each such run's size. They go back to the
  // system at once (runs this large are rare; the engine's own release waits for the
  // persistence loop to fall idle, and comes once a second at most).
  if (large_heap || L->GetAllocatedBytes() > kLargeRun) {
    util::ReleaseFreeMemoryNow();
  }
  L->ResetMemoryUsage();
  if (stateVersion(L.get()) == lib_version_.load()) {
    enqueue(std::move(L));
  } else {
    L->Close();
  }
}

base::Result<LValue> LuaRegistry::GetLuaFunction(LState* L, std::string_view name,
                                                 std::chrono::nanoseconds timeout) {
  std::string lower = absl::AsciiStrToLower(std::string(name));
  std::string key = kFuncKeyPrefix + lower;
  LValue fn = registryGet(L, key);
  if (!fn.IsNil()) return fn;
  auto [fi, found] = functions_.Load(lower);
  if (!found) return errors::kFunctionNotFound;
  auto [li, lfound] = libraries_.Load(fi->library);
  if (!lfound) return errors::kLibraryNotFound;
  ZV_RETURN_IF_ERROR(switchModuleEnv(L, kRedisModule, kRestrictedEnvKey));
  // The body of a library that is new to this state runs under the script time limit: it may
  // loop, and FCALL may hold the global lock while it runs.
  std::shared_ptr<lua::Context> saved = L->RemoveContext();
  const LibraryLoad load{li->name, &li->functions};
  auto load_ctx = lua::Context::WithTimeout(lua::Context::Background(), timeout);
  load_ctx->SetValue(kLibraryLoadContextKey, &load);
  L->SetContext(load_ctx);
  std::optional<lua::ApiError> err;
  {
    lua::LFunction* body = L->newLFunctionL(li->proto, L->G->global, 0);
    L->Push(LValue::Object(body));
    err = L->PCall(0, lua::kAllResults);
  }
  L->RemoveContext();
  if (saved) L->SetContext(saved);
  L->SetTop(0);
  auto st = RunMode(L);
  if (err) {
    RunError re = ClassifyRunError(err->Error(), "FUNCTION KILL");
    return base::Error(re.text);
  }
  ZV_RETURN_IF_ERROR(st);
  fn = registryGet(L, key);
  if (fn.IsNil()) return errors::kFunctionNotFound;
  return fn;
}

std::optional<LuaRegistry::FunctionRef> LuaRegistry::HasFunction(std::string_view name) const {
  auto [fi, found] = functions_.Load(absl::AsciiStrToLower(std::string(name)));
  if (!found) return std::nullopt;
  return FunctionRef{fi->library, fi->function};
}

void LuaRegistry::SaveLibrary(const std::string& name,
                              const std::vector<store::Function>& functions,
                              std::shared_ptr<lua::FunctionProto> body) {
  auto info = std::make_shared<LibraryInfo>();
  info->name = name;
  for (const store::Function& f : functions) info->functions.push_back(f.Name);
  info->proto = std::move(body);
  auto [old, replaced] = libraries_.LoadAndStore(name, info);
  std::unordered_set<std::string> stale;
  if (replaced) {
    for (const std::string& f : old->functions) stale.insert(absl::AsciiStrToLower(f));
  }
  for (const store::Function& f : functions) {
    std::string lower = absl::AsciiStrToLower(f.Name);
    functions_.Store(lower, std::make_shared<const FunctionInfo>(FunctionInfo{name, f}));
    stale.erase(lower);
  }
  for (const std::string& s : stale) functions_.Delete(s);
  if (replaced) {
    lib_version_.fetch_add(1);
    discardStates();
  }
}

void LuaRegistry::DeleteLibrary(const std::string& name) {
  auto [old, found] = libraries_.LoadAndDelete(name);
  if (!found) return;
  for (const std::string& f : old->functions) functions_.Delete(absl::AsciiStrToLower(f));
  lib_version_.fetch_add(1);
  discardStates();
}

void LuaRegistry::FlushMemory() {
  // Pooled states may hold functions of the libraries dropped here: raising the version makes
  // those in use now closed when they come back, not pooled again.
  lib_version_.fetch_add(1);
  discardStates();
  libraries_.Clear();
  functions_.Clear();
  FlushCache();
}

// ---- runs in progress ----

LuaRegistry::RunHandle::Current& LuaRegistry::currentRun() {
  thread_local RunHandle::Current current;
  return current;
}

LuaRegistry::RunHandle::~RunHandle() {
  if (r_ == nullptr) return;
  RunStripe& st = r_->run_stripes_[stripe_];
  {
    shared::sync::SpinMutexLock l(st.mu);
    auto& v = st.runs;
    // Runs of a thread end in the reverse order they started: the last one is the usual match.
    for (size_t i = v.size(); i-- > 0;) {
      if (v[i].id == id_) {
        v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
  }
  currentRun() = outer_;
}

LuaRegistry::RunHandle LuaRegistry::TrackRun(RunKind kind,
                                             const std::shared_ptr<lua::Context>& ctx) {
  // A stripe per thread, handed out round-robin as threads first track a run.
  static std::atomic<size_t> next_stripe{0};
  thread_local const size_t stripe =
      next_stripe.fetch_add(1, std::memory_order_relaxed) % kRunStripes;
  RunStripe& st = run_stripes_[stripe];
  uint64_t id;
  {
    shared::sync::SpinMutexLock l(st.mu);
    id = ++st.next;
    st.runs.push_back(Run{id, kind, ctx.get()});
  }
  RunHandle::Current& cur = currentRun();
  RunHandle h(this, stripe, id, cur);
  cur = RunHandle::Current{this, stripe, id, false};
  return h;
}

LuaRegistry::KillResult LuaRegistry::Kill(RunKind kind) {
  KillResult out;
  for (RunStripe& st : run_stripes_) {
    shared::sync::SpinMutexLock l(st.mu);
    for (Run& r : st.runs) {
      if (r.kind != kind) continue;
      if (r.wrote) {
        ++out.unkillable;
      } else {
        r.ctx->Cancel();
        ++out.killed;
      }
    }
  }
  return out;
}

bool LuaRegistry::NoteRunWrites() {
  RunHandle::Current& cur = currentRun();
  if (cur.r == nullptr || cur.wrote) return true;
  RunStripe& st = cur.r->run_stripes_[cur.stripe];
  // Under the stripe's lock, which Kill holds while it looks at the run: either the kill came
  // first and the write does not happen, or the write is noted first and the kill spares it.
  shared::sync::SpinMutexLock l(st.mu);
  for (size_t i = st.runs.size(); i-- > 0;) {
    Run& r = st.runs[i];
    if (r.id != cur.id) continue;
    if (r.ctx->Err() == lua::kContextCanceled) return false;
    r.wrote = cur.wrote = true;
    return true;
  }
  return true;
}

}  // namespace kv::scripting
