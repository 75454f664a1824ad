/*
 * Drives SortedSetStore against a storage kept in maps, so that a test can check the reply, the
 * key's contents and the records written. An operation goes through the store into the keyspace,
 * which hands its updates to Disk::Write; Took then lists them as short text, and Load rebuilds an
 * entry from the maps. Took also empties the list, so a test must drain it after its setup for the
 * next check to see only the operation under test. After each test the fixture compares every
 * sorted set left in memory with the one rebuilt from storage.
 */
#include "kv/store/zset_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "kv/store/encoding.h"
#include "kv/store/memory_check_test.h"
#include "kv/store/number_text.h"
#include "kv/store/string_entry.h"

namespace kv::store {
namespace {

using shared::record::Field;
using V = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, double>>;

// Becomes MaxValueSize of the fixture's database through LimitConfig.
constexpr uint64_t kLimit = 100;

// Keeps every update and what storage would hold after applying them in order.
class Disk : public PersistentStorage {
 public:
  // Write applies an update before it returns, so the enqueued and the written sequence are the
  // same number.
  uint64_t EnqueueSequence() override { return seq_; }
  uint64_t WriteSequence() override { return seq_; }
  uint64_t Write(Field u) override {
    std::lock_guard<std::mutex> l(mu_);
    // Dropping the fields too keeps members of a deleted key from coming back when the key is
    // created again.
    if (u.IsKeyDelete()) {
      main_.erase(u.key);
      fields_.erase(u.key);
    } else if (u.IsMainValue()) {
      // Only the main value is replaced; stored members stay until a key delete or their own
      // delete record.
      main_[u.key] = *u.value;
    } else if (u.IsFieldSet()) {
      fields_[u.key][*u.field] = *u.value;
    } else {
      // Whatever is left is a field delete. Erasing a member that is not stored does nothing,
      // which Remove of an absent member relies on.
      fields_[u.key].erase(*u.field);
    }
    // The maps above have copied what they need, so the update can be moved now. They are kept up
    // even with keep off, so Load still works.
    if (keep) updates.push_back(std::move(u));
    return ++seq_;
  }
  // The updates since the last call: "del", "main", "set M=S" and "rm M".
  V Took() {
    V out;
    for (const Field& u : updates) {
      if (u.IsKeyDelete()) {
        out.push_back("del");
      } else if (u.IsMainValue()) {
        out.push_back("main");
      } else if (u.IsFieldSet()) {
        // The score is decoded from its stored bytes, so a wrong encoding shows up as wrong text.
        out.push_back("set " + *u.field + "=" + FormatFloatText(bytesToSortedSetScore(*u.value)));
      } else {
        out.push_back("rm " + *u.field);
      }
    }
    updates.clear();
    return out;
  }
  // Rebuilds the key's entry from its records alone; null when no main value is stored or the
  // records are refused.
  EntryPtr Load(const std::string& key) {
    auto m = main_.find(key);
    if (m == main_.end()) return nullptr;
    record::Record r{0, key, m->second, {}};
    // The fields come in name order, not score order, so the rebuilt set has to find the ranks
    // itself.
    for (const auto& [k, v] : fields_[key]) r.fields.push_back({k, v});
    auto e = CreateEntry(&r);
    EXPECT_TRUE(e.ok()) << e.error();
    return e.ok() ? *e : nullptr;
  }
  bool Has(const std::string& key) const { return main_.count(key) > 0; }

  std::vector<Field> updates;
  bool keep = true;

 private:
  std::mutex mu_;
  uint64_t seq_ = 0;
  std::map<std::string, std::string> main_;
  std::map<std::string, std::map<std::string, std::string>> fields_;
};

// The set's members, lowest score first. SortedSet counts ranks from 1, unlike the store, so 1 to
// -1 is the whole set; returning true keeps the walk going.
Pairs PairsOf(const SortedSet& s) {
  Pairs out;
  s.ForEachByRankRange(1, -1, false, [&](const SortedSetNode& n) {
    out.emplace_back(n.Key(), n.Score());
    return true;
  });
  return out;
}

// Copies the names in the order given, so the result does not depend on the nodes staying alive.
V KeysOf(const SortedSetStore::Nodes& nodes) {
  V out;
  for (const SortedSetNode* n : nodes) out.emplace_back(n->Key());
  return out;
}

class SortedSetStoreTest : public ::testing::Test {
 protected:
  SortedSetStoreTest() : db(&disk, nullptr, false, "t", LimitConfig()), zsets(db) {
    RegisterSortedSetEntryKind();
  }
  void TearDown() override {
    testing::ExpectAccounted(db);
    // Storage holds what memory holds: the records of every change rebuild each key exactly.
    db.ForEachKey([&](const std::string& key, std::string_view type, int64_t, auto) {
      // Tests also put string entries in the keyspace; the cast below holds only for sorted sets.
      if (type != "zset") return true;
      auto resident = zsets.GetSortedSet(key);
      // A key whose last member went must have been deleted, not kept with an empty set.
      EXPECT_GT(resident.value->GetCount(), 0) << key;
      EntryPtr loaded = disk.Load(key);
      EXPECT_NE(loaded, nullptr) << key;
      // The ASSERT macros return void and cannot be used in this lambda, which returns bool, so a
      // failed load is guarded by hand.
      if (loaded) {
        auto& z = static_cast<SortedSetEntry&>(*loaded);
        EXPECT_EQ(PairsOf(z.Value()), PairsOf(*resident.value)) << key;
        // The resident cost was built up change by change and the loaded one from scratch; a
        // charge missed in any operation makes them differ.
        EXPECT_EQ(z.MemoryCost(), db.GetEntry(key).first->MemoryCost()) << key;
      }
      return true;
    });
  }
  // Static because the constructor calls it while the members are still being initialized.
  static Config LimitConfig() {
    Config c;
    c.MaxValueSize = kLimit;
    c.SetDefaults();
    return c;
  }
  // Seeds a key and throws away the records so far. A failing ASSERT here leaves only this helper,
  // not the calling test.
  void Put(const std::string& key, const Pairs& members) {
    std::vector<ScoredMember> v;
    for (const auto& [m, s] : members) v.push_back({m, s});
    ASSERT_TRUE(zsets.AddMany(key, v, {}).ok());
    disk.Took();
  }
  // An absent key has no set and reads as an empty list.
  Pairs Of(const std::string& key) {
    auto r = zsets.GetSortedSet(key);
    return r.value ? PairsOf(*r.value) : Pairs{};
  }
  SortedSetAddResult AddOne(const std::string& key, const std::string& m, double s,
                            SortedSetAddOptions o) {
    const ScoredMember one{m, s};
    auto r = zsets.AddMany(key, std::span<const ScoredMember>(&one, 1), o);
    EXPECT_TRUE(r.ok());
    return r.value;
  }

  // The order matters: db takes the address of disk and zsets a reference to db, so each must be
  // built before, and destroyed after, its user.
  Disk disk;
  RedisDB db;
  SortedSetStore zsets;
};

TEST_F(SortedSetStoreTest, AddConditions) {
  // XX on an absent key: nothing created, nothing written, the key-missed bit.
  const ScoredMember a{"a", 1};
  auto r = zsets.AddMany("k", std::span<const ScoredMember>(&a, 1), {.XX = true});
  EXPECT_EQ(r.value.Added + r.value.Changed, 0);
  EXPECT_TRUE(IsKeyMissed(r.events));
  EXPECT_FALSE(db.Exists("k"));
  EXPECT_TRUE(disk.Took().empty());

  // GT never holds back a new member.
  r = zsets.AddMany("k", std::span<const ScoredMember>(&a, 1), {.GT = true});
  EXPECT_EQ(r.value.Added, 1);
  EXPECT_TRUE(IsKeyCreated(r.events));
  // A new key writes its main record before the field record.
  EXPECT_EQ(disk.Took(), (V{"main", "set a=1"}));

  Put("g", {{"m", 5}});
  struct Case {
    SortedSetAddOptions o;
    double score;
    int64_t changed;
    double after;
  } cases[] = {
      {{.GT = true}, 5, 0, 5}, {{.GT = true}, 3, 0, 5}, {{.GT = true}, 7, 1, 7},
      {{.LT = true}, 9, 0, 7}, {{.LT = true}, 2, 1, 2}, {{.NX = true}, 4, 0, 2},
      {{.XX = true}, 4, 1, 4}, {{}, 4, 0, 4},
  };
  // The cases share one member, and each starts from the score the previous one left: 5, 5, 5, 7,
  // 7, 2, 2, 4. Reordering them changes the expected results.
  for (const Case& c : cases) {
    SortedSetAddResult res = AddOne("g", "m", c.score, c.o);
    EXPECT_EQ(res.Changed, c.changed) << c.score;
    EXPECT_EQ(res.Added, 0);
    EXPECT_EQ(Of("g"), (Pairs{{"m", c.after}}));
    // A member that keeps its score writes nothing.
    EXPECT_EQ(disk.Took().size(), c.changed ? 1u : 0u) << c.score;
  }

  // Several members at once: NX adds the new ones only, XX re-scores the held ones only, each
  // with its record.
  Put("n", {{"x", 1}});
  // x is held, so NX ignores its 5; y is new. Changed counts additions as well, hence 1 for both
  // counts.
  const std::vector<ScoredMember> nx{{"x", 5}, {"y", 2}};
  r = zsets.AddMany("n", nx, {.NX = true});
  EXPECT_EQ(r.value.Added, 1);
  EXPECT_EQ(r.value.Changed, 1);
  EXPECT_EQ(Of("n"), (Pairs{{"x", 1}, {"y", 2}}));
  EXPECT_EQ(disk.Took(), (V{"set y=2"}));
  // x goes from 1 to 3 and so moves behind y; z is not held and XX skips it.
  const std::vector<ScoredMember> xx{{"x", 3}, {"z", 4}};
  r = zsets.AddMany("n", xx, {.XX = true});
  EXPECT_EQ(r.value.Added, 0);
  EXPECT_EQ(r.value.Changed, 1);
  EXPECT_EQ(Of("n"), (Pairs{{"y", 2}, {"x", 3}}));
  EXPECT_EQ(disk.Took(), (V{"set x=3"}));
}

// Since -0.0 equals 0.0, a plain comparison cannot tell them apart, hence signbit. For the same
// reason setting 0.0 over -0.0 counts as no change.
TEST_F(SortedSetStoreTest, MinusZeroKeepsItsSignBit) {
  Put("z", {{"m", -0.0}});
  EXPECT_TRUE(std::signbit(Of("z")[0].second));
  EXPECT_EQ(AddOne("z", "m", 0.0, {}).Changed, 0);
  EXPECT_TRUE(std::signbit(Of("z")[0].second));
  auto loaded = disk.Load("z");
  EXPECT_TRUE(std::signbit(static_cast<SortedSetEntry&>(*loaded).Value().PeekMin()->Score()));
}

TEST_F(SortedSetStoreTest, IncrementCreatesAndRefusesNaN) {
  // Key and member are both absent, so the sum starts from 0.
  auto r = zsets.IncrementBy("i", "m", 2.5);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, 2.5);
  EXPECT_TRUE(IsKeyCreated(r.events));
  EXPECT_EQ(disk.Took(), (V{"main", "set m=2.5"}));
  EXPECT_EQ(zsets.IncrementBy("i", "m", 1).value, 3.5);
  disk.Took();

  Put("inf", {{"m", INFINITY}});
  // Infinity plus minus infinity is NaN, although neither operand is.
  r = zsets.IncrementBy("inf", "m", -INFINITY);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status.error().Message(), errors::kNotFloat.Message());
  EXPECT_EQ(Of("inf"), (Pairs{{"m", INFINITY}}));
  EXPECT_TRUE(disk.Took().empty());
}

TEST_F(SortedSetStoreTest, RefusalsChangeNothing) {
  db.setNewEntry("s", std::make_shared<StringEntry>("v"));
  Put("z", {{"a", 1}});
  disk.Took();
  const std::string big(kLimit * 2, 'b');
  const ScoredMember b{big, 1};
  // The calls are wrapped in lambdas so that the loop runs each one and checks the same error for
  // all.
  struct Case {
    const char* what;
    std::function<OpStatus()> op;
  } cases[] = {
      {"add wrong kind", [&] { return zsets.Add("s", "m", 1).status; }},
      {"incr wrong kind", [&] { return zsets.IncrementBy("s", "m", 1).status; }},
      {"range wrong kind", [&] { return zsets.ElementsByRank("s", 0, -1, false, 0, -1).status; }},
      {"pop wrong kind", [&] { return zsets.PopMinMaxN("s", true, 1).status; }},
  };
  for (const Case& c : cases) {
    OpStatus st = c.op();
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_EQ(st.error().Message(), errors::kWrongType.Message()) << c.what;
  }
  // A member name beyond the compaction limit is measured with its bytes.
  const std::string huge(kLargeFieldLimit + 1, 'h');
  auto r = zsets.Add("z", huge, 1);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(Of("z"), (Pairs{{"a", 1}}));
  // Nothing has drained the records since the setup, so this also shows that the wrong-kind calls
  // wrote nothing.
  EXPECT_TRUE(disk.Took().empty());
}

TEST_F(SortedSetStoreTest, RanksAndRanges) {
  // By score the order is b, c, a and by name a, b, c, so a mix-up of the two orders shows.
  Put("z", {{"a", 3}, {"b", 1}, {"c", 2}});
  EXPECT_EQ(KeysOf(zsets.ElementsByRank("z", 0, -1, false, 0, -1).value), (V{"b", "c", "a"}));
  EXPECT_EQ(KeysOf(zsets.ElementsByRank("z", 0, -1, true, 0, -1).value), (V{"a", "c", "b"}));
  EXPECT_TRUE(zsets.ElementsByRank("z", 5, 10, false, 0, -1).value.empty());
  EXPECT_EQ(KeysOf(zsets.ElementsByRank("z", 0, -1, false, 1, 1).value), (V{"c"}));
  // A limit of 0 selects nothing; only a negative one means no limit.
  EXPECT_TRUE(zsets.ElementsByRank("z", 0, -1, false, 0, 0).value.empty());
  // With reverse, positions count in the reversed order a, c, b, so the last two are c and b.
  EXPECT_EQ(KeysOf(zsets.ElementsByRank("z", -2, -1, true, 0, -1).value), (V{"c", "b"}));
  // Names order whatever the scores.
  EXPECT_EQ(KeysOf(zsets.ElementsByLex("z", "-", "+", false, false, false, 0, -1).value),
            (V{"a", "b", "c"}));
  EXPECT_EQ(KeysOf(zsets.ElementsByLex("z", "+", "-", false, false, true, 0, -1).value),
            (V{"c", "b", "a"}));
  // The first bound is inclusive and the second exclusive, which leaves b alone.
  EXPECT_EQ(KeysOf(zsets.ElementsByLex("z", "b", "c", true, false, false, 0, -1).value), (V{"b"}));
  EXPECT_EQ(zsets.CountByLex("z", "-", "+", false, false).value, 3);
  EXPECT_EQ(zsets.CountByLex("z", "+", "-", false, false).value, 0);
  // Reverse takes the higher bound first; the same bounds going forward, below, select nothing.
  EXPECT_EQ(KeysOf(zsets.ElementsByScore("z", false, false, true, 0, -1, 3, 2).value),
            (V{"a", "c"}));
  EXPECT_TRUE(zsets.ElementsByScore("z", false, false, false, 0, -1, 3, 2).value.empty());
  // The lower bound 1 is excluded, dropping b; c and a remain.
  EXPECT_EQ(zsets.CountByScore("z", true, false, 1, 3).value, 2);
  EXPECT_EQ(zsets.Rank("z", "a", true).value, 2);
  EXPECT_EQ(zsets.Rank("z", "a", false).value, 0);
  EXPECT_EQ(zsets.Rank("z", "x", true).value, -1);
  EXPECT_TRUE(IsKeyMissed(zsets.Rank("none", "x", true).events));

  // Starts at a value no count can have, so a callback that never runs is noticed.
  int64_t counted = -1;
  V walked;
  zsets.ForEachByScore(
      "z", false, true, false, 0, -1, [&](int64_t n) { counted = n; }, 1, 3,
      [&](const SortedSetNode& n) {
        walked.emplace_back(n.Key());
        return true;
      });
  EXPECT_EQ(counted, 2);
  EXPECT_EQ(walked, (V{"b", "c"}));
}

TEST_F(SortedSetStoreTest, LexSelectionKeepsTheBestFew) {
  std::vector<ScoredMember> many;
  for (int i = 0; i < 1000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "m%04d", i);
    // Scores fall as names rise: m0000 has 1000 and m0999 has 1. Name order is thus the exact
    // reverse of score order.
    many.push_back({name, static_cast<double>(1000 - i)});
  }
  ASSERT_TRUE(zsets.AddMany("z", many, {}).ok());
  disk.Took();
  EXPECT_EQ(KeysOf(zsets.ElementsByLex("z", "-", "+", false, false, false, 1, 1).value),
            (V{"m0001"}));
  // From the top, m0999 and m0998 are skipped by the offset, and the next two are returned.
  EXPECT_EQ(KeysOf(zsets.ElementsByLex("z", "+", "-", false, false, true, 2, 2).value),
            (V{"m0997", "m0996"}));
  EXPECT_TRUE(zsets.ElementsByLex("z", "-", "+", false, false, false, 1000, 5).value.empty());
}

TEST_F(SortedSetStoreTest, RemovalsWriteTheirRecords) {
  Put("z", {{"a", 1}, {"b", 2}, {"c", 3}});
  // An absent member on an existing key still marks the key and writes its delete record.
  EXPECT_EQ(zsets.Remove("z", V{"x"}).value, 0);
  EXPECT_EQ(disk.Took(), (V{"rm x"}));
  auto popped = zsets.PopMinMaxN("z", true, 2);
  ASSERT_EQ(popped.value.size(), 2u);
  EXPECT_EQ(popped.value[0]->Key(), "c");
  EXPECT_EQ(popped.value[1]->Key(), "b");
  EXPECT_EQ(disk.Took(), (V{"rm c", "rm b"}));
  // Removing the last member writes the key delete alone, with no field record before it.
  auto r = zsets.Remove("z", V{"a"});
  EXPECT_EQ(r.value, 1);
  EXPECT_TRUE(IsKeyDeleted(r.events));
  EXPECT_EQ(disk.Took(), (V{"del"}));
  EXPECT_FALSE(db.Exists("z"));

  Put("r", {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}});
  EXPECT_EQ(zsets.RemoveElementsByRank("r", 5, 10).value, 0);
  EXPECT_EQ(zsets.RemoveElementsByRank("r", 0, 0).value, 1);
  // The excluded minimum spares b at 2, so only c goes.
  EXPECT_EQ(zsets.RemoveElementsByScore("r", true, false, 2, 3).value, 1);
  EXPECT_EQ(zsets.RemoveByLex("r", "b", "+", true, false).value, 2);
  V took = disk.Took();
  // The empty rank range wrote nothing. One record each for a and c, two for the last removal's
  // members and the key delete make 5; the order of the middle two is left open.
  ASSERT_EQ(took.size(), 5u);
  EXPECT_EQ(V(took.begin(), took.begin() + 2), (V{"rm a", "rm c"}));
  EXPECT_EQ(took.back(), "del");
  EXPECT_FALSE(db.Exists("r"));
  Put("t", {{"a", 1}, {"b", 2}});
  auto t = zsets.RemoveElementsByRank("t", 0, -1);
  EXPECT_EQ(t.value, 2);
  EXPECT_TRUE(IsKeyDeleted(t.events));
}

TEST_F(SortedSetStoreTest, OverwriteReplacesAnyKind) {
  db.setNewEntry("s", std::make_shared<StringEntry>("v"));
  auto set = std::make_unique<SortedSet>(2);
  set->AddOrUpdate("x", 1);
  // The key held a string, so it is replaced, not created.
  EXPECT_FALSE(IsKeyCreated(zsets.Overwrite("s", std::move(set))));
  EXPECT_EQ(Of("s"), (Pairs{{"x", 1}}));
  auto other = std::make_unique<SortedSet>();
  other->AddOrUpdate("y", 2);
  EXPECT_TRUE(IsKeyCreated(zsets.Overwrite("n", std::move(other))));
  auto dup = db.GetEntry("n").first->Duplicate();
  EXPECT_EQ(PairsOf(static_cast<SortedSetEntry&>(*dup).Value()), (Pairs{{"y", 2}}));
}

TEST_F(SortedSetStoreTest, ReplayedRecordsApply) {
  Put("z", {{"a", 1}});
  // Works on the resident entry directly. The reference is good only while the keyspace holds that
  // entry, so it must not be used after the overwrite at the end.
  auto& e = static_cast<SortedSetEntry&>(*db.GetEntry("z").first);
  Config cfg;
  EXPECT_TRUE(e.applyFieldUpdate(Field::FieldSet("z", "b", sortedSetScoreToBytes(2)), cfg).ok());
  EXPECT_TRUE(e.applyFieldUpdate(Field::FieldDelete("z", "a"), cfg).ok());
  // Refused updates: a value that is not an encoded score, a main record where a field is
  // expected, and a NaN score.
  EXPECT_FALSE(e.applyFieldUpdate(Field::FieldSet("z", "c", "short"), cfg).ok());
  EXPECT_FALSE(e.applyFieldUpdate(Field::MainValue("z", "x"), cfg).ok());
  EXPECT_FALSE(e.applyFieldUpdate(Field::FieldSet("z", "n", sortedSetScoreToBytes(NAN)), cfg).ok());
  EXPECT_EQ(PairsOf(e.Value()), (Pairs{{"b", 2}}));
  // The deleted member's cost was given back, leaving that of b.
  EXPECT_EQ(e.cost(), SortedSetMemberCost("b"));
  // The replay went around the store: bring the keyspace's charge and storage in line.
  db.setOrOverwriteEntry("z", e.Duplicate());
}

// 100,000 random adds, removals and increments against an ordered reference: ranks, ranges and
// scores agree throughout, and the records written rebuild the same set.
TEST_F(SortedSetStoreTest, RandomOperationsMatchAReferenceModel) {
  // Keeping the records of 100,000 steps would only use memory; the final comparison needs just
  // the maps.
  disk.keep = false;
  // The fixed seed makes a failing run repeatable.
  std::mt19937_64 rng(20);
  std::map<std::string, double> scores;
  // Pairs sort by score and then by name, the order in which the set ranks members with equal
  // scores.
  std::set<std::pair<double, std::string>> order;
  auto set_ref = [&](const std::string& m, double s) {
    // The old pair can only be found with the old score, so it is erased before the score is
    // overwritten.
    if (auto it = scores.find(m); it != scores.end()) order.erase({it->second, m});
    scores[m] = s;
    order.insert({s, m});
  };
  auto check = [&] {
    auto g = zsets.GetSortedSet("p");
    // When every member is gone the key is deleted and there is no set, which counts as 0.
    ASSERT_EQ(g.value ? g.value->GetCount() : 0, static_cast<int64_t>(order.size()));
    if (order.empty()) return;
    int64_t rank = 0;
    for (const auto& [s, m] : order) {
      ASSERT_EQ(zsets.Rank("p", m, true).value, rank) << m;
      ASSERT_EQ(g.value->GetByKey(m)->Score(), s);
      ++rank;
    }
    const double lo = static_cast<double>(rng() % 120) - 10;
    const double hi = lo + static_cast<double>(rng() % 40);
    V want;
    // The empty name sorts before all others, so the walk starts at the first member with a score
    // of at least lo.
    for (auto it = order.lower_bound({lo, ""}); it != order.end() && it->first <= hi; ++it) {
      want.push_back(it->second);
    }
    EXPECT_EQ(KeysOf(zsets.ElementsByScore("p", false, false, false, 0, -1, lo, hi).value), want);
    EXPECT_EQ(zsets.CountByScore("p", false, false, lo, hi).value,
              static_cast<int64_t>(want.size()));
    const int64_t start = static_cast<int64_t>(rng() % order.size());
    // May lie past the last rank; the range must then end at the last member.
    const int64_t stop = start + static_cast<int64_t>(rng() % 20);
    V by_rank;
    int64_t i = 0;
    for (const auto& [s, m] : order) {
      if (i >= start && i <= stop) by_rank.push_back(m);
      ++i;
    }
    EXPECT_EQ(KeysOf(zsets.ElementsByRank("p", start, stop, false, 0, -1).value), by_rank);
  };
  for (int step = 0; step < 100000; ++step) {
    // With only 2000 names, steps often hit a member that is already held.
    const std::string m = "m" + std::to_string(rng() % 2000);
    switch (rng() % 3) {
      case 0: {
        const double s = static_cast<double>(static_cast<int64_t>(rng() % 100)) - 5;
        const ScoredMember one{m, s};
        ASSERT_TRUE(zsets.AddMany("p", std::span<const ScoredMember>(&one, 1), {}).ok());
        set_ref(m, s);
        break;
      }
      case 1: {
        auto r = zsets.Remove("p", std::span<const std::string>(&m, 1));
        ASSERT_EQ(r.value, static_cast<int64_t>(scores.count(m)));
        if (auto it = scores.find(m); it != scores.end()) {
          // The iterator supplies the score for this erase, so the entry in scores goes second.
          order.erase({it->second, m});
          scores.erase(it);
        }
        break;
      }
      default: {
        const double inc = static_cast<double>(static_cast<int64_t>(rng() % 7)) - 3;
        auto r = zsets.IncrementBy("p", m, inc);
        ASSERT_TRUE(r.ok());
        // Scores and increments are small whole numbers, which doubles add exactly, so the sums
        // can be compared for equality.
        const double want = (scores.count(m) ? scores[m] : 0) + inc;
        ASSERT_EQ(r.value, want);
        set_ref(m, want);
      }
    }
    // A check walks the whole set, so it runs only on every 5000th step and once more at the end.
    if (step % 5000 == 0) check();
  }
  check();
}

}  // namespace
}  // namespace kv::store
