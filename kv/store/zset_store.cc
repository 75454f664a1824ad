/*
 * Runs sorted-set commands against the entry a key holds. Each operation looks the key up through
 * entry(), passing true when it may change the set and false when it only reads, and treats a null
 * entry with an ok status as a missing key. A change follows a fixed course: measure the cost,
 * alter the set, charge the difference, then either delete a key left empty or mark the header
 * modified. Member records are written or deleted one by one only when fieldsStayBehind is false.
 * Node pointers handed out by the reads point into the live set, so they must not outlive the lock
 * on the key.
 */
#include "kv/store/zset_store.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "absl/container/inlined_vector.h"
#include "kv/errors/errors.h"
#include "kv/store/encoding.h"

namespace kv::store {

namespace {

using util::sortedset::GetByScoreRangeOptions;

constexpr int64_t kMaxInt = std::numeric_limits<int64_t>::max();

// The 1-based rank range of 0-based start and stop over n members (empty when first > last),
// with the LIMIT window applied when asked for.
struct RankRange {
  // The defaults describe an empty range, so a default-constructed RankRange is the "nothing
  // selected" result.
  int64_t first = 1;
  int64_t last = 0;
  bool empty() const { return last < first; }
  int64_t count() const { return empty() ? 0 : last - first + 1; }
};

// Negative positions count from the end. With n = 5, start -3 and stop -1 become 2 and 4, giving
// ranks 3 to 5; a window of offset 1 and limit 1 then narrows them to 4 to 4. The offset is
// applied only together with a non-negative limit, while a negative offset empties the range
// whenever a window is asked for.
RankRange toSortedSetRangeIndexes(int64_t n, int64_t start, int64_t stop, bool window,
                                  int64_t offset, int64_t limit) {
  RankRange r;
  if (start < 0) start = std::max<int64_t>(start + n, 0);
  if (stop < 0) {
    stop += n;
  } else if (stop > n - 1) {
    stop = n - 1;
  }
  // A stop still negative after adding n lies before the first member: with n = 5, stop -6 becomes
  // -1.
  if (start >= n || stop < 0) return r;
  r.first = start + 1;
  r.last = stop + 1;
  if (r.empty() || !window) return r;
  if (offset < 0) return RankRange{};
  if (limit >= 0) {
    // Comparing the offset with the span before adding it also keeps a huge offset from
    // overflowing r.first.
    if (offset > r.last - r.first) return RankRange{};
    r.first += offset;
    // A limit of 0 puts last just below first, which is the empty range.
    if (limit < r.last - r.first + 1) r.last = r.first + limit - 1;
  }
  return r;
}

// Ranks of a positional range as the skip list takes them, counted from the top with reverse.
std::pair<int64_t, int64_t> skipListRanks(int64_t n, const RankRange& r, bool reverse) {
  if (!reverse) return {r.first, r.last};
  return {n - r.first + 1, n - r.last + 1};
}

bool lexBefore(const SortedSetNode* a, const SortedSetNode* b, bool reverse) {
  return reverse ? a->Key() > b->Key() : a->Key() < b->Key();
}

}  // namespace

// The 8 is the size of a stored score. Members within the large-field limit pass without the call,
// provided the configured maximum leaves room for those 8 bytes; anything else is decided by
// checkFieldValueSize.
OpStatus SortedSetStore::checkMemberSize(std::string_view member) {
  if (member.size() <= kLargeFieldLimit && 8 <= db_.config()->MaxValueSize) return {};
  return db_.checkFieldValueSize(member, 8);
}

// Puts a still empty set into the keyspace, so the caller must add a member before it returns.
// Both callers make sure beforehand that one will go in.
std::shared_ptr<SortedSetEntry> SortedSetStore::create(const std::string& key, int64_t capacity) {
  auto e = std::make_shared<SortedSetEntry>(std::make_unique<SortedSet>(capacity));
  db_.setNewEntryTransient(key, e);
  db_.keepFieldsBehind(*e);
  return e;
}

// Returns null for a missing key. The local shared pointer is gone on return, so the result is
// good only while the keyspace still holds the entry.
StoreResult<const SortedSet*> SortedSetStore::GetSortedSet(const std::string& key) {
  auto l = entry(key, false);
  if (!l.status.ok()) return {nullptr, 0, std::move(l.status)};
  return {l.entry ? &l.entry->Value() : nullptr, l.events, {}};
}

// The set must have at least one member and no NaN score; neither is checked here.
KeyEvents SortedSetStore::Overwrite(const std::string& key, std::unique_ptr<SortedSet> set) {
  auto e = std::make_shared<SortedSetEntry>(std::move(set));
  return db_.setOrOverwriteEntry(key, e).second;
}

// True only when the member is new; re-scoring an existing one gives false, although the new score
// is stored.
StoreResult<bool> SortedSetStore::Add(const std::string& key, const std::string& member,
                                      double score) {
  const ScoredMember one{member, score};
  auto r = AddMany(key, std::span<const ScoredMember>(&one, 1), {});
  return {r.value.Added > 0, r.events, std::move(r.status)};
}

// Applies the members in order, so a repeated one meets the result of its earlier occurrence.
// Adding a with 1 and then a with 2 to a new set gives Added 1 and Changed 2, and a ends at 2.
StoreResult<SortedSetAddResult> SortedSetStore::AddMany(const std::string& key,
                                                        std::span<const ScoredMember> members,
                                                        const SortedSetAddOptions& opts) {
  // All members are checked before the key is looked up, so one bad member rejects the whole call
  // with nothing changed or created.
  for (const ScoredMember& m : members) {
    // The skip list has no place for NaN: such a member would be neither found nor removed.
    if (std::isnan(m.score)) return {{}, 0, errors::kNotFloat};
    if (auto st = checkMemberSize(m.member); !st.ok()) return {{}, 0, std::move(st)};
  }
  auto l = entry(key, true);
  if (!l.status.ok()) return {{}, 0, std::move(l.status)};
  SortedSetAddResult res;
  KeyEvents events = l.events;
  std::shared_ptr<SortedSetEntry> e = l.entry;
  if (!e) {
    // Every member is new to a new set: XX adds none, and nothing to add creates nothing.
    if (opts.XX || members.empty()) return {res, events, {}};
    e = create(key, static_cast<int64_t>(members.size()));
    events |= kKeyCreated;
  }
  const bool behind = db_.fieldsStayBehind(key, *e);
  // Taken after create(), so for a new key the difference charged below covers the members and
  // their map slots but not the set's fixed overhead.
  const int64_t before = e->MemoryCost();
  SortedSet& s = e->MutableValue();
  // One probe of the member map per member: a new one is inserted by the probe that finds it
  // absent. Nothing below can fail, so each member's change is made as it is decided.
  absl::InlinedVector<const ScoredMember*, 1> changed;
  changed.reserve(members.size());
  for (const ScoredMember& m : members) {
    bool inserted = false;
    // XX only looks up, so it can return null but never inserts. Otherwise an existing member
    // comes back with its old score, which the conditions below need for their comparison.
    const SortedSetNode* node =
        opts.XX ? s.GetByKey(m.member) : s.FindOrInsert(m.member, m.score, &inserted);
    if (inserted) {
      e->addCost(SortedSetMemberCost(m.member));
      ++res.Added;
    } else {
      if (!node) continue;  // XX and absent
      const double old = node->Score();
      // LT and GT are strict. With an old score of 5, LT accepts 3 and skips 7, and an equal score
      // is skipped whatever the options, so it is neither counted nor written.
      if (opts.NX || (opts.LT && !(m.score < old)) || (opts.GT && !(m.score > old)) ||
          old == m.score) {
        continue;
      }
      s.UpdateScore(node, m.score);
    }
    ++res.Changed;
    changed.push_back(&m);
  }
  // Cannot be reached with a newly created set, since its first member is always inserted; no
  // empty set is left behind here.
  if (changed.empty()) return {res, events, {}};
  ChargeDifference(db_, before, e->MemoryCost());
  db_.modifiedHeaderOnly(key, *e);
  if (!behind) {
    // Goes through the changes in the order they were made, so the last record written for a
    // repeated member carries its final score.
    for (const ScoredMember* m : changed) {
      writeCollectionField(key, m->member, sortedSetScoreToBytes(m->score), db_.persistence());
    }
  }
  db_.stampWrites(key, *e);
  return {res, events, {}};
}

// An absent member counts as 0 and is added with the increment as its score. The new score is
// worked out before anything is created or changed, so a failed call leaves no empty key behind.
StoreResult<double> SortedSetStore::IncrementBy(const std::string& key, const std::string& member,
                                                double increment) {
  if (auto st = checkMemberSize(member); !st.ok()) return {0, 0, std::move(st)};
  auto l = entry(key, true);
  if (!l.status.ok()) return {0, 0, std::move(l.status)};
  // The node found here is used again for the update below, which saves a second lookup; nothing
  // in between may alter an existing set.
  const SortedSetNode* node = l.entry ? l.entry->Value().GetByKey(member) : nullptr;
  const double score = node ? node->Score() + increment : increment;
  // +inf plus -inf: the skip list has no place for NaN, so nothing changes.
  if (std::isnan(score)) return {0, 0, errors::kNotFloat};
  KeyEvents events = l.events;
  std::shared_ptr<SortedSetEntry> e = l.entry;
  if (!e) {
    e = create(key, 1);
    events |= kKeyCreated;
  }
  const bool behind = db_.fieldsStayBehind(key, *e);
  const int64_t before = e->MemoryCost();
  if (node) {
    e->MutableValue().UpdateScore(node, score);
  } else {
    // InsertAbsent relies on the lookup above having found no such member, or on the set having
    // just been created.
    e->MutableValue().InsertAbsent(member, score);
    e->addCost(SortedSetMemberCost(member));
  }
  ChargeDifference(db_, before, e->MemoryCost());
  db_.modifiedHeaderOnly(key, *e);
  if (!behind) {
    writeCollectionField(key, member, sortedSetScoreToBytes(score), db_.persistence());
  }
  db_.stampWrites(key, *e);
  return {score, events, {}};
}

StoreResult<int64_t> SortedSetStore::Cardinality(const std::string& key) {
  auto l = entry(key, false);
  if (!l.status.ok()) return {0, 0, std::move(l.status)};
  return {l.entry ? l.entry->Value().GetCount() : 0, l.events, {}};
}

// Gives a 0-based position, or -1 when the key or the member is missing.
StoreResult<int64_t> SortedSetStore::Rank(const std::string& key, std::string_view member,
                                          bool ascending) {
  auto l = entry(key, false);
  if (!l.status.ok()) return {-1, 0, std::move(l.status)};
  if (!l.entry) return {-1, l.events, {}};
  const SortedSet& s = l.entry->Value();
  const int64_t rank = s.FindRank(member);
  if (rank == 0) return {-1, 0, {}};
  // FindRank is 1-based and 0 means absent. In a set of 5, rank 2 gives 1 ascending and 5 - 2 = 3
  // descending.
  return {ascending ? rank - 1 : s.GetCount() - rank, 0, {}};
}

StoreResult<int64_t> SortedSetStore::CountByScore(const std::string& key, bool exclude_min,
                                                  bool exclude_max, double min, double max) {
  auto l = entry(key, false);
  if (!l.status.ok()) return {0, 0, std::move(l.status)};
  if (!l.entry || min > max) return {0, l.events, {}};
  GetByScoreRangeOptions o;
  o.ExcludeStart = exclude_min;
  o.ExcludeEnd = exclude_max;
  return {l.entry->Value().CountByScoreRange(o, min, max), 0, {}};
}

namespace {

// A negative limit means no limit: LimitSet stays false, so the value in Limit is not to be read
// as a count.
GetByScoreRangeOptions scoreOptions(bool exclude_start, bool exclude_end, bool reverse,
                                    int64_t offset, int64_t limit) {
  GetByScoreRangeOptions o;
  o.Reverse = reverse;
  o.Offset = offset;
  o.Limit = limit;
  o.LimitSet = limit >= 0;
  o.ExcludeStart = exclude_start;
  o.ExcludeEnd = exclude_end;
  return o;
}

// In reverse the range starts at its upper end: start 5 and end 1 is a real range, while start 1
// and end 5 is empty. Equal bounds are left for the set to judge together with the exclusion
// flags.
bool emptyScoreRange(bool reverse, double start, double end) {
  return reverse ? start < end : end < start;
}

}  // namespace

StoreResult<SortedSetStore::Nodes> SortedSetStore::ElementsByScore(const std::string& key,
                                                                   bool exclude_start,
                                                                   bool exclude_end, bool reverse,
                                                                   int64_t offset, int64_t limit,
                                                                   double start, double end) {
  auto l = entry(key, false);
  if (!l.status.ok()) return {{}, 0, std::move(l.status)};
  if (!l.entry || emptyScoreRange(reverse, start, end)) return {{}, l.events, {}};
  return {l.entry->Value().GetByScoreRange(
              scoreOptions(exclude_start, exclude_end, reverse, offset, limit), start, end),
          0,
          {}};
}

// On success on_count runs exactly once and before any node, with 0 for a missing key or an empty
// range, so a caller can announce a length first. On a failed lookup it does not run at all.
StoreResult<NoValue> SortedSetStore::ForEachByScore(const std::string& key, bool exclude_start,
                                                    bool exclude_end, bool reverse, int64_t offset,
                                                    int64_t limit, const CountFn& on_count,
                                                    double start, double end,
                                                    const NodeFn& on_node) {
  auto l = entry(key, false);
  if (!l.status.ok()) return {{}, 0, std::move(l.status)};
  if (!l.entry || emptyScoreRange(reverse, start, end)) {
    on_count(0);
    return {{}, l.events, {}};
  }
  const SortedSet& s = l.entry->Value();
  const GetByScoreRangeOptions o = scoreOptions(exclude_start, exclude_end, reverse, offset, limit);
  // The count and the walk get the same options, because the number announced has to match the
  // nodes that follow.
  const int64_t n = s.CountByScoreRange(o, start, end);
  on_count(n);
  if (n != 0) s.ForEachByScoreRange(o, start, end, on_node);
  return {};
}

// Tests every member, since the set is ordered by score and not by name; the cost grows with the
// whole set, however narrow the range.
StoreResult<int64_t> SortedSetStore::CountByLex(const std::string& key, std::string_view min,
                                                std::string_view max, bool min_inclusive,
                                                bool max_inclusive) {
  auto l = entry(key, false);
  if (!l.status.ok()) return {0, 0, std::move(l.status)};
  if (!l.entry) return {0, l.events, {}};
  int64_t n = 0;
  // "-" stands below every member and "+" above, so a range ending at "-" or starting at "+" holds
  // nothing and the walk is skipped.
  if (max != "-" && min != "+") {
    l.entry->Value().ForEach([&](const SortedSetNode& node) {
      n += SortedSet::LexRangeContains(node.Key(), min, max, min_inclusive, max_inclusive);
      return true;
    });
  }
  return {n, 0, {}};
}

// Selects by name over the whole set, whatever the scores, then sorts and applies offset and
// count. A negative count means no limit; a negative offset gives nothing.
StoreResult<SortedSetStore::Nodes> SortedSetStore::ElementsByLex(
    const std::string& key, std::string_view first, std::string_view second, bool first_inclusive,
    bool second_inclusive, bool reverse, int64_t offset, int64_t count) {
  auto l = entry(key, false);
  if (!l.status.ok()) return {{}, 0, std::move(l.status)};
  if (!l.entry) return {{}, l.events, {}};
  std::string_view low = first, high = second;
  bool low_inclusive = first_inclusive, high_inclusive = second_inclusive;
  // In reverse the first bound is the upper one. Each inclusive flag has to move with its bound.
  if (reverse) {
    std::swap(low, high);
    std::swap(low_inclusive, high_inclusive);
  }
  Nodes out;
  if (high == "-" || low == "+" || count == 0 || offset < 0) return {std::move(out), 0, {}};
  const SortedSet& s = l.entry->Value();
  const int64_t n = s.GetCount();
  int64_t k = 0;  // 0: every match
  // Only the first offset + count matches can reach the result: offset 2 and count 3 over 100
  // members need k = 5. The sum is tested against the maximum first so that it cannot overflow,
  // and k is capped at n.
  if (count > 0) k = offset > kMaxInt - count ? n : std::min(offset + count, n);
  auto inside = [&](const SortedSetNode& node) {
    return SortedSet::LexRangeContains(node.Key(), low, high, low_inclusive, high_inclusive);
  };
  // Orders nodes as the result lists them. Used as the heap's comparison, it puts the node that
  // would be listed last at the front.
  auto better = [reverse](const SortedSetNode* a, const SortedSetNode* b) {
    return lexBefore(a, b, reverse);
  };
  // With no limit, or a k that covers the whole set, a heap would discard nothing, so all matches
  // are collected and sorted.
  if (k == 0 || k >= n) {
    s.ForEach([&](const SortedSetNode& node) {
      if (inside(node)) out.push_back(&node);
      return true;
    });
    std::sort(out.begin(), out.end(), better);
  } else {
    // A bounded heap whose top is the worst node held: n log k instead of sorting every match.
    out.reserve(static_cast<size_t>(k));
    s.ForEach([&](const SortedSetNode& node) {
      if (!inside(node)) return true;
      if (static_cast<int64_t>(out.size()) < k) {
        out.push_back(&node);
        std::push_heap(out.begin(), out.end(), better);
      } else if (better(&node, out.front())) {
        std::pop_heap(out.begin(), out.end(), better);
        out.back() = &node;
        std::push_heap(out.begin(), out.end(), better);
      }
      return true;
    });
    // Leaves the nodes in result order, the same as the sort in the other branch.
    std::sort_heap(out.begin(), out.end(), better);
  }
  // Must come before the erase, which would otherwise run past the end. The offset is dropped
  // first and only then is the rest cut to count.
  if (offset >= static_cast<int64_t>(out.size())) return {Nodes{}, 0, {}};
  out.erase(out.begin(), out.begin() + offset);
  if (count >= 0 && static_cast<int64_t>(out.size()) > count) {
    out.resize(static_cast<size_t>(count));
  }
  return {std::move(out), 0, {}};
}

StoreResult<SortedSetStore::Nodes> SortedSetStore::ElementsByRank(const std::string& key,
                                                                  int64_t start, int64_t stop,
                                                                  bool reverse, int64_t offset,
                                                                  int64_t limit) {
  auto l = entry(key, false);
  if (!l.status.ok()) return {{}, 0, std::move(l.status)};
  if (!l.entry) return {{}, l.events, {}};
  const SortedSet& s = l.entry->Value();
  const RankRange r = toSortedSetRangeIndexes(s.GetCount(), start, stop, true, offset, limit);
  if (r.empty()) return {};
  // The window was applied to positions in the requested direction, so the change to skip-list
  // ranks has to come after it.
  auto [a, b] = skipListRanks(s.GetCount(), r, reverse);
  return {s.GetByRankRange(a, b, reverse), 0, {}};
}

// Calls on_count once before any node, with 0 when the key is missing or the range is empty; a
// failed lookup calls neither callback.
StoreResult<NoValue> SortedSetStore::ForEachByRank(const std::string& key, int64_t start,
                                                   int64_t stop, bool reverse, int64_t offset,
                                                   int64_t limit, const CountFn& on_count,
                                                   const NodeFn& on_node) {
  auto l = entry(key, false);
  if (!l.status.ok()) return {{}, 0, std::move(l.status)};
  if (!l.entry) {
    on_count(0);
    return {{}, l.events, {}};
  }
  const SortedSet& s = l.entry->Value();
  const RankRange r = toSortedSetRangeIndexes(s.GetCount(), start, stop, true, offset, limit);
  on_count(r.count());
  if (r.empty()) return {};
  auto [a, b] = skipListRanks(s.GetCount(), r, reverse);
  s.ForEachByRankRange(a, b, reverse, on_node);
  return {};
}

// Resumes a walk by position or, when after is given, from the place behind that score and member,
// which replaces the cursor passed in. The result holds the number reported by the walk, the set's
// size and the position actually started from.
StoreResult<SortedSetStore::CursorResult> SortedSetStore::ForEachByRankCursor(
    const std::string& key, int64_t cursor, const NodeFn& on_node,
    const std::pair<double, std::string_view>* after) {
  auto l = entry(key, false);
  if (!l.status.ok()) return {{}, 0, std::move(l.status)};
  if (!l.entry) return {{}, l.events, {}};
  const SortedSet& s = l.entry->Value();
  const int64_t n = s.GetCount();
  if (after != nullptr) cursor = s.PositionAfter(after->first, after->second);
  // A position outside 0 to n - 1 visits nothing but still returns the size and the cursor.
  if (cursor < 0 || cursor >= n) return {{0, n, cursor}, 0, {}};
  return {{s.ForEachByRankCursor(cursor, on_node), n, cursor}, 0, {}};
}

// Counts the members really removed: a name given twice counts once, as the second attempt finds
// nothing.
StoreResult<int64_t> SortedSetStore::Remove(const std::string& key,
                                            std::span<const std::string> members) {
  auto l = entry(key, true);
  if (!l.status.ok()) return {0, 0, std::move(l.status)};
  if (!l.entry) return {0, l.events, {}};
  SortedSetEntry& e = *l.entry;
  const int64_t before = e.MemoryCost();
  int64_t removed = 0;
  for (const std::string& m : members) {
    if (e.MutableValue().Remove(m)) {
      e.addCost(-SortedSetMemberCost(m));
      ++removed;
    }
  }
  ChargeDifference(db_, before, e.MemoryCost());
  // A set in the keyspace must have a member, so an emptied one takes its key with it. This
  // returns before the per-member deletes, which are left out when the whole entry goes.
  if (e.Value().GetCount() == 0) {
    db_.deleteEntry(key, l.entry);
    return {removed, kKeyDeleted, {}};
  }
  db_.modifiedHeaderOnly(key, e);
  if (!db_.fieldsStayBehind(key, e)) {
    for (const std::string& m : members) deleteCollectionValue(key, m, db_.persistence());
  }
  db_.stampWrites(key, e);
  return {removed, 0, {}};
}

// Shared ending for removals that hand back detached nodes. The caller must take before while the
// nodes are still in the set, because MemoryCost depends on the member count as well as on cost_.
// Dropping five of ten 5-byte members takes the cost from 914 to 521, so the difference is 393.
KeyEvents SortedSetStore::finishNodeRemoval(const std::string& key,
                                            const std::shared_ptr<SortedSetEntry>& e,
                                            int64_t before, const std::vector<NodePtr>& nodes) {
  // Nothing was removed, so the header is not marked modified and no records are touched.
  if (nodes.empty()) return 0;
  // The keys are still readable here because the node pointers own the nodes taken out of the set.
  for (const NodePtr& n : nodes) e->addCost(-SortedSetMemberCost(n->Key()));
  ChargeDifference(db_, before, e->MemoryCost());
  if (e->Value().GetCount() == 0) {
    db_.deleteEntry(key, e);
    return kKeyDeleted;
  }
  db_.modifiedHeaderOnly(key, *e);
  if (!db_.fieldsStayBehind(key, *e)) {
    for (const NodePtr& n : nodes)
      deleteCollectionValue(key, std::string(n->Key()), db_.persistence());
  }
  db_.stampWrites(key, *e);
  return 0;
}

StoreResult<int64_t> SortedSetStore::RemoveElementsByRank(const std::string& key, int64_t start,
                                                          int64_t stop) {
  auto l = entry(key, true);
  if (!l.status.ok()) return {0, 0, std::move(l.status)};
  if (!l.entry) return {0, l.events, {}};
  SortedSet& s = l.entry->MutableValue();
  // No window is used here, so the offset and limit are placeholders.
  const RankRange r = toSortedSetRangeIndexes(s.GetCount(), start, stop, false, 0, -1);
  if (r.empty()) return {};
  const int64_t before = l.entry->MemoryCost();
  std::vector<NodePtr> nodes = s.DeleteByRankRange(r.first, r.last);
  const KeyEvents ev = finishNodeRemoval(key, l.entry, before, nodes);
  return {static_cast<int64_t>(nodes.size()), ev, {}};
}

StoreResult<int64_t> SortedSetStore::RemoveElementsByScore(const std::string& key, bool exclude_min,
                                                           bool exclude_max, double min,
                                                           double max) {
  auto l = entry(key, true);
  if (!l.status.ok()) return {0, 0, std::move(l.status)};
  if (!l.entry || min > max) return {0, l.events, {}};
  const int64_t before = l.entry->MemoryCost();
  GetByScoreRangeOptions o;
  o.ExcludeStart = exclude_min;
  o.ExcludeEnd = exclude_max;
  // Bounds that exclude every member give an empty vector, which finishNodeRemoval turns into no
  // change and no events.
  std::vector<NodePtr> nodes = l.entry->MutableValue().DeleteByScoreRange(o, min, max);
  const KeyEvents ev = finishNodeRemoval(key, l.entry, before, nodes);
  return {static_cast<int64_t>(nodes.size()), ev, {}};
}

// Does its bookkeeping in the callback, while each node's key is at hand, so no list of removed
// nodes is built.
StoreResult<int64_t> SortedSetStore::RemoveByLex(const std::string& key, std::string_view min,
                                                 std::string_view max, bool min_inclusive,
                                                 bool max_inclusive) {
  auto l = entry(key, true);
  if (!l.status.ok()) return {0, 0, std::move(l.status)};
  if (!l.entry) return {0, l.events, {}};
  SortedSetEntry& e = *l.entry;
  const int64_t before = e.MemoryCost();
  // Read before the deletion starts, because the callback needs the answer for its first node.
  // Member deletes therefore go out before it is known whether the set ends up empty.
  const bool behind = db_.fieldsStayBehind(key, e);
  const int64_t removed = e.MutableValue().DeleteByLexRange(
      min, max, min_inclusive, max_inclusive, [&](const SortedSetNode& n) {
        e.addCost(-SortedSetMemberCost(n.Key()));
        if (!behind) deleteCollectionValue(key, std::string(n.Key()), db_.persistence());
        return true;
      });
  if (removed == 0) return {};
  ChargeDifference(db_, before, e.MemoryCost());
  if (e.Value().GetCount() == 0) {
    db_.deleteEntry(key, l.entry);
    return {removed, kKeyDeleted, {}};
  }
  db_.modifiedHeaderOnly(key, e);
  return {removed, 0, {}};
}

// Nodes come out in popping order, lowest first or, with max, highest first. A count of 0 or less
// pops nothing.
StoreResult<std::vector<NodePtr>> SortedSetStore::PopMinMaxN(const std::string& key, bool max,
                                                             int64_t count) {
  auto l = entry(key, true);
  if (!l.status.ok()) return {{}, 0, std::move(l.status)};
  if (!l.entry || count <= 0) return {{}, l.events, {}};
  SortedSet& s = l.entry->MutableValue();
  const int64_t before = l.entry->MemoryCost();
  std::vector<NodePtr> nodes;
  // Capped by the set's size, so a huge count does not reserve memory for members that do not
  // exist.
  nodes.reserve(static_cast<size_t>(std::min(count, s.GetCount())));
  for (int64_t i = 0; i < count; ++i) {
    NodePtr n = max ? s.PopMax() : s.PopMin();
    // A null node means the set has run out, which ends the loop when count exceeds the size.
    if (!n) break;
    nodes.push_back(std::move(n));
  }
  const KeyEvents ev = finishNodeRemoval(key, l.entry, before, nodes);
  return {std::move(nodes), ev, {}};
}

// The node is null when nothing was popped, which covers a missing key as well as a failed lookup;
// the status tells the two apart.
StoreResult<NodePtr> SortedSetStore::PopMinMax(const std::string& key, bool max) {
  auto r = PopMinMaxN(key, max, 1);
  NodePtr n = r.value.empty() ? nullptr : std::move(r.value.front());
  return {std::move(n), r.events, std::move(r.status)};
}

}  // namespace kv::store
