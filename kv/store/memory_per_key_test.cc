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
  // Bounds for keys of 16 bytes on glibc's allocator, where these shapes cost 232, 390, 117
  // and 262 bytes; the policy adds 75 bytes per tracked key.
  struct Case {
    const char* name;
    std::function<void(RedisDB&, int, int)> fill;
    double bound;
    bool one_key_per_item;  // with the policy on: each item is a key it tracks
  };
  const Case cases[] = {
      {"string key, 100-byte value", strings, 255, true},
      {"hash of three short fields", hashes, 430, true},
      {"sorted-set member", members, 135, false},
      {"stream entry of two fields", entries, 300, false},
  };
  {
    const int64_t probe = HeapInUse();
    std::vector<char> block(1 << 20, 'x');
    if (HeapInUse() == probe) GTEST_SKIP() << "this allocator does not report its use";
  }
  for (const Case& c : cases) {
    double plain = BytesPerKey(false, c.fill);
    std::printf("%-28s %.1f bytes per item\n", c.name, plain);
    EXPECT_LT(plain, c.bound) << c.name;
    if (!c.one_key_per_item) continue;
    double tracked = BytesPerKey(true, c.fill);
    std::printf("%-28s %.1f bytes per item with the eviction policy\n", c.name, tracked);
    EXPECT_LT(tracked - plain, 90) << c.name << ": the policy's own bytes per key";
  }
}

}  // namespace
}  // namespace kv::store
