// Cache is the service's local typed key-value cache: every entry lives for a fixed
// time-to-live after it was written or renewed. NewInMemoryCache builds the one implementation,
// InMemoryCache, a concurrent hash map with a sweeper thread that drops expired entries once
// per time-to-live (none runs for a time-to-live of 0 or less; 0 means entries never expire).
//
// An expired entry stays in the map until the next sweep or until Get/Contains meets it: Size
// counts it, and TouchAndGet and GetOrSet still return it. Set, GetOrSet, GetOrCompute, Remove
// and TouchAndGet are atomic per key; GetOrCompute's function runs with the key locked and must
// not use the same cache. Lookups take only a shared lock of one shard of the map.
//
// Internally synchronised; any number of threads may use a cache. Destroying it stops the
// sweeper.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "service/util/collections/concurrent_map.h"

namespace zolvex::cache {

using Clock = std::chrono::steady_clock;

template <typename K, typename V>
class Cache {
 public:
  virtual ~Cache() = default;
  virtual void Clear() = 0;
  virtual bool Contains(const K& key) = 0;
  virtual void DeleteExpired() = 0;
  // (value, true) for a live entry; (V{}, false) when absent or expired (an expired entry is
  // removed).
  virtual std::pair<V, bool> Get(const K& key) = 0;
  // (the live value, false), or (compute(), true) after storing it with a fresh expiry.
  virtual std::pair<V, bool> GetOrCompute(const K& key, const std::function<V()>& compute) = 0;
  // (the value present, true) whatever its expiry, or (value, false) after storing it.
  virtual std::pair<V, bool> GetOrSet(const K& key, V value) = 0;
  // True when there was an entry, expired or not.
  virtual bool Remove(const K& key) = 0;
  virtual void Set(const K& key, V value) = 0;
  virtual size_t Size() = 0;
  // (value, true) for any entry still in the map, renewed with a fresh expiry.
  virtual std::pair<V, bool> TouchAndGet(const K& key) = 0;
};

template <typename K, typename V>
class InMemoryCache : public Cache<K, V> {
 public:
  // `now` replaces the clock (tests); the sweeper runs when `ttl` > 0 and `sweep` is set.
  explicit InMemoryCache(Clock::duration ttl, std::function<Clock::time_point()> now = nullptr,
                         bool sweep = true)
      : ttl_(ttl), now_(std::move(now)) {
    if (ttl_ > Clock::duration::zero() && sweep) {
      sweeper_ = std::jthread([this](std::stop_token stop) { Sweep(stop); });
    }
  }
  ~InMemoryCache() override {
    if (sweeper_.joinable()) {
      sweeper_.request_stop();
      sweeper_.join();
    }
  }
  InMemoryCache(const InMemoryCache&) = delete;
  InMemoryCache& operator=(const InMemoryCache&) = delete;

  void Clear() override { items_.Clear(); }

  bool Contains(const K& key) override { return Get(key).second; }

  void DeleteExpired() override {
    items_.Range([&](const K& key, const Entry& e) {
      if (Expired(e, Now())) {
        // Checked again under the key's lock: a write since the walk's copy keeps its entry.
        items_.Compute(key, [&](std::optional<Entry>& slot) {
          if (slot.has_value() && Expired(*slot, Now())) slot.reset();
        });
      }
      return true;
    });
  }

  std::pair<V, bool> Get(const K& key) override {
    std::optional<Entry> e = items_.Load(key);
    if (!e.has_value()) return {V{}, false};
    if (!Expired(*e, Now())) return {std::move(e->value), true};
    items_.Compute(key, [&](std::optional<Entry>& slot) {
      if (slot.has_value() && Expired(*slot, Now())) slot.reset();
    });
    return {V{}, false};
  }

  std::pair<V, bool> GetOrCompute(const K& key, const std::function<V()>& compute) override {
    return items_.Compute(key, [&](std::optional<Entry>& slot) -> std::pair<V, bool> {
      if (slot.has_value() && !Expired(*slot, Now())) return {slot->value, false};
      slot.emplace(Entry{compute(), Fresh()});
      return {slot->value, true};
    });
  }

  std::pair<V, bool> GetOrSet(const K& key, V value) override {
    auto [e, loaded] = items_.LoadOrStore(key, Entry{std::move(value), Fresh()});
    return {std::move(e.value), loaded};
  }

  bool Remove(const K& key) override { return items_.Delete(key); }

  void Set(const K& key, V value) override { items_.Store(key, Entry{std::move(value), Fresh()}); }

  size_t Size() override { return items_.Size(); }

  std::pair<V, bool> TouchAndGet(const K& key) override {
    return items_.Compute(key, [&](std::optional<Entry>& slot) -> std::pair<V, bool> {
      if (!slot.has_value()) return {V{}, false};
      slot->exp = Fresh();
      return {slot->value, true};
    });
  }

  Clock::duration ttl() const { return ttl_; }

 private:
  struct Entry {
    V value;
    std::optional<Clock::time_point> exp;  // none: never expires
  };

  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }
  std::optional<Clock::time_point> Fresh() const {
    if (ttl_ == Clock::duration::zero()) return std::nullopt;
    return Now() + ttl_;
  }
  static bool Expired(const Entry& e, Clock::time_point now) {
    return e.exp.has_value() && *e.exp < now;
  }

  void Sweep(std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any tick;
    auto next = Clock::now() + ttl_;
    for (;;) {
      {
        std::unique_lock lock(mu);
        if (tick.wait_until(lock, stop, next, [] { return false; }) || stop.stop_requested()) {
          return;
        }
      }
      next += ttl_;
      DeleteExpired();
    }
  }

  const Clock::duration ttl_;
  const std::function<Clock::time_point()> now_;
  util::collections::ConcurrentMap<K, Entry> items_;
  std::jthread sweeper_;  // last: stopped before the map goes
};

template <typename K, typename V>
std::unique_ptr<Cache<K, V>> NewInMemoryCache(Clock::duration ttl) {
  return std::make_unique<InMemoryCache<K, V>>(ttl);
}

}  // namespace zolvex::cache
