/*
 * Chooses one table of distance kernels for the running processor and sends the span functions
 * through it. The first KERNELS call detects and stores the table, and later calls reuse it.
 * cosine_of_sums works apart from the table, on sums its caller has already built.
 */
#include "kv/vector/engine/distance/kernels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

#include "kv/vector/engine/cpu.h"

namespace kv::vector::engine::distance::kernels {
namespace {

std::once_flag g_once;
DistanceKernels g_table;
std::atomic<int> g_detects{0};

DistanceKernels detect() {
  g_detects.fetch_add(1);
  // The dereference relies on select_variant and variant_kernels testing the same flags; if one
  // condition changes, the other must follow, or the optional could be empty.
  return *variant_kernels(select_variant(DetectCpuFeatures()));
}

}  // namespace

Variant select_variant(const CpuFeatures& f) {
  // Widest first, since a processor with AVX-512 normally passes the AVX2 test too.
  if (f.avx512f) return Variant::kAvx512;
  if (f.avx2 && f.fma) return Variant::kAvx2Fma;
  return Variant::kBaseline;
}

const DistanceKernels& KERNELS() {
  std::call_once(g_once, [] { g_table = detect(); });
  return g_table;
}

int detect_count() { return g_detects.load(); }

// Gives no table for a variant this processor cannot run, so a caller must check before using it.
std::optional<DistanceKernels> variant_kernels(Variant v) {
  const CpuFeatures& f = DetectCpuFeatures();
  switch (v) {
    case Variant::kBaseline:
      return baseline_kernels();
    case Variant::kAvx2Fma:
      if (f.avx2 && f.fma) return avx2_kernels();
      return std::nullopt;
    case Variant::kAvx512:
      if (f.avx512f) return avx512_kernels();
      return std::nullopt;
  }
  return std::nullopt;
}

const char* variant_name(Variant v) {
  switch (v) {
    case Variant::kBaseline:
      return "baseline";
    case Variant::kAvx2Fma:
      return "avx2_fma";
    case Variant::kAvx512:
      return "avx512";
  }
  return "?";
}

float dot(std::span<const float> a, std::span<const float> b) {
  // With unequal lengths the extra components of the longer vector are ignored.
  return KERNELS().dot(a.data(), b.data(), std::min(a.size(), b.size()));
}
float cosine_of_sums(float ab, float aa, float bb, const float* a, const float* b, size_t n) {
  // Float sums can overflow or vanish: a component of 1e20 squares to 1e40, past the float
  // maximum, and 1e-25 squares to zero. Such sums are rebuilt in double below.
  if (std::isfinite(ab) && std::isfinite(aa) && std::isfinite(bb) &&
      aa >= std::numeric_limits<float>::min() && bb >= std::numeric_limits<float>::min()) {
    return static_cast<float>(static_cast<double>(ab) /
                              std::sqrt(static_cast<double>(aa) * static_cast<double>(bb)));
  }
  double wab = 0, waa = 0, wbb = 0;
  for (size_t i = 0; i < n; ++i) {
    const double x = a[i], y = b[i];
    wab += x * y;
    waa += x * x;
    wbb += y * y;
  }
  // A zero vector, or n of 0, scores 0 instead of dividing zero by zero.
  if (waa == 0 || wbb == 0) return 0.0f;
  return static_cast<float>(wab / (std::sqrt(waa) * std::sqrt(wbb)));
}

float cosine(std::span<const float> a, std::span<const float> b) {
  return KERNELS().cosine(a.data(), b.data(), std::min(a.size(), b.size()));
}
float l2_sq(std::span<const float> a, std::span<const float> b) {
  return KERNELS().l2_sq(a.data(), b.data(), std::min(a.size(), b.size()));
}

}  // namespace kv::vector::engine::distance::kernels
