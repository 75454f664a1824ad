/*
 * Checks that the kernel table is filled once, that variants are chosen from the right CPU flags,
 * and that each vectorised variant the processor runs agrees with the baseline. The parity tests
 * call the raw function pointers of two tables on the same seeded random data, with lengths picked
 * around the register and block sizes. Integer results and levels must match exactly, while float
 * inner products and sums of squares of the inputs get a relative tolerance. The remaining tests
 * go through the checked wrappers and compare with values worked out by hand.
 */
#include "kv/vector/engine/quantize/kernels/kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "kv/vector/engine/error.h"

namespace kv::vector::engine::quantize::kernels {
namespace {

// Leaves out the variants this processor cannot run, so on a baseline-only machine the list is
// empty and the parity loops have nothing to compare.
std::vector<Variant> Vectorised() {
  std::vector<Variant> out;
  for (Variant v : {Variant::kAvx2Fma, Variant::kAvx512Vnni})
    if (variant_kernels(v)) out.push_back(v);
  return out;
}

// A fixed seed makes a failing case repeatable; callers mix the length into the seed so that sizes
// get different data.
std::vector<float> RandomFloats(size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed, int max = 255) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(0, max);
  std::vector<uint8_t> v(n);
  for (auto& x : v) x = static_cast<uint8_t>(d(rng));
  return v;
}

TEST(QuantizeKernelsTest, FirstCallsFromManyThreadsFillTheTableOnce) {
  std::vector<std::thread> threads;
  std::vector<const QuantizeKernels*> seen(8);
  // Each thread writes only its own element of seen, and the joins come before the reads, so the
  // vector needs no lock.
  for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { seen[t] = &KERNELS(); });
  for (auto& th : threads) th.join();
  // Holds whether or not another test in this process used the table earlier, because the count
  // never grows after the first fill.
  EXPECT_EQ(detect_count(), 1);
  for (auto* p : seen) {
    EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(p->nibble_dot, seen[0]->nibble_dot);
  }
}

TEST(QuantizeKernelsTest, VariantSelection) {
  CpuFeatures none;
  EXPECT_EQ(select_variant(none), Variant::kBaseline);
  CpuFeatures avx2_only;
  avx2_only.avx2 = true;
  // AVX2 alone is not enough; FMA is needed too.
  EXPECT_EQ(select_variant(avx2_only), Variant::kBaseline);
  CpuFeatures avx2_fma = avx2_only;
  avx2_fma.fma = true;
  EXPECT_EQ(select_variant(avx2_fma), Variant::kAvx2Fma);
  CpuFeatures no_vnni = avx2_fma;
  no_vnni.avx512f = no_vnni.avx512bw = true;
  EXPECT_EQ(select_variant(no_vnni), Variant::kAvx2Fma);
  CpuFeatures vnni = no_vnni;
  vnni.avx512vnni = true;
  EXPECT_EQ(select_variant(vnni), Variant::kAvx512Vnni);
}

TEST(QuantizeKernelsTest, IntegerKernelsAreIdenticalOnEveryVariant) {
  QuantizeKernels base = baseline_kernels();
  for (Variant v : Vectorised()) {
    QuantizeKernels k = *variant_kernels(v);
    // Odd counts take the AVX2 kernel's baseline path, and 300 records are 150 pairs, which
    // crosses its limit of 128 pairs per run.
    for (size_t t : {0, 1, 2, 7, 32, 64, 300}) {
      auto code = RandomBytes(16 * t, 1 + t), table = RandomBytes(16 * t, 2 + t);
      uint32_t a[32], b[32];
      base.fastscan_block32(code.data(), table.data(), t, a);
      k.fastscan_block32(code.data(), table.data(), t, b);
      for (int i = 0; i < 32; ++i) ASSERT_EQ(a[i], b[i]) << variant_name(v) << " t=" << t;
    }
    // 31, 32 and 33 sit on either side of one 32-byte block, so the scalar tail is tried empty,
    // alone and after a block.
    for (size_t n : {0, 1, 31, 32, 33, 64, 100, 1000, 16384}) {
      auto code = RandomBytes(n, 3 + n), code2 = RandomBytes(n, 4 + n);
      auto qa = RandomBytes(n, 5 + n), qb = RandomBytes(n, 6 + n);
      EXPECT_EQ(base.nibble_dot(code.data(), n, qa.data(), qb.data()),
                k.nibble_dot(code.data(), n, qa.data(), qb.data()))
          << variant_name(v) << " n=" << n;
      NibbleDotPair p = k.nibble_dot_pair(code.data(), code2.data(), n, qa.data(), qb.data());
      EXPECT_EQ(p.a, base.nibble_dot(code.data(), n, qa.data(), qb.data()));
      EXPECT_EQ(p.b, base.nibble_dot(code2.data(), n, qa.data(), qb.data()));
    }
    // Largest values everywhere: no lane overflows.
    std::vector<uint8_t> full(20000, 0xFF), q(20000, 255);
    // Each byte contributes 15 x 255 for both nibbles, 153,000,000 in total.
    EXPECT_EQ(k.nibble_dot(full.data(), full.size(), q.data(), q.data()), 20000ull * 2 * 15 * 255);
    std::vector<uint8_t> tab(16 * 512, 255), rec(16 * 512, 0xFF);
    uint32_t s[32];
    // 512 records make two full runs of 128 pairs, the most the 16-bit lanes are asked to hold;
    // each slot ends at 130,560, which only fits after widening.
    k.fastscan_block32(rec.data(), tab.data(), 512, s);
    for (uint32_t x : s) EXPECT_EQ(x, 512u * 255);
  }
}

TEST(QuantizeKernelsTest, LevelKernelsAgreeWithBaseline) {
  QuantizeKernels base = baseline_kernels();
  for (Variant v : Vectorised()) {
    QuantizeKernels k = *variant_kernels(v);
    // Covers lengths below, at and just past the 8-float register and the 32-float step.
    for (size_t n : {0, 5, 8, 31, 32, 33, 100, 384, 1000}) {
      auto x = RandomFloats(n, 10 + n), c = RandomFloats(n, 20 + n);
      std::vector<uint8_t> a(n), b(n);
      // With these arguments x = 0 becomes (0 + 2) x 15 = level 30, and values above 2.2 clamp to
      // 63.
      float sa = base.quantize_levels(x.data(), n, -2.0f, 15.0f, 63.0f, a.data());
      float sb = k.quantize_levels(x.data(), n, -2.0f, 15.0f, 63.0f, b.data());
      EXPECT_EQ(a, b);
      // Sums of whole levels stay at or below 1000 x 63 here, which float holds exactly, so the
      // order of addition cannot show.
      EXPECT_EQ(sa, sb);
      sa = base.quantize_diff_levels(x.data(), c.data(), n, -3.0f, 10.0f, 31.0f, a.data());
      sb = k.quantize_diff_levels(x.data(), c.data(), n, -3.0f, 10.0f, 31.0f, b.data());
      EXPECT_EQ(a, b);
      EXPECT_EQ(sa, sb);
      QuantizedSums qa = base.quantize_code(x.data(), n, -1.5f, 0.7f, 3.0f, 0.1f, a.data());
      QuantizedSums qb = k.quantize_code(x.data(), n, -1.5f, 0.7f, 3.0f, 0.1f, b.data());
      EXPECT_EQ(a, b);
      EXPECT_EQ(qa.level_sum, qb.level_sum);
      EXPECT_EQ(qa.code_sq, qb.code_sq);  // sums of small odd squares are exact
      EXPECT_NEAR(qa.inner, qb.inner, 1e-4f * (1 + std::fabs(qa.inner)));

      VectorStats s1 = base.vector_stats(x.data(), n), s2 = k.vector_stats(x.data(), n);
      EXPECT_EQ(s1.min, s2.min);
      EXPECT_EQ(s1.max, s2.max);
      EXPECT_NEAR(s1.sum_sq, s2.sum_sq, 1e-5f * (1 + s1.sum_sq));
      VectorStats d1 = base.diff_stats(x.data(), c.data(), n);
      VectorStats d2 = k.diff_stats(x.data(), c.data(), n);
      EXPECT_EQ(d1.min, d2.min);
      EXPECT_EQ(d1.max, d2.max);
      EXPECT_NEAR(d1.sum_sq, d2.sum_sq, 1e-5f * (1 + d1.sum_sq));

      // Five candidates make the AVX2 kernel run its paired loop twice and its single-candidate
      // loop once.
      float p[5] = {1.0f, 2.0f, 3.5f, 5.0f, 9.0f};
      // Zeroed because scale_search adds to what the outputs already hold.
      float ip1[5] = {}, sq1[5] = {}, ip2[5] = {}, sq2[5] = {};
      base.scale_search(x.data(), n, p, 5, 0.3f, 3.0f, ip1, sq1);
      k.scale_search(x.data(), n, p, 5, 0.3f, 3.0f, ip2, sq2);
      for (int j = 0; j < 5; ++j) {
        // With m = 3 the odd values are -3, -1, 1 or 3, so the squares add up exactly as long as
        // both variants pick the same levels.
        EXPECT_EQ(sq1[j], sq2[j]);
        EXPECT_NEAR(ip1[j], ip2[j], 1e-4f * (1 + std::fabs(ip1[j])));
      }
    }
  }
}

TEST(QuantizeKernelsTest, BaselineEdgeCases) {
  // The wrappers go through KERNELS(), so whichever variant the table took must give these values.
  // An empty vector leaves min and max at their starting infinities.
  VectorStats e = vector_stats({});
  EXPECT_EQ(e.min, std::numeric_limits<float>::infinity());
  EXPECT_EQ(e.max, -std::numeric_limits<float>::infinity());
  EXPECT_EQ(e.sum_sq, 0.0f);

  float x[] = {-5.0f, 0.2f, 100.0f, 2.5f, 3.5f};
  uint8_t out[5];
  // A zero inv sends each component to level 0, whatever its size.
  EXPECT_EQ(quantize_levels(x, 0.0f, 0.0f, 15.0f, out), 0.0f);
  for (uint8_t b : out) EXPECT_EQ(b, 0);
  float sum = quantize_levels(x, 0.0f, 1.0f, 15.0f, out);
  EXPECT_EQ(out[0], 0);   // below lo
  EXPECT_EQ(out[2], 15);  // above the top level
  EXPECT_EQ(out[3], 2);   // 2.5 rounds to even
  EXPECT_EQ(out[4], 4);   // 3.5 rounds to even
  // The levels are 0, 0, 15, 2 and 4.
  EXPECT_EQ(sum, 21.0f);

  uint32_t sums[32];
  // Zero records must still clear the uninitialised sums.
  fastscan_block32({}, {}, 0, sums);
  for (uint32_t s : sums) EXPECT_EQ(s, 0u);
  std::vector<uint8_t> shortq(3);
  std::vector<uint8_t> code(4);
  // Four code bytes need four levels from each query span, and three are given.
  EXPECT_THROW(nibble_dot(code, shortq, shortq), EngineFault);
  float c[2] = {0, 0};
  EXPECT_THROW(diff_stats(x, c), EngineFault);
}

TEST(FastscanLutsTest, RecordsFollowTheLevels) {
  uint8_t levels[] = {1, 2, 3, 4};
  std::vector<uint8_t> lut;
  build_fastscan_luts(levels, 1, 2, lut);
  ASSERT_EQ(lut.size(), 32u);
  std::vector<uint8_t> plane0(lut.begin(), lut.begin() + 16), plane1(lut.begin() + 16, lut.end());
  // Entry 5 has bits 0 and 2 set, so it is 1 + 3 = 4; entry 15 adds all four levels to 10.
  EXPECT_EQ(plane0, (std::vector<uint8_t>{0, 1, 2, 3, 3, 4, 5, 6, 4, 5, 6, 7, 7, 8, 9, 10}));
  for (int k = 0; k < 16; ++k) EXPECT_EQ(plane1[k], 2 * plane0[k]);

  // A group partly past the sequence counts missing components as 0.
  uint8_t five[] = {1, 1, 1, 1, 9};
  build_fastscan_luts(five, 2, 1, lut);
  // Group 1 holds only the fifth level, as its component 0, so entries 1 and 15 are equal.
  EXPECT_EQ(lut[16 + 1], 9);
  EXPECT_EQ(lut[16 + 15], 9);
  // With 6-bit query levels the largest entry of one plane is 4 x 63.
  uint8_t top[] = {63, 63, 63, 63};
  build_fastscan_luts(top, 1, 1, lut);
  EXPECT_EQ(lut[15], 252);
  // With 2-bit data codes the query has at most 5 bits: plane 1 peaks at 4 x 31 x 2.
  uint8_t five_bit[] = {31, 31, 31, 31};
  build_fastscan_luts(five_bit, 1, 2, lut);
  EXPECT_EQ(lut[16 + 15], 248);
}

}  // namespace
}  // namespace kv::vector::engine::quantize::kernels
