/*
 * Exercises MemoryVectorStore through its public calls: exact, appending and batch reads, clones,
 * shard choice, lock poisoning and mixed threads. Each test builds its own store, so no record or
 * poisoned shard carries over to another test. Writes are asserted before the reads that depend on
 * them, and read results are dereferenced only where success is expected.
 */
#include "kv/vector/engine/storage/memory_vector_store.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kv::vector::engine::storage {
namespace {

ByteView B(const std::string& s) { return AsBytes(s); }

TEST(MemoryVectorStoreTest, ExactReadsFitTheBufferOrReportTooLarge) {
  MemoryVectorStore s;
  ASSERT_TRUE(s.set(B("k"), B("0123456789")).ok());
  std::vector<uint8_t> big(16, 0xEE);
  EXPECT_EQ(*s.read_exact_into(B("k"), big), ReadExactOutcome::Found(10));
  EXPECT_EQ(std::string(big.begin(), big.begin() + 10), "0123456789");
  // The 0xEE filler shows that the read wrote 10 of the 16 bytes and left the tail alone.
  for (size_t i = 10; i < 16; ++i) EXPECT_EQ(big[i], 0xEE);
  std::vector<uint8_t> small(8, 0xEE);
  EXPECT_EQ(*s.read_exact_into(B("k"), small), ReadExactOutcome::TooLarge());
  // A 10-byte record does not fit 8 bytes, and the read must not leave a partial prefix behind.
  EXPECT_EQ(small, std::vector<uint8_t>(8, 0xEE));
  EXPECT_EQ(*s.read_exact_into(B("absent"), small), ReadExactOutcome::Missing());
}

TEST(MemoryVectorStoreTest, ReadIntoAppendsAndEmptyKeysAndValuesWork) {
  MemoryVectorStore s;
  ASSERT_TRUE(s.set(B("k"), B("ab")).ok());
  Bytes dest = {'x'};
  EXPECT_TRUE(*s.read_into(B("k"), dest));
  EXPECT_TRUE(*s.read_into(B("k"), dest));
  // Two reads of "ab" after the initial "x" append twice; the missing key below then adds nothing,
  // so the size stays 5.
  EXPECT_EQ(std::string(dest.begin(), dest.end()), "xabab");
  EXPECT_FALSE(*s.read_into(B("nope"), dest));
  EXPECT_EQ(dest.size(), 5u);

  ASSERT_TRUE(s.set(B(""), B("")).ok());
  std::vector<uint8_t> buf(4);
  EXPECT_EQ(*s.read_exact_uncached_into(B(""), buf), ReadExactOutcome::Found(0));
  ASSERT_TRUE(s.set_uncached(B("u"), B("v")).ok());
  EXPECT_EQ(*s.read_exact_uncached_into(B("u"), buf), ReadExactOutcome::Found(1));
  ASSERT_TRUE(s.delete_key(B("u")).ok());
  // Deleting a key that is already gone still succeeds.
  ASSERT_TRUE(s.delete_key(B("u")).ok());
  EXPECT_EQ(*s.read_exact_into(B("u"), buf), ReadExactOutcome::Missing());
}

TEST(MemoryVectorStoreTest, BatchReadFlagsFollowKeyOrder) {
  MemoryVectorStore s;
  ASSERT_TRUE(s.set(B("k2"), B("abcd")).ok());
  ASSERT_TRUE(s.set(B("k3"), B("abc")).ok());
  std::string keys = "k1k2k3";
  // The flags start at 9, which is no valid flag, so a slot the store skipped would show up.
  std::vector<uint8_t> values(12, 0), found(3, 9);
  ASSERT_TRUE(s.read_exact_many_uncached_into(B(keys), 2, 4, values, found).ok());
  // k1 is absent (0), k2 has the asked 4 bytes (1), k3 has 3 bytes (2). The value of k2 belongs in
  // slot 1, bytes 4 to 7.
  EXPECT_EQ(found, (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_EQ(std::string(values.begin() + 4, values.begin() + 8), "abcd");
}

TEST(MemoryVectorStoreTest, CloneIsIndependent) {
  MemoryVectorStore s;
  ASSERT_TRUE(s.set(B("a"), B("1")).ok());
  auto c = s.clone();
  // Both stores are written after the clone, so a shared map would show in either direction.
  ASSERT_TRUE(s.set(B("b"), B("2")).ok());
  ASSERT_TRUE(c->set(B("a"), B("9")).ok());
  Bytes d;
  EXPECT_FALSE(*c->read_into(B("b"), d));
  ASSERT_TRUE(*s.read_into(B("a"), d));
  EXPECT_EQ(std::string(d.begin(), d.end()), "1");
}

TEST(MemoryVectorStoreTest, ShardIsFixedByTheKey) {
  EXPECT_EQ(MemoryVectorStore::ShardOf(B("some key")), MemoryVectorStore::ShardOf(B("some key")));
  std::vector<bool> hit(64);
  // 2000 keys over 64 shards average about 31 each, so an empty shard would mean a badly skewed
  // hash.
  for (int i = 0; i < 2000; ++i) hit[MemoryVectorStore::ShardOf(B("k" + std::to_string(i)))] = true;
  for (bool h : hit) EXPECT_TRUE(h);
}

TEST(MemoryVectorStoreTest, FaultUnderShardWriteLockPoisonsOnlyThatShard) {
  MemoryVectorStore s;
  std::string k = "poison";
  // The fault unwinds through the PoisonWriteLock, whose destructor then sets the shard's flag.
  EXPECT_THROW(s.WithShardWriteLocked(B(k), [] { Fault("broken"); }), EngineFault);
  Bytes d;
  EXPECT_THROW((void)s.read_into(B(k), d), EngineFault);
  EXPECT_THROW((void)s.set(B(k), B("x")), EngineFault);
  EXPECT_THROW((void)s.clone(), EngineFault);
  std::string other = "other0";
  // Tries names until one lands in another shard; a key in the poisoned shard would fault as well.
  for (int i = 0; MemoryVectorStore::ShardOf(B(other)) == MemoryVectorStore::ShardOf(B(k)); ++i)
    other = "other" + std::to_string(i);
  EXPECT_TRUE(s.set(B(other), B("fine")).ok());
}

TEST(MemoryVectorStoreTest, ConcurrentWritersAndReaders) {
  MemoryVectorStore s;
  for (int i = 0; i < 64; ++i) {
    std::string k = "shared" + std::to_string(i);
    ASSERT_TRUE(s.set(AsBytes(k), AsBytes(k)).ok());
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 500; ++i) {
        // Keys of its own, spread over the shards the other threads use too.
        std::string k = "t" + std::to_string(t) + "k" + std::to_string(i % 64);
        // Keys repeat every 64 rounds, so round 64 overwrites "k0" with "64". No other thread
        // writes this key, so the read must return this round's value.
        std::string v = std::to_string(i);
        ASSERT_TRUE(s.set(AsBytes(k), AsBytes(v)).ok());
        Bytes d;
        ASSERT_TRUE(*s.read_into(AsBytes(k), d));
        ASSERT_EQ(std::string(d.begin(), d.end()), v);
        std::string shared = "shared" + std::to_string(i % 64);
        std::vector<uint8_t> buf(16);
        // The shared records are not written after the setup, so their length is stable; the
        // longest, "shared63", has 8 bytes.
        ASSERT_EQ(*s.read_exact_into(AsBytes(shared), buf), ReadExactOutcome::Found(shared.size()));
        if (i % 7 == 0) {
          ASSERT_TRUE(s.delete_key(AsBytes(k)).ok());
        }
        if (i % 100 == 0) (void)s.clone();
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace kv::vector::engine::storage
