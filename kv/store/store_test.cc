#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "kv/store/encoding.h"
#include "kv/store/glob.h"
#include "kv/store/redis_db.h"
#include "kv/store/test_kinds.h"

namespace kv::store {
namespace {

using shared::record::Field;
using testing::TestCollection;
using testing::TestString;

class RecordingStorage : public PersistentStorage {
 public:
  uint64_t EnqueueSequence() override { return seq_; }
  uint64_t Write(Field u) override {
    std::lock_guard<std::mutex> l(mu_);
    updates.push_back(std::move(u));
    return ++seq_;
  }
  uint64_t WriteSequence() override { return seq_; }
  std::vector<Field> updates;

 private:
  std::mutex mu_;
  uint64_t seq_ = 0;
};

// Runs everything inline: the tests hold no other locks.
class InlineSession : public KeyLockSession {
 public:
  void WithWriteLock(std::string_view, const std::function<void()>& fn) override { fn(); }
  void WithWriteLocks(const std::vector<std::string>&, const std::function<void()>& fn) override {
    fn();
  }
};

class StoreTest : public ::testing::Test {
 protected:
  testing::ScopedTestKinds kinds;
  std::shared_ptr<TestString> Str(std::string v) { return std::make_shared<TestString>(v); }
  RecordingStorage storage;
};

TEST(AttributesTest, TtlUnitsAndModTime) {
  Attributes a;
  int64_t now = NowNanos();
  a.SetRaw(now, 0, 0);
  a.setTTL(std::chrono::nanoseconds(0));
  EXPECT_EQ(a.ExpireUnits(), 1u);
  a.SetRaw(0, 0, 0);
  a.setTTL(std::chrono::seconds(1));
  EXPECT_EQ(a.ExpireUnits(), 20u);
  a.setTTL(std::chrono::hours(24 * 365 * 10));
  EXPECT_EQ(a.ExpireUnits(), 4294967295u);
  a.setTTL(std::chrono::nanoseconds(-5));
  EXPECT_EQ(a.ExpireUnits(), 0u);
  EXPECT_EQ(a.RemainingTTL(), kMaxDuration);

  a.SetRaw(now, 200, 0);  // 10 s
  a.modTime(now + 3'000'000'000);
  EXPECT_EQ(a.ExpireUnits(), 140u);
  int64_t e = a.ExpirationNanos();
  EXPECT_FALSE(a.isExpired(e));
  EXPECT_TRUE(a.isExpired(e + 1));
  a.clearTTL();
  EXPECT_FALSE(a.isExpired(kNoExpiry));
}

TEST(AttributesTest, LegacyHeaders) {
  char h[12] = {};
  PutU64(h, static_cast<uint64_t>(NowNanos() + 40'000'000));
  EXPECT_FALSE(LegacyAttributes::convertToNewMetadata(h).ok());  // 50 ms or less ahead
  PutU64(h, uint64_t{1} << 63);
  ASSERT_TRUE(LegacyAttributes::convertToNewMetadata(h).ok());
  EXPECT_EQ(GetU32(h + 8), 0u);
  PutU64(h, static_cast<uint64_t>(NowNanos() + 10'000'000'000));
  ASSERT_TRUE(LegacyAttributes::convertToNewMetadata(h).ok());
  int64_t mod = static_cast<int64_t>(GetU64(h));
  EXPECT_EQ(mod % 1'000'000'000, 0);
  uint32_t units = GetU32(h + 8);
  EXPECT_NEAR(static_cast<double>(mod + int64_t{units} * kExpiryUnitNanos - NowNanos()), 10e9,
              1.1e9);
}

TEST_F(StoreTest, MainValueLayoutAndRoundTrip) {
  auto s = Str("abc");
  s->modified();
  std::string v = serializeMainValue(*s);
  ASSERT_EQ(v.size(), 16u);
  EXPECT_EQ(v[0], 6);
  EXPECT_EQ(GetU64(v.data() + 1), static_cast<uint64_t>(s->ModTime()));
  record::Record r{0, "k", v, {}};
  auto e = CreateEntry(&r);
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_EQ(static_cast<TestString&>(**e).value, "abc");
  EXPECT_EQ((*e)->ModTime(), s->ModTime());
}

TEST_F(StoreTest, CreateEntryErrors) {
  struct Case {
    std::string value;
    std::vector<record::RecordField> fields;
    std::string error;
  } cases[] = {
      {"", {}, "invalid record: empty value"},
      {std::string(1, '\x06') + std::string(11, '\0'), {}, "unexpected metadata len: 11"},
      {std::string(1, '\xC8') + std::string(11, '\0'), {}, "unknown entry type id: 200"},
  };
  for (Case& c : cases) {
    record::Record r{0, "k", c.value, c.fields};
    auto e = CreateEntry(&r);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().ToString(), c.error);
  }
  EXPECT_EQ(CreateEntry(nullptr).error().ToString(), "nil record");
  std::string ok12 = std::string(1, '\x06') + std::string(12, '\0');
  record::Record r{0, "k", ok12, {}};
  EXPECT_TRUE(CreateEntry(&r).ok());
  // Expired on load.
  TestString old("x");
  old.attributes().SetRaw(NowNanos() - 10'000'000'000, 1, 0);
  record::Record er{0, "k", serializeMainValue(old), {}};
  EXPECT_EQ(CreateEntry(&er).error().ToString(), "entry expired");
}

TEST_F(StoreTest, DamagedValuesArePredicted) {
  std::string hdr(12, '\0');
  hdr[0] = '\xFF';  // legacy expiry with the top bit set: no expiry
  struct Case {
    std::vector<record::RecordField> fields;
    std::string extra;
    EntryKind kind;
  } cases[] = {
      {{{"12345678", "a"}, {"abcdefgh", ""}}, "", EntryKind::kList},
      {{{"a", ""}, {"bb", ""}}, "", EntryKind::kSet},
      {{{"a", "12345678"}}, "", EntryKind::kSortedSet},
      {{{"a", "v"}}, "", EntryKind::kHash},
      {{}, "payload", EntryKind::kString},
  };
  for (Case& c : cases) {
    record::Record r{0, "k", hdr + c.extra, c.fields};
    auto e = CreateEntry(&r);
    ASSERT_TRUE(e.ok()) << e.error();
    EXPECT_EQ((*e)->Kind(), c.kind);
    EXPECT_EQ((*e)->RemainingTTL(), kMaxDuration);
  }
  std::string near(12, '\0');
  PutU64(near.data(), static_cast<uint64_t>(NowNanos() + 10'000'000));
  record::Record r{0, "k", near, {{"a", ""}}};
  EXPECT_EQ(CreateEntry(&r).error().ToString(), "entry expired");
}

TEST_F(StoreTest, LargeFieldNamesAreCompactedAndRestored) {
  auto [n1, v1] = compactLargeField(std::string(32768, 'a'), std::string("v"));
  EXPECT_EQ(n1.size(), 32768u);
  std::string big(32769, 'b');
  big[0] = 'X';
  auto [n2, v2] = compactLargeField(big, std::string("val"));
  EXPECT_EQ(n2.size(), 2086u);
  EXPECT_TRUE(IsCompactedName(n2));
  ASSERT_TRUE(v2.has_value());
  EXPECT_EQ(v2->size(), 3u + 32773u);
  auto [n3, v3] = compactLargeField(big, std::nullopt);
  EXPECT_EQ(n3, n2);
  EXPECT_FALSE(v3.has_value());

  // A JSON key whose restored names are installed in name order.
  TestCollection json(EntryKind::kJson);
  json.modified();
  std::string zname = "z" + std::string(40000, 'z');
  auto [zn, zv] = compactLargeField(zname, std::string("1"));
  record::Record r{0, "k", serializeMainValue(json), {{zn, *zv}, {"m", "2"}}};
  auto e = CreateEntry(&r);
  ASSERT_TRUE(e.ok()) << e.error();
  auto& c = static_cast<TestCollection&>(**e);
  ASSERT_EQ(c.order.size(), 2u);
  EXPECT_EQ(c.order[0], "m");
  EXPECT_EQ(c.order[1], zname);
  EXPECT_EQ(c.fields[zname], "1");
}

TEST_F(StoreTest, ReadExpirationTimeAndMetadata) {
  EXPECT_EQ(ReadExpirationTime(""), kNoExpiry);
  TestString s("x");
  s.modified();
  EXPECT_EQ(ReadExpirationTime(serializeMainValue(s)), kNoExpiry);
  s.setTTL(std::chrono::seconds(5));
  EXPECT_EQ(ReadExpirationTime(serializeMainValue(s)), s.attributes().ExpirationNanos());
  EXPECT_FALSE(IsCollectionMetadata(serializeMainValue(s)));
  TestCollection h(EntryKind::kHash);
  EXPECT_TRUE(IsCollectionMetadata(serializeMainValue(h)));
  EXPECT_FALSE(IsCollectionMetadata(std::string(12, '\x0A')));
}

// A write learns the usage its addition to the accounted memory left (the memory eviction's
// kick reads it instead of the counter): once, for its own keyspace and thread only.
TEST_F(StoreTest, GrowingWritesLearnTheUsageTheyLeft) {
  RedisDB db(&storage, nullptr, false, "t", Config{});
  RedisDB other(&storage, nullptr, false, "u", Config{});
  EXPECT_EQ(db.TakeGrownUsage(), 0u);
  db.setOrOverwriteEntry("k", Str("value"));
  EXPECT_EQ(db.TakeGrownUsage(), db.MemoryUsage());
  EXPECT_EQ(db.TakeGrownUsage(), 0u);
  db.setOrOverwriteEntry("k2", Str("value"));
  other.setOrOverwriteEntry("k", Str("a longer value"));
  EXPECT_EQ(db.TakeGrownUsage(), 0u);
  EXPECT_EQ(other.TakeGrownUsage(), other.MemoryUsage());
  std::thread([&] { db.setOrOverwriteEntry("k3", Str("value")); }).join();
  EXPECT_EQ(db.TakeGrownUsage(), 0u);
  db.setOrOverwriteEntry("k4", Str("value"));
  EXPECT_EQ(db.TakeGrownUsage(), db.MemoryUsage());
}

TEST_F(StoreTest, LifecycleWritesAndAccounting) {
  RedisDB db(&storage, nullptr, false, "t", Config{});
  auto a = Str("value");
  auto [old, ev] = db.setOrOverwriteEntry("k", a);
  EXPECT_EQ(ev, kKeyCreated);
  EXPECT_EQ(old, nullptr);
  ASSERT_EQ(storage.updates.size(), 2u);
  EXPECT_TRUE(storage.updates[0].IsKeyDelete());
  EXPECT_TRUE(storage.updates[1].IsMainValue());
  uint64_t one = db.MemoryUsage();
  EXPECT_EQ(one, static_cast<uint64_t>(a->MemoryCost() + 1 + 16));

  auto b = Str("a much longer value");
  auto [old2, ev2] = db.setOrOverwriteEntry("k", b);
  EXPECT_EQ(ev2, 0);
  EXPECT_EQ(old2, a);
  EXPECT_EQ(db.MemoryUsage(), one - a->MemoryCost() + b->MemoryCost());
  EXPECT_EQ(db.Size(), 1);
  EXPECT_EQ(db.stats().strings.load(), 1);

  storage.updates.clear();
  EXPECT_TRUE(db.DeleteTransient("k"));
  EXPECT_TRUE(storage.updates.empty());
  EXPECT_EQ(db.MemoryUsage(), 0u);
  EXPECT_EQ(db.TypeOf("k"), "none");
  EXPECT_TRUE(IsKeyMissed(db.GetEntry("k").second));

  db.setNewEntry("k", Str("x"));
  storage.updates.clear();
  EXPECT_TRUE(db.Delete("k"));
  ASSERT_EQ(storage.updates.size(), 1u);
  EXPECT_TRUE(storage.updates[0].IsKeyDelete());
}

// A storage whose sequences the test sets.
class SequenceStorage : public PersistentStorage {
 public:
  uint64_t EnqueueSequence() override { return last; }
  uint64_t Write(Field) override { return ++last; }
  uint64_t WriteSequence() override { return written; }
  uint64_t last = 0;
  uint64_t written = 0;
};

// An entry keeps the low 32 bits of its last queued sequence: the sequence read back is the
// last one numbered with those bits (the entry's own whenever it is still unwritten), and
// nothing once it is written, or for bits that reach back past the first sequence (a reset of
// the queue to lower ones).
TEST_F(StoreTest, QueuedSequencesReadBackFromTheirLowBits) {
  SequenceStorage seqs;
  RedisDB db(&seqs, nullptr, false, "q", Config{});
  auto e = Str("v");
  constexpr uint64_t k32 = uint64_t{1} << 32;
  struct Case {
    uint64_t last, written, stamped, want;
  } cases[] = {
      {100, 50, 80, 80},
      {100, 80, 80, 0},
      {k32 + 10, k32 - 5, k32 + 3, k32 + 3},
      {k32 + 10, k32 - 5, k32 - 2, k32 - 2},
      {k32 + 10, k32 + 5, k32 - 2, 0},
      {5, 0, 7, 0},
  };
  for (const Case& c : cases) {
    seqs.last = c.last;
    seqs.written = c.written;
    e->set_queued_stamp(static_cast<uint32_t>(c.stamped));
    EXPECT_EQ(db.QueuedSequence(*e), c.want) << c.last << " " << c.written << " " << c.stamped;
  }
  e->set_queued_stamp(0);
  EXPECT_EQ(db.QueuedSequence(*e), 0u);

  // The flags share a word with the charged cost: exact up to 2^20 bytes, within a millionth
  // above, up to kMaxChargedCost (some 32 GiB).
  e->set_stored(true);
  e->set_resident(true);
  for (uint64_t cost : {uint64_t{1}, uint64_t{12345}, (uint64_t{1} << 20) - 1, uint64_t{1} << 20,
                        uint64_t{40000017}, uint64_t{3} << 30, Entry::kMaxChargedCost}) {
    e->set_charged_cost(static_cast<int64_t>(cost));
    EXPECT_LE(e->charged_cost(), cost) << cost;
    EXPECT_GE(e->charged_cost(), cost - cost / 1000000) << cost;
    if (cost < (uint64_t{1} << 20)) {
      EXPECT_EQ(e->charged_cost(), cost);
    }
    EXPECT_TRUE(e->stored() && e->resident()) << cost;
  }
  e->set_charged_cost(static_cast<int64_t>(Entry::kMaxChargedCost) + 1);
  EXPECT_EQ(e->charged_cost(), 0u);
  e->set_charged_cost(int64_t{5} << 40);
  EXPECT_EQ(e->charged_cost(), 0u);
  e->set_charged_cost(77);
  e->set_header_behind(true);
  e->set_stored(false);
  EXPECT_TRUE(!e->stored() && e->resident() && e->header_behind() && !e->legacy());
  EXPECT_EQ(e->charged_cost(), 77u);
  e->set_charged_cost(0);
  EXPECT_EQ(e->charged_cost(), 0u);
}

// A storage that only numbers updates (nobody reads them).
class CountingStorage : public PersistentStorage {
 public:
  uint64_t EnqueueSequence() override { return seq; }
  uint64_t Write(Field) override {
    ++written;
    return ++seq;
  }
  uint64_t WriteSequence() override { return seq; }
  bool ReadsUpdates() const override { return false; }
  uint64_t Count() override { return ++seq; }
  uint64_t seq = 0;
  int written = 0;  // records built although nobody reads them
};

// Every change numbers as many updates whether the storage reads them or only counts them, and
// a counting storage is never handed the main values or fields it would not read.
TEST_F(StoreTest, CountingStorageNumbersEveryUpdate) {
  CountingStorage counting;
  RedisDB recorded(&storage, nullptr, false, "r", Config{});
  RedisDB counted(&counting, nullptr, false, "c", Config{});
  auto steps = [](RedisDB& db) {
    auto h = std::make_shared<TestCollection>(EntryKind::kHash);
    h->fields = {{"f1", "v1"}, {"f2", "v2"}, {"f3", "v3"}};
    db.setNewEntry("h", h);                                          // main value and three fields
    db.setOrOverwriteEntry("k", std::make_shared<TestString>("v"));  // delete, main value
    auto e = db.GetEntry("k").first;
    db.modified("k", *e);                // main value
    db.modifiedAt("k", *e, NowNanos());  // main value
    db.SetTTL("k", std::chrono::seconds(10));
    db.Delete("h");  // key delete
    PersistentStorage& s = db.persistence();
    writeCollectionField("h", "f", "v", s);                     // field
    writeCollectionField("h", std::string(2000, 'n'), "v", s);  // long-named field
    writeCollectionValue("h", "g", "w", s);                     // field
    deleteCollectionValue("h", "g", s);                         // field delete
  };
  steps(recorded);
  steps(counted);
  EXPECT_EQ(counting.seq, storage.updates.size());
  EXPECT_EQ(counting.seq, 14u);
  EXPECT_EQ(counting.written, 2);  // the key deletes, which are written as they are
}

TEST_F(StoreTest, TtlOperations) {
  RedisDB db(&storage, nullptr, false, "t", Config{});
  EXPECT_EQ(db.SetTTL("absent", std::chrono::nanoseconds(0)), kKeyDeleted);
  EXPECT_EQ(db.stats().expiredEntries.load(), 1u);
  EXPECT_EQ(db.SetTTL("absent", std::chrono::seconds(5)), kKeyMissed);
  db.setNewEntry("k", Str("x"));
  storage.updates.clear();
  EXPECT_EQ(db.SetTTL("k", std::chrono::seconds(5)), 0);
  ASSERT_EQ(storage.updates.size(), 1u);
  int64_t exp = ReadExpirationTime(*storage.updates[0].value);
  int64_t mod = db.ModTime("k");
  EXPECT_NEAR(static_cast<double>(exp - mod), 5e9, 50e6);
  auto [ttl, ok] = db.GetTTL("k");
  EXPECT_TRUE(ok);
  EXPECT_GT(ttl, std::chrono::seconds(4));
  EXPECT_TRUE(db.ClearTTL("k"));
  EXPECT_EQ(db.GetTTL("k").first, kMaxDuration);
  // Expired but resident: typed, not existing.
  auto e = db.GetEntry("k").first;
  e->attributes().SetRaw(NowNanos() - 2'000'000'000, 1, 0);
  EXPECT_FALSE(db.Exists("k"));
  EXPECT_EQ(db.TypeOf("k"), "string");
}

TEST_F(StoreTest, RenameAndCopy) {
  RedisDB db(&storage, nullptr, false, "t", Config{});
  auto [ev0, st0] = db.Rename("nope", "b", {}, {});
  EXPECT_EQ(ev0, kKeyMissed);
  EXPECT_EQ(st0.error().ToString(), "ERR no such key");
  EXPECT_TRUE(storage.updates.empty());

  auto a = Str("A");
  db.setNewEntry("a", a);
  a->setTTL(std::chrono::seconds(100));
  int64_t abs = a->attributes().ExpirationNanos();
  auto [ev1, st1] = db.Rename("a", "b", {}, {});
  ASSERT_TRUE(st1.ok());
  EXPECT_EQ(ev1, kKeyCreated | kKeyDeleted);
  EXPECT_FALSE(db.GetEntry("a").first);
  EXPECT_NEAR(static_cast<double>(db.GetEntry("b").first->attributes().ExpirationNanos() - abs), 0,
              50e6);
  db.setNewEntry("c", Str("C"));
  EXPECT_EQ(db.Rename("b", "c", {}, {}).first, kKeyDeleted);

  db.setNewEntry("d", Str("D"));
  storage.updates.clear();
  EXPECT_FALSE(db.Copy("c", "d", false, {}).first);
  EXPECT_TRUE(storage.updates.empty());
  EXPECT_TRUE(db.Copy("c", "d", true, {}).first);
  ASSERT_GE(storage.updates.size(), 2u);
  EXPECT_TRUE(storage.updates[0].IsKeyDelete());
  EXPECT_EQ(static_cast<TestString&>(*db.GetEntry("d").first).value, "A");
  EXPECT_NE(db.GetEntry("d").first, db.GetEntry("c").first);
  EXPECT_EQ(db.Size(), 2);
}

TEST_F(StoreTest, ApplyUpdate) {
  RedisDB db(&storage, nullptr, false, "t", Config{});
  Config cfg;
  cfg.SetDefaults();
  EXPECT_TRUE(db.ApplyUpdate("absent", Field::KeyDelete("absent"), cfg).ok());
  auto h = std::make_shared<TestCollection>(EntryKind::kHash);
  db.setNewEntry("h", h);
  uint64_t before = db.MemoryUsage();
  ASSERT_TRUE(db.ApplyUpdate("h", Field::FieldSet("h", "f", "v"), cfg).ok());
  EXPECT_EQ(h->fields["f"], "v");
  EXPECT_EQ(db.MemoryUsage(), before + 16 + 2);
  TestString other("x");
  auto st = db.ApplyUpdate("h", Field::MainValue("h", serializeMainValue(other)), cfg);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().ToString().find("entry type mismatch for key: h. expected: 10"),
            std::string::npos);
  auto [bigname, v] = compactLargeField(std::string(40000, 'q'), std::nullopt);
  EXPECT_EQ(db.ApplyUpdate("h", Field::FieldDelete("h", bigname), cfg).error().ToString(),
            "can not handle update of the large collection field");
  ASSERT_TRUE(db.ApplyUpdate("h", Field::KeyDelete("h"), cfg).ok());
  EXPECT_EQ(db.Size(), 0);
}

// The catalogue key is never resident: its updates reach the index catalogue, whose readers
// see them at once; a delete of the key empties it.
TEST_F(StoreTest, ApplyUpdateOfTheCatalogue) {
  RedisDB db(&storage, nullptr, false, "t", Config{});
  Config cfg;
  cfg.SetDefaults();
  const std::string& key = CatalogueKey();
  const IndexMeta meta{IndexType::kHash, {"user:"}};
  ASSERT_TRUE(db.ApplyUpdate(key, Field::FieldSet(key, "AAusers", IndexMetaValue(meta)), cfg).ok());
  ASSERT_TRUE(db.indexStore().DescribeIndex("users").has_value());
  EXPECT_EQ(*db.indexStore().DescribeIndex("users"), meta);
  EXPECT_EQ(db.indexStore().HashIndexes("user:1"), std::vector<std::string>{"users"});
  EXPECT_EQ(db.Size(), 0);  // nothing joins the keyspace
  ASSERT_TRUE(db.ApplyUpdate(key, Field::FieldDelete(key, "AAusers"), cfg).ok());
  EXPECT_FALSE(db.indexStore().DescribeIndex("users").has_value());
  ASSERT_TRUE(db.ApplyUpdate(key, Field::FieldSet(key, "AAusers", IndexMetaValue(meta)), cfg).ok());
  ASSERT_TRUE(db.ApplyUpdate(key, Field::KeyDelete(key), cfg).ok());
  EXPECT_EQ(db.indexStore().IndexCount(), 0);
  EXPECT_TRUE(db.indexStore().HashIndexes("user:1").empty());
}

TEST_F(StoreTest, ConfigDefaultsAndSizeChecks) {
  Config c;
  c.SetDefaults();
  EXPECT_EQ(c.MaxValueSize, 131072000u);
  Config c2;
  c2.MaxEntrySize = 500000000;
  c2.SetDefaults();
  EXPECT_EQ(c2.MaxValueSize, 262144000u);
  Config c3;
  c3.MaxValueSize = 1000;
  c3.SetDefaults();
  EXPECT_EQ(c3.MaxValueSize, 1000u);
  RedisDB db(nullptr, nullptr, false, "t", c3);
  EXPECT_TRUE(db.CheckValueLen(1000).ok());
  EXPECT_FALSE(db.CheckValueLen(1001).ok());
  EXPECT_TRUE(db.checkFieldValueSize(std::string(32768, 'a'), 10).ok());
  EXPECT_FALSE(db.checkFieldValueSize(std::string(40000, 'a'), 10).ok());
  EXPECT_FALSE(db.checkFieldValueSizes({"f", "v", "g", std::string(1001, 'x')}).ok());
  EXPECT_TRUE(db.checkFieldValueSizes({"f", "v", std::string(2000, 'x')}).ok());
}

TEST_F(StoreTest, PurgeModesAndSampler) {
  Config cfg;
  cfg.MaxIdle = std::chrono::hours(1);
  RedisDB db(&storage, nullptr, false, "t", cfg);
  InlineSession session;
  std::vector<std::string> expired;
  KeyExpiredFn on_expired = [&](KeyLockSession*, const std::string& k, bool, const KeyIndexes&) {
    expired.push_back(k);
  };
  EXPECT_EQ(db.PurgeKeys(session, NowNanos(), kPurgeFull | kPurgeMemoryOnly, on_expired, {}), 0);
  EXPECT_EQ(db.purgeSampler().Count(), 1000);

  db.setNewEntry("live", Str("x"));
  db.setNewEntry("dead", Str("y"));
  db.GetEntry("dead").first->attributes().SetRaw(NowNanos() - 5'000'000'000, 1,
                                                 static_cast<uint32_t>(NowSeconds()));
  // Memory-only: the expired but recently used key stays.
  EXPECT_EQ(db.PurgeKeys(session, NowNanos(), kPurgeMemoryOnly, on_expired, {}), 0);
  EXPECT_EQ(db.purgeSampler().Count(), 990);
  EXPECT_TRUE(db.GetEntry("dead").first);
  storage.updates.clear();
  EXPECT_EQ(db.PurgeKeys(session, NowNanos(), kPurgeFull | kPurgeMemoryOnly, on_expired, {}), 1);
  EXPECT_EQ(expired, std::vector<std::string>{"dead"});
  EXPECT_EQ(db.stats().expiredEntries.load(), 1u);
  ASSERT_EQ(storage.updates.size(), 1u);
  EXPECT_TRUE(storage.updates[0].IsKeyDelete());
  // Idle keys leave memory without a write.
  db.GetEntry("live").first->attributes().SetRaw(NowNanos(), 0, 1);
  storage.updates.clear();
  EXPECT_EQ(db.PurgeKeys(session, NowNanos(), kPurgeFull, on_expired, {}), 1);
  EXPECT_TRUE(storage.updates.empty());
  EXPECT_EQ(db.stats().idleEntries.load(), 1u);
}

TEST_F(StoreTest, EvictionToTarget) {
  for (bool lfu : {false, true}) {
    Config cfg;
    cfg.MemoryThreshold = 1000000;
    RedisDB db(&storage, nullptr, lfu, "t", cfg);
    ASSERT_TRUE(db.Init().ok());
    InlineSession session;
    for (int i = 0; i < 2000; ++i)
      db.setNewEntry("key" + std::to_string(i), Str(std::string(500, 'v')));
    ASSERT_GT(db.MemoryUsage(), 1000000u);
    storage.updates.clear();
    db.EvictIfNeeded(session, false, {}, {});
    EXPECT_LE(db.MemoryUsage(), 975000u) << lfu;
    EXPECT_GT(db.MemoryUsage(), 900000u) << lfu;
    EXPECT_TRUE(storage.updates.empty()) << lfu;  // nothing expired: nothing written
    EXPECT_GT(db.stats().evictedEntries.load(), 0u);
    uint64_t usage = db.MemoryUsage();
    db.EvictIfNeeded(session, false, {}, {});  // below the threshold: nothing at all
    EXPECT_EQ(db.MemoryUsage(), usage);
    uint64_t evicted = db.stats().evictedEntries.load();
    // Without storage behind the keyspace nothing live may leave memory.
    db.SetResidentOnly(true);
    for (int i = 0; i < 2000; ++i)
      db.setNewEntry("more" + std::to_string(i), Str(std::string(500, 'v')));
    uint64_t full = db.MemoryUsage();
    db.EvictIfNeeded(session, false, {}, {});
    EXPECT_EQ(db.MemoryUsage(), full);
    EXPECT_EQ(db.stats().evictedEntries.load(), evicted);
    db.EvictAll();
    EXPECT_EQ(db.Size(), 0);
    EXPECT_EQ(db.MemoryUsage(), 0u);
    EXPECT_EQ(db.purgeSampler().Count(), 10);
    EXPECT_EQ(db.stats().evictedEntries.load(), evicted);
  }
}

// The policy holds every key's cost within its slack (PolicyCostSlack): a write that moves the
// cost further (by the keyspace's own write path or by an applied update) is charged exactly,
// one that moves it less may be skipped, and small changes that add up past the slack are
// charged. A key that grows by an item a write is charged every few items, not on each one.
TEST_F(StoreTest, PolicyIsChargedWithEveryCostChangeBeyondItsSlack) {
  Config cfg;
  cfg.SetDefaults();
  RedisDB db(&storage, nullptr, true, "t", cfg);
  ASSERT_TRUE(db.Init().ok());
  auto charged = [&] {
    auto s = db.eviction()->Stats();
    return s.window_bytes + s.probation_bytes + s.protected_bytes;
  };
  auto cost = [](const std::string& key, const Entry& e) {
    return static_cast<uint64_t>(e.MemoryCost() + static_cast<int64_t>(key.size()) +
                                 kTextHeaderSize);
  };
  auto s = Str("1");
  db.setNewEntry("k", s);
  EXPECT_EQ(charged(), cost("k", *s));
  const uint64_t first = cost("k", *s);
  s->value = "10";  // one byte more: within the slack
  db.modified("k", *s);
  EXPECT_EQ(charged(), first);
  s->value = std::string(300, 'x');
  db.modifiedHeaderOnly("k", *s);
  EXPECT_EQ(charged(), cost("k", *s));
  s->value = "9";  // shrinks
  db.modified("k", *s);
  EXPECT_EQ(charged(), cost("k", *s));
  // Steps of 10 bytes, each within the slack, are charged once together they pass it.
  const uint64_t before = charged();
  bool recharged = false;
  for (int i = 0; i < 12; ++i) {
    s->value += std::string(10, 'y');
    db.modified("k", *s);
    const uint64_t exact = cost("k", *s);
    const uint64_t off = exact > charged() ? exact - charged() : charged() - exact;
    EXPECT_LE(off, static_cast<uint64_t>(PolicyCostSlack(static_cast<int64_t>(exact)))) << i;
    recharged = recharged || charged() != before;
  }
  EXPECT_TRUE(recharged);
  // Items of a stream entry's size, added one a write from a short value to some 20 KB: the
  // policy follows within the slack all the way, charged a few times per doubling.
  int charges = 0;
  for (int i = 0; i < 120; ++i) {
    const uint64_t was = charged();
    s->value += std::string(170, 'e');
    db.modified("k", *s);
    const uint64_t exact = cost("k", *s);
    const uint64_t off = exact > charged() ? exact - charged() : charged() - exact;
    EXPECT_LE(off, static_cast<uint64_t>(PolicyCostSlack(static_cast<int64_t>(exact)))) << i;
    charges += charged() != was ? 1 : 0;
  }
  EXPECT_GE(charges, 5);
  EXPECT_LE(charges, 18);
  // Past 16 MiB as well (a hot list or stream grows there within a benchmark's round): the
  // cost is remembered, so 200 items more are charged once or twice, not on every write.
  s->value = std::string(20 << 20, 'b');
  db.modified("k", *s);
  EXPECT_EQ(charged(), cost("k", *s));
  charges = 0;
  for (int i = 0; i < 200; ++i) {
    const uint64_t was = charged();
    s->value += std::string(170, 'e');
    db.modified("k", *s);
    charges += charged() != was ? 1 : 0;
    // The storage records each write's whole value: 200 of 20 MiB would hold 4 GB.
    storage.updates.clear();
  }
  EXPECT_LE(charges, 2);
  s->value = "9";
  db.modified("k", *s);
  EXPECT_EQ(charged(), cost("k", *s));

  // An applied update charges the policy by its own path; the next write, even back to the
  // cost the keyspace charged before, is charged again.
  auto h = std::make_shared<TestCollection>(EntryKind::kHash);
  db.setNewEntry("h", h);
  ASSERT_TRUE(db.ApplyUpdate("h", Field::FieldSet("h", "f", "v"), cfg).ok());
  EXPECT_EQ(charged(), cost("k", *s) + cost("h", *h));
  h->fields.clear();
  db.modified("h", *h);
  EXPECT_EQ(charged(), cost("k", *s) + cost("h", *h));

  // A moved entry is charged under its new name at its new cost.
  ASSERT_TRUE(db.Rename("k", "longer-name", {}, {}).second.ok());
  s->value = "8";
  db.modified("longer-name", *s);
  EXPECT_EQ(charged(), cost("longer-name", *s) + cost("h", *h));
  s->value = std::string(800, 'z');
  db.modified("longer-name", *s);
  EXPECT_EQ(charged(), cost("longer-name", *s) + cost("h", *h));
}

TEST_F(StoreTest, MemoryGuardsAndCaches) {
  Config cfg;
  cfg.MemoryThreshold = 40ull << 20;
  RedisDB db(nullptr, nullptr, false, "t", cfg);
  db.addMemoryCost(100);
  db.reduceMemoryCost(500);
  EXPECT_EQ(db.MemoryUsage(), 0u);
  db.addMemoryCost(10);
  db.reduceMemoryCost(-3);  // refused
  EXPECT_EQ(db.MemoryUsage(), 10u);
  auto p = db.getPageCache();
  EXPECT_EQ(p, db.getPageCache());
  p->Put(1, "f", 0, std::make_shared<const std::string>(9000000, 'x'));  // over 8 MiB: evicted
  EXPECT_LE(p->MemoryUsage(), 8388608);
  auto k = db.getKvCache();
  k->Put(1, "k", std::make_shared<const std::string>(4, 'x'));
  EXPECT_EQ(db.MemoryUsage(), 10u + static_cast<uint64_t>(p->MemoryUsage()) + 101u);
  db.resetKvCache();
  EXPECT_NE(k, db.getKvCache());
}

TEST_F(StoreTest, ScanAndWalks) {
  RedisDB db(nullptr, nullptr, false, "t", Config{});
  for (std::string k : {"a1", "a2", "b1"}) db.setNewEntry(k, Str("v"));
  auto r = db.ScanKeys("", "a*", "", 10, true);
  ASSERT_EQ(r.keys.size(), 4u);
  EXPECT_EQ(r.keys[1], "string");
  EXPECT_TRUE(r.next_cursor.empty());
  auto r2 = db.ScanKeys("", "*", "", 2, true);
  EXPECT_LE(r2.keys.size(), 4u);
  EXPECT_TRUE(db.ScanKeys("", "[a", "", 10, false).keys.empty());
  int n = 0;
  db.ForEachKey([&](const std::string&, std::string_view t, int64_t, auto) {
    EXPECT_EQ(t, "string");
    return ++n < 2;
  });
  EXPECT_EQ(n, 2);
  EXPECT_TRUE(GlobMatch("h?llo*[0-9]", "hallo-there5"));
  EXPECT_FALSE(GlobMatch("h[^a]llo", "hallo"));
  EXPECT_TRUE(IsReservedKey(libraryKey()));
  EXPECT_TRUE(IsReservedKey(indexCatalogueKey()));
  EXPECT_FALSE(IsReservedKey("NLV#"));
}

TEST_F(StoreTest, ConcurrentWritersOnDistinctKeys) {
  RedisDB db(&storage, nullptr, true, "t", Config{});
  ASSERT_TRUE(db.Init().ok());
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        std::string k = std::to_string(t) + ":" + std::to_string(i);
        db.setOrOverwriteEntry(k, Str("v"));
        db.Touch(k);
        if (i % 2) db.Delete(k);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(db.Size(), 1000);
  EXPECT_EQ(db.stats().strings.load(), 1000);
  EXPECT_EQ(db.MemoryUsage(),
            static_cast<uint64_t>(db.Metrics().AverageEntrySize) * 1000 + db.MemoryUsage() % 1000);
}

}  // namespace
}  // namespace kv::store
