/*
 * Checks how many candidates the default merge policy proposes for given segment sizes, and how
 * many segments each holds.
 */
#include "kv/search/engine/fts/merge_policy.h"

#include <gtest/gtest.h>

namespace fts {
namespace {

std::vector<SegmentMeta> Segments(SegmentMetaInventory& inv, const std::vector<uint32_t>& sizes,
                                  uint32_t deleted = 0) {
  std::vector<SegmentMeta> out;
  for (uint32_t n : sizes) {
    SegmentMetaInner inner;
    inner.id = NewSegmentId();
    inner.max_doc = n;
    // Left unset for zero, so such segments carry no delete record at all.
    if (deleted) inner.deletes = DeleteMeta{deleted, 1};
    out.push_back(inv.New(std::move(inner)));
  }
  return out;
}

TEST(LogMergePolicyTest, Levels) {
  SegmentMetaInventory inv;
  LogMergePolicy policy;
  struct Case {
    std::vector<uint32_t> sizes;
    std::vector<size_t> candidate_sizes;
  };
  // With the defaults a level needs eight segments and sizes under 10000 count as 10000. So 8000
  // and 1000 share a level of nine, while 200000 stands alone, too small a level to merge, and
  // leaves the eight others.
  const Case cases[] = {
      {{1000, 1000, 1000, 1000, 1000, 1000, 1000}, {}},
      {{1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000}, {8}},
      // Below the minimum layer size all segments share one level.
      {{10, 20, 500, 9000, 1, 2, 3, 4}, {8}},
      // A large segment opens its own level.
      {{8000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000}, {9}},
      {{200000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000}, {8}},
      // Segments at the document limit are never merged.
      {{10000000, 10000000, 10000000, 10000000, 10000000, 10000000, 10000000, 10000000}, {}},
  };
  for (const Case& c : cases) {
    auto candidates = policy.ComputeMergeCandidates(Segments(inv, c.sizes));
    std::vector<size_t> sizes;
    for (const auto& cand : candidates) sizes.push_back(cand.segment_ids.size());
    EXPECT_EQ(sizes, c.candidate_sizes) << c.sizes.size();
  }
}

}  // namespace
}  // namespace fts
