/*
 * Checks the host side of the vector index against an in-memory store: option limits, the
 * callbacks' status codes, the handle table, and a Context's references and operations. The
 * callback tests register a MapStore and reach it by handle, while the Context tests let the
 * native index do the reads and writes. Records live in the store, not the Context, which lets one
 * test open a second Context on the first one's data. Handles live in one shared table, so tests
 * that count them compare with a count taken beforehand.
 */
#include "kv/vector/context.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

#include "kv/vector/engine/storage/kv_callbacks.h"
#include "kv/vector/handle_table.h"

namespace kv::vector {
namespace {

// A plain locked map, with a switch that makes it refuse writes like a closed store.
class MapStore final : public KvStore {
 public:
  // Stops Set, SetUncached and Delete before they touch data; reads go on working.
  bool refuse = false;
  // Honoured by ReadExact, and so by ReadExactUncached; the batch read and ReadInto ignore it.
  bool fail_reads = false;
  std::map<std::string, std::string> data;

  bool Delete(std::string_view key) override {
    std::lock_guard l(mu_);
    if (refuse) return false;
    data.erase(std::string(key));
    return true;
  }
  base::Result<ReadExactResult> ReadExact(std::string_view key, std::span<uint8_t> buf) override {
    std::lock_guard l(mu_);
    if (fail_reads) return base::Error("disk failed");
    auto it = data.find(std::string(key));
    if (it == data.end()) return ReadExactResult{0, false};
    // A value too long for buf is not copied, but its full size still goes back, so the caller can
    // tell a misfit from a missing key: 4 bytes against a 3-byte buffer give {4, true}.
    if (it->second.size() <= buf.size())
      std::copy(it->second.begin(), it->second.end(), buf.begin());
    return ReadExactResult{static_cast<int64_t>(it->second.size()), true};
  }
  base::Status ReadExactManyUncached(std::string_view keys, size_t key_len, size_t value_len,
                                     std::span<uint8_t> values, std::span<uint8_t> found) override {
    std::lock_guard l(mu_);
    // Keys lie back to back: "k1k2k3" with key_len 2 yields i = 0, 1, 2 and ends once 3 * 2
    // reaches 6. key_len must not be zero, or the offset would never advance.
    for (size_t i = 0; i * key_len < keys.size(); ++i) {
      auto it = data.find(std::string(keys.substr(i * key_len, key_len)));
      if (it == data.end()) {
        found[i] = 0;
      } else if (it->second.size() == value_len) {
        std::copy(it->second.begin(), it->second.end(), values.begin() + i * value_len);
        found[i] = 1;
      } else {
        // The value slot stays as the caller left it; flag 2 sets a wrong length apart from an
        // absent key.
        found[i] = 2;
      }
    }
    return base::Ok();
  }
  base::Result<ReadExactResult> ReadExactUncached(std::string_view key,
                                                  std::span<uint8_t> buf) override {
    return ReadExact(key, buf);
  }
  base::Result<bool> ReadInto(std::string_view key, const ReadFunc& fn) override {
    std::string v;
    {
      std::lock_guard l(mu_);
      auto it = data.find(std::string(key));
      if (it == data.end()) return false;
      // Copied so that fn runs after the lock is released and may call the store again without
      // deadlocking.
      v = it->second;
    }
    ZV_RETURN_IF_ERROR(fn(v));
    return true;
  }
  bool Set(std::string_view key, std::string_view value) override {
    std::lock_guard l(mu_);
    if (refuse) return false;
    data[std::string(key)] = std::string(value);
    return true;
  }
  bool SetUncached(std::string_view key, std::string_view value) override {
    return Set(key, value);
  }

 private:
  std::mutex mu_;
};

const uint8_t* U8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

TEST(ValidateOptionsTest, Bounds) {
  struct Case {
    uint64_t dim;
    Metric metric;
    const char* want;  // empty: passes
  } cases[] = {
      {32768, kMetricCosine, ""},
      {1, kMetricDot, ""},
      {0, kMetricCosine, "vector dimension must be between 1 and 32768, got 0"},
      {32769, kMetricCosine, "vector dimension must be between 1 and 32768, got 32769"},
      {4, 3, "invalid metric"},
  };
  for (const Case& c : cases) {
    // The first two cases pass with a null Kv, so the store is not part of what is validated.
    base::Status st = ValidateOptions(Options{c.dim, c.metric, nullptr, 0});
    if (*c.want == 0) {
      EXPECT_TRUE(st.ok()) << c.dim;
    } else {
      ASSERT_FALSE(st.ok()) << c.dim;
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
}

// A hit comes back as the record's length plus 3, which leaves 0 for a missing key, 1 for a failed
// read and 2 for a record too long for the buffer. An empty record is therefore 3, not 0.
TEST(CallbacksTest, ExactReadStatuses) {
  auto store = std::make_shared<MapStore>();
  store->data["four"] = "abcd";
  store->data["empty"] = "";
  uint64_t h = RegisterKvStore(store);
  uint8_t buf[4];
  EXPECT_EQ(vector_kv_read_exact_into(h, U8("four"), 4, buf, 4), 4 + 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "abcd");
  EXPECT_EQ(vector_kv_read_exact_into(h, U8("four"), 4, buf, 3), 2);
  EXPECT_EQ(vector_kv_read_exact_uncached_into(h, U8("empty"), 5, buf, 4), 3);
  EXPECT_EQ(vector_kv_read_exact_into(h, U8("none"), 4, buf, 4), 0);
  store->fail_reads = true;
  EXPECT_EQ(vector_kv_read_exact_into(h, U8("four"), 4, buf, 4), 1);
  ReleaseKvStore(h);
}

TEST(CallbacksTest, BatchReadFlagsInKeyOrder) {
  auto store = std::make_shared<MapStore>();
  store->data["k2"] = "xy";
  store->data["k3"] = "xyz";
  uint64_t h = RegisterKvStore(store);
  uint8_t values[6] = {};
  // Preset to 9 so that a flag of 0 proves the callback wrote it.
  uint8_t found[3] = {9, 9, 9};
  EXPECT_EQ(vector_kv_read_exact_many_uncached_into(h, U8("k1k2k3"), 2, 3, 2, values, found), 0);
  EXPECT_EQ(found[0], 0);
  EXPECT_EQ(found[1], 1);
  EXPECT_EQ(found[2], 2);
  // Slots go by key position, so k2 owns bytes 2 and 3 even though k1 was not found.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(values + 2), 2), "xy");
  ReleaseKvStore(h);
}

TEST(CallbacksTest, WritesAndReadInto) {
  auto store = std::make_shared<MapStore>();
  uint64_t h = RegisterKvStore(store);
  EXPECT_EQ(vector_kv_set(h, U8("a"), 1, U8("1"), 1), 0);
  EXPECT_EQ(vector_kv_set(h, U8("e"), 1, nullptr, 0), 0);
  std::vector<uint8_t> dest;
  EXPECT_EQ(vector_kv_read_into(h, U8("a"), 1, &dest), 1);
  EXPECT_EQ(dest, std::vector<uint8_t>{'1'});
  EXPECT_EQ(vector_kv_read_into(h, U8("e"), 1, &dest), 1);  // empty record: found, nothing added
  EXPECT_EQ(dest.size(), 1u);
  EXPECT_EQ(vector_kv_read_into(h, U8("z"), 1, &dest), 0);
  EXPECT_EQ(vector_kv_delete(h, U8("a"), 1), 0);
  store->refuse = true;
  EXPECT_EQ(vector_kv_set_uncached(h, U8("b"), 1, U8("2"), 1), 1);
  EXPECT_EQ(vector_kv_delete(h, U8("e"), 1), 1);
  ReleaseKvStore(h);
}

TEST(HandleTableTest, HandlesAreDistinctAndReleased) {
  size_t before = RegisteredKvStores();
  uint64_t a = RegisterKvStore(std::make_shared<MapStore>());
  uint64_t b = RegisterKvStore(std::make_shared<MapStore>());
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(RegisteredKvStores(), before + 2);
  ReleaseKvStore(a);
  // Releasing the same handle again must change nothing, or the final count would not match the
  // starting one.
  ReleaseKvStore(a);
  ReleaseKvStore(b);
  EXPECT_EQ(RegisteredKvStores(), before);
}

TEST(HandleTableDeathTest, UnknownHandleAborts) {
  EXPECT_DEATH(LookupKvStore(~uint64_t{0}), "not registered");
}

TEST(ContextTest, RefCountFreesOnLastUnref) {
  size_t before = RegisteredKvStores();
  auto ctx = Context::NewContext(4, kMetricEuclidean, std::make_shared<MapStore>(), 1);
  ASSERT_TRUE(ctx.ok()) << ctx.error().ToString();
  // The unique_ptr keeps the Context object alive after its count reaches zero, which is why Ref,
  // Free and Info can still be called below.
  Context& c = **ctx;
  EXPECT_EQ(RegisteredKvStores(), before + 1);
  // The count goes 1, 2, 3, then back to 2 and 1 with the index still open; the third Unref takes
  // it to 0.
  EXPECT_TRUE(c.Ref());
  EXPECT_TRUE(c.Ref());
  EXPECT_TRUE(c.Unref().ok());
  EXPECT_TRUE(c.Unref().ok());
  EXPECT_TRUE(c.IsOpen());
  EXPECT_TRUE(c.Unref().ok());
  EXPECT_FALSE(c.IsOpen());
  EXPECT_EQ(RegisteredKvStores(), before);
  EXPECT_FALSE(c.Ref());
  EXPECT_TRUE(c.Free().ok());  // already freed: nothing
  EXPECT_EQ(c.Info().Dimension, 4u);
}

TEST(ContextTest, OperationsAndReopen) {
  auto store = std::make_shared<MapStore>();
  {
    auto ctx = Context::NewContext(2, kMetricEuclidean, store, 1);
    ASSERT_TRUE(ctx.ok());
    Context& c = **ctx;
    float a[] = {3, 4};
    auto up = c.Upsert("a", a);
    ASSERT_TRUE(up.ok()) << up.error().ToString();
    EXPECT_TRUE(*up);
    EXPECT_FALSE(*c.Upsert("a", a));
    auto got = c.Get("a");
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->second);
    EXPECT_EQ(got->first, (std::vector<float>{3, 4}));
    EXPECT_FALSE(c.Get("b")->second);
    auto hits = c.Query(a, 5, kProfilePrecise);
    ASSERT_TRUE(hits.ok());
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].Id, "a");
    EXPECT_FLOAT_EQ((*hits)[0].Score, 1.0f);
    float bad[] = {std::numeric_limits<float>::quiet_NaN(), 0};
    auto q = c.Upsert("n", bad);
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error().Message(), "f32 vector contains a non-finite value");
    // Still 1: neither the repeated id nor the refused NaN vector added a point.
    EXPECT_EQ(*c.Count(), 1u);
    EXPECT_TRUE(c.SetMetaFieldValue("meta", "xx").ok());
    EXPECT_TRUE(c.SetMetaFieldValue("x/abc", "xx").ok());
    EXPECT_TRUE(c.Free().ok());
  }
  // The arguments 0 and 0 differ from what was stored, and 0 is also the cosine code, so the 2 and
  // Euclidean reported below must come from the records.
  auto re = Context::OpenContext(0, 0, store, 1);
  ASSERT_TRUE(re.ok()) << re.error().ToString();
  EXPECT_EQ((*re)->Info().Dimension, 2u);
  EXPECT_EQ((*re)->Info().Metric, kMetricEuclidean);
  EXPECT_EQ(*(*re)->Count(), 1u);
  EXPECT_TRUE((*re)->Free().ok());
}

TEST(ContextTest, RefusedWriteAndEmptyOpen) {
  auto store = std::make_shared<MapStore>();
  auto ctx = Context::NewContext(2, kMetricDot, store, 1);
  ASSERT_TRUE(ctx.ok());
  // Switched on only now because creating the index writes its first records through the same
  // store.
  store->refuse = true;
  float a[] = {1, 2};
  auto up = (*ctx)->Upsert("a", a);
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error().Message(), "the vector store rejected the write");
  EXPECT_TRUE((*ctx)->Free().ok());
  size_t before = RegisteredKvStores();
  EXPECT_FALSE(Context::OpenContext(0, 0, std::make_shared<MapStore>(), 1).ok());
  // A failed open must leave no handle behind.
  EXPECT_EQ(RegisteredKvStores(), before);
}

}  // namespace
}  // namespace kv::vector
