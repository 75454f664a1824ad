/*
 * Checks the encoder, the prepared query and the block scorer against hand-computed values,
 * degenerate inputs and each other. The block tests pack 32 codes in the fast-scan layout, build
 * tables from a prepared query, sum them and score the sums, then demand the same floats as the
 * one-code estimator. Random inputs come from fixed seeds, so a failure repeats.
 */
#include "kv/vector/engine/quantize/rabitq.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "kv/vector/engine/error.h"
#include "kv/vector/engine/quantize/estimate.h"
#include "kv/vector/engine/quantize/kernels/kernels.h"
#include "kv/vector/engine/quantize/query.h"

namespace kv::vector::engine::quantize {
namespace {

// Levels 3, 0, 2, 2 stand for 3, -3, 1, 1, whose squares add to 20, hence code_norm. The product
// with r is 9 + 12 + 1 + 0.5 = 22.5, so dot_scale = 26.25 / 22.5, and offset_scale = (2 x 7 - 4 x
// 3) x dot_scale.
TEST(RabitqTest, TwoBitWorkedExample) {
  float r[] = {3, -4, 1, 0.5f};
  EncodedCode c = encode(r, 2);
  EXPECT_EQ(c.codes, (std::vector<uint8_t>{3, 0, 2, 2}));
  EXPECT_FLOAT_EQ(c.norm, 5.1234756f);
  EXPECT_FLOAT_EQ(c.code_norm, 4.472136f);
  EXPECT_FLOAT_EQ(c.alignment, 0.98198056f);
  EXPECT_FLOAT_EQ(c.dot_scale, 1.1666666f);
  EXPECT_FLOAT_EQ(c.offset_scale, 2.3333333f);
  EXPECT_EQ(c.bits, 2u);
  EXPECT_EQ(c.dim, 4u);
}

// Levels 1, 0 stand for (1, -1). Their product with (3, -4) / 5 is 1.4, so alignment = 1.4 /
// sqrt(2) and dot_scale = 5 / 1.4. The level sum is half of its maximum, which cancels
// offset_scale. The error variance is (1 / 0.98 - 1) x 25 / (2 - 1).
TEST(RabitqTest, OneBitWorkedExampleAndItsFactors) {
  float r[] = {3, -4};
  EncodedCode c = encode(r, 1);
  EXPECT_EQ(c.codes, (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(c.norm, 5.0f);
  EXPECT_FLOAT_EQ(c.code_norm, 1.4142135f);
  EXPECT_FLOAT_EQ(c.alignment, 0.98994958f);
  EXPECT_FLOAT_EQ(c.dot_scale, 3.5714283f);
  EXPECT_EQ(c.offset_scale, 0.0f);
  CodeFactors f = c.factors();
  EXPECT_EQ(f.norm_sq, 25.0f);
  EXPECT_FLOAT_EQ(f.dot_scale, 3.5714283f);
  EXPECT_EQ(f.offset_scale, 0.0f);
  EXPECT_FLOAT_EQ(f.error_var, 0.51019788f);

  // The query (1, 2) at 2 bits estimates 37.142857 against it (exactly 40).
  float q[] = {1, 2};
  PreparedQuery p = PreparedQuery::prepare(q, 2);
  EXPECT_EQ(p.lo, 1.0f);
  EXPECT_FLOAT_EQ(p.delta, 0.33333334f);
  EXPECT_EQ(p.codes, (std::vector<uint8_t>{0, 3}));
  EXPECT_EQ(p.level_sum, 3.0f);
  EXPECT_EQ(p.norm_sq, 5.0f);
  EstimatorConsts k = EstimatorConsts::from_query(p, 1);
  EXPECT_EQ(k.query_norm_sq, 5.0f);
  EXPECT_EQ(k.offset_factor, 2.0f);
  EXPECT_FLOAT_EQ(k.dot_factor, 1.3333334f);
  EXPECT_FLOAT_EQ(k.sum_factor, 2.0f);
  // The code (1, -1) times the query is -1, scaled by dot_scale to -3.5714; the estimate is 25 + 5
  // + 2 x 3.5714. The true product is -5, hence 40.
  EXPECT_FLOAT_EQ(estimate_l2_sq(c, p), 37.142857f);
}

TEST(RabitqTest, DegenerateInputs) {
  std::vector<float> zero(6, 0.0f);
  EncodedCode z = encode(zero, 2);
  EXPECT_EQ(z.codes, std::vector<uint8_t>(6, 0));
  EXPECT_EQ(z.norm, 0.0f);
  EXPECT_EQ(z.dot_scale, 0.0f);
  EXPECT_EQ(z.offset_scale, 0.0f);
  EXPECT_EQ(z.alignment, 1.0f);
  EXPECT_EQ(z.code_norm, 1.0f);
  CodeFactors f = z.factors();
  EXPECT_EQ(f.norm_sq, 0.0f);
  EXPECT_EQ(f.error_var, 0.0f);
  EXPECT_TRUE(encode({}, 1).codes.empty());

  // One positive component at one bit: level 1 there, 0 elsewhere (0 itself rounds to 0).
  float one[] = {0, -1, 2, 0, -3};
  EncodedCode o = encode(one, 1);
  EXPECT_EQ(o.codes, (std::vector<uint8_t>{0, 0, 1, 0, 0}));
  // Zero components still cost a full unit at one bit: all five stand for +1 or -1, so the squares
  // add to 5.
  EXPECT_FLOAT_EQ(o.code_norm, std::sqrt(5.0f));

  // dim 1 divides by 1.
  float single[] = {2};
  EncodedCode s = encode(single, 1);
  EXPECT_EQ(s.factors().error_var, 0.0f);
}

// Nine bits would need levels up to 511. The kernel is also called directly with a top level of
// 256, one past what a byte holds, to show that it checks for itself.
TEST(RabitqTest, WidthsBeyondALevelByteAreRefused) {
  std::vector<float> r = {1, 2};
  std::vector<uint8_t> out(2);
  EXPECT_THROW(encode(r, 9), EngineFault);
  EXPECT_THROW(PreparedQuery::prepare(r, 9), EngineFault);
  EXPECT_THROW(kernels::quantize_levels(r, 0, 1, 256.0f, out), EngineFault);
  EXPECT_EQ(level_max(8), 255.0f);
  EXPECT_GT(level_max(200), 1e19f);
}

TEST(RabitqTest, TwoBitLevelsAndReconstruction) {
  std::mt19937 rng(11);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> r(64);
  for (auto& x : r) x = d(rng);
  EncodedCode c = encode(r, 2);
  for (uint8_t l : c.codes) EXPECT_LE(l, 3);
  std::vector<float> out(64);
  c.reconstruct_rotated(out);
  for (float v : out) {
    // Undoing the scale must leave 2L - 3, so only magnitudes 1 and 3 are possible at two bits.
    float o = v * c.code_norm / c.norm;
    EXPECT_TRUE(std::fabs(std::fabs(o) - 1) < 1e-4 || std::fabs(std::fabs(o) - 3) < 1e-4) << o;
  }

  // Equal magnitudes at one bit reconstruct exactly (up to rounding).
  float u[] = {0.5f, -0.5f, -0.5f, 0.5f};
  EncodedCode e = encode(u, 1);
  // One element longer than the code: the last 9 must survive, because reconstruction stops at the
  // shorter length.
  float back[5] = {9, 9, 9, 9, 9};
  e.reconstruct_rotated(back);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(back[i], u[i], 1e-6f);
  EXPECT_EQ(back[4], 9.0f);
}

TEST(RabitqTest, ScaleSearchSeesOnlyTheFirst384Components) {
  // The largest component sits past the searched prefix: it still sets the norm and the base
  // step, and the levels of the whole vector are in range.
  std::vector<float> r(512, 0.01f);
  r[400] = 5.0f;
  EncodedCode c = encode(r, 2);
  float s = 0;
  for (float v : r) s += v * v;
  EXPECT_NEAR(c.norm, std::sqrt(s), 1e-4f);
  // At the base step the 5 stands at value 3, level 3. At twice that step it would stand at 1.5,
  // which is 2.25 on the level scale and rounds to 2, so this also rules out the coarsest
  // candidate.
  EXPECT_EQ(c.codes[400], 3);
}

TEST(PreparedQueryTest, DegenerateQueriesAndReuse) {
  float same[] = {2, 2, 2};
  PreparedQuery p = PreparedQuery::prepare(same, 6);
  EXPECT_EQ(p.delta, 0.0f);
  EXPECT_EQ(p.level_sum, 0.0f);
  EXPECT_EQ(p.lo, 2.0f);
  EXPECT_EQ(p.codes, std::vector<uint8_t>(3, 0));
  // The same object is reused with an empty query, so values left from the previous one would show
  // up here.
  p.prepare_in({}, 6);
  EXPECT_EQ(p.lo, 0.0f);
  EXPECT_EQ(p.delta, 0.0f);
  EXPECT_EQ(p.norm_sq, 0.0f);
  EXPECT_TRUE(p.codes.empty());
  // The centre is longer than the query and its 99 must be ignored: the differences are (1, 2),
  // with squared norm 5.
  float q[] = {3, 5}, c[] = {2, 3, 99};
  p.prepare_diff_in(q, c, 2);
  EXPECT_EQ(p.dim, 2u);
  EXPECT_EQ(p.norm_sq, 5.0f);
  EXPECT_EQ(p.codes, (std::vector<uint8_t>{0, 3}));
  EXPECT_EQ(posting_query_bits(6, 1), 6u);
  EXPECT_EQ(posting_query_bits(6, 2), 5u);
  EXPECT_EQ(posting_query_bits(3, 2), 3u);
}

// A block of 32 codes laid out as the posting scan reads them: G x P records then four factor
// columns.
struct Block {
  // Each record has 16 bytes, one group of four components in one bit plane; a byte holds slot s
  // in its low nibble and slot s + 16 in its high one.
  std::vector<uint8_t> records;
  std::vector<uint8_t> cols[4];
};

// Packs up to 32 codes; slots without a code stay zero. For example, slot 19, group 2, plane 1 of
// 2 goes to byte (2 x 2 + 1) x 16 + 3 = 83, high nibble.
Block MakeBlock(const std::vector<EncodedCode>& codes, size_t dim, size_t planes) {
  size_t groups = (dim + 3) / 4;
  Block b;
  b.records.assign(groups * planes * 16, 0);
  for (size_t slot = 0; slot < codes.size(); ++slot) {
    for (size_t g = 0; g < groups; ++g) {
      for (size_t p = 0; p < planes; ++p) {
        uint8_t nib = 0;
        for (size_t t = 0; t < 4; ++t) {
          size_t i = 4 * g + t;
          // Component 4g + t supplies bit t. With dim 37 the tenth group has one real component,
          // and its three missing ones must stay 0 to add nothing to the sum.
          if (i < dim && ((codes[slot].codes[i] >> p) & 1)) nib |= 1 << t;
        }
        uint8_t& byte = b.records[(g * planes + p) * 16 + slot % 16];
        byte |= slot < 16 ? nib : static_cast<uint8_t>(nib << 4);
      }
    }
  }
  // 32 floats of 4 bytes. The columns are raw bytes, so the values are copied in with memcpy.
  for (auto& c : b.cols) c.assign(128, 0);
  for (size_t slot = 0; slot < codes.size(); ++slot) {
    CodeFactors f = codes[slot].factors();
    float v[4] = {f.norm_sq, f.dot_scale, f.offset_scale, f.error_var};
    for (int c = 0; c < 4; ++c) std::memcpy(&b.cols[c][4 * slot], &v[c], 4);
  }
  return b;
}

TEST(ScoreBlockTest, BlockPathEqualsOneCodeEstimates) {
  std::mt19937 rng(5);
  std::normal_distribution<float> d(0.0f, 1.0f);
  for (uint64_t bits : {1, 2}) {
    size_t dim = 37;
    std::vector<EncodedCode> codes;
    for (int s = 0; s < 32; ++s) {
      std::vector<float> r(dim);
      for (auto& x : r) x = d(rng);
      codes.push_back(encode(r, bits));
    }
    codes[7] = encode(std::vector<float>(dim, 0.0f), bits);  // a zero residual
    std::vector<float> q(dim);
    for (auto& x : q) x = d(rng);
    PreparedQuery p = PreparedQuery::prepare(q, posting_query_bits(6, bits));
    EstimatorConsts k = EstimatorConsts::from_query(p, bits);
    size_t groups = (dim + 3) / 4;
    Block b = MakeBlock(codes, dim, bits);
    std::vector<uint8_t> lut;
    kernels::build_fastscan_luts(p.codes, groups, bits, lut);
    uint32_t sums[32];
    kernels::fastscan_block32(b.records, lut, groups * bits, sums);
    float est[32];
    uint8_t slots[32];
    size_t kept = k.score_block32(sums, b.cols[0], b.cols[1], b.cols[2], b.cols[3], 1.2f, 0.0f,
                                  false, est, slots);
    EXPECT_EQ(kept, 32u);
    for (int j = 0; j < 32; ++j) {
      EXPECT_EQ(slots[j], j);
      // Exact equality is intended: the table sums are integers, so both paths must also do their
      // float arithmetic identically.
      EXPECT_EQ(est[j], estimate_l2_sq(codes[j], p)) << "slot " << j;
    }
    // The zero residual has all factors 0, leaving only the query's squared norm.
    EXPECT_EQ(est[7], k.query_norm_sq + 0.0f);

    // With a bound of 0, each estimate lies above it by more than its error band, so nothing is
    // kept.
    EXPECT_EQ(k.score_block32(sums, b.cols[0], b.cols[1], b.cols[2], b.cols[3], 1.2f, 0.0f, true,
                              est, slots),
              0u);
    // With a bound tau, kept slots are those below it or within the error band, ascending.
    float tau = est[3];
    size_t n = k.score_block32(sums, b.cols[0], b.cols[1], b.cols[2], b.cols[3], 1.0f, tau, true,
                               est, slots);
    size_t expect = 0;
    for (int j = 0; j < 32; ++j) {
      CodeFactors f = codes[j].factors();
      float diff = est[j] - tau;
      // The call above passes 1.0f, so the plain variance serves as the squared band. Comparing
      // squares avoids a root.
      if (diff < 0 || diff * diff < k.variance(f.norm_sq, f.error_var)) {
        // Must stop the test before the next line reads a slot beyond the n that were reported.
        ASSERT_LT(expect, n);
        EXPECT_EQ(slots[expect++], j);
      }
    }
    EXPECT_EQ(n, expect);
    // Guards against a scorer that keeps everything, which would satisfy the ordering checks when
    // the band is wide.
    EXPECT_LT(n, 32u);
    CodeFactors f0 = codes[0].factors();
    float lb = k.lower_bound(est[0], f0.norm_sq, f0.error_var, 1.0f);
    EXPECT_LE(lb, est[0]);
    EXPECT_GE(lb, 0.0f);
  }
}

TEST(ScoreBlockTest, ShortColumnIsAFault) {
  EstimatorConsts k{};
  uint32_t sums[32] = {};
  // 127 bytes cut into the last of the 32 floats, the smallest shortfall possible.
  std::vector<uint8_t> col(128), shortcol(127);
  float est[32];
  uint8_t slots[32];
  EXPECT_THROW(k.score_block32(sums, col, col, col, shortcol, 1, 1, false, est, slots),
               EngineFault);
}

// The estimate is a squared distance and the last two arguments are squared norms. The dot product
// is recovered as (10 + 2 - 4) / 2 = 4, and the cosine as 8 / sqrt(4 x 16) = 1. A zero norm scores
// 0 instead of dividing by zero, and the Euclidean score is negated so that nearer ranks higher.
TEST(ScoreFromEstimateTest, Metrics) {
  EXPECT_EQ(score_from_estimate(Metric::kEuclidean, 4.0f, 1, 1), -4.0f);
  EXPECT_EQ(score_from_estimate(Metric::kDotProduct, 4.0f, 10, 2), 4.0f);
  EXPECT_EQ(score_from_estimate(Metric::kCosine, 4.0f, 4, 16), (4 + 16 - 4) * 0.5f / 8.0f);
  EXPECT_EQ(score_from_estimate(Metric::kCosine, 4.0f, 0, 16), 0.0f);
}

}  // namespace
}  // namespace kv::vector::engine::quantize
