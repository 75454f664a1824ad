// The names of a large collection (a hash's fields, a set's members) in byte order, copied once
// for a connection's walk of it (HSCAN, SSCAN), so that each page after the first is read from
// here, from the walk's position, instead of copying and ordering every name again: without
// it a walk of n names in pages of c costs n*n/c. A snapshot is read-only once made and may be
// shared; it remembers which collection it was taken of (the entry object, not the key's
// name), so a key deleted and made again is never paged from the old names.
//
// All snapshots of a server together stay within a byte budget (ScanSnapshotBudget, which is
// safe to use from any thread): a walk that finds it spent pages as before, copying the names
// each time. A snapshot gives its bytes back when the last walk holding it lets it go.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kv::clients {

// Walks of collections of more names than this keep a snapshot; smaller ones page as before.
inline constexpr size_t kScanSnapshotMinNames = 2048;
// The default byte budget of all snapshots of a server.
inline constexpr int64_t kScanSnapshotBudgetBytes = int64_t{256} << 20;

class ScanSnapshotBudget {
 public:
  explicit ScanSnapshotBudget(int64_t limit = kScanSnapshotBudgetBytes) : limit_(limit) {}
  ScanSnapshotBudget(const ScanSnapshotBudget&) = delete;
  ScanSnapshotBudget& operator=(const ScanSnapshotBudget&) = delete;

  // Takes `bytes` out of the budget, or nothing (false) when they do not fit.
  bool Take(int64_t bytes) {
    int64_t used = used_.load(std::memory_order_relaxed);
    do {
      if (used + bytes > limit_.load(std::memory_order_relaxed)) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
  }
  void Give(int64_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  // Names copied out of large collections by walks (a whole collection for each page that does
  // not come from a snapshot, one of which makes each snapshot): what a walk's pages cost.
  void CountCopied(size_t names) {
    copied_.fetch_add(static_cast<int64_t>(names), std::memory_order_relaxed);
  }

  void SetLimit(int64_t limit) { limit_.store(limit, std::memory_order_relaxed); }
  int64_t Used() const { return used_.load(std::memory_order_relaxed); }
  int64_t Copied() const { return copied_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> limit_;
  std::atomic<int64_t> used_{0};
  std::atomic<int64_t> copied_{0};
};

class NameSnapshot {
  struct Made;  // only Take makes snapshots

 public:
  // Sorts `names` into a snapshot of `collection`, charged to `budget`; nullptr, with `names`
  // left as they were, when the budget cannot hold them.
  // REQUIRES: the names are distinct.
  static std::shared_ptr<const NameSnapshot> Take(const std::shared_ptr<ScanSnapshotBudget>& budget,
                                                  std::vector<std::string>& names,
                                                  const std::shared_ptr<const void>& collection);
  // As Take, for names already in the walk's order (a sorted set's members by rank).
  static std::shared_ptr<const NameSnapshot> TakeInOrder(
      const std::shared_ptr<ScanSnapshotBudget>& budget, std::vector<std::string>& names,
      const std::shared_ptr<const void>& collection);

  NameSnapshot(const Made&, std::shared_ptr<ScanSnapshotBudget> budget, int64_t bytes,
               std::vector<std::string> names, std::shared_ptr<const void> collection)
      : budget_(std::move(budget)),
        bytes_(bytes),
        names_(std::move(names)),
        collection_(std::move(collection)) {}
  ~NameSnapshot() { budget_->Give(bytes_); }
  NameSnapshot(const NameSnapshot&) = delete;
  NameSnapshot& operator=(const NameSnapshot&) = delete;

  // The names in the walk's order: byte order, or a sorted set's by rank (TakeInOrder).
  const std::vector<std::string>& Names() const { return names_; }
  // Whether `collection` is the one this was taken of (false once that one is gone).
  bool Of(const std::shared_ptr<const void>& collection) const {
    return collection && !collection_.expired() && !collection_.owner_before(collection) &&
           !collection.owner_before(collection_);
  }

 private:
  static std::shared_ptr<const NameSnapshot> make(const std::shared_ptr<ScanSnapshotBudget>& budget,
                                                  std::vector<std::string>& names,
                                                  const std::shared_ptr<const void>& collection,
                                                  bool sort);
  // Shared: a snapshot held by a connection may outlive the server object that made it.
  std::shared_ptr<ScanSnapshotBudget> budget_;
  int64_t bytes_;
  std::vector<std::string> names_;
  // Weak, and compared by owner: the entry is not kept alive, and while this lives no later
  // entry can be taken for it.
  std::weak_ptr<const void> collection_;
};

struct NameSnapshot::Made {};

inline std::shared_ptr<const NameSnapshot> NameSnapshot::make(
    const std::shared_ptr<ScanSnapshotBudget>& budget, std::vector<std::string>& names,
    const std::shared_ptr<const void>& collection, bool sort) {
  int64_t bytes = static_cast<int64_t>(sizeof(NameSnapshot) + names.size() * sizeof(std::string));
  for (const std::string& n : names) bytes += static_cast<int64_t>(n.size());
  if (!budget || !collection || !budget->Take(bytes)) return nullptr;
  if (sort) std::sort(names.begin(), names.end());
  return std::make_shared<const NameSnapshot>(Made{}, budget, bytes, std::move(names), collection);
}

inline std::shared_ptr<const NameSnapshot> NameSnapshot::Take(
    const std::shared_ptr<ScanSnapshotBudget>& budget, std::vector<std::string>& names,
    const std::shared_ptr<const void>& collection) {
  return make(budget, names, collection, true);
}

inline std::shared_ptr<const NameSnapshot> NameSnapshot::TakeInOrder(
    const std::shared_ptr<ScanSnapshotBudget>& budget, std::vector<std::string>& names,
    const std::shared_ptr<const void>& collection) {
  return make(budget, names, collection, false);
}

}  // namespace kv::clients
