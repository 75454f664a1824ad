// VectorId: the engine's internal id of a stored vector. Ids start at 1, stay below 2^56 and
// are never reused. A plain value.
#pragma once

#include <cstdint>
#include <string>

namespace kv::vector::engine {

using VectorId = uint64_t;

// Ids stay below this bound: posting metadata keeps entry flags in the top 8 bits of the word.
inline constexpr uint64_t kVectorIdLimit = uint64_t{1} << 56;

// The display of an id: its decimal digits.
inline std::string FormatVectorId(VectorId id) { return std::to_string(id); }

}  // namespace kv::vector::engine
