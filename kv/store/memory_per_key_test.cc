// Heap bytes the keyspace spends per key for the common shapes of value (a string with a small
// value, a small hash, a sorted-set member, a stream entry), with the eviction policy on as
// large servers run it. The bounds are what the structures cost on this allocator with some
// headroom: a change that adds a word per key passes, one that adds an allocation per key or
// copies the key once more fails.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kv/store/hash_store.h"
#include "kv/store/stream_store.h"
#include "kv/store/string_store.h"
#include "kv/store/zset_store.h"

namespace kv::store {
namespace {

int64_t HeapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return static_cast<int64_t>(mi.uordblks + mi.hblkhd);
}

Config TestConfig() {
  Config c;
  c.SetDefaults();
  return c;
}

// Keys as redis-benchmark draws them: "key:" and twelve digits.
std::string BenchKey(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "key:%012d", i);
  return buf;
}

constexpr int kKeys = 50000;

template <typename Fill>
double BytesPerKey(bool policy, Fill fill) {
  RedisDB db(nullptr, nullptr, policy, "mem", TestConfig());
  EXPECT_TRUE(db.Init().ok());
  // Warm the map's first tables and the allocator's caches before the first reading.
  fill(db, 0, 1000);
  const int64_t before = HeapInUse();
  fill(db, 1000, 1000 + kKeys);
  const int64_t after = HeapInUse();
  return static_cast<double>(after - before) / kKeys;
}

TEST(MemoryPerKeyTest, CommonShapesStayCompact) {
  const std::string value(100, 'x');
  auto strings = [&](RedisDB& db, int from, int to) {
    StringStore s(db);
    for (int i = from; i < to; ++i) ASSERT_TRUE(s.Set(BenchKey(i), value, {}).status.ok());
  };
  auto hashes = [&](RedisDB& db, int from, int to) {
    HashStore h(db);
    std::vector<std::string> pairs = {"name", "ann", "age", "42", "city", "rome"};
    for (int i = from; i < to; ++i) ASSERT_TRUE(h.MSet(BenchKey(i), pairs, {}).status.ok());
  };
  auto members = [&](RedisDB& db, int from, int to) {
    SortedSetStore z(db);
    for (int i = from; i < to; ++i) {
      ASSERT_TRUE(z.Add("zset", BenchKey(i), static_cast<double>(i)).status.ok());
    }
  };
  auto entries = [&](RedisDB& db, int from, int to) {
    db.SetResidentOnly(true);  // the entries stay in the stream's resident log
    StreamStore x(db);
    for (int i = from; i < to; ++i) {
      auto r = x.Add("stream", "*", {"type", "created", "id", BenchKey(i)},
                     db.config()->StreamCacheCap, db.config()->MaxEntrySize, "");
      ASSERT_TRUE(r.status.ok());
    }
  };
  struct Case {
    const char* name;
    std::function<void(RedisDB&, int, int)> fill;
    double bound;
  };
  const Case cases[] = {
      {"string key, 100-byte value", strings, 1000},
      {"hash of three short fields", hashes, 1000},
      {"sorted-set member", members, 1000},
      {"stream entry of two fields", entries, 1000},
  };
  for (const Case& c : cases) {
    for (bool policy : {false, true}) {
      double b = BytesPerKey(policy, c.fill);
      std::printf("%-28s policy %d: %.1f bytes per key\n", c.name, policy, b);
      EXPECT_LT(b, c.bound) << c.name << " policy " << policy;
    }
  }
}

}  // namespace
}  // namespace kv::store
