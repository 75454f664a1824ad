// Run state (running, paused, stopped), the in-flight counter and the periodic tasks.
#include <spdlog/spdlog.h>

#include <thread>

#include "base/scope_guard.h"
#include "kv/engine/engine.h"
#include "kv/errors/errors.h"
#include "kv/scripting/registry.h"
#include "kv/shared/audit/audit.h"
#include "kv/shared/idler/idler.h"

namespace kv::engine {

using shared::sync::locks::Locker;

namespace {
struct GlobalHold {
  Locker& l;
  explicit GlobalHold(Locker& l) : l(l) { l.Lock(); }
  ~GlobalHold() { l.Unlock(); }
};
}  // namespace

void RedisEngine::Start() {
  spdlog::debug("Starting Redis Engine");
  if (Paused()) {
    GlobalHold hold(locker_.Global());
    for (auto& r : idle_resources_) r.first();
  } else {
    persistence_->StartLoop();
    hotkeys_.StartRestore();
  }
  if (audit_logger_) {
    if (auto st = audit_logger_->Start(); !st.ok()) {
      spdlog::error("Could not start audit logger error={}", st.error().ToString());
    }
  }
  started_ = true;
  periodic_ = std::jthread([this](std::stop_token stop) { runPeriodicTasks(stop); });
}

int RedisEngine::preStop() {
  spdlog::debug("Stopping Redis Engine");
  if (run_state_.Load() == RunState::kStopped) return 2;
  GlobalHold hold(locker_.Global());
  int prev = static_cast<int>(run_state_.Load());
  if (prev != 2) {
    run_state_.Store(RunState::kStopped);
    if (periodic_.joinable()) {
      periodic_.request_stop();
      periodic_cv_.notify_all();
    }
    blocked_.notifyAll();
  }
  return prev;
}

void RedisEngine::StopRun(const std::function<void()>& fn) {
  int prev = preStop();
  // The hot-key restore ends on its own once the engine refuses new work; it needs the global
  // hold, so it is joined before the stop takes the global lock.
  hotkeys_.Join();
  fn();
  if (prev == 0) stopPersistence();
  if (periodic_.joinable() && periodic_.get_id() != std::this_thread::get_id()) {
    periodic_.join();
  }
  if (audit_logger_) audit_logger_->Stop();
}

void RedisEngine::stopPersistence() {
  auto idler = shared::idler::Idler(std::chrono::milliseconds(1), std::chrono::milliseconds(100));
  while (true) {
    {
      GlobalHold hold(locker_.Global());
      if (run_state_.InFlight() == 0) {
        clearMemoryState();
        persistence_->StopAndAwait();
        return;
      }
    }
    idler.Idle();
  }
}

void RedisEngine::clearMemoryState() {
  scan_state_.clear();
  // Compiled scripts, loaded libraries and pooled Lua states are rebuilt on demand.
  lua_reg_->FlushMemory();
  // Every key lives on disk as well: the queued updates still reach it after the resident
  // entries are dropped (EvictAll first queues the headers the disk is behind on).
  hotkeys_.Write();
  store_->EvictAll();
  store_->Reset();
  store_->resetPageCache();
  store_->resetKvCache();
  persistence_->ResetMissingKeys();
}

bool RedisEngine::pauseUnderLock() {
  if (!run_state_.Change(RunState::kRunning, RunState::kPaused)) return false;
  if (run_state_.InFlight() != 0) {
    run_state_.Change(RunState::kPaused, RunState::kRunning);
    return false;
  }
  spdlog::info("Pausing Redis Engine");
  clearMemoryState();
  persistence_->StopAndAwait();
  return true;
}

bool RedisEngine::Pause() {
  if (Paused() || run_state_.InFlight() != 0 || blocked_.clientCount() > 0) return false;
  GlobalHold hold(locker_.Global());
  if (!pauseUnderLock()) return false;
  metrics_->waitHistogram->Enable(false);
  metrics_->cmdHistogram->Enable(false);
  metrics_->luaHistogram->Enable(false);
  for (auto& r : idle_resources_) r.first();
  return true;
}

std::optional<base::Error> RedisEngine::Resume() {
  uint64_t s = run_state_.Load();
  if (s == RunState::kStopped) return errors::kServerStopping;
  if (s == RunState::kRunning) return std::nullopt;
  GlobalHold hold(locker_.Global());
  s = run_state_.Load();
  if (s == RunState::kStopped) return errors::kServerStopping;
  if (s == RunState::kRunning) return std::nullopt;
  spdlog::info("Resuming Redis Engine");
  if (auto st = persistence_->OpenDatabase(); !st.ok()) {
    spdlog::error("Could not open database on resume");
    return st.error();
  }
  if (auto st = store_->Init(); !st.ok()) {
    spdlog::error("Could not init store on resume");
    return st.error();
  }
  metrics_->waitHistogram->Enable(true);
  metrics_->cmdHistogram->Enable(true);
  metrics_->luaHistogram->Enable(true);
  persistence_->StartLoop();
  run_state_.Store(RunState::kRunning);
  hotkeys_.StartRestore();
  for (auto& r : idle_resources_) r.second();
  return std::nullopt;
}

bool RedisEngine::RunIfNotPaused(const std::function<void()>& fn) {
  if (run_state_.Load() == RunState::kStopped) return false;
  RunState::Use ref(run_state_);
  if (run_state_.Load() == RunState::kPaused) return false;
  if (Resume()) return false;
  fn();
  return true;
}

base::Status RedisEngine::EnsureRun(const std::function<base::Status()>& fn) {
  if (run_state_.Load() == RunState::kStopped) return errors::kServerStopping;
  RunState::Use ref(run_state_);
  if (auto err = Resume()) return *err;
  return fn();
}

void RedisEngine::EvictAll() {
  GlobalHold hold(locker_.Global());
  if (persistence_->CanReload()) store_->EvictAll();
}

void RedisEngine::runMemoryMaintenance() {
  persistence_->PurgeDirtyKeys();
  auto session = locker_.NewSession();
  base::ScopeGuard close([&] { session->Close(); });
  SessionLocker sl(*session);
  bool readonly = Readonly();
  auto on_expired = [this](store::KeyLockSession* l, const std::string& k, bool script,
                           const store::KeyIndexes& idx) { onKeyExpired(l, k, script, idx); };
  auto on_field = [this](store::KeyLockSession* l, const std::string& k, const store::EntryPtr& h,
                         const std::vector<std::string>& idx,
                         bool script) { onFieldExpired(l, k, h, idx, script); };
  store_->PurgeKeys(
      sl, store::NowNanos(),
      readonly ? store::kPurgeMemoryOnly : store::kPurgeFull | store::kPurgeMemoryOnly, on_expired,
      on_field);
  store_->EvictIfNeeded(sl, readonly, on_expired, on_field);
}

void RedisEngine::runPeriodicTasks(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  auto next10 = Clock::now() + std::chrono::seconds(10);
  auto next60 = Clock::now() + std::chrono::seconds(60);
  auto next30 = Clock::now() + std::chrono::seconds(30);
  auto next180 = Clock::now() + std::chrono::seconds(180);
  auto nextRotate = Clock::now() + metrics_->cmdHistogram->Window();
  while (!stop.stop_requested()) {
    auto due = std::min({next10, next30, next60, next180, nextRotate});
    {
      base::MutexLock lock(periodic_mu_);
      periodic_cv_.wait_until(periodic_mu_, stop, due, [this] { return eviction_kicked_.load(); });
    }
    if (stop.stop_requested()) return;
    auto now = Clock::now();
    // A write took the keyspace over its memory threshold: evict now, not at the next tick,
    // and again while writes keep it over.
    for (int pass = 0; pass < 100 && eviction_kicked_.load() && !stop.stop_requested(); ++pass) {
      eviction_kicked_.store(false);
      RunIfNotPaused([this] {
        auto session = locker_.NewSession();
        base::ScopeGuard close([&] { session->Close(); });
        SessionLocker sl(*session);
        auto on_expired = [this](store::KeyLockSession* l, const std::string& k, bool script,
                                 const store::KeyIndexes& idx) { onKeyExpired(l, k, script, idx); };
        auto on_field = [this](store::KeyLockSession* l, const std::string& k,
                               const store::EntryPtr& h, const std::vector<std::string>& idx,
                               bool script) { onFieldExpired(l, k, h, idx, script); };
        store_->EvictIfNeeded(sl, Readonly(), on_expired, on_field);
      });
      if (store_->MemoryUsage() > ConfigRef()->StoreCfg.MemoryThreshold) {
        eviction_kicked_.store(true);
      }
    }
    // What eviction could not reach waits for the next write's kick or the next tick.
    eviction_kicked_.store(false);
    if (now >= next30) {
      RunIfNotPaused([this] { runDiskMaintenance(); });
      next30 = Clock::now() + std::chrono::seconds(30);
    }
    if (now >= next180) {
      RunIfNotPaused([this] { persistence_->UpdateDiskUsage(); });
      next180 = Clock::now() + std::chrono::seconds(180);
    }
    if (now >= nextRotate) {
      metrics_->waitHistogram->Rotate();
      metrics_->cmdHistogram->Rotate();
      metrics_->luaHistogram->Rotate();
      nextRotate = now + metrics_->cmdHistogram->Window();
    }
    if (now >= next60) {
      if (!Paused()) blocked_.tryWakeupAnyDeadClient();
      if (!Paused()) scan_state_.evict(std::chrono::hours(1));
      next60 = now + std::chrono::seconds(60);
    }
    if (now >= next10) {
      RunIfNotPaused([this] { runMemoryMaintenance(); });
      next10 = Clock::now() + std::chrono::seconds(10);
    }
  }
}

}  // namespace kv::engine
