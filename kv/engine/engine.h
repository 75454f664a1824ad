// RedisEngine is the command engine of one key-value server: every command of every client
// enters through LocalDispatch, which authenticates it, enforces the request quota, checks
// script, pub/sub, ACL and MONITOR restrictions, runs its handler and echoes it to MONITOR
// clients. Handlers hand their key work to the executors, which take key-slot locks, make the
// keys resident, refuse writes in read-only modes, run the closure and wake blocked clients.
// The engine owns the keyspace, the lock manager, the persistence service, the pub/sub and
// MONITOR registries, the blocked-command registry and the command metrics.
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
#include "kv/engine/metrics.h"
#include "kv/engine/persistence_service.h"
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

using OnPublish = std::function<std::pair<int, Duration>(Client* client, std::string_view ch,
                                                         std::string_view msg)>;
using PersistNotifyFlagsFn = std::function<base::Status(uint32_t)>;
using BroadcastNotifyFlagsFn = std::function<void(uint32_t)>;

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

// Read-only reasons: bit numbers of the engine's mode word.
enum class ReadonlyMode : int {
  Configuration = 0,
  BackupReplica = 16,
  Migration = 24,
  Shutdown = 32,
};
std::string ToString(ReadonlyMode m);

// A closure over the whole keyspace (ExecuteGeneric).
using GenericCommand = std::function<void(Client&, store::Keys&, Context&)>;

class RedisEngine final : public CommandEnv {
 public:
  static base::Result<std::unique_ptr<RedisEngine>> New(std::string uid, EngineOptions options);
  ~RedisEngine();
  RedisEngine(const RedisEngine&) = delete;
  RedisEngine& operator=(const RedisEngine&) = delete;

  base::Status Reconfigure(const engine::Config& config);
  void AddIdleResource(std::function<void()> release, std::function<void()> restore);

  // ---- accessors ----
  store::RedisDB& Store() override { return *store_; }
  engine::Config Config() const { return *config_.Load(); }
  // The current configuration; valid for the engine's lifetime.
  const engine::Config* ConfigRef() const { return config_.Load(); }
  engine::AclManager& AclManager() { return *acl_manager_; }
  clients::Subscriptions& Subscriptions() { return *subscriptions_; }
  clients::MonitorManager& MonitorManager() { return *monitor_manager_; }
  store::PersistentStorage& PersistentStorage() { return *persistence_; }
  store::Keys& Keys();
  shared::sync::locks::LockManager& Locker() { return locker_; }
  BlockedCommands& Blocked() { return blocked_; }
  CmdMetrics& Metrics() { return *metrics_; }
  ServerRuntimeInfo& RuntimeInfo() { return *runtime_info_; }
  // The scripting state: script cache, function libraries, Lua state pool, script counters.
  scripting::LuaRegistry& LuaReg() { return *lua_reg_; }
  const std::string& Uid() const { return uid_; }
  // The positions of SCAN walks between pages.
  ScanState& scanState() { return scan_state_; }

  // ---- dispatch ----
  Command LocalDispatch(Client& client, std::string_view name, Args args);
  // A Dispatcher over LocalDispatch for the network server.
  std::unique_ptr<clients::Dispatcher> NewDispatcher();

  // ---- monitor ----
  void notifyMonitors(Client& client, Context& ctx, Command word, std::string_view name, Args args);
  void sendMonitorMessage(Client& client, Context& ctx, const std::string& line);
  static std::string prepareMonitorMsg(Client& client, const Context& ctx, std::string_view name,
                                       Args args, int64_t unix_micros);
  bool monitorMode() const { return monitor_mode_.load(std::memory_order_relaxed); }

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
  uint32_t NotifyFlags() const override { return notify_flags_.load(std::memory_order_relaxed); }
  void Notify(Context& ctx, uint32_t classes, std::string_view key,
              std::string_view event) override {
    saveNotification(ctx, classes, key, event);
  }
  // A command over the whole keyspace that takes no key locks of its own.
  void ExecuteGeneric(Client& client, std::string_view name, GenericCommand fn, bool audit);

  // Waits until the persistence has written the context's last sequence; false after maxIdle.
  bool SyncWrites(Context& ctx, Duration maxIdle);
  // The time a command's latency and lock wait are measured with: the steady clock, read
  // coarsely (a few milliseconds' resolution, no hardware counter read) unless a histogram
  // records latencies.
  std::chrono::steady_clock::time_point CommandNow() const;
  // The write refusal of the read-only modes (or of a read-only script) for this context.
  std::optional<base::Error> ErrorIfReadonly(const Context& ctx) const;
  // The admission checks and the wake-up that EXEC and scripts share with the executors: the
  // data-size limit, whether a client that waited for its locks is still there (answering the
  // caller-gone error when not), and the wake-up of clients blocked on the notified keys.
  base::Status CheckDataSize();
  bool CheckClientIsAlive(Client& client, Duration waited);
  void NotifyIfNeeded(Context& ctx);
  // Records the command in the audit log, when one is configured, under the user name of the
  // client's ACL or, for a command that authenticates (AUTH, HELLO), the user name it gives.
  void AddAuditLog(Client& client, std::string_view name, std::span<const std::string> keys,
                   std::optional<std::string_view> user = std::nullopt);
  // EnsureKeyIsLoaded for a command holding `lock` (released during waits and disk reads); a
  // null lock is kept throughout (scripts and transactions), taking over any load of the key.
  base::Status EnsureKeyIsLoaded(const std::string& key, bool skipSizeCheck,
                                 shared::sync::locks::Locker* lock);

  // ---- persistence ----
  PersistenceService& Persistence() { return *persistence_; }
  // A read-only view of the disk database (resumes a paused engine).
  std::unique_ptr<disk::DatabaseView> Database();
  // Lets the queued updates reach the disk (while the engine runs).
  void SyncPersistence();
  // Empties the keyspace and the disk database, which starts over at seq (FLUSHDB, FLUSHALL);
  // under the global lock.
  base::Status ResetData(uint64_t seq);
  // ResetData for a caller that already holds the exclusive global lock (FLUSHDB, FLUSHALL).
  base::Status ResetDataLocked(uint64_t seq);
  // Housekeeping of the periodic task: the disk expiry purge (keys removed) and disk eviction.
  int purgeExpiredInDatabase();
  void EvictDiskIfNeeded();
  void runDiskMaintenance();
  // Wakes the periodic task to evict from memory when the keyspace is over its threshold.
  void kickMemoryEviction();
  void onKeyEvicted(store::KeyLockSession* locker, const std::string& key,
                    const store::KeyIndexes& indexes);
  // Hot keys: the names of recently used resident keys, kept across pauses and restarts.
  void writeHotkeys();
  std::vector<std::string> readHotkeys();
  void restoreHotkeys();
  base::Result<int> restoreKeysImpl(const disk::ForEachRecordOpts& opts);

  // ---- run state ----
  void Start();
  void Stop() {
    StopRun([] {});
  }
  void StopRun(const std::function<void()>& fn);
  bool Pause();
  std::optional<base::Error> Resume();
  bool Paused() const { return run_state_.load() == 1; }
  bool Running() const { return run_state_.load() != 2; }
  bool RunIfNotPaused(const std::function<void()>& fn);
  base::Status EnsureRun(const std::function<base::Status()>& fn);
  void EvictAll();
  uint64_t LatestEnqueueSequence() { return persistence_->EnqueueSequence(); }
  uint64_t LatestWriteSequence() { return persistence_->WriteSequence(); }
  int PersistenceQueueLen();
  uint64_t useRefCount() const { return use_ref_count_.Load(); }

  // ---- notifications ----
  std::pair<bool, std::optional<base::Error>> UpdateNotifyFlags(uint32_t flags);
  void saveNotification(Context& ctx, uint32_t classes, std::string_view key,
                        std::string_view event);
  Duration sendKeyspaceNotifications(Client* client,
                                     std::vector<util::notify::Notification>& notices);
  void savePurgeNotification(std::string_view key, std::string_view event);
  void onKeyExpired(store::KeyLockSession* locker, const std::string& key, bool underScriptLock,
                    const store::KeyIndexes& indexes);
  void onFieldExpired(store::KeyLockSession* locker, const std::string& key,
                      const store::EntryPtr& hash, const std::vector<std::string>& indexes,
                      bool underScriptLock);

  // ---- pub/sub ----
  std::pair<int, Duration> PublishPubSubMessage(clients::Deadline deadline,
                                                std::string_view channel, std::string_view message);
  Duration removeSubscription(const std::shared_ptr<clients::Subscription>& sub);
  const engine::OnPublish& onPublish() const { return on_publish_; }

  // ---- read-only modes ----
  void DisableWrites(ReadonlyMode mode, std::string_view reason);
  void DisableWritesLocked(ReadonlyMode mode, std::string_view reason);
  void AllowWrites(ReadonlyMode mode, std::string_view reason);
  std::vector<std::string> ReadonlyModes() const;
  bool Readonly() const { return read_write_mode_.load() != 0; }
  bool ReadonlyFor(ReadonlyMode mode) const;

  // ---- metrics ----
  CommandMetrics CommandCheckpointMetrics() const;
  engine::CommandMetrics CommandMetricsReading() const;
  void RestoreCommandMetrics(std::chrono::system_clock::time_point taken,
                             const engine::CommandMetrics& m);
  store::StoreMetrics RedisStoreMetrics() const { return store_->Metrics(); }
  store::StoreMetrics RedisStoreCheckpointMetrics() const { return store_->CheckpointMetrics(); }
  void RestoreRedisStoreMetrics(const store::StoreMetrics& m) { store_->RestoreMetrics(m); }
  void ResetDailyMetrics();
  void ResetMonthlyMetrics();

  // Runs the periodic maintenance bodies once (tests, and the periodic loop).
  void runMemoryMaintenance();

 private:
  RedisEngine(std::string uid, EngineOptions options);
  void runPeriodicTasks(std::stop_token stop);
  bool pauseUnderLock();
  void updateDiskPersistenceOptions(const PersistenceConfig& old_cfg,
                                    const PersistenceConfig& new_cfg);
  void clearMemoryState();
  void stopPersistence();
  int preStop();
  bool changeReadonlyMode(ReadonlyMode mode, bool enable, bool locked);
  void disableWrites(ReadonlyMode mode, std::string_view reason, bool locked);
  // The key check of the checked executors: refuses reserved keys and keys the ACL forbids.
  bool checkKeys(Client& client, Context& ctx, std::span<const std::string> keys);
  void runWrite(Client& client, Context& ctx, std::string_view name,
                std::span<const std::string> lockKeys, const ExecOptions& opts,
                const WriteCommand& fn);
  void runRead(Client& client, Context& ctx, std::string_view name,
               std::span<const std::string> keys, const QueryCommand& fn);
  // `start`: when the command began (after its locks were taken); now when not given.
  void queryEntriesInternal(std::string_view name, const QueryCommand& fn, Client& client,
                            Context& ctx, std::chrono::steady_clock::time_point start = {});
  bool executeOnEntriesInternal(std::string_view name, const WriteCommand& fn, Client& client,
                                Context& ctx, std::chrono::steady_clock::time_point start = {});
  // executeOnEntriesInternal without the latency record: the read-only check, the closure and
  // the sequence to wait for. Returns whether the closure changed anything.
  bool applyWrite(const WriteCommand& fn, Client& client, Context& ctx);
  bool checkScriptKeys(Client& client, Context& ctx, std::span<const std::string> keys);
  bool waitForPersistenceQueue(Client& client);
  base::Result<bool> shouldLoadKey(const std::string& key, shared::sync::locks::Locker* lock,
                                   bool skipSizeCheck);
  base::Status checkEntrySize(bool skipSizeCheck, const std::string& key,
                              const store::Entry& entry);
  base::Result<int> markKeyLoading(const std::string& key, shared::sync::locks::Locker* lock,
                                   bool skipSizeCheck, WaitGroupPtr* wg);
  void waitForLastWrite(const std::string& key, shared::sync::locks::Locker* lock);
  base::Status restoreEntry(const std::string& key, shared::sync::locks::Locker* lock,
                            bool skipSizeCheck, const WaitGroupPtr& wg, bool* done);
  template <typename T>
  std::pair<std::string, std::vector<T>> fetchDatabaseKeys(
      const std::string& seek, int64_t maxFound, int64_t maxVisited,
      const std::function<base::Result<std::optional<T>>(std::string_view, std::string_view)>&
          offer);
  void evictKeys(const std::vector<std::string>& keys);
  std::vector<std::string> expiredFieldsOnDisk(const std::string& key, int64_t max, int64_t now,
                                               const store::DiskHashExpiry& hooks);
  void startHotkeysRestore();
  bool recordCommandLatency(Context& ctx, std::string_view name,
                            std::chrono::steady_clock::time_point start);

  std::string uid_;
  shared::sync::locks::LockManager locker_;
  store::Published<engine::Config> config_;
  std::unique_ptr<PersistenceService> persistence_;
  std::unique_ptr<store::RedisDB> store_;
  std::shared_ptr<engine::AclManager> acl_manager_;
  std::shared_ptr<ServerRuntimeInfo> runtime_info_;
  engine::OnPublish on_publish_;
  BlockedCommands blocked_;
  std::unique_ptr<CmdMetrics> metrics_;
  std::unique_ptr<scripting::LuaRegistry> lua_reg_;
  // Present only when the audit log is enabled; started with the engine, stopped last.
  std::unique_ptr<shared::audit::Logger> audit_logger_;
  std::unique_ptr<clients::Subscriptions> subscriptions_;
  std::atomic<uint64_t> run_state_{0};
  StripedCounter use_ref_count_;
  std::atomic<int64_t> read_write_mode_{0};
  std::atomic<bool> monitor_mode_{false};
  std::unique_ptr<clients::MonitorManager> monitor_manager_;
  PersistNotifyFlagsFn persist_notify_flags_;
  BroadcastNotifyFlagsFn broadcast_notify_flags_;
  std::atomic<uint32_t> notify_flags_{0};
  shared::collections::SyncList<util::notify::Notification> purge_notifications_;
  std::vector<std::pair<std::function<void()>, std::function<void()>>> idle_resources_;
  std::unique_ptr<store::Keys> keys_view_;
  std::atomic<bool> eviction_kicked_{false};
  std::jthread hotkeys_;
  ScanState scan_state_;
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
