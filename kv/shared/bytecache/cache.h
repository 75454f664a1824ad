// Cache is a bounded in-memory cache of byte strings whose contents are also stored elsewhere,
// so dropping an item never loses data. Eviction is driven by a W-TinyLFU policy over the items'
// byte costs. A cache of capacity 0 is disabled: every read misses, writes do nothing.
//
// Cached buffers are shared, never copied: callers must not modify a buffer after Put or Get.
// Thread safety: any number of threads may use one cache; per-key changes run inside the map's
// compute step and call the policy from there (the policy's locks are always taken inside).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "kv/shared/collections/concurrent_map.h"
#include "kv/shared/wtinylfu/wtinylfu.h"

namespace kv::shared::bytecache {

using Bytes = std::shared_ptr<const std::string>;

template <typename K, typename KHash = wtinylfu::KeyHasher<K>>
class Cache {
 public:
  using CostFn = std::function<uint64_t(const K&, const std::string&)>;

  Cache(int64_t capacity, CostFn cost) : capacity_(capacity), cost_(std::move(cost)) {
    if (capacity_ != 0) {
      entries_ = std::make_unique<collections::ConcurrentMap<K, Bytes>>();
      policy_ = std::make_unique<wtinylfu::WTinyLFU<K>>(static_cast<uint64_t>(capacity_));
    }
  }
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  bool Enabled() const { return capacity_ != 0; }
  int64_t MemoryUsage() const {
    return Enabled() ? used_bytes_.load(std::memory_order_relaxed) : 0;
  }
  uint64_t NewOwnerID() { return owner_ids_.fetch_add(1) + 1; }

  Bytes Get(const K& key) {
    if (!Enabled()) return nullptr;
    Bytes b;
    if (!entries_->Load(key, &b)) return nullptr;
    policy_->RecordHit(key);
    return b;
  }

  void Put(const K& key, Bytes value) {
    if (!Enabled() || !value) return;
    int64_t new_cost = static_cast<int64_t>(cost_(key, *value));
    int64_t old_cost = 0;
    entries_->Compute(key, [&](Bytes& v, bool present) {
      if (present) {
        old_cost = static_cast<int64_t>(cost_(key, *v));
        policy_->RecordHit(key);
        policy_->UpdateCost(key, static_cast<uint64_t>(new_cost));
      } else {
        policy_->Admit(key, static_cast<uint64_t>(new_cost));
      }
      used_bytes_.fetch_add(new_cost - old_cost, std::memory_order_relaxed);
      v = std::move(value);
      return collections::ComputeOp::kStore;
    });
    if (old_cost < new_cost) evict();
  }

  void Delete(const K& key) {
    if (!Enabled()) return;
    entries_->Compute(key, [&](Bytes& v, bool present) {
      if (!present) return collections::ComputeOp::kKeep;
      policy_->Remove(key);
      used_bytes_.fetch_sub(static_cast<int64_t>(cost_(key, *v)), std::memory_order_relaxed);
      return collections::ComputeOp::kDelete;
    });
  }

  void DeleteFunc(const std::function<bool(const K&)>& pred) {
    if (!Enabled()) return;
    entries_->DeleteMatching([&](const K& k, const Bytes& v) {
      if (!pred(k)) return std::make_pair(false, false);
      if (policy_->Remove(k)) {
        used_bytes_.fetch_sub(static_cast<int64_t>(cost_(k, *v)), std::memory_order_relaxed);
      }
      return std::make_pair(true, false);
    });
  }

  void Clear() {
    if (!Enabled()) return;
    entries_->Clear();
    policy_->Reset();
    used_bytes_.store(0, std::memory_order_relaxed);
  }

 private:
  void evict() {
    while (used_bytes_.load(std::memory_order_relaxed) > capacity_) {
      K victim;
      if (!policy_->PickVictim(&victim)) return;
      entries_->Compute(victim, [&](Bytes& v, bool present) {
        policy_->Remove(victim);
        if (!present) return collections::ComputeOp::kKeep;
        used_bytes_.fetch_sub(static_cast<int64_t>(cost_(victim, *v)), std::memory_order_relaxed);
        return collections::ComputeOp::kDelete;
      });
    }
  }

  int64_t capacity_;
  CostFn cost_;
  std::unique_ptr<collections::ConcurrentMap<K, Bytes>> entries_;
  std::unique_ptr<wtinylfu::WTinyLFU<K>> policy_;
  std::atomic<int64_t> used_bytes_{0};
  std::atomic<uint64_t> owner_ids_{0};
};

}  // namespace kv::shared::bytecache
