// The processor features that select vectorised kernel variants, read once per process
// (CPUID and the operating system's extended-state register). Thread-safe.
#pragma once

namespace kv::vector::engine {

struct CpuFeatures {
  bool avx2 = false;  // counted only when the OS saves the AVX state
  bool fma = false;   // likewise
  bool f16c = false;
  bool avx512f = false;  // counted only when the OS saves the AVX-512 state and FMA, F16C exist
  bool avx512bw = false;
  bool avx512vnni = false;
};

const CpuFeatures& DetectCpuFeatures();

}  // namespace kv::vector::engine
