/*
 * Checks the seeded hashes by relations between results, since the seed differs from run to run,
 * and MurmurHash64A, given a fixed seed, by exact values.
 */
#include "kv/shared/hashing/hashing.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kv::shared::hashing {
namespace {

TEST(HashingTest, SeededHashes) {
  const uint64_t seed = ProcessSeed();
  EXPECT_NE(seed, 0u);
  EXPECT_EQ(MapHash(""), seed);
  EXPECT_EQ(MapHash("key"), MapHash(std::string("key")));
  EXPECT_NE(MapHash("key"), MapHash("kez"));
  // With x = 0 the XOR leaves the seed itself, so the folded product can be worked out here.
  unsigned __int128 p = static_cast<unsigned __int128>(seed) * 0x9e3779b185ebca87ULL;
  EXPECT_EQ(HashUint64(0), static_cast<uint64_t>(p >> 64) ^ static_cast<uint64_t>(p));
  EXPECT_NE(MapHashComparable(std::string("a"), 1), MapHashComparable(std::string("a"), 2));
  EXPECT_NE(MapHashComparable("ab", "c"), MapHashComparable("a", "bc"));
  // Spread: 10000 keys over 64 buckets, none far from the mean of 156.
  int buckets[64] = {};
  // The standard deviation is about 12.5, so both bounds lie more than five deviations out and a
  // random seed should not trip them.
  for (int i = 0; i < 10000; ++i) ++buckets[MapHash("user:" + std::to_string(i)) % 64];
  for (int b : buckets) {
    EXPECT_GT(b, 90);
    EXPECT_LT(b, 230);
  }
}

TEST(HashingTest, MurmurHash64A) {
  // Tail only, one block, a block and a tail, and nothing.
  EXPECT_EQ(MurmurHash64A("", 0xadc83b19), 0xd8dfea6585bc9732ULL);
  EXPECT_EQ(MurmurHash64A("abcdefg", 0xadc83b19), 0x22fe613bb08c9602ULL);
  EXPECT_EQ(MurmurHash64A("abcdefgh", 0xadc83b19), 0xf3a65df559914567ULL);
  EXPECT_EQ(MurmurHash64A("abcdefghi", 0xadc83b19), 0x834fba4d9152daf7ULL);
}

}  // namespace
}  // namespace kv::shared::hashing
