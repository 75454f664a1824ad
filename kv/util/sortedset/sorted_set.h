// SortedSet is the in-memory form of every sorted-set value: a skip list with spans, ordered by
// score and then by member bytes, beside a hash map from member to node. The list answers order,
// rank and score-range questions in logarithmic time; the map answers membership and score in
// constant time and is the order of whole-set walks and of the name-range operations.
//
// Ranks are 1-based here (the first node has rank 1); where a negative rank is accepted, r below
// zero means r + length + 1. Scores must never be NaN: every caller refuses NaN before a score
// reaches the set (the list has no place for it).
//
// Nodes handed out stay owned by the set and must not be changed; the removing operations hand
// the removed nodes over to the caller (NodePtr), so they stay readable after the removal.
//
// A set that has grown past a few dozen members also keeps the last node of every rung (the
// tail's fingers): a member scored above every other, the common case for a set of due times
// that keeps growing, then links in O(levels) without walking the list, and members near the
// tail are found from the finger instead of from the header. Small sets do without it.
//
// Equal scores are ordered by a word of member bytes kept in each node (the eight after the
// prefix every member shares), so that a walk among them seldom reads the members themselves.
//
// A set that has grown past a couple of thousand members cuts its new nodes from a node arena of
// its own (node_arena.h): a search in a large set is a chain of loads from node to node, which
// from one arena's huge pages miss the TLB far less often than from all over the heap. The arena
// gives its chunks back to the system as they empty and ends with the set's last node.
//
// Thread safety: none. A set is used by one thread at a time, under the key lock of the command
// that reaches it; a node it handed over (NodePtr) may be freed on any thread. Level draws use a
// per-thread generator seeded unpredictably, so concurrent sets never share generator state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"
#include "kv/util/sortedset/node_arena.h"

namespace kv::util::sortedset {

inline constexpr int kMaxLevel = 32;

class SortedSetNode;

// One rung of a node: the next node on this level and the number of level-0 steps to it.
struct SortedSetLevel {
  SortedSetNode* forward = nullptr;
  int64_t span = 0;
};

class SortedSetNode {
 public:
  std::string_view Key() const { return std::string_view(keyData(), key_len_); }
  double Score() const { return score_; }
  int Levels() const { return levels_; }

 private:
  friend class SortedSet;
  friend struct NodeDeleter;
  SortedSetNode(uint32_t key_len, double score, int levels, bool in_arena, uint64_t hash)
      : score_(score),
        hash_(hash),
        key_len_(key_len),
        levels_(static_cast<int16_t>(levels)),
        in_arena_(in_arena) {}
  ~SortedSetNode() = default;

  // The rungs follow the node in the same allocation (levels_ of them), then the member's
  // bytes: a walk that compares members touches no other memory.
  SortedSetLevel* level() { return reinterpret_cast<SortedSetLevel*>(this + 1); }
  const SortedSetLevel* level() const { return reinterpret_cast<const SortedSetLevel*>(this + 1); }
  char* keyData() { return reinterpret_cast<char*>(level() + levels_); }
  const char* keyData() const { return reinterpret_cast<const char*>(level() + levels_); }

  double score_;
  // The eight member bytes that follow the prefix every member of the set shares, big-endian
  // and padded with zeros (SortedSet::word): among equal scores, unequal words order two
  // members without reading their bytes, which in a large set lie on another cache line.
  uint64_t word_ = 0;
  SortedSetNode* backward_ = nullptr;
  // The member map's hash of the member (SortedSet::MemberHash), taken once when the node is
  // made: when the map grows it hashes every node again, which would otherwise read each
  // member's bytes from nodes that have long left the cache, lines past this one.
  uint64_t hash_;
  uint32_t key_len_;
  int16_t levels_;
  // Cut from its set's node arena (node_arena.h) rather than made by operator new.
  bool in_arena_;
};

// Frees a node made by a set's node allocator, on any thread, also after the set is gone.
struct NodeDeleter {
  void operator()(SortedSetNode* n) const;
};
using NodePtr = std::unique_ptr<SortedSetNode, NodeDeleter>;

// Options of the score-range operations.
struct GetByScoreRangeOptions {
  int64_t Offset = 0;     // qualifying nodes skipped first; zero or negative skips none
  int64_t Limit = 0;      // most nodes delivered; zero or negative: no maximum unless LimitSet
  bool LimitSet = false;  // a limit was given: with Limit 0 nothing is delivered
  bool ExcludeStart = false;
  bool ExcludeEnd = false;
  // A reverse request: with equal bounds the walk descends too (members of one score from the
  // greatest), as it does whenever start > end.
  bool Reverse = false;
};

class SortedSet {
 public:
  using NodeFn = std::function<bool(const SortedSetNode&)>;

  SortedSet();
  // Room for n members in the member map (a negative n counts as 0).
  explicit SortedSet(int64_t capacity);
  ~SortedSet();
  SortedSet(const SortedSet&) = delete;
  SortedSet& operator=(const SortedSet&) = delete;

  // ---- changes ----
  // Adds the member or changes its score; true when the member was new. An equal score (minus
  // zero equals plus zero) changes nothing and keeps the stored bits; a NaN score changes
  // nothing and answers false.
  bool AddOrUpdate(std::string_view member, double score);
  // An absent member gets score 1, a present one its score plus 1; true when new.
  bool AddOrIncrement(std::string_view member);
  // The two halves of AddOrUpdate for a caller that has looked the member up already (GetByKey),
  // so that a write looks each member up once. REQUIRES: the member is absent (InsertAbsent) or
  // `node` is this set's node of it (UpdateScore); the score is not NaN.
  const SortedSetNode* InsertAbsent(std::string_view member, double score);
  void UpdateScore(const SortedSetNode* node, double score);
  // The member's node, found or, when absent, inserted with `score` (`inserted` then true) in
  // one probe of the member map. REQUIRES: the score is not NaN.
  const SortedSetNode* FindOrInsert(std::string_view member, double score, bool* inserted);
  // Removes the member; its node, or none when absent.
  NodePtr Remove(std::string_view member);
  NodePtr PopMin();
  NodePtr PopMax();
  const SortedSetNode* PeekMin() const;
  const SortedSetNode* PeekMax() const;
  // Removes the nodes with scores between the bounds, ascending; Offset and Limit apply.
  std::vector<NodePtr> DeleteByScoreRange(const GetByScoreRangeOptions& opts, double min,
                                          double max);
  // Removes every member inside the name range, calling `before_remove` (when given) with each
  // node just before it goes; the number removed.
  int64_t DeleteByLexRange(std::string_view min, std::string_view max, bool min_inclusive,
                           bool max_inclusive, const NodeFn& before_remove);
  // Removes the nodes of a rank range (1-based, negative ranks allowed), ascending.
  std::vector<NodePtr> DeleteByRankRange(int64_t first, int64_t second);

  // ---- queries ----
  int64_t GetCount() const { return length_; }
  const SortedSetNode* GetByKey(std::string_view member) const;
  // The member's 1-based rank, 0 when absent.
  int64_t FindRank(std::string_view member) const;
  // The node at a rank (negative ranks allowed), none outside the set.
  const SortedSetNode* GetByRank(int64_t rank) const;
  // The nodes of a rank range: from the smaller to the larger rank, descending with reverse
  // (then `second` is the start and `first` the end).
  std::vector<const SortedSetNode*> GetByRankRange(int64_t first, int64_t second,
                                                   bool reverse) const;
  // Walks a rank range until the callback returns false; false when it stopped the walk.
  bool ForEachByRankRange(int64_t first, int64_t second, bool reverse, const NodeFn& fn) const;
  // Walks from a 0-based position to the end; the position a later call continues from, 0 when
  // the walk reached the end.
  int64_t ForEachByRankCursor(int64_t cursor, const NodeFn& fn) const;
  // The 0-based position of the first node that comes after (score, member) in the set order
  // (the length when none does); the pair need not be in the set.
  int64_t PositionAfter(double score, std::string_view member) const;
  std::vector<const SortedSetNode*> GetByScoreRange(const GetByScoreRangeOptions& opts,
                                                    double start, double end) const;
  int64_t CountByScoreRange(const GetByScoreRangeOptions& opts, double start, double end) const;
  // Walks the nodes with scores between the bounds: descending when start > end (or when they
  // are equal and the request is reverse), else ascending. False when the callback stopped the
  // walk.
  bool ForEachByScoreRange(const GetByScoreRangeOptions& opts, double start, double end,
                           const NodeFn& fn) const;
  // Walks every node in member-map order (no fixed order); false when stopped.
  bool ForEach(const NodeFn& fn) const;
  std::vector<const SortedSetNode*> NodesArray() const;

  // The highest rung count in use (1 for an empty set).
  int Level() const { return level_; }

  // Whether a member lies inside a name range: a low bound of exactly "-" and a high bound of
  // exactly "+" are open; a high bound "-" or a low bound "+" contains nothing.
  static bool LexRangeContains(std::string_view member, std::string_view min, std::string_view max,
                               bool min_inclusive, bool max_inclusive);

 private:
  using Updates = SortedSetNode* [kMaxLevel];

  // A node from the set's arena once the set is large (kArenaMinLength), else from operator new;
  // `hash` is the member's MemberHash.
  SortedSetNode* newNode(std::string_view key, double score, int levels, uint64_t hash);
  // The order word of a member of this set: its bytes [prefix_, prefix_ + 8), big-endian, zeros
  // past its end. REQUIRES: the member shares the set's first prefix_ bytes.
  uint64_t word(std::string_view member) const;
  // Whether node n precedes (score, member) in the set order, `w` being the member's word.
  bool precedes(const SortedSetNode* n, double score, uint64_t w, std::string_view member) const;
  // Shortens the shared prefix to what a member about to be linked shares with the set,
  // recomputing every node's word when it changes.
  void narrowPrefix(std::string_view member);
  // Fills update[i], for every rung below level_, with the last node of rung i that precedes
  // (score, member), and with kRanks rank[i] with that node's rank (0 for the header). Starts
  // from the tail's fingers when they are kept and one of them precedes (score, member).
  template <bool kRanks>
  void findPredecessors(double score, std::string_view member, Updates& update,
                        int64_t* rank) const;
  // Builds the tail's fingers of a set that has grown large enough to keep them.
  void buildFingers();
  // A new node at its place in the order (the caller puts it into the member map).
  SortedSetNode* insertNode(std::string_view member, double score, uint64_t hash);
  // Links an unlinked node at the place of its score and member.
  void linkNode(SortedSetNode* x);
  // Unlinks a node given its predecessor on every rung; with keep_in_map its member-map entry
  // stays (the node is about to be linked again).
  void deleteNode(SortedSetNode* x, Updates& update, bool keep_in_map = false);
  // Unlinks the node of (score, member) when it is there; true when it was.
  bool deleteAt(double score, std::string_view member, bool keep_in_map = false);
  NodePtr detach(SortedSetNode* x);
  SortedSetNode* nodeByRank(int64_t rank) const;
  int64_t firstRankByScore(bool exclusive, double min) const;
  int64_t lastRankByScore(bool exclusive, double max) const;
  bool canUpdateScoreInPlace(const SortedSetNode* x, double score) const;

  SortedSetNode* header_ = nullptr;
  SortedSetNode* tail_ = nullptr;
  int64_t length_ = 0;
  int level_ = 1;
  // The length of a prefix every member shares (at most kMaxSharedPrefix bytes), where the
  // nodes' order words start. Members of one set often share a long prefix (encoded records of
  // one kind, ids of one source), which a plain comparison reads again at every node; it only
  // ever shrinks while the set has members, each time by one pass over them, so at most
  // kMaxSharedPrefix passes in all while the set holds members.
  uint32_t prefix_ = 0;
  // The member map holds the nodes themselves, found by their members: a slot is one pointer,
  // and the member bytes it is compared with live in the node either way. A node gives the hash
  // it keeps; a probe that is inserted when absent carries the hash it was looked up with
  // (Hashed), which its new node keeps, so that the member is hashed once.
  struct Hashed {
    std::string_view member;
    size_t hash;
  };
  static size_t hashOf(std::string_view m) { return absl::Hash<std::string_view>{}(m); }
  struct MemberHash {
    using is_transparent = void;
    size_t operator()(std::string_view m) const { return hashOf(m); }
    size_t operator()(const Hashed& h) const { return h.hash; }
    size_t operator()(const SortedSetNode* n) const { return n->hash_; }
  };
  struct MemberEq {
    using is_transparent = void;
    static std::string_view key(std::string_view m) { return m; }
    static std::string_view key(const Hashed& h) { return h.member; }
    static std::string_view key(const SortedSetNode* n) { return n->Key(); }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return key(a) == key(b);
    }
  };
  absl::flat_hash_set<SortedSetNode*, MemberHash, MemberEq> dict_;
  // The tail's fingers: last_[i] is the node of rung i without forward (the header when the
  // rung is empty); kMaxLevel slots, allocated once the set holds kFingerMinLength members.
  std::unique_ptr<SortedSetNode*[]> last_;
  // The memory of the nodes made once the set held kArenaMinLength members; it is abandoned
  // (and ends with its last node) when the set goes, and unmaps each chunk that empties.
  NodeArena* arena_ = nullptr;
};

// The longest shared prefix a set skips before its order words.
inline constexpr uint32_t kMaxSharedPrefix = 64;

// The number of members from which a set cuts its new nodes from a node arena of its own.
inline constexpr int64_t kArenaMinLength = 2048;

// The number of members from which a set keeps the tail's fingers.
inline constexpr int64_t kFingerMinLength = 64;

// The level of a new node: 1, raised with probability 1/4 per further level, at most 32.
int RandomLevel();

}  // namespace kv::util::sortedset
