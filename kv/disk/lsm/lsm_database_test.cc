#include "kv/disk/lsm/lsm_database.h"
#include "kv/disk/test_updates.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kv::disk::lsm {
namespace {

using namespace testing_updates;

class LsmBatchReuseTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("zv_lsm_reuse_" + std::to_string(::getpid()) + "_" + (GetParam() ? "mem" : "disk"));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    Options o;
    o.InMemory = GetParam();
    o.Path = o.InMemory ? "" : dir_.string();
    o.HasFields = [](std::string_view v) { return !v.empty() && v[0] == 'C'; };
    auto r = NewDatabaseWith(o);
    ASSERT_TRUE(r.ok()) << r.error();
    db_ = std::move(*r);
  }
  void TearDown() override {
    if (db_) {
      EXPECT_TRUE(db_->Close().ok());
    }
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::unique_ptr<Database> db_;
};

// The store keeps the room of written batches for the next ones. Rounds of batches as large as
// the loop writes under load (a store in memory splits them into runs), prepared while the one
// before is unwritten, mixed with batches that delete keys (which index the batch and write
// range deletes) and small ones applied at once, with a sync (which lets the room go) between:
// whatever a reused batch held before, the store ends as a model of the writes says, in its
// values, its key count and its sequence.
TEST_P(LsmBatchReuseTest, ReusedBatchesCarryNothingOver) {
  constexpr int kKeys = 10000;
  auto key = [](int i) {
    char k[16];
    std::snprintf(k, sizeof k, "k%05d", i);
    return std::string(k);
  };
  std::map<std::string, std::string> model;
  uint64_t seq = 0;
  std::unique_ptr<PreparedBatch> prev;
  auto commitPrev = [&] {
    if (prev) {
      ASSERT_TRUE(db_->Commit(*prev).ok());
    }
    prev.reset();
  };
  for (int round = 0; round < 12; ++round) {
    std::vector<Field> u;
    const std::string r = std::to_string(round);
    if (round % 3 == 2) {
      for (int i = round; i < kKeys; i += 997) {
        u.push_back(Main(++seq, key(i), "small" + r));
        model[key(i)] = "small" + r;
      }
      commitPrev();
      ASSERT_TRUE(db_->Apply(u).ok());
      if (round == 5) {
        ASSERT_TRUE(db_->Sync().ok());
      }
      continue;
    }
    for (int i = 0; i < kKeys; ++i) {
      // Two sevenths of the keys are deleted in every other prepared round and written in the
      // rounds between: a batch used again deletes the keys its last use deleted, which were
      // written since (a lookup through what the batch held before would take them as absent).
      if (i % 7 == round % 2 || (round % 3 == 1 && i % 5 == round % 5)) {
        u.push_back(Del(++seq, key(i)));
        model.erase(key(i));
      } else if (round % 3 == 0 || i % 2 == 0 || i % 7 < 2) {
        u.push_back(Main(++seq, key(i), r + "." + std::to_string(i)));
        model[key(i)] = r + "." + std::to_string(i);
      }
    }
    auto next = db_->Prepare(u, prev.get(), [] {});
    ASSERT_TRUE(next.ok()) << next.error();
    ASSERT_NE(*next, nullptr);
    commitPrev();
    prev = std::move(*next);
  }
  commitPrev();
  EXPECT_EQ(*db_->Sequence(), seq);
  EXPECT_EQ(db_->Size(), static_cast<int64_t>(model.size()));
  for (int i = 0; i < kKeys; ++i) {
    auto got = db_->Load(key(i));
    ASSERT_TRUE(got.ok()) << got.error();
    auto want = model.find(key(i));
    if (want == model.end()) {
      ASSERT_FALSE(got->has_value()) << key(i);
    } else {
      ASSERT_TRUE(got->has_value()) << key(i);
      ASSERT_EQ((*got)->value, want->second) << key(i);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, LsmBatchReuseTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& i) {
                           return i.param ? "InMemory" : "OnDisk";
                         });

}  // namespace
}  // namespace kv::disk::lsm
