/*
 * Picks the quantize kernels that suit the processor and puts length and range checks in front of
 * them. The first call of KERNELS() runs detect(), which turns the CPU features into a variant and
 * copies that variant's function pointers into one shared table; later calls return the same
 * table. The span wrappers check their arguments first and then pass raw pointers and sizes
 * through the table, since the raw kernels take lengths on trust. build_fastscan_luts stands
 * apart: it is plain scalar code that prepares 16-byte lookup records in the layout
 * fastscan_block32 reads.
 */
#include "kv/vector/engine/quantize/kernels/kernels.h"

#include <atomic>
#include <mutex>

#include "kv/vector/engine/cpu.h"
#include "kv/vector/engine/error.h"

namespace kv::vector::engine::quantize::kernels {
namespace {

std::once_flag g_once;
// Written only inside the call_once in KERNELS(), which also makes the write visible to each
// caller returning from it, so reads need no lock.
QuantizeKernels g_table;
std::atomic<int> g_detects{0};

QuantizeKernels detect() {
  g_detects.fetch_add(1);
  // The dereference relies on variant_kernels testing the same feature flags as select_variant; a
  // variant chosen under looser conditions would leave the optional empty.
  return *variant_kernels(select_variant(DetectCpuFeatures()));
}

// Levels are stored as bytes: M must be an integer from 0 to 255.
void CheckLevelLimit(float m) {
  // NaN fails the comparisons and is rejected as well.
  ZV_VEC_CHECK(m >= 0.0f && m <= 255.0f, "level limit outside 0..255");
}

}  // namespace

Variant select_variant(const CpuFeatures& f) {
  // AVX2 without FMA still means the baseline, because the AVX2 kernels use fused multiply-adds.
  if (!(f.avx2 && f.fma)) return Variant::kBaseline;
  if (f.avx512f && f.avx512bw && f.avx512vnni) return Variant::kAvx512Vnni;
  return Variant::kAvx2Fma;
}

const QuantizeKernels& KERNELS() {
  std::call_once(g_once, [] { g_table = detect(); });
  return g_table;
}

int detect_count() { return g_detects.load(); }

std::optional<QuantizeKernels> variant_kernels(Variant v) {
  const CpuFeatures& f = DetectCpuFeatures();
  switch (v) {
    case Variant::kBaseline:
      return baseline_kernels();
    case Variant::kAvx2Fma:
      if (f.avx2 && f.fma) return avx2_kernels();
      return std::nullopt;
    case Variant::kAvx512Vnni:
      if (f.avx2 && f.fma && f.avx512f && f.avx512bw && f.avx512vnni) {
        // A full AVX2 table comes first and the fill then overwrites slots in it, so the order
        // matters.
        QuantizeKernels k = avx2_kernels();
        fill_vnni_kernels(k);
        return k;
      }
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
    case Variant::kAvx512Vnni:
      return "avx512_vnni";
  }
  return "?";
}

void scale_search(std::span<const float> x, std::span<const float> p, float inv, float m,
                  std::span<float> ip, std::span<float> sq) {
  CheckLevelLimit(m);
  ZV_VEC_CHECK(ip.size() >= p.size() && sq.size() >= p.size(),
               "scale search outputs are shorter than the candidates");
  // The kernels add to ip and sq instead of overwriting them, so a fresh search needs both zeroed
  // by the caller.
  KERNELS().scale_search(x.data(), x.size(), p.data(), p.size(), inv, m, ip.data(), sq.data());
}

VectorStats vector_stats(std::span<const float> x) {
  return KERNELS().vector_stats(x.data(), x.size());
}

VectorStats diff_stats(std::span<const float> x, std::span<const float> c) {
  ZV_VEC_CHECK(c.size() >= x.size(), "difference centre is shorter than the vector");
  return KERNELS().diff_stats(x.data(), c.data(), x.size());
}

float quantize_levels(std::span<const float> x, float lo, float inv, float m,
                      std::span<uint8_t> out) {
  CheckLevelLimit(m);
  ZV_VEC_CHECK(out.size() >= x.size(), "level output is shorter than the vector");
  return KERNELS().quantize_levels(x.data(), x.size(), lo, inv, m, out.data());
}

float quantize_diff_levels(std::span<const float> x, std::span<const float> c, float lo, float inv,
                           float m, std::span<uint8_t> out) {
  CheckLevelLimit(m);
  // The output span sets the length here; longer inputs are allowed and their tails ignored.
  ZV_VEC_CHECK(x.size() >= out.size() && c.size() >= out.size(),
               "difference inputs are shorter than the level output");
  return KERNELS().quantize_diff_levels(x.data(), c.data(), out.size(), lo, inv, m, out.data());
}

QuantizedSums quantize_code(std::span<const float> x, float lo, float scale, float m, float inv,
                            std::span<uint8_t> out) {
  CheckLevelLimit(m);
  ZV_VEC_CHECK(out.size() >= x.size(), "level output is shorter than the vector");
  // scale maps x to levels, while inv only scales x inside the inner product.
  return KERNELS().quantize_code(x.data(), x.size(), lo, scale, m, inv, out.data());
}

void fastscan_block32(std::span<const uint8_t> code, std::span<const uint8_t> table, size_t t,
                      std::span<uint32_t, 32> sums) {
  // Dividing the sizes, not multiplying t by 16, keeps a huge t from wrapping round and passing.
  ZV_VEC_CHECK(code.size() / 16 >= t && table.size() / 16 >= t,
               "fast-scan code or table is shorter than its records");
  KERNELS().fastscan_block32(code.data(), table.data(), t, sums.data());
}

uint64_t nibble_dot(std::span<const uint8_t> code, std::span<const uint8_t> qa,
                    std::span<const uint8_t> qb) {
  ZV_VEC_CHECK(qa.size() >= code.size() && qb.size() >= code.size(),
               "query levels are shorter than the packed code");
  return KERNELS().nibble_dot(code.data(), code.size(), qa.data(), qb.data());
}

NibbleDotPair nibble_dot_pair(std::span<const uint8_t> a, std::span<const uint8_t> b,
                              std::span<const uint8_t> qa, std::span<const uint8_t> qb) {
  ZV_VEC_CHECK(a.size() == b.size(), "paired packed codes differ in length");
  ZV_VEC_CHECK(qa.size() >= a.size() && qb.size() >= a.size(),
               "query levels are shorter than the packed code");
  return KERNELS().nibble_dot_pair(a.data(), b.data(), a.size(), qa.data(), qb.data());
}

void build_fastscan_luts(std::span<const uint8_t> levels, size_t groups, size_t planes,
                         std::vector<uint8_t>& out) {
  // levels must not view out's storage, which is rewritten here before the levels are read.
  out.assign(groups * planes * 16, 0);
  for (size_t g = 0; g < groups; ++g) {
    uint32_t q[4];
    for (size_t t = 0; t < 4; ++t) {
      size_t i = 4 * g + t;
      q[t] = i < levels.size() ? levels[i] : 0;
    }
    uint32_t sums[16];
    // Bit t of k selects component t: levels 1, 2, 3, 4 and k = 5 give 1 + 3 = 4, which plane 1
    // stores as 8.
    for (uint32_t k = 0; k < 16; ++k) {
      uint32_t s = 0;
      for (int t = 0; t < 4; ++t)
        if (k & (1u << t)) s += q[t];
      sums[k] = s;
    }
    for (size_t p = 0; p < planes; ++p) {
      uint8_t* rec = out.data() + (g * planes + p) * 16;
      for (int k = 0; k < 16; ++k) rec[k] = static_cast<uint8_t>((sums[k] << p) & 0xFF);
    }
  }
}

}  // namespace kv::vector::engine::quantize::kernels
