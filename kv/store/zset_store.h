// SortedSetStore is the typed store of sorted-set values: every read and change of a sorted-set
// key by the sorted-set and geo commands, RESTORE and the value reader goes through it. Each
// changing operation runs the common store steps (member size limits before anything changes,
// lookup with WRONGTYPE for another kind, the change, the memory charge of the difference, one
// main value record through `modified`, one field record per changed member, deletion of an
// emptied key) and reports what it did to the key as KeyEvents.
//
// Ranks in this interface are 0-based, as the commands count them; scores are never NaN (Add and
// AddMany refuse a NaN score, and IncrementBy a NaN sum, with the float error).
//
// A SortedSetStore holds only its database and is cheap to make. It takes no locks: callers
// run reads under the key's read lock and every other operation under its write lock; the nodes
// and sets it hands out stay valid while that lock is held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kv/store/redis_db.h"
#include "kv/store/store_frame.h"
#include "kv/store/zset_entry.h"

namespace kv::store {

using util::sortedset::NodePtr;

struct SortedSetAddOptions {
  bool NX = false;
  bool XX = false;
  bool LT = false;
  bool GT = false;
};

struct SortedSetAddResult {
  int64_t Added = 0;    // members that were new
  int64_t Changed = 0;  // members added or given a new score
};

// One member and its score as the commands hand them over.
struct ScoredMember {
  std::string member;
  double score = 0;
};

class SortedSetStore {
 public:
  explicit SortedSetStore(RedisDB& db) : db_(db) {}

  using Nodes = std::vector<const SortedSetNode*>;
  using CountFn = std::function<void(int64_t n)>;
  using NodeFn = std::function<bool(const SortedSetNode&)>;

  // The key's set, or none (with kKeyMissed) when absent; WRONGTYPE for another kind.
  StoreResult<const SortedSet*> GetSortedSet(const std::string& key);
  // Replaces whatever the key holds with a new sorted set (REQUIRES: not empty); kKeyCreated
  // when the key was absent.
  KeyEvents Overwrite(const std::string& key, std::unique_ptr<SortedSet> set);

  // Adds one member (no conditions); true when it was new. A NaN score is refused with the
  // float error and changes nothing (also in AddMany).
  StoreResult<bool> Add(const std::string& key, const std::string& member, double score);
  // Adds or re-scores members under the conditions. `members` holds each member once.
  StoreResult<SortedSetAddResult> AddMany(const std::string& key,
                                          std::span<const ScoredMember> members,
                                          const SortedSetAddOptions& opts);
  // Adds the increment to the member's score (an absent member or key starts from 0); the new
  // score. A NaN sum is refused with the float error and changes nothing.
  StoreResult<double> IncrementBy(const std::string& key, const std::string& member,
                                  double increment);

  StoreResult<int64_t> Cardinality(const std::string& key);
  // The member's 0-based rank from the lowest score (ascending) or the highest; -1 when absent.
  StoreResult<int64_t> Rank(const std::string& key, std::string_view member, bool ascending);

  StoreResult<int64_t> CountByScore(const std::string& key, bool exclude_min, bool exclude_max,
                                    double min, double max);
  // With reverse the higher bound comes first. A negative limit means none.
  StoreResult<Nodes> ElementsByScore(const std::string& key, bool exclude_start, bool exclude_end,
                                     bool reverse, int64_t offset, int64_t limit, double start,
                                     double end);
  // `on_count` first receives the number of nodes `on_node` will then receive.
  StoreResult<NoValue> ForEachByScore(const std::string& key, bool exclude_start, bool exclude_end,
                                      bool reverse, int64_t offset, int64_t limit,
                                      const CountFn& on_count, double start, double end,
                                      const NodeFn& on_node);
  StoreResult<int64_t> CountByLex(const std::string& key, std::string_view min,
                                  std::string_view max, bool min_inclusive, bool max_inclusive);
  // With reverse the first bound is the high one. A negative count means no limit.
  StoreResult<Nodes> ElementsByLex(const std::string& key, std::string_view first,
                                   std::string_view second, bool first_inclusive,
                                   bool second_inclusive, bool reverse, int64_t offset,
                                   int64_t count);
  // Positions are 0-based, negative ones from the end; offset and a non-negative limit apply
  // within the range.
  StoreResult<Nodes> ElementsByRank(const std::string& key, int64_t start, int64_t stop,
                                    bool reverse, int64_t offset, int64_t limit);
  StoreResult<NoValue> ForEachByRank(const std::string& key, int64_t start, int64_t stop,
                                     bool reverse, int64_t offset, int64_t limit,
                                     const CountFn& on_count, const NodeFn& on_node);
  struct CursorResult {
    int64_t next = 0;
    int64_t size = 0;
    // Where the walk started: the cursor, or the position after `after`.
    int64_t start = 0;
  };
  // With `after` (a score and member), the walk starts at the first node after it whatever the
  // cursor.
  StoreResult<CursorResult> ForEachByRankCursor(
      const std::string& key, int64_t cursor, const NodeFn& on_node,
      const std::pair<double, std::string_view>* after = nullptr);

  StoreResult<int64_t> Remove(const std::string& key, std::span<const std::string> members);
  StoreResult<int64_t> RemoveElementsByRank(const std::string& key, int64_t start, int64_t stop);
  StoreResult<int64_t> RemoveElementsByScore(const std::string& key, bool exclude_min,
                                             bool exclude_max, double min, double max);
  StoreResult<int64_t> RemoveByLex(const std::string& key, std::string_view min,
                                   std::string_view max, bool min_inclusive, bool max_inclusive);
  // Up to `count` members from the top (max) or the bottom, in pop order.
  StoreResult<std::vector<NodePtr>> PopMinMaxN(const std::string& key, bool max, int64_t count);
  StoreResult<NodePtr> PopMinMax(const std::string& key, bool max);

 private:
  Lookup<SortedSetEntry> entry(const std::string& key, bool write) {
    return LookupEntry<SortedSetEntry>(db_, key, write);
  }
  // A new empty entry under the key, charged but not yet persisted.
  std::shared_ptr<SortedSetEntry> create(const std::string& key, int64_t capacity);
  OpStatus checkMemberSize(std::string_view member);
  // Accounts nodes the skip list already removed: cost, then deletion or modified plus one
  // field delete record per node. The events of the finish.
  KeyEvents finishNodeRemoval(const std::string& key, const std::shared_ptr<SortedSetEntry>& e,
                              int64_t before, const std::vector<NodePtr>& nodes);

  RedisDB& db_;
};

}  // namespace kv::store
