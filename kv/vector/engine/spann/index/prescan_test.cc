/*
 * Runs the prescan on a posting built through the real rotation, encoding and image code, using
 * data whose right answer is known from geometry. The fixture stores the code chunks once, and its
 * run helper prepares a single trigger the way the scan expects: rotated query, estimator
 * constants and lookup tables. The test then varies epsilon, entry flags and the posting id.
 */
#include "kv/vector/engine/spann/index/prescan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "kv/vector/engine/distance/kernels.h"
#include "kv/vector/engine/quantize/kernels/kernels.h"
#include "kv/vector/engine/quantize/rabitq.h"
#include "kv/vector/engine/quantize/rotation.h"
#include "kv/vector/engine/spann/keys.h"
#include "kv/vector/engine/spann/tree/map_store_for_test.h"

namespace kv::vector::engine::spann::index {
namespace {

constexpr uint64_t kDim = 16;

// A posting of 40 vectors around the origin, 20 of them shifted to +4 on every axis.
struct Fixture {
  quantize::FhtRotator rot{kDim, 1};
  CodeLayout layout = CodeLayout::make(kDim, 1);
  testing::MapStore store;
  PostingMeta meta;
  std::vector<float> centroid = std::vector<float>(kDim, 0.0f);

  Fixture() {
    std::mt19937 rng(2);
    std::normal_distribution<float> g(0, 0.3f);
    std::vector<quantize::EncodedCode> codes;
    std::vector<VectorId> ids;
    std::vector<float> anchor(kDim, 0.0f), x(kDim), r(kDim);
    for (int i = 0; i < 40; ++i) {
      // Odd i gets the shift and ids are i + 1, so the shifted vectors are exactly those with even
      // ids. The fixed seed makes the data repeatable.
      for (float& v : x) v = g(rng) + (i % 2 ? 4.0f : 0.0f);
      std::fill(r.begin(), r.end(), 0.0f);
      rot.rotate(x, r);
      codes.push_back(quantize::encode(r, 1));
      ids.push_back(static_cast<VectorId>(i + 1));
    }
    meta = PostingMeta::from_live(kDim, ids);
    PostingImage img = build_posting_image(layout, meta, anchor, codes);
    // Image c is stored under chunk c + 1 because number 0 belongs to the anchor. The anchor
    // itself is not stored, as the prescan takes its centroid norm as an argument and does not
    // read that record.
    for (size_t c = 0; c < img.code_chunk_images.size(); ++c)
      EXPECT_TRUE(store
                      .set(posting_code_chunk_key(7, static_cast<uint32_t>(c + 1)),
                           img.code_chunk_images[c])
                      .ok());
  }

  std::vector<VectorId> Run(float eps, uint64_t& examined) {
    // The trigger is +5 on all 16 axes. A point at +4 is at squared distance 16 from it but 256
    // from the origin; a point at the origin is at 400. The gap is wide enough to absorb the noise
    // and the coarse codes.
    std::vector<float> t(kDim, 5.0f), rt(kDim, 0.0f), anchor(kDim, 0.0f);
    rot.rotate(t, rt);
    quantize::PreparedQuery q;
    q.prepare_diff_in(rt, anchor, 6);
    PrescanTrigger pt{
        {}, quantize::EstimatorConsts::from_query(q, 1), distance::kernels::dot(t, t)};
    quantize::kernels::build_fastscan_luts(q.codes, layout.groups, layout.bits, pt.luts);
    std::vector<VectorId> out;
    // Reset here because the prescan adds to the counter and does not clear it.
    examined = 0;
    EXPECT_TRUE(prescan_posting_codes(store, 7, layout, meta.entries, std::span(&pt, 1), 0.0f,
                                      Metric::kEuclidean, eps, out, examined)
                    .ok());
    return out;
  }
};

TEST(PrescanTest, FlagsEntriesNearerATrigger) {
  Fixture f;
  uint64_t examined = 0;
  std::vector<VectorId> strict = f.Run(0.0f, examined);
  EXPECT_EQ(examined, 40u);
  // The shifted half lies nearer the trigger at +5 than the origin; the rest do not.
  for (VectorId id : strict) EXPECT_EQ(id % 2, 0u) << id;
  EXPECT_EQ(strict.size(), 20u);
  // A larger epsilon loosens the lower bound, so it may flag more entries but must keep those
  // already flagged.
  std::vector<VectorId> wide = f.Run(3.0f, examined);
  for (VectorId id : strict) EXPECT_NE(std::find(wide.begin(), wide.end(), id), wide.end());

  // Dead entries are neither counted nor returned.
  f.meta.entries[1].flags |= kEntryRemoved;
  std::vector<VectorId> after = f.Run(0.0f, examined);
  EXPECT_EQ(examined, 39u);
  EXPECT_EQ(std::find(after.begin(), after.end(), 2u), after.end());

  // An empty posting reads nothing.
  std::vector<VectorId> out;
  // Posting 99 has no records at all. The call succeeds with no entries because zero chunks are
  // read, while the later call with 40 entries fails on the first chunk, before the empty trigger
  // list matters.
  examined = 0;
  ASSERT_TRUE(prescan_posting_codes(f.store, 99, f.layout, {}, {}, 0.0f, Metric::kEuclidean, 0.0f,
                                    out, examined)
                  .ok());
  EXPECT_TRUE(out.empty());
  // A chunk below the entry count that is missing.
  auto r = prescan_posting_codes(f.store, 99, f.layout, f.meta.entries, {}, 0.0f,
                                 Metric::kEuclidean, 0.0f, out, examined);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().detail(), "posting code record is missing a chunk below its entry count");
}

}  // namespace
}  // namespace kv::vector::engine::spann::index
