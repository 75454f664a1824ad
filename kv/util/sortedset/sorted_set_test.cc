#include "kv/util/sortedset/sorted_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kv::util::sortedset {
namespace {

using Ref = std::set<std::pair<double, std::string>>;

std::vector<std::string> Keys(const std::vector<const SortedSetNode*>& nodes) {
  std::vector<std::string> out;
  for (const SortedSetNode* n : nodes) out.emplace_back(n->Key());
  return out;
}

std::vector<std::string> Keys(const std::vector<NodePtr>& nodes) {
  std::vector<std::string> out;
  for (const NodePtr& n : nodes) out.emplace_back(n->Key());
  return out;
}

// Every rank, rank lookup and neighbour agrees with the reference order: the spans are right.
void ExpectMatches(const SortedSet& s, const Ref& ref) {
  ASSERT_EQ(s.GetCount(), static_cast<int64_t>(ref.size()));
  int64_t rank = 1;
  for (const auto& [score, key] : ref) {
    const SortedSetNode* n = s.GetByRank(rank);
    ASSERT_NE(n, nullptr) << rank;
    EXPECT_EQ(n->Key(), key);
    EXPECT_EQ(n->Score(), score);
    EXPECT_EQ(s.FindRank(key), rank);
    ++rank;
  }
  // The backward links and the tail give the same order from the other end.
  std::vector<std::pair<double, std::string>> back;
  s.ForEachByRankRange(-1, 1, true, [&](const SortedSetNode& n) {
    back.emplace_back(n.Score(), n.Key());
    return true;
  });
  if (!ref.empty()) {
    EXPECT_EQ(s.PeekMax()->Key(), ref.rbegin()->second);
  }
  EXPECT_TRUE(std::equal(back.begin(), back.end(), ref.rbegin(), ref.rend()));
  EXPECT_LE(s.Level(), kMaxLevel);
  // The score walks find their ends by scores alone: after the changes, every distinct score's
  // members are counted and walked from their first one as well.
  std::map<double, int64_t> per_score;
  for (const auto& entry : ref) ++per_score[entry.first];
  for (const auto& [score, n] : per_score) {
    EXPECT_EQ(s.CountByScoreRange({}, score, score), n) << score;
    const auto nodes = s.GetByScoreRange({}, score, score);
    ASSERT_EQ(static_cast<int64_t>(nodes.size()), n) << score;
    EXPECT_EQ(nodes.front()->Key(), ref.lower_bound({score, std::string()})->second) << score;
  }
}

TEST(SortedSetTest, EmptySetDeliversNothing) {
  SortedSet s;
  GetByScoreRangeOptions all;
  EXPECT_EQ(s.GetCount(), 0);
  EXPECT_TRUE(s.GetByScoreRange(all, -INFINITY, INFINITY).empty());
  EXPECT_EQ(s.CountByScoreRange(all, -INFINITY, INFINITY), 0);
  EXPECT_EQ(s.PopMin(), nullptr);
  EXPECT_EQ(s.PopMax(), nullptr);
  EXPECT_EQ(s.PeekMin(), nullptr);
  EXPECT_EQ(s.FindRank(""), 0);
  EXPECT_TRUE(s.GetByRankRange(1, -1, false).empty());
  EXPECT_EQ(s.ForEachByRankCursor(0, [](const SortedSetNode&) { return true; }), 0);
  EXPECT_EQ(s.DeleteByLexRange("-", "+", false, false, nullptr), 0);
  EXPECT_EQ(s.Level(), 1);
}

TEST(SortedSetTest, EqualScoresOrderByMemberBytes) {
  SortedSet s;
  for (const char* m : {"ba", "b", "a", ""}) EXPECT_TRUE(s.AddOrUpdate(m, 1));
  EXPECT_EQ(Keys(s.GetByRankRange(1, -1, false)), (std::vector<std::string>{"", "a", "b", "ba"}));
  EXPECT_EQ(Keys(s.GetByRankRange(-1, 1, true)), (std::vector<std::string>{"ba", "b", "a", ""}));
  GetByScoreRangeOptions all;
  EXPECT_EQ(Keys(s.GetByScoreRange(all, 2, 0)), (std::vector<std::string>{"ba", "b", "a", ""}));
  EXPECT_EQ(s.FindRank(""), 1);
  // Bytes compare unsigned: 0xff sorts after every ASCII member.
  s.AddOrUpdate("\xff", 1);
  EXPECT_EQ(s.GetByRank(-1)->Key(), "\xff");
}

TEST(SortedSetTest, UpdatesKeepOrMovePlace) {
  SortedSet s;
  s.AddOrUpdate("a", 0.0);
  EXPECT_FALSE(s.AddOrUpdate("a", -0.0));
  EXPECT_FALSE(std::signbit(s.GetByKey("a")->Score()));  // minus zero equals plus zero
  s.AddOrUpdate("b", 5);
  s.AddOrUpdate("c", 10);
  EXPECT_FALSE(s.AddOrUpdate("a", 20));  // moves past the others
  EXPECT_EQ(Keys(s.GetByRankRange(1, -1, false)), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_FALSE(s.AddOrUpdate("c", 6));  // keeps its place
  EXPECT_EQ(s.GetByKey("c")->Score(), 6);
  EXPECT_TRUE(s.AddOrIncrement("d"));
  EXPECT_FALSE(s.AddOrIncrement("b"));
  EXPECT_EQ(s.GetByKey("b")->Score(), 6);
  EXPECT_EQ(Keys(s.GetByRankRange(1, -1, false)), (std::vector<std::string>{"d", "b", "c", "a"}));
}

TEST(SortedSetTest, ScoreWalksAndCountsAgree) {
  SortedSet s;
  for (int i = 0; i < 10; ++i) s.AddOrUpdate(std::string(1, static_cast<char>('a' + i)), i);
  struct Case {
    double start, end;
    bool ex_start, ex_end;
    int64_t offset, limit;
    bool limit_set;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {2, 4, false, false, 0, 0, false, {"c", "d", "e"}},
      {2, 4, true, true, 0, 0, false, {"d"}},
      {4, 2, false, false, 0, 0, false, {"e", "d", "c"}},
      {4, 2, true, false, 0, 0, false, {"d", "c"}},
      {0, 9, false, false, 3, 2, true, {"d", "e"}},
      {9, 0, false, false, 3, 2, true, {"g", "f"}},
      {0, 9, false, false, 0, 0, true, {}},      // limit 0 delivers nothing
      {0, 9, false, false, 20, -1, true, {}},    // offset past the matches
      {-1, -10, false, false, 0, 0, false, {}},  // descending below every score
      {3, 3, false, false, 0, 0, false, {"d"}},
      {3, 3, true, false, 0, 0, false, {}},
      {-INFINITY, INFINITY, false, false, 8, -1, false, {"i", "j"}},
  };
  for (const Case& c : cases) {
    GetByScoreRangeOptions o{c.offset, c.limit, c.limit_set, c.ex_start, c.ex_end};
    EXPECT_EQ(Keys(s.GetByScoreRange(o, c.start, c.end)), c.want) << c.start << " " << c.end;
    EXPECT_EQ(s.CountByScoreRange(o, c.start, c.end), static_cast<int64_t>(c.want.size()))
        << c.start << " " << c.end;
  }
}

TEST(SortedSetTest, RangeRemovals) {
  SortedSet s;
  for (int i = 0; i < 10; ++i) s.AddOrUpdate(std::string(1, static_cast<char>('a' + i)), i);
  GetByScoreRangeOptions o;
  o.Offset = 1;
  o.Limit = 2;
  EXPECT_EQ(Keys(s.DeleteByScoreRange(o, 2, 8)), (std::vector<std::string>{"d", "e"}));
  EXPECT_EQ(Keys(s.DeleteByRankRange(-2, -1)), (std::vector<std::string>{"i", "j"}));
  std::vector<std::string> seen;
  EXPECT_EQ(s.DeleteByLexRange("[b", "(g", true, false,
                               [&](const SortedSetNode& n) {
                                 seen.emplace_back(n.Key());
                                 return true;
                               }),
            0);  // the brackets are the caller's to strip
  EXPECT_EQ(s.DeleteByLexRange("b", "g", true, false,
                               [&](const SortedSetNode& n) {
                                 seen.emplace_back(n.Key());
                                 return true;
                               }),
            3);
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(Keys(s.GetByRankRange(1, -1, false)), (std::vector<std::string>{"a", "g", "h"}));
  EXPECT_EQ(s.DeleteByLexRange("-", "-", false, false, nullptr), 0);
  EXPECT_EQ(s.DeleteByLexRange("-", "+", false, false, nullptr), 3);
  EXPECT_EQ(s.GetCount(), 0);
}

TEST(SortedSetTest, RankCursorWalk) {
  SortedSet s;
  for (int i = 0; i < 5; ++i) s.AddOrUpdate(std::to_string(i), i);
  std::vector<std::string> seen;
  auto take2 = [&](const SortedSetNode& n) {
    seen.emplace_back(n.Key());
    return seen.size() % 2 != 0;
  };
  EXPECT_EQ(s.ForEachByRankCursor(0, take2), 2);
  EXPECT_EQ(s.ForEachByRankCursor(2, take2), 4);
  EXPECT_EQ(s.ForEachByRankCursor(4, take2), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_EQ(s.ForEachByRankCursor(5, take2), 0);
  // A callback that stops on the last node also ends the walk.
  EXPECT_EQ(s.ForEachByRankCursor(4, [](const SortedSetNode&) { return false; }), 0);
  std::vector<std::string> rev;
  EXPECT_TRUE(s.ForEachByRankRange(-1, 2, true, [&](const SortedSetNode& n) {
    rev.emplace_back(n.Key());
    return true;
  }));
  EXPECT_EQ(rev, (std::vector<std::string>{"4", "3", "2", "1"}));
}

TEST(SortedSetTest, RandomChangesKeepSpansAndLevels) {
  std::mt19937_64 rng(7);
  SortedSet s;
  Ref ref;
  std::map<std::string, double> scores;
  for (int step = 0; step < 20000; ++step) {
    const std::string m = std::to_string(rng() % 500);
    const double score = static_cast<double>(rng() % 50);
    switch (rng() % 5) {
      case 0:
        if (auto it = scores.find(m); it != scores.end()) ref.erase({it->second, m});
        EXPECT_EQ(s.AddOrUpdate(m, score), !scores.contains(m));
        scores[m] = score;
        ref.insert({score, m});
        break;
      case 1: {
        // The store's path: one lookup, then the insert or the re-score of what it found.
        if (auto it = scores.find(m); it != scores.end()) ref.erase({it->second, m});
        const SortedSetNode* n = s.GetByKey(m);
        ASSERT_EQ(n != nullptr, scores.contains(m));
        if (n && rng() % 2) {
          s.UpdateScore(n, score);
          EXPECT_EQ(s.GetByKey(m), n);  // re-scored in place or moved, never reallocated
        } else if (n) {
          // Found by the probe that would have inserted it: the score stays as it was.
          bool inserted = true;
          EXPECT_EQ(s.FindOrInsert(m, score + 1, &inserted), n);
          EXPECT_FALSE(inserted);
          s.UpdateScore(n, score);
        } else if (rng() % 2) {
          const SortedSetNode* added = s.InsertAbsent(m, score);
          EXPECT_EQ(s.GetByKey(m), added);
        } else {
          bool inserted = false;
          const SortedSetNode* added = s.FindOrInsert(m, score, &inserted);
          EXPECT_TRUE(inserted);
          EXPECT_EQ(s.GetByKey(m), added);
          EXPECT_EQ(added->Score(), score);
        }
        scores[m] = score;
        ref.insert({score, m});
        break;
      }
      case 4: {
        const bool fresh = !scores.contains(m);
        const double next = fresh ? 1 : scores[m] + 1;
        if (!fresh) ref.erase({scores[m], m});
        EXPECT_EQ(s.AddOrIncrement(m), fresh);
        scores[m] = next;
        ref.insert({next, m});
        break;
      }
      case 2:
        if (auto it = scores.find(m); it != scores.end()) {
          ref.erase({it->second, m});
          scores.erase(it);
          ASSERT_NE(s.Remove(m), nullptr);
        } else {
          ASSERT_EQ(s.Remove(m), nullptr);
        }
        break;
      default:
        if (NodePtr n = rng() % 2 ? s.PopMin() : s.PopMax()) {
          ref.erase({n->Score(), std::string(n->Key())});
          scores.erase(std::string(n->Key()));
        }
    }
    if (step % 2000 == 0) ExpectMatches(s, ref);
  }
  ExpectMatches(s, ref);
  // Emptied, the top rungs go away again.
  while (s.PopMax()) {
  }
  EXPECT_EQ(s.Level(), 1);
}

// Members sharing long prefixes, as encoded records of one kind do: the set orders them from the
// bytes after the prefix they share, and that prefix shrinks as members sharing less arrive (one
// longer than the set skips, then shorter ones, then none). Members end inside and at the shared
// part, differ only by zero bytes or by bytes above 0x7f, and most share one score. Emptied, the
// set starts afresh with another prefix.
TEST(SortedSetTest, SharedPrefixesKeepBytewiseOrder) {
  std::mt19937_64 rng(5);
  SortedSet s;
  Ref ref;
  std::map<std::string, double> scores;
  const std::string alphabet(
      "\x00\x01"
      "a\x7f\x80\xff",
      6);
  auto tail = [&](size_t n) {
    std::string t;
    for (size_t i = 0; i < n; ++i) t.push_back(alphabet[rng() % alphabet.size()]);
    return t;
  };
  const std::string long_prefix(80, 'p');
  for (int round = 0; round < 2; ++round) {
    // Each phase's members share less with the earlier ones.
    const std::vector<std::string> prefixes = {
        long_prefix, long_prefix.substr(0, 40) + "q", long_prefix.substr(0, 9) + "\x01",
        round == 0 ? std::string("z") : std::string(), std::string(1, '\0')};
    for (const std::string& prefix : prefixes) {
      for (int step = 0; step < 1500; ++step) {
        const uint64_t op = rng() % 10;
        if (op < 6 || scores.empty()) {
          // A cut of the prefix (ending inside the shared part) or the prefix and a tail that
          // ends inside or past the next word.
          const std::string m = rng() % 8 == 0 ? prefix.substr(0, rng() % (prefix.size() + 1))
                                               : prefix + tail(rng() % 12);
          const double score = rng() % 4 == 0 ? static_cast<double>(rng() % 3) : 1.0;
          if (auto it = scores.find(m); it != scores.end()) ref.erase({it->second, m});
          s.AddOrUpdate(m, score);
          scores[m] = score;
          ref.insert({score, m});
        } else if (op < 8) {
          auto it = scores.begin();
          std::advance(it, static_cast<long>(rng() % scores.size()));
          const std::string m = it->first;
          ref.erase({it->second, m});
          scores.erase(it);
          ASSERT_NE(s.Remove(m), nullptr);
        } else {
          // A re-score among equal scores: in place or moved by its bytes.
          auto it = scores.begin();
          std::advance(it, static_cast<long>(rng() % scores.size()));
          const std::string m = it->first;
          ref.erase({it->second, m});
          it->second = it->second == 1.0 ? 2.0 : 1.0;
          ref.insert({it->second, m});
          s.AddOrUpdate(m, it->second);
        }
      }
      ExpectMatches(s, ref);
    }
    while (NodePtr n = s.PopMin()) {
      ASSERT_EQ(n->Key(), ref.begin()->second);
      ref.erase(ref.begin());
    }
    scores.clear();
  }
}

// A set of due times: members mostly land at or near the tail (later than all, or among equal
// scores there), the earliest are taken, and some are re-scored to the tail or back from it.
// Ranks, range walks and pops must stay exact through the tail's fingers.
TEST(SortedSetTest, TailAppendsKeepRanksExact) {
  std::mt19937_64 rng(11);
  SortedSet s;
  Ref ref;
  std::map<std::string, double> scores;
  double now = 0;
  int64_t made = 0;
  auto add = [&](const std::string& m, double score) {
    if (auto it = scores.find(m); it != scores.end()) ref.erase({it->second, m});
    s.AddOrUpdate(m, score);
    scores[m] = score;
    ref.insert({score, m});
  };
  auto any_member = [&]() {
    auto it = scores.begin();
    std::advance(it, static_cast<long>(rng() % scores.size()));
    return it->first;
  };
  for (int step = 0; step < 30000; ++step) {
    const uint64_t op = rng() % 20;
    if (op < 10 || scores.size() < 8) {
      // Due now or a little later; equal scores order by member bytes.
      if (rng() % 4 == 0) now += 1;
      add("m" + std::to_string(rng() % 100000) + "-" + std::to_string(made++), now + rng() % 3);
    } else if (op < 12) {
      if (NodePtr n = s.PopMin()) {
        ASSERT_EQ(n->Key(), ref.begin()->second);
        scores.erase(std::string(n->Key()));
        ref.erase(ref.begin());
      }
    } else if (op < 13) {
      NodePtr n = s.PopMax();
      ASSERT_NE(n, nullptr);
      ASSERT_EQ(n->Key(), ref.rbegin()->second);
      scores.erase(std::string(n->Key()));
      ref.erase(std::prev(ref.end()));
    } else if (op < 14) {
      // The tail removed by name.
      const std::string m = ref.rbegin()->second;
      ASSERT_NE(s.Remove(m), nullptr);
      scores.erase(m);
      ref.erase(std::prev(ref.end()));
    } else if (op < 16) {
      add(any_member(), now + 5);  // moved to the tail
    } else if (op < 17) {
      const std::string m = ref.rbegin()->second;  // a copy: add() changes ref
      add(m, now - 50);                            // the tail moved towards the head
    } else if (op < 18) {
      // A range removal that covers the tail.
      GetByScoreRangeOptions o;
      const double from = ref.rbegin()->first - 1;
      std::vector<std::string> want;
      for (auto it = ref.lower_bound({from, ""}); it != ref.end(); ++it) want.push_back(it->second);
      ASSERT_EQ(Keys(s.DeleteByScoreRange(o, from, INFINITY)), want);
      for (const std::string& m : want) {
        ref.erase({scores[m], m});
        scores.erase(m);
      }
    } else if (op < 19) {
      const std::string m = std::prev(ref.end())->second;
      ASSERT_EQ(Keys(s.DeleteByRankRange(-1, -1)), std::vector<std::string>{m});
      ref.erase({scores[m], m});
      scores.erase(m);
    } else {
      // Ranks near the tail and a descending walk from the top score.
      const auto& [score, m] = *ref.rbegin();
      ASSERT_EQ(s.FindRank(m), static_cast<int64_t>(ref.size()));
      GetByScoreRangeOptions o{0, 3, true, false, false};
      std::vector<std::string> want;
      for (auto it = ref.rbegin(); it != ref.rend() && want.size() < 3; ++it)
        want.push_back(it->second);
      ASSERT_EQ(Keys(s.GetByScoreRange(o, score, -INFINITY)), want);
    }
    if (step % 3000 == 0) ExpectMatches(s, ref);
  }
  ExpectMatches(s, ref);
  // Drained to empty and grown again through the same fingers.
  while (s.PopMin()) {
  }
  ref.clear();
  EXPECT_EQ(s.Level(), 1);
  for (int i = 0; i < 200; ++i) {
    s.AddOrUpdate(std::to_string(i), i / 3);
    ref.insert({i / 3, std::to_string(i)});
  }
  ExpectMatches(s, ref);
}

TEST(SortedSetTest, LevelsFollowOneInFour) {
  std::vector<int> counts(kMaxLevel + 1);
  for (int i = 0; i < 400000; ++i) counts[static_cast<size_t>(RandomLevel())]++;
  // About 3/4 stay at level 1 and 3/16 reach exactly level 2.
  EXPECT_NEAR(counts[1] / 400000.0, 0.75, 0.01);
  EXPECT_NEAR(counts[2] / 400000.0, 0.1875, 0.01);
}

}  // namespace
}  // namespace kv::util::sortedset

namespace kv::util::sortedset {
namespace {

// A set past kArenaMinLength cuts its nodes from an arena of its own, beside the older nodes from
// the heap: order and ranks hold across both, nodes removed and still held outlive the set, and
// every chunk goes back to the system once the set and those nodes are gone.
TEST(SortedSetTest, LargeSetGivesItsNodeMemoryBack) {
  const size_t mapped0 = NodeArena::MappedChunks();
  std::mt19937_64 rng(5);
  std::vector<NodePtr> kept;
  {
    SortedSet s;
    Ref ref;
    auto member = [&](uint64_t i) {
      return "task-" + std::to_string(i) + std::string(i % 90, 'x');
    };
    for (uint64_t i = 0; i < 40000; ++i) {
      const double score = static_cast<double>(rng() % 1000);
      s.AddOrUpdate(member(i), score);
      ref.insert({score, member(i)});
      if (i % 4 == 3) {  // a removal by name, by rank or by score in every four adds
        NodePtr gone;
        switch (rng() % 3) {
          case 0:
            gone = s.Remove(member(rng() % (i + 1)));
            break;
          case 1:
            gone = s.PopMin();
            break;
          default: {
            std::vector<NodePtr> range =
                s.DeleteByScoreRange({.Limit = 1, .LimitSet = true}, 500, 1000);
            if (!range.empty()) gone = std::move(range[0]);
          }
        }
        if (gone) {
          ref.erase({gone->Score(), std::string(gone->Key())});
          if (kept.size() < 50) kept.push_back(std::move(gone));
        }
      }
    }
    ExpectMatches(s, ref);
    EXPECT_GT(NodeArena::MappedChunks(), mapped0 + 1);
  }
  // The held nodes still read as they were when removed.
  for (const NodePtr& n : kept) EXPECT_EQ(n->Key().substr(0, 5), "task-");
  kept.clear();
  EXPECT_EQ(NodeArena::MappedChunks(), mapped0);
}

// The member map keeps each node's hash and places the node by it when it grows: members put in
// by each way of inserting, long ones sharing a long prefix as delayed messages do, are still
// found, ranked and removed by name after the map has grown many times past them.
TEST(SortedSetTest, MembersStayFoundAcrossMapGrowth) {
  SortedSet s;
  auto member = [](int i) {
    return std::string(100, 'q') + std::to_string(i) + std::string(static_cast<size_t>(i % 80), 'v');
  };
  constexpr int kMembers = 9000;
  for (int i = 0; i < kMembers; ++i) {
    const std::string m = member(i);
    bool inserted = false;
    switch (i % 4) {
      case 0:
        ASSERT_TRUE(s.AddOrUpdate(m, i));
        break;
      case 1:
        ASSERT_NE(s.InsertAbsent(m, i), nullptr);
        break;
      case 2:
        s.FindOrInsert(m, i, &inserted);
        ASSERT_TRUE(inserted);
        break;
      default:
        ASSERT_TRUE(s.AddOrIncrement(m));
        s.UpdateScore(s.GetByKey(m), i);
    }
  }
  ASSERT_EQ(s.GetCount(), kMembers);
  for (int i = 0; i < kMembers; ++i) {
    const SortedSetNode* n = s.GetByKey(member(i));
    ASSERT_NE(n, nullptr) << i;
    EXPECT_EQ(n->Score(), i);
    EXPECT_EQ(s.FindRank(member(i)), i + 1);
  }
  EXPECT_EQ(s.GetByKey(member(kMembers)), nullptr);
  // Half go by name, the rest from the head; each leaves the map (a second removal finds none).
  for (int i = 1; i < kMembers; i += 2) ASSERT_NE(s.Remove(member(i)), nullptr) << i;
  for (int i = 1; i < kMembers; i += 2) ASSERT_EQ(s.Remove(member(i)), nullptr) << i;
  for (int i = 0; i < kMembers; i += 2) {
    NodePtr n = s.PopMin();
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->Key(), member(i));
    EXPECT_EQ(s.GetByKey(member(i)), nullptr);
  }
  EXPECT_EQ(s.GetCount(), 0);
}

// Where no chunk can be mapped (the process's limit on mappings), a large set's nodes come from
// the heap: every add still succeeds and the set reads as it should; once mappings work again
// its later nodes come from its arena, and everything goes back with the set.
TEST(SortedSetTest, LargeSetWithoutMappingsTakesTheHeap) {
  const size_t mapped0 = NodeArena::MappedChunks();
  {
    SortedSet s;
    Ref ref;
    NodeArena::RefuseMappingsForTesting(true);
    for (uint64_t i = 0; i < 6000; ++i) {
      const std::string m = "m" + std::to_string(i);
      s.AddOrUpdate(m, static_cast<double>(i % 97));
      ref.insert({static_cast<double>(i % 97), m});
    }
    EXPECT_EQ(NodeArena::MappedChunks(), mapped0);
    NodeArena::RefuseMappingsForTesting(false);
    for (uint64_t i = 0; i < 3000; ++i) {
      NodePtr gone = s.Remove("m" + std::to_string(i * 2));
      ASSERT_TRUE(gone);
      ref.erase({gone->Score(), std::string(gone->Key())});
      const std::string m = "n" + std::to_string(i);
      s.AddOrUpdate(m, 5.0);
      ref.insert({5.0, m});
    }
    EXPECT_GT(NodeArena::MappedChunks(), mapped0);
    ExpectMatches(s, ref);
  }
  EXPECT_EQ(NodeArena::MappedChunks(), mapped0);
}

}  // namespace
}  // namespace kv::util::sortedset
