#include "kv/vector/engine/distance/kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>
#include <vector>

namespace kv::vector::engine::distance::kernels {
namespace {

std::vector<float> RandomFloats(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

TEST(DistanceKernelsTest, FirstCallsFromManyThreadsFillTheTableOnce) {
  std::vector<std::thread> threads;
  std::vector<const DistanceKernels*> seen(8);
  for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { seen[t] = &KERNELS(); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(detect_count(), 1);
  for (auto* p : seen) EXPECT_EQ(p->dot, seen[0]->dot);
}

TEST(DistanceKernelsTest, VariantSelection) {
  CpuFeatures f;
  EXPECT_EQ(select_variant(f), Variant::kBaseline);
  f.avx2 = true;
  EXPECT_EQ(select_variant(f), Variant::kBaseline);  // AVX2 without FMA
  f.fma = true;
  EXPECT_EQ(select_variant(f), Variant::kAvx2Fma);
  f.avx512f = true;
  EXPECT_EQ(select_variant(f), Variant::kAvx512);
}

TEST(DistanceKernelsTest, BaselineValues) {
  DistanceKernels b = baseline_kernels();
  float x[] = {1, 2, 3}, y[] = {4, -5, 6}, z[] = {0, 0, 0};
  EXPECT_EQ(b.dot(x, y, 3), 12.0f);
  EXPECT_EQ(b.l2_sq(x, y, 3), 9.0f + 49.0f + 9.0f);
  EXPECT_EQ(b.cosine(x, z, 3), 0.0f);
  EXPECT_EQ(b.cosine(z, x, 3), 0.0f);
  EXPECT_EQ(b.dot(x, y, 0), 0.0f);
  EXPECT_TRUE(std::signbit(b.dot(x, y, 0)));  // the running sum starts at -0
  EXPECT_NEAR(b.cosine(x, x, 3), 1.0f, 1e-6f);
  float shorter[] = {1, 1};
  EXPECT_EQ(dot(x, shorter), 3.0f);  // the shorter length
}

// Components near the ends of the float range: the sums or the norms' product overflow or
// vanish in floats; every variant gives the cosine of the same directions at ordinary scale.
TEST(DistanceKernelsTest, CosineOfVectorsNearTheEndsOfTheFloatRange) {
  struct Case {
    std::vector<float> a, b;
    double want;
  };
  const double c123 = 12.0 / (std::sqrt(14.0) * std::sqrt(77.0));
  const std::vector<Case> cases = {
      {{1e19f, 2e19f, 3e19f}, {4e19f, -5e19f, 6e19f}, c123},  // a·a 1.4e39: overflows
      {{1e19f, 2e19f}, {2e19f, 4e19f}, 1.0},                  // a·a·b·b 5e77: overflows
      {{3e38f, 3e38f}, {1e-38f, 1e-38f}, 1.0},
      {{1e-30f, 2e-30f, 3e-30f}, {4e-30f, -5e-30f, 6e-30f}, c123},  // squares vanish
      {{1e-20f, 0}, {-1e20f, 0}, -1.0},
      {{0, 0, 0}, {1e30f, 1, 1}, 0.0},  // a zero vector
  };
  std::vector<DistanceKernels> variants = {baseline_kernels()};
  for (Variant v : {Variant::kAvx2Fma, Variant::kAvx512}) {
    if (auto k = variant_kernels(v)) variants.push_back(*k);
  }
  for (const DistanceKernels& k : variants) {
    for (const Case& c : cases) {
      const float got = k.cosine(c.a.data(), c.b.data(), c.a.size());
      EXPECT_NEAR(got, c.want, 1e-6) << c.a[0] << " " << c.b[0];
    }
  }
}

TEST(DistanceKernelsTest, VariantsAgreeWithBaselineAndFollowTheirOrder) {
  DistanceKernels base = baseline_kernels();
  for (Variant v : {Variant::kAvx2Fma, Variant::kAvx512}) {
    auto k = variant_kernels(v);
    if (!k) continue;
    for (size_t n : {0, 1, 7, 16, 31, 32, 33, 64, 65, 128, 777}) {
      auto a = RandomFloats(n, 1 + n), b = RandomFloats(n, 100 + n);
      EXPECT_NEAR(k->dot(a.data(), b.data(), n), base.dot(a.data(), b.data(), n), 1e-4f * n + 1e-6f)
          << variant_name(v);
      EXPECT_NEAR(k->l2_sq(a.data(), b.data(), n), base.l2_sq(a.data(), b.data(), n),
                  1e-4f * n + 1e-6f);
      EXPECT_NEAR(k->cosine(a.data(), b.data(), n), base.cosine(a.data(), b.data(), n), 1e-5f);
    }
    // Integers sum exactly in any order: the variants equal the baseline bit for bit there.
    std::vector<float> ones(200, 1.0f), twos(200, 2.0f);
    EXPECT_EQ(k->dot(ones.data(), twos.data(), 200), 400.0f);
    EXPECT_EQ(k->l2_sq(ones.data(), twos.data(), 200), 200.0f);
  }
}

}  // namespace
}  // namespace kv::vector::engine::distance::kernels
