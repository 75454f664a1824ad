#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kv/engine/command_test_fixture.h"
#include "kv/engine/scan_state.h"
#include "kv/rdb/format.h"
#include "kv/rdb/writer.h"
#include "kv/store/hash_entry.h"
#include "kv/store/list_entry.h"
#include "kv/store/set_entry.h"
#include "kv/store/stream_entry.h"
#include "kv/store/string_entry.h"
#include "kv/store/zset_entry.h"
#include "kv/util/notify/notify.h"

namespace kv::engine {
namespace {

using namespace testing;

class KeyspaceCommandsTest : public testing::CommandTest {
 protected:
  KeyspaceCommandsTest() : CommandTest("keyspace") {}
  static void SetUpTestSuite() {
    store::RegisterStringEntryKind();
    store::RegisterListEntryKind();
    store::RegisterSetEntryKind();
    store::RegisterSortedSetEntryKind();
    store::RegisterHashEntryKind();
    store::RegisterStreamEntryKind();
  }
  // DUMP of `from`, RESTORE of it under `to`: the payload's type byte.
  int RoundTrip(const std::string& from, const std::string& to) {
    std::string p = Payload(from);
    EXPECT_EQ(Do({"RESTORE", to, "0", p}), kOK) << from;
    // The copy dumps to a payload of the same type and size (member order may differ).
    std::string again = Payload(to);
    EXPECT_EQ(again.size(), p.size()) << from;
    return p.empty() ? -1 : static_cast<uint8_t>(p[0]);
  }
  void Set(const std::string& k, const std::string& v) { ASSERT_EQ(Do({"SET", k, v}), kOK); }
  // Adds `names` to the hash (with HSET) or set (SADD) `key`.
  void AddNames(const std::string& add, const std::string& key,
                const std::vector<std::string>& names) {
    std::vector<std::string> argv = {add, key};
    for (const std::string& n : names) {
      argv.push_back(n);
      if (add == "HSET") argv.push_back("v");
    }
    ASSERT_EQ(Do(argv), Int(static_cast<int64_t>(names.size()))) << add;
  }
  // The DUMP payload of a key, out of its bulk reply.
  std::string Payload(const std::string& k) {
    std::string r = Do({"DUMP", k});
    size_t len = std::stoul(r.substr(1));
    return r.substr(r.find("\r\n") + 2, len);
  }
};

// A function-library value under the reserved library key, standing for the library store.
class LibraryStandIn final : public store::Entry {
 public:
  store::EntryKind Kind() const override { return store::EntryKind::kLibrary; }
  std::string_view Type() const override { return "library"; }
  std::shared_ptr<Entry> Duplicate() const override { return std::make_shared<LibraryStandIn>(); }
  int64_t MemoryCost() const override { return 64; }
};

TEST(ScanState, CursorsAreFnv1OfTheSeekKey) {
  // FNV-1 (multiply, then XOR), not FNV-1a.
  EXPECT_EQ(ScanCursorOf(""), 14695981039346656037ULL);
  EXPECT_EQ(ScanCursorOf("a"), (14695981039346656037ULL * 1099511628211ULL) ^ 'a');
  ScanState s;
  EXPECT_EQ(s.seekKey(0), std::optional<std::string>(""));
  EXPECT_FALSE(s.seekKey(7).has_value());
  s.addCursor(7, "key");
  EXPECT_EQ(s.seekKey(7), std::optional<std::string>("key"));
  EXPECT_EQ(s.memorySize(), 3u + 16u);
  s.merge({{7, "aaa"}, {8, "zzz"}});
  EXPECT_EQ(s.seekKey(7), std::optional<std::string>("aaa"));  // the smaller key wins
  s.merge({{7, "bbb"}});
  EXPECT_EQ(s.seekKey(7), std::optional<std::string>("aaa"));
  s.evict(std::chrono::hours(1));
  EXPECT_EQ(s.toMap().size(), 2u);
  s.evict(std::chrono::milliseconds(-1));
  EXPECT_TRUE(s.toMap().empty());
  EXPECT_EQ(s.memorySize(), 0u);
}

TEST_F(KeyspaceCommandsTest, ScanCursorsLiveOnTheServer) {
  for (int i = 0; i < 30; ++i) Set("k" + std::to_string(100 + i), "v");
  std::string page = Do({"SCAN", "0", "COUNT", "10"});
  // The cursor names the key the next page starts at.
  std::string cursor = std::to_string(ScanCursorOf("k110"));
  EXPECT_EQ(page.substr(0, page.find("*10")), "*2\r\n" + Bulk(cursor));
  EXPECT_EQ(engine->CommandMetricsReading().ScanStateSize, 4u + 16u);
  // An evicted cursor is an error, never a false end.
  engine->ScanState().evict(std::chrono::milliseconds(-1));
  EXPECT_EQ(Do({"SCAN", cursor}),
            Err("ERR unknown or expired SCAN cursor, start a new scan with cursor 0"));
  // Option errors.
  EXPECT_EQ(Do({"SCAN"}), Err("ERR wrong number of arguments for 'scan' command"));
  EXPECT_EQ(Do({"SCAN", "abc"}), Err("ERR invalid cursor"));
  EXPECT_EQ(Do({"SCAN", "0", "COUNT", "x"}), Err("ERR value is not an integer or out of range"));
  EXPECT_EQ(Do({"SCAN", "0", "TYPE", "index"}), Err("ERR syntax error"));
  EXPECT_EQ(Do({"SCAN", "0", "BOGUS"}), Err("ERR syntax error"));
  // A pattern that does not compile is refused, not answered as an empty keyspace.
  EXPECT_EQ(Do({"SCAN", "0", "MATCH", "k[9-0]"}),
            Err("ERR failed to scan keys: invalid glob pattern"));
  EXPECT_EQ(Do({"KEYS", "k[9-0]"}), Err("ERR failed to scan keys: invalid glob pattern"));
  EXPECT_EQ(Do({"SCAN", "0", "TYPE", "STRING", "MATCH", "k10?", "COUNT", "0"}).substr(0, 6),
            "*2\r\n$1");
}

// The cursor and names of a collection walk's page ([cursor, [name, ...]]); with pairs, every
// other element is a value or score and is left out.
std::pair<std::string, std::vector<std::string>> WalkPage(const std::string& reply, bool pairs) {
  size_t at = reply.find("\r\n") + 2;  // past "*2"
  auto bulk = [&] {
    const size_t len = std::stoul(reply.substr(at + 1));
    at = reply.find("\r\n", at) + 2;
    std::string b = reply.substr(at, len);
    at += len + 2;
    return b;
  };
  std::string cursor = bulk();
  const size_t n = std::stoul(reply.substr(at + 1));
  at = reply.find("\r\n", at) + 2;
  std::vector<std::string> names;
  for (size_t i = 0; i < n; ++i) {
    std::string b = bulk();
    if (!pairs || i % 2 == 0) names.push_back(std::move(b));
  }
  return {cursor, names};
}

// Walks `key` with `scan` (COUNT 7) from cursor 0 on the fixture's connection, deleting each
// page with `del` and running `between` after each page: the names met, each once. The walk
// must end within `max_pages`.
std::set<std::string> WalkDeletingEachPage(
    const std::function<std::string(std::vector<std::string>)>& run, const std::string& scan,
    const std::string& del, const std::string& key, bool pairs, int max_pages,
    const std::function<void()>& between = {}) {
  std::set<std::string> seen;
  std::string cursor = "0";
  for (int pages = 0; pages < max_pages; ++pages) {
    auto [next, names] = WalkPage(run({scan, key, cursor, "COUNT", "7"}), pairs);
    std::vector<std::string> argv = {del, key};
    for (const std::string& n : names) {
      EXPECT_TRUE(seen.insert(n).second) << scan << " " << n;
      argv.push_back(n);
    }
    if (!names.empty()) {
      EXPECT_EQ(run(argv), ":" + std::to_string(names.size()) + "\r\n") << scan;
    }
    if (between) between();
    cursor = next;
    if (cursor == "0") break;
  }
  EXPECT_EQ(cursor, "0") << scan << ": the walk ends";
  return seen;
}

// A walk that deletes each page as it goes (HSCAN, then HDEL of the page) meets every name. A
// cursor is a position, which such deletes shift: each page of the connection's walk goes on
// after the last name it answered (without that, half the names were skipped).
TEST_F(KeyspaceCommandsTest, CollectionWalksThatDeleteEachPageMeetEveryName) {
  struct Case {
    const char* scan;
    const char* add;
    const char* del;
    bool pairs;
  };
  for (const Case& c : {Case{"HSCAN", "HSET", "HDEL", true}, Case{"SSCAN", "SADD", "SREM", false},
                        Case{"ZSCAN", "ZADD", "ZREM", true}}) {
    const std::string key = std::string("walk-") + c.scan;
    for (int i = 0; i < 100; ++i) {
      const std::string name = "n" + std::to_string(100 + (i * 37) % 100);
      std::vector<std::string> add = {c.add, key};
      if (c.add == std::string("ZADD")) add.push_back(std::to_string(i % 5));
      add.push_back(name);
      if (c.add == std::string("HSET")) add.push_back("v");
      ASSERT_EQ(Do(add), Int(1)) << c.scan;
    }
    // Another connection's walk of the same key, one page in, is left as it stands.
    auto other = Authed();
    EXPECT_EQ(WalkPage(Do(*other, {c.scan, key, "0", "COUNT", "7"}), c.pairs).first, "7");
    auto run = [&](std::vector<std::string> argv) { return Do(std::move(argv)); };
    EXPECT_EQ(WalkDeletingEachPage(run, c.scan, c.del, key, c.pairs, 100).size(), 100u) << c.scan;
  }
}

// What a connection's walks leave behind stands for no other walk: a walk given up half way
// does not steer a new walk of the key (which met none of the names added after the old one's
// page), and a walk stays known while more than eight others start and end between its pages
// (places went round in turn, so its deletes made it skip names).
TEST_F(KeyspaceCommandsTest, CollectionWalksAreNotSteeredByOthersOnTheirConnection) {
  struct Case {
    const char* scan;
    const char* add;
    const char* del;
    bool pairs;
  };
  auto add = [&](const Case& c, const std::string& key, const std::string& name) {
    std::vector<std::string> argv = {c.add, key};
    if (c.add == std::string("ZADD")) argv.push_back("1");
    argv.push_back(name);
    if (c.add == std::string("HSET")) argv.push_back("v");
    return Do(argv);
  };
  for (const Case& c : {Case{"HSCAN", "HSET", "HDEL", true}, Case{"SSCAN", "SADD", "SREM", false},
                        Case{"ZSCAN", "ZADD", "ZREM", true}}) {
    const std::string key = std::string("steer-") + c.scan;
    for (int i = 10; i < 40; ++i) ASSERT_EQ(add(c, key, "f" + std::to_string(i)), Int(1));
    // Given up after one page.
    ASSERT_EQ(WalkPage(Do({c.scan, key, "0", "COUNT", "10"}), c.pairs).first, "10");
    for (int i = 0; i < 5; ++i) ASSERT_EQ(add(c, key, "a" + std::to_string(i)), Int(1));
    std::set<std::string> seen;
    std::string cursor = "0";
    for (int pages = 0; pages < 10; ++pages) {
      auto [next, names] = WalkPage(Do({c.scan, key, cursor, "COUNT", "10"}), c.pairs);
      for (const std::string& n : names) EXPECT_TRUE(seen.insert(n).second) << c.scan << " " << n;
      cursor = next;
      if (cursor == "0") break;
    }
    EXPECT_EQ(seen.size(), 35u) << c.scan;

    // A walk deleting its pages, with nine whole walks of other keys between each two pages.
    for (int k = 0; k < 9; ++k) ASSERT_EQ(add(c, key + "-small" + std::to_string(k), "x"), Int(1));
    auto run = [&](std::vector<std::string> argv) { return Do(std::move(argv)); };
    auto nine_walks = [&] {
      for (int k = 0; k < 9; ++k) Do({c.scan, key + "-small" + std::to_string(k), "0"});
    };
    EXPECT_EQ(WalkDeletingEachPage(run, c.scan, c.del, key, c.pairs, 20, nine_walks).size(), 35u)
        << c.scan;
  }
}

// A member whose score changes during a walk of its sorted set is met once: moved behind the
// walk it was never met, moved ahead it was met twice.
TEST_F(KeyspaceCommandsTest, SortedSetWalksMeetMembersWhoseScoresChangeOnce) {
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(Do({"ZADD", "board", std::to_string(i), "m" + std::to_string(i)}), Int(1));
  }
  std::vector<std::string> seen;
  std::string cursor = "0";
  for (int pages = 0; pages < 10; ++pages) {
    auto [next, names] = WalkPage(Do({"ZSCAN", "board", cursor, "COUNT", "10"}), true);
    seen.insert(seen.end(), names.begin(), names.end());
    if (pages == 0) {  // before the walk's second page
      Do({"ZINCRBY", "board", "-1000", "m21"});
      Do({"ZINCRBY", "board", "1000", "m4"});
    }
    if (pages == 1) {
      Do({"ZINCRBY", "board", "-1000", "m20"});
      Do({"ZINCRBY", "board", "1000", "m3"});
    }
    cursor = next;
    if (cursor == "0") break;
  }
  std::set<std::string> once(seen.begin(), seen.end());
  EXPECT_EQ(once.size(), seen.size()) << "none twice";
  EXPECT_EQ(once.size(), 25u);
  EXPECT_TRUE(once.count("m20"));
  EXPECT_TRUE(once.count("m21"));
}

// A page whose every member was removed leaves the walk where it stood: when the set is then
// replaced (RESTORE REPLACE, or a load from disk), the walk goes on after the last member it
// met, not from a score of 0 (with negative scores it ended at once, with positive ones it
// started again).
TEST_F(KeyspaceCommandsTest, CollectionWalksKeepTheirPlaceAcrossEmptyPagesAndReplacedSets) {
  struct Case {
    const char* scan;
    const char* add;
    const char* del;
    bool pairs;
    int n;
  };
  for (const Case& c :
       {Case{"ZSCAN", "ZADD", "ZREM", true, 1100}, Case{"HSCAN", "HSET", "HDEL", true, 3000},
        Case{"SSCAN", "SADD", "SREM", false, 3000}}) {
    SCOPED_TRACE(c.scan);
    const std::string key = std::string("hole-") + c.scan;
    auto name = [](int i) { return "m" + std::to_string(10000 + i); };
    for (int i = 0; i < c.n; ++i) {
      std::vector<std::string> argv = {c.add, key};
      if (c.add == std::string("ZADD")) argv.push_back(std::to_string(i - 5000));
      argv.push_back(name(i));
      if (c.add == std::string("HSET")) argv.push_back("v");
      ASSERT_EQ(Do(argv), Int(1));
    }
    std::set<std::string> seen;
    auto page = [&](const std::string& cursor) {
      auto [next, names] = WalkPage(Do({c.scan, key, cursor, "COUNT", "10"}), c.pairs);
      for (const std::string& n : names) EXPECT_TRUE(seen.insert(n).second) << n;
      return next;
    };
    std::string cursor = page(page("0"));  // two pages: the walk has its snapshot
    // Every name the next page would visit goes (the page visits at most 1000 names).
    std::vector<std::string> del = {c.del, key};
    for (int i = 20; i < c.n - 80; ++i) del.push_back(name(i));
    ASSERT_EQ(Do(del), Int(c.n - 100));
    cursor = page(cursor);
    if (c.scan == std::string("ZSCAN")) {
      ASSERT_TRUE(seen.size() == 20u) << "the page after the removed ones was empty";
    }
    // The set replaced by a copy of itself.
    const std::string dump = Payload(key);
    ASSERT_EQ(Do({"RESTORE", key, "0", dump, "REPLACE"}), kOK);
    for (int pages = 0; pages < 100 && cursor != "0"; ++pages) cursor = page(cursor);
    EXPECT_EQ(cursor, "0");
    EXPECT_EQ(seen.size(), 100u) << "every name present throughout, once";
  }
}

// The walks of large hashes and sets, asked one page at a time on one connection.
struct LargeWalk {
  const char* scan;
  const char* add;
  const char* del;
  bool pairs;
};
constexpr LargeWalk kLargeWalks[] = {{"HSCAN", "HSET", "HDEL", true},
                                     {"SSCAN", "SADD", "SREM", false}};

std::vector<std::string> Names(const std::string& prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// A walk of a large collection copies its names for the first two pages only, then reads the
// rest from the snapshot it took: without one, each page copied (and ordered) every name, so a
// walk cost names * pages. The cursors are the same positions either way; the snapshot goes
// when the walk ends or its connection does, and with the budget spent the walk pages as before.
TEST_F(KeyspaceCommandsTest, LargeCollectionWalksCopyTheirNamesOnce) {
  clients::ScanSnapshotBudget& budget = *engine->ScanSnapshots();
  constexpr int kNames = 5000;
  for (const LargeWalk& w : kLargeWalks) {
    const std::string key = std::string("large-") + w.scan;
    AddNames(w.add, key, Names("n", 10000, 10000 + kNames));
    for (const bool spent : {false, true}) {
      budget.SetLimit(spent ? 0 : clients::kScanSnapshotBudgetBytes);
      const int64_t copied = budget.Copied();
      std::vector<std::string> seen;
      std::string cursor = "0";
      int pages = 0;
      do {
        auto [next, names] = WalkPage(Do({w.scan, key, cursor, "COUNT", "10"}), w.pairs);
        ++pages;
        ASSERT_EQ(names.size(), 10u) << w.scan;
        seen.insert(seen.end(), names.begin(), names.end());
        cursor = next;
        if (pages < 3) {
          EXPECT_EQ(cursor, std::to_string(10 * pages)) << w.scan;
        } else if (pages == 3) {
          EXPECT_EQ(budget.Used() > 0, !spent) << w.scan;
        }
      } while (cursor != "0" && pages < 1000);
      EXPECT_EQ(seen, Names("n", 10000, 10000 + kNames)) << w.scan << " spent " << spent;
      EXPECT_EQ(budget.Copied() - copied, spent ? int64_t{kNames} * pages : 2 * kNames)
          << w.scan << " spent " << spent;
      EXPECT_EQ(budget.Used(), 0) << w.scan;
    }
    // A walk left half-way gives its snapshot back when its connection ends.
    budget.SetLimit(clients::kScanSnapshotBudgetBytes);
    auto other = Authed();
    std::string cursor = WalkPage(Do(*other, {w.scan, key, "0", "COUNT", "10"}), w.pairs).first;
    WalkPage(Do(*other, {w.scan, key, cursor, "COUNT", "10"}), w.pairs);
    EXPECT_GT(budget.Used(), 0) << w.scan;
    other.reset();
    EXPECT_EQ(budget.Used(), 0) << w.scan;
  }
}

// A walk that pages from a snapshot still answers only what the collection holds: names deleted
// ahead of it are not answered, every name present throughout is answered once, and a key
// deleted and made again is walked on from the last name answered, in its new names only.
TEST_F(KeyspaceCommandsTest, LargeCollectionWalksFollowChangesMidWalk) {
  for (const LargeWalk& w : kLargeWalks) {
    const std::string key = std::string("changing-") + w.scan;
    AddNames(w.add, key, Names("n", 10000, 13000));
    std::set<std::string> seen;
    auto page = [&](std::string& cursor) {
      auto [next, names] = WalkPage(Do({w.scan, key, cursor, "COUNT", "50"}), w.pairs);
      for (const std::string& n : names) EXPECT_TRUE(seen.insert(n).second) << w.scan << " " << n;
      cursor = next;
      return names;
    };
    std::string cursor = "0";
    for (int i = 0; i < 4; ++i) page(cursor);  // n10000 .. n10199
    // Deletes every third name ahead and adds names between the old ones.
    std::vector<std::string> gone, added;
    for (int i = 10300; i < 13000; i += 3) gone.push_back("n" + std::to_string(i));
    for (int i = 10300; i < 13000; i += 7) added.push_back("n" + std::to_string(i) + "x");
    std::vector<std::string> del = {w.del, key};
    del.insert(del.end(), gone.begin(), gone.end());
    ASSERT_EQ(Do(del), Int(static_cast<int64_t>(gone.size())));
    AddNames(w.add, key, added);
    for (int i = 0; i < 1000 && cursor != "0"; ++i) page(cursor);
    EXPECT_EQ(cursor, "0") << w.scan;
    for (const std::string& n : gone) EXPECT_FALSE(seen.count(n)) << w.scan << " " << n;
    for (const std::string& n : Names("n", 10000, 13000)) {
      if (!std::count(gone.begin(), gone.end(), n)) {
        EXPECT_TRUE(seen.count(n)) << w.scan << " " << n;
      }
    }

    // Deleted and made again half-way: its old names after the walk's place are not answered.
    ASSERT_EQ(Do({"DEL", key}), Int(1));
    AddNames(w.add, key, Names("n", 10000, 13000));
    seen.clear();
    cursor = "0";
    std::vector<std::string> last;
    for (int i = 0; i < 30; ++i) last = page(cursor);  // up to n11499
    ASSERT_EQ(last.back(), "n11499") << w.scan;
    ASSERT_EQ(Do({"DEL", key}), Int(1));
    std::vector<std::string> fresh = Names("n", 11000, 11600);  // some answered already
    for (int i = 11000; i < 14000; i += 2) fresh.push_back("p" + std::to_string(i));
    AddNames(w.add, key, fresh);
    std::set<std::string> after;
    for (int i = 0; i < 1000 && cursor != "0"; ++i) {
      for (const std::string& n : page(cursor)) after.insert(n);
    }
    std::set<std::string> want;
    for (const std::string& n : fresh) {
      if (n > "n11499") want.insert(n);
    }
    EXPECT_EQ(after, want) << w.scan;
    ASSERT_EQ(Do({"DEL", key}), Int(1));
  }
}

TEST_F(KeyspaceCommandsTest, ScanRetriesThroughSparseMatches) {
  // 15000 keys that do not match sort before the only one that does: a page visits at most
  // 11000 keys (one call and ten retries), so the first page is empty with a cursor.
  for (int i = 0; i < 15000; ++i) {
    ASSERT_EQ(Do({"SET", "a" + std::to_string(100000 + i), "v"}), kOK);
  }
  Set("zz-match", "v");
  std::string first = Do({"SCAN", "0", "MATCH", "*match"});
  ASSERT_EQ(first.find("*2\r\n"), 0u);
  EXPECT_NE(first.find("*0\r\n"), std::string::npos) << first;
  std::string cursor = first.substr(first.find("\r\n", 4) + 2);
  cursor = cursor.substr(0, cursor.find("\r\n"));
  EXPECT_NE(cursor, "0");
  std::string second = Do({"SCAN", cursor, "MATCH", "*match"});
  EXPECT_EQ(second, Arr({Bulk("0"), Bulks({"zz-match"})}));
  // A literal prefix starts the walk at the prefix and ends it past the prefix.
  Set("a*b", "v");
  EXPECT_EQ(Do({"SCAN", "0", "MATCH", "a\\*b"}), Arr({Bulk("0"), Bulks({"a*b"})}));
}

TEST_F(KeyspaceCommandsTest, KeysAndScanFollowTheGlobRules) {
  const std::string e = "\xc3\xa9";  // one character, two bytes
  for (const std::string& k :
       {std::string("ab"), std::string("h[]llo"), e, std::string("["), std::string("a"),
        std::string("m"), std::string("z"), std::string("ab\\c\\"), std::string("abc")}) {
    Set(k, "v");
  }
  auto list = [](const std::vector<std::string>& keys) {
    std::string out = "*" + std::to_string(keys.size()) + "\r\n";
    for (const std::string& k : keys) out += Bulk(k);
    return out;
  };
  const struct {
    std::string glob;
    std::vector<std::string> keys;  // in byte order
  } cases[] = {
      {"a[b", {"ab"}},
      {"[[]", {"["}},
      {"[", {"["}},
      {"h[]llo", {"h[]llo"}},
      {"?", {"[", "a", "m", "z", e}},
      {"[^a-m]", {"[", "z", e}},
      {"ab\\c\\", {"ab\\c\\"}},  // untranslatable: only its own text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Do({"KEYS", c.glob}), list(c.keys)) << c.glob;
    EXPECT_EQ(Do({"SCAN", "0", "MATCH", c.glob, "COUNT", "100"}), Arr({Bulk("0"), list(c.keys)}))
        << c.glob;
  }
  for (const std::string g : {"[z-a]", "a*[b-a]"}) {
    EXPECT_EQ(Do({"KEYS", g}), Err("ERR failed to scan keys: invalid glob pattern")) << g;
    EXPECT_EQ(Do({"SCAN", "0", "MATCH", g}), Err("ERR failed to scan keys: invalid glob pattern"))
        << g;
  }
}

// A walk while another connection keeps adding and deleting keys: every key present throughout
// is returned exactly once.
TEST_F(KeyspaceCommandsTest, ScanWhileWritersChurn) {
  std::set<std::string> steady;
  for (int i = 0; i < 2000; ++i) {
    std::string k = "s" + std::to_string(10000 + i);
    Set(k, "v");
    steady.insert(k);
  }
  std::atomic<bool> stop{false};
  auto writer_client = Authed();
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      std::string k = "c" + std::to_string(i % 500) + (i % 2 ? "x" : "");
      Do(*writer_client, {"SET", k, "v"});
      Do(*writer_client, {"DEL", "c" + std::to_string((i + 250) % 500)});
    }
  });
  std::multiset<std::string> seen;
  std::string cursor = "0";
  do {
    std::string r = Do({"SCAN", cursor, "COUNT", "50", "MATCH", "s*"});
    // *2, the cursor bulk, then the array of keys.
    size_t p = r.find("\r\n", 4) + 2;
    size_t len_at = r.find("\r\n", p);
    cursor = r.substr(p, len_at - p);
    p = r.find("\r\n", len_at + 2) + 2;
    while (p < r.size()) {
      size_t e = r.find("\r\n", p);
      size_t n = std::stoul(r.substr(p + 1, e - p - 1));
      seen.insert(r.substr(e + 2, n));
      p = e + 2 + n + 2;
    }
  } while (cursor != "0");
  stop = true;
  writer.join();
  EXPECT_EQ(seen.size(), steady.size());
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), steady);
}

// A hash whose every field has expired is gone, as a key whose own expiry has passed: KEYS,
// SCAN (with or without TYPE) and RANDOMKEY pass over it at once, before any purge took it out;
// a hash with a field left live stays listed.
TEST_F(KeyspaceCommandsTest, HashesWhoseEveryFieldExpiredLeaveTheListingsAtOnce) {
  ASSERT_EQ(Do({"HSET", "hx", "f1", "v", "f2", "v"}), Int(2));
  ASSERT_EQ(Do({"HSET", "hy", "f1", "v", "f2", "v"}), Int(2));
  ASSERT_EQ(Do({"HPEXPIRE", "hx", "20", "FIELDS", "2", "f1", "f2"}), "*2\r\n:1\r\n:1\r\n");
  ASSERT_EQ(Do({"HPEXPIRE", "hy", "20", "FIELDS", "1", "f1"}), "*1\r\n:1\r\n");
  ASSERT_EQ(Do({"KEYS", "h*"}), Bulks({"hx", "hy"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  ASSERT_EQ(Do({"EXISTS", "hx"}), Int(0));
  EXPECT_EQ(Do({"KEYS", "*"}), Bulks({"hy"}));
  EXPECT_EQ(Do({"SCAN", "0"}), Arr({Bulk("0"), Bulks({"hy"})}));
  EXPECT_EQ(Do({"SCAN", "0", "TYPE", "hash"}), Arr({Bulk("0"), Bulks({"hy"})}));
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Do({"RANDOMKEY"}), Bulk("hy"));
  ASSERT_EQ(Do({"HPEXPIRE", "hy", "20", "FIELDS", "1", "f2"}), "*1\r\n:1\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(Do({"KEYS", "*"}), "*0\r\n");
  EXPECT_EQ(Do({"RANDOMKEY"}), kNull);
}

// And the first command that reads it takes it out of the keyspace, as it takes out a key whose
// own expiry has passed: DBSIZE stops counting it then, not at the next purge.
TEST_F(KeyspaceCommandsTest, AReadOfAHashWhoseEveryFieldExpiredTakesItOut) {
  ASSERT_EQ(Do({"HSET", "hx", "f1", "v", "f2", "v"}), Int(2));
  ASSERT_EQ(Do({"HPEXPIRE", "hx", "10", "FIELDS", "2", "f1", "f2"}), "*2\r\n:1\r\n:1\r\n");
  ASSERT_EQ(Do({"EXPIRE", "hx", "1000"}), Int(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(Do({"HLEN", "hx"}), Int(0));
  EXPECT_EQ(Do({"DBSIZE"}), Int(0));
  ASSERT_EQ(Do({"HSET", "hx", "f1", "v"}), Int(1));
  EXPECT_EQ(Do({"TTL", "hx"}), Int(-1)) << "a new key, without the expiry of the one that went";
  EXPECT_EQ(Do({"DBSIZE"}), Int(1));
}

TEST_F(KeyspaceCommandsTest, FlushKeepsFunctionLibraries) {
  Set("a", "1");
  engine->Store().setNewEntry(store::libraryKey(), std::make_shared<LibraryStandIn>());
  EXPECT_EQ(Do({"DBSIZE"}), Int(1));
  EXPECT_EQ(Do({"FLUSHALL"}), kOK);
  EXPECT_EQ(Do({"DBSIZE"}), Int(0));
  EXPECT_EQ(Do({"EXISTS", "a"}), Int(0));
  EXPECT_NE(engine->Store().GetEntry(store::libraryKey()).first, nullptr);
  EXPECT_EQ(Do({"FLUSHDB", "ASYNC", "SYNC"}), Err("ERR syntax error"));
}

TEST_F(KeyspaceCommandsTest, WaitInsideMultiAnswersAtOnce) {
  EXPECT_EQ(Do({"MULTI"}), kOK);
  EXPECT_EQ(Do({"WAIT", "5", "0"}), "+QUEUED\r\n");
  EXPECT_EQ(Do({"EXEC"}), Arr({Int(0)}));
  EXPECT_EQ(Do({"WAIT", "1"}), Err("ERR wrong number of arguments for 'wait' command"));
  EXPECT_EQ(Do({"WAIT", "x", "0"}), Err("ERR value is not an integer or out of range"));
  EXPECT_EQ(Do({"WAITAOF", "-1", "0", "0"}),
            Err("ERR value is out of range, value must between 0 and 1"));
  EXPECT_EQ(Do({"WAITAOF", "0", "0", "0"}), Arr({Int(1), Int(0)}));
  // A refused argument fails the transaction.
  EXPECT_EQ(Do({"MULTI"}), kOK);
  EXPECT_EQ(Do({"DEL"}), Err("ERR wrong number of arguments for 'del' command"));
  EXPECT_EQ(Do({"EXEC"}).substr(0, 11), "-EXECABORT ");
}

// A client whose connection can go away while a command of it waits.
class LeavingClient final : public clients::ByteBufferClient {
 public:
  bool CheckAlive() override { return alive.load(); }
  std::atomic<bool> alive{true};
};

// A wait without limit ends when its client leaves, and when the engine stops, instead of
// keeping the connection's thread for ever.
TEST_F(KeyspaceCommandsTest, WaitsWithoutLimitEndWhenTheClientLeavesOrTheEngineStops) {
  for (std::vector<std::string> cmd :
       {std::vector<std::string>{"WAIT", "1", "0"}, {"WAITAOF", "0", "1", "0"}}) {
    LeavingClient c;
    ASSERT_EQ(Do(c, {"AUTH", kPassword}), kOK);
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      Do(c, cmd);
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load()) << cmd[0];
    c.alive = false;
    waiter.join();  // nobody reads an answer now
  }
  auto c = Authed();
  std::string reply;
  std::thread waiter([&] { reply = Do(*c, {"WAIT", "1", "0"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  engine->Stop();
  waiter.join();
  EXPECT_EQ(reply, Int(0));
}

// A time-out too large for the clock (seconds as a double beyond the nanosecond range, or
// just past it) waits without limit: the command is still waiting later and is served by
// the next write to its key.
TEST_F(KeyspaceCommandsTest, BlockingTimeoutsBeyondTheClockWaitForTheirKey) {
  struct {
    std::vector<std::string> wait, write;
    std::string served;
  } cases[] = {
      {{"BLPOP", "l1", "1e400"}, {"LPUSH", "l1", "a"}, Arr({Bulk("l1"), Bulk("a")})},
      {{"BRPOP", "l2", "9223372037"}, {"LPUSH", "l2", "b"}, Arr({Bulk("l2"), Bulk("b")})},
      {{"BLMOVE", "l3", "d3", "LEFT", "RIGHT", "9223372037"}, {"LPUSH", "l3", "c"}, Bulk("c")},
      {{"BZPOPMIN", "z1", "1e300"},
       {"ZADD", "z1", "1", "m"},
       Arr({Bulk("z1"), Bulk("m"), Bulk("1")})},
      {{"XREAD", "BLOCK", "9223372036854775807", "STREAMS", "x1", "$"},
       {"XADD", "x1", "1-1", "f", "v"},
       Arr({Arr({Bulk("x1"), Arr({Arr({Bulk("1-1"), Bulks({"f", "v"})})})})})},
  };
  for (const auto& c : cases) {
    auto blocked = Authed();
    std::atomic<bool> done{false};
    std::string reply;
    std::thread waiter([&] {
      reply = Do(*blocked, c.wait);
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done.load()) << c.wait[0] << " answered " << reply;
    Do(c.write);
    waiter.join();
    EXPECT_EQ(reply, c.served) << c.wait[0];
  }
}

// An expiry beyond the clock's range is as far ahead as the stored units reach; the key keeps
// an expiry.
TEST_F(KeyspaceCommandsTest, ExpiriesBeyondTheClockAreClamped) {
  constexpr int64_t kFurthest = 4294967295LL * 50 / 1000;  // seconds the units reach
  for (std::vector<std::string> cmd : {std::vector<std::string>{"EXPIRE", "k", "8000000000"},
                                       {"PEXPIRE", "k", "9223372036854775807"},
                                       {"EXPIREAT", "k", "9223372036854775807"}}) {
    Set("k", "v");
    EXPECT_EQ(Do(cmd), Int(1)) << cmd[0];
    std::string ttl = Do({"TTL", "k"});
    ASSERT_EQ(ttl[0], ':') << cmd[0];
    int64_t left = std::stoll(ttl.substr(1));
    EXPECT_GE(left, kFurthest - 5) << cmd[0];
    EXPECT_LE(left, kFurthest + 1) << cmd[0];
  }
}

TEST_F(KeyspaceCommandsTest, Notifications) {
  using namespace util::notify;
  auto sub = Authed();
  Do(*sub, {"PSUBSCRIBE", "__keyspace@0__:*"});
  auto events = [&] { return KeyspaceEvents(*sub); };
  events();
  ASSERT_TRUE(engine->Notifier().Update(kKeyspace | kAll | kKeyMiss | kNew).first);
  Set("a", "1");
  Set("b", "2");
  events();
  std::string payload = Payload("a");
  struct Case {
    std::vector<std::string> argv;
    const char* want;
  } cases[] = {
      {{"DEL", "a", "b", "a"}, "a:del b:del "},
      {{"RESTORE", "a", "0", payload}, "a:new a:restore "},
      {{"RESTORE", "a", "0", payload, "REPLACE"}, "a:del a:new a:restore "},
      {{"RESTORE", "a", "-1", payload, "REPLACE"}, "a:del "},
      {{"TYPE", "a"}, "a:keymiss "},
      {{"RESTORE", "a", "0", payload}, "a:new a:restore "},
      {{"COPY", "a", "c"}, "c:new c:copy_to "},
      {{"COPY", "a", "c", "REPLACE"}, "c:copy_to "},
      {{"COPY", "zz", "c"}, "zz:keymiss "},
      {{"RENAME", "c", "d"}, "c:rename_from d:rename_to "},
      {{"RENAME", "d", "d"}, ""},
      {{"EXPIRE", "d", "100"}, "d:expire "},
      {{"PERSIST", "d"}, "d:persist "},
      {{"EXPIRE", "d", "-5"}, "d:del "},
      {{"EXPIRE", "d", "5"}, ""},
      {{"TTL", "d"}, "d:keymiss "},
      {{"EXISTS", "a", "zz"}, "zz:keymiss "},
      {{"TOUCH", "zz"}, "zz:keymiss "},
      {{"DUMP", "zz"}, "zz:keymiss "},
  };
  for (const Case& c : cases) {
    std::string reply = Do(c.argv);
    EXPECT_EQ(events(), c.want) << c.argv[0] << " " << c.argv[1] << " answered " << reply;
  }
}

TEST_F(KeyspaceCommandsTest, DumpRestoreRoundTripsSetsSortedSetsAndHashes) {
  ASSERT_EQ(Do({"SADD", "s", "a", "b", "1", "-7", std::string(300, 'm')}), Int(5));
  EXPECT_EQ(RoundTrip("s", "s2"), rdb::kTypeSet);
  EXPECT_EQ(Do({"SCARD", "s2"}), Int(5));
  EXPECT_EQ(Do({"SDIFF", "s", "s2"}), "*0\r\n");

  ASSERT_EQ(Do({"ZADD", "z", "1.5", "a", "-2", "b", "inf", "c", "0.1", "d"}), Int(4));
  EXPECT_EQ(RoundTrip("z", "z2"), rdb::kTypeZset2);
  EXPECT_EQ(Do({"ZRANGE", "z2", "0", "-1", "WITHSCORES"}),
            Do({"ZRANGE", "z", "0", "-1", "WITHSCORES"}));

  ASSERT_EQ(Do({"HSET", "h", "f1", "v1", "f2", "", "", "v3"}), Int(3));
  EXPECT_EQ(RoundTrip("h", "h2"), rdb::kTypeHash);
  EXPECT_EQ(Do({"HLEN", "h2"}), Int(3));
  EXPECT_EQ(Do({"HMGET", "h2", "f1", "f2", ""}), Bulks({"v1", "", "v3"}));

  // A field with an expiry of its own makes the payload type 24 and keeps the expiry; a field
  // without one stays without.
  ASSERT_EQ(Do({"HSET", "he", "a", "1", "b", "2"}), Int(2));
  ASSERT_EQ(Do({"HPEXPIRE", "he", "100000", "FIELDS", "1", "a"}), "*1\r\n:1\r\n");
  EXPECT_EQ(RoundTrip("he", "he2"), rdb::kTypeHashMetadata);
  std::string t1 = Do({"HPEXPIRETIME", "he", "FIELDS", "1", "a"});
  std::string t2 = Do({"HPEXPIRETIME", "he2", "FIELDS", "1", "a"});
  ASSERT_EQ(t1.substr(0, 5), "*1\r\n:");
  ASSERT_EQ(t2.substr(0, 5), "*1\r\n:");
  const int64_t d = std::stoll(t2.substr(5)) - std::stoll(t1.substr(5));
  EXPECT_TRUE(d >= 0 && d <= 1) << t1 << " " << t2;
  EXPECT_EQ(Do({"HPTTL", "he2", "FIELDS", "1", "b"}), "*1\r\n:-1\r\n");
  EXPECT_EQ(Do({"HGET", "he2", "b"}), Bulk("2"));
  // Once no field has an expiry, the plain form again.
  ASSERT_EQ(Do({"HPERSIST", "he", "FIELDS", "1", "a"}), "*1\r\n:1\r\n");
  EXPECT_EQ(static_cast<uint8_t>(Payload("he")[0]), rdb::kTypeHash);

  // Kinds meet: RESTORE REPLACE turns a set into a hash.
  EXPECT_EQ(Do({"RESTORE", "s2", "0", Payload("h"), "REPLACE"}), kOK);
  EXPECT_EQ(Do({"TYPE", "s2"}), "+hash\r\n");
}

TEST_F(KeyspaceCommandsTest, DumpRestoreRoundTripsStreams) {
  // More entries than the entry cache holds, so DUMP reads the older ones from storage.
  for (int i = 1; i <= 700; ++i) {
    ASSERT_EQ(Do({"XADD", "x", std::to_string(i) + "-1", "f", "v" + std::to_string(i), "g", "w"}),
              Bulk(std::to_string(i) + "-1"));
  }
  ASSERT_EQ(Do({"XGROUP", "CREATE", "x", "g", "0"}), kOK);
  ASSERT_EQ(Do({"XGROUP", "CREATE", "x", "late", "$"}), kOK);
  Do({"XREADGROUP", "GROUP", "g", "c1", "COUNT", "3", "STREAMS", "x", ">"});
  Do({"XREADGROUP", "GROUP", "g", "c2", "COUNT", "2", "STREAMS", "x", ">"});
  // The pending entry 2-1 loses its entry but stays pending (XDEL keeps references).
  ASSERT_EQ(Do({"XDEL", "x", "2-1"}), Int(1));
  EXPECT_EQ(RoundTrip("x", "x2"), rdb::kTypeStreamListpacks);
  EXPECT_EQ(Do({"XLEN", "x2"}), Int(699));
  EXPECT_EQ(Do({"XRANGE", "x2", "-", "+"}), Do({"XRANGE", "x", "-", "+"}));
  EXPECT_EQ(Do({"XPENDING", "x2", "g"}), Do({"XPENDING", "x", "g"}));
  // Replies that name the key: the copy's reply with the original's name.
  auto named = [](std::string r) {
    const std::string from = Bulk("x2"), to = Bulk("x");
    for (size_t at; (at = r.find(from)) != std::string::npos;) r.replace(at, from.size(), to);
    return r;
  };
  for (const char* c : {"c1", "c2"}) {
    EXPECT_EQ(named(Do({"XREADGROUP", "GROUP", "g", c, "STREAMS", "x2", "0"})),
              Do({"XREADGROUP", "GROUP", "g", c, "STREAMS", "x", "0"}))
        << c;
  }
  // Both groups go on delivering where they stood.
  EXPECT_EQ(named(Do({"XREADGROUP", "GROUP", "g", "c1", "COUNT", "1", "STREAMS", "x2", ">"})),
            Do({"XREADGROUP", "GROUP", "g", "c1", "COUNT", "1", "STREAMS", "x", ">"}));
  EXPECT_EQ(Do({"XREADGROUP", "GROUP", "late", "c", "STREAMS", "x2", ">"}), kNull);

  // A stream whose entries are all gone keeps its groups.
  ASSERT_EQ(Do({"XADD", "y", "5-5", "a", "1"}), Bulk("5-5"));
  ASSERT_EQ(Do({"XGROUP", "CREATE", "y", "g", "0"}), kOK);
  ASSERT_EQ(Do({"XDEL", "y", "5-5"}), Int(1));
  EXPECT_EQ(RoundTrip("y", "y2"), rdb::kTypeStreamListpacks);
  EXPECT_EQ(Do({"TYPE", "y2"}), "+stream\r\n");
  EXPECT_EQ(Do({"XINFO", "GROUPS", "y2"}).substr(0, 4), "*1\r\n");
}

TEST_F(KeyspaceCommandsTest, RestoreRefusalsChangeNothing) {
  Set("a", "1");
  std::string payload = Payload("a");
  ASSERT_EQ(Do({"RPUSH", "l", "x", "y"}), Int(2));
  // Payloads whose body is cut short, or of a kind this server does not know, are refused before
  // the old value is replaced.
  auto withTrailer = [](std::string_view body) {
    rdb::Writer w(64, 1 << 20);
    EXPECT_TRUE(w.write(body).ok());
    EXPECT_TRUE(w.WriteChecksum(rdb::kVersion).ok());
    return std::string(w.GetBuffer());
  };
  EXPECT_EQ(Do({"RESTORE", "l", "0",
                withTrailer(std::string("\x01\x03\x01"
                                        "a",
                                        4)),
                "REPLACE"}),
            Err("ERR Bad data format"));
  std::string array("\x1c\x01\x00\x00\x03\x01x", 7);
  // A sparse array restores into a key of its own.
  EXPECT_EQ(Do({"RESTORE", "ar", "0", withTrailer(array)}), "+OK\r\n");
  EXPECT_EQ(Do({"ARGET", "ar", "0"}), "$1\r\nx\r\n");
  EXPECT_EQ(Do({"RESTORE", "l", "0", withTrailer(std::string("\x06\x00", 2)), "REPLACE"}),
            Err("unknown RDB object type 6"));
  EXPECT_EQ(Do({"LRANGE", "l", "0", "-1"}), Bulks({"x", "y"}));
  EXPECT_EQ(Do({"RESTORE", "l", "0", payload, "KEEPTTL"}), Err("ERR syntax error"));
  EXPECT_EQ(Do({"RESTORE", "l", "x", payload}), Err("ERR value is not an integer or out of range"));
  EXPECT_EQ(Do({"RESTORE", "l", "0"}), Err("ERR wrong number of arguments for 'restore' command"));
  EXPECT_EQ(Do({"RESTORE", "l", "0", payload}), Err("BUSYKEY Target key name already exists"));
  std::string damaged = payload;
  damaged[3] ^= 1;
  EXPECT_EQ(Do({"RESTORE", "l", "0", damaged, "REPLACE"}),
            Err("ERR DUMP payload version or checksum are wrong"));
  EXPECT_EQ(Do({"LRANGE", "l", "0", "-1"}), Bulks({"x", "y"}));
}

}  // namespace
}  // namespace kv::engine
