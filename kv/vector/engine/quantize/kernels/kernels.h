// The quantize kernel table: the inner loops of quantization, scale search, fast-scan lookups
// and packed-code inner products. The table is filled once per process with the variants that
// suit the processor (baseline, or AVX2 with FMA; the packed-code products take AVX-512 VNNI
// when present) and is read without locking afterwards. Integer kernels give identical results
// on every variant; float kernels may differ from the baseline in the last bits.
//
// The span wrappers below check the callers' contracts (a violation is an EngineFault) and go
// through the table. All kernels are pure functions of their arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kv/vector/engine/cpu.h"

namespace kv::vector::engine::quantize::kernels {

struct VectorStats {
  float min;
  float max;
  float sum_sq;
};

struct QuantizedSums {
  float level_sum;
  float inner;
  float code_sq;
};

struct NibbleDotPair {
  uint64_t a;
  uint64_t b;
};

// Raw kernel signatures: lengths are checked by the wrappers.
struct QuantizeKernels {
  void (*scale_search)(const float* x, size_t n, const float* p, size_t np, float inv, float m,
                       float* ip, float* sq);
  VectorStats (*vector_stats)(const float* x, size_t n);
  VectorStats (*diff_stats)(const float* x, const float* c, size_t n);
  float (*quantize_levels)(const float* x, size_t n, float lo, float inv, float m, uint8_t* out);
  float (*quantize_diff_levels)(const float* x, const float* c, size_t n, float lo, float inv,
                                float m, uint8_t* out);
  QuantizedSums (*quantize_code)(const float* x, size_t n, float lo, float scale, float m,
                                 float inv, uint8_t* out);
  void (*fastscan_block32)(const uint8_t* code, const uint8_t* table, size_t t, uint32_t* sums);
  uint64_t (*nibble_dot)(const uint8_t* code, size_t n, const uint8_t* qa, const uint8_t* qb);
  NibbleDotPair (*nibble_dot_pair)(const uint8_t* a, const uint8_t* b, size_t n, const uint8_t* qa,
                                   const uint8_t* qb);
};

enum class Variant : uint8_t { kBaseline, kAvx2Fma, kAvx512Vnni };

// The variant the table takes on a processor with these features: AVX2 with FMA for all nine
// slots (the packed-code products VNNI when AVX-512 F, BW and VNNI are all present), else the
// baseline.
Variant select_variant(const CpuFeatures& f);

// The process-wide table, filled on first use (concurrent first callers wait for it).
const QuantizeKernels& KERNELS();
// Times the table has been filled (1 after first use).
int detect_count();
// A table of one variant when the processor runs it (for tests and benchmarks): kAvx512Vnni
// is the AVX2 table with the VNNI packed-code products.
std::optional<QuantizeKernels> variant_kernels(Variant v);
const char* variant_name(Variant v);

// The baseline and vectorised tables (defined by the variant files).
QuantizeKernels baseline_kernels();
QuantizeKernels avx2_kernels();
void fill_vnni_kernels(QuantizeKernels& k);

// Contract-checking wrappers through KERNELS().
void scale_search(std::span<const float> x, std::span<const float> p, float inv, float m,
                  std::span<float> ip, std::span<float> sq);
VectorStats vector_stats(std::span<const float> x);
VectorStats diff_stats(std::span<const float> x, std::span<const float> c);
float quantize_levels(std::span<const float> x, float lo, float inv, float m,
                      std::span<uint8_t> out);
float quantize_diff_levels(std::span<const float> x, std::span<const float> c, float lo, float inv,
                           float m, std::span<uint8_t> out);
QuantizedSums quantize_code(std::span<const float> x, float lo, float scale, float m, float inv,
                            std::span<uint8_t> out);
void fastscan_block32(std::span<const uint8_t> code, std::span<const uint8_t> table, size_t t,
                      std::span<uint32_t, 32> sums);
uint64_t nibble_dot(std::span<const uint8_t> code, std::span<const uint8_t> qa,
                    std::span<const uint8_t> qb);
NibbleDotPair nibble_dot_pair(std::span<const uint8_t> a, std::span<const uint8_t> b,
                              std::span<const uint8_t> qa, std::span<const uint8_t> qb);

// Fast-scan tables of a level sequence for G groups of 4 components and P bit planes: G x P
// records of 16 bytes, group-major then plane; entry k of record (g, p) is (sum of the levels
// of the components 4g + t for the bits t set in k) << p, modulo 256 (levels past the sequence
// count as 0). Replaces `out`'s content.
void build_fastscan_luts(std::span<const uint8_t> levels, size_t groups, size_t planes,
                         std::vector<uint8_t>& out);

}  // namespace kv::vector::engine::quantize::kernels
