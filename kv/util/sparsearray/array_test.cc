/*
 * Exercises the array through its public calls and checks each change of shape against exact byte
 * charges, slice counts and visited indexes. The fixed cases use the store's array and sit on its
 * thresholds; the last test runs random operations on a much smaller array beside a std::map that
 * serves as the model. Nearly every test compares MemSize, which is kept by deltas, with
 * ComputeMemSize, which walks the slices, so a delta missed on some path shows up as a difference.
 */
#include "kv/util/sparsearray/array.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace kv::util::sparsearray {
namespace {

// Collects the visited indexes in visiting order. The visitor returns false once `limit` indexes
// are held, so a limit of 1 also tests that a scan stops early.
std::vector<uint64_t> Indexes(const Array& a, uint64_t lo, uint64_t hi, bool reverse,
                              size_t limit = SIZE_MAX) {
  std::vector<uint64_t> out;
  a.Scan(lo, hi, reverse, [&](uint64_t i, std::string_view) {
    out.push_back(i);
    return out.size() < limit;
  });
  return out;
}

TEST(SparseArrayTest, NewArrayAndEmptyValues) {
  auto a = NewStoreArray();
  EXPECT_TRUE(a->IsFlat());
  EXPECT_EQ(a->Count(), 0u);
  EXPECT_EQ(a->MemSize(), 88);
  // An empty value counts as set: Get returns an empty string, not nullopt, and the second Set
  // reports an overwrite.
  EXPECT_TRUE(a->Set(0, ""));
  ASSERT_TRUE(a->Get(0).has_value());
  EXPECT_EQ(*a->Get(0), "");
  EXPECT_FALSE(a->Set(0, ""));
  EXPECT_EQ(a->Count(), 1u);
  EXPECT_FALSE(a->Get(1).has_value());
  EXPECT_EQ(a->MemSize(), a->ComputeMemSize());
  EXPECT_TRUE(a->Delete(0));
  EXPECT_FALSE(a->Delete(0));
  EXPECT_EQ(a->MemSize(), 88 + 16);  // the flat directory keeps its one slot
}

TEST(SparseArrayTest, DirectorySwitchesOnceToSuper) {
  auto a = NewStoreArray();
  // Index 8388607 is the last one in slice 2047 (8388607 / 4096), which needs all 2048 flat slots.
  // Index 8388608 opens slice 2048, no longer below the limit, and forces the super directory.
  a->Set(8388607, "x");
  EXPECT_TRUE(a->IsFlat());
  EXPECT_EQ(a->GetStats(false).DirectorySize, 2048);
  a->Set(8388608, "y");
  EXPECT_FALSE(a->IsFlat());
  a->Delete(8388608);
  EXPECT_FALSE(a->IsFlat());
  EXPECT_EQ(*a->Get(8388607), "x");
  EXPECT_EQ(a->MemSize(), a->ComputeMemSize());
  const Stats st = a->GetStats(false);
  // Slice 2047 lies in block 0 and slice 2048 in block 1; the delete emptied block 1, so one block
  // remains.
  EXPECT_EQ(st.SuperDirEntries, 1);
  EXPECT_EQ(st.AvgDenseSize, 0);
  EXPECT_EQ(st.AvgDenseFill, 0);
  EXPECT_EQ(st.AvgSparseSize, 0);
  EXPECT_EQ(st.Slices, 1);
}

TEST(SparseArrayTest, SliceFormThresholds) {
  // index count set in one slice -> (dense slices, sparse slices)
  auto a = NewStoreArray();
  struct Step {
    bool set;
    uint64_t index;
    int64_t dense, sparse;
  };
  std::vector<Step> steps;
  for (uint64_t i = 0; i < 10; ++i) steps.push_back({true, i, 0, 1});
  steps.push_back({true, 10, 1, 0});  // the eleventh entry makes it dense
  steps.push_back({true, 10, 1, 0});  // overwriting adds nothing
  for (uint64_t i = 10; i >= 5; --i) steps.push_back({false, i, 1, 0});  // down to five: dense
  steps.push_back({false, 4, 0, 1});                                     // four left: sparse again
  for (const auto& s : steps) {
    if (s.set) {
      a->Set(s.index, "v");
    } else {
      EXPECT_TRUE(a->Delete(s.index));
    }
    const Stats st = a->GetStats(true);
    EXPECT_EQ(st.DenseSlices, s.dense) << (s.set ? "set " : "delete ") << s.index;
    EXPECT_EQ(st.SparseSlices, s.sparse) << (s.set ? "set " : "delete ") << s.index;
    EXPECT_EQ(a->MemSize(), a->ComputeMemSize());
  }
  EXPECT_EQ(a->Count(), 4u);
  // 1 << 20 divided by 4096 is slice 256, so the flat list needs 257 slots and grows to 512.
  a->Set(1 << 20, "far");
  const Stats st = a->GetStats(true);
  EXPECT_EQ(st.Slices, 2);
  EXPECT_EQ(st.DirectorySize, 512);  // the smallest power of two above slice 256
}

TEST(SparseArrayTest, DenseMemoryCharge) {
  auto a = NewStoreArray();
  for (uint64_t i = 0; i < 11; ++i) a->Set(i, "ab");
  // array + flat dir of one slot + dense slice of 4096 value refs, 11 strings, 22 bytes
  EXPECT_EQ(a->MemSize(), 64 + 24 + 16 + 40 + 8 * 4096 + 16 * 11 + 22);
  // Overwriting changes only the value bytes: 22 - 2 + 4 = 24, with the string count still 11.
  a->Set(3, "abcd");
  EXPECT_EQ(a->MemSize(), 64 + 24 + 16 + 40 + 8 * 4096 + 16 * 11 + 24);
}

TEST(SparseArrayTest, ScanAndDelRange) {
  auto a = NewStoreArray();
  EXPECT_TRUE(Indexes(*a, 5, 3, false).empty());
  for (uint64_t i : {5, 10, 15, 20, 25}) a->Set(i, "v");
  // The highest index checks that slice arithmetic and inclusive loops do not wrap around; it also
  // moves the array to the super directory.
  a->Set(UINT64_MAX, "top");
  a->Set(UINT64_MAX - 5000, "high");
  EXPECT_EQ(Indexes(*a, 0, UINT64_MAX, true, 1), std::vector<uint64_t>{UINT64_MAX});
  EXPECT_EQ(Indexes(*a, 0, 20, true), (std::vector<uint64_t>{20, 15, 10, 5}));
  EXPECT_EQ(Indexes(*a, 11, 24, false), (std::vector<uint64_t>{15, 20}));
  EXPECT_EQ(a->DelRange(10, 20), 3u);
  EXPECT_EQ(Indexes(*a, 0, 100, false), (std::vector<uint64_t>{5, 25}));
  EXPECT_EQ(a->DelRange(30, 20), 0u);
  EXPECT_EQ(a->MemSize(), a->ComputeMemSize());
  // A whole slice in the range is dropped, and so is an emptied block of the super directory.
  const int64_t before = a->GetStats(false).SuperDirEntries;
  // The range starts at the last offset of one slice and covers the three slices above it whole.
  // Both high entries lie there, in the same block, so that block goes and only indexes 5 and 25
  // stay.
  EXPECT_EQ(a->DelRange(UINT64_MAX - 4096 * 3, UINT64_MAX), 2u);
  EXPECT_EQ(a->GetStats(false).SuperDirEntries, before - 1);
  EXPECT_EQ(a->Count(), 2u);
  EXPECT_EQ(a->MemSize(), a->ComputeMemSize());
}

TEST(SparseArrayTest, RandomOperationsMatchAMap) {
  std::mt19937_64 rng(7);
  // Slices of 64 indexes with 8 slots per block keep the directory flat up to index 511, so picks
  // below 600 reach both sides of the switch. A slice turns dense at its fifth entry and sparse
  // again with one left.
  Array a(64, 4, 2, 8);  // small shapes so every transition happens often
  std::map<uint64_t, std::string> want;
  auto pick = [&]() -> uint64_t {
    switch (rng() % 3) {
      case 0:
        return rng() % 600;
      case 1:
        return rng() % 5000;
      default:
        return UINT64_MAX - rng() % 3000;
    }
  };
  for (int step = 0; step < 20000; ++step) {
    const uint64_t i = pick();
    switch (rng() % 4) {
      case 0:
      case 1: {
        // Lengths run from 0 to 4, so empty values are mixed in as well.
        const std::string v(rng() % 5, 'x');
        EXPECT_EQ(a.Set(i, v), want.count(i) == 0);
        want[i] = v;
        break;
      }
      case 2:
        EXPECT_EQ(a.Delete(i), want.erase(i) == 1);
        break;
      default: {
        // Near the top, i plus the random length could overflow, so the range end is pinned to
        // UINT64_MAX.
        const uint64_t j = i > UINT64_MAX - 200 ? UINT64_MAX : i + rng() % 200;
        uint64_t n = 0;
        for (auto it = want.lower_bound(i); it != want.end() && it->first <= j;) {
          it = want.erase(it);
          ++n;
        }
        EXPECT_EQ(a.DelRange(i, j), n);
      }
    }
    ASSERT_EQ(a.Count(), want.size());
    // Checked after every step and fatal, so the message names the first step at which the charge
    // drifted.
    ASSERT_EQ(a.MemSize(), a.ComputeMemSize()) << "step " << step;
  }
  std::vector<std::pair<uint64_t, std::string>> got, expect(want.begin(), want.end());
  a.Each([&](uint64_t i, std::string_view v) {
    got.emplace_back(i, std::string(v));
    return true;
  });
  EXPECT_EQ(got, expect);
  std::vector<uint64_t> rev;
  a.Scan(0, UINT64_MAX, true, [&](uint64_t i, std::string_view) {
    rev.push_back(i);
    return true;
  });
  ASSERT_EQ(rev.size(), expect.size());
  for (size_t k = 0; k < rev.size(); ++k) EXPECT_EQ(rev[k], expect[expect.size() - 1 - k].first);
}

}  // namespace
}  // namespace kv::util::sparsearray
