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

// The most eviction victims taken from the policy at once.
constexpr uint64_t kEvictionBatch = 256;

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
            uid_, d, cur, Size());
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
                       int64_t now, bool transient_only, const KeyExpiredFn& on_key_expired,
                       bool tracked) {
  KeyIndexes idx = index_store_.IndexesOf(key);
  withKeyLocks(session, key, idx, [&] {
    EntryPtr cur;
    if (!data_.Load(key, &cur) || cur != entry) return;
    if (transient_only || !entry->isExpired(now)) {
      if (keptResident(*entry) || !mayDrop(*entry)) return;
      dropResident(key, entry, tracked);
      stats_.evictedEntries.fetch_add(1, std::memory_order_relaxed);
    } else {
      deleteEntry(key, entry);
      stats_.expiredEntries.fetch_add(1, std::memory_order_relaxed);
      if (on_key_expired) on_key_expired(&session, key, false, idx);
    }
  });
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

void RedisDB::EvictSome(KeyLockSession& session, size_t count, bool readonly,
                        const KeyExpiredFn& on_key_expired) {
  if (ResidentOnly() || MemoryUsage() <= config()->MemoryThreshold) return;
  const int64_t now = NowNanos();
  if (!eviction_) {
    std::string key;
    size_t visited = 0;
    data_.Range([&](std::string_view k, const EntryPtr& entry) {
      key.assign(k);
      evictOne(session, key, entry, now, readonly, on_key_expired);
      return ++visited < count;
    });
    return;
  }
  std::vector<std::pair<std::string, uint64_t>> victims;
  eviction_->TakeVictims(count, &victims);
  for (const auto& victim : victims) {
    EntryPtr entry;
    if (!data_.Load(victim.first, &entry)) continue;
    evictOne(session, victim.first, entry, now, readonly, on_key_expired, false);
  }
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
  // Victims come from the policy in batches of about what the goal needs, so that its mutex,
  // which every writer of a new key takes too, is taken once a batch, not twice a victim. A
  // victim that stays (changed under us, or one that must stay in memory: a search index, a
  // vector index an operation still holds, which the random walk reaches later) is not tracked
  // any more: the policy must not name it again, or this loop would pick it for ever, never
  // getting below the goal, with the shared global lock held. Victims the goal did not need go
  // back as the next ones to drop.
  int64_t now = NowNanos();
  std::vector<std::pair<std::string, uint64_t>> victims;
  while (MemoryUsage() > goal) {
    const uint64_t usage = MemoryUsage();
    const uint64_t per_key = usage / static_cast<uint64_t>(std::max(Size(), 1));
    const uint64_t want = per_key == 0 ? 1 : (usage - goal) / per_key + 1;
    victims.clear();
    eviction_->TakeVictims(std::min<uint64_t>(want, kEvictionBatch), &victims);
    if (victims.empty()) {
      evictRandomKeys(session, goal, transient_only, on_key_expired);
      return;
    }
    size_t i = 0;
    for (; i < victims.size() && MemoryUsage() > goal; ++i) {
      EntryPtr entry;
      if (!data_.Load(victims[i].first, &entry)) continue;
      evictOne(session, victims[i].first, entry, now, transient_only, on_key_expired, false);
    }
    if (i < victims.size()) eviction_->Restore(victims, i);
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
