#include "kv/engine/persistence_disk_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kv::engine {
namespace {

std::string Key(const char* kind, size_t i) { return std::string(kind) + std::to_string(i); }

// The share of `probes` keys never added that the filter takes for carried ones.
double FalsePositives(const DiskKeyFilter& f, size_t probes) {
  size_t hits = 0;
  for (size_t i = 0; i < probes; ++i) hits += f.MayBeOnDisk(Key("never:", i));
  return static_cast<double>(hits) / static_cast<double>(probes);
}

TEST(PersistenceDiskKeysTest, DisarmedEveryKeyMayBeOnDiskAndArmStartsOver) {
  DiskKeyFilter f;
  EXPECT_TRUE(f.MayBeOnDisk("a")) << "never armed";
  EXPECT_TRUE(f.Add("a"));
  f.Arm();
  EXPECT_FALSE(f.MayBeOnDisk("a"));
  EXPECT_FALSE(f.Add("a")) << "first carried";
  EXPECT_TRUE(f.Add("a"));
  EXPECT_TRUE(f.MayBeOnDisk("a"));
  f.Disarm();
  EXPECT_TRUE(f.MayBeOnDisk("b"));
  EXPECT_TRUE(f.Add("b")) << "disarmed: nothing is known absent";
  f.Arm();
  EXPECT_FALSE(f.MayBeOnDisk("a")) << "a new arming forgets every key";
  EXPECT_FALSE(f.Add("a"));
}

// Over millions of keys the stages that open keep the false positives rare, and every key
// added before or after a stage opened is still found.
TEST(PersistenceDiskKeysTest, TwoMillionKeysKeepFalsePositivesRare) {
  DiskKeyFilter f;
  f.Arm();
  constexpr size_t kKeys = 2'000'000;
  size_t new_answers = 0;
  for (size_t i = 0; i < kKeys; ++i) new_answers += !f.Add(Key("message:", i));
  EXPECT_GT(f.StagesForTesting(), 1);
  // Only a false positive hides a new key: as rare as for the probes below.
  EXPECT_GT(new_answers, kKeys * 99 / 100);
  EXPECT_LT(FalsePositives(f, 200'000), 0.01);
  for (size_t i = 0; i < kKeys; ++i) {
    ASSERT_TRUE(f.MayBeOnDisk(Key("message:", i))) << i;
  }
}

TEST(PersistenceDiskKeysTest, StagesStopAtTheirBoundAndArmEmptiesThem) {
  // Small stages: 170 keys fill the first one.
  DiskKeyFilter f(6);
  f.Arm();
  ASSERT_EQ(f.StagesForTesting(), 1);
  constexpr size_t kKeys = 50'000;  // far past the room of every stage
  for (size_t i = 0; i < kKeys; ++i) f.Add(Key("k:", i));
  EXPECT_EQ(f.StagesForTesting(), DiskKeyFilter::kMaxStages);
  EXPECT_EQ(f.StageBytes(), size_t{64 + 128 + 256 + 512 + 1024} * 8);
  for (size_t i = 0; i < kKeys; ++i) ASSERT_TRUE(f.MayBeOnDisk(Key("k:", i))) << i;
  EXPECT_GT(FalsePositives(f, 10'000), 0.5) << "the last stage saturates past its room";

  f.Arm();
  EXPECT_EQ(f.StagesForTesting(), 1);
  EXPECT_EQ(FalsePositives(f, 10'000), 0.0);
  for (size_t i = 0; i < 1'000; ++i) f.Add(Key("again:", i));
  EXPECT_GT(f.StagesForTesting(), 1) << "the stages kept open again as they fill";
  for (size_t i = 0; i < 1'000; ++i) ASSERT_TRUE(f.MayBeOnDisk(Key("again:", i))) << i;
}

// Threads adding the same keys while stages open: a key is answered new at most once, and
// every key is found afterwards.
TEST(PersistenceDiskKeysTest, ConcurrentAddsOfOneKeyAnswerNewAtMostOnce) {
  DiskKeyFilter f(6);
  f.Arm();
  constexpr size_t kKeys = 6'000, kThreads = 4;
  std::vector<std::vector<char>> fresh(kThreads, std::vector<char>(kKeys));
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < kKeys; ++i) fresh[t][i] = !f.Add(Key("shared:", i));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GT(f.StagesForTesting(), 2);
  size_t answered_new = 0;
  for (size_t i = 0; i < kKeys; ++i) {
    int n = 0;
    for (size_t t = 0; t < kThreads; ++t) n += fresh[t][i];
    ASSERT_LE(n, 1) << "key " << i;
    answered_new += n;
    ASSERT_TRUE(f.MayBeOnDisk(Key("shared:", i))) << i;
  }
  EXPECT_GT(answered_new, kKeys / 2);
}

}  // namespace
}  // namespace kv::engine
