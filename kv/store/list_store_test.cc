/*
 * Runs ListStore against an in-memory storage and checks, beside the returned values, exactly
 * which records each operation writes. Changes pass from the store through RedisDB to Disk, which
 * logs every update and also applies it to maps of stored state. A typical test builds a list,
 * discards the setup's records with Took, runs one operation and compares the next Took with the
 * expected words. After each test the fixture rebuilds every resident list from those maps and
 * compares it with memory, so a missing or misordered record can fail a test that never looks at
 * records itself.
 */
#include "kv/store/list_store.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <mutex>
#include <random>

#include "kv/store/encoding.h"
#include "kv/store/memory_check_test.h"
#include "kv/store/string_entry.h"

namespace kv::store {
namespace {

using shared::record::Field;

// One step is 1048576, which is why the expected records below show multiples of that number:
// position 2 of a freshly pushed list has score 2097152.
constexpr int64_t kStep = kListScoreStep;
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr uint64_t kLimit = 100;

// Keeps every update and, beside it, what storage would hold after applying them in order, so
// a test can rebuild a key exactly as the loader would.
class Disk : public PersistentStorage {
 public:
  // Both sequence calls give the same number because Write applies an update before it returns, so
  // there is no gap between queued and written.
  uint64_t EnqueueSequence() override { return seq_; }
  uint64_t WriteSequence() override { return seq_; }
  uint64_t Write(Field u) override {
    std::lock_guard<std::mutex> l(mu_);
    if (u.IsKeyDelete()) {
      // A key delete drops the main value and every field together. A rewrite must therefore send
      // it ahead of its main and item records; sent later, it would wipe them.
      main_.erase(u.key);
      fields_.erase(u.key);
    } else if (u.IsMainValue()) {
      main_[u.key] = *u.value;
    } else if (u.IsFieldSet()) {
      fields_[u.key][*u.field] = *u.value;
    } else {
      // Erasing a score that has no record is a no-op, so a surplus deletion shows up in the log
      // but not in the rebuilt key.
      fields_[u.key].erase(*u.field);
    }
    // The move has to come after the branches above, which still read the key, field and value of
    // u.
    updates.push_back(std::move(u));
    return ++seq_;
  }

  // The updates since the last call, one word each: "del" (key delete), "main", "set S=V" and
  // "rm S" with S the item's score.
  std::vector<std::string> Took() {
    // Emptying the log on each call makes every result cover just the operations since the
    // previous one. The stored state in main_ and fields_ is untouched, so Load still sees the
    // full history.
    std::vector<std::string> out;
    for (const Field& u : updates) {
      if (u.IsKeyDelete()) {
        out.push_back("del");
      } else if (u.IsMainValue()) {
        out.push_back("main");
      } else if (u.IsFieldSet()) {
        out.push_back("set " + std::to_string(ListScoreOf(*u.field)) + "=" + *u.value);
      } else {
        out.push_back("rm " + std::to_string(ListScoreOf(*u.field)));
      }
    }
    updates.clear();
    return out;
  }

  // The key rebuilt from what storage holds (fields in byte order of their names), or none.
  EntryPtr Load(const std::string& key) {
    // The main value decides whether a key exists: field records without one load as no key, so an
    // operation that creates a list has to write it.
    auto m = main_.find(key);
    if (m == main_.end()) return nullptr;
    record::Record r{0, key, m->second, {}};
    // The map yields names in byte order, which differs from score order, so the entry has to sort
    // the items itself while loading.
    for (const auto& [k, v] : fields_[key]) r.fields.push_back({k, v});
    auto e = CreateEntry(&r);
    EXPECT_TRUE(e.ok()) << e.error();
    return e.ok() ? *e : nullptr;
  }

  std::vector<Field> updates;

 private:
  std::mutex mu_;
  uint64_t seq_ = 0;
  std::map<std::string, std::string> main_;
  std::map<std::string, std::map<std::string, std::string>> fields_;
};

using Items = std::vector<std::pair<std::string, int64_t>>;

// Copies the items into plain pairs, head first, so that two lists can be compared with one
// EXPECT_EQ that covers order, values and scores.
Items ItemsOf(const ListEntry::Items& d) {
  Items out;
  d.ForEach([&](const ListItem& it) { out.emplace_back(it.Value, it.Score); });
  return out;
}

class ListStoreTest : public ::testing::Test {
 protected:
  ListStoreTest() : db(&disk, nullptr, false, "t", LimitConfig()), lists(db) {
    RegisterListEntryKind();
  }
  // Runs after every test, including those that check no records. Lists that a test leaves behind
  // are therefore part of its assertions, while string keys are skipped.
  void TearDown() override {
    ExpectAccounted();
    // Whatever the resident keys hold, storage holds too: the records of every change, applied
    // in order, rebuild each key item for item and score for score.
    db.ForEachKey([&](const std::string& key, std::string_view type, int64_t, auto) {
      if (type != "list") return true;
      auto resident = lists.Get(key);
      auto entry = std::static_pointer_cast<ListEntry>(db.GetEntry(key).first);
      // cost() has to equal the sum of the value bytes, counted afresh here. A change that forgets
      // to add or release the bytes of a value shows up as a difference.
      int64_t bytes = 0;
      entry->Value().ForEach([&](const ListItem& it) { bytes += it.Value.size(); });
      EXPECT_EQ(entry->cost(), bytes) << key;
      // An operation that removes the last item must delete the key, so an empty list may not
      // remain resident.
      EXPECT_FALSE(entry->Value().Empty()) << key;
      EntryPtr loaded = disk.Load(key);
      EXPECT_NE(loaded, nullptr) << key;
      // EXPECT_NE records a failure without stopping, so both pointers are tested again before
      // they are dereferenced.
      if (loaded && resident.value) {
        EXPECT_EQ(ItemsOf(static_cast<ListEntry&>(*loaded).Value()), ItemsOf(*resident.value))
            << key;
      }
      return true;
    });
  }
  // Static because it is called in the constructor's initializer list, while the fixture's members
  // are still being built. The limit makes a value of 100 bytes acceptable and one of 101 bytes
  // too large.
  static Config LimitConfig() {
    Config c;
    c.MaxValueSize = kLimit;
    c.SetDefaults();
    return c;
  }
  void ExpectAccounted() { testing::ExpectAccounted(db); }
  // A stored list with chosen scores (its records written as a new key's are).
  void Put(const std::string& key, const Items& items) {
    // Places the scores as given instead of letting pushes assign them, which is how the tests
    // reach crowded or extreme scores. Callers list the items in ascending score order.
    auto e = std::make_shared<ListEntry>();
    std::vector<ListItem> v;
    for (const auto& [value, score] : items) v.push_back(ListItem{value, score});
    e->setItems(std::move(v));
    db.setNewEntry(key, e);
    // Drops the records of the setup, so the test's next Took starts with its own operation.
    disk.Took();
  }
  // A list of n items "0".."n-1" with the values at `matches` replaced by "x".
  void PutNumbered(const std::string& key, int n, std::vector<int> matches = {}) {
    std::vector<std::string> values;
    // The list is new and pushed at the tail, so position i gets score i * kStep; the expected
    // records of the tests rely on this. The key must be absent beforehand, or the push would
    // extend the old list.
    for (int i = 0; i < n; ++i) values.push_back(std::to_string(i));
    for (int m : matches) values[static_cast<size_t>(m)] = "x";
    ASSERT_TRUE(lists.Push(key, values).ok());
    disk.Took();
  }
  // An absent key gives an empty vector, so a test can compare the contents of a deleted list with
  // no items.
  Items Of(const std::string& key) {
    auto r = lists.Get(key);
    return r.value ? ItemsOf(*r.value) : Items{};
  }
  std::vector<std::string> Values(const std::string& key) {
    std::vector<std::string> out;
    for (auto& [v, s] : Of(key)) out.push_back(v);
    return out;
  }
  void PutString(const std::string& key) {
    db.setNewEntry(key, std::make_shared<StringEntry>("v"));
    disk.Took();
  }

  // The declaration order matters: db takes the address of disk and lists keeps a reference to db.
  // Members are built in this order and destroyed in reverse, so neither outlives what it points
  // to.
  Disk disk;
  RedisDB db;
  ListStore lists;
};

using V = std::vector<std::string>;

TEST_F(ListStoreTest, PushesScoreItemsOneStepApartAndWriteOneRecordEach) {
  auto r = lists.Push("t", V{"x", "y"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.length, 2);
  EXPECT_FALSE(r.value.existed);
  EXPECT_TRUE(IsKeyCreated(r.events));
  EXPECT_EQ(Of("t"), (Items{{"x", 0}, {"y", kStep}}));
  // Creating the key writes the main value once, ahead of the items, however many values are
  // pushed.
  EXPECT_EQ(disk.Took(), (V{"main", "set 0=x", "set 1048576=y"}));

  r = lists.Lpush("h", V{"a", "b", "c"});
  // Values are pushed one after another, so the last one ends up at the head: a takes 0, b goes
  // one step below it and c two steps below.
  EXPECT_EQ(Of("h"), (Items{{"c", -2 * kStep}, {"b", -kStep}, {"a", 0}}));
  disk.Took();

  r = lists.LpushX("h", V{"d"});
  EXPECT_TRUE(r.value.existed);
  EXPECT_EQ(r.value.length, 4);
  // The key already exists, so no main record is written. The new head goes one step below c, from
  // -2097152 to -3145728.
  EXPECT_EQ(disk.Took(), (V{"set -3145728=d"}));

  // Without create an absent key stays absent and nothing is written.
  r = lists.PushX("none", V{"a"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.length, 0);
  EXPECT_FALSE(r.value.existed);
  EXPECT_TRUE(IsKeyMissed(r.events));
  EXPECT_FALSE(db.Exists("none"));
  EXPECT_TRUE(disk.Took().empty());
}

TEST_F(ListStoreTest, RefusalsChangeNothing) {
  PutString("s");
  PutNumbered("l", 2);
  // One byte over the limit, the smallest value that must be refused.
  const std::string big(kLimit + 1, 'b');
  struct Case {
    const char* what;
    std::function<OpStatus()> op;
    // Compared as a prefix of the error text, so the message may go on after it.
    std::string want;
  } cases[] = {
      {"push onto a string", [&] { return lists.Push("s", V{"a"}).status; },
       "WRONGTYPE Operation against a key holding the wrong kind of value"},
      {"pop a string", [&] { return lists.Lpop("s").status; },
       "WRONGTYPE Operation against a key holding the wrong kind of value"},
      {"oversized second value",
       [&] {
         return lists.Push("new", V{"a", big}).status;
       },
       "ERR max single value size exceeded. Limit: 100 bytes, Actual: 101 bytes"},
      {"oversized value onto a list", [&] { return lists.Lpush("l", V{big}).status; },
       "ERR max single value size exceeded. Limit: 100 bytes, Actual: 101 bytes"},
      {"oversized set", [&] { return lists.Set("l", big, 0).status; },
       "ERR max single value size exceeded. Limit: 100 bytes, Actual: 101 bytes"},
      {"oversized insert", [&] { return lists.Insert("l", big, kListInsertAfter, "0").status; },
       "ERR max single value size exceeded. Limit: 100 bytes, Actual: 101 bytes"},
      {"set on an absent key", [&] { return lists.Set("none", "v", 0).status; }, "ERR no such key"},
      {"set past the tail", [&] { return lists.Set("l", "v", 2).status; },
       "ERR index out of range"},
      {"set before the head", [&] { return lists.Set("l", "v", -3).status; },
       "ERR index out of range"},
      {"insert in no direction", [&] { return lists.Insert("l", "v", 2, "0").status; },
       "invalid list insert direction: 2"},
  };
  for (const Case& c : cases) {
    OpStatus st = c.op();
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_EQ(st.error().ToString().substr(0, c.want.size()), c.want) << c.what;
    EXPECT_TRUE(disk.Took().empty()) << c.what;
  }
  // The first value of that push was within the limit. Checking sizes one push at a time would
  // have created the key with "a" in it before the second value was refused.
  EXPECT_FALSE(db.Exists("new"));
  EXPECT_EQ(Values("l"), (V{"0", "1"}));
}

TEST_F(ListStoreTest, InsertTakesTheMidpointOfItsNeighbours) {
  struct Case {
    int direction;
    const char* pivot;
    int64_t want;
  } cases[] = {
      {kListInsertBefore, "a", -kStep},
      {kListInsertAfter, "a", kStep},
  };
  for (const Case& c : cases) {
    Put("one", {{"a", 0}});
    auto r = lists.Insert("one", "n", c.direction, c.pivot);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value, 2);
    auto items = Of("one");
    // Inserting before the lone item puts the new one at position 0, inserting after it at
    // position 1. At either end there is no second neighbour to average with, so the score is one
    // full step away from the pivot.
    EXPECT_EQ(items[c.direction == kListInsertBefore ? 0 : 1],
              (std::pair<std::string, int64_t>("n", c.want)));
    EXPECT_EQ(disk.Took(), (V{"set " + std::to_string(c.want) + "=n"}));
    db.Delete("one");
    disk.Took();
  }
  Put("two", {{"a", 0}, {"b", kStep}});
  EXPECT_EQ(lists.Insert("two", "n", kListInsertAfter, "a").value, 3);
  // The midpoint of 0 and 1048576 is 524288, so a keeps 0 and b keeps its step.
  EXPECT_EQ(Of("two")[1].second, kListScoreHalfStep);
  // The two failures differ: -1 means the list exists without the pivot, 0 means there is no list.
  // Neither creates a key or is an error.
  EXPECT_EQ(lists.Insert("two", "n", kListInsertAfter, "missing").value, -1);
  EXPECT_EQ(lists.Insert("absent", "n", kListInsertAfter, "a").value, 0);
  EXPECT_FALSE(db.Exists("absent"));
}

TEST_F(ListStoreTest, InsertWithoutRoomRenumbersAndRewrites) {
  // No integer lies between b at 1 and c at 2, so the midpoint cannot be used. The four old items
  // are renumbered around position 2, giving a -2097152, b -1048576, c 0 and d 1048576; then n
  // takes the midpoint of b and c, -524288.
  Put("k", {{"a", 0}, {"b", 1}, {"c", 2}, {"d", 3}});
  auto r = lists.Insert("k", "n", kListInsertBefore, "c");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(
      Of("k"),
      (Items{
          {"a", -2 * kStep}, {"b", -kStep}, {"n", -kListScoreHalfStep}, {"c", 0}, {"d", kStep}}));
  // Every score may have changed, so the old records are removed by the leading key delete and all
  // five items are written again.
  EXPECT_EQ(disk.Took(), (V{"del", "main", "set -2097152=a", "set -1048576=b", "set -524288=n",
                            "set 0=c", "set 1048576=d"}));
}

// Scores near either end of the range, or neighbours further apart than the range holds, never
// overflow: the list is renumbered instead.
TEST_F(ListStoreTest, ScoresNearTheRangeLimitsRenumber) {
  // One step below this head would be kMin - 1, just outside the range. Renumbering puts a at
  // -1048576 and b at 0, and the pushed item then lands half a step outside a, at -1572864.
  Put("head", {{"a", kMin + kStep - 1}, {"b", 0}});
  lists.Lpush("head", V{"n"});
  EXPECT_EQ(Of("head"), (Items{{"n", -kStep - kListScoreHalfStep}, {"a", -kStep}, {"b", 0}}));
  EXPECT_EQ(disk.Took().front(), "del");

  // The mirror case: one step above this tail would be kMax + 1. After renumbering b sits at 0 and
  // the new item at 524288.
  Put("tail", {{"a", 0}, {"b", kMax - kStep + 1}});
  lists.Push("tail", V{"n"});
  EXPECT_EQ(Of("tail"), (Items{{"a", -kStep}, {"b", 0}, {"n", kListScoreHalfStep}}));
  EXPECT_EQ(disk.Took().front(), "del");

  Put("after", {{"a", kMax - 5}});
  lists.Insert("after", "n", kListInsertAfter, "a");
  EXPECT_EQ(Values("after"), (V{"a", "n"}));
  // Here the order of the scores is what counts, not their exact values: equal or reversed scores
  // would lose or swap items when the list is loaded.
  EXPECT_LT(Of("after")[0].second, Of("after")[1].second);

  Put("before", {{"a", kMin + 5}});
  lists.Insert("before", "n", kListInsertBefore, "a");
  EXPECT_EQ(Values("before"), (V{"n", "a"}));
  EXPECT_LT(Of("before")[0].second, Of("before")[1].second);

  // The gap between these scores is 2^64 - 3, more than an int64_t can hold, so a plain signed
  // subtraction of the neighbours would overflow.
  Put("wide", {{"a", kMin + 1}, {"b", kMax - 1}});
  lists.Insert("wide", "n", kListInsertAfter, "a");
  auto wide = Of("wide");
  EXPECT_EQ(wide[1].first, "n");
  EXPECT_TRUE(wide[0].second < wide[1].second && wide[1].second < wide[2].second);
  disk.Took();
}

TEST_F(ListStoreTest, MultiPopWritesWhicheverIsLess) {
  struct Case {
    int64_t count;
    bool at_head;
    V popped;
    V records;
  } cases[] = {
      // 5 of 10 leave 5: one deletion each (the stored main value still holds).
      {5,
       true,
       {"0", "1", "2", "3", "4"},
       {"rm 0", "rm 1048576", "rm 2097152", "rm 3145728", "rm 4194304"}},
      // 6 of 10 leave 4: the rest is rewritten.
      {6,
       false,
       {"9", "8", "7", "6", "5", "4"},
       {"del", "main", "set 0=0", "set 1048576=1", "set 2097152=2", "set 3145728=3"}},
      // Everything: the key delete record alone.
      {10, false, {"9", "8", "7", "6", "5", "4", "3", "2", "1", "0"}, {"del"}},
      {99, true, {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}, {"del"}},
  };
  // Popping 5 of 10 costs five deletions, against seven records for a rewrite (key delete, main
  // value, five items). At 6 of 10 both ways take six records and the rewrite is expected.
  for (const Case& c : cases) {
    PutNumbered("k", 10);
    // Starts at -1 so that a callback that was never called differs from one that announced 0.
    int64_t announced = -1;
    V popped;
    auto r = lists.popNInto(
        "k", c.count, c.at_head, [&](int64_t n) { announced = n; },
        [&](std::string_view v) { popped.emplace_back(v); });
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(announced, static_cast<int64_t>(c.popped.size()));
    EXPECT_EQ(r.value.count, announced);
    EXPECT_EQ(popped, c.popped);
    EXPECT_EQ(disk.Took(), c.records) << c.count;
    EXPECT_EQ(IsKeyDeleted(r.events), c.popped.size() == 10);
    EXPECT_EQ(db.Exists("k"), c.popped.size() < 10);
    // Clears the key for the next round, since PutNumbered would otherwise append to the items
    // left over. In the rounds that popped everything the key is already gone.
    db.Delete("k");
    disk.Took();
  }
  // A count of 0 announces nothing to come and changes nothing; an absent key calls nobody.
  PutNumbered("k", 3);
  int calls = 0;
  auto r = lists.LpopInto(
      "k", 0, [&](int64_t n) { calls += 1 + static_cast<int>(n); },
      [&](std::string_view) { calls += 100; });
  // The count callback adds 1 plus the number announced and each item would add 100, so a total of
  // 1 proves one announcement of 0 and no items.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(r.value.existed);
  EXPECT_TRUE(disk.Took().empty());
  r = lists.PopInto(
      "none", 5, [&](int64_t) { ++calls; }, [&](std::string_view) { ++calls; });
  EXPECT_FALSE(r.value.existed);
  EXPECT_EQ(calls, 1);
}

TEST_F(ListStoreTest, PopOneDeletesTheItemRecordOrTheKey) {
  PutNumbered("k", 2);
  auto r = lists.Pop("k");
  EXPECT_EQ(r.value.value, "1");
  EXPECT_EQ(disk.Took(), (V{"rm 1048576"}));
  r = lists.Lpop("k");
  EXPECT_TRUE(r.value.popped);
  EXPECT_TRUE(IsKeyDeleted(r.events));
  // Taking the last item writes the key delete alone, without a deletion of the item's own record
  // first.
  EXPECT_EQ(disk.Took(), (V{"del"}));
  EXPECT_FALSE(db.Exists("k"));
  r = lists.LpopIfExists("k");
  EXPECT_FALSE(r.value.popped);
  EXPECT_TRUE(IsKeyMissed(r.events));
}

// The order of the deletion records tells the two strategies apart: in place removes the
// highest position first, the compacting pass deletes in walk order.
TEST_F(ListStoreTest, RemovalChoosesInPlaceCompactionOrRewrite) {
  // Turns positions into the expected deletion words, in the order given. It relies on
  // PutNumbered's scores, so position 5 becomes "rm 5242880".
  auto rm = [](std::initializer_list<int> positions) {
    V out;
    for (int p : positions) out.push_back("rm " + std::to_string(p * kStep));
    return out;
  };
  std::vector<int> ten_matches, eleven_matches;
  for (int i = 0; i < 20; i += 2) ten_matches.push_back(i);
  eleven_matches = ten_matches;
  eleven_matches.push_back(19);
  // The expected orders fit a sum of distances to the nearer end, weighed against the length.
  // Positions 4 and 5 of ten add up to at most 9 and are removed in place; 3, 4 and 5 add up to at
  // least 11 and are compacted. Ten of twenty matches cost ten deletions against twelve records
  // for a rewrite, while eleven cost eleven either way and the list is rewritten.
  struct Case {
    const char* what;
    int n;
    std::vector<int> matches;
    int64_t count;
    bool from_head;
    int64_t removed;
    V records;  // empty: the list is rewritten
  } cases[] = {
      {"two near the middle, in place", 10, {4, 5}, 2, true, 2, rm({5, 4})},
      {"three whose distance exceeds the length", 10, {3, 4, 5}, 3, true, 3, rm({3, 4, 5})},
      {"from the tail, in place", 10, {1, 7, 8}, 2, false, 2, rm({8, 7})},
      {"ten of twenty", 20, ten_matches, 0, true, 10, rm({0, 2, 4, 6, 8, 10, 12, 14, 16, 18})},
      {"eleven of twenty", 20, eleven_matches, 0, true, 11, {}},
      {"count past the matches", 10, {2}, 5, true, 1, rm({2})},
  };
  for (const Case& c : cases) {
    PutNumbered("k", c.n, c.matches);
    V want;
    // A count of 0 means every match; the length is a large enough budget for that, since there
    // cannot be more matches than items.
    int64_t left = c.count == 0 ? c.n : c.count;
    std::vector<bool> drop(static_cast<size_t>(c.n), false);
    // A simple model of the removal: walk from the chosen end and mark matches until the budget is
    // spent. With matches at 1, 7 and 8 and a count of 2 from the tail it marks 8 and 7, so the x
    // at position 1 must survive.
    for (int k = 0; k < c.n && left > 0; ++k) {
      int i = c.from_head ? k : c.n - 1 - k;
      if (std::find(c.matches.begin(), c.matches.end(), i) != c.matches.end()) {
        drop[static_cast<size_t>(i)] = true;
        --left;
      }
    }
    for (int i = 0; i < c.n; ++i) {
      // Reads the live list, so the expectation has to be built before remove runs.
      if (!drop[static_cast<size_t>(i)]) want.push_back(Values("k")[static_cast<size_t>(i)]);
    }
    auto r = lists.remove("k", "x", c.count, c.from_head);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value, c.removed) << c.what;
    EXPECT_EQ(Values("k"), want) << c.what;
    V got = disk.Took();
    if (c.records.empty()) {
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.front(), "del") << c.what;
    } else {
      EXPECT_EQ(got, c.records) << c.what;
    }
    db.Delete("k");
    disk.Took();
  }
}

TEST_F(ListStoreTest, RemovingEveryItemDeletesTheKey) {
  // Unlimited, exact and excessive counts must all end the same way. Each round can push the same
  // key again because the previous one deleted it.
  for (int64_t count : {0, 3, 20}) {
    ASSERT_TRUE(lists.Push("k", V{"x", "x", "x"}).ok());
    disk.Took();
    auto r = lists.RemoveBack("k", "x", count);
    EXPECT_EQ(r.value, 3);
    EXPECT_TRUE(IsKeyDeleted(r.events));
    EXPECT_EQ(disk.Took(), (V{"del"}));
  }
  EXPECT_EQ(lists.RemoveFront("k", "x", 0).value, 0);
}

TEST_F(ListStoreTest, TrimDeletesRewritesOrDropsItemByItem) {
  struct Case {
    int64_t drop_front, end;
    V kept;
    V records;
  } cases[] = {
      {1, 4, {"1", "2", "3"}, {"rm 0", "rm 4194304"}},
      {0, 5, {"0", "1", "2", "3", "4"}, {}},
      {3, 4, {"3"}, {"del", "main", "set 3145728=3"}},
      {2, 2, {}, {"del"}},
      {5, 9, {}, {"del"}},
  };
  // The end position is exclusive: 1 to 4 keeps three items and deletes positions 0 and 4. Keeping
  // one of five takes three records as a rewrite against four deletions, so it is rewritten, and
  // the kept item retains its score of 3145728.
  for (const Case& c : cases) {
    PutNumbered("k", 5);
    auto r = lists.Trim("k", c.drop_front, c.end);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(Values("k"), c.kept);
    EXPECT_EQ(disk.Took(), c.records);
    EXPECT_EQ(IsKeyDeleted(r.events), c.kept.empty());
    db.Delete("k");
    disk.Took();
  }
  EXPECT_TRUE(lists.Trim("none", 0, 1).ok());
  EXPECT_TRUE(disk.Took().empty());
}

TEST_F(ListStoreTest, SetAndIndexAddressItemsFromEitherEnd) {
  PutNumbered("k", 3);
  ASSERT_TRUE(lists.Set("k", "last", -1).ok());
  // Index -1 of three items is position 2. The score stays the same, so a single record replaces
  // the old value.
  EXPECT_EQ(disk.Took(), (V{"set 2097152=last"}));
  EXPECT_EQ(lists.Index("k", -1).value.value, "last");
  EXPECT_EQ(lists.Index("k", 0).value.value, "0");
  // A position outside the list is a plain "not found" here, whereas Set reports an error for it.
  // -4 on three items falls one before the head.
  EXPECT_FALSE(lists.Index("k", 3).value.found);
  EXPECT_FALSE(lists.Index("k", -4).value.found);
  auto miss = lists.Index("none", 0);
  EXPECT_FALSE(miss.value.found);
  EXPECT_TRUE(IsKeyMissed(miss.events));
}

TEST_F(ListStoreTest, LoadOrdersRecordsByScoreAndKeepsEmptyItems) {
  // Storage hands records over in byte order of their names: positive scores first.
  ListEntry e;
  std::vector<record::RecordField> fields = {
      {ListScoreName(0), "zero"}, {ListScoreName(kStep), ""}, {ListScoreName(-kStep), "neg"}};
  ASSERT_TRUE(e.setFieldValues(fields).ok());
  EXPECT_EQ(ItemsOf(e.Value()), (Items{{"neg", -kStep}, {"zero", 0}, {"", kStep}}));
  // "zero" and "neg" give 4 + 3 bytes; the empty item adds nothing to the cost but still takes a
  // slot.
  EXPECT_EQ(e.cost(), 7);
  EXPECT_EQ(e.Value().Cap(), kListBaseCapacity);

  // The name has five bytes where a score name needs eight, so it must be refused.
  std::vector<record::RecordField> bad = {{"short", "v"}};
  ListEntry f;
  EXPECT_EQ(f.setFieldValues(bad).error().ToString(), "unexpected field value for list entry");

  // An empty item is written as a present, empty value and comes back as one.
  ASSERT_TRUE(lists.Push("k", V{"", "a"}).ok());
  // An empty value has to stay distinct from no value at all, which marks a removal; confusing the
  // two would lose the item on reload.
  EntryPtr loaded = disk.Load("k");
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(ItemsOf(static_cast<ListEntry&>(*loaded).Value()), (Items{{"", 0}, {"a", kStep}}));
}

TEST_F(ListStoreTest, ReplayedFieldUpdatesSetInsertAndRemove) {
  ListEntry e;
  Config cfg;
  // A name with a value sets or inserts an item, and a name without a value removes it. The entry
  // stands outside the database, so the checks in TearDown do not cover it.
  auto apply = [&](std::optional<std::string> name, std::optional<std::string> value) {
    return e.applyFieldUpdate(Field{0, "k", std::move(name), std::move(value)}, cfg);
  };
  ASSERT_TRUE(apply(ListScoreName(kStep), "b").ok());
  ASSERT_TRUE(apply(ListScoreName(-kStep), "a").ok());
  ASSERT_TRUE(apply(ListScoreName(5 * kStep), "c").ok());
  // The score is already present, so this replaces b instead of adding a fourth item.
  ASSERT_TRUE(apply(ListScoreName(kStep), "bb").ok());
  EXPECT_EQ(ItemsOf(e.Value()), (Items{{"a", -kStep}, {"bb", kStep}, {"c", 5 * kStep}}));
  ASSERT_TRUE(apply(ListScoreName(kStep), std::nullopt).ok());
  // No item has score 7; removing it must succeed and change nothing, so replaying a deletion
  // twice does no harm.
  ASSERT_TRUE(apply(ListScoreName(7), std::nullopt).ok());
  EXPECT_EQ(ItemsOf(e.Value()), (Items{{"a", -kStep}, {"c", 5 * kStep}}));
  // Just "a" and "c" are left, so the bytes of both the replaced "b" and the removed "bb" must
  // have been released.
  EXPECT_EQ(e.cost(), 2);
  EXPECT_EQ(apply("1234567", "v").error().ToString(), "unexpected field value for list entry");
  EXPECT_EQ(apply(std::nullopt, "v").error().ToString(), "unexpected field value for list entry");
}

TEST_F(ListStoreTest, CostCountsTheRingCapacityAndDuplicatesAreIndependent) {
  V values(17, "ab");
  ASSERT_TRUE(lists.Push("k", values).ok());
  auto entry = std::static_pointer_cast<ListEntry>(db.GetEntry("k").first);
  EXPECT_EQ(entry->Value().Cap(), 32u);
  // All 32 slots of the ring are charged, not just the 17 in use, plus 17 * 2 = 34 bytes of
  // values.
  EXPECT_EQ(entry->MemoryCost(), kListEntryRecordSize + 32 * kListItemSlotSize + 34);

  auto copy = std::static_pointer_cast<ListEntry>(entry->Duplicate());
  EXPECT_EQ(ItemsOf(copy->Value()), ItemsOf(entry->Value()));
  EXPECT_EQ(copy->cost(), entry->cost());
  EXPECT_EQ(copy->ModTime(), entry->ModTime());
  // Changes the duplicate directly; the original must keep its 17 items, so the two may not share
  // a ring.
  copy->MutableValue().PopFront();
  EXPECT_EQ(entry->Value().Len(), 17u);

  // Popping down to a quarter of the ring halves it, and the release matches.
  for (int i = 0; i < 9; ++i) lists.Pop("k");
  // Nine pops leave 8 of 17 items, a quarter of 32, and the ring shrinks to 16. The memory check
  // in TearDown then confirms that the charge went down with it.
  EXPECT_EQ(entry->Value().Cap(), 16u);
  disk.Took();
}

// A long mixed run of every operation: the resident lists and their rebuilt records must agree
// at the end (checked in TearDown), and memory stays accounted throughout.
TEST_F(ListStoreTest, RecordsRebuildTheListAfterAnyMixOfOperations) {
  // The fixed seed makes a failing run repeatable. The draws use a plain remainder because the
  // results of the standard distributions differ between library implementations.
  std::mt19937 rng(7);
  // Gives 0 to n - 1. n must be positive, since a remainder by zero is undefined, which is why the
  // trim case below tests the length first.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const V keys = {"a", "b", "c"};
  for (int step = 0; step < 3000; ++step) {
    const std::string& key = keys[static_cast<size_t>(pick(3))];
    // Four possible values keep duplicates common, so remove finds matches and inserts often find
    // their pivot "q".
    const std::string value = std::string(1, static_cast<char>('p' + pick(4)));
    switch (pick(9)) {
      case 0:
        lists.Lpush(key, V(static_cast<size_t>(1 + pick(12)), value));
        break;
      case 1:
        lists.Push(key, V{value, "q"});
        break;
      case 2:
        // Both callbacks are empty here, so popNInto has to test them before use: calling an empty
        // std::function throws.
        lists.popNInto(key, pick(6), pick(2) == 0, nullptr, nullptr);
        break;
      case 3:
        lists.remove(key, value, pick(12), pick(2) == 0);
        break;
      case 4:
        lists.Insert(key, value, pick(2), "q");
        break;
      case 5:
        // Indexes run from -3 to 3, so some calls hit a missing key or a position outside the
        // list. Their errors are ignored, as a refused change must leave memory and records in
        // agreement.
        lists.Set(key, value, pick(7) - 3);
        break;
      case 6: {
        auto g = lists.Get(key);
        int64_t n = g.value ? static_cast<int64_t>(g.value->Len()) : 0;
        // Drops less than a third of the items at the head and up to two at the tail, so lists
        // usually survive. With one item the end can be 0, which deletes the key, or -1, which
        // changes nothing.
        lists.Trim(key, n > 0 ? pick(static_cast<int>(n)) / 3 : 0, n - pick(3));
        break;
      }
      case 7:
        lists.popOne(key, pick(2) == 0);
        break;
      default:
        lists.Push(key, V(static_cast<size_t>(1 + pick(20)), value));
        break;
    }
    if (step % 500 == 0) ExpectAccounted();
  }
}

}  // namespace
}  // namespace kv::store
