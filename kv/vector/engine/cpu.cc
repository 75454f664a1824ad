/*
 * Reads the processor's feature bits through CPUID and counts AVX2, FMA and the AVX-512 flags only
 * if the operating system saves the wide registers. On other architectures every flag stays false.
 */
#include "kv/vector/engine/cpu.h"

#include <cstdint>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace kv::vector::engine {
namespace {

CpuFeatures Query() {
  CpuFeatures f;
#if defined(__x86_64__)
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  bool osxsave = (c >> 27) & 1;
  bool fma = (c >> 12) & 1;
  bool f16c = (c >> 29) & 1;
  uint64_t xcr0 = 0;
  // xgetbv is an invalid instruction unless OSXSAVE is set; without it xcr0 stays 0 and the wide
  // features stay off.
  if (osxsave) {
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    xcr0 = (uint64_t{hi} << 32) | lo;
  }
  bool os_avx = (xcr0 & 0x6) == 0x6;
  bool os_avx512 = os_avx && (xcr0 & 0xE0) == 0xE0;
  unsigned a7 = 0, b7 = 0, c7 = 0, d7 = 0;
  // Leaf 7 may be read only if the processor reports it; otherwise its bits stay zero.
  if (__get_cpuid_max(0, nullptr) >= 7) __cpuid_count(7, 0, a7, b7, c7, d7);
  f.f16c = f16c;
  f.avx2 = os_avx && ((b7 >> 5) & 1);
  f.fma = os_avx && fma;
  bool wide = os_avx512 && fma && f16c;
  f.avx512f = wide && ((b7 >> 16) & 1);
  f.avx512bw = wide && ((b7 >> 30) & 1);
  f.avx512vnni = wide && ((c7 >> 11) & 1);
#endif
  return f;
}

}  // namespace

const CpuFeatures& DetectCpuFeatures() {
  static const CpuFeatures features = Query();
  return features;
}

}  // namespace kv::vector::engine
