#include "kv/store/hash_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kv/errors/errors.h"
#include "kv/store/attributes.h"
#include "kv/store/kind_test_disk.h"
#include "kv/store/memory_check_test.h"
#include "kv/store/string_entry.h"

namespace kv::store {
namespace {

using shared::record::Field;
using V = std::vector<std::string>;
using Codes = std::vector<int64_t>;

// A stored name as the tests read it: "~f" for the expiry-marked name of f.
std::string Shown(const std::string& stored) {
  auto [name, marked] = parseHashFieldKey(stored);
  return (marked ? "~" : "") + std::string(name);
}

class HashStoreTest : public ::testing::Test {
 protected:
  HashStoreTest() : db(&disk, nullptr, false, "t", LimitConfig()), hashes(db) {
    RegisterHashEntryKind();
    RegisterHashFieldPurger();
    RegisterStringEntryKind();
  }
  void TearDown() override {
    testing::ExpectAccounted(db);
    // Storage rebuilds every resident hash's live fields, values and expiries.
    db.ForEachKey([&](const std::string& key, std::string_view type, int64_t, auto) {
      if (type != "hash") return true;
      EntryPtr loaded = disk.Load(key);
      EXPECT_NE(loaded, nullptr) << key;
      if (!loaded) return true;
      auto& l = static_cast<HashEntry&>(*loaded);
      auto& r = static_cast<HashEntry&>(*db.GetEntry(key).first);
      const int64_t now = NowNanos();
      for (const auto& [name, f] : r.Value()) {
        if (f.isExpired(now)) continue;
        const HashField* g = l.find(name);
        EXPECT_TRUE(g && g->value == f.value && g->expireTime == f.expireTime)
            << key << " " << name;
      }
      EXPECT_EQ(l.fieldsWithExpiration(), r.fieldsWithExpiration()) << key;
      return true;
    });
  }
  static Config LimitConfig() {
    Config c;
    c.SetDefaults();
    return c;
  }
  V Took() { return disk.Took(Shown); }
  HashEntry& EntryOf(const std::string& key) {
    return static_cast<HashEntry&>(*db.GetEntry(key).first);
  }
  void Put(const std::string& key, const V& pairs) {
    ASSERT_TRUE(hashes.MSet(key, pairs, {}).ok());
    Took();
  }
  // Gives a field an expiry `ms` milliseconds ahead.
  Codes ExpireMs(const std::string& key, const V& fields, int64_t ms,
                 HashStore::ExpireFlags c = 0) {
    return hashes.Expire(key, fields, ms, c, false, false, {}).value.codes;
  }
  // Lets `field` expire (held, not purged).
  void LetExpire(const std::string& key, const std::string& field) {
    ASSERT_EQ(ExpireMs(key, {field}, 1), (Codes{1}));
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    Took();
  }

  testing::RecordingDisk disk;
  RedisDB db;
  HashStore hashes;
};

TEST(HashLayoutTest, StoredNames) {
  EXPECT_EQ(HashFieldMarkedName("ab"), std::string("\x80\x45\x58\x50\xFF\0\0\0\x02"
                                                   "ab",
                                                   11));
  auto [empty, marked] = parseHashFieldKey(std::string("\x80\x45\x58\x50\xFF\0\0\0\0", 9));
  EXPECT_TRUE(marked);
  EXPECT_EQ(empty, "");
  // The marker with a length that does not match is a plain name of all its bytes.
  std::string odd(
      "\x80\x45\x58\x50\xFF\0\0\0\x05"
      "ab",
      11);
  EXPECT_EQ(parseHashFieldKey(odd), std::make_pair(std::string_view(odd), false));
  const std::string m = HashFieldMarkedName("f");
  EXPECT_EQ(ReadHashFieldExpirationTime("f", HashFieldMarkedValue(5, "v")), kHashNoExpiry);
  EXPECT_EQ(ReadHashFieldExpirationTime(m, HashFieldMarkedValue(5, "v")), 5);
  EXPECT_EQ(ReadHashFieldExpirationTime(m, "short"), kHashNoExpiry);
  EXPECT_EQ(ReadHashFieldExpirationTime(m, HashFieldMarkedValue(0, "v")), kHashNoExpiry);
}

TEST(HashLayoutTest, LoadingStoredRecords) {
  RegisterHashEntryKind();
  const std::string main =
      std::string(1, '\x0A') + std::string(12, '\0') + std::string("\0\0\0\x07", 4);
  auto [header, has] = ReadHashEntryMainValue(0, main);
  ASSERT_TRUE(header);
  EXPECT_TRUE(has);
  EXPECT_EQ(header->fieldsWithExpiration(), 7);
  EXPECT_FALSE(ReadHashEntryMainValue(0, std::string(1, '\x07') + std::string(12, '\0')).first);
  // A 12-byte main value loads with a count of 0.
  const int64_t past = NowNanos() - 1000, future = NowNanos() + 60'000'000'000;
  record::Record r{0, "h", std::string(1, '\x0A') + std::string(12, '\0'), {}};
  r.fields.push_back({HashFieldMarkedName("gone"), HashFieldMarkedValue(past, "x")});
  r.fields.push_back({HashFieldMarkedName("live"), HashFieldMarkedValue(future, "y")});
  r.fields.push_back({HashFieldMarkedName("zero"), HashFieldMarkedValue(0, "z")});
  r.fields.push_back({HashFieldMarkedName("short"), "abc"});
  r.fields.push_back({"plain", "p"});
  auto e = CreateEntry(&r);
  ASSERT_TRUE(e.ok()) << e.error();
  auto& h = static_cast<HashEntry&>(**e);
  // The past record is counted though not loaded; 0 and a short value mean no expiry.
  EXPECT_EQ(h.fieldsWithExpiration(), 2);
  EXPECT_EQ(h.find("gone"), nullptr);
  EXPECT_EQ(h.find("live")->expireTime, future);
  EXPECT_FALSE(h.find("zero")->hasExpiry());
  EXPECT_EQ(h.find("short")->value, "abc");
  EXPECT_EQ(h.cost(), HashFieldCost("live", "y") + HashFieldCost("zero", "z") +
                          HashFieldCost("short", "abc") + HashFieldCost("plain", "p"));
  auto d = std::static_pointer_cast<HashEntry>(h.Duplicate());
  EXPECT_EQ(d->fieldsWithExpiration(), 2);
  EXPECT_EQ(d->cost(), h.cost());
}

TEST_F(HashStoreTest, MainValueCarriesTheCountAndCostFollowsTheFormula) {
  Put("h", {"a", "1", "bb", "22"});
  const std::string& main = disk.MainOf("h");
  ASSERT_EQ(main.size(), 17u);
  EXPECT_EQ(main[0], 10);
  // 40 + 8 * ceil(2 * 1.65 * 0.125) + (1 + 1 + 40) + (2 + 2 + 40) + 48.
  EXPECT_EQ(EntryOf("h").MemoryCost(), 40 + 8 + 42 + 44 + 48);
  ExpireMs("h", {"a"}, 100000);
  EXPECT_EQ(GetU32(disk.MainOf("h").data() + 13), 1u);
}

TEST_F(HashStoreTest, SetWritesPlainRecordsAndCountsNewFields) {
  auto r = hashes.MSet("h", V{"f", "1", "f", "2"}, {});
  EXPECT_EQ(r.value, 1);
  EXPECT_EQ(r.events, kKeyMissed | kKeyCreated);
  EXPECT_EQ(Took(), (V{"set f=1", "set f=2", "main"}));
  EXPECT_EQ(hashes.Get("h", "f").value.value, "2");
  auto s = hashes.Set("h", "f", "3", true, {});
  EXPECT_FALSE(s.value);
  EXPECT_TRUE(Took().empty());
}

TEST_F(HashStoreTest, ExpiryMovesAFieldBetweenItsTwoRecords) {
  Put("h", {"f", "v", "g", "w"});
  EXPECT_EQ(ExpireMs("h", {"f", "nope"}, 10000), (Codes{1, -2}));
  V took = Took();
  ASSERT_EQ(took.size(), 3u);
  EXPECT_EQ(took[0], "rm f");
  EXPECT_EQ(took[1].substr(0, 7), "set ~f=");
  EXPECT_EQ(took[2], "main");
  EXPECT_EQ(EntryOf("h").fieldsWithExpiration(), 1);
  EXPECT_EQ(hashes.TTL("h", V{"f", "g", "x"}, true, false).value, (Codes{10, -1, -2}));
  auto p = hashes.Persist("h", V{"f", "g", "x"});
  EXPECT_EQ(p.value.codes, (Codes{1, -1, -2}));
  EXPECT_EQ(Took(), (V{"rm ~f", "set f=v", "main"}));
  EXPECT_EQ(EntryOf("h").fieldsWithExpiration(), 0);
  // Overwriting a live field with expiry drops its marked record.
  ExpireMs("h", {"g"}, 10000);
  Took();
  hashes.MSet("h", V{"g", "x"}, {});
  EXPECT_EQ(Took(), (V{"rm ~g", "set g=x", "main"}));
  EXPECT_EQ(EntryOf("h").fieldsWithExpiration(), 0);
}

// An absolute time is stored exactly as given, in milliseconds or seconds, and read back as
// given; a relative one runs from the moment it is set.
TEST_F(HashStoreTest, AbsoluteExpiriesAreStoredExactly) {
  Put("h", {"a", "1", "b", "2", "c", "3"});
  const int64_t ms = 4102444800123;  // 2100-01-01 00:00:00.123 UTC
  ASSERT_EQ(hashes.Expire("h", V{"a"}, ms, 0, false, true, {}).value.codes, (Codes{1}));
  ASSERT_EQ(hashes.Expire("h", V{"b"}, ms / 1000, 0, true, true, {}).value.codes, (Codes{1}));
  EXPECT_EQ(EntryOf("h").find("a")->expireTime, ms * 1'000'000);
  EXPECT_EQ(EntryOf("h").find("b")->expireTime, ms / 1000 * 1'000'000'000);
  EXPECT_EQ(hashes.TTL("h", V{"a"}, false, true).value, (Codes{ms}));
  EXPECT_EQ(hashes.TTL("h", V{"b"}, true, true).value, (Codes{ms / 1000}));
  // Asked again with the same time, the expiry does not move.
  ASSERT_EQ(hashes.Expire("h", V{"a"}, ms, 0, false, true, {}).value.codes, (Codes{1}));
  EXPECT_EQ(EntryOf("h").find("a")->expireTime, ms * 1'000'000);
  const int64_t before = NowNanos();
  ASSERT_EQ(ExpireMs("h", {"c"}, 5000), (Codes{1}));
  const int64_t after = NowNanos();
  EXPECT_GE(EntryOf("h").find("c")->expireTime, before + 5'000'000'000);
  EXPECT_LE(EntryOf("h").find("c")->expireTime, after + 5'000'000'000);
  Took();
}

TEST_F(HashStoreTest, ExpireConditions) {
  Put("h", {"a", "1", "b", "2"});
  EXPECT_EQ(ExpireMs("h", {"a"}, 10000, HashStore::kGT), (Codes{0}));
  EXPECT_EQ(ExpireMs("h", {"a"}, 10000, HashStore::kLT), (Codes{1}));
  EXPECT_EQ(ExpireMs("h", {"a"}, 20000, HashStore::kNX | HashStore::kGT), (Codes{0}));
  EXPECT_EQ(ExpireMs("h", {"a", "b"}, 20000, HashStore::kXX), (Codes{1, 0}));
  EXPECT_EQ(ExpireMs("h", {"a"}, 5000, HashStore::kGT), (Codes{0}));
  auto absent = hashes.Expire("nokey", V{"a", "b"}, 1, 0, true, false, {});
  EXPECT_EQ(absent.value.codes, (Codes{-2, -2}));
  EXPECT_EQ(absent.events, kKeyMissed);
}

TEST_F(HashStoreTest, ExpiringTheOnlyFieldInThePastDeletesTheKey) {
  Put("h", {"f", "v"});
  auto r = hashes.Expire("h", V{"f"}, 0, 0, true, false, {});
  EXPECT_EQ(r.value.codes, (Codes{2}));
  EXPECT_TRUE(r.value.deleted);
  EXPECT_EQ(r.events, kKeyDeleted);
  EXPECT_EQ(Took(), (V{"del"}));  // no main value after the key delete record
  EXPECT_FALSE(db.Exists("h"));
}

TEST_F(HashStoreTest, TtlRounding) {
  Put("h", {"a", "1", "b", "2", "c", "3"});
  ExpireMs("h", {"a", "b", "c"}, 100000);
  Took();
  const int64_t now = NowNanos();
  EntryOf("h").find("a")->expireTime = now + 1'500'000'000 + 50'000'000;
  EntryOf("h").find("b")->expireTime = now + 400'000'000;
  EntryOf("h").find("c")->expireTime = now + 1'900'000 + 50'000;
  EXPECT_EQ(hashes.TTL("h", V{"a", "b"}, true, false).value, (Codes{2, 0}));
  EXPECT_EQ(hashes.TTL("h", V{"c"}, false, false).value, (Codes{1}));
  EXPECT_EQ(hashes.TTL("h", V{"a"}, true, true).value[0], (now + 1'550'000'000) / 1'000'000'000);
  // The direct changes above are not in storage; put them back the ordinary way.
  for (const char* f : {"a", "b", "c"}) ExpireMs("h", {f}, 100000);
  Took();
}

TEST_F(HashStoreTest, ExpiredFieldsAreAbsentToReadsAndRemovalsButStayCounted) {
  Put("h", {"e", "old", "l", "live"});
  LetExpire("h", "e");
  EXPECT_FALSE(hashes.Get("h", "e").value.found);
  EXPECT_EQ(hashes.Len("h").value, 1);
  EXPECT_EQ(hashes.Keys("h").value, (V{"l"}));
  auto mg = hashes.MGet("h", V{"e"});
  EXPECT_FALSE(mg.value.found[0]);
  EXPECT_EQ(mg.value.values[0], "old");
  // Removing only expired fields removes nothing and writes nothing.
  EXPECT_EQ(hashes.Remove("h", V{"e"}, {}).value, 0);
  EXPECT_TRUE(Took().empty());
  // Writing the expired field again leaves its stale marked record (and its count).
  // The main value (header and the count of expiring fields) is as stored: only the field.
  auto s = hashes.Set("h", "e", "new", true, {});
  EXPECT_TRUE(s.value);
  EXPECT_EQ(Took(), (V{"set e=new"}));
  EXPECT_EQ(EntryOf("h").fieldsWithExpiration(), 1);
  EXPECT_EQ(disk.FieldsOf("h").size(), 3u);  // l, the stale marked e, the new plain e
  auto loaded = std::static_pointer_cast<HashEntry>(disk.Load("h"));
  EXPECT_EQ(loaded->find("e")->value, "new");
  EXPECT_EQ(loaded->fieldsWithExpiration(), 1);
}

// A write over a live field with its own expiry changes the count the main value holds: both are
// written; writes that leave the count write the fields alone.
TEST_F(HashStoreTest, MainValueIsWrittenWhenTheExpiringCountChanges) {
  Put("h", {"a", "1", "b", "2"});
  ExpireMs("h", {"a"}, 100000);
  Took();
  ASSERT_TRUE(hashes.Set("h", "b", "3", false, {}).ok());
  EXPECT_EQ(Took(), (V{"set b=3"}));
  ASSERT_TRUE(hashes.MSet("h", V{"b", "4", "c", "5"}, {}).ok());
  EXPECT_EQ(Took(), (V{"set b=4", "set c=5"}));
  ASSERT_TRUE(hashes.Set("h", "a", "6", false, {}).ok());
  auto took = Took();
  EXPECT_EQ(std::count(took.begin(), took.end(), "main"), 1);
  auto loaded = std::static_pointer_cast<HashEntry>(disk.Load("h"));
  EXPECT_EQ(loaded->fieldsWithExpiration(), 0);
  EXPECT_EQ(loaded->find("a")->value, "6");
  EXPECT_FALSE(loaded->find("a")->hasExpiry());
  EXPECT_EQ(loaded->find("c")->value, "5");
}

// Setting a field to the value it holds writes no field record, unless the field had its own
// expiry, which the set clears.
TEST_F(HashStoreTest, AFieldSetToItsOwnValueWritesNoRecord) {
  Put("h", {"a", "1", "b", "2"});
  ExpireMs("h", {"b"}, 100000);
  Took();
  ASSERT_TRUE(hashes.Set("h", "a", "1", false, {}).ok());
  EXPECT_EQ(Took(), V{});
  ASSERT_TRUE(hashes.MSet("h", V{"a", "1", "c", "3", "a", "1"}, {}).ok());
  EXPECT_EQ(Took(), (V{"set c=3"}));
  ASSERT_TRUE(hashes.Set("h", "b", "2", false, {}).ok());
  auto took = Took();
  EXPECT_NE(std::find(took.begin(), took.end(), "set b=2"), took.end()) << "the expiry went";
  auto loaded = std::static_pointer_cast<HashEntry>(disk.Load("h"));
  EXPECT_EQ(loaded->find("a")->value, "1");
  EXPECT_EQ(loaded->find("b")->value, "2");
  EXPECT_FALSE(loaded->find("b")->hasExpiry());
  EXPECT_EQ(loaded->fieldsWithExpiration(), 0);
}

TEST_F(HashStoreTest, TheLastLiveFieldTakesTheKeyWithIt) {
  Put("h", {"e", "old", "l", "live"});
  LetExpire("h", "e");
  Took();
  // The held expired field does not keep the key: it is gone with its stored records.
  auto r = hashes.Remove("h", V{"l"}, {});
  EXPECT_EQ(r.value, 1);
  EXPECT_TRUE(IsKeyDeleted(r.events));
  EXPECT_FALSE(db.Exists("h"));
  EXPECT_EQ(Took(), (V{"del"}));
  EXPECT_TRUE(disk.FieldsOf("h").empty());
  // Once every field has expired the key is gone for readers, before any purge.
  Put("g", {"a", "1"});
  LetExpire("g", "a");
  EXPECT_FALSE(db.Exists("g"));
  EXPECT_EQ(hashes.Len("g").value, 0);
  EXPECT_TRUE(IsKeyMissed(hashes.Len("g").events));
}

TEST_F(HashStoreTest, Increments) {
  Put("h", {"plus", "+5", "space", "5 ", "empty", "", "inf", "inf", "nan", "nan", "max",
            "9223372036854775807"});
  EXPECT_EQ(hashes.Increment("h", "plus", 1, {}).value, 6);
  EXPECT_TRUE(hashes.Increment("h", "space", 1, {}).status.error().Is(errors::kNotInteger));
  EXPECT_TRUE(hashes.Increment("h", "empty", 1, {}).status.error().Is(errors::kNotInteger));
  EXPECT_TRUE(hashes.Increment("h", "max", 1, {}).status.error().Is(errors::kOverflow));
  EXPECT_EQ(hashes.IncrementFloat("h", "inf", {}, 1).value, "inf");
  EXPECT_TRUE(hashes.IncrementFloat("h", "nan", {}, 1).status.error().Is(errors::kNotFloat));
  auto created = hashes.Increment("n", "f", -3, {});
  EXPECT_EQ(created.value, -3);
  EXPECT_TRUE(IsKeyCreated(created.events));
  // A live field keeps its expiry through an increment, in a marked record.
  ExpireMs("h", {"plus"}, 100000);
  Took();
  hashes.Increment("h", "plus", 1, {});
  // The field's record alone: the count of fields with an expiry is as stored.
  V took = Took();
  ASSERT_EQ(took.size(), 1u);
  EXPECT_EQ(took[0].substr(0, 10), "set ~plus=");
  EXPECT_TRUE(EntryOf("h").find("plus")->hasExpiry());
}

TEST_F(HashStoreTest, RandomFieldsToppedUpWithRepeats) {
  Put("h", {"a", "1", "b", "2"});
  auto r = hashes.RandomFields("h", 5, false, true);
  ASSERT_EQ(r.value.names.size(), 5u);
  V first(r.value.names.begin(), r.value.names.begin() + 2);
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (V{"a", "b"}));
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(r.value.values[i], r.value.names[i] == "a" ? "1" : "2");
  EXPECT_EQ(hashes.RandomFields("h", 5, true, false).value.names.size(), 2u);
  EXPECT_TRUE(hashes.RandomFields("h", 0, false, false).value.names.empty());
}

TEST_F(HashStoreTest, SetWithExpiryUnderConditions) {
  auto r = hashes.MSetOrOverwrite("h", V{"a", "1"}, false, true, kHashNoExpiry, {});
  EXPECT_EQ(r.value.handled, 0);
  EXPECT_FALSE(db.Exists("h"));
  r = hashes.MSetOrOverwrite("h", V{"a", "1", "a", "2"}, true, false, 100'000'000'000, {});
  EXPECT_EQ(r.value.handled, 1);
  EXPECT_EQ(hashes.Get("h", "a").value.value, "2");
  EXPECT_EQ(hashes.TTL("h", V{"a"}, true, false).value, (Codes{100}));
  r = hashes.MSetOrOverwrite("h", V{"a", "3"}, true, false, kHashNoExpiry, {});
  EXPECT_EQ(r.value.handled, 0);
  // Keep-expiry keeps the present expiry; no time option drops it.
  r = hashes.MSetOrOverwrite("h", V{"a", "4"}, false, true, kHashKeepTTL, {});
  EXPECT_EQ(r.value.handled, 1);
  EXPECT_EQ(hashes.TTL("h", V{"a"}, true, false).value, (Codes{100}));
  r = hashes.MSetOrOverwrite("h", V{"a", "5"}, false, false, kHashNoExpiry, {});
  EXPECT_EQ(hashes.TTL("h", V{"a"}, true, false).value, (Codes{-1}));
  // A time to live of 0 or less removes the fields, absent ones counted too.
  Put("h", {"b", "1"});
  r = hashes.MSetOrOverwrite("h", V{"a", "x", "zz", "y"}, false, false, 0, {});
  EXPECT_EQ(r.value.handled, 2);
  EXPECT_EQ(r.value.removed, 2);
  EXPECT_EQ(hashes.Keys("h").value, (V{"b"}));
}

TEST_F(HashStoreTest, PeriodicPurge) {
  Put("h", {"e", "1", "f", "2", "l", "3"});
  LetExpire("h", "e");
  LetExpire("h", "f");
  EntryPtr entry = db.GetEntry("h").first;
  // Memory only: the fields leave memory, storage and the count stay.
  auto [n, deleted] = hashes.purgeFields(nullptr, NowNanos(), "h", entry, true, nullptr, 1, {});
  EXPECT_LE(n, 1);  // one visit allowed
  EXPECT_FALSE(deleted);
  auto rest = hashes.purgeFields(nullptr, NowNanos(), "h", entry, true, nullptr, 1000, {});
  EXPECT_EQ(n + rest.first, 2);
  EXPECT_EQ(EntryOf("h").Value().size(), 1u);
  EXPECT_TRUE(Took().empty());
  EXPECT_EQ(EntryOf("h").fieldsWithExpiration(), 2);
  // Persisting: the marked records go and the count falls; the callback hears of it.
  Put("p", {"e", "1", "l", "2"});
  LetExpire("p", "e");
  // The keys the callback heard of, each with whether the key was still held then.
  std::vector<std::pair<std::string, bool>> heard;
  FieldExpiredFn cb = [&](KeyLockSession*, const std::string& k, const EntryPtr&,
                          const std::vector<std::string>&, bool) {
    heard.emplace_back(k, db.GetEntry(k).first != nullptr);
  };
  auto r =
      hashes.purgeFields(nullptr, NowNanos(), "p", db.GetEntry("p").first, false, cb, 1000, {});
  EXPECT_EQ(r, std::make_pair(1, false));
  EXPECT_EQ(Took(), (V{"rm ~e", "main"}));
  EXPECT_EQ(heard, (std::vector<std::pair<std::string, bool>>{{"p", true}}));
  EXPECT_EQ(EntryOf("p").fieldsWithExpiration(), 0);
  // A hash whose last fields are purged goes, after the callback has heard of its fields.
  Put("q", {"e", "1"});
  LetExpire("q", "e");
  heard.clear();
  r = hashes.purgeFields(nullptr, NowNanos(), "q", db.GetEntry("q").first, false, cb, 1000, {});
  EXPECT_EQ(r, std::make_pair(1, true));
  EXPECT_FALSE(db.Exists("q"));
  EXPECT_EQ(heard, (std::vector<std::pair<std::string, bool>>{{"q", true}}));
  // The "h" key's count no longer matches its memory; take it out of the reload check.
  db.Delete("h");
  Took();
}

TEST_F(HashStoreTest, DiskPurgeIgnoresLiveFieldsOfAResidentKey) {
  Put("h", {"e", "1", "l", "2"});
  ExpireMs("h", {"l"}, 100000);
  LetExpire("h", "e");
  auto entry = std::static_pointer_cast<HashEntry>(db.GetEntry("h").first);
  const V stored{HashFieldMarkedName("e"), HashFieldMarkedName("l")};
  hashes.ExpireFields(nullptr, "h", entry, stored, nullptr, {});
  EXPECT_EQ(Took(), (V{"rm ~e", "main"}));
  EXPECT_EQ(entry->fieldsWithExpiration(), 1);
  EXPECT_TRUE(hashes.Get("h", "l").value.found);
  // A header-only entry: every given record goes.
  auto header = ReadHashEntryMainValue(0, disk.MainOf("h")).first;
  hashes.ExpireFields(nullptr, "h", header, V{HashFieldMarkedName("l")}, nullptr, {});
  EXPECT_EQ(Took(), (V{"rm ~l", "main"}));
  db.Delete("h");
  Took();
}

TEST_F(HashStoreTest, WrongKindIsRefusedWithoutChange) {
  db.setNewEntry("s", std::make_shared<StringEntry>("text"));
  Took();
  EXPECT_TRUE(hashes.MSet("s", V{"f", "v"}, {}).status.error().Is(errors::kWrongType));
  EXPECT_TRUE(hashes.Get("s", "f").status.error().Is(errors::kWrongType));
  EXPECT_TRUE(
      hashes.Expire("s", V{"f"}, 1, 0, true, false, {}).status.error().Is(errors::kWrongType));
  EXPECT_TRUE(hashes.Remove("s", V{"f"}, {}).status.error().Is(errors::kWrongType));
  EXPECT_TRUE(Took().empty());
}

}  // namespace
}  // namespace kv::store

namespace kv::store {
namespace {

// Runs every locked step at once: the tests are single-threaded.
class NoLocks : public KeyLockSession {
 public:
  void WithWriteLock(std::string_view, const std::function<void()>& fn) override { fn(); }
  void WithWriteLocks(const std::vector<std::string>&, const std::function<void()>& fn) override {
    fn();
  }
};

TEST_F(HashStoreTest, KeyspacePurgeReachesTheHashPurger) {
  Put("h", {"e", "1", "l", "2"});
  LetExpire("h", "e");
  Put("gone", {"e", "1"});
  LetExpire("gone", "e");
  NoLocks locks;
  int expired_fields = 0, expired_keys = 0;
  db.PurgeKeys(
      locks, NowNanos(), kPurgeFull,
      [&](KeyLockSession*, const std::string&, bool, const KeyIndexes&) { ++expired_keys; },
      [&](KeyLockSession*, const std::string&, const EntryPtr&, const std::vector<std::string>&,
          bool) { ++expired_fields; });
  EXPECT_EQ(EntryOf("h").Value().size(), 1u);
  EXPECT_EQ(EntryOf("h").fieldsWithExpiration(), 0);
  EXPECT_FALSE(db.Exists("gone"));
  // Both hashes' fields are heard of ("hexpired"), the one left without fields then goes.
  EXPECT_EQ(expired_fields, 2);
  EXPECT_EQ(expired_keys, 1);
}

}  // namespace
}  // namespace kv::store
