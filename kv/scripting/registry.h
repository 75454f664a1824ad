// LuaRegistry is the one place where an engine keeps its scripting state: the cache of compiled
// EVAL scripts by SHA-1 (random eviction beyond the cache limit), the registered FUNCTION
// libraries and their functions, the pool of idle sandboxed states with the library version
// that makes a pooled state stale, the script memory limit, the per-script counters, and the
// runs in progress (which SCRIPT KILL and FUNCTION KILL cancel, unless they have written).
//
// Thread safety: every method may be called from any number of threads at once. The maps are
// concurrent maps (lock-free reads), counters and limits are atomics, the pool's fast path is a
// row of atomic one-state slots, each thread using its own (by its stripe), in front of a
// mutex-guarded queue held only for one push or pop; the dispatcher, once made, is read from an
// atomic pointer. A state handed out by GetState belongs to the caller's thread until RelState.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "concmap/map.h"
#include "kv/clients/dispatch.h"
#include "kv/shared/sync/spin_mutex.h"
#include "kv/store/library_entry.h"
#include "lua/context.h"
#include "lua/function.h"
#include "lua/state.h"

namespace kv::scripting {

inline constexpr const char* kChunkName = "@user_script";
inline constexpr const char* kTimedOut = "execution timed out";
inline constexpr const char* kMemoryLimitText = "memory limit exceeded";
inline constexpr size_t kMaxMetricRows = 100;

struct CompiledScript {
  std::shared_ptr<lua::FunctionProto> Proto;
  std::vector<std::string> Flags;
  std::string Name;
  // The text can only touch the keys given in KEYS (ConfinedToDeclaredKeys): its declared
  // keys' locks are enough to make it atomic.
  bool ConfinedToKeys = false;
  bool HasFlag(std::string_view f) const;
};

struct CallStats {
  int64_t Commands = 0;
  std::chrono::nanoseconds Duration{0};
  std::chrono::nanoseconds CommandTime{0};
  uint64_t AllocatedBytes = 0;
  bool Failed = false;
  bool IsTimeout = false;
  bool IsMemoryLimit = false;
};

// One row of the per-script report.
struct LuaShaMetric {
  std::string Sha, ScriptName;
  uint64_t Count = 0, FailureCount = 0, TimeoutCount = 0, MemoryLimitCount = 0, CommandCount = 0,
           TotalDurationNs = 0, MaxDurationNs = 0, AvgDurationNs = 0, CommandDurationNs = 0,
           AvgCommandDurationNs = 0, LuaDurationNs = 0, AvgLuaDurationNs = 0,
           TotalAllocatedBytes = 0, MaxAllocatedBytes = 0, AvgAllocatedBytes = 0;
};

// A number no other caller of it gets, spaced so that each user may raise its own 2^32 times.
uint64_t NewGeneration();

class LuaShaMetrics {
 public:
  explicit LuaShaMetrics(int capacity) : capacity_(capacity) {}
  void Increase(const std::string& sha, const std::string& name, const CallStats& stats) {
    Increase(sha, name, std::span<const CallStats>(&stats, 1));
  }
  // Counts several runs of one script at once: the script's counters are written once for them
  // all.
  void Increase(const std::string& sha, const std::string& name, std::span<const CallStats> runs);
  void Reset();
  std::vector<LuaShaMetric> Load() const;
  uint64_t Commands() const;
  int64_t Size() const { return metrics_.Size(); }

  // The counters are kept in stripes, each thread adding to its own (by its thread stripe) and
  // readers summing them: one hot script run from every connection thread would otherwise have
  // all of them take turns at one cache line, several atomic adds a run.
  static constexpr size_t kStripes = 8;

 private:
  struct alignas(128) Stripe {
    std::atomic<uint64_t> execs{0}, failures{0}, timeouts{0}, memoryLimits{0}, commands{0},
        totalNs{0}, maxNs{0}, commandNs{0}, luaNs{0}, totalAllocated{0}, maxAllocated{0};
  };
  struct Counters {
    base::Mutex name_mu;
    std::string name ZV_GUARDED_BY(name_mu);
    // Hash of `name`, read without the lock: the name rarely changes, so runs of one script
    // on many threads do not meet on the mutex.
    std::atomic<size_t> name_hash{0};
    Stripe stripes[kStripes];
  };
  struct alignas(64) CommandStripe {
    std::atomic<uint64_t> n{0};
  };
  concmap::Map<std::string, std::shared_ptr<Counters>> metrics_;
  // Raised by Reset: a thread's note of the counters it added to last holds only while it is
  // the same (counters are never dropped otherwise).
  std::atomic<uint64_t> gen_{NewGeneration()};
  CommandStripe total_commands_[kStripes];
  int capacity_;
};

// Compiles a script body under the chunk name "@user_script"; the main chunk gets no `arg`.
base::Result<std::shared_ptr<lua::FunctionProto>> Compile(std::string_view body);

// The text of a failed run, with the cancellation texts of the interpreter replaced.
struct RunError {
  std::string text;
  bool timeout = false;
  bool killed = false;
  bool memory = false;
};
RunError ClassifyRunError(const std::string& text, std::string_view killedBy);

class LuaRegistry {
 public:
  LuaRegistry() = default;
  ~LuaRegistry();
  LuaRegistry(const LuaRegistry&) = delete;
  LuaRegistry& operator=(const LuaRegistry&) = delete;

  void Init(uint64_t maxMemory, int cacheLimit);

  bool Exists(const std::string& sha) const { return eval_cache_.Load(sha).second; }
  // The cached or newly compiled script; a null result without error when sha == body and
  // the cache does not hold it (EVALSHA of an unknown script).
  base::Result<std::shared_ptr<const CompiledScript>> CompileOrGet(const std::string& sha,
                                                                   std::string_view body);

  base::Result<std::unique_ptr<lua::LState>> GetState(clients::LocalDispatcher* dispatcher);
  // A state for a run prepared before it waits for its locks, which sets KEYS and ARGV at once
  // (the last run's may still be there): like GetState, but null (and no error) once
  // kMaxStatesOut states are out, so that clients queueing for a lock do not each
  // hold a state of their own without bound. The first kOutShare states out of each thread
  // stripe are counted in a count of the stripe's own (every connection thread's usual case,
  // which then writes no count that other threads write), the rest in one count for all,
  // bounded at kMaxStatesOut - kOutShare: one thread alone takes kMaxStatesOut, all together
  // at most kMaxStatesOut + (kOutShards - 1) * kOutShare. The bound is above a few hundred
  // pipelining clients: one that finds no state runs alone and does its whole preparation under the
  // lock (at 200 clients and a bound of 64, two thirds of them did, costing each script about
  // a fifth more CPU); a pooled state costs some 350 KB.
  std::unique_ptr<lua::LState> TryGetState(clients::LocalDispatcher* dispatcher);
  static constexpr int64_t kMaxStatesOut = 256;
  static constexpr size_t kOutShards = 16;
  static constexpr int64_t kOutShare = 4;
  // The dispatcher the engine's scripts use, made by `make` on first use and kept for the
  // registry's lifetime (pooled states hold it).
  clients::LocalDispatcher* Dispatcher(
      const std::function<std::unique_ptr<clients::LocalDispatcher>()>& make);
  void RelState(std::unique_ptr<lua::LState> L);
  // A run that allocated more than this (or left a heap this large) has its garbage collected
  // and the free memory given back to the system once it is over.
  static constexpr int64_t kLargeRun = int64_t{64} << 20;

  // The function in the state, loading its library's body (under `timeout`) when needed.
  base::Result<lua::LValue> GetLuaFunction(lua::LState* L, std::string_view name,
                                           std::chrono::nanoseconds timeout);
  struct FunctionRef {
    std::string library;
    store::Function function;
  };
  std::optional<FunctionRef> HasFunction(std::string_view name) const;
  void SaveLibrary(const std::string& name, const std::vector<store::Function>& functions,
                   std::shared_ptr<lua::FunctionProto> body);
  void DeleteLibrary(const std::string& name);
  std::pair<int64_t, int64_t> FunctionStats() const {
    return {libraries_.Size(), functions_.Size()};
  }
  void FlushMemory();
  void FlushCache() {
    eval_cache_.Clear();
    cache_gen_.fetch_add(1, std::memory_order_acq_rel);
  }

  LuaShaMetrics& Sha1Metrics() { return *metrics_; }
  uint64_t MaxMemory() const { return max_memory_.load(std::memory_order_relaxed); }
  void SetMaxMemory(uint64_t n) { max_memory_.store(n, std::memory_order_relaxed); }
  int64_t LibVersion() const { return lib_version_.load(); }
  int64_t PooledStates();

  // ---- runs in progress ----
  enum class RunKind { kScript, kFunction };
  // Registers a run's context until the returned handle is destroyed (or moved from); the
  // caller keeps the context alive for that long. Runs register in stripes chosen by thread,
  // so that runs on different threads take different locks, each held for a few
  // instructions.
  class RunHandle {
   public:
    RunHandle() = default;
    ~RunHandle();
    RunHandle(RunHandle&& o) noexcept : r_(o.r_), stripe_(o.stripe_), id_(o.id_), outer_(o.outer_) {
      o.r_ = nullptr;
    }
    RunHandle& operator=(RunHandle&&) = delete;
    RunHandle(const RunHandle&) = delete;
    RunHandle& operator=(const RunHandle&) = delete;

   private:
    friend class LuaRegistry;
    // The run a thread is in: the innermost one it tracks (NoteRunWrites).
    struct Current {
      LuaRegistry* r = nullptr;
      size_t stripe = 0;
      uint64_t id = 0;
      bool wrote = false;
    };
    RunHandle(LuaRegistry* r, size_t stripe, uint64_t id, Current outer)
        : r_(r), stripe_(stripe), id_(id), outer_(outer) {}
    LuaRegistry* r_ = nullptr;
    size_t stripe_ = 0;
    uint64_t id_ = 0;
    // The thread's run before this one, current again when this one ends.
    Current outer_;
  };
  // Tracks a run on the calling thread, which runs it: the run is the thread's current one
  // until the handle is destroyed.
  RunHandle TrackRun(RunKind kind, const std::shared_ptr<lua::Context>& ctx);
  struct KillResult {
    int killed = 0;      // runs cancelled
    int unkillable = 0;  // runs left to finish: they have written
  };
  // Cancels the runs of the kind in progress that have not written (NoteRunWrites). A run that
  // has written is left to finish: stopping it midway would leave part of its writes applied.
  KillResult Kill(RunKind kind);
  // Notes that the calling thread's current run is about to run a command that writes, so
  // that no kill stops it from then on. False when the run has been killed already: the
  // command must not run. True on a thread that runs no tracked run.
  static bool NoteRunWrites();

 private:
  struct LibraryInfo {
    std::string name;
    std::vector<std::string> functions;
    std::shared_ptr<lua::FunctionProto> proto;
  };
  struct FunctionInfo {
    std::string library;
    store::Function function;
  };
  struct Run {
    uint64_t id;
    RunKind kind;
    lua::Context* ctx;  // alive while the run's handle is
    bool wrote = false;
  };

  // The calling thread's current run (TrackRun).
  static RunHandle::Current& currentRun();

  // GetState without clearing the KEYS and ARGV a run taken ahead left (RunCache).
  base::Result<std::unique_ptr<lua::LState>> takeState(clients::LocalDispatcher* dispatcher);
  std::unique_ptr<lua::LState> poll();
  void enqueue(std::unique_ptr<lua::LState> L);
  void discardStates();
  void cache(const std::string& sha, std::shared_ptr<const CompiledScript> s);

  // One idle state per slot, taken and given back by the threads of the slot's stripe without
  // a lock (every connection thread runs its scripts one at a time, so its own slot usually
  // holds the state it gave back last); the queue takes the rest.
  static constexpr size_t kPoolSlots = 64;
  struct alignas(64) PoolSlot {
    std::atomic<lua::LState*> state{nullptr};
  };
  PoolSlot slots_[kPoolSlots];
  // The states handed out and not yet given back: of each stripe's first kOutShare, by the
  // stripe of the thread that took each, and the rest (at kOutShards) in one count. Given back,
  // a state is counted off where it was counted (RunCache::out_shard).
  struct alignas(64) OutShard {
    std::atomic<int64_t> n{0};
  };
  OutShard states_out_[kOutShards + 1];
  void countOut(lua::LState* L);
  base::Mutex pool_mu_;
  std::deque<std::unique_ptr<lua::LState>> pool_ ZV_GUARDED_BY(pool_mu_);
  concmap::Map<std::string, std::shared_ptr<const CompiledScript>> eval_cache_;
  concmap::Map<std::string, std::shared_ptr<const LibraryInfo>> libraries_;
  concmap::Map<std::string, std::shared_ptr<const FunctionInfo>> functions_;
  std::unique_ptr<LuaShaMetrics> metrics_ = std::make_unique<LuaShaMetrics>(0);
  std::atomic<uint64_t> max_memory_{0};
  std::atomic<int64_t> lib_version_{0};
  int cache_limit_ = 0;
  // Raised whenever a script may leave the cache (flushed, evicted): a thread's note of the
  // script it found last (CompileOrGet) holds only while it is the same. Registries start
  // from numbers of their own, so that no note of one matches another.
  std::atomic<uint64_t> cache_gen_{NewGeneration()};
  base::Mutex dispatcher_mu_;
  std::unique_ptr<clients::LocalDispatcher> dispatcher_ ZV_GUARDED_BY(dispatcher_mu_);
  // dispatcher_ once made (it is kept for the registry's lifetime): read without the mutex.
  std::atomic<clients::LocalDispatcher*> dispatcher_made_{nullptr};
  // The runs in progress, by stripe.
  static constexpr size_t kRunStripes = 16;
  struct alignas(64) RunStripe {
    shared::sync::SpinMutex mu;
    std::vector<Run> runs ZV_GUARDED_BY(mu);
    uint64_t next ZV_GUARDED_BY(mu) = 0;
  };
  RunStripe run_stripes_[kRunStripes];
};

}  // namespace kv::scripting
