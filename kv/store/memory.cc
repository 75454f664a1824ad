// Memory accounting, the expiry and idle purge, and eviction toward the memory threshold.
#include <spdlog/spdlog.h>

#include "kv/store/redis_db.h"
#include "kv/store/vector_entry.h"

namespace kv::store {

uint64_t RedisDB::MemoryUsage() const {
  uint64_t u = stats_.memoryUsage.load(std::memory_order_relaxed);
  if (auto p = page_cache_.load()) u += static_cast<uint64_t>(p->MemoryUsage());
  if (auto k = kv_cache_.load()) u += static_cast<uint64_t>(k->MemoryUsage());
  return u;
}

namespace {
// What the thread's last addition to a keyspace's accounted memory left it at (TakeGrownUsage).
struct GrownUsage {
  const RedisDB* db = nullptr;
  uint64_t usage = 0;
};
thread_local GrownUsage t_grown;

// Whether memory upkeep may drop a live entry from memory now. A vector index that an off-lock
// read or write still holds stays: dropping it closes its record store under the operation, so
// a write already under way is refused half done and answered "did not take effect".
bool mayDrop(const Entry& e) {
  return e.Kind() != EntryKind::kVector || !static_cast<const VectorEntry&>(e).InUse();
}
}  // namespace

uint64_t RedisDB::TakeGrownUsage() const {
  if (t_grown.db != this) return 0;
  t_grown.db = nullptr;
  return t_grown.usage;
}

void RedisDB::addMemoryCost(int64_t delta) {
  // Most overwrites keep a value's size: leave the shared counter's line alone then.
  if (delta == 0) return;
  if (delta > 0) {
    const auto d = static_cast<uint64_t>(delta);
    t_grown = {this, stats_.memoryUsage.fetch_add(d, std::memory_order_relaxed) + d};
  } else {
    reduceMemoryCost(-delta);
  }
}

void RedisDB::reduceMemoryCost(int64_t delta) {
  if (delta < 0) {
    spdlog::warn("Database={} Illegal memory cost reduce value: {}", uid_, delta);
    return;
  }
  uint64_t d = static_cast<uint64_t>(delta);
  uint64_t cur = stats_.memoryUsage.load(std::memory_order_relaxed);
  while (true) {
    if (d > cur) {
      if (stats_.memoryUsage.compare_exchange_weak(cur, 0, std::memory_order_relaxed)) {
        spdlog::warn(
            "Database={} Illegal memory cost reduce value: {}, current usage: {}, entry count: {}",
            uid_, d, cur, stats_.count.load());
        return;
      }
    } else if (stats_.memoryUsage.compare_exchange_weak(cur, cur - d, std::memory_order_relaxed)) {
      return;
    }
  }
}

void RedisDB::withKeyLocks(KeyLockSession& session, const std::string& key, const KeyIndexes& idx,
                           const std::function<void()>& fn) {
  if (idx.empty()) {
    session.WithWriteLock(key, fn);
    return;
  }
  std::vector<std::string> keys = idx.names;
  if (!idx.stream.empty()) keys.push_back(idx.stream);
  keys.push_back(key);
  session.WithWriteLocks(keys, fn);
}

int RedisDB::PurgeKeys(KeyLockSession& session, int64_t now, uint8_t mode,
                       const KeyExpiredFn& on_key_expired, const FieldExpiredFn& on_field_expired) {
  int n = static_cast<int>(purge_sampler_.Count());
  auto [purged, visited] = purgeKeys(
      session, now, n, mode, [](int) { return false; }, on_key_expired, on_field_expired);
  if (visited == 0) return 0;
  purge_sampler_.Update(purged);
  return purged;
}

std::pair<int, int> RedisDB::purgeKeys(KeyLockSession& session, int64_t now, int sample,
                                       uint8_t mode, const std::function<bool(int)>& stop,
                                       const KeyExpiredFn& on_key_expired,
                                       const FieldExpiredFn& on_field_expired) {
  int visited = 0, purged = 0;
  auto max_idle = config()->MaxIdle;
  int64_t now_s = now / 1'000'000'000;
  HashFieldPurger hash_purger;
  std::string key;
  data_.Range([&](std::string_view k, const EntryPtr& entry) {
    key.assign(k);
    ++visited;
    // Under the lock the key must still map to the entry the walk saw.
    auto still_here = [&] {
      EntryPtr cur;
      return data_.Load(key, &cur) && cur == entry;
    };
    if (mode & kPurgeFull) {
      KeyIndexes idx = index_store_.IndexesOf(key);
      withKeyLocks(session, key, idx, [&] {
        if (!still_here()) return;
        auto expired = [&] {
          stats_.expiredEntries.fetch_add(1, std::memory_order_relaxed);
          if (on_key_expired) on_key_expired(&session, key, false, idx);
          ++purged;
        };
        if (entry->isExpired(now)) {
          deleteEntry(key, entry);
          return expired();
        }
        if (entry->Kind() == EntryKind::kHash) {
          // A hash whose last fields expired goes once they are purged, after their "hexpired".
          std::vector<std::string> hash_idx(
              idx.names.begin(),
              idx.names.begin() + std::min<size_t>(idx.names.size(), idx.hashEnd));
          auto [removed, deleted] =
              purgeFields(&session, now, key, on_field_expired, entry, 1000, hash_idx);
          stats_.expiredFields.fetch_add(removed, std::memory_order_relaxed);
          if (deleted) return expired();
        }
        // A hash that holds nothing live still (more expired fields than one purge visits, or
        // fields its count of expiring ones missed) goes as a whole, its stored records with it.
        if (entry->holdsNothingLive(now)) {
          deleteEntry(key, entry);
          return expired();
        }
        if (!keptResident(*entry) && mayDrop(*entry) && entry->isIdle(now_s, max_idle)) {
          dropResident(key, entry);
          stats_.idleEntries.fetch_add(1, std::memory_order_relaxed);
          ++purged;
        }
      });
    } else if (mode & kPurgeMemoryOnly) {
      session.WithWriteLock(key, [&] {
        if (!still_here()) return;
        if (!keptResident(*entry) && mayDrop(*entry) && entry->isIdle(now_s, max_idle)) {
          dropResident(key, entry);
          stats_.idleEntries.fetch_add(1, std::memory_order_relaxed);
          ++purged;
        } else if (entry->Kind() == EntryKind::kHash) {
          if (!hash_purger) hash_purger = CurrentHashFieldPurger();
          if (hash_purger) hash_purger(*this, nullptr, now, key, entry, true, nullptr, 1000, {});
        }
      });
    }
    if (stop(purged)) return false;
    return visited != sample;
  });
  return {purged, visited};
}

void RedisDB::evictOne(KeyLockSession& session, const std::string& key, const EntryPtr& entry,
                       int64_t now, bool transient_only, const KeyExpiredFn& on_key_expired) {
  KeyIndexes idx = index_store_.IndexesOf(key);
  withKeyLocks(session, key, idx, [&] {
    EntryPtr cur;
    if (!data_.Load(key, &cur) || cur != entry) return;
    if (transient_only || !entry->isExpired(now)) {
      if (keptResident(*entry) || !mayDrop(*entry)) return;
      dropResident(key, entry);
      stats_.evictedEntries.fetch_add(1, std::memory_order_relaxed);
    } else {
      deleteEntry(key, entry);
      stats_.expiredEntries.fetch_add(1, std::memory_order_relaxed);
      if (on_key_expired) on_key_expired(&session, key, false, idx);
    }
  });
}

std::pair<std::string, EntryPtr> RedisDB::pickEvictionVictim() {
  std::string key;
  while (eviction_->PickVictim(&key)) {
    EntryPtr e;
    if (data_.Load(key, &e)) return {key, e};
    eviction_->Remove(key);
  }
  return {std::string(), nullptr};
}

void RedisDB::evictRandomKeys(KeyLockSession& session, uint64_t target, bool transient_only,
                              const KeyExpiredFn& on_key_expired) {
  int64_t now = NowNanos();
  std::string key;
  data_.Range([&](std::string_view k, const EntryPtr& entry) {
    key.assign(k);
    evictOne(session, key, entry, now, transient_only, on_key_expired);
    return MemoryUsage() > target;
  });
}

void RedisDB::evictForTargetSpace(KeyLockSession& session, uint64_t target, bool transient_only,
                                  const KeyExpiredFn& on_key_expired,
                                  const FieldExpiredFn& on_field_expired) {
  if (MemoryUsage() <= target) return;
  purgeKeys(
      session, NowNanos(), 1000, transient_only ? kPurgeMemoryOnly : kPurgeFull | kPurgeMemoryOnly,
      [&](int) { return MemoryUsage() <= target; }, on_key_expired, on_field_expired);
  if (MemoryUsage() <= target || ResidentOnly()) return;
  uint64_t goal = static_cast<uint64_t>(static_cast<unsigned __int128>(target) * 975 / 1000);
  if (!eviction_) {
    evictRandomKeys(session, goal, transient_only, on_key_expired);
    return;
  }
  int64_t now = NowNanos();
  while (MemoryUsage() > goal) {
    auto [key, entry] = pickEvictionVictim();
    if (!entry) {
      evictRandomKeys(session, goal, transient_only, on_key_expired);
      return;
    }
    evictOne(session, key, entry, now, transient_only, on_key_expired);
    // A victim still in the keyspace is one that changed under us, no longer tracked under the
    // old entry, or one that must stay in memory (keptResident: a search index; a vector index
    // an operation still holds, which the random walk reaches later): the policy must
    // not name it again, or this loop would pick it for ever, never getting below the goal, with
    // the shared global lock held (every write went on past the memory limit, and the server
    // could not stop).
    if (data_.Load(key, nullptr)) eviction_->Remove(key);
  }
}

namespace {
uint64_t CacheCapacity(const Config& c, uint64_t floor) {
  uint64_t cap = c.MemoryThreshold / 10;
  if (c.MaxEntrySize < cap) cap = c.MaxEntrySize;
  if (cap < floor) cap = floor;
  return cap;
}
}  // namespace

std::shared_ptr<shared::bytecache::PageCache> RedisDB::getPageCache() {
  if (auto p = page_cache_.load()) return p;
  auto fresh =
      shared::bytecache::NewPageCache(static_cast<int64_t>(CacheCapacity(*config(), 8388608)));
  std::shared_ptr<shared::bytecache::PageCache> expected;
  if (page_cache_.compare_exchange_strong(expected, fresh)) return fresh;
  return expected;
}

void RedisDB::resetPageCache() {
  if (auto p = page_cache_.exchange(nullptr)) p->Clear();
}

std::shared_ptr<shared::bytecache::KvCache> RedisDB::getKvCache() {
  if (auto p = kv_cache_.load()) return p;
  auto fresh =
      shared::bytecache::NewKvCache(static_cast<int64_t>(CacheCapacity(*config(), 33554432)));
  std::shared_ptr<shared::bytecache::KvCache> expected;
  if (kv_cache_.compare_exchange_strong(expected, fresh)) return fresh;
  return expected;
}

void RedisDB::resetKvCache() {
  if (auto p = kv_cache_.exchange(nullptr)) p->Clear();
}

}  // namespace kv::store
