/*
 * Tests the transform kernels and the rotator built on them: known values, bitwise agreement
 * between kernels, one-time kernel choice, and rotation as a norm-preserving, invertible map. The
 * fixed sign patterns and worked rotations pin down the seed-to-rotation mapping, so a change to
 * the mixing or the pass order shows up here.
 */
#include "kv/vector/engine/quantize/rotation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "kv/vector/engine/error.h"
#include "kv/vector/engine/quantize/fht.h"

namespace kv::vector::engine::quantize {
namespace {

// Only the sign is shown; the magnitude is the same for the whole table.
std::string Pattern(const FhtRotator& r, int pass) {
  std::string s;
  for (uint64_t k = 0; k < r.padded_dim(); ++k)
    s += r.signs()[pass * r.padded_dim() + k] > 0 ? '+' : '-';
  return s;
}

// The outputs are the signed sums 1+2+3+4, 1-2+3-4, 1+2-3-4 and 1-2-3+4, which fixes the order of
// the results.
TEST(FhtTest, TransformValues) {
  std::vector<float> y = {1, 2, 3, 4};
  fht(y);
  EXPECT_EQ(y, (std::vector<float>{10, -2, -4, 0}));
  std::vector<float> e(8, 0.0f);
  e[0] = 1;
  fht(e);
  EXPECT_EQ(e, std::vector<float>(8, 1.0f));
  std::vector<float> three(3);
  EXPECT_THROW(fht(three), EngineFault);
}

TEST(FhtTest, Avx2IsBitIdenticalToBaseline) {
  if (!fht_avx2_available()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(7);
  std::normal_distribution<float> d(0.0f, 3.0f);
  for (size_t n = 1; n <= 32768; n *= 2) {
    std::vector<float> a(n), signs(n);
    for (auto& x : a) x = d(rng);
    for (auto& s : signs) s = d(rng);
    std::vector<float> b = a;
    fht_baseline(a.data(), n, signs.data(), n);
    fht_avx2(b.data(), n, signs.data(), n);
    // Comparing bytes also tells -0 from +0, which float equality would not.
    ASSERT_EQ(0, std::memcmp(a.data(), b.data(), 4 * n)) << "n=" << n;
  }
}

TEST(FhtTest, AVX2WithoutFmaStillTakesTheVectorisedTransform) {
  CpuFeatures f;
  EXPECT_FALSE(fht_uses_avx2(f));
  f.avx2 = true;
  EXPECT_TRUE(fht_uses_avx2(f));
}

TEST(FhtTest, FirstCallsFromManyThreadsChooseOnce) {
  std::vector<std::thread> threads;
  std::vector<FhtFn> seen(8);
  // t is captured by value, and each thread writes only its own element, so no lock is needed.
  for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { seen[t] = FHT_KERNEL(); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(fht_detect_count(), 1);
  for (FhtFn f : seen) EXPECT_EQ(f, seen[0]);
}

TEST(FhtRotatorTest, PaddedDimensions) {
  struct Case {
    uint64_t dim, padded;
  } cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {5, 8}, {8, 8}, {9, 16}, {100, 128}, {32768, 32768}};
  for (auto c : cases) EXPECT_EQ(FhtRotator(c.dim, 0).padded_dim(), c.padded) << c.dim;
}

TEST(FhtRotatorTest, SignPatternsOfBothSeeds) {
  FhtRotator a(8, 0);
  EXPECT_EQ(Pattern(a, 0), "-+++--++");
  EXPECT_EQ(Pattern(a, 1), "+-+-+++-");
  EXPECT_EQ(Pattern(a, 2), "-+++---+");
  EXPECT_EQ(Pattern(a, 3), "++--++-+");
  // This seed equals the constant mixed into pass 1, so the XOR swaps the first two passes: b's
  // pass 0 repeats a's pass 1, and b's pass 1 repeats a's pass 0.
  FhtRotator b(8, 0x9E3779B97F4A7C15ull);
  EXPECT_EQ(Pattern(b, 0), "+-+-+++-");
  EXPECT_EQ(Pattern(b, 1), "-+++--++");
  EXPECT_EQ(Pattern(b, 2), "+-++++-+");
  EXPECT_EQ(Pattern(b, 3), "-++++--+");
  EXPECT_EQ(std::fabs(a.signs()[0]), 1.0f / std::sqrt(8.0f));
  EXPECT_EQ(FhtRotator(8, 0).signs(), a.signs());
}

TEST(FhtRotatorTest, WorkedRotations) {
  FhtRotator r3(3, 0);
  float x3[] = {1, 2, 3};
  std::vector<float> y3(4);
  r3.rotate(x3, y3);
  // The signs have magnitude 1/2, so the arithmetic is exact. The passes give (2, 0, -1, -3), (2,
  // -1, 0, 3), (0, -2, -3, 1) and then this result; its squares add to 14, as do those of the
  // input.
  EXPECT_EQ(y3, (std::vector<float>{0, 3, -2, -1}));
  FhtRotator r2(2, 0);
  float x2[] = {3, -4};
  std::vector<float> y2(2);
  r2.rotate(x2, y2);
  // 1 / sqrt(2) is inexact, so the rounded value is pinned instead of 4.
  EXPECT_EQ(y2[0], 3.9999995f);
  EXPECT_EQ(y2[1], -3.0f);
  FhtRotator r1(1, 5);
  float x1[] = {2.5f};
  float y1[1];
  r1.rotate(x1, y1);
  EXPECT_EQ(std::fabs(y1[0]), 2.5f);
}

TEST(FhtRotatorTest, PreservesNormAndInverts) {
  std::mt19937 rng(3);
  std::normal_distribution<float> d(0.0f, 1.0f);
  for (uint64_t dim : {5, 8, 100, 300}) {
    FhtRotator r(dim, 1234);
    std::vector<float> x(dim), y(r.padded_dim()), back(dim);
    double n0 = 0, n1 = 0;
    for (auto& v : x) {
      v = d(rng);
      n0 += v * v;
    }
    r.rotate(x, y);
    for (float v : y) n1 += v * v;
    EXPECT_NEAR(n0, n1, 1e-4 * n0);
    std::vector<float> copy = y;
    r.rotate_inverse(y, back);
    EXPECT_EQ(copy, y);
    for (size_t i = 0; i < dim; ++i) EXPECT_NEAR(back[i], x[i], 1e-5);
  }
  FhtRotator z(5, 0);
  // The output starts at 1 to show that rotate overwrites it, padding included.
  std::vector<float> zero(5, 0.0f), out(8, 1.0f);
  z.rotate(zero, out);
  EXPECT_EQ(out, std::vector<float>(8, 0.0f));
}

TEST(FhtRotatorTest, LengthContracts) {
  FhtRotator r(5, 0);
  std::vector<float> x(5), y(8), wrong(7), x4(4);
  EXPECT_THROW(r.rotate(x4, y), EngineFault);
  EXPECT_THROW(r.rotate(x, wrong), EngineFault);
  EXPECT_THROW(r.rotate_inverse(y, x4), EngineFault);
  // Four is a valid transform length but shorter than dim 5, so the length check has to catch it.
  std::vector<float> y4(4);
  EXPECT_THROW(r.rotate_inverse(y4, x), EngineFault);
}

}  // namespace
}  // namespace kv::vector::engine::quantize
