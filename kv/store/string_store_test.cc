/*
 * Checks the string store against a real keyspace whose persistence is an in-memory list of
 * records. The fixture joins the two, so a test can run an operation and then compare its result
 * and key events, the value left behind and the records it queued. Several tests finish by
 * checking the keyspace's memory accounting. The last test needs no keyspace: it covers the JSON
 * object check and the splitting of index names by kind.
 */
#include "kv/store/string_store.h"

#include <gtest/gtest.h>

#include <mutex>

#include "kv/store/encoding.h"
#include "kv/store/memory_check_test.h"
#include "kv/store/test_kinds.h"

namespace kv::store {
namespace {

using shared::record::Field;

// Keeps queued records in `updates` and counts them as written at once, since the enqueue and
// write sequences are the same number. Tests compare updates.size() before and after a call to
// learn whether it wrote.
class Recorder : public PersistentStorage {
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

constexpr uint64_t kLimit = 100;

class StringStoreTest : public ::testing::Test {
 protected:
  // The string kind's factory has to be registered before CreateEntry can rebuild a string from
  // its record.
  StringStoreTest() : db(&rec, nullptr, false, "t", LimitConfig()), s(db) {
    RegisterStringEntryKind();
  }
  static Config LimitConfig() {
    Config c;
    c.MaxValueSize = kLimit;
    c.SetDefaults();
    return c;
  }
  std::string ValueOf(const std::string& key) {
    auto e = s.GetOrNull(key);
    return e ? e->Value() : "<none>";
  }
  void ExpectAccounted() { testing::ExpectAccounted(db); }
  void PutHash(const std::string& key) {
    auto h = std::make_shared<testing::TestCollection>(EntryKind::kHash);
    h->fields["f"] = "v";
    db.setNewEntry(key, h);
  }

  // The keyspace holds a pointer to rec and the store a reference to db, so the declaration order
  // matters: members are built in it and destroyed in reverse.
  Recorder rec;
  RedisDB db;
  StringStore s;
};

// The number is parsed and written back in plain form: "007" is 7, plus 1 is stored as "8". A
// leading plus is accepted and a leading space refused. At the lower end -9223372036854775807 - 1
// still fits, while one step further is an overflow error.
TEST_F(StringStoreTest, IncrementFollowsIntegerTextAndRange) {
  struct Case {
    const char* stored;
    int64_t delta;
    const char* want_error;  // nullptr: success
    const char* want_value;
  } cases[] = {
      {"007", 1, nullptr, "8"},
      {"+5", 1, nullptr, "6"},
      {"10", -20, nullptr, "-10"},
      {" 1", 1, "ERR value is not an integer or out of range", " 1"},
      {"1.5", 1, "ERR value is not an integer or out of range", "1.5"},
      {"9223372036854775807", 1, "ERR increment or decrement would overflow",
       "9223372036854775807"},
      {"-9223372036854775808", -1, "ERR increment or decrement would overflow",
       "-9223372036854775808"},
      {"-9223372036854775807", -1, nullptr, "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(s.Set("n", c.stored, {}).ok());
    // Taken after Set, which queues a record of its own, so the comparison below covers Increment
    // alone.
    size_t records = rec.updates.size();
    auto r = s.Increment("n", c.delta);
    if (c.want_error) {
      ASSERT_FALSE(r.ok()) << c.stored;
      EXPECT_EQ(r.status.error().ToString(), c.want_error);
      EXPECT_EQ(rec.updates.size(), records) << "a refusal writes nothing";
    } else {
      ASSERT_TRUE(r.ok()) << c.stored;
      EXPECT_EQ(std::to_string(r.value), c.want_value);
    }
    // In a refused case want_value repeats the stored text, so this also shows that the refusal
    // left the value alone.
    EXPECT_EQ(ValueOf("n"), c.want_value);
  }
  // An absent key counts as 0, so the result is 0 + -3, and the events report both the miss and
  // the creation.
  auto fresh = s.Increment("absent", -3);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh.value, -3);
  EXPECT_EQ(fresh.events, kKeyMissed | kKeyCreated);
  EXPECT_EQ(ValueOf("absent"), "-3");
  ExpectAccounted();
}

// Hexadecimal text needs an exponent: "0x1p4" is 16 and gives 17, but "0x10" is refused.
// Underscores between digits and either case of "inf" are accepted; "nan", a leading space and
// empty text are not.
TEST_F(StringStoreTest, IncrementFloatAcceptsEveryFloatForm) {
  auto fresh = s.IncrementFloat("f", 0.1);
  ASSERT_TRUE(fresh.ok());
  // The text has 17 significant digits with trailing zeros dropped, so 0.1 shows its tail while
  // 10.5 + 0.1 below comes out as "10.6".
  EXPECT_EQ(fresh.value, "0.10000000000000001");
  EXPECT_EQ(fresh.events, kKeyMissed | kKeyCreated);

  struct Case {
    const char* stored;
    double delta;
    const char* want;  // nullptr: "ERR value is not a valid float"
  } cases[] = {
      {"0x1p4", 1, "17"},  {"1_000", 1, "1001"},   {"inf", 1, "inf"},    {"10.5", 0.1, "10.6"},
      {"-INF", 5, "-inf"}, {"1e3", 0.5, "1000.5"}, {"0x10", 1, nullptr}, {" 1", 1, nullptr},
      {"nan", 1, nullptr}, {"abc", 1, nullptr},    {"", 1, nullptr},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(s.Set("f", c.stored, {}).ok());
    auto r = s.IncrementFloat("f", c.delta);
    if (c.want == nullptr) {
      ASSERT_FALSE(r.ok()) << c.stored;
      EXPECT_EQ(r.status.error().ToString(), "ERR value is not a valid float");
      EXPECT_EQ(ValueOf("f"), c.stored);
    } else {
      ASSERT_TRUE(r.ok()) << c.stored;
      EXPECT_EQ(r.value, c.want) << c.stored;
      EXPECT_EQ(ValueOf("f"), c.want);
    }
  }
  // inf plus -inf is stored as "nan", which a later increment refuses.
  ASSERT_TRUE(s.Set("f", "inf", {}).ok());
  EXPECT_EQ(s.IncrementFloat("f", -HUGE_VAL).value, "nan");
  EXPECT_FALSE(s.IncrementFloat("f", 1).ok());
  ExpectAccounted();
}

TEST_F(StringStoreTest, SizeLimitRefusesBeforeAnyChange) {
  ASSERT_TRUE(s.Set("a", std::string(kLimit - 2, 'x'), {}).ok());
  size_t records = rec.updates.size();
  // The limit applies to the resulting length, not to the suffix: 98 + 3 = 101 is over 100.
  auto r = s.Append("a", "yyy", {});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status.error().ToString().find("Limit: 100 bytes, Actual: 101 bytes"),
            std::string::npos)
      << r.status.error().ToString();
  EXPECT_EQ(ValueOf("a"), std::string(kLimit - 2, 'x'));
  EXPECT_FALSE(s.Set("b", std::string(kLimit + 1, 'x'), {}).ok());
  EXPECT_FALSE(s.SetOrOverwrite("b", std::string(kLimit + 1, 'x'), kNoTTL, {}).ok());
  EXPECT_FALSE(s.Append("b", std::string(kLimit + 1, 'x'), {}).ok());
  // None of the three refused writes may leave an empty or partial key behind.
  EXPECT_FALSE(db.Exists("b"));
  EXPECT_EQ(rec.updates.size(), records);
  // 98 + 2 = 100 passes, so the limit itself is still an allowed length.
  auto ok = s.Append("a", "yy", {});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value, kLimit);
  ExpectAccounted();
}

TEST_F(StringStoreTest, SetOrOverwriteTimeToLiveAndKinds) {
  // A time to live of 0 or less on an absent key stores nothing and says so three ways.
  size_t records = rec.updates.size();
  auto gone = s.SetOrOverwrite("k", "v", -1, {});
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone.events, kKeyMissed | kKeyDeleted | kKeyCreated);
  EXPECT_FALSE(db.Exists("k"));
  EXPECT_EQ(rec.updates.size(), records);

  auto made =
      s.SetOrOverwrite("k", "v", std::chrono::nanoseconds(std::chrono::seconds(10)).count(), {});
  EXPECT_EQ(made.events, kKeyMissed | kKeyCreated);
  auto [ttl, found] = db.GetTTL("k");
  ASSERT_TRUE(found);
  EXPECT_GT(ttl, std::chrono::seconds(9));
  EXPECT_LE(ttl, std::chrono::seconds(10));

  // Set and Append keep the expiry, GetAndSet drops it, SetOrOverwrite without one drops it.
  ASSERT_TRUE(s.Set("k", "w", {}).ok());
  ASSERT_TRUE(s.Append("k", "!", {}).ok());
  // GetTTL gives kMaxDuration for a key without expiry, so anything less shows that the expiry
  // survived both writes.
  EXPECT_LT(db.GetTTL("k").first, kMaxDuration);
  auto old = s.GetAndSet("k", "x", {});
  EXPECT_EQ(old.value, "w!");
  // No events: the key existed before the call and exists after it.
  EXPECT_EQ(old.events, 0);
  EXPECT_EQ(db.GetTTL("k").first, kMaxDuration);
  ASSERT_TRUE(s.SetOrOverwrite("k", "y", 1'000'000'000, {}).ok());
  ASSERT_TRUE(s.SetOrOverwrite("k", "z", kNoTTL, {}).ok());
  EXPECT_EQ(db.GetTTL("k").first, kMaxDuration);
  // On an existing key a time to live of 0 reports the deletion alone, and it queues a key delete
  // record, unlike the call on the absent key above.
  auto del = s.SetOrOverwrite("k", "z", 0, {});
  EXPECT_EQ(del.events, kKeyDeleted);
  EXPECT_FALSE(db.Exists("k"));
  EXPECT_TRUE(rec.updates.back().IsKeyDelete());

  // Another kind is replaced whole: key delete record, then the string's main value.
  PutHash("h");
  EXPECT_EQ(s.GetOrNull("h"), nullptr);
  auto wrong = s.Get("h");
  EXPECT_EQ(wrong.status.error().ToString(),
            "WRONGTYPE Operation against a key holding the wrong kind of value");
  // The operations that need a string refuse the hash, and the type check after them shows that it
  // stayed in place. SetOrOverwrite is the one that may replace it.
  EXPECT_EQ(s.Append("h", "x", {}).status.error().ToString(), wrong.status.error().ToString());
  EXPECT_FALSE(s.Increment("h", 1).ok());
  EXPECT_FALSE(s.IncrementFloat("h", 1).ok());
  EXPECT_FALSE(s.GetAndSet("h", "x", {}).ok());
  EXPECT_FALSE(s.Set("h", "x", {}).ok());
  EXPECT_EQ(db.TypeOf("h"), "hash");
  records = rec.updates.size();
  auto over = s.SetOrOverwrite("h", "str", kNoTTL, {});
  ASSERT_TRUE(over.ok());
  EXPECT_EQ(over.events, 0);
  EXPECT_EQ(db.TypeOf("h"), "string");
  // The order matters as well as the number: a delete queued after the main value would remove the
  // new string.
  ASSERT_EQ(rec.updates.size(), records + 2);
  EXPECT_TRUE(rec.updates[records].IsKeyDelete());
  EXPECT_TRUE(rec.updates[records + 1].IsMainValue());
  ExpectAccounted();
}

TEST_F(StringStoreTest, ExpiredResidentKeyIsNeverServed) {
  // Backdates the resident entry in place. Nothing removes it from the keyspace at that moment, so
  // the next operation meets an entry that is present but dead.
  auto expire = [&](const std::string& key) {
    auto e = db.GetEntry(key).first;
    // The modification time is 1000 ms ago and the time to live is one unit of 50 ms.
    e->attributes().SetRaw(NowNanos() - 1'000'000'000, 1, 0);  // expired 950 ms ago
  };
  ASSERT_TRUE(s.Set("k", "old", {}).ok());
  expire("k");
  EXPECT_EQ(s.GetOrNull("k"), nullptr);
  EXPECT_EQ(s.Get("k").events, kKeyMissed);
  auto r = s.Append("k", "new", {});
  ASSERT_TRUE(r.ok());
  // Length 3, not 6: the suffix starts a new value instead of joining the expired "old".
  EXPECT_EQ(r.value, 3u);
  EXPECT_EQ(r.events, kKeyMissed | kKeyCreated);
  EXPECT_EQ(ValueOf("k"), "new");
  expire("k");
  // The expired value was "new", which is no integer, so a result of 5 instead of an error proves
  // that counting began from 0.
  EXPECT_EQ(s.Increment("k", 5).value, 5);
  expire("k");
  EXPECT_EQ(s.SetOrOverwrite("k", "v", -1, {}).events, kKeyMissed | kKeyDeleted | kKeyCreated);
  // The expired entry has to be gone from the keyspace too, not merely hidden from reads.
  EXPECT_FALSE(db.GetEntry("k").first);
  ExpectAccounted();
}

TEST_F(StringStoreTest, PersistedLayoutRoundTrips) {
  // The length is passed because the constructor from a bare literal would stop at the zero byte
  // and keep only "bin".
  std::string value("bin\0ary", 7);
  ASSERT_TRUE(s.SetOrOverwrite("k", value, 60'000'000'000, {}).ok());
  // Refers into rec.updates, so no write may run while it is in use: growing the vector could move
  // the records.
  const Field& last = rec.updates.back();
  ASSERT_TRUE(last.IsMainValue());
  // The value follows 13 leading bytes, here 13 + 7 = 20 in all, and the time to live is a 32-bit
  // number at offset 9. These literals pin the stored layout, which existing data depends on.
  ASSERT_EQ(last.value->size(), 13 + value.size());
  EXPECT_EQ((*last.value)[0], 6);
  EXPECT_EQ(last.value->substr(13), value);
  // 60 s in 50 ms units, counted from the moment of writing: one unit may have passed.
  EXPECT_GE(GetU32(last.value->data() + 9), 1199u);
  EXPECT_LE(GetU32(last.value->data() + 9), 1200u);

  record::Record r;
  r.key = "k";
  r.value = *last.value;
  auto e = CreateEntry(&r);
  ASSERT_TRUE(e.ok()) << e.error();
  ASSERT_EQ((*e)->Kind(), EntryKind::kString);
  auto& str = static_cast<StringEntry&>(**e);
  EXPECT_EQ(str.Value(), value);
  // The modification time must come back unchanged, as the stored time to live is counted from it.
  EXPECT_EQ(str.ModTime(), s.GetOrNull("k")->ModTime());
  EXPECT_EQ(str.Type(), "string");

  auto dup = str.Duplicate();
  EXPECT_EQ(static_cast<StringEntry&>(*dup).Value(), value);
  EXPECT_EQ(dup->ExpirationTime(), str.ExpirationTime());

  // A string has no fields: changing them is an error, while walking them visits nothing and
  // succeeds.
  EXPECT_EQ(str.applyFieldUpdate(Field::FieldSet("k", "f", "v"), *db.config()).error().ToString(),
            "not supported for string entry");
  std::vector<record::RecordField> fields{{"f", "v"}};
  EXPECT_FALSE(str.setFieldValues(fields).ok());
  int calls = 0;
  str.forEachFieldValue([&](std::string_view, std::string_view) { ++calls; });
  EXPECT_TRUE(str.ForEachField([&](std::string_view, auto) {
                   ++calls;
                   return base::Ok();
                 })
                  .ok());
  EXPECT_EQ(calls, 0);
}

// Only a complete object passes, with space, tab, carriage return and newline allowed around it. A
// form feed, a number such as 01, a trailing comma and a raw control character inside a string are
// all refused.
TEST(StoreFrameTest, JsonObjectDocuments) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"{}", true},
      {" \t\r\n{\"a\": [1, -2.5e3, true, null, \"x\\u00e9\"]} ", true},
      {"{\"a\":{\"b\":{}}}", true},
      {"", false},
      {"[]", false},
      {"\"{}\"", false},
      {"{", false},
      {"{} x", false},
      {"{\"a\":01}", false},
      {"{\"a\":}", false},
      {"{a:1}", false},
      {"{\"a\":1,}", false},
      {"{\"a\":\"\x01\"}", false},
      {"\f{}", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsJsonObject(c.text), c.want) << c.text;
  EXPECT_FALSE(IsJsonObject(std::string(100000, '{')));  // deep nesting is refused, not recursed

  KeyIndexes idx;
  // The two ends cut `names` into ranges by kind: [0,1) is the hash index h1, [1,3) the string
  // indexes s1 and s2, and the rest is j1.
  idx.names = {"h1", "s1", "s2", "j1"};
  idx.hashEnd = 1;
  idx.strEnd = 3;
  idx.stream = "st";
  auto str = StringIndexNames(idx);
  ASSERT_EQ(str.size(), 2u);
  EXPECT_EQ(str[0], "s1");
  EXPECT_EQ(HashIndexNames(idx).size(), 1u);
  // Lock names keep the order of `names`, with the stream's name last.
  EXPECT_EQ(IndexLockNames(idx), (std::vector<std::string>{"h1", "s1", "s2", "j1", "st"}));
}

}  // namespace
}  // namespace kv::store
