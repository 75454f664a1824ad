// InstrSnapshot: a fixed record of 79 counters and their difference. A plain value.
#pragma once

#include <array>
#include <cstdint>

namespace kv::vector::engine {

struct InstrSnapshot {
  static constexpr size_t kCounters = 79;
  std::array<uint64_t, kCounters> counters{};

  // Every counter of this snapshot minus the earlier one's, wrapping modulo 2^64.
  InstrSnapshot delta_since(const InstrSnapshot& earlier) const {
    InstrSnapshot d;
    for (size_t i = 0; i < kCounters; ++i) d.counters[i] = counters[i] - earlier.counters[i];
    return d;
  }
};

}  // namespace kv::vector::engine
