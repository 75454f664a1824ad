// The Walsh-Hadamard kernel of the rotation: multiplies by a sign sequence (when one is given)
// and applies the unnormalised transform in place, in the reference stage order (h = 1, 2, 4,
// ...). The AVX2 variant fuses stages inside and across registers without reassociating, so
// it is bit-identical to the baseline. Chosen once per process; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "kv/vector/engine/cpu.h"

namespace kv::vector::engine::quantize {

using FhtFn = void (*)(float* y, size_t n, const float* signs, size_t signs_len);

FhtFn FHT_KERNEL();
int fht_detect_count();
void fht_baseline(float* y, size_t n, const float* signs, size_t signs_len);
void fht_avx2(float* y, size_t n, const float* signs, size_t signs_len);
bool fht_avx2_available();
// The transform takes the AVX2 variant whenever the processor has AVX2 (FMA is not needed).
bool fht_uses_avx2(const CpuFeatures& f);

// REQUIRES: y.size() is a power of two (a fault otherwise).
void fht(std::span<float> y, std::span<const float> signs = {});

}  // namespace kv::vector::engine::quantize
