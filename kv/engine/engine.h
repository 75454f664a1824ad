// RedisEngine is the command engine of one key-value server: every command of every client
// enters through LocalDispatch, which authenticates it, enforces the request quota, checks
// script, pub/sub, ACL and MONITOR restrictions, runs its handler and echoes it to MONITOR
// clients. Handlers hand their key work to the executors, which take key-slot locks, make the
// keys resident, refuse writes in read-only modes, run the closure and wake blocked clients.
// The engine owns the keyspace, the lock manager, the persistence service, the pub/sub and
// MONITOR registries, the blocked-command registry and the command metrics.
//
// The data-command families see the engine only as a CommandEnv (command_env.h): the
// executors, the keyspace, key loading and keyspace notifications. The server and
// administration families take the whole engine, whose sections are member objects with
// their own headers, each reached through one accessor: ReadonlyModes, RunState and its
// transitions (Lifecycle), KeyspaceNotifier, Hotkeys, MonitorFeed, PubSubHub, the disk side
// (EngineDisk) and the executor steps that EXEC and scripts run themselves (ExecSteps).
//
// Thread safety: LocalDispatch and the executors are called by any number of connection
// threads at once. A client and its Context are used only by the thread serving them. The
// configuration sits behind an atomic pointer and is replaced whole by Reconfigure.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "kv/clients/client.h"
#include "kv/clients/context.h"
#include "kv/clients/dispatch.h"
#include "kv/clients/monitor.h"
#include "kv/clients/subscription.h"
#include "kv/commands/table.h"
#include "kv/engine/acl_manager.h"
#include "kv/engine/blocked_commands.h"
#include "kv/engine/command_env.h"
#include "kv/engine/config.h"
#include "kv/engine/engine_disk.h"
#include "kv/engine/exec_steps.h"
#include "kv/engine/hotkeys.h"
#include "kv/engine/keyspace_notifier.h"
#include "kv/engine/lifecycle.h"
#include "kv/engine/metrics.h"
#include "kv/engine/monitor_feed.h"
#include "kv/engine/persistence_service.h"
#include "kv/engine/pubsub_hub.h"
#include "kv/engine/readonly_modes.h"
#include "kv/engine/run_state.h"
#include "kv/engine/runtime_info.h"
#include "kv/engine/scan_state.h"
#include "kv/record/record.h"
#include "kv/shared/collections/sync_list.h"
#include "kv/shared/sync/locks/lock_manager.h"
#include "kv/store/disk_expiry.h"
#include "kv/store/published.h"
#include "kv/store/redis_db.h"
#include "kv/util/notify/notify.h"

namespace kv::scripting {
class LuaRegistry;
}  // namespace kv::scripting

namespace kv::shared::audit {
class Logger;
}  // namespace kv::shared::audit

namespace kv::engine {

using commands::Command;

// The handler of listed but unsupported commands.
void cmdNotImplemented(RedisEngine& e, Client& client, std::string_view name, Args args);

struct EngineOptions {
  engine::Config Config;
  std::shared_ptr<record::UpdateHandler> UpdateHandler;
  std::shared_ptr<engine::AclManager> AclManager;
  engine::OnPublish OnPublish;
  std::shared_ptr<ServerRuntimeInfo> RuntimeInfo;
  uint32_t NotifyFlags = 0;
  PersistNotifyFlagsFn PersistNotifyFlags;
  BroadcastNotifyFlagsFn BroadcastNotifyFlags;
  bool Paused = false;
  // Where the engine and its disk store log; the process's default logger when unset.
  std::shared_ptr<spdlog::logger> Logger;
};

// A closure over the whole keyspace (ExecuteGeneric).
using GenericCommand = std::function<void(Client&, store::Keys&, Context&)>;

// A command's lock as its key loads see it: counts the times a load let go of it, so that a
// pass over the keys whose loads all kept the lock needs no second look. Used by one thread.
class ReleaseCountingLock final : public shared::sync::locks::Locker {
 public:
  explicit ReleaseCountingLock(shared::sync::locks::Locker& lock);
  void Lock() override;
  void Unlock() override;
  uint64_t Released() const { return released_; }

 private:
  shared::sync::locks::Locker& lock_;
  uint64_t released_ = 0;
};

class RedisEngine final : public CommandEnv {
 public:
  static base::Result<std::unique_ptr<RedisEngine>> New(std::string uid, EngineOptions options);
  ~RedisEngine();
  RedisEngine(const RedisEngine&) = delete;
  RedisEngine& operator=(const RedisEngine&) = delete;

  base::Status Reconfigure(const engine::Config& config);

  // ---- accessors ----
  store::RedisDB& Store() override { return *store_; }
  // The current configuration; valid for the engine's lifetime.
  const engine::Config* ConfigRef() const { return config_.Load(); }
  engine::AclManager& AclManager() { return *acl_manager_; }
  store::Keys& Keys();
  shared::sync::locks::LockManager& Locker() { return locker_; }
  BlockedCommands& Blocked() { return blocked_; }
  CmdMetrics& Metrics() { return *metrics_; }
  ServerRuntimeInfo& RuntimeInfo() { return *runtime_info_; }
  // The scripting state: script cache, function libraries, Lua state pool, script counters.
  scripting::LuaRegistry& LuaReg() { return *lua_reg_; }
  // The positions of SCAN walks between pages.
  engine::ScanState& ScanState() { return scan_state_; }
  const std::shared_ptr<clients::ScanSnapshotBudget>& ScanSnapshots() override {
    return scan_snapshots_;
  }

  // ---- dispatch ----
  Command LocalDispatch(Client& client, std::string_view name, Args args);
  // A Dispatcher over LocalDispatch for the network server.
  std::unique_ptr<clients::Dispatcher> NewDispatcher();

  // ---- monitor (the MONITOR clients are Monitors().Manager()) ----
  MonitorFeed& Monitors() { return *monitor_feed_; }

  // ---- executors (the CommandEnv of the data families) ----
  using CommandEnv::EnsureKeyIsLoaded;
  using CommandEnv::Execute;
  using CommandEnv::Query;
  void Query(Client& client, std::string_view name, std::span<const std::string> keys,
             QueryCommand fn, const ExecOptions& opts = {}) override;
  void Execute(Client& client, std::string_view name, std::span<const std::string> keys,
               WriteCommand fn, const ExecOptions& opts = {}) override;
  void ExecuteBlocking(Client& client, std::string_view name, Duration timeout,
                       std::span<const std::string> keys, AttemptFn attempt,
                       std::function<void(Client&)> onTimeout) override;
  base::Status EnsureKeyIsLoaded(const std::string& key, bool skipSizeCheck) override;
  void WaitKeyWritten(const std::string& key, shared::sync::locks::Locker* locker) override;
  shared::sync::locks::SlotLock KeySlotLocks(std::span<const std::string> keys,
                                             bool write) override {
    return write ? locker_.KeyWriteLock(keys) : locker_.KeyReadLock(keys);
  }
  uint32_t NotifyFlags() const override { return notifier_.Flags(); }
  void Notify(Context& ctx, uint32_t classes, std::string_view key,
              std::string_view event) override {
    notifier_.Save(ctx, classes, key, event);
  }
  // A command over the whole keyspace that takes no key locks of its own.
  void ExecuteGeneric(Client& client, std::string_view name, GenericCommand fn, bool audit);

  // The executor steps that EXEC and scripts run themselves.
  ExecSteps& Exec() { return exec_steps_; }
  // Records the command in the audit log, when one is configured, under the user name of the
  // client's ACL or, for a command that authenticates (AUTH, HELLO), the user name it gives.
  // Inline: every data command asks, and almost no server has an audit log.
  void AddAuditLog(Client& client, std::string_view name, std::span<const std::string> keys,
                   std::optional<std::string_view> user = std::nullopt) {
    if (audit_logger_) writeAuditLog(client, name, keys, user);
  }
  // EnsureKeyIsLoaded for a command holding `lock` (released during waits and disk reads); a
  // null lock is kept throughout (scripts and transactions), taking over any load of the key.
  base::Status EnsureKeyIsLoaded(const std::string& key, bool skipSizeCheck,
                                 shared::sync::locks::Locker* lock);
  // The same for the keys of one command, the lock held: the keys that must be read from disk
  // are read together, the lock let go once for all of them rather than once per key. The
  // lock's count of releases tells which keys' checks a let-go made stale.
  base::Status EnsureKeysAreLoaded(std::span<const std::string> keys, bool skipSizeCheck,
                                   ReleaseCountingLock& counted);

  // ---- persistence ----
  PersistenceService& Persistence() { return *persistence_; }
  // Waits for the queued writes (those of other clients too) to reach the disk store; an error
  // when the store has refused every write for a while.
  base::Status SyncPersistence(bool update_stats = true);
  // Whether a resident hash that a walk met without holding its lock has no field live at
  // `now`. Its fields are read on disk, which holds what memory holds while the key has no
  // update in flight: a key with one counts as live, and so does every key of a keyspace with
  // no store behind it.
  bool ResidentHashHoldsNothingLive(const std::string& key, int64_t now);
  // The disk database as the server and administration families use it.
  EngineDisk& Disk() { return disk_; }

  // ---- run state ----
  void Start();
  void Stop() {
    StopRun([] {});
  }
  // Running, paused or stopped, and the operations in flight.
  const engine::RunState& RunState() const { return run_state_; }
  // Pause, resume, the final stop and the other run-state transitions.
  engine::Lifecycle& Lifecycle() { return lifecycle_; }

  // ---- notifications ----
  KeyspaceNotifier& Notifier() { return notifier_; }

  // ---- pub/sub ----
  PubSubHub& PubSub() { return *pubsub_; }

  // ---- read-only modes ----
  engine::ReadonlyModes& ReadonlyModes() { return readonly_; }

  // ---- metrics ----
  // The command counters with the engine's live figures (blocked clients, subscribers, SCAN
  // cursors); checkpoints, restores and the monthly reset are Metrics()'s.
  engine::CommandMetrics CommandMetricsReading() const;
  // Starts a new day: the daily counters move into the totals, the samples and slow-command
  // records and the script digests' counters start over.
  void ResetDailyMetrics();

 private:
  friend class EngineDisk;
  friend class ExecSteps;
  friend class Hotkeys;
  friend class Lifecycle;

  RedisEngine(std::string uid, EngineOptions options);

  // The time a command's latency and lock wait are measured with: the steady clock, read
  // coarsely (a few milliseconds' resolution, no hardware counter read) unless a histogram
  // records latencies.
  std::chrono::steady_clock::time_point CommandNow() const;

  // ---- the bodies of the sections (ExecSteps, EngineDisk, Lifecycle), documented there ----
  std::optional<base::Error> ErrorIfReadonly(const Context& ctx) const;
  base::Status CheckDataSize();
  bool CheckClientIsAlive(Client& client, Duration waited);
  void NotifyIfNeeded(Context& ctx);
  bool SyncWrites(Context& ctx, Duration maxIdle);
  std::unique_ptr<disk::DatabaseView> Database();
  base::Status ResetDataLocked(uint64_t seq);
  int purgeExpiredInDatabase();
  void EvictDiskIfNeeded();
  void StopRun(const std::function<void()>& fn);
  bool Pause();
  std::optional<base::Error> Resume();
  void EvictAll();
  void runMemoryMaintenance();
  void AddIdleResource(std::function<void()> release, std::function<void()> restore);

  // Publishes a command's or a purge batch's notices to the subscribers and the embedding
  // server; returns the time spent waiting for room in subscriber queues.
  Duration sendKeyspaceNotifications(Client* client,
                                     std::vector<util::notify::Notification>& notices);
  void sendPurgeNotifications(std::vector<util::notify::Notification>& notices);
  void savePurgeNotification(std::string_view key, std::string_view event) {
    notifier_.SavePurge(key, event);
  }
  // Keyspace hooks: a key or hash fields expired (notices, search documents dropped).
  void onKeyExpired(store::KeyLockSession* locker, const std::string& key, bool underScriptLock,
                    const store::KeyIndexes& indexes);
  void onFieldExpired(store::KeyLockSession* locker, const std::string& key,
                      const store::EntryPtr& hash, const std::vector<std::string>& indexes,
                      bool underScriptLock);
  void runPeriodicTasks(std::stop_token stop);
  // ResetDataLocked taking the global lock itself.
  base::Status ResetData(uint64_t seq);
  void runDiskMaintenance();
  // Wakes the periodic task to evict from memory when the keyspace is over its threshold; far
  // over it, also has the thread's next write evict some keys first (assistMemoryEviction).
  void kickMemoryEviction();
  // Evicts a few keys from memory on the writer's own thread, when its last write found the
  // keyspace far over its threshold. The caller holds no key lock.
  void assistMemoryEviction();
  // The documents of a key gone from the keyspace (expired or evicted), and its stream index.
  void dropFromIndexes(const std::string& key, const store::KeyIndexes& indexes,
                       std::string_view why);
  void onKeyEvicted(store::KeyLockSession* locker, const std::string& key,
                    const store::KeyIndexes& indexes);
  bool Paused() const { return run_state_.Paused(); }
  bool Running() const { return run_state_.Running(); }
  // Runs fn unless the engine is paused or stopped (the periodic tasks), counted in flight.
  bool RunIfNotPaused(const std::function<void()>& fn);
  // Runs fn counted in flight, resuming a paused engine first.
  base::Status EnsureRun(const std::function<base::Status()>& fn);
  bool pauseUnderLock();
  void updateDiskPersistenceOptions(const PersistenceConfig& old_cfg,
                                    const PersistenceConfig& new_cfg);
  void clearMemoryState();
  void stopPersistence();
  int preStop();
  bool Readonly() const { return readonly_.Any(); }
  // The key check of the checked executors: refuses reserved keys and keys the ACL forbids.
  bool checkKeys(Client& client, Context& ctx, std::span<const std::string> keys);
  // The closures are taken: inside MULTI they move into the queued command.
  void runWrite(Client& client, Context& ctx, std::string_view name,
                std::span<const std::string> lockKeys, const ExecOptions& opts, WriteCommand fn);
  void runRead(Client& client, Context& ctx, std::string_view name,
               std::span<const std::string> keys, QueryCommand fn);
  // `start`: when the command began (after its locks were taken); now when not given.
  void queryEntriesInternal(std::string_view name, const QueryCommand& fn, Client& client,
                            Context& ctx, std::chrono::steady_clock::time_point start = {});
  bool executeOnEntriesInternal(std::string_view name, const WriteCommand& fn, Client& client,
                                Context& ctx, std::chrono::steady_clock::time_point start = {});
  // executeOnEntriesInternal without the latency record: the read-only check, the closure and
  // the sequence to wait for. Returns whether the closure changed anything.
  bool applyWrite(const WriteCommand& fn, Client& client, Context& ctx);
  bool checkScriptKeys(Client& client, Context& ctx, std::span<const std::string> keys);
  // Checks a nested command's keys against the run's declared hash tags and makes them
  // resident, skipping the residency check for a key the run holds and has found resident
  // since its last nested command that was not a read (HeldKeysScope); writes the error and
  // returns false when a key is refused or cannot be made resident.
  bool ensureNestedKeys(Client& client, Context& ctx, std::span<const std::string> keys,
                        bool skipSizeCheck);
  bool waitForPersistenceQueue(Client& client);
  base::Result<bool> shouldLoadKey(const std::string& key, shared::sync::locks::Locker* lock,
                                   bool skipSizeCheck);
  // Keeps a key's resident entry, found by shouldLoadKey, for the closure of the one-key read
  // making that key resident now, if there is one (see TakeResidentEntry).
  static void offerResidentEntry(const std::string& key, store::EntryPtr& entry);
  // Notes, for the same commands, that shouldLoadKey found the key neither resident nor on disk.
  static void offerAbsentKey(const std::string& key);
  base::Status checkEntrySize(bool skipSizeCheck, const std::string& key,
                              const store::Entry& entry);
  base::Result<int> markKeyLoading(const std::string& key, shared::sync::locks::Locker* lock,
                                   bool skipSizeCheck, WaitGroupPtr* wg);
  void waitForLastWrite(const std::string& key, shared::sync::locks::Locker* lock);
  base::Status restoreEntry(const std::string& key, shared::sync::locks::Locker* lock,
                            bool skipSizeCheck, const WaitGroupPtr& wg, bool* done);
  // restoreEntry's work once the entry is read (the load's own mark still held).
  base::Status applyLoadedEntry(const std::string& key, bool skipSizeCheck, const WaitGroupPtr& wg,
                                const base::Result<store::EntryPtr>& loaded, bool* done);
  template <typename T>
  std::pair<std::string, std::vector<T>> fetchDatabaseKeys(
      const std::string& seek, int64_t maxFound, int64_t maxVisited,
      const std::function<base::Result<std::optional<T>>(std::string_view, std::string_view)>&
          offer);
  void evictKeys(const std::vector<std::string>& keys);
  std::vector<std::string> expiredFieldsOnDisk(const std::string& key, int64_t max, int64_t now,
                                               const store::DiskHashExpiry& hooks);
  bool recordCommandLatency(Context& ctx, std::string_view name,
                            std::chrono::steady_clock::time_point start);
  bool recordLatency(std::string_view name, std::chrono::nanoseconds latency);

  std::string uid_;
  shared::sync::locks::LockManager locker_;
  store::Published<engine::Config> config_;
  std::unique_ptr<PersistenceService> persistence_;
  std::unique_ptr<store::RedisDB> store_;
  std::shared_ptr<engine::AclManager> acl_manager_;
  std::shared_ptr<ServerRuntimeInfo> runtime_info_;
  engine::OnPublish on_publish_;
  BlockedCommands blocked_;
  engine::ReadonlyModes readonly_{locker_, [this] {
                                    blocked_.notifyAll();
                                    store_->PrepareForReadonly();
                                  }};
  std::unique_ptr<CmdMetrics> metrics_;
  std::unique_ptr<scripting::LuaRegistry> lua_reg_;
  // Present only when the audit log is enabled; started with the engine, stopped last.
  std::unique_ptr<shared::audit::Logger> audit_logger_;
  void writeAuditLog(Client& client, std::string_view name, std::span<const std::string> keys,
                     std::optional<std::string_view> user);
  std::unique_ptr<clients::Subscriptions> subscriptions_;
  engine::RunState run_state_;
  std::atomic<bool> monitor_mode_{false};
  std::unique_ptr<clients::MonitorManager> monitor_manager_;
  std::unique_ptr<MonitorFeed> monitor_feed_;
  std::unique_ptr<PubSubHub> pubsub_;
  KeyspaceNotifier notifier_;
  std::vector<std::pair<std::function<void()>, std::function<void()>>> idle_resources_;
  std::unique_ptr<store::Keys> keys_view_;
  std::atomic<bool> eviction_kicked_{false};
  engine::Hotkeys hotkeys_{*this};
  engine::ScanState scan_state_;
  std::shared_ptr<clients::ScanSnapshotBudget> scan_snapshots_ =
      std::make_shared<clients::ScanSnapshotBudget>();
  EngineDisk disk_{*this};
  ExecSteps exec_steps_{*this};
  engine::Lifecycle lifecycle_{*this};
  bool started_ = false;
  std::jthread periodic_;
  // The periodic loop's wait; guards no data (eviction_kicked_ is atomic), but a kick takes it
  // so that its wake-up cannot fall between the loop's check and its wait.
  base::Mutex periodic_mu_;
  std::condition_variable_any periodic_cv_;
};

// The keyspace-wide view of DBSIZE, SCAN and KEYS: the keys on disk, after the queued updates
// reached it.
std::unique_ptr<store::Keys> NewDiskKeys(RedisEngine& e);
// The data-size estimator of the LSM store: smooths the per-key size over the last 1,000
// samples, ignoring samples far above the mean.
std::function<uint64_t(uint64_t data_size, int64_t keys)> NewSmoothingSizeEstimator();

// Adapts a lock-manager session to the keyspace's background-walk locking.
class SessionLocker final : public store::KeyLockSession {
 public:
  explicit SessionLocker(shared::sync::locks::LockSession& s) : s_(s) {}
  void WithWriteLock(std::string_view key, const std::function<void()>& fn) override;
  void WithWriteLocks(const std::vector<std::string>& keys,
                      const std::function<void()>& fn) override;

 private:
  shared::sync::locks::LockSession& s_;
};

// The texts of replies the engine writes itself.
inline constexpr std::string_view kQueued = "QUEUED";

}  // namespace kv::engine
