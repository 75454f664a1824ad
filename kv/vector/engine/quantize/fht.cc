/*
 * Applies optional signs and an in-place Walsh-Hadamard transform; fht checks the length, then
 * calls a kernel picked once per process by processor features.
 */
#include "kv/vector/engine/quantize/fht.h"

#include <atomic>
#include <mutex>

#include "kv/vector/engine/cpu.h"
#include "kv/vector/engine/error.h"

namespace kv::vector::engine::quantize {
namespace {

std::once_flag g_once;
FhtFn g_fht = nullptr;
std::atomic<int> g_detects{0};

}  // namespace

void fht_baseline(float* y, size_t n, const float* signs, size_t signs_len) {
  if (signs != nullptr) {
    // Values beyond a shorter sign list keep their sign.
    size_t m = n < signs_len ? n : signs_len;
    for (size_t i = 0; i < m; ++i) y[i] *= signs[i];
  }
  // For 1, 2, 3, 4 the stage h = 1 gives 3, -1, 7, -1 and h = 2 gives 10, -2, -4, 0.
  for (size_t h = 1; h < n; h *= 2) {
    for (size_t b = 0; b < n; b += 2 * h) {
      for (size_t i = b; i < b + h; ++i) {
        float u = y[i], v = y[i + h];
        y[i] = u + v;
        y[i + h] = u - v;
      }
    }
  }
}

bool fht_uses_avx2(const CpuFeatures& f) { return f.avx2; }

bool fht_avx2_available() { return fht_uses_avx2(DetectCpuFeatures()); }

FhtFn FHT_KERNEL() {
  std::call_once(g_once, [] {
    g_detects.fetch_add(1);
    g_fht = fht_avx2_available() ? fht_avx2 : fht_baseline;
  });
  return g_fht;
}

int fht_detect_count() { return g_detects.load(); }

void fht(std::span<float> y, std::span<const float> signs) {
  size_t n = y.size();
  // The bit test alone would accept 0.
  ZV_VEC_CHECK(n > 0 && (n & (n - 1)) == 0, "transform length must be a power of two");
  FHT_KERNEL()(y.data(), n, signs.empty() ? nullptr : signs.data(), signs.size());
}

}  // namespace kv::vector::engine::quantize
