// The distance kernel table: inner product, cosine and squared Euclidean distance on
// full-precision vectors, filled once per process with the variant that suits the processor
// (AVX-512, AVX2 with FMA, or the baseline) and read without locking afterwards. Each variant
// has a fixed summation order; the baseline defines the results.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "kv/vector/engine/cpu.h"

namespace kv::vector::engine::distance::kernels {

struct DistanceKernels {
  float (*dot)(const float* a, const float* b, size_t n);
  float (*cosine)(const float* a, const float* b, size_t n);
  float (*l2_sq)(const float* a, const float* b, size_t n);
};

enum class Variant : unsigned char { kBaseline, kAvx2Fma, kAvx512 };

// AVX-512 with AVX-512F, else AVX2 with FMA when both are present, else the baseline.
Variant select_variant(const CpuFeatures& f);

const DistanceKernels& KERNELS();
int detect_count();
std::optional<DistanceKernels> variant_kernels(Variant v);
const char* variant_name(Variant v);

DistanceKernels baseline_kernels();
DistanceKernels avx2_kernels();
DistanceKernels avx512_kernels();

// The cosine from a kernel's three sums (a·b, a·a, b·b): the norms' product in double, so that
// norms near the float range's ends do not overflow or vanish in it. Sums that overflowed, or
// a norm below the normal floats, mean components beyond about 1e19 or below about 1e-19: the
// cosine is then summed again in double from the vectors. 0 when either vector is zero.
float cosine_of_sums(float ab, float aa, float bb, const float* a, const float* b, size_t n);

// Through the table; the baseline contract reads the shorter of the two lengths.
float dot(std::span<const float> a, std::span<const float> b);
float cosine(std::span<const float> a, std::span<const float> b);
float l2_sq(std::span<const float> a, std::span<const float> b);

}  // namespace kv::vector::engine::distance::kernels
